// Window partition and window reverse written as Reshape-Transpose-Reshape, fused into the
// system's window operator uxWindow.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <numeric>

#include "vexa/rules/dims/dims_rules.h"

namespace vexa::rules {

std::optional<std::pair<std::string, int64_t>> _get_window_and_pos(const Shape& shape, const Ints& perm) {
  const int64_t r = static_cast<int64_t>(shape.size());
  if (r <= 4) return std::nullopt;
  if (static_cast<int64_t>(perm.size()) < r)
    fail("The permutation {} has fewer entries than the shape {}", perm, shape);
  for (int64_t i = 0; i + 4 <= r; ++i) {
    const Ints part = {perm[i] - i, perm[i + 1] - i, perm[i + 2] - i, perm[i + 3] - i};
    const int64_t d0 = shape[i], d1 = shape[i + 1], d2 = shape[i + 2], d3 = shape[i + 3];
    if (part == Ints{0, 2, 1, 3}) {
      if (d0 == d1 && d2 == d3) return std::pair<std::string, int64_t>{"partition", i};
      if (d0 == d2 && d1 == d3) return std::pair<std::string, int64_t>{"reverse", i};
    } else if (part == Ints{1, 3, 0, 2}) {
      if (d0 == d1 && d2 == d3) return std::pair<std::string, int64_t>{"partition_num_first", i};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> _find_shape_position(const Shape& input_shape, const Shape& target_shape) {
  if (target_shape.empty()) fail("The target shape of a run of axes is empty");
  const auto prod = [](const Shape& s) { return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<>()); };
  const int64_t input_size = prod(input_shape), target_size = prod(target_shape);
  if (target_size > input_size) return std::nullopt;
  if (target_size != 0 && input_size % target_size != 0) return std::nullopt;
  const int64_t rank = static_cast<int64_t>(input_shape.size());
  for (int64_t i = 0; i < rank; ++i) {
    if (input_shape[i] != target_shape[0]) continue;
    int64_t in_prod = 1, end_idx = i;
    while (target_size > in_prod && end_idx < rank) in_prod *= input_shape[end_idx++];
    if (in_prod == target_size) return std::pair<int64_t, int64_t>{i, end_idx - 1};
    if (in_prod > target_size) return std::pair<int64_t, int64_t>{i, end_idx};
  }
  return std::nullopt;
}

const Pattern _pat_fuse_reshape_tp_reshape_to_uxWindow = {{"reshape_1", "Reshape", {"x", "_"}},
                                                          {"tp_1", "Transpose", {"reshape_1"}},
                                                          {"reshape_2", "Reshape", {"tp_1", "_"}}};

// Reshape(x, [.., nh, wh, nw, ww, ..]) -> Transpose(.., nh, nw, wh, ww, ..) -> Reshape  ->
// Reshape(x, 4-D) [-> Transpose to channels first] -> uxWindow [-> Transpose back] -> Reshape;
// likewise the window reverse and the partition whose windows take every n-th element.
RuleResult _p_fuse_reshape_tp_reshape_to_uxWindow(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto &reshape_1 = m.node("reshape_1"), &tp_1 = m.node("tp_1"), &reshape_2 = m.node("reshape_2");
  const std::optional<Shape> tp_out_shape = sizes_of(ir, tp_1.output(0));
  if (!tp_out_shape)
    return decline(Cond("shape"), "the shape of '{}', the output of '{}', is unknown", tp_1.output(0), tp_1.name());
  const std::optional<Ints> tp_perm = perm_of(ir, tp_1);
  if (!tp_perm || tp_perm->size() != tp_out_shape->size())
    return decline(Cond("perm"), "the permutation of '{}' does not fit the output {}, so the window axes are not known",
                   tp_1.name(), *tp_out_shape);
  if (tp_out_shape->size() <= 4)
    return decline(Cond("rank"),
                   "'{}' writes a tensor of rank {}, too low for a batch and two pairs of count and window axes",
                   tp_1.name(), tp_out_shape->size());
  const auto window = _get_window_and_pos(*tp_out_shape, *tp_perm);
  if (!window)
    return decline(Cond("window"),
                   "no window transpose is recognised: the perm {} on {} swaps no window and count axes of equal sizes",
                   *tp_perm, *tp_out_shape);
  const auto& [mode, window_pos] = *window;
  // uxWindow moves the window block alone: every other axis must stay where it is.
  for (int64_t k = 0; k < static_cast<int64_t>(tp_perm->size()); ++k)
    if ((k < window_pos || k > window_pos + 3) && (*tp_perm)[static_cast<size_t>(k)] != k)
      return decline(
          "the perm {} also moves axis {} outside the window axes {} to {}, which the window operator keeps in place",
          *tp_perm, (*tp_perm)[static_cast<size_t>(k)], window_pos, window_pos + 3);
  const auto y = [&](int k) { return (*tp_out_shape)[static_cast<size_t>(window_pos + k)]; };
  Ints window_sizes, num_windows;
  Shape window_in_shape_4d;
  if (mode == "partition") {
    window_sizes = {y(2), y(3)};
    num_windows = {y(0), y(1)};
    window_in_shape_4d = {y(0), y(2), y(1), y(3)};
  } else if (mode == "partition_num_first") {
    window_sizes = {y(2), y(3)};
    num_windows = {y(0), y(1)};
    window_in_shape_4d = {y(2), y(0), y(3), y(1)};
  } else {
    window_sizes = {y(1), y(3)};
    num_windows = {y(0), y(2)};
    window_in_shape_4d = {y(0), y(2), y(1), y(3)};
  }
  const std::optional<Shape> in_shape = sizes_of(ir, reshape_1.input(0));
  const std::optional<Shape> out_shape = sizes_of(ir, reshape_1.output(0));
  if (!in_shape || !out_shape)
    return decline(Cond("shape"), "the shapes around '{}' are unknown, so the window block cannot be found",
                   reshape_1.name());
  const auto indices = _find_shape_position(*out_shape, window_in_shape_4d);
  if (!indices)
    return decline(Cond("block"), "the window block {} is not found in the output {} of '{}', so no 4-D view holds it",
                   window_in_shape_4d, *out_shape, reshape_1.name());
  const auto [i0, i1] = *indices;
  const int64_t r = static_cast<int64_t>(out_shape->size());
  if (i1 >= r)
    return decline(Cond("block-end"), "the window block runs past the end of the output of '{}'", reshape_1.name());
  const int64_t l0 = window_in_shape_4d[0], l1 = window_in_shape_4d[1], l2 = window_in_shape_4d[2],
                l3 = window_in_shape_4d[3];
  if (l0 <= 0 || l1 <= 0 || l2 <= 0 || l3 <= 0)
    return decline(Cond("extent"), "the window block {} has an extent below 1, so it makes no 4-D view",
                   window_in_shape_4d);
  // The block stands at the window axes; a run found elsewhere (leading extents equal to
  // the block's) would window other axes of the data.
  if (i0 != window_pos || i1 != window_pos + 3)
    return decline(
        "the window block is found at axes {} to {}, away from the window axes from {}, so the view would window other "
        "axes",
        i0, i1, window_pos);
  const auto prod = [&](int64_t from, int64_t to) {  // axes from .. to - 1
    int64_t v = 1;
    for (int64_t k = from; k < to; ++k) v *= (*out_shape)[static_cast<size_t>(k)];
    return v;
  };
  const bool insert_tp = i1 != r - 1;
  Shape new_shape;
  if (insert_tp) {
    const int64_t ratio_before = (*out_shape)[static_cast<size_t>(i0)] / l0;
    const int64_t ratio_after = (*out_shape)[static_cast<size_t>(i1)] / l3;
    new_shape = {prod(0, i0) * ratio_before, l0 * l1, l2 * l3, prod(i1 + 1, r) * ratio_after};
  } else {
    const int64_t batch = i0 > 1 ? prod(0, i0 - 1) : 1;
    const int64_t channel = i0 >= 1 ? (*out_shape)[static_cast<size_t>(i0 - 1)] : 1;
    new_shape = {batch, channel, l0 * l1, l2 * l3};
  }
  const auto count = [](const Shape& s) {
    return std::accumulate(s.begin(), s.end(), int64_t{1}, std::multiplies<>());
  };
  if (count(new_shape) != count(*in_shape))
    return decline(Cond("count"),
                   "the 4-D view {} holds another number of elements than the input {}, so it is no view of it",
                   new_shape, *in_shape);

  Patch p(ir);
  p.need_op_extensions();
  std::string t = p.op("Reshape", {reshape_1.input(0), new_shape});
  if (insert_tp) t = p.op("Transpose", {t}, {.attrs = {{"perm", Ints{0, 3, 1, 2}}}});
  t = p.op("uxWindow", {t},
           {.name = p.node_name(tp_1.name(), "_2win"),
            .attrs = {{"mode", mode}, {"window_sizes", window_sizes}, {"num_windows", num_windows}}});
  if (insert_tp) t = p.op("Transpose", {t}, {.attrs = {{"perm", Ints{0, 2, 3, 1}}}});
  p.edit(reshape_2).set_input(0, t);
  // A 0 in the last Reshape's target copies the extent of its input's axis there, which was
  // the Transpose's output and is now the window's: those extents are written out.
  if (const std::optional<Array> target = ir.get_const(reshape_2.input(1));
      target && int_attr(ir, reshape_2, "allowzero").value_or(0) == 0) {
    Ints sizes = target->to_vector<int64_t>();
    bool copied = false;
    for (size_t k = 0; k < sizes.size() && k < tp_out_shape->size(); ++k)
      if (sizes[k] == 0) {
        sizes[k] = (*tp_out_shape)[k];
        copied = true;
      }
    if (copied) p.rewrite_input(reshape_2, 1, Array::from_vector(std::vector<int64_t>(sizes)), "_win");
  }
  p.remove(reshape_1);
  p.remove(tp_1);
  return p;
}

}  // namespace vexa::rules

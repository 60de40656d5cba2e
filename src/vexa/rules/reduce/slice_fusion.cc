// Slice fusion: space-to-depth blocks of strided Slices and a Concat become one 2x2 Conv
// with one-hot weights; a Slice feeding a Slice absorbs it.
#include <algorithm>
#include <array>
#include <limits>
#include <numeric>

#include <fmt/ranges.h>

#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/reduce/slice_split.h"

namespace vexa::rules {

using reduce_detail::normalise_axes;
using reduce_detail::slice_params;
using reduce_detail::SliceParams;

namespace reduce_detail {

std::optional<SliceParams> slice_params(const IRGraph& ir, const onnx::NodeProto& slice, std::string& why) {
  if (slice.input_size() < 3) {
    why = fmt::format("'{}' has no starts and ends inputs, so the elements it takes are unknown", slice.name());
    return std::nullopt;
  }
  const std::optional<Array> starts = ir.const_input(slice, 1), ends = ir.const_input(slice, 2);
  if (!starts || !ends) {
    why = fmt::format("the {} of '{}' are computed, so the elements it takes are unknown", starts ? "ends" : "starts",
                      slice.name());
    return std::nullopt;
  }
  SliceParams s{starts->to_vector<int64_t>(), ends->to_vector<int64_t>(), {}, {}};
  for (int idx : {3, 4}) {
    Ints& list = idx == 3 ? s.axes : s.steps;
    if (!has_input(slice, idx)) {
      list.resize(s.starts.size());
      if (idx == 3) std::iota(list.begin(), list.end(), int64_t{0});
      if (idx == 4) std::fill(list.begin(), list.end(), int64_t{1});
      continue;
    }
    const std::optional<Array> v = ir.const_input(slice, idx);
    if (!v) {
      why = fmt::format("the {} of '{}' are computed, so the elements it takes are unknown",
                        idx == 3 ? "axes" : "steps", slice.name());
      return std::nullopt;
    }
    list = v->to_vector<int64_t>();
  }
  const size_t n = s.starts.size();
  if (s.ends.size() != n || s.axes.size() != n || s.steps.size() != n) {
    why = fmt::format("the starts, ends, axes and steps of '{}' have {}, {}, {} and {} entries, so they do not pair up",
                      slice.name(), n, s.ends.size(), s.axes.size(), s.steps.size());
    return std::nullopt;
  }
  if (contains(s.steps, int64_t{0})) {
    why = fmt::format("'{}' has a step of 0, which ONNX rejects, so it is left as it is", slice.name());
    return std::nullopt;
  }
  return s;
}

bool normalise_axes(Ints& axes, int64_t rank) {
  for (int64_t& a : axes) {
    if (a < -rank || a >= rank) return false;
    if (a < 0) a += rank;
  }
  return true;
}

}  // namespace reduce_detail

namespace {

// ---- space-to-depth blocks ------------------------------------------------------------

template <int64_t R, int64_t S>
bool starts_at(const Array& a) {
  if (a.size() != 2) return false;
  const Ints v = a.to_vector<int64_t>();
  return v[0] == R && v[1] == S;
}
template <int64_t V>
bool start_at(const Array& a) {
  return a.size() == 1 && a.at<int64_t>(0) == V;
}

// The kernel position (row, column) of Concat input k: rows run along the first sliced
// axis, columns along the second.
constexpr std::array<std::array<int64_t, 2>, 4> kBlockAt = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};

// What the Conv replacing a block needs, checked: the sliced tensor's axes `first` and
// `first` + 1 go to the end (perm, none when they are there already), and the Concat runs
// along the axis that becomes the Conv's channels.
struct Block {
  std::string x;
  Shape dims;
  int64_t first = 0;
  std::array<int64_t, 2> steps{};
  DType dtype = DType::float32;
};

// The checks shared by both block forms, on the sliced tensor, its axes (first, first + 1),
// their steps and ends, and the Concat: why the block does not fit, none when it does.
std::optional<std::string> check_block(const IRGraph& ir, const onnx::NodeProto& concat, Block& b, Ints axes,
                                       const Ints& steps, const Ints& ends) {
  const std::optional<Shape> dims = known_dims(ir, b.x);
  if (!dims) return fmt::format("the shape of '{}' is not known", b.x);
  if (dims->size() != 4) return fmt::format("'{}' has rank {}, not 4", b.x, dims->size());
  if (const Ints given = axes; !normalise_axes(axes, 4))
    return fmt::format("the sliced axes [{}] lie outside the rank 4", fmt::join(given, ", "));
  if (axes[1] != axes[0] + 1) return fmt::format("the sliced axes {} and {} are not adjacent", axes[0], axes[1]);
  for (size_t i = 0; i < 2; ++i) {
    const int64_t len = (*dims)[static_cast<size_t>(axes[i])];
    if (steps[i] < 2)
      return fmt::format("the step {} on axis {} gathers no block of two or more elements", steps[i], axes[i]);
    if (len % steps[i] != 0)
      return fmt::format("axis {} of {} is not divisible by the step {}", axes[i], len, steps[i]);
    if (ends[i] < len)
      return fmt::format("axis {} of {} is sliced to {}, not to its end, and the Conv would cover all of it", axes[i],
                         len, ends[i]);
  }
  Ints cat_axis = {int_attr(ir, concat, "axis").value_or(0)};
  if (const int64_t given = cat_axis[0]; !normalise_axes(cat_axis, 4))
    return fmt::format("the Concat axis {} lies outside the rank 4", given);
  if (contains(axes, cat_axis[0])) return fmt::format("the Concat runs along the sliced axis {}", cat_axis[0]);
  // The axis left second once the sliced ones move to the end: the Conv's channels.
  const int64_t channel = axes[0] >= 2 ? 1 : 3;
  if (cat_axis[0] != channel) return fmt::format("the Concat does not run along the channel axis {}", channel);
  const std::optional<DType> dtype = ir.get_dtype(b.x);
  if (!is_float(dtype)) return fmt::format("'{}' is not floating point, and the Conv computes in floats", b.x);
  b.dims = *dims;
  b.first = axes[0];
  b.steps = {steps[0], steps[1]};
  b.dtype = *dtype;
  return std::nullopt;
}

// The Conv of a checked block, writing the Concat's output: output channel k*C + i is
// channel i at kernel position kBlockAt[k], the Concat's own channel order. The weights take
// the data's element type (0 and 1 are exact in each). Without `group` it is the
// three-channel form.
void build_block(Patch& p, const Block& b, const onnx::NodeProto& first_slice, const onnx::NodeProto& concat,
                 bool group) {
  Ints perm1 = {0, 1, 2, 3};
  if (b.first != 2) {
    perm1.clear();
    for (int64_t a = 0; a < 4; ++a)
      if (a != b.first && a != b.first + 1) perm1.push_back(a);
    perm1.push_back(b.first);
    perm1.push_back(b.first + 1);
  }
  const int64_t c = b.dims[static_cast<size_t>(perm1[1])];
  std::vector<float> w(static_cast<size_t>(16 * c * c), 0.0f);
  for (int64_t k = 0; k < 4; ++k)
    for (int64_t i = 0; i < c; ++i)
      w[static_cast<size_t>((((k * c + i) * c + i) * 2 + kBlockAt[k][0]) * 2 + kBlockAt[k][1])] = 1.0f;
  const Array weight = Array::from_vector(w, {4 * c, c, 2, 2}).astype(b.dtype);

  Attrs attrs = {{"kernel_shape", Ints{2, 2}}};
  if (group) attrs.emplace_back("group", int64_t{1});
  attrs.emplace_back("dilations", Ints{1, 1});
  attrs.emplace_back("strides", Ints{b.steps[0], b.steps[1]});
  attrs.emplace_back("pads", Ints{0, 0, 0, 0});
  const std::string conv_name = p.node_name(concat.name(), "_2conv");
  if (b.first == 2) {
    p.op("Conv", {b.x, weight}, {.outputs = concat.output(0), .name = conv_name, .attrs = std::move(attrs)});
    return;
  }
  Ints perm2(4);
  for (size_t i = 0; i < 4; ++i) perm2[static_cast<size_t>(perm1[i])] = static_cast<int64_t>(i);
  const OpResult tp =
      p.op("Transpose", {b.x}, {.name = p.node_name(first_slice.name(), "_2tp"), .attrs = {{"perm", perm1}}});
  const OpResult conv = p.op("Conv", {tp, weight}, {.name = conv_name, .attrs = std::move(attrs)});
  p.op("Transpose", {conv}, {.outputs = concat.output(0), .attrs = {{"perm", perm2}}});
}

// The matched nodes are the nodes the pattern found from the Concat (so that no other
// Slice is removed, nor one of these left behind).
bool same_nodes(const MatchedNodes& nodes, const Match& m) {
  if (nodes.size() != m.nodes().size()) return false;
  return std::all_of(nodes.begin(), nodes.end(), [&](const onnx::NodeProto* n) { return contains(m.nodes(), n); });
}

}  // namespace

// Concat(Slice(x, [0, 0]), Slice(x, [1, 0]), Slice(x, [0, 1]), Slice(x, [1, 1])) on two
// adjacent axes with steps (s, t), each to its end, along the channel axis
//   ->  Conv(x, one-hot [4C, C, 2, 2], strides [s, t]), Transposed around when the sliced
//       axes are not the last two.
// Matched by hand: a row's pattern takes the Slices in node-list order; the block needs the Concat's input order.
RuleResult _p_fuse_focus_slice(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  static const Pattern pat = {
      {"k0", "Slice", {"x", Const::where(starts_at<0, 0>, "starts [0, 0]"), "..."}},
      {"k1", "Slice", {"x", Const::where(starts_at<1, 0>, "starts [1, 0]"), "..."}},
      {"k2", "Slice", {"x", Const::where(starts_at<0, 1>, "starts [0, 1]"), "..."}},
      {"k3", "Slice", {"x", Const::where(starts_at<1, 1>, "starts [1, 1]"), "..."}},
      {"c", "Concat", {"k0", "k1", "k2", "k3"}},
  };
  const Match m = pat.match_from(ir, *nodes.back());
  if (!m) return m.decline();
  if (!same_nodes(nodes, m))
    return decline("the matched Slices are not those feeding '{}', so the block would not replace the matched nodes",
                   m.node("c").name());
  std::string why;
  std::optional<SliceParams> first;
  for (const char* k : {"k0", "k1", "k2", "k3"}) {
    const std::optional<SliceParams> s = slice_params(ir, m.node(k), why);
    if (!s) return decline(why);
    if (s->axes.size() != 2)
      return decline("'{}' slices {}, not the 2 of a space-to-depth block", m.node(k).name(),
                     counted(s->axes.size(), "axis", "axes"));
    if (!first) first = s;
    if (s->ends != first->ends || s->axes != first->axes || s->steps != first->steps)
      return decline(
          "'{}' slices with ends {}, axes {} and steps {}, not the first Slice's {}, {} and {}, so the "
          "four are no one block",
          m.node(k).name(), s->ends, s->axes, s->steps, first->ends, first->axes, first->steps);
  }
  Block b{.x = m.value("x")};
  if (const auto no = check_block(ir, m.node("c"), b, first->axes, first->steps, first->ends))
    return decline("the Slices of '{}' form no space-to-depth Conv: {}", b.x, *no);
  // Three channels sliced by 2 on the last two axes: the Conv without a group attribute.
  const bool three = b.first == 2 && b.dims[1] == 3 && b.steps == std::array<int64_t, 2>{2, 2};
  Patch p(ir);
  build_block(p, b, *nodes[0], m.node("c"), !three);
  p.remove(m.nodes());
  return p;
}

// The two-level form: Slices a (start 0) and b (start 1) of x along one axis, each sliced
// again at starts 0 and 1 along the next one, concatenated as (a0, b0, a1, b1)
//   ->  the same Conv with strides [2, 2].
// The row's pattern finds the Slices through their links, in whatever order the node list
// holds them; called directly, the rule matches the block from its Concat.
const Pattern _pat_fuse_focus_slice2 = {
    {"a", "Slice", {"x", Const::where(start_at<0>, "start 0"), "..."}},
    {"b", "Slice", {"x", Const::where(start_at<1>, "start 1"), "..."}},
    {"a0", "Slice", {"a", Const::where(start_at<0>, "start 0"), "..."}},
    {"b0", "Slice", {"b", Const::where(start_at<0>, "start 0"), "..."}},
    {"a1", "Slice", {"a", Const::where(start_at<1>, "start 1"), "..."}},
    {"b1", "Slice", {"b", Const::where(start_at<1>, "start 1"), "..."}},
    {"c", "Concat", {"a0", "b0", "a1", "b1"}},
};

RuleResult _p_fuse_focus_slice2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const Match m = _pat_fuse_focus_slice2.match_from(ir, *nodes.back());
  if (!m) return m.decline();
  if (nodes[0] != &m.node("a"))
    return decline(
        "the first Slice '{}' is not the even one '{}' of the first level, so the block is matched from "
        "there",
        nodes[0]->name(), m.node("a").name());
  if (!same_nodes(nodes, m))
    return decline("the matched Slices are not those feeding '{}', so the block would not replace the matched nodes",
                   m.node("c").name());
  if (rank_of(ir, m.value("x")) != 4)
    return decline("'{}' is not of rank 4, so it has no height and width for the Conv", m.value("x"));
  std::string why;
  Ints axes(6), ends(6);
  const char* names[] = {"a", "b", "a0", "b0", "a1", "b1"};
  for (size_t i = 0; i < 6; ++i) {
    const std::optional<SliceParams> s = slice_params(ir, m.node(names[i]), why);
    if (!s) return decline(why);
    if (s->axes.size() != 1)
      return decline("'{}' slices {} axes, not the 1 of a level of the block", m.node(names[i]).name(), s->axes.size());
    if (s->steps[0] != 2)
      return decline("'{}' has the step {}, not the 2 of a space-to-depth block", m.node(names[i]).name(), s->steps[0]);
    Ints axis = s->axes;
    if (!normalise_axes(axis, 4))
      return decline("the axis {} of '{}' lies outside rank 4, so it names no axis to fold", s->axes[0],
                     m.node(names[i]).name());
    axes[i] = axis[0];
    ends[i] = s->ends[0];
  }
  if (axes[1] != axes[0] || !std::all_of(axes.begin() + 3, axes.end(), [&](int64_t a) { return a == axes[2]; }))
    return decline("the Slices of one level cut different axes ({}), so the levels are no two axes of a block", axes);
  Block b{.x = m.value("x")};
  const Ints level_ends = {std::min(ends[0], ends[1]), *std::min_element(ends.begin() + 2, ends.end())};
  if (const auto no = check_block(ir, m.node("c"), b, {axes[0], axes[2]}, {2, 2}, level_ends))
    return decline("the Slices of '{}' form no space-to-depth Conv: {}", b.x, *no);
  Patch p(ir);
  build_block(p, b, *nodes[0], m.node("c"), true);
  p.remove(m.nodes());
  return p;
}

// ---- two Slices -------------------------------------------------------------------------

const Pattern _pat_fuse_two_slice = {{"a", "Slice", {"x", "..."}}, {"b", "Slice", {"a", "..."}}};

// Slice(Slice(x, A), B)  ->  Slice(x, A and B merged), A's node writing B's output. On an
// axis both cut with the step t, B's elements b, b + t, ... of A's output (s, s + t, ...) are
// s + t*b, s + t*(b + t), ...: start s + t*b, step t*t, end s + t*min(B's end, A's length).
RuleResult _p_fuse_two_slice(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& a = m.node("a");
  const onnx::NodeProto& b = m.node("b");
  std::string why;
  std::optional<SliceParams> pa = slice_params(ir, a, why);
  if (!pa) return decline(why);
  std::optional<SliceParams> pb = slice_params(ir, b, why);
  if (!pb) return decline(why);
  const StaticShape x_shape = shape_of(ir, m.value("x"));
  const bool negative_axis = std::any_of(pa->axes.begin(), pa->axes.end(), [](int64_t v) { return v < 0; }) ||
                             std::any_of(pb->axes.begin(), pb->axes.end(), [](int64_t v) { return v < 0; });
  if (negative_axis) {
    // A negative axis and the same axis counted from the front must meet as one.
    if (!x_shape.ranked())
      return decline(
          "the rank of '{}' is unknown, so a negative axis cannot be matched with one counted from the front",
          m.value("x"));
    const int64_t rank = static_cast<int64_t>(*x_shape.rank());
    if (!normalise_axes(pa->axes, rank) || !normalise_axes(pb->axes, rank))
      return decline("an axis of '{}' or '{}' lies outside rank {}, so it names no axis to cut", a.name(), b.name(),
                     rank);
  }
  SliceParams& r = *pa;
  for (size_t i = 0; i < pb->axes.size(); ++i) {
    const int64_t axis = pb->axes[i];
    const auto at = std::find(r.axes.begin(), r.axes.end(), axis);
    if (at == r.axes.end()) {
      // An axis A does not cut has its full length in A's output: B's values stand as they are.
      const auto p =
          static_cast<size_t>(std::count_if(r.axes.begin(), r.axes.end(), [&](int64_t v) { return v < axis; }));
      r.axes.insert(r.axes.begin() + static_cast<std::ptrdiff_t>(p), axis);
      r.starts.insert(r.starts.begin() + static_cast<std::ptrdiff_t>(p), pb->starts[i]);
      r.ends.insert(r.ends.begin() + static_cast<std::ptrdiff_t>(p), pb->ends[i]);
      r.steps.insert(r.steps.begin() + static_cast<std::ptrdiff_t>(p), pb->steps[i]);
      continue;
    }
    const auto k = static_cast<size_t>(at - r.axes.begin());
    const int64_t t = r.steps[k];
    if (t != pb->steps[i])
      return decline("the steps {} of '{}' and {} of '{}' on axis {} differ, and only equal steps are merged here", t,
                     a.name(), pb->steps[i], b.name(), axis);
    if (t < 0) return decline("the step {} on axis {} reverses, and the merge is written for forward steps", t, axis);
    if (r.starts[k] < 0 || pb->starts[i] < 0 || pb->ends[i] < 0)
      return decline(
          "a start or end on axis {} is negative (starts {} and {}, end {}), which the merge does not "
          "resolve",
          axis, r.starts[k], pb->starts[i], pb->ends[i]);
    const std::optional<DimList>& dims = x_shape.dims();
    if (!dims || static_cast<size_t>(axis) >= dims->size() || !(*dims)[static_cast<size_t>(axis)].has_value())
      return decline("the length of axis {} of '{}' is not known, so the first Slice's end cannot be resolved", axis,
                     m.value("x"));
    const int64_t len = (*dims)[static_cast<size_t>(axis)].value();
    // A's selection s, s + t, ... below its end resolved against the axis: n_a elements.
    const int64_t s = std::min(r.starts[k], len);
    int64_t end_a = r.ends[k] < 0 ? r.ends[k] + len : r.ends[k];
    end_a = std::clamp<int64_t>(end_a, 0, len);
    const int64_t n_a = end_a > s ? (end_a - s + t - 1) / t : 0;
    const int64_t b_start = std::min(pb->starts[i], n_a), b_end = std::min(pb->ends[i], n_a);
    int64_t step = 0;
    if (__builtin_mul_overflow(t, t, &step))
      return decline("the step {} on axis {} squared overflows int64, so the merged step cannot be written", t, axis);
    r.starts[k] = s + t * b_start;
    r.ends[k] = s + t * b_end;
    r.steps[k] = step;
  }
  if (r.axes.size() > 1)
    remove_slice_invalid_param(&r.starts, &r.ends, r.axes, &r.steps, x_shape.dims(), shape_of(ir, b.output(0)).dims());

  Patch p(ir);
  onnx::NodeProto& e = p.edit(a);
  // Each parameter under its own name: in place when A alone reads it, else a new constant.
  const auto write = [&](int idx, const Ints& values, std::string_view suffix) {
    const Array v = Array::from_vector(values);
    const onnx::NodeProto& now = p.current(a);
    bool shared = false;
    for (int j = 1; j < idx; ++j) shared = shared || (has_input(now, idx) && now.input(j) == now.input(idx));
    if (has_input(now, idx) && !shared) {
      p.rewrite_input(a, idx, v, suffix, a.name());
      return;
    }
    const std::string name = p.add_const(a.name(), suffix, v);
    while (e.input_size() <= idx) e.add_input("");
    e.set_input(idx, name);
  };
  write(1, r.starts, "_starts");
  write(2, r.ends, "_ends");
  write(3, r.axes, "_axes");
  write(4, r.steps, "_steps");
  e.set_output(0, b.output(0));
  p.remove(b);
  return p;
}

}  // namespace vexa::rules

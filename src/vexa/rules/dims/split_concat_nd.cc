// Split and Concat above rank 4 run on a 4-D view: a window of dimensions holding the axis
// merged into one, the sizes scaled, a constant-index Gather where the pieces interleave.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <numeric>

#include "vexa/rules/dims/dims_rules.h"
#include "vexa/vexa_utils/gather_gen.h"

namespace vexa::rules {

// Split(x [N-D], axis) / Concat(x_i [N-D], axis), N > 4  ->  Reshape to 4-D [-> Gather] ->
// Split / Concat on the merged axis [-> Gather] -> Reshape back under the old names.
RuleResult _p_merge_dims_and_convert_ND_to_4D(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  const bool is_split = nod.op_type() == "Split";
  std::vector<Shape> in_shapes, out_shapes;
  // A Split is judged by its data input alone, since its second input holds the piece sizes; a
  // Concat needs the known shape of each input.
  for (int i = 0; i < (is_split ? 1 : nod.input_size()); ++i) {
    const std::optional<Shape> s = sizes_of(ir, nod.input(i));
    if (!s || s->size() <= 4)
      return decline(Cond("input-rank"),
                     "the input '{}' is not of a known shape above rank 4, so there is nothing to lower", nod.input(i));
    in_shapes.push_back(*s);
  }
  for (const std::string& o : nod.output()) {
    const std::optional<Shape> s = sizes_of(ir, o);
    if (!s || s->size() <= 4)
      return decline(Cond("output-rank"),
                     "the output '{}' is not of a known shape above rank 4, so there is nothing to lower", o);
    out_shapes.push_back(*s);
  }
  const std::optional<int64_t> axis_attr = is_split ? int_attr(ir, nod, "axis") : attr<int64_t>(ir, nod, "axis", false);
  if (!axis_attr)
    return decline(Cond("axis"), "'{}' has no axis, so the dimensions to merge around it are unknown", nod.name());
  const int64_t axis = *axis_attr;
  // The Split's input and the Concat's output are both the uncut tensor, so the merge window and
  // the full extent of the axis are taken from it for either op.
  const Shape& refer_shape = is_split ? in_shapes[0] : out_shapes[0];
  const int64_t rank = static_cast<int64_t>(refer_shape.size());
  if (axis < 0 || axis >= rank)
    return decline(
        "the axis {} names no dimension of rank {} counted from the front, so the dimensions to merge around it are "
        "unknown",
        axis, rank);
  Ints chunk_size;
  // Both branches end with one size per piece along the axis: the Split's constant second input,
  // or the extent of each Concat input there. A Split without that input is declined, not divided
  // evenly.
  if (is_split) {
    const std::optional<Array> sizes = has_input(nod, 1) ? ir.get_const(nod.input(1)) : std::nullopt;
    if (!sizes)
      return decline(Cond("sizes"), "the Split '{}' has no constant sizes, so the merged pieces are unknown",
                     nod.name());
    chunk_size = sizes->to_vector<int64_t>();
  } else {
    for (const Shape& s : in_shapes) {
      if (static_cast<int64_t>(s.size()) != rank)
        return decline(Cond("rank"), "the inputs differ in rank ({} and {}), so no one merge fits them", s.size(),
                       rank);
      chunk_size.push_back(s[static_cast<size_t>(axis)]);
    }
  }
  // Each piece must be at least 1 and the pieces must add up to the axis, for instance [2, 4] on
  // an axis of 6, because the scaled sizes further down have to fill the merged axis exactly.
  if (chunk_size.empty() || std::any_of(chunk_size.begin(), chunk_size.end(), [](int64_t c) { return c < 1; }) ||
      std::accumulate(chunk_size.begin(), chunk_size.end(), int64_t{0}) != refer_shape[static_cast<size_t>(axis)])
    return decline(Cond("sizes-fill"), "the sizes {} do not fill the axis {} of {}, so the pieces are not known",
                   chunk_size, axis, refer_shape);

  // Folding rank - 3 dimensions into one leaves four: a rank-6 tensor merges three of them.
  const int64_t merge_ndim = rank - 3;
  // The window starting at the axis needs no reordering; else the lowest that holds it.
  const int64_t start = axis <= 3 ? axis : std::max<int64_t>(0, axis - merge_ndim + 1);
  // Up to axis 3 a window that begins at the axis still ends inside the shape. Beyond that it ends
  // at the axis, or begins at 0 where it would otherwise start below it: rank 6 with axis 4 gives
  // start 2, covering 2 to 4. The dimensions before the window keep their places, so the merged
  // one lands at index start.
  const int64_t new_axis = start;
  Shape new_shape(refer_shape.begin(), refer_shape.begin() + start);
  // For [2, 3, 4, 5, 6] with axis 4 the window is 3 to 4, so merged becomes 30, prod_other_dim 5
  // and new_shape [2, 3, 4, 30]; pieces [2, 4] then turn into [10, 20].
  int64_t merged = 1, prod_other_dim = 1;
  for (int64_t k = start; k < start + merge_ndim; ++k) {
    merged *= refer_shape[static_cast<size_t>(k)];
    if (k != axis) prod_other_dim *= refer_shape[static_cast<size_t>(k)];
  }
  new_shape.push_back(merged);
  new_shape.insert(new_shape.end(), refer_shape.begin() + start + merge_ndim, refer_shape.end());

  const GatherPlan plan =
      gen_gather_for_change_split_shape(refer_shape, new_shape, axis, new_axis, chunk_size, nod.op_type());
  if (!plan.found())
    return decline(
        "no reordering makes the pieces {} contiguous on the merged axis of {}, so no Gather can cut them there",
        chunk_size, new_shape);
  const Ints& gather_index = *plan.gather_index;
  // An ascending index asks for no reordering, so the Gather is left out and the Reshapes alone
  // surround the node.
  const bool need_gather = !std::is_sorted(gather_index.begin(), gather_index.end());
  // The flag is relative to the Reshape: before it, a Split gathers on the N-D input and a Concat
  // on the 4-D result; after it, the Split gathers on the 4-D view and the Concat on the N-D one.
  const bool gather_before = plan.gather_before;
  Ints new_chunk_size;
  for (int64_t c : chunk_size) new_chunk_size.push_back(c * prod_other_dim);
  const auto gather = [&](Patch& p, const std::string& t, Outputs outputs = {}) {
    return p.op("Gather", {t, gather_index}, {.outputs = std::move(outputs), .attrs = {{"axis", *plan.gather_axis}}})
        .name;
  };

  Patch p(ir);
  if (is_split) {
    std::vector<std::string> new_split_out_names;
    // The 4-D pieces need names of their own, since the closing Reshapes write the original output
    // names.
    for (const std::string& o : nod.output()) new_split_out_names.push_back(p.node_name(o, "_rs"));
    std::string last_t = nod.input(0);
    if (gather_before && need_gather) last_t = gather(p, last_t);
    last_t = p.op("Reshape", {last_t, new_shape});
    if (!gather_before && need_gather) last_t = gather(p, last_t);
    p.op("Split", {last_t, new_chunk_size},
         {.outputs = new_split_out_names, .name = nod.name() + "_to4D", .attrs = {{"axis", new_axis}}});
    for (size_t j = 0; j < out_shapes.size(); ++j)
      p.op("Reshape", {new_split_out_names[j], out_shapes[j]}, {.outputs = nod.output(static_cast<int>(j))});
  } else {
    // One tensor listed twice is reshaped once.
    std::map<std::string, std::string> reshaped;
    std::vector<std::string> new_concat_in_names;
    for (int i = 0; i < nod.input_size(); ++i) {
      const std::string& x = nod.input(i);
      auto it = reshaped.find(x);
      if (it == reshaped.end()) {
        // Concat inputs differ in size along the axis only, so each takes new_shape with the
        // merged size replaced by its own.
        Shape s = new_shape;
        s[static_cast<size_t>(new_axis)] = new_chunk_size[static_cast<size_t>(i)];
        const std::string name = p.node_name(x, "_rs");
        p.op("Reshape", {x, s}, {.outputs = name});
        it = reshaped.emplace(x, name).first;
      }
      new_concat_in_names.push_back(it->second);
    }
    std::vector<Input> ins(new_concat_in_names.begin(), new_concat_in_names.end());
    std::string last_t = p.op("Concat", ins, {.name = nod.name() + "_to4D", .attrs = {{"axis", new_axis}}});
    if (gather_before && need_gather) last_t = gather(p, last_t);
    if (!gather_before && need_gather) {
      last_t = p.op("Reshape", {last_t, out_shapes[0]});
      // Here the Gather is the last node, so it writes the output name itself.
      gather(p, last_t, nod.output(0));
    } else {
      p.op("Reshape", {last_t, out_shapes[0]}, {.outputs = nod.output(0)});
    }
  }
  p.remove(nod);
  return p;
}

}  // namespace vexa::rules

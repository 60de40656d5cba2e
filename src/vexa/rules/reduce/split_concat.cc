// Split and Concat pairs: a Split of a Split output and a Concat feeding a Concat merged,
// consecutive Split outputs that a Concat rejoins produced as one, and parallel Slices of
// one tensor turned into Splits.
#include <algorithm>
#include <numeric>

#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"
#include "vexa/rules/reduce/slice_split.h"

namespace vexa::rules {

using reduce_detail::slice_params;
using reduce_detail::SliceParams;

namespace reduce_detail {

std::optional<Ints> split_sizes_input(const IRGraph& ir, const onnx::NodeProto& split) {
  if (!has_input(split, 1)) return std::nullopt;
  const std::optional<Array> sizes = ir.const_input(split, 1);
  if (!sizes || sizes->size() == 0) return std::nullopt;
  return sizes->to_vector<int64_t>();
}

std::string split_sizes_fault(const onnx::NodeProto& split) {
  if (!has_input(split, 1))
    return fmt::format("'{}' takes no sizes input (equal pieces or a split attribute), so its pieces are not known",
                       split.name());
  return fmt::format("the sizes '{}' of '{}' are computed or empty, so its pieces are not known", split.input(1),
                     split.name());
}

OpResult add_split(Patch& p, const std::string& x, std::vector<std::string> outputs, int64_t axis, const Ints& sizes,
                   const std::string& name) {
  if (p.ir().opset < 13)
    return p.op("Split", {x},
                {.outputs = std::move(outputs), .name = name, .attrs = {{"axis", axis}, {"split", sizes}}});
  const std::string sizes_name = p.add_const(name, "_split", Array::from_vector(sizes));
  return p.op("Split", {x, sizes_name}, {.outputs = std::move(outputs), .name = name, .attrs = {{"axis", axis}}});
}

}  // namespace reduce_detail

using reduce_detail::add_split;
using reduce_detail::split_sizes_fault;
using reduce_detail::split_sizes_input;

namespace {

int64_t axis_of(const IRGraph& ir, const onnx::NodeProto& node) { return int_attr(ir, node, "axis").value_or(0); }

// The node's sizes constant holds `sizes` from now on: in place when this node alone reads
// it, else a new constant that `copy` (the node's replacement) reads.
void write_sizes(Patch& p, const onnx::NodeProto& split, onnx::NodeProto& copy, const Ints& sizes) {
  copy.set_input(1, p.rewrite_const(split.input(1), Array::from_vector(sizes), "_split", split.name()));
}

// `tensor` is no graph output and one node reads it.
bool read_once(const IRGraph& ir, const std::string& tensor) {
  return !ir.is_graph_output(tensor) && ir.next_nodes(tensor).size() == 1;
}

}  // namespace

// Split(Split(x)[k]) on the same axis  ->  one Split whose outputs k are the inner outputs.
// Matched by hand: the inner Split is any reader of any output of the outer one, and a pattern binds no reader.
RuleResult _p_fuse_split_split(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& outer = *nodes[0];
  const std::optional<Ints> outer_sizes = split_sizes_input(ir, outer);
  if (!outer_sizes) return decline(split_sizes_fault(outer));
  const int64_t axis = axis_of(ir, outer);
  for (const onnx::NodeProto* inner : ir.next_nodes(outer)) {
    if (inner->op_type() != "Split" || axis_of(ir, *inner) != axis || inner->input_size() < 2) continue;
    if (!read_once(ir, inner->input(0))) continue;
    const auto at = std::find(outer.output().begin(), outer.output().end(), inner->input(0));
    const std::optional<Ints> inner_sizes = split_sizes_input(ir, *inner);
    if (at == outer.output().end() || !inner_sizes || outer_sizes->size() != static_cast<size_t>(outer.output_size()))
      continue;
    const auto k = static_cast<size_t>(at - outer.output().begin());
    Ints sizes(outer_sizes->begin(), outer_sizes->begin() + static_cast<std::ptrdiff_t>(k));
    sizes.insert(sizes.end(), inner_sizes->begin(), inner_sizes->end());
    sizes.insert(sizes.end(), outer_sizes->begin() + static_cast<std::ptrdiff_t>(k) + 1, outer_sizes->end());
    onnx::NodeProto merged = outer;
    merged.clear_output();
    for (size_t i = 0; i < static_cast<size_t>(outer.output_size()); ++i) {
      if (i != k) {
        merged.add_output(outer.output(static_cast<int>(i)));
        continue;
      }
      for (const std::string& o : inner->output()) merged.add_output(o);
    }
    Patch p(ir);
    write_sizes(p, outer, merged, sizes);
    p.remove(outer);
    p.remove(*inner);
    p.add(std::move(merged));
    return p;
  }
  return decline(
      "no Split on axis {} with constant sizes reads an output of '{}' alone, so there is no inner Split "
      "to merge",
      axis, outer.name());
}

const Pattern _pat_fuse_two_concat = {{"c1", "Concat", {"..."}}, {"c2", "Concat", {"..."}}};

// Concat(.., Concat(a, b), ..) on the same axis  ->  Concat(.., a, b, ..), named as the second.
RuleResult _p_fuse_two_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& c1 = m.node("c1");
  const onnx::NodeProto& c2 = m.node("c2");
  const std::optional<int64_t> a1 = int_attr(ir, c1, "axis"), a2 = int_attr(ir, c2, "axis");
  if (!a1 || !a2)
    return decline("the Concat '{}' has no axis attribute, so the axis it joins along is not known",
                   (a1 ? c2 : c1).name());
  if (*a1 != *a2)
    return decline("the Concats join along axes {} and {}, not one, so their inputs do not join in one Concat", *a1,
                   *a2);
  if (!read_once(ir, c1.output(0)))
    return decline("'{}' is read elsewhere too or is a graph output, so the first Concat stays", c1.output(0));
  std::vector<std::string> inputs;
  for (const std::string& in : c2.input()) {
    if (in != c1.output(0)) {
      inputs.push_back(in);
      continue;
    }
    inputs.insert(inputs.end(), c1.input().begin(), c1.input().end());
  }
  Patch p(ir);
  p.remove(nodes);
  std::vector<Input> in(inputs.begin(), inputs.end());
  p.op("Concat", std::move(in), {.outputs = c2.output(), .name = c2.name(), .attrs = {{"axis", *a2}}});
  return p;
}

// Split(x) -> a, b, c, d; Concat(y, b, c) on the Split's axis, b and c read by it alone
//   ->  Split(x) -> a, bc, d; Concat(y, bc): the stretch is cut as one. A Concat left with
//   the stretch alone goes, a Split left with one output too.
// Matched by hand: the stretch of Split outputs that the Concat reads in a row is found by position at run time.
RuleResult _p_fuse_split_concat(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& split = *nodes[0];
  const std::optional<Ints> sizes = split_sizes_input(ir, split);
  if (!sizes) return decline(split_sizes_fault(split));
  if (sizes->size() != static_cast<size_t>(split.output_size()))
    return decline("'{}' gives {} for {}, so the pieces are not known", split.name(),
                   counted(sizes->size(), "size", "sizes"), counted(split.output_size(), "output", "outputs"));
  const int64_t axis = axis_of(ir, split);
  const auto out_pos = [&](const std::string& name) {
    const auto at = std::find(split.output().begin(), split.output().end(), name);
    return at == split.output().end() ? -1 : static_cast<int>(at - split.output().begin());
  };
  for (const onnx::NodeProto* concat : ir.next_nodes(split)) {
    if (concat->op_type() != "Concat" || axis_of(ir, *concat) != axis) continue;
    // Runs of Concat inputs from the Split read by the Concat alone, as [first, last] input
    // positions; a run is a candidate when its Split positions rise one by one.
    const int n_in = concat->input_size();
    for (int i = 0; i < n_in;) {
      const auto member = [&](int j) { return out_pos(concat->input(j)) >= 0 && read_once(ir, concat->input(j)); };
      if (!member(i)) {
        ++i;
        continue;
      }
      int j = i;
      while (j + 1 < n_in && member(j + 1)) ++j;
      const int first = i, last = j;
      i = j + 1;
      bool rising = last > first;
      for (int k = first + 1; k <= last && rising; ++k)
        rising = out_pos(concat->input(k)) == out_pos(concat->input(first)) + (k - first);
      if (!rising) continue;
      // A member read again outside the run would read a tensor nothing writes.
      bool again = false;
      for (int k = 0; k < n_in; ++k)
        if ((k < first || k > last) && out_pos(concat->input(k)) >= 0)
          for (int r = first; r <= last; ++r) again = again || concat->input(k) == concat->input(r);
      if (again)
        return decline(
            "'{}' reads a merged output again outside the run, which would then read a tensor nothing "
            "writes",
            concat->name());

      const int start = out_pos(concat->input(first)), end = out_pos(concat->input(last));
      Patch p(ir);
      p.remove(split);
      std::string merged_name;
      if (end - start + 1 == split.output_size()) {
        merged_name = split.input(0);
      } else {
        merged_name = p.name_join(split.name(), "_mr_concat");
        Ints merged_sizes(sizes->begin(), sizes->begin() + start);
        merged_sizes.push_back(std::accumulate(sizes->begin() + start, sizes->begin() + end + 1, int64_t{0}));
        merged_sizes.insert(merged_sizes.end(), sizes->begin() + end + 1, sizes->end());
        onnx::NodeProto copy = split;
        copy.clear_output();
        for (int k = 0; k < split.output_size(); ++k) {
          if (k == start) copy.add_output(merged_name);
          if (k < start || k > end) copy.add_output(split.output(k));
        }
        write_sizes(p, split, copy, merged_sizes);
        p.add(std::move(copy));
      }
      p.remove(*concat);
      if (last - first + 1 == n_in) {
        // The Concat rejoins the stretch alone: its readers read the merged tensor.
        if (ir.is_graph_output(concat->output(0)))
          p.op("Identity", {merged_name}, {.outputs = concat->output()});
        else
          p.replace_value(concat->output(0), merged_name);
        return p;
      }
      onnx::NodeProto copy = *concat;
      copy.clear_input();
      for (int k = 0; k < n_in; ++k) {
        if (k == first) copy.add_input(merged_name);
        if (k < first || k > last) copy.add_input(concat->input(k));
      }
      p.add(std::move(copy));
      return p;
    }
  }
  return decline(
      "no Concat on axis {} rejoins consecutive outputs of '{}' read by it alone, so no stretch is cut as "
      "one",
      axis, split.name());
}

// Concat(Split(x)) taking every output once, in order, where the elements keep their
// row-major places  ->  Reshape(x) to the Concat's shape, named <split>_2rs.
// Matched by hand: the Concat reads output i of the Split at input i; a repeated input is output 0 of its own node.
RuleResult _p_replace_split_concat_by_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& split = *nodes[0];
  const onnx::NodeProto& concat = *nodes[1];
  if (concat.input_size() != split.output_size())
    return decline("'{}' takes {}, not the {} of '{}' once each, so it does not rejoin the Split", concat.name(),
                   counted(concat.input_size(), "input", "inputs"), counted(split.output_size(), "output", "outputs"),
                   split.name());
  for (int i = 0; i < concat.input_size(); ++i)
    if (concat.input(i) != split.output(i))
      return decline("input {} of '{}' is '{}', not the Split's output '{}', so the pieces are not rejoined in order",
                     i, concat.name(), concat.input(i), split.output(i));
  const std::optional<Shape> in = known_dims(ir, split.input(0)), out = known_dims(ir, concat.output(0));
  if (!in || in->empty())
    return decline("the shape of '{}' is not known, so the element places cannot be compared", split.input(0));
  if (!out) return decline("the shape of '{}' is not known, so the Reshape has no target shape", concat.output(0));
  Ints axes = {axis_of(ir, split), int_attr(ir, concat, "axis").value_or(0)};
  if (!reduce_detail::normalise_axes(axes, static_cast<int64_t>(in->size())))
    return decline("the Split's axis {} or the Concat's {} is outside rank {}, so the axes are not known",
                   axis_of(ir, split), int_attr(ir, concat, "axis").value_or(0), in->size());
  const int64_t split_axis = axes[0], concat_axis = axes[1];
  const auto product = [&](int64_t from, int64_t to) {  // dims [from, to)
    int64_t n = 1;
    for (int64_t a = from; a < to; ++a) n *= (*in)[static_cast<size_t>(a)];
    return n;
  };
  // Blocks stacked along an earlier axis keep their order when only unit axes lie from it
  // to the split axis; joined along a later one when each block is one element thick and
  // only unit axes lie between.
  if (concat_axis < split_axis && product(concat_axis, split_axis) != 1)
    return decline(
        "axes {} to {} are not all of extent 1, so the blocks stacked along axis {} leave their row-major "
        "places",
        concat_axis, split_axis - 1, concat_axis);
  if (split_axis < concat_axis) {
    const std::optional<Ints> parts = get_split_split(ir, split, true);
    if (!parts)
      return decline("the sizes of the parts of '{}' are not known, so their thickness cannot be checked",
                     split.name());
    int64_t thick = 1;
    for (int64_t s : *parts) thick *= s;
    if (thick != 1)
      return decline(
          "the parts {} of '{}' are not all one element thick, so joined along the later axis {} their "
          "elements interleave",
          *parts, split.name(), concat_axis);
    if (product(split_axis + 1, concat_axis) != 1)
      return decline("axes {} to {} between the two are not all of extent 1, so the joined elements interleave",
                     split_axis + 1, concat_axis - 1);
  }
  Patch p(ir);
  p.op("Reshape", {split.input(0), Array::from_vector(Ints(out->begin(), out->end()))},
       {.outputs = concat.output(0), .name = p.node_name(split.name(), "_2rs")});
  p.remove(nodes);
  return p;
}

const Pattern _pat_remove_concat_split = {{"c", "Concat", {"..."}}, {"s", "Split", {"c", "..."}, Readers::not_output}};

// Split(Concat(a, b, ..)) into pieces of a's, b's, .. sizes on the same axis  ->  the readers
// of each piece read the input it came from.
RuleResult _p_remove_concat_split(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& concat = *nodes[0];
  const onnx::NodeProto& split = *nodes[1];
  const std::optional<int64_t> cat_axis = int_attr(ir, concat, "axis");
  if (!cat_axis || *cat_axis != axis_of(ir, split))
    return decline("the Concat's axis ({}) is not the Split's {}, so the pieces are not its inputs",
                   cat_axis ? fmt::format("{}", *cat_axis) : "none", axis_of(ir, split));
  if (concat.input_size() != split.output_size())
    return decline("'{}' makes {} pieces of the {} inputs of '{}', so its pieces are not those inputs", split.name(),
                   split.output_size(), concat.input_size(), concat.name());
  Ints joined;
  for (const std::string& in : concat.input()) {
    const std::optional<Shape> dims = known_dims(ir, in);
    const int64_t rank = dims ? static_cast<int64_t>(dims->size()) : 0;
    if (!dims || *cat_axis < -rank || *cat_axis >= rank)
      return decline("the shape of '{}' is not known along axis {}, so it cannot be matched with a piece", in,
                     *cat_axis);
    joined.push_back((*dims)[static_cast<size_t>(*cat_axis < 0 ? *cat_axis + rank : *cat_axis)]);
  }
  if (const std::optional<Ints> pieces = get_split_split(ir, split, true); pieces != joined)
    return decline("the pieces {} of '{}' are not the joined inputs' sizes {}, so a piece is no input",
                   pieces ? fmt::format("{}", *pieces) : "(not known)", split.name(), joined);
  Patch p(ir);
  for (int i = 0; i < split.output_size(); ++i)
    if (!p.replace_value(split.output(i), concat.input(i)))
      return decline("'{}' cannot take over the name of the graph output '{}', so the piece must stay written",
                     concat.input(i), split.output(i));
  p.remove(nodes);
  return p;
}

const Pattern _pat_remove_concat_slice = {{"c", "Concat", {"..."}}, {"s", "Slice", {"c", "..."}, Readers::not_output}};

// Slice(Concat(a, b, c)) on the Concat's axis with step 1 from b's first to its last element
//   ->  the Slice's readers read b.
RuleResult _p_remove_concat_slice(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& concat = m.node("c");
  const onnx::NodeProto& slice = m.node("s");
  std::string why;
  const std::optional<SliceParams> sp = slice_params(ir, slice, why);
  if (!sp) return decline(why);
  const std::optional<int64_t> cat_axis = int_attr(ir, concat, "axis");
  if (!cat_axis || sp->axes.size() != 1 || sp->axes[0] != *cat_axis)
    return decline("'{}' cuts axes {}, not the Concat's axis {} alone, so it is no run of the Concat's inputs",
                   slice.name(), sp->axes, cat_axis ? fmt::format("{}", *cat_axis) : "(none)");
  if (sp->steps[0] != 1)
    return decline("the step {} of '{}' is not 1, so it takes no one run of the Concat's inputs", sp->steps[0],
                   slice.name());
  int64_t at = 0;
  for (int i = 0; i < concat.input_size(); ++i) {
    const std::optional<Shape> dims = known_dims(ir, concat.input(i));
    const int64_t rank = dims ? static_cast<int64_t>(dims->size()) : 0;
    if (!dims || *cat_axis < -rank || *cat_axis >= rank)
      return decline("the shape of '{}' is not known along axis {}, so where it lies in the Concat is not known",
                     concat.input(i), *cat_axis);
    const int64_t next = at + (*dims)[static_cast<size_t>(*cat_axis < 0 ? *cat_axis + rank : *cat_axis)];
    if (at == sp->starts[0]) {
      if (next != sp->ends[0])
        return decline("'{}' ends at {}, but the input '{}' spans {} to {}, so the Slice takes no one input whole",
                       slice.name(), sp->ends[0], concat.input(i), at, next);
      Patch p(ir);
      if (!p.replace_value(slice.output(0), concat.input(i)))
        return decline("'{}' cannot take over the name of the Slice's output '{}', so the Slice stays", concat.input(i),
                       slice.output(0));
      p.remove(nodes);
      return p;
    }
    at = next;
  }
  return decline("'{}' starts at {}, where no input of '{}' begins, so it takes no one input whole", slice.name(),
                 sp->starts[0], concat.name());
}

// Slice(x) along one axis with step 1, several times, the ranges following each other
//   ->  Split(x) along that axis, the Slices' outputs among its outputs and fillers for the
//   gaps; each longest chain of non-overlapping ranges makes one Split.
// Matched by hand: it searches every Slice of a tensor for chains of following ranges.
RuleResult _p_replace_parallel_slice_by_split(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& s0 = *nodes[0];
  std::string why;
  // A Slice's one cut axis with step 1 (the entries of axes it takes whole dropped), with
  // its start and end there.
  struct Cut {
    int64_t axis = 0, start = 0, end = 0;
  };
  const auto cut_of = [&](const onnx::NodeProto& s) -> std::optional<Cut> {
    std::optional<SliceParams> sp = slice_params(ir, s, why);
    if (!sp) return std::nullopt;
    if (sp->axes.size() > 1) {
      const StaticShape in = shape_of(ir, s.input(0)), out = shape_of(ir, s.output(0));
      if (!in.ranked() || in.scalar() || !out.ranked() || out.scalar()) {
        why = fmt::format("'{}' lists {} axes and its shapes are unknown, so the axes it takes whole are unknown",
                          s.name(), sp->axes.size());
        return std::nullopt;
      }
      remove_slice_invalid_param(&sp->starts, &sp->ends, sp->axes, &sp->steps, in.dims(), out.dims());
    }
    if (sp->axes.size() != 1) {
      why = fmt::format("'{}' cuts {} axes, not one that a Split could cut", s.name(), sp->axes.size());
      return std::nullopt;
    }
    if (sp->steps[0] != 1) {
      why = fmt::format("'{}' cuts with the step {}, not the step 1 of a Split's pieces", s.name(), sp->steps[0]);
      return std::nullopt;
    }
    return Cut{sp->axes[0], sp->starts[0], sp->ends[0]};
  };
  const std::optional<Cut> ref = cut_of(s0);
  if (!ref) return decline(why);
  const std::optional<Shape> dims = known_dims(ir, s0.input(0));
  const int64_t rank = dims ? static_cast<int64_t>(dims->size()) : 0;
  if (!dims || ref->axis < -rank || ref->axis >= rank)
    return decline("the shape of '{}' is not known along axis {}, so the Split's pieces cannot be sized", s0.input(0),
                   ref->axis);
  const int64_t extent = (*dims)[static_cast<size_t>(ref->axis < 0 ? ref->axis + rank : ref->axis)];
  // Positions as the Slice reads them: a negative one counts from the end, all clamped.
  const auto clamp = [&](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + extent : v, 0, extent); };

  std::vector<SliceCandidate> entries;
  for (const onnx::NodeProto* n : ir.next_nodes(s0.input(0))) {
    if (n->op_type() != "Slice" || n->input(0) != s0.input(0)) continue;
    const std::optional<Cut> c = cut_of(*n);
    if (!c || c->axis != ref->axis) continue;
    const int64_t start = clamp(c->start), end = clamp(c->end);
    if (end <= start) continue;  // an empty Slice has no piece of a Split
    entries.push_back({.start = start, .end = end, .slice = n});
  }
  if (entries.size() < 2)
    return decline("fewer than two Slices of '{}' cut axis {}, so there are no pieces for a Split", s0.input(0),
                   ref->axis);
  sort_slice_candidates(entries);

  Patch p(ir);
  int group = 0;
  while (!entries.empty()) {
    const std::vector<int64_t> chain = find_max_length_gourp(entries, entries.front().start, true);
    std::vector<SliceCandidate> members;
    for (int64_t i : chain) members.push_back(entries[static_cast<size_t>(i)]);
    for (auto i = chain.rbegin(); i != chain.rend(); ++i) entries.erase(entries.begin() + *i);
    if (members.size() < 2) break;  // the groups that follow are single too
    const std::string name = p.node_name(s0.name(), group == 0 ? "_2sp" : fmt::format("_2sp{}", group));
    ++group;
    std::vector<std::string> outputs;
    Ints sizes;
    int64_t at = 0;
    const auto piece = [&](int64_t to, const std::string& output) {
      outputs.push_back(output);
      sizes.push_back(to - at);
      at = to;
    };
    for (const SliceCandidate& e : members) {
      if (e.start != at) piece(e.start, p.name_join(name, fmt::format("_invalid{}", outputs.size())));
      piece(e.end, e.slice->output(0));
      p.remove(*e.slice);
    }
    if (at != extent) piece(extent, p.name_join(name, fmt::format("_invalid{}", outputs.size())));
    add_split(p, s0.input(0), std::move(outputs), ref->axis, sizes, name);
  }
  if (group == 0)
    return decline("no two Slices of '{}' follow each other without overlap, so no Split forms", s0.input(0));
  return p;
}

}  // namespace vexa::rules

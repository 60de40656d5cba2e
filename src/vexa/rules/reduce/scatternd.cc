// Chained ScatterND writes: two writes at disjoint constant positions merged into one, a
// Gather-Add-ScatterND read-modify-write turned into one accumulating write, and a write
// that repeats the one before it removed.
#include <fmt/ranges.h>
#include <algorithm>
#include <map>
#include <set>

#include "support/array_math.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

namespace {

std::string reduction_of(const IRGraph& ir, const onnx::NodeProto& node) {
  return attr<std::string>(ir, node, "reduction").value_or("none");
}

// The shapes both pair rules read: data, both index tensors and both updates.
struct WritePair {
  Shape data, idx1, idx2, upd1, upd2;
};
// The shapes of the two writes (the second writing into the first one's result), 4-D data
// and updates; else none and the decline.
std::optional<WritePair> write_pair(const IRGraph& ir, const onnx::NodeProto& s1, const onnx::NodeProto& s2,
                                    std::optional<RuleResult>& why) {
  const auto d = known_dims(ir, s1.input(0)), i1 = known_dims(ir, s1.input(1)), i2 = known_dims(ir, s2.input(1));
  const auto u1 = known_dims(ir, s1.input(2)), u2 = known_dims(ir, s2.input(2));
  const std::pair<const std::optional<Shape>*, const std::string*> shapes[] = {
      {&d, &s1.input(0)}, {&i1, &s1.input(1)}, {&i2, &s2.input(1)}, {&u1, &s1.input(2)}, {&u2, &s2.input(2)}};
  for (const auto& [shape, name] : shapes)
    if (!*shape) {
      why = decline(Cond("shape"), "the shape of '{}' is not recorded, so the positions the writes cover are unknown",
                    *name);
      return std::nullopt;
    }
  if (d->size() != 4 || u1->size() != 4 || u2->size() != 4) {
    why = decline(Cond("rank"),
                  "the data and updates are of rank {}, {} and {}, not all 4, the only rank these rewrites handle",
                  d->size(), u1->size(), u2->size());
    return std::nullopt;
  }
  return WritePair{*d, *i1, *i2, *u1, *u2};
}

const Attr kNoReduction = Attr::is("reduction", "none", "none", "add");

// The index tuples of a ScatterND's constant indices, as rows of k positions each checked
// against the data's dimensions (negative ones counted from the end); none when the array
// holds no tuples of k <= rank(data) entries or a position lies outside its dimension.
std::optional<std::vector<Ints>> index_tuples(const Array& indices, const Shape& data) {
  if (indices.ndim() < 1) return std::nullopt;
  const int64_t k = indices.shape().back();
  if (k < 1 || k > static_cast<int64_t>(data.size())) return std::nullopt;
  const Ints flat = indices.to_vector<int64_t>();
  std::vector<Ints> rows(flat.size() / static_cast<size_t>(k), Ints(static_cast<size_t>(k)));
  for (size_t r = 0; r < rows.size(); ++r)
    for (int64_t j = 0; j < k; ++j) {
      int64_t v = flat[r * static_cast<size_t>(k) + static_cast<size_t>(j)];
      if (v < -data[j] || v >= data[j]) return std::nullopt;
      rows[r][j] = v < 0 ? v + data[j] : v;
    }
  return rows;
}

Array tuples_array(const std::vector<Ints>& rows, Shape shape) {
  Ints flat;
  for (const Ints& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return Array::from_vector(flat, std::move(shape));
}

// Per tuple component, whether it takes other than one value over the tuples.
std::vector<bool> varying_components(const std::vector<Ints>& rows, size_t k) {
  std::vector<bool> out(k);
  for (size_t j = 0; j < k; ++j) {
    std::set<int64_t> seen;
    for (const Ints& r : rows) seen.insert(r[j]);
    out[j] = seen.size() != 1;
  }
  return out;
}

// One write of the merge, and the alignment of its index block on dimension 1.
struct MergeWrite {
  const onnx::NodeProto* node;
  Shape idx_shape, upd_shape;
  std::vector<Ints> rows;
  bool align = false;
  const onnx::NodeProto* conv = nullptr;
  std::vector<Ints> aligned;  // the rows with the added tuples (aligned writes)
  Shape aligned_shape;
};

// The checks of an aligned write: its updates come from a Conv of constant weight and bias
// read by the write alone, the index block can be padded to the data's dimension 1 with
// the unwritten values of component `dif`, and the data is known to be zero there (the
// padded Conv writes zeros at the added positions).
// Why not, when the write cannot be aligned; none when it is.
std::optional<std::string> align_write(const IRGraph& ir, MergeWrite& w, const std::string& data_name,
                                       const Shape& data, size_t dif) {
  const std::string& name = w.node->name();
  const std::vector<const onnx::NodeProto*> prev = ir.pre_nodes(w.node->input(2));
  if (prev.size() != 1)
    return fmt::format(
        "the updates '{}' of the narrower write '{}' come from no node, so no Conv can be widened to "
        "cover the data's dimension 1",
        w.node->input(2), name);
  const onnx::NodeProto& conv = *prev[0];
  if (conv.op_type() != "Conv")
    return fmt::format(
        "the updates of the narrower write '{}' come from the {} '{}', not a Conv that zero filters "
        "could widen",
        name, conv.op_type(), conv.name());
  if (!ir.is_const(conv.input(1)))
    return fmt::format("the weights of '{}' are computed, so no zero filters can be added to widen '{}'", conv.name(),
                       name);
  if (has_input(conv, 2) && !ir.is_const(conv.input(2)))
    return fmt::format("the bias of '{}' is computed, so no zeros can be added to widen '{}'", conv.name(), name);
  if (conv.input_size() > 2 && !has_input(conv, 2))
    return fmt::format("'{}' lists an empty bias input, which the widened Conv would not keep", conv.name());
  if (ir.next_nodes(conv).size() != 1 || ir.is_graph_output(conv.output(0)))
    return fmt::format("the output of '{}' is read beside '{}', so widening it would change that reader", conv.name(),
                       name);
  if (const int64_t group = int_attr(ir, conv, "group").value_or(1); group != 1)
    return fmt::format("'{}' is grouped (group {}), so added filters would change its groups", conv.name(), group);
  const std::optional<Shape> weight = known_dims(ir, conv.input(1));
  if (!weight || weight->empty() || w.upd_shape.size() < 2 || (*weight)[0] != w.upd_shape[1])
    return fmt::format(
        "the filters '{}' of '{}' do not give the channels of the updates {}, so the widened Conv would "
        "not fit the write",
        conv.input(1), conv.name(), w.upd_shape);
  if (w.idx_shape.size() < 3 || w.idx_shape[1] > data[1])
    return fmt::format(
        "the index block {} of '{}' is of rank under 3 or wider than the data's dimension 1 ({}), so it "
        "cannot be padded to it",
        w.idx_shape, name, data[1]);

  std::set<int64_t> written;
  for (const Ints& r : w.rows) written.insert(r[dif]);
  Ints unwritten;
  for (int64_t v = 0; v < data[dif]; ++v)
    if (!written.count(v)) unwritten.push_back(v);
  Shape pad_shape = w.idx_shape;
  pad_shape[1] = data[1] - w.idx_shape[1];
  int64_t pad_rows = 1;
  for (size_t d = 0; d + 1 < pad_shape.size(); ++d) pad_rows *= pad_shape[d];
  if (static_cast<int64_t>(unwritten.size()) != pad_rows)
    return fmt::format(
        "{} unwritten values can't fill the {} tuples '{}' would add, so its block cannot be padded to "
        "the data's dimension 1",
        unwritten.size(), pad_rows, name);
  std::vector<Ints> pad(static_cast<size_t>(pad_rows), w.rows.front());
  for (size_t r = 0; r < pad.size(); ++r) pad[r][dif] = unwritten[r];

  // The added tuples receive zeros: the data must hold zeros there already.
  const std::optional<Array> base = ir.get_const(data_name);
  if (!base) return "the data of an aligned write is computed, so the zeros it would receive change it";
  const Array values = base->astype(DType::float64);
  const auto vals = values.values<double>();
  int64_t inner = 1;
  for (size_t d = pad.front().size(); d < data.size(); ++d) inner *= data[d];
  for (const Ints& r : pad) {
    int64_t at = 0;
    for (size_t d = 0; d < r.size(); ++d) at = at * data[d] + r[d];
    for (int64_t e = 0; e < inner; ++e)
      if (vals[static_cast<size_t>(at * inner + e)] != 0.0)
        return fmt::format(
            "the data '{}' is not zero where '{}' would add positions, so the zeros written there "
            "would change it",
            data_name, name);
  }

  // Joined along dimension 1: per index of the dimensions before it, the write's block,
  // then the added one.
  const int64_t lead = w.idx_shape[0];
  const int64_t per_old = static_cast<int64_t>(w.rows.size()) / lead, per_pad = pad_rows / lead;
  for (int64_t l = 0; l < lead; ++l) {
    for (int64_t r = 0; r < per_old; ++r) w.aligned.push_back(w.rows[static_cast<size_t>(l * per_old + r)]);
    for (int64_t r = 0; r < per_pad; ++r) w.aligned.push_back(pad[static_cast<size_t>(l * per_pad + r)]);
  }
  w.aligned_shape = w.idx_shape;
  w.aligned_shape[1] = data[1];
  w.conv = &conv;
  return std::nullopt;
}

}  // namespace

// Two writes at constant positions, the second into the first one's result.
const Pattern _pat_fuse_two_scatternd = {{"s1", "ScatterND", {"d", Const::any().as("i1"), "u1"}},
                                         {"s2", "ScatterND", {"s1", Const::any().as("i2"), "u2"}}};

// ScatterND(ScatterND(d, i1, u1), i2, u2), disjoint constant positions joined along one
// index dimension  ->  ScatterND(d, Concat(i1, i2), Concat(u1, u2)). A block narrower than
// the data's dimension 1 is first padded with the values it does not write, its Conv given
// as many zero filters.
RuleResult _p_fuse_two_scatternd(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& s1 = m.node("s1");
  const onnx::NodeProto& s2 = m.node("s2");
  std::optional<RuleResult> why;
  const std::optional<WritePair> sh = write_pair(ir, s1, s2, why);
  if (!sh) return std::move(*why);
  if (sh->idx1.size() != sh->idx2.size())
    return decline(Cond("index_rank"), "the index ranks differ ({} and {}), so the writes do not join into one",
                   sh->idx1.size(), sh->idx2.size());
  if (reduction_of(ir, s1) != reduction_of(ir, s2))
    return decline(Cond("reduction"), "the reductions differ ('{}' and '{}'), so one write cannot do both",
                   reduction_of(ir, s1), reduction_of(ir, s2));
  if (sh->idx1.back() != sh->idx2.back())
    return decline("the index tuples differ in length ({} and {}), so they address different blocks", sh->idx1.back(),
                   sh->idx2.back());

  MergeWrite w[2] = {{.node = &s1, .idx_shape = sh->idx1, .upd_shape = sh->upd1},
                     {.node = &s2, .idx_shape = sh->idx2, .upd_shape = sh->upd2}};
  for (MergeWrite& x : w) {
    auto rows = index_tuples(m.array(x.node == &s1 ? "i1" : "i2"), sh->data);
    if (!rows || rows->empty())
      return decline("the indices of '{}' are none or lie outside the data {}", x.node->name(), sh->data);
    x.rows = std::move(*rows);
  }
  const size_t k = static_cast<size_t>(sh->idx1.back());
  std::map<Ints, int> counts;
  for (const MergeWrite& x : w)
    for (const Ints& r : x.rows)
      if (++counts[r] > 1)
        return decline(Cond("disjoint"), "the position {} is written twice, so the order of the writes matters", r);

  std::optional<size_t> concat_axis;
  for (size_t i = 0; i + 1 < sh->idx1.size(); ++i)
    if (sh->idx1[i] + sh->idx2[i] <= sh->data[i]) concat_axis = i;  // the last that qualifies
  if (!concat_axis)
    return decline("no index dimension holds both blocks ({} and {} in {}), so they do not stack", sh->idx1, sh->idx2,
                   sh->data);

  std::optional<size_t> dif;
  for (const MergeWrite& x : w) {
    std::vector<bool> flags = varying_components(x.rows, k);
    if (*concat_axis < k) flags[*concat_axis] = false;
    if (std::count(flags.begin(), flags.end(), true) != 1) return decline("a write varies in other than one component");
    const auto at = static_cast<size_t>(std::find(flags.begin(), flags.end(), true) - flags.begin());
    if (dif && *dif != at)
      return decline("the writes vary in components {} and {}, so their blocks do not stack", *dif, at);
    dif = at;
  }

  bool aligned = false;
  for (size_t i = 0; i < sh->idx1.size(); ++i) {
    if (i == *concat_axis || sh->idx1[i] == sh->idx2[i]) continue;
    if (i != 1) return decline("the index shapes differ at dimension {}", i);
    for (MergeWrite& x : w) {
      x.align = x.idx_shape[1] != sh->data[1];
      if (!x.align) continue;
      if (const auto why = align_write(ir, x, s1.input(0), sh->data, *dif)) return decline(*why);
    }
    aligned = true;
  }

  std::vector<Array> blocks;
  for (const MergeWrite& x : w)
    blocks.push_back(x.align ? tuples_array(x.aligned, x.aligned_shape) : tuples_array(x.rows, x.idx_shape));
  const Array joined = concat(blocks, static_cast<int64_t>(*concat_axis));
  if (aligned) {
    std::set<Ints> all;
    for (const MergeWrite& x : w)
      for (const Ints& r : x.align ? x.aligned : x.rows)
        if (!all.insert(r).second)
          return decline(
              "the added position {} is written by the other write, so the joined write would write it twice", r);
  }

  Patch p(ir);
  if (aligned) {
    for (const MergeWrite& x : w) {
      if (!x.align) continue;
      const onnx::NodeProto& conv = *x.conv;
      const Array weight = *ir.get_const(conv.input(1));
      Shape pad_shape = weight.shape();
      const int64_t pad_size = sh->data[1] - pad_shape[0];
      pad_shape[0] = pad_size;
      onnx::NodeProto& e = p.edit(conv);
      e.set_input(
          1, p.add_const(conv.input(1), "_pad_for_scatternd", concat({weight, Array(weight.dtype(), pad_shape)}, 0)));
      if (has_input(conv, 2)) {
        const Array bias = *ir.get_const(conv.input(2));
        e.set_input(2, p.add_const(conv.input(2), "_pad_for_scatternd",
                                   concat({bias, Array(bias.dtype(), Shape{pad_size})}, 0)));
      }
      // The wider output under a new name: the old one keeps its recorded shape.
      e.set_output(0, p.name_join(conv.output(0), "_pad_for_scatternd"));
    }
  }
  const std::string indices = p.add_const(s1.input(1), "_concat", joined);
  const std::string updates = p.name_join(s1.input(2), "_concat");
  const auto updates_of = [&](const MergeWrite& x) {
    return x.align ? p.current(*x.conv).output(0) : x.node->input(2);
  };
  p.op("Concat", {updates_of(w[0]), updates_of(w[1])},
       {.outputs = updates,
        .name = p.node_name(s1.name(), "_concat"),
        .attrs = {{"axis", static_cast<int64_t>(*concat_axis)}}});
  onnx::NodeProto merged = s2;
  merged.set_input(0, s1.input(0));
  merged.set_input(1, indices);
  merged.set_input(2, updates);
  p.remove(s1);
  p.remove(s2);
  p.add(std::move(merged));
  return p;
}

// A write of constant positions into the tensor a Gather reads, of the gathered values plus y.
const Pattern _pat_fuse_to_reduction_scatternd = {
    {"g", "Gather", {"x", Const::any().as("gi")}},
    {"a", "Add", {"g", "y"}},
    {"s", "ScatterND", {"x", Const::any().as("si"), "a"}, {kNoReduction}, Readers::any}};

// ScatterND(x, i, Add(Gather(x, g), y)) with g the positions of i  ->  ScatterND(x, i, y,
// reduction="add").
RuleResult _p_fuse_to_reduction_scatternd(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& gather = m.node("g");
  const onnx::NodeProto& add = m.node("a");
  const onnx::NodeProto& scatter = m.node("s");
  if (m.value("y") == gather.output(0))
    return decline(Cond("self_add"), "'{}' adds the gathered values to themselves, so there is no update to add",
                   add.name());
  const auto a0 = known_dims(ir, add.input(0)), a1 = known_dims(ir, add.input(1)), ao = known_dims(ir, add.output(0));
  if (!a0 || !a1 || !ao)
    return decline("a shape of '{}' is not recorded, so it is not known to add elementwise", add.name());
  if (*a0 != *ao || *a1 != *ao)
    return decline("the Add broadcasts {} and {} to {}, so it is no elementwise update of the gathered values", *a0,
                   *a1, *ao);
  if (default_opset(ir) < 16) return decline(Cond("opset"), "opset {} has no ScatterND reduction", default_opset(ir));

  const std::optional<Shape> data = known_dims(ir, m.value("x"));
  if (!data || data->empty())
    return decline("the shape of the data '{}' is not recorded, so the positions written are unknown", m.value("x"));
  const int64_t rank = static_cast<int64_t>(data->size());
  int64_t axis = int_attr(ir, gather, "axis").value_or(0);
  if (axis < -rank || axis >= rank) return decline("the Gather's axis {} is outside the data", axis);
  if (axis < 0) axis += rank;
  const Array si = m.array("si");
  const std::optional<std::vector<Ints>> tuples = index_tuples(si, *data);
  if (!tuples)
    return decline("an index of '{}' lies outside the data {}, so the positions written are unknown", scatter.name(),
                   *data);
  const size_t k = static_cast<size_t>(si.shape().back());
  if (k < static_cast<size_t>(axis) + 1)
    return decline(
        "the index tuples of '{}' hold {} entries and do not reach the Gather's axis {}, so they are not the gathered "
        "positions",
        scatter.name(), k, axis);
  const std::optional<Ints> gi = positions_on_axis(m.array("gi"), (*data)[axis]);
  if (!gi)
    return decline("an index of '{}' lies outside axis {} of length {}, so the gathered positions are unknown",
                   gather.name(), axis, (*data)[axis]);
  if (gi->size() != tuples->size())
    return decline("'{}' gathers {} positions and '{}' writes {}, so they are not the same positions", gather.name(),
                   gi->size(), scatter.name(), tuples->size());
  for (size_t i = 0; i < gi->size(); ++i)
    if ((*tuples)[i][axis] != (*gi)[i])
      return decline(
          "the gathered and written positions differ at entry {} ({} and {}), so the update does not land where it was "
          "read",
          i, (*gi)[i], (*tuples)[i][axis]);
  if (std::set<Ints>(tuples->begin(), tuples->end()).size() != tuples->size())
    return decline("a position is written twice, so its updates would add up");

  Patch p(ir);
  onnx::NodeProto reduced = scatter;
  reduced.set_input(2, m.value("y"));
  set_attr(reduced, "reduction", "add");
  p.remove(m.nodes());
  p.add(std::move(reduced));
  return p;
}

// The same updates written twice without reduction, the second write into the first one's
// result, its output no graph output (it goes).
const Pattern _pat_remove_redundant_scatternd = {
    {"s1", "ScatterND", {"d", "i1", "u"}, {kNoReduction}},
    {"s2", "ScatterND", {"s1", "i2", "u"}, {kNoReduction}, Readers::not_output}};

// ScatterND(ScatterND(d, i, u), i, u)  ->  ScatterND(d, i, u): the second write changes nothing.
RuleResult _p_remove_redundant_scatternd(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& s1 = m.node("s1");
  const onnx::NodeProto& s2 = m.node("s2");
  std::optional<RuleResult> why;
  const std::optional<WritePair> sh = write_pair(ir, s1, s2, why);
  if (!sh) return std::move(*why);
  if (sh->idx1 != sh->idx2)
    return decline(Cond("index_shape"),
                   "the index shapes {} and {} differ, so the second write does not repeat the first", sh->idx1,
                   sh->idx2);
  if (s1.input(1) != s2.input(1)) {
    if (!ir.is_const(s1.input(1)) || !ir.is_const(s2.input(1)))
      return decline(
          "the indices '{}' and '{}' are other tensors and not both constants, so they are not known to name the same "
          "positions",
          s1.input(1), s2.input(1));
    const auto t1 = index_tuples(*ir.get_const(s1.input(1)), sh->data);
    const auto t2 = index_tuples(*ir.get_const(s2.input(1)), sh->data);
    if (!t1 || !t2)
      return decline("an index of '{}' or '{}' lies outside the data {}, so the positions written are unknown",
                     s1.name(), s2.name(), sh->data);
    if (*t1 != *t2)
      return decline(Cond("same_positions"),
                     "the indices '{}' and '{}' name other positions, so the second write does not repeat the first",
                     s1.input(1), s2.input(1));
  }
  Patch p(ir);
  p.replace_value(s2.output(0), s1.output(0));
  p.remove(s2);
  return p;
}

}  // namespace vexa::rules

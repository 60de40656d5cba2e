// Dynamic shape sets: selection, the commit of per-set recordings, and the re-inference
// of every tensor's shape in every set.
#include <algorithm>

#include <fmt/format.h>

#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace graph_detail;

namespace {

// Equal by value: same dims and no differing element (NaN always differs); element types
// are not compared.
bool same_values(const Array& a, const Array& b) {
  if (a.shape() != b.shape()) return false;
  const bool ints = !is_float_dtype(a.dtype()) && !is_float_dtype(b.dtype());
  if (ints) return a.to_vector<int64_t>() == b.to_vector<int64_t>();
  const auto x = a.to_vector<double>();
  const auto y = b.to_vector<double>();
  for (size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i])) return false;
  return true;
}

bool all_same(const std::string& name, const ArraySets& slots) {
  if (slots.empty()) fail("The constant '{}' has no value recorded for shape set 0!", name);
  for (size_t i = 0; i < slots.size(); ++i)
    if (!slots[i]) fail("The constant '{}' has no value recorded for shape set {}!", name, i);
  for (size_t i = 1; i < slots.size(); ++i)
    if (!same_values(*slots[0], *slots[i])) return false;
  return true;
}

// Set i's shape of `name` in a per-set table.
const DimList& set_shape_of(const DynamicShapes& table, const std::string& name, int64_t i) {
  auto it = table.find(name);
  if (it == table.end()) fail("The input '{}' has no shapes in dynamic_shapes!", name);
  const auto& slots = it->second;
  if (i >= static_cast<int64_t>(slots.size()) || !slots[static_cast<size_t>(i)])
    fail("The tensor '{}' has no shape for shape set {}!", name, i);
  return *slots[static_cast<size_t>(i)];
}

// Replaces the entry of the same name, or appends.
template <class Msg>
void replace_named(google::protobuf::RepeatedPtrField<Msg>& list, Msg msg) {
  for (auto& m : list)
    if (m.name() == msg.name()) {
      m.Swap(&msg);
      return;
    }
  *list.Add() = std::move(msg);
}

std::string shapes_text(const std::vector<DimList>& shapes) {
  std::string s = "[";
  for (size_t i = 0; i < shapes.size(); ++i) s += (i ? ", " : "") + dims_str(shapes[i]);
  return s + "]";
}

}  // namespace

void IRGraph::set_dynamic_idx(std::optional<int64_t> idx, bool update_set) {
  dynamic_idx = idx;
  if (idx) return;
  if (update_set) {
    // Constants first: the model takes set 0's value; differing sets stay in dynamic_diff.
    for (const auto& [name, slots] : dynamic_diff_set) {
      const bool same = all_same(name, slots);
      if (!dynamic_diff) fail("The constant '{}' was recorded per shape set, but the graph has no dynamic_diff!", name);
      set_const(name, *slots[0]);
      if (!same)
        dynamic_diff->insert_or_assign(name, slots);
      else
        dynamic_diff->erase(name);
    }
    for (const auto& [name, slots] : dynamic_shapes_set) {
      if (slots.empty() || !slots[0]) fail("The tensor '{}' has no shape recorded for shape set 0!", name);
      if (!dynamic_shapes)
        fail("The shape of '{}' was recorded per shape set, but the graph has no dynamic_shapes!", name);
      const auto& dtypes = dynamic_dtypes_set.at(name);
      set_shape(name, *slots[0], {.dtype = dtypes.empty() ? std::nullopt : dtypes[0]});
      dynamic_shapes->insert_or_assign(name, slots);
    }
  }
  dynamic_diff_set.clear();
  dynamic_shapes_set.clear();
  dynamic_dtypes_set.clear();
}

// Puts set i's shapes into `work` (a copy of the model): the inputs' shapes of `table`, the
// set's constants, the value infos that `old` records per set with their set-i shapes (the
// others dropped), no graph outputs. The shapes of the inputs, in the order of `inputs`.
std::vector<DimList> IRGraph::put_shape_set(onnx::ModelProto& work, const DynamicShapes& table,
                                            const DynamicShapes& old, int64_t i) const {
  auto& wg = *work.mutable_graph();
  std::vector<DimList> in_shapes;
  for (const auto& name : inputs) {
    const DimList& shape = set_shape_of(table, name, i);
    for (auto& in : *wg.mutable_input())
      if (in.name() == name) {
        inf_shape_set(in, int_dims(shape, name));
        break;
      }
    in_shapes.push_back(shape);
  }

  // The set's constants go into the working model only; weights held apart keep their
  // stored data and get the set's dims.
  if (dynamic_diff)
    for (const auto& [name, values] : *dynamic_diff) {
      if (i >= static_cast<int64_t>(values.size()) || !values[static_cast<size_t>(i)])
        fail("The constant '{}' has no value for shape set {}!", name, i);
      const Array& v = *values[static_cast<size_t>(i)];
      const bool held = initializer_dat && initializer_dat->count(name);
      onnx::TensorProto t;
      if (held) {
        t.set_name(name);
        t.set_data_type(to_onnx(v.dtype()));
        for (int64_t d : v.shape()) t.add_dims(d);
      } else {
        t = to_tensor_proto(v, name);
      }
      replace_named(*wg.mutable_initializer(), std::move(t));
      const DimList dims = to_dims(v.shape());
      replace_named(*wg.mutable_input(), make_value_info(name, to_onnx(v.dtype()), &dims));
    }

  auto* vis = wg.mutable_value_info();
  for (int k = vis->size() - 1; k >= 0; --k) {
    auto& vi = *vis->Mutable(k);
    if (old.contains(vi.name()))
      inf_shape_set(vi, int_dims(set_shape_of(old, vi.name(), i), vi.name()));
    else
      vis->DeleteSubrange(k, 1);
  }
  wg.clear_output();
  return in_shapes;
}

std::vector<onnx::ModelProto> IRGraph::shape_set_models() const {
  std::vector<onnx::ModelProto> out;
  if (!dynamic_shapes) return out;
  for (int64_t i = 0; i < n_dynamic; ++i) {
    onnx::ModelProto work = model;
    put_shape_set(work, *dynamic_shapes, *dynamic_shapes, i);
    out.push_back(std::move(work));
  }
  return out;
}

std::string IRGraph::shape_set_text(int64_t set) const {
  std::vector<DimList> shapes;
  if (!dynamic_shapes) return shapes_text(shapes);
  for (const std::string& name : inputs) {
    const auto it = dynamic_shapes->find(name);
    if (it == dynamic_shapes->end() || set < 0 || set >= static_cast<int64_t>(it->second.size()) ||
        !it->second[static_cast<size_t>(set)])
      continue;
    shapes.push_back(*it->second[static_cast<size_t>(set)]);
  }
  return shapes_text(shapes);
}

void IRGraph::update_dynamic_shapes(const std::optional<DynamicShapes>& shapes, bool log) {
  if (shapes && !shapes->empty()) {
    dynamic_shapes = *shapes;
    n_dynamic = static_cast<int64_t>(shapes->begin()->second.size());
    return;
  }
  if (n_dynamic <= 0) return;
  if (log) VEXALog::d("update dynamic_shapes ...");
  static const DynamicShapes kNone;
  const DynamicShapes& old = dynamic_shapes ? *dynamic_shapes : kNone;

  onnx::ModelProto work = model;
  auto& wg = *work.mutable_graph();
  DynamicShapes table;
  for (const auto& [name, slots] : old)
    if (std::find(inputs.begin(), inputs.end(), name) != inputs.end()) table.insert_or_assign(name, slots);

  for (int64_t i = 0; i < n_dynamic; ++i) {
    const std::vector<DimList> in_shapes = put_shape_set(work, table, old, i);
    if (log) VEXALog::d(fmt::format("  infer shape for {} ...", shapes_text(in_shapes)));
    if (!dynamic_diff)
      for (auto& n : *wg.mutable_node())
        if (n.op_type() == "Reshape") n.set_op_type("Reshape_");

    infer_shapes(work, {.dynamic = true});

    for (const auto& vi : wg.value_info()) table[vi.name()].push_back(inf_shape(vi));
    for (const auto& out : wg.output()) table[out.name()].push_back(inf_shape(out));
  }
  if (log) {
    VEXALog::d("update dynamic_shapes done.");
    VEXALog::d("");
  }
  dynamic_shapes = std::move(table);
}

}  // namespace vexa

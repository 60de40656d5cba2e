// Reshape and Transpose insertion at a model's inputs and outputs: constant and run-time
// target shapes, the chain of one transform record, and the transform log.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/onnx_patcher/internal.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::onnx_patcher {

namespace detail {

namespace {

onnx::NodeProto make_node(const std::string& op_type, std::vector<std::string> inputs, std::vector<std::string> outputs,
                          const std::string& name = "") {
  onnx::NodeProto n;
  n.set_op_type(op_type);
  for (auto& i : inputs) n.add_input(std::move(i));
  for (auto& o : outputs) n.add_output(std::move(o));
  if (!name.empty()) n.set_name(name);
  return n;
}

void add_int_attr(onnx::NodeProto& n, const std::string& name, int64_t v) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(v);
}

// An unnamed Transpose.
onnx::NodeProto transpose_node(const std::string& in, const std::string& out, const std::vector<int64_t>& perm) {
  onnx::NodeProto n = make_node("Transpose", {in}, {out});
  set_attr_ints(n, "perm", perm);
  return n;
}

onnx::TensorProto int64_tensor(const std::string& name, const std::vector<int64_t>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(static_cast<int64_t>(values.size()));
  for (int64_t v : values) t.add_int64_data(v);
  return t;
}

// Python's list.insert position for a list of `size` entries.
int64_t insert_position(int64_t index, int64_t size) {
  if (index < 0) index = std::max<int64_t>(index + size, 0);
  return std::min(index, size);
}

template <class Field, class T>
void insert_block(Field& field, std::vector<T>&& items, int64_t index) {
  const int64_t at = insert_position(index, field.size());
  for (T& item : items) *field.Add() = std::move(item);
  std::rotate(field.pointer_begin() + at, field.pointer_end() - static_cast<int64_t>(items.size()),
              field.pointer_end());
}

// A graph output that no node writes is left out: writing it is what an insertion may do.
void collect_graph_names(const onnx::GraphProto& g, std::unordered_set<std::string>& out) {
  for (const auto& v : g.input()) out.insert(v.name());
  for (const auto& v : g.value_info()) out.insert(v.name());
  for (const auto& t : g.initializer()) out.insert(t.name());
  for (const auto& t : g.sparse_initializer()) out.insert(t.values().name());
  for (const auto& n : g.node()) {
    for (const auto& i : n.input()) out.insert(i);
    for (const auto& o : n.output()) out.insert(o);
    for_each_subgraph(n, [&](const onnx::GraphProto& sub) { collect_graph_names(sub, out); });
  }
}

}  // namespace

void Plan::append(Plan&& other) {
  for (auto& n : other.nodes) nodes.push_back(std::move(n));
  for (auto& t : other.initializers) initializers.push_back(std::move(t));
}

Plan plan_reshape(const std::string& reshape_in, const std::string& reshape_out, const ShapeList& shape,
                  const ShapeMapping& shape_mapping) {
  Plan plan;
  if (all_values(shape)) {
    std::vector<int64_t> sizes;
    for (const Dim& d : shape) sizes.push_back(d.value());
    const std::string shape_const_name = reshape_out + "_shape";
    plan.initializers.push_back(int64_tensor(shape_const_name, sizes));
    plan.nodes.push_back(make_node("Reshape", {reshape_in, shape_const_name}, {reshape_out}));
    return plan;
  }

  const std::string dyn_shape = reshape_in + "_shape";
  std::vector<onnx::NodeProto>& new_ops = plan.nodes;
  std::vector<onnx::TensorProto>& new_initializer = plan.initializers;
  new_ops.push_back(make_node("Shape", {reshape_in}, {dyn_shape}, dyn_shape));
  std::vector<std::string> concat_input;
  if (shape_mapping.empty())
    fail(logged, "The reshape of '{}' to {} computes sizes when the model runs and needs a shape mapping.", reshape_in,
         list_text(shape));
  int64_t max_used_idx = 0;
  for (const auto& [key, value] : shape_mapping)
    for (int64_t axis : axis_numbers(key, "key")) max_used_idx = std::max(max_used_idx, axis);
  std::vector<std::string> dyn_shape_axes;
  std::vector<bool> gather_taken(static_cast<size_t>(max_used_idx) + 1, false);
  for (int64_t i = 0; i <= max_used_idx; ++i) dyn_shape_axes.push_back(dyn_shape + "_dim_" + std::to_string(i));

  int64_t math_op_idx = 0;
  for (size_t idx = 0; idx < shape.size(); ++idx) {
    const std::string d_name = reshape_out + "_dim_" + std::to_string(idx);
    concat_input.push_back(d_name);
    if (shape[idx].has_value()) {
      new_initializer.push_back(int64_tensor(d_name, {shape[idx].value()}));
      continue;
    }
    const MappingGroup group = group_of(shape, shape_mapping, idx);
    const std::vector<int64_t>& src_axes = group.src_axes;
    for (int64_t axis : src_axes) {
      if (gather_taken[axis]) continue;
      gather_taken[axis] = true;
      const std::string& dyn_d_name = dyn_shape_axes[axis];
      const std::string gather_const_idx = dyn_d_name + "_gather_indices";
      new_ops.push_back(make_node("Gather", {dyn_shape, gather_const_idx}, {dyn_d_name}, dyn_d_name));
      new_initializer.push_back(int64_tensor(gather_const_idx, {axis}));
    }
    std::string last_name = dyn_shape_axes[src_axes.front()];
    for (size_t k = 1; k < src_axes.size(); ++k) {
      const std::string mul_name = reshape_in + "_dyn_mul_" + std::to_string(math_op_idx++);
      new_ops.push_back(make_node("Mul", {last_name, dyn_shape_axes[src_axes[k]]}, {mul_name}, mul_name));
      last_name = mul_name;
    }
    if (group.has_others) {
      const std::string div_name = reshape_in + "_dyn_div_" + std::to_string(math_op_idx++);
      const std::string div_const_name = div_name + "_const";
      new_initializer.push_back(int64_tensor(div_const_name, {group.others}));
      new_ops.push_back(make_node("Div", {last_name, div_const_name}, {div_name}, div_name));
      last_name = div_name;
    }
    const std::string cast_name = last_name + "_to_int64";
    new_ops.push_back(make_node("Cast", {last_name}, {cast_name}, cast_name));
    add_int_attr(new_ops.back(), "to", onnx::TensorProto::INT64);
    new_initializer.push_back(int64_tensor(d_name + "_1D", {1}));
    new_ops.push_back(make_node("Reshape", {cast_name, d_name + "_1D"}, {d_name}, d_name));
  }
  const std::string shape_name = reshape_out + "_shape";
  new_ops.push_back(make_node("Concat", concat_input, {shape_name}, shape_name));
  add_int_attr(new_ops.back(), "axis", 0);
  new_ops.push_back(make_node("Reshape", {reshape_in, shape_name}, {reshape_out}, reshape_out));
  return plan;
}

void commit(onnx::ModelProto& model, Plan&& plan, int64_t order_index) {
  onnx::GraphProto& g = *model.mutable_graph();
  std::reverse(plan.initializers.begin(), plan.initializers.end());
  insert_block(*g.mutable_initializer(), std::move(plan.initializers), 0);
  insert_block(*g.mutable_node(), std::move(plan.nodes), order_index);
}

std::unordered_set<std::string> model_names(const onnx::ModelProto& model) {
  std::unordered_set<std::string> out;
  collect_graph_names(model.graph(), out);
  return out;
}

std::vector<std::string> plan_names(const Plan& plan, const std::vector<std::string>& made, const std::string& kept) {
  std::vector<std::string> names = made;
  for (const auto& n : plan.nodes)
    for (const auto& o : n.output())
      if (o != kept) names.push_back(o);
  for (const auto& t : plan.initializers) names.push_back(t.name());
  std::unordered_set<std::string> seen;
  for (const std::string& n : names)
    if (!seen.insert(n).second) fail(logged, "The editor would make the tensor name '{}' twice.", n);
  return names;
}

void refuse_taken(const std::vector<std::string>& names, const std::unordered_set<std::string>& taken,
                  const std::string& tensor) {
  for (const std::string& n : names)
    if (taken.contains(n))
      fail(logged, "The name '{}' that the edit of '{}' makes already exists in the model.", n, tensor);
}

std::string free_name(const std::string& base, const std::unordered_set<std::string>& taken) {
  std::string name = base;
  for (int64_t k = 1; taken.contains(name); ++k) name = base + "_" + std::to_string(k);
  return name;
}

void free_plan_names(Plan& plan, std::unordered_set<std::string>& taken, const std::vector<std::string>& kept) {
  std::vector<std::string> made;
  for (const auto& n : plan.nodes)
    for (const auto& o : n.output()) made.push_back(o);
  for (const auto& t : plan.initializers) made.push_back(t.name());
  // The plan's own names stay apart from the free names made for the others.
  std::unordered_set<std::string> avoid = taken;
  avoid.insert(made.begin(), made.end());
  std::unordered_map<std::string, std::string> renames;
  for (const std::string& n : made) {
    if (std::find(kept.begin(), kept.end(), n) != kept.end()) continue;
    if (taken.contains(n)) {
      const std::string free = free_name(n, avoid);
      avoid.insert(free);
      renames.emplace(n, free);
      taken.insert(free);
    } else {
      taken.insert(n);
    }
  }
  if (renames.empty()) return;
  auto renamed = [&](std::string& s) {
    if (const auto it = renames.find(s); it != renames.end()) s = it->second;
  };
  for (auto& n : plan.nodes) {
    for (auto& i : *n.mutable_input()) renamed(i);
    for (auto& o : *n.mutable_output()) renamed(o);
    if (n.has_name()) renamed(*n.mutable_name());
  }
  for (auto& t : plan.initializers) renamed(*t.mutable_name());
}

Boundary boundary_of(const onnx::ModelProto& model, const std::string& tensor) {
  const auto& g = model.graph();
  const auto named = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const auto& v) { return v.name() == tensor; });
  };
  if (named(g.input())) return Boundary::input;
  if (named(g.output())) return Boundary::output;
  return Boundary::none;
}

ChainPlan plan_chain(const onnx::ModelProto& model, const Transform_info_tuple& info,
                     const std::unordered_set<std::string>& taken) {
  ChainPlan chain;
  const Boundary boundary = boundary_of(model, info.tensor);
  if (boundary == Boundary::none) return chain;
  const bool input = boundary == Boundary::input;
  const Transfrom_op_params_tuple& p = input ? info.backward_params : info.forward_params;
  if (p.shape_1.empty() && p.perm.empty() && p.shape_2.empty()) return chain;

  const std::string& t_name = info.tensor;
  const std::string replace_name = free_name(t_name + "_oxedit", taken);
  const std::string reshape_1_name = replace_name + "_ins_reshape_1";
  const std::string tp_1_name = replace_name + "_ins_tp_1";
  const std::string& chain_end = input ? replace_name : t_name;
  if (!input) {
    const auto& nodes = model.graph().node();
    const bool written = std::any_of(nodes.begin(), nodes.end(), [&](const onnx::NodeProto& n) {
      return std::find(n.output().begin(), n.output().end(), t_name) != n.output().end();
    });
    if (!written) fail(logged, "Output '{}' is written by no node, so no ops can be inserted in front of it.", t_name);
  }

  std::string last_name = input ? t_name : replace_name;
  if (!p.shape_1.empty()) {
    const std::string out = p.perm.empty() && p.shape_2.empty() ? chain_end : reshape_1_name;
    chain.plan.append(plan_reshape(last_name, out, p.shape_1, p.shape_1_mapping));
    last_name = out;
  }
  if (!p.perm.empty()) {
    const std::string out = p.shape_2.empty() ? chain_end : tp_1_name;
    chain.plan.nodes.push_back(transpose_node(last_name, out, p.perm));
    last_name = out;
  }
  if (!p.shape_2.empty()) chain.plan.append(plan_reshape(last_name, chain_end, p.shape_2, p.shape_2_mapping));
  // An input's chain writes the renamed tensor itself; an output's reads it and writes the
  // output back. The names it makes step aside from the model's.
  plan_names(chain.plan, {}, "");
  std::unordered_set<std::string> names = taken;
  names.insert(replace_name);
  free_plan_names(chain.plan, names, {t_name, replace_name});
  chain.names = input ? plan_names(chain.plan, {}, "") : plan_names(chain.plan, {replace_name}, t_name);
  chain.replace_name = replace_name;
  chain.boundary = boundary;
  return chain;
}

}  // namespace detail

using namespace detail;

int64_t insert_tp(onnx::ModelProto& model, const std::string& tp_in, const std::string& tp_out,
                  const std::vector<int64_t>& perm, int64_t order_index) {
  Plan plan;
  plan.nodes.push_back(transpose_node(tp_in, tp_out, perm));
  commit(model, std::move(plan), order_index);
  return 1;
}

int64_t insert_reshape(onnx::ModelProto& model, const std::string& reshape_in, const std::string& reshape_out,
                       const ShapeList& shape, const ShapeMapping& shape_mapping, int64_t order_index) {
  Plan plan = plan_reshape(reshape_in, reshape_out, shape, shape_mapping);
  plan_names(plan, {}, "");
  std::unordered_set<std::string> taken = model_names(model);
  refuse_taken({reshape_out}, taken, reshape_in);  // the caller's name; the others step aside
  free_plan_names(plan, taken, {reshape_out});
  const auto n = static_cast<int64_t>(plan.nodes.size());
  commit(model, std::move(plan), order_index);
  return n;
}

onnx::ModelProto& insert_ops_for_input_output(onnx::ModelProto& model, const Transform_info_tuple& transform_info) {
  show_transform_log(transform_info, model);
  const std::string& t_name = transform_info.tensor;
  const Boundary boundary = boundary_of(model, t_name);
  if (boundary == Boundary::none) return model;
  const bool input = boundary == Boundary::input;
  ChainPlan chain = plan_chain(model, transform_info, model_names(model));
  if (chain.boundary == Boundary::none) {
    if (input)
      VEXALog::w(fmt::format("No need to insert ops for input tensor '{}' - equantion '{}'.", t_name,
                             transform_info.equation));
    else
      VEXALog::w(fmt::format("No need to insert ops for output tensor '{}'.", t_name));
    return model;
  }
  onnx::GraphProto& g = *model.mutable_graph();
  const std::string& replace_name = chain.replace_name;
  // An input that no node reads gets its chain at the head of the node list.
  int64_t position = input ? -1 : 0;
  for (int nod_idx = 0; nod_idx < g.node_size(); ++nod_idx) {
    onnx::NodeProto& n = *g.mutable_node(nod_idx);
    // Readers include nodes whose sub-graphs read the tensor from the enclosing graph.
    const std::vector<std::string> reads = node_reads(n);
    if (std::find(reads.begin(), reads.end(), t_name) != reads.end()) {
      rename_reads(n, t_name, replace_name);
      if (input && position < 0) position = nod_idx;
    }
    if (input) continue;
    for (auto& o : *n.mutable_output())
      if (o == t_name) {
        o = replace_name;
        position = nod_idx + 1;
      }
  }
  position = std::max<int64_t>(position, 0);

  auto& list = input ? *g.mutable_input() : *g.mutable_output();
  const auto vi = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.name() == t_name; });
  const int32_t src_type = vi->type().tensor_type().elem_type();
  onnx::ValueInfoProto replaced;
  replaced.set_name(t_name);
  auto* tt = replaced.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(src_type);
  auto* shape = tt->mutable_shape();
  for (const Dim& d : transform_info.forward_params.final_shape) {
    auto* dim = shape->add_dim();
    if (d.has_value())
      dim->set_dim_value(d.value());
    else
      dim->set_dim_param(d.symbol());
  }
  *vi = std::move(replaced);

  commit(model, std::move(chain.plan), position);
  return model;
}

std::string transform_log_text(const Transform_info_tuple& transform_info, const onnx::ModelProto& model) {
  const Transfrom_op_params_tuple& fwd = transform_info.forward_params;
  std::string log_messege = fmt::format("For '{}':'{}'", transform_info.tensor, transform_info.equation);
  const Boundary boundary = boundary_of(model, transform_info.tensor);
  if (boundary == Boundary::none) return log_messege;
  const auto& list = boundary == Boundary::input ? model.graph().input() : model.graph().output();
  const auto vi =
      std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.name() == transform_info.tensor; });
  ShapeList origin_shape;
  for (const auto& d : vi->type().tensor_type().shape().dim())
    if (d.dim_value() != 0)
      origin_shape.emplace_back(d.dim_value());
    else
      origin_shape.emplace_back(d.dim_param());

  ShapeList last_shape;
  const Transfrom_op_params_tuple* steps = nullptr;
  if (boundary == Boundary::input) {
    last_shape = fwd.final_shape;
    log_messege += fmt::format("\n  Input:'{}' was reset as shape-{}.(Origin shape is {})", transform_info.tensor,
                               list_text(last_shape), list_text(origin_shape));
    log_messege += fmt::format("\n  Insert ops to transform {} to {}:", list_text(last_shape), list_text(origin_shape));
    steps = &transform_info.backward_params;
  } else {
    log_messege += fmt::format("\n  Output:'{}' was reset as shape-{}.(Origin shape is {}) ", transform_info.tensor,
                               list_text(fwd.final_shape), list_text(origin_shape));
    log_messege +=
        fmt::format("\n  Insert ops to transform {} to {}:", list_text(origin_shape), list_text(fwd.final_shape));
    last_shape = origin_shape;
    steps = &fwd;
  }
  if (!steps->shape_1.empty()) {
    log_messege +=
        fmt::format("\n  - Insert reshape op. {} reshape to {}.", list_text(last_shape), list_text(steps->shape_1));
    last_shape = steps->shape_1;
  }
  if (!steps->perm.empty()) {
    ShapeList next_shape;
    std::string perm_text;
    for (int64_t k : steps->perm) {
      if (k < 0 || k >= static_cast<int64_t>(last_shape.size()))
        fail("The permutation {} does not fit the shape {}.", repr(steps->perm), list_text(last_shape));
      next_shape.push_back(last_shape[k]);
      perm_text += (perm_text.empty() ? "" : ", ") + std::to_string(k);
    }
    log_messege += fmt::format("\n  - Insert transpose op. {} transpose({}) to {}.", list_text(last_shape), perm_text,
                               list_text(next_shape));
    last_shape = std::move(next_shape);
  }
  if (!steps->shape_2.empty())
    log_messege +=
        fmt::format("\n  - Insert reshape op. {} reshape to {}.", list_text(last_shape), list_text(steps->shape_2));
  return log_messege;
}

void show_transform_log(const Transform_info_tuple& transform_info, const onnx::ModelProto& model) {
  VEXALog::i(transform_log_text(transform_info, model));
}

}  // namespace vexa::onnx_patcher

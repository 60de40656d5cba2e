/*
 * Collects what is wrong with a graph as text lines in one vector that the helpers append to, so
 * one fault does not hide the next. The weights are put back first, and the full model goes
 * through the checker and then, without the system's own nodes, through strict inference. The map
 * of element types and shapes starts from the recorded types and is overwritten by the constants'
 * and then by the inferred ones. The walk over the nodes reads that map, so it has to come last.
 */
#include "graph_validity.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "support/dtype.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa::test {

namespace {

// The checker's domain of the system's own operators (the graph keeps them in the default
// one, where ONNX knows no such type).
constexpr std::string_view kOwnDomain = "vexa.ux";

using Types = std::unordered_map<std::string, onnx::TypeProto>;

std::string elem_text(int32_t code) {
  if (code == onnx::TensorProto::UNDEFINED) return "untyped";
  try {
    return std::string(dtype_name(dtype_from_onnx(code)));
  } catch (const std::exception&) {
    // A code that the conversion rejects by throwing is printed as its number, so that wording a
    // fault does not throw in turn.
    return fmt::format("type {}", code);
  }
}

// Dimensions print as value, symbol or "?": a float tensor of 2, N and an open dimension ends in "
// [2, N, ?]". A scalar ends in " []", which keeps it apart from a tensor "of no shape".
std::string type_text(const onnx::TypeProto& t) {
  if (!t.has_tensor_type()) return "a non-tensor type";
  const auto& tt = t.tensor_type();
  std::string s = elem_text(tt.elem_type());
  if (!tt.has_shape()) return s + " of no shape";
  s += " [";
  for (int i = 0; i < tt.shape().dim_size(); ++i) {
    const auto& d = tt.shape().dim(i);
    s += (i ? ", " : "") + (d.has_dim_value()   ? std::to_string(d.dim_value())
                            : d.has_dim_param() ? d.dim_param()
                                                : "?");
  }
  return s + "]";
}

// An element type, a rank or a dimension's value that differs.
bool contradicts(const onnx::TypeProto& recorded, const onnx::TypeProto& inferred) {
  // Two types are compared as tensors or not at all; a non-tensor type on either side counts as no
  // contradiction.
  if (!recorded.has_tensor_type() || !inferred.has_tensor_type()) return false;
  const auto &r = recorded.tensor_type(), &i = inferred.tensor_type();
  if (r.elem_type() != onnx::TensorProto::UNDEFINED && i.elem_type() != onnx::TensorProto::UNDEFINED &&
      r.elem_type() != i.elem_type())
    return true;
  // A missing shape is unknown and agrees with anything, while a shape without dimensions is rank
  // 0 and contradicts rank 1. The rank test must precede the loop, which indexes both shapes with
  // the same k.
  if (!r.has_shape() || !i.has_shape()) return false;
  if (r.shape().dim_size() != i.shape().dim_size()) return true;
  for (int k = 0; k < r.shape().dim_size(); ++k) {
    const auto &a = r.shape().dim(k), &b = i.shape().dim(k);
    // Both sides need a number: [N, 3] agrees with [2, 3] but contradicts [2, 4] at k = 1. Two
    // different symbols also agree.
    if (a.has_dim_value() && b.has_dim_value() && a.dim_value() != b.dim_value()) return true;
  }
  return false;
}

// UNDEFINED stands for an unknown name, a non-tensor type and an untyped tensor alike, so callers
// have one value to test for.
int32_t elem_of(const Types& types, const std::string& name) {
  auto it = types.find(name);
  return it == types.end() || !it->second.has_tensor_type() ? onnx::TensorProto::UNDEFINED
                                                            : it->second.tensor_type().elem_type();
}

bool is_float_code(int32_t code) {
  return code == onnx::TensorProto::FLOAT || code == onnx::TensorProto::FLOAT16 ||
         code == onnx::TensorProto::BFLOAT16 || code == onnx::TensorProto::DOUBLE;
}

// The default domain may be written as empty or as "ai.onnx"; the first import with either
// spelling decides.
int64_t default_opset(const onnx::ModelProto& m, int64_t fallback) {
  for (const auto& imp : m.opset_import())
    if (imp.domain().empty() || imp.domain() == "ai.onnx") return imp.version();
  return fallback;
}

// The model as a file would hold it: the held-apart weights put back.
onnx::ModelProto full_model(const IRGraph& ir) {
  // Works on a copy, so the graph's own model keeps its weights held apart. An initializer without
  // an entry in the map stays as it is.
  onnx::ModelProto m = ir.model;
  if (ir.initializer_dat)
    for (auto& t : *m.mutable_graph()->mutable_initializer())
      if (auto it = ir.initializer_dat->find(t.name()); it != ir.initializer_dat->end())
        t = to_tensor_proto(it->second, t.name());
  return m;
}

void check_with_checker(const onnx::ModelProto& full, bool has_own, std::vector<std::string>& faults) {
  // The domain is changed on a copy because the later steps pass the nodes of `full` on with the
  // domain they came with.
  onnx::ModelProto m = full;
  if (has_own) {
    for (auto& n : *m.mutable_graph()->mutable_node())
      if (is_custom_op(n.op_type())) n.set_domain(std::string(kOwnDomain));
    // The checker rejects a node whose domain the model does not import, so the new domain needs
    // an import of its own.
    auto* imp = m.add_opset_import();
    imp->set_domain(std::string(kOwnDomain));
    imp->set_version(1);
  }
  try {
    // The checker throws at the first violation it meets, so this step adds at most one line.
    onnx::checker::check_model(m);
  } catch (const std::exception& e) {
    faults.push_back(fmt::format("the ONNX checker rejects the graph: {}", e.what()));
  }
}

// ONNX's strict inference of the standard nodes, from the graph inputs, the constants and the
// recorded outputs of the system's own nodes; the types it infers, none when it fails.
std::optional<Types> infer_standard(const onnx::ModelProto& full, const Types& recorded,
                                    std::vector<std::string>& faults) {
  onnx::ModelProto m = full;
  auto& g = *m.mutable_graph();
  // Without the old records, what inference finds for a standard node's inner tensors is its own
  // result and not an echo of the record it is later compared with.
  g.clear_value_info();
  auto& nodes = *g.mutable_node();
  // Runs backwards because deleting node i shifts the ones after it. With own nodes at 1 and 2,
  // removing 2 first leaves 1 in place; a forward loop would step over the second one.
  for (int i = nodes.size() - 1; i >= 0; --i) {
    if (!is_custom_op(nodes.Get(i).op_type())) continue;
    for (const auto& out : nodes.Get(i).output())
      if (auto it = recorded.find(out); it != recorded.end()) {
        // The removed node no longer produces this tensor, so its recorded type is put in as a
        // value info for the standard nodes that read it.
        auto* vi = g.add_value_info();
        vi->set_name(out);
        *vi->mutable_type() = it->second;
      }
    nodes.DeleteSubrange(i, 1);
  }
  guard_library_inference();
  try {
    // Strict mode makes inference errors throw instead of leaving the affected outputs untyped.
    // The results are written into `m` itself.
    onnx::shape_inference::InferShapes(m, onnx::OpSchemaRegistry::Instance(),
                                       onnx::ShapeInferenceOptions(/*check_type=*/true, /*strict_mode=*/1));
  } catch (const std::exception& e) {
    faults.push_back(fmt::format("strict shape inference fails: {}", e.what()));
    // None differs from an empty map: the caller skips the comparison with the records and goes on
    // with the recorded and the constants' types.
    return std::nullopt;
  }
  Types inferred;
  // This list also holds the own nodes' outputs put in above; the caller filters them out. Graph
  // outputs are typed in a list of their own, so both are read.
  for (const auto& vi : g.value_info()) inferred[vi.name()] = vi.type();
  for (const auto& vi : g.output()) inferred[vi.name()] = vi.type();
  return inferred;
}

// The element types of the inputs (and outputs) that the schema binds to one type variable.
void check_type_variables(const onnx::NodeProto& n, const onnx::OpSchema& schema, const Types& types,
                          std::vector<std::string>& faults) {
  std::map<std::string, std::pair<std::string, int32_t>> bound;  // variable -> (first tensor, its type)
  // A formal parameter's type is either a variable such as "T", listed among the constraints, or a
  // fixed type such as "tensor(int64)", which ties no tensors together.
  const auto is_variable = [&](const std::string& type_str) {
    const auto& params = schema.typeConstraintParams();
    return std::any_of(params.begin(), params.end(), [&](const auto& c) { return c.type_param_str == type_str; });
  };
  const auto bind = [&](const std::vector<onnx::OpSchema::FormalParameter>& formal,
                        const google::protobuf::RepeatedPtrField<std::string>& names) {
    if (formal.empty()) return;
    for (int i = 0; i < names.size(); ++i) {
      // Names past the last formal parameter fall back on that last one: for Concat with three
      // inputs and one formal, i = 2 gives min(2, 0) = 0. The test below lets such extra names
      // through only for a variadic parameter whose entries share one type.
      const auto& p = formal[std::min<size_t>(static_cast<size_t>(i), formal.size() - 1)];
      if (static_cast<size_t>(i) >= formal.size() &&
          (p.GetOption() != onnx::OpSchema::Variadic || !p.GetIsHomogeneous()))
        continue;
      // An empty name is an optional input or output left out; it still takes up its position.
      if (names.Get(i).empty() || !is_variable(p.GetTypeStr())) continue;
      const int32_t code = elem_of(types, names.Get(i));
      // An unknown type must not become the reference the later tensors are compared with.
      if (code == onnx::TensorProto::UNDEFINED) continue;
      // The first tensor of a variable stays the reference. Types float, int64, int64 under "T"
      // give two faults, both naming the first tensor.
      auto [it, fresh] = bound.try_emplace(p.GetTypeStr(), names.Get(i), code);
      if (!fresh && it->second.second != code)
        faults.push_back(fmt::format("{} '{}': '{}' is {} and '{}' is {}, both bound to {}", n.op_type(), n.name(),
                                     it->second.first, elem_text(it->second.second), names.Get(i), elem_text(code),
                                     p.GetTypeStr()));
    }
  };
  // Both calls fill the same `bound`, so outputs are also held against the types that the inputs
  // set.
  bind(schema.inputs(), n.input());
  bind(schema.outputs(), n.output());
}

// The float inputs of one of the system's own nodes share one element type.
void check_own_float_inputs(const onnx::NodeProto& n, const Types& types, std::vector<std::string>& faults) {
  std::optional<std::pair<std::string, int32_t>> first;
  for (const auto& in : n.input()) {
    const int32_t code = elem_of(types, in);
    // Integer, boolean and untyped inputs are passed over, so indices or shapes may sit beside
    // float data.
    if (in.empty() || !is_float_code(code)) continue;
    if (!first) {
      first.emplace(in, code);
    } else if (first->second != code) {
      faults.push_back(fmt::format("{} '{}': the float inputs '{}' ({}) and '{}' ({}) differ", n.op_type(), n.name(),
                                   first->first, elem_text(first->second), in, elem_text(code)));
      // One line per node is enough here; further differing inputs are not listed.
      return;
    }
  }
}

}  // namespace

std::vector<std::string> graph_faults(IRGraph& ir) {
  std::vector<std::string> faults;
  const onnx::ModelProto full = full_model(ir);
  const auto& g = full.graph();
  const bool has_own =
      std::any_of(g.node().begin(), g.node().end(), [](const auto& n) { return is_custom_op(n.op_type()); });

  Types recorded;
  for (const auto& vi : g.input()) recorded[vi.name()] = vi.type();
  for (const auto& vi : g.value_info()) recorded[vi.name()] = vi.type();
  // The later list wins when a name is in several, so a graph output's own declaration is the
  // record used.
  for (const auto& vi : g.output()) recorded[vi.name()] = vi.type();

  check_with_checker(full, has_own, faults);

  // Every type a node sees: the constants' own, the inferred, else the recorded one.
  Types types = recorded;
  // Points into `full`, which is constant and lives until the function returns.
  std::unordered_map<std::string, const onnx::TensorProto*> datas;
  for (const auto& t : g.initializer()) {
    onnx::TypeProto tp;
    tp.mutable_tensor_type()->set_elem_type(t.data_type());
    auto* shape = tp.mutable_tensor_type()->mutable_shape();
    for (int64_t d : t.dims()) shape->add_dim()->set_dim_value(d);
    // Replaces the type of a graph input of the same name, so the nodes see the tensor's real
    // element type and dimensions.
    types[t.name()] = tp;
    if (holds_data(t)) datas[t.name()] = &t;
  }

  if (const auto inferred = infer_standard(full, recorded, faults)) {
    std::set<std::string> own_outputs;
    for (const auto& n : g.node())
      if (is_custom_op(n.op_type())) own_outputs.insert(n.output().begin(), n.output().end());
    for (const auto& [name, type] : *inferred) {
      // These types are the records that were put in for inference, so comparing them would prove
      // nothing; the registry's types are compared with them below.
      if (own_outputs.count(name)) continue;
      auto it = recorded.find(name);
      if (it == recorded.end())
        faults.push_back(fmt::format("'{}' has no recorded type (inferred {})", name, type_text(type)));
      else if (contradicts(it->second, type))
        faults.push_back(
            fmt::format("'{}' is recorded as {} but infers as {}", name, type_text(it->second), type_text(type)));
      // The inferred type is taken even where it contradicts the record, so the node checks below
      // go by inference.
      types[name] = type;
    }
  }

  const int64_t opset = default_opset(full, ir.opset);
  for (const auto& n : g.node()) {
    if (!is_custom_op(n.op_type())) {
      // The lookup returns the newest schema not above this opset, and null for an operator it
      // does not know, whose type variables then go unchecked.
      if (const auto* schema = onnx::OpSchemaRegistry::Schema(n.op_type(), static_cast<int>(opset), ""))
        check_type_variables(n, *schema, types, faults);
      continue;
    }
    check_own_float_inputs(n, types, faults);
    OutputTypes out;
    try {
      out = _infer_shape_via_type_proto(ir, full, n, types, datas);
    } catch (const std::exception& e) {
      // A built-in type without a shape function types nothing.
      if (std::string_view(e.what()).find("no shape inference for") == std::string_view::npos)
        faults.push_back(fmt::format("{} '{}': the registry types no output: {}", n.op_type(), n.name(), e.what()));
      continue;
    }
    // This loop just reports: unlike the inferred types above, `out` is not put into `types`.
    for (const auto& [name, type] : out) {
      auto it = recorded.find(name);
      if (it == recorded.end())
        faults.push_back(fmt::format("'{}' of {} '{}' has no recorded type (inferred {})", name, n.op_type(), n.name(),
                                     type_text(type)));
      else if (contradicts(it->second, type))
        faults.push_back(fmt::format("'{}' of {} '{}' is recorded as {} but infers as {}", name, n.op_type(), n.name(),
                                     type_text(it->second), type_text(type)));
    }
  }
  return faults;
}

}  // namespace vexa::test

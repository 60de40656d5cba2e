#include "vexa/op_extensions/op_extensions.h"

#include <unordered_map>

#include <onnx/defs/schema.h>

#include "support/error.h"
#include "vexa/model_graph/custom_ops.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {

namespace {

OpExtensions& registry() {
  static OpExtensions table;
  return table;
}

// The registry reaches the graph through its hooks; creating the registry installs them.
const bool kHooksInstalled = [] {
  set_custom_op_hooks(CustomOpHooks{
      [](std::string_view op_type) { return registry().contains(std::string(op_type)); },
      [](IRGraph& ir, onnx::ModelProto& model, bool dynamic) {
        return update_model_value_info(ir, model, dynamic);
      }});
  return true;
}();

const OpExtension& entry_of(const onnx::NodeProto& node) {
  auto it = registry().find(node.op_type());
  if (it == registry().end())
    fail("{}('{}'): the op type '{}' is not a registered custom operator!", node.op_type(),
         node.name(), node.op_type());
  return it->second;
}

std::optional<DType> elem_dtype(const onnx::TypeProto& type) {
  const int32_t code = type.tensor_type().elem_type();
  if (code == onnx::TensorProto::UNDEFINED) return std::nullopt;
  return to_np_type(code);
}

// A complete static shape: present, non-empty, every dim a positive value.
bool has_full_shape(const onnx::TypeProto& type) {
  if (!type.tensor_type().has_shape() || type.tensor_type().shape().dim_size() == 0) return false;
  for (const auto& d : type.tensor_type().shape().dim())
    if (!d.has_dim_value() || d.dim_value() <= 0) return false;
  return true;
}

onnx::ValueInfoProto make_vi(const std::string& name, std::optional<DType> dtype, const OptShape& shape) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(dtype ? to_onnx(*dtype) : onnx::TensorProto::UNDEFINED);
  auto* s = tt->mutable_shape();
  for (const auto& d : shape) {
    auto* dim = s->add_dim();
    if (d) dim->set_dim_value(*d);
  }
  return vi;
}

}  // namespace

OpExtensions& op_extensions() {
  (void)kHooksInstalled;
  return registry();
}

bool register_op_extension(const std::string& op_type, OpExtension ext) {
  if (!ext.infer || !ext.shape_infer) return false;
  if (onnx::OpSchemaRegistry::Schema(op_type, "") != nullptr) return false;
  return op_extensions().try_emplace(op_type, std::move(ext)).second;
}

bool is_custom_op(std::string_view op_type) {
  return op_type == "Reshape_" || op_extensions().contains(std::string(op_type));
}

ShapeInferResult extend_shape_infer(IRGraph& ir, const onnx::NodeProto& node,
                                    const std::vector<OptShape>& in_shapes,
                                    const std::vector<std::optional<DType>>& in_dtypes) {
  return entry_of(node).shape_infer(ir, node, in_shapes, in_dtypes);
}

std::vector<Array> extend_infer(IRGraph& ir, const onnx::NodeProto& node,
                                const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
  return entry_of(node).infer(ir, node, inputs, inters, quant_tab);
}

OptShape type_shape(const onnx::TypeProto& type) {
  OptShape out;
  for (const auto& d : type.tensor_type().shape().dim()) {
    if (d.dim_value() != 0) out.emplace_back(d.dim_value());
    else out.emplace_back(std::nullopt);
  }
  return out;
}

bool update_model_value_info(IRGraph& ir, onnx::ModelProto& model, bool dynamic) {
  bool has_ext = false;
  for (const auto& n : model.graph().node())
    if (is_custom_op(n.op_type())) has_ext = true;
  if (!has_ext) return false;

  auto& g = *model.mutable_graph();
  for (auto& n : *g.mutable_node())
    if (!n.domain().empty()) n.clear_domain();
  std::string error;
  if (!onnx_infer_shapes(model, &error)) fail("ONNX shape inference failed: {}", error);

  std::vector<std::string> g_out_names;
  for (const auto& o : g.output()) g_out_names.push_back(o.name());
  auto types = [&] {
    std::unordered_map<std::string, onnx::TypeProto> all;
    for (const auto& vi : g.input()) all[vi.name()] = vi.type();
    for (const auto& vi : g.value_info()) all[vi.name()] = vi.type();
    for (const auto& vi : g.output()) all[vi.name()] = vi.type();
    return all;
  };
  auto all_proto = types();

  for (int i = 0; i < g.node_size(); ++i) {
    const onnx::NodeProto& n = g.node(i);
    bool usable = true;
    for (const auto& out : n.output()) {
      auto it = all_proto.find(out);
      if (it == all_proto.end() || !has_full_shape(it->second)) usable = false;
    }
    // Standard operators are typed by the whole-model inference; Reshape_ nodes by the
    // shape-set refresh.
    if (usable || !op_extensions().contains(n.op_type())) continue;

    std::vector<OptShape> in_shapes;
    std::vector<std::optional<DType>> in_dtypes;
    for (const auto& in : n.input()) {
      if (in.empty()) continue;
      auto it = all_proto.find(in);
      if (it == all_proto.end())
        fail("{}('{}'): the type of the input '{}' is unknown!", n.op_type(), n.name(), in);
      in_shapes.push_back(type_shape(it->second));
      in_dtypes.push_back(elem_dtype(it->second));
    }
    const ShapeInferResult r = extend_shape_infer(ir, n, in_shapes, in_dtypes);
    if (r.shapes.size() < static_cast<size_t>(n.output_size()) ||
        r.dtypes.size() < static_cast<size_t>(n.output_size()))
      fail("{}('{}'): the shape function gives {} shapes and {} types for {} outputs!", n.op_type(),
           n.name(), r.shapes.size(), r.dtypes.size(), n.output_size());
    for (int k = 0; k < n.output_size(); ++k) {
      const std::string name = n.output(k);
      onnx::ValueInfoProto vi = make_vi(name, r.dtypes[static_cast<size_t>(k)], r.shapes[static_cast<size_t>(k)]);
      if (all_proto.count(name)) {
        auto* vis = g.mutable_value_info();
        for (int j = 0; j < vis->size(); ++j)
          if (vis->Get(j).name() == name) {
            vis->DeleteSubrange(j, 1);
            break;
          }
      }
      all_proto[name] = vi.type();
      auto pos = std::find(g_out_names.begin(), g_out_names.end(), name);
      if (pos != g_out_names.end()) *g.mutable_output(static_cast<int>(pos - g_out_names.begin())) = vi;
      else *g.add_value_info() = vi;
    }
    // Let the nodes after it be typed from the new types.
    if (onnx_infer_shapes(model)) all_proto = types();
  }
  (void)dynamic;  // the per-node checks for dynamic shapes join with the full registry
  return true;
}

}  // namespace vexa

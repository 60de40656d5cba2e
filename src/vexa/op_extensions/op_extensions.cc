// The registry of custom operator types and its dispatch.
#include "vexa/op_extensions/op_extensions.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "support/error.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/custom_ops.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa {

namespace {

using InferPtr = std::vector<Array> (*)(IRGraph&, const onnx::NodeProto&, const std::vector<Array>&,
                                        OrderedMap<std::string, Array>&, const QuantTab*);
using ShapeInferPtr = ShapeInferResult (*)(IRGraph&, const onnx::NodeProto&, const std::vector<DimList>&,
                                           const std::vector<std::optional<DType>>&);

struct BuiltinOp {
  const char* op_type;
  InferPtr infer = nullptr;             // nullptr: no kernel built yet
  ShapeInferPtr shape_infer = nullptr;  // nullptr: no shape function built yet
};

// The system's own operator types, in table order. The kernel modules fill the two
// function columns; uxSoftmaxV13 and uxLogSoftmaxV13 share one shape function, uxLSTM
// and uxGRU both functions.
const BuiltinOp kBuiltinOps[] = {
    {"uxProposal"},
    {"uxDtypeCast", kernels::dtype_cast_infer, kernels::pass_through_shape_infer},
    {"uxReorg", kernels::reorg_infer, kernels::reorg_shape_infer},
    {"uxRoiAlign", kernels::roialign_infer, kernels::roialign_shape_infer},
    {"uxLRN", kernels::uxlrn_infer, kernels::pass_through_shape_infer},
    {"uxActivation", kernels::activation_infer, kernels::pass_through_shape_infer},
    {"uxSoftmaxV13", kernels::softmax_v13_infer, kernels::pass_through_shape_infer},
    {"uxLogSoftmaxV13", kernels::logsoftmax_v13_infer, kernels::pass_through_shape_infer},
    {"uxLSTM", kernels::uxLSTM_infer, kernels::recurrent_shape_infer},
    {"uxGRU", kernels::uxGRU_infer, kernels::recurrent_shape_infer},
    {"uxHardSwish", kernels::uxHardSwish_infer, kernels::pass_through_shape_infer},
    {"uxLayerNorm", kernels::uxlayernorm_infer, kernels::pass_through_shape_infer},
    {"uxSwish", kernels::uxSwish_infer, kernels::pass_through_shape_infer},
    {"uxMish", kernels::uxMish_infer, kernels::pass_through_shape_infer},
    {"uxRfftn", kernels::rfftn_infer, kernels::rfftn_shape_infer},
    {"uxIRfftn", kernels::irfftn_infer, kernels::irfftn_shape_infer},
    {"uxGelu", kernels::gelu_infer, kernels::pass_through_shape_infer},
    {"uxConvTransposePad", kernels::uxConvTransposePad_infer, kernels::uxConvTransposePad_shape_infer},
    {"uxRMSNorm", kernels::uxRMSNorm_infer, kernels::pass_through_shape_infer},
    {"uxSoftmaxMask", kernels::uxSoftmaxMask_infer, kernels::uxSoftmaxMask_shape_infer},
    {"uxGlu", kernels::uxGlu_infer, kernels::uxGlu_shape_infer},
    {"uxMeanVarianceNormalization", kernels::uxMeanVarianceNorm_infer, kernels::pass_through_shape_infer},
    {"uxSDPAttention", kernels::uxSDPAttention_infer, kernels::uxSDPAttention_shape_infer},
    {"uxMatMul", kernels::uxMatMul_infer, kernels::uxMatMul_shape_infer},
    {"uxNorm", kernels::uxNorm_infer, kernels::pass_through_shape_infer},
    {"uxWindow", kernels::uxWindow_infer, kernels::uxWindow_shape_infer},
};

OpExtension builtin_entry(const BuiltinOp& op) {
  const std::string type = op.op_type;
  OpExtension e;
  if (op.infer) {
    e.infer = op.infer;
  } else {
    e.infer = [type](IRGraph&, const onnx::NodeProto&, const std::vector<Array>&, OrderedMap<std::string, Array>&,
                     const QuantTab*) -> std::vector<Array> { fail("no reference kernel for {}", type); };
  }
  if (op.shape_infer) {
    e.shape_infer = op.shape_infer;
  } else {
    e.shape_infer = [type](IRGraph&, const onnx::NodeProto&, const std::vector<DimList>&,
                           const std::vector<std::optional<DType>>&) -> ShapeInferResult {
      fail("no shape inference for {}", type);
    };
  }
  return e;
}

OpExtensions& registry() {
  static OpExtensions table = [] {
    OpExtensions t;
    for (const auto& op : kBuiltinOps)
      if (!t.try_emplace(op.op_type, builtin_entry(op)).second) fail("The op type {} is listed twice!", op.op_type);
    return t;
  }();
  return table;
}

// Lookups share it, a registration holds it alone. Entries keep their addresses (the map
// keeps them in a list) and are never removed, so a looked-up entry stays usable unlocked.
std::shared_mutex& registry_mutex() {
  static std::shared_mutex mu;
  return mu;
}

const OpExtension* find_entry(std::string_view op_type) {
  OpExtensions& table = registry();
  std::shared_lock lock(registry_mutex());
  auto it = table.find(op_type);
  return it == table.end() ? nullptr : &it->second;
}

// A standard ONNX op type or the pseudo type "Reshape_".
bool standard_or_pseudo(std::string_view op_type) {
  if (op_type == "Reshape_") return true;
  const auto standard = onnx_op_list();
  return std::find(standard.begin(), standard.end(), op_type) != standard.end();
}

const OpExtension& entry_of(const onnx::NodeProto& node) {
  const OpExtension* e = find_entry(node.op_type());
  if (!e)
    fail("{}('{}'): the op type '{}' is not a registered custom operator!", node.op_type(), node.name(),
         node.op_type());
  return *e;
}

}  // namespace

OpExtensions& op_extensions() {
  install_op_extension_hooks();
  return registry();
}

void install_op_extension_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_custom_op_hooks(CustomOpHooks{[](std::string_view op_type) { return find_entry(op_type) != nullptr; },
                                      [](IRGraph& ir, onnx::ModelProto& model, bool dynamic) {
                                        return update_model_value_info(ir, model, dynamic);
                                      }});
  });
}

const OpExtension* find_op_extension(std::string_view op_type) {
  install_op_extension_hooks();
  return find_entry(op_type);
}

bool reserved_op_type(std::string_view op_type) { return standard_or_pseudo(op_type) || find_op_extension(op_type); }

bool register_op_extension(const std::string& op_type, OpExtension ext) {
  install_op_extension_hooks();
  if (!ext.infer || !ext.shape_infer || standard_or_pseudo(op_type)) return false;
  OpExtensions& table = registry();
  std::unique_lock lock(registry_mutex());
  return table.try_emplace(op_type, std::move(ext)).second;
}

bool is_custom_op(std::string_view op_type) { return op_type == "Reshape_" || find_op_extension(op_type); }

bool is_user_op(std::string_view op_type) {
  return find_op_extension(op_type) && std::none_of(std::begin(kBuiltinOps), std::end(kBuiltinOps),
                                                    [&](const BuiltinOp& op) { return op.op_type == op_type; });
}

ShapeInferResult extend_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                    const std::vector<std::optional<DType>>& in_dtypes) {
  return entry_of(node).shape_infer(ir, node, in_shapes, in_dtypes);
}

std::vector<Array> extend_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>& inters, const QuantTab* quant_tab) {
  return entry_of(node).infer(ir, node, inputs, inters, quant_tab);
}

DimList _get_shape(const onnx::TypeProto& type) {
  DimList out;
  for (const auto& d : type.tensor_type().shape().dim()) {
    if (d.dim_value() != 0)
      out.emplace_back(d.dim_value());
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

}  // namespace vexa

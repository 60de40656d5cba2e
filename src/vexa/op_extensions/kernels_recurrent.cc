// uxLSTM and uxGRU: ONNX LSTM and GRU with X in layout "snc" and output 0 laid out
// [sequence, batch, directions x hidden] (the directions' hidden values one after the other).
#include "evaluator/nn_kernels.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/kernels.h"

namespace vexa::kernels {

namespace {

// The attributes the recurrent operators add to the ONNX ones.
bool added_attr(const std::string& name) {
  return name == "input_layout" || name == "output_layout" || name == "sequence_size" || name == "batch_size" ||
         name == "has_dropout";
}

// Shape inference and the kernels share this check, so both refuse the same layouts. An attribute
// that is present but not a string reads as "" here and is refused as well.
void check_layouts(IRGraph& ir, const onnx::NodeProto& node) {
  for (const char* key : {"input_layout", "output_layout"}) {
    const AttrValue v = ir.get_attr(node, key);
    // uxGRU has no defaults for them: absent reads as "snc".
    const std::string layout = std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                               : is_none(v)                           ? "snc"
                                                                      : "";
    if (layout != "snc")
      fail("{}('{}'): {} '{}' is not supported (only \"snc\")", node.op_type(), node.name(), key, layout);
  }
}

std::vector<Array> run_recurrent(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                 const char* onnx_op, void (*kernel)(session::KernelContext&)) {
  check_layouts(ir, node);
  // The evaluator's kernel reads its attributes from a node, so it gets a plain ONNX one: same
  // name, inputs and outputs, without the attributes that added_attr names.
  onnx::NodeProto onnx_node;
  onnx_node.set_op_type(onnx_op);
  onnx_node.set_name(node.name());
  onnx_node.mutable_input()->CopyFrom(node.input());
  onnx_node.mutable_output()->CopyFrom(node.output());
  for (const auto& a : node.attribute())
    if (!added_attr(a.name())) *onnx_node.add_attribute() = a;
  // The evaluator hands over the given inputs only: put them back at their positions.
  std::vector<const Array*> at;
  size_t k = 0;
  // k advances only on a named input. Names X, W, R, "", h0 with four arrays give X, W, R, null,
  // h0; without the gap h0 would be taken for the sequence lengths. The pointers refer into
  // `inputs`, which must outlive ctx.
  for (const std::string& name : node.input()) {
    if (name.empty() || k >= inputs.size()) {
      at.push_back(nullptr);
    } else {
      at.push_back(&inputs[k++]);
    }
  }
  // A graph of opset 11 runs the kernel as version 14; one of opset 17 keeps 17.
  session::KernelContext ctx(onnx_node, static_cast<int>(std::max<int64_t>(ir.opset, 14)), at, nullptr);
  kernel(ctx);
  std::vector<Array> out = std::move(ctx.outputs);
  if (out.empty()) fail("{}('{}'): the recurrent kernel gave no output", node.op_type(), node.name());
  const Array& y = out[0];  // [S, D, B, H]
  // The transpose puts directions beside hidden before the reshape joins them; reshaping directly
  // would mix batches. [5, 2, 3, 4] becomes [5, 3, 2, 4], then [5, 3, 8]. The other outputs stay
  // as the kernel made them.
  out[0] = transpose(y, {0, 2, 1, 3}).reshape({y.dim(0), y.dim(2), y.dim(1) * y.dim(3)});
  return out;
}

}  // namespace

ShapeInferResult recurrent_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                       const std::vector<std::optional<DType>>& in_dtypes) {
  if (in_shapes.size() < 2 || in_dtypes.empty())
    fail("{}('{}'): needs X and W, {} inputs given", node.op_type(), node.name(), in_shapes.size());
  check_layouts(ir, node);
  const DimList& x = in_shapes[0];
  const DimList& w = in_shapes[1];
  if (x.size() != 3 || w.size() != 3)
    fail("{}('{}'): X {} and W {} must have three dimensions", node.op_type(), node.name(), dims_str(x), dims_str(w));
  const int64_t hidden = ir.get_attr_int(node, "hidden_size");
  ShapeInferResult r;
  DimList& y = r.shapes.emplace_back(DimList{x[0], x[1], Dim()});
  // W's first axis counts the directions: 2 with hidden_size 4 gives 8, matching run_recurrent. If
  // it is unknown, the last axis stays unknown too.
  if (w[0].has_value()) y[2].emplace<1>(w[0].value() * hidden);
  // The final states are [directions, batch, hidden]. The node's output count covers both
  // operators: up to two states for LSTM, one for GRU.
  for (int i = 1; i < node.output_size(); ++i) r.shapes.push_back({w[0], x[1], hidden});
  r.dtypes.assign(static_cast<size_t>(node.output_size()), in_dtypes[0]);
  return r;
}

std::vector<Array> uxLSTM_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                                OrderedMap<std::string, Array>&, const QuantTab*) {
  return run_recurrent(ir, node, inputs, "LSTM", session::nn::lstm);
}

std::vector<Array> uxGRU_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<Array>& inputs,
                               OrderedMap<std::string, Array>&, const QuantTab*) {
  return run_recurrent(ir, node, inputs, "GRU", session::nn::gru);
}

}  // namespace vexa::kernels

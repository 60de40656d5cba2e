// What the pooling and tiling tests of the conv module read of a rewritten graph: the chain
// of stages from a tensor, their window attributes and the constants they read.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "conv_fixture.h"

namespace vexa::test {

// One stage as the tests compare it.
struct Stage {
  std::string op;
  Ints kernel, strides, pads;
  bool operator==(const Stage&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Stage& s) {
  return os << s.op << " k" << ::testing::PrintToString(s.kernel) << " s" << ::testing::PrintToString(s.strides) << " p"
            << ::testing::PrintToString(s.pads);
}

// The nodes from the reader of `from` on, each the single reader of the one before, until
// the graph output y's writer (the Identity "out") or a node of another reader count.
inline std::vector<const onnx::NodeProto*> chain_from(const IRGraph& ir, const std::string& from) {
  std::vector<const onnx::NodeProto*> out;
  for (const onnx::NodeProto* n = ir.single_consumer(from); n && n->name() != "out"; n = ir.single_consumer(*n))
    out.push_back(n);
  return out;
}

inline Stage stage_of(const IRGraph& ir, const onnx::NodeProto& n) {
  const auto ints = [&](const char* name) {
    const AttrValue v = ir.get_attr(n, name, false);
    const Ints* x = std::get_if<Ints>(&v);
    return x ? *x : Ints{};
  };
  return {n.op_type(), ints("kernel_shape"), ints("strides"), ints("pads")};
}

// The stages from the graph input x on.
inline std::vector<Stage> stages_from_x(const IRGraph& ir) {
  std::vector<Stage> out;
  for (const onnx::NodeProto* n : chain_from(ir, "x")) out.push_back(stage_of(ir, *n));
  return out;
}

// The name of the node that writes `tensor` (empty for none).
inline std::string writer_of(const IRGraph& ir, const std::string& tensor) {
  const auto writers = ir.pre_nodes(tensor);
  return writers.empty() ? std::string() : writers[0]->name();
}

// The values of the constant input `idx` of `node`.
inline std::vector<double> const_values(const IRGraph& ir, const onnx::NodeProto& node, int idx) {
  return ir.const_input(node, idx)->to_vector<double>();
}

// Graph options for the NPU generation `t`.
inline IRGraphOptions on_target(NpuTarget t) {
  IRGraphOptions o;
  o.settings.npu_target = t;
  return o;
}

// One node reading `input` into `output` with `attrs`, from x into y.
inline onnx::ModelProto one_node(const Ints& in_shape, const std::string& op, std::vector<onnx::AttributeProto> attrs,
                                 DType dtype = DType::float32, int64_t opset = 13) {
  return Net(in_shape, opset, dtype).op(op, std::move(attrs)).build();
}

// A pooling over x with `kernel`, `pads` and `strides` when given, and `more` attributes.
inline onnx::ModelProto pool(const Ints& shape, const std::string& op, const Ints& kernel, Ints pads = {},
                             Ints strides = {}, std::vector<onnx::AttributeProto> more = {}) {
  std::vector<onnx::AttributeProto> attrs = {attr("kernel_shape", kernel)};
  if (!pads.empty()) attrs.push_back(attr("pads", pads));
  if (!strides.empty()) attrs.push_back(attr("strides", strides));
  attrs.insert(attrs.end(), more.begin(), more.end());
  return one_node(shape, op, attrs);
}

// A MaxPool whose indices are a graph output.
inline onnx::ModelProto maxpool_with_indices(const Ints& shape, const Ints& kernel, Ints strides = {}, Ints pads = {}) {
  onnx::ModelProto m = pool(shape, "MaxPool", kernel, pads, strides);
  auto* g = m.mutable_graph();
  for (auto& n : *g->mutable_node())
    if (n.op_type() == "MaxPool") n.add_output("idx");
  auto* o = g->add_output();
  o->set_name("idx");
  o->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::INT64);
  return m;
}

}  // namespace vexa::test

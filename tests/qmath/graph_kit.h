// Small graphs for the quantisation tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "../common/onnx_build.h"
#include "support/array.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::qtest {

using test_common::attr;

// Builds small ONNX models from explicit shapes and turns them into IRGraphs. The methods of Model
// append to one stored ModelProto and return the object, so calls chain, and graph() at the end
// constructs an IRGraph from what has been gathered. Nodes stay in the order of the calls, so a
// producer should be added before its readers. The free functions find a node by name and make
// float arrays.
inline onnx::ValueInfoProto vinfo(const std::string& name, const std::vector<int64_t>& dims,
                                  int32_t elem = onnx::TensorProto::FLOAT) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem);
  auto* s = tt->mutable_shape();
  for (int64_t d : dims) s->add_dim()->set_dim_value(d);
  return vi;
}

class Model {
 public:
  // Imports the default operator domain at `opset`, so node types are read by that version's
  // rules.
  explicit Model(int64_t opset = 13) {
    m_.set_ir_version(8);
    auto* o = m_.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
    m_.mutable_graph()->set_name("g");
  }
  Model& input(const std::string& name, const std::vector<int64_t>& dims, int32_t elem = onnx::TensorProto::FLOAT) {
    *m_.mutable_graph()->add_input() = vinfo(name, dims, elem);
    return *this;
  }
  Model& output(const std::string& name, const std::vector<int64_t>& dims, int32_t elem = onnx::TensorProto::FLOAT) {
    *m_.mutable_graph()->add_output() = vinfo(name, dims, elem);
    return *this;
  }
  Model& init(const std::string& name, const Array& a) {
    *m_.mutable_graph()->add_initializer() = to_tensor_proto(a, name);
    return *this;
  }
  Model& node(const std::string& op, const std::vector<std::string>& in, const std::vector<std::string>& out,
              const std::string& name, const std::vector<onnx::AttributeProto>& attrs = {}) {
    *m_.mutable_graph()->add_node() = test_common::make_node(op, in, out, name, attrs);
    return *this;
  }
  // Leaves the model as it is, so repeated calls give separate graphs that can be changed
  // independently.
  std::unique_ptr<IRGraph> graph(IRGraphOptions opts = {}) const { return std::make_unique<IRGraph>(m_, opts); }

 private:
  onnx::ModelProto m_;
};

// The node of `ir` named `name`.
inline const onnx::NodeProto& node_of(const IRGraph& ir, const std::string& name) {
  // Returns the first match by reference into the graph's own node list: it must not be used after
  // the graph is gone or its nodes are rebuilt. A missing name throws.
  for (const auto& n : ir.node())
    if (n.name() == name) return n;
  throw std::runtime_error("no node " + name);
}

// Float32 array of the values with the given shape.
inline Array f32(std::vector<float> v, Shape shape) { return Array::from_vector(v, std::move(shape)); }
inline Array f32(std::vector<float> v) { return Array::from_vector(v); }

}  // namespace vexa::qtest

// Small ONNX models written out in tests, readable node by node.
#pragma once

#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../common/onnx_build.h"
#include "support/array.h"
#include "support/tensor_proto.h"

namespace vexa::testing {

// Builds ONNX protobuf models and seeded arrays for tests. Free helpers make attributes, value
// infos and nodes, and a chainable builder appends them to one model it owns. Its build step
// returns a copy of that model after shape inference. Nodes are stored in call order and ONNX
// expects them topologically sorted, so add a producer before its consumers.
constexpr int32_t kFloat = onnx::TensorProto::FLOAT;
constexpr int32_t kInt32 = onnx::TensorProto::INT32;
constexpr int32_t kInt64 = onnx::TensorProto::INT64;
constexpr int32_t kBool = onnx::TensorProto::BOOL;

inline onnx::AttributeProto attr_i(const std::string& name, int64_t v) { return test_common::attr(name, v); }
inline onnx::AttributeProto attr_f(const std::string& name, float v) { return test_common::attr(name, double{v}); }
inline onnx::AttributeProto attr_ints(const std::string& name, const std::vector<int64_t>& v) {
  return test_common::attr(name, v);
}
inline onnx::AttributeProto attr_g(const std::string& name, const onnx::GraphProto& g) {
  return test_common::attr(name, g);
}

// A dimension of -1 is symbolic ("N").
inline onnx::ValueInfoProto value_info(const std::string& name, int32_t elem, const std::vector<int64_t>& dims,
                                       bool with_shape = true) {
  // An empty `dims` with `with_shape` set yields a shape of rank 0, a scalar; with it clear the
  // shape field stays unset, meaning unknown rank. Negative dims all share the symbol "N", so {-1,
  // -1} declares two equal dimensions.
  onnx::ValueInfoProto v;
  v.set_name(name);
  auto* t = v.mutable_type()->mutable_tensor_type();
  t->set_elem_type(elem);
  if (with_shape) {
    auto* s = t->mutable_shape();
    for (int64_t d : dims) {
      if (d < 0)
        s->add_dim()->set_dim_param("N");
      else
        s->add_dim()->set_dim_value(d);
    }
  }
  return v;
}

inline onnx::NodeProto make_node(const std::string& op, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs,
                                 const std::vector<onnx::AttributeProto>& attrs = {}, const std::string& name = "") {
  // An unnamed node is called after its op and first output: "Add" with output "y" becomes
  // "Add_y". With no outputs the suffix is "x", so two such nodes of one op share a name unless
  // the caller gives one.
  return test_common::make_node(
      op, inputs, outputs, name.empty() ? op + "_" + (outputs.empty() ? std::string("x") : outputs[0]) : name, attrs);
}

class ModelBuilder {
 public:
  explicit ModelBuilder(int64_t opset = 13) {
    // From IR version 4 on, initializers need not be graph inputs, which is why `init` can leave
    // them out.
    m_.set_ir_version(7);
    auto* op = m_.add_opset_import();
    op->set_domain("");
    op->set_version(opset);
    m_.mutable_graph()->set_name("g");
  }
  ModelBuilder& input(const std::string& name, const std::vector<int64_t>& dims, int32_t elem = kFloat) {
    *m_.mutable_graph()->add_input() = value_info(name, elem, dims);
    return *this;
  }
  // Outputs carry their type only; shape inference fills the rest.
  ModelBuilder& output(const std::string& name, int32_t elem = kFloat) {
    *m_.mutable_graph()->add_output() = value_info(name, elem, {}, false);
    return *this;
  }
  // Passing {} for `dims` here declares a scalar, unlike the shorter overload, which leaves the
  // shape open.
  ModelBuilder& output(const std::string& name, int32_t elem, const std::vector<int64_t>& dims) {
    *m_.mutable_graph()->add_output() = value_info(name, elem, dims);
    return *this;
  }
  // `as_input` also lists the initializer as a graph input, as the intermediate graph does.
  ModelBuilder& init(const std::string& name, const Array& a, bool as_input = false) {
    *m_.mutable_graph()->add_initializer() = to_tensor_proto(a, name);
    // The cast takes the DType value directly as the ONNX element type, so the two numberings must
    // agree.
    if (as_input)
      *m_.mutable_graph()->add_input() =
          value_info(name, static_cast<int32_t>(a.dtype()), {a.shape().begin(), a.shape().end()});
    return *this;
  }
  ModelBuilder& node(const std::string& op, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const std::vector<onnx::AttributeProto>& attrs = {}) {
    *m_.mutable_graph()->add_node() = make_node(op, inputs, outputs, attrs);
    return *this;
  }
  ModelBuilder& node(const onnx::NodeProto& n) {
    *m_.mutable_graph()->add_node() = n;
    return *this;
  }
  // With shapes inferred, as the optimiser receives models.
  onnx::ModelProto build() const {
    // Inference writes into the copy, so the builder stays as declared and can be extended and
    // built again.
    onnx::ModelProto m = m_;
    onnx::shape_inference::InferShapes(m);
    return m;
  }

 private:
  onnx::ModelProto m_;
};

inline Array floats(const std::vector<float>& v, Shape shape) { return Array::from_vector(v, std::move(shape)); }
inline Array int64s(const std::vector<int64_t>& v) { return Array::from_vector(v); }

// Seeded values in [0.25, 2) (positive, so Log and Sqrt stay defined), converted to `dtype`
// (integer types get 0 and 1).
inline Array random_array(DType dtype, const Shape& shape, uint32_t seed) {
  Array a(DType::float32, shape);
  uint32_t state = seed * 2654435761u + 1;
  // Unsigned arithmetic wraps modulo 2^32, making the sequence repeatable for a seed. Dropping the
  // low 8 bits leaves 24, which a float holds exactly: 2^23 gives 0.25 + 1.75 * 0.5 = 1.125, or 1
  // as an integer.
  for (float& x : a.mutable_values<float>()) {
    state = state * 1664525u + 1013904223u;
    x = 0.25f + 1.75f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  }
  return a.astype(dtype);
}

}  // namespace vexa::testing

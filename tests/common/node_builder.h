// Small builders of nodes, graphs and arrays for the kernel table tests.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>
#include <vector>

#include "support/array.h"
#include "support/tensor_proto.h"

namespace vexa::test {

// A node with inputs "x0".. and outputs "y0".. unless named; attributes chain.
class Node {
 public:
  // Node("Add", 2) reads "x0" and "x1", writes "y0" and is named "n".
  Node(const std::string& op, int n_in, int n_out = 1) {
    p_.set_op_type(op);
    p_.set_name("n");
    for (int i = 0; i < n_in; ++i) p_.add_input("x" + std::to_string(i));
    for (int i = 0; i < n_out; ++i) p_.add_output("y" + std::to_string(i));
  }
  // Names the node after its operator. An empty string in `in` is kept as an empty input name,
  // which is how ONNX marks an optional input left out while the later ones keep their positions.
  Node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out) {
    p_.set_op_type(op);
    p_.set_name(op);
    for (auto& s : in) p_.add_input(s);
    for (auto& s : out) p_.add_output(s);
  }
  // Like the other setters, appends one attribute and returns this node, so that calls can be
  // chained on a temporary.
  Node& i(const std::string& n, int64_t v) {
    set(n, onnx::AttributeProto::INT).set_i(v);
    return *this;
  }
  Node& f(const std::string& n, float v) {
    set(n, onnx::AttributeProto::FLOAT).set_f(v);
    return *this;
  }
  Node& s(const std::string& n, const std::string& v) {
    set(n, onnx::AttributeProto::STRING).set_s(v);
    return *this;
  }
  Node& ints(const std::string& n, const std::vector<int64_t>& v) {
    // The type is set before any value is added, so an empty list still gives an attribute of type
    // INTS.
    auto& a = set(n, onnx::AttributeProto::INTS);
    for (int64_t x : v) a.add_ints(x);
    return *this;
  }
  Node& floats(const std::string& n, const std::vector<float>& v) {
    auto& a = set(n, onnx::AttributeProto::FLOATS);
    for (float x : v) a.add_floats(x);
    return *this;
  }
  Node& t(const std::string& n, const Array& v) {
    *set(n, onnx::AttributeProto::TENSOR).mutable_t() = to_tensor_proto(v, n);
    return *this;
  }
  Node& g(const std::string& n, const onnx::GraphProto& v) {
    *set(n, onnx::AttributeProto::GRAPH).mutable_g() = v;
    return *this;
  }
  // `values` holds the stored entries, `indices` says where they sit, and `dims` is the shape of
  // the dense tensor they stand for.
  Node& sparse(const std::string& n, const Array& values, const Array& indices, const Shape& dims) {
    auto& a = set(n, onnx::AttributeProto::SPARSE_TENSOR);
    *a.mutable_sparse_tensor()->mutable_values() = to_tensor_proto(values, "values");
    *a.mutable_sparse_tensor()->mutable_indices() = to_tensor_proto(indices, "indices");
    for (int64_t d : dims) a.mutable_sparse_tensor()->add_dims(d);
    return *this;
  }
  const onnx::NodeProto& proto() const { return p_; }

 private:
  // Appends without looking for an earlier attribute of that name, so each name should be set once
  // per node. ONNX requires the type field beside the value, which is why it is filled in here for
  // all setters.
  onnx::AttributeProto& set(const std::string& n, onnx::AttributeProto::AttributeType type) {
    auto* a = p_.add_attribute();
    a->set_name(n);
    a->set_type(type);
    return *a;
  }
  onnx::NodeProto p_;
};

// A graph of the given nodes; inputs and outputs by name, untyped unless `types` gives an
// element type and shape for an output.
inline onnx::GraphProto graph(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                              const std::vector<Node>& nodes) {
  // The nodes are copied in the order given. ONNX expects a node after those whose outputs it
  // reads, so the caller has to list them that way.
  onnx::GraphProto g;
  g.set_name("g");
  for (auto& n : inputs) g.add_input()->set_name(n);
  for (auto& n : outputs) g.add_output()->set_name(n);
  for (auto& n : nodes) *g.add_node() = n.proto();
  return g;
}

// Call it on a graph that already has its outputs: `i` counts from 0 and must be an existing one.
// The mutable accessors create the type that graph() left out.
inline void type_output(onnx::GraphProto& g, int i, DType dtype, const Shape& shape) {
  auto* t = g.mutable_output(i)->mutable_type()->mutable_tensor_type();
  t->set_elem_type(to_onnx(dtype));
  for (int64_t d : shape) t->mutable_shape()->add_dim()->set_dim_value(d);
}

inline Array F(std::vector<float> v, Shape s) { return Array::from_vector(v, std::move(s)); }
inline Array F(std::vector<float> v) { return Array::from_vector(v); }
inline Array I(std::vector<int64_t> v, Shape s) { return Array::from_vector(v, std::move(s)); }
inline Array I(std::vector<int64_t> v) { return Array::from_vector(v); }
inline Array B(std::vector<bool> v) { return Array::from_vector(v); }

}  // namespace vexa::test

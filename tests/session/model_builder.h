// Small ONNX models built in the tests: inputs, outputs, initializers and nodes.
#pragma once

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>

#include "../common/onnx_build.h"
#include "platform/session/session.h"
#include "support/tensor_proto.h"

namespace vexa::session::testing {

// Null `dims` leaves the shape field unset, so even the rank is unknown, while an empty vector
// still creates a shape with no dimensions, which is a scalar.
inline void set_type(onnx::ValueInfoProto& v, DType dtype, const std::vector<Dim>* dims) {
  auto* tt = v.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(to_onnx(dtype));
  if (!dims) return;
  auto* shape = tt->mutable_shape();
  for (const Dim& d : *dims) {
    auto* dim = shape->add_dim();
    // An extent is written as a number or as a symbolic name. An empty name sets neither, yet the
    // dimension already added still counts towards the rank: {2, "", "n"} gives rank 3 with the
    // middle extent open.
    if (const auto* n = std::get_if<int64_t>(&d))
      dim->set_dim_value(*n);
    else if (!std::get<std::string>(d).empty())
      dim->set_dim_param(std::get<std::string>(d));
  }
}

inline void attr_int(onnx::NodeProto& n, const std::string& name, int64_t v) {
  *n.add_attribute() = test_common::attr(name, v);
}
inline void attr_float(onnx::NodeProto& n, const std::string& name, float v) {
  *n.add_attribute() = test_common::attr(name, double{v});
}
inline void attr_string(onnx::NodeProto& n, const std::string& name, const std::string& v) {
  *n.add_attribute() = test_common::attr(name, v.c_str());
}
inline void attr_graph(onnx::NodeProto& n, const std::string& name, const onnx::GraphProto& g) {
  *n.add_attribute() = test_common::attr(name, g);
}

// Builds one graph (the model's, or a sub-graph through graph()).
class GraphBuilder {
 public:
  // Holds `g` without owning it, so the graph must outlive the builder.
  explicit GraphBuilder(onnx::GraphProto* g) : g_(g) {}

  // A typed input; no dims: shape left open.
  GraphBuilder& input(const std::string& name, DType dtype, std::initializer_list<Dim> dims) {
    const std::vector<Dim> d(dims);
    auto* v = g_->add_input();
    v->set_name(name);
    set_type(*v, dtype, &d);
    return *this;
  }
  GraphBuilder& input(const std::string& name, DType dtype) {
    auto* v = g_->add_input();
    v->set_name(name);
    set_type(*v, dtype, nullptr);
    return *this;
  }
  // Sets the name alone, leaving the output's type and shape open.
  GraphBuilder& output(const std::string& name) {
    g_->add_output()->set_name(name);
    return *this;
  }
  // An initializer holding `value`.
  GraphBuilder& init(const std::string& name, const Array& value) {
    *g_->add_initializer() = to_tensor_proto(value, name);
    return *this;
  }
  // An initializer with name, type and dims but no data (its data are held apart).
  GraphBuilder& init_held_apart(const std::string& name, DType dtype, const Shape& dims) {
    auto* t = g_->add_initializer();
    t->set_name(name);
    t->set_data_type(to_onnx(dtype));
    for (int64_t d : dims) t->add_dims(d);
    return *this;
  }
  // Returns the new node rather than the builder, so that a caller can add attributes to it; this
  // ends a call chain.
  onnx::NodeProto& node(const std::string& op, std::initializer_list<std::string> inputs,
                        std::initializer_list<std::string> outputs, const std::string& name = "") {
    auto* n = g_->add_node();
    n->set_op_type(op);
    // The node is already added when the count is read, and the count spans all ops: an unnamed
    // Conv then an unnamed Relu become Conv_1 and Relu_2.
    n->set_name(name.empty() ? op + "_" + std::to_string(g_->node_size()) : name);
    for (const auto& i : inputs) n->add_input(i);
    for (const auto& o : outputs) n->add_output(o);
    return *n;
  }
  onnx::GraphProto& graph() { return *g_; }

 private:
  onnx::GraphProto* g_;
};

// The base's pointer refers to the graph inside this object's own `model`, so keep the builder in
// place while adding to it.
struct ModelBuilder : GraphBuilder {
  onnx::ModelProto model;
  explicit ModelBuilder(int opset = 17) : GraphBuilder(nullptr) {
    model.set_ir_version(8);
    auto* o = model.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
    model.mutable_graph()->set_name("g");
    // The base is constructed before `model` exists, hence the null pointer above; only here, with
    // the member alive, can the base be pointed at its graph.
    static_cast<GraphBuilder&>(*this) = GraphBuilder(model.mutable_graph());
  }
};

inline Array floats(std::vector<float> v, Shape s) { return Array::from_vector(v, std::move(s)); }

}  // namespace vexa::session::testing

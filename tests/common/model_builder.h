// Builds small ONNX models in tests: the model's graph or any sub-graph, typed by ONNX element
// code or DType, with fixed, symbolic or open dimensions.
//
//   ModelBuilder b(17);
//   b.input("x", {"N", 3}).init("w", w, false).output("y");
//   b.node("Mul", {"x", "w"}, {"y"}, "mul", {attr("axis", 1)});
//   onnx::GraphProto body;
//   GraphBuilder(&body).input("i", {}, DType::int64).output("o").node("Identity", {"i"}, {"o"});
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include "lists.h"
#include "onnx_build.h"
#include "support/array.h"
#include "support/dim.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

inline constexpr int32_t kF = onnx::TensorProto::FLOAT;
inline constexpr int32_t kI32 = onnx::TensorProto::INT32;
inline constexpr int32_t kI64 = onnx::TensorProto::INT64;
inline constexpr int32_t kBool = onnx::TensorProto::BOOL;
// A value declared by name only: no element type, no shape.
inline constexpr int32_t kUntyped = onnx::TensorProto::UNDEFINED;

// An element type: an ONNX element code or a DType.
struct Elem {
  Elem(int32_t onnx_code) : code(onnx_code) {}
  Elem(DType dtype) : code(to_onnx(dtype)) {}
  int32_t code;
};
template <class T>
concept ElemLike = std::convertible_to<T, int32_t> || std::same_as<T, DType>;

// A declared shape: `{}` a scalar, `{2, "N", std::nullopt}` fixed, symbolic and open
// dimensions, `std::nullopt` no shape at all.
class Dims {
 public:
  Dims() : dims_(DimList{}) {}
  Dims(std::nullopt_t) {}
  Dims(std::initializer_list<Dim> dims) : dims_(DimList(dims)) {}
  Dims(const std::vector<int64_t>& dims) : dims_(DimList(dims.begin(), dims.end())) {}
  // Templates, so that a braced pair of iterators reads as the integer list above.
  template <class L>
  requires std::same_as<L, DimList> Dims(const L& dims) : dims_(dims) {}
  template <class O>
  requires std::same_as<O, std::optional<std::vector<int64_t>>> Dims(const O& dims) {
    if (dims) dims_ = DimList(dims->begin(), dims->end());
  }
  const std::optional<DimList>& list() const { return dims_; }

 private:
  std::optional<DimList> dims_;
};

inline onnx::ValueInfoProto vinfo(const std::string& name, const Dims& dims, Elem elem = kF) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  if (elem.code == kUntyped && !dims.list()) return vi;
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem.code);
  if (!dims.list()) return vi;
  auto* s = tt->mutable_shape();
  for (const Dim& d : *dims.list()) {
    auto* dim = s->add_dim();
    if (d.has_value())
      dim->set_dim_value(d.value());
    else if (d.is_symbol() && !d.symbol().empty())
      dim->set_dim_param(d.symbol());
  }
  return vi;
}

// Float array 0, 1, 2, ... of the given shape.
inline Array iota(Shape shape, DType dtype = DType::float32) {
  Array a(DType::float64, std::move(shape));
  double v = 0;
  for (double& x : a.mutable_values<double>()) x = v++;
  return a.astype(dtype);
}

// Float32 array of the values, with the given shape (1-D by default).
inline Array floats(const std::vector<float>& v, Shape shape) { return Array::from_vector(v, std::move(shape)); }
inline Array floats(const std::vector<float>& v) { return Array::from_vector(v); }
inline Array int64s(const std::vector<int64_t>& v) { return Array::from_vector(v); }
// Float32 array of seeded values, uniform in [lo, hi).
inline Array random_array(Shape shape, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Array a(DType::float32, std::move(shape));
  for (float& v : a.mutable_values<float>()) v = d(gen);
  return a;
}

// The graph edits shared by the model builder and the sub-graph builder; `Self` gives graph().
template <class Self>
class GraphEdits {
 public:
  Self& input(const std::string& name, const Dims& dims, Elem elem = kF) {
    *g().add_input() = vinfo(name, dims, elem);
    return self();
  }
  // An input of that element type with no shape.
  template <ElemLike E>
  Self& input(const std::string& name, E elem) {
    return input(name, std::nullopt, Elem(elem));
  }
  // A float output with no shape unless given; kUntyped declares the name alone.
  Self& output(const std::string& name, const Dims& dims = std::nullopt, Elem elem = kF) {
    *g().add_output() = vinfo(name, dims, elem);
    return self();
  }
  template <ElemLike E>
  Self& output(const std::string& name, E elem) {
    return output(name, std::nullopt, Elem(elem));
  }
  Self& value_info(const std::string& name, const Dims& dims, Elem elem = kF) {
    *g().add_value_info() = vinfo(name, dims, elem);
    return self();
  }
  // An initializer (raw data by default), declared as a graph input as well unless told.
  Self& init(const std::string& name, const Array& a, bool as_input = true,
             TensorStorage storage = TensorStorage::raw) {
    *g().add_initializer() = to_tensor_proto(a, name, storage);
    if (as_input) *g().add_input() = vinfo(name, std::vector<int64_t>(a.shape().begin(), a.shape().end()), a.dtype());
    return self();
  }
  // An initializer with name, type and dims but no data (its data are held apart).
  Self& init_held_apart(const std::string& name, DType dtype, const Shape& dims) {
    auto* t = g().add_initializer();
    t->set_name(name);
    t->set_data_type(to_onnx(dtype));
    for (int64_t d : dims) t->add_dims(d);
    return self();
  }
  Self& node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out,
             const std::string& name = "", std::vector<onnx::AttributeProto> attrs = {}) {
    *g().add_node() = make_node(op, std::move(in), std::move(out), name, std::move(attrs));
    return self();
  }
  Self& node(const onnx::NodeProto& n) {
    *g().add_node() = n;
    return self();
  }
  // A Constant node (named after its output) holding `value` as its tensor.
  Self& constant(const std::string& out, const Array& value) {
    onnx::AttributeProto a;
    a.set_name("value");
    a.set_type(onnx::AttributeProto::TENSOR);
    *a.mutable_t() = to_tensor_proto(value, "");
    return node("Constant", {}, {out}, out, {a});
  }
  // The node added last (to set its domain or edit it further).
  onnx::NodeProto& last() { return *g().mutable_node()->rbegin(); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  onnx::GraphProto& g() { return self().graph(); }
};

// Builds into a graph held elsewhere: a sub-graph attribute's body, a branch.
class GraphBuilder : public GraphEdits<GraphBuilder> {
 public:
  explicit GraphBuilder(onnx::GraphProto* g, const std::string& name = "") : g_(g) {
    if (!name.empty()) g_->set_name(name);
  }
  onnx::GraphProto& graph() { return *g_; }

 private:
  onnx::GraphProto* g_;
};

class ModelBuilder : public GraphEdits<ModelBuilder> {
 public:
  explicit ModelBuilder(int64_t opset = 13) {
    model.set_ir_version(8);
    auto* o = model.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
    model.mutable_graph()->set_name("g");
  }
  onnx::GraphProto& graph() { return *model.mutable_graph(); }
  onnx::ModelProto build() const { return model; }
  // With ONNX shape inference run over it, as the optimiser receives models.
  onnx::ModelProto build_inferred() const {
    onnx::ModelProto m = model;
    onnx::shape_inference::InferShapes(m);
    return m;
  }
  // The model as an intermediate graph.
  std::unique_ptr<IRGraph> ir(IRGraphOptions opts = {}) const { return std::make_unique<IRGraph>(model, opts); }

  onnx::ModelProto model;
};

// Names of the nodes of a graph's node list, in order.
template <class G>
std::vector<std::string> node_names(const G& graph_or_list) {
  std::vector<std::string> out;
  for (const auto& n : graph_or_list) out.push_back(n.name());
  return out;
}

// The node of `ir` named `name`.
// The op types of the graph's node list, in order.
inline Names op_types(const IRGraph& ir) {
  Names out;
  for (const auto& n : ir.node()) out.push_back(n.op_type());
  return out;
}
// The node's input names, empty ones included.
inline Names inputs_of(const onnx::NodeProto& n) { return {n.input().begin(), n.input().end()}; }

// The node named `name`; none when the graph has no such node.
inline const onnx::NodeProto* find_node(const IRGraph& ir, std::string_view name) {
  for (const auto& n : ir.node())
    if (n.name() == name) return &n;
  return nullptr;
}
inline onnx::NodeProto* find_node(IRGraph& ir, std::string_view name) {
  return const_cast<onnx::NodeProto*>(find_node(std::as_const(ir), name));
}
// The node named `name`; throws when there is none.
inline const onnx::NodeProto& node_of(const IRGraph& ir, const std::string& name) {
  if (const onnx::NodeProto* n = find_node(ir, name)) return *n;
  throw std::runtime_error("no node " + name);
}
inline onnx::NodeProto& node_of(IRGraph& ir, const std::string& name) {
  return const_cast<onnx::NodeProto&>(node_of(std::as_const(ir), name));
}

// The names of the nodes that read an operand, in the operand's reader order.
inline std::vector<std::string> reader_names(const Operand& op) {
  std::vector<std::string> out;
  for (const auto* c : op.outputs) out.push_back(c->name());
  return out;
}

}  // namespace vexa::test

// Builds small ONNX models in tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "onnx_build.h"
#include "support/array.h"
#include "support/tensor_proto.h"

namespace vexa::test {

inline constexpr int32_t kF = onnx::TensorProto::FLOAT;
inline constexpr int32_t kI64 = onnx::TensorProto::INT64;

inline onnx::ValueInfoProto vinfo(const std::string& name, std::optional<std::vector<int64_t>> dims,
                                  int32_t elem = kF) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* tt = vi.mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem);
  if (dims) {
    auto* s = tt->mutable_shape();
    for (int64_t d : *dims) s->add_dim()->set_dim_value(d);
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

class ModelBuilder {
 public:
  explicit ModelBuilder(int64_t opset = 13) {
    model.set_ir_version(8);
    auto* o = model.add_opset_import();
    o->set_domain("");
    o->set_version(opset);
    model.mutable_graph()->set_name("g");
  }
  ModelBuilder& input(const std::string& name, std::optional<std::vector<int64_t>> dims, int32_t elem = kF) {
    *graph().add_input() = vinfo(name, std::move(dims), elem);
    return *this;
  }
  ModelBuilder& output(const std::string& name, std::optional<std::vector<int64_t>> dims = std::nullopt,
                       int32_t elem = kF) {
    *graph().add_output() = vinfo(name, std::move(dims), elem);
    return *this;
  }
  ModelBuilder& value_info(const std::string& name, std::optional<std::vector<int64_t>> dims, int32_t elem = kF) {
    *graph().add_value_info() = vinfo(name, std::move(dims), elem);
    return *this;
  }
  // An initializer (raw data by default), declared as a graph input as well unless told.
  ModelBuilder& init(const std::string& name, const Array& a, bool as_input = true,
                     TensorStorage storage = TensorStorage::raw) {
    *graph().add_initializer() = to_tensor_proto(a, name, storage);
    if (as_input) {
      std::vector<int64_t> dims(a.shape().begin(), a.shape().end());
      *graph().add_input() = vinfo(name, dims, to_onnx(a.dtype()));
    }
    return *this;
  }
  ModelBuilder& node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out,
                     const std::string& name = "", std::vector<onnx::AttributeProto> attrs = {}) {
    *graph().add_node() = make_node(op, std::move(in), std::move(out), name, std::move(attrs));
    return *this;
  }
  onnx::GraphProto& graph() { return *model.mutable_graph(); }
  onnx::ModelProto build() const { return model; }

  onnx::ModelProto model;
};

// Names of the nodes of a graph's node list, in order.
template <class G>
std::vector<std::string> node_names(const G& graph_or_list) {
  std::vector<std::string> out;
  for (const auto& n : graph_or_list) out.push_back(n.name());
  return out;
}

}  // namespace vexa::test

// Helpers of the editor's tests: records and maps as Python prints them, models written to
// and edited in a private folder, and runs through the evaluator.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/model_builder.h"
#include "evaluator/session.h"
#include "support/files.h"
#include "support/onnx_node.h"
#include "support/value.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/onnx_patcher/internal.h"
#include "vexa/onnx_patcher/onnx_patcher.h"

namespace vexa::test {

using onnx_patcher::CharAssign;
using onnx_patcher::ShapeList;
using onnx_patcher::ShapeMapping;
using onnx_patcher::Transfrom_op_params_tuple;

inline std::string assign_text(const CharAssign& ca) {
  Map m;
  for (const auto& [k, v] : ca) m.insert_or_assign(k, onnx_patcher::detail::size_value(v));
  return repr(Value(std::move(m)));
}

inline std::string mapping_text(const ShapeMapping& sm) {
  Map m;
  for (const auto& [k, v] : sm) m.insert_or_assign(k, Value(v));
  return repr(Value(std::move(m)));
}

// shape_1, shape_1_mapping, perm, shape_2, shape_2_mapping and final_shape, blank-separated.
inline std::string params_text(const Transfrom_op_params_tuple& p) {
  using onnx_patcher::detail::list_text;
  return list_text(p.shape_1) + " " + mapping_text(p.shape_1_mapping) + " " + repr(p.perm) + " " +
         list_text(p.shape_2) + " " + mapping_text(p.shape_2_mapping) + " " + list_text(p.final_shape);
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

inline void write_model(const std::string& path, const onnx::ModelProto& m) {
  std::string bytes;
  m.SerializeToString(&bytes);
  write_file_atomic(path, bytes);
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// The model's outputs for `feed`, through the evaluator.
inline std::vector<Array> run_model(const onnx::ModelProto& m, const session::Feed& feed) {
  return session::Evaluator(m).run(feed);
}

// The declared shape of a graph input or output.
inline DimList declared(const onnx::ValueInfoProto& vi) {
  DimList out;
  for (const auto& d : vi.type().tensor_type().shape().dim())
    out.push_back(d.has_dim_value() ? Dim(d.dim_value()) : Dim(d.dim_param()));
  return out;
}
inline const onnx::ValueInfoProto& graph_value(const onnx::ModelProto& m, const std::string& name) {
  for (const auto* list : {&m.graph().input(), &m.graph().output()})
    for (const auto& vi : *list)
      if (vi.name() == name) return vi;
  throw std::runtime_error("no graph input or output " + name);
}

// "op:name>outputs" of every node, in order.
inline std::vector<std::string> node_list(const onnx::ModelProto& m) {
  std::vector<std::string> out;
  for (const auto& n : m.graph().node()) {
    std::string s = n.op_type() + ":" + n.name() + ">";
    for (int i = 0; i < n.output_size(); ++i) s += (i ? "," : "") + n.output(i);
    out.push_back(s);
  }
  return out;
}
inline std::vector<std::string> initializer_names(const onnx::ModelProto& m) {
  std::vector<std::string> out;
  for (const auto& t : m.graph().initializer()) out.push_back(t.name());
  return out;
}

// A rank-12 shape with a run-time size at position 1 and a mapping that lists the group of
// position 10 first: a text search for "1" in the positions would take that group.
struct WideMapping {
  Shape sizes{1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1};
  ShapeList shape;
  ShapeMapping mapping{{"10", "10"}};
  WideMapping() : shape(sizes.begin(), sizes.end()) {
    shape[1] = Dim("S");
    for (int i = 0; i < 12; ++i)
      if (i != 10) mapping.insert_or_assign(std::to_string(i), std::to_string(i));
  }
};

// x (dims) * w -> y (dims), w of the shape of x with a batch of 1: every position of x
// meets its own weight.
inline onnx::ModelProto mul_model(const Dims& dims, uint32_t seed = 7) {
  Shape w_shape;
  for (const Dim& d : *dims.list()) w_shape.push_back(d.has_value() ? d.value() : 1);
  w_shape[0] = 1;
  return ModelBuilder(13)
      .input("x", dims)
      .init("w", random_array(w_shape, seed, -2, 2), false)
      .node("Mul", {"x", "w"}, {"y"}, "mul")
      .output("y", dims)
      .build();
}

}  // namespace vexa::test

// Pieces the editor's files share: values as Python prints them, the nodes and constants of
// planned insertions, and the dataset conversion behind the entry.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/value.h"
#include "vexa/onnx_patcher/onnx_patcher.h"

namespace vexa::onnx_patcher::detail {

// A size as a Python value (an int or a str).
Value size_value(const Dim& d);
// str() of a size: the integer in decimal, a text bare.
std::string size_str(const Dim& d);
// repr() of a shape list ("[1, 'N']") and of it as a tuple ("(1, 'N')", "(3,)").
std::string list_text(const ShapeList& shape);
std::string tuple_text(const ShapeList& shape);
std::string tuple_text(const Shape& shape);

// Python's str.split(sep): every separator splits, empty pieces stay.
std::vector<std::string> split_keep(std::string_view s, char sep);

// The decimal numbers of a mapping key or value ("1,2"); anything else raises.
std::vector<int64_t> axis_numbers(std::string_view text, std::string_view what);

// The group of a shape mapping that makes position `idx` of `shape`: the first entry whose
// target positions hold it (compared as numbers), its source axes, and the product of the
// sizes at its other target positions. Raises when no entry names the position or another
// position of the entry lies beyond `shape` or has no fixed size.
struct MappingGroup {
  std::vector<int64_t> src_axes;
  int64_t others = 1;
  bool has_others = false;
};
MappingGroup group_of(const ShapeList& shape, const ShapeMapping& shape_mapping, size_t idx);

// Nodes and constants that an insertion adds: the nodes go to consecutive positions in this
// order, each constant to the head of the initializer list in turn (so the constants end up
// there in reverse order).
struct Plan {
  std::vector<onnx::NodeProto> nodes;
  std::vector<onnx::TensorProto> initializers;
  void append(Plan&& other);
};

Plan plan_reshape(const std::string& reshape_in, const std::string& reshape_out, const ShapeList& shape,
                  const ShapeMapping& shape_mapping);
void commit(onnx::ModelProto& model, Plan&& plan, int64_t order_index);

// Every tensor name the model holds at any graph level: graph inputs, value infos,
// initializers and the names nodes read and write (a graph output is named by its writer).
std::unordered_set<std::string> model_names(const onnx::ModelProto& model);
// The tensor names the plan makes, `made` first; `kept` (the name an output chain writes
// back) is left out. Raises on a name made twice.
std::vector<std::string> plan_names(const Plan& plan, const std::vector<std::string>& made, const std::string& kept);
// Raises naming the first of `names` that `taken` holds.
void refuse_taken(const std::vector<std::string>& names, const std::unordered_set<std::string>& taken,
                  const std::string& tensor);
// `base`, or the first of `base` + "_1", "_2", ... that `taken` does not hold.
std::string free_name(const std::string& base, const std::unordered_set<std::string>& taken);
// Gives every tensor the plan makes but `kept` a name that `taken` does not hold (a free name
// made from its own), each use in the plan following (a node named like its output too),
// and adds the names to `taken`.
void free_plan_names(Plan& plan, std::unordered_set<std::string>& taken, const std::vector<std::string>& kept);

// The chain that applies a record at its input or output, with the names it makes; its
// boundary is none when the tensor is neither or the record needs no operator.
enum class Boundary { none, input, output };
Boundary boundary_of(const onnx::ModelProto& model, const std::string& tensor);
struct ChainPlan {
  Boundary boundary = Boundary::none;
  Plan plan;
  std::vector<std::string> names;  // tensor names the chain makes, the renamed tensor's among them
  std::string replace_name;        // the renamed tensor: "<tensor>_oxedit" or a free name made from it
};
// The chain of `info` (boundary none when it needs no operator), its names free of `taken`
// (the names of the model and of the chains planned before it); raises before any change
// on an output that no node writes.
ChainPlan plan_chain(const onnx::ModelProto& model, const Transform_info_tuple& info,
                     const std::unordered_set<std::string>& taken);

// What the dataset conversion gets from the entry.
struct DatasetJob {
  std::string export_path;
  std::string dataset;
  std::vector<std::string> src_input_list;
  const OrderedMap<std::string, Transform_info_tuple>* parsed = nullptr;
  const OrderedMap<std::string, ShapeList>* shape_dict = nullptr;
  std::source_location where;  // the entry's call, named by the warnings and errors
};
void convert_dataset(const DatasetJob& job);

}  // namespace vexa::onnx_patcher::detail

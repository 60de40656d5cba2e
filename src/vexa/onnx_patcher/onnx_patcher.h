// The ONNX input/output editor: transform equations such as "n,c,h,w->n,h,w,c" change the
// layout of a model's graph inputs and outputs through Reshape and Transpose nodes inserted at
// the boundary, and a dataset list is re-laid to match the edited inputs.
//
//   onnx_edit("m.onnx", "out/m_nhwc.onnx", {{"images", "n,c,h,w->n,h,w,c"}}, {}, "data/list.txt");
//
// Equations: "->" once; each side lists one group per dimension, separated by ","; a group is
// one letter (one dimension), several letters (a dimension split into them on the source side,
// merged from them on the target side) or "1" (a unit dimension); the source side may end with
// an assignment list such as [b=2,d=4] that fixes letters' sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/dim.h"
#include "support/ordered_map.h"

namespace vexa::onnx_patcher {

// A shape list: per dimension an integer size, or a text for a size known only when the
// model runs (a letter, a merged group such as "ab", a ratio such as "bc/2", a model's
// dimension name). Entries are never none.
using ShapeList = DimList;
// Symbol (a letter, or a source group) to its size: an integer, or a text when it is not
// fixed. Filled by the parser from the assignment list and completed by the shape check.
using CharAssign = OrderedMap<std::string, Dim>;
// Source axes of a Reshape ("1,2") to the target positions made from them ("1"), in order.
using ShapeMapping = OrderedMap<std::string, std::string>;
// Tensor name to transform equation.
using TransformMap = OrderedMap<std::string, std::string>;
// The dimension groups of one side of an equation, in order.
using SymbolList = std::vector<std::string>;

// The Reshape, Transpose and Reshape that carry a tensor from one layout to another, and the
// resulting shape. A step that is not needed is an empty list (and an empty mapping).
struct Transfrom_op_params_tuple {
  ShapeList shape_1;             // first Reshape: merged groups split, "1" groups dropped
  ShapeMapping shape_1_mapping;  // base group index -> positions of its letters
  std::vector<int64_t> perm;     // Transpose, with the meaning of ONNX's `perm`
  ShapeList shape_2;             // second Reshape: letters merged, "1" groups inserted
  ShapeMapping shape_2_mapping;  // consecutive letter positions -> new group index
  ShapeList final_shape;         // the tensor's shape in the new layout; always filled
  friend bool operator==(const Transfrom_op_params_tuple&, const Transfrom_op_params_tuple&) = default;
};

// One checked transform of one graph input or output.
struct Transform_info_tuple {
  std::string tensor;
  std::string equation;  // as the user gave it
  SymbolList src;        // groups of the layout the model has
  SymbolList target;     // groups of the new layout, without the assignment list
  CharAssign char_assign;
  Transfrom_op_params_tuple backward_params;  // new layout -> the model's layout
  Transfrom_op_params_tuple forward_params;   // the model's layout -> new layout
};

struct ParsedTransform {
  SymbolList src_symbol_list;
  SymbolList target_symbol_list;
  CharAssign char_assign_dict;  // the assignment list's letters with their integer sizes
};

// Parses and checks one equation; the first failed check raises its message.
ParsedTransform parse_transform(std::string_view transform_equantion);

// Binds the source groups to the tensor's dimensions (integer sizes or dimension names) by
// adding entries to `char_assign_dict`, inferring the one open letter of a split group.
// Returns false, binding nothing and saying nothing, when the two lists differ in length,
// true when every position was processed. Contradicting sizes raise.
bool check_symbol_with_shape(const SymbolList& symbol, const ShapeList& shape, CharAssign& char_assign_dict);

// Raises when a group of `symbol` holds more than one letter whose size is not an integer
// (a missing entry counts as such; the text "1" does not); returns 0 otherwise.
int check_symbol_dyn_valid(const SymbolList& symbol, const CharAssign& char_assign_dict);

// The operator parameters from layout `base_symbol` to layout `new_symbol`. With
// `allow_multi_unsign`, a base group with several letters of unknown size is accepted.
Transfrom_op_params_tuple get_transfrom_op_params(const SymbolList& base_symbol, const SymbolList& new_symbol,
                                                  const CharAssign& char_assign_dict, bool allow_multi_unsign = false);

// Node positions are list insertion indices: the new nodes take `order_index` and the nodes
// from there move back; past the end appends, a negative index counts from the end.

// Inserts an unnamed Transpose `tp_in` -> `tp_out`; returns 1.
int64_t insert_tp(onnx::ModelProto& model, const std::string& tp_in, const std::string& tp_out,
                  const std::vector<int64_t>& perm, int64_t order_index = 0);

// Inserts the nodes that reshape `reshape_in` into `reshape_out` with target `shape`, the
// Reshape last: one Reshape with a constant shape when every entry is an integer, else the
// shape computed when the model runs from the sizes of `reshape_in` as `shape_mapping`
// relates them. Constants go to the head of the initializer list. Returns the number of
// nodes inserted. A name it would make that the model already holds is refused first.
int64_t insert_reshape(onnx::ModelProto& model, const std::string& reshape_in, const std::string& reshape_out,
                       const ShapeList& shape, const ShapeMapping& shape_mapping, int64_t order_index = 0);

// Applies one record: the graph input (backward steps behind it) or output (forward steps in
// front of it) takes the new shape, the model's nodes keep the old layout under the name
// tensor + "_oxedit". Logs the record first. Everything is checked before the model changes.
onnx::ModelProto& insert_ops_for_input_output(onnx::ModelProto& model, const Transform_info_tuple& transform_info);

// Logs, as one info message, the record's new shape, the model's shape and the steps that
// the insertion adds.
void show_transform_log(const Transform_info_tuple& transform_info, const onnx::ModelProto& model);
// The text that show_transform_log logs.
std::string transform_log_text(const Transform_info_tuple& transform_info, const onnx::ModelProto& model);

// `data` reshaped to `shape`, its text entries worked out from the sizes of `data` through
// `shape_mapping`; none, after a warning, when such a size does not divide out.
std::optional<Array> dynamic_reshape(const Array& data, const ShapeList& shape, const ShapeMapping& shape_mapping);

// The editor's entry: edits the model at `model` by the equations of both maps (whether a
// name is an input or an output follows from the model), writes it to `export_path` and,
// with a dataset list, writes a dataset in the new input layout beside it ("dataset_for_"
// + the exported file's stem, folder and ".txt" list). Returns -1 when no transform is
// given (nothing is read or written), else 0. Every refusal raises ValueError; the model
// file is written only when every record applied and the result passes the ONNX checker.
int onnx_edit(const std::string& model, const std::string& export_path, const TransformMap& inputs_transform = {},
              const TransformMap& outputs_transform = {}, const std::optional<std::string>& dataset = std::nullopt);

}  // namespace vexa::onnx_patcher

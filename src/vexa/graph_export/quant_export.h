// The quantisation table written into the ONNX model handed to the compiler: one
// TensorAnnotation per record with its parameter tensors "<tensor>_quant_<key>" (graph
// inputs and initializers at once), readable annotation text in the nodes' doc strings,
// and the border clean-ups that run first. The one reader of this format is
// vexa/quant_annotation/annotation_reader.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// ---- doc-string headings --------------------------------------------------------------

// "<name>: ", the formal ONNX name of input (`is_input`) or output position `idx` of
// `op_type` (matched exactly; BatchNormalization only at opsets 12 and 15); "X: ", "X3: ",
// "Y: ", "Y1: " for a position the table does not name.
std::string get_io_type(std::string_view op_type, bool is_input, int64_t idx, int64_t opset);

// ---- entries and parameter tensors ----------------------------------------------------

// What one export collects over all records: the parameter tensors' value infos and
// initializers (the i-th of each name the same tensor) and their arrays by name.
struct QuantParamTensors {
  std::vector<onnx::ValueInfoProto> iinfos;
  std::vector<onnx::TensorProto> ivalues;
  OrderedMap<std::string, Array> tquant_map;
  // The names a parameter tensor must not take: the graph's tensor names (the parameter
  // tensors made are added).
  std::unordered_set<std::string> taken;
};

onnx::StringStringEntryProto _make_ssentry(std::string_view key, std::string_view value);

// The entry (key, "<name>_quant_<key>", or with "_1", "_2", ... appended where that name is
// taken or made already) of one list-valued record field, its tensor built
// from `tensor` (a number, a list nested to equal lengths, or an array; float64 narrowed
// to float32, int64 to int32, an empty list float32 [0]) and appended to `params`. A value
// that forms no regular numeric array throws ValueError naming the tensor and the key,
// `params` unchanged.
onnx::StringStringEntryProto _make_quant_ssentry(std::string_view name, std::string_view key, const Value& tensor,
                                                 QuantParamTensors& params);

// The annotation of one record: dtype, qmethod (derived and stored into the record when
// absent), qcoeff, min, max, scale, zero_point, ori_min and ori_max when both are non-empty
// for a record with both dtype and scale; shapes whenever present. The requantisation keys
// go into the doc-string text only. Tensors are created in the order scale, zero_point, min,
// max, ori_min, ori_max, shapes.
onnx::TensorAnnotation quant_annotation_of(const std::string& name, QuantRecord& rec, QuantParamTensors& params);

// Appends the parameter tensors to the graph's inputs and initializers, then the
// annotations to its quantization_annotation list.
void attach_quant_annotations(onnx::GraphProto& graph, const QuantParamTensors& params,
                              const std::vector<onnx::TensorAnnotation>& annotations);

// ---- annotation text ------------------------------------------------------------------

// "<tensor> {\n", one "--> key: value\n" per entry (parameter arrays shortened to their
// first and last element, float32 with seven decimals), one line per requantisation key
// the record holds (a text as it is, a list shortened with seven decimals), "}\n". The record
// of the annotated tensor must be in `quant_tab`.
std::string _annotation_to_string(const onnx::TensorAnnotation& annotation,
                                  const OrderedMap<std::string, Array>& tquant_map, const QuantTab& quant_tab);

// ---- the writer -----------------------------------------------------------------------

struct AddQuantOptions {
  bool rm_dtypecast = true;  // _remove_dtypecast first
  bool rm_reshape = false;   // then _remove_reshape
  bool adjust_float = true;  // float16 model inputs, per-layer float constants
  bool is_qcoeff = false;    // constants replaced by their quantised codes first
};

// Writes `quant_tab` into the graph's model in place: border clean-ups, float adjustment,
// coefficients, one annotation per record in table order with its parameter tensors, and
// the annotation text appended to every node's doc string. The graph's tables are not
// re-derived; records gain the derived qmethod and the float adjustment.
void add_quant_to_ir(IRGraph& ir, QuantTab& quant_tab, const AddQuantOptions& options = {});

// ---- border clean-ups -----------------------------------------------------------------

// Removes a uxDtypeCast right behind a graph input or right in front of a graph output
// whose outer dtype is neither int8 nor int16, moving the inner tensor's record to the
// border tensor; one warning per removal, one rebuild at the end. A conversion whose record
// to move or whose producer is missing, whose input is itself a graph output or was
// renamed by an earlier removal of the call, stays.
void _remove_dtypecast(IRGraph& ir, QuantTab& quant_tab);
void _remove_dtypecast(IRGraph& ir);

// The conversions _remove_dtypecast removes, found on the graph as it stands: each with the
// border tensor and the tensor on its other side (whose record moves to the border), the
// inputs' in input order, then the outputs' in output order. The simulator reads the
// outputs' to give what the device model gives there.
struct BorderCast {
  const onnx::NodeProto* cast = nullptr;
  std::string border, inner;
};
struct BorderCasts {
  std::vector<BorderCast> inputs, outputs;
};
BorderCasts border_dtype_casts(const IRGraph& ir, const QuantTab& quant_tab);

// Removes a Reshape whose data input is a graph input read by it alone, or whose output is
// a graph output nothing reads; the border tensor takes the shape from the other side and
// the record of the vanished tensor. A Reshape stays when the border tensor is not its data
// input, or when removing it would leave a graph output without a producer.
void _remove_reshape(IRGraph& ir, QuantTab& quant_tab);
void _remove_reshape(IRGraph& ir);

// Removes the Relu and Clip nodes whose int8 or int16 input and output records are equal
// and whose input range starts at 0 or above, deleting the record of the vanished tensor.
// The graph is rebuilt after each removal, so chains of such activations stay connected;
// an activation fed by a constant stays.
void _remove_invalid_node(IRGraph& ir, QuantTab& quant_tab);
void _remove_invalid_node(IRGraph& ir);

}  // namespace vexa

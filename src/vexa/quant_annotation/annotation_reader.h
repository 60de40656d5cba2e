// The one reader of the quantisation annotations of an ONNX model: the
// graph's `quantization_annotation` entries and the parameter tensors they name, read back
// into quantisation records. Everything that consumes annotated models (the compiler, the
// ONNX optimisation call, the runtime) reads them here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

// Entry keys whose value is a text.
inline constexpr std::string_view kAnnotationTextKeys[] = {qkey::dtype, qkey::qmethod, qkey::qcoeff, qkey::feed_dtype};
// Entry keys whose value names a parameter tensor, in the writer's entry order.
inline constexpr std::string_view kAnnotationTensorKeys[] = {
    qkey::min, qkey::max, qkey::scale, qkey::zero_point, qkey::ori_min, qkey::ori_max, qkey::shapes};
// The requantisation keys whose texts the node doc strings show in full (the annotations
// themselves carry none; their lists are shown shortened).
inline constexpr std::string_view kAnnotationQmodeTextKeys[] = {qkey::qmode, qkey::qmode_dtype, qkey::qmode_op_name};

// "<tensor>_quant_<key>": the parameter tensor that holds record key `key` of `tensor`.
std::string quant_param_name(std::string_view tensor, std::string_view key);

// A parameter tensor's array as the value of record key `key`: "shapes" the array itself,
// "zero_point" a list of ints, every other key a list of floats (elements in row-major order).
Value quant_param_value(std::string_view key, const Array& a);

// One record per annotation, in annotation order, keyed by the annotated tensor's name:
// "name" (the tensor's name) first; "dtype", "qmethod", "qcoeff", "feed_dtype" as texts; "min", "max",
// "scale", "ori_min", "ori_max" as lists of floats and "zero_point" as a list of ints (the
// parameter tensor flattened); "shapes" as the array itself; and the texts of "qmode",
// "qmode_dtype" and "qmode_op_name" where the doc strings of the nodes that read or write the
// tensor show them (the last block shown). Keys the writer did not write are absent; unknown
// entry keys are ignored. An entry that names no initializer of the graph, or a parameter tensor
// that cannot be decoded, throws ValueError naming the tensor and the key.
QuantTab read_quant_annotations(const onnx::ModelProto& model);

// True for the integer dtypes of quantisation records ("int4" ... "uint16").
bool is_integer_qdtype(std::string_view dtype);

// What a compiler refuses in records read back: an integer-typed record without one of
// "scale", "zero_point", "min" and "max", or whose lengths of these differ (also "ori_min"
// and "ori_max" when present). One message per record at fault, in table order.
std::vector<std::string> check_quant_records(const QuantTab& tab);

}  // namespace vexa

// The import of a model's ONNX quantisation annotations into records of the system's own
// form (the entry of the ONNX optimisation call): the value tensors that the annotations
// name are read and removed from the graph, the taken annotation entries leave it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

struct AnnotationImport {
  // Tensor name -> record, in the order the names first appear in the annotation list.
  QuantTab qat_inf;
  // A taken entry held "qcoeff" "1": its constant's integer codes were turned into floats.
  bool is_qcoeff = false;
};

// Reads every entry of the graph's quantization_annotation list: "scale", "zero_point", "min"
// and "max" name initializers (entries may share one; a name of no initializer is warned
// about and passed over), every other key is kept as text. An entry with both a scale and a
// zero point is taken (it must carry "dtype"). Then the NPU's dtype legalisation, min and max
// derived from scale and zero point for the integer dtypes, integer-coded constants turned
// into floats, the value tensors removed from the initializers and graph inputs (but those an
// entry left in the list names), the taken entries from the list, node doc strings emptied,
// the graph marked QAT and rebuilt. Fails when no entry is taken, for scale and zero-point
// lists of different lengths and for a scale or zero point given as a single number.
AnnotationImport import_quant_annotations(IRGraph& ir);

// The weight and activation dtypes of `qat_inf`: its records in order, each constant's dtype
// the weight value, each other record's the activation value, up to the first record after
// which both are set (a value left unset is none).
std::pair<std::optional<std::string>, std::optional<std::string>> weight_activation_dtypes(const IRGraph& ir,
                                                                                           const QuantTab& qat_inf);

}  // namespace vexa

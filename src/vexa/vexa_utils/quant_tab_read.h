// The quantisation table read back from a graph built from a quantisation-annotated model.
#pragma once

#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

class IRGraph;

// One record per tensor that a top-level node reads (except the shape of a Reshape, the
// bounds of a Clip and the pads of a Pad) and per graph output, in first-visit order:
// name, dtype and qmethod from the annotation ("" when absent), the qtype of
// `quantized_dtype`, and min, max, scale and zero_point as
// lists from the constants the annotation names for them, else "<name>_quant_min" and so
// on. A missing constant throws ValueError naming it.
QuantTab _parse_onnx_quant_tab(const IRGraph& ir, QuantizedDtype quantized_dtype);

}  // namespace vexa

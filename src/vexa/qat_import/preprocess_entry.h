// The input pre-processing insertion as the build calls it: the YUV block's body with the
// parameter arithmetic of qmath bound.
#pragma once

#include "support/value.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// Hands the three arguments, unchanged and in this order, to the body (see yuv_preprocess.h);
// edits `ir`, `quant_tab` and `inputs_meta` in place.
void insert_yuv_preprocess(IRGraph& ir, QuantTab& quant_tab, Map& inputs_meta);

}  // namespace vexa

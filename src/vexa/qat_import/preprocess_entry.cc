/*
 * Forwards to the four-argument overload of the same name, adding a YuvQuantMath built from three
 * qmath functions.
 */
#include "vexa/qat_import/preprocess_entry.h"

#include "vexa/graph_tools/yuv_preprocess.h"
#include "vexa/qmath/qmath.h"

namespace vexa {

void insert_yuv_preprocess(IRGraph& ir, QuantTab& quant_tab, Map& inputs_meta) {
  insert_yuv_preprocess(ir, quant_tab, inputs_meta, YuvQuantMath{get_const_min_max, cal_scale_zp, cal_bias});
}

}  // namespace vexa

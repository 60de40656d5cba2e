// The fake-quantisation steps the layer-wise run needs, until the quantisation arithmetic
// (qmath's fake_tensor, simu_symmetric and dequant_tensor) lands. These are thin
// adapters over what has landed (the record accessors, the dtype ranges and the kernel
// library's fake, fake_fp16, fake_bfp16 and fake_tfp32); when qmath's functions arrive,
// the using-declarations in layer_run.cc switch to them and this file goes.
#pragma once

#include <string_view>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/qmath/quant_tab.h"

namespace vexa {

class IRGraph;
class Session;

namespace interim {

// The tensor as the record's dtype represents it: float16/bfloat16/tfloat32 rounding, or
// for int4/8/16/32 quantisation with the record's scale and zero point (one value, or one
// per channel: axis 1 of activations, axis 0 of constants, axis 1 of ConvTranspose
// weights), clipping and de-quantisation, in float32. No record: the tensor itself.
// Requantisation keys and the DUMP_Q dump are qmath's and not applied here.
Array fake_tensor(const Array& tensor, const QuantRecord* par, const onnx::NodeProto* node = nullptr,
                  const IRGraph* ir = nullptr, bool can_dump = false);

// Re-quantisation of a symmetric layer input: the tensor itself unless the record's qmode
// is "symmetric" for the session's first node, which this adapter refuses (ValueError).
Array simu_symmetric(const Array& q_tensor, const IRGraph& ir, const QuantRecord* par, const Session& sess);

// Stored integer codes to float: (values - zero point) * scale; "uint8" codes are moved
// into the int8 range first.
Array dequant_tensor(const Array& q_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                     std::string_view ori_dtype);

}  // namespace interim
}  // namespace vexa

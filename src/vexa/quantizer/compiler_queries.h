// What the quantiser asks of the compiler library. The compiler bridge implements it; the
// engine hands the bridge's to each quantiser it makes.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/array.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

class CompilerQueries {
 public:
  virtual ~CompilerQueries() = default;
  // The library's sparse answer for a convolution weight of element type `dtype` on NPU
  // generation `npu_target` (above 0: it can run sparse).
  virtual int32_t sparse_conv_weight(std::string_view npu_target, QDtype dtype, const Array& weight,
                                     int64_t group) const = 0;
};

}  // namespace vexa

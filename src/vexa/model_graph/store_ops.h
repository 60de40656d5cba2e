// The operators whose constant inputs the graph holds apart in its weight store.
#pragma once

#include <string_view>

namespace vexa {

// Conv, MatMul, uxMatMul and Gemm: their constant inputs move into IRGraph's initializer_dat.
inline bool stores_weights_of(std::string_view op_type) {
  return op_type == "Conv" || op_type == "MatMul" || op_type == "uxMatMul" || op_type == "Gemm";
}

}  // namespace vexa

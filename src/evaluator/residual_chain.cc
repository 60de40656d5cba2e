/*
 * Runs the chain in place over short blocks, so each block passes through all its steps before the
 * next is loaded.
 */
#include "evaluator/residual_chain.h"

#include <algorithm>

#include "evaluator/parallel.h"

namespace vexa::session {

namespace {

constexpr int64_t kBlock = 2048;  // 8 KB: in the first-level cache from the first step to the last

}  // namespace

void ResidualChain::apply(const Array& y, const float* residual, int64_t begin, int64_t n) const {
  for (int64_t b0 = begin, end = begin + n; b0 < end; b0 += kBlock) {
    const int64_t m = std::min(kBlock, end - b0);
    Array run(DType::float32, Shape{m}, y.buffer(), y.offset() + static_cast<size_t>(b0) * sizeof(float));
    if (conv_step) conv_step(run);
    float* p = run.mutable_data<float>();
    // Indexed from the start of the value, like b0: callers pass the whole residual, not a pointer
    // to `begin`.
    const float* r = residual + b0;
    for (int64_t i = 0; i < m; ++i) p[i] = p[i] + r[i];
    if (add_step) add_step(run);
    if (relu) {
      // -0.0 also passes the test and becomes +0.0.
      for (int64_t i = 0; i < m; ++i) p[i] = p[i] <= 0.0f ? 0.0f : p[i];  // NaN stays
      if (relu_step) relu_step(run);
    }
  }
}

void ResidualChain::apply_all(const Array& y, const float* residual) const {
  // Rounded up: 5000 values make 3 blocks, the last of 904.
  const int64_t blocks = (y.size() + kBlock - 1) / kBlock;
  parallel_for(blocks, 1, [&](int64_t b0, int64_t b1) {
    const int64_t begin = b0 * kBlock;
    apply(y, residual, begin, std::min(y.size(), b1 * kBlock) - begin);
  });
}

}  // namespace vexa::session

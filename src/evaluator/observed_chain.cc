#include "evaluator/observed_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/error.h"
#include "support/thread_pool.h"

namespace vexa::session {

PlainIndex::PlainIndex(const Shape& shape, bool held_channels_last)
    : channels_last(held_channels_last && shape.size() >= 2) {
  const int64_t total = shape_size(shape);
  if (!channels_last) return;
  channels = shape.back();
  per_image = total / std::max<int64_t>(shape.front(), 1);
  inner = per_image / std::max<int64_t>(channels, 1);
}

void find_block_zero(BlockExtremes& b, const float* p, int64_t m, int64_t begin, const PlainIndex& plain) {
  if (b.e.nan || (b.e.min != 0 && b.e.max != 0)) return;
  for (int64_t i = 0; i < m; ++i)
    if (p[i] == 0 && (b.zero_at < 0 || plain(begin + i) < b.zero_at)) {
      b.zero_at = plain(begin + i);
      b.zero = p[i];
      if (!plain.channels_last) break;  // plain: the block's first zero in memory
    }
}

BlockExtremes block_extremes(const float* p, int64_t m, int64_t begin, const PlainIndex& plain) {
  BlockExtremes b;
  b.e = float_extremes(p, m);
  find_block_zero(b, p, m, begin, plain);
  return b;
}

Extremes fold_block_extremes(std::span<const BlockExtremes> blocks, size_t first, size_t stride) {
  float l = blocks[first].e.min, h = blocks[first].e.max;
  bool nan = false;
  const BlockExtremes* zero = nullptr;
  for (size_t i = first; i < blocks.size(); i += stride) {
    const BlockExtremes& b = blocks[i];
    nan |= b.e.nan;
    l = b.e.min < l ? b.e.min : l;
    h = b.e.max > h ? b.e.max : h;
    if (b.zero_at >= 0 && (!zero || b.zero_at < zero->zero_at)) zero = &b;
  }
  Extremes e{nan ? std::nan("") : static_cast<double>(l), nan ? std::nan("") : static_cast<double>(h)};
  if (!nan && zero && (l == 0 || h == 0)) {
    if (l == 0) e.min = zero->zero;
    if (h == 0) e.max = zero->zero;
  }
  return e;
}

namespace {

// out[i] = op(a[i], b[i]) over one block, a single value spread where `sa` or `sb` is 0 (each
// in its own loop, so that the compiler keeps it in a register). The loops of the steps stay
// apart, so that no two steps' roundings merge.
template <class F>
void map2(const float* a, bool sa, const float* b, bool sb, float* out, int64_t m, F f) {
  if (sa && sb) {
    for (int64_t i = 0; i < m; ++i) out[i] = f(a[i], b[i]);
  } else if (sa) {
    const float y = *b;
    for (int64_t i = 0; i < m; ++i) out[i] = f(a[i], y);
  } else {
    const float x = *a;
    for (int64_t i = 0; i < m; ++i) out[i] = f(x, b[i]);
  }
}

void apply(ChainOp op, const float* a, bool sa, const float* b, bool sb, float* out, int64_t m) {
  switch (op) {
    case ChainOp::add: map2(a, sa, b, sb, out, m, [](float x, float y) { return x + y; }); return;
    case ChainOp::sub: map2(a, sa, b, sb, out, m, [](float x, float y) { return x - y; }); return;
    case ChainOp::mul: map2(a, sa, b, sb, out, m, [](float x, float y) { return x * y; }); return;
    case ChainOp::div: map2(a, sa, b, sb, out, m, [](float x, float y) { return x / y; }); return;
    case ChainOp::erf:
      for (int64_t i = 0; i < m; ++i) out[i] = std::erf(a[i]);
      return;
  }
}

}  // namespace

std::vector<Extremes> run_chain(std::span<const ChainStep> steps, std::span<const float* const> observed,
                                const Shape& shape, bool channels_last, float* out) {
  const int64_t total = shape_size(shape);
  if (steps.empty() || total == 0) fail("a chain of element-wise steps needs steps and elements");
  const int64_t cols = shape.empty() ? 1 : shape.back();
  const PlainIndex plain(shape, channels_last);
  constexpr int64_t kBlock = 1024;  // 4 KB a step: every step's block stays in the first-level cache
  const int64_t n_blocks = (total + kBlock - 1) / kBlock;
  const size_t n_steps = steps.size(), per_block = n_steps + observed.size();
  // Work per element, for the grain: an erf costs about twenty simple operations.
  int64_t cost = 0;
  for (const ChainStep& s : steps) cost += s.op == ChainOp::erf ? 20 : 1;
  std::vector<BlockExtremes> blocks(static_cast<size_t>(n_blocks) * per_block);
  parallel_for(n_blocks, grain_for(kBlock * cost, 16384), [&](int64_t b0, int64_t b1) {
    // Each step's block, and a row operand spread over a block.
    std::vector<float> scratch(static_cast<size_t>((n_steps + 2) * kBlock));
    float* const spread[2] = {scratch.data() + n_steps * kBlock, scratch.data() + (n_steps + 1) * kBlock};
    for (int64_t blk = b0; blk < b1; ++blk) {
      const int64_t begin = blk * kBlock, m = std::min(kBlock, total - begin);
      BlockExtremes* be = blocks.data() + static_cast<size_t>(blk) * per_block;
      for (size_t o = 0; o < observed.size(); ++o) be[n_steps + o] = block_extremes(observed[o] + begin, m, begin, plain);
      for (size_t k = 0; k < n_steps; ++k) {
        const ChainStep& s = steps[k];
        const auto operand = [&](const ChainOperand& x, int side) -> const float* {
          switch (x.kind) {
            case ChainOperand::earlier: return scratch.data() + static_cast<size_t>(x.step) * kBlock;
            case ChainOperand::full: return x.data + begin;
            case ChainOperand::scalar: return &x.value;
            case ChainOperand::row:
              for (int64_t i = 0; i < m;) {
                const int64_t c = (begin + i) % cols, n = std::min(m - i, cols - c);
                std::memcpy(spread[side] + i, x.data + c, static_cast<size_t>(n) * sizeof(float));
                i += n;
              }
              return spread[side];
          }
          return nullptr;
        };
        const float* a = operand(s.a, 0);
        const float* b = s.op == ChainOp::erf ? a : operand(s.b, 1);
        // The last step writes out (element by element: each place is read before it is
        // written, where `out` is an operand's storage).
        float* y = k + 1 == n_steps ? out + begin : scratch.data() + k * kBlock;
        apply(s.op, a, s.a.kind != ChainOperand::scalar, b, s.b.kind != ChainOperand::scalar, y, m);
        be[k] = block_extremes(y, m, begin, plain);
      }
    }
  });
  std::vector<Extremes> result;
  result.reserve(per_block);
  for (size_t k = 0; k < per_block; ++k) result.push_back(fold_block_extremes(blocks, k, per_block));
  return result;
}

}  // namespace vexa::session

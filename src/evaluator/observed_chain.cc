#include "evaluator/observed_chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/error.h"
#include "support/thread_pool.h"
#include "support/vec_math.h"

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

// The eight-lane values pass only inside inlined code: their ABI does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"
namespace {

using vmath::f32x8;

// A binary step's operation, on floats or on lanes.
template <ChainOp op, class T>
[[gnu::always_inline]] inline T binary(T x, T y) {
  if constexpr (op == ChainOp::add) return x + y;
  if constexpr (op == ChainOp::sub) return x - y;
  if constexpr (op == ChainOp::mul) return x * y;
  if constexpr (op == ChainOp::div) return x / y;
}

// An operand of one block: its elements, or one value spread over the block.
struct Elements {
  const float* p;
  [[gnu::always_inline]] float at(int64_t i) const { return p[i]; }
  [[gnu::always_inline]] f32x8 lanes(int64_t i) const { return vmath::load_f32x8(p + i); }
};
struct Spread {
  float v;
  [[gnu::always_inline]] float at(int64_t) const { return v; }
  [[gnu::always_inline]] f32x8 lanes(int64_t) const { return vmath::splat(v); }
};

// out[i] = op(a[i], b[i]) over the m elements of one block and the extremes of out in the
// same pass, as extremes_of takes them (each lane keeps the first of equal values; only a
// zero extreme's sign may differ, which find_block_zero takes from the block). One
// operation a loop: no two steps' roundings merge. out may be an operand's storage: each
// place is read before it is written.
template <ChainOp op, class A, class B>
[[gnu::always_inline]] inline FloatExtremes map2_extremes(A a, B b, float* out, int64_t m) {
  FloatExtremes e;
  e.min = e.max = binary<op>(a.at(0), b.at(0));
  int64_t i = 0;
  if (m >= 16) {
    f32x8 l[2] = {vmath::splat(e.min), vmath::splat(e.min)}, h[2] = {l[0], l[0]};
    vmath::i32x8 nan{};
    for (; i + 16 <= m; i += 16)
      for (int k = 0; k < 2; ++k) {
        const f32x8 v = binary<op>(a.lanes(i + 8 * k), b.lanes(i + 8 * k));
        vmath::store_f32x8(out + i + 8 * k, v);
        nan |= v != v;
        l[k] = v < l[k] ? v : l[k];
        h[k] = v > h[k] ? v : h[k];
      }
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 8; ++j) {
        e.min = l[k][j] < e.min ? l[k][j] : e.min;
        e.max = h[k][j] > e.max ? h[k][j] : e.max;
        e.nan |= nan[j] != 0;
      }
  }
  for (; i < m; ++i) {
    const float v = binary<op>(a.at(i), b.at(i));
    out[i] = v;
    e.nan |= v != v;
    e.min = v < e.min ? v : e.min;
    e.max = v > e.max ? v : e.max;
  }
  return e;
}

// The same over pointers, a single value spread where `sa` or `sb` is false.
template <ChainOp op>
[[gnu::always_inline]] inline FloatExtremes map2_extremes(const float* a, bool sa, const float* b, bool sb, float* out,
                                                          int64_t m) {
  if (sa && sb) return map2_extremes<op>(Elements{a}, Elements{b}, out, m);
  if (sa) return map2_extremes<op>(Elements{a}, Spread{*b}, out, m);
  return map2_extremes<op>(Spread{*a}, Elements{b}, out, m);
}

VEXA_AVX2_CLONES
FloatExtremes apply(ChainOp op, const float* a, bool sa, const float* b, bool sb, float* out, int64_t m) {
  switch (op) {
    case ChainOp::add: return map2_extremes<ChainOp::add>(a, sa, b, sb, out, m);
    case ChainOp::sub: return map2_extremes<ChainOp::sub>(a, sa, b, sb, out, m);
    case ChainOp::mul: return map2_extremes<ChainOp::mul>(a, sa, b, sb, out, m);
    case ChainOp::div: return map2_extremes<ChainOp::div>(a, sa, b, sb, out, m);
    case ChainOp::erf:
      for (int64_t i = 0; i < m; ++i) out[i] = std::erf(a[i]);
      return float_extremes(out, m);
  }
  return {};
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
      for (size_t o = 0; o < observed.size(); ++o)
        be[n_steps + o] = block_extremes(observed[o] + begin, m, begin, plain);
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
        be[k] =
            BlockExtremes{apply(s.op, a, s.a.kind != ChainOperand::scalar, b, s.b.kind != ChainOperand::scalar, y, m)};
        find_block_zero(be[k], y, m, begin, plain);
      }
    }
  });
  std::vector<Extremes> result;
  result.reserve(per_block);
  for (size_t k = 0; k < per_block; ++k) result.push_back(fold_block_extremes(blocks, k, per_block));
  return result;
}

}  // namespace vexa::session

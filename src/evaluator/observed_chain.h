// The extremes an observed run takes while it makes values, block by block on the threads
// that make them: a chain of float32 element-wise nodes computed in one pass over each block
// (every step's values and extremes in a few kilobytes of scratch, only the last step's
// values written out), and the folding of per-block extremes into a value's extremes as
// min_max gives them (a zero extreme takes the sign of the first zero in plain order).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "support/array.h"
#include "support/array_math.h"

namespace vexa::session {

// The plain index of element i of a value held plain or channels-last ((N, D..., C)).
struct PlainIndex {
  int64_t channels = 1, per_image = 0, inner = 0;
  bool channels_last = false;
  PlainIndex(const Shape& shape, bool held_channels_last);
  int64_t operator()(int64_t i) const {
    if (!channels_last) return i;
    const int64_t img = i / per_image, r = i % per_image;
    return img * per_image + (r % channels) * inner + r / channels;
  }
};

// The extremes of one block of a value, with the plain index and the value of its first zero
// in plain order when an extreme is a zero.
struct BlockExtremes {
  FloatExtremes e;
  int64_t zero_at = -1;  // -1: none sought or found
  float zero = 0;
};

// The extremes of the m floats at p, elements [begin, begin + m) of the value.
BlockExtremes block_extremes(const float* p, int64_t m, int64_t begin, const PlainIndex& plain);
// `e` given (the block's extremes, taken already): the first zero sought when needed.
void find_block_zero(BlockExtremes& b, const float* p, int64_t m, int64_t begin, const PlainIndex& plain);

// The extremes of a value from those of its blocks (`stride` apart in `blocks`, from
// `first`): min_max's, a zero extreme of the sign of the first zero in plain order when the
// blocks sought their zeros (as folded otherwise).
Extremes fold_block_extremes(std::span<const BlockExtremes> blocks, size_t first, size_t stride);

// One step of a chain: out = op(a, b) (erf: op(a)), element by element as the node's kernel
// computes it in float32.
enum class ChainOp { add, sub, mul, div, erf };
struct ChainOperand {
  enum Kind { earlier, full, scalar, row } kind = full;
  int step = 0;                  // earlier: the values of that step
  const float* data = nullptr;   // full: the value's elements in the run's order; row: `cols` values
  float value = 0;               // scalar
};
struct ChainStep {
  ChainOp op = ChainOp::add;
  ChainOperand a, b;
};

// Runs the steps over the n elements of a value of `shape` held as `channels_last` says (row
// operands only for plain values: they repeat along the last axis), writing the last step's
// values to `out` (which may be the storage of a full operand). Gives the extremes of every
// step's values, then of each of `observed` (full operands' elements), in that order.
std::vector<Extremes> run_chain(std::span<const ChainStep> steps, std::span<const float* const> observed,
                                const Shape& shape, bool channels_last, float* out);

}  // namespace vexa::session

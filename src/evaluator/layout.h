// Channels-last values. Between the nodes that work in it (convolutions, pooling, the
// element-wise nodes fused into them), a spatial tensor of logical shape (N, C, D1, ..., Dk)
// may be held as (N, D1, ..., Dk, C): every pixel's channels side by side, so that a range of
// rows of one image is one contiguous block and the work splits by rows without copies.
#pragma once

#include <vector>

#include "evaluator/kernel.h"
#include "support/array.h"

namespace vexa::session {

// (N, C, D...) -> (N, D..., C) and back; rank 3 or more.
Array to_channels_last(const Array& plain);
Array from_channels_last(const Array& cl);
// from_channels_last of the contiguous values at `data`, of channels-last shape `cl`.
Array from_channels_last(DType dtype, const Shape& cl, const void* data);
// The same values written into `out`: writable, of the result's dtype and element count, its
// storage apart from the input's.
void to_channels_last(const Array& plain, Array& out);
void from_channels_last(const Array& cl, Array& out);
// Conversions either way made so far in the process (tests check that a run made none).
int64_t layout_conversions();
// Pixels [p0, p1) of one plain (C, S) float32 image of fewer than eight channels, written
// channels-last ((p1 - p0) x C) at `out`.
void pixels_to_channels_last(const float* image, int64_t c, int64_t s, int64_t p0, int64_t p1, float* out);

// The logical shape of a channels-last array.
Shape plain_shape_of_cl(const Shape& cl);

// Concat along the channel axis of channels-last inputs into a channels-last output, when
// the inputs are held so and the output's readers take it; false otherwise (the plain
// kernel then runs).
// A channel shuffle fused after it (Reshape, Transpose, Reshape) is written in the same pass.
bool concat_channels_last(KernelContext& ctx);

// A Slice of one channel range (step 1) of a channels-last input into a channels-last output
// (axes normalised), when the input is held so and the output's readers take it; false
// otherwise.
bool slice_channels_last(KernelContext& ctx, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
                         const std::vector<int64_t>& axes, const std::vector<int64_t>& steps);

}  // namespace vexa::session

// Grouped 2-D convolutions of eight input and eight output channels a group on channels-last
// images: each group's eight outputs are one vector. The kernel makes no buffer of its own.
#pragma once

#include <cstdint>

#include "evaluator/nn_activation.h"

namespace vexa::session::nn {

// Input (n, h, w, c) channels-last with c = 8 * groups, weights (c, 8, kh, kw) as ONNX stores
// them, output (n, oh, ow, c) channels-last; strides, dilations and paddings before each axis.
struct Grouped8Conv {
  int64_t n = 0, h = 0, w = 0, c = 0, oh = 0, ow = 0, kh = 0, kw = 0;
  int64_t sh = 1, sw = 1, dh = 1, dw = 1, pad_t = 0, pad_l = 0;
};

// Whether the kernel takes the shape: AVX2 with FMA, and (on eight-float vectors) the shapes
// it runs faster than oneDNN's grouped kernel.
bool grouped8_suits(const Grouped8Conv& g);

// The weights as the kernel reads them: per group and tap, per input channel its eight
// outputs side by side (c * 8 * kh * kw floats).
void pack_grouped8_weights(const Grouped8Conv& g, const float* w, float* out);
void unpack_grouped8_weights(const Grouped8Conv& g, const float* packed, float* w);

// y = act(bias + the sum over the taps inside the image, in kernel row, column, then input
// channel order; for kernels of three undilated columns at column stride 1 or 2 in kernel
// row, input channel, then column order); `bias` (c) is optional. Every output is the same
// whatever the thread count.
// Only where grouped8_suits().
void grouped8_conv(const Grouped8Conv& g, const float* x, const float* packed_w, const float* bias,
                   const Activation& act, float* y);

}  // namespace vexa::session::nn

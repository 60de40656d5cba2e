// Depthwise 2-D convolutions (each output channel reads its own input channel) on
// channels-last images, eight channels at a time. The kernel makes no buffer of its own, so
// a share of its rows on a pool worker allocates nothing there.
#pragma once

#include <cstdint>
#include <functional>

#include "evaluator/nn_activation.h"

namespace vexa::session::nn {

// Input (n, h, w, c) channels-last, weights (c, 1, kh, kw) as ONNX stores them, output
// (n, oh, ow, c) channels-last; strides, dilations and paddings before each axis.
struct DepthwiseConv {
  int64_t n = 0, h = 0, w = 0, c = 0, oh = 0, ow = 0, kh = 0, kw = 0;
  int64_t sh = 1, sw = 1, dh = 1, dw = 1, pad_t = 0, pad_l = 0;
  // Floats from one pixel to the next in x, y and the packed weights' taps when the kernel
  // works on a range of c of an image's channels (0: c itself).
  int64_t ld = 0;
};

// Whether the machine runs the kernel (AVX2 with FMA).
bool depthwise_available();

// The weights as the kernel reads them: tap-major, channels inner (kh * kw * c floats).
void pack_depthwise_weights(const DepthwiseConv& g, const float* w, float* out);
void unpack_depthwise_weights(const DepthwiseConv& g, const float* packed, float* w);

// Called with each run of finished output rows (its first value's index in y and its
// length), on the thread that made them, while they are in cache.
using RowsDone = std::function<void(int64_t begin, int64_t n)>;

// y = act(bias + the sum over the taps inside the image, in kernel row then column order);
// `bias` (c) is optional. Every output is the same whatever the thread count. On a machine
// with depthwise_available() only.
void depthwise_conv(const DepthwiseConv& g, const float* x, const float* packed_w, const float* bias,
                    const Activation& act, float* y, const RowsDone& done = {});

}  // namespace vexa::session::nn

// 1x1 convolutions over images of one pixel (a squeeze-and-excitation block's, after a global
// pooling): per image a product of the weights (m, c) and the image's c values. One pixel is
// the same values channels-last or plain, so the kernel reads and writes either form.
#pragma once

#include <cstdint>
#include <functional>

#include "evaluator/nn_activation.h"

namespace vexa::session::nn {

// n images of c channels to m channels.
struct PixelConv {
  int64_t n = 0, c = 0, m = 0;
};

// The activation of the outputs: `act`, or with `sigmoid` the Sigmoid kernel's value of each
// sum (sigmoid8) and `act` left unused.
struct PixelAct {
  Activation act;
  bool sigmoid = false;
};

// Whether the kernel takes the shape: AVX2 with FMA on eight-float vectors (the sixteen-float
// kernels keep it), and some channels.
bool pixel_conv_suits(const PixelConv& g);

// The weights (m, c) as the kernel reads them: per block of eight output channels, per input
// channel its eight weights side by side, the last block's missing channels zero
// (pixel_packed_floats(g) floats).
int64_t pixel_packed_floats(const PixelConv& g);
void pack_pixel_weights(const PixelConv& g, const float* w, float* out);
void unpack_pixel_weights(const PixelConv& g, const float* packed, float* w);

// y (n, m) = act(bias + w x) for x (n, c); `bias` (m) is optional. Each output is the sum of
// two partial sums, over the even and over the odd input channels in order, whatever the
// thread count. `done`, when given, is called with each run of outputs [begin, begin + n) of
// y once made, on the thread that made it. Only where pixel_conv_suits().
void pixel_conv(const PixelConv& g, const float* x, const float* packed_w, const float* bias, const PixelAct& act,
                float* y, const std::function<void(int64_t begin, int64_t n)>& done = {});

}  // namespace vexa::session::nn

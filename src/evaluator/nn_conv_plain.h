// Conv in float32 for few channels, on plain (N, C, H, W) or channels-last values alike: a
// one-node layer's convolution (plain input and output) runs without channels-last copies
// either way, and a whole graph's convolution of the same shape class gives the same values
// bit for bit, whatever the layouts around it.
#pragma once

#include <cstdint>

namespace vexa::session::nn {

// A 1-D (h = oh = kh = 1) or 2-D convolution: input (n, c, h, w), weights (m, c / group, kh,
// kw) as ONNX stores them, output (n, m, oh, ow); strides, dilations, paddings before each axis.
struct PlainConv {
  int64_t n = 0, c = 0, m = 0, group = 1, h = 1, w = 0, oh = 1, ow = 0, kh = 1, kw = 0;
  int64_t sh = 1, sw = 1, dh = 1, dw = 1, pad_t = 0, pad_l = 0;
};

// The activation a fused Relu, LeakyRelu, Clip or HardSigmoid node applies to the sum, as
// those nodes compute it: x > 0 ? x : 0; x < 0 ? alpha x : x; min(max(x, lo), hi) with NaN
// kept; max(0, min(1, alpha x + beta)) (hard_sigmoid8); or a fused SiLU (Sigmoid and Mul), x
// times the Sigmoid kernel's vector value.
struct PlainAct {
  enum Kind { kNone, kRelu, kLeakyRelu, kClip, kSilu, kHardSigmoid } kind = kNone;
  float alpha = 0.0f, lo = 0.0f, hi = 0.0f, beta = 0.0f;
};

// Whether the machine runs the kernel (AVX2 with FMA) and the shape is one it runs faster
// than the channels-last path with its conversions (measured by bench_layer_layout).
bool plain_conv_suits(const PlainConv& g);
// The same without the shape's class: the machine and the kernel's width alone (tests pin the
// kernel on any shape it runs).
bool plain_conv_runs(const PlainConv& g);

// y = act(conv(x, w) + bias); `bias` (m) is optional; x (y) is channels-last when x_cl (y_cl)
// is set. Every output is the sum, in input channel then kernel row then kernel column order,
// started from its bias, whatever the layouts and the thread split.
void plain_conv(const PlainConv& g, const float* x, bool x_cl, const float* w, const float* bias, const PlainAct& act,
                float* y, bool y_cl);

}  // namespace vexa::session::nn

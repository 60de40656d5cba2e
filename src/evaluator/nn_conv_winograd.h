// 3x3 stride-1 convolutions as Winograd F(2x2, 3x3) on channels-last images, and 1-D ones of
// three taps (any dilation) as Winograd F(4, 3) on channels-last rows.
#pragma once

#include <cstdint>
#include <functional>

#include "evaluator/nn_activation.h"

namespace vexa::session::nn {

// One image batch's geometry: input (n, h, w, c) channels-last, weights (m, c, 3, 3) as
// ONNX stores them, output (n, oh, ow, m) channels-last, paddings before each axis.
struct WinogradConv {
  int64_t n = 0, h = 0, w = 0, c = 0, m = 0, oh = 0, ow = 0, pad_t = 0, pad_l = 0;
};

// The activation applied after the bias and the sum (no GELU).
using WinogradAct = Activation;

// Whether the machine runs the kernel (AVX2 with FMA) and the work suits it: enough input
// channels and 2x2 output tiles, and the transformed weights or inputs of every tile within
// the bytes the kernel makes whole. The shape and the vector width decide, never the thread
// count: the kernel rounds otherwise than the direct ones. Images of fewer tiles than output
// channels run by panels of output channels.
bool winograd_suits(const WinogradConv& g);

// How a run over tile blocks shares the work out: tiles per block, and output-channel panels
// (of 16) per pass of the products over a block, so that every thread's block buffers fit the
// kernel's scratch aim where blocks of 12 tiles allow (values do not depend on either).
struct WinogradBlocking {
  int64_t block = 0, panels = 0;
};
WinogradBlocking winograd_blocking(const WinogradConv& g, int64_t threads);

// Whether every weight is finite and of magnitude below 1e15 (see winograd_conv).
bool winograd_weights_in_range(const WinogradConv& g, const float* w);

// y = act(conv(x, w) + bias + sum); `bias` (m) and `sum` (y's shape, may be y itself) are
// optional. Returns false, with y untouched, on a machine without AVX2 and when x or w holds
// a value of magnitude 1e15 or more, a NaN or an infinity: the transforms would spread it to
// neighbouring outputs or overflow where the direct sum does not. `weights_checked` says w
// is known to be in range (constant weights are checked once); `kept_u`, when given, holds
// w transformed by winograd_transform_weights, for a shape that keeps them.
// Floats of the transformed weights a node may keep for its runs (a shape whose runs use
// them whole), 0 when its runs transform them in parts.
int64_t winograd_kept_weights_floats(const WinogradConv& g);
// Those transformed weights, made from w (that many floats at u).
void winograd_transform_weights(const WinogradConv& g, const float* w, float* u);

// `done`, when given, is called on each run [begin, begin + n) of y's floats once its values
// are final, every value in exactly one run: by blocks of tiles as each is finished (while in
// cache), or over the whole output after the loop where the panels run apart.
using WinogradDone = std::function<void(int64_t begin, int64_t n)>;
bool winograd_conv(const WinogradConv& g, const float* x, const float* w, const float* bias, const float* sum,
                   const WinogradAct& act, float* y, bool weights_checked = false, const float* kept_u = nullptr,
                   const WinogradDone& done = {});

// One batch of rows: input (n, w, c) channels-last, weights (m, c, 3) as ONNX stores them,
// output (n, ow, m) channels-last; the taps `dilation` apart, `pad_l` zeros before each row
// (and as many after as ow asks for).
struct Winograd1dConv {
  int64_t n = 0, w = 0, c = 0, m = 0, ow = 0, dilation = 1, pad_l = 0;
};

// Whether the machine runs the kernel (AVX2 with FMA) and the work suits it: enough input
// channels and tiles (four outputs `dilation` apart each), the tiles' outputs not many more
// than the rows', and the transformed weights or inputs of every tile within the bytes the
// kernel makes whole. The shape and the vector width decide, never the thread count.
bool winograd1d_suits(const Winograd1dConv& g);

// Whether every weight of W (m, c, 3) is finite and of magnitude below 1e15 (see
// winograd1d_conv).
bool winograd1d_weights_in_range(const Winograd1dConv& g, const float* w);

// The weights in the kernel's layout: per panel of 16 output channels and per input channel,
// the three taps of the 16 side by side (channels past m zero), winograd1d_packed_floats(g)
// floats; and back to W (exactly).
int64_t winograd1d_packed_floats(const Winograd1dConv& g);
void winograd1d_pack_weights(const Winograd1dConv& g, const float* w, float* packed);
void winograd1d_unpack_weights(const Winograd1dConv& g, const float* packed, float* w);

// y = act(conv(x, w) + bias + sum), as winograd_conv, with the weights `wp` packed: `bias` and
// `sum` optional, false with y untouched without AVX2 or where x or the weights hold a value
// out of range (`weights_checked`: they are known to be in range), `done` on each run of
// final values (by blocks of tiles, or over the whole output where the panels run apart).
// Every output is the same sum whatever the thread count.
bool winograd1d_conv(const Winograd1dConv& g, const float* x, const float* wp, const float* bias, const float* sum,
                     const WinogradAct& act, float* y, bool weights_checked = false, const WinogradDone& done = {});

}  // namespace vexa::session::nn

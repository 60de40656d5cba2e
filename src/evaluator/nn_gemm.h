// Float products on an AVX2/FMA register kernel whose right operand is packed once:
//   y[r][j] = act(sum_p a[r][p] * b[p][j] + bias[j] + sum_scale * sum[r][j])
// the products added to the bias and the sum, or (sum_last) the sum to the bias and products.
// The left operand is a matrix read in place, or the patches of a channels-last image
// (convolution as a product), gathered block by block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "evaluator/fusion.h"
#include "evaluator/kernel.h"
#include "evaluator/nn_activation.h"
#include "support/array.h"

namespace vexa::session::nn {

// Whether the machine runs the kernel (AVX2 with FMA).
bool gemm_available();

// The right operand (k x n) in the kernel's layout: per block of `kc` rows, per panel of 16
// columns, the block's rows of 16 floats side by side (columns past n are zero). A kept form
// holds its elements in fewer bytes where they give back the very floats: as steps (uint8
// `data`, element c standing for float(c + base) * step, as fake quantisation to eight bits
// per tensor leaves weights), else as halves (float16 `data`); the kernels widen them as they
// read them, so the products are the floats' own.
// The most rows of an inner block.
inline constexpr int64_t kPackedMaxKc = 256;

struct PackedMatrix {
  int64_t k = 0, n = 0, kc = 0;
  Array data;
  float step = 0.0f;  // of steps
  int32_t base = 0;
  bool halves() const { return data.dtype() == DType::float16; }
  bool steps() const { return data.dtype() == DType::uint8; }
};

// B with element (p, j) at b[p * row_stride + j * col_stride], and the same made back.
// `kept` for a form that outlives the current run (a constant's), held as halves where its
// values allow; a computed operand's is packed for the call alone, in floats, from the run's
// own storage.
PackedMatrix pack_matrix(const float* b, int64_t k, int64_t n, int64_t row_stride, int64_t col_stride,
                         bool kept = true);
void unpack_matrix(const PackedMatrix& packed, float* b, int64_t row_stride, int64_t col_stride);

// Constant input i packed once for its node (nullptr when it is no constant). The node's
// kernel keeps the packed form and the evaluator may drop the plain array, which `unpack`
// makes again on demand. A non-empty `form` names what `pack` makes: readers of the same
// constant that pack it under the same name share one packed form.
struct PackedConstant {
  const void* key = nullptr;
  PackedMatrix b;
};
std::shared_ptr<const PackedConstant> packed_constant(KernelContext& ctx, size_t i,
                                                      const std::function<PackedMatrix(const Array&)>& pack,
                                                      const std::function<void(const PackedMatrix&, Array&)>& unpack,
                                                      std::string_view form = {});

// Convolution weights (m, c, taps) as ONNX stores them, packed (kept) as the (taps * c) x m
// matrix whose row t * c + ci is tap t of input channel ci: the order of a channels-last patch.
PackedMatrix pack_conv_weights(const float* w, int64_t m, int64_t c, int64_t taps);
void unpack_conv_weights(const PackedMatrix& packed, int64_t c, int64_t taps, float* w);
// The same weights as one packed (kept) c x m matrix per tap, element (ci, j) of tap t being
// w[(j * c + ci) * taps + t], all in the form that holds the whole weight; and back.
std::vector<PackedMatrix> pack_tap_weights(const float* w, int64_t m, int64_t c, int64_t taps);
void unpack_tap_weights(const std::vector<PackedMatrix>& packed, int64_t c, float* w);

// What is applied to each output on the way out.
struct GemmEpilogue {
  Activation act;
  const float* bias = nullptr;  // n values
  const float* sum = nullptr;   // rows `ld_sum` apart; may be y itself
  int64_t ld_sum = 0;
  float sum_scale = 1.0f;
  // The sum added last, to the finished products and bias (the values of an Add after the
  // product), instead of first; the sum may not be y itself then.
  bool sum_last = false;
  // Called with rows [r0, r0 + n) of y once they are made, on the thread that made them (or
  // their last part); gemm then gives true.
  std::function<void(int64_t r0, int64_t n)> rows_done;
};

// The fused steps' element-wise operations as one activation: none, or one Relu, LeakyRelu,
// Clip, GELU, HardSwish, SiLU or HardSigmoid; false when they are anything else.
bool set_activation(const ChainPostOps& chain, Activation& a);

// c (rows x 16 count, rows `ldc` apart) = a (rows x kc, rows `lda` apart) x `count` panels
// (each kc rows of 16, one after another), for kernels that lay out panels of their own; on a
// machine with gemm_available() only.
// The panels panel_product() takes in one sweep of the rows (2 with AVX-512, else 1).
int64_t panels_per_call();
void panel_product(const float* a, int64_t lda, int64_t rows, const float* panels, int64_t count, int64_t kc, float* c,
                   int64_t ldc);

// A channels-last image (n, h, w, c) read as the matrix of its patches: row q is output
// pixel q of (n, oh, ow), column t * c + ci the input under tap t = ky * kw + kx (zero in
// the padding). `skip_padding`: a register kernel's rows whose taps of an inner block all lie
// in the padding leave that block out (their products are zeros; only for finite weights,
// whose products with zero are zero): dilated kernels on small images read mostly padding.
struct Patches {
  const float* x = nullptr;
  int64_t n = 0, h = 0, w = 0, c = 0;
  int64_t kh = 0, kw = 0, stride_h = 1, stride_w = 1, dil_h = 1, dil_w = 1, pad_t = 0, pad_l = 0;
  int64_t oh = 0, ow = 0;
  bool skip_padding = false;
};

// The first `rows` patch rows whole, for every inner block of `b`'s packed form, into `left`
// as interleaved_panel_product() reads them: the block at k0 from k0 * rows_up on (rows_up
// `rows` rounded up to six), each kernel call's six rows interleaved; gathered on the pool in
// blocks of `row_block` rows (a multiple of six).
void gather_whole(const Patches& a, int64_t rows, int64_t row_block, const PackedMatrix& b, float* left);
// Whether patch rows [r0, r1) read the image, not only its padding, under a tap of columns
// [k0, k1).
bool patches_read_image(const Patches& a, int64_t r0, int64_t r1, int64_t k0, int64_t k1);
// c (rows x 16, rows `ldc` apart) = a x panel, or c += a x panel with `add`: `a` the rows
// gather_whole() lays out for kc columns, `panel` kc rows of 16. The `ahead_lines` cache
// lines from `ahead` on are fetched into the second-level cache along the way. `modes`, where
// given, says per six rows instead: -1 left out, 0 c = a x panel, 1 c += a x panel.
void interleaved_panel_product(const float* a, int64_t rows, const float* panel, int64_t kc, float* c, int64_t ldc,
                               bool add, const float* ahead = nullptr, int64_t ahead_lines = 0,
                               const int8_t* modes = nullptr);
// The same with a panel of halves (a packed form's that halves() holds): `ahead` counts lines
// of that form.
void interleaved_panel_product(const float* a, int64_t rows, const float16_t* panel, int64_t kc, float* c,
                               int64_t ldc, bool add, const float16_t* ahead = nullptr, int64_t ahead_lines = 0,
                               const int8_t* modes = nullptr);
// Whether the packed form's elements are all finite.
bool packed_finite(const PackedMatrix& b);
// Elements [at, at + count) of a form of steps as floats, into `out`.
void widen_steps(const PackedMatrix& b, int64_t at, int64_t count, float* out);

// A left operand read transposed (element (i, p) at a[p * lda + i]) as the m rows of k
// floats the kernel reads, made on the pool.
Array transposed_rows(const float* a, int64_t lda, int64_t m, int64_t k);

// y (rows x b.n, rows `ldy` apart) = a x b with the epilogue, on the evaluator's pool. `a`
// has rows `lda` apart. True when e.rows_done is given: it was called on every row.
bool gemm(const float* a, int64_t lda, int64_t rows, const PackedMatrix& b, const GemmEpilogue& e, float* y,
          int64_t ldy);
bool gemm(const Patches& a, const PackedMatrix& b, const GemmEpilogue& e, float* y, int64_t ldy);

}  // namespace vexa::session::nn

// Binding of the numeric kernel library native_bridge: the array descriptor of an Array,
// the library opened once per process on first use, and its eleven kernels.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/nativeops/array_c.h"
#include "support/array.h"

namespace vexa {

// The element-type code of ArrayC for an element type (numpy's type numbers).
int32_t arrayc_dtype(DType dtype);

// A new descriptor of `arr` in place: extents, byte strides, size, type code and the
// address of the first element; nothing is copied. More than 20 axes, or an extent, size
// or stride beyond int32, throws ValueError. The array must outlive the native call.
std::unique_ptr<ArrayC> _c_arr(const Array& arr);

// The path of the opened kernel library; opens it first when needed.
const std::string& native_so_path();

// The kernels. Each opens the library on first use: a failed open (missing file, a
// missing entry point, an unsupported host) throws ValueError naming the path and the
// loader's message or the symbol, and is retried at the next call. Every kernel status is
// checked: a refusal throws ValueError naming the kernel.
namespace nativeops2 {

// Cosine similarity and mean squared error of two float arrays of one element count.
double cosine(const Array& u, const Array& v);
double mean_squared_error(const Array& u, const Array& v);
// Per channel (axis 1 of four-axis arrays, else axis 0), as float64.
Array mean_squared_error_channel(const Array& u, const Array& v);
// Quantise-dequantise: (clip(rint(x / s) + z, d_min, d_max) - z) * s in float32, with s
// and z broadcast against the float32 tensor.
Array fake(const Array& tensor, const Array& scale, const Array& zp, int64_t d_min, int64_t d_max);
// The values rounded through float16, bfloat16 or tfloat32, in the input's type.
Array fake_fp16(const Array& tensor);
Array fake_bfp16(const Array& tensor);
Array fake_tfp32(const Array& tensor);
// The same written over the tensor's own storage (it must be writable): every array that
// shares the storage sees the result.
void fake_in_place(Array& tensor, const Array& scale, const Array& zp, int64_t d_min, int64_t d_max);
// fake with one scale and zero point for every element.
Array fake(const Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max);
void fake_in_place(Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max);
// The same from `tensor` into `out`, a writable float32 array of its shape (or `tensor`).
void fake_into(const Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max, Array& out);
// The same on runs of the elements alone: for each [begin, end) of `runs` (offsets in plain
// order within the tensor), those elements of `tensor` into the same ones of `out`, a writable
// float32 array of its shape whose storage lies apart from it; the other elements of `out`
// stay. Each run is one call of the kernel on a descriptor of its own.
void fake_runs_into(const Array& tensor, float scale, float zp, int64_t d_min, int64_t d_max, Array& out,
                    std::span<const std::pair<int64_t, int64_t>> runs);
void fake_fp16_in_place(Array& tensor);
void fake_bfp16_in_place(Array& tensor);
void fake_tfp32_in_place(Array& tensor);
// The roundings from `tensor` into `out`, a writable array of its type and shape (or `tensor`).
void fake_fp16_into(const Array& tensor, Array& out);
void fake_bfp16_into(const Array& tensor, Array& out);
void fake_tfp32_into(const Array& tensor, Array& out);
// Within-channel LRN of an NCHW tensor: x / (bias + alpha / n * sum of squares in the
// local_size x local_size window)^beta, n = local_size^2, outside positions zero.
Array uxLRN(const Array& tensor, int64_t inWidth, int64_t inHeight, int64_t channels, int64_t batch_size, double alpha,
            double beta, double bias, int64_t local_size);
// The values one a line (replacing the file whole).
void savetxt(const std::string& path, const Array& tensor);

struct KlSearch {
  double min_kl;   // least divergence found
  int64_t min_id;  // index of the bin whose centre is the threshold
};
KlSearch calc_kl(const Array& distrib, int64_t target_bin);
// float32 [sum of the positive elements, sum of the negative ones].
Array sum_p_n(const Array& tensor);

}  // namespace nativeops2

}  // namespace vexa

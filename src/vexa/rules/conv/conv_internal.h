// What the conv module's rule files share of their own: padding and output reads, the
// arithmetic of folded constants, the sizes and types of generated weights, and the
// generated weights of the rules that re-express other operators as convolutions.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"
#include "vexa/rules/common/rules_common.h"

namespace vexa::rules::conv_detail {

// Input `idx` is given and computed at run time.
inline bool computed_input(const IRGraph& ir, const onnx::NodeProto& node, int idx) {
  return has_input(node, idx) && !ir.is_const(node.input(idx));
}

// The node's `auto_pad` ("NOTSET" when absent).
inline std::string auto_pad(const IRGraph& ir, const onnx::NodeProto& node) {
  return attr<std::string>(ir, node, "auto_pad").value_or("NOTSET");
}
// Explicit padding: `auto_pad` absent or "NOTSET".
inline bool explicit_pads(const IRGraph& ir, const onnx::NodeProto& node) { return auto_pad(ir, node) == "NOTSET"; }

// Output `idx` of the node is read or is a graph output.
inline bool output_used(const IRGraph& ir, const onnx::NodeProto& node, int idx) {
  return idx < node.output_size() && !node.output(idx).empty() && is_read(ir, node.output(idx));
}

// A scalar that does not widen `a` in arithmetic, as a Python float meets a numpy array:
// in a's float type, float64 for integer arrays.
inline Array scalar_like(double v, const Array& a) {
  const DType t = is_float_dtype(a.dtype()) ? a.dtype() : DType::float64;
  return Array::scalar(v).astype(t);
}

// `a` as one value per entry along axis `axis` of a rank-`rank` array (ones elsewhere).
inline Array along_axis(const Array& a, int64_t rank, int64_t axis) {
  Shape s(static_cast<size_t>(rank), 1);
  s[static_cast<size_t>(axis)] = a.size();
  return a.reshape(s);
}

// A SAME_UPPER or SAME_LOWER `auto_pad`: padding the node works out itself.
inline bool same_auto_pad(const IRGraph& ir, const onnx::NodeProto& node) {
  return auto_pad(ir, node).rfind("SAME", 0) == 0;
}

// Every entry is `v` (true for an empty list).
inline bool all_of_value(const Ints& list, int64_t v) {
  for (int64_t x : list)
    if (x != v) return false;
  return true;
}

// The element type of constants made for the data `name`: its floating type (float32 when
// the graph does not know it); none for integer data, which no Conv takes.
inline std::optional<DType> weight_type(const IRGraph& ir, std::string_view name) {
  const std::optional<DType> t = ir.get_dtype(name);
  if (!t) return DType::float32;
  if (is_float(t)) return t;
  return std::nullopt;
}

// The `kernel_shape` of a Conv or ConvTranspose: the attribute, else the spatial dimensions
// of its weight; none when neither is known (a weight dimension unknown).
inline std::optional<Ints> kernel_of(const IRGraph& ir, const onnx::NodeProto& node) {
  if (auto k = attr<Ints>(ir, node, "kernel_shape", false)) return k;
  const std::optional<Shape> w = node.input_size() > 1 ? known_dims(ir, node.input(1)) : std::nullopt;
  if (!w || w->size() < 3) return std::nullopt;
  return Ints(w->begin() + 2, w->end());
}

// The node's `group` (1 when absent).
inline int64_t group_of(const IRGraph& ir, const onnx::NodeProto& node) {
  return int_attr(ir, node, "group").value_or(1);
}

// The element count of a weight of these dimensions; none when one is not positive or the
// count passes `limit` (so nothing overflows on the way; the default bounds a generated
// weight at 64 Mi elements).
inline std::optional<int64_t> weight_elems(const std::vector<int64_t>& dims, int64_t limit = int64_t{1} << 26) {
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d < 1 || n > limit / d) return std::nullopt;
    n *= d;
  }
  return n;
}

// An array of `shape` in element type `dtype`, 1 at the flat positions `ones`, 0 elsewhere:
// the weight of a convolution that only moves values.
Array one_hot(DType dtype, const Shape& shape, const std::vector<int64_t>& ones);

// The transposed-convolution kernels that upsample by `factor` (rows x cols, float64):
// nearest keeps ones in the 2x2 block at rows and columns 1 and 2; bilinear is the outer
// product of w(i) = 1 - |i - c| / factor, c = factor - 1 for "asymmetric" (and any odd
// factor), factor - 0.5 for "half_pixel" and "pytorch_half_pixel". An even factor with
// another mode is an error: "Not support mode='...'!".
Array nearest_filter(int64_t rows, int64_t cols, int64_t factor, const std::string& mode);
Array bilinear_filter(int64_t rows, int64_t cols, int64_t factor, const std::string& mode);

// The greatest r with r^k <= n (n >= 0, k >= 1), in integers.
inline int64_t int_root(int64_t n, int k) {
  const auto pow_le = [&](int64_t r) {  // r^k <= n without overflow
    int64_t acc = 1;
    for (int i = 0; i < k; ++i) {
      if (r != 0 && acc > n / r) return false;
      acc *= r;
    }
    return acc <= n;
  };
  int64_t lo = 0, hi = 1;
  while (pow_le(hi)) hi *= 2;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (pow_le(mid) ? lo : hi) = mid;
  }
  return lo;
}

// 1 / n^(1/k): exact when n is a k-th power of an integer.
inline double inv_root(int64_t n, int k) {
  const int64_t r = int_root(n, k);
  int64_t rk = 1;
  for (int i = 0; i < k; ++i) rk *= r;
  if (rk == n) return 1.0 / static_cast<double>(r);
  return std::pow(1.0 / static_cast<double>(n), 1.0 / k);
}

}  // namespace vexa::rules::conv_detail

// The range step of one weight tensor: each output channel's interval from the input's
// interval, its positive and negative weight sums and its bias; then the erasure of the
// channels whose interval is a single value, folded into the bias.
#include <cmath>

#include "support/format.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/sparsifier/range_math.h"
#include "vexa/sparsifier/sparsifier.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Sum of scale * p[k * stride] in float32, pairwise as numpy sums (blocks of 8 partial
// sums up to 128 values, halves above).
float pairwise_sum(const float* p, int64_t n, float scale) {
  if (n < 8) {
    float r = 0.0f;
    for (int64_t k = 0; k < n; ++k) r += scale * p[k];
    return r;
  }
  if (n <= 128) {
    float r[8];
    for (int k = 0; k < 8; ++k) r[k] = scale * p[k];
    int64_t k = 8;
    for (; k < n - n % 8; k += 8)
      for (int q = 0; q < 8; ++q) r[q] += scale * p[k + q];
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; k < n; ++k) res += scale * p[k];
    return res;
  }
  int64_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(p, n2, scale) + pairwise_sum(p + n2, n - n2, scale);
}

bool all_zero(const float* p, int64_t n) {
  for (int64_t k = 0; k < n; ++k)
    if (!(p[k] == 0.0f)) return false;
  return true;
}

// 0 for a zero weight sum, so that an unbounded input times no weight adds nothing.
double term(double s, double x) { return s == 0 ? 0.0 : s * x; }

}  // namespace

ChannelFlags _range_channel(Array& weight, Array& bias, const ChannelRange& i_range, const ChannelRange& o_range,
                            bool depth, bool has_pads, const std::optional<std::string>& name, bool disable_in_update) {
  if (weight.dtype() != DType::float32 || bias.dtype() != DType::float32 || weight.ndim() == 0)
    fail("The weight step takes a float32 weight of one or more axes and a float32 bias, not {} {} and {}!",
         weight.dtype(), weight.shape(), bias.dtype());
  ChannelFlags f;
  const int64_t rows = weight.dim(0);
  if (rows == 0) return f;
  RangeSide& i_min = i_range->min;
  RangeSide& i_max = i_range->max;
  RangeSide& o_min = o_range->min;
  RangeSide& o_max = o_range->max;
  if (bias.size() < rows || static_cast<int64_t>(o_min.size()) < rows || static_cast<int64_t>(o_max.size()) < rows)
    fail("The weight step of {} has {} output channels, but a bias of {} and output bounds of {} values!",
         name.value_or("None"), rows, bias.size(), o_min.size());
  if (i_min.empty() || i_max.size() != i_min.size())
    fail("The weight step of {} has input bounds of {} and {} values!", name.value_or("None"), i_min.size(),
         i_max.size());
  const int64_t row_len = weight.size() / rows;
  // A read-only weight is copied at its first write.
  const float* r_all = weight.data<float>();
  float* w_all = nullptr;
  const auto writable = [&] {
    if (!w_all) {
      if (weight.readonly()) weight = weight.copy();
      w_all = weight.mutable_data<float>();
      r_all = w_all;
    }
    return w_all;
  };
  float* b = bias.mutable_data<float>();

  // Without depth every output channel reads the whole input.
  float all_min = i_min[0], all_max = i_max[0];
  for (size_t c = 1; c < i_min.size(); ++c) {
    all_min = np_min(all_min, i_min[c]);
    all_max = np_max(all_max, i_max[c]);
  }
  const int64_t mult = depth ? rows / static_cast<int64_t>(i_min.size()) : 1;
  if (mult == 0)
    fail("The depthwise weight of {} has {} rows for {} input channels!", name.value_or("None"), rows, i_min.size());

  for (int64_t i = 0; i < rows; ++i) {
    const size_t j = depth ? static_cast<size_t>(i / mult) : 0;
    if (j >= i_min.size()) fail("The depthwise weight of {} reads no input channel {}!", name.value_or("None"), j);
    const float i_min_ = depth ? i_min[j] : all_min;
    const float i_max_ = depth ? i_max[j] : all_max;
    if (i_min_ > i_max_)
      VEXALog::e(fmt::format("{} {}: i_min_ {} > i_max_ {} !", name.value_or("None"), i, float32_repr(i_min_),
                             float32_repr(i_max_)));
    const float* w = r_all + i * row_len;
    // Rows are whole runs of a C-contiguous weight: the kernel library sums them (in double
    // precision, rounded to float32).
    const Array sums = nativeops2::sum_p_n(
        Array(DType::float32, {row_len}, weight.buffer(), weight.offset() + static_cast<size_t>(i * row_len) * 4));
    const double w_sum_p = sums.data<float>()[0], w_sum_n = sums.data<float>()[1];
    // Padding zeros are values the kernel reads too.
    double lo = i_min_, hi = i_max_;
    if (has_pads) {
      if (lo > 0) lo = 0;
      if (hi < 0) hi = 0;
    }
    double r_max, r_min;
    if (lo < 0) {
      r_max = term(w_sum_n, lo) + term(w_sum_p, hi) + b[i];
      r_min = term(w_sum_n, hi) + term(w_sum_p, lo) + b[i];
    } else {
      r_max = term(w_sum_p, hi) + b[i];
      r_min = term(w_sum_n, hi) + b[i];
    }
    const double o_min_ = o_min[i], o_max_ = o_max[i];
    o_max[i] = static_cast<float>(np_clip(r_max, o_min_, o_max_));
    o_min[i] = static_cast<float>(np_clip(r_min, o_min_, o_max_));

    if (all_zero(w, row_len)) continue;
    const bool o_close = _isclose(o_min[i], o_max[i]);
    const bool i_close = _isclose(i_min_, i_max_);
    if (!o_close && !(i_close && !has_pads)) continue;
    const float fold = o_close ? 0.0f : pairwise_sum(w, row_len, i_min_);
    float* wr = writable() + i * row_len;
    for (int64_t k = 0; k < row_len; ++k) wr[k] *= 0.0f;
    const float s_bias = b[i];
    b[i] = o_close ? o_min[i] : b[i] + fold;
    // The row held a value other than zero, so zeroing changed it.
    f.w_updated = true;
    if (!(b[i] == s_bias)) f.b_updated = true;
    if (depth && !disable_in_update) {
      i_min[j] = 0.0f;
      i_max[j] = 0.0f;
      f.in_updated = true;
    }
    if (i_close) o_min[i] = o_max[i] = b[i];
  }

  // Input channels of one value, in every output channel of a 4-axis weight.
  if (depth || weight.ndim() != 4) return f;
  const int64_t c1 = weight.dim(1), k2 = weight.dim(2) * weight.dim(3);
  if (static_cast<int64_t>(i_min.size()) > c1)
    fail("The weight of {} reads {} input channels, fewer than the {} of its input range!", name.value_or("None"), c1,
         i_min.size());
  for (size_t j = 0; j < i_min.size(); ++j) {
    if (!_isclose(i_min[j], i_max[j])) continue;
    bool zero = true;
    for (int64_t o = 0; o < rows && zero; ++o) zero = all_zero(r_all + (o * c1 + static_cast<int64_t>(j)) * k2, k2);
    if (zero) continue;
    const float c = i_min[j];
    if (c != 0.0f && has_pads) continue;
    writable();
    for (int64_t o = 0; o < rows; ++o) {
      float* s = w_all + (o * c1 + static_cast<int64_t>(j)) * k2;
      if (c != 0.0f) {
        const float s_bias = b[o];
        b[o] += pairwise_sum(s, k2, c);
        if (!(b[o] == s_bias)) f.b_updated = true;
      }
      for (int64_t k = 0; k < k2; ++k) s[k] *= 0.0f;
    }
    f.w_updated = true;
  }
  return f;
}

}  // namespace vexa

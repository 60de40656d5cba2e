// Signal processing: DFT, STFT, the Hann, Hamming and Blackman windows, MelWeightMatrix.
// Transforms are computed in double (support/dft.h).
#include <cmath>
#include <numbers>

#include "evaluator/nn_common.h"
#include "evaluator/nn_kernels.h"
#include "support/dft.h"

namespace vexa::session::nn {

namespace {

using Complex = Dft::Complex;

// Returns the size of the last dimension, which the callers use as the stride between samples: 1
// means the imaginary part is taken as zero, 2 means interleaved real and imaginary values. Rank 2
// is the least accepted, so at least one dimension remains besides the parts.
int64_t complex_parts(const KernelContext& ctx, const Array& x, std::string_view what) {
  if (x.ndim() < 2 || (x.dim(-1) != 1 && x.dim(-1) != 2))
    ctx.fail("{} of shape {} must end in a dimension of 1 (real) or 2 (complex)", what, shape_str(x.shape()));
  return x.dim(-1);
}

}  // namespace

void dft(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  if (!is_float_dtype(x.dtype())) ctx.fail("unsupported element type {}", dtype_name(x.dtype()));
  const int64_t parts = complex_parts(ctx, x, "input");
  const int64_t rank = x.ndim();
  int64_t axis = ctx.attr_int("axis", 1);
  if (axis < 0) axis += rank;
  // The last dimension holds the real and imaginary parts, so it can't be the transform axis. For
  // rank 3, axis -2 becomes 1 and passes, while -1 becomes 2 and fails.
  if (axis < 0 || axis >= rank - 1)
    ctx.fail("axis {} must name a signal dimension of a rank {} input", ctx.attr_int("axis", 1), rank);
  const bool inverse = ctx.attr_int("inverse", 0) != 0;
  const bool onesided = ctx.attr_int("onesided", 0) != 0;
  // Half a spectrum can stand for the whole only when the input is real, because only then are the
  // other bins its complex conjugates.
  if (onesided && parts == 2) ctx.fail("onesided output needs a real input");
  const int64_t n_in = x.dim(axis);
  const int64_t n = ctx.has_input(1) ? int_scalar(ctx, 1, "dft_length") : n_in;
  // Bounds n before the output shape, the transform and the work buffer are sized from it.
  if (n <= 0 || n > (int64_t{1} << 24)) ctx.fail("dft_length {} is out of range", n);
  // With n = 8 a onesided output keeps bins 0 to 4, five in all; with n = 5 it keeps 0 to 2.
  const int64_t n_out = onesided ? n / 2 + 1 : n;
  Shape out_shape = x.shape();
  out_shape[axis] = n_out;
  out_shape.back() = 2;
  // The array is treated as (outer, axis, inner, parts), so one pair of loops serves any rank. For
  // shape (2, 6, 3, 1) and axis 1, outer is 2 and inner is 3.
  const int64_t outer = prod(x.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = prod(x.shape(), static_cast<size_t>(axis) + 1, static_cast<size_t>(rank - 1));
  const std::vector<double> xv = x.to_vector<double>();
  Array y = new_output(ctx, DType::float64, out_shape);
  double* py = y.mutable_data<double>();
  Dft tr(n, inverse);
  std::vector<Complex> buf(static_cast<size_t>(n));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < inner; ++i) {
      // Refills the whole buffer for each line, since run leaves its result in it. A dft_length
      // above n_in pads with zeros; a shorter one drops the samples from n onwards.
      for (int64_t j = 0; j < n; ++j) {
        if (j >= n_in) {
          buf[j] = 0.0;
          continue;
        }
        // In the (2, 6, 3, 1) example, o = 1, j = 2, i = 1 reads element (1 * 6 + 2) * 3 + 1 = 25.
        const double* src = &xv[((o * n_in + j) * inner + i) * parts];
        buf[j] = Complex(src[0], parts == 2 ? src[1] : 0.0);
      }
      tr.run(buf.data());
      for (int64_t j = 0; j < n_out; ++j) {
        double* dst = py + ((o * n_out + j) * inner + i) * 2;
        dst[0] = buf[j].real();
        dst[1] = buf[j].imag();
      }
    }
  set_output(ctx, 0, y.astype(x.dtype()));
}

void stft(KernelContext& ctx) {
  const Array& sig = ctx.input(0);
  if (!is_float_dtype(sig.dtype())) ctx.fail("unsupported element type {}", dtype_name(sig.dtype()));
  const int64_t parts = complex_parts(ctx, sig, "signal");
  if (sig.ndim() != 3) ctx.fail("signal of shape {} must be (batch, length, 1 or 2)", shape_str(sig.shape()));
  // The default here is onesided, unlike in dft, so a complex signal is accepted only when the
  // attribute is set to 0.
  const bool onesided = ctx.attr_int("onesided", 1) != 0;
  if (onesided && parts == 2) ctx.fail("onesided output needs a real signal");
  const int64_t step = int_scalar(ctx, 1, "frame_step");
  if (step <= 0) ctx.fail("frame_step {} must be positive", step);
  std::vector<double> window;
  if (ctx.has_input(2)) {
    const Array& w = ctx.input(2);
    if (w.ndim() != 1) ctx.fail("window of shape {} must have rank 1", shape_str(w.shape()));
    window = w.to_vector<double>();
  }
  // The frame length comes from the window, from input 3, or from both if they agree. A length of
  // 0 means no window values were given.
  int64_t n = static_cast<int64_t>(window.size());
  if (ctx.has_input(3)) {
    n = int_scalar(ctx, 3, "frame_length");
    if (!window.empty() && n != static_cast<int64_t>(window.size()))
      ctx.fail("frame_length {} differs from the window length {}", n, window.size());
  } else if (window.empty()) {
    ctx.fail("either a window or frame_length is required");
  }
  const int64_t batch = sig.dim(0), len = sig.dim(1);
  if (n <= 0 || n > len) ctx.fail("frame length {} is out of range for a signal of {} samples", n, len);
  // With no window every sample gets weight 1, so the frame loop needs no separate case.
  if (window.empty()) window.assign(static_cast<size_t>(n), 1.0);
  // Counts only frames that fit whole, which keeps every read below inside the signal. With len =
  // 12, n = 4 and step = 3 there are 8 / 3 + 1 = 3 frames, starting at 0, 3 and 6; samples 10 and
  // 11 go unused.
  const int64_t frames = (len - n) / step + 1;
  const int64_t bins = onesided ? n / 2 + 1 : n;
  const std::vector<double> sv = sig.to_vector<double>();
  Array y = new_output(ctx, DType::float64, {batch, frames, bins, 2});
  double* py = y.mutable_data<double>();
  Dft tr(n, false);
  std::vector<Complex> buf(static_cast<size_t>(n));
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t f = 0; f < frames; ++f) {
      for (int64_t j = 0; j < n; ++j) {
        const double* src = &sv[(b * len + f * step + j) * parts];
        buf[j] = Complex(src[0], parts == 2 ? src[1] : 0.0) * window[j];
      }
      tr.run(buf.data());
      for (int64_t k = 0; k < bins; ++k) {
        double* dst = py + ((b * frames + f) * bins + k) * 2;
        dst[0] = buf[k].real();
        dst[1] = buf[k].imag();
      }
    }
  set_output(ctx, 0, y.astype(sig.dtype()));
}

namespace {

DType output_datatype(const KernelContext& ctx) {
  const DType d = dtype_from_onnx(static_cast<int32_t>(ctx.attr_int("output_datatype", 1)));
  if (!is_array_dtype(d) || d == DType::bool_) ctx.fail("unsupported output_datatype {}", dtype_name(d));
  return d;
}

// sum_k a_k cos(2 pi k n / N) over n in [0, size), N = size (periodic) or size - 1.
void cosine_window(KernelContext& ctx, std::initializer_list<double> coeffs) {
  const int64_t size = int_scalar(ctx, 0, "size");
  if (size < 0) ctx.fail("size {} must not be negative", size);
  const bool periodic = ctx.attr_int("periodic", 1) != 0;
  const DType dt = output_datatype(ctx);
  Array y = new_output(ctx, DType::float64, {size});
  double* py = y.mutable_data<double>();
  // A periodic window leaves out the closing sample that would repeat the first. Hann of size 4
  // gives 0, 0.5, 1, 0.5 when periodic; the symmetric one of size 5 has the same period of 4 and
  // ends with another 0.
  const int64_t period = periodic ? size : size - 1;
  for (int64_t i = 0; i < size; ++i) {
    // Reached by a symmetric window of size 1, where the division below would be by zero.
    if (period == 0) {
      py[i] = 1.0;
      continue;
    }
    double v = 0.0;
    int k = 0;
    for (double a : coeffs) {
      v += a * std::cos(2.0 * std::numbers::pi * k * static_cast<double>(i) / static_cast<double>(period));
      ++k;
    }
    py[i] = v;
  }
  set_output(ctx, 0, y.astype(dt));
}

}  // namespace

void hann_window(KernelContext& ctx) { cosine_window(ctx, {0.5, -0.5}); }
// The coefficients carry their own signs, as cosine_window only adds. The first sample is 25/46 -
// 21/46, about 0.087, so this window doesn't start at zero as Hann does.
void hamming_window(KernelContext& ctx) { cosine_window(ctx, {25.0 / 46.0, -(1.0 - 25.0 / 46.0)}); }
void blackman_window(KernelContext& ctx) { cosine_window(ctx, {0.42, -0.5, 0.08}); }

// Triangular filters between mel-spaced bin edges; edges are floored to spectrogram bins.
void mel_weight_matrix(KernelContext& ctx) {
  const int64_t mels = int_scalar(ctx, 0, "num_mel_bins");
  const int64_t dft_length = int_scalar(ctx, 1, "dft_length");
  const int64_t rate = int_scalar(ctx, 2, "sample_rate");
  const float lower = static_cast<float>(num_scalar(ctx, 3, "lower_edge_hertz"));
  const float upper = static_cast<float>(num_scalar(ctx, 4, "upper_edge_hertz"));
  if (mels <= 0 || dft_length <= 0 || rate <= 0)
    ctx.fail("num_mel_bins {}, dft_length {} and sample_rate {} must be positive", mels, dft_length, rate);
  // Written as a negated condition so that a NaN bound fails too.
  if (!(lower >= 0.0f && lower < upper))
    ctx.fail("the hertz range [{}, {}] must be non-negative and increasing", lower, upper);
  const int64_t spec_bins = dft_length / 2 + 1;
  const DType dt = output_datatype(ctx);
  Array y = new_output(ctx, DType::float64, {spec_bins, mels});
  const float low_mel = 2595.0f * std::log10(1.0f + lower / 700.0f);
  const float high_mel = 2595.0f * std::log10(1.0f + upper / 700.0f);
  // Dividing by mels + 2 puts the last edge, number mels + 1, one step below high_mel.
  const float step = (high_mel - low_mel) / static_cast<float>(mels + 2);
  std::vector<int64_t> edge(static_cast<size_t>(mels + 2));
  for (int64_t i = 0; i < mels + 2; ++i) {
    const double hz =
        700.0 *
        (std::pow(10.0, (static_cast<double>(i) * static_cast<double>(step) + static_cast<double>(low_mel)) / 2595.0) -
         1.0);
    // With dft_length 16 and rate 8000, 1000 Hz gives 17 * 1000 / 8000 = 2.125, so bin 2. The
    // floor makes the result sensitive to rounding: a change of precision in the lines above can
    // move an edge by a whole bin.
    edge[i] = static_cast<int64_t>(std::floor(static_cast<double>(dft_length + 1) * hz / static_cast<double>(rate)));
    // The edges index rows of the output below, so each must be under spec_bins.
    if (edge[i] < 0 || edge[i] >= spec_bins)
      ctx.fail("upper_edge_hertz {} lies beyond the {} spectrogram bins", upper, spec_bins);
  }
  double* py = y.mutable_data<double>();
  // Filter i rises from edge i to edge i + 1 and falls to edge i + 2, so neighbouring filters
  // overlap. Only cells within a triangle are written; the others keep what new_output put there,
  // and the matrix relies on that being zero.
  for (int64_t i = 0; i < mels; ++i) {
    const int64_t lo = edge[i], center = edge[i + 1], hi = edge[i + 2];
    // Narrow low filters can have both edges in one bin. The peak is then set directly, as the
    // slope would divide by zero.
    if (center == lo) {
      py[center * mels + i] = 1.0;
    } else {
      for (int64_t j = lo; j <= center; ++j)
        py[j * mels + i] = static_cast<double>(j - lo) / static_cast<double>(center - lo);
    }
    // With edges 2, 4 and 6 the rise gives 0, 0.5, 1 at bins 2 to 4 and the fall gives 1, 0.5 at
    // bins 4 and 5. Both sides write the same 1 at the center.
    if (hi > center)
      for (int64_t j = center; j < hi; ++j)
        py[j * mels + i] = static_cast<double>(hi - j) / static_cast<double>(hi - center);
  }
  set_output(ctx, 0, y.astype(dt));
}

}  // namespace vexa::session::nn

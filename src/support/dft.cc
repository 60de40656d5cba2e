/*
 * Computes discrete Fourier transforms in place from tables the constructor prepares. A
 * power-of-two length goes straight to one Radix2 plan. Another length becomes a circular
 * convolution: multiply by the chirp, transform, multiply by the filter's stored spectrum,
 * transform back, multiply by the chirp again. Radix2 itself doesn't scale, so Dft::run applies 1
 * / m for the convolution and 1 / n for an inverse.
 */
#include "support/dft.h"

#include <algorithm>
#include <numbers>

#include "support/error.h"

namespace vexa {

namespace {

// Needs n >= 1, as 0 would pass too; the constructor checks the range first.
bool is_pow2(int64_t n) { return (n & (n - 1)) == 0; }

// The product of two complex numbers by its formula: std::complex's operator* also repairs
// infinite and NaN parts, at a call per product.
inline Dft::Complex mul(Dft::Complex a, Dft::Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// At least 2n - 1 slots keep the lags -(n - 1) to n - 1 apart: n = 3 needs 5 and gets 8.
int64_t conv_size(int64_t n) {
  int64_t m = 1;
  while (m < 2 * n - 1) m <<= 1;
  return m;
}

}  // namespace

// Iterative radix-2 transform of a power-of-two length with its twiddle table.
class Dft::Radix2 {
 public:
  Radix2(int64_t n, double sign) : n_(n), tw_(static_cast<size_t>(n / 2 + 1)) {
    for (int64_t m = 0; m <= n / 2; ++m)
      tw_[m] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n));
  }

  void run(Complex* v) const {
    // j is i with its bits reversed: for n_ = 8, i = 1, 2, 3 gives j = 4, 2, 6. Testing i < j
    // swaps each pair once, not back again.
    for (int64_t i = 1, j = 0; i < n_; ++i) {
      int64_t bit = n_ >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(v[i], v[j]);
    }
    for (int64_t len = 2; len <= n_; len <<= 1) {
      const int64_t step = n_ / len;
      for (int64_t i = 0; i < n_; i += len)
        for (int64_t j = 0; j < len / 2; ++j) {
          const Complex u = v[i + j], t = mul(v[i + j + len / 2], tw_[j * step]);
          v[i + j] = u + t;
          v[i + j + len / 2] = u - t;
        }
    }
  }

 private:
  int64_t n_;
  std::vector<Complex> tw_;
};

Dft::Dft(int64_t n, bool inverse) : n_(n), inverse_(inverse) {
  if (n < 1 || n > (int64_t{1} << 24)) fail("a transform of {} points is out of range (1 to 2^24)", n);
  const double sign = inverse ? 1.0 : -1.0;
  if (is_pow2(n)) {
    fft_ = std::make_unique<Radix2>(n, sign);
    return;
  }
  const int64_t m = conv_size(n);
  chirp_.resize(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    // k^2 mod 2n keeps the angle exact for large k (lengths stay below 2^24).
    const int64_t q = (k * k) % (2 * n);
    chirp_[k] = std::polar(1.0, sign * std::numbers::pi * static_cast<double>(q) / static_cast<double>(n));
  }
  filter_.assign(static_cast<size_t>(m), Complex(0.0));
  filter_[0] = std::conj(chirp_[0]);
  // Since jk = (j^2 + k^2 - (k - j)^2) / 2, the filter depends on the lag k - j alone. Negative
  // lags wrap to the end: for n = 3 and m = 8, slots 7 and 6 mirror 1 and 2.
  for (int64_t k = 1; k < n; ++k) filter_[k] = filter_[m - k] = std::conj(chirp_[k]);
  conv_ = std::make_unique<Radix2>(m, sign);
  inv_ = std::make_unique<Radix2>(m, -sign);
  conv_->run(filter_.data());
  work_.resize(static_cast<size_t>(m));
}

// Defined here, where Radix2 is complete, because unique_ptr must be able to delete it.
Dft::~Dft() = default;
Dft::Dft(Dft&&) noexcept = default;
Dft& Dft::operator=(Dft&&) noexcept = default;

void Dft::run(Complex* v) {
  if (n_ <= 1) return;
  if (fft_) {
    fft_->run(v);
  } else {
    const int64_t m = static_cast<int64_t>(work_.size());
    // Clears the previous call's result; the convolution needs zeros from n_ on.
    std::fill(work_.begin(), work_.end(), Complex(0.0));
    for (int64_t k = 0; k < n_; ++k) work_[k] = mul(v[k], chirp_[k]);
    conv_->run(work_.data());
    for (int64_t k = 0; k < m; ++k) work_[k] = mul(work_[k], filter_[k]);
    inv_->run(work_.data());
    for (int64_t k = 0; k < n_; ++k) v[k] = mul(work_[k], chirp_[k]) / static_cast<double>(m);
  }
  if (inverse_)
    for (int64_t i = 0; i < n_; ++i) v[i] /= static_cast<double>(n_);
}

}  // namespace vexa

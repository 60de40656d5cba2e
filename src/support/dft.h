// The discrete Fourier transform of n complex points in double, in O(n log n) for every
// length: powers of two run an iterative radix-2 transform, other lengths Bluestein's chirp
// product (a convolution of power-of-two length).
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace vexa {

class Dft {
 public:
  using Complex = std::complex<double>;

  // Forward: X[k] = sum_j x[j] exp(-2 pi i jk / n). Inverse: exp(+2 pi i jk / n), scaled by
  // 1 / n. n from 1 to 2^24; anything else fails.
  Dft(int64_t n, bool inverse);
  ~Dft();
  Dft(Dft&&) noexcept;
  Dft& operator=(Dft&&) noexcept;

  int64_t size() const { return n_; }
  // Transforms the n points at v in place. Not reentrant: one plan per thread.
  void run(Complex* v);

 private:
  class Radix2;

  int64_t n_;
  bool inverse_;
  std::unique_ptr<Radix2> fft_;                 // powers of two
  std::vector<Complex> chirp_, filter_, work_;  // Bluestein
  std::unique_ptr<Radix2> conv_, inv_;
};

}  // namespace vexa

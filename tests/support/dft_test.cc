// The transform against its formula, summed directly, for powers of two and other lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "../common/error_of.h"
#include "support/dft.h"

namespace vexa {
namespace {

using Complex = Dft::Complex;

TEST(Dft, EqualsTheSumForEveryLength) {
  for (int64_t n : {1, 2, 3, 5, 8, 12, 17, 64, 100}) {
    for (bool inverse : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (inverse ? " inverse" : " forward"));
      std::vector<Complex> x(static_cast<size_t>(n));
      for (int64_t j = 0; j < n; ++j) x[j] = Complex(std::sin(0.7 * j + 0.3), std::cos(1.3 * j) - 0.2);
      // The transform overwrites its input, so x is kept as it was for the direct sum.
      std::vector<Complex> got = x;
      Dft(n, inverse).run(got.data());
      const double sign = inverse ? 1.0 : -1.0;
      for (int64_t k = 0; k < n; ++k) {
        Complex want = 0;
        // Taking j * k modulo n in integers drops whole turns and keeps the angle below 2 pi, so
        // large products cost no precision: for n = 100 and j = k = 99, 9801 becomes 1.
        for (int64_t j = 0; j < n; ++j)
          want += x[j] * std::polar(1.0, sign * 2 * std::numbers::pi * static_cast<double>((j * k) % n) / n);
        // The inverse alone is scaled by 1/n, so that a forward and an inverse run together give
        // the input back.
        if (inverse) want /= static_cast<double>(n);
        EXPECT_NEAR(got[k].real(), want.real(), 1e-12 * n) << k;
        EXPECT_NEAR(got[k].imag(), want.imag(), 1e-12 * n) << k;
      }
    }
  }
  EXPECT_EQ(test::error_of([] { Dft(0, false); }), "a transform of 0 points is out of range (1 to 2^24)");
}

}  // namespace
}  // namespace vexa

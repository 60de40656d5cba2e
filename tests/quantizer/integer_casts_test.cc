// The int16 ranges that hold whole numbers exactly, proposed for a tensor a Cast truncates to
// integers on the chips without float16: each quantises every whole number in it to itself.
#include <cmath>

#include <gtest/gtest.h>

#include "../common/quant_record.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quantizer/quantizer.h"

namespace vexa {
namespace {

using namespace test;

// Each case pins the exact range or its refusal, then takes the whole numbers inside through int16
// and back, so a wrong expected value in the table can't pass unnoticed.
TEST(WholeNumberRange, EveryWholeNumberInItIsHeldExactly) {
  struct Case {
    std::string name, qtype;
    double min, max;
    bool narrow;
    std::optional<std::pair<double, double>> want;
  };
  // The wanted ends are step counts over a power of two. For 0 to 30, 65535 steps of 1/2048 reach
  // 31.99; for sym, 32767 of them reach only 15.99, so the step doubles to 1/1024. A span of 80000
  // exceeds 65535 steps of 1, hence nullopt.
  const std::vector<Case> cases = {
      {"asym from 0", "asym", 0.0, 30.0, false, std::pair{0.0, 65535.0 / 2048}},
      {"asym below 0", "asym", -0.3, 30.6, false, std::pair{-615.0 / 2048, 64920.0 / 2048}},
      {"asym above 0 takes 0 in", "asym", 3.0, 30.0, false, std::pair{0.0, 65535.0 / 2048}},
      {"asym narrow", "asym", 0.0, 30.0, true, std::pair{0.0, 65534.0 / 2048}},
      {"asym of a step of 1", "asym", -40000.0, 20000.0, false, std::pair{-40000.0, 25535.0}},
      {"asym too wide", "asym", -40000.0, 40000.0, false, std::nullopt},
      {"sym", "sym", -5.0, 30.0, false, std::pair{-32767.0 / 1024, 32767.0 / 1024}},
      {"sym too wide", "sym", -40000.0, 10.0, false, std::nullopt},
      {"dfp", "dfp", 0.0, 30.0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantRecord rec =
        quant_record("t", {.dtype = "int8", .qtype = c.qtype, .min = Doubles{c.min}, .max = Doubles{c.max}});
    if (c.narrow) set_value(rec, qkey::narrow_range, Value(true));
    const std::optional<std::pair<double, double>> got = whole_number_range(rec);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, as the assertion above matched them.
    if (!got) continue;
    EXPECT_EQ(*got, *c.want);
    // Zero must lie inside even when the measured range, such as 3 to 30, excludes it.
    EXPECT_LE(got->first, std::min(c.min, 0.0));
    EXPECT_GE(got->second, std::max(c.max, 0.0));
    const ScaleZp p = _cal_scale_zp_min_max(got->first, got->second, "int16", c.qtype, c.narrow);
    // The low end may be fractional, so ceil finds the first whole number.
    for (double n = std::ceil(got->first); n <= got->second; n += 1.0) {
      // The clamp makes a number beyond int16's codes come back changed and fail.
      const double q = std::clamp(std::nearbyint(n / p.scale) + static_cast<double>(p.zero_point), -32768.0, 32767.0);
      // Exact equality is fair with a power-of-two step: 3 becomes 6144 steps of 1/2048, then 3
      // again.
      ASSERT_EQ((q - static_cast<double>(p.zero_point)) * p.scale, n) << "whole number " << n;
    }
  }
}

}  // namespace
}  // namespace vexa

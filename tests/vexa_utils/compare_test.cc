/*
 * Pins the exact text and return value of print_check_results, which compares converted outputs
 * with reference outputs. The helper run() makes one call with its own LogRecorder and hands back
 * the returned flag together with the recorded lines. Those lines start with a heading, followed
 * by one line per compared output, and their first letter is the level: D for a pass, W for a
 * warning. The flag and the level are separate results: a poor match still returns true, and false
 * comes from a walk that was cut short.
 */
#include "vexa/vexa_utils/compare.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "support/value.h"

namespace vexa {
namespace {

using test::LogRecorder;
using ::testing::ElementsAre;

using Outs = std::vector<std::optional<Array>>;

Array f32(std::vector<float> v) { return Array::from_vector(v); }
Array u8(std::vector<uint8_t> v) { return Array::from_vector(v); }

struct Report {
  bool flag;
  std::vector<std::string> lines;
};

// The recorder is local, so the lines of one call never mix with those of another. An exception
// from the check passes straight through, which the EXPECT_THROW tests rely on.
Report run(const std::vector<std::string>& names, const Outs& truth, const Outs& outs,
           const std::optional<std::vector<QuantizedTensor>>& torch_outputs = std::nullopt,
           const std::optional<std::vector<std::pair<double, int64_t>>>& quant_params = std::nullopt,
           double thr = 0.9999) {
  LogRecorder log;
  const bool flag = print_check_results("fuse_ops", names, truth, outs, torch_outputs, quant_params, thr);
  return {flag, log.lines()};
}

// The label in the heading is the "fuse_ops" that run() passes, so the two must change together.
const std::string kHead = "D fuse_ops check results:";

TEST(CheckReport, PlainLines) {
  const float inf = INFINITY, nan = NAN;
  struct Case {
    std::string what;
    Array truth, out;
    std::string line;
  };
  // Traced for "below threshold": the dot product is 4*3 + 3*4 = 24 and both norms are 5, so the
  // cosine is 24/25 = 0.96, under the default 0.9999. A NaN cosine alone does not warn: a zero
  // reference against {1, 2} stays at D, while zeros on both sides give W. An empty reference is
  // reported before sizes are compared, so 0 against 1 element does not throw. Shapes {2, 3} and
  // {3, 2} match because the data is compared flat.
  const Case cases[] = {
      {"equal", f32({1, 2, 3}), f32({1, 2, 3}), "D     \"y\": cosine = 1.0,  euclidean = 0.0"},
      {"below threshold", f32({4, 3}), f32({3, 4}), "W     \"y\": cosine = 0.96,  euclidean = 1.4142135623730951"},
      {"nan in both", f32({1, nan}), f32({1, nan}),
       "W     \"y\": cosine = nan,  euclidean = nan  (truth: nan, out: nan)"},
      {"infinities", f32({1, inf, -inf}), f32({1, inf, 2}),
       "W     \"y\": cosine = nan,  euclidean = nan  (truth: inf/-inf, out: inf)"},
      {"all zeros", f32({0, 0}), f32({0, 0}), "W     \"y\": cosine = nan,  euclidean = 0.0  (array maybe all zeros)"},
      {"zero reference", f32({0, 0}), f32({1, 2}), "D     \"y\": cosine = nan,  euclidean = 2.23606797749979"},
      {"empty", f32({}), f32({1}), "W     \"y\": array size = 0, maybe it is a dynamic graph!"},
      {"shapes differ", Array::from_vector<float>({1, 2, 3, 4, 5, 6}, {2, 3}),
       Array::from_vector<float>({1, 2, 3, 4, 5, 6}, {3, 2}), "D     \"y\": cosine = 1.0,  euclidean = 0.0"},
      {"uint8 without parameters", u8({1, 2}), u8({1, 2}), "D     \"y\": cosine = 1.0,  euclidean = 0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Report r = run({"y"}, {c.truth}, {c.out});
    EXPECT_TRUE(r.flag);
    EXPECT_THAT(r.lines, ElementsAre(kHead, c.line));
  }
}

// A cosine equal to the threshold passes. The second call raises the threshold by one
// representable double, which is enough to turn D into W, so a change from "less than" to "less or
// equal" fails here.
TEST(CheckReport, ThresholdIsStrict) {
  const Array a = f32({1, 2, 3}), b = f32({1, 2, 4});
  const double cos = cosine_similarity(b.to_vector<float>(), a.to_vector<float>());
  EXPECT_EQ(run({"y"}, {a}, {b}, std::nullopt, std::nullopt, cos).lines[1].substr(0, 1), "D");
  const Report below = run({"y"}, {a}, {b}, std::nullopt, std::nullopt, std::nextafter(cos, 2.0));
  EXPECT_EQ(below.lines[1].substr(0, 1), "W");
  EXPECT_TRUE(below.lines[1].ends_with(",  euclidean = 1.0"));  // no tips
}

TEST(CheckReport, WalkSkipsAndStops) {
  EXPECT_THAT(run({}, {}, {}).lines, ElementsAre(kHead));
  // None positions give no line; entries beyond the references are never read.
  const Report skip =
      run({"a", "b", "c"}, {std::nullopt, f32({1}), f32({2})}, {f32({1}), std::nullopt, f32({2}), f32({9})});
  EXPECT_TRUE(skip.flag);
  EXPECT_THAT(skip.lines, ElementsAre(kHead, "D     \"c\": cosine = 1.0,  euclidean = 0.0"));

  // NaN on one side only ends the walk with a warning, on the converted side and on the
  // reference's (a source framework that gave NaN is no reference).
  const struct {
    const char* what;
    Array truth, out;
    std::string warning;
  } stops[] = {
      {"converted", f32({1, 2}), f32({1, NAN}),
       "W print_check_results: NAN should not be in 1th output, check will be ignored, which may result in a loss in "
       "accuracy!"},
      {"reference", f32({NAN, 2}), f32({1, 2}),
       "W print_check_results: NAN should not be in 1th output of the fuse_ops reference, check will be ignored, "
       "which may result in a loss in accuracy!"},
  };
  // The index in the warning counts from 0, so "1th" is the output named b. The line for a is
  // already logged by then, and c gets none although its values match.
  for (const auto& c : stops) {
    SCOPED_TRACE(c.what);
    const Report stop = run({"a", "b", "c"}, {f32({1}), c.truth, f32({3})}, {f32({1}), c.out, f32({3})});
    EXPECT_FALSE(stop.flag);
    EXPECT_THAT(stop.lines, ElementsAre(kHead, "D     \"a\": cosine = 1.0,  euclidean = 0.0", c.warning));
  }

  // Element counts must agree (6 against 4 throws), and names and outputs must both cover the
  // references. Surplus outputs are accepted, as the skip case above shows.
  EXPECT_THROW(run({"a"}, {f32({1, 2, 3, 4, 5, 6})}, {f32({1, 2, 3, 4})}), ValueError);
  EXPECT_THROW(run({}, {f32({1})}, {f32({1})}), ValueError);
  EXPECT_THROW(run({"a"}, {f32({1})}, {}), ValueError);
}

TEST(CheckReport, QuantisedReferences) {
  // With scale 0.5 and zero point 128 the reference becomes {1, 2, -4} and the output {1, 1.5,
  // -3.5}. The raw distance is sqrt(1 + 1), the scaled one sqrt(0.25 + 0.25). The scaled cosine is
  // about 0.9977, which warns at 0.9999 and passes at 0.9.
  const Array truth = u8({130, 132, 120}), out = u8({130, 131, 121});
  // Raw values first, then (v - 128) * 0.5 as cosine_f / euclidean_f; only cosine_f is held
  // against the threshold.
  const Report r = run({"q"}, {truth}, {out}, std::nullopt, std::vector<std::pair<double, int64_t>>{{0.5, 128}});
  ASSERT_EQ(r.lines.size(), 2u);
  const double cos_u8 = cosine_similarity(out.to_vector<float>(), truth.to_vector<float>());
  const double cos_f = cosine_similarity({1, 1.5f, -3.5f}, {1, 2, -4});
  EXPECT_EQ(r.lines[1], "W     \"q\": cosine = " + float_repr(cos_u8) +
                            ",  euclidean = 1.4142135623730951, cosine_f = " + float_repr(cos_f) +
                            ",  euclidean_f = 0.7071067811865476");
  EXPECT_GT(cos_u8, 0.9999);  // the raw values alone would pass
  const Report pass =
      run({"q"}, {truth}, {out}, std::nullopt, std::vector<std::pair<double, int64_t>>{{0.5, 128}}, 0.9);
  EXPECT_EQ(pass.lines[1].substr(0, 1), "D");

  // The source framework's quantised tensor takes precedence; quant_params is not read.
  const QuantizedTensor t{u8({130, 132, 120}), 0.5, 128};
  // The empty parameter list has no entry for output 0, so a lookup in it could not produce the
  // same line as before.
  const Report torch =
      run({"q"}, {truth}, {out}, std::vector<QuantizedTensor>{t}, std::vector<std::pair<double, int64_t>>{});
  EXPECT_EQ(torch.lines[1], r.lines[1]);
  // A float reference takes the plain path; the tensor list is not read.
  const Report plain = run({"q"}, {f32({1, 2})}, {f32({1, 2})}, std::vector<QuantizedTensor>{});
  EXPECT_THAT(plain.lines, ElementsAre(kHead, "D     \"q\": cosine = 1.0,  euclidean = 0.0"));
}

}  // namespace
}  // namespace vexa

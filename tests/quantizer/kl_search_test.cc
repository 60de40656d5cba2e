// KL threshold searches, histogram smoothing and the entropy score: the numbers of their
// definitions, the numpy and SciPy semantics underneath, the kernel library's search, and
// the calibration that clips its ranges with them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>

#include "../common/file_size_limit.h"
#include "../common/quantizer_kit.h"
#include "support/array_math.h"
#include "support/files.h"
#include "vexa/quantizer/kl_search.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

Array floats(std::vector<float> v) { return Array::from_vector(std::move(v)); }

TEST(KlSemantics, HistogramIsCloseArgminEntropy) {
  // Equal bins, the last one closed; outside values dropped; a zero-width range widened.
  EXPECT_EQ(histogram(floats({0, 1, 2, 3, 4, 4}), 4, 0, 4), (std::vector<int64_t>{1, 1, 1, 3}));
  EXPECT_EQ(histogram(floats({-1, 0.5f, 5}), 2, 0, 1), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(histogram(floats({2, 2}), 2, 2, 2), (std::vector<int64_t>{0, 2}));  // [1.5, 2.5]
  EXPECT_EQ(histogram(floats({-3, 1}), 3, 0, 3, true), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_THAT(error_of([] { histogram(floats({1}), 2, 0, std::numeric_limits<double>::infinity()); }),
              HasSubstr("is not finite"));

  // The float32 form (four lanes at a time where the machine has them) bins every value as
  // the scalar form does: values on, just below and just above edges, signs, NaN, infinity.
  std::vector<float> edgy;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 14.0f);
  for (int k = 0; k <= 1024; ++k) {
    const auto e = static_cast<float>(13.0 / 1024 * k);
    for (float x : {e, std::nextafter(e, -1.0f), std::nextafter(e, 20.0f), -e}) edgy.push_back(x);
  }
  for (int k = 0; k < 3001; ++k) edgy.push_back(u(rng));
  for (float x : {std::nanf(""), std::numeric_limits<float>::infinity(), 13.0f, -13.0f}) edgy.push_back(x);
  // Values whose scaled index needs the correction step, with their ranges.
  const std::pair<double, double> ranges[] = {{0.0, 13.0},
                                              {-0.7, 9.3},
                                              {2.0, 2.0},
                                              {0.0, 5.2148},
                                              {-0.875, -0.70950351053159477},
                                              {-0.125, 0.31532096288866601},
                                              {-0.25, 3.7700601805416252},
                                              {-0.75, 1.2961384152457374}};
  for (float x : {3.18286133f, -0.713867188f, 0.303710938f, 3.6640625f, 1.2421875f})
    for (int k = 0; k < 4; ++k) edgy.push_back(x);
  const Array f = floats(edgy), d = f.astype(DType::float64);
  for (bool mag : {false, true})
    for (auto [lo, hi] : ranges)
      EXPECT_EQ(histogram(f, 1024, lo, hi, mag), histogram(d, 1024, lo, hi, mag)) << mag << " " << lo << " " << hi;

  EXPECT_TRUE(isclose(1000.0, 1000.005));
  EXPECT_FALSE(isclose(1000.0, 1000.02));
  EXPECT_TRUE(isclose(0.0, 1e-8));

  const double nan = std::nan("");
  EXPECT_EQ(argmin(std::vector<double>{3, 1, 1}), 1);  // the first of equal minima
  EXPECT_EQ(argmin(std::vector<double>{0, 2, nan, nan}), 2);
  EXPECT_THAT(error_of([] { argmin(std::vector<double>{}); }), HasSubstr("empty sequence"));

  EXPECT_DOUBLE_EQ(kl_entropy(std::vector<double>{1, 1}, std::vector<double>{1, 1}), 0.0);
  EXPECT_NEAR(kl_entropy(std::vector<double>{1, 3}, std::vector<double>{2, 2}),
              0.25 * std::log(0.5) + 0.75 * std::log(1.5), 1e-15);
  EXPECT_DOUBLE_EQ(kl_entropy(std::vector<double>{0, 2}, std::vector<double>{1, 1}), std::log(2.0));
  EXPECT_TRUE(std::isinf(kl_entropy(std::vector<double>{1, 1}, std::vector<double>{0, 1})));
  EXPECT_TRUE(std::isnan(kl_entropy(std::vector<double>{1, 1}, std::vector<double>{0, 0})));
}

// A kernel that answers as told and counts its calls.
struct Injected {
  KlAnswer answer;
  int calls = 0;
  std::vector<float> seen;
  int32_t target = 0;
  KlKernel kernel() {
    return [this](const Array& d, int32_t t) {
      ++calls;
      seen = d.to_vector<float>();
      target = t;
      return answer;
    };
  }
};

TEST(KlThresholdOpt, ClipsToTheKernelsThreshold) {
  struct Case {
    double t_min, t_max, min_kl;
    double lo, hi;
  };
  const Case cases[] = {
      {-3, 8, 0.05, -0.99609375, 0.99609375},
      {0, 8, 0.05, 0, 0.99609375},
      {-8, 0.5, 0.05, -0.99609375, 0.5},
      {-3, 8, 0.1, -3, 8},  // not below 0.1: the measured range
      {5, 8, 0.05, 5, 8},   // the ends would cross: the measured range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("[{}, {}] min_kl {}", c.t_min, c.t_max, c.min_kl));
    Injected k{.answer = {c.min_kl, 126}};
    const auto [lo, hi] = threshold_distribution_opt(floats({static_cast<float>(c.t_min), static_cast<float>(c.t_max)}),
                                                     c.t_min, c.t_max, 1024, 8, false, k.kernel());
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    EXPECT_EQ(k.calls, 1);
    EXPECT_EQ(k.target, 128);
    EXPECT_EQ(k.seen.size(), 1023u);
  }

  // The kernel sees the magnitudes' counts from the second bin on; the last bin is closed.
  Injected k{.answer = {0.5, 0}};
  Array t = floats({-4, 0.1f, 1, 1.5f, 4});
  threshold_distribution_opt(t, -4, 4, 4, 8, false, k.kernel());
  EXPECT_EQ(k.seen, (std::vector<float>{2, 0, 2}));
  EXPECT_EQ(t.to_vector<float>(), (std::vector<float>{-4, 0.1f, 1, 1.5f, 4}));  // unchanged
  threshold_distribution_opt(t, -4, 4, 4, 8, true, k.kernel());
  EXPECT_EQ(t.to_vector<float>(), (std::vector<float>{4, 0.1f, 1, 1.5f, 4}));  // the magnitudes
  EXPECT_EQ(k.seen, (std::vector<float>{2, 0, 2}));

  // A (nearly) constant range: no kernel call, nothing written.
  for (auto [a, b] : {std::pair{2.0, 2.0}, {0.0, 0.0}, {1000.0, 1000.005}}) {
    Injected none;
    Array c = floats({-static_cast<float>(a)});
    EXPECT_EQ(threshold_distribution_opt(c, a, b, 1024, 8, true, none.kernel()), std::pair(a, b));
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(c.to_vector<float>()[0], -static_cast<float>(a));
  }
}

TEST(KlThresholdOpt, TheKernelLibraryClipsFarOutliers) {
  std::mt19937 gen(3);
  std::normal_distribution<float> n(0.0f, 1.0f);
  Array t(DType::float32, {20000});
  auto v = t.mutable_values<float>();
  for (float& x : v) x = n(gen);
  v[0] = 60, v[1] = -55, v[2] = 58;
  const Quantizer q(nullptr);
  const auto [lo, hi] = q._threshold_distribution_opt(t, -55, 60, 1024, 8, false);
  EXPECT_GT(lo, -55);
  EXPECT_LT(hi, 50);
  EXPECT_GT(hi, 2);  // the bulk of the Gaussian stays inside
  EXPECT_EQ(lo, -hi);
}

TEST(CalEntropy, GiniOfTheMagnitudes) {
  struct Case {
    std::vector<float> v;
    double score;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 0.25},
      {{1, 1, 1, 97}, 0.72},
      {{1, -1, 1, -1}, 0.0},
      {{0, 0, 0, 5}, 0.0},
      {{0, 0, 0}, 0.0},
      {{0.00005f, 0.00009f}, 0.0},
      {{}, 0.0},
      {{0.00005f, 0.0002f, 2}, (-1 * double(0.0002f) + 2) / (2 * (double(0.0002f) + 2))},
      {{4, -3, 2, 1}, 0.25},  // order and sign do not matter
  };
  const Quantizer q(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.v));
    EXPECT_NEAR(q._cal_entropy(floats(c.v)), c.score, 1e-12);
  }
  // Lists join along their first axis; rank-0 values count as one element each.
  const Array a = random_array({2, 3}, 1), b = random_array({2, 3}, 2);
  const std::vector<float> av = a.to_vector<float>(), bv = b.to_vector<float>();
  std::vector<float> joined = av;
  joined.insert(joined.end(), bv.begin(), bv.end());
  EXPECT_DOUBLE_EQ(q._cal_entropy(std::vector<Array>{a, b}), q._cal_entropy(floats(joined).reshape({4, 3})));
  EXPECT_DOUBLE_EQ(q._cal_entropy(std::vector<Array>{Array::scalar(1.0f), Array::scalar(3.0f)}),
                   q._cal_entropy(floats({1, 3})));
  EXPECT_THAT(error_of([&] {
                q._cal_entropy(std::vector<Array>{a, random_array({2, 4}, 3)});
              }),
              HasSubstr("dimensions except for the concatenation axis must match"));
}

// The float32 scores (magnitude keys sorted as integers) equal, bit for bit, those of the same
// values as doubles (sorted as doubles): short and long lists, duplicates, signed zeros,
// magnitudes beside 0.0001, NaN and infinity, and values sharing their upper bits.
TEST(CalEntropy, Float32KeysScoreAsTheDoublesDo) {
  const auto same_bits = [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); };
  const auto as_doubles = [](const Array& a) {
    const std::vector<float> f = a.to_vector<float>();
    return Array::from_vector(std::vector<double>(f.begin(), f.end()), a.shape());
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::uniform_real_distribution<float> narrow(3.0f, 3.001f);
  const auto values = [&](size_t n, bool special, bool close) {
    std::vector<float> v(n);
    for (float& x : v) x = close ? narrow(rng) : normal(rng);
    if (special) {
      for (size_t i = 0; i < n; i += 7) v[i] = v[i / 2];  // duplicates
      for (size_t i = 3; i < n; i += 11) v[i] = (i % 2) ? 0.0f : -0.0f;
      const float edge = 0.0001f;
      for (float e : {edge, std::nextafter(edge, 0.0f), std::nextafter(edge, 1.0f), -edge, 0.00005f})
        v[static_cast<size_t>(rng() % n)] = e;
      v[n / 2] = std::numeric_limits<float>::quiet_NaN();
    }
    return Array::from_vector(std::move(v));
  };
  const Quantizer q(nullptr);
  for (size_t n : {size_t{5}, size_t{2047}, size_t{2048}, size_t{60000}})
    for (bool special : {false, true})
      for (bool close : {false, true}) {
        SCOPED_TRACE(::testing::Message() << n << " values, special " << special << ", close " << close);
        const Array a = values(n, special, close);
        EXPECT_TRUE(same_bits(q._cal_entropy(a), q._cal_entropy(as_doubles(a))));
      }
  // Keys beyond the size sorted at once: sorted in runs, which the score reads merged.
  for (bool close : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "20 Mi values, close " << close);
    const Array a = values(size_t{20} << 20, true, close);
    EXPECT_TRUE(same_bits(q._cal_entropy(a), q._cal_entropy(as_doubles(a))));
  }
  // An infinite magnitude counts (the score is then NaN in both forms).
  const Array inf = floats({1, std::numeric_limits<float>::infinity(), 2});
  EXPECT_TRUE(std::isnan(q._cal_entropy(inf)) && std::isnan(q._cal_entropy(as_doubles(inf))));

  // A list added array by array scores as the list joined; the rows as their slices.
  const std::vector<Array> list{values(3000, true, false).reshape({30, 100}),
                                values(500, true, false).reshape({5, 100}),
                                values(2000, false, false).reshape({20, 100})};
  EntropyKeys keys;
  for (const Array& a : list) keys.add(a);
  EXPECT_TRUE(same_bits(keys.score(), q._cal_entropy(list)));
  EntropyKeys mismatched;
  mismatched.add(values(10, false, false).reshape({2, 5}));
  mismatched.add(values(12, false, false).reshape({2, 6}));
  EXPECT_THAT(error_of([&] { mismatched.score(); }), HasSubstr("dimensions except for the concatenation axis"));
  for (const Array& w :
       {values(64 * 288, true, false).reshape({64, 32, 3, 3}), as_doubles(values(40, true, false)).reshape({4, 10})}) {
    const std::vector<double> rows = cal_entropy_rows(w);
    ASSERT_EQ(rows.size(), static_cast<size_t>(w.shape()[0]));
    for (int64_t r = 0; r < w.shape()[0]; ++r)
      EXPECT_TRUE(same_bits(rows[static_cast<size_t>(r)], q._cal_entropy(slice(w, {r}, {r + 1}, {0}))));
  }
}

// Spilled keys score the same bits as the keys held whole, whatever the runs' size against the
// arrays added (one run for all, arrays across the runs' bounds, an array of several runs);
// memory holds a run of them at most, and the folder keeps no file. A folder that cannot take
// the file is named in the error.
TEST(CalEntropy, SpilledKeysScoreAsTheKeysHeldWholeAndHoldARunAtMost) {
  const auto same_bits = [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); };
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  const auto values = [&](int64_t rows) {
    std::vector<float> v(static_cast<size_t>(rows * 100));
    for (float& x : v) x = normal(rng);
    for (size_t i = 0; i < v.size(); i += 13) v[i] = v[i / 3];  // duplicates across the runs
    for (size_t i = 5; i < v.size(); i += 17) v[i] = 0.00005f;  // below the magnitudes that count
    for (size_t i = 9; i < v.size(); i += 19) v[i] = i % 2 ? 0.0f : -0.0f;
    return Array::from_vector(std::move(v)).reshape({rows, 100});
  };
  const std::vector<Array> list{values(300), values(7), values(2500), values(41), values(21000)};
  EntropyKeys whole;
  for (const Array& a : list) whole.add(a);
  const double want = whole.score();
  ASSERT_TRUE(same_bits(want, Quantizer(nullptr)._cal_entropy(list)));
  TempDir dir;
  for (const size_t run : {size_t{20000}, size_t{100000}, size_t{1} << 20, size_t{3} << 20}) {
    SCOPED_TRACE(::testing::Message() << "runs of " << run << " keys");
    EntropyKeys spilled(run);
    spilled.spill_to(dir.path());
    ASSERT_TRUE(spilled.spilled());
    int64_t most = 0;
    for (const Array& a : list) {
      spilled.add(a);
      most = std::max(most, spilled.bytes());
    }
    EXPECT_LE(most, static_cast<int64_t>(run * sizeof(uint32_t)));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_TRUE(same_bits(spilled.score(), want));
    EXPECT_FALSE(spilled.spilled());
  }
  // Keys that share their upper digit (the sort's pass over it left out).
  std::uniform_real_distribution<float> narrow(3.0f, 3.001f);
  std::vector<float> close(size_t{3} << 20);
  for (float& x : close) x = narrow(rng);
  const Array near = Array::from_vector(std::move(close));
  EntropyKeys spilled(size_t{1} << 20);
  spilled.spill_to(dir.path());
  spilled.add(near);
  EXPECT_TRUE(same_bits(spilled.score(), Quantizer(nullptr)._cal_entropy(near)));

  EntropyKeys nowhere(16);
  const std::string missing = dir.file("missing");
  const std::string error = error_of([&] { nowhere.spill_to(missing); });
  EXPECT_THAT(error, HasSubstr("temporary file '" + missing + "/entropy-keys-"));
  EXPECT_THAT(error, HasSubstr("No such file or directory"));
}

// A spilled run that the file system refuses (files stop at 1000 bytes) fails naming the
// temporary file, the bytes it needed and why; the folder keeps nothing.
int spill_write_failure() {
  TempDir dir;
  EntropyKeys keys(1024);
  keys.spill_to(dir.path());
  std::vector<float> v(4096);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 1.0f + static_cast<float>(i);
  const std::string got = error_under_file_size_limit(1000, [&] { keys.add(Array::from_vector(v)); });
  int wrong = 0;
  for (const std::string& want : {"temporary file '" + dir.path() + "/entropy-keys-",
                                  std::string("(it needs 4096 bytes"), std::string("File too large")})
    if (got.find(want) == std::string::npos) {
      std::fprintf(stderr, "got: %s\nwant: %s\n", got.c_str(), want.c_str());
      ++wrong;
    }
  if (!std::filesystem::is_empty(dir.path())) ++wrong;
  return wrong;
}

TEST(CalEntropy, ASpilledRunTheFileSystemRefusesSaysWhereAndHowMuch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(spill_write_failure()), ::testing::ExitedWithCode(0), "");
}

TEST(ReferenceKl, GroupsAbortsAndClipping) {
  EXPECT_EQ(compute_distribution(std::vector<double>{0, 2, 3, 1, 0, 0}, 3), (std::vector<double>{0, 2, 2, 1, 0, 0}));
  EXPECT_EQ(compute_distribution(std::vector<double>{1, 1, 1}, 3), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(compute_distribution(std::vector<double>{2, 3}, 2), (std::vector<double>{2, 2}));
  EXPECT_EQ(compute_distribution(std::vector<double>{0, 0}, 2), (std::vector<double>{0, 0}));
  EXPECT_THAT(error_of([] { compute_distribution(std::vector<double>{1, 2, 3}, 2); }), HasSubstr("cannot reshape"));

  test::LogRecorder log;
  const Quantizer q(nullptr);
  EXPECT_THAT(error_of([&] {
                q.compute_kl_divergence(floats({1000, 1000.005f}), 2048, 8, 0.1, "conv_out");
              }),
              HasSubstr("Calibration data is not valid in tensor(conv_out), please change the input sample."));
  const Array ramp = random_array({1000}, 4);
  for (auto [nbins, bits] : {std::pair{2048, 12}, {128, 8}})
    EXPECT_THAT(error_of([&] { q.compute_kl_divergence(ramp, nbins, bits); }),
                HasSubstr("kl_divergence error, please contact QZ for help."));
  EXPECT_EQ(error_of([&] { q.compute_kl_divergence(ramp, 2048, 11); }), "<no error>");  // one candidate set of 1024

  std::mt19937 gen(5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  Array t(DType::float32, {20000});
  for (float& x : t.mutable_values<float>()) x = n(gen);
  t.mutable_values<float>()[0] = 40;
  const Array before = t.copy();
  const KlRange r = q.compute_kl_divergence(t);
  ASSERT_EQ(r.max_val.shape(), Shape{1});
  EXPECT_EQ(r.max_val.dtype(), DType::float32);
  EXPECT_LT(r.min_divergence, 0.1);
  EXPECT_LT(r.max_val.to_vector<float>()[0], 40);
  EXPECT_GT(r.max_val.to_vector<float>()[0], 2);
  EXPECT_EQ(t.to_vector<float>(), before.to_vector<float>());
  // A threshold of 0 never clips.
  const KlRange full = q.compute_kl_divergence(t, 2048, 8, 0.0);
  EXPECT_EQ(full.max_val.to_vector<float>()[0], 40);
}

// The candidates of the defaults, 128 to 2047 kept bins (1920); a bit width of 4 merges every
// candidate into 8 groups while the first candidate stays 128; the choice takes the larger
// candidate of equal divergences and never one of 0 or NaN.
TEST(ReferenceKl, CandidatesGroupsAndTheLargerOfEqualDivergences) {
  std::vector<int64_t> hist(2048);
  for (size_t k = 1; k < hist.size(); ++k) hist[k] = static_cast<int64_t>(1 + (k * 7919) % 97);
  EXPECT_EQ(reference_kl_start(2048, 8), 128);
  EXPECT_EQ(reference_kl_start(2048, 4), 128);
  EXPECT_EQ(reference_kl_start(2048, 11), 1024);
  const std::vector<double> d8 = reference_kl_divergences(hist, 8), d4 = reference_kl_divergences(hist, 4);
  EXPECT_EQ(d8.size(), 1920u);
  EXPECT_EQ(d4.size(), 1920u);
  EXPECT_EQ(reference_kl_divergences(hist, 11).size(), 1024u);

  // Candidate 300 as (groups, bins a group) runs: 128 levels are 44 groups of 3 then 84 of 2,
  // 8 levels 4 groups of 38 then 4 of 37.
  auto divergence_at_300 = [&](const std::vector<std::pair<int64_t, int64_t>>& layout) {
    const std::vector<double> hp(hist.begin(), hist.begin() + 300);
    std::vector<double> zp = hp;
    zp.back() += static_cast<double>(std::accumulate(hist.begin() + 300, hist.end(), int64_t{0}));
    std::vector<double> qd;
    size_t at = 0;
    for (const auto& [groups, size] : layout) {
      const auto n = static_cast<size_t>(groups * size);
      const std::vector<double> part = compute_distribution(std::span(hp).subspan(at, n), size);
      qd.insert(qd.end(), part.begin(), part.end());
      at += n;
    }
    EXPECT_EQ(at, 300u);
    const double sum = std::accumulate(qd.begin(), qd.end(), 0.0);
    for (double& x : qd) x = x / sum == 0 ? 1e-10 : x / sum;
    return kl_entropy(zp, qd);
  };
  EXPECT_EQ(d8[300 - 128], divergence_at_300({{44, 3}, {84, 2}}));
  EXPECT_EQ(d4[300 - 128], divergence_at_300({{4, 38}, {4, 37}}));
  EXPECT_NE(d4[300 - 128], d8[300 - 128]);

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(reference_kl_choice(std::vector<double>{0.5, 0.2, 0.3, 0.2, 0.0, nan, 0.25}, 128),
            std::pair(0.2, int64_t{131}));
  EXPECT_EQ(reference_kl_choice(std::vector<double>{0.0, nan, -1.0}, 128), std::pair(inf, int64_t{-1}));
}

TEST(HistogramKl, NanPathConstantsAndClipping) {
  const Quantizer q(nullptr);
  EXPECT_EQ(q._threshold_distribution(floats({3, 3, 3})), std::pair(3.0, 3.0));
  EXPECT_EQ(q._threshold_distribution(floats({0, 0})), std::pair(0.0, 0.0));
  // Every window empty: every divergence NaN, the first taken and refused.
  EXPECT_EQ(q._threshold_distribution(floats({-1, 0, 1})), std::pair(-1.0, 1.0));

  std::mt19937 gen(6);
  std::normal_distribution<float> n(0.0f, 1.0f);
  Array t(DType::float32, {20000});
  for (float& x : t.mutable_values<float>()) x = n(gen);
  t.mutable_values<float>()[0] = -45;
  const auto [lo, hi] = q._threshold_distribution(t);
  // The outlier is clipped; the range is symmetric about zero, its upper end limited by the
  // tensor's own maximum.
  const std::vector<float> v = t.to_vector<float>();
  const double t_max = *std::max_element(v.begin(), v.end());
  EXPECT_GT(lo, -45);
  EXPECT_LT(lo, -2);
  EXPECT_EQ(hi, std::min(t_max, -lo));
}

// The windows of the defaults, 128 to 2046 bins, and the range of a winning window: 200 bins
// with a largest magnitude of 2048 give an interval of 1, T = 200.5 and the bounds
// +-200.5 x 128 / 127 = +-202.0787..., each limited by the tensor's own range.
TEST(HistogramKl, WindowsAndTheRangeOfTheWinningWindow) {
  std::vector<float> distribution(2047);
  for (size_t k = 0; k < distribution.size(); ++k) distribution[k] = static_cast<float>(1 + (k * 7919) % 97);
  EXPECT_EQ(histogram_kl_divergences(distribution, 128).size(), 1919u);
  EXPECT_EQ(histogram_kl_divergences(distribution, 1024).size(), 1023u);

  const auto [lo, hi] = histogram_kl_range(200, 2048, 2048, 8, -1e9, 1e9);
  EXPECT_DOUBLE_EQ(hi, 200.5 * 128 / 127);
  EXPECT_NEAR(hi, 202.0787, 1e-4);
  EXPECT_EQ(lo, -hi);
  EXPECT_EQ(histogram_kl_range(200, 2048, 2048, 8, -5, 300), std::pair(-5.0, hi));
  EXPECT_EQ(histogram_kl_range(200, 2048, 2048, 8, -300, 100), std::pair(lo, 100.0));
  // 16 bits: +-T x 32768 / 127, the divisor 127 whatever the width.
  EXPECT_DOUBLE_EQ(histogram_kl_range(200, 2048, 2048, 16, -1e9, 1e9).second, 200.5 * 32768 / 127);
}

TEST(SmoothDistribution, MassMovesToTheEmptyBins) {
  const Quantizer q(nullptr);
  const Array s = q._smooth_distribution(floats({0, 0, 0, 4}));
  EXPECT_EQ(s.dtype(), DType::float32);
  EXPECT_EQ(s.to_vector<float>(), (std::vector<float>{0.0001f, 0.0001f, 0.0001f, 4.0f - 0.0003f}));
  EXPECT_EQ(q._smooth_distribution(Array::from_vector(std::vector<int64_t>{2, 5})).to_vector<float>(),
            (std::vector<float>{2, 5}));
  const Array zeros = Array::from_vector(std::vector<int64_t>{0, 0, 0});
  const Array same = q._smooth_distribution(zeros);
  EXPECT_EQ(same.dtype(), DType::int64);
  EXPECT_EQ(same.data<int64_t>(), zeros.data<int64_t>());  // the array itself

  EXPECT_THAT(error_of([&] { q._smooth_distribution(floats({0, 0.00005f})); }), HasSubstr("at or below 0"));
  std::vector<float> many(202, 0.0f);
  many[0] = many[1] = 5;
  EXPECT_EQ(error_of([&] { q._smooth_distribution(floats(many), 0.01); }), "n_zeros=200, n_nonzeros=2, eps1=1.000000");
}

TEST(KlCalibration, RangesAreClippedAndTheObservedOnesKept) {
  auto ir = graph_of(ModelBuilder(13)
                         .input("x", std::vector<int64_t>{1, 1, 100, 100})
                         .node("Relu", {"x"}, {"y"}, "relu")
                         .output("y", std::vector<int64_t>{1, 1, 100, 100})
                         .build());
  Quantizer q(ir.get(), int8_param({}, "layer", "kl_divergence"));
  std::mt19937 gen(7);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<Array> batch;
  for (int s = 0; s < 2; ++s) {
    Array a(DType::float32, {1, 1, 100, 100});
    for (float& x : a.mutable_values<float>()) x = n(gen);
    a.mutable_values<float>()[s] = s ? -50.0f : 50.0f;
    batch.push_back(a);
  }
  const std::vector<float> first = batch[0].to_vector<float>();
  q._update_quant_tab(q.quant_tab(), "t", batch);
  const QuantRecord& r = q.quant_tab().at("t");
  EXPECT_EQ(reals(r, qkey::ori_min), std::vector<double>{-50.0});
  EXPECT_EQ(reals(r, qkey::ori_max), std::vector<double>{50.0});
  EXPECT_GT(reals(r, qkey::min)[0], -50.0);
  EXPECT_LT(reals(r, qkey::max)[0], 50.0);
  EXPECT_EQ(batch[0].to_vector<float>(), first);  // the caller's arrays keep their values
  // One array: searched in place of a copy, and left as it was.
  q._update_quant_tab(q.quant_tab(), "one", batch[1]);
  EXPECT_EQ(batch[1].to_vector<float>()[1], -50.0f);
  EXPECT_LT(reals(q.quant_tab().at("one"), qkey::max)[0], 50.0);
}

TEST(KlCalibration, EntropyScoresOfTheFirstBatch) {
  TempDir dir;
  // A fresh graph per run: quantising converts the graph's float32 input.
  const auto make = [] {
    return graph_of(ModelBuilder(13)
                        .input("x", std::vector<int64_t>{1, 3, 8, 8})
                        .init("w", random_array({4, 3, 3, 3}, 1))
                        .node("Conv", {"x", "w"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
                        .node("Relu", {"c"}, {"r"}, "relu")
                        .output("r", std::vector<int64_t>{1, 4, 8, 8})
                        .build());
  };
  const Map meta =
      inputs_meta(write_dataset(dir, "cal", 3, 8, 8), Map{{"x", input_record(0, {1, 3, 8, 8}, 127.5, 64.0)}});
  for (const char* method : {"layer", "channel"}) {
    SCOPED_TRACE(method);
    auto ir = make();
    Quantizer q(ir.get(), int8_param(meta, method), true);
    ::testing::internal::CaptureStderr();
    q.run(meta);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(q.entropy() && q.entropy_w());
    EXPECT_EQ(q.entropy()->keys(), (std::vector<std::string>{"c", "r"}));
    EXPECT_GT(q.entropy()->at("r"), 0.0);
    const Array w = *ir->get_const("w");
    double want = q._cal_entropy(w);
    if (std::string(method) == "channel") {
      want = 0;
      for (int64_t c = 0; c < 4; ++c) want += q._cal_entropy(slice(w, {c}, {c + 1}, {0}));
      want /= 4;
    }
    EXPECT_DOUBLE_EQ(q.entropy_w()->at("c"), want);
  }
}

}  // namespace
}  // namespace vexa

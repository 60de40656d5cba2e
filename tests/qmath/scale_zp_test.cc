// Scale and zero point of one channel and of a record, and the report of user edits.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/quant_record.h"
#include "vexa/qmath/qmath.h"

namespace vexa {
namespace {

using test_common::error_of;

// EXPECT_EQ on doubles is exact, so dividing in another order or dropping a small term fails here.
// The sym rows show it: [-0.5, 2] gives 0.015748031437, a little under 2 / 127 = 0.015748031496.
TEST(ScaleZpOneChannel, Table) {
  struct Case {
    double lo, hi;
    const char *dtype, *qtype;
    // For asym, narrow takes one step away: [-1, 1] as int8 is divided by 254 instead of 255. The
    // sym rows give the same scale with it on and off.
    bool narrow;
    double scale;
    int64_t zp;
    // The range handed back, which need not be the one passed in: widened to hold 0 for asym,
    // mirrored about 0 at the larger magnitude for sym and dfp.
    double rmin, rmax;
  };
  // The asym zero point is the code of 0: for [-0.3, 0.7] as uint8, 0.3 * 255 = 76.5 becomes 76. A
  // dfp scale is 1 / (2^(15 - shift) - 1), the shift being log2(magnitude) + 1 cut towards zero:
  // magnitude 3 gives 2.58, so shift 2 and 1 / 8191; 0.3 gives -0.74, so shift 0 and 1 / 32767.
  // The int8 dfp row repeats the int16 scale, as the dtype does not enter the divisor. A [0, 0]
  // range gets the step of [-1, 1], not a scale of 0.
  const Case cases[] = {
      {-1, 1, "int8", "asym", false, 0.00784313725490196, 0, -1, 1},
      {-1, 1, "uint8", "asym", false, 0.00784313725490196, 128, -1, 1},         // 127.5 to even
      {-0.3, 0.7, "uint8", "asym", false, 0.00392156862745098, 76, -0.3, 0.7},  // 76.5 to even
      {-1, 1, "int8", "asym", true, 0.007874015748031496, 0, -1, 1},
      {0.5, 2.0, "int8", "asym", false, 2.0 / 255, -128, 0, 2},
      {-2.0, -0.5, "uint8", "asym", false, 2.0 / 255, 255, -2, 0},
      {0, 0, "int8", "asym", false, 2.0 / 255, 0, 0, 0},
      {0, 0, "uint8", "asym", true, 2.0 / 254, 0, 0, 0},
      {0, 0, "int4", "asym", false, 0.13333333333333333, 0, 0, 0},
      {0.5, -0.5, "int8", "asym", false, 2.0 / 255, 0, 0, 0},  // wrong order: both widen to 0
      {-0.5, 2.0, "int8", "sym", false, 0.015748031437397003, 0, -2, 2},
      {-0.5, 2.0, "int8", "sym", true, 0.015748031437397003, 0, -2, 2},
      {-1, 1, "int16", "sym", false, 3.0518509447574615e-05, 0, -1, 1},
      {-1, 1, "int4", "sym", false, 0.1428571492433548, 0, -1, 1},
      {0, 0, "int8", "sym", false, 0.007874015718698502, 0, -0.0, 0},
      {-3, 1, "int16", "dfp", false, 0.00012208521548040532, 0, -3, 3},
      {-1, 1, "int16", "dfp", false, 6.103888176768602e-05, 0, -1, 1},
      {0, 0, "int16", "dfp", false, 6.103888176768602e-05, 0, -1, 1},
      {-0.3, 0.2, "int16", "dfp", false, 1.0 / 32767, 0, -0.3, 0.3},  // shift 0 by truncation
      {-0.1, 0, "int16", "dfp", false, 7.629452739355006e-06, 0, -0.1, 0.1},
      {-0.25, 0, "int16", "dfp", false, 1.5259021896696422e-05, 0, -0.25, 0.25},
      {0, 0.5, "int16", "dfp", false, 3.051850947599719e-05, 0, -0.5, 0.5},
      {0, 8191, "int16", "dfp", false, 0.3333333333333333, 0, -8191, 8191},
      {0, 16383.9, "int16", "dfp", false, 1.0, 0, -16383.9, 16383.9},
      {-3, 1, "int8", "dfp", false, 0.00012208521548040532, 0, -3, 3},
      {-1, 1, "i8", "asym", false, 0.00784313725490196, 0, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} [{}, {}]", c.dtype, c.qtype, c.narrow, c.lo, c.hi));
    const ScaleZp r = _cal_scale_zp_min_max(c.lo, c.hi, c.dtype, c.qtype, c.narrow);
    EXPECT_EQ(r.scale, c.scale);
    EXPECT_EQ(r.zero_point, c.zp);
    EXPECT_EQ(r.min, c.rmin);
    // -0.0 and 0.0 compare equal above, so only the sign bit can tell the -0.0 that the sym row of
    // [0, 0] expects.
    EXPECT_EQ(std::signbit(r.min), std::signbit(c.rmin));
    EXPECT_EQ(r.max, c.rmax);
  }
}

// Both ends of the dfp shift are refused. For 1e-306 the shift is -1015, and the divisor 2^1030 is
// past the largest double, just under 2^1024.
TEST(ScaleZpOneChannel, Failures) {
  // From 16384 = 2^14 on the shift is at least 15, where the divisor 2^0 - 1 is already 0, so no
  // scale exists. The table above still takes 16383.9.
  for (double m : {16384.0, 20000.0, 32768.0, 1e300})
    EXPECT_NE(error_of([&] { _cal_scale_zp_min_max(-m, 1, "int16", "dfp"); }).find("'dfp'"), std::string::npos) << m;
  // A magnitude so small that the divisor 2^(15 - shift) - 1 leaves the double range.
  EXPECT_NE(error_of([] { _cal_scale_zp_min_max(0, 1e-306, "int16", "dfp"); }).find("exceeds a double"),
            std::string::npos);
  // The qtype is matched with its case; there is no fallback to a default type.
  EXPECT_EQ(error_of([] { _cal_scale_zp_min_max(-1, 1, "int8", "SYM"); }),
            "Unsupported qtype 'SYM': expected 'asym', 'sym' or 'dfp'");
  EXPECT_EQ(error_of([] { _cal_scale_zp_min_max(-1, 1, "float16", "dfp"); }), "Invalid integer data type 'float16'.");
  // A NaN bound must raise an error, but the wording is left open here.
  EXPECT_NE(error_of([] { _cal_scale_zp_min_max(NAN, 1, "int8", "asym"); }), "<no error>");
}

// A record of "t" with its range and empty parameters (per channel above one entry).
QuantRecord record(const char* dtype, const char* qtype, test::Doubles mn, test::Doubles mx) {
  // Counted before mn is moved from below. The maxima are not counted, so a record of three minima
  // and two maxima can be built as well.
  const char* qmethod = mn.size() > 1 ? "channel" : "layer";
  return test::quant_record("t", {.dtype = dtype,
                                  .qmethod = qmethod,
                                  .qtype = qtype,
                                  .min = std::move(mn),
                                  .max = std::move(mx),
                                  .scale = test::Doubles{},
                                  .zero_point = test::Ints{}});
}

// The tests read only the npu_target of this graph; the Relu is there to make a model. The parsed
// target is dereferenced at once, so the name has to be one that parse_enum knows.
std::unique_ptr<IRGraph> graph_for(const std::string& npu_target) {
  return test::ModelBuilder()
      .input("x", {1})
      .node("Relu", {"x"}, {"y"}, "r")
      .output("y", {1})
      .ir({.settings = {.npu_target = *parse_enum<NpuTarget>(std::string_view(npu_target))}});
}

TEST(ScaleZpRecord, PerLayerAndSubRecords) {
  auto ir = graph_for("lite");
  QuantRecord par = record("int8", "asym", {-1.0}, {1.0});
  cal_scale_zp(*ir, par);
  EXPECT_EQ(get_reals(par, qkey::scale), std::vector<double>{0.00784313725490196});
  EXPECT_EQ(get_ints(par, qkey::zero_point), std::vector<int64_t>{0});
  // The zero point is stored as an integer value, not as a real that happens to equal 0.
  EXPECT_TRUE(get_value(par, qkey::zero_point).as_list()[0].is_int());

  // A float record keeps its keys; its integer conversion points get parameters.
  QuantRecord f16 = record("float16", "sym", {-0.5}, {2.0});
  // Each entry names just its dtype and an empty scale. The range and the qtype have to come from
  // the enclosing record.
  Map subs;
  subs.insert_or_assign("n1", Value(Map{{"dtype", Value("int8")}, {"scale", Value(List{})}}));
  subs.insert_or_assign("n2", Value(Map{{"dtype", Value("bfloat16")}, {"scale", Value(List{})}}));
  set_value(f16, qkey::fake_convert, Value(subs));
  // Copied before the call, since cal_scale_zp writes into the record it is given.
  const QuantRecord before = f16;
  cal_scale_zp(*ir, f16);
  for (std::string_view key : {qkey::scale, qkey::zero_point, qkey::min, qkey::max})
    EXPECT_EQ(get_value(f16, key), get_value(before, key)) << key;
  // The parent's sym range [-0.5, 2] gives this scale, the same as in the one-channel table. The
  // zero point key, absent before, is added.
  EXPECT_EQ(get_reals(*_get_fake_cvt(&f16, "n1"), qkey::scale), std::vector<double>{0.015748031437397003});
  EXPECT_EQ(get_ints(*_get_fake_cvt(&f16, "n1"), qkey::zero_point), std::vector<int64_t>{0});
  EXPECT_TRUE(get_reals(*_get_fake_cvt(&f16, "n2"), qkey::scale).empty());

  // The flag is read from the record itself: 2 / 254 instead of 2 / 255.
  QuantRecord narrow = record("int8", "asym", {-1.0}, {1.0});
  set_value(narrow, qkey::narrow_range, Value(true));
  cal_scale_zp(*ir, narrow);
  EXPECT_EQ(get_reals(narrow, qkey::scale), std::vector<double>{0.007874015748031496});
}

TEST(ScaleZpRecord, Int16DfpLimit) {
  auto ir = graph_for("v2");
  // The limit is on the larger magnitude of either bound and excludes 2^14 itself: 16383.9 has
  // shift 14 and divisor 2^1 - 1 = 1, hence the scale 1.0, while 16384 has none.
  for (const auto& [lo, hi, ok] : {std::tuple{-16383.9, 100.0, true}, std::tuple{-16384.0, 100.0, false},
                                   std::tuple{0.0, 16385.0, false}, std::tuple{-16384.5, 100.0, false}}) {
    SCOPED_TRACE(lo);
    QuantRecord par = record("int16", "dfp", {lo}, {hi});
    const QuantRecord before = par;
    const std::string err = error_of([&] { cal_scale_zp(*ir, par); });
    if (ok) {
      EXPECT_EQ(err, "<no error>");
      EXPECT_EQ(get_reals(par, qkey::scale), std::vector<double>{1.0});
    } else {
      EXPECT_EQ(err,
                "The 'min/max' of 't' is too large for 'w16a16i_dfp'! Please try other quantized_dtype: "
                "quantized_dtype='w16a16i' scales its 16 bits to the range, of any size");
      // The range is checked before anything is written, so a refused record is left exactly as it
      // was.
      EXPECT_EQ(par, before);
    }
  }
  // The int8 record fails with the general message, which quotes 'dfp' alone. The 16-bit message
  // holds 'w16a16i_dfp' and would not match this search.
  QuantRecord wide8 = record("int8", "dfp", {-20000.0}, {1.0});  // only 16 bits have the limit
  EXPECT_NE(error_of([&] { cal_scale_zp(*ir, wide8); }).find("'dfp'"), std::string::npos);
  // An asymmetric 16-bit record takes the range beyond 2^14 and quantises it over all 65535 steps.
  QuantRecord asym16 = record("int16", "asym", {-20000.0}, {1.0});
  // The same magnitude that dfp refuses passes here, because the step follows the width: 20001 /
  // 65535 = 0.3052.
  cal_scale_zp(*ir, asym16);
  EXPECT_EQ(get_reals(asym16, qkey::scale), std::vector<double>{20001.0 / 65535});
  EXPECT_EQ(get_ints(asym16, qkey::zero_point), std::vector<int64_t>{32764});  // -32768 + 65531.72, rounded
  EXPECT_EQ(get_reals(asym16, qkey::min), std::vector<double>{-20000.0});
  EXPECT_EQ(get_reals(asym16, qkey::max), std::vector<double>{1.0});
}

TEST(ScaleZpRecord, ScaleFloor) {
  // Channel scales 1.0 and 0.0005 (asym int8: range width / 255).
  const std::vector<double> mn = {0, 0, 0}, mx = {255, 0.1275, 0};
  // Builds a record from the first n channels and returns its scales, so one pair of lists serves
  // every target.
  auto scales = [&](const char* target, size_t n) {
    auto ir = graph_for(target);
    QuantRecord par = record("int8", "asym", {mn.begin(), mn.begin() + n}, {mx.begin(), mx.begin() + n});
    cal_scale_zp(*ir, par);
    return get_reals(par, qkey::scale);
  };
  // Beside a channel scale of 1.0 the floor on this target is 1 / 1024, about 0.00098, so 0.0005
  // is raised to it. On v2 the same channel keeps its own scale.
  EXPECT_EQ(scales("lite", 2)[1], 1.0 / 1024);
  // 0.1275 / 255 is not exactly 0.0005 in doubles, hence the tolerance.
  EXPECT_NEAR(scales("v2", 2)[1], 0.0005, 1e-15);
  EXPECT_EQ(scales("w2", 3)[2], 1.0 / 16384);  // a [0, 0] channel takes the floor
  // A single channel has no other to be measured against and keeps 255 / 255.
  EXPECT_EQ(scales("lite", 1), std::vector<double>{1.0});
  auto ir = graph_for("lite");
  QuantRecord zeros = record("int8", "asym", {0, 0}, {0, 0});
  cal_scale_zp(*ir, zeros);  // no channel with a range: the scales of one channel
  EXPECT_EQ(get_reals(zeros, qkey::scale), (std::vector<double>{2.0 / 255, 2.0 / 255}));
  // Three minima meet two maxima: the channels are paired up to the shorter list, and the record
  // is written back with two.
  QuantRecord uneven = record("int8", "asym", {-1, -1, -1}, {1, 1});
  cal_scale_zp(*ir, uneven);
  EXPECT_EQ(get_reals(uneven, qkey::min).size(), 2u);
}

TEST(ScaleZpRecord, SeveralChannelsWithConversionPointsAreRefused) {
  auto ir = graph_for("lite");
  QuantRecord par = record("int8", "asym", {-1, -2}, {1, 2});
  // One integer conversion point is enough for the refusal; it would need a single range to take
  // its own scale from.
  set_value(par, qkey::fake_convert, Value(Map{{"n", Value(Map{{"dtype", Value("int16")}})}}));
  const QuantRecord before = par;
  EXPECT_EQ(error_of([&] { cal_scale_zp(*ir, par); }),
            "The 'min/max' of 't' has 2 channels: its fake_convert entries need one range!");
  EXPECT_EQ(par, before);
}

// The ranges a quantiser of the dtype and qtype cannot take as float32 scales hold them.
TEST(ScaleZpOneChannel, RangesNoQuantiserTakes) {
  // The bound is 2^-126. For [0, 1e-35] the int8 step 1e-35 / 255 = 3.9e-38 is above it and the
  // int16 step 1e-35 / 65535 = 1.5e-40 is below.
  const std::string below = "is below the smallest normal float32 (1.1754943508222875e-38)";
  const struct {
    double lo, hi;
    const char *dtype, *qtype;
    std::string fault;  // a part of it; empty: taken
  } cases[] = {
      {-1, 1, "int8", "asym", ""},
      {0.5, 2.0, "int8", "asym", ""},  // widened to hold 0
      {std::nan(""), 1, "float16", "asym", "a quantiser takes finite bounds"},
      {0, -std::numeric_limits<double>::infinity(), "int8", "asym", "a quantiser takes finite bounds"},
      {1, 1, "float16", "asym", "a quantiser takes a max above the min"},
      {0.5, 0.4, "int8", "sym", "a quantiser takes a max above the min"},
      {0, 1, "float32", "asym", ""},
      {0, 1e-35, "int8", "asym", ""},
      {0, 1e-35, "int16", "asym", "its int16 step 1.5259021896696422e-40 " + below},
      {0, 5e-324, "int8", "sym", "its int8 step 0.0 " + below},  // no fallback step stands in
      {-1e300, 1e300, "int8", "asym", "is above the largest float32 (3.4028234663852886e+38)"},
      {-16383, 1, "int16", "dfp", ""},
      {-16384, 1, "int16", "dfp", "as 'dfp' its magnitude 16384.0 needs the shift 15, at most 14 is possible"},
      {0, 1e-50, "int16", "dfp", below},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("({}, {}) {} {}", c.lo, c.hi, c.dtype, c.qtype));
    // range_fault returns text instead of raising, and an empty string means the range is taken.
    // Its rules are stricter than those of the scale function: a max not above the min is a fault
    // here, even for float16, which has no integer step.
    const std::string got = range_fault(c.lo, c.hi, c.dtype, c.qtype);
    // The empty case needs its own check: find("") matches at position 0 of every string, so a
    // search would pass on any message.
    if (c.fault.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_NE(got.find(c.fault), std::string::npos) << got;
  }
}

TEST(CustomTips, Messages) {
  QuantTab tab;
  // A record without a custom entry adds no line to the log.
  QuantRecord plain = record("int8", "asym", {-1}, {1});
  tab.insert_or_assign("plain", plain);
  // Four ranges in order: the one before the edit, the one asked for, the one the record ends up
  // with and the original one. The message depends on how they compare.
  auto edited = [](std::vector<double> from_min, std::vector<double> from_max, std::vector<double> to_min,
                   std::vector<double> to_max, std::vector<double> fin_min, std::vector<double> fin_max,
                   std::vector<double> ori_min, std::vector<double> ori_max) {
    // The final range is the record's own min and max, so the tips judge an edit by what the
    // record holds now.
    QuantRecord par = record("int8", "asym", fin_min, fin_max);
    set_reals(par, qkey::ori_min, ori_min);
    set_reals(par, qkey::ori_max, ori_max);
    Map custom;
    custom.insert_or_assign("min_from", Value(real_list(from_min)));
    custom.insert_or_assign("max_from", Value(real_list(from_max)));
    custom.insert_or_assign("min_to", Value(real_list(to_min)));
    custom.insert_or_assign("max_to", Value(real_list(to_max)));
    set_value(par, qkey::custom, Value(custom));
    return par;
  };
  // Here the final range equals the one asked for, so the edit took effect, and each bound outside
  // the original [-2, 3] gets a warning. In 'b' the final range equals the old one, which reads as
  // invalid. In 'c' it is neither, so the final values are listed.
  tab.insert_or_assign("a", edited({-1.5}, {2.0}, {-3.0}, {4.0}, {-3.0}, {4.0}, {-2.0}, {3.0}));
  tab.insert_or_assign("b", edited({-1.5}, {2.0}, {-1.0}, {1.0}, {-1.5}, {2.0}, {-2.0}, {3.0}));
  tab.insert_or_assign("c", edited({-1.0, -2.5}, {1.0, 2.5}, {-0.5, -1.0}, {0.5, 1e-05}, {-0.5, -1.0}, {0.75, 1.0},
                                   {-1.0, -9.0}, {1.0, 9.0}));
  test::LogRecorder log(test::LogRecorder::kWarnings);
  _custom_tips(tab);
  const std::vector<std::string> want = {
      "The (min, max) of quantize_parameters['a'] were changed:",
      "    from: (-1.5, 2.0)",
      "    to  : (-3.0, 4.0)",
      "        min = -3.0 < -2.0, may reduce the accuracy!",
      "        max = 4.0 > 3.0, may reduce the accuracy!",
      "The (min, max) of quantize_parameters['b'] were changed:",
      "    from: (-1.5, 2.0)",
      "    to  : (-1.0, 1.0)",
      "    BUT IT IS INVALID!",
      "The (min, max) of quantize_parameters['c'] were changed:",
      "    from: ([-1.0, -2.5], [1.0, 2.5])",
      "    to  : ([-0.5, -1.0], [0.5, 1e-05])",
      "    But final to ([-0.5, -1.0], [0.75, 1.0])!",
  };
  EXPECT_EQ(log.messages(), want);
  // A note follows the closing line of its record; an edit that took effect has none.
  const EditNotes notes = {{"a", "    note a"}, {"b", "    note b"}, {"c", "    note c"}};
  test::LogRecorder noted(test::LogRecorder::kWarnings);
  _custom_tips(tab, &notes);
  std::vector<std::string> with_notes = want;
  // The five lines of 'a' and the four of 'b' fill indices 0 to 8, so the note of 'b' goes in at
  // 9. The note of 'a' must not show up.
  with_notes.insert(with_notes.begin() + 9, "    note b");
  with_notes.push_back("    note c");
  EXPECT_EQ(noted.messages(), with_notes);
}

}  // namespace
}  // namespace vexa

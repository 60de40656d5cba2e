// The per-tensor measures of the accuracy analysis: tensor states and the markers that
// stand for measures that cannot be computed.
#include "vexa/simulator/error_measures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "../common/error_of.h"
#include "support/files.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {
namespace {

using test_common::error_of;
using ::testing::HasSubstr;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Array vec(std::vector<float> v) { return Array::from_vector(v); }

// Pins the order in which states win. NaN beats infinity, as {inf, NaN} gives "nan", and one such
// value among zeros is enough to decide. A tensor with no elements counts as "zero", so no caller
// has to treat empty input apart. Values are judged as float32: 1e300 is finite in double but lies
// past the float32 limit of about 3.4e38, so it gives "inf".
TEST(TensorState, Table) {
  const std::vector<std::pair<Array, std::string>> cases = {
      {vec({0, 0, 0}), "zero"},
      {Array(DType::float32, Shape{0}), "zero"},
      {vec({0, kNan, 0}), "nan"},
      {vec({kInf, kNan}), "nan"},
      {vec({0, -kInf}), "inf"},
      {vec({0, 2, -1}), "unknow"},
      {Array::from_vector(std::vector<double>{1e300, 1}), "inf"},  // beyond float32
      {Array::from_vector(std::vector<int8_t>{0, 0}), "zero"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(tensor_state(t), want) << shape_str(t.shape());
}

// One row of the marker table. A none Value as the expected measure means that some number must
// come out, without saying which; the exact figures are checked in EqualTensorsAndNumbers.
struct Case {
  const char* what;
  Array f, q, s;
  Value entire_cos, entire_euc, single_cos, single_euc;  // none: a number
};

// A bad f spoils both pairs, since both compare against it, so its marker fills all four measures.
// It also comes first: with all three tensors empty the result is f_zero, not q_zero. A bad q
// marks only "entire" and a bad s only "single"; the other pair is still computed.
TEST(CalcErr, MarkersTable) {
  const Array normal = vec({1, 2, 3}), other = vec({1, 2, 2.5f});
  const std::vector<Case> cases = {
      {"float zero", vec({0, 0, 0}), normal, normal, "f_zero", "f_zero", "f_zero", "f_zero"},
      {"float empty", Array(DType::float32, Shape{0}), Array(DType::float32, Shape{0}), Array(DType::float32, Shape{0}),
       "f_zero", "f_zero", "f_zero", "f_zero"},
      {"float nan", vec({1, kNan, kInf}), normal, normal, "f_nan", "f_nan", "f_nan", "f_nan"},
      {"float inf", vec({1, kInf, 0}), normal, normal, "f_inf", "f_inf", "f_inf", "f_inf"},
      {"chained zero", normal, vec({0, 0, 0}), other, "q_zero", "q_zero", Value(), Value()},
      {"single nan", normal, other, vec({kNan, 1, 1}), Value(), Value(), "q_nan", "q_nan"},
  };
  for (const Case& c : cases) {
    ErrDict err;
    // The entry has to exist before the call, because _calc_err adds to an entry and fails when
    // there is none. Its op_type must come through unchanged.
    err.insert_or_assign("t", Map{{"op_type", "Conv"}});
    FeatureMap f, q, s;
    f.insert_or_assign("t", c.f);
    q.insert_or_assign("t", c.q);
    s.insert_or_assign("t", c.s);
    _calc_err("t", f, q, s, err);
    const Map& e = err.at("t");
    EXPECT_EQ(e.at("op_type"), Value("Conv"));
    auto check = [&](const char* key, const char* m, const Value& want) {
      const Value& got = e.at(key).as_map().at(m);
      // Without this branch a none would be compared with the computed number and the row would
      // fail.
      if (want.is_none())
        EXPECT_TRUE(got.is_number()) << c.what << " " << key << "." << m;
      else
        EXPECT_EQ(got, want) << c.what << " " << key << "." << m;
    };
    check("entire", "cos", c.entire_cos);
    check("entire", "euc", c.entire_euc);
    check("single", "cos", c.single_cos);
    check("single", "euc", c.single_euc);
  }
}

TEST(CalcErr, EqualTensorsAndNumbers) {
  ErrDict err;
  err.insert_or_assign("t", Map{{"op_type", "Relu"}, {"no_show", true}});
  FeatureMap f, q, s;
  f.insert_or_assign("t", vec({1, 2, 3}));
  q.insert_or_assign("t", vec({1, 2, 3}));
  // Double values in shape {3, 1} against float32 in shape {3}: the tensors are compared element
  // by element in flat order, so neither dtype nor shape has to match, only the element count.
  s.insert_or_assign("t", Array::from_vector(std::vector<double>{3, 2, 1}).reshape({3, 1}));
  _calc_err("t", f, q, s, err);
  EXPECT_NEAR(err.at("t").at("entire").as_map().at("cos").as_number(), 1.0, 1e-12);
  // Exact, because every difference is 0. The cosine above needs a tolerance, as its norms go
  // through rounding.
  EXPECT_EQ(err.at("t").at("entire").as_map().at("euc").as_number(), 0.0);
  // The dot product is 1*3 + 2*2 + 3*1 = 10 and both squared norms are 14, hence 10 / 14. The
  // differences -2, 0 and 2 give the distance sqrt(4 + 0 + 4) = sqrt(8).
  EXPECT_NEAR(err.at("t").at("single").as_map().at("cos").as_number(), 10.0 / 14.0, 1e-12);
  EXPECT_NEAR(err.at("t").at("single").as_map().at("euc").as_number(), std::sqrt(8.0), 1e-12);
  // A second call replaces the pairs and keeps the rest.
  q.insert_or_assign("t", vec({0, 0, 0}));
  _calc_err("t", f, q, s, err);
  EXPECT_EQ(err.at("t").at("entire").as_map().at("cos"), Value("q_zero"));
  EXPECT_EQ(err.at("t").at("no_show"), Value(true));
}

// err stays empty throughout, so the messages also fix the order of the checks: a missing tensor
// and unequal element counts are reported before the missing entry. Only the third call, whose
// tensors all match, gets as far as looking up 't'.
TEST(CalcErr, Errors) {
  ErrDict err;
  FeatureMap f, q;
  f.insert_or_assign("t", vec({1, 2}));
  q.insert_or_assign("t", vec({1, 2, 3}));
  EXPECT_THAT(error_of([&] { _calc_err("t", f, q, q, err); }), HasSubstr("2 and 3 elements"));
  EXPECT_THAT(error_of([&] { _calc_err("x", f, f, f, err); }), HasSubstr("no tensor 'x'"));
  EXPECT_THAT(error_of([&] { _calc_err("t", f, f, f, err); }), HasSubstr("no entry for 't'"));
  // A failed call must not leave a half-made entry behind.
  EXPECT_TRUE(err.empty());
}

// ---- report cells --------------------------------------------------------------------------

TEST(ReportCells, NumberTextsAndCentring) {
  // Figures are cut to the width, not rounded: 123.456 gives "123.45", where rounding would give
  // "123.46". Values too large for six digits are held at 999999, integers included.
  const std::vector<std::pair<Value, std::string>> numbers = {
      {Value(123.456), "123.45"},
      {Value(0.0123456), "0.0123"},
      {Value(2.0), "2.0"},
      {Value(int64_t{42}), "42"},
      {Value(1e7), "999999"},
      {Value(999999.0), "999999"},
      {Value(std::nan("")), "nan"},
      {Value(int64_t{10000000}), "999999"},
      // Below 0.001 the cut text would misread (7.0819e-05 as "7.0819", 0.00019 as "0.0001"):
      // exponent form with three significant digits.
      {Value(7.0819e-05), "7.08e-05"},
      {Value(0.000032), "3.20e-05"},
      {Value(0.00019), "1.90e-04"},
      {Value(1e-300), "1.00e-300"},
      {Value(0.001), "0.001"},
      {Value(0.0), "0.0"}};
  // The width of 6 is no hard limit: the exponent form may run past it, as "7.08e-05" does with 8
  // characters.
  for (const auto& [v, want] : numbers) EXPECT_EQ(f2s(v, 6), want) << repr(v);
  // The cell keeps its width with such a figure.
  EXPECT_EQ(cos_euc(Map{{"cos", 0.99999}, {"euc", 7.0819e-05}}, 20).first, "0.99999 | 7.08e-05  ");
  EXPECT_EQ(center("f_zero", 7), " f_zero");  // odd width: the extra blank on the left
  EXPECT_EQ(center("q_nan", 6), "q_nan ");    // even width: on the right
  // Five blanks at the odd width 7 split into three on the left and two on the right.
  EXPECT_EQ(center("ab", 7), "   ab  ");
  EXPECT_EQ(center("unknown", 6), "unknown");  // never cut
}

// The limits tighten from the default (cos 0.96, euc 100) through single (0.999, 20) to single
// with runtime (0.9999, 5). A figure equal to its limit stays plain; only a cos below it or a euc
// above it turns yellow. A NaN cos stays plain, as comparisons with NaN are false.
TEST(ReportCells, ColourThresholds) {
  const std::string warn = "\x1b[1;33m", err = "\x1b[1;31m", end = "\x1b[0m";
  struct Case {
    Value cos, euc;
    bool single, runtime;
    bool cos_yellow, euc_yellow;
  };
  const std::vector<Case> cases = {
      {0.96, 100.0, false, false, false, false}, {0.95999, 100.5, false, false, true, true},
      {0.999, 20.0, true, false, false, false},  {0.9989, 20.01, true, false, true, true},
      {0.9999, 5.0, true, true, false, false},   {0.99989, 5.5, true, true, true, true},
      {0.5, Value(), false, true, true, false},  {std::nan(""), 1e9, false, false, false, true},
  };
  for (const Case& c : cases) {
    const auto [plain, colour] = cos_euc(Map{{"cos", c.cos}, {"euc", c.euc}}, 20, c.single, c.runtime);
    EXPECT_EQ(plain.size(), 20u);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    const std::string cos_text = plain.substr(0, plain.find(" | "));
    EXPECT_EQ(colour.find(warn + cos_text + end) != std::string::npos, c.cos_yellow) << repr(c.cos);
    // The separator in front of the escape sequence ties the match to the euc figure; a yellow cos
    // has its sequence before the separator.
    EXPECT_EQ(colour.find(" | " + warn) != std::string::npos, c.euc_yellow) << repr(c.euc);
    // A start sequence of 7 characters and an end sequence of 4 add 11 for each yellow figure, so
    // a cell with both is 42 long. Padding must be worked out from the plain text, or coloured
    // columns would shift.
    EXPECT_EQ(colour.size(), 20u + 11u * (c.cos_yellow + c.euc_yellow));
  }
  // None counts as 0; state texts are red and centred.
  EXPECT_EQ(cos_euc(Map{{"cos", 1.0}, {"euc", Value()}}, 20).first, "1.00000 | 0         ");
  // The cos text is centred in 7 and the euc text in 6, which with the separator makes 16
  // characters and leaves 8 blanks up to the width of 24.
  const auto [plain, colour] = cos_euc(Map{{"cos", "f_zero"}, {"euc", "q_nan"}}, 24, true);
  EXPECT_EQ(plain, " f_zero | q_nan " + std::string(8, ' '));
  EXPECT_EQ(colour, err + " f_zero" + end + " | " + err + "q_nan " + end + std::string(24 - 16, ' '));
  // A missing key is an error, unlike a key that holds none.
  EXPECT_THAT(error_of([] { cos_euc(Map{{"cos", 1.0}}, 20); }), HasSubstr("no 'euc'"));
}

// ---- report files ----------------------------------------------------------------------------

Map pair(Value cos, Value euc) { return Map{{"cos", std::move(cos)}, {"euc", std::move(euc)}}; }

TEST(ReportFiles, EmptyRecord) {
  TempDir dir;
  const std::string out = dir.file("snap");
  ::testing::internal::CaptureStdout();
  _save_analysis_results({}, out);
  ::testing::internal::GetCapturedStdout();
  // With no rows the name column is just its margin of 8, so the rule has 8 + 40 = 48 dashes. In
  // the map file the same 8 is narrower than the heading "layer_name", which is why the two
  // headings run together.
  EXPECT_EQ(read_file(out + "/error_analysis.txt"), "\nlayer_name\n\n\n" + std::string(48, '-') + "\n");
  EXPECT_EQ(read_file(out + "/map_name_to_file.txt"), "layer_namefile_name\n" + std::string(16, '-') + "\n");
}

TEST(ReportFiles, HostAndBoardTables) {
  ErrDict err;
  err.insert_or_assign("x", Map{{"op_type", "Input"}, {"entire", pair(1.0, 0.0)}, {"single", pair(1.0, 0.0)}});
  err.insert_or_assign("conv/out:0",
                       Map{{"op_type", "Conv"}, {"entire", pair(0.95, 120.5)}, {"single", pair("f_zero", "f_zero")}});
  // An entry with no_show needs no measure pairs; its row ends after the name column.
  err.insert_or_assign("y", Map{{"op_type", "Relu"}, {"no_show", true}});
  TempDir dir;
  // Captured output is not a terminal, so colours have to be forced here. The override is global
  // and is reset after the capture.
  set_colour_override(true);  // the table as a terminal shows it
  ::testing::internal::CaptureStdout();
  _save_analysis_results(err, dir.path());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  set_colour_override(std::nullopt);
  const std::string report = read_file(dir.file("error_analysis.txt"));
  // Name and op type are added within one row: "x" with "Input" takes only 6, so the 14 of
  // "conv/out:0" with "Conv" decides.
  const size_t w = 10 + 4 + 8;  // "conv/out:0" + "Conv" + 8
  const std::string head =
      "# simulator_error: calculate the output error of each layer of the simulator (compared to the 'golden' "
      "value).\n"
      "#              entire: output error of each layer between 'golden' and 'simulator', these errors will "
      "accumulate layer by layer.\n"
      "#              single: single-layer output error between 'golden' and 'simulator', can better reflect the "
      "single-layer accuracy of the simulator.\n\n" +
      std::string("layer_name") + std::string(w - 10, ' ') + "         simulator_error" + std::string(20, ' ') + "\n" +
      std::string(w, ' ') + "     entire" + std::string(9, ' ') + "     single" + std::string(13, ' ') + "\n" +
      std::string(w, ' ') + "  cos      euc" + std::string(6, ' ') + "  cos      euc" + std::string(10, ' ') + "\n" +
      std::string(w + 40, '-') + "\n";
  // The first cell is padded to 20 characters and the last to 24. The brackets and blank around
  // the op type take 3 more, so "[Conv] conv/out:0" fills 17 of the 22.
  const std::string rows = "[Input] x" + std::string(w - 9, ' ') + "1.00000 | 0.0       1.00000 | 0.0           \n" +
                           "[Conv] conv/out:0" + std::string(w - 17, ' ') +
                           "0.95000 | 120.5      f_zero | f_zero        \n" + "[Relu] y" + std::string(w - 8, ' ') +
                           "\n";
  EXPECT_EQ(report, head + rows);
  EXPECT_THAT(printed, HasSubstr("\x1b[1;33m0.95000\x1b[0m | \x1b[1;33m120.5\x1b[0m"));
  EXPECT_THAT(printed, HasSubstr("\x1b[1;31m f_zero\x1b[0m"));
  // Names become file names with "/" and ":" replaced by "_". Both columns are w wide, hence the
  // rule of 2 * w dashes.
  EXPECT_EQ(read_file(dir.file("map_name_to_file.txt")),
            "layer_name" + std::string(w - 10, ' ') + "file_name" + std::string(w - 9, ' ') + "\n" +
                std::string(2 * w, '-') + "\n" + "x" + std::string(w - 1, ' ') + "x.txt" + std::string(w - 5, ' ') +
                "\n" + "conv/out:0" + std::string(w - 10, ' ') + "conv_out_0.txt" + std::string(w - 14, ' ') + "\n" +
                "y" + std::string(w - 1, ' ') + "y.txt" + std::string(w - 5, ' ') + "\n");

  // With board measures: the board section, its columns and a longer rule.
  err.at("x").insert_or_assign(
      "runtime", Map{{"entire_sim", pair(1.0, 0.0)}, {"entire", pair(1.0, 0.0)}, {"single_sim", pair(0.99989, 6.0)}});
  set_colour_override(true);
  ::testing::internal::CaptureStdout();
  // Only x has board measures, yet the whole table gains the board columns; rows without "runtime"
  // are accepted.
  _save_analysis_results(err, dir.path());
  const std::string printed2 = ::testing::internal::GetCapturedStdout();
  set_colour_override(std::nullopt);
  // Into a file or pipe, the same table without colours.
  ::testing::internal::CaptureStdout();
  _save_analysis_results(err, dir.path());
  const std::string piped = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(piped.find('\x1b'), std::string::npos);
  EXPECT_THAT(piped, HasSubstr("0.99989 | 6.0"));
  const std::string board = read_file(dir.file("error_analysis.txt"));
  EXPECT_THAT(board, HasSubstr("# runtime_error: calculate the output error of each layer of the runtime.\n"));
  EXPECT_THAT(board, HasSubstr("#              entire: output error of each layer between 'golden' and 'runtime'"));
  EXPECT_THAT(board, HasSubstr(std::string(w + 80, '-') + "\n"));
  EXPECT_THAT(board, HasSubstr("1.00000 | 0.0       1.00000 | 0.0           1.00000 | 0.0       0.99989 | 6.0     "));
  // 0.99989 and 6.0 are yellow only under the runtime limits; the simulator's single limits of
  // 0.999 and 20 would leave both plain.
  EXPECT_THAT(printed2, HasSubstr("\x1b[1;33m0.99989\x1b[0m | \x1b[1;33m6.0\x1b[0m"));
}

// A row whose figures are those of the activation after it says so.
TEST(ReportFiles, RowMeasuredWithTheNextLayerNamesIt) {
  // bn has pairs of its own, but no_show together with shown_with puts the note in their place.
  // The column is 12 + 8 = 20 wide, set by "relu_out" with "Relu", and "[Conv] bn" takes 9 of it.
  ErrDict err;
  err.insert_or_assign("bn", Map{{"op_type", "Conv"},
                                 {"entire", pair(0.99, 1.0)},
                                 {"single", pair(0.99, 1.0)},
                                 {"no_show", true},
                                 {"shown_with", "relu_out"}});
  err.insert_or_assign("relu_out", Map{{"op_type", "Relu"}, {"entire", pair(0.99, 1.0)}, {"single", pair(0.99, 1.0)}});
  TempDir dir;
  ::testing::internal::CaptureStdout();
  _save_analysis_results(err, dir.path());
  ::testing::internal::GetCapturedStdout();
  const std::string report = read_file(dir.file("error_analysis.txt"));
  EXPECT_THAT(report, HasSubstr("[Conv] bn" + std::string(12 + 8 - 9, ' ') +
                                "(in the row of relu_out: the Relu after it keeps this range)\n"));
}

TEST(ReportFiles, MissingPairsFailAndWriteNothing) {
  TempDir dir;
  ErrDict err;
  err.insert_or_assign("x", Map{{"op_type", "Input"}, {"entire", pair(1.0, 0.0)}});
  ::testing::internal::CaptureStdout();
  EXPECT_THAT(error_of([&] { _save_analysis_results(err, dir.path()); }), HasSubstr("no measure pair 'single'"));
  ::testing::internal::GetCapturedStdout();
  // The record is checked before the report is opened, so a failure leaves no partial table.
  EXPECT_FALSE(std::filesystem::exists(dir.file("error_analysis.txt")));
  err.insert_or_assign("z", Map{});
  // x still lacks its "single" pair, but the error is now about z: the op types of all entries are
  // read before any pair is looked up.
  EXPECT_THAT(error_of([&] { _save_analysis_results(err, dir.path()); }), HasSubstr("no op_type"));
}

}  // namespace
}  // namespace vexa

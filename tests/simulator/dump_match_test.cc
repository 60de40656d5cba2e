// Board dump files against the host results: which file holds which tensor, the markers of
// measures that cannot be computed, and the board comparison of one tensor.
#include "vexa/simulator/dump_match.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {
namespace {

using test_common::error_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Array vec(std::vector<float> v) { return Array::from_vector(v); }

TEST(DumpMatch, NameTable) {
  struct Case {
    std::string tensor, file;
    bool match;
  };
  const std::vector<Case> cases = {
      {"conv1/out:0", "12_Conv_conv1_out_0_shape_1_64_56_56_float.npy", true},
      {"conv1/out:0", "12_Conv_conv1_out_1_shape_1_64_56_56_float.npy", false},
      {"images", "0_InputOperator_images_shape_1_3_640_640_float.npy", true},
      {"images", "0_Conv_images_shape_1_3_640_640_float.npy", true},
      // "InputOperator_" only inside the tensor part: read as an input dump, no match.
      {"x_InputOperator_y", "3_Add_x_InputOperator_y_shape_4_float.npy", false},
      // The operator segment holds letters, digits and ";" only.
      {"y", "3_Add-2_y_shape_4_float.npy", false},
      {"y", "3_Add;2_y_shape_4_float.npy", true},
      // The tensor part runs to the last "_shape".
      {"x_shape_y", "3_Add_x_shape_y_shape_1_4_float.npy", true},
      {"x", "3_Add_x_shape_y_shape_1_4_float.npy", false},
      {"a.b", "1_Relu_a_b_shape_2_float.npy", true},
      {"a/b", "1_Relu_a_b_shape_2_float.npy", true},
      {"t", "1_Relu_t_shape_2_int64.npy", true},
      {"t", "Relu_t_shape_2_float.npy", false},    // no index
      {"t", "1_Relu_t_float.npy", false},          // no "_shape"
      {"T", "1_Relu_t_shape_2_float.npy", false},  // case-sensitive
      {"", "1_Relu__shape_2_float.npy", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_onnx_rt_match_func(file_name(c.tensor), c.file), c.match) << c.tensor << " / " << c.file;
  // The tensor side is cut before its first ".npy".
  EXPECT_TRUE(_onnx_rt_match_func("t.npy", "1_Relu_t_shape_2_float.npy"));
}

TEST(DumpMatch, TextNameTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"12_Conv_conv1_out_0_shape_1_64_float.npy", "conv1_out_0"},
      {"0_InputOperator_images_shape_1_3_float.npy", "images"},
      {"5_Cast_idx_shape_4_int64.npy", "idx"},
      {"7_Add_x_shape_y_shape_1_4_float.npy", "x_shape_y"},
      {"odd_float.npy", std::nullopt},
      // "_int64" anywhere asks for the int64 form, which a float dump does not have.
      {"4_Add_v_int64_shape_2_float.npy", std::nullopt},
  };
  for (const auto& [file, want] : cases) EXPECT_EQ(dump_tensor_name(file), want) << file;
}

TEST(DumpMatch, ListingKeepsFloatAndInt64Dumps) {
  TempDir dir;
  for (const char* f : {"1_A_x_shape_1_float.npy", "2_A_y_shape_1_int64.npy", "3_A_z_shape_1_int8.npy",
                        "4_A_w_shape_1_float.npy.bak", "notes.txt"})
    write_file_atomic(dir.file(f), "");
  std::vector<std::string> got = list_dump_npys(dir.path());
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("1_A_x_shape_1_float.npy", "2_A_y_shape_1_int64.npy"));
  EXPECT_THAT(error_of([&] { list_dump_npys(dir.file("missing")); }), HasSubstr("missing"));
}

TEST(DumpMatch, MarkersAndMeasures) {
  // The board array decides first, then the host array.
  EXPECT_EQ(_handle_nan_values(vec({1, 2}), vec({0, 0})).first, "rt_zero");
  EXPECT_EQ(_handle_nan_values(vec({0, 0}), vec({1, kInf})).first, "rt_inf");
  EXPECT_EQ(_handle_nan_values(vec({kNan, 1}), vec({1, 2})).first, "s_nan");
  EXPECT_EQ(_handle_nan_values(vec({1, 2}), vec({1, 2})).first, "unknow");

  // A zero norm gives the marker, a NaN operand the number NaN, an overflowing sum a marker.
  EXPECT_EQ(_safe_cosine_distance(vec({1, 2}), vec({0, 0})), Value("rt_zero"));
  const Value nan_cos = _safe_cosine_distance(vec({kNan, 2}), vec({1, 2}));
  ASSERT_TRUE(nan_cos.is_float());
  EXPECT_TRUE(std::isnan(nan_cos.as_float()));
  const Array huge = Array::from_vector(std::vector<double>{1e200, 1e200});
  EXPECT_TRUE(_safe_cosine_distance(huge, vec({1, 2})).is_text());
  EXPECT_NEAR(_safe_cosine_distance(vec({1, 0}), vec({1, 1})).as_float(), std::sqrt(0.5), 1e-12);
  EXPECT_THAT(error_of([&] { _safe_cosine_distance(vec({1}), vec({1, 2})); }), HasSubstr("1 and 2"));

  // Board all zero, host normal: cosine marker, distance a number.
  SimilarityDistance m = _calculate_similarity_distance(vec({3, 4}), vec({3, 4}), vec({0, 0}));
  EXPECT_EQ(m.cos, Value("rt_zero"));
  EXPECT_DOUBLE_EQ(m.euc.as_float(), 5.0);
  EXPECT_EQ(m.cos_2, Value(int64_t{0}));
  EXPECT_EQ(m.euc_2, Value(int64_t{0}));
  // A distance that is not finite marks both members of its pair.
  const Array f = vec({1, 2});
  m = _calculate_similarity_distance(vec({1, 2}), vec({kNan, 2}), vec({1, 2}), &f);
  EXPECT_DOUBLE_EQ(m.cos.as_float(), 1.0);
  EXPECT_DOUBLE_EQ(m.euc.as_float(), 0.0);
  EXPECT_DOUBLE_EQ(m.cos_2.as_float(), 1.0);
  EXPECT_EQ(m.cos_3, Value("s_nan"));
  EXPECT_EQ(m.euc_3, Value("s_nan"));
}

// A dump folder with files, and the three maps of one tensor.
struct Board {
  TempDir dir;
  FeatureMap f, q, rt_in;
  ErrDict err;
  std::vector<std::string> files;

  void dump(const std::string& file, const Array& a) {
    save_npy(dir.file(file), a);
    files.push_back(file);
  }
  void tensor(const std::string& name, const Array& value, const std::string& op_type = "Relu") {
    f.insert_or_assign(name, value);
    q.insert_or_assign(name, value);
    rt_in.insert_or_assign(name, value);
    err.insert_or_assign(name, Map{{"op_type", Value(op_type)}});
  }
  void run(const std::string& name, bool check_shape = true) {
    _calc_err_runtime(name, files, dir.path(), f, q, rt_in, err, check_shape);
  }
};

TEST(CalcErrRuntime, UsesTheFirstFittingFileAndFeedsTheBoardValues) {
  Board b;
  const Array v = Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 4});
  b.tensor("a/b", v);
  b.dump("1_Relu_a_b_shape_1_3_float.npy", vec({1, 2, 3}));  // other size: skipped, stays
  b.dump("2_Relu_other_shape_1_4_float.npy", vec({9, 9, 9, 9}));
  b.dump("3_Relu_a_b_shape_1_4_float.npy", Array::from_vector(std::vector<float>{1, 2, 3, 5}, {1, 4}));
  test::LogRecorder log;
  b.run("a/b");
  EXPECT_TRUE(log.has("a_b size or shape not match, skip"));
  EXPECT_THAT(b.files, ElementsAre("1_Relu_a_b_shape_1_3_float.npy", "2_Relu_other_shape_1_4_float.npy"));
  const Map& rt = b.err.at("a/b").at("runtime").as_map();
  std::vector<std::string> keys;
  for (const auto& [k, _] : rt) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("entire_sim", "entire", "single_sim"));
  EXPECT_DOUBLE_EQ(rt.at("entire_sim").as_map().at("euc").as_float(), 1.0);
  EXPECT_EQ(b.rt_in.at("a/b").to_vector<float>(), (std::vector<float>{1, 2, 3, 5}));
  EXPECT_EQ(b.rt_in.at("a/b").shape(), (Shape{1, 4}));

  // A second tensor of the same file-safe name takes the next fitting file; none is left.
  b.tensor("a.b", vec({1, 2, 3}));
  b.run("a.b");
  EXPECT_TRUE(b.err.at("a.b").contains("runtime"));
  EXPECT_THAT(b.files, ElementsAre("2_Relu_other_shape_1_4_float.npy"));
}

TEST(CalcErrRuntime, NamesOfOneFileNameTakeTheirDumpsInTheBoardsOrder) {
  // The graph input a:b, then a/b and a_b made by layers: every dump's tensor part is a_b.
  // Listed in another order than the board wrote them, each tensor still gets its own.
  Board b;
  b.dump("12_Conv_a_b_shape_2_float.npy", vec({3, 3}));
  b.dump("4_Conv_a_b_shape_2_float.npy", vec({2, 2}));
  b.dump("0_InputOperator_a_b_shape_2_float.npy", vec({1, 1}));
  const std::vector<std::pair<std::string, std::string>> tensors = {{"a/b", "Conv"}, {"a:b", "Input"}, {"a_b", "Conv"}};
  for (const auto& [name, op] : tensors) b.tensor(name, vec({0, 0}), op);
  for (const auto& [name, op] : tensors) b.run(name);  // the input first asked after a layer's
  EXPECT_EQ(b.rt_in.at("a:b").to_vector<float>(), (std::vector<float>{1, 1}));
  EXPECT_EQ(b.rt_in.at("a/b").to_vector<float>(), (std::vector<float>{2, 2}));
  EXPECT_EQ(b.rt_in.at("a_b").to_vector<float>(), (std::vector<float>{3, 3}));
  EXPECT_TRUE(b.files.empty());

  // By the number (ties keep their order), names without one last.
  EXPECT_THAT(
      in_dump_order({"10_A_x_shape_1_float.npy", "x.npy", "9_A_x_shape_1_float.npy", "009_B_y_shape_float.npy"}),
      ElementsAre("9_A_x_shape_1_float.npy", "009_B_y_shape_float.npy", "10_A_x_shape_1_float.npy", "x.npy"));
}

TEST(CalcErrRuntime, ShapeCheckTypesAndMissingEntries) {
  Board b;
  const Array v = Array::from_vector(std::vector<int64_t>{1, 2, 3, 4}, {2, 2});
  b.tensor("t", v);
  b.f.clear();  // no float results: no "entire"
  b.dump("0_Cast_t_shape_4_int64.npy", Array::from_vector(std::vector<int64_t>{4, 3, 2, 1}));
  b.run("t");  // shape (4) against (2, 2): skipped with the check
  EXPECT_FALSE(b.err.at("t").contains("runtime"));
  b.run("t", /*check_shape=*/false);
  const Map& rt = b.err.at("t").at("runtime").as_map();
  EXPECT_FALSE(rt.contains("entire"));
  EXPECT_TRUE(rt.contains("single_sim"));
  EXPECT_EQ(b.rt_in.at("t").dtype(), DType::int64);
  EXPECT_EQ(b.rt_in.at("t").shape(), (Shape{2, 2}));
  EXPECT_EQ(b.rt_in.at("t").to_vector<int64_t>(), (std::vector<int64_t>{4, 3, 2, 1}));

  // No record entry: an error, the file list and the map untouched.
  Board c;
  c.tensor("u", vec({1, 2}));
  c.err.clear();
  c.dump("0_Relu_u_shape_2_float.npy", vec({5, 6}));
  EXPECT_THAT(error_of([&] { c.run("u"); }), HasSubstr("'u'"));
  EXPECT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.rt_in.at("u").to_vector<float>(), (std::vector<float>{1, 2}));
  // No matching file: nothing at all.
  c.err.insert_or_assign("u", Map{});
  c.files = {"0_Relu_v_shape_2_float.npy"};
  c.run("u");
  EXPECT_FALSE(c.err.at("u").contains("runtime"));
}

}  // namespace
}  // namespace vexa

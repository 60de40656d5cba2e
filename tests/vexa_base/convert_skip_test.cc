// The debug conversion skip and the data files it reloads.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/import_verifier/value_file.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

class ConvertSkip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(engine.config(make_args()), 0);
    engine.check_dir = dir.path();
    engine.debug_convert_skip = true;
  }
  // The files an earlier run in check mode leaves: the base-optimised model and the data.
  void write_check_files(bool with_outputs = true) {
    save_model(dir, std::string(kCheckBaseOptimize), relu_model({1, 3, 4, 4}));
    ArrayMap feed;
    feed.insert_or_assign("x", Array(DType::float32, {1, 3, 4, 4}));
    save_value_file(dir.file(kCheckOnnxInputs), to_value(feed));
    if (with_outputs)
      save_value_file(dir.file(kCheckOriOutputs), to_value(std::vector<Array>{Array(DType::float32, {1, 3, 4, 4})}));
  }
  TempDir dir;
  VEXABase engine{"", false};
};

TEST_F(ConvertSkip, SwitchOffChangesNothing) {
  write_check_files();
  engine.debug_convert_skip = false;
  EXPECT_FALSE(engine._debug_convert_skip("net.onnx"));
  EXPECT_FALSE(engine.check);
  EXPECT_FALSE(engine.ori_model_path);
  EXPECT_EQ(engine.ir, nullptr);
}

TEST_F(ConvertSkip, AMissingFileTurnsCheckModeOn) {
  write_check_files(false);
  EXPECT_FALSE(engine._debug_convert_skip("net.onnx"));
  EXPECT_TRUE(engine.check);
  EXPECT_EQ(engine.ir, nullptr);
  EXPECT_FALSE(engine.input_feed);
}

TEST_F(ConvertSkip, LoadRestoresTheEarlierRun) {
  write_check_files();
  ASSERT_EQ(engine.load_onnx(save_model(dir, "net.onnx", relu_model({1, 8}))), 0);
  ASSERT_NE(engine.ir, nullptr);
  EXPECT_EQ(engine.inputs_meta.at("attrs").as_map().at("x").as_map().at("shape"), Value(ints({1, 3, 4, 4})));
  ASSERT_TRUE(engine.input_feed && engine.ori_outputs);
  EXPECT_EQ(engine.input_feed->keys(), std::vector<std::string>{"x"});
  EXPECT_FALSE(engine.ori_inputs);
  EXPECT_TRUE(engine.qat_inf.empty());
  EXPECT_EQ(engine.ori_model_path, dir.file("net.onnx"));
  EXPECT_FALSE(engine.check);
}

TEST_F(ConvertSkip, OptionalFilesAreRestoredWhenPresent) {
  write_check_files();
  ArrayMap raw;
  raw.insert_or_assign("x", Array(DType::uint8, {1, 3, 4, 4}));
  save_value_file(dir.file(kCheckOriInputs), to_value(raw));
  save_value_file(dir.file(kCheckQatInf), Map{{"t", Map{{"dtype", "int8"}}}});
  ASSERT_TRUE(engine._debug_convert_skip("net.onnx"));
  ASSERT_TRUE(engine.ori_inputs);
  EXPECT_EQ(engine.ori_inputs->at("x").dtype(), DType::uint8);
  ASSERT_EQ(engine.qat_inf.size(), 1u);
  EXPECT_EQ(Value(engine.qat_inf.at("t")), Value(Map{{"dtype", "int8"}}));
}

TEST_F(ConvertSkip, ChannelsLastSizesAreReordered) {
  write_check_files();
  const std::vector<Shape> sizes = {{1, 4, 4, 3}};
  ASSERT_TRUE(engine._debug_convert_skip("net.pb", sizes));  // [1, 3, 4, 4] matches the saved model
  EXPECT_EQ(sizes[0], (Shape{1, 4, 4, 3}));
  EXPECT_THAT(error_of([&] {
                engine._debug_convert_skip("net.pb", {{1, 3, 4, 4}});
              }),
              HasSubstr("it's conflict with input_size_list = [1, 4, 3, 4]!"));
}

// The cycle over two runs in one check folder, with nothing written by hand: the first run's
// skip finds no files and turns check mode on, its load check and build leave the data files
// and the base-optimised model, and the second run's skip reloads them instead of converting.
TEST_F(ConvertSkip, AFirstRunLeavesWhatTheNextRunsSkipReloads) {
  const std::string model = save_model(dir, "net.onnx", relu_model({1, 3, 4, 4}));
  ASSERT_EQ(engine.load_onnx(model), 0);
  EXPECT_TRUE(engine.check);
  ASSERT_TRUE(engine.input_feed && engine.ori_outputs);
  ASSERT_EQ(engine.build(false).code, 0);
  for (std::string_view f : {kCheckBaseOptimize, kCheckOnnxInputs, kCheckOriOutputs})
    EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;

  VEXABase next{"", false};
  ASSERT_EQ(next.config(make_args()), 0);
  next.check_dir = dir.path();
  next.debug_convert_skip = true;
  // Another path: the model comes from the check folder, not from here.
  ASSERT_EQ(next.load_onnx(save_model(dir, "other.onnx", relu_model({1, 8}))), 0);
  EXPECT_FALSE(next.check);
  ASSERT_NE(next.ir, nullptr);
  EXPECT_EQ(next.inputs_meta.at("attrs").as_map().at("x").as_map().at("shape"), Value(ints({1, 3, 4, 4})));
  ASSERT_TRUE(next.input_feed && next.ori_outputs);
  EXPECT_EQ(next.input_feed->keys(), engine.input_feed->keys());
  EXPECT_TRUE(next.input_feed->at("x").equals(engine.input_feed->at("x")));
  ASSERT_EQ(next.ori_outputs->size(), 1u);
  EXPECT_TRUE(next.ori_outputs->front().equals(engine.ori_outputs->front()));
  EXPECT_EQ(next.ori_model_path, dir.file("other.onnx"));
}

// Without the skip too, a load in check mode leaves its data files in the check folder, where
// a later run with the skip on finds them.
TEST_F(ConvertSkip, WithoutTheSwitchTheCheckDataStaysForALaterRun) {
  VEXABase checking{"", "debug"};
  ASSERT_EQ(checking.config(make_args()), 0);
  checking.check_dir = dir.path();
  ASSERT_TRUE(checking.check);
  ASSERT_FALSE(checking.debug_convert_skip);
  ASSERT_EQ(checking.load_onnx(save_model(dir, "net.onnx", relu_model({1, 3, 4, 4}))), 0);
  ASSERT_TRUE(checking.input_feed);
  for (std::string_view f : {kCheckOnnxInputs, kCheckOriOutputs}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
    EXPECT_FALSE(std::filesystem::exists(checking.temp_dir->file(f))) << f;
  }
  ASSERT_EQ(checking.build(false).code, 0);  // the base-optimised model
  ASSERT_TRUE(engine._debug_convert_skip("net.onnx"));
  ASSERT_TRUE(engine.input_feed);
  EXPECT_TRUE(engine.input_feed->at("x").equals(checking.input_feed->at("x")));
}

TEST(ValueFile, RoundTripAndDamage) {
  TempDir dir;
  const Value v = Map{{"a", List{Value(), true, int64_t{-5}, 0.1, "text", Bytes(std::string("\x00\x01", 2))}},
                      {"t", Tuple{1, 2}},
                      {"arr", Array::from_vector(std::vector<int16_t>{1, -2, 3}, {3, 1})},
                      {"half", Array(DType::float16, {2})}};
  const std::string path = dir.file("v.pkl");
  save_value_file(path, v);
  const Value back = load_value_file(path);
  EXPECT_EQ(back, v);
  EXPECT_EQ(back.as_map().keys(), v.as_map().keys());
  const std::string data = read_file(path);
  for (size_t cut : {size_t{3}, size_t{20}, data.size() - 1}) {
    SCOPED_TRACE(cut);
    write_file_atomic(path, data.substr(0, cut));
    EXPECT_THAT(error_of([&] { load_value_file(path); }), HasSubstr(path));
  }
  write_file_atomic(path, std::string("VEXAVAL\x01", 8) + std::string(1, '\x06') + std::string(8, '\xff'));
  EXPECT_THAT(error_of([&] { load_value_file(path); }), HasSubstr("is truncated"));
}

}  // namespace
}  // namespace vexa

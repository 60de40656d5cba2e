// Multi-shape model sets: shape sets and file order by total input size, per-set
// constants, the structure check, and the load that follows.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// x [1, 3, h, w] + c (value h, differs per file) + w (equal in every file) -> y.
onnx::ModelProto shaped(int64_t h, int64_t w, const std::string& add_name = "add1", float c_value = -1) {
  const std::vector<int64_t> s = {1, 3, h, w};
  // A negative c_value selects the height, so shaped(8, 8) stores c = 8. NaN compares false with 0
  // and is therefore stored as given, which the NaN test relies on.
  return ModelBuilder()
      .input("x", s)
      .init("c", Array::from_vector(std::vector<float>{c_value < 0 ? static_cast<float>(h) : c_value}), false)
      .init("w", Array::from_vector(std::vector<float>{0.5f}), false)
      .node("Add", {"x", "c"}, {"t"}, add_name)
      .node("Mul", {"t", "w"}, {"y"}, "mul")
      .output("y", s)
      .build();
}

// Gives each test its own folder and a freshly configured engine. The test keeps the shared args,
// so it can read back what a load writes into them.
class MultiShape : public ::testing::Test {
 protected:
  void SetUp() override {
    args = make_args();
    ASSERT_EQ(engine.config(args), 0);
  }
  // Saves the models as m0.onnx, m1.onnx and so on, and returns their paths in the given order. A
  // second call in the same test reuses these names and so replaces the earlier files.
  Value paths(const std::vector<onnx::ModelProto>& models) {
    List out;
    for (size_t i = 0; i < models.size(); ++i)
      out.emplace_back(save_model(dir, "m" + std::to_string(i) + ".onnx", models[i]));
    return out;
  }
  TempDir dir;
  VEXABase engine{"", false};
  std::shared_ptr<ConfigArgs> args;
};

TEST_F(MultiShape, SetsAndConstantsLargestFirst) {
  const Value files = paths({shaped(4, 4), shaped(8, 8), shaped(2, 2)});
  const DynamicInf inf = engine._get_dynamic_inf(files.as_list(), Value(), Value(), Value(), Value());
  // The input totals are 3*4*4 = 48, 3*8*8 = 192 and 3*2*2 = 12. sort_idx holds positions in the
  // given list, largest total first: 1, 0, 2.
  EXPECT_EQ(inf.sort_idx, (std::vector<int64_t>{1, 0, 2}));
  EXPECT_EQ(Value(inf.dynamic_input),
            Value(List{List{ints({1, 3, 8, 8})}, List{ints({1, 3, 4, 4})}, List{ints({1, 3, 2, 2})}}));
  // w is equal in the three files, so only c is reported. Its arrays follow the sorted order and
  // not the file order, which keeps c[i] paired with shape set i.
  ASSERT_EQ(inf.dynamic_diff.keys(), std::vector<std::string>{"c"});
  const ArraySets& c = inf.dynamic_diff.at("c");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0]->to_vector<float>(), std::vector<float>{8});
  EXPECT_EQ(c[1]->to_vector<float>(), std::vector<float>{4});
  EXPECT_EQ(c[2]->to_vector<float>(), std::vector<float>{2});
}

TEST_F(MultiShape, EqualTotalsKeepTheGivenOrder) {
  // Both totals are 3*4*8 = 96, so the shapes differ but nothing ranks one above the other, and
  // the sort has to be stable.
  const Value files = paths({shaped(4, 8), shaped(8, 4)});
  EXPECT_EQ(engine._get_dynamic_inf(files.as_list(), Value(), Value(), Value(), Value()).sort_idx,
            (std::vector<int64_t>{0, 1}));
}

TEST_F(MultiShape, OneFileAndNaNConstants) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One file has nothing to differ from, so even a NaN constant gives no entry.
  DynamicInf one =
      engine._get_dynamic_inf(paths({shaped(4, 4, "add1", nan)}).as_list(), Value(), Value(), Value(), Value());
  EXPECT_TRUE(one.dynamic_diff.empty());
  EXPECT_EQ(one.sort_idx, std::vector<int64_t>{0});
  // NaN is unequal to itself, so c counts as differing although both files store the same value.
  DynamicInf two = engine._get_dynamic_inf(paths({shaped(4, 4, "add1", nan), shaped(2, 2, "add1", nan)}).as_list(),
                                           Value(), Value(), Value(), Value());
  EXPECT_EQ(two.dynamic_diff.keys(), std::vector<std::string>{"c"});
}

TEST_F(MultiShape, Refusals) {
  struct Case {
    const char* name;
    std::vector<onnx::ModelProto> models;
    Value inputs, sizes, values;
    std::string error;
  };
  // The first case differs only in a node name, apart from shapes and constants, so names are part
  // of the structure check. In the last one two files meet a single size entry, and the message
  // counts files from 0.
  const std::vector<Case> cases = {
      {"node names differ",
       {shaped(4, 4), shaped(2, 2, "add2")},
       {},
       {},
       {},
       "Not all models are exactly the same! Add:add1 unmatch Add:add2!"},
      {"inputs without sizes",
       {shaped(4, 4)},
       List{"x"},
       {},
       {},
       "If 'inputs' set, the 'input_size_list' should be set also!"},
      {"sizes not a list",
       {shaped(4, 4)},
       List{"x"},
       Tuple{ints({1})},
       {},
       "The input_size_list=([1],) is invalid! need to be a list of list of list!"},
      {"values not a list",
       {shaped(4, 4)},
       {},
       {},
       Tuple{Value()},
       "The input_initial_val is invalid! need to be a list of list of ndarray!"},
      {"too few sizes",
       {shaped(4, 4), shaped(2, 2)},
       List{"x"},
       List{List{ints({1, 3, 4, 4})}},
       {},
       "The input_size_list has no entry for model file 1!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        error_of([&] { engine._get_dynamic_inf(paths(c.models).as_list(), c.inputs, c.sizes, c.values, Value()); }),
        HasSubstr(c.error));
  }
  EXPECT_THAT(error_of([&] { engine._get_dynamic_inf(List{}, Value(), Value(), Value(), Value()); }),
              HasSubstr("The list of model files is empty!"));
}

TEST_F(MultiShape, LoadOnnxTakesTheLargestFile) {
  const Value files = paths({shaped(4, 4), shaped(8, 8)});
  ASSERT_EQ(engine.load_onnx(files), 0);
  // The second file is the larger one, 192 elements against 48, so it becomes the model that is
  // loaded, whatever its place in the list.
  EXPECT_EQ(engine.ori_model_path, files.as_list()[1].as_text());
  // The load writes the sorted shape sets back into the configuration, in the same order as the
  // constants in dynamic_diff_multi_onnx.
  EXPECT_EQ(args->at("dynamic_input"), Value(List{List{ints({1, 3, 8, 8})}, List{ints({1, 3, 4, 4})}}));
  ASSERT_TRUE(engine.dynamic_diff_multi_onnx);
  EXPECT_EQ(engine.dynamic_diff_multi_onnx->keys(), std::vector<std::string>{"c"});
  EXPECT_EQ(engine.inputs_meta.at("attrs").as_map().at("x").as_map().at("shape"), Value(ints({1, 3, 8, 8})));
  EXPECT_EQ(engine.ir->n_dynamic, 2);
}

TEST_F(MultiShape, CroppedFilesTakeTheirOwnSizes) {
  const Value files = paths({shaped(4, 4), shaped(8, 8)});
  // The sizes are listed in file order, 4x4 before 8x8. The loaded shape of t must still be 8x8,
  // so each size entry has to move together with its file when the files are sorted.
  const Value sizes = List{List{ints({1, 3, 4, 4})}, List{ints({1, 3, 8, 8})}};
  ASSERT_EQ(engine.load_onnx(files, List{"t"}, sizes, Value(), Value()), 0);
  EXPECT_EQ(engine.ir->inputs, std::vector<std::string>{"t"});
  EXPECT_EQ(engine.inputs_meta.at("attrs").as_map().at("t").as_map().at("shape"), Value(ints({1, 3, 8, 8})));
}

}  // namespace
}  // namespace vexa

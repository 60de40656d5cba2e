// The configuration call: accepted settings with their corrections, refusals with their
// messages, target platforms and NPU generations, the engine's configuration state.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// The configured NPU generation's text, or none.
std::optional<std::string> npu_text(const VEXABase& engine) {
  if (!engine.npu_target) return std::nullopt;
  return std::string(enum_text(*engine.npu_target));
}

struct ConfigCase {
  const char* name;
  Map keys;
  Map kwargs;
  std::string error;                  // substring of the refusal; empty: accepted
  Map expect;                         // namespace entries afterwards
  std::vector<std::string> warnings;  // substrings of warnings, in order
  std::optional<std::string> npu = std::nullopt;
};

List l(std::initializer_list<Value> v) { return List(v); }

std::string rep(char c, size_t n) { return std::string(n, c); }
std::string utf8_chars(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xe4\xb8\xad";  // one three-byte character
  return s;
}

const std::vector<ConfigCase>& cases() {
  static const std::vector<ConfigCase> c = {
      // target platform
      {"target in capitals", {{"target_platform", "QZ0300"}}, {}, "", {{"target_platform", "qz0300"}}, {}, "f2"},
      {"qz0400s is qz0400", {{"target_platform", "qz0400s"}}, {}, "", {{"target_platform", "qz0400"}}, {}, "v2"},
      {"no target",
       {{"target_platform", Value()}},
       {},
       "The 'target_platform' has not been set yet, valid values are ['qz0220', 'qz0230', 'qz0400', 'qz0400s', "
       "'qy0110', 'qy0120', 'qz0210', 'qz0300', 'qy0110b', 'qy0120b', 'qz0100'],\n          Please set it according "
       "to the actual platform!"},
      {"empty target", {{"target_platform", ""}}, {}, "Invalid target_platform ''!"},
      {"unknown target",
       {{"target_platform", "XY100"}},
       {},
       "Invalid target_platform 'xy100'! The chips are ['qz0220', 'qz0230', 'qz0400', 'qz0400s', 'qy0110', 'qy0120', "
       "'qz0210', 'qz0300', 'qy0110b', 'qy0120b', 'qz0100']."},
      // mean and std values
      {"flat mean", {{"mean_values", ints({0, 0, 0})}}, {}, "", {{"mean_values", l({ints({0, 0, 0})})}}},
      {"per-input means stay",
       {{"mean_values", l({ints({0, 0, 0}), ints({1, 1, 1})})}},
       {},
       "",
       {{"mean_values", l({ints({0, 0, 0}), ints({1, 1, 1})})}}},
      {"none entry becomes empty",
       {{"mean_values", l({Value(), ints({1, 2, 3})})}},
       {},
       "",
       {{"mean_values", l({List{}, ints({1, 2, 3})})}}},
      {"flat entries are not examined",
       {{"mean_values", l({0, 0.5, "x"})}},
       {},
       "",
       {{"mean_values", l({l({0, 0.5, "x"})})}}},
      {"mean as a tuple", {{"mean_values", Tuple{0, 0, 0}}}, {}, "The mean_values (0, 0, 0) must be a list!"},
      {"ints mixed with floats",
       {{"mean_values", l({l({123.675, 116, 103.53})})}},
       {},
       "The mean_values [[123.675, 116, 103.53]] is invalid format! The list of input 0 mixes integers and floats (116 "
       "and 123.675): give all integers or all floats, e.g. 116.0 for 116."},
      {"booleans",
       {{"mean_values", l({l({true, false, true})})}},
       {},
       "The mean_values [[True, False, True]] is invalid format! In the list of input 0, True is a bool, not a "
       "number."},
      {"lists mixed with numbers",
       {{"mean_values", l({ints({0, 0, 0}), 5})}},
       {},
       "The mean_values [[0, 0, 0], 5] is invalid format! Give one list per model input (or one flat list of numbers "
       "for a one-input model), not lists beside single values."},
      {"bad std after a good mean",
       {{"mean_values", ints({0, 0, 0})}, {"std_values", Tuple{1, 1, 1}}},
       {},
       "The std_values (1, 1, 1) must be a list!",
       {{"mean_values", l({ints({0, 0, 0})})}}},
      {"mean below 1 warns once",
       {{"mean_values", l({l({0.5, 0.5}), l({0.5, 0.5})})}, {"std_values", l({l({0.5, 0.5}), l({0.5, 0.5})})}},
       {},
       "",
       {},
       {"the range of mean_values/std_values should be in [0, 255]"}},
      {"std shape differs",
       {{"mean_values", l({ints({0, 0, 0})})}, {"std_values", l({ints({1, 1})})}},
       {},
       "The shape of std_values is different from mean_values!"},
      {"std input count differs",
       {{"mean_values", l({ints({0, 0, 0})})}, {"std_values", l({ints({1, 1, 1}), ints({1, 1, 1})})}},
       {},
       "The shape of std_values is different from mean_values!"},
      // colour order
      {"one flag for two inputs",
       {{"mean_values", l({ints({0}), ints({0})})}, {"quant_img_RGB2BGR", true}},
       {},
       "The length of quant_img_RGB2BGR is different from mean_values!",
       {{"quant_img_RGB2BGR", l({true})}},
       {},
       "f2"},
      {"flag without means",
       {{"quant_img_RGB2BGR", l({true})}},
       {},
       "",
       {},
       {"The quant_img_RGB2BGR of input 0 is set"}},
      {"first true flag named",
       {{"mean_values", l({ints({0}), ints({0}), ints({0})})}, {"quant_img_RGB2BGR", l({false, true, true})}},
       {},
       "",
       {},
       {"The quant_img_RGB2BGR of input 1 is set"}},
      {"false stays false", {{"quant_img_RGB2BGR", false}}, {}, "", {{"quant_img_RGB2BGR", false}}},
      // values that used to pass unnoticed: a 0 to divide by, text taken for a flag
      {"std 0",
       {{"mean_values", l({ints({0, 0, 0})})}, {"std_values", l({ints({255, 0, 255})})}},
       {},
       "config: std_values [[255, 0, 255]] holds 0 for channel 1 of input 0; the input is divided by these values, "
       "so each must be a non-zero number!"},
      {"std 0.0 of a second input",
       {{"std_values", l({l({1.0}), l({0.0})})}},
       {},
       "config: std_values [[1.0], [0.0]] holds 0 for channel 0 of input 1; the input is divided by these values, so "
       "each must be a non-zero number!"},
      // NaN and infinities would pass into every value the model computes
      {"mean nan",
       {{"mean_values", l({l({0.0, std::nan(""), 0.0})})}, {"std_values", l({ints({1, 1, 1})})}},
       {},
       "config: mean_values [[0.0, nan, 0.0]] holds nan for channel 1 of input 0; each value must be a finite "
       "number!"},
      {"mean -inf of a second input",
       {{"mean_values", l({l({0.0}), l({-HUGE_VAL})})}},
       {},
       "config: mean_values [[0.0], [-inf]] holds -inf for channel 0 of input 1; each value must be a finite "
       "number!"},
      {"std inf in a flat list",
       {{"std_values", l({255.0, HUGE_VAL, 255.0})}},
       {},
       "config: std_values [[255.0, inf, 255.0]] holds inf for channel 1 of input 0; each value must be a finite "
       "number!"},
      {"std nan before a later 0",
       {{"std_values", l({l({std::nan(""), 0.0})})}},
       {},
       "config: std_values [[nan, 0.0]] holds nan for channel 0 of input 0; each value must be a finite number!"},
      {"colour order as text",
       {{"quant_img_RGB2BGR", "no"}},
       {},
       "config: quant_img_RGB2BGR 'no' is not a flag; expected True or False, or a list of them with one per input!"},
      {"colour order list with text",
       {{"quant_img_RGB2BGR", l({true, "yes"})}},
       {},
       "config: quant_img_RGB2BGR [True, 'yes'] is not a flag; expected True or False, or a list of them with one "
       "per input!"},
      // optimisation level and quantisation settings
      {"level below 0",
       {{"optimization_level", -1}},
       {},
       "",
       {{"optimization_level", 0}},
       {"Invalid optimization_level '-1', Set it to '0'!"}},
      {"level above 3",
       {{"optimization_level", 7}},
       {},
       "",
       {{"optimization_level", 3}},
       {"Invalid optimization_level '7', Set it to '3'!"}},
      {"legacy dtype", {{"quantized_dtype", "asymmetric_quantized-16"}}, {}, "", {{"quantized_dtype", "w16a16i"}}},
      {"legacy dfp dtype",
       {{"quantized_dtype", "dynamic_fix_point_quantized-16"}},
       {},
       "",
       {{"quantized_dtype", "w16a16i_dfp"}}},
      {"only the first problem",
       {{"quantized_algorithm", "best"}, {"quantized_dtype", "asymmetric_quantized-8"}, {"optimization_level", -2}},
       {},
       "Invalid quantized_algorithm 'best', expect in ['normal', 'mmse', 'kl_divergence']!",
       {{"quantized_dtype", "asymmetric_quantized-8"}, {"optimization_level", 0}}},
      {"dtype in capitals",
       {{"quantized_dtype", "W8A8"}},
       {},
       "Invalid quantized_dtype 'W8A8', expect in ['w8a8', 'w8a16', 'w16a16i', 'w16a16i_dfp']!"},
      {"quantize_weight switches to w8a16",
       {{"target_platform", "qz0210"}, {"quantized_dtype", "w16a16i_dfp"}, {"quantize_weight", true}},
       {},
       "",
       {{"quantized_dtype", "w8a16"}},
       {"The quantize_weight function is about to be deprecated"}},
      {"quantize_weight on lite",
       {{"target_platform", "qz0220"}, {"quantize_weight", true}},
       {},
       "The quantized_dtype = 'w8a16' not support in 'qz0220'!",
       {},
       {"The quantize_weight function is about to be deprecated"}},
      {"invalid dtype before the switch",
       {{"quantized_dtype", "int8"}, {"quantize_weight", true}},
       {},
       "Invalid quantized_dtype 'int8'"},
      {"w8a16 on f2", {{"quantized_dtype", "w8a16"}}, {}, "", {{"quantized_dtype", "w8a16"}}},
      {"w8a16 on w2",
       {{"target_platform", "qz0100"}, {"quantized_dtype", "w8a16"}},
       {},
       "The quantized_dtype = 'w8a16' not support in 'qz0100'!"},
      {"method none",
       {{"quantized_method", Value()}},
       {},
       "Invalid quantized_method 'None', expect in ['layer', 'channel']!"},
      {"float dtype",
       {{"float_dtype", "float64"}},
       {},
       "Invalid float_dtype 'float64', expect in ['float16', 'bfloat16', 'tfloat32']!"},
      {"tfloat32 on lite",
       {{"target_platform", "qz0230"}, {"float_dtype", "tfloat32"}},
       {},
       "Invalid float_dtype 'tfloat32' in 'qz0230'!"},
      {"bfloat16 on lite", {{"target_platform", "qz0230"}, {"float_dtype", "bfloat16"}}, {}, ""},
      {"custom_string of 1023", {{"custom_string", rep('a', 1023)}}, {}, ""},
      {"custom_string of 1023 characters", {{"custom_string", utf8_chars(1023)}}, {}, ""},
      {"custom_string of 1024",
       {{"custom_string", rep('a', 1024)}},
       {},
       "The length of custom_string must be less than 1024!"},
      {"custom_string not text", {{"custom_string", false}}, {}, "The custom_string must be a string!"},
      {"yuv formats", {{"inputs_yuv_fmt", l({"nv12", Value(), false, 0})}}, {}, ""},
      {"yuv empty", {{"inputs_yuv_fmt", List{}}}, {}, "The inputs_yuv_fmt is empty!"},
      {"yuv not a list", {{"inputs_yuv_fmt", "nv12"}}, {}, "The inputs_yuv_fmt must be a list!"},
      {"yuv in capitals",
       {{"inputs_yuv_fmt", l({"nv12", "NV21"})}},
       {},
       "The 'NV21' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21', None, False]!"},
      {"yuv true", {{"inputs_yuv_fmt", l({true})}}, {}, "The 'True' in inputs_yuv_fmt is invalid!"},
      // dynamic input-shape sets
      {"largest set named",
       {{"dynamic_input", l({l({ints({1, 3, 224, 224})}), l({ints({1, 3, 320, 320})})})}},
       {},
       "",
       {{"dynamic_input", l({l({ints({1, 3, 224, 224})}), l({ints({1, 3, 320, 320})})})}},
       {"Please make sure the model can be dynamic"}},
      {"sets as a tuple",
       {{"dynamic_input", Tuple{l({ints({1, 3})})}}},
       {},
       "The dynamic_input=([[1, 3]],) is invalid! need to be a list of list!",
       {},
       {"Please make sure the model can be dynamic"}},
      {"set of another length",
       {{"dynamic_input", l({l({ints({1}), ints({2})}), l({ints({1})})})}},
       {},
       "The len(dynamic_input[1])=1 is inconsistent with len(dynamic_input[0])=2!"},
      {"zero dimension",
       {{"dynamic_input", l({l({ints({1, 0})})})}},
       {},
       "The items of dynamic_input[0][0]=[1, 0] must be integer greater than 0!"},
      {"fractional dimension",
       {{"dynamic_input", l({l({l({1, 2.5})})})}},
       {},
       "The items of dynamic_input[0][0]=[1, 2.5] must be integer"},
      {"entry as a tuple",
       {{"dynamic_input", l({l({Tuple{1, 3}})})}},
       {},
       "The dynamic_input[0][0]=(1, 3) must be a list!"},
      {"array entry with a zero dimension",
       {{"dynamic_input", l({l({Array(DType::float32, {1, 0})})})}},
       {},
       "The items of dynamic_input[0][0]=[1, 0] must be integer greater than 0!"},
      {"true counts as 1", {{"dynamic_input", l({l({l({true, 3})})})}}, {}, ""},
      {"false counts as 0", {{"dynamic_input", l({l({l({false, 3})})})}}, {}, "must be integer greater than 0!"},
      // placement, sparse inference, hybrid level
      {"op_target lower-cased",
       {{"op_target", Map{{"t", "CPU"}, {"u", "Auto"}}}},
       {},
       "",
       {{"op_target", Map{{"t", "cpu"}, {"u", "auto"}}}}},
      {"empty op_target", {{"op_target", Map{}}}, {}, "", {{"op_target", Value()}}},
      {"op_target dsp",
       {{"op_target", Map{{"a", "cpu"}, {"t", "dsp"}}}},
       {},
       "The 'dsp' in op_target is invalid! expect in ['npu', 'cpu', 'gpu', 'auto']!",
       {{"op_target", Map{{"a", "cpu"}, {"t", "dsp"}}}}},
      {"op_target before the bad one lower-cased",
       {{"op_target", Map{{"a", "CPU"}, {"t", "dsp"}}}},
       {},
       "in op_target is invalid!",
       {{"op_target", Map{{"a", "cpu"}, {"t", "dsp"}}}}},
      {"op_target as pairs", {{"op_target", l({Tuple{"t", "cpu"}})}}, {}, "The op_target must be a dict!"},
      {"op_target value a number", {{"op_target", Map{{"t", 1}}}}, {}, "The value in op_target must be a string!"},
      {"sparse_infer off on v2",
       {{"target_platform", "qz0400"}, {"sparse_infer", true}},
       {},
       "",
       {{"sparse_infer", false}}},
      {"sparse_infer kept on w1",
       {{"target_platform", "qy0120b"}, {"sparse_infer", true}},
       {},
       "",
       {{"sparse_infer", true}}},
      {"hybrid level below 0",
       {{"quantized_hybrid_level", -1}},
       {},
       "",
       {{"quantized_hybrid_level", 0}},
       {"Invalid quantized_hybrid_level '-1', Set it to '0'!"}},
      {"hybrid level 3 stays", {{"quantized_hybrid_level", 3}}, {}, "", {{"quantized_hybrid_level", 3}}},
      // the on/off keys take True or False only
      {"compress_weight as 1", {{"compress_weight", 1}}, {}, "config: compress_weight 1 is not a flag"},
      {"quantize_weight as the text False",
       {{"quantize_weight", "False"}},
       {},
       "config: quantize_weight 'False' is not a flag; expected True or False!"},
      {"remove_weight as None", {{"remove_weight", Value()}}, {}, "config: remove_weight None is not a flag"},
      {"pruner True", {{"pruner", true}}, {}, "", {{"pruner", true}}},
      // extra settings and unrecognised names
      {"extra settings accepted", {}, {{"set_op_attr", Map{}}, {"sram_prefer", true}, {"check_data", List{}}}, ""},
      {"output_optimize as 1",
       {},
       {{"output_optimize", 1}},
       "The value of output_optimize only support <class 'bool'> !"},
      {"check_data as a tuple", {}, {{"check_data", Tuple{}}}, "The value of check_data only support <class 'list'> !"},
      {"set_op_attr as a list",
       {},
       {{"set_op_attr", List{}}},
       "The value of set_op_attr only support <class 'dict'> !"},
      {"near sram_prefer",
       {},
       {{"sram_prefered", true}},
       "'sram_prefered' is not support! Maybe you mean 'sram_prefer'?\n\nValid input is ["},
      {"near mean_values", {}, {{"mean_value", true}}, "'mean_value' is not support! Maybe you mean 'mean_values'?"},
      {"tie goes to the earlier name", {}, {{"xxxx_values", true}}, "Maybe you mean 'mean_values'?"},
      // The key the name begins, before a nearer one (op_target is 3 edits from target).
      {"the first words of a key",
       {},
       {{"target", "qz0300"}},
       "'target' is not support! Maybe you mean 'target_platform'?"},
      {"a key's first word", {}, {{"quantized", true}}, "Maybe you mean 'quantized_dtype'?"},
  };
  return c;
}

TEST(Config, SettingsAreCheckedAndCorrected) {
  for (const ConfigCase& c : cases()) {
    SCOPED_TRACE(c.name);
    VEXABase engine("", false);
    auto args = make_args(c.keys, c.kwargs);
    LogRecorder log;
    const std::string err = error_of([&] { EXPECT_EQ(engine.config(args), 0); });
    if (c.error.empty()) {
      EXPECT_EQ(err, kNoError);
      EXPECT_EQ(engine.args, args);
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
      EXPECT_EQ(engine.args, nullptr);
    }
    for (const auto& [k, v] : c.expect) EXPECT_EQ(args->at(k), v) << k << " holds " << repr(args->at(k));
    std::vector<std::string> warnings = log.warnings();
    size_t at = 0;
    for (const std::string& w : c.warnings) {
      while (at < warnings.size() && warnings[at].find(w) == std::string::npos) ++at;
      EXPECT_LT(at, warnings.size()) << "no warning " << w;
    }
    if (c.npu) {
      EXPECT_EQ(npu_text(engine), c.npu);
    }
  }
}

TEST(Config, TheTypedViewReadsTheAcceptedConfiguration) {
  VEXABase engine("", false);
  EXPECT_THAT(error_of([&] { engine.cfg(); }), HasSubstr("Please call vexa.config first!"));
  const Array set_entry(DType::float32, {1, 3, 8, 8});
  auto args =
      make_args({{"target_platform", "QZ0300"},
                 {"mean_values", List{ints({0, 1, 2}), Value()}},
                 {"std_values", List{List{0.5, 1.5, 2.5}, List{}}},
                 {"quant_img_RGB2BGR", List{true, 1}},
                 {"quantized_dtype", "w16a16i_dfp"},
                 {"quantized_hybrid_level", -2},
                 {"optimization_level", 7},
                 {"custom_string", "note"},
                 {"inputs_yuv_fmt", List{"nv12", Value(), false}},
                 {"dynamic_input", List{List{ints({1, 3, 4, 4})}, List{set_entry}}},
                 {"op_target", Map{{"conv_out", "NPU"}}},
                 {"compress_weight", true},
                 {"sparse_infer", true}},
                {{"sram_prefer", true}, {"set_op_attr", Map{{"y", Map{{"k", 1}}}}}, {"check_data", List{"a.npy"}}});
  LogRecorder log;
  ASSERT_EQ(engine.config(args), 0);
  const ConfigView c = engine.cfg();
  EXPECT_EQ(c.target_platform, "qz0300");
  EXPECT_EQ(c.mean_values, (std::vector<std::vector<double>>{{0, 1, 2}, {}}));
  EXPECT_EQ(c.std_values, (std::vector<std::vector<double>>{{0.5, 1.5, 2.5}, {}}));
  EXPECT_EQ(c.quant_img_RGB2BGR, (std::vector<bool>{true, true}));  // 1 counts as True, as on every path
  EXPECT_EQ(c.quantized_dtype, QuantizedDtype::w16a16i_dfp);
  EXPECT_EQ(c.quantized_algorithm, QuantAlgorithm::normal);
  EXPECT_EQ(c.quantized_method, QuantMethod::channel);
  EXPECT_EQ(c.quantized_hybrid_level, 0);
  EXPECT_EQ(c.optimization_level, 3);
  EXPECT_EQ(c.float_dtype, FloatDtype::float16);
  EXPECT_EQ(c.custom_string, "note");
  EXPECT_EQ(c.inputs_yuv_fmt, (std::vector<std::optional<YuvFmt>>{YuvFmt::nv12, std::nullopt, std::nullopt}));
  EXPECT_EQ(c.dynamic_input, (std::vector<std::vector<Shape>>{{{1, 3, 4, 4}}, {{1, 3, 8, 8}}}));
  ASSERT_TRUE(c.op_target);
  EXPECT_EQ(c.op_target->at("conv_out"), "npu");
  EXPECT_TRUE(c.compress_weight);
  EXPECT_TRUE(c.sparse_infer);
  EXPECT_FALSE(c.single_core_mode || c.pruner || c.quantize_weight || c.remove_reshape || c.enable_flash_attention);
  EXPECT_TRUE(c.output_optimize);  // absent: on
  EXPECT_TRUE(c.sram_prefer);
  EXPECT_EQ(c.set_op_attr.at("y"), Value(Map{{"k", 1}}));
  EXPECT_EQ(c.check_data, (List{"a.npy"}));

  // Defaults: nothing configured reads as empty.
  ASSERT_EQ(engine.config(make_args()), 0);
  const ConfigView d = engine.cfg();
  EXPECT_TRUE(d.mean_values.empty() && d.quant_img_RGB2BGR.empty() && d.inputs_yuv_fmt.empty() &&
              d.dynamic_input.empty() && d.set_op_attr.empty());
  EXPECT_FALSE(d.op_target || d.custom_string || d.check_data || d.sram_prefer);
}

TEST(Config, EveryPlatformHasItsGeneration) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"qz0220", "lite"}, {"qz0230", "lite"}, {"qz0400", "v2"},  {"qz0400s", "v2"}, {"qy0110", "t3"}, {"qy0120", "t3"},
      {"qz0210", "t4"},   {"qz0300", "f2"},   {"qy0110b", "w1"}, {"qy0120b", "w1"}, {"qz0100", "w2"}};
  for (const auto& [platform, npu] : want) {
    SCOPED_TRACE(platform);
    VEXABase engine("", false);
    ASSERT_EQ(engine.config(make_args({{"target_platform", platform}})), 0);
    EXPECT_EQ(npu_text(engine), npu);
  }
  EXPECT_EQ(get_soc_from_npu_target("w1"), (std::vector<std::string>{"qy0110b", "qy0120b"}));
}

TEST(Config, EnvironmentOverridesTheTarget) {
  struct Case {
    const char* cover;
    const char* cover_config;
    const char* platform;
    const char* npu;
  };
  const Case cases[] = {
      {"QZ0400S", nullptr, "qz0400", "v2"},
      {"QZ0400S", "qz0210", "qz0210", "t4"},
      {"", "", nullptr, nullptr},  // empty texts change nothing: the missing target is refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cover);
    ScopedEnv e1("DEBUG_COVER_TARGET", c.cover);
    ScopedEnv e2("DEBUG_COVER_CONFIG_TARGET", c.cover_config);
    VEXABase engine("", false);
    auto args = make_args({{"target_platform", Value()}});
    const std::string err = error_of([&] { engine.config(args); });
    if (!c.platform) {
      EXPECT_THAT(err, HasSubstr("has not been set yet"));
      continue;
    }
    EXPECT_EQ(err, kNoError);
    EXPECT_EQ(args->at("target_platform"), Value(c.platform));
    EXPECT_EQ(npu_text(engine), c.npu);
  }
}

TEST(Config, ARefusalKeepsTheEarlierConfiguration) {
  VEXABase engine("", false);
  auto good = make_args();
  ASSERT_EQ(engine.config(good), 0);
  auto bad = make_args({{"target_platform", "qz0210"}, {"quantized_method", "tensor"}});
  EXPECT_THAT(error_of([&] { engine.config(bad); }), HasSubstr("Invalid quantized_method"));
  EXPECT_EQ(engine.args, good);
  EXPECT_EQ(npu_text(engine), "t4");  // set before the refusal
}

TEST(Config, SparseInferenceOffIsAnErrorLineOnly) {
  VEXABase engine("", false);
  LogRecorder log;
  ASSERT_EQ(engine.config(make_args({{"target_platform", "qz0400"}, {"sparse_infer", true}})), 0);
  bool logged = false;
  for (const std::string& line : log.lines())
    logged = logged ||
             (line.rfind("E ", 0) == 0 && line.find("qz0400 does not support sparse inference") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST(Config, RangeWarningOncePerCall) {
  struct Case {
    const char* name;
    Value mean, std;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"below 1 in both inputs", List{List{0.5, 0.5}, List{0.2, 0.2}}, List{List{0.5, 0.5}, List{0.5, 0.5}}, 1},
      {"zeros and ones", List{ints({0, 0})}, List{ints({1, 1})}, 0},
      {"no std", List{List{0.5, 0.5}}, Value(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXABase engine("", false);
    LogRecorder log;
    ASSERT_EQ(engine.config(make_args({{"mean_values", c.mean}, {"std_values", c.std}})), 0);
    size_t n = 0;
    for (const std::string& w : log.warnings()) n += w.find("should be in [0, 255]") != std::string::npos;
    EXPECT_EQ(n, c.warnings);
  }
}

TEST(Config, TheNoteNamesTheLargestShapeSet) {
  const List a = List{ints({1, 3, 224, 224})}, b = List{ints({1, 3, 320, 320})};
  const List two5 = List{ints({1, 3, 224, 224}), ints({1, 5})}, two10 = List{ints({1, 3, 224, 224}), ints({1, 10})};
  struct Case {
    const char* name;
    Value sets;
    std::string named;  // what follows "the MaxShape is "; empty: no note
  };
  const std::vector<Case> cases = {
      {"larger set second", List{a, b}, "dynamic_input[1] = [[1, 3, 320, 320]]!"},
      {"single set", List{a}, "dynamic_input[0] = [[1, 3, 224, 224]]!"},
      {"equal totals: the first", List{List{ints({1, 3, 8, 16})}, List{ints({1, 3, 16, 8})}},
       "dynamic_input[0] = [[1, 3, 8, 16]]!"},
      {"two inputs are summed", List{two5, two10}, "dynamic_input[1] = [[1, 3, 224, 224], [1, 10]]!"},
      {"two inputs, larger first", List{two10, two5}, "dynamic_input[0] = [[1, 3, 224, 224], [1, 10]]!"},
      {"no sets", Value(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXABase engine("", false);
    LogRecorder log;
    ASSERT_EQ(engine.config(make_args({{"dynamic_input", c.sets}})), 0);
    std::vector<std::string> notes;
    for (const std::string& line : log.lines())
      if (line.find("MaxShape is") != std::string::npos) notes.push_back(line);
    if (c.named.empty()) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "I The 'dynamic_input' function has been enabled, the MaxShape is " + c.named +
                  "\n          The following functions are subject to the MaxShape:\n            1. The quantified "
                  "dataset needs to be configured according to MaxShape\n            2. The eval_perf or eval_memory "
                  "return the results of MaxShape");
  }
}

TEST(Config, TheSuggestionNamesTheNearestKeyFirstThenEveryValidName) {
  VEXABase engine("", false);
  const std::string err = error_of([&] { engine.config(make_args({}, {{"mean_value", 1}})); });
  std::string names;
  for (const std::string& n : config_param_names()) names += (names.empty() ? "'" : ", '") + n + "'";
  for (const std::string& n : support_kwargs_names()) names += ", '" + n + "'";
  EXPECT_EQ(err, "'mean_value' is not support! Maybe you mean 'mean_values'?\n\nValid input is [" + names + "].");
}

}  // namespace
}  // namespace vexa

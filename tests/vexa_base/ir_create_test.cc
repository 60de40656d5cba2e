// IR creation: the graph under the configuration and the per-input and per-output
// description, with the shape sets, normalisation values, colour order, YUV checks and
// check data of each input.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// A value info whose dimensions are sizes or, for text, symbolic names.
onnx::ValueInfoProto sym_vinfo(const std::string& name, const std::vector<Value>& dims, int32_t elem = kF) {
  onnx::ValueInfoProto vi = vinfo(name, std::vector<int64_t>{}, elem);
  // mutable_shape() creates the shape message even when dims is empty, so an empty list declares
  // an input of rank 0 and not one of unknown rank.
  auto* s = vi.mutable_type()->mutable_tensor_type()->mutable_shape();
  // A size and a name exclude each other within one dimension. {"N", 3} gives dim_param "N"
  // followed by dim_value 3; a size of 0 is written as an explicit 0, which the case of the zero
  // dimension in InputRecordsAndTheirRefusals depends on.
  for (const Value& d : dims) {
    if (d.is_text())
      s->add_dim()->set_dim_param(d.as_text());
    else
      s->add_dim()->set_dim_value(d.as_int());
  }
  return vi;
}

// One input of the given dims (sizes or names) through Identity.
onnx::ModelProto ident_model(const std::vector<Value>& dims, int32_t elem = kF) {
  // Input and output get the same dims and element type because Identity changes neither. Both are
  // written straight into the graph through sym_vinfo, so names and sizes can be mixed in one
  // shape.
  ModelBuilder b;
  *b.graph().add_input() = sym_vinfo("x", dims, elem);
  b.node("Identity", {"x"}, {"y"}, "id");
  *b.graph().add_output() = sym_vinfo("y", dims, elem);
  return b.build();
}

// a [1, 3, 4, 4] + b [1, 3, 4, 4] -> y.
onnx::ModelProto add_model(std::vector<int64_t> a = {1, 3, 4, 4}, std::vector<int64_t> b = {1, 3, 4, 4}) {
  // The output is declared with the shape of a, so b has to broadcast to a without enlarging it.
  // TwoInputChecks uses a [1, 3, 8, 8] with b [1, 1, 8, 8], which gives y [1, 3, 8, 8].
  return ModelBuilder().input("a", a).input("b", b).node("Add", {"a", "b"}, {"y"}, "add").output("y", a).build();
}

// mean_values or std_values of one input.
Value l3(int64_t a, int64_t b, int64_t c) { return List{ints({a, b, c})}; }

// A VEXABase that is already configured, as _create_ir_and_inputs_meta demands. The test keeps its
// own pointer to the arguments because the call writes back into that object: the tests of shape
// sets read the reordered dynamic_input from args.
struct Engine {
  explicit Engine(const Map& keys = {}, const Map& kwargs = {}) : args(make_args(keys, kwargs)) {
    // A constructor cannot use the ASSERT macros, since they return from the function. A failed
    // config is therefore reported here while the test runs on.
    EXPECT_EQ(base.config(args), 0);
  }
  VEXABase base{"", false};
  std::shared_ptr<ConfigArgs> args;
  // Gives a reference into base.inputs_meta, so it is of use only after _create_ir_and_inputs_meta
  // has filled "attrs", and it should not be held across a second call.
  const Map& rec(const std::string& name) { return base.inputs_meta.at("attrs").as_map().at(name).as_map(); }
};

// Pins the complete records, where the later tests look at single entries. Keys are compared as
// vectors, so their order counts as well as their presence.
TEST(IRCreate, DescribesInputsAndOutputs) {
  Engine e;
  e.base._create_ir_and_inputs_meta(relu_model({1, 3, 224, 224}));
  const Map& attrs = e.base.inputs_meta.at("attrs").as_map();
  EXPECT_EQ(attrs.keys(), (std::vector<std::string>{"x", "y"}));
  // With nothing configured, the normalisation is neutral and has one value per channel. Dimension
  // 1 of [1, 3, 224, 224] is 3, hence three zeros for the mean and three ones for std.
  const Map want_in = {{"idx", 0},
                       {"shape", ints({1, 3, 224, 224})},
                       {"layout", "nchw"},
                       {"layout_ori", "nchw"},
                       {"is_output", false},
                       {"range", ints({0, 1})},
                       {"origin_dynamic", false},
                       {"dtype", "float32"},
                       {"mean", ints({0, 0, 0})},
                       {"std", ints({1, 1, 1})},
                       {"rgb2bgr", false}};
  EXPECT_EQ(e.rec("x").keys(), want_in.keys());
  EXPECT_EQ(Value(e.rec("x")), Value(want_in));
  // An output record has five entries only: no range, no normalisation, no colour order and no
  // layout_ori. Code that walks over attrs has to look at is_output before it reads those.
  const Map want_out = {
      {"is_output", true}, {"idx", 0}, {"shape", ints({1, 3, 224, 224})}, {"dtype", "float32"}, {"layout", "nchw"}};
  EXPECT_EQ(e.rec("y").keys(), want_out.keys());
  EXPECT_EQ(Value(e.rec("y")), Value(want_out));
}

// Uses a bare VEXABase because the Engine helper would configure it. This refusal comes before the
// graph is made, so ir stays null; the refusals of single inputs further down leave a graph
// behind.
TEST(IRCreate, NeedsAConfigurationFirst) {
  VEXABase engine("", false);
  EXPECT_THAT(error_of([&] {
                engine._create_ir_and_inputs_meta(relu_model({1, 4}));
              }),
              HasSubstr("Please call vexa.config first!"));
  EXPECT_EQ(engine.ir, nullptr);
}

// The graph declares a before b while the loader names b first. idx follows the loader, so b gets
// 0 and a gets 1, but the records keep the order of the graph with the output last.
TEST(IRCreate, PositionsFollowTheLoadersInputNames) {
  Engine e;
  e.base._create_ir_and_inputs_meta(add_model(), {"b", "a"});
  EXPECT_EQ(e.rec("a").at("idx"), Value(1));
  EXPECT_EQ(e.rec("b").at("idx"), Value(0));
  EXPECT_EQ(e.base.inputs_meta.at("attrs").as_map().keys(), (std::vector<std::string>{"a", "b", "y"}));
}

// One table for accepted and refused inputs. A case with an error text expects a refusal that
// contains it; a case without one expects success and then compares just the entries listed in
// want.
TEST(IRCreate, InputRecordsAndTheirRefusals) {
  struct Case {
    const char* name;
    onnx::ModelProto model;
    // keys and kwargs are the two arguments of make_args. In this table check_data goes in through
    // kwargs and every other setting through keys.
    Map keys;
    Map kwargs;
    // The input_size_list of the loader, one shape per input. It has to agree with the shape in
    // the graph: [1, 5] against [1, 4] is refused. Empty means that no sizes were given.
    std::vector<Shape> sizes;
    std::string error;  // empty: accepted
    Map want;           // entries of the record of the first input
  };
  // The channel count is dimension 1, or 1 if there is no such dimension: [1, 10] gives ten zeros,
  // [10] and a scalar give one. A configured mean must have that length, so [1, 2] is refused for
  // three channels. For uint8 a mean of 127.5 is replaced by zeros. YUV sides must divide by 4:
  // 224 passes, 226 leaves 2 and is refused. With shape sets every set is checked, so 18 x 16
  // fails although the larger 24 x 24 is fine.
  const std::vector<Case> cases = {
      {"sizes agree", relu_model({1, 4}), {}, {}, {{1, 4}}, "", {{"shape", ints({1, 4})}}},
      {"sizes conflict",
       relu_model({1, 4}),
       {},
       {},
       {{1, 5}},
       "Invalid shape = [1, 4] for input 'x', it's conflict with input_size_list = [1, 5]!"},
      {"open dimension without sets",
       ident_model({Value("N"), 3, Value("H"), Value("W")}),
       {},
       {},
       {},
       "The input shape ['N', 3, 'H', 'W'] of 'x' is not support!\n                              Please set the "
       "'inputs' / 'input_size_list' parameters"},
      {"empty set list is no sets",
       ident_model({Value("N"), 4}),
       {{"dynamic_input", List{}}},
       {},
       {},
       "The input shape ['N', 4] of 'x' is not support!"},
      {"zero dimension is open", ident_model({0, 4}), {}, {}, {}, "The input shape [0, 4] of 'x' is not support!"},
      {"no dimensions",
       relu_model({}),
       {},
       {},
       {},
       "",
       {{"origin_dynamic", false}, {"mean", ints({0})}, {"std", ints({1})}}},
      {"channels of a 2-d input", relu_model({1, 10}), {}, {}, {}, "", {{"mean", List(10, Value(0))}}},
      {"one dimension has one channel", relu_model({10}), {}, {}, {}, "", {{"mean", ints({0})}}},
      {"configured mean and std",
       relu_model({1, 3, 2, 2}),
       {{"mean_values", l3(1, 2, 3)}, {"std_values", l3(4, 5, 6)}},
       {},
       {},
       "",
       {{"mean", ints({1, 2, 3})}, {"std", ints({4, 5, 6})}}},
      {"mean of another length",
       relu_model({1, 3, 2, 2}),
       {{"mean_values", List{ints({1, 2})}}},
       {},
       {},
       "The len of mean_values ([1, 2]) for input 0 is wrong, expect 3!"},
      {"std of another length",
       relu_model({1, 3, 2, 2}),
       {{"std_values", List{ints({1, 2})}}},
       {},
       {},
       "The len of std_values ([1, 2]) for input 0 is wrong, expect 3!"},
      {"mean ignored for uint8",
       ident_model({1, 3, 2, 2}, onnx::TensorProto::UINT8),
       {{"mean_values", List{List{127.5, 127.5, 127.5}}}},
       {},
       {},
       "",
       {{"dtype", "uint8"}, {"mean", ints({0, 0, 0})}}},
      {"zero mean kept for uint8",
       ident_model({1, 3, 2, 2}, onnx::TensorProto::UINT8),
       {{"mean_values", List{List{0.0, 0.0, 0.0}}}},
       {},
       {},
       "",
       {{"mean", List{0.0, 0.0, 0.0}}}},
      {"one colour flag",
       relu_model({1, 3, 4, 4}),
       {{"quant_img_RGB2BGR", List{true}}},
       {},
       {},
       "",
       {{"rgb2bgr", true}}},
      {"check data", relu_model({1, 4}), {}, {{"check_data", List{"a.npy"}}}, {}, "", {{"check_data", "a.npy"}}},
      {"yuv input passes", relu_model({1, 3, 224, 224}), {{"inputs_yuv_fmt", List{"nv12"}}}, {}, {}, ""},
      {"yuv needs 4 dims",
       relu_model({1, 3, 224}),
       {{"inputs_yuv_fmt", List{"nv12"}}},
       {},
       {},
       "Inputs_yuv_fmt require inputs shape has 4 dim(nchw), but got [1, 3, 224]"},
      {"yuv needs 3 channels",
       relu_model({1, 224, 224, 3}),
       {{"inputs_yuv_fmt", List{"nv12"}}},
       {},
       {},
       "Inputs_yuv_fmt require inputs channel as 3,but got [1, 224, 224, 3]"},
      {"yuv height by 4",
       relu_model({1, 3, 226, 224}),
       {{"inputs_yuv_fmt", List{"nv21"}}},
       {},
       {},
       "To using yuv preprocess,HW must be divisible by 4. But we got [1, 3, 226, 224] for x"},
      {"yuv width by 4",
       relu_model({1, 3, 224, 226}),
       {{"inputs_yuv_fmt", List{"nv12"}}},
       {},
       {},
       "HW must be divisible by 4"},
      // A YUV input of shape sets takes each set's picture; the largest is the record's.
      {"yuv with sets passes",
       ident_model({1, 3, "h", "w"}),
       {{"inputs_yuv_fmt", List{"nv12"}},
        {"dynamic_input", List{List{ints({1, 3, 16, 16})}, List{ints({1, 3, 24, 24})}}}},
       {},
       {},
       "",
       {{"shape", ints({1, 3, 24, 24})}}},
      {"yuv height by 4 in a smaller set",
       ident_model({1, 3, "h", "w"}),
       {{"inputs_yuv_fmt", List{"nv12"}},
        {"dynamic_input", List{List{ints({1, 3, 24, 24})}, List{ints({1, 3, 18, 16})}}}},
       {},
       {},
       "The inputs_yuv_fmt 'nv12' of input 'x' takes pictures [1, 3, H, W] with H and W multiples of 4, but its shape "
       "[1, 3, 18, 16] in dynamic_input is not one!"},
      // The front end the build puts before the input: its format and the normalisation
      // configured for the input, none where none is.
      {"yuv front end with the input's values",
       relu_model({1, 3, 8, 8}),
       {{"inputs_yuv_fmt", List{"nv21"}}, {"mean_values", l3(1, 2, 3)}, {"std_values", l3(4, 5, 6)}},
       {},
       {},
       "",
       {{"yuv", Map{{"fmt", "nv21"}, {"mean", List{1.0, 2.0, 3.0}}, {"std", List{4.0, 5.0, 6.0}}}}}},
      {"yuv front end without values",
       relu_model({1, 3, 8, 8}),
       {{"inputs_yuv_fmt", List{"nv12"}}},
       {},
       {},
       "",
       {{"yuv", Map{{"fmt", "nv12"}, {"mean", Value()}, {"std", Value()}}}, {"mean", ints({0, 0, 0})}}},
      // None and False leave an input as it is, whatever its shape.
      {"no yuv for a None entry",
       relu_model({1, 3, 224, 226}),
       {{"inputs_yuv_fmt", List{Value()}}},
       {},
       {},
       "",
       {{"yuv", Value()}}},
      {"no yuv for a False entry", relu_model({1, 8}), {{"inputs_yuv_fmt", List{false}}}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh engine, so neither settings nor records of an earlier case can leak
    // into the next.
    Engine e(c.keys, c.kwargs);
    // error_of turns a thrown error into its text and gives kNoError if nothing was thrown, so
    // both kinds of case go through the same call.
    const std::string err = error_of([&] { e.base._create_ir_and_inputs_meta(c.model, {}, c.sizes); });
    if (!c.error.empty()) {
      EXPECT_THAT(err, HasSubstr(c.error));
      // The graph is made before the inputs are checked, so ir is set even after a refusal.
      // "attrs" exists but is empty: no half-filled record is left for a later reader.
      EXPECT_NE(e.base.ir, nullptr);
      EXPECT_TRUE(e.base.inputs_meta.at("attrs").as_map().empty());
      // There is no record of x after a refusal, so the comparison below must be skipped.
      continue;
    }
    // An ASSERT and not an EXPECT, because the next line reads the record of x, which a failed
    // call does not leave. It ends the whole test, not just this case.
    ASSERT_EQ(err, kNoError);
    for (const auto& [k, v] : c.want) EXPECT_EQ(e.rec("x").at(k), v) << k << ": " << repr(e.rec("x").at(k));
  }
}

// Per-input lists are matched by position, which takes a model of two inputs to show. Here a has
// three channels and b has one, so "nv12" is acceptable at position 0 and refused at position 1.
TEST(IRCreate, TwoInputChecks) {
  struct Case {
    const char* name;
    Map keys;
    std::string error;
  };
  // The error field has three meanings: kNoError expects success, an empty text marks the
  // check_data case, and any other text is part of the expected message.
  const std::vector<Case> cases = {
      {"yuv list too short",
       {{"inputs_yuv_fmt", List{"nv12"}}},
       "Model has 2 inputs, but ['nv12'] lenght is 1, NOT EQUAL"},
      {"yuv checks the yuv input",
       {{"inputs_yuv_fmt", List{Value(), "nv12"}}},
       "Inputs_yuv_fmt require inputs channel as 3,but got [1, 1, 8, 8]"},
      {"yuv leaves the None input", {{"inputs_yuv_fmt", List{"nv12", Value()}}}, kNoError},
      {"set of one entry",
       {{"dynamic_input", List{List{ints({1, 3, 8, 8})}}}},
       "The len of config.dynamic_input[0] is 1, expect 2!"},
      {"check data too short", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case with the empty error text gets check_data. Its single entry serves input a at
    // position 0, so b at position 1 has none and the call is refused.
    Engine e(c.keys, c.error.empty() ? Map{{"check_data", List{"p0.jpg"}}} : Map{});
    const std::string err = error_of([&] { e.base._create_ir_and_inputs_meta(add_model({1, 3, 8, 8}, {1, 1, 8, 8})); });
    // kNoError is compared before the test for an empty text, which keeps success apart from the
    // check_data case. This relies on kNoError not being empty itself.
    if (c.error == kNoError)
      EXPECT_EQ(err, kNoError);
    else if (c.error.empty())
      EXPECT_THAT(err, HasSubstr("The check_data has no entry for input 'b' (position 1)!"));
    else
      EXPECT_THAT(err, HasSubstr(c.error));
  }
}

TEST(IRCreate, WarningsForDefaultsAndIgnoredValues) {
  // mean_values has an entry for input 0, but an empty one, while std_values is not set at all.
  // The two roads to a default value each have a warning of their own.
  Engine e({{"mean_values", List{List{}}}});
  // Created after the configuration, so the warnings examined are those of the call below.
  LogRecorder log;
  e.base._create_ir_and_inputs_meta(relu_model({1, 2}));
  const std::vector<std::string> w = log.warnings();
  auto has = [&](const std::string& s) {
    return std::any_of(w.begin(), w.end(), [&](const std::string& x) { return x.find(s) != std::string::npos; });
  };
  EXPECT_TRUE(has("The mean_values for input 0 is empty, zeros will be set!"));
  EXPECT_TRUE(has("The config.std_values is None, ones will be set for input 0!"));
}

// Counts the warnings instead of looking for them, so a message given twice fails as much as a
// missing one, and each case also proves that the other warning stays away.
TEST(IRCreate, FloatConversionAndQuantisationAwareWarnings) {
  const std::string fp32 =
      "Please note that some float16/float64 data types in the model have been modified to float32!";
  // The line break and the 30 spaces belong to the message. The comparison below is by ends_with,
  // so a change of the indentation in the engine has to be repeated here.
  const std::string qat =
      "The QAT model is loaded, but the config.optimization_level = 3, and some performance optimization passes will "
      "affect the accuracy.\n" +
      std::string(30, ' ') +
      "If you need more consistent accuracy, you can try changing config.optimization_level to 2.";
  struct Case {
    const char* name;
    onnx::ModelProto model;
    int64_t level;
    bool is_qat;
    size_t fp32_warnings, qat_warnings;
  };
  const std::vector<Case> cases = {
      {"float16 model", ident_model({1, 4}, onnx::TensorProto::FLOAT16), 3, false, 1, 0},
      {"quantisation-aware at level 3", relu_model({1, 4}), 3, true, 0, 1},
      {"quantisation-aware at level 2", relu_model({1, 4}), 2, true, 0, 0},
      {"float32 model", relu_model({1, 4}), 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e({{"optimization_level", c.level}});
    LogRecorder log;
    // The fourth argument marks a channels-last model, as ChannelsLastModelLayouts shows; the
    // fifth says that the model is quantisation-aware.
    e.base._create_ir_and_inputs_meta(c.model, {}, {}, false, c.is_qat);
    const std::vector<std::string> w = log.warnings();
    // ends_with allows for text in front of the message but for nothing after it.
    const auto count = [&](const std::string& text) {
      return static_cast<size_t>(
          std::count_if(w.begin(), w.end(), [&](const std::string& x) { return x.ends_with(text); }));
    };
    EXPECT_EQ(count(fp32), c.fp32_warnings) << ::testing::PrintToString(w);
    EXPECT_EQ(count(qat), c.qat_warnings) << ::testing::PrintToString(w);
    // Holds for the float16 model too: the record describes the input after the conversion, not as
    // the file declared it.
    EXPECT_EQ(e.rec("x").at("dtype"), Value("float32"));
  }
}

// The sets are given smallest first and come back sorted by size: 1*3*16*16 = 768 elements go
// before 1*3*8*8 = 192. The first set then supplies the shape in the record.
TEST(IRCreate, ShapeSetsLargestFirst) {
  const List small = List{ints({1, 3, 8, 8})}, large = List{ints({1, 3, 16, 16})};
  Engine e({{"dynamic_input", List{small, large}}});
  e.base._create_ir_and_inputs_meta(ident_model({Value("N"), 3, Value("H"), Value("W")}));
  EXPECT_EQ(e.args->at("dynamic_input"), Value(List{large, small}));
  // The typed configuration has to be reordered together with the raw arguments. If only one were
  // sorted, the same index would mean different sets in the two places.
  EXPECT_EQ(e.base.cfg().dynamic_input, (std::vector<std::vector<Shape>>{{{1, 3, 16, 16}}, {{1, 3, 8, 8}}}));
  EXPECT_EQ(e.rec("x").at("shape"), Value(ints({1, 3, 16, 16})));
  // The record's shape is now fixed, so this flag is what still tells that the model came with
  // open dimensions.
  EXPECT_EQ(e.rec("x").at("origin_dynamic"), Value(true));
  ASSERT_TRUE(e.base.ir->dynamic_shapes);
  EXPECT_EQ(e.base.ir->n_dynamic, 2);
}

TEST(IRCreate, EqualSetsKeepTheirOrder) {
  // Both sets have 1*3*8*16 = 1*3*16*8 = 384 elements. On a tie the order given by the user stays,
  // so the sort must be a stable one.
  const List a = List{ints({1, 3, 8, 16})}, b = List{ints({1, 3, 16, 8})};
  Engine e({{"dynamic_input", List{a, b}}});
  e.base._create_ir_and_inputs_meta(ident_model({1, 3, Value("H"), Value("W")}));
  EXPECT_EQ(e.args->at("dynamic_input"), Value(List{a, b}));
}

// A set may hold arrays in place of shapes. Their shapes then replace them in dynamic_input, and
// the arrays move to "values" of the input, sorted along with the sets: values[i] belongs to set
// i, and create_random_data picks from it by that index.
TEST(IRCreate, ArrayEntriesBecomeValues) {
  const Array big(DType::float32, {1, 3, 8, 8}), little(DType::float32, {1, 3, 4, 4});
  Engine e({{"dynamic_input", List{List{little}, List{big}}}});
  e.base._create_ir_and_inputs_meta(ident_model({1, 3, Value("H"), Value("W")}));
  EXPECT_EQ(e.args->at("dynamic_input"), Value(List{List{ints({1, 3, 8, 8})}, List{ints({1, 3, 4, 4})}}));
  EXPECT_EQ(e.rec("x").at("values"), Value(List{big, little}));
  EXPECT_EQ(e.rec("x").at("shape"), Value(ints({1, 3, 8, 8})));
}

TEST(IRCreate, ShapeSetRefusals) {
  struct Case {
    const char* name;
    List sets;
    std::string error;
  };
  // The message counts sets first and inputs second, so [1][0] is the second set's entry for the
  // first input. A named dimension takes any of the sizes used here, but a fixed one must be met:
  // 4 channels do not match the 3 of the model.
  const std::vector<Case> cases = {
      {"entry of another rank", List{List{ints({1, 3, 8, 8})}, List{ints({1, 3, 4})}},
       "The len(dynamic_input[1][0]=[1, 3, 4]) is 3, expect 4!"},
      {"fixed dimension differs", List{List{ints({1, 4, 8, 8})}},
       "The shape [1, 4, 8, 8] in config.dynamic_input is not match with [1, 3, 'H', 'W']!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e({{"dynamic_input", c.sets}});
    EXPECT_THAT(error_of([&] {
                  e.base._create_ir_and_inputs_meta(ident_model({1, 3, Value("H"), Value("W")}));
                }),
                HasSubstr(c.error));
  }
}

// The sets are written channels last while the graph is already channels first. Each is
// transposed, [1, 112, 112, 3] to [1, 3, 112, 112], and the sets are sorted as usual, which puts
// 224 in front. layout_ori remembers the order the user wrote.
TEST(IRCreate, ChannelsLastSetsOfAFrameworkModel) {
  Engine e({{"dynamic_input", List{List{ints({1, 112, 112, 3})}, List{ints({1, 224, 224, 3})}}}});
  // No loader runs in this test, so the path that it would have noted is set by hand. No step here
  // creates such a file.
  e.base.ori_model_path = "/models/net.tflite";
  // The last argument is what announces channels-last sets. The fourth stays false because the
  // graph itself is channels first.
  e.base._create_ir_and_inputs_meta(ident_model({1, 3, Value("H"), Value("W")}), {}, {}, false, false, std::nullopt,
                                    true);
  EXPECT_EQ(e.args->at("dynamic_input"), Value(List{List{ints({1, 3, 224, 224})}, List{ints({1, 3, 112, 112})}}));
  EXPECT_EQ(e.rec("x").at("shape"), Value(ints({1, 3, 224, 224})));
  EXPECT_EQ(e.rec("x").at("layout_ori"), Value("nhwc"));
  EXPECT_EQ(e.rec("x").at("layout"), Value("nchw"));
}

TEST(IRCreate, ChannelsLastModelLayouts) {
  Engine e;
  // Here the graph itself is channels last. The flag changes "layout" of inputs and outputs to
  // nhwc but leaves layout_ori at nchw, the reverse of the test above.
  e.base._create_ir_and_inputs_meta(add_model({1, 4, 4, 3}, {1, 4, 4, 3}), {}, {}, true);
  EXPECT_EQ(e.rec("a").at("layout"), Value("nhwc"));
  EXPECT_EQ(e.rec("a").at("layout_ori"), Value("nchw"));
  EXPECT_EQ(e.rec("y").at("layout"), Value("nhwc"));
  EXPECT_EQ(e.rec("a").at("mean"), Value(ints({0, 0, 0, 0})));  // the channel count is dimension 1
}

}  // namespace
}  // namespace vexa

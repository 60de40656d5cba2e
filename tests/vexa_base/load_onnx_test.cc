// Loading ONNX models: file and crop-request checks, cropping and user shapes, fixed input
// values, opset checks and the load check's reference data.
#include <cmath>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/host_package/host_package.h"
#include "vexa/import_verifier/load_check.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// x -> Relu (a) -> t1 -> Neg (b) -> t2 -> Exp (c) -> y
onnx::ModelProto chain(std::vector<int64_t> shape = {1, 4}, int64_t opset = 13) {
  // All three operators work element by element, so the output has the shape of the input and y =
  // exp(-max(x, 0)), which ReferenceDataInCheckMode recomputes. t1 and t2 are the places where the
  // crop tests cut.
  return ModelBuilder(opset)
      .input("x", shape)
      .node("Relu", {"x"}, {"t1"}, "a")
      .node("Neg", {"t1"}, {"t2"}, "b")
      .node("Exp", {"t2"}, {"y"}, "c")
      .output("y", shape)
      .build();
}

// Each test gets its own fixture object, and with it an empty folder and a newly configured
// engine. Loads within one test do share the engine, so their order matters there.
class LoadOnnx : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on an engine without configuration.
  void SetUp() override { ASSERT_EQ(engine.config(make_args()), 0); }
  std::string save(const std::string& name, const onnx::ModelProto& m) { return save_model(dir, name, m); }
  // Arguments left out are passed as None. A load that does not throw must also return 0, so
  // kNoError as the result stands for a complete success.
  std::string load_error(const Value& path, const Value& inputs = Value(), const Value& sizes = Value(),
                         const Value& values = Value(), const Value& outputs = Value()) {
    return error_of([&] { EXPECT_EQ(engine.load_onnx(path, inputs, sizes, values, outputs), 0); });
  }
  // Declared before the engine and so destroyed after it: the model files outlive the engine that
  // loaded them.
  TempDir dir;
  VEXABase engine{"", false};
};

// The checks of the arguments, in one table. The cases share one engine, which works because every
// one of them is refused and leaves nothing loaded.
TEST_F(LoadOnnx, FileAndCropRequestChecks) {
  const std::string model = save("m.onnx", chain());
  // The same valid model under another extension, so the refusal can only come from the file name:
  // the comparison is case-sensitive.
  const std::string upper = save("m.ONNX", chain());
  const std::string no_outputs =
      save("none_out.onnx", ModelBuilder(13).input("x", std::vector<int64_t>{1, 4}).node("Relu", {"x"}, {"y"}).build());
  // Only element type and shape of these arrays matter here, never their contents.
  const Array f32(DType::float32, {1, 4}), f64(DType::float64, {1, 4});
  struct Case {
    const char* name;
    Value path, inputs, sizes, values, outputs;
    std::string error;
  };
  // The cases change one argument at a time from an otherwise valid request. Whole-valued floats
  // such as 2.0 are refused as dimensions, and tuples are not taken for lists. Cases about a
  // single fixed value name two inputs and leave one None, since fixing every input is an error of
  // its own. In the last case the value [1, 4] stands at position 1, where the size asked for is
  // [1, 3].
  const std::vector<Case> cases = {
      {"missing file", dir.file("none.onnx"), {}, {}, {}, {}, "Model file " + dir.file("none.onnx") + " not exists!"},
      {"extension in capitals",
       upper,
       {},
       {},
       {},
       {},
       "The extension of [m.ONNX] is not '.onnx', please check if the model is correct!"},
      {"a model without outputs",
       no_outputs,
       {},
       {},
       {},
       {},
       "The model '" + no_outputs + "' declares no outputs (its graph 'g' lists none): a model gives one at least!"},
      {"inputs without sizes",
       model,
       List{"x"},
       {},
       {},
       {},
       "If 'inputs' set, the 'input_size_list' should be set also!"},
      {"sizes with outputs only",
       model,
       {},
       List{ints({1, 4})},
       {},
       List{"y"},
       "If 'input_size_list' set, the 'inputs' should be set also!"},
      {"inputs as a tuple",
       model,
       Tuple{"x"},
       List{ints({1, 4})},
       {},
       {},
       "The inputs=('x',) is invalid, need to be a list!"},
      {"outputs as text", model, {}, {}, {}, "y", "The outputs=y is invalid, need to be a list!"},
      {"sizes not a list",
       model,
       List{"x"},
       Tuple{ints({1, 4})},
       {},
       {},
       "The input_size_list=([1, 4],) is invalid! need to be a list of list!"},
      {"size entry not a list",
       model,
       List{"x"},
       List{Tuple{1, 4}},
       {},
       {},
       "The input_size_list=[(1, 4)] is invalid, must be a list of list!"},
      {"zero dimension",
       model,
       List{"x"},
       List{ints({1, 0})},
       {},
       {},
       "The items of input_size_list [[1, 0]] must be integer greater than 0!"},
      {"fractional dimension",
       model,
       List{"x"},
       List{List{1, 2.0}},
       {},
       {},
       "The items of input_size_list [[1, 2.0]] must be integer greater than 0!"},
      {"sizes and inputs differ",
       model,
       List{"x"},
       List{ints({1, 4}), ints({1, 4})},
       {},
       {},
       "The size of 'input_size_list' needs to be the same as 'inputs'!"},
      {"values not a list",
       model,
       List{"x"},
       List{ints({1, 4})},
       Tuple{Value()},
       {},
       "The input_initial_val is invalid! need to be a list of ndarray!"},
      {"values with outputs only",
       model,
       {},
       {},
       List{Value()},
       List{"y"},
       "The size of 'input_initial_val' needs to be the same as 'inputs'!"},
      {"every input fixed",
       model,
       List{"x"},
       List{ints({1, 4})},
       List{f32},
       {},
       "At least one item in 'input_initial_val' must be None!"},
      {"value of another kind",
       model,
       List{"x", "t1"},
       List{ints({1, 4}), ints({1, 4})},
       List{ints({1}), Value()},
       {},
       "Type of input_initial_val[0] is not np.ndarray!"},
      {"float64 value",
       model,
       List{"x", "t1"},
       List{ints({1, 4}), ints({1, 4})},
       List{f64, Value()},
       {},
       "Unsupport input_initial_val[0].dtype: float64"},
      {"value of another shape",
       model,
       List{"t1", "x"},
       List{ints({1, 4}), ints({1, 3})},
       List{Value(), f32},
       {},
       "Shape of input_initial_val[1]=[1, 4] is invalid!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(load_error(c.path, c.inputs, c.sizes, c.values, c.outputs), HasSubstr(c.error));
  }
}

// Without inputs and outputs there is no crop, so the sizes and the values are not looked at. A
// tuple and the number 5 would both be refused if either were given.
TEST_F(LoadOnnx, NoCropIgnoresTheShapeArguments) {
  LogRecorder log;
  EXPECT_EQ(load_error(save("m.onnx", chain()), Value(), Tuple{"junk"}, 5), kNoError);
  for (const std::string& w : log.warnings()) EXPECT_THAT(w, ::testing::Not(HasSubstr("crop")));
  // All three nodes of the chain are still there, so the graph was not cut.
  EXPECT_EQ(engine.ir->nodes.size(), 3u);
}

TEST_F(LoadOnnx, CropsToTheGivenInputsAndOutputs) {
  struct Case {
    const char* name;
    // attrs lists the records in order, inputs before outputs, so its first name is the input
    // whose shape is compared with first_shape.
    Value inputs, sizes, outputs;
    std::vector<std::string> nodes, attrs;
    Value first_shape;
    bool crops;  // and is told that it does
  };
  // From t1 to t2 only Neg remains; with t1 as the sole output only Relu does. Naming x with [2,
  // 4] overrides the [1, 4] of the file but removes no node, so it does not count as a crop, not
  // even when the model's own output y is named too.
  const std::vector<Case> cases = {
      {"middle", List{"t1"}, List{ints({1, 4})}, List{"t2"}, {"b"}, {"t1", "t2"}, ints({1, 4}), true},
      {"outputs only", {}, {}, List{"t1"}, {"a"}, {"x", "t1"}, ints({1, 4}), true},
      // The model's own input named to fix its shape, as the refusal of an open shape asks.
      {"user shape", List{"x"}, List{ints({2, 4})}, {}, {"a", "b", "c"}, {"x", "y"}, ints({2, 4}), false},
      {"user shape and the model's output",
       List{"x"},
       List{ints({2, 4})},
       List{"y"},
       {"a", "b", "c"},
       {"x", "y"},
       ints({2, 4}),
       false},
  };
  // One file is loaded again for each case into the same engine. That is allowed because no case
  // builds the model; see ABuiltEngineRefusesAnotherModelUntilReleased.
  const std::string model = save("chain.onnx", chain());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    ASSERT_EQ(load_error(model, c.inputs, c.sizes, Value(), c.outputs), kNoError);
    EXPECT_EQ(engine.ir->nodes.names(), c.nodes);
    const Map& attrs = engine.inputs_meta.at("attrs").as_map();
    EXPECT_EQ(attrs.keys(), c.attrs);
    EXPECT_EQ(attrs.at(c.attrs[0]).as_map().at("shape"), c.first_shape);
    int told = 0;
    // Adds one for each warning that holds the text, so the check below demands exactly one and
    // not merely some.
    for (const std::string& w : log.warnings()) told += w.find("If you don't need to crop the model") != w.npos;
    EXPECT_EQ(told, c.crops ? 1 : 0);
    // The path stays that of the user's file, also when the model in use has been cropped.
    EXPECT_EQ(engine.ori_model_path, model);
  }
}

// Input a gets a value and b stays None, so a turns into a constant and b is the only input left.
// This must hold whether the two are the model's own inputs or tensors inside it.
TEST_F(LoadOnnx, FixedValuesTurnInputsIntoConstants) {
  const onnx::ModelProto m = ModelBuilder()
                                 .input("a", {{1, 4}})
                                 .input("b", {{1, 4}})
                                 .node("Add", {"a", "b"}, {"y"}, "add")
                                 .output("y", {{1, 4}})
                                 .build();
  // The same inputs of the crop as tensors inside a model of one input x.
  const onnx::ModelProto inner = ModelBuilder()
                                     .input("x", {{1, 4}})
                                     .node("Relu", {"x"}, {"a"}, "relu")
                                     .node("Neg", {"x"}, {"b"}, "neg")
                                     .node("Add", {"a", "b"}, {"y"}, "add")
                                     .output("y", {{1, 4}})
                                     .build();
  const Array a = Array::from_vector(std::vector<float>{1, 2, 3, 4}, {1, 4});
  const std::string note =
      "The input 'a' will be removed from the model,\n             Please don't forget to remove the "
      "corresponding 'mean'/'std' of 'a' in vexa.config!";
  // Four values because the channel count is dimension 1, which is 4 for a shape of [1, 4].
  const List zeros = List{0, 0, 0, 0};
  // The note where the config's mean_values or std_values still hold a list for the input.
  const struct {
    const char* name;
    Map keys;
    bool noted;
  } cases[] = {
      {"no mean_values or std_values", {}, false},
      {"mean_values for the input kept", {{"mean_values", List{zeros}}}, false},
      {"std_values for both inputs", {{"std_values", List{List{1, 1, 1, 1}, List{1, 1, 1, 1}}}}, true},
  };
  // Two models times three configurations, six loads in all.
  for (const std::string& path : {save("add.onnx", m), save("inner.onnx", inner)})
    for (const auto& c : cases) {
      SCOPED_TRACE(path + ": " + c.name);
      // The engine still holds the model and the settings of the previous case. It is released and
      // configured anew, because each case brings its own mean_values or std_values.
      engine.release();
      ASSERT_EQ(engine.config(make_args(c.keys)), 0);
      LogRecorder log;
      const std::string error = load_error(path, List{"a", "b"}, List{ints({1, 4}), ints({1, 4})}, List{a, Value()});
      const std::vector<std::string> warned = log.warnings();
      EXPECT_EQ(std::count_if(warned.begin(), warned.end(), [&](const std::string& w) { return w.ends_with(note); }),
                c.noted ? 1 : 0);
      // Two lists of std_values no longer fit a model with one input. The note is logged first and
      // the refusal follows, so there is no graph to look at and the remaining checks are skipped.
      if (c.noted) {
        EXPECT_THAT(error, HasSubstr("holds values for 2 inputs, but the model has 1 input(s) ['b']"));  // the fault
        continue;
      }
      ASSERT_EQ(error, kNoError);
      EXPECT_EQ(engine.ir->inputs, std::vector<std::string>{"b"});
      // b was at position 1 in the request and moves to 0 once a is gone, so per-input lists in
      // the configuration count from the remaining inputs.
      EXPECT_EQ(engine.inputs_meta.at("attrs").as_map().at("b").as_map().at("idx"), Value(0));
      EXPECT_TRUE(engine.ir->get_const("a"));
    }
}

// ir_opset is both an input and a result of a load: it is set before each case and may have been
// raised afterwards.
TEST_F(LoadOnnx, OpsetChecks) {
  struct Case {
    const char* name;
    int64_t model_opset;
    int64_t ir_opset;
    bool qdq;
    std::string error, warning;
    int64_t ir_opset_after;
  };
  // A model of opset 18 is above the limit of 17 and is refused, with ir_opset left at 17. The two
  // models of opset 14 start from an ir_opset of 12 and both end at 15; only the one without
  // quantisation nodes gives the warning.
  const std::vector<Case> cases = {
      {"equal", 17, 17, false, "", "", 17},
      {"newer than the installed onnx", 18, 17, false, "Unsupport onnx opset 18, need <= 17!", "", 17},
      {"quantised model raises to 15", 14, 12, true, "", "", 15},
      {"older engine opset warns", 14, 12, false, "",
       "Onnx opset14 is not fully supported, it may cause convert fail, it is recommended to use opset12!", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b(c.model_opset);
    b.input("x", {{1, 4}});
    if (c.qdq) {
      // One scale and one zero point serve both nodes. The zero point is uint8, which makes the
      // tensor q between them uint8 as well.
      b.init("s", Array::scalar(0.5f), false).init("z", Array::scalar(uint8_t{0}), false);
      b.node("QuantizeLinear", {"x", "s", "z"}, {"q"}, "q").node("DequantizeLinear", {"q", "s", "z"}, {"y"}, "dq");
    } else {
      b.node("Relu", {"x"}, {"y"}, "relu");
    }
    b.output("y", {{1, 4}});
    // Set for every case, since an earlier load may have changed it.
    engine.ir_opset = c.ir_opset;
    LogRecorder log;
    const std::string err = load_error(save("o.onnx", b.build()));
    if (c.error.empty())
      EXPECT_EQ(err, kNoError);
    else
      EXPECT_THAT(err, HasSubstr(c.error));
    // An expected warning must be the first one logged. Where none is expected, only the first is
    // examined, and it may be about anything except the opset.
    if (!c.warning.empty())
      EXPECT_THAT(log.warnings().at(0), HasSubstr(c.warning));
    else
      EXPECT_TRUE(log.warnings().empty() || log.warnings()[0].find("opset") == std::string::npos);
    EXPECT_EQ(engine.ir_opset, c.ir_opset_after);
  }
}

// No node of the chain belongs to this domain: the import alone is enough for the version to be
// lowered from 19 to 18. The default domain is not the subject here.
TEST_F(LoadOnnx, LayoutDomainOpsetLowered) {
  onnx::ModelProto m = chain();
  auto* imp = m.add_opset_import();
  imp->set_domain("com.ms.internal.nhwc");
  imp->set_version(19);
  LogRecorder log;
  ASSERT_EQ(load_error(save("nhwc.onnx", m)), kNoError);
  EXPECT_THAT(log.warnings().at(0),
              HasSubstr("The 'com.ms.internal.nhwc' opset = 19, and onnxruntime only support to 18!"));
  // Looks for the pair of domain and version in the model the engine keeps, because the warning by
  // itself would not prove the change.
  bool lowered = false;
  for (const auto& o : engine.ir->model.opset_import())
    lowered = lowered || (o.domain() == "com.ms.internal.nhwc" && o.version() == 18);
  EXPECT_TRUE(lowered);
}

TEST_F(LoadOnnx, BeforeConfigTheLoadIsRefusedAndLeavesTheEngineAsItWas) {
  // A new engine, because the one of the fixture has been configured. The model is valid, so the
  // missing configuration is the only reason to refuse.
  VEXABase fresh("", false);
  const std::string model = save("m.onnx", chain());
  EXPECT_THAT(error_of([&] { fresh.load_onnx(model); }), HasSubstr("Please call vexa.config first!"));
  EXPECT_EQ(fresh.ori_model_path, std::nullopt);  // set during the load, put back with the refusal
  EXPECT_EQ(fresh.ir, nullptr);
}

// A load replaces the state step by step, so a refusal halfway has to restore all of it: graph,
// path, records and arguments.
TEST_F(LoadOnnx, ARefusedLoadPutsBackTheModelLoadedBefore) {
  const std::string first = save("m.onnx", chain());
  ASSERT_EQ(engine.load_onnx(first), 0);
  // The address is kept to prove that the very same graph comes back, not an equal one built
  // again.
  IRGraph* loaded = engine.ir.get();
  // Copies, taken before the refused load. References would change together with the engine and
  // the comparison would always succeed.
  const Map meta = engine.inputs_meta;
  const Map args = *engine.args;
  // A model with an open batch is refused after its graph was made.
  onnx::ModelProto open = chain();
  // Input and output are opened together so that the graph stays consistent. Setting a name
  // replaces the size, because a dimension holds one or the other.
  for (auto* vi : {open.mutable_graph()->mutable_input(0), open.mutable_graph()->mutable_output(0)})
    vi->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("N");
  EXPECT_THAT(error_of([&] { engine.load_onnx(save("open.onnx", open)); }),
              HasSubstr("The input shape ['N', 4] of 'x' is not support!"));
  EXPECT_EQ(engine.ir.get(), loaded);
  EXPECT_EQ(engine.ori_model_path, first);
  // Compared as text, which covers every entry and its order and shows the difference when it
  // fails.
  EXPECT_EQ(repr(Value(engine.inputs_meta)), repr(Value(meta)));
  EXPECT_EQ(repr(Value(*engine.args)), repr(Value(args)));
}

// An engine that built a model (or calibrated it in hybrid step 1) takes no other one: the load
// is refused, naming the model and release(), and the engine keeps what it holds; after a
// release the load goes ahead.
TEST_F(LoadOnnx, ABuiltEngineRefusesAnotherModelUntilReleased) {
  // The second model has another width, so the shape [1, 6] at the end proves which of the two is
  // loaded.
  const std::string first = save("m.onnx", chain()), second = save("other.onnx", chain({1, 6}));
  const std::string dataset = dir.file("cal.txt");
  save_npy(dir.file("s.npy"), random_array({1, 4}, 1));
  // The list names the sample without a folder; the file lies next to the list in dir.
  write_file_atomic(dataset, "s.npy\n");
  // An ASSERT inside these lambdas leaves only the lambda. If the build or the calibration fails,
  // the test reports it and still runs the checks that follow.
  const std::vector<std::pair<std::string, std::function<void(VEXABase&)>>> cases = {
      {"built", [](VEXABase& e) { ASSERT_EQ(e.build(false).code, 0); }},
      {"calibrated by step 1",
       [&](VEXABase& e) { ASSERT_EQ(e.hybrid_quantization_step1(dataset, std::nullopt, dir.path()), 0); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    // A new engine per case, as building or calibrating is exactly the state that blocks further
    // loads.
    VEXABase e("", false);
    ASSERT_EQ(e.config(make_args()), 0);
    ASSERT_EQ(e.load_onnx(first), 0);
    make(e);
    IRGraph* held = e.ir.get();
    const std::string meta = repr(Value(e.inputs_meta));
    // The whole message is compared, because it has to name the held model and the way out.
    EXPECT_EQ(error_of([&] { e.load_onnx(second); }),
              "The engine holds the built model of '" + first +
                  "': no other model is loaded into it. Call release() first, then config and load the next model!");
    EXPECT_EQ(e.ir.get(), held);
    EXPECT_EQ(repr(Value(e.inputs_meta)), meta);
    // The configuration given at the start is still good after the release: the next load succeeds
    // without another call of config.
    e.release();
    ASSERT_EQ(e.load_onnx(second), 0);
    EXPECT_EQ(e.inputs_meta.at("attrs").as_map().at("x").as_map().at("shape"), Value(ints({1, 6})));
  }
}

// Refusals of ONNX's checks in their child process: of the file read, of the model with the
// shapes of a crop, of one of several files. Each leaves what the engine held.
TEST_F(LoadOnnx, AModelRefusedByOnnxsChecksLeavesTheEngineAsItWas) {
  // The settings are shared by the whole process, so a copy is kept and put back at the end. The
  // checks in the loop are non-fatal, which lets a failing case still reach that line.
  const PlatformSettings saved = *platform_settings();
  const std::string first = save("m.onnx", chain({1, 4}, 11));
  // A model loaded beforehand gives each refusal something to leave in place.
  ASSERT_EQ(engine.load_onnx(first), 0);
  IRGraph* loaded = engine.ir.get();
  const Map meta = engine.inputs_meta;
  const Map args = *engine.args;
  const int64_t opset = engine.ir_opset;
  // MaxPool (kernel 1, stride 2, SAME_LOWER): ONNX's inference counts the side down one
  // stride at a time, a fraction of a second on a side of 2^31 - 1 and for ever on one of 2^62.
  const auto pool = [&](const std::string& name, Dim side) {
    return save(name, ModelBuilder(11)
                          .input("x", {1, 1, side})
                          .node("MaxPool", {"x"}, {"y"}, "pool",
                                {attr("kernel_shape", std::vector<int64_t>{1}),
                                 attr("strides", std::vector<int64_t>{2}), attr("auto_pad", "SAME_LOWER")})
                          .output("y")
                          .build());
  };
  // The slow file has its size built in and fails when it is read. The other one leaves the side
  // open, so the file itself passes and the hang starts only when the crop sets H to 2^62.
  const std::string slow = pool("slow.onnx", int64_t{2147483647}), open = pool("open.onnx", Dim("H"));
  struct Case {
    const char* name;
    Value path, inputs, sizes;
    double seconds;  // the time limit
    std::string refusal;
  };
  // The limits fit the cases: 0.05 s is less than the slow file needs, while the endless case gets
  // 2 s, so that the open file can pass its own check first. In the third case the path is a list,
  // with a good file before the slow one.
  const std::vector<Case> cases = {
      {"the file past the time limit", slow, {}, {}, 0.05, fmt::format("The model '{}' is refused: ONNX's ", slow)},
      {"a hang with the crop's shapes", open, List{"x"}, List{ints({1, 1, int64_t{1} << 62})}, 2,
       fmt::format("The model '{}' with the given inputs and input_size_list is refused: ONNX's shape inference did "
                   "not finish within 2 s on it, in the node MaxPool('pool') (node 0)!",
                   open)},
      {"one of several files past the time limit", List{first, slow}, {}, {}, 0.05, "did not finish within 0.05 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformSettings s = saved;
    s.onnx_check_timeout = c.seconds;
    // Without the allowance per size the limit is exactly c.seconds, the number quoted in the
    // messages.
    s.onnx_check_timeout_per_mib = 0;
    set_platform_settings(s);
    EXPECT_THAT(load_error(c.path, c.inputs, c.sizes), HasSubstr(c.refusal));
    EXPECT_EQ(engine.ir.get(), loaded);
    EXPECT_EQ(engine.ori_model_path, first);
    // A load may raise ir_opset, as OpsetChecks shows, so it belongs to the state that has to be
    // restored.
    EXPECT_EQ(engine.ir_opset, opset);
    EXPECT_EQ(repr(Value(engine.inputs_meta)), repr(Value(meta)));
    EXPECT_EQ(repr(Value(*engine.args)), repr(Value(args)));
    // The case of several files must not leave the engine marked as holding a model made from
    // them.
    EXPECT_FALSE(engine.dynamic_diff_multi_onnx);
  }
  set_platform_settings(saved);
}

TEST_F(LoadOnnx, ReferenceDataInCheckMode) {
  // The second argument "debug" is what turns check mode on; the engine of the fixture is made
  // with false and serves as the counterpart at the end.
  VEXABase debug("", "debug");
  ASSERT_TRUE(debug.check);
  ASSERT_EQ(debug.config(make_args()), 0);
  // Set before the load, which writes the data files. Otherwise they would land in the working
  // folder.
  debug.check_dir = dir.path();
  ASSERT_EQ(debug.load_onnx(save("m.onnx", chain())), 0);
  // Fatal, because the lines below dereference these members.
  ASSERT_TRUE(debug.input_feed && debug.ori_outputs && debug.ori_inputs);
  // The feed is looked up by input name, the outputs by position.
  const std::vector<float> x = debug.input_feed->at("x").to_vector<float>();
  const std::vector<float> y = debug.ori_outputs->at(0).to_vector<float>();
  ASSERT_EQ(y.size(), 4u);
  // Recomputes Relu, Neg and Exp for each element: x = 0.5 gives exp(-0.5), about 0.607, and any
  // negative x gives exp(0) = 1.
  for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(y[i], std::exp(-std::max(x[i], 0.0f)));
  // The data files stay in the check folder (the working folder unless set), where a later
  // debugging run finds them; the temporary directory, which goes with the engine, has none.
  for (std::string_view f : {kCheckOnnxInputs, kCheckOriOutputs, kCheckOriInputs}) {
    EXPECT_TRUE(std::filesystem::exists(dir.file(f))) << f;
    EXPECT_FALSE(std::filesystem::exists(debug.temp_dir->file(f))) << f;
  }
  // The model is not quantisation-aware, so this file is not written.
  EXPECT_FALSE(std::filesystem::exists(dir.file(kCheckQatInf)));
  // Not in check mode: no reference data.
  ASSERT_EQ(engine.load_onnx(save("m2.onnx", chain())), 0);
  EXPECT_FALSE(engine.input_feed);
}

}  // namespace
}  // namespace vexa

// The engine's runtime calls: opening the simulator or a board runtime, the inference
// call's checks, the choice of the dynamic shape set, the board path's layouts and
// outputs, release, one engine used from several threads, device listing and the SDK version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "../common/runtime_host.h"
#include "built_engine.h"
#include "support/array_math.h"
#include "support/npy.h"
#include "vexa/facade/vexa.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/runtime_io.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts a newline after each recorded line, so one HasSubstr can match a message that itself spans
// several lines, as the load_vexa refusal does. An empty log gives an empty string.
std::string joined(const LogRecorder& log) {
  std::string out;
  for (const std::string& l : log.lines()) out += l + "\n";
  return out;
}

// Zeros of a shape and type (the checks look at nothing else).
Array zeros(Shape shape, DType dtype = DType::float32) { return Array(dtype, std::move(shape)); }

// Each test gets a fixture of its own. The members are built in the order host, dir, log and
// destroyed in reverse, and an engine declared in a test body is gone before any of them, so its
// teardown still finds the host and the folder. A typical test calls build(), then open(), then
// the engine call under test, and reads the outcome from the return value, the raised text or the
// log.
class RuntimeCalls : public ::testing::Test {
 protected:
  // A float build of conv_relu_model for `target`.
  void build(VEXABase& e, const char* target = "qz0400", Map keys = {}) {
    // The target argument wins over a target_platform already present in `keys`.
    keys.insert_or_assign("target_platform", target);
    // The ASSERT macros need a function returning void, and a failure leaves this helper, not the
    // test that called it. The order is fixed: the target has to be configured before the model is
    // loaded, and the graph loaded before build.
    ASSERT_EQ(e.config(make_args(keys)), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", conv_relu_model())), 0);
    ASSERT_EQ(e.build(false).code, 0);
  }
  // Shortens init_runtime to the arguments these tests vary; the three switches between device and
  // core mask stay false. Without a target the call opens the simulator, unless DEBUG_COVER_TARGET
  // names one. The device comes last here but second in init_runtime.
  int open(VEXABase& e, std::optional<std::string> target = std::nullopt, int64_t core_mask = 0,
           std::optional<std::string> fallback = std::nullopt, std::optional<std::string> device = std::nullopt) {
    return e.init_runtime(std::move(target), std::move(device), false, false, false, core_mask, std::move(fallback));
  }

  RuntimeHost host;
  TempDir dir;
  LogRecorder log;
};

// ---- init_runtime ---------------------------------------------------------------------------

TEST_F(RuntimeCalls, InitRuntimeWithoutDeviceModelChangesNothing) {
  VEXABase e("", false);
  // A missing model is reported by -1 and a logged line, not by an exception, unlike the argument
  // refusals in InitRuntimeChecks.
  EXPECT_EQ(open(e), -1);
  EXPECT_THAT(joined(log), HasSubstr("VEXA model does not exist, please load & build model first!"));
  // The refusal must come before any state is written: neither the simulator flag, nor a
  // simulator, nor model bytes may be left behind.
  EXPECT_FALSE(e.use_simulator);
  EXPECT_FALSE(e.simulator);
  EXPECT_FALSE(e.vexa_model);
}

// One engine serves all the rows, so each refused opening must also leave it fit for the next one.
// The rows fix the order of the checks too: qz0300 with mask 4 is refused for the mask, while
// qz0300 with the valid mask 3 gets as far as the comparison with the configured qz0400.
TEST_F(RuntimeCalls, InitRuntimeChecks) {
  VEXABase e("", false);
  build(e);
  struct Case {
    const char* name;
    std::optional<std::string> target;
    int64_t core_mask;
    std::optional<std::string> fallback;
    std::string error;  // empty: opens (0)
  };
  // The fallback device is accepted in any letter case. Valid masks depend on the chip: 4 is
  // refused for qz0300 but taken for qz0400. The row order matters at the end, because the state
  // left by the last row is examined after the loop.
  const std::vector<Case> cases = {
      {"npu is no fallback device", std::nullopt, 0, "npu",
       "only support fallback_prior_device values are in [cpu, gpu]"},
      {"GPU in capitals", std::nullopt, 0, "GPU", ""},
      {"Cpu mixed case", std::nullopt, 0, "Cpu", ""},
      {"core mask in the simulator", std::nullopt, 1, std::nullopt, "The 'core_mask' not support in simulator!"},
      {"core mask on a chip without masks", "qz0220", 1, std::nullopt, "The 'core_mask' not support in qz0220!"},
      {"core mask not valid for the chip", "qz0300", 4, std::nullopt,
       "The core_mask = 4 is invalid! valid values are in [0, 1, 2, 3, 65535]!"},
      {"core mask valid for qz0300, then the configuration", "qz0300", 3, std::nullopt,
       "The 'target' is qz0300, but your config.target_platform is 'qz0400'!"},
      {"target against the configuration", "qz0210", 0, std::nullopt,
       "The 'target' is qz0210, but your config.target_platform is 'qz0400'!"},
      {"core mask 7 on qz0400", "qz0400", 7, std::nullopt, ""},
      {"qz0400s folds into qz0400 and takes its masks", "QZ0400S", 4, "GPU", ""},
      {"core mask 0 everywhere", "qz0400", 0, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The return code is checked inside the lambda, so it counts just when nothing is raised; a
    // raised refusal arrives as text in `err`.
    const std::string err = error_of([&] { EXPECT_EQ(open(e, c.target, c.core_mask, c.fallback), 0); });
    if (c.error.empty()) {
      EXPECT_EQ(err, kNoError);
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
  // The last opening: a board runtime, recorded with the adjusted target.
  ASSERT_TRUE(e.vexa_runtime);
  EXPECT_FALSE(e.use_simulator);
  // The runtime object keeps the chip name in capitals, while init_runtime_par below holds it in
  // lower case.
  EXPECT_EQ(e.vexa_runtime->target_soc, "QZ0400");
  // Opens again with a variant name to see what is recorded: QZ0400S is stored as the folded
  // qz0400, whereas the fallback device keeps the caller's spelling, GPU.
  open(e, "QZ0400S", 4, "GPU");
  EXPECT_EQ(e.init_runtime_par, (Map{{"target", "qz0400"},
                                     {"device_id", Value()},
                                     {"perf_debug", false},
                                     {"eval_mem", false},
                                     {"async_mode", false},
                                     {"core_mask", 4},
                                     {"fallback_prior_device", "GPU"}}));
}

// A board that names itself by another name of its chip (every alias of the table) runs a
// model configured by either name, opened by either name, as its chip's own board does.
TEST_F(RuntimeCalls, ABoardUnderAnAliasRunsItsChipsModels) {
  // With an empty alias table the loops below would run no check and the test would pass without
  // having tested anything.
  ASSERT_FALSE(soc_aliases().empty());
  for (const auto& [alias, chip] : soc_aliases()) {
    // Declared before the engine, so the board keeps its alias until the engine of this round has
    // been destroyed.
    ScopedEnv board("VEXA_VIRTUAL_BOARD_CHIP", alias.c_str());
    for (const std::string& configured : {alias, chip}) {
      VEXABase e("", false);
      build(e, configured.c_str());
      std::string upper = alias;
      // The cast to unsigned char is needed because std::toupper is undefined for negative values
      // other than EOF, which a plain char may hold.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The same engine is opened three times in a row, so each opening also has to replace the
      // runtime of the one before and still run.
      for (const std::string& target : {alias, chip, upper}) {
        SCOPED_TRACE(alias + " configured as " + configured + ", opened as " + target);
        EXPECT_EQ(error_of([&] { EXPECT_EQ(open(e, target), 0); }), kNoError);
        const std::optional<InferenceResult> r = e.inference(List{zeros({1, 3, 8, 8})}, Value("nchw"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->outputs.at(0).shape(), (Shape{1, 4, 8, 8}));
      }
    }
  }
}

// The two kinds of runtime live side by side in the engine: use_simulator decides which one
// answers, and opening the simulator neither closes the board runtime nor touches its recorded
// parameters.
TEST_F(RuntimeCalls, SimulatorAndBoardPathsKeepWhatTheOtherWrote) {
  VEXABase e("", false);
  build(e);
  EXPECT_EQ(open(e, "qz0400"), 0);
  // A borrowed pointer, kept for comparing identity: an equal address later on shows that the
  // runtime was kept and not opened anew.
  VEXARuntime* board = e.vexa_runtime.get();
  const Map par = e.init_runtime_par;
  EXPECT_EQ(open(e), 0);
  EXPECT_EQ(e.use_simulator, "onnx");
  EXPECT_TRUE(e.simulator);
  EXPECT_THAT(joined(log), HasSubstr("Target is None, use simulator!"));
  EXPECT_EQ(e.vexa_runtime.get(), board);  // the board runtime stays open
  // init_runtime_par describes the last board opening; a simulator opening does not write it.
  EXPECT_EQ(e.init_runtime_par, par);
  // A refused board opening leaves the engine as it was: the simulator in use, the runtime kept.
  EXPECT_THAT(error_of([&] { open(e, "qz0300"); }), HasSubstr("config.target_platform is 'qz0400'"));
  EXPECT_EQ(e.use_simulator, "onnx");
  EXPECT_TRUE(e.simulator);
  EXPECT_EQ(e.vexa_runtime.get(), board);
}

TEST_F(RuntimeCalls, AdbRootIsAddressedToTheBoardAndCoverTargetOpensTheBoard) {
  VEXABase e("", false);
  build(e);
  // Picks the adb command lines whose last word is "root", with their complete arguments, so that
  // the presence or absence of the "-s" address can be compared.
  auto root_calls = [&] {
    std::vector<Argv> out;
    for (const Argv& c : host.adb_calls())
      if (c.back() == "root") out.push_back(c);
    return out;
  };
  // Cleared before each opening, so that root_calls() sees the commands of that opening alone.
  host.clear_calls();
  EXPECT_EQ(open(e, "qz0400", 0, std::nullopt, "vexa-virtual-board"), 0);
  EXPECT_EQ(root_calls(), (std::vector<Argv>{{"-s", "vexa-virtual-board", "root"}}));
  host.clear_calls();
  // An empty device name adds no "-s" to the command, yet it is recorded as an empty text,
  // distinct from the null recorded when no device is given.
  EXPECT_EQ(open(e, "qz0400", 0, std::nullopt, ""), 0);
  EXPECT_EQ(root_calls(), (std::vector<Argv>{{"root"}}));
  EXPECT_EQ(e.init_runtime_par.at("device_id"), Value(""));

  // The environment variable stands in for the missing target, so an opening that would otherwise
  // choose the simulator goes to the board and records qz0400 as its target. ScopedEnv limits the
  // setting to this test.
  ScopedEnv cover("DEBUG_COVER_TARGET", "qz0400");
  EXPECT_EQ(open(e), 0);
  EXPECT_FALSE(e.use_simulator);
  EXPECT_TRUE(e.vexa_runtime);
  EXPECT_EQ(e.init_runtime_par.at("target"), Value("qz0400"));
}

// The engine is configured for the same chip, so the mismatch between target and configuration
// cannot be what refuses the opening; the chip itself is.
TEST_F(RuntimeCalls, QZ0100RefusesTheNpu) {
  VEXABase e("", false);
  build(e, "qz0100");
  EXPECT_THAT(error_of([&] { open(e, "QZ0100"); }),
              HasSubstr("The QZ0100 does not support inference with NPU by toolkit!"));
}

// An exported model holds the compiled bytes without the graph that the simulator runs. The engine
// that built it could simulate, but one that got it through load_vexa can go to the board alone,
// so the same engine is refused first and then opened with a target.
TEST_F(RuntimeCalls, SimulatorNeedsAGraph) {
  VEXABase built("", false);
  build(built);
  const std::string path = dir.file("m.vexa");
  ASSERT_EQ(built.export_vexa(path), 0);
  VEXABase loaded("", false);
  ASSERT_EQ(loaded.load_vexa(path), 0);
  EXPECT_EQ(open(loaded), -1);
  EXPECT_THAT(joined(log),
              HasSubstr("VEXA model that loaded by 'load_vexa' not support inference on the simulator, please set "
                        "'target' first!\n                If you really want to inference on the simulator, use "
                        "'load_xxx' & 'build' instead of 'load_vexa'!"));
  // The refusal left the flag unset, so the board opening that follows starts from a clean choice
  // of runtime.
  EXPECT_FALSE(loaded.use_simulator);
  // On the board it runs.
  EXPECT_EQ(open(loaded, "qz0400"), 0);
  const auto out = loaded.inference(List{Value(zeros({1, 3, 8, 8}))}, Value("nchw"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outputs.at(0).shape(), (Shape{1, 4, 8, 8}));
}

// vexa_model caches the bytes of the file at check_vexa_path. The test follows that cache through
// its life: filled by an opening, dropped when the engine's own file is rewritten, filled again by
// the next opening. Stale bytes would otherwise send an old model to the board.
TEST_F(RuntimeCalls, HeldDeviceModelBytesAreDroppedWhenTheFileIsWritten) {
  VEXABase e("", false);
  build(e);
  // Even a simulator opening reads the device model into the cache.
  EXPECT_EQ(open(e), 0);
  ASSERT_TRUE(e.vexa_model);
  EXPECT_EQ(*e.vexa_model, read_file(*e.check_vexa_path));
  // The compile step writes the engine's device model again.
  ASSERT_EQ(e._generate_vexa(), std::optional<int64_t>(0));
  EXPECT_FALSE(e.vexa_model);
  EXPECT_EQ(open(e, "qz0400"), 0);
  EXPECT_EQ(*e.vexa_model, read_file(*e.check_vexa_path));
  // A user's cut model compiled elsewhere leaves the held bytes alone.
  ASSERT_EQ(e.export_vexa(dir.file("cut.vexa"), List{Value("x")}, List{Value("c")}), 0);
  // The cut model went to a file of its own, so the cached bytes still equal the engine's own
  // device model and need not be read again.
  EXPECT_TRUE(e.vexa_model);
}

// ---- inference: the checks ------------------------------------------------------------------

TEST_F(RuntimeCalls, InferenceWithoutRuntimeLooksAtNothing) {
  VEXABase e("", false);
  // Null inputs, then a null and a number with an unknown layout: each would be refused by the
  // input checks, but the missing runtime is reported first.
  EXPECT_FALSE(e.inference(Value(), Value()));
  EXPECT_FALSE(e.inference(List{Value(), Value(int64_t{3})}, Value("rgb")));
  const std::vector<std::string> lines = log.lines();
  // Counts exactly one line per call, so the message is neither repeated within a call nor
  // suppressed on the second.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("The runtime has not been initialized, please call init_runtime first!") !=
                                   std::string::npos;
                          }),
            2);
}

// Most refusals here are logged as one error line and give an empty result; those after the loop
// raise instead. Rows with two faults fix the order of the checks: a uint64 array together with a
// layout list of the wrong length is reported for its type.
TEST_F(RuntimeCalls, InferenceChecks) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e), 0);
  const Value x(zeros({1, 3, 8, 8}));
  struct Case {
    const char* name;
    Value inputs, data_format, pass_through;
    std::string error;    // the E line; empty: runs
    std::string warning;  // a W line expected as well
  };
  // A layout given as one text is spread over the inputs, which is why "rgb" with two arrays is
  // reported as ['rgb', 'rgb']. A bare array is wrapped into a list with a warning and runs; a
  // tuple is wrapped as a single entry, so it gets the same warning and then fails the array
  // check.
  const std::vector<Case> cases = {
      {"none", Value(), Value("nchw"), Value(), "Inputs are invalid!", ""},
      {"empty tuple", Tuple{}, Value("nchw"), Value(), "Inputs are invalid!", ""},
      {"one array in place of the list", x, Value("NCHW"), Value(), "", "Inputs should be placed in a list"},
      {"the list form of it", x, List{Value("nchw")}, Value(), "", "Inputs should be placed in a list"},
      {"layouts longer than the inputs", x, List{Value("nchw"), Value("nhwc")}, Value(),
       "The lengths of data_format and inputs are not equal.", ""},
      {"a tuple of arrays is one entry", Tuple{x, x}, Value("nchw"), Value(),
       "Type of inputs[0] is not np.ndarray! The inputs are a tuple of 2 item(s), taken as one entry, the tuple: give "
       "a list, one array per model input, like [img1, img2].",
       "Inputs should be placed in a list"},
      {"none entry", List{x, Value()}, Value("nchw"), Value(), "Size of inputs[1] is invalid!", ""},
      {"empty array", List{Value(zeros({0, 3}))}, Value("nchw"), Value(), "Size of inputs[0] is invalid!", ""},
      {"a path is no array", List{Value("a.npy")}, Value("nchw"), Value(), "Type of inputs[0] is not np.ndarray!", ""},
      {"uint64", List{Value(zeros({1, 3, 8, 8}, DType::uint64))}, Value("nchw"), Value(),
       "Unsupport inputs[0].dtype: uint64", ""},
      {"float64 is taken as float32", List{Value(zeros({1, 3, 8, 8}, DType::float64))}, Value("nchw"), Value(), "", ""},
      {"the element type before the layouts", List{Value(zeros({1}, DType::uint64)), x}, List{Value("nhwc")}, Value(),
       "Unsupport inputs[0].dtype: uint64", ""},
      {"unknown layout for two inputs", List{x, x}, Value("rgb"), Value(), "Unsupport data format: ['rgb', 'rgb']", ""},
      {"one unknown layout", List{x, x}, List{Value("nhwc"), Value("abc")}, Value(),
       "Unsupport data format: ['nhwc', 'abc']", ""},
      {"an empty layout name", List{x}, Value(""), Value(), "Unsupport data format: ['']", ""},
      {"pass-through list too short", List{x, x, x}, Value("nchw"), List{Value(0), Value(0)},
       "The lengths of inputs_pass_through and inputs are not equal.", ""},
      {"upper and mixed case layouts", List{x}, List{Value("NcHw")}, Value(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder per row, so that the lines counted below belong to this call and not to earlier
    // rows.
    LogRecorder one;
    const auto r = e.inference(c.inputs, c.data_format, c.pass_through);
    const std::string text = joined(one);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
      // Log lines begin with their level letter, so an "E " anywhere means that an error was
      // reported for a call that should have run.
      EXPECT_THAT(text, ::testing::Not(HasSubstr("E ")));
    } else {
      EXPECT_FALSE(r);
      EXPECT_THAT(text, HasSubstr(c.error));
      const std::vector<std::string> lines = one.lines();
      // One fault gives one error line, even where the row would fail several checks. Reading l[0]
      // is valid for an empty line too: std::string gives a null character there.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == 'E'; }), 1);
    }
    // Checked for refused rows as well, since the tuple row expects its warning and its error
    // together.
    if (!c.warning.empty()) {
      EXPECT_THAT(text, HasSubstr(c.warning));
    }
  }
  // An empty list holds one array per model input as little as a list of two: both raise.
  EXPECT_EQ(error_of([&] { e.inference(List{}, Value("nchw")); }),
            "The inputs hold 0 array(s), but the model has 1 input(s) ['x']: one array per input is expected!");
  // The number of arrays is compared with the model after the logged checks: the same two arrays
  // with layout "rgb" were refused above for the layout.
  EXPECT_THAT(error_of([&] { e.inference(List{x, x}, Value("nchw")); }), HasSubstr("The inputs hold 2 array(s)"));
  // A layout tuple shorter than the inputs is no length refusal: it ends at the first reader.
  EXPECT_THAT(error_of([&] { e.inference(List{x}, Tuple{}); }), HasSubstr("no entry for input 0"));
  // A layout that is not a text.
  EXPECT_THAT(error_of([&] { e.inference(List{x}, List{Value(3)}); }), HasSubstr("data_format[0] is 3"));
  // Channel blocks, in any letter case, are refused before either runtime reads the array.
  EXPECT_THAT(error_of([&] { e.inference(List{x}, Value("NC1HWC2")); }),
              HasSubstr("The data_format 'nc1hwc2' of the input('x', index 0) is not taken"));
}

// The tip is counted per engine in n_tips_data_format, which stops at 3: four calls without a
// layout give three lines, and the fourth still runs.
TEST_F(RuntimeCalls, DataFormatTipShownThreeTimes) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e), 0);
  // Channels last, since a missing layout is read as nhwc; the nchw shape used by the other tests
  // would not fit the model.
  const Value x(zeros({1, 8, 8, 3}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(e.inference(List{x}, Value()));
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("The 'data_format' is not set, and its default value is 'nhwc'!") !=
                                   std::string::npos;
                          }),
            3);
  EXPECT_EQ(e.n_tips_data_format, 3);
}

// Shared by the single-threaded and the several-threads release tests, so both runtimes are held
// to the same wording.
constexpr const char* kReleased =
    "The engine has been released: it holds no model and no runtime. Load a model again (load_onnx and build, or "
    "load_vexa) and call init_runtime, or use a new VEXA()!";

TEST_F(RuntimeCalls, SimulatorDispatchUnknownFlagAndReleasedSimulator) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e), 0);
  const Value x(zeros({1, 3, 8, 8}));
  // Asking the simulator for frame ids is no error; the result simply carries none.
  const auto r = e.inference(List{x}, Value("nchw"), Value(), /*get_frame_id=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outputs.size(), 1u);
  EXPECT_FALSE(r->outputs_frame_id);  // nothing added by the simulator
  // Written straight into the engine, to reach the dispatch branch for a flag that is neither
  // unset nor "onnx". The outcome is a logged line and an empty result.
  e.use_simulator = "tflite";
  EXPECT_FALSE(e.inference(List{x}, Value("nchw")));
  EXPECT_THAT(joined(log), HasSubstr("Unknow use_simulator flag"));
  // Put back before the release, so that the answer after it comes from the released state and not
  // from the unknown flag.
  e.use_simulator = "onnx";
  e.release();
  // The choice of runtime outlives the release; get_sdk_version relies on it for its message, as
  // the end of SdkVersion shows.
  EXPECT_EQ(e.use_simulator, "onnx");
  // One answer after release, whichever runtime was open: a logged line whose advice works.
  EXPECT_FALSE(e.inference(List{x}, Value("nchw")));
  EXPECT_THAT(joined(log), HasSubstr(kReleased));
}

// ---- the dynamic shape set ------------------------------------------------------------------

TEST_F(RuntimeCalls, DynamicShapeSetSelection) {
  // No model is built: the fields that _get_dynamic_idx reads are filled by hand, which allows
  // sets that repeat a shape.
  VEXABase e("", false);
  auto shape = [](std::vector<int64_t> s) { return Value(int_list(s)); };
  // Position i across the lists forms set i. Set 0 is a [1, 3, 4, 4] with b [1, 2], set 1 is a [1,
  // 3, 8, 8] with b [1, 5], and set 2 is a [1, 3, 8, 8] with b [1, 2], so neither input alone
  // identifies every set.
  e.dynamic_shapes = Map{{"a", List{shape({1, 3, 4, 4}), shape({1, 3, 8, 8}), shape({1, 3, 8, 8})}},
                         {"b", List{shape({1, 2}), shape({1, 5}), shape({1, 2})}}};
  // The output y has idx 0 just as the input a does, so the lookup must go by is_output and not by
  // the index alone.
  e.inputs_meta = Map{{"attrs", Map{{"a", Map{{"idx", 0}, {"is_output", false}}},
                                    {"b", Map{{"idx", 1}, {"is_output", false}}},
                                    {"y", Map{{"idx", 0}, {"is_output", true}}}}}};
  // The extension in capitals must still count as npy; the blanks around the path are added in the
  // case that uses it.
  const std::string npy = dir.file("in1.NPY");
  save_npy(npy, zeros({1, 2}));
  const std::string dotted = dir.file(".a.npy");
  save_npy(dotted, zeros({1, 3, 4, 4}));
  // Has the right extension but is no array file, so the refusal has to come from reading it. The
  // space after \x04 also ends the hexadecimal escape.
  write_file_atomic(dir.file("arch.npy"), std::string("PK\x03\x04 not an array"));
  std::filesystem::create_directories(dir.file("d.npy"));
  write_file_atomic(dir.file("d.npy/x"), "x");
  write_file_atomic(dir.file(".npy"), "x");

  // Named after the input and its distinguishing dimension: a4 fits set 0, a8 fits sets 1 and 2,
  // b2 fits sets 0 and 2, b5 fits set 1.
  const Value a4(zeros({1, 3, 4, 4})), a8(zeros({1, 3, 8, 8})), b2(zeros({1, 2})), b5(zeros({1, 5}));
  struct Case {
    const char* name;
    List inputs;
    std::vector<std::string> layouts;
    int64_t batch;
    std::optional<int64_t> want;
    std::string error;
  };
  // The inputs narrow the candidates in turn. With a8 and b5, a leaves sets 1 and 2 and b settles
  // on 1; with a8 and b2 the answer is 2. With a4 and b5, a leaves set 0 alone, so b is told to be
  // [1, 2]. For the batch rows, [4, 3, 4, 4] with a batch of 4 is looked up as [1, 3, 4, 4], while
  // a leading 8 is not the batch and stays.
  const std::vector<Case> cases = {
      {"first set", {a4, b2}, {}, 1, 0, ""},
      {"two sets agree on a: b decides", {a8, b5}, {}, 1, 1, ""},
      {"both agree: the lower set", {a8, b2}, {}, 1, 2, ""},
      {"b of another set than a",
       {a4, b5},
       {},
       1,
       std::nullopt,
       "The inputs[1].shape [1, 5] is not correct! expect [1, 2]"},
      {"a shape in no set",
       {Value(zeros({1, 3, 5, 5})), b2},
       {},
       1,
       std::nullopt,
       "The inputs[0].shape [1, 3, 5, 5] is not in [[1, 3, 4, 4], [1, 3, 8, 8], [1, 3, 8, 8]]!"},
      {"a file in capitals with blanks", {a4, Value("  " + npy + "  ")}, {}, 1, 0, ""},
      {"dots before the name are no extension", {Value(dotted), b2}, {}, 1, 0, ""},
      {"a picture",
       {Value("in1.jpg"), b2},
       {},
       1,
       std::nullopt,
       "The file of inputs[0] must be in 'npy' format when enable dynamic_shapes!"},
      {"a name that is only the extension",
       {Value(dir.file(".npy")), b2},
       {},
       1,
       std::nullopt,
       "The file of inputs[0] must be in 'npy' format when enable dynamic_shapes!"},
      {"a folder named .npy",
       {Value(dir.file("d.npy/x")), b2},
       {},
       1,
       std::nullopt,
       "The file of inputs[0] must be in 'npy' format when enable dynamic_shapes!"},
      {"an archive",
       {Value(dir.file("arch.npy")), b2},
       {},
       1,
       std::nullopt,
       "The ndarray of " + dir.file("arch.npy") + " is invalid!"},
      {"neither path nor array", {Value(int64_t{7}), b2}, {}, 1, std::nullopt, "Invalid inputs[0]=7!"},
      {"nhwc reordered", {Value(zeros({1, 8, 8, 3})), b5}, {"nhwc", "nhwc"}, 1, 1, ""},
      {"nchw as it is", {Value(zeros({1, 8, 8, 3})), b5}, {"nchw", "nchw"}, 1, std::nullopt, "is not in"},
      {"a batch of 4 maps back to 1", {Value(zeros({4, 3, 4, 4})), Value(zeros({4, 2}))}, {}, 4, 0, ""},
      {"a batch of 8 stays 8",
       {Value(zeros({8, 3, 4, 4})), b2},
       {},
       4,
       std::nullopt,
       "The inputs[0].shape [8, 3, 4, 4] is not in"},
      {"batch 1 changes nothing", {Value(zeros({4, 3, 4, 4})), b2}, {}, 1, std::nullopt, "[4, 3, 4, 4] is not in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The batch is engine state, not an argument, so it is set for each row and put back to 1
    // after the loop.
    e.expand_batch_size = c.batch;
    std::optional<int64_t> got;
    // When the call raises, `got` stays empty; `want` is therefore compared in the rows without an
    // error.
    const std::string err = error_of([&] { got = e._get_dynamic_idx(c.inputs, c.layouts); });
    if (c.error.empty()) {
      EXPECT_EQ(err, kNoError);
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
    }
  }
  // Fixed-value inputs and outputs take no part; without sets nothing is looked at.
  e.expand_batch_size = 1;
  // The "values" key marks a as a fixed-value input. The number 7, refused as an invalid input in
  // the table, now passes unread, and with no input left to decide there is no set index.
  e.inputs_meta = Map{{"attrs", Map{{"a", Map{{"idx", 0}, {"is_output", false}, {"values", List{}}}}}}};
  EXPECT_EQ(e._get_dynamic_idx(List{Value(int64_t{7})}), std::nullopt);
  e.dynamic_shapes = Value();
  EXPECT_EQ(e._get_dynamic_idx(List{}), std::nullopt);
}

// ---- the board path ---------------------------------------------------------------------------

TEST(BoardLayout, InputsTakeTheRuntimesLayout) {
  // Describes one call of adapt_input_layout: the caller's array and layout, the layout and
  // dimensions the runtime reports, and the shape and layout expected afterwards.
  struct Case {
    const char* name;
    Shape given;
    std::string caller, rt_format;
    Shape rt_dims;
    // The rank the model describes for the input. Work is done when it differs from the rank of
    // rt_dims: 4 against four dimensions leaves the array alone, 2 against four lays it out for
    // the runtime.
    std::optional<size_t> described_rank;  // set: border reshapes removed
    Shape want;
    std::string want_format;
    std::string warning;
  };
  // A 4-D nchw array for an nhwc runtime is reordered, [1, 3, 224, 224] to [1, 224, 224, 3], while
  // a 3-D one passes unchanged and keeps its layout name. In the second group a flat [48] for
  // runtime dimensions [1, 4, 4, 3] is first read as [1, 3, 4, 4] and then moved to channels last.
  const std::vector<Case> cases = {
      // usual
      {"nchw for nhwc", {1, 3, 224, 224}, "nchw", "nhwc", {1, 224, 224, 3}, {}, {1, 224, 224, 3}, "nhwc", ""},
      {"nhwc for nhwc", {1, 224, 224, 3}, "nhwc", "nhwc", {1, 224, 224, 3}, {}, {1, 224, 224, 3}, "nhwc", ""},
      {"one channel for nhwc", {2, 1, 4, 5}, "nchw", "nhwc", {2, 4, 5, 1}, {}, {2, 4, 5, 1}, "nhwc", ""},
      {"one pixel for nhwc", {2, 6, 1, 1}, "nchw", "nhwc", {2, 1, 1, 6}, {}, {2, 1, 1, 6}, "nhwc", ""},
      {"3-D nchw for nhwc", {3, 224, 224}, "nchw", "nhwc", {1, 224, 224, 3}, {}, {3, 224, 224}, "nchw", ""},
      {"undefined takes anything", {1, 3, 4, 4}, "nchw", "undefined", {1, 3, 4, 4}, {}, {1, 3, 4, 4}, "undefined", ""},
      {"nchw runtime format",
       {1, 3, 4, 4},
       "nhwc",
       "nchw",
       {1, 3, 4, 4},
       {},
       {1, 3, 4, 4},
       "nhwc",
       "x's fmt nchw is not supported now, this may cause wrong result."},
      {"nc1hwc2 runtime format",
       {1, 3, 4, 4},
       "nchw",
       "nc1hwc2",
       {1, 3, 4, 4},
       {},
       {1, 3, 4, 4},
       "nchw",
       "x's fmt nc1hwc2 is not supported now"},
      // border reshapes removed
      {"same rank: nothing", {1, 3, 8, 8}, "nchw", "nhwc", {1, 8, 8, 3}, 4, {1, 3, 8, 8}, "nchw", ""},
      {"ranks differ, 4-D nchw", {1, 3, 8, 8}, "nchw", "nhwc", {1, 8, 8, 3}, 2, {1, 8, 8, 3}, "nhwc", ""},
      {"ranks differ, 4-D nhwc for undefined",
       {1, 8, 8, 3},
       "nhwc",
       "undefined",
       {1, 3, 8, 8},
       2,
       {1, 3, 8, 8},
       "undefined",
       ""},
      {"ranks differ, 4-D other pair", {1, 8, 8, 3}, "nhwc", "nhwc", {1, 8, 8, 3}, 2, {1, 8, 8, 3}, "nhwc", ""},
      {"ranks differ, flat for undefined", {1, 48}, "nchw", "undefined", {1, 48}, 4, {1, 48}, "undefined", ""},
      {"ranks differ, [48] for nhwc", {48}, "nchw", "nhwc", {1, 4, 4, 3}, 2, {1, 4, 4, 3}, "nhwc", ""},
      {"ranks differ, [1, 48] for nhwc", {1, 48}, "nhwc", "nhwc", {1, 4, 4, 3}, 2, {1, 4, 4, 3}, "nhwc", ""},
      {"ranks differ, flat for nchw", {1, 48}, "nchw", "nchw", {1, 3, 4, 4}, 2 + 1, {1, 48}, "nchw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    Array a(DType::float32, c.given);
    // Every element gets a value of its own, so a result with the right shape but the wrong axis
    // order is still caught.
    for (int64_t i = 0; i < a.size(); ++i) a.mutable_data<float>()[i] = static_cast<float>(i);
    // The layout name is passed by reference and rewritten by the call, hence a copy that leaves
    // the row untouched.
    std::string format = c.caller;
    const Array out = adapt_input_layout(a, format, {"x", c.rt_format, c.rt_dims}, c.described_rank);
    EXPECT_EQ(out.shape(), c.want);
    EXPECT_EQ(format, c.want_format);
    // The values of a 4-D input moved as the layouts say (a single channel or pixel keeps its
    // bytes).
    if (a.ndim() == 4) {
      const bool to_last = c.caller == "nchw" && c.want_format == "nhwc";
      const bool to_first = c.caller == "nhwc" && c.want_format == "undefined";
      // The expected array is made independently from the two layout names: axes {0, 2, 3, 1} move
      // the channel to the end, {0, 3, 1, 2} bring it to the front, and otherwise the order of the
      // values must not change.
      const Array expect = to_last ? transpose(a, {0, 2, 3, 1}) : to_first ? transpose(a, {0, 3, 1, 2}) : a;
      EXPECT_EQ(out.to_vector<float>(), expect.to_vector<float>());
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(log.warnings().empty());
    } else {
      EXPECT_THAT(joined(log), HasSubstr(c.warning));
    }
  }
  // The values of a flat input laid out channels-last: element (n, h, w, c) of the result
  // is element (n, c, h, w) of the [1, 3, 4, 4] reading of the data.
  Array flat(DType::float32, {48});
  // The table compares values for 4-D inputs, so the flat input gets its own check on single
  // elements.
  for (int64_t i = 0; i < 48; ++i) flat.mutable_data<float>()[i] = static_cast<float>(i);
  std::string f = "nchw";
  const Array nhwc = adapt_input_layout(flat, f, {"x", "nhwc", {1, 4, 4, 3}}, 2);
  // A channel plane is 4 x 4 = 16 elements, so the second channel of the first pixel is value 16;
  // a plain reshape without the reordering would give 1 here.
  EXPECT_EQ(nhwc.at<float>(1), 16.0f);  // (0, 0, 0, 1) <- (0, 1, 0, 0)
  EXPECT_EQ(nhwc.at<float>(3), 1.0f);   // (0, 0, 1, 0) <- (0, 0, 0, 1)
  // 47 elements cannot fill 1 x 3 x 4 x 4 = 48, and the reshape raises rather than padding or
  // cutting the data.
  EXPECT_THAT(error_of([&] {
                std::string g = "nchw";
                adapt_input_layout(Array(DType::float32, {47}), g, {"x", "nhwc", {1, 4, 4, 3}}, 2);
              }),
              HasSubstr("cannot reshape"));
}

// adapt_outputs turns the float arrays fetched from the board into the types and shapes the
// model's metadata states. It changes the vector in place, taking the shape from the metadata or
// from the selected dynamic set, and the scale and zero point from the quantisation table.
TEST(BoardOutputs, RecordsGiveStoredTypesAndShapes) {
  // Builds one metadata entry of an output; idx ties the entry to its position among the fetched
  // arrays.
  auto rec = [](int64_t idx, std::vector<int64_t> shape, const char* dtype) {
    return Value(
        Map{{"is_output", true}, {"idx", idx}, {"shape", int_list(shape)}, {"dtype", dtype}, {"layout", "nchw"}});
  };
  QuantRecord y;
  set_text(y, qkey::dtype, "int8");
  set_reals(y, qkey::scale, {0.5});
  set_ints(y, qkey::zero_point, {0});
  // f shares y's int8 record although its metadata says float32. It must stay float, which shows
  // that the metadata decides on the conversion and the record just supplies the parameters.
  const QuantTab tab{{"y", y}, {"f", y}};
  const Map meta{
      {"attrs", Map{{"y", rec(0, {1, 10}, "int8")}, {"f", rec(1, {10}, "float32")}, {"z", rec(2, {2}, "int8")}}}};
  // Makes new arrays for each part of the test, because the call before has already reshaped and
  // converted its own. The 40 elements of the first one fit both [4, 10] and [2, 20].
  auto fetched = [] {
    Array a(DType::float32, {40});
    a.mutable_data<float>()[0] = 1.0f;
    a.mutable_data<float>()[1] = -1.2f;
    return std::vector<Array>{a, Array(DType::float32, {4, 10}), Array(DType::float32, {2})};
  };
  std::vector<Array> out = fetched();
  // No dynamic sets and no set index, with a batch of 4.
  adapt_outputs(out, meta, tab, {}, std::nullopt, 4);
  EXPECT_EQ(out[0].dtype(), DType::int8);
  EXPECT_EQ(out[0].shape(), (Shape{4, 10}));  // [1, 10] with the batch of 4
  EXPECT_EQ(out[0].at<int8_t>(0), 2);         // 1.0 / 0.5
  EXPECT_EQ(out[0].at<int8_t>(1), -2);        // -1.2 / 0.5 = -2.4
  EXPECT_EQ(out[1].shape(), (Shape{4, 10}));  // [10] gains the batch axis
  EXPECT_EQ(out[1].dtype(), DType::float32);
  EXPECT_EQ(out[2].dtype(), DType::float32);  // no record: as fetched

  // The shape of the selected set.
  const SetShapes sets{{"y", {Shape{1, 10}, Shape{2, 20}}}, {"f", {Shape{10}, Shape{40}}}};
  out = fetched();
  // Set 1 with a batch of 1: the set's shape replaces the one in the metadata, so y becomes [2,
  // 20] instead of [1, 10].
  adapt_outputs(out, meta, tab, sets, 1, 1);
  EXPECT_EQ(out[0].shape(), (Shape{2, 20}));
  EXPECT_EQ(out[1].shape(), (Shape{40}));
  // Without attrs nothing changes.
  out = fetched();
  // An empty metadata map leaves the 40 elements flat and float, even though the table has a
  // record for y.
  adapt_outputs(out, Map{}, tab, {}, std::nullopt, 1);
  EXPECT_EQ(out[0].shape(), (Shape{40}));
  EXPECT_EQ(out[0].dtype(), DType::float32);
}

// Frames are counted by the runtime whether or not the caller asks for them: the first call
// returns no id but still uses up frame 1, so the second reports 2.
TEST_F(RuntimeCalls, BoardInferenceWithFrameIds) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e, "qz0400"), 0);
  const Value x(zeros({1, 3, 8, 8}));
  const auto plain = e.inference(List{x}, Value("nchw"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->outputs_frame_id);
  const auto r = e.inference(List{x}, Value("nchw"), Value(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outputs.size(), 1u);
  ASSERT_TRUE(r->outputs_frame_id && r->run_frame_id);
  EXPECT_EQ(*r->run_frame_id, 2u);
  // In a synchronous run the outputs belong to the frame just started, so the two ids agree.
  EXPECT_EQ(*r->outputs_frame_id, *r->run_frame_id);
  EXPECT_THAT(joined(log), ::testing::Not(HasSubstr("We need do some initial work")));  // built by init_runtime
}

TEST_F(RuntimeCalls, ARefusedBoardOpeningLeavesTheEngineAsItWas) {
  const Value x(zeros({1, 3, 8, 8}));
  // No runtime before: none after, and inference says so.
  {
    VEXABase e("", false);
    build(e);
    // Makes the board's initialisation call report a failure until unforce(), so the opening gets
    // past the argument checks and fails in the runtime itself.
    RuntimeHost::force("vexa_init2:ret=-1");
    EXPECT_THAT(error_of([&] { open(e, "qz0400"); }), HasSubstr("VEXA init failed"));
    // Lifted right after the refused opening, so that the checks below see the engine's own state
    // and not another forced failure.
    RuntimeHost::unforce();
    EXPECT_FALSE(e.vexa_runtime);
    EXPECT_FALSE(e.use_simulator);
    // The parameters are recorded once an opening has succeeded; a failed one must not leave its
    // own behind.
    EXPECT_TRUE(e.init_runtime_par.empty());
    EXPECT_FALSE(e.inference(List{x}, Value("nchw")));
    EXPECT_THAT(joined(log), HasSubstr("The runtime has not been initialized, please call init_runtime first!"));
  }
  // The simulator in use: still in use; a board runtime in use: the same one, its frames going on.
  for (const char* refusal : {"vexa_init2:ret=-6", "vexa_set_core_mask:ret=-5"}) {
    // The two refusals strike at different depths: one at initialisation, the other when the core
    // mask is set, by which time a new context exists and has to be given up without disturbing
    // the engine.
    SCOPED_TRACE(refusal);
    VEXABase e("", false);
    build(e);
    ASSERT_EQ(open(e), 0);
    RuntimeHost::force(refusal);
    EXPECT_THAT(error_of([&] { open(e, "qz0400", 1); }), HasSubstr("failed. error code: VEXA_ERR_"));
    RuntimeHost::unforce();
    EXPECT_EQ(e.use_simulator, "onnx");
    EXPECT_FALSE(e.vexa_runtime);
    // A real run, not just a look at the flag: the simulator must still be usable after the
    // refused opening.
    const auto sim = e.inference(List{x}, Value("nchw"), Value(), true);
    ASSERT_TRUE(sim);
    EXPECT_FALSE(sim->run_frame_id);  // the simulator gives no frame ids

    ASSERT_EQ(open(e, "qz0400", 2), 0);
    // Kept to show that the refused reopening neither replaced nor closed the runtime in use.
    VEXARuntime* board = e.vexa_runtime.get();
    const Map par = e.init_runtime_par;
    ASSERT_TRUE(e.inference(List{x}, Value("nchw")));
    RuntimeHost::force(refusal);
    EXPECT_THAT(error_of([&] { open(e, "qz0400", 4); }), HasSubstr("failed. error code: VEXA_ERR_"));
    RuntimeHost::unforce();
    EXPECT_FALSE(e.use_simulator);
    EXPECT_EQ(e.vexa_runtime.get(), board);
    EXPECT_EQ(e.init_runtime_par, par);
    const auto r = e.inference(List{x}, Value("nchw"), Value(), true);
    ASSERT_TRUE(r && r->run_frame_id);
    // The run before the refusal was frame 1. Frame 2 here shows that the same context goes on
    // counting; a newly opened one would start again at 1.
    EXPECT_EQ(*r->run_frame_id, 2u);
  }
}

// ---- release, devices, versions -------------------------------------------------------------

TEST_F(RuntimeCalls, ReleaseTwice) {
  VEXABase e("", false);
  build(e);
  ASSERT_EQ(open(e, "qz0400"), 0);
  // Copied before the release, which takes the temporary folder and its path away.
  const std::string temp = e.temp_dir->path();
  // Set so that its removal by release() can be seen below.
  ScopedEnv level("VEXA_LOG_LEVEL", "3");
  // Drops the calls made while opening, so the single vexa_destroy counted next belongs to the
  // release.
  host.clear_calls();
  e.release();
  const std::vector<std::string> entries = host.board_entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "vexa_destroy"), 1);
  EXPECT_FALSE(e.vexa_runtime);
  EXPECT_FALSE(e.check_vexa_path);
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(e.ir);
  EXPECT_FALSE(e.quantizer);
  EXPECT_FALSE(e.simulator);
  EXPECT_EQ(std::getenv("VEXA_LOG_LEVEL"), nullptr);
  EXPECT_TRUE(e.vexa_model);  // the bytes, the configuration and the runtime choice stay
  host.clear_calls();
  // With nothing left to free, a second release must not reach the board or adb at all; a second
  // destroy would act on a context that is already gone.
  e.release();
  EXPECT_TRUE(host.board_calls().empty());
  EXPECT_TRUE(host.adb_calls().empty());
  EXPECT_FALSE(e.vexa_runtime);
}

// Four threads call inference on one engine, each on pictures of its own, while the main
// thread makes `then` once every one of them has run: each output is the one its own picture
// gives alone, on the board as on the simulator; a release ends every thread's runs with the
// refusal of a released engine, never with a crash.
TEST_F(RuntimeCalls, OneEngineFromSeveralThreads) {
  using Target = std::optional<std::string>;
  // `simulator` is an empty optional: no target means the simulator.
  const Target simulator, board = "qz0400";
  // Returns an action for Case::then. The target is captured by value because the action runs long
  // after init() has returned.
  const auto init = [](Target t) { return [t](VEXA& v) { EXPECT_EQ(v.init_runtime(t), 0); }; };
  const auto release = [](VEXA& v) { v.release(); };
  struct Case {
    const char* name;
    Target runtime;
    std::function<void(VEXA&)> then;  // empty: nothing
    bool released = false;
  };
  // The last two rows switch the runtime while calls are running. Outputs from both sides of the
  // switch are compared with the same expected arrays, so the board and the simulator must agree
  // to the byte for this model.
  const Case cases[] = {
      {"simulator", simulator, {}},
      {"board", board, {}},
      {"released during simulator runs", simulator, release, true},
      {"released during board runs", board, release, true},
      {"board opened during simulator runs", simulator, init(board)},
      {"simulator opened during board runs", board, init(simulator)},
  };
  constexpr int kThreads = 4, kPictures = 4, kCalls = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXA vexa;
    build(vexa.base());
    ASSERT_EQ(vexa.init_runtime(c.runtime), 0);
    // Filled on the main thread before any other starts: `want` holds what each picture gives when
    // the engine is used alone.
    std::vector<std::vector<Array>> pictures(kThreads), want(kThreads);
    for (int t = 0; t < kThreads; ++t)
      for (int k = 0; k < kPictures; ++k) {
        // The seed 100 * t + k differs for each thread and picture, so an output handed to the
        // wrong thread shows up as a mismatch.
        pictures[t].push_back(random_array({1, 3, 8, 8}, 100 * t + k));
        const auto out = vexa.inference(List{Value(pictures[t][k])}, Value("nchw"));
        ASSERT_TRUE(out);
        want[t].push_back(out->outputs.at(0));
      }

    std::atomic<bool> finish = false;
    // Atomic because the main thread polls them during the runs. The vectors get their size here
    // and keep it, as atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> calls(kThreads);
    std::vector<std::atomic<bool>> done(kThreads);
    // Plain values are enough for `wrong` and `refusal`: each thread writes its own element, and
    // the main thread reads them after join().
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::string> refusal(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Without a release a thread stops once `finish` is set and it has made at least 50 calls.
        // With one, the condition stays true and the loop ends at the first refusal, so the
        // release is sure to be seen by every thread.
        for (int k = 0; !(finish && k >= kCalls && !c.released); ++k) {  // a released engine: until told so
          const Array& x = pictures[t][k % kPictures];
          std::optional<InferenceResult> out;
          refusal[t] = error_of([&] { out = vexa.inference(List{Value(x)}, Value("nchw")); });
          // Sorts the outcome into three: an empty text for a result, "none" for a logged refusal
          // without a result, and the error's own text for an exception.
          if (refusal[t] == "<no error>") refusal[t] = out ? "" : "none";
          if (!refusal[t].empty()) break;
          const Array& y = out->outputs.at(0);
          const Array& expected = want[t][k % kPictures];
          // The sizes are compared first, so memcmp never reads past the shorter array.
          if (y.nbytes() != expected.nbytes() || std::memcmp(y.raw(), expected.raw(), y.nbytes()) != 0) ++wrong[t];
          ++calls[t];
        }
        // Set on every way out of the loop, so wait_for does not wait for calls that a stopped
        // thread will no longer make.
        done[t] = true;
      });
    // Waits for each thread in turn to reach its count. A finished thread ends the wait, and so
    // does one call in the release rows, where the count may never be reached.
    const auto wait_for = [&](const std::vector<int>& least) {
      for (int t = 0; t < kThreads; ++t)
        while (calls[t] < least[t] && !done[t] && !(c.released && calls[t] > 0)) std::this_thread::yield();
    };
    // Every thread has a call behind it before `then` acts, so the change falls among running
    // calls and not before them.
    wait_for(std::vector<int>(kThreads, 1));
    if (c.then) c.then(vexa);
    std::vector<int> after(kThreads);
    // Taken after `then` has returned: a thread standing at 12 calls is awaited until 17, which
    // puts complete runs on the new runtime.
    for (int t = 0; t < kThreads; ++t) after[t] = calls[t] + 5;
    wait_for(after);  // runs on what `then` left
    finish = true;
    for (std::thread& th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) {
      SCOPED_TRACE(t);
      EXPECT_EQ(wrong[t], 0) << "of " << calls[t];
      if (!c.released) {
        EXPECT_EQ(refusal[t], "");
        EXPECT_GE(calls[t], kCalls);
      } else {
        // The refusal is the logged kind, with an empty result; a raised error would have left its
        // text here.
        EXPECT_EQ(refusal[t], "none");  // on the simulator and the board alike
      }
    }
    if (c.released) {
      EXPECT_FALSE(vexa.base().ir);
      EXPECT_FALSE(vexa.base().vexa_runtime);
    }
  }
  EXPECT_TRUE(log.has(kReleased));
}

// adb also reports boards that hang on the relay link. A serial named by both, here P1 and P2, is
// listed under ntb alone; S1 and S2 stay with adb, and P3, known just to the relay, still appears.
TEST_F(RuntimeCalls, ListDevicesByLink) {
  VEXABase e("", false);
  host.adb_answer("devices", 0, "List of devices attached\nS1\tdevice\nP1\tdevice\nP2\tdevice\nS2\tdevice\n");
  host.answer("npu_link_relay", "devices", 0, "P1 0 USB_DEVICE\nP2 1 PCIE\nP3 2 USB_DEVICE\n");
  const DeviceLists d = e.list_devices();
  EXPECT_THAT(d.adb, ElementsAre("S1", "S2"));
  EXPECT_THAT(d.ntb, ElementsAre("P1", "P2", "P3"));
}

// The two listings fail differently: a failing adb is logged and counts as no devices, whereas a
// failing relay listing raises.
TEST_F(RuntimeCalls, ListDevicesAfterAFailedAdbListingAndWithNoBoard) {
  VEXABase e("", false);
  host.adb_answer("devices", 1, "", "daemon not running");
  const DeviceLists d = e.list_devices();
  EXPECT_TRUE(d.adb.empty());
  EXPECT_TRUE(d.ntb.empty());
  EXPECT_THAT(joined(log), HasSubstr("Execute adb devices failed, ret code: 1."));
  host.answer("npu_link_relay", "devices", 2, "", "no link");
  EXPECT_THAT(error_of([&] { e.list_devices(); }), ::testing::Not(kNoError));
}

// The answer depends on the runtime in use: none and the simulator are refused with different
// messages, both raised, and a board gives its API and driver versions.
TEST_F(RuntimeCalls, SdkVersion) {
  VEXABase e("", false);
  EXPECT_THAT(error_of([&] { e.get_sdk_version(); }),
              HasSubstr("The runtime has not been initialized, please call init_runtime first!"));
  build(e);
  ASSERT_EQ(open(e), 0);
  EXPECT_THAT(error_of([&] { e.get_sdk_version(); }),
              HasSubstr("Not support in simulator environment, please set target in init_runtime!"));
  ASSERT_EQ(open(e, "qz0400"), 0);
  const std::string v = e.get_sdk_version();
  EXPECT_THAT(v, HasSubstr("VEXA VERSION:\n  API: 1.6.0"));
  EXPECT_THAT(v, HasSubstr("  DRV: 0.9.8"));
  // The second request is counted on its own, to show that it asks the open runtime instead of
  // initialising another context.
  host.clear_calls();
  e.get_sdk_version();
  const std::vector<std::string> entries = host.board_entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "vexa_init"), 0);
  // After a board release no runtime choice is left, so the message is the one for an engine that
  // was never opened.
  e.release();
  EXPECT_THAT(error_of([&] { e.get_sdk_version(); }), HasSubstr("The runtime has not been initialized"));
  // After the simulator and a release the simulator message stays.
  VEXABase s("", false);
  build(s);
  ASSERT_EQ(open(s), 0);
  s.release();
  // The simulator flag survives the release, so this engine is still told to set a target.
  EXPECT_THAT(error_of([&] { s.get_sdk_version(); }), HasSubstr("Not support in simulator environment"));
}

}  // namespace
}  // namespace vexa

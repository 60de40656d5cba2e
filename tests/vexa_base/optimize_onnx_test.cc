// The ONNX optimisation call: the import of quantisation annotations (what is taken, read,
// removed and derived), then the whole call on the example model annotated by a quantised
// build: the device model beside the given path, the comparison and dumps of the check runs,
// the dump input files and their refusals, the default paths and a failed compile.
#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "support/npy.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/simulator.h"
#include "vexa/vexa_base/annotation_import.h"
#include "vexa/vexa_base/build_vexa.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends one entry and keeps the pairs in order, repeated keys included. Tests depend on both:
// one passes a key twice, another rewrites the pairs by position. Nothing here checks that a named
// tensor exists.
void annotate(onnx::ModelProto& m, const std::string& tensor, const Pairs& pairs) {
  auto* a = m.mutable_graph()->add_quantization_annotation();
  a->set_tensor_name(tensor);
  for (const auto& [k, v] : pairs) {
    auto* e = a->add_quant_parameter_tensor_names();
    e->set_key(k);
    e->set_value(v);
  }
}

// x [1, 4] -> MatMul(w [4, 2]) -> y -> Relu -> z, with value tensors s1, s2, z1, z2 (not read
// by any node, not declared as inputs) and s3 (declared as an input too) for the annotations;
// the graph keeps those an annotation's scale, zero_point, min or max names.
ModelBuilder import_model() {
  ModelBuilder b(13);
  // The values of w are the even numbers 2 to 16, so multiplying them by the scale s1 = 0.5 gives
  // 1 to 8 exactly and float equality can be used in the checks.
  b.input("x", std::vector<int64_t>{1, 4})
      .init("w", floats({2, 4, 6, 8, 10, 12, 14, 16}, {4, 2}))
      .init("s1", floats({0.5f}), false)
      .init("s2", floats({0.25f}), false)
      .init("z1", Array::from_vector(std::vector<int8_t>{10}), false)
      .init("z2", Array::from_vector(std::vector<int8_t>{0}), false)
      .init("s3", floats({0.125f}))
      .node("MatMul", {"x", "w"}, {"y"}, "mm")
      .node("Relu", {"y"}, {"z"}, "relu")
      .output("z", std::vector<int64_t>{1, 2});
  return b;
}

// Each graph gets a weight store of its own, so constants of one case cannot reach the next. The
// default level of 2 keeps the accuracy warning of level 3 out of the warning counts.
std::unique_ptr<IRGraph> graph_of(const onnx::ModelProto& m, int64_t opt_level = 2) {
  IRGraphOptions o;
  o.settings.opt_level = opt_level;
  o.initializer_dat = std::make_shared<WeightStore>();
  return std::make_unique<IRGraph>(m, std::move(o));
}

std::vector<std::string> annotated_names(const IRGraph& ir) {
  std::vector<std::string> out;
  for (const auto& a : ir.graph().quantization_annotation()) out.push_back(a.tensor_name());
  return out;
}

// Looks in both the initializers and the graph inputs, since s3 is on both lists: it counts as
// removed only when it has left the two of them.
bool declared(const IRGraph& ir, const std::string& name) {
  for (const auto& t : ir.graph().initializer())
    if (t.name() == name) return true;
  for (const auto& i : ir.graph().input())
    if (i.name() == name) return true;
  return false;
}

// A complete entry: scale 0.5, zero point 10 and a dtype. The cases use it for x so that the
// import has something to take while the entry of y varies.
const Pairs kX = {{"scale", "s1"}, {"zero_point", "z1"}, {"dtype", "int8"}};

TEST(AnnotationImport, EntriesTakenReadAndRemoved) {
  // For each case, taken lists the tensors that reach qat_inf, left the annotation entries still
  // in the graph, and removed and kept the value tensors to look up afterwards.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Pairs>> anns;
    std::vector<std::string> taken, left, removed, kept;
    int warnings = 0;
  };
  // An entry is taken only when both its scale and its zero point can be read. A value tensor goes
  // away once a taken entry has used it, unless an entry that stays still names it. So s1, named
  // by x and by an incomplete y, remains while z1 is removed.
  const std::vector<Case> cases = {
      {"a scale without zero point: entry kept, and the tensor it names",
       {{"x", kX}, {"y", {{"scale", "s2"}, {"dtype", "int8"}}}},
       {"x"},
       {"y"},
       {"s1", "z1"},
       {"w", "s2"}},
      {"two entries naming one initializer: both take it",
       {{"x", kX}, {"y", {{"scale", "s1"}, {"zero_point", "z2"}, {"dtype", "int8"}}}},
       {"x", "y"},
       {},
       {"s1", "z1", "z2"},
       {"w"}},
      {"an initializer named by a taken entry and one kept stays",
       {{"x", kX}, {"y", {{"scale", "s1"}, {"dtype", "int8"}}}},
       {"x"},
       {"y"},
       {"z1"},
       {"w", "s1"}},
      {"a graph input that is no initializer: warned, passed over, kept",
       {{"x", kX}, {"y", {{"scale", "x"}, {"zero_point", "z2"}, {"dtype", "int8"}}}},
       {"x"},
       {"y"},
       {"s1", "z1"},
       {"x", "z2"},
       1},
      {"an initializer that is also a graph input goes from both lists",
       {{"x", kX}, {"y", {{"scale", "s3"}, {"zero_point", "z2"}, {"dtype", "int8"}}}},
       {"x", "y"},
       {},
       {"s1", "z1", "s3", "z2"},
       {"w"}},
      {"a text key naming a tensor keeps it",
       {{"x", {{"scale", "s1"}, {"zero_point", "z1"}, {"dtype", "int8"}, {"ori_min", "w"}}}},
       {"x"},
       {},
       {"s1", "z1"},
       {"w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b = import_model();
    for (const auto& [t, p] : c.anns) annotate(b.model, t, p);
    auto ir = graph_of(b.model);
    // Created after the graph is built, so that the count below is about the import alone.
    LogRecorder log;
    const AnnotationImport imp = import_quant_annotations(*ir);
    std::vector<std::string> taken;
    for (const auto& [n, rec] : imp.qat_inf) taken.push_back(n);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(annotated_names(*ir), c.left);
    for (const std::string& n : c.removed) EXPECT_FALSE(declared(*ir, n)) << n;
    for (const std::string& n : c.kept) EXPECT_TRUE(declared(*ir, n)) << n;
    EXPECT_EQ(log.warnings().size(), static_cast<size_t>(c.warnings));
    if (c.warnings) {
      EXPECT_THAT(log.warnings()[0], HasSubstr("quantization_anotation value: x is not existed, please onnx model is "
                                               "valid!"));
    }
    // The flag is set even when some entries were left behind; one taken entry is enough.
    EXPECT_TRUE(ir->qat);
    for (const auto& n : ir->node()) EXPECT_TRUE(n.doc_string().empty());
  }
}

// For a repeated key the last value wins: scale is 0.25 from s2, not 0.5 from s1, and dtype is
// int8, not int16. The overridden s1 was still named by a taken entry, so it is removed as well.
TEST(AnnotationImport, RepeatedKeyAndTextKeys) {
  ModelBuilder b = import_model();
  annotate(b.model, "x",
           {{"scale", "s1"},
            {"scale", "s2"},
            {"zero_point", "z1"},
            {"dtype", "int16"},
            {"dtype", "int8"},
            {"qmethod", "layer"}});
  auto ir = graph_of(b.model);
  const AnnotationImport imp = import_quant_annotations(*ir);
  const QuantRecord& x = imp.qat_inf.at("x");
  EXPECT_EQ(get_reals(x, qkey::scale), std::vector<double>{0.25});
  EXPECT_EQ(get_ints(x, qkey::zero_point), std::vector<int64_t>{10});
  EXPECT_EQ(get_text(x, qkey::dtype), "int8");
  EXPECT_EQ(get_text(x, qkey::qmethod), "layer");
  EXPECT_FALSE(declared(*ir, "s1"));
  EXPECT_FALSE(declared(*ir, "s2"));
}

// Only the exact text "1" marks the weights as already being integer codes; "1.0" does not,
// although it is the same number. An entry without zero point is not taken, so its mark has no
// effect either.
TEST(AnnotationImport, QcoeffMarksOnlyTakenEntriesWithTheTextOne) {
  struct Case {
    std::string name;
    Pairs w;
    bool is_qcoeff;
  };
  const std::vector<Case> cases = {
      {"\"1\"",
       {{"scale", "s1"}, {"zero_point", "z2"}, {"dtype", "int8"}, {"qmethod", "layer"}, {"qcoeff", "1"}},
       true},
      {"\"1.0\"",
       {{"scale", "s1"}, {"zero_point", "z2"}, {"dtype", "int8"}, {"qmethod", "layer"}, {"qcoeff", "1.0"}},
       false},
      {"untaken", {{"scale", "s1"}, {"dtype", "int8"}, {"qmethod", "layer"}, {"qcoeff", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b = import_model();
    annotate(b.model, "w", c.w);
    // Keeps one complete entry in the graph. Without it the untaken case would have nothing to
    // import and would end in a refusal instead of a result.
    annotate(b.model, "y", {{"scale", "s2"}, {"zero_point", "z1"}, {"dtype", "int8"}});
    auto ir = graph_of(b.model);
    const AnnotationImport imp = import_quant_annotations(*ir);
    EXPECT_EQ(imp.is_qcoeff, c.is_qcoeff);
    // Integer codes times the scale of 0.5 where they were marked.
    const std::vector<float> w = ir->get_const("w")->to_vector<float>();
    // When marked, w[0] becomes 2 * 0.5 = 1 and w[7] becomes 16 * 0.5 = 8, with zero point 0.
    // Otherwise the constant keeps its float values 2 and 16.
    EXPECT_EQ(w[0], c.is_qcoeff ? 1.0f : 2.0f);
    EXPECT_EQ(w[7], c.is_qcoeff ? 8.0f : 16.0f);
  }
}

TEST(AnnotationImport, RangesDerivedForIntegerDtypes) {
  struct Case {
    std::string name;
    Pairs pairs;
    std::vector<double> min, max;
  };
  // With scale 0.5 and zero point 10, int8 gives (-128 - 10) * 0.5 = -69 and (127 - 10) * 0.5 =
  // 58.5. The symmetric type starts at -127, hence (-127 - 10) * 0.5 = -68.5. For uint8 the
  // annotated min and max are passed on as read, even though 0.25 is above 0 here.
  const std::vector<Case> cases = {
      {"int8", {{"scale", "s1"}, {"zero_point", "z1"}, {"dtype", "int8"}}, {-69.0}, {58.5}},
      {"int8 sym", {{"scale", "s1"}, {"zero_point", "z1"}, {"dtype", "int8"}, {"qtype", "sym"}}, {-68.5}, {58.5}},
      {"uint8 keeps the read range",
       {{"scale", "s1"}, {"zero_point", "z1"}, {"dtype", "uint8"}, {"min", "s2"}, {"max", "z2"}},
       {0.25},
       {0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b = import_model();
    annotate(b.model, "y", c.pairs);
    auto ir = graph_of(b.model);
    const AnnotationImport imp = import_quant_annotations(*ir);
    EXPECT_EQ(get_reals(imp.qat_inf.at("y"), qkey::min), c.min);
    EXPECT_EQ(get_reals(imp.qat_inf.at("y"), qkey::max), c.max);
  }
}

TEST(AnnotationImport, Refusals) {
  struct Case {
    std::string name;
    // Adds the initializers a case needs together with its annotation. It has to run before
    // graph_of, which builds the graph from the finished model.
    std::function<void(ModelBuilder&)> add;
    std::string error;
  };
  // A scale or zero point must be a one-dimensional array: s1 with one element is accepted
  // elsewhere, while a scalar without dimensions is refused. Both arrays must also have the same
  // length, so two scales with one zero point fail. A missing dtype does not leave the entry
  // untaken, it is an error.
  const std::vector<Case> cases = {
      {"nothing taken",
       [](ModelBuilder& b) {
         annotate(b.model, "y", {{"scale", "s1"}, {"dtype", "int8"}});
       },
       "Only support onnx model that with 'quantization_annotation' information!"},
      {"a single-number scale",
       [](ModelBuilder& b) {
         b.init("s0", Array::scalar(0.5f), false);
         annotate(b.model, "y", {{"scale", "s0"}, {"zero_point", "z1"}, {"dtype", "int8"}});
       },
       "The scale 's0' of the quantization_annotation of 'y' is a single number"},
      {"a single-number zero point",
       [](ModelBuilder& b) {
         b.init("z0", Array::scalar(int8_t{3}), false);
         annotate(b.model, "y", {{"scale", "s1"}, {"zero_point", "z0"}, {"dtype", "int8"}});
       },
       "The zero_point 'z0' of the quantization_annotation of 'y' is a single number"},
      {"lengths differ",
       [](ModelBuilder& b) {
         b.init("s4", floats({0.5f, 0.25f}), false);
         annotate(b.model, "y", {{"scale", "s4"}, {"zero_point", "z1"}, {"dtype", "int8"}});
       },
       "Meet error, len(scale) 2 != len(zp) 1"},
      {"a taken entry without dtype",
       [](ModelBuilder& b) {
         annotate(b.model, "y", {{"scale", "s1"}, {"zero_point", "z1"}});
       },
       "dtype"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b = import_model();
    c.add(b);
    auto ir = graph_of(b.model);
    LogRecorder log;
    EXPECT_THAT(error_of([&] { import_quant_annotations(*ir); }), HasSubstr(c.error));
  }
}

TEST(AnnotationImport, WeightAndActivationDtypesAndTheLevelWarning) {
  // x -> MatMul(w) -> y -> Add(w2) -> z: two constants.
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 4})
      .init("w", floats({1, 2, 3, 4, 5, 6, 7, 8}, {4, 2}))
      .init("w2", floats({1, 2}))
      .node("MatMul", {"x", "w"}, {"y"}, "mm")
      .node("Add", {"y", "w2"}, {"z"}, "add")
      .output("z", std::vector<int64_t>{1, 2});
  auto ir = graph_of(b.build(), 3);
  QuantTab tab;
  tab["w"] = QuantRecord{{"dtype", "int8"}};
  tab["w2"] = QuantRecord{{"dtype", "int16"}};
  tab["x"] = QuantRecord{{"dtype", "int8"}};
  tab["y"] = QuantRecord{{"dtype", "int16"}};
  // The first half of the pair is for constants, the second for the other tensors. Both kinds hold
  // an int8 and an int16 entry, yet constants report int16 and activations int8, so one common
  // rule such as taking the widest type would not pass.
  EXPECT_EQ(weight_activation_dtypes(*ir, tab),
            std::pair(std::optional<std::string>("int16"), std::optional<std::string>("int8")));
  // Without any activation entry the second half is empty, not a default dtype.
  tab.erase("x");
  tab.erase("y");
  EXPECT_EQ(weight_activation_dtypes(*ir, tab),
            std::pair(std::optional<std::string>("int16"), std::optional<std::string>()));

  // The same model is imported at both levels, so the level alone decides whether the single
  // warning appears.
  for (const int64_t level : {2, 3}) {
    SCOPED_TRACE(level);
    ModelBuilder m = import_model();
    annotate(m.model, "x", kX);
    auto g = graph_of(m.model, level);
    LogRecorder log;
    import_quant_annotations(*g);
    // The line break and the run of spaces are part of the message, so the text has to match them
    // exactly.
    const std::string text =
        "The QAT model is loaded, but the config.optimization_level = 3, and some performance optimization passes "
        "will affect the accuracy.\n                 If you need more consistent accuracy, you can try changing "
        "config.optimization_level to 2.";
    EXPECT_EQ(log.warnings().size(), level == 3 ? 1u : 0u);
    if (level == 3) {
      EXPECT_THAT(log.warnings()[0], HasSubstr(text));
    }
  }
}

// ---- the call ---------------------------------------------------------------------------

const std::string kExamples = std::string(VEXA_SOURCE_DIR) + "/examples";

// The build that creates the annotated model and the calls that read it share these keys, so both
// work with the same platform and input normalisation. Level 2 also keeps the import from warning
// about accuracy.
Map example_keys() {
  return Map{{"target_platform", "qz0400"},
             {"mean_values", List{ints({0, 0, 0})}},
             {"std_values", List{ints({255, 255, 255})}},
             {"optimization_level", 2}};
}

// Changes the working directory for the scope's lifetime.
class ScopedCwd {
 public:
  // The old directory is stored by the member initialiser, which runs before the body changes it;
  // saving it afterwards would restore the wrong one.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Inside a fixture test this local object ends before the fixture's dir member does, so the
  // process has left the temporary folder by the time that folder's object is destroyed.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A compile that reports success and writes nothing, and one that fails.
int32_t writes_nothing(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) { return 0; }
// Together with writes_nothing this covers both ways a compile can go wrong: a non-zero code, and
// a zero code with no file behind it.
int32_t fails(const std::string&, const VEXAConfig&, const VEXANormalize&, const std::string&) { return -3; }

// Runs the costly quantised build once for the suite and shares its result through the static
// members. Tests only read or copy the annotated model; whatever they write goes into their own
// dir, so their order does not matter.
class OptimizeOnnx : public ::testing::Test {
 protected:
  // The example model calibrated by a quantised build in check mode: its compiler input
  // carries the annotations.
  static void SetUpTestSuite() {
    // Held by pointer so that the folder lives from here to TearDownTestSuite, and is not left to
    // the destruction of statics at program exit.
    root_ = new TempDir();
    VEXABase e("", false);
    // The switch and the folder must be set before the build, because the annotated model is the
    // check.onnx that the build leaves in check_dir. The rename below then gives it a lasting
    // name.
    e.check = true;
    e.check_dir = root_->path();
    ASSERT_EQ(e.config(make_args(example_keys())), 0);
    ASSERT_EQ(e.load_onnx(kExamples + "/model/small_cnn.onnx"), 0);
    ASSERT_EQ(e.build(true, kExamples + "/dataset/dataset.txt").code, 0);
    annotated_ = root_->file("annotated.onnx");
    fs::rename(root_->file("check.onnx"), annotated_);
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Most targets lie in this subfolder, so it is created before a call tries to write there.
  void SetUp() override { fs::create_directory(dir.file("out")); }
  void configure(VEXABase& e) { ASSERT_EQ(e.config(make_args(example_keys())), 0); }
  // Keeps the name as given, capitals in the extension included, and returns the full path for use
  // in an inputs_for_dump list.
  std::string npy(const std::string& name, const Array& a) {
    const std::string path = dir.file(name);
    save_npy(path, a);
    return path;
  }
  // A valid input for the example after its border dtype became int8.
  Array image() const { return Array(DType::int8, {1, 3, 32, 32}); }

  static TempDir* root_;
  static std::string annotated_;
  TempDir dir;
  LogRecorder log;
};

TempDir* OptimizeOnnx::root_ = nullptr;
std::string OptimizeOnnx::annotated_;

TEST_F(OptimizeOnnx, DeviceModelLoadsAndTheCheckedRunsAgree) {
  // The value 0 stands for a user who turned dumping off. The check run has to dump all the same
  // and then leave the variable as it was, which is verified further down.
  ScopedEnv dump_q("DUMP_Q", "0");
  // The dump goes to ./dump_q, relative to the working directory, so without this change the files
  // would land wherever the test was started.
  ScopedCwd cwd(dir.path());
  VEXABase e("", false);
  e.check = true;
  configure(e);
  const std::string out = dir.file("out/net_optimized.onnx");
  ASSERT_EQ(e.optimize_onnx(annotated_, out), 0);

  EXPECT_TRUE(fs::exists(dir.file("out/net_optimized.vexa")));
  EXPECT_TRUE(fs::exists(out));  // the check switch: the annotated copy
  // The compile writes to a path of its own first. Once the device model has reached its target,
  // nothing may remain there.
  EXPECT_FALSE(fs::exists(*e.check_vexa_path));
  onnx::ModelProto copy = read_onnx_model(out);
  EXPECT_GT(copy.graph().quantization_annotation_size(), 0);
  // A second engine reads the file, so the result cannot lean on state left in the first one.
  VEXABase loaded("", false);
  EXPECT_EQ(loaded.load_vexa(dir.file("out/net_optimized.vexa")), 0);

  // The dump run's tensors, with DUMP_Q left as the user set it.
  EXPECT_STREQ(std::getenv("DUMP_Q"), "0");
  EXPECT_TRUE(fs::exists(dir.file("dump_q/simulator/logits.npy")));
  EXPECT_TRUE(log.has("optimize_onnx check results:"));
  bool compared = false;
  for (const std::string& line : log.lines()) {
    // The searched text is 19 characters long, quotes and final space included, so at + 19 is
    // where the number starts. stod stops at the first character that is not part of it. A change
    // to the log format needs both places updated.
    const size_t at = line.find("\"logits\": cosine = ");
    if (at == std::string::npos) continue;
    compared = true;
    EXPECT_GE(std::stod(line.substr(at + 19)), 0.999) << line;
  }
  // Without this flag the loop would pass silently if no line held a comparison for logits.
  EXPECT_TRUE(compared);
  EXPECT_FALSE(log.has("Tensors already dumped"));
  EXPECT_TRUE(log.has("passes_enable = ["));
  EXPECT_EQ(e.ori_outputs->size(), 1u);
}

TEST_F(OptimizeOnnx, ChecksOffDeliverOnlyTheDeviceModel) {
  ScopedEnv dump_q("DUMP_Q", nullptr);
  ScopedCwd cwd(dir.path());
  VEXABase e("", false);
  configure(e);
  // Only the last extension is replaced, so net.final.onnx gives net.final.vexa. The empty pass
  // list is not the same as leaving the argument out: it asks for no passes at all.
  ASSERT_EQ(e.optimize_onnx(annotated_, dir.file("out/net.final.onnx"), std::vector<std::string>{}), 0);
  EXPECT_TRUE(fs::exists(dir.file("out/net.final.vexa")));
  EXPECT_FALSE(fs::exists(dir.file("out/net.final.onnx")));
  EXPECT_FALSE(fs::exists(dir.file("dump_q")));
  EXPECT_FALSE(e.ori_outputs.has_value());
  EXPECT_FALSE(log.has("correct_ops results:"));  // an empty pass list runs no correction

  // The simulator's dump switch decides over DUMP_Q; without it DUMP_Q does.
  ScopedEnv on("DUMP_Q", "1");
  const InputMap inputs{{"image", image()}};
  // The order matters. The run with the switch off must come first and find no dump; after the run
  // that follows DUMP_Q = 1 the file exists, and a later check for its absence would fail.
  for (const std::optional<bool> dump : {std::optional<bool>(false), std::optional<bool>()}) {
    Simulator sim(e, {.log = false, .infer_once = true, .dump = dump});
    sim.inference(inputs, {"nchw"}, {0});
    // has_value() is true for the explicit false, so no file is expected there, and false for the
    // unset switch, where the file must appear.
    EXPECT_EQ(fs::exists(dir.file("dump_q/simulator/logits.npy")), !dump.has_value());
  }
}

TEST_F(OptimizeOnnx, DumpInputsWithoutTheCheckSwitchDumpButWriteNoCopy) {
  ScopedCwd cwd(dir.path());
  VEXABase e("", false);
  configure(e);
  // The extension in capitals is deliberate: for dump inputs .NPY is accepted, whereas a model
  // named .ONNX is refused in another test.
  const std::string file = npy("in.NPY", image());
  // The blanks around the path must be trimmed before the file is opened. The target has no
  // extension, so .vexa is simply appended: out/net becomes out/net.vexa.
  ASSERT_EQ(e.optimize_onnx(annotated_, dir.file("out/net"), std::nullopt, List{"  " + file + " "}), 0);
  EXPECT_TRUE(fs::exists(dir.file("out/net.vexa")));
  EXPECT_FALSE(fs::exists(dir.file("out/net")));
  EXPECT_TRUE(fs::exists(dir.file("dump_q/simulator/logits.npy")));
  EXPECT_TRUE(log.has("Tensors already dumped into the './dump_q/simulator' directory!"));
  // The one array went to both reference maps.
  EXPECT_EQ(e.input_feed->at("image").dtype(), DType::int8);
  EXPECT_EQ(e.ori_inputs->at("image").dtype(), DType::int8);
}

TEST_F(OptimizeOnnx, DefaultPathsReplaceEveryOnnxAndTheMoveCrossesFileSystems) {
  ScopedCwd cwd(dir.path());
  // The default name replaces .onnx in folder names too, so m.onnx/net.onnx becomes
  // m_optimized.onnx/net_optimized.onnx. The test therefore creates both folders up front.
  fs::create_directory(dir.file("m.onnx"));
  fs::create_directory(dir.file("m_optimized.onnx"));
  fs::copy_file(annotated_, dir.file("m.onnx/net.onnx"));
  VEXABase e("", false);
  configure(e);
  // An empty optimized_path is what selects the default.
  ASSERT_EQ(e.optimize_onnx(dir.file("m.onnx/net.onnx"), std::string()), 0);
  EXPECT_TRUE(log.has(fmt::format("Default optimized_path is '{}'", dir.file("m_optimized.onnx/net_optimized.onnx"))));
  EXPECT_TRUE(fs::exists(dir.file("m_optimized.onnx/net_optimized.vexa")));

  // A folder on another file system.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // The process id keeps test processes that run at the same time out of each other's folder,
  // since /dev/shm is shared.
  const std::string shm = fmt::format("/dev/shm/vexa-optimize-{}", ::getpid());
  fs::create_directory(shm);
  VEXABase e2("", false);
  configure(e2);
  // A plain rename cannot cross file systems, so the device model has to be copied and its source
  // removed. The result is stored in locals first, so the shared folder is already deleted when
  // the expectations run.
  const int ret = e2.optimize_onnx(annotated_, shm + "/net.onnx");
  const bool moved = fs::exists(shm + "/net.vexa");
  fs::remove_all(shm);
  EXPECT_EQ(ret, 0);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(fs::exists(*e2.check_vexa_path));
}

TEST_F(OptimizeOnnx, DynamicShapeSetsCompileEverySetAndWriteNoCopy) {
  ScopedCwd cwd(dir.path());
  Map keys = example_keys();
  // Two shape sets, the larger one first; the second halves height and width. The same keys serve
  // the annotating build and the call under test.
  keys.insert_or_assign("dynamic_input", List{List{ints({1, 3, 32, 32})}, List{ints({1, 3, 16, 16})}});
  // A model annotated by a build over the same shape sets: a static build fixes shapes (the
  // global pooling's cascade) that the smaller set cannot run.
  fs::create_directory(dir.file("build"));
  std::string annotated;
  {
    VEXABase b("", false);
    b.check = true;
    b.check_dir = dir.file("build");
    ASSERT_EQ(b.config(make_args(keys)), 0);
    ASSERT_EQ(b.load_onnx(kExamples + "/model/small_cnn.onnx"), 0);
    ASSERT_EQ(b.build(true, kExamples + "/dataset/dataset.txt").code, 0);
    // Guards the access to element 0 on the next line.
    ASSERT_FALSE(b.dyn_check_onnx_paths.empty());
    // Takes just the file name from the recorded path and looks for it in the check folder.
    annotated = dir.file("build/" + fs::path(b.dyn_check_onnx_paths[0]).filename().string());
  }
  VEXABase e("", false);
  e.check = true;
  ASSERT_EQ(e.config(make_args(keys)), 0);
  ASSERT_EQ(e.optimize_onnx(annotated, dir.file("out/dyn.onnx")), 0);
  EXPECT_TRUE(fs::exists(dir.file("out/dyn.vexa")));
  // Check mode is on, yet no annotated copy is written when there are several shape sets. Each set
  // has its own check model instead, hence the two paths below.
  EXPECT_FALSE(fs::exists(dir.file("out/dyn.onnx")));
  EXPECT_EQ(e.dyn_check_onnx_paths.size(), 2u);
}

TEST_F(OptimizeOnnx, ArgumentAndDumpInputRefusals) {
  ScopedCwd cwd(dir.path());
  write_file_atomic(dir.file("x.npz"), "");
  // A one-element object array in npy format 1.0, built by hand. The header is padded with spaces
  // to 117 characters plus a line break, 118 in all, which is the length 0x76 stored in front of
  // it. With the 10 leading bytes this makes 128, and 8 bytes of data follow.
  std::string header = "{'descr': '|O', 'fortran_order': False, 'shape': (1,), }";
  header += std::string(117 - header.size(), ' ') + "\n";
  // The explicit length of 10 is needed because the prefix contains zero bytes, at which a plain C
  // string would end.
  write_file_atomic(dir.file("object.npy"), std::string("\x93NUMPY\x01\x00\x76\x00", 10) + header + "12345678");
  const std::string f64 = npy("f64.npy", Array(DType::float64, {1, 3, 32, 32}));
  // Lacks the leading dimension of 1. The same number of elements is not enough; the shape must
  // match and is not expanded.
  const std::string chw = npy("chw.npy", Array(DType::int8, {3, 32, 32}));
  const std::string model_upper = dir.file("net.ONNX");
  fs::copy_file(annotated_, model_upper);
  struct Case {
    std::string name, model;
    Value dump;
    std::string error;
  };
  // The first model is both missing and has its extension in capitals, and the message is about
  // the missing file, so existence is checked before the extension. A bare path and an empty list
  // give the same refusal, since neither is a usable list of inputs.
  const std::vector<Case> cases = {
      {"missing model", dir.file("none.ONNX"), Value(), "Model file " + dir.file("none.ONNX") + " not found!"},
      {"extension in capitals", model_upper, Value(),
       "The extension of [net.ONNX] is not '.onnx', please check if the model is correct!"},
      {"a single path", annotated_, Value(f64),
       "The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!"},
      {"an empty list", annotated_, Value(List{}),
       "The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!"},
      {"npz", annotated_, Value(List{dir.file("x.npz")}), "The input 0 in 'inputs_for_dump' is not a npy file"},
      {"not found", annotated_, Value(List{dir.file("gone.npy")}), "The '" + dir.file("gone.npy") + "' not found!"},
      {"object array", annotated_, Value(List{dir.file("object.npy")}), "object arrays are not supported"},
      {"float64", annotated_, Value(List{f64}), "The dtype of '" + f64 + "' is float64, expect int8!"},
      {"shape", annotated_, Value(List{chw}), "The shape of '" + chw + "' is [3, 32, 32], expect [1, 3, 32, 32]!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VEXABase e("", false);
    configure(e);
    EXPECT_THAT(error_of([&] { e.optimize_onnx(c.model, dir.file("out/o.onnx"), std::nullopt, c.dump); }),
                HasSubstr(c.error));
    // A refused argument must leave no trace: neither a device model nor a dump folder, even for
    // cases whose model itself is valid.
    EXPECT_FALSE(fs::exists(dir.file("out/o.vexa")));
    EXPECT_FALSE(fs::exists(dir.file("dump_q")));
  }
}

// An optimized_path that is the model itself: in check mode, which writes the annotated copy
// there, refused before anything is written; without it only the device model beside it is
// written.
TEST_F(OptimizeOnnx, AnOptimizedPathOverTheModelIsWrittenOnlyBeside) {
  ScopedEnv dump_q("DUMP_Q", nullptr);
  ScopedCwd cwd(dir.path());
  const std::string model = dir.file("net.onnx");
  fs::copy_file(annotated_, model);
  // Kept to compare afterwards, so that an overwrite of the model is noticed even if the file
  // still exists.
  const std::string bytes = read_file(model);
  // Check mode comes first because its round expects no net.vexa, and the second round writes one
  // into the same folder.
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check);
    VEXABase e("", false);
    e.check = check;
    configure(e);
    if (check)
      EXPECT_THAT(error_of([&] { e.optimize_onnx(model, model); }),
                  HasSubstr("optimize_onnx would write '" + model + "', which is the model file '"));
    else
      EXPECT_EQ(e.optimize_onnx(model, model), 0);
    EXPECT_EQ(read_file(model), bytes);
    EXPECT_EQ(fs::exists(dir.file("net.vexa")), !check);
  }
}

TEST_F(OptimizeOnnx, MissingDumpInputOfASecondModelInput) {
  // x1, x2 [1, 3, 224, 224] -> Add -> y, annotated by hand.
  ModelBuilder b(13);
  b.input("x1", std::vector<int64_t>{1, 3, 224, 224})
      .input("x2", std::vector<int64_t>{1, 3, 224, 224})
      .init("s", floats({0.05f}), false)
      .init("z", Array::from_vector(std::vector<int8_t>{0}), false)
      .node("Add", {"x1", "x2"}, {"y"}, "add")
      .output("y", std::vector<int64_t>{1, 3, 224, 224});
  for (const char* t : {"x1", "x2", "y"})
    annotate(b.model, t, {{"scale", "s"}, {"zero_point", "z"}, {"dtype", "int8"}});
  // Each entry names its own tensors: one value tensor is read once.
  auto& anns = *b.model.mutable_graph()->mutable_quantization_annotation();
  // Starts at 1 because the first entry keeps s and z. Positions 0 and 1 are scale and zero_point,
  // the order in which annotate added them. Adding initializers does not touch the annotation
  // list, so the anns reference stays valid throughout the loop.
  for (int i = 1; i < anns.size(); ++i) {
    const std::string t = anns[i].tensor_name();
    b.init(t + "_s", floats({0.05f}), false).init(t + "_z", Array::from_vector(std::vector<int8_t>{0}), false);
    anns[i].mutable_quant_parameter_tensor_names(0)->set_value(t + "_s");
    anns[i].mutable_quant_parameter_tensor_names(1)->set_value(t + "_z");
  }
  const std::string model = save_model(dir, "add.onnx", b.build());
  const std::string one = npy("x1.npy", Array(DType::int8, {1, 3, 224, 224}));
  const Map keys{{"target_platform", "qz0400"}, {"optimization_level", 2}};
  VEXABase e("", false);
  ASSERT_EQ(e.config(make_args(keys)), 0);
  // One file for two inputs: the message names the input that has none, counted from 0, so x2 is
  // input 1.
  EXPECT_THAT(error_of([&] { e.optimize_onnx(model, dir.file("out/add.onnx"), std::nullopt, List{one}); }),
              HasSubstr("Missing input 1 'x2' in 'inputs_for_dump'"));
  const std::string chw = npy("chw.npy", Array(DType::int8, {3, 224, 224}));
  // The list follows the order of the model inputs, so the wrong shape in first place is reported
  // although the second file fits.
  EXPECT_THAT(error_of([&] {
                e.optimize_onnx(model, dir.file("out/add.onnx"), std::nullopt, List{chw, one});
              }),
              HasSubstr("The shape of '" + chw + "' is [3, 224, 224], expect [1, 3, 224, 224]!"));
  ScopedCwd cwd(dir.path());
  VEXABase e2("", false);
  ASSERT_EQ(e2.config(make_args(keys)), 0);
  // One file may serve both inputs. The third entry neither exists nor ends in .npy, and the call
  // still succeeds, because entries beyond the number of model inputs are not looked at.
  EXPECT_EQ(e2.optimize_onnx(model, dir.file("out/add.onnx"), std::nullopt, List{one, one, dir.file("unread.npz")}), 0);
  EXPECT_TRUE(fs::exists(dir.file("out/add.vexa")));
}

// x -> Relu -> r -> Sigmoid -> y (no rule fires), each tensor annotated int8 with one scale
// and zero point: a pair of value tensors of its own, or one pair that all three name.
onnx::ModelProto relu_sigmoid(bool shared) {
  // Both variants hold the same nodes and the same numbers and differ only in how many value
  // tensors carry them. A difference in the compiled result can therefore come only from the
  // import or from tensor names.
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 3, 4, 4})
      .node("Relu", {"x"}, {"r"}, "relu")
      .node("Sigmoid", {"r"}, {"y"}, "sig")
      .output("y", std::vector<int64_t>{1, 3, 4, 4});
  for (const std::string t : {"x", "r", "y"}) {
    const std::string s = shared ? "__s" : t + "_s", z = shared ? "__z" : t + "_z";
    // In the shared variant the pair is added just once, with the first tensor; adding it for each
    // would repeat the initializer names.
    if (t == "x" || !shared)
      b.init(s, floats({0.02f}), false).init(z, Array::from_vector(std::vector<int8_t>{0}), false);
    annotate(b.model, t, {{"dtype", "int8"}, {"qtype", "asym"}, {"scale", s}, {"zero_point", z}});
  }
  return b.build();
}

TEST_F(OptimizeOnnx, AnnotationsSharingTheirValueTensorsCompileAsWithTensorsOfTheirOwn) {
  std::string device[2];
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "own");
    VEXABase e("", false);
    configure(e);
    const std::string out = dir.file(shared ? "out/shared.onnx" : "out/own.onnx");
    ASSERT_EQ(e.optimize_onnx(save_model(dir, shared ? "shared.onnx" : "own.onnx", relu_sigmoid(shared)), out), 0);
    // The bool serves as index: 0 for own tensors, 1 for shared ones. The file is read as raw
    // bytes, so the comparison below covers the whole device model.
    device[shared] = read_file(path_splitext(out).first + ".vexa");
  }
  EXPECT_EQ(device[0], device[1]);
}

TEST_F(OptimizeOnnx, AFailedCompileEndsTheCallWithoutDeviceModel) {
  ScopedEnv test_mode("TEST_MODE", "1");
  for (const VexacBuildBody body : {&writes_nothing, &fails}) {
    // Setting a body returns the previous one, which has to be put back or later tests would
    // compile with the replacement. error_of hands the exception back as text, so the restoring
    // line after it is reached although the call fails.
    const VexacBuildBody old = set_vexac_build_body(body);
    VEXABase e("", false);
    configure(e);
    const std::string err = error_of([&] { e.optimize_onnx(annotated_, dir.file("out/net.onnx")); });
    set_vexac_build_body(old);
    EXPECT_THAT(err, HasSubstr("The compiler failed to build the device model from '"));
    EXPECT_THAT(err, HasSubstr("out/net.vexa' is not written!"));
    EXPECT_FALSE(fs::exists(dir.file("out/net.vexa")));
  }
}

}  // namespace
}  // namespace vexa

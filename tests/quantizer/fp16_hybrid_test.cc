// The float16 steps of a quantised build: border conversions, float16 islands, the border
// sides made float32, and the entropy proposal; a Softmax model simulated with its island.
#include "../common/calib_cnns.h"
#include "../common/node_listing.h"
#include "../common/quant_record.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/qmath/hybrid_cfg.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;

// The graph types custom operators through the registry.
struct Hooks : ::testing::Environment {
  void SetUp() override { install_op_extension_hooks(); }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS, so the hooks are in place
// before the first test builds a graph with a custom operator. GoogleTest takes ownership of the
// environment, which is why nothing here deletes it.
const auto* const kHooks = ::testing::AddGlobalTestEnvironment(new Hooks);

QuantTab records(const IRGraph& ir, const std::string& dtype = "int8", double lo = -1.0, double hi = 1.0) {
  QuantTab tab;
  for (const auto& [name, oper] : ir.operands)
    tab.insert_or_assign(name, quant_record(name, {.dtype = dtype, .min = Doubles{lo}, .max = Doubles{hi}}));
  return tab;
}

std::string dtype_of(const QuantTab& tab, const std::string& t) { return get_text(tab.at(t), qkey::dtype, t); }

// Wraps the entries in the nesting the operation reads: attrs, then tensor name, then is_output
// and dtype. A tensor left out of the list has no entry at all, which is how twice goes without a
// conversion below.
Map meta_of(std::initializer_list<std::tuple<std::string, bool, std::string>> ios) {
  Map attrs;
  for (const auto& [name, is_output, dtype] : ios)
    attrs.insert_or_assign(name, Map{{"is_output", is_output}, {"dtype", dtype}});
  return Map{{"attrs", attrs}};
}

// The whole operation on a hand-set table; returns the quantiser's table.
QuantTab run_fp16(IRGraph& ir, QuantTab tab, const Map& meta) {
  Quantizer q(&ir);
  q.set_quant_tab(std::move(tab));
  EXPECT_EQ(q._set_fp16_hybrid(meta), 0);
  return q.quant_tab();
}

// images -> Conv "conv" -> c -> Relu "relu" -> scores; scores also read by Neg "neg".
std::unique_ptr<IRGraph> border_graph() {
  // images is read by Conv once and by Add twice, so a border conversion has three input slots to
  // rename; scores is a graph output and also feeds Neg, so its conversion must keep the public
  // name while moving the inner reader.
  return ModelBuilder()
      .input("images", {1, 2, 2, 2})
      .init("w", random_array({2, 2, 1, 1}, 1), false)
      .node("Conv", {"images", "w"}, {"c"}, "conv")
      .node("Add", {"images", "images"}, {"twice"}, "add")
      .node("Relu", {"c"}, {"scores"}, "relu")
      .node("Neg", {"scores"}, {"n"}, "neg")
      .output("scores", {1, 2, 2, 2})
      .output("n", {1, 2, 2, 2})
      .output("twice", {1, 2, 2, 2})
      .ir();
}

TEST(Fp16Border, ConversionsAtFloat32InputsAndOutputs) {
  auto ir = border_graph();
  QuantTab tab = records(*ir);
  set_text(tab.at("scores"), qkey::dtype, "int16");
  const QuantRecord images_before = tab.at("images");
  tab = run_fp16(*ir, tab, meta_of({{"images", false, "float32"}, {"scores", true, "float32"}, {"n", true, "int64"}}));
  // The outer tensor keeps its name and the inner one gets the dtype as suffix, so graph inputs
  // and outputs stay as they were. n is declared int64 and twice is not declared, so neither gets
  // a cast. Neg reads scores_int16 directly instead of going through float32.
  EXPECT_THAT(listing(*ir, true),
              ElementsAre("images__cvt_float32_to_int8: uxDtypeCast(images -> images_int8 float32>int8)",
                          "conv: Conv(images_int8,w -> c)", "add: Add(images_int8,images_int8 -> twice)",
                          "relu: Relu(c -> scores_int16)",
                          "scores__cvt_int16_to_float16: uxDtypeCast(scores_int16 -> scores int16>float32)",
                          "neg: Neg(scores_int16 -> n)"));
  EXPECT_EQ(ir->inputs, (std::vector<std::string>{"images"}));
  EXPECT_EQ(ir->outputs, (std::vector<std::string>{"scores", "n", "twice"}));
  QuantRecord inner = tab.at("images_int8");
  EXPECT_EQ(get_text(inner, qkey::name), "images_int8");
  // With the name put back, the inner record must equal the old one in every field: the
  // quantisation data moves to the inner tensor whole.
  set_text(inner, qkey::name, "images");
  EXPECT_EQ(inner, images_before);
  EXPECT_EQ(dtype_of(tab, "images"), "float32");
  EXPECT_EQ(dtype_of(tab, "scores"), "float32");
  EXPECT_EQ(dtype_of(tab, "scores_int16"), "int16");
}

TEST(Fp16Border, NothingWithoutFloat32OrOnTrainedGraphs) {
  for (const bool qat : {false, true}) {
    auto ir = border_graph();
    ir->qat = qat;
    const std::string model = ir->model.SerializeAsString();
    const QuantTab tab = records(*ir);
    // Each round removes one condition: the trained graph does have float32 borders, the other
    // graph has none. Model bytes and table are both compared, so a renamed tensor would show even
    // without an added node.
    const Map meta = qat ? meta_of({{"images", false, "float32"}, {"scores", true, "float32"}})
                         : meta_of({{"images", false, "uint8"}, {"scores", true, "int64"}});
    EXPECT_EQ(run_fp16(*ir, tab, meta), tab);
    EXPECT_EQ(ir->model.SerializeAsString(), model);
  }
}

TEST(Fp16Border, Float16RecordsAndTakenNames) {
  auto ir = border_graph();
  QuantTab tab = records(*ir, "float16");
  // A record already under the inner name: the new one takes "_1".
  tab.insert_or_assign("images_float16", quant_record("images_float16"));
  // Only the table holds images_float16, no tensor of the graph does, so the search for a free
  // name has to look at the records as well.
  tab = run_fp16(*ir, tab, meta_of({{"images", false, "float32"}}));
  EXPECT_EQ(listing(*ir, true)[0],
            "images__cvt_float32_to_float16: uxDtypeCast(images -> images_float16_1 float32>float16)");
}

// ---- the operator lists ---------------------------------------------------------------

TEST(Fp16Islands, WantAndNeedListsPerTarget) {
  struct Case {
    std::string target;
    bool qat;
    std::vector<std::string> want, need;
  };
  const std::vector<std::string> all_want = {"Softmax", "uxSoftmaxV13", "uxProposal"};
  const std::vector<std::string> all_need = {"GRU", "uxGRU", "uxLayerNorm", "uxMeanVarianceNormalization"};
  const std::vector<std::string> norm = {"uxLayerNorm", "uxMeanVarianceNormalization"};
  // The target and the training flag act separately here: qat empties the want list whatever the
  // target, and the need list drops the GRU operators on t3 and w1 with or without qat. Without
  // qat, w1 also loses both Softmax operators from want.
  const std::vector<Case> cases = {
      {"lite", false, all_want, all_need}, {"t3", false, all_want, norm}, {"w1", false, {"uxProposal"}, norm},
      {"v2", true, {}, all_need},          {"t3", true, {}, norm},        {"w1", true, {}, norm},
  };
  auto ir = border_graph();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.qat ? " qat" : ""));
    ir->npu_target = *parse_enum<NpuTarget>(std::string_view(c.target));
    ir->qat = c.qat;
    const auto [want, need] = get_want_need_fp16(*ir);
    EXPECT_EQ(want, c.want);
    EXPECT_EQ(need, c.need);
  }
}

// x -> Relu -> a -> Softmax "sm" -> y (output, float32), also y -> Neg -> z when `inner`.
std::unique_ptr<IRGraph> softmax_graph(bool to_output) {
  // With to_output the Softmax result is itself the graph output; otherwise Neg reads it and y
  // stays internal. All else being equal, that difference decides whether a Softmax is raised to
  // float16.
  ModelBuilder b;
  b.input("x", {1, 4}).node("Relu", {"x"}, {"a"}, "relu").node("Softmax", {"a"}, {"y"}, "sm");
  if (to_output) return b.output("y", {1, 4}).ir();
  return b.node("Neg", {"y"}, {"z"}, "neg").output("z", {1, 4}).ir();
}

TEST(Fp16Islands, SoftmaxAtTheOutputGoesFloat16) {
  auto ir = softmax_graph(true);
  const QuantTab tab = run_fp16(*ir, records(*ir), meta_of({{"x", false, "float32"}, {"y", true, "float32"}}));
  // The output conversion merged with the island's and bypassed: the Softmax writes y.
  EXPECT_THAT(
      listing(*ir, true),
      ElementsAre("x__cvt_float32_to_int8: uxDtypeCast(x -> x_int8 float32>int8)", "relu: Relu(x_int8 -> a)",
                  "a__cvt_int8_float16: uxDtypeCast(a -> a__float16 int8>float16)", "sm: Softmax(a__float16 -> y)"));
  // The Softmax writes float16 although the metadata declares y as float32, so the record follows
  // the graph. Its input a stays int8 because only the converted copy a__float16 is float16.
  EXPECT_EQ(dtype_of(tab, "y"), "float16");
  EXPECT_EQ(dtype_of(tab, "a"), "int8");
  EXPECT_EQ(dtype_of(tab, "x"), "float32");
}

TEST(Fp16Islands, Selection) {
  struct Case {
    std::string name;
    bool to_output;
    std::string op;
    std::string in_dtype;
    double lo, hi;
    std::string target;
    std::string y_dtype;  // the Softmax output's dtype afterwards
    int warnings;
  };
  // A Softmax is raised only when it makes a graph output and reads int8, on a target whose want
  // list has it; uxLayerNorm, from the need list, goes float16 in mid-graph and from int16. Both
  // then have to fit float16, whose largest finite value is 65504: that bound passes, 65504.5 does
  // not. Rows with a warning are those the lists chose and the range rejected.
  const std::vector<Case> cases = {
      {"softmax without output below", false, "Softmax", "int8", -1, 1, "lite", "int8", 0},
      {"softmax reading int16", true, "Softmax", "int16", -1, 1, "lite", "int8", 0},
      {"softmax reading float16", true, "Softmax", "float16", -1, 1, "lite", "int8", 0},
      {"softmax on w1", true, "Softmax", "int8", -1, 1, "w1", "int8", 0},
      {"softmax on t3", true, "Softmax", "int8", -1, 1, "t3", "float16", 0},
      {"limit 65504 passes", true, "Softmax", "int8", -65504.0, 65504.0, "lite", "float16", 0},
      {"65504.5 fails", true, "Softmax", "int8", -1, 65504.5, "lite", "int8", 1},
      {"layer norm inside, int16 input", false, "uxLayerNorm", "int16", -1, 1, "lite", "float16", 0},
      {"layer norm out of range", false, "uxLayerNorm", "int8", -70000.0, 1, "lite", "int8", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {1, 4}).node("Relu", {"x"}, {"a"}, "relu").node(c.op, {"a"}, {"y"}, "sm");
    if (c.to_output)
      b.output("y", {1, 4});
    else
      b.node("Neg", {"y"}, {"z"}, "neg").output("z", {1, 4});
    auto ir = b.ir();
    ir->npu_target = *parse_enum<NpuTarget>(std::string_view(c.target));
    QuantTab tab = records(*ir);
    set_text(tab.at("a"), qkey::dtype, c.in_dtype);
    set_reals(tab.at("a"), qkey::min, {c.lo});
    set_reals(tab.at("a"), qkey::max, {c.hi});
    LogRecorder log(LogRecorder::kWarnings);
    tab = run_fp16(*ir, tab, Map{{"attrs", Map()}});
    int warnings = 0;
    for (const std::string& l : log.lines())
      warnings += l.find("is out of range of float16! skip hybrid") != std::string::npos;
    EXPECT_EQ(warnings, c.warnings);
    // The island's tensor is y, or, when the conversions went, the tensor the Softmax writes.
    const std::string y = ir->pre_nodes(c.to_output ? "y" : "z").empty() ? "y" : ir->node().Get(1).output(0);
    EXPECT_EQ(dtype_of(tab, y), c.y_dtype);
  }
}

TEST(Fp16Islands, OutOfRangeWarningNamesNodeAndTensor) {
  auto ir = softmax_graph(false);
  // Retyped in the built model: as a Softmax with an inner output the node would not be selected,
  // and no range warning would come. The node name stays sm.
  ir->node().Mutable(1)->set_op_type("uxLayerNorm");
  QuantTab tab = records(*ir);
  set_reals(tab.at("a"), qkey::min, {-70000.0});
  LogRecorder log(LogRecorder::kWarnings);
  run_fp16(*ir, tab, Map{{"attrs", Map()}});
  EXPECT_TRUE(log.has("Node 'sm' is out of range of float16! skip hybrid 'y'!"));
}

// ---- the entropy proposal ---------------------------------------------------------------

TEST(Fp16Proposal, EntropyThresholds) {
  auto ir = ModelBuilder()
                .input("x", {1, 4})
                .node("Relu", {"x"}, {"a"}, "r")
                .node("Neg", {"a"}, {"b"}, "n1")
                .node("Sigmoid", {"a"}, {"c"}, "n2")
                .node("Tanh", {"a"}, {"d"}, "n3")
                .node("Add", {"b", "c"}, {"e"}, "add")
                .output("e", {1, 4})
                .output("d", {1, 4})
                .ir();
  Quantizer none(ir.get());
  EXPECT_TRUE(none._hybrid_default().empty());

  Quantizer q(ir.get(), std::nullopt, true);
  QuantTab tab = records(*ir);
  // c loses its record to show a reader's output being passed over: it would otherwise come in
  // through a, like b and d.
  tab.erase("c");
  q.set_quant_tab(tab);
  EXPECT_TRUE(q._hybrid_default().empty());
  q.entropy()->insert_or_assign("x", 0.9);     // a graph input: not selected, nor its readers
  q.entropy()->insert_or_assign("b", 0.5099);  // below
  q.entropy()->insert_or_assign("a", 0.51);    // exactly: selected, with b and d (c has no record)
  q.entropy()->insert_or_assign("e", 0.7);
  q.entropy_w()->insert_or_assign("a", 0.6);
  q.entropy_w()->insert_or_assign("c", 0.59);
  q.entropy_w()->insert_or_assign("w", 0.6);
  // Activations pass from 0.51 and weights from 0.6, both inclusive. a brings in the outputs of
  // its readers, which lets b in despite its own 0.5099. w is listed though it has neither a
  // record nor a place in the graph, so an entropy_w entry does not need a record.
  EXPECT_EQ(repr(Value(q._hybrid_default())),
            "{'a': 'float16', 'b': 'float16', 'd': 'float16', 'e': 'float16', 'w': 'float16'}");
}

// ---- numbers ------------------------------------------------------------------------------

// The residual CNN with a Softmax after its Gemm (output "prob").
onnx::ModelProto softmax_cnn() {
  onnx::ModelProto m = residual_cnn(false);
  auto* g = m.mutable_graph();
  g->mutable_output(0)->set_name("prob");
  *g->add_node() = make_node("Softmax", {"out"}, {"prob"}, "softmax", {attr("axis", int64_t{1})});
  return m;
}

TEST(Fp16Islands, SoftmaxIslandSimulatesAtLeastAsWellAsInt8) {
  TempDir dir;
  const std::string calib = write_dataset(dir, "cal", 100, 16, 16, std::nullopt, 1);
  const std::string other = write_dataset(dir, "test", 4, 16, 16, std::nullopt, 101);
  auto ir = graph_of(softmax_cnn());
  const Map out_rec{{"is_output", true}, {"idx", 0}, {"shape", List{1, 10}}, {"dtype", "float32"}, {"layout", "nchw"}};
  Map meta = inputs_meta(calib, Map{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}, {"prob", out_rec}});
  Quantizer q(ir.get(), int8_param(meta, "channel"));
  ::testing::internal::CaptureStderr();
  q.run(meta);
  std::vector<std::string> fp16;
  for (const auto& [name, rec] : q.quant_tab())
    if (get_text(rec, qkey::dtype) == "float16") fp16.push_back(name);
  // With no float16 tensor the two tables would be equal and the comparison below would hold
  // trivially.
  ASSERT_FALSE(fp16.empty());
  const double with_island = simulated_cosine(*ir, meta, q.quant_tab(), other);
  QuantTab forced = q.quant_tab();
  for (const std::string& t : fp16) {
    set_text(forced.at(t), qkey::dtype, "int8");
    // Scale and zero point belong to the dtype, so they are computed anew; changing the text alone
    // would leave the record without matching int8 values.
    cal_scale_zp(*ir, forced.at(t));
  }
  const double int8_only = simulated_cosine(*ir, meta, forced, other);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_GE(with_island, int8_only);
  EXPECT_GE(with_island, 0.99);
}

}  // namespace
}  // namespace vexa

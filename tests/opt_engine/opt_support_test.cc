// The optimizer's support functions: records across rewrites, the table clean-up, the match
// text, the name limit and the graph reports.
#include <gtest/gtest.h>

#include <fmt/ranges.h>
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>

#include "../common/error_of.h"
#include "../common/quant_record.h"
#include "opt_fixtures.h"
#include "support/files.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/rules/common/patch.h"
#include "vexa/vexa_utils/shape_algebra.h"

namespace vexa::test {
namespace {

// A whole record with the scale 0.1 and zero point 0.
QuantRecord rec(const std::string& name, const std::string& dtype, Doubles mn = {}, Doubles mx = {}) {
  return quant_record(
      name, {.dtype = dtype, .min = std::move(mn), .max = std::move(mx), .scale = Doubles{0.1}, .zero_point = Ints{0}});
}

MatchedNodes handles(IRGraph& ir) {
  MatchedNodes m;
  for (auto& n : ir.node()) m.push_back(&n);
  return m;
}

TEST(QuantCarry, TheQuantisedMatchTestSeesInt8AndInt16RecordsOnly) {
  auto ir = chain({"Relu"});
  const MatchedNodes m = handles(*ir);
  struct Case {
    std::string dtype;
    std::string tensor;
    bool quantised;
  };
  for (const Case& c : {Case{"int8", "x", true}, Case{"int16", "y", true}, Case{"float16", "x", false},
                        Case{"uint8", "x", false}, Case{"int8", "other", false}}) {
    SCOPED_TRACE(c.dtype + " " + c.tensor);
    QuantTab tab{{c.tensor, rec(c.tensor, c.dtype)}};
    EXPECT_EQ(_matched_is_quant(tab, m), c.quantised);
  }
  EXPECT_FALSE(_matched_is_quant({}, m));
}

TEST(QuantCarry, RecordsFollowPassThroughNodesBackwardsThenForwards) {
  // x -> Transpose -> a -> Reshape -> y, rewritten into new nodes: a has no record.
  install_op_extension_hooks();
  auto ir = chain({"Transpose", "Reshape"});
  std::vector<onnx::NodeProto> add;
  add.push_back(make_node("Transpose", {"x"}, {"a2"}, "tp2"));
  add.push_back(make_node("Flatten", {"a2"}, {"b2"}, "fl2"));
  add.push_back(make_node("Reshape", {"b2", "shape"}, {"y"}, "rs2"));
  QuantTab tab{{"x", rec("x", "int8", {-1}, {1})}, {"y", rec("y", "int8", {-3}, {3})}};
  _broadcast_quant_tab(*ir, tab, handles(*ir), handles(*ir), add, "rule");
  // Backwards from y across the Reshape: b2 takes y's range with empty scale and zero point;
  // across the Flatten a2 takes b2's; across the Transpose x's range is replaced by a2's.
  ASSERT_TRUE(tab.contains("b2") && tab.contains("a2"));
  EXPECT_EQ(tab.at("b2").at("name"), Value("b2"));
  EXPECT_EQ(tab.at("b2").at("min"), Value(List{-3.0}));
  EXPECT_EQ(tab.at("b2").at("scale"), Value(List{}));
  EXPECT_EQ(tab.at("a2").at("max"), Value(List{3.0}));
  EXPECT_EQ(tab.at("x").at("min"), Value(List{-3.0}));
  EXPECT_EQ(tab.at("x").at("scale"), Value(List{0.1}));
  EXPECT_EQ(add.size(), 3u);
}

TEST(QuantCarry, TensorsLeftWithoutRecordsRunInFloat16BetweenConverters) {
  install_op_extension_hooks();
  // x (int8) -> Sigmoid -> m -> Relu -> y (int8): m is new and has no record.
  auto ir = chain({"Relu"});
  std::vector<onnx::NodeProto> add;
  add.push_back(make_node("Sigmoid", {"x"}, {"m"}, "sig"));
  add.push_back(make_node("Relu", {"m"}, {"y"}, "relu"));
  QuantTab tab{{"x", rec("x", "int8", {-1}, {1})}, {"y", rec("y", "int8", {0}, {1})}};
  LogRecorder log;
  _broadcast_quant_tab(*ir, tab, handles(*ir), handles(*ir), add, "rule_k");
  ASSERT_EQ(add.size(), 4u);
  EXPECT_EQ(add[0].op_type(), "uxDtypeCast");
  EXPECT_EQ(add[0].input(0), "x");
  EXPECT_EQ(add[0].output(0), "x__float_sig");
  EXPECT_EQ(add[1].input(0), "x__float_sig");  // the Sigmoid reads the converter
  EXPECT_EQ(add[2].output(0), "y__float");     // the Relu writes into the output converter
  EXPECT_EQ(add[3].op_type(), "uxDtypeCast");
  EXPECT_EQ(add[3].input(0), "y__float");
  EXPECT_EQ(add[3].output(0), "y");
  for (const char* t : {"m", "x__float_sig", "y__float"}) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(tab.contains(t));
    EXPECT_EQ(tab.at(t).at("dtype"), Value("float16"));
    EXPECT_FALSE(tab.at(t).contains("name"));
  }
  EXPECT_EQ(log.has("Missing ['m'] quant params in 'rule_k'! Try hybrid for QAT equal!"), !VEXALog::release());
}

TEST(QuantCarry, NoConverterWithoutQuantisedNeighboursAndNothingWithAnEmptyTable) {
  install_op_extension_hooks();
  auto ir = chain({"Relu"});
  std::vector<onnx::NodeProto> add{make_node("Sigmoid", {"x"}, {"m"}, "sig"), make_node("Relu", {"m"}, {"y"}, "relu")};
  QuantTab tab{{"x", rec("x", "uint8")}};
  _broadcast_quant_tab(*ir, tab, handles(*ir), handles(*ir), add, "rule");
  EXPECT_EQ(add.size(), 2u);
  EXPECT_FALSE(tab.contains("m"));
  QuantTab empty;
  _broadcast_quant_tab(*ir, empty, handles(*ir), handles(*ir), add, "rule");
  EXPECT_TRUE(empty.empty());
}

TEST(QuantCarry, MissingWeightRecordsTakeTheActivationsDtypeAndPerChannelRanges) {
  install_op_extension_hooks();
  Array w(DType::float32, {2, 1, 1, 1});
  w.mutable_values<float>()[0] = -2;
  w.mutable_values<float>()[1] = 5;
  auto m = ModelBuilder()
               .input("x", {{1, 1, 2, 2}})
               .init("w", w)
               .init("b", Array::from_vector(std::vector<float>{0.5f, -0.5f}))
               .node("Conv", {"x", "w", "b"}, {"y"}, "conv")
               .output("y", {{1, 2, 2, 2}})
               .build();
  IRGraph ir(m);
  QuantTab tab{{"x", rec("x", "int16", {-1}, {1})}};
  _fill_missing_weight_q_par(ir, {ir.node().Get(0)}, tab);
  ASSERT_TRUE(tab.contains("w") && tab.contains("b"));
  EXPECT_EQ(tab.at("w").at("dtype"), Value("int16"));
  EXPECT_EQ(tab.at("w").at("qmethod"), Value("channel"));
  EXPECT_EQ(tab.at("w").at("min"), Value(List{-2.0, 5.0}));
  EXPECT_EQ(tab.at("w").at("ori_max"), Value(List{-2.0, 5.0}));
  EXPECT_EQ(tab.at("b").at("qtype"), Value("asym"));
  EXPECT_EQ(tab.at("b").at("min"), Value(List{0.5, -0.5}));
  // Without an activation record nothing is created.
  QuantTab none;
  _fill_missing_weight_q_par(ir, {ir.node().Get(0)}, none);
  EXPECT_TRUE(none.empty());
}

// An LSTM of hidden size 1: W [1, 4, 2] and R [1, 4, 1] are weights with a range per gate
// row, B [1, 8] its bias with one per element.
TEST(QuantCarry, MissingRecurrentWeightRecordsAreMadeForWAndRWithBAsTheBias) {
  install_op_extension_hooks();
  auto m = ModelBuilder()
               .input("x", {{1, 1, 2}})
               .init("w", Array::from_vector(std::vector<float>{1, -1, 2, -2, 3, -3, 4, -4}, {1, 4, 2}))
               .init("r", Array::from_vector(std::vector<float>{5, 6, 7, 8}, {1, 4, 1}))
               .init("b", Array::from_vector(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, {1, 8}))
               .node("LSTM", {"x", "w", "r", "b"}, {"y"}, "lstm", {attr("hidden_size", int64_t{1})})
               .output("y")
               .build();
  IRGraph ir(m);
  QuantTab tab{{"x", rec("x", "float16", {-1}, {1})}};
  _fill_missing_weight_q_par(ir, {ir.node().Get(0)}, tab);
  ASSERT_TRUE(tab.contains("w") && tab.contains("r") && tab.contains("b"));
  for (const char* name : {"w", "r", "b"}) {
    EXPECT_EQ(tab.at(name).at("dtype"), Value("float16")) << name;
    EXPECT_EQ(tab.at(name).at("qmethod"), Value("channel")) << name;
  }
  EXPECT_EQ(tab.at("w").at("min"), Value(List{-1.0, -2.0, -3.0, -4.0}));
  EXPECT_EQ(tab.at("r").at("max"), Value(List{5.0, 6.0, 7.0, 8.0}));
  EXPECT_EQ(tab.at("b").at("min"), Value(List{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}));
}

TEST(QuantCarry, TheCleanUpKeepsOperandsConstantsAndInternalTensors) {
  auto ir = chain({"Relu"});
  QuantTab tab{{"x", rec("x", "int8")},
               {"gone", rec("gone", "int8")},
               {"inter", rec("inter", "int8")},
               {"inter_off", rec("inter_off", "int8")}};
  tab.at("inter").insert_or_assign("is_inter", true);
  tab.at("inter_off").insert_or_assign("is_inter", false);
  _clean_quant_tab(*ir, tab);
  std::vector<std::string> keys;
  for (const auto& [k, v] : tab) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "inter"}));
}

TEST(SubgraphLog, ListsEachMatchedNodeWithShapesAndAttributes) {
  install_op_extension_hooks();
  auto m = ModelBuilder()
               .input("x", {{1, 4}})
               .node("LeakyRelu", {"x"}, {"y"}, "lr", {attr("alpha", 1e-5)})
               .node("Relu", {"y"}, {"z"}, "")
               .output("z", {{1, 4}})
               .build();
  IRGraph ir(m);
  EXPECT_EQ(prepare_subgraph_log(ir, {}, "k"), "Show op fuse match nodes:\nRuler: k\nSubgraph:\n");
  EXPECT_EQ(prepare_subgraph_log(ir, handles(ir), "rule_k"),
            "Show op fuse match nodes:\nRuler: rule_k\nSubgraph:\n"
            "Op type: LeakyRelu\nOp name: lr\n  Input:\n    x : [1, 4]\n  Output:\n    y : [1, 4]\n"
            "  Attribute:\n    alpha : 9.999999747378752e-06\n \n"
            "Op type: Relu\nOp name: \n  Input:\n    y : [1, 4]\n  Output:\n    z : [1, 4]\n \n");
}

TEST(NameLimit, NamesOf128CharactersOrMoreGetShortUniqueNamesEverywhere) {
  install_op_extension_hooks();
  const std::string base(123, 'a');
  const std::string long1 = base + std::string(5, 'b');  // 128: replaced
  const std::string long2 = base + std::string(9, 'c');  // same prefix: number 1
  const std::string keep = std::string(127, 'k');        // 127: kept
  auto m = ModelBuilder()
               .input("x", {{1, 4}})
               .node("Relu", {"x"}, {long1}, "r0")
               .node("Relu", {long1}, {long2}, "r1")
               .node("Relu", {long2}, {keep}, "r2")
               .output(keep, {{1, 4}})
               .build();
  IRGraph ir(m);
  QuantTab tab{{long2, rec(long2, "int8")}};
  _limit_model_names(ir, tab);
  EXPECT_EQ(ir.node().Get(0).output(0), base + "__0");
  EXPECT_EQ(ir.node().Get(1).input(0), base + "__0");
  EXPECT_EQ(ir.node().Get(1).output(0), base + "__1");
  EXPECT_EQ(ir.node().Get(2).output(0), keep);
  ASSERT_TRUE(tab.contains(base + "__1"));
  EXPECT_FALSE(tab.contains(long2));
  EXPECT_EQ(tab.at(base + "__1").at("name"), Value(base + "__1"));
  EXPECT_TRUE(ir.operands.contains(base + "__1"));
  EXPECT_TRUE(_is_quant_annotation("w_quant_zero_point"));
  EXPECT_FALSE(_is_quant_annotation("w_quant"));
}

TEST(NameLimit, CutsBetweenCharactersAndSkipsOnlyTheAnnotationsParameters) {
  install_op_extension_hooks();
  const std::string accents = [] {  // 70 x U+00E9: 140 bytes, byte 123 inside a character
    std::string s;
    for (int i = 0; i < 70; ++i) s += "\xc3\xa9";
    return s;
  }();
  const std::string emoji = [] {  // 40 x U+1F600: 160 bytes
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xf0\x9f\x98\x80";
    return s;
  }();
  // A weight of the user's whose name ends like an annotation's is shortened; the parameter
  // tensor an annotation names keeps its name.
  const std::string user_w = std::string(300, 'w') + "_quant_scale";
  const std::string param = std::string(140, 'p') + "_quant_scale";
  auto m = ModelBuilder()
               .input("x", {{1, 4}})
               .init(user_w, Array::from_vector<float>({1, 2, 3, 4}, {1, 4}))
               .init(param, Array::from_vector<float>({0.5f}))
               .node("Add", {"x", user_w}, {accents}, "add")
               .node("Relu", {accents}, {emoji}, "relu")
               .output(emoji, {{1, 4}})
               .build();
  auto* ann = m.mutable_graph()->add_quantization_annotation();
  ann->set_tensor_name("x");
  auto* e = ann->add_quant_parameter_tensor_names();
  e->set_key("scale");
  e->set_value(param);
  IRGraph ir(m);
  QuantTab tab{{emoji, rec(emoji, "int8")}};
  const TensorRenames renames = _limit_model_names(ir, tab);
  EXPECT_EQ(renames.keys(), (std::vector<std::string>{user_w, accents, emoji}));
  EXPECT_EQ(renames.at(accents), accents.substr(0, 122) + "__0");  // 61 characters
  EXPECT_EQ(renames.at(emoji), emoji.substr(0, 120) + "__0");      // 30 characters
  EXPECT_EQ(renames.at(user_w), std::string(123, 'w') + "__0");
  EXPECT_TRUE(ir.is_const(std::string(123, 'w') + "__0"));
  EXPECT_TRUE(ir.is_const(param));
  EXPECT_EQ(ir.outputs, (std::vector<std::string>{emoji.substr(0, 120) + "__0"}));
  EXPECT_EQ(tab.keys(), (std::vector<std::string>{emoji.substr(0, 120) + "__0"}));
  // The map is the graph's alone: asked again of the renamed graph, nothing is left to shorten.
  EXPECT_TRUE(limit_name_map(ir).empty());
}

TEST(OutlierReport, ReportsConvWeightsWithOutliersInOneWarning) {
  install_op_extension_hooks();
  EXPECT_FALSE(_outlier_value_in_tensor(Array(DType::float32, {200})).outside);
  Array w(DType::float32, {2000, 1, 1, 1});
  auto v = w.mutable_values<float>();
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f;
  v[7] = -20.0f;
  const OutlierStats st = _outlier_value_in_tensor(w);
  ASSERT_TRUE(st.outside);
  EXPECT_EQ(st.value, std::vector<double>{-20.0});
  EXPECT_NEAR(st.abs_mean, 0.5, 1e-9);
  EXPECT_NEAR(st.abs_std, 0.0, 1e-9);
  auto m = ModelBuilder()
               .input("x", {{1, 1, 1, 1}})
               .init("w", w)
               .node("Conv", {"x", "w"}, {"y"}, "conv")
               .output("y", {{1, 2000, 1, 1}})
               .build();
  IRGraph ir(m);
  LogRecorder log;
  _check_outlier_value(ir);
  EXPECT_TRUE(
      log.has("found outlier value, this may affect quantization accuracy\n"
              "                        const nameabs_mean    abs_std     outlier value"
              "\n                        w      0.50        0.00        -20.000     "));

  // Weights tested side by side: the rows keep the order of their nodes, a weight without
  // outliers has none; wb's -20 is no outlier beside its 30 and counts in its mean.
  Array w2 = w.copy(), plain = w.copy();
  w2.mutable_values<float>()[3] = 30.0f;
  plain.mutable_values<float>()[7] = 0.5f;
  ModelBuilder three;
  three.input("x", {{1, 1, 1, 1}});
  for (const auto& [name, weight] : {std::pair{"wb", w2}, std::pair{"wp", plain}, std::pair{"wa", w}})
    three.init(name, weight).node("Conv", {"x", name}, {std::string(name) + "_y"}, std::string(name) + "_conv");
  for (const char* y : {"wb_y", "wp_y", "wa_y"}) three.output(y, {{1, 2000, 1, 1}});
  IRGraph ir3(three.build());
  LogRecorder log3;
  _check_outlier_value(ir3);
  EXPECT_TRUE(
      log3.has("found outlier value, this may affect quantization accuracy\n"
               "                        const nameabs_mean    abs_std     outlier value"
               "\n                        wb      0.51        0.44        30.000      "
               "\n                        wa      0.50        0.00        -20.000     "));
}

TEST(MissingShapeReport, ThrowsNamingTheTensorsAndSavesTheGraph) {
  install_op_extension_hooks();
  TempDir dir("shape-");
  auto ir = chain({"Relu"});
  EXPECT_NO_THROW(_shape_missing_check(*ir, "3", false, dir.path()));
  onnx::ValueInfoProto bare;
  bare.set_name("nothing_known");
  *ir->graph().add_value_info() = bare;
  EXPECT_EQ(test_common::error_of([&] { _shape_missing_check(*ir, "3", false, dir.path()); }),
            "Tensors without shape: ['nothing_known']");
  EXPECT_TRUE(std::filesystem::exists(dir.file("check3_fuse_ops_missing_shape.onnx")));
}

// ---- transpose permutations across shape sets ------------------------------------------

// x -> Transpose(perm) -> y over the shape sets of x.
std::unique_ptr<IRGraph> tp_graph(const std::vector<int64_t>& perm, const std::vector<Shape>& sets) {
  auto m = ModelBuilder()
               .input("x", sets[0])
               .node("Transpose", {"x"}, {"y"}, "tp", {attr("perm", perm)})
               .output("y")
               .build();
  auto ir = std::make_unique<IRGraph>(m, IRGraphOptions{.dynamic_diff = DynamicDiff{}});
  DynamicShapes d;
  for (const Shape& s : sets) d["x"].push_back(DimList(s.begin(), s.end()));
  ir->update_dynamic_shapes(d);
  return ir;
}

std::vector<int64_t> perm_of(const IRGraph& ir, const onnx::NodeProto& n) {
  return std::get<std::vector<int64_t>>(ir.get_attr(n, "perm"));
}

// One later set's run: a copy of the set-0 node with its own permutation in that set.
onnx::NodeProto copy_with(const onnx::NodeProto& n, const std::vector<int64_t>& perm) {
  onnx::NodeProto c = n;
  c.clear_attribute();
  *c.add_attribute() = attr("perm", perm);
  return c;
}

// Set `set`'s nodes narrow the choices; each chosen permutation goes into the set-0 node and
// the set's own node at that position, as the rule engine writes them.
void narrow(PermChoices& choices, IRGraph& ir, int64_t set, onnx::NodeProto& set0,
            const std::vector<onnx::NodeProto*>& nodes) {
  ir.set_dynamic_idx(set);
  const std::vector<const onnx::NodeProto*> view(nodes.begin(), nodes.end());
  for (const auto& [j, perm] : choices.narrow(ir, rules::Patch(ir), view)) {
    ir.set_attr(set0, "perm", perm);
    ir.set_attr(*nodes[j], "perm", perm);
  }
}

// Each later set narrows the set-0 candidates ([1, 1, 1, 5] with perm [2, 1, 0, 3] gives six,
// its own first) to those its own shapes allow, and the first left is written into the set-0
// node and that set's node: set 1 leaves [1, 0, 2, 3] and [0, 1, 2, 3], set 2 only the second,
// so the set-0 node takes the first and then the second, while set 1's node keeps the first.
TEST(TransposeAcrossSets, EachSetNarrowsTheCandidatesOfSetZero) {
  auto ir = tp_graph({2, 1, 0, 3}, {{1, 1, 1, 5}, {1, 1, 4, 5}, {1, 6, 1, 5}});
  onnx::NodeProto& n = *ir->node().Mutable(0);
  PermChoices choices;
  ir->set_dynamic_idx(0);
  choices.start(*ir, rules::Patch(*ir), {&n});
  EXPECT_EQ(perm_of(*ir, n), (std::vector<int64_t>{2, 1, 0, 3}));  // the start writes nothing
  onnx::NodeProto one = copy_with(n, {0, 1, 2, 3});
  narrow(choices, *ir, 1, n, {&one});
  EXPECT_EQ(perm_of(*ir, n), (std::vector<int64_t>{1, 0, 2, 3}));
  EXPECT_EQ(perm_of(*ir, one), (std::vector<int64_t>{1, 0, 2, 3}));
  onnx::NodeProto two = copy_with(n, {0, 1, 2, 3});
  narrow(choices, *ir, 2, n, {&two});
  EXPECT_EQ(perm_of(*ir, n), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(perm_of(*ir, two), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(perm_of(*ir, one), (std::vector<int64_t>{1, 0, 2, 3}));
}

// A set-0 permutation that a later set does not allow gives way to the next set-0 candidate
// that it does; a set without a common candidate, a node out of place or of another name, and
// a start without a Transpose change nothing.
TEST(TransposeAcrossSets, TheNextValidCandidateAndTheCasesLeftAlone) {
  {
    auto ir = tp_graph({2, 1, 0, 3}, {{1, 3, 1, 5}, {1, 3, 6, 5}, {1, 3, 7, 5}});
    onnx::NodeProto& n = *ir->node().Mutable(0);
    PermChoices choices;
    ir->set_dynamic_idx(0);
    choices.start(*ir, rules::Patch(*ir), {&n});  // candidates [2, 1, 0, 3], [0, 1, 2, 3]
    for (int64_t set : {1, 2}) {
      onnx::NodeProto c = copy_with(n, {0, 1, 2, 3});
      narrow(choices, *ir, set, n, {&c});
      EXPECT_EQ(perm_of(*ir, n), (std::vector<int64_t>{0, 1, 2, 3})) << set;
      EXPECT_EQ(perm_of(*ir, c), (std::vector<int64_t>{0, 1, 2, 3})) << set;
    }
  }
  auto ir = tp_graph({2, 1, 0, 3}, {{1, 3, 1, 5}, {1, 3, 6, 5}, {1, 3, 6, 5}});
  onnx::NodeProto& n = *ir->node().Mutable(0);
  PermChoices choices;
  ir->set_dynamic_idx(0);
  choices.start(*ir, rules::Patch(*ir), {&n});
  onnx::NodeProto other = copy_with(n, {0, 2, 1, 3});  // no candidate in common
  narrow(choices, *ir, 1, n, {&other});
  onnx::NodeProto renamed = copy_with(n, {0, 1, 2, 3});
  renamed.set_name("tp_other");
  narrow(choices, *ir, 1, n, {&renamed});
  onnx::NodeProto shifted = copy_with(n, {0, 1, 2, 3});
  narrow(choices, *ir, 1, n, {});
  EXPECT_EQ(perm_of(*ir, n), (std::vector<int64_t>{2, 1, 0, 3}));
  EXPECT_EQ(perm_of(*ir, other), (std::vector<int64_t>{0, 2, 1, 3}));
  EXPECT_EQ(perm_of(*ir, renamed), (std::vector<int64_t>{0, 1, 2, 3}));
  // A start without a Transpose leaves no choice for later sets.
  ir->set_dynamic_idx(0);
  onnx::NodeProto relu;
  relu.set_op_type("Relu");
  choices.start(*ir, rules::Patch(*ir), {&relu});
  narrow(choices, *ir, 1, n, {&shifted});
  EXPECT_EQ(perm_of(*ir, n), (std::vector<int64_t>{2, 1, 0, 3}));
  EXPECT_EQ(perm_of(*ir, shifted), (std::vector<int64_t>{0, 1, 2, 3}));
}

// The candidates as the list they stand for: each set's permutations equivalent to its own,
// intersected with set 0's in set 0's order (its own first), the first left chosen; a set
// without a common one leaves the list as it was.
struct ListedChoices {
  std::vector<Perm> candidates;
  void start(const Perm& perm, const Shape& in) {
    candidates = get_equivalent_perm_for_tp(perm, in);
    candidates.erase(std::remove(candidates.begin(), candidates.end(), perm), candidates.end());
    candidates.insert(candidates.begin(), perm);
  }
  std::optional<Perm> narrow(const Perm& perm, const Shape& in) {
    const std::vector<Perm> mine = get_equivalent_perm_for_tp(perm, in);
    std::vector<Perm> kept;
    for (const Perm& p : candidates)
      if (std::find(mine.begin(), mine.end(), p) != mine.end()) kept.push_back(p);
    if (kept.empty()) return std::nullopt;
    candidates = kept;
    return kept.front();
  }
};

// Over random ranks up to 6, unit axes, later sets' own permutations (each equivalent to a
// random one in its set) and up to four sets, the choice is the listed candidates' choice.
TEST(TransposeAcrossSets, TheChoiceIsTheFirstOfTheListedCandidatesLeft) {
  std::mt19937 rng(7);
  const auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint32_t>(n)); };
  int64_t narrowed = 0, moved_off_own = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const int64_t rank = 1 + pick(6);
    const int64_t n_sets = 2 + pick(3);
    std::vector<Shape> sets(static_cast<size_t>(n_sets), Shape(static_cast<size_t>(rank)));
    for (Shape& s : sets)
      for (int64_t& d : s) d = pick(3) == 0 ? 2 + pick(3) : 1;
    const auto random_perm = [&] {
      Perm p(static_cast<size_t>(rank));
      std::iota(p.begin(), p.end(), 0);
      std::shuffle(p.begin(), p.end(), rng);
      return p;
    };
    const Perm perm0 = random_perm();
    SCOPED_TRACE(fmt::format("trial {}: perm {} sets {}", trial, perm0, sets));
    auto ir = tp_graph(perm0, sets);
    onnx::NodeProto& n = *ir->node().Mutable(0);
    PermChoices choices;
    ListedChoices listed;
    ir->set_dynamic_idx(0);
    choices.start(*ir, rules::Patch(*ir), {&n});
    listed.start(perm0, sets[0]);
    for (int64_t set = 1; set < n_sets; ++set) {
      // Half the time a permutation of set 0's kind, so that a common candidate is likely.
      Perm own = pick(2) ? random_perm() : perm_of(*ir, n);
      const std::vector<Perm> eq = get_equivalent_perm_for_tp(own, sets[static_cast<size_t>(set)]);
      own = eq[static_cast<size_t>(pick(static_cast<int64_t>(eq.size())))];
      const Perm before = perm_of(*ir, n);
      const std::optional<Perm> want = listed.narrow(own, sets[static_cast<size_t>(set)]);
      onnx::NodeProto c = copy_with(n, own);
      narrow(choices, *ir, set, n, {&c});
      EXPECT_EQ(perm_of(*ir, n), want.value_or(before)) << "set " << set;
      EXPECT_EQ(perm_of(*ir, c), want.value_or(own)) << "set " << set;
      narrowed += want.has_value();
      moved_off_own += want && *want != perm0;
    }
  }
  // The draw reaches both kinds of choice.
  EXPECT_GT(narrowed, 1000);
  EXPECT_GT(moved_off_own, 300);
}

// Twelve axes, nine of extent 1 (9! orderings in set 0): the choice is made from the axes
// alone. The later set fills axis 10, which set 0's own permutation sends to the front.
TEST(TransposeAcrossSets, ManyUnitAxes) {
  const Shape s0{1, 1, 3, 1, 1, 1, 2, 1, 1, 1, 1, 4}, s1{1, 1, 3, 1, 1, 1, 2, 1, 1, 1, 5, 4};
  const Perm own0{10, 9, 2, 8, 7, 5, 6, 4, 3, 1, 0, 11}, own1{9, 8, 2, 7, 5, 4, 6, 3, 1, 0, 10, 11};
  auto ir = tp_graph(own0, {s0, s1});
  onnx::NodeProto& n = *ir->node().Mutable(0);
  PermChoices choices;
  ir->set_dynamic_idx(0);
  choices.start(*ir, rules::Patch(*ir), {&n});
  onnx::NodeProto c = copy_with(n, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  narrow(choices, *ir, 1, n, {&c});
  // Set 0's candidates in order put the least free values last: 0 at entry 9, 1 at 8, ...
  EXPECT_EQ(perm_of(*ir, n), own1);
  EXPECT_EQ(perm_of(*ir, c), own1);
}

}  // namespace
}  // namespace vexa::test

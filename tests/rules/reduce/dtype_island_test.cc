// Float islands of one operator between two uxDtypeCasts: undone (bypass), or the second cast
// kept as a requantisation; the float16 op lists per target and for a trained graph; the
// records each tensor keeps.
#include "reduce_fixture.h"
#include "vexa/qmath/fp16_ops.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using namespace test;

// The quantisation layer's float16 lists, as the engine hands them to the rules.
const RuleQueries kFloat16 = {.float16_ops = get_want_need_fp16};

const std::string kKey = "remove_dtypecast_for_q_op";

onnx::NodeProto cast(const std::string& in, const std::string& out, const std::string& name, const char* i,
                     const char* o) {
  return make_node("uxDtypeCast", {in}, {out}, name, {attr("i_dtype", i), attr("o_dtype", o)});
}

// x -> Relu -> r -> c0 (i0 -> o0) -> m -> op -> q -> c1 (i1 -> o1) -> c -> Neg -> y; the op
// reads m, then `more`; `extra` nodes go in after it.
struct Island {
  Dims x = {1, 4};
  std::string op = "Relu";
  std::vector<std::string> more = {};
  std::vector<onnx::AttributeProto> attrs = {};
  const char *i0 = "int8", *o0 = "float16", *i1 = "float16", *o1 = "int8";
  std::vector<std::pair<std::string, Array>> consts = {};
  std::vector<onnx::NodeProto> extra = {};
  std::vector<std::string> outputs = {};
};
onnx::ModelProto island(const Island& s) {
  ModelBuilder b;
  b.input("x", s.x).node("Relu", {"x"}, {"r"}, "relu").node(cast("r", "m", "c0", s.i0, s.o0));
  for (const auto& [name, value] : s.consts) b.init(name, value);
  std::vector<std::string> in = {"m"};
  in.insert(in.end(), s.more.begin(), s.more.end());
  b.node(s.op, in, {"q"}, "op", s.attrs);
  for (const auto& n : s.extra) b.node(n);
  b.node(cast("q", "c", "c1", s.i1, s.o1)).node("Neg", {"c"}, {"y"}, "neg").output("y");
  for (const auto& o : s.outputs) b.output(o);
  return b.build();
}

RuleCase fires(std::string name, onnx::ModelProto model, int64_t casts_left, QuantTab tab = {},
               IRGraphOptions options = {}) {
  return {.name = std::move(name),
          .model = std::move(model),
          .op_counts = {{"uxDtypeCast", casts_left}},
          .fired = {kKey},
          .options = std::move(options),
          .quant_tab = std::move(tab),
          .atol = 0.0,
          .rtol = 0.0,
          .passes = std::vector<std::string>{kKey},
          .queries = kFloat16};
}
RuleCase stays(std::string name, onnx::ModelProto model, QuantTab tab = {}, IRGraphOptions options = {},
               std::string reason = {}) {
  return {.name = std::move(name),
          .model = std::move(model),
          .fires = false,
          .rows = {kKey},
          .reason = std::move(reason),
          .options = std::move(options),
          .quant_tab = std::move(tab),
          .passes = std::vector<std::string>{kKey},
          .queries = kFloat16};
}

IRGraphOptions on(NpuTarget target, bool qat = false) {
  IRGraphOptions o;
  o.settings.npu_target = target;
  o.settings.qat = qat;
  return o;
}

TEST(DtypeIslandRules, WhenTheIslandGoes) {
  const Array shape = int64s({4, 1});
  const onnx::NodeProto other_reader = make_node("Neg", {"m"}, {"side"}, "side");
  // A GRU of hidden size 2 over the [2, 1, 4] sequence: W [1, 6, 4] and R [1, 6, 2].
  const Island gru = {.x = {2, 1, 4},
                      .op = "GRU",
                      .more = {"W", "R"},
                      .attrs = {attr("hidden_size", 2)},
                      .consts = {{"W", Array(DType::float32, {1, 6, 4})}, {"R", Array(DType::float32, {1, 6, 2})}}};
  const QuantTab gru_weights = range_records({{"W", 1.0}, {"R", 1.0}});
  const RuleCase cases[] = {
      fires("a Relu between int8 and float16: both casts go", island({}), 0),
      fires("int16 to float32 and back", island({.i0 = "int16", .o0 = "float32", .i1 = "float32", .o1 = "int16"}), 0),
      fires("a second reader of the first cast keeps it", island({.extra = {other_reader}, .outputs = {"side"}}), 1),
      stays("back to int16", island({.o1 = "int16"})),
      stays("back from float32", island({.i1 = "float32"})),
      stays("from uint8", island({.i0 = "uint8", .o1 = "uint8"})),
      stays("to int16", island({.o0 = "int16", .i1 = "int16"})),
      stays("an op of two readers", island({.extra = {make_node("Neg", {"q"}, {"q2"}, "q2")}, .outputs = {"q2"}})),
      stays("an op writing a graph output too", island({.outputs = {"q"}}), {}, {}, "feeds a uxDtypeCast alone"),
      stays("an op of two outputs",
            [] {
              Island s{.op = "Split", .attrs = {attr("axis", 1)}};
              onnx::ModelProto m = island(s);
              m.mutable_graph()->mutable_node(2)->add_output("q_1");
              return m;
            }()),
      // The float16 op types: Softmax wants float16 but on w1 and in a trained graph; a GRU
      // needs it but on t3 and w1.
      stays("a Softmax", island({.op = "Softmax"}), {}, {}, "runs in float16"),
      fires("a Softmax on w1", island({.op = "Softmax"}), 0, {}, on(NpuTarget::w1)),
      fires("a Softmax in a trained graph", island({.op = "Softmax"}), 0, {}, on(NpuTarget::lite, true)),
      stays("a GRU", island(gru), gru_weights, {}, "runs in float16"),
      stays("a GRU in a trained graph", island(gru), gru_weights, on(NpuTarget::lite, true)),
      fires("a GRU on t3", island(gru), 0, gru_weights, on(NpuTarget::t3)),
      // The op's other quantised inputs need calibrated ranges.
      stays("an Add of an activation without a record",
            [] {
              Island s{.op = "Add", .more = {"x"}};
              return island(s);
            }()),
      stays("an Add of an activation with an empty range", island({.op = "Add", .more = {"x"}}),
            [] {
              QuantTab t;
              t.insert_or_assign("x", quant_record("x", {.min = Doubles{}, .max = Doubles{1.0}}));
              return t;
            }()),
      fires("an Add of a calibrated activation", island({.op = "Add", .more = {"x"}}), 0, range_records({{"x", 1.0}})),
      fires("a Reshape, its shape input unquantised, with no records",
            island({.op = "Reshape", .more = {"s"}, .consts = {{"s", shape}}}), 0),
      fires("a Mul reading the conversion twice", island({.op = "Mul", .more = {"m"}}), 0),
      // Ranges kept apart by the second cast.
      fires("a Reshape between equal ranges", island({.op = "Reshape", .more = {"s"}, .consts = {{"s", shape}}}), 0,
            range_records({{"r", 1.0}, {"c", 1.0}})),
      fires("a Reshape between other ranges: the second cast requantises",
            island({.op = "Reshape", .more = {"s"}, .consts = {{"s", shape}}}), 1,
            range_records({{"r", 1.0}, {"c", 2.0}})),
      fires(
          "the same with a second reader of the first cast",
          island(
              {.op = "Reshape", .more = {"s"}, .consts = {{"s", shape}}, .extra = {other_reader}, .outputs = {"side"}}),
          2, range_records({{"r", 1.0}, {"c", 2.0}})),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The first reader that feeds a uxDtypeCast alone is the island; the rule does not try others.
TEST(DtypeIslandRules, OnlyTheFirstCandidateIsTried) {
  ModelBuilder b;
  b.input("x", {1, 4}).node("Relu", {"x"}, {"r"}, "relu").node(cast("r", "m", "c0", "int8", "float16"));
  b.node("Softmax", {"m"}, {"a"}, "softmax").node(cast("a", "ac", "ca", "float16", "int8"));
  b.node("Relu", {"m"}, {"b"}, "relu2").node(cast("b", "bc", "cb", "float16", "int8"));
  b.output("ac").output("bc");
  expect_rule_declines(b.build(), rules::_p_remove_dtypecast_for_q_op, {"c0"},
                       {.reason = "Softmax 'softmax' runs in float16", .queries = kFloat16});
}

// The records: the bypass leaves the table alone; the requantising path gives the op's output
// a copy of the first cast's input record, named after it, and leaves that record as it was.
TEST(DtypeIslandRules, EachTensorKeepsItsOwnRecord) {
  const Array shape = int64s({4, 1});
  for (bool second_reader : {false, true}) {
    SCOPED_TRACE(second_reader ? "a second reader" : "one reader");
    Island s{.op = "Reshape", .more = {"s"}, .consts = {{"s", shape}}};
    if (second_reader) {
      s.extra = {make_node("Neg", {"m"}, {"side"}, "side")};
      s.outputs = {"side"};
    }
    IRGraph ir(island(s));
    QuantTab tab = range_records({{"r", 1.0}, {"c", 2.0}});
    ASSERT_TRUE(apply_rule(ir, rules::_p_remove_dtypecast_for_q_op, {"c0"}, tab, kFloat16));
    EXPECT_EQ(inputs_of(node_of(ir, "op")), (Names{"r", "s"}));
    EXPECT_EQ(node_of(ir, "op").output(0), "q");
    EXPECT_EQ(ir.get_attr_str(node_of(ir, "c1"), "i_dtype"), "int8");
    EXPECT_EQ(find_node(ir, "c0") != nullptr, second_reader);
    ASSERT_TRUE(tab.contains("q"));
    EXPECT_EQ(get_text(tab.at("q"), qkey::name), "q");
    EXPECT_EQ(get_text(tab.at("r"), qkey::name), "r");
    EXPECT_EQ(get_reals(tab.at("q"), qkey::max), Doubles{1.0});
    set_reals(tab.at("q"), qkey::max, {3.0});
    EXPECT_EQ(get_reals(tab.at("r"), qkey::max), Doubles{1.0});
    EXPECT_EQ(get_reals(tab.at("c"), qkey::max), Doubles{2.0});
  }
  // Bypass: the op writes the second cast's output; the records stay as they were.
  IRGraph ir(island({}));
  QuantTab tab = range_records({{"r", 1.0}, {"c", 1.0}});
  const QuantTab before = tab;
  ASSERT_TRUE(apply_rule(ir, rules::_p_remove_dtypecast_for_q_op, {"c0"}, tab, kFloat16));
  EXPECT_EQ(op_types(ir), (Names{"Relu", "Relu", "Neg"}));
  EXPECT_EQ(inputs_of(node_of(ir, "op")), Names{"r"});
  EXPECT_EQ(node_of(ir, "op").output(0), "c");
  EXPECT_TRUE(tab == before);
}

// Without the engine's float16 lists the rule leaves every island.
TEST(DtypeIslandRules, NoListsNoRemoval) {
  expect_rule_declines(island({}), rules::_p_remove_dtypecast_for_q_op, {"c0"},
                       {.reason = "the float16 op types are not known here"});
}

}  // namespace
}  // namespace vexa

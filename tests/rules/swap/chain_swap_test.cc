// Transpose/Reshape chains reordered: both pair orders with their direction inputs row by
// row and their worked values, the 1x1 Conv on a batch of vectors and the uxMatMul chain,
// shared shape constants and a chain run to its fixed point.
#include "../../common/log_recorder.h"
#include "swap_fixture.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {
namespace {

using namespace test;
using rules::known_dims;

// One node of a chain from x: a Transpose (perm; empty: no perm attribute), a Reshape (its
// target shape) or another op type without attributes.
struct Link {
  std::string op;
  std::string name;
  // What the list means depends on op: axes for a Transpose, dims for a Reshape. chain_model does
  // not read it for another op type.
  Ints v = {};
};
// The pair under test goes by the names "tp" and "rs", which expect_pair and the decline checks
// look up; neighbours in the chain need other names, such as tp0 or rs2.
Link T(std::string name, Ints perm) { return {"Transpose", std::move(name), std::move(perm)}; }
Link R(std::string name, Ints shape) { return {"Reshape", std::move(name), std::move(shape)}; }

// x -> links... -> Relu -> y (`tail` false: no Relu, the last link writes y); with `up` a
// fan-out in front (x -> Sigmoid, read by a side Relu as well) marks the chain's layout
// nodes to move towards the inputs.
onnx::ModelProto chain_model(const Shape& x, const std::vector<Link>& links, bool up = false, bool tail = true) {
  const Elem elem = kF;
  Chain c(x, elem);
  // The Sigmoid's output gets two readers, the first link and the side Relu that writes y2. This
  // fan-out is what gives the layout nodes behind it their mark, so dropping the side Relu would
  // turn a marked case into an unmarked one.
  if (up) {
    c.op("Sigmoid").named("pre");
    c.side("Relu", "y2");
  }
  for (const Link& l : links) {
    if (l.op == "Transpose") {
      std::vector<onnx::AttributeProto> attrs;
      // An empty list leaves the attribute out instead of writing an empty perm. ONNX then
      // reverses the axes, so {1, 3, 4, 5} becomes {5, 4, 3, 1}.
      if (!l.v.empty()) attrs.push_back(attr("perm", l.v));
      c.op("Transpose", {}, attrs).named(l.name);
    } else if (l.op == "Reshape") {
      // The constant takes its name from the Reshape, so two Reshapes in a chain (rs0 and rs) read
      // separate shape constants, rs0_shape and rs_shape.
      c.op("Reshape", {cst(l.name + "_shape", i64(l.v))}).named(l.name);
    } else {
      c.op(l.op).named(l.name);
    }
  }
  // The Relu keeps the last layout node away from the graph output y. The pair rules refuse a pair
  // whose second node writes a graph output, so without this tail a case would decline for that
  // reason and not for the one it is about.
  if (tail) c.op("Relu").named("end");
  return c.build("y", std::nullopt, elem);
}

// The Reshape `rs` reads a four- (or n-) entry int64 shape `shape`, the Transpose `tp` has
// `perm`, and the data meets them in the order given by `rs_first`.
void expect_pair(const IRGraph& ir, bool rs_first, const Ints& shape, const Ints& perm) {
  // Both nodes are looked up by name in the rewritten graph, so a rule has to carry the names "rs"
  // and "tp" over to the pair it lays out anew.
  const onnx::NodeProto& rs = node_of(ir, "rs");
  const onnx::NodeProto& tp = node_of(ir, "tp");
  const Array s = *ir.get_const(rs.input(1));
  EXPECT_EQ(s.dtype(), DType::int64);
  EXPECT_EQ(s.to_vector<int64_t>(), shape) << "the new Reshape's shape";
  EXPECT_EQ(ir.get_attr_ints(tp, "perm"), perm) << "the new Transpose's perm";
  if (rs_first)
    EXPECT_EQ(tp.input(0), rs.output(0)) << "the Reshape feeds the Transpose";
  else
    EXPECT_EQ(rs.input(0), tp.output(0)) << "the Transpose feeds the Reshape";
  // The first node of the new pair writes a tensor whose value differs from the old one in
  // between, so it has to carry a new name, marked by the suffix "_sw".
  EXPECT_TRUE((rs_first ? rs.output(0) : tp.output(0)).ends_with("_sw"));
}

// A case of one row: fires with the pair laid out anew (`shape`, `perm`), or declines with
// `reason`. Only the row under test runs, so that the reverse row leaves the result alone.
struct PairCase {
  std::string name;
  onnx::ModelProto model;
  // Both stay empty in a declining row, where no check is installed. In a firing row they are the
  // new nodes' values, not those of the model.
  Ints shape = {}, perm = {};
  std::string reason = {};  // not empty: must not fire
};
void run_pair_cases(const std::vector<PairCase>& cases, const std::string& row, bool rs_first) {
  std::vector<RuleCase> rule_cases;
  for (const PairCase& pc : cases) {
    // Transpose and Reshape only move elements, so the outputs before and after the swap must
    // agree exactly; hence both tolerances are zero.
    RuleCase c{.name = pc.name, .model = pc.model, .rows = {row}, .atol = 0.0, .rtol = 0.0, .passes = {{row}}};
    if (!pc.reason.empty()) {
      c.fires = false;
      c.reason = pc.reason;
    } else {
      c.fired = {row};
      // The captures are copies, because the check runs inside run_rule_cases, after the loop
      // variable pc is gone.
      c.check = [=](const IRGraph& ir) { expect_pair(ir, rs_first, pc.shape, pc.perm); };
    }
    rule_cases.push_back(std::move(c));
  }
  run_rule_cases(rule_cases, rules::swap_rules());
}

// ---- Transpose then Reshape -------------------------------------------------------------

TEST(SwapChain, TransposeReshapeOutcomes) {
  // This perm takes {2, 3, 4, 5} to {2, 4, 5, 3}, and the target {2, 20, 3, 1} then merges 4 and
  // 5. These are neighbours in the input too, so a Reshape can merge them first: {2, 3, 1, 20},
  // from which perm {0, 3, 1, 2} gives {2, 20, 3, 1} again. Four rows use this pair, so that the
  // mark and the neighbours alone decide the outcome.
  const Ints p0231 = {0, 2, 3, 1};
  // Two rows have groups that cannot be merged before the Transpose. In {1, 1, 40, 3} the 40 is 2
  // * 4 * 5, from input axes 0, 2 and 3 with axis 1 left out between them; in {2, 4, 15, 1} the 15
  // is 5 * 3, from axes 3 and 1, the wrong way round.
  const std::string row = "swap_transpose_reshape";
  // The outcome table row by row (A: a Transpose feeds the Transpose or the Reshape touches
  // another Reshape; F: the move brings two Reshapes or two Transposes together; N: the new
  // Reshape is a bypass). A bypass matched Reshape always makes the new one a bypass, so the
  // row "bypass before, not after" has no model.
  run_pair_cases(
      {
          {"A: a Transpose feeds the Transpose",
           chain_model({1, 5, 4, 3}, {T("tp0", {0, 3, 2, 1}), T("tp", p0231), R("rs", {4, 5, 3, 1})}),
           {},
           {},
           "a Transpose feeds the Transpose"},
          {"A: the Reshape feeds a Reshape",
           chain_model({1, 3, 4, 5}, {T("tp", p0231), R("rs", {4, 5, 3, 1}), R("rs2", {20, 3})}),
           {},
           {},
           "touches another Reshape"},
          {"bypass before, marked up: declines though a Reshape feeds the Transpose",
           chain_model({60}, {R("rs0", {1, 3, 4, 5}), T("tp", p0231), R("rs", {4, 5, 3, 1})}, true),
           {},
           {},
           "is marked to move towards the inputs, so moving it down would go against its mark"},
          {"steps 5-7: a group from input axes apart",
           chain_model({2, 3, 4, 5}, {T("tp", p0231), R("rs", {1, 1, 40, 3})}),
           {},
           {},
           "input axes apart or out of order"},
          {"steps 5-7: a group from input axes out of order",
           chain_model({2, 3, 4, 5}, {T("tp", p0231), R("rs", {2, 4, 15, 1})}),
           {},
           {},
           "input axes apart or out of order"},
          {"F: a Reshape feeds the Transpose, marked up, no bypass",
           chain_model({120}, {R("rs0", {2, 3, 4, 5}), T("tp", p0231), R("rs", {2, 20, 3, 1})}, true),
           {2, 3, 1, 20},
           {0, 3, 1, 2}},
          {"F: the Reshape feeds a Transpose, marked up, no bypass",
           chain_model({2, 3, 4, 5}, {T("tp", p0231), R("rs", {2, 20, 3, 1}), T("tp2", {1, 0, 2, 3})}, true),
           {2, 3, 1, 20},
           {0, 3, 1, 2}},
          {"N: the new Reshape is a bypass",
           chain_model({1, 3, 4, 5}, {T("tp", p0231), R("rs", {4, 5, 3, 1})}),
           {3, 4, 1, 5},
           {1, 3, 0, 2}},
          {"no bypass, not marked: fires",
           chain_model({2, 3, 4, 5}, {T("tp", p0231), R("rs", {2, 20, 3, 1})}),
           {2, 3, 1, 20},
           {0, 3, 1, 2}},
          {"no bypass, marked up: declines",
           chain_model({2, 3, 4, 5}, {T("tp", p0231), R("rs", {2, 20, 3, 1})}, true),
           {},
           {},
           "against its marked direction"},
      },
      row, true);
}

TEST(SwapChain, TransposeReshapeValuesAndGuards) {
  // For an input {1, 3, 4, 5} this perm gives {1, 4, 5, 3}. With the target {1, 20, 3, 1} the new
  // Reshape makes {3, 20, 1, 1}, and perm {3, 1, 0, 2} then puts a unit axis back in front.
  const Ints p0231 = {0, 2, 3, 1};
  const std::string row = "swap_transpose_reshape";
  // In the row without a perm, {1, 3, 4, 5} is reversed to {5, 4, 3, 1} and reshaped to {1, 5, 4,
  // 3}. The new Reshape gives {3, 4, 1, 5} and the new Transpose {2, 3, 1, 0} leads to the same
  // {1, 5, 4, 3}. The first row ends in a Transpose that exchanges nothing but unit axes, which
  // still counts as a swap.
  run_pair_cases(
      {
          {"two unit axes exchanged",
           chain_model({2, 3, 4, 1}, {T("tp", {3, 0, 1, 2}), R("rs", {6, 4, 1, 1})}),
           {6, 4, 1, 1},
           {0, 1, 3, 2}},
          {"a leading unit axis",
           chain_model({1, 3, 4, 5}, {T("tp", p0231), R("rs", {1, 20, 3, 1})}),
           {3, 20, 1, 1},
           {3, 1, 0, 2}},
          {"no perm attribute: the axes reversed",
           chain_model({1, 3, 4, 5}, {T("tp", {}), R("rs", {1, 5, 4, 3})}),
           {3, 4, 1, 5},
           {2, 3, 1, 0}},
          {"3-D input",
           chain_model({3, 4, 5}, {T("tp", {0, 2, 1}), R("rs", {3, 5, 4, 1})}),
           {},
           {},
           "not 4-D on every side"},
          {"5-D output",
           chain_model({1, 3, 4, 5}, {T("tp", p0231), R("rs", {1, 4, 5, 3, 1})}),
           {},
           {},
           "not 4-D on every side"},
          {"identity perm",
           chain_model({1, 3, 4, 5}, {T("tp", {0, 1, 2, 3}), R("rs", {3, 4, 5, 1})}),
           {},
           {},
           "keeps the axes in order"},
          {"every entry 1",
           chain_model({1, 1, 1, 1}, {T("tp", {0, 2, 3, 1}), R("rs", {1, 1, 1, 1})}),
           {},
           {},
           "one element"},
      },
      row, true);

  // Graph outputs, a second reader and unknown shapes: the walk offers no such match, the
  // rule refuses it when called.
  expect_rule_declines(chain_model({1, 3, 4, 5}, {T("tp", p0231), R("rs", {4, 5, 3, 1})}, false, false),
                       rules::_p_swap_transpose_reshape, {"tp", "rs"}, {.reason = "graph output"});
  {
    // The side Relu reads the Transpose's output as well. That tensor would no longer exist once
    // the Reshape ran first, so the rule has to refuse, and its reason names the tensor.
    Chain c({1, 3, 4, 5});
    c.op("Transpose", {}, {attr("perm", p0231)}).named("tp").side("Relu");
    c.op("Reshape", {cst("s", i64({4, 5, 3, 1}))}).named("rs").op("Relu");
    expect_rule_declines(c.build(), rules::_p_swap_transpose_reshape, {"tp", "rs"}, {.reason = "'t0'"});
  }
  {
    // Here the tensor between the pair is itself a graph output. Callers would lose it in the swap
    // just as a second reader would.
    Chain c({1, 3, 4, 5});
    c.op("Transpose", {}, {attr("perm", p0231)}).named("tp").output_here();
    c.op("Reshape", {cst("s", i64({4, 5, 3, 1}))}).named("rs").op("Relu");
    expect_rule_declines(c.build(), rules::_p_swap_transpose_reshape, {"tp", "rs"}, {.reason = "'t0'"});
  }
  {
    // With the symbolic batch N the Transpose gives {N, 4, 5, 3}, so the entry -1 of the target
    // stands for N * 4. No number is known for it, and the axes cannot be put into groups by size.
    Chain c({"N", 3, 4, 5});
    c.op("Transpose", {}, {attr("perm", p0231)}).named("tp");
    c.op("Reshape", {cst("s", i64({-1, 5, 3, 1}))}).named("rs").op("Relu");
    expect_rule_declines(c.build(), rules::_p_swap_transpose_reshape, {"tp", "rs"}, {.reason = "unknown"});
  }
}

// ---- Reshape then Transpose -------------------------------------------------------------

TEST(SwapChain, ReshapeTransposeOutcomesAndValues) {
  // The direction runs opposite to the other row: a pair without a bypass or a helpful neighbour
  // fires when marked up and declines when not. The pair used for this takes {6, 5} to {2, 3, 5}
  // and with perm {2, 0, 1} to {5, 2, 3}; swapped, perm {1, 0} gives {5, 6} and the Reshape splits
  // the 6 into {5, 2, 3}.
  const std::string row = "swap_reshape_transpose_v2";
  // The new Transpose moves whole input axes, so the output axes split from one input axis must
  // stay together and in order. Perm {0, 2, 1} on {2, 3, 5} gives {2, 5, 3}, with the 5 inside the
  // group 2 * 3, and perm {0, 2, 1, 3} on {1, 2, 3, 16} turns the group into 3, 2. Both must
  // decline. A unit axis of the Reshape output may land anywhere, as the new Reshape can put a 1
  // where it is needed.
  run_pair_cases(
      {
          {"A: a Reshape feeds the Reshape",
           chain_model({30}, {R("rs0", {6, 5}), R("rs", {2, 3, 5}), T("tp", {2, 0, 1})}),
           {},
           {},
           "a Reshape feeds the Reshape"},
          {"A: the Transpose feeds a Transpose",
           chain_model({6, 5}, {R("rs", {2, 3, 5}), T("tp", {2, 0, 1}), T("tp2", {1, 0, 2})}, true),
           {},
           {},
           "the Transpose feeds a Transpose"},
          {"bypass before, not marked: declines though a Transpose feeds the Reshape",
           chain_model({4, 3}, {T("tp0", {1, 0}), R("rs", {3, 1, 4}), T("tp", {2, 0, 1})}),
           {},
           {},
           "is not marked to move towards the inputs, so moving it up would go against its mark"},
          {"bypass before, marked up: the new Reshape is a bypass",
           chain_model({3, 4}, {R("rs", {3, 1, 4}), T("tp", {2, 0, 1})}, true),
           {4, 3, 1},
           {1, 0}},
          {"F: a Transpose feeds the Reshape, not marked, no bypass",
           chain_model({5, 6}, {T("tp0", {1, 0}), R("rs", {2, 3, 5}), T("tp", {2, 0, 1})}),
           {5, 2, 3},
           {1, 0}},
          {"F: the Transpose feeds a Reshape, not marked, no bypass",
           chain_model({6, 5}, {R("rs", {2, 3, 5}), T("tp", {2, 0, 1}), R("rs2", {5, 6})}),
           {5, 2, 3},
           {1, 0}},
          {"no bypass, marked up: fires",
           chain_model({6, 5}, {R("rs", {2, 3, 5}), T("tp", {2, 0, 1})}, true),
           {5, 2, 3},
           {1, 0}},
          {"no bypass, not marked: declines",
           chain_model({6, 5}, {R("rs", {2, 3, 5}), T("tp", {2, 0, 1})}),
           {},
           {},
           "against its marked direction"},
          {"groups of two axes",
           chain_model({2, 3, 4, 5}, {R("rs", {6, 20, 1, 1}), T("tp", {1, 0, 2, 3})}, true),
           {20, 6, 1, 1},
           {2, 3, 0, 1}},
          {"a unit axis of the Reshape output takes no part",
           chain_model({6, 4, 5, 7}, {R("rs", {1, 2, 3, 4, 5, 7}), T("tp", {5, 1, 2, 0, 3, 4})}, true),
           {7, 2, 3, 1, 4, 5},
           {3, 0, 1, 2}},
          {"a unit input axis travels with its group",
           chain_model({1, 6, 5}, {R("rs", {2, 3, 5}), T("tp", {2, 0, 1})}, true),
           {5, 2, 3},
           {2, 0, 1}},
          {"a group reversed",
           chain_model({1, 6, 4, 4}, {R("rs", {1, 2, 3, 16}), T("tp", {0, 2, 1, 3})}, true),
           {},
           {},
           "reorders the axes of a group"},
          {"a group split by another axis",
           chain_model({6, 5}, {R("rs", {2, 3, 5}), T("tp", {0, 2, 1})}, true),
           {},
           {},
           "splits a group"},
          {"a 4-D Transpose onto a 3-D input",
           chain_model({6, 4, 5}, {R("rs", {2, 3, 4, 5}), T("tp", {0, 1, 3, 2})}, true),
           {},
           {},
           "another rank"},
          {"identity perm",
           chain_model({6, 5}, {R("rs", {2, 3, 5}), T("tp", {0, 1, 2})}, true),
           {},
           {},
           "keeps the axes in order"},
      },
      row, false);
  // Without the tail Relu the Transpose writes y itself. The rule is called directly on the two
  // named nodes here, so the refusal has to come from its own test.
  expect_rule_declines(chain_model({6, 5}, {R("rs", {2, 3, 5}), T("tp", {2, 0, 1})}, true, false),
                       rules::_p_swap_reshape_transpose, {"rs", "tp"}, {.reason = "graph output"});
}

// ---- shared constants, the fixed point ----------------------------------------------------

TEST(SwapChain, SharedShapeConstantGetsTwoNewOnes) {
  // Two Transpose -> Reshape pairs reading one shape constant: each gets a constant of its own.
  ModelBuilder b;
  // Both inputs have the same shape and both Reshapes read "s", so the two rewrites compute equal
  // targets. That makes it visible whether the rule writes to the shared constant.
  b.input("x", {1, 3, 4, 5}).input("x2", {1, 3, 4, 5}).init("s", i64({4, 5, 3, 1}));
  b.node("Transpose", {"x"}, {"t1"}, "tp1", {attr("perm", Ints{0, 2, 3, 1})})
      .node("Reshape", {"t1", "s"}, {"r1"}, "rs1")
      .node("Relu", {"r1"}, {"y1"}, "relu1")
      .node("Transpose", {"x2"}, {"t2"}, "tp2", {attr("perm", Ints{0, 2, 3, 1})})
      .node("Reshape", {"t2", "s"}, {"r2"}, "rs2")
      .node("Relu", {"r2"}, {"y2"}, "relu2")
      .output("y1")
      .output("y2");
  // The row stands twice in the fired list, once for each pair.
  const RuleCase c{.name = "shared shape",
                   .model = b.build(),
                   .fired = {"swap_transpose_reshape", "swap_transpose_reshape"},
                   .atol = 0.0,
                   .rtol = 0.0,
                   .passes = {{"swap_transpose_reshape"}},
                   .check = [](const IRGraph& ir) {
                     const std::string s1 = node_of(ir, "rs1").input(1), s2 = node_of(ir, "rs2").input(1);
                     EXPECT_NE(s1, s2);
                     // The new target must not be stored under "s". The first rewrite would then
                     // change the target of the second pair, which still reads {4, 5, 3, 1} at
                     // that time.
                     EXPECT_NE(s1, "s");
                     EXPECT_EQ(ir.get_const(s1)->to_vector<int64_t>(), (Ints{3, 4, 1, 5}));
                     EXPECT_EQ(ir.get_const(s2)->to_vector<int64_t>(), (Ints{3, 4, 1, 5}));
                   }};
  run_rule_cases({&c, 1}, rules::swap_rules());
}

TEST(SwapChain, ChainRunsToItsFixedPoint) {
  // Transpose -> Reshape -> Transpose through the whole table: the layout nodes settle
  // without the loop guard's message, the outputs unchanged.
  LogRecorder log;
  // The shapes run {2, 3, 4, 5}, {2, 4, 5, 3}, {2, 20, 3, 1}, {2, 3, 20, 1}, so the two Transposes
  // undo each other on the non-unit axes. No passes entry limits the run, unlike in the pair
  // cases, so the rows for both directions can act on these nodes, and a disagreement between them
  // would show as a loop.
  const RuleCase c{
      .name = "Transpose-Reshape-Transpose",
      .model = chain_model({2, 3, 4, 5}, {T("tp", {0, 2, 3, 1}), R("rs", {2, 20, 3, 1}), T("tp2", {0, 2, 1, 3})}),
      .rows = {"swap_transpose_reshape"},
      .atol = 0.0,
      .rtol = 0.0};
  run_rule_cases({&c, 1}, rules::swap_rules());
  // The recorder is created before the run, so it holds what the passes logged; a failure prints
  // the recorded lines.
  EXPECT_FALSE(log.has("infinite loop")) << ::testing::PrintToString(log.lines());
}

// ---- Conv, Reshape, Transpose ------------------------------------------------------------

struct ConvChain {
  // The data is [batch, channels in, 1, 1] and the weight [channels out, channels in / group,
  // height, width], so w[0] is the channel count that the Reshape splits.
  Shape x;
  Shape w;
  Ints target, perm;
  std::vector<onnx::AttributeProto> attrs = {};
  bool bias = false;
  std::string tail = {};  // not empty: a node of this type after the Transpose writes y
};
onnx::ModelProto conv_chain(const ConvChain& k, Elem elem = kF) {
  // Conv wants its data, weight and bias in one element type, so the constants are cast to the
  // type of the graph input.
  const DType dt = dtype_from_onnx(elem.code);
  Chain c(k.x, elem);
  std::vector<In> in = {cst("w", random_array(k.w, 3).astype(dt))};
  // The bias has one entry for each output channel, hence the length w[0].
  if (k.bias) in.push_back(cst("bias", random_array({k.w[0]}, 4).astype(dt)));
  c.op("Conv", in, k.attrs).named("conv");
  c.op("Reshape", {cst("rs_shape", i64(k.target))}).named("rs");
  c.op("Transpose", {}, {attr("perm", k.perm)}).named("tp");
  // With an empty tail the Transpose writes y. This row accepts that, unlike the pair rows, and
  // its new Reshape has to take over the output name.
  if (!k.tail.empty()) c.op(k.tail).named("end");
  return c.build("y", std::nullopt, elem);
}

TEST(SwapChain, ConvReshapeTranspose) {
  const std::string row = "swap_conv_reshape_transpose";
  // The worked example: the Conv gives {6, 32, 1, 1}, the Reshape {6, 4, 8, 1} and this perm {4,
  // 8, 1, 6}. After the rewrite the Transpose gives {1, 16, 1, 6}, the Conv {1, 32, 1, 6}, and one
  // Reshape splits the 32 into {4, 8, 1, 6}.
  const Ints p1230 = {1, 2, 3, 0};
  struct Case {
    std::string name;
    ConvChain k;
    std::string reason = {};  // not empty: must not fire
  };
  // The rewrite lays the batch along the width, so a stride of 2 would skip samples and a 3x3
  // kernel would mix neighbouring ones. Perm {2, 1, 3, 0} gives {8, 4, 1, 6}, with the channel
  // groups exchanged, which no Reshape of {1, 32, 1, 6} can do. In the last row the result is {2,
  // 2, 1, 2}: the first two sizes multiply to the 4 channels and the last equals the batch, so
  // sizes alone would let it through and the perm itself has to be tested.
  const std::vector<Case> cases = {
      {"the worked example", {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 4, 8, 1}, p1230}},
      {"a grouped 1x1 Conv with bias", {{6, 16, 1, 1}, {32, 4, 1, 1}, {6, 4, 8, 1}, p1230, {attr("group", 4)}, true}},
      {"the channels kept whole", {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 1, 32, 1}, p1230}},
      {"the first two axes exchanged", {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 32, 1, 1}, {3, 1, 2, 0}}, "exchanges"},
      {"the channel groups exchanged", {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 4, 8, 1}, {2, 1, 3, 0}}, "exchanges"},
      {"a batch of one", {{1, 16, 1, 1}, {32, 16, 1, 1}, {1, 4, 8, 1}, p1230}, "batch of vectors"},
      {"not a vector", {{6, 16, 2, 1}, {32, 16, 1, 1}, {6, 4, 8, 2}, p1230}, "batch of vectors"},
      {"axis 2 of the result not 1", {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 4, 8, 1}, {1, 2, 0, 3}}, "unit axis 2"},
      {"strides 2", {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 4, 8, 1}, p1230, {attr("strides", Ints{2, 2})}}, "1x1"},
      {"dilations 2", {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 4, 8, 1}, p1230, {attr("dilations", Ints{2, 2})}}, "1x1"},
      {"a 3x3 kernel", {{6, 16, 1, 1}, {32, 16, 3, 3}, {6, 4, 8, 1}, p1230, {attr("pads", Ints{1, 1, 1, 1})}}, "1x1"},
      {"the batch split", {{6, 16, 1, 1}, {32, 16, 1, 1}, {2, 3, 32, 1}, {2, 0, 3, 1}}, "splits the batch"},
      {"the first two axes not the channels",
       {{6, 16, 1, 1}, {32, 16, 1, 1}, {6, 4, 8, 1}, {0, 1, 3, 2}},
       "do not hold the 32 channels"},
      // Every other test passes, yet the batch would land in axis 2 and the channels move.
      {"the batch axis not moved last",
       {{2, 3, 1, 1}, {4, 3, 1, 1}, {2, 2, 2, 1}, {0, 1, 3, 2}},
       "does not move the batch axis 0 last"},
  };
  std::vector<RuleCase> rule_cases;
  for (const Case& k : cases) {
    // No tolerances are set here, unlike in the pair cases: the Conv does arithmetic on another
    // layout, and its sums need not agree to the last bit.
    RuleCase c{.name = k.name, .model = conv_chain(k.k), .rows = {row}, .passes = {{row}}};
    if (!k.reason.empty()) {
      c.fires = false;
      c.reason = k.reason;
    } else {
      c.fired = {row};
      c.op_counts = {{"Transpose", 1}, {"Conv", 1}, {"Reshape", 1}};
      // The inner k is a copy of the ConvChain alone, since the check runs after the loop over the
      // cases has ended.
      c.check = [k = k.k](const IRGraph& ir) {
        const onnx::NodeProto& conv = node_of(ir, "conv");
        const onnx::NodeProto& tp = only(ir, "Transpose");
        const onnx::NodeProto& rs = only(ir, "Reshape");
        // This perm exchanges axis 0 and axis 3, which takes {6, 16, 1, 1} to {1, 16, 1, 6}. It is
        // the same for every firing case, because the target matters to the new Reshape only.
        EXPECT_EQ(ir.get_attr_ints(tp, "perm"), (Ints{3, 1, 2, 0}));
        EXPECT_EQ(conv.input(0), tp.output(0));
        EXPECT_EQ(rs.input(0), conv.output(0));
        EXPECT_TRUE(conv.output(0).ends_with("_sw"));
        EXPECT_EQ(rs.output(0), "y");
        // For the worked example this is {1, 32, 1, 6}. The recorded shape has to follow the new
        // layout, or later rules would work from the old {6, 32, 1, 1}.
        EXPECT_EQ(known_dims(ir, conv.output(0)), (Shape{1, k.w[0], 1, k.x[0]}));
        // The short test holds because the one firing case with attributes has group 4. A new
        // firing case with other attributes needs its own expected value here.
        EXPECT_EQ(ir.get_attr_int(conv, "group"), k.attrs.empty() ? 1 : 4);
      };
    }
    rule_cases.push_back(std::move(c));
  }
  run_rule_cases(rule_cases, rules::swap_rules());

  // A second reader of the Conv's output: the rule refuses when called.
  ModelBuilder b;
  // The side Relu expects "c" as {6, 32, 1, 1}, while the rewritten Conv would write {1, 32, 1,
  // 6}.
  b.input("x", {6, 16, 1, 1}).init("w", random_array({32, 16, 1, 1}, 3)).init("s", i64({6, 4, 8, 1}));
  b.node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Relu", {"c"}, {"y2"}, "side")
      .node("Reshape", {"c", "s"}, {"r"}, "rs")
      .node("Transpose", {"r"}, {"y"}, "tp", {attr("perm", Ints{1, 2, 3, 0})})
      .output("y")
      .output("y2");
  expect_rule_declines(b.build(), rules::_p_swap_conv_reshape_transpose, {"conv", "rs", "tp"}, {.reason = "'c'"});
}

TEST(SwapChain, ConvReshapeTransposeSettlesWithTheTransposeSwaps) {
  // The whole table: the Transpose that lays the batch along the width stays in front of the
  // Conv, where swap_transpose_conv would take it back behind and swap_transpose_reshape
  // rebuild the chain, again and again.
  LogRecorder log;
  // The Abs tail keeps the layout nodes away from the graph output. Without it the pair rows could
  // decline for writing a graph output, and the case would not show that the rows agree with each
  // other.
  const RuleCase c{
      .name = "Conv-Reshape-Transpose, every row",
      .model = conv_chain(
          {.x = {6, 16, 1, 1}, .w = {32, 16, 1, 1}, .target = {6, 4, 8, 1}, .perm = {1, 2, 3, 0}, .tail = "Abs"}),
      .op_counts = {{"Transpose", 1}, {"Conv", 1}, {"Reshape", 1}},
      .fired = {"swap_conv_reshape_transpose"},
      .check = [](const IRGraph& ir) {
        EXPECT_EQ(node_of(ir, "conv").input(0), only(ir, "Transpose").output(0));
        // The batch of 6 lies along the width at the Conv's input, so the Transpose is still the
        // new one in front and has not been taken back.
        EXPECT_EQ(known_dims(ir, node_of(ir, "conv").input(0)), (Shape{1, 16, 1, 6}));
      }};
  run_rule_cases({&c, 1}, rules::swap_rules());
  EXPECT_FALSE(log.has("infinite loop")) << ::testing::PrintToString(log.lines());
}

// ---- uxMatMul, Transpose, Reshape --------------------------------------------------------

// uxMatMul(A [b, k, 1, n], B [b, k, 1, m]) -> Transpose(perm) -> Reshape(target); A the
// graph input, B a constant (or a second input), an optional constant C.
struct MatMulChain {
  // Both operands share the batch b and the summed axis k; the product is [b, n, 1, m]. For {1, 5,
  // 1, 64} and {1, 5, 1, 49} it is {1, 64, 1, 49}.
  Shape a, b;
  Ints perm, target;
  std::optional<Shape> c = {};
  bool b_input = false;
  // With this set B becomes the graph input whatever b_input says, so that the model keeps one
  // computed operand.
  bool a_const = false;
};
onnx::ModelProto matmul_chain(const MatMulChain& k, Elem elem = kF) {
  const DType dt = dtype_from_onnx(elem.code);
  ModelBuilder mb;
  if (k.a_const)
    mb.init("A", random_array(k.a, 11).astype(dt)).input("B", k.b, elem);
  else
    mb.input("A", k.a, elem);
  if (!k.a_const) {
    if (k.b_input)
      mb.input("B", k.b, elem);
    else
      mb.init("B", random_array(k.b, 12).astype(dt));
  }
  std::vector<std::string> in = {"A", "B"};
  if (k.c) {
    mb.init("C", random_array(*k.c, 13).astype(dt));
    in.push_back("C");
  }
  mb.init("shape", i64(k.target));
  mb.node("uxMatMul", in, {"p"}, "mm", {attr("c_type", "add")})
      .node("Transpose", {"p"}, {"t"}, "tp", {attr("perm", k.perm)})
      .node("Reshape", {"t", "shape"}, {"y"}, "rs")
      .output("y", std::nullopt, elem);
  return mb.build();
}

TEST(SwapChain, MatMulTransposeReshape) {
  // uxMatMul is an extension op and not part of standard ONNX, so the hooks are installed before
  // the first model with it is built and run.
  install_op_extension_hooks();
  const std::string row = "swap_uxmatmul_transpose_reshape";
  struct Case {
    std::string name;
    MatMulChain k;
    Ints perm_after = {};     // empty: must not fire
    std::string reason = {};  // of the decline
    // The shape of C after the rewrite. Exchanging the operands turns the product from [b, n, 1,
    // m] into [b, m, 1, n], so C has to be laid out anew to broadcast along the same axis: {49}
    // along m becomes {1, 49, 1, 1}, and {1, 6, 1, 1} along n becomes {1, 1, 1, 6}.
    std::optional<Shape> c_after = {};
  };
  // For n = 6, b = 2, m = 4 the old chain runs {2, 6, 1, 4}, {6, 2, 1, 4}, {6, 8, 1, 1}. The new
  // one runs {2, 4, 1, 6}, {1, 8, 1, 6} and with perm {3, 1, 0, 2} ends at {6, 8, 1, 1}. Where
  // sizes coincide, as with n = m or n = b m, the values show whether the axes were told apart by
  // origin and not by size.
  const std::vector<Case> cases = {
      {"b = 1: m and n exchanged", {{1, 5, 1, 64}, {1, 5, 1, 49}, {0, 3, 2, 1}, {1, 1, 49, 64}}, {0, 2, 1, 3}},
      {"n first, n = b m", {{2, 3, 1, 8}, {2, 3, 1, 4}, {1, 0, 2, 3}, {8, 8, 1, 1}}, {3, 1, 0, 2}},
      {"n first, n other than b m", {{2, 3, 1, 6}, {2, 3, 1, 4}, {1, 0, 2, 3}, {6, 8, 1, 1}}, {3, 1, 0, 2}},
      {"both operands computed", {{2, 3, 1, 6}, {2, 3, 1, 4}, {1, 0, 2, 3}, {6, 8, 1, 1}, {}, true}, {3, 1, 0, 2}},
      {"a constant C [m]",
       {{1, 5, 1, 64}, {1, 5, 1, 49}, {0, 3, 2, 1}, {1, 1, 49, 64}, Shape{49}},
       {0, 2, 1, 3},
       {},
       Shape{1, 49, 1, 1}},
      {"a constant C [1, n, 1, 1]",
       {{2, 3, 1, 6}, {2, 3, 1, 4}, {1, 0, 2, 3}, {6, 8, 1, 1}, Shape{1, 6, 1, 1}},
       {3, 1, 0, 2},
       {},
       Shape{1, 1, 1, 6}},
      // b = 1 and n = m with n kept before m: the new Transpose puts n first as well.
      {"n = m, n before m", {{1, 3, 1, 8}, {1, 3, 1, 8}, {0, 2, 1, 3}, {1, 1, 8, 8}}, {0, 2, 3, 1}},
      {"a constant first operand",
       {{1, 5, 1, 64}, {1, 5, 1, 49}, {0, 3, 2, 1}, {1, 1, 49, 64}, {}, false, true},
       {},
       "the first operand 'A' of 'mm' is a constant"},
      {"three non-unit axes", {{1, 5, 1, 64}, {1, 5, 1, 49}, {0, 3, 2, 1}, {1, 7, 7, 64}}, {}, "two non-unit axes"},
      {"n not among them", {{2, 3, 1, 6}, {2, 3, 1, 4}, {0, 3, 2, 1}, {2, 24, 1, 1}}, {}, "two non-unit axes"},
      {"the batch after m", {{2, 3, 1, 6}, {2, 3, 1, 4}, {3, 1, 2, 0}, {6, 8, 1, 1}}, {}, "batch axis after the m"},
      // Sizes coincide: b = n with the batch kept first would pair n with the batch group.
      {"b = n, batch first", {{4, 3, 1, 4}, {4, 3, 1, 8}, {0, 1, 2, 3}, {4, 32, 1, 1}}, {}, "one group each"},
  };
  std::vector<RuleCase> rule_cases;
  for (const Case& k : cases)
    for (const Elem elem : {Elem(kF), Elem(DType::float16)}) {
      // The float16 round is kept to the cases with a C, where the rule has to rewrite a
      // constant's data and not just exchange names.
      if (elem.code != kF && !k.k.c) continue;
      RuleCase c{.name = k.name + (elem.code == kF ? "" : " (float16)"),
                 .model = matmul_chain(k.k, elem),
                 .rows = {row},
                 .passes = {{row}}};
      if (k.perm_after.empty()) {
        c.fires = false;
        c.reason = k.reason;
      } else {
        c.fired = {row};
        c.op_counts = {{"Transpose", 1}, {"uxMatMul", 1}, {"Reshape", 1}};
        // The whole case is copied into the check, which outlives the loop variable.
        c.check = [k](const IRGraph& ir) {
          const onnx::NodeProto& mm = node_of(ir, "mm");
          // The operands have changed places: transposing a product of two matrices equals
          // multiplying the transposed ones in the opposite order.
          EXPECT_EQ(mm.input(0), "B");
          EXPECT_EQ(mm.input(1), "A");
          const Shape& a = k.k.a;
          const Shape& bb = k.k.b;
          EXPECT_EQ(known_dims(ir, mm.output(0)), (Shape{a[0], bb[3], 1, a[3]}));
          const onnx::NodeProto& rs = node_of(ir, "rs");
          // The Reshape merges b and m, which now lie next to each other, and leaves n in the last
          // axis: for b = 2, m = 4, n = 6 the shape {2, 4, 1, 6} becomes {1, 8, 1, 6}.
          EXPECT_EQ(ir.get_const(rs.input(1))->to_vector<int64_t>(), (Ints{1, a[0] * bb[3], 1, a[3]}));
          EXPECT_EQ(ir.get_attr_ints(node_of(ir, "tp"), "perm"), k.perm_after);
          EXPECT_EQ(node_of(ir, "tp").output(0), "y");
          // Here the uxMatMul is the sole reader of C, so the constant keeps its name and takes
          // the new shape.
          if (k.c_after) {
            EXPECT_EQ(mm.input(2), "C");
            EXPECT_EQ(ir.get_const("C")->shape(), *k.c_after);
          }
        };
      }
      rule_cases.push_back(std::move(c));
    }
  run_rule_cases(rule_cases, rules::swap_rules());

  // A computed C, a C read by another node too (it keeps its value), the product read twice.
  {
    // C is a graph input in this model, so there is no constant whose shape the rule could change,
    // and it has to decline.
    MatMulChain k{{1, 5, 1, 64}, {1, 5, 1, 49}, {0, 3, 2, 1}, {1, 1, 49, 64}};
    ModelBuilder mb;
    mb.input("A", k.a).init("B", random_array(k.b, 12)).input("C", {49}).init("shape", i64(k.target));
    mb.node("uxMatMul", {"A", "B", "C"}, {"p"}, "mm", {attr("c_type", "add")})
        .node("Transpose", {"p"}, {"t"}, "tp", {attr("perm", k.perm)})
        .node("Reshape", {"t", "shape"}, {"y"}, "rs")
        .output("y");
    expect_rule_declines(mb.build(), rules::_p_swap_uxmatmul_transpose_reshape, {"mm", "tp", "rs"},
                         {.reason = "the third operand 'C' is computed"});
  }
  {
    ModelBuilder mb;
    mb.input("A", {1, 5, 1, 64}).init("B", random_array({1, 5, 1, 49}, 12)).init("C", random_array({49}, 13));
    mb.init("shape", i64({1, 1, 49, 64}));
    mb.node("uxMatMul", {"A", "B", "C"}, {"p"}, "mm", {attr("c_type", "add")})
        .node("Transpose", {"p"}, {"t"}, "tp", {attr("perm", Ints{0, 3, 2, 1})})
        .node("Reshape", {"t", "shape"}, {"y"}, "rs")
        .node("Relu", {"C"}, {"y2"}, "other")
        .output("y")
        .output("y2");
    const RuleCase c{.name = "C shared with another reader",
                     .model = mb.build(),
                     .fired = {"swap_uxmatmul_transpose_reshape"},
                     .atol = 0.0,
                     .rtol = 0.0,
                     .passes = {{"swap_uxmatmul_transpose_reshape"}},
                     .check = [](const IRGraph& ir) {
                       // The Relu still needs C as {49}. Storing {1, 49, 1, 1} under the old name
                       // would change the shape of y2, so the uxMatMul must get a constant of its
                       // own.
                       EXPECT_NE(node_of(ir, "mm").input(2), "C");
                       EXPECT_EQ(node_of(ir, "other").input(0), "C");
                       EXPECT_EQ(ir.get_const("C")->shape(), (Shape{49}));
                     }};
    run_rule_cases({&c, 1}, rules::swap_rules());
  }
}

}  // namespace
}  // namespace vexa

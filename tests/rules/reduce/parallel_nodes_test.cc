// Duplicate parallel consumers: siblings of the matched node on one tensor that compute the
// same thing hand their readers to it and go; look-alikes that differ anywhere stay.
#include "reduce_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

// One sibling of the fan-out: its op type, inputs after the tracked tensor x (constants
// given as cst()), attributes, outputs.
struct Sib {
  std::string op;
  std::vector<In> inputs = {};
  std::vector<onnx::AttributeProto> attrs = {};
  int outputs = 1;
  // The flag needs at least one entry in `inputs`, because x is added right after the first of
  // them. Sub with {k} and the flag set reads (k, x) instead of (x, k).
  bool x_second = false;  // x at input 1, the first input taken from `inputs`
};
// x of `shape` -> each sibling "d<i>" -> every output read by a Neg -> graph output.
onnx::ModelProto fan_out(const Shape& shape, const std::vector<Sib>& sibs, Elem elem = kF, int64_t opset = 13) {
  // Node and tensor names come from the sibling's position: sibling 1 is node "d1" and its outputs
  // are "d1_0", "d1_1". The checks below rely on the last character being the output index.
  ModelBuilder b(opset);
  b.input("x", shape, elem);
  std::vector<std::string> made;
  for (size_t i = 0; i < sibs.size(); ++i) {
    const Sib& s = sibs[i];
    std::vector<std::string> in;
    if (!s.x_second) in.push_back("x");
    for (const In& c : s.inputs) {
      // A constant is written once per name, at its first use. Siblings that repeat a name share
      // one initializer, while equal values under new names make separate tensors that can only be
      // matched by content. Reusing a name for another value would silently keep the first value.
      if (c.value && std::find(made.begin(), made.end(), c.name) == made.end()) {
        b.init(c.name, *c.value, false);
        made.push_back(c.name);
      }
      in.push_back(c.name);
      // The size is 1 only just after the first constant went in, so x lands at input 1 and later
      // constants follow it.
      if (s.x_second && in.size() == 1) in.push_back("x");
    }
    std::vector<std::string> out;
    for (int k = 0; k < s.outputs; ++k) out.push_back("d" + std::to_string(i) + "_" + std::to_string(k));
    b.node(s.op, in, out, "d" + std::to_string(i), s.attrs);
    // One Neg per output gives each sibling a reader of its own. The graph outputs are the Negs'
    // tensors, so their names survive when a sibling is removed and its reader is pointed at
    // another tensor.
    for (const std::string& o : out) b.node("Neg", {o}, {"n_" + o}, "neg_" + o).output("n_" + o, std::nullopt, elem);
  }
  return b.build();
}
// The copies carry the same constant names, so in fan_out they read the very same initializers.
std::vector<Sib> times(int n, const Sib& s) { return std::vector<Sib>(static_cast<size_t>(n), s); }

Array f32(std::vector<float> v, Shape s) { return floats(v, std::move(s)); }

TEST(ParallelNodes, Duplicates) {
  const Shape x = {1, 4, 6, 6};
  const Sib relu = {"Relu"};
  // Each call names its own tensor, so the three shapes are equal in value but not in name. [1, 4,
  // 36] holds the 144 elements of x, with 6 * 6 folded into 36.
  const auto shape = [](const std::string& n) { return cst(n, int64s({1, 4, 36})); };
  // Start and end are shared by name, while axes and steps get a tensor per k. Two such Slices
  // therefore agree on those two inputs by value alone. All of them take channels 1 and 2 of the
  // four.
  const auto slice_full = [](int k) {
    return Sib{"Slice",
               {cst("st", int64s({1})), cst("en", int64s({3})), cst("ax" + std::to_string(k), int64s({1})),
                cst("sp" + std::to_string(k), int64s({1}))}};
  };
  // The steps input is left out here, which ONNX reads as steps of 1, so this Slice computes the
  // same as slice_full with fewer inputs.
  const Sib bare_slice = {"Slice", {cst("st", int64s({1})), cst("en", int64s({3})), cst("ax0", int64s({1}))}};
  const Sib conv1 = {"Conv", {cst("w", iota({4, 4, 1, 1}))}};
  const Sib sub = {"Sub", {cst("k", f32({2.0f}, {1}))}};
  const Sib softmax13 = {"uxSoftmaxV13", {}, {attr("axis", int64_t{1})}};
  // The parts have 1 and 3 channels, so a reader moved to the wrong output would see another
  // shape.
  const Sib split = {"Split", {cst("sz", int64s({1, 3}))}, {attr("axis", int64_t{1})}, 2};
  // On [1, 3, 1, 4] the perms {0, 2, 1, 3} and {2, 0, 1, 3} both give [1, 1, 3, 4] and keep the
  // axes of 3 and 4 in order. The data is the same although the attributes differ.
  std::vector<Sib> tps = {{"Transpose", {}, {attr("perm", Ints{0, 2, 1, 3})}},
                          {"Transpose", {}, {attr("perm", Ints{2, 0, 1, 3})}},
                          {"Transpose", {}, {attr("perm", Ints{0, 2, 1, 3})}}};
  const auto concat = Sib{"Concat", {cst("c", iota({1, 2, 6, 6}))}, {attr("axis", int64_t{1})}};
  const auto row = [](const char* k) { return std::vector<std::string>{k}; };
  // The firing cases use three siblings because a pair does not fire, as "one duplicate alone"
  // shows. The Cast case rests on that too: two Casts agree on type 10 and the third differs,
  // which leaves a single duplicate. In the last Transpose case the perm {0, 1, 2, 3} keeps [1, 3,
  // 1, 4] while the other two give [1, 1, 3, 4].
  const RuleCase cases[] = {
      {.name = "three Relus: one stays",
       .model = fan_out(x, times(3, relu)),
       .rows = row("remove_parallel_relu"),
       .op_counts = {{"Relu", 1}}},
      {.name = "Reshapes to equal shapes held apart",
       .model = fan_out(x, {{"Reshape", {shape("s0")}}, {"Reshape", {shape("s1")}}, {"Reshape", {shape("s2")}}}),
       .rows = row("remove_parallel_reshape"),
       .op_counts = {{"Reshape", 1}}},
      {.name = "Slices with and without their default axes and steps",
       .model = fan_out(x, {bare_slice, slice_full(1), slice_full(2)}),
       .rows = row("remove_parallel_slice"),
       .op_counts = {{"Slice", 1}}},
      {.name = "1x1 Convs of equal weights",
       .model = fan_out(x, times(3, conv1)),
       .rows = row("remove_parallel_1x1_conv"),
       .op_counts = {{"Conv", 1}}},
      {.name = "Subs of equal constants",
       .model = fan_out(x, {sub, {"Sub", {cst("k1", f32({2.0f}, {1}))}}, {"Sub", {cst("k2", f32({2.0f}, {1}))}}}),
       .rows = row("remove_parallel_sub"),
       .op_counts = {{"Sub", 1}}},
      {.name = "Transposes moving only size-1 axes",
       .model = fan_out({1, 3, 1, 4}, tps),
       .rows = row("remove_parallel_transpose"),
       .op_counts = {{"Transpose", 1}}},
      {.name = "uxSoftmaxV13",
       .model = fan_out(x, times(3, softmax13)),
       .rows = row("remove_parallel_uxsoftmaxv13"),
       .op_counts = {{"uxSoftmaxV13", 1}}},
      {.name = "uxSwish",
       .model = fan_out(x, times(3, {"uxSwish"})),
       .rows = row("remove_parallel_swish"),
       .op_counts = {{"uxSwish", 1}}},
      {.name = "Splits: the readers of output 1 move to output 1",
       .model = fan_out(x, times(3, split)),
       .rows = row("remove_parallel_split"),
       .op_counts = {{"Split", 1}},
       .check =
           [](const IRGraph& ir) {
             // Comparing last characters ties the output index on both sides: the Neg writing
             // "n_d2_1" must now read "d0_1", and both end in 1. This holds while a sibling has at
             // most ten outputs.
             for (const auto* neg : nodes_of(ir, "Neg"))
               EXPECT_EQ(neg->input(0).back(), neg->output(0).back()) << neg->name();  // d?_1 -> d0_1
           }},
      {.name = "Concats of the same inputs",
       .model = fan_out({1, 2, 6, 6}, times(3, concat)),
       .rows = row("remove_parallel_concat"),
       .op_counts = {{"Concat", 1}}},
      // Must not fire.
      {.name = "one duplicate alone",
       .model = fan_out(x, times(2, relu)),
       .fires = false,
       .rows = row("remove_parallel_relu"),
       .passes = row("remove_parallel_relu")},
      {.name = "constants equal only by broadcasting: [2] and [2, 2, 2, 2, 2, 2]",
       .model = fan_out(x, {sub,
                            {"Sub", {cst("k1", f32({2, 2, 2, 2, 2, 2}, {6}))}},
                            {"Sub", {cst("k2", f32({2, 2, 2, 2, 2, 2}, {6}))}}}),
       .fires = false,
       .rows = row("remove_parallel_sub"),
       .passes = row("remove_parallel_sub")},
      {.name = "Sub with x on the other side",
       .model = fan_out(x, {sub,
                            {"Sub", {cst("k", f32({2.0f}, {1}))}, {}, 1, true},
                            {"Sub", {cst("k", f32({2.0f}, {1}))}, {}, 1, true}}),
       .fires = false,
       .rows = row("remove_parallel_sub"),
       .passes = row("remove_parallel_sub")},
      {.name = "Casts to another type",
       .model = fan_out(x, {{"Cast", {}, {attr("to", int64_t{10})}},
                            {"Cast", {}, {attr("to", int64_t{10})}},
                            {"Cast", {}, {attr("to", int64_t{11})}}}),
       .fires = false,
       .rows = row("remove_parallel_cast"),
       .passes = row("remove_parallel_cast")},
      {.name = "3x3 Convs",
       .model = fan_out(x, times(3, Sib{"Conv", {cst("w", iota({4, 4, 3, 3}))}})),
       .fires = false,
       .rows = row("remove_parallel_1x1_conv"),
       .passes = row("remove_parallel_1x1_conv")},
      {.name = "Transposes to another shape",
       .model = fan_out({1, 3, 1, 4}, {tps[0], tps[1], {"Transpose", {}, {attr("perm", Ints{0, 1, 2, 3})}}}),
       .fires = false,
       .rows = row("remove_parallel_transpose"),
       .passes = row("remove_parallel_transpose")},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// ScatterND(x, i, u) with computed indices: two siblings of other indices and updates must
// not pass for the matched one.
TEST(ParallelNodes, ComputedInputsCompared) {
  ModelBuilder b(13);
  b.input("x", {4, 3});
  for (int k = 0; k < 3; ++k) {
    const std::string n = std::to_string(k);
    // The indices pick rows {0, 3}, {1, 2} and {2, 1} of x. The Identity turns each constant into
    // a computed tensor, so the ScatterND does not read an initializer directly.
    b.init("i" + n, Array::from_vector(Ints{k, 3 - k}, {2, 1}), false).node("Identity", {"i" + n}, {"ic" + n});
    // Each index picks a whole row of x, so the updates are two rows of three values, filled with
    // k to differ between siblings.
    b.init("u" + n, floats(std::vector<float>(6, static_cast<float>(k)), {2, 3}), false);
    b.node("Identity", {"u" + n}, {"uc" + n});
    b.node("ScatterND", {"x", "ic" + n, "uc" + n}, {"s" + n}, "sc" + n)
        .node("Neg", {"s" + n}, {"n" + n})
        .output("n" + n);
  }
  const RuleCase cases[] = {
      {.name = "other indices and updates",
       .model = b.build(),
       .fires = false,
       .rows = {"remove_parallel_scatternd"},
       .passes = {{"remove_parallel_scatternd"}}},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

using namespace test;

// f = Relu(x [1, 8, 4, 4]) (or x itself) -> per branch Add(f, k<i>) -> Transpose(perm<i>) ->
// Neg -> output; `extra` adds a Conv reader of f.
struct Branches {
  // The number of perms sets the number of branches, and const_first needs an entry for each. An
  // empty perm leaves the attribute out.
  std::vector<Ints> perms = {{0, 2, 3, 1}, {0, 2, 3, 1}};
  std::vector<bool> const_first = {false, false};
  Shape k1 = {1, 8, 4, 4};
  bool from_input = false, extra = false, tp_after = false;
};
onnx::ModelProto branches(const Branches& t) {
  ModelBuilder b(13);
  b.input("x", {1, 8, 4, 4});
  const std::string f = t.from_input ? "x" : "f";
  if (!t.from_input) b.node("Relu", {"x"}, {"f"}, "relu");
  for (size_t i = 0; i < t.perms.size(); ++i) {
    const std::string n = std::to_string(i), k = "k" + n;
    // The seed differs per branch, so swapping the constants of two branches would change the
    // outputs. k1 replaces the shape in branch 1 alone.
    b.init(k, random_array(i == 1 ? t.k1 : Shape{1, 8, 4, 4}, static_cast<uint32_t>(i + 1)), false);
    b.node("Add", t.const_first[i] ? Names{k, f} : Names{f, k}, {"a" + n}, "add" + n);
    std::vector<onnx::AttributeProto> attrs;
    // Without the attribute ONNX reverses the axes, so on 4-D an empty entry means the same as {3,
    // 2, 1, 0}.
    if (!t.perms[i].empty()) attrs.push_back(attr("perm", t.perms[i]));
    b.node("Transpose", {"a" + n}, {"t" + n}, "tp" + n, attrs);
    // Only branch 0 gets the second Transpose. It has no perm, and the node is still called
    // "after0".
    const bool again = t.tp_after && i == 0;
    b.node(again ? "Transpose" : "Neg", {"t" + n}, {"o" + n}, "after" + n).output("o" + n);
  }
  if (t.extra) {
    b.init("w", random_array({8, 8, 1, 1}, 9), false).node("Conv", {f, "w"}, {"c"}, "conv").output("c");
  }
  return b.build();
}

TEST(ParallelNodes, ConstAddAndTransposeOnEveryBranch) {
  // The table holds this one row, so no other rule can take the match or change the op counts.
  static const RuleRow rows[] = {{.key = "temp_fuse_parallel_branch_const_add_transpose",
                                  .ops = {"Add", "Transpose"},
                                  .proc = rules::_p_temp_fuse_parallel_branch_const_add_transpose}};
  const RuleGroups table{.fuse = rows};
  const std::vector<std::string> row = {"temp_fuse_parallel_branch_const_add_transpose"};
  // This fits only the cases with perm {0, 2, 3, 1}, since the expected constant shape is fixed.
  // The case with reversed axes would turn [1, 8, 4, 4] into [4, 4, 8, 1] and so goes without it.
  const auto moved = [](const IRGraph& ir) {
    const onnx::NodeProto& tp = only(ir, "Transpose");
    EXPECT_EQ(tp.name(), tp.output(0));
    for (const auto* add : nodes_of(ir, "Add")) {
      EXPECT_TRUE(rules::reads(*add, tp.output(0))) << add->name();
      for (const std::string& in : add->input())
        if (in != tp.output(0)) {
          // The Add now runs behind the Transpose, so its constant has to be permuted as well: {0,
          // 2, 3, 1} takes [1, 8, 4, 4] to [1, 4, 4, 8].
          EXPECT_EQ(ir.get_const(in)->shape(), (Shape{1, 4, 4, 8}));
          EXPECT_TRUE(in.ends_with("_fuseb_Transpose")) << in;
        }
    }
  };
  // Declining cases change one condition each from the two-branch model. The constant [1, 8, 1, 1]
  // would still broadcast in the Add, yet the rule wants equal shapes across branches.
  const RuleCase cases[] = {
      {.name = "two branches: one Transpose in front",
       .model = branches({}),
       .rows = row,
       .op_counts = {{"Transpose", 1}, {"Add", 2}},
       .check =
           [&](const IRGraph& ir) {
             moved(ir);
             EXPECT_EQ(only(ir, "Transpose").output(0), "f_fuseb_Transpose");
           }},
      {.name = "a constant first in one branch",
       .model = branches({.const_first = {false, true}}),
       .rows = row,
       .op_counts = {{"Transpose", 1}},
       .check = moved},
      {.name = "the reversed perm given and left out",
       .model = branches({.perms = {{3, 2, 1, 0}, {}}}),
       .rows = row,
       .op_counts = {{"Transpose", 1}}},
      {.name = "the feature a graph input",
       .model = branches({.from_input = true}),
       .rows = row,
       .op_counts = {{"Transpose", 1}}},
      // Must not fire.
      {.name = "other perms",
       .model = branches({.perms = {{0, 2, 3, 1}, {0, 3, 1, 2}}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "constants of other shapes",
       .model = branches({.k1 = {1, 8, 1, 1}}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "a Conv reads the feature too",
       .model = branches({.extra = true}),
       .fires = false,
       .rows = row,
       .passes = row},
      {.name = "a Transpose after a branch's Transpose",
       .model = branches({.tp_after = true}),
       .fires = false,
       .rows = row,
       .passes = row},
  };
  run_rule_cases(cases, table);
}

// The rule is called directly with an Add and a Neg, a pair that the row's ops {Add, Transpose} do
// not describe. That reaches the rule's own check of the second node and its message.
TEST(ParallelNodes, ConstAddBeforeAnotherOp) {
  IRGraph ir(branches({}));
  QuantTab tab;
  const RuleResult r = rules::_p_temp_fuse_parallel_branch_const_add_transpose(
      ir, {find_node(ir, "add0"), find_node(ir, "after0")}, rule_context(ir, tab));
  EXPECT_FALSE(r.fired());
  EXPECT_EQ(r.reason(), "the second op 'after0' is a Neg, no Transpose to move in front of the branches");
}

}  // namespace
}  // namespace vexa

// Reshape and Transpose pairs merged, restoring Reshapes bypassed, and the batch-1 relayout
// of the tensor between a Reshape and a Transpose.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

IRGraphOptions target(const std::string& npu) {
  IRGraphOptions o;
  o.settings.npu_target = *parse_enum<NpuTarget>(std::string_view(npu));
  return o;
}

TEST(ReshapeTransposePair, Cases) {
  // A Reshape whose target is computed from its input's shape.
  ModelBuilder computed;
  computed.input("x", {{2, 6}})
      .init("one", Array::from_vector(Ints{1}))
      .node("Shape", {"x"}, {"sh"}, "shape")
      .node("Concat", {"sh", "one"}, {"s"}, "concat", {attr("axis", int64_t{0})})
      .node("Reshape", {"x", "s"}, {"r"}, "rs")
      .node("Transpose", {"r"}, {"t"}, "tp", {attr("perm", Ints{0, 2, 1})})
      .node("Relu", {"t"}, {"y"}, "relu")
      .output("y");
  // Case B's target shape read by another Reshape too.
  auto shared = reduce_chain({2, 6}, {{"Reshape", {2, 1, 6}}, {"Transpose", {0, 2, 1}}});
  shared.b.input("z", {{12}}).node("Reshape", {"z", "s0"}, {"w"}, "other").output("w");
  const RuleCase cases[] = {
      {.name = "A, Reshape first: [1, 3, 4, 1] -> [1, 1, 3, 4], perm [0, 2, 3, 1]",
       .model = chain_model({1, 3, 4, 1}, {{"Reshape", {1, 1, 3, 4}}, {"Transpose", {0, 2, 3, 1}}}),
       .op_counts = {{"Reshape", 0}, {"Transpose", 0}},
       .fired = {"fuse_reshape_transpose", "remove_invalid_transpose"}},
      {.name = "A, equal sizes: [2, 1, 2] -> [1, 2, 2]",
       .model = chain_model({2, 1, 2}, {{"Reshape", {1, 2, 2}}, {"Transpose", {0, 2, 1}}}),
       .op_counts = {{"Reshape", 0}, {"Transpose", 1}},
       .fired = {"fuse_reshape_transpose"}},
      {.name = "A, Transpose first: perm [2, 0, 1] on [1, 3, 2], Reshape to [2, 3, 1]",
       .model = chain_model({1, 3, 2}, {{"Transpose", {2, 0, 1}}, {"Reshape", {2, 3, 1}}}),
       .op_counts = {{"Reshape", 0}, {"Transpose", 1}},
       .fired = {"fuse_transpose_reshape"}},
      {.name = "A before B: [3, 1, 4] -> [1, 3, 4], perm [1, 0, 2]",
       .model = chain_model({3, 1, 4}, {{"Reshape", {1, 3, 4}}, {"Transpose", {1, 0, 2}}}),
       .op_counts = {{"Reshape", 0}, {"Transpose", 0}},
       .fired = {"fuse_reshape_transpose", "remove_invalid_transpose"}},
      {.name = "B, Reshape first: [2, 6] -> [2, 1, 6], perm [0, 2, 1]",
       .model = chain_model({2, 6}, {{"Reshape", {2, 1, 6}}, {"Transpose", {0, 2, 1}}}),
       .op_counts = {{"Reshape", 1}, {"Transpose", 0}},
       .fired = {"fuse_reshape_transpose"}},
      {.name = "B, Transpose first: perm [0, 2, 1, 3] on [1, 8, 1, 5], Reshape to [8, 5]",
       .model = chain_model({1, 8, 1, 5}, {{"Transpose", {0, 2, 1, 3}}, {"Reshape", {8, 5}}}),
       .op_counts = {{"Reshape", 1}, {"Transpose", 0}},
       .fired = {"fuse_transpose_reshape"}},
      {.name = "B, Transpose first, a target copying the last extent (0) of the Transpose's output",
       .model = chain_model({1, 3, 2}, {{"Transpose", {1, 2, 0}}, {"Reshape", {2, 3, 0}}}),
       .op_counts = {{"Reshape", 1}, {"Transpose", 0}},
       .fired = {"fuse_transpose_reshape"}},
      {.name = "B with a shared target shape",
       .model = shared.build(),
       .op_counts = {{"Reshape", 2}, {"Transpose", 0}},
       .fired = {"fuse_reshape_transpose"}},
      {.name = "C, Reshape first, alignment 8: [1, 8, 2, 4] -> [32, 2, 1, 1], perm [1, 2, 0, 3]",
       .model = chain_model({1, 8, 2, 4}, {{"Reshape", {32, 2, 1, 1}}, {"Transpose", {1, 2, 0, 3}}}),
       .op_counts = {{"Reshape", 1}, {"Transpose", 1}},
       .fired = {"fuse_reshape_transpose"}},
      {.name = "C, Reshape first, alignment 16: nothing",
       .model = chain_model({1, 8, 2, 4}, {{"Reshape", {32, 2, 1, 1}}, {"Transpose", {1, 2, 0, 3}}}),
       .fires = false,
       .rows = {"fuse_reshape_transpose"},
       .options = target("v2")},
      {.name = "C, Transpose first: perm [2, 3, 1, 0] on [1, 8, 1, 16], Reshape to [1, 1, 8, 16]",
       .model = chain_model({1, 8, 1, 16}, {{"Transpose", {2, 3, 1, 0}}, {"Reshape", {1, 1, 8, 16}}}),
       .op_counts = {{"Reshape", 1}, {"Transpose", 1}},
       .fired = {"fuse_transpose_reshape"}},
      {.name = "C with the identity reorder",
       .model = chain_model({2, 8, 4, 5}, {{"Reshape", {1, 16, 4, 5}}, {"Transpose", {0, 2, 3, 1}}}),
       .fires = false,
       .rows = {"fuse_reshape_transpose"}},
      {.name = "C without a reorder",
       .model = chain_model({1, 6, 4, 5}, {{"Reshape", {2, 3, 4, 5}}, {"Transpose", {0, 2, 3, 1}}}),
       .fires = false,
       .rows = {"fuse_reshape_transpose"}},
      {.name = "a rank change beside a Transpose of non-unit axes",
       .model = chain_model({2, 3, 4}, {{"Reshape", {2, 1, 3, 4}}, {"Transpose", {0, 1, 3, 2}}}),
       .fires = false,
       .rows = {"fuse_reshape_transpose"}},
      {.name = "B with a computed target shape",
       .model = computed.build(),
       .fires = false,
       .rows = {"fuse_reshape_transpose"}},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// What the pair becomes: the kept node's perm, and the Reshape's target shape.
TEST(ReshapeTransposePair, PermsAndTargets) {
  struct Case {
    const char* what;
    onnx::ModelProto model;
    Ints perm, target;  // of the kept Transpose and Reshape (empty: that node is gone)
    Ints middle = {};   // recorded shape of the tensor between them (case C)
  } cases[] = {
      {"A, Reshape first",
       chain_model({1, 3, 4, 1}, {{"Reshape", {1, 1, 3, 4}}, {"Transpose", {0, 2, 3, 1}}}),
       {0, 1, 2, 3},
       {}},
      {"A, equal sizes", chain_model({2, 1, 2}, {{"Reshape", {1, 2, 2}}, {"Transpose", {0, 1, 2}}}), {1, 0, 2}, {}},
      {"A, Transpose first", chain_model({1, 3, 2}, {{"Transpose", {2, 0, 1}}, {"Reshape", {2, 3, 1}}}), {2, 1, 0}, {}},
      {"A before B", chain_model({3, 1, 4}, {{"Reshape", {1, 3, 4}}, {"Transpose", {1, 0, 2}}}), {0, 1, 2}, {}},
      {"B, Reshape first", chain_model({2, 6}, {{"Reshape", {2, 1, 6}}, {"Transpose", {0, 2, 1}}}), {}, {2, 6, 1}},
      {"B, Transpose first", chain_model({1, 8, 1, 5}, {{"Transpose", {0, 2, 1, 3}}, {"Reshape", {8, 5}}}), {}, {8, 5}},
      {"C, Reshape first",
       chain_model({1, 8, 2, 4}, {{"Reshape", {32, 2, 1, 1}}, {"Transpose", {1, 2, 0, 3}}}),
       {3, 0, 1, 2},
       {1, 32, 1, 2},
       {1, 32, 1, 2}},
      {"C, Transpose first",
       chain_model({1, 8, 1, 16}, {{"Transpose", {2, 3, 1, 0}}, {"Reshape", {1, 1, 8, 16}}}),
       {2, 0, 3, 1},
       {1, 1, 8, 16},
       {1, 1, 16, 8}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IRGraph ir(c.model);
    run_fuse_reduce(ir);
    for (const auto& n : ir.node()) {
      if (n.op_type() == "Transpose") {
        EXPECT_EQ(ir.get_attr_ints(n, "perm"), c.perm);
      }
      if (n.op_type() == "Reshape") {
        EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), c.target);
      }
    }
    if (!c.middle.empty()) {
      EXPECT_EQ(int_dims(*ir.get_shape("t0"), "t0"), c.middle);
    }
  }
}

// x -> Conv -> c -> Reshape(mid) -> consumers; `back` restores c's shape [1, 4, 2, 2].
struct BypassNet {
  ModelBuilder b;
  explicit BypassNet(bool from_graph_input = false) {
    b.input("x", {{1, 4, 2, 2}}).init("s0", Array::from_vector(Ints{1, 4, 4}));
    b.init("back", Array::from_vector(Ints{1, 4, 2, 2}));
    std::string in = "x";
    if (!from_graph_input) {
      b.init("w", iota({4, 4, 1, 1})).node("Conv", {"x", "w"}, {"c"}, "conv");
      in = "c";
    }
    b.node("Reshape", {in, "s0"}, {"m"}, "rs0");
  }
  BypassNet& restore(const std::string& out, bool graph_output) {
    b.node("Reshape", {"m", "back"}, {out}, "rs_" + out);
    if (graph_output) {
      b.output(out);
    } else {
      b.node("Relu", {out}, {out + "_y"}, "relu_" + out).output(out + "_y");
    }
    return *this;
  }
};

TEST(BypassTwoReshape, Cases) {
  auto one = BypassNet().restore("r", false);
  auto with_softmax = BypassNet().restore("r", false);
  with_softmax.b.node("Softmax", {"m"}, {"sm"}, "softmax").output("sm");
  auto two = BypassNet().restore("r", false).restore("q", false);
  auto to_output = BypassNet().restore("r", true);
  to_output.b.node("Neg", {"c"}, {"side"}, "side").output("side");
  auto from_input = BypassNet(true).restore("r", true);
  auto two_outputs = BypassNet().restore("r", true).restore("q", true);
  auto mid_output = BypassNet().restore("r", false);
  mid_output.b.output("m");
  // The target shape computed from x (a second producer).
  ModelBuilder computed;
  computed.input("x", {{1, 4, 2, 2}})
      .init("w", iota({4, 4, 1, 1}))
      .init("tail", Array::from_vector(Ints{4}))
      .init("back", Array::from_vector(Ints{1, 4, 2, 2}))
      .init("idx", Array::from_vector(Ints{0, 1}))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Shape", {"x"}, {"sh"}, "shape")
      .node("Gather", {"sh", "idx"}, {"g"}, "gather")
      .node("Concat", {"g", "tail"}, {"s0"}, "concat", {attr("axis", int64_t{0})})
      .node("Reshape", {"c", "s0"}, {"m"}, "rs0")
      .node("Reshape", {"m", "back"}, {"r"}, "rs1")
      .output("r");
  // A constant x whose restoring Reshape writes a graph output: no producer to take the name.
  ModelBuilder from_const;
  from_const.input("x", {{1, 4, 2, 2}})
      .init("k", iota({1, 4, 2, 2}))
      .init("s0", Array::from_vector(Ints{1, 4, 4}))
      .init("back", Array::from_vector(Ints{1, 4, 2, 2}))
      .node("Reshape", {"k", "s0"}, {"m"}, "rs0")
      .node("Reshape", {"m", "back"}, {"r"}, "rs1")
      .node("Add", {"x", "k"}, {"y"}, "add")
      .output("r")
      .output("y");
  const RuleCase cases[] = {
      {.name = "one restoring Reshape",
       .model = one.b.build(),
       .rows = {"bypass_two_reshape"},
       .op_counts = {{"Reshape", 0}}},
      {.name = "a Softmax keeps the first Reshape",
       .model = with_softmax.b.build(),
       .rows = {"bypass_two_reshape"},
       .op_counts = {{"Reshape", 1}}},
      {.name = "two restoring Reshapes",
       .model = two.b.build(),
       .rows = {"bypass_two_reshape"},
       .op_counts = {{"Reshape", 0}}},
      {.name = "the restored tensor is a graph output: the Conv writes it",
       .model = to_output.b.build(),
       .rows = {"bypass_two_reshape"},
       .op_counts = {{"Reshape", 0}}},
      {.name = "the restored graph output from a graph input",
       .model = from_input.b.build(),
       .fires = false,
       .rows = {"bypass_two_reshape"}},
      {.name = "two graph outputs", .model = two_outputs.b.build(), .fires = false, .rows = {"bypass_two_reshape"}},
      {.name = "the middle is a graph output: the first Reshape stays",
       .model = mid_output.b.build(),
       .rows = {"bypass_two_reshape"},
       .op_counts = {{"Reshape", 1}}},
      {.name = "a computed target shape", .model = computed.build(), .fires = false, .rows = {"bypass_two_reshape"}},
      {.name = "a constant x behind a graph output",
       .model = from_const.build(),
       .fires = false,
       .rows = {"bypass_two_reshape"}},
  };
  const std::vector<RuleRow> rows = fuse_reduce_rows({"bypass_two_reshape"});
  run_rule_cases(cases, {rows, {}, {}});

  // In the module's table it comes before the two-Reshape fusion.
  IRGraph ir(one.b.build());
  EXPECT_EQ(run_fuse_reduce(ir), Names{"bypass_two_reshape"});
  EXPECT_EQ(node_of(ir, "relu_r").input(0), "c");
  IRGraph out(to_output.b.build());
  run_fuse_reduce(out);
  EXPECT_EQ(node_of(out, "conv").output(0), "r");
  EXPECT_EQ(node_of(out, "side").input(0), "r");
}

// Applies one of the two relayouts directly (no table lists them) and checks the numbers.
struct Relayout {
  bool fired = false;
  Ints perm, target, middle;
};
Relayout relayout(const RuleProc& proc, const onnx::ModelProto& model) {
  IRGraph ir(model);
  const test_common::OutputsBefore before(ir, test_common::seeded_feed(ir, 3));
  QuantTab tab;
  Relayout r;
  r.fired = test_common::apply_rule(ir, proc, {"n0", "n1"}, tab);
  if (!r.fired) return r;
  before.expect_kept(ir);
  for (const auto& n : ir.node()) {
    if (n.op_type() == "Transpose") r.perm = ir.get_attr_ints(n, "perm");
    if (n.op_type() == "Reshape") r.target = ir.get_const(n.input(1))->to_vector<int64_t>();
  }
  r.middle = int_dims(*ir.get_shape("t0"), "t0");
  // A second call refuses: the middle tensor's batch is 1 now.
  EXPECT_FALSE(test_common::apply_rule(ir, proc, {"n0", "n1"}, tab));
  return r;
}

TEST(AvoidBatch, ReshapeThenTranspose) {
  struct Case {
    const char* what;
    Ints in, mid, perm;
    bool fires;
    Ints new_perm = {}, layout = {};
  } cases[] = {
      {"worked example", {1, 6, 4, 5}, {2, 3, 1, 20}, {0, 3, 1, 2}, true, {1, 3, 2, 0}, {1, 2, 3, 20}},
      {"two unit axes", {6}, {2, 1, 3, 1}, {0, 1, 2, 3}, false},
      {"two unit axes from 4-D", {1, 2, 3, 1}, {2, 1, 3, 1}, {0, 1, 2, 3}, true, {1, 0, 3, 2}, {1, 2, 1, 3}},
      {"repeated sizes", {2, 2, 4, 4}, {4, 4, 1, 4}, {0, 1, 2, 3}, true, {1, 2, 0, 3}, {1, 4, 4, 4}},
      {"batch already 1", {2, 3, 4, 5}, {1, 3, 2, 20}, {0, 3, 1, 2}, false},
      {"no unit axis", {1, 6, 4, 5}, {2, 3, 4, 5}, {0, 3, 1, 2}, false},
      {"a 3-D input", {6, 4, 5}, {2, 3, 1, 20}, {0, 3, 1, 2}, false},
      {"a Reshape that keeps the shape", {2, 3, 1, 20}, {2, 3, 1, 20}, {0, 3, 1, 2}, false},
      {"16 channels against a batch of 2", {1, 2, 16, 5}, {2, 16, 1, 5}, {0, 1, 2, 3}, false},
      {"16 channels against a batch of 8",
       {1, 8, 16, 5},
       {8, 16, 1, 5},
       {0, 1, 2, 3},
       true,
       {1, 2, 0, 3},
       {1, 8, 16, 5}},
      {"12 channels", {1, 2, 12, 5}, {2, 12, 1, 5}, {0, 1, 2, 3}, true, {1, 2, 0, 3}, {1, 2, 12, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Relayout r = relayout(rules::_p_fuse_reshape_transpose_avoid_batch,
                                chain_model(c.in, {{"Reshape", c.mid}, {"Transpose", c.perm}}));
    EXPECT_EQ(r.fired, c.fires);
    if (!c.fires || !r.fired) continue;
    EXPECT_EQ(r.perm, c.new_perm);
    EXPECT_EQ(r.target, c.layout);
    EXPECT_EQ(r.middle, c.layout);
  }
}

TEST(AvoidBatch, RefusalsOfTheReshapeFirstForm) {
  // The Transpose feeds a Transpose.
  auto into_tp =
      chain_model({1, 6, 4, 5}, {{"Reshape", {2, 3, 1, 20}}, {"Transpose", {0, 3, 1, 2}}, {"Transpose", {0, 1, 2, 3}}});
  EXPECT_FALSE(relayout(rules::_p_fuse_reshape_transpose_avoid_batch, into_tp).fired);
  // A Transpose without perm takes the reversed axes and gets them written out.
  ModelBuilder b;
  b.input("x", {{1, 6, 4, 5}})
      .init("s0", Array::from_vector(Ints{2, 3, 1, 20}))
      .node("Reshape", {"x", "s0"}, {"t0"}, "n0")
      .node("Transpose", {"t0"}, {"t1"}, "n1")
      .node("Relu", {"t1"}, {"y"}, "tail")
      .output("y");
  const Relayout r = relayout(rules::_p_fuse_reshape_transpose_avoid_batch, b.build());
  EXPECT_TRUE(r.fired);
  EXPECT_EQ(r.perm, (Ints{3, 0, 2, 1}));
}

TEST(AvoidBatch, TransposeThenReshape) {
  struct Case {
    const char* what;
    Ints in, perm;
    bool fires;
    Ints new_perm = {}, layout = {};
    Ints target = {-1};
  } cases[] = {
      {"worked example", {20, 1, 3, 2}, {3, 2, 1, 0}, true, {1, 3, 2, 0}, {1, 2, 3, 20}},
      // A 0 copies the middle tensor's batch, which the new layout makes 1.
      {"a target copying the batch", {20, 1, 3, 2}, {3, 2, 1, 0}, false, {}, {}, {0, 60}},
      {"identity perm", {2, 3, 1, 20}, {0, 1, 2, 3}, true, {2, 0, 1, 3}, {1, 2, 3, 20}},
      {"two unit axes", {2, 1, 1, 4}, {0, 1, 2, 3}, false},
      {"three unit axes", {5, 1, 1, 1}, {0, 1, 2, 3}, false},
      {"batch already 1", {3, 1, 2, 20}, {1, 0, 2, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Relayout r = relayout(rules::_p_fuse_transpose_reshape_avoid_batch,
                                chain_model(c.in, {{"Transpose", c.perm}, {"Reshape", c.target}}));
    EXPECT_EQ(r.fired, c.fires);
    if (!c.fires || !r.fired) continue;
    EXPECT_EQ(r.perm, c.new_perm);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.middle, c.layout);
  }
  // The Reshape feeds a Reshape.
  auto into_rs = chain_model({20, 1, 3, 2}, {{"Transpose", {3, 2, 1, 0}}, {"Reshape", {6, 20}}, {"Reshape", {120}}});
  EXPECT_FALSE(relayout(rules::_p_fuse_transpose_reshape_avoid_batch, into_rs).fired);
}

}  // namespace
}  // namespace vexa

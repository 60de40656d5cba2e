// Transposes folded around MatMul, pairs of operand Transposes, and the Transpose after a
// uxMatMul with its swap-up marks.
#include "matmul_fixture.h"
#include "vexa/rules/common/patch.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa {
namespace {

using namespace test;

// Builds small graphs whose Transposes surround a MatMul or follow a uxMatMul, runs the matmul
// fuse table on them and compares the rewritten graph with what is expected. A model struct holds
// shapes, perms and flags, its builder function turns that into a graph, and a table of RuleCase
// entries goes to run_rule_cases. Entries marked `fires = false` pin down the conditions under
// which a rule must leave the graph alone. The last test bypasses that runner: it calls a rule
// function directly, then runs the optimizer on the same graph, to read marks that come without a
// rewrite.
RuleGroups fuse_only() { return {rules::matmul_rules().fuse, {}, {}}; }

// MatMul(Transpose(x, p_in), b) -> Transpose(p_out) -> Relu -> out; the Transpose at input
// `tp_idx`, b a graph input computed through a Relu unless constant. No perm: the attribute
// is left off.
struct FoldModel {
  // x is the shape before the leading Transpose, b the shape the MatMul reads. With x [5, 4], p_in
  // [1, 0] and b [5, 6], the product is [4, 5] times [5, 6].
  Ints x, b;
  std::optional<Ints> p_in, p_out;
  // Which MatMul input the transposed x feeds; b takes the other one.
  int tp_idx = 0;
  bool b_const = false;
  // Each flag adds a Sigmoid with its own graph output: the first reads the trailing Transpose's
  // result, the second the leading one's.
  bool second_trailing_reader = false, second_leading_reader = false;
};
onnx::ModelProto fold_model(const FoldModel& m) {
  ModelBuilder b;
  b.input("x", m.x);
  // An unset perm yields an empty attribute list, not an identity perm. ONNX then reverses the
  // axes, which on rank 2 equals [1, 0] but on rank 3 is [2, 1, 0] and moves the batch axis too.
  const auto perm_attrs = [](const std::optional<Ints>& p) {
    return p ? std::vector<onnx::AttributeProto>{attr("perm", *p)} : std::vector<onnx::AttributeProto>{};
  };
  b.node("Transpose", {"x"}, {"xt"}, "tp0", perm_attrs(m.p_in));
  if (m.b_const) {
    b.init("b", random_const(m.b, 3));
  } else {
    // The Relu gives b a producing node, so the rule meets a computed tensor here and not a bare
    // graph input.
    b.input("b_in", m.b).node("Relu", {"b_in"}, {"b"}, "b_relu");
  }
  std::vector<std::string> in = {"xt", "b"};
  if (m.tp_idx == 1) std::swap(in[0], in[1]);
  b.node("MatMul", in, {"mm"}, "matmul").node("Transpose", {"mm"}, {"t1"}, "tp1", perm_attrs(m.p_out));
  // The Relu keeps t1 an inner tensor; without it the trailing Transpose would write a graph
  // output.
  b.node("Relu", {"t1"}, {"out"}, "relu").output("out");
  if (m.second_trailing_reader) b.node("Sigmoid", {"t1"}, {"out2"}, "sig").output("out2");
  // This reader needs xt after the rewrite, so tp0 has to survive. The case therefore expects two
  // Transposes: tp0 and the new one on b.
  if (m.second_leading_reader) b.node("Sigmoid", {"xt"}, {"out3"}, "sig0").output("out3");
  return b.build();
}

// The fold rests on (X^T B)^T = B^T X. With x at input 1 it is (B X^T)^T = X B^T, so x moves to
// input 0. Either way the two Transposes around the product give way to one on b, or to none when
// b is a constant that can be transposed in place of a node. The declining cases break this
// identity, through the batch axes, the matrix axes or the ranks, or add a second reader while b
// is computed.
TEST(TransposeMatMulTranspose, Cases) {
  const RuleCase cases[] = {
      {.name = "2-D: a new Transpose of B times X",
       .model = fold_model({.x = {5, 4}, .b = {5, 6}, .p_in = Ints{1, 0}, .p_out = Ints{1, 0}}),
       .rows = {"fuse_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 1}, {"MatMul", 1}},
       .check =
           [](const IRGraph& ir) {
             // Before: [4, 5] times [5, 6] gives [4, 6], transposed to [6, 4]. After: b
             // transposed, [6, 5], times x [5, 4] gives the same [6, 4].
             const auto& mm = only(ir, "MatMul");
             EXPECT_EQ(mm.name(), "matmul");
             EXPECT_EQ(mm.input(1), "x");
             // The MatMul takes over the trailing Transpose's output name, so the Relu reading t1
             // needs no change.
             EXPECT_EQ(mm.output(0), "t1");
             EXPECT_EQ(writer_op(ir, mm.input(0)), "Transpose");
             EXPECT_EQ(ir.get_shape("t1"), (DimList{6, 4}));
           }},
      {.name = "4-D with the batch axes exchanged",
       .model = fold_model({.x = {2, 3, 4, 5}, .b = {3, 2, 4, 6}, .p_in = Ints{1, 0, 3, 2}, .p_out = Ints{1, 0, 3, 2}}),
       .rows = {"fuse_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 1}},
       .check =
           [](const IRGraph& ir) {
             // The perm left is the one on b: [3, 2, 4, 6] becomes [2, 3, 6, 4], whose batch axes
             // now match those of the untransposed x [2, 3, 4, 5].
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{1, 0, 3, 2}}));
           }},
      {.name = "the Transpose at input 1",
       .model = fold_model({.x = {6, 5}, .b = {4, 5}, .p_in = Ints{1, 0}, .p_out = Ints{1, 0}, .tp_idx = 1}),
       .rows = {"fuse_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 1}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "MatMul").input(0), "x"); }},
      {.name = "no perm on 2-D operands reads as [1, 0]",
       .model = fold_model({.x = {5, 4}, .b = {5, 6}}),
       .rows = {"fuse_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 1}}},
      {.name = "no perm on 3-D operands: the tail [1, 0] is no matrix exchange",
       .model = fold_model({.x = {4, 5, 2}, .b = {2, 4, 6}, .p_out = Ints{0, 2, 1}}),
       .fires = false,
       .rows = {"fuse_transpose_matmul_transpose"}},
      {.name = "the trailing perm does not undo the batch part",
       .model = fold_model({.x = {2, 3, 4, 5}, .b = {2, 3, 4, 6}, .p_in = Ints{0, 1, 3, 2}, .p_out = Ints{1, 0, 3, 2}}),
       .fires = false,
       .rows = {"fuse_transpose_matmul_transpose"}},
      {.name = "a leading perm that keeps the matrix axes",
       .model = fold_model({.x = {2, 4, 3, 5}, .b = {2, 3, 5, 6}, .p_in = Ints{0, 2, 1, 3}, .p_out = Ints{0, 1, 3, 2}}),
       .fires = false,
       .rows = {"fuse_transpose_matmul_transpose"}},
      {.name = "ranks differ",
       .model = fold_model({.x = {3, 4, 5}, .b = {2, 3, 4, 6}, .p_in = Ints{0, 2, 1}, .p_out = Ints{0, 1, 3, 2}}),
       .fires = false,
       .rows = {"fuse_transpose_matmul_transpose"}},
      {.name = "two readers of the trailing Transpose, a computed operand",
       .model = fold_model(
           {.x = {5, 4}, .b = {5, 6}, .p_in = Ints{1, 0}, .p_out = Ints{1, 0}, .second_trailing_reader = true}),
       .fires = false,
       .rows = {"fuse_transpose_matmul_transpose"}},
      {.name = "two readers of the trailing Transpose, a constant operand",
       .model = fold_model({.x = {5, 4},
                            .b = {5, 6},
                            .p_in = Ints{1, 0},
                            .p_out = Ints{1, 0},
                            .b_const = true,
                            .second_trailing_reader = true}),
       .rows = {"fuse_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 0}, {"MatMul", 1}}},
      {.name = "the leading Transpose has another reader and stays",
       .model = fold_model(
           {.x = {5, 4}, .b = {5, 6}, .p_in = Ints{1, 0}, .p_out = Ints{1, 0}, .second_leading_reader = true}),
       .rows = {"fuse_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 2}, {"MatMul", 1}}},
      {.name = "a constant operand is transposed under a new name, the old kept",
       .model = fold_model({.x = {2, 3, 6, 4},
                            .b = {2, 3, 6, 5},
                            .p_in = Ints{0, 1, 3, 2},
                            .p_out = Ints{0, 1, 3, 2},
                            .b_const = true}),
       .rows = {"fuse_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 0}},
       .check =
           [](const IRGraph& ir) {
             const auto& mm = only(ir, "MatMul");
             // The transposed values live under their own name, so another reader of "b" would
             // still find the old layout.
             EXPECT_EQ(mm.input(0), "b_tp");
             // b [2, 3, 6, 5] with its matrix axes exchanged; times x [2, 3, 6, 4] it gives [2, 3,
             // 5, 4], the shape the trailing Transpose used to write.
             EXPECT_EQ(const_shape(ir, "b_tp"), (Shape{2, 3, 5, 6}));
           }},
  };
  run_rule_cases(cases, fuse_only());
}

// Both inputs are the tensor xt, so the leading Transpose sits at input 0 and input 1 at once and
// there is no separate operand to transpose. The perms are the ones that fold in the plain 2-D
// case, and the square [4, 4] keeps the product valid.
TEST(TransposeMatMulTranspose, BothOperandsTheLeadingTransposeRefuses) {
  ModelBuilder b;
  b.input("x", Ints{4, 4}).node("Transpose", {"x"}, {"xt"}, "tp0", {attr("perm", Ints{1, 0})});
  b.node("MatMul", {"xt", "xt"}, {"mm"}, "matmul").node("Transpose", {"mm"}, {"t1"}, "tp1", {attr("perm", Ints{1, 0})});
  b.node("Relu", {"t1"}, {"out"}, "relu").output("out");
  const RuleCase cases[] = {
      {.name = "MatMul(t, t)", .model = b.build(), .fires = false, .rows = {"fuse_transpose_matmul_transpose"}}};
  run_rule_cases(cases, fuse_only());
}

// Transpose(a) -> MatMul <- Transpose(b), then Transpose(perm_out) to the readers.
struct PairModel {
  // Shapes before the operand Transposes. The defaults give at [1, 8, 16, 32] and bt [1, 8, 32,
  // 24], a product of [1, 8, 16, 24] and a final [1, 8, 24, 16].
  Ints a = {1, 8, 32, 16}, b = {1, 8, 24, 32};
  Ints pa = {0, 1, 3, 2}, pb = {0, 1, 3, 2};
  // Unset leaves the attribute off, which for this rank 4 product means a full reversal of the
  // axes.
  std::optional<Ints> p_out = Ints{0, 1, 3, 2};
  std::string right = "Transpose";  // what writes the MatMul's input 1: Transpose, Relu, const
  // `same_operand` drops b from the graph and feeds one Transpose to both inputs; `readers` adds
  // further consumers of the trailing Transpose's output.
  bool left_at_input_1 = false, same_operand = false, out_is_graph_output = false, readers = false;
};
onnx::ModelProto pair_model(const PairModel& m) {
  ModelBuilder b;
  b.input("a", m.a).node("Transpose", {"a"}, {"at"}, "tpa", {attr("perm", m.pa)});
  // Stays "at" when one Transpose serves both operands; the block below replaces it otherwise.
  std::string right = "at";
  if (!m.same_operand) {
    if (m.right == "const") {
      // Here and with a Relu no Transpose comes between, so m.b must already be the shape the
      // MatMul reads: [1, 8, 32, 24] where the default for a Transpose is [1, 8, 24, 32].
      b.init("bt", random_const(m.b, 4));
    } else {
      b.input("b", m.b);
      if (m.right == "Transpose")
        b.node("Transpose", {"b"}, {"bt"}, "tpb", {attr("perm", m.pb)});
      else
        b.node(m.right, {"b"}, {"bt"}, "rb");
    }
    right = "bt";
  }
  std::vector<std::string> in = {"at", right};
  // Puts the Transpose of a on the right. The shapes have to be chosen for that order, as in the
  // case with a [1, 8, 24, 32] and b [1, 8, 16, 32].
  if (m.left_at_input_1) std::swap(in[0], in[1]);
  b.node("MatMul", in, {"mm"}, "matmul");
  b.node("Transpose", {"mm"}, {"t1"}, "last",
         m.p_out ? std::vector{attr("perm", *m.p_out)} : std::vector<onnx::AttributeProto>{});
  if (m.out_is_graph_output) {
    b.output("t1");
  } else {
    b.node("Relu", {"t1"}, {"out"}, "relu").output("out");
  }
  if (m.readers) {
    b.node("Sigmoid", {"t1"}, {"s"}, "sig").output("s");
    // One node reading t1 at both of its inputs: the rewiring has to replace every position, not
    // just the first one found.
    b.node("Add", {"t1", "t1"}, {"d"}, "twice").output("d");
  }
  return b.build();
}

// The rule transposes the operands' results once more and exchanges them, (A B)^T = B^T A^T, which
// makes the trailing Transpose needless. The old operand Transposes stay, so the count is two old
// plus two new, or one old plus two new when both inputs share one. Since the new ones are stacked
// on at and bt, the perms of the old ones do not matter.
TEST(TransposePairMatMul, Cases) {
  // Restricts the run to this row, so the counts show what it leaves by itself, before another
  // fusion can cancel the stacked Transposes.
  const std::vector<std::string> pass = {"fuse_transpose_transpose_matmul_transpose"};
  const RuleCase cases[] = {
      {.name = "two operand Transposes: the trailing one goes",
       .model = pair_model({}),
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 4}},
       .passes = pass,
       .check =
           [](const IRGraph& ir) {
             // The product keeps its name but not its shape: it was [1, 8, 16, 24] and now has the
             // layout the trailing Transpose gave.
             EXPECT_EQ(ir.get_shape("mm"), (DimList{1, 8, 24, 16}));
             // The Relu used to read t1; it has to be rewired to mm, since the node that wrote t1
             // is removed.
             EXPECT_EQ(ir.next_nodes("mm")[0]->name(), "relu");
             const auto& mm = only(ir, "MatMul");
             // Input 0 now comes from the former right operand, through a new Transpose reading
             // bt; input 1 likewise comes from at.
             EXPECT_EQ(ir.pre_nodes(mm.input(0))[0]->input(0), "bt");
             EXPECT_EQ(ir.pre_nodes(mm.input(1))[0]->input(0), "at");
           }},
      {.name = "operand perms of any kind",
       .model = pair_model({.a = {1, 16, 8, 32}, .b = {1, 32, 24, 8}, .pa = {0, 2, 1, 3}, .pb = {0, 3, 1, 2}}),
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 4}},
       .passes = pass},
      {.name = "one Transpose for both operands",
       .model = pair_model({.a = {1, 8, 16, 16}, .same_operand = true}),
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 3}},
       .passes = pass},
      {.name = "readers of the trailing output, one at two positions",
       .model = pair_model({.readers = true}),
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .op_counts = {{"Transpose", 4}},
       .passes = pass,
       .check = [](const IRGraph& ir) { EXPECT_TRUE(ir.next_nodes("t1").empty()); }},
      {.name = "a constant right operand",
       .model = pair_model({.b = {1, 8, 32, 24}, .right = "const"}),
       .fires = false,
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .passes = pass},
      {.name = "a Relu writes the right operand",
       .model = pair_model({.b = {1, 8, 32, 24}, .right = "Relu"}),
       .fires = false,
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .passes = pass},
      {.name = "the left Transpose feeds input 1",
       .model = pair_model({.a = {1, 8, 24, 32}, .b = {1, 8, 16, 32}, .right = "Relu", .left_at_input_1 = true}),
       .fires = false,
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .passes = pass},
      {.name = "trailing perm [0, 2, 1, 3]",
       .model = pair_model({.p_out = Ints{0, 2, 1, 3}}),
       .fires = false,
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .passes = pass},
      {.name = "trailing Transpose without perm",
       .model = pair_model({.p_out = std::nullopt}),
       .fires = false,
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .passes = pass},
      {.name = "the trailing Transpose writes a graph output",
       .model = pair_model({.out_is_graph_output = true}),
       .fires = false,
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .passes = pass},
      {.name = "a 3-D operand broadcast against a 4-D one",
       .model = pair_model({.a = {8, 32, 16}, .pa = {0, 2, 1}}),
       .fires = false,
       .rows = {"fuse_transpose_transpose_matmul_transpose"},
       .passes = pass},
  };
  run_rule_cases(cases, fuse_only());
}

// Alone, the pair rule raises the number of Transposes from three to four. It pays off once the
// stacked ones meet: [0, 1, 3, 2] applied twice is the identity, so what remains is MatMul(b, a),
// [1, 8, 24, 32] times [1, 8, 32, 16].
TEST(TransposePairMatMul, TheNewPairsCancelWithTheTwoTransposeFusion) {
  RuleTable fuse;
  fuse.update(rules::matmul_rules().fuse);
  fuse.update(rules::reduce_rules().fuse);
  // No `passes` here, unlike in the cases above, because the rows of both tables have to work on
  // the graph.
  const RuleCase cases[] = {{.name = "all Transposes go",
                             .model = pair_model({}),
                             .rows = {"fuse_transpose_transpose_matmul_transpose"},
                             .op_counts = {{"Transpose", 0}, {"MatMul", 1}}}};
  run_rule_cases(cases, {fuse, {}, {}});
}

// For A [b, K, 1, N] and B [b, K, 1, M] the product is [b, N, 1, M], and perm [0, 3, 2, 1] turns
// it into [b, M, 1, N]. That is the product with the operands exchanged, so the Transpose can go.
// C is added to the product and must follow the new layout, which is why a constant C is rewritten
// and a computed one makes the rule decline.
TEST(UxMatMulTranspose, Cases) {
  const std::pair<std::string, std::optional<Ints>> swap_kept = {"Transpose", Ints{0, 3, 2, 1}};
  // Built by hand because ux_model makes a single chain and cannot branch. Exchanging the operands
  // would also change the layout the Relu reads from y.
  ModelBuilder two_readers;
  two_readers.input("a", Ints{1, 4, 1, 3}).input("b", Ints{1, 4, 1, 5}).node("uxMatMul", {"a", "b"}, {"y"}, "ux");
  two_readers.node("Transpose", {"y"}, {"out"}, "tp", {attr("perm", Ints{0, 3, 2, 1})})
      .node("Relu", {"y"}, {"r"}, "relu");
  two_readers.output("out").output("r");
  const RuleCase cases[] = {
      {.name = "operands exchanged, the Transpose gone",
       .model = ux_model({.a = {1, 4, 1, 3}, .b = {1, 4, 1, 5}, .next = {swap_kept}}),
       .rows = {"fuse_uxmatmul_transpose"},
       .op_counts = {{"Transpose", 0}, {"uxMatMul", 1}},
       .check =
           [](const IRGraph& ir) {
             const auto& u = only(ir, "uxMatMul");
             EXPECT_EQ(u.name(), "ux");
             EXPECT_EQ(inputs_of(u), (std::vector<std::string>{"b", "a"}));
             // The uxMatMul now writes the Transpose's output directly, so the graph output keeps
             // its name.
             EXPECT_EQ(u.output(0), "out");
           }},
      {.name = "a constant C [Q] turns to [1, Q, 1, 1]",
       .model = ux_model({.a = {2, 4, 1, 3}, .b = {2, 4, 1, 5}, .c = Ints{5}, .next = {swap_kept}}),
       .rows = {"fuse_uxmatmul_transpose"},
       .op_counts = {{"Transpose", 0}},
       .check =
           [](const IRGraph& ir) {
             // [5] lined up with the last axis of the product [2, 3, 1, 5]. After the exchange
             // that axis is axis 1 of [2, 5, 1, 3], so C needs trailing ones to broadcast along
             // it.
             EXPECT_EQ(const_shape(ir, "c"), (Shape{1, 5, 1, 1}));
           }},
      {.name = "a constant C [b, P, 1, Q] turns to [b, Q, 1, P]",
       .model = ux_model({.a = {2, 4, 1, 3}, .b = {2, 4, 1, 5}, .c = Ints{2, 3, 1, 5}, .next = {swap_kept}}),
       .rows = {"fuse_uxmatmul_transpose"},
       .op_counts = {{"Transpose", 0}},
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(const_shape(ir, "c"), (Shape{2, 5, 1, 3}));
           }},
      {.name = "a scalar C stays",
       .model = ux_model({.a = {1, 4, 1, 3}, .b = {1, 4, 1, 5}, .c = Ints{}, .next = {swap_kept}}),
       .rows = {"fuse_uxmatmul_transpose"},
       .op_counts = {{"Transpose", 0}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(const_shape(ir, "c"), Shape{}); }},
      {.name = "a constant A",
       .model = ux_model({.a = {1, 4, 1, 3}, .b = {1, 4, 1, 5}, .a_const = true, .next = {swap_kept}}),
       .fires = false,
       .rows = {"fuse_uxmatmul_transpose"}},
      {.name = "a computed C",
       .model = ux_model({.a = {1, 4, 1, 3}, .b = {1, 4, 1, 5}, .c = Ints{5}, .c_const = false, .next = {swap_kept}}),
       .fires = false,
       .rows = {"fuse_uxmatmul_transpose"}},
      {.name = "two readers of the product",
       .model = two_readers.build(),
       .fires = false,
       .rows = {"fuse_uxmatmul_transpose"}},
      {.name = "another perm",
       .model = ux_model({.a = {1, 4, 1, 3}, .b = {1, 4, 1, 5}, .next = {{"Transpose", Ints{0, 2, 1, 3}}}}),
       .fires = false,
       .rows = {"fuse_uxmatmul_transpose"}},
      {.name = "the product is a graph output",
       .model = ux_model({.a = {1, 4, 1, 3}, .b = {1, 4, 1, 5}, .next = {swap_kept}, .y_is_output = true}),
       .fires = false,
       .rows = {"fuse_uxmatmul_transpose"},
       .declines = "graph_output"},
      // Read by the kernel as three blocks of K 2 against B's one: exchanged, the batches differ.
      {.name = "A [1, 2, 6, 4] against B [1, 6, 1, 3]",
       .model = ux_model({.a = {1, 2, 6, 4}, .b = {1, 6, 1, 3}, .next = {swap_kept}}),
       .fires = false,
       .rows = {"fuse_uxmatmul_transpose"},
       .reason = "not known as [bA, K, 1, N] and [bB, K, 1, M] of one K"},
  };
  run_rule_cases(cases, fuse_only());
  // A's batch 2 gives the product its batch; exchanged, B's unknown one would.
  ModelBuilder b;
  // "N" is a symbolic dimension. The fed b has batch 2, so the model runs, but the graph's own
  // shapes do not tell the rule that both batches agree.
  b.input("a", Ints{2, 4, 1, 3}).input("b", Dims{"N", 4, 1, 5}).node("uxMatMul", {"a", "b"}, {"y"}, "ux");
  b.node("Transpose", {"y"}, {"out"}, "tp", {attr("perm", Ints{0, 3, 2, 1})}).output("out");
  const RuleCase batch[] = {{.name = "A of batch 2, B of an unknown batch",
                             .model = b.build_inferred(),
                             .fires = false,
                             .rows = {"fuse_uxmatmul_transpose"},
                             .declines = "batch",
                             .feed_shapes = {{"b", {2, 4, 1, 5}}}}};
  run_rule_cases(batch, fuse_only());
}

// When other nodes stand between the uxMatMul and the Transpose, the rule declines but names the
// nodes from the product's reader up to and including the Transpose. It does so only if the walk
// reaches a Transpose with perm [0, 3, 2, 1].
TEST(UxMatMulTranspose, MarksTheChainForTheSwapRules) {
  op_extensions();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<Ints>>> next;
    // Expected node names, as ux_model numbers them: "n0" is the first node after the uxMatMul.
    // Empty means the walk must leave no mark. The Reshape in the second case targets [1, 3, 1,
    // 5], the shape the product already has, and still stops the walk.
    std::vector<std::string> marked;
    bool y_is_output = false;
  } cases[] = {
      {"Relu then the Transpose", {{"Relu", std::nullopt}, {"Transpose", Ints{0, 3, 2, 1}}}, {"n0", "n1"}},
      {"a Reshape stops the walk", {{"Reshape", Ints{1, 3, 1, 5}}, {"Transpose", Ints{0, 3, 2, 1}}}, {}},
      {"a Transpose of another perm", {{"Relu", std::nullopt}, {"Transpose", Ints{0, 2, 1, 3}}}, {}},
      // The fold would never take it: marked, the swap rules would move the Transpose on and on.
      {"the product is a graph output", {{"Relu", std::nullopt}, {"Transpose", Ints{0, 3, 2, 1}}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(ux_model({.a = {1, 4, 1, 3}, .b = {1, 4, 1, 5}, .next = c.next, .y_is_output = c.y_is_output}));
    QuantTab tab;
    // The marks come with a decline: nothing of the graph changes, the walk keeps them.
    const RuleResult r = rules::_p_fuse_uxmatmul_transpose2(ir, {&ir.node().Get(0)}, rule_context(ir, tab));
    EXPECT_FALSE(r.fired());
    EXPECT_EQ(r.swap_up, c.marked);
    // The same graph goes through the fuse stage, to show that the marks returned with a decline
    // reach the graph's own list even though no rule is recorded as fired.
    GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
    opt.rule_groups = {.fuse = rules::matmul_rules().fuse};
    opt.fuse_ops();
    EXPECT_TRUE(opt.rules_fired.empty());
    EXPECT_EQ(ir.node_swap_up, c.marked);
  }
}

}  // namespace
}  // namespace vexa

// The multi-head attention head split on a tiny ViT-style block: a Gemm projection split
// into query, key and value, two heads of width 4, the attention MatMuls and Softmax.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

struct Block {
  bool heads_at_axis = false;      // the Split cuts [5, 24] on axis 1: the heads stand there
  Array q_bias = floats({0.25f});  // the bias Add of the query after its scaling Mul
  Array k_bias = floats({-0.5f});
  bool q_scale_by_input = false;      // the scaling Mul by a graph input
  bool no_sizes = false;              // an equal Split without a sizes input
  bool from_input = false;            // the Split reads a graph input
  const char* also_output = nullptr;  // a tensor of the block that is a graph output too
  // Another valid node order: the value path listed first and the query path last, and the
  // merged heads also read (as a graph output) by a node listed before their Reshape.
  bool other_order = false;
};
// x [5, 8] -> Gemm "proj" -> Reshape "to3d" [5, 1, 24] -> Split "split" on axis 2 -> q, k, v;
// q: Mul "scale", Add "q_bias"; k: Add "k_bias"; each -> Reshape [5, 2, 4] -> Transpose;
// MatMul "qk" -> Softmax -> MatMul "av" with v -> Transpose -> Reshape [5, 8] -> Relu -> y.
onnx::ModelProto vit_block(const Block& t) {
  ModelBuilder b;
  const int64_t axis = t.heads_at_axis ? 1 : 2;
  if (t.from_input) {
    b.input("p3", {5, 1, 24});
  } else {
    b.input("x", {5, 8}).init("W", random_array({8, 24}, 21), false).init("B", random_array({24}, 22), false);
    b.node("Gemm", {"x", "W", "B"}, {"p"}, "proj");
    if (!t.heads_at_axis) b.init("s3", int64s({5, 1, 24}), false).node("Reshape", {"p", "s3"}, {"p3"}, "to3d");
  }
  const std::string split_in = t.heads_at_axis ? "p" : "p3";
  if (t.no_sizes) {
    b.node("Split", {split_in}, {"q", "k", "v"}, "split", {attr("axis", axis)});
  } else {
    b.init("sizes", int64s({8, 8, 8}), false);
    b.node("Split", {split_in, "sizes"}, {"q", "k", "v"}, "split", {attr("axis", axis)});
  }
  if (t.q_scale_by_input)
    b.input("half", {1});
  else
    b.init("half", Array::scalar(0.5f), false);
  b.init("qb", t.q_bias, false).init("kb", t.k_bias, false).init("heads", int64s({5, 2, 4}), false);
  const auto q_path = [&] {
    b.node("Mul", {"q", "half"}, {"q1"}, "scale").node("Add", {"q1", "qb"}, {"q2"}, "q_bias");
    b.node("Reshape", {"q2", "heads"}, {"qr"}, "q_rs")
        .node("Transpose", {"qr"}, {"qt"}, "q_tp", {attr("perm", Ints{1, 0, 2})});
  };
  const auto k_path = [&] {
    b.node("Add", {"k", "kb"}, {"k1"}, "k_bias");
    b.node("Reshape", {"k1", "heads"}, {"kr"}, "k_rs")
        .node("Transpose", {"kr"}, {"kt"}, "k_tp", {attr("perm", Ints{1, 2, 0})});
  };
  const auto v_path = [&] {
    b.node("Reshape", {"v", "heads"}, {"vr"}, "v_rs")
        .node("Transpose", {"vr"}, {"vt"}, "v_tp", {attr("perm", Ints{1, 0, 2})});
  };
  if (t.other_order) {
    v_path();
    k_path();
    q_path();
  } else {
    b.node("Mul", {"q", "half"}, {"q1"}, "scale").node("Add", {"q1", "qb"}, {"q2"}, "q_bias");
    b.node("Add", {"k", "kb"}, {"k1"}, "k_bias");
    b.node("Reshape", {"q2", "heads"}, {"qr"}, "q_rs")
        .node("Transpose", {"qr"}, {"qt"}, "q_tp", {attr("perm", Ints{1, 0, 2})});
    b.node("Reshape", {"k1", "heads"}, {"kr"}, "k_rs")
        .node("Transpose", {"kr"}, {"kt"}, "k_tp", {attr("perm", Ints{1, 2, 0})});
    v_path();
  }
  b.node("MatMul", {"qt", "kt"}, {"s"}, "qk").node("Softmax", {"s"}, {"a"}, "sm", {attr("axis", int64_t{-1})});
  b.node("MatMul", {"a", "vt"}, {"o"}, "av").node("Transpose", {"o"}, {"ot"}, "o_tp", {attr("perm", Ints{1, 0, 2})});
  if (t.other_order) b.node("Identity", {"ot"}, {"heads_out"}, "heads_reader").output("heads_out");
  b.init("flat", int64s({5, 8}), false).node("Reshape", {"ot", "flat"}, {"of"}, "o_rs");
  b.node("Relu", {"of"}, {"y"}, "relu").output("y");
  if (t.also_output) b.output(t.also_output);
  return b.build();
}

TEST(HeadSplit, TinyVitBlock) {
  const std::string row = "fuse_multihead_attention_reshape_to_gather_split";
  const RuleCase cases[] = {
      row_fires("two heads of width 4: regrouped head by head", row, vit_block({}),
                {{"Gather", 1}, {"Split", 1}, {"Reshape", 3}, {"Transpose", 4}, {"Mul", 1}, {"Add", 2}},
                [](const IRGraph& ir) {
                  const onnx::NodeProto& g = only(ir, "Gather");
                  EXPECT_EQ(g.name(), "to3d_2gather");
                  EXPECT_EQ(g.input(0), "p3");
                  EXPECT_EQ(ir.get_attr_int(g, "axis"), 2);
                  const Array idx = *ir.get_const(g.input(1));
                  EXPECT_EQ(idx.dtype(), DType::int64);
                  EXPECT_EQ(idx.to_vector<int64_t>(), (Ints{0, 1, 2, 3, 8,  9,  10, 11, 16, 17, 18, 19,
                                                            4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23}));
                  const onnx::NodeProto& split = only(ir, "Split");
                  EXPECT_EQ(split.name(), "split");
                  EXPECT_EQ(ir.get_const(split.input(1))->to_vector<int64_t>(), (Ints{4, 4, 4}));
                  EXPECT_EQ(ir.get_shape(split.input(0)), (DimList{5, 2, 12}));
                  EXPECT_EQ(split.output(0), "splitoutput0");
                  EXPECT_EQ(node_of(ir, "q_tp").input(0), "splitoutput0");
                  EXPECT_EQ(node_of(ir, "k_tp").input(0), "splitoutput1");
                  EXPECT_EQ(node_of(ir, "v_tp").input(0), "splitoutput2");
                  // The scaling Mul and the biases now follow the Transposes.
                  EXPECT_EQ(node_of(ir, "scale").input(0), "qt");
                  EXPECT_EQ(node_of(ir, "qk").input(0), "q_biasoutput0");
                  EXPECT_EQ(node_of(ir, "k_bias").input(0), "kt");
                  EXPECT_EQ(node_of(ir, "qk").input(1), "k_biasoutput0");
                }),
      row_fires("another valid node order", row, vit_block({.other_order = true}), {{"Gather", 1}, {"Split", 1}}),
      row_declines("the heads at the Split's axis", row, vit_block({.heads_at_axis = true}), "head count"),
      row_declines("a per-channel bias", row, vit_block({.k_bias = random_array({8}, 3)}), "holds 8 elements"),
      row_declines("a scalar first copy, a per-channel second one", row, vit_block({.q_bias = random_array({8}, 4)}),
                   "holds 8 elements"),
      row_declines("a scaling Mul by a computed tensor", row, vit_block({.q_scale_by_input = true}),
                   "no constant operand"),
      row_declines("a Split without sizes", row, vit_block({.no_sizes = true}), "constant sizes"),
      row_declines("a Split of a graph input", row, vit_block({.from_input = true}), "not fed"),
      row_declines("the scaling Mul's output a graph output", row, vit_block({.also_output = "q1"}),
                   "'scale' writes the graph output 'q1'"),
      row_declines("the last moved node's output a graph output", row, vit_block({.also_output = "k1"}),
                   "'k_bias' writes the graph output 'k1'"),
      row_declines("a head split's output a graph output", row, vit_block({.also_output = "vr"}), "other readers"),
      row_declines("a Split output that is a graph output", row, vit_block({.also_output = "k"}),
                   "the Split's output 'k' is a graph output"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

}  // namespace
}  // namespace vexa

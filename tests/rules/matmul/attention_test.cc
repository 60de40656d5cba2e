// Attention blocks fused into uxSDPAttention (over MatMul and over uxMatMul chains) and the
// one-value factors on a query or key folded into its scale.
#include "matmul_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;
using rules::contains;
using rules::filled;

// Only the fuse group of the matmul table is kept and the other two groups stay empty, so the node
// counts in the cases show what the fuse rows leave behind, with no later row rewriting the new
// Transposes and Reshapes.
RuleGroups fuse_only() { return {rules::matmul_rules().fuse, {}, {}}; }

// Settings other than the target keep their defaults. A case that passes no options therefore runs
// on the default target, which the cases named "lite" show to be one the fusion declines.
IRGraphOptions on(NpuTarget t) { return {.settings = {.npu_target = t}}; }
const IRGraphOptions kV2 = on(NpuTarget::v2);

// These strings are keys into the rule table. The cases use them to pick the row under test and to
// compare with the list of rows that fired, so they must match the table's names exactly.
const char* const kMatMulRow = "fuse_matmul_softmax_matmul_to_sdpa";
const char* const kUxRow = "fuse_uxmatmul_add_mul_uxsoftmaxv13_uxmatmul_to_sdpa";
const char* const kFoldRow = "fuse_mul_into_sdpa";

// q [a, 2, 4, 8] -> MatMul "mm1" with k [a, 2, 8, 4] -> the middle -> softmax -> MatMul "mm2"
// with v [a, 2, 4, 8] -> Relu -> y. Tensors: "s" the scores, "t1", "t2" after the middle
// nodes, "p" the weights, "o" the result. The middle in order: 'A' an Add of the mask "m",
// 'M' a Mul by "c" (0.125), 'D' a Div by "c" (8).
struct Block {
  // The leading batch dimension of q, k and v. The attention node folds it together with the two
  // heads, so a = 2 gives a first dimension of 2 * 2 = 4 there.
  int64_t a = 1;
  // One node is built for each letter, in order, so "AM" gives (s + m) * c and "MA" gives s * c +
  // m. An 'A' needs `mask` to be set, as nothing else defines "m".
  std::string middle;
  std::optional<Ints> mask;  // its shape; a graph input unless constant
  bool mask_const = false;
  bool mask_first = false;   // Add(m, scores)
  bool scale_first = false;  // Mul(c, scores), Div(c, scores)
  // The empty default is a rank 0 scalar. The factor holds one element for {1} and {1, 1, 1, 1}
  // too, but four for {1, 1, 1, 4}, which cannot become a single scale.
  Ints scale_shape = {};
  bool computed_scale = false;  // the factor a graph input
  std::string softmax = "Softmax";
  int64_t axis = -1;
  // An unset shape is derived from `a`. A set one replaces it whole, which is how the 3-D operands
  // and the key that broadcasts over the batch are made.
  std::optional<Ints> q, k, v;  // other operand shapes
  // Only "p" is told apart, and it makes mm2 multiply the weights by themselves. With any other
  // value mm2 reads "v".
  std::string value = "v";      // the value product's second input
  std::string side_reader;      // a tensor that a Sigmoid also reads (a graph output of its own)
  std::string also_output;      // a chain tensor that is a graph output too
};
// Builds the chain from left to right, with `cur` naming the tensor that the next node reads. Node
// names are fixed by kind ("mm1", "add", "mul", "div", "softmax", "mm2"), because the cases look
// for them in the decline reasons and in the names of the nodes made.
onnx::ModelProto block(const Block& m) {
  ModelBuilder b;
  b.input("q", m.q.value_or(Ints{m.a, 2, 4, 8}))
      .input("k", m.k.value_or(Ints{m.a, 2, 8, 4}))
      .input("v", m.v.value_or(Ints{m.a, 2, 4, 8}));
  if (m.mask) operand(b, "m", *m.mask, m.mask_const, 5);
  b.node("MatMul", {"q", "k"}, {"s"}, "mm1");
  std::string cur = "s";
  int i = 0;
  bool scaled = false;
  // Each letter writes the next tensor "t1", "t2" and so on. With an empty middle the softmax
  // reads "s" directly.
  for (char part : m.middle) {
    const std::string out = "t" + std::to_string(++i);
    if (part == 'A') {
      b.node("Add", m.mask_first ? std::vector<std::string>{"m", cur} : std::vector<std::string>{cur, "m"}, {out},
             "add");
    } else {
      // The factor "c" is defined once, by the first scale. In "MD" the Div therefore divides by
      // the Mul's 0.125 and not by 8, which does not matter there since the case only expects the
      // second scale to be refused.
      if (scaled) {
        // a second scale reads the same factor
      } else if (m.computed_scale) {
        b.input("c", m.scale_shape);
      } else {
        // A Mul by 0.125 and a Div by 8 are the same scaling, so both kinds of case expect a scale
        // of 0.125. These values are powers of two, exact in float16 and float32, so the tests can
        // compare with EXPECT_EQ rather than a tolerance.
        b.init("c", (part == 'M' ? filled(DType::float32, Shape(m.scale_shape.begin(), m.scale_shape.end()), 0.125)
                                 : filled(DType::float32, Shape(m.scale_shape.begin(), m.scale_shape.end()), 8.0)));
      }
      scaled = true;
      b.node(part == 'M' ? "Mul" : "Div",
             m.scale_first ? std::vector<std::string>{"c", cur} : std::vector<std::string>{cur, "c"}, {out},
             part == 'M' ? "mul" : "div");
    }
    // The next node reads what this one wrote. After the loop `cur` is the softmax's input.
    cur = out;
  }
  b.node(m.softmax, {cur}, {"p"}, "softmax", {attr("axis", m.axis)});
  // The Relu keeps "o" an inner tensor with one reader. The rule declines when the block's result
  // is a graph output or is read twice, so without this node the plain block would not fuse.
  b.node("MatMul", {"p", m.value == "p" ? "p" : "v"}, {"o"}, "mm2").node("Relu", {"o"}, {"y"}, "relu").output("y");
  // The Sigmoid gives the named tensor a second reader, and its own output is a graph output so
  // that the extra branch counts as used.
  if (!m.side_reader.empty()) b.node("Sigmoid", {m.side_reader}, {"side"}, "side").output("side");
  // This makes a chain tensor visible outside the graph without adding a reader, a separate ground
  // for declining from the one that `side_reader` sets up.
  if (!m.also_output.empty()) b.output(m.also_output);
  return b.build();
}

const onnx::NodeProto& sdpa(const IRGraph& ir) { return only(ir, "uxSDPAttention"); }
// Reading the scale through sdpa() also requires the graph to hold exactly one attention node, so
// a case that checks only the scale still checks that the fusion took place once.
double scale_of(const IRGraph& ir) { return ir.get_attr_float(sdpa(ir), "scale"); }
// The perm of the Transpose that reads `tensor`.
Ints perm_reading(const IRGraph& ir, const std::string& tensor) {
  // The first Transpose whose data input is `tensor` gives the answer. The lookup goes by the
  // tensor read because the names of the new Transposes are not something these tests fix.
  for (const auto* n : nodes_of(ir, "Transpose"))
    if (n->input(0) == tensor) return ir.get_attr_ints(*n, "perm");
  // ADD_FAILURE marks the test failed but does not stop it, so a value must still be returned. The
  // empty perm then fails the caller's comparison as well.
  ADD_FAILURE() << "no Transpose reads " << tensor;
  return {};
}

// The rewritten block works on [batch * heads, width, 1, length] tensors, while MatMul has [batch,
// heads, length, width]. Most checks here are about the Transposes and Reshapes between the two
// layouts, and about how a mask that relied on broadcasting is carried over.
TEST(AttentionOverMatMul, Fires) {
  const std::vector<std::string> rows = {kMatMulRow};
  // What holds for every case of this test: one attention node, with both MatMuls and the plain
  // Softmax gone.
  const std::map<std::string, int64_t> fused = {{"uxSDPAttention", 1}, {"MatMul", 0}, {"Softmax", 0}};
  const auto counts = [&](std::map<std::string, int64_t> more) {
    // std::map::insert leaves a key that is already present alone, so a count given by the case
    // wins over the common one and the common counts only fill the gaps.
    more.insert(fused.begin(), fused.end());
    return more;
  };
  // A case without a check of its own still has its node counts compared. The scale cases add the
  // counts of Mul and Div because a fusion that left the factor in the graph would give the same
  // attention node count.
  const RuleCase cases[] = {
      {.name = "no mask, no scale: eight nodes",
       .model = block({}),
       .rows = rows,
       .op_counts = counts({{"Transpose", 3}, {"Reshape", 4}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // One attention node, three Transposes and four Reshapes make the eight nodes of the
             // case's name, and the Relu is the ninth. The query, the value and the result need
             // both a Transpose and a Reshape. The key is already [1, 2, 8, 4], width before
             // length, so a Reshape is enough.
             EXPECT_EQ(ir.node().size(), 9);  // and the Relu
             // The new node is named after the last node of the chain, "mm2", with a suffix. The
             // uxMatMul form follows the same rule.
             EXPECT_EQ(sdpa(ir).name(), "mm2_2sdpa");
             // Without a mask the fourth input is left off altogether: query, key and value only.
             EXPECT_EQ(sdpa(ir).input_size(), 3);
             // With no Mul or Div in the chain the scale is written as 1, so the scores reach the
             // softmax unchanged.
             EXPECT_EQ(scale_of(ir), 1.0);
             // The query goes from [1, 2, 4, 8] to [1, 2, 8, 4] by its Transpose and then to [1 *
             // 2, 8, 1, 4] by its Reshape.
             EXPECT_EQ(ir.get_shape(sdpa(ir).input(0)), (DimList{2, 8, 1, 4}));
             EXPECT_EQ(ir.get_shape(sdpa(ir).output(0)), (DimList{2, 8, 1, 4}));
             // The result [2, 8, 1, 4] becomes [2, 1, 4, 8] by the perm [0, 2, 3, 1], and a last
             // Reshape gives the block's [1, 2, 4, 8]. That Reshape writes "o" itself, so the Relu
             // after the block goes on reading the same tensor name.
             EXPECT_EQ(writer_op(ir, "o"), "Reshape");
             EXPECT_EQ(perm_reading(ir, "q"), (Ints{0, 1, 3, 2}));
             EXPECT_EQ(perm_reading(ir, "v"), (Ints{0, 1, 3, 2}));
             EXPECT_EQ(perm_reading(ir, sdpa(ir).output(0)), (Ints{0, 2, 3, 1}));
           }},
      {.name = "batch 2, a Mul by 0.125",
       .model = block({.a = 2, .middle = "M"}),
       .rows = rows,
       .op_counts = counts({{"Mul", 0}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             EXPECT_EQ(scale_of(ir), 0.125);
             // The key [2, 2, 8, 4] has its first two dimensions folded into one, 2 * 2 = 4, with
             // no change to the order of its values.
             EXPECT_EQ(ir.get_shape(sdpa(ir).input(1)), (DimList{4, 8, 1, 4}));
           }},
      {.name = "the factor first, of shape [1]",
       .model = block({.middle = "M", .scale_first = true, .scale_shape = {1}}),
       .rows = rows,
       .op_counts = counts({{"Mul", 0}}),
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(scale_of(ir), 0.125); }},
      {.name = "a Div by 8 of shape [1, 1, 1, 1]",
       .model = block({.middle = "D", .scale_shape = {1, 1, 1, 1}}),
       .rows = rows,
       .op_counts = counts({{"Div", 0}, {"Mul", 0}}),
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(scale_of(ir), 0.125); }},
      {.name = "a constant mask [4, 4]: one new constant, no node",
       .model = block({.middle = "A", .mask = Ints{4, 4}, .mask_const = true}),
       .rows = rows,
       .op_counts = counts({{"Add", 0}, {"Transpose", 3}, {"Reshape", 4}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // A constant mask is converted when the rule runs and stored under a new name, so the
             // node counts stay those of a block without a mask.
             EXPECT_EQ(sdpa(ir).input(3), "m_cvt4sdpa");
             // The mask's [queries, keys] become [1, keys, 1, queries]. The leading 1 broadcasts
             // over the two heads, so the values need not be repeated.
             EXPECT_EQ(const_shape(ir, "m_cvt4sdpa"), (Shape{1, 4, 1, 4}));
           }},
      {.name = "a constant mask [2, 4, 4] widened over batch 2",
       .model = block({.a = 2, .middle = "A", .mask = Ints{2, 4, 4}, .mask_const = true}),
       .rows = rows,
       .op_counts = counts({{"Add", 0}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // Broadcasting aligns shapes from the right, so the 2 in [2, 4, 4] is the heads and
             // not the batch. Once batch and heads are folded into 4 a leading 2 would no longer
             // broadcast, so the values are repeated for both batches.
             EXPECT_EQ(const_shape(ir, sdpa(ir).input(3)), (Shape{4, 4, 1, 4}));
           }},
      {.name = "a constant mask read first by the Add",
       .model = block({.a = 2, .middle = "A", .mask = Ints{2, 1, 4, 4}, .mask_const = true, .mask_first = true}),
       .rows = rows,
       .op_counts = counts({{"Add", 0}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // Here the batch is 2 and the heads dimension is 1, so it is the heads that are
             // repeated to reach 2 * 2 = 4. The mask being the Add's first input makes no
             // difference to the result.
             EXPECT_EQ(const_shape(ir, sdpa(ir).input(3)), (Shape{4, 4, 1, 4}));
           }},
      {.name = "a computed mask [1, 1, 4, 4]: a Transpose and a Reshape",
       .model = block({.middle = "A", .mask = Ints{1, 1, 4, 4}}),
       .rows = rows,
       .op_counts = counts({{"Add", 0}, {"Transpose", 4}, {"Reshape", 5}, {"Expand", 0}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // A computed mask costs one Transpose and one Reshape more than the unmasked block, 4
             // and 5 instead of 3 and 4. Batch and heads are both 1, so the result broadcasts and
             // no Expand is needed.
             EXPECT_EQ(ir.get_shape(sdpa(ir).input(3)), (DimList{1, 4, 1, 4}));
           }},
      {.name = "a computed mask [4, 4]: Transpose [1, 0]",
       .model = block({.middle = "A", .mask = Ints{4, 4}}),
       .rows = rows,
       .op_counts = counts({{"Transpose", 4}, {"Reshape", 5}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // The perm has the mask's own rank: the last two axes are swapped before the Reshape
             // adds the dimensions of size 1.
             EXPECT_EQ(perm_reading(ir, "m"), (Ints{1, 0}));
           }},
      {.name = "a computed mask [4]: no Transpose",
       .model = block({.middle = "A", .mask = Ints{4}}),
       .rows = rows,
       .op_counts = counts({{"Transpose", 3}, {"Reshape", 5}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // A mask [4] lies along the keys, the last axis of the scores. In the new layout the
             // keys are dimension 1, so a Reshape alone puts it there and the trailing 1
             // broadcasts over the queries.
             EXPECT_EQ(ir.get_shape(sdpa(ir).input(3)), (DimList{1, 4, 1, 1}));
           }},
      {.name = "a computed scalar mask",
       .model = block({.middle = "A", .mask = Ints{}}),
       .rows = rows,
       .op_counts = counts({{"Transpose", 3}, {"Reshape", 5}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // A scalar has no axes to swap, so it only gains four dimensions of size 1 and
             // broadcasts over the whole score tensor.
             EXPECT_EQ(ir.get_shape(sdpa(ir).input(3)), (DimList{1, 1, 1, 1}));
           }},
      {.name = "a computed mask [2, 1, 4, 4] expanded over the heads",
       .model = block({.a = 2, .middle = "A", .mask = Ints{2, 1, 4, 4}}),
       .rows = rows,
       .op_counts = counts({{"Expand", 1}, {"Transpose", 4}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // A Reshape alone would fold [2, 1] into 2, which does not broadcast against the 4 of
             // the scores. The Expand first widens the heads to give [2, 2, 4, 4], whose first two
             // dimensions then fold into 4.
             EXPECT_EQ(ir.get_shape(sdpa(ir).input(3)), (DimList{4, 4, 1, 4}));
           }},
      {.name = "a computed mask [2, 2, 4, 4]: no Expand",
       .model = block({.a = 2, .middle = "A", .mask = Ints{2, 2, 4, 4}}),
       .rows = rows,
       .op_counts = counts({{"Expand", 0}, {"Transpose", 4}}),
       .options = kV2},
      {.name = "a computed 3-D mask [2, 4, 4] over batch 1",
       .model = block({.middle = "A", .mask = Ints{2, 4, 4}}),
       .rows = rows,
       .op_counts = counts({{"Expand", 0}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // The 2 is the heads and the batch is 1, so the leading dimension already equals 1 *
             // 2 and needs no Expand. With batch 2 the same mask is declined, as a case of the
             // next test shows.
             EXPECT_EQ(perm_reading(ir, "m"), (Ints{0, 2, 1}));
           }},
      {.name = "the mask added before the Mul, constant: its values scaled, no Mul",
       .model = block({.middle = "AM", .mask = Ints{1, 1, 4, 4}, .mask_const = true}),
       .rows = rows,
       .op_counts = counts({{"Mul", 0}, {"Add", 0}}),
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(scale_of(ir), 0.125); }},
      {.name = "the mask added before the Mul, computed: a Mul of the mask",
       .model = block({.a = 2, .middle = "AM", .mask = Ints{2, 1, 4, 4}, .scale_first = true}),
       .rows = rows,
       .op_counts = counts({{"Mul", 1}, {"Expand", 1}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // The attention node scales the scores and then adds the mask as it is. Since (s + m)
             // * c = s * c + m * c, a mask added before the Mul has to be multiplied by the same
             // factor, or it would enter 8 times too large here.
             const auto& mul = only(ir, "Mul");
             EXPECT_EQ(mul.name(), "m_mul");
             // The new Mul keeps the operand order of the one it stands for, which had the
             // constant first.
             EXPECT_EQ(inputs_of(mul), (Names{"c", "m"}));
           }},
      {.name = "the mask added before a Div, computed: a Mul by the reciprocal",
       .model = block({.middle = "AD", .mask = Ints{4, 4}}),
       .rows = rows,
       .op_counts = counts({{"Mul", 1}, {"Div", 0}}),
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // The scale attribute multiplies, so a Div by 8 turns into a factor of 1 / 8 = 0.125.
             // The mask is multiplied by that same reciprocal, stored as a new constant, and no
             // Div remains.
             EXPECT_EQ(inputs_of(only(ir, "Mul")), (Names{"m", "c_reciprocal"}));
             EXPECT_EQ(ir.get_const("c_reciprocal")->to_vector<float>(), (std::vector<float>{0.125f}));
             EXPECT_EQ(scale_of(ir), 0.125);
           }},
      {.name = "the Mul before the Add, the mask read first: the mask unscaled",
       .model = block({.a = 2, .middle = "MA", .mask = Ints{2, 2, 4, 4}, .mask_first = true}),
       .rows = rows,
       .op_counts = counts({{"Mul", 0}, {"Add", 0}}),
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(writer_op(ir, sdpa(ir).input(3)), "Reshape"); }},
      {.name = "a Div before the Add",
       .model = block({.middle = "DA", .mask = Ints{1, 1, 1, 4}, .mask_const = true}),
       .rows = rows,
       .op_counts = counts({{"Div", 0}}),
       .options = kV2},
      {.name = "Softmax on axis 3 on t4",
       .model = block({.axis = 3}),
       .rows = rows,
       .op_counts = fused,
       .options = on(NpuTarget::t4)},
      {.name = "uxSoftmaxV13 on t3",
       .model = block({.middle = "M", .softmax = "uxSoftmaxV13"}),
       .rows = rows,
       .op_counts = counts({{"uxSoftmaxV13", 0}}),
       .options = on(NpuTarget::t3)},
      {.name = "on f2",
       .model = block({.middle = "DA", .mask = Ints{4, 4}}),
       .rows = rows,
       .op_counts = fused,
       .options = on(NpuTarget::f2)},
      // float16 data: the new constants in float16.
      {.name = "float16: a constant mask scaled by a Div",
       .model = as_float16(block({.middle = "AD", .mask = Ints{2, 4, 4}, .mask_const = true})),
       .rows = rows,
       .op_counts = fused,
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_dtype(sdpa(ir).input(3)), DType::float16); }},
      {.name = "float16: a computed mask before a Div",
       .model = as_float16(block({.middle = "AD", .mask = Ints{4, 4}})),
       .rows = rows,
       .op_counts = counts({{"Mul", 1}}),
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_const("c_reciprocal")->dtype(), DType::float16); }},
  };
  run_rule_cases(cases, fuse_only());
}

// Each case breaks one condition and names a fragment of the reason the rule must give. Checking
// the reason matters because a model can fail to fuse for some other cause, and the condition
// under test would then go unchecked.
TEST(AttentionOverMatMul, DeclinesWithTheReason) {
  const std::vector<std::string> rows = {kMatMulRow};
  const RuleCase cases[] = {
      {.name = "lite", .model = block({}), .fires = false, .rows = rows, .reason = "the target 'lite'"},
      {.name = "w1",
       .model = block({.middle = "M"}),
       .fires = false,
       .rows = rows,
       .reason = "the target 'w1'",
       .options = on(NpuTarget::w1)},
      {.name = "w2",
       .model = block({.middle = "A", .mask = Ints{4, 4}}),
       .fires = false,
       .rows = rows,
       .reason = "the target 'w2'",
       .options = on(NpuTarget::w2)},
      {.name = "a second scale",
       .model = block({.middle = "MD"}),
       .fires = false,
       .rows = rows,
       .reason = "meets Div 'div'",
       .options = kV2},
      {.name = "a Mul after the softmax",
       .model =
           [] {
             // block() puts its scales before the softmax only, so this model is built by hand. A
             // factor on the weights lies outside the exponential, and softmax(s) * 0.5 is not
             // softmax(s * 0.5), so it cannot move into the scale.
             ModelBuilder b;
             b.input("q", Ints{1, 2, 4, 8}).input("k", Ints{1, 2, 8, 4}).input("v", Ints{1, 2, 4, 8});
             b.init("c", Array::scalar(0.5f)).node("MatMul", {"q", "k"}, {"s"}, "mm1");
             b.node("Softmax", {"s"}, {"p"}, "softmax").node("Mul", {"p", "c"}, {"pc"}, "mul");
             b.node("MatMul", {"pc", "v"}, {"o"}, "mm2").node("Relu", {"o"}, {"y"}, "relu").output("y");
             return b.build();
           }(),
       .fires = false,
       .rows = rows,
       .reason = "meets Mul 'mul'",
       .options = kV2},
      {.name = "the scores read twice",
       .model = block({.side_reader = "s"}),
       .fires = false,
       .rows = rows,
       .reason = "'mm1' is read by 2 nodes",
       .options = kV2},
      {.name = "the weights a graph output too",
       .model = block({.also_output = "p"}),
       .fires = false,
       .rows = rows,
       .reason = "graph output",
       .options = kV2},
      {.name = "the block's result a graph output",
       .model = block({.also_output = "o"}),
       .fires = false,
       .rows = rows,
       .reason = "graph output",
       .options = kV2},
      {.name = "the block's result read twice",
       .model = block({.side_reader = "o"}),
       .fires = false,
       .rows = rows,
       .reason = "the block's result is read by 2 nodes",
       .options = kV2},
      {.name = "softmax on axis 2",
       .model = block({.axis = 2}),
       .fires = false,
       .rows = rows,
       .reason = "axis 2",
       .options = kV2},
      {.name = "a Div of the constant by the scores",
       .model = block({.middle = "D", .scale_first = true}),
       .fires = false,
       .rows = rows,
       .reason = "reads 'c' at input 0 (a constant), not the output of",
       .options = kV2},
      {.name = "a Mul by a computed factor",
       .model = block({.middle = "M", .scale_shape = {1}, .computed_scale = true}),
       .fires = false,
       .rows = rows,
       .reason = "constant",
       .options = kV2},
      {.name = "a Mul by a constant of four elements",
       .model = block({.middle = "M", .scale_shape = {1, 1, 1, 4}}),
       .fires = false,
       .rows = rows,
       .reason = "at input 1, not a constant of one element",
       .options = kV2},
      {.name = "a 3-D query",
       .model = block({.q = Ints{2, 4, 8}, .k = Ints{2, 8, 4}, .v = Ints{2, 4, 8}}),
       .fires = false,
       .rows = rows,
       .reason = "the query 'q' of shape (2, 4, 8) is not 4-D",
       .options = kV2},
      {.name = "a 3-D key",
       .model = block({.k = Ints{2, 8, 4}}),
       .fires = false,
       .rows = rows,
       .reason = "the key 'k' of shape (2, 8, 4) is not 4-D",
       .options = kV2},
      {.name = "a query of unknown length",
       .model =
           [] {
             // The query's length is the symbolic dimension "n", which the Ints shapes of Block
             // cannot express. The folded shapes are built from known sizes, so the rule has to
             // refuse when one is missing.
             ModelBuilder b;
             b.input("q", {1, 2, "n", 8}).input("k", Ints{1, 2, 8, 4}).input("v", Ints{1, 2, 4, 8});
             b.node("MatMul", {"q", "k"}, {"s"}, "mm1").node("Softmax", {"s"}, {"p"}, "softmax");
             b.node("MatMul", {"p", "v"}, {"o"}, "mm2").node("Relu", {"o"}, {"y"}, "relu").output("y");
             return b.build();
           }(),
       .fires = false,
       .rows = rows,
       .reason = "the shape of 'q' is not known",
       .options = kV2},
      {.name = "the key broadcast over the batch",
       .model = block({.a = 2, .k = Ints{1, 2, 8, 4}}),
       .fires = false,
       .rows = rows,
       .reason = "differ in their first two dimensions",
       .options = kV2},
      {.name = "a computed 3-D mask that would widen",
       .model = block({.a = 2, .middle = "A", .mask = Ints{2, 4, 4}}),
       .fires = false,
       .rows = rows,
       .reason = "the computed 3-D mask of shape (2, 4, 4) would have to widen",
       .options = kV2},
      {.name = "the weights as the value too",
       .model = block({.v = Ints{1, 2, 4, 4}, .value = "p"}),
       .fires = false,
       .rows = rows,
       .reason = "the value is the softmax's own output",
       .options = kV2},
  };
  run_rule_cases(cases, fuse_only());
}

// With a constant query-key operand, a mask made by a MatMul of two computed tensors (through
// a Mul by a one-element constant or not) is left alone; a constant mask is not.
TEST(AttentionOverMatMul, MaskOfAComputedProductWithAConstantKey) {
  // The key is a constant in each variant. Only the origin of the mask changes, so a difference in
  // outcome comes from the mask alone.
  const auto model = [](bool through_mul, bool const_mask) {
    ModelBuilder b;
    b.input("q", Ints{1, 2, 4, 8}).init("k", random_const({1, 2, 8, 4}, 3)).input("v", Ints{1, 2, 4, 8});
    if (const_mask) {
      b.init("m", random_const({4, 4}, 4));
    } else {
      // [1, 2, 4, 3] times [1, 2, 3, 4] gives [1, 2, 4, 4], the shape of the scores, so the mask
      // adds without broadcasting.
      b.input("x1", Ints{1, 2, 4, 3}).input("x2", Ints{1, 2, 3, 4});
      // The Relus make both factors of the mask's product outputs of nodes rather than graph
      // inputs.
      b.node("Relu", {"x1"}, {"r1"}, "r1").node("Relu", {"x2"}, {"r2"}, "r2");
      // The tensor read by the Add is "m" in both variants. With the extra Mul the product is
      // written to "mp" first and the Mul then writes "m".
      b.node("MatMul", {"r1", "r2"}, {through_mul ? "mp" : "m"}, "mask_mm");
      if (through_mul) b.init("h", Array::scalar(0.5f)).node("Mul", {"h", "mp"}, {"m"}, "mask_mul");
    }
    b.node("MatMul", {"q", "k"}, {"s"}, "mm1").node("Add", {"s", "m"}, {"t"}, "add");
    b.node("Softmax", {"t"}, {"p"}, "softmax").node("MatMul", {"p", "v"}, {"o"}, "mm2");
    b.node("Relu", {"o"}, {"y"}, "relu").output("y");
    return b.build();
  };
  for (bool through_mul : {false, true}) {
    SCOPED_TRACE(through_mul ? "through a Mul" : "directly");
    // The rule is called directly with only the first MatMul, from which it finds the rest of the
    // chain itself.
    expect_rule_declines(model(through_mul, false), rules::_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa, {"mm1"},
                         {.reason = "is a product of computed tensors while", .options = kV2});
  }
  // The same constant key with a constant mask does fuse, which shows that the constant key alone
  // is no ground for declining.
  const RuleCase fires[] = {{.name = "a constant mask",
                             .model = model(false, true),
                             .rows = {kMatMulRow},
                             .op_counts = {{"uxSDPAttention", 1}},
                             .options = kV2}};
  run_rule_cases(fires, fuse_only());
}

// A chain handed over whole is only named, not searched.
TEST(AttentionOverMatMul, AReadyChain) {
  // The chain has every kind of node the rule takes: a computed mask added first, then a scale.
  // The mask is already [2, 2, 4, 4], so no widening is involved.
  IRGraph ir(block({.a = 2, .middle = "AM", .mask = Ints{2, 2, 4, 4}}), kV2);
  QuantTab tab;
  // The outputs have to be recorded before the rule is applied, since it rewrites `ir` in place
  // and the old block is gone afterwards.
  const OutputsBefore before(ir, seeded_feed(ir, 3));
  // The five names follow the order of the data flow. ASSERT_TRUE ends the test if the rule
  // declines, as the checks below would say nothing about an unchanged graph.
  ASSERT_TRUE(apply_rule(ir, rules::_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa,
                         {"mm1", "add", "mul", "softmax", "mm2"}, tab));
  before.expect_kept(ir);
  EXPECT_EQ(nodes_of(ir, "uxSDPAttention").size(), 1u);
  // Nodes out of order are no chain.
  expect_rule_declines(block({.middle = "A", .mask = Ints{4, 4}}), rules::_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa,
                       {"add", "mm1", "softmax", "mm2"}, {.options = kV2});
  // Two names are neither a single starting node nor a whole chain. Even without a mask or a scale
  // a chain has three nodes: product, softmax, product.
  expect_rule_declines(block({}), rules::_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa, {"mm1", "mm2"},
                       {.reason = "a chain of 2 nodes", .options = kV2});
}

// k [b, 8, 1, 4] and q [b, 8, 1, 4] -> uxMatMul "mm1" (third input "m" with `mask`) -> [scale]
// -> uxSoftmaxV13 on axis 1 -> uxMatMul "mm2" with v [b, 4, 1, 8] (the weights at input 0
// unless `softmax_second`; third input "c" with `c`) -> Relu -> y.
struct UxBlock {
  // The batch of all operands. This form has no separate heads dimension, so the operands already
  // have the attention node's layout.
  int64_t b = 1;
  // The factor "sc" and the node "scale" have fixed names, so the string may hold one 'M' or 'D'
  // at most, and likewise a single 'A'.
  std::string middle;        // 'M' a Mul by 0.125, 'D' a Div by 8, 'A' an Add of "m2"
  bool scale_first = false;  // Mul(sc, scores), Div(sc, scores)
  // The third input of the first product, which is where this form carries its mask. Its layout
  // [b, keys, 1, queries] is the attention node's own, so it can be passed on without a Transpose
  // or a Reshape.
  std::optional<Ints> mask;
  bool mask_const = false;
  // Left unset, the attribute is not written at all, and the cases expect the third input to be
  // added then, just as with "add". Only "mul" makes the mask unusable.
  std::optional<const char*> mask_c_type;
  std::optional<Ints> c;
  std::optional<const char*> c_type;
  // The operand order decides the layout of the result. With the weights first it is [b, 4, 1, 8].
  // With the value first it is [b, 8, 1, 4], which is what the attention node writes, so one
  // Transpose fewer is needed.
  bool softmax_second = false;
  std::string softmax = "uxSoftmaxV13";
  // The scores are [b, keys, 1, queries], so the softmax over the keys runs on axis 1.
  // std::nullopt leaves the attribute out, and the rule then reports the default axis of -1.
  std::optional<int64_t> axis = 1;
  bool k_const = false;
  std::optional<Ints> k_shape;
  std::string also_output;
};
onnx::ModelProto ux_block(const UxBlock& m) {
  ModelBuilder b;
  operand(b, "k", m.k_shape.value_or(Ints{m.b, 8, 1, 4}), m.k_const, 1);
  b.input("q", Ints{m.b, 8, 1, 4}).input("v", Ints{m.b, 4, 1, 8});
  // The first product reads the key before the query, the reverse of the attention node's input
  // order. That is what makes the scores come out with the keys on dimension 1.
  std::vector<std::string> in = {"k", "q"};
  if (m.mask) {
    operand(b, "m", *m.mask, m.mask_const, 5);
    in.push_back("m");
  }
  std::vector<onnx::AttributeProto> attrs;
  if (m.mask_c_type) attrs.push_back(attr("c_type", *m.mask_c_type));
  b.node("uxMatMul", in, {"s"}, "mm1", attrs);
  std::string cur = "s";
  for (char part : m.middle) {
    // Each step adds an underscore to the name, so the scores "s" become "s_" and then "s__", and
    // no two tensors share a name.
    const std::string out = cur + "_";
    if (part == 'A') {
      // The Add reads "m2", a tensor apart from the first product's own mask "m". This rule does
      // not take an Add in the chain, so the letter serves a declining case only.
      b.input("m2", Ints{m.b, 4, 1, 4}).node("Add", {cur, "m2"}, {out}, "add");
    } else {
      b.init("sc", Array::scalar(part == 'M' ? 0.125f : 8.0f));
      b.node(part == 'M' ? "Mul" : "Div",
             m.scale_first ? std::vector<std::string>{"sc", cur} : std::vector<std::string>{cur, "sc"}, {out}, "scale");
    }
    cur = out;
  }
  std::vector<onnx::AttributeProto> sm;
  if (m.axis) sm.push_back(attr("axis", *m.axis));
  b.node(m.softmax, {cur}, {"p"}, "softmax", sm);
  std::vector<std::string> in2 =
      m.softmax_second ? std::vector<std::string>{"v", "p"} : std::vector<std::string>{"p", "v"};
  std::vector<onnx::AttributeProto> attrs2;
  if (m.c) {
    // The third input of the second product is always a constant here. It applies to the result of
    // the attention and not to the scores, so the fusion has to keep it as a node of its own
    // afterwards.
    operand(b, "c", *m.c, true, 6);
    in2.push_back("c");
  }
  if (m.c_type) attrs2.push_back(attr("c_type", *m.c_type));
  b.node("uxMatMul", in2, {"o"}, "mm2", attrs2).node("Relu", {"o"}, {"y"}, "relu").output("y");
  if (!m.also_output.empty()) b.output(m.also_output);
  return b.build();
}

// Little layout work is left in this form, so the number of Transposes tells which operands had to
// be turned: the value in each case, and the result as well when the weights come first.
TEST(AttentionOverUxMatMul, Fires) {
  const std::vector<std::string> rows = {kUxRow};
  const RuleCase cases[] = {
      {.name = "the weights first: the value and the result transposed",
       .model = ux_block({}),
       .rows = rows,
       .op_counts = {{"uxSDPAttention", 1}, {"uxMatMul", 0}, {"uxSoftmaxV13", 0}, {"Transpose", 2}},
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // The key was input 0 of the first product. The attention node takes the query first,
             // so the two change places, and both are read directly with no node in between.
             EXPECT_EQ(inputs_of(sdpa(ir))[0], "q");
             EXPECT_EQ(inputs_of(sdpa(ir))[1], "k");
             EXPECT_EQ(sdpa(ir).name(), "mm2_2sdpa");
             EXPECT_EQ(scale_of(ir), 1.0);
             // The attention node writes [1, 8, 1, 4] while the block's result is [1, 4, 1, 8], so
             // a Transpose writes "o".
             EXPECT_EQ(writer_op(ir, "o"), "Transpose");
           }},
      {.name = "the weights second: the attention node writes the result",
       .model = ux_block({.b = 2, .softmax_second = true}),
       .rows = rows,
       .op_counts = {{"uxSDPAttention", 1}, {"Transpose", 1}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(sdpa(ir).output(0), "o"); }},
      {.name = "a Mul by 0.125",
       .model = ux_block({.middle = "M"}),
       .rows = rows,
       .op_counts = {{"Mul", 0}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(scale_of(ir), 0.125); }},
      {.name = "a Div by 8",
       .model = ux_block({.middle = "D", .softmax_second = true}),
       .rows = rows,
       .op_counts = {{"Div", 0}, {"Mul", 0}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(scale_of(ir), 0.125); }},
      {.name = "the first product's third input, added by default, as the mask",
       .model = ux_block({.b = 2, .mask = Ints{2, 4, 1, 4}}),
       .rows = rows,
       .op_counts = {{"uxSDPAttention", 1}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(sdpa(ir).input(3), "m"); }},
      {.name = "a mask of c_type add, broadcast over the queries",
       .model = ux_block({.mask = Ints{1, 4, 1, 1}, .mask_c_type = "add"}),
       .rows = rows,
       .op_counts = {{"uxSDPAttention", 1}},
       .options = kV2},
      {.name = "a computed mask before a Mul: scaled by a Mul",
       .model = ux_block({.middle = "M", .mask = Ints{1, 4, 1, 4}}),
       .rows = rows,
       .op_counts = {{"Mul", 1}},
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // As in the MatMul form, (s + m) * 0.125 needs the mask scaled as well. The factor's
             // constant "sc" is reused, and the new Mul is the only one left, since the chain's
             // own Mul has gone into the scale.
             EXPECT_EQ(inputs_of(only(ir, "Mul")), (Names{"m", "sc"}));
           }},
      {.name = "a constant mask before a Div: scaled values",
       .model = ux_block({.middle = "D", .mask = Ints{1, 4, 1, 4}, .mask_const = true}),
       .rows = rows,
       .op_counts = {{"Mul", 0}, {"Div", 0}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(sdpa(ir).input(3), "m_mul"); }},
      {.name = "the value product's third input added after",
       .model = ux_block({.c = Ints{1, 4, 1, 8}}),
       .rows = rows,
       .op_counts = {{"Add", 1}, {"Transpose", 2}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(writer_op(ir, "o"), "Add"); }},
      {.name = "the value product's third input multiplied after",
       .model = ux_block({.c = Ints{1, 8, 1, 1}, .c_type = "mul", .softmax_second = true}),
       .rows = rows,
       .op_counts = {{"Mul", 1}, {"Transpose", 1}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(writer_op(ir, sdpa(ir).output(0)), "uxSDPAttention"); }},
      {.name = "float16: a constant mask before a Mul",
       .model = as_float16(ux_block({.middle = "M", .mask = Ints{1, 4, 1, 4}, .mask_const = true})),
       .rows = rows,
       .op_counts = {{"uxSDPAttention", 1}},
       .options = kV2,
       .check = [](const IRGraph& ir) { EXPECT_EQ(ir.get_dtype(sdpa(ir).input(3)), DType::float16); }},
  };
  run_rule_cases(cases, fuse_only());
}

// Several limits hold for this form alone: no Add node in the chain, no constant key, and a mask
// that must be 4-D as it is passed on unchanged.
TEST(AttentionOverUxMatMul, DeclinesWithTheReason) {
  const std::vector<std::string> rows = {kUxRow};
  const RuleCase cases[] = {
      {.name = "lite", .model = ux_block({}), .fires = false, .rows = rows, .reason = "the target 'lite'"},
      {.name = "w2",
       .model = ux_block({.middle = "M"}),
       .fires = false,
       .rows = rows,
       .reason = "the target 'w2'",
       .options = on(NpuTarget::w2)},
      {.name = "an Add in the chain",
       .model = ux_block({.middle = "DA"}),
       .fires = false,
       .rows = rows,
       .reason = "adds a mask by an Add node",
       .options = kV2},
      {.name = "a Div of the constant by the scores",
       .model = ux_block({.middle = "D", .scale_first = true}),
       .fires = false,
       .rows = rows,
       .reason = "reads 'sc' at input 0",
       .options = kV2},
      {.name = "a mask multiplied in",
       .model = ux_block({.mask = Ints{1, 4, 1, 4}, .mask_c_type = "mul"}),
       .fires = false,
       .rows = rows,
       .reason = "multiplies its third input",
       .options = kV2},
      {.name = "a 3-D mask",
       .model = ux_block({.mask = Ints{4, 1, 4}}),
       .fires = false,
       .rows = rows,
       .reason = "is no [1 or 1, 4, 1, 4] mask",
       .options = kV2},
      {.name = "the softmax on its default axis",
       .model = ux_block({.axis = std::nullopt}),
       .fires = false,
       .rows = rows,
       .reason = "axis -1, not 1",
       .options = kV2},
      {.name = "a plain Softmax",
       .model = ux_block({.softmax = "Softmax"}),
       .fires = false,
       .rows = rows,
       .reason = "meets Softmax 'softmax'",
       .options = kV2},
      {.name = "a constant key",
       .model = ux_block({.k_const = true}),
       .fires = false,
       .rows = rows,
       .reason = "the key 'k' is a constant",
       .options = kV2},
      {.name = "a key of batch 1 for a query of batch 2",
       .model = ux_block({.b = 2, .k_shape = Ints{1, 8, 1, 4}}),
       .fires = false,
       .rows = rows,
       .reason = "differ in their batch",
       .options = kV2},
      {.name = "the weights a graph output too",
       .model = ux_block({.also_output = "p"}),
       .fires = false,
       .rows = rows,
       .reason = "graph output",
       .options = kV2},
  };
  run_rule_cases(cases, fuse_only());
}

// x -> Mul "mul" by "c" (optional) -> the `path` (Reshape to [8, positions] and back, Transpose
// by [0, 1, 2, 3]) -> input `at` of a uxSDPAttention (scale 0.125) whose other inputs are
// graph inputs; the attention's result -> Relu -> y.
struct FoldModel {
  // With {3} alone, x and the Reshapes take the mask's shape. With {0, 1} the same tensor feeds
  // both the query and the key.
  std::vector<int> at = {0};  // where the path enters: 0 query, 1 key, 2 value, 3 mask
  // The default steps move data without changing its values, so a factor may be taken past them.
  // The path may hold one Reshape and one Transpose at most, as their nodes and constants have
  // fixed names. An empty path joins the Mul to the attention node directly.
  std::vector<std::string> path = {"Reshape", "Transpose"};
  Array c = Array::scalar(2.0f);
  bool c_first = false, computed_c = false;
  // Three ways for a tensor to be seen by something other than the attention node. Dropping the
  // Mul would change what that other reader gets, so each of them must stop the fold.
  bool mul_output = false, path_output = false, path_reader = false;
  // std::nullopt leaves the attribute out, and the fold must then start from a scale of 1.
  std::optional<double> scale = 0.125;
  int64_t positions = 4;  // of the query, the key and the value
};
onnx::ModelProto fold_model(const FoldModel& m) {
  ModelBuilder b;
  const int64_t n = m.positions;
  const Ints mask = {1, n, 1, n}, qkv = {1, 8, 1, n};
  // The Mul and the path keep the shape of x, so x must have the shape of the input that the path
  // ends in: the mask's [1, n, 1, n], or the [1, 8, 1, n] of the other three.
  b.input("x", m.at == std::vector<int>{3} ? mask : qkv);
  if (m.computed_c)
    b.input("c", Ints{1});
  else
    b.init("c", m.c);
  b.node("Mul", m.c_first ? std::vector<std::string>{"c", "x"} : std::vector<std::string>{"x", "c"}, {"xm"}, "mul");
  if (m.mul_output) b.output("xm");
  std::string cur = "xm";
  for (size_t i = 0; i < m.path.size(); ++i) {
    const std::string out = "path" + std::to_string(i);
    if (m.path[i] == "Reshape") {
      // The pair goes from [1, 8, 1, n] to [8, n] and back, or through [n, n] for the mask, so the
      // tensor that leaves the path has the shape that entered it.
      b.init("shape_a", int64s({m.at == std::vector<int>{3} ? n : 8, n}))
          .init("shape_b", int64s(m.at == std::vector<int>{3} ? mask : qkv));
      b.node("Reshape", {cur, "shape_a"}, {out + "a"}, "reshape_a")
          .node("Reshape", {out + "a", "shape_b"}, {out}, "reshape_b");
    } else if (m.path[i] == "Transpose") {
      // The identity perm keeps the shape, so the step can stand anywhere in the path, yet it is
      // still a Transpose node that the rule has to walk through.
      b.node("Transpose", {cur}, {out}, "transpose", {attr("perm", Ints{0, 1, 2, 3})});
    } else {
      // A step of any other kind gets a `to` attribute, as a Cast needs one. In ONNX 1 stands for
      // float, so the Cast leaves float32 data as it is, and the rule must decline because of the
      // node's kind alone.
      b.node(m.path[i], {cur}, {out}, "other", {attr("to", int64_t{1})});
    }
    cur = out;
  }
  if (m.path_output) b.output(cur);
  if (m.path_reader) b.node("Sigmoid", {cur}, {"side"}, "side").output("side");
  std::vector<std::string> in = {"q", "k", "v"};
  // All three are declared even when the path replaces one of them, which then remains a graph
  // input without a reader.
  b.input("q", qkv).input("k", qkv).input("v", qkv);
  if (contains(m.at, 3)) {
    // The mask is the optional fourth input, so it is appended, whereas a path into the query, key
    // or value takes the place of the input already listed.
    in.push_back(cur);
  } else {
    for (int i : m.at) in[static_cast<size_t>(i)] = cur;
  }
  std::vector<onnx::AttributeProto> attrs;
  if (m.scale) attrs.push_back(attr("scale", *m.scale));
  b.node("uxSDPAttention", in, {"o"}, "attn", attrs).node("Relu", {"o"}, {"y"}, "relu").output("y");
  return b.build();
}

// The scores are scale * (q . k), so a factor f on the query or on the key equals a scale of f *
// scale. The fold uses this to drop the Mul. Most firing cases run on the default target, where
// the fusion itself declines, since the fold does not depend on the target.
TEST(ScaleFolding, Cases) {
  const std::vector<std::string> rows = {kFoldRow};
  // `want` is captured by value because the returned check runs long after this call has ended.
  const auto scale_is = [](double want) { return [want](const IRGraph& ir) { EXPECT_EQ(scale_of(ir), want); }; };
  const RuleCase fires[] = {
      {.name = "a Mul by 2 on the query through Reshape and Transpose",
       .model = fold_model({}),
       .rows = rows,
       .op_counts = {{"Mul", 0}},
       .check =
           [](const IRGraph& ir) {
             // The factor 2 times the old scale 0.125 gives 0.25.
             EXPECT_EQ(scale_of(ir), 0.25);
             // The first node of the path now reads x directly. The Reshapes and the Transpose
             // stay, and only the Mul is taken out.
             EXPECT_EQ(find_node(ir, "reshape_a")->input(0), "x");
           }},
      {.name = "on the key, the constant first",
       .model = fold_model({.at = {1}, .c_first = true}),
       .rows = rows,
       .op_counts = {{"Mul", 0}},
       .check = scale_is(0.25)},
      {.name = "straight into the query, of shape [1, 1, 1, 1], no scale attribute",
       .model = fold_model({.path = {}, .c = filled(DType::float32, {1, 1, 1, 1}, 3.0), .scale = std::nullopt}),
       .rows = rows,
       .op_counts = {{"Mul", 0}},
       .check =
           [](const IRGraph& ir) {
             // A missing scale counts as 1, so the attribute written is 1 * 3 = 3.
             EXPECT_EQ(scale_of(ir), 3.0);
             EXPECT_EQ(sdpa(ir).input(0), "x");
           }},
      // Found by the rule fuzzer: the scores' rounding, through the exponential, moves the
      // outputs by more than a few of their own roundings.
      {.name = "a factor of 3 into a query of 16 positions",
       .model = fold_model({.path = {}, .c = filled(DType::float32, {1, 1}, 3.0), .positions = 16}),
       .rows = rows,
       .op_counts = {{"Mul", 0}},
       .check = scale_is(0.375)},
      {.name = "on every target",
       .model = fold_model({}),
       .rows = rows,
       .options = on(NpuTarget::w1),
       .check = scale_is(0.25)},
      {.name = "float16", .model = as_float16(fold_model({})), .rows = rows, .check = scale_is(0.25)},
  };
  run_rule_cases(fires, fuse_only());
  // A factor on the value scales the result outside the softmax, and one on the mask scales what
  // is added to the scores, so neither equals a change of scale. One Mul feeding both the query
  // and the key would count twice: a factor of 2 would scale the scores by 4.
  const RuleCase declines[] = {
      {.name = "on the value",
       .model = fold_model({.at = {2}}),
       .fires = false,
       .rows = rows,
       .reason = "otherwise than as the query or the key"},
      {.name = "on the mask",
       .model = fold_model({.at = {3}}),
       .fires = false,
       .rows = rows,
       .reason = "otherwise than as the query or the key"},
      {.name = "on the query and the key both",
       .model = fold_model({.at = {0, 1}}),
       .fires = false,
       .rows = rows,
       .reason = "otherwise than as the query or the key"},
      {.name = "the Mul's output a graph output",
       .model = fold_model({.mul_output = true}),
       .fires = false,
       .rows = rows,
       .reason = "graph output"},
      {.name = "a tensor on the way a graph output",
       .model = fold_model({.path_output = true}),
       .fires = false,
       .rows = rows,
       .reason = "on the way to the attention node is a graph output"},
      {.name = "a tensor on the way read twice",
       .model = fold_model({.path_reader = true}),
       .fires = false,
       .rows = rows,
       .reason = "reaches no uxSDPAttention"},
      {.name = "a Cast on the way",
       .model = fold_model({.path = {"Cast"}}),
       .fires = false,
       .rows = rows,
       .reason = "reaches no uxSDPAttention"},
      {.name = "a constant of two elements",
       .model = fold_model({.c = floats({2, 3, 4, 5})}),
       .fires = false,
       .rows = rows,
       .reason = "at input"},
      {.name = "a computed factor",
       .model = fold_model({.computed_c = true}),
       .fires = false,
       .rows = rows,
       .reason = "constant"},
  };
  run_rule_cases(declines, fuse_only());
  // An empty constant: x [1, 8, 1, 1] times [0] is an empty query.
  ModelBuilder b;
  // Broadcasting [1, 8, 1, 1] with [0] gives [1, 8, 1, 0]. The constant has no element that could
  // go into the scale, so the test for one element must reject a count of zero as well as counts
  // above one.
  b.input("x", Ints{1, 8, 1, 1}).init("c", Array(DType::float32, {0})).input("k", Ints{1, 8, 1, 4});
  b.input("v", Ints{1, 8, 1, 4}).node("Mul", {"x", "c"}, {"xm"}, "mul");
  b.node("uxSDPAttention", {"xm", "k", "v"}, {"o"}, "attn").node("Relu", {"o"}, {"y"}, "relu").output("y");
  // The row is taken out of the table by name and called on the Mul directly.
  expect_rule_declines(b.build(), *row_of(fuse_only().fuse, "fuse_mul_into_sdpa"), {"mul"}, {.reason = "at input 1"});
}

// The fusion and the fold together: factors on the query and the key before the block are
// folded in turn after the fusion; the mask's Mul that the fusion builds and a factor on the
// value stay.
TEST(ScaleFolding, AfterTheFusion) {
  // After the fusion the query reaches the attention node through a Transpose and a Reshape, and
  // the key through a Reshape, so both folds have to walk past nodes that the fusion has just
  // made.
  ModelBuilder b;
  b.input("x", Ints{2, 2, 4, 8}).input("kx", Ints{2, 2, 8, 4}).input("vx", Ints{2, 2, 4, 8}).input("m", Ints{4, 4});
  b.init("cq", Array::scalar(0.5f)).init("ck", Array::scalar(0.25f)).init("cv", Array::scalar(3.0f));
  b.init("c", Array::scalar(0.125f));
  // One Mul has its constant second and the other has it first, so the fold meets both operand
  // orders.
  b.node("Mul", {"x", "cq"}, {"q"}, "mul_q").node("Mul", {"ck", "kx"}, {"k"}, "mul_k");
  b.node("Mul", {"vx", "cv"}, {"v"}, "mul_v");
  // The computed mask is added before the scaling Mul, which makes the fusion build a Mul of its
  // own for the mask, "m_mul". That node leads to the mask input and must not be folded.
  b.node("MatMul", {"q", "k"}, {"s"}, "mm1").node("Add", {"s", "m"}, {"sm"}, "add");
  b.node("Mul", {"sm", "c"}, {"t"}, "mul").node("Softmax", {"t"}, {"p"}, "softmax", {attr("axis", int64_t{-1})});
  b.node("MatMul", {"p", "v"}, {"o"}, "mm2").node("Relu", {"o"}, {"y"}, "relu").output("y");
  // No row is singled out, so the whole fuse group runs. The fusion has to fire first, since until
  // then there is no attention node for a factor to reach. Of the four Muls at the start the
  // fusion takes one and adds one, and the two folds remove two, which leaves 2.
  const RuleCase cases[] = {
      {.name = "query and key factors folded",
       .model = b.build(),
       .op_counts = {{"Mul", 2}},
       .fired = {kMatMulRow, kFoldRow, kFoldRow},
       .options = kV2,
       .check =
           [](const IRGraph& ir) {
             // The fusion gives 0.125, and the folds multiply it by 0.5 and 0.25 to reach
             // 0.015625. These are powers of two, so the product is exact whichever factor is
             // folded first.
             EXPECT_EQ(scale_of(ir), 0.125 * 0.5 * 0.25);
             std::vector<std::string> muls;
             for (const auto* n : nodes_of(ir, "Mul")) muls.push_back(n->name());
             EXPECT_EQ(muls.size(), 2u);
             // The names are looked up in the list rather than compared in order, so the check
             // does not depend on where the two Muls stand in the graph.
             EXPECT_TRUE(contains(muls, std::string("mul_v")));
             EXPECT_TRUE(contains(muls, std::string("m_mul")));
           }},
  };
  run_rule_cases(cases, fuse_only());
}

}  // namespace
}  // namespace vexa

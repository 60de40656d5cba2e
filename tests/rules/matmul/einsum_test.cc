// Einsum lowered to ReduceSum/Transpose and to uxMatMul, many-input Einsums split into pairs,
// and ReduceSum, ReduceMean, CumSum and constant-index GatherElements as Einsums.
#include <map>

#include "matmul_fixture.h"
#include "support/error.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

struct Operand {
  Ints shape;
  // Picks between a seeded initializer and a graph input, which matters to the rules that lay out
  // a constant in place.
  bool constant = false;
};

// Einsum(equation) over inputs x0, x1, ... (graph inputs or seeded constants) named "E",
// writing "y", whose shape inference records, and an Identity to the graph output "out".
onnx::ModelProto einsum_model(const std::string& equation, const std::vector<Operand>& in, Elem elem = kF) {
  ModelBuilder b;
  std::vector<std::string> names;
  // The index serves both as the name's suffix and as the position of the operand's term in the
  // equation. It also varies the seed, so two constants of one shape do not hold equal values.
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string name = "x" + std::to_string(i);
    // The element type reaches graph inputs only, so the cases that set `elem` use no constant
    // operands.
    if (in[i].constant)
      b.init(name, random_const(in[i].shape, 10 + i));
    else
      b.input(name, in[i].shape, elem);
    names.push_back(name);
  }
  // The output shape from the subscripts' sizes, spaces read as nothing (as the inference
  // reads them).
  const size_t arrow = equation.find("->");
  // Without an arrow or with an ellipsis the output subscripts cannot be read off the text, so no
  // shape is recorded for "y".
  if (arrow != std::string::npos && equation.find("...") == std::string::npos) {
    std::map<char, int64_t> size;
    size_t term = 0, pos = 0;
    for (char c : equation.substr(0, arrow)) {
      if (c == ' ') continue;
      if (c == ',') {
        // A comma moves on to the next operand and restarts the count of its axes.
        ++term, pos = 0;
        continue;
      }
      // The larger size wins, so a broadcast 1 gives way: in "abij,abjk->abik" over [2, 1, 3, 5]
      // and [2, 4, 5, 6], b gets max(1, 4) = 4 and the output is [2, 4, 3, 6]. The two bounds let
      // malformed equations through, such as three terms on two inputs or three letters on a 2-D
      // operand, which some tests build on purpose.
      if (term < in.size() && pos < in[term].shape.size()) size[c] = std::max(size[c], in[term].shape[pos]);
      ++pos;
    }
    Ints out;
    for (char c : equation.substr(arrow + 2))
      if (c != ' ') out.push_back(size[c]);
    b.value_info("y", out, elem);
  }
  b.node("Einsum", names, {"y"}, "E", {attr("equation", equation)});
  // The Identity keeps "y" an inner value with a recorded shape, so the checks can ask which node
  // writes it after a rewrite.
  b.node("Identity", {"y"}, {"out"}, "id").output("out", std::nullopt, elem);
  return b.build_inferred();
}

// These lists serve twice in a case: as the rows that it concerns and, given as passes, to run
// that conversion alone. Without passes the other conversions follow, which is how some cases
// reach uxMatMul from a longer Einsum.
const std::vector<std::string> k1in = {"convert_1in_einsum"};
const std::vector<std::string> k2in = {"convert_2in_einsum_to_uxmatmul"};
const std::vector<std::string> kNin = {"convert_Nin_einsum"};

TEST(Einsum1In, Cases) {
  const RuleCase cases[] = {
      {.name = "ijk->ki sums j then transposes",
       .model = einsum_model("ijk->ki", {{{2, 3, 4}}}),
       .rows = k1in,
       .op_counts = {{"ReduceSum", 1}, {"Transpose", 1}, {"Einsum", 0}},
       .passes = k1in,
       .check =
           [](const IRGraph& ir) {
             // Summing j out of ijk leaves the axes in the order ik, so a swap of two axes gives
             // ki. The Transpose comes last and takes over the name "y", so the Identity's input
             // stays valid.
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{1, 0}}));
             EXPECT_EQ(writer_op(ir, "y"), "Transpose");
           }},
      {.name = "ij->ji",
       .model = einsum_model("ij->ji", {{{2, 3}}}),
       .rows = k1in,
       .op_counts = {{"ReduceSum", 0}, {"Transpose", 1}},
       .passes = k1in},
      {.name = "ij->ij keeps an identity Transpose",
       .model = einsum_model("ij->ij", {{{2, 3}}}),
       .rows = k1in,
       .op_counts = {{"Transpose", 1}},
       .passes = k1in},
      {.name = "ijk-> a lone ReduceSum",
       .model = einsum_model("ijk->", {{{2, 3, 4}}}),
       .rows = k1in,
       .op_counts = {{"ReduceSum", 1}, {"Transpose", 0}},
       .passes = k1in,
       .check = [](const IRGraph& ir) { EXPECT_EQ(writer_op(ir, "y"), "ReduceSum"); }},
      {.name = "an ellipsis",
       .model = einsum_model("...ij->...ji", {{{2, 3, 4}}}),
       .fires = false,
       .rows = k1in,
       .reason = "ellipsis"},
      {.name = "no explicit output",
       .model = einsum_model("ij", {{{2, 3}}}),
       .fires = false,
       .rows = k1in,
       .reason = "explicit output"},
      {.name = "two inputs",
       .model = einsum_model("ij,jk->ik", {{{2, 3}}, {{3, 4}}}),
       .fires = false,
       .rows = k1in,
       .reason = "not one",
       .passes = k1in},
      // ONNX's ReduceSum takes no int8; a Transpose takes every type.
      {.name = "int8 data summed",
       .model = einsum_model("ijk->ki", {{{2, 3, 4}}}, onnx::TensorProto::INT8),
       .fires = false,
       .rows = k1in,
       .reason = "'x0' is int8, which the ReduceSum it would become does not take",
       .declines = "dtype",
       .passes = k1in},
      {.name = "int8 data transposed",
       .model = einsum_model("ij->ji", {{{2, 3}}}, onnx::TensorProto::INT8),
       .rows = k1in,
       .op_counts = {{"Transpose", 1}},
       .passes = k1in},
  };
  run_rule_cases(cases, convert_only());
  // Equations the evaluator does not take as a model.
  expect_rule_declines(einsum_model("ii->i", {{{3, 3}}}), rules::_p_convert_1in_einsum, {"E"}, {.reason = "repeats"});
  // The single space makes this fail on the character itself. With two spaces it would count as a
  // repeated symbol, as the RepeatSymbol test shows.
  expect_rule_declines(einsum_model("i j->ji", {{{2, 3}}}), rules::_p_convert_1in_einsum, {"E"},
                       {.reason = "not a subscript letter"});
  // The repeat is on the output side, which has_repeat_symbol does not count, so the rule has to
  // catch it with a reason of its own.
  expect_rule_declines(einsum_model("ij->jj", {{{2, 3}}}), rules::_p_convert_1in_einsum, {"E"},
                       {.reason = "repeats a subscript"});
}

TEST(Einsum1In, RepeatSymbol) {
  // A repeat counts within one input term only: the j shared by "ij,jk" does not count, nor does
  // the output "jj". Spaces are treated like any other character, so the two in "a  b" are a
  // repeat, while empty terms hold nothing to repeat.
  const std::pair<const char*, bool> cases[] = {
      {"ij,jk->ik", false}, {"ii,jk->ik", true}, {"ij->jj", false}, {"ij,,jk->ik", false}, {"->", false},
      {"a  b->ab", true},
  };
  for (const auto& [eq, want] : cases) EXPECT_EQ(rules::has_repeat_symbol(eq), want) << eq;
}

TEST(Einsum2In, Cases) {
  const RuleCase cases[] = {
      {.name = "bij,bjk->bik: the road of one node",
       .model = einsum_model("bij,bjk->bik", {{{2, 3, 4}}, {{2, 4, 5}}}),
       .rows = k2in,
       .op_counts = {{"Transpose", 1}, {"Reshape", 3}, {"uxMatMul", 1}, {"Einsum", 0}},
       .passes = k2in,
       .check =
           [](const IRGraph& ir) {
             // Only the first operand moves: bij [2, 3, 4] becomes bji [2, 4, 3], which puts the
             // summed j on axis 1. The term bjk already has it there.
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{0, 2, 1}}));
             const auto& mm = only(ir, "uxMatMul");
             EXPECT_EQ(ir.get_shape(mm.input(0)), (DimList{2, 4, 1, 3}));
             EXPECT_EQ(ir.get_shape(mm.input(1)), (DimList{2, 4, 1, 5}));
             // Axis 1 takes the last axis of input 0 and the last axis takes that of input 1, so i
             // = 3 comes before k = 5. That is already the order of bik, and a Reshape to [2, 3,
             // 5] finishes it.
             EXPECT_EQ(ir.get_shape(mm.output(0)), (DimList{2, 3, 1, 5}));
             EXPECT_EQ(writer_op(ir, "y"), "Reshape");
           }},
      // The uxMatMul kernel takes the floats and the integers of 32 and 64 bits.
      {.name = "uint8 operands",
       .model = einsum_model("ij,jk->ik", {{{3, 4}}, {{4, 5}}}, onnx::TensorProto::UINT8),
       .fires = false,
       .rows = k2in,
       .reason = "'x0' is uint8, which the uxMatMul it would become does not take",
       .declines = "dtype",
       .passes = k2in},
      {.name = "int32 operands",
       .model = einsum_model("ij,jk->ik", {{{3, 4}}, {{4, 5}}}, onnx::TensorProto::INT32),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}, {"Einsum", 0}},
       .passes = k2in},
      {.name = "bij,bjk->bki ends in a Transpose",
       .model = einsum_model("bij,bjk->bki", {{{2, 3, 4}}, {{2, 4, 5}}}),
       .rows = k2in,
       .op_counts = {{"Transpose", 2}, {"uxMatMul", 1}},
       .passes = k2in,
       .check = [](const IRGraph& ir) { EXPECT_EQ(writer_op(ir, "y"), "Transpose"); }},
      {.name = "a constant B of batch 1 swapped into the first place",
       .model = einsum_model("ij,jk->ik", {{{3, 4}}, {{4, 5}, true}}),
       .rows = k2in,
       .op_counts = {{"Transpose", 1}, {"Reshape", 2}, {"uxMatMul", 1}},
       .passes = k2in,
       .check =
           [](const IRGraph& ir) {
             // The constant is laid out in place with the summed j = 4 on axis 1, so it needs no
             // Reshape node.
             EXPECT_EQ(const_shape(ir, "x1"), (Shape{1, 4, 1, 5}));
             EXPECT_EQ(only(ir, "uxMatMul").input(0), "x1");
             // Putting B first exchanges axes 1 and 3 of the product, and this permutation
             // exchanges them back. With a constant A nothing is exchanged, so the next case
             // expects no Transpose at all.
             EXPECT_EQ(transpose_perms(ir), (std::vector<Ints>{{0, 3, 2, 1}}));
           }},
      {.name = "a constant A stays first",
       .model = einsum_model("ij,jk->ik", {{{3, 4}, true}, {{4, 5}}}),
       .rows = k2in,
       .op_counts = {{"Transpose", 0}, {"uxMatMul", 1}},
       .passes = k2in},
      {.name = "ij,jk->i sums k after the product",
       .model = einsum_model("ij,jk->i", {{{3, 4}}, {{4, 5}}}),
       .rows = k2in,
       .op_counts = {{"ReduceSum", 1}, {"uxMatMul", 1}},
       .passes = k2in,
       .check = [](const IRGraph& ir) { EXPECT_EQ(writer_op(ir, "y"), "ReduceSum"); }},
      {.name = "ij,jk->ki",
       .model = einsum_model("ij,jk->ki", {{{3, 4}}, {{4, 5}}}),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}},
       .passes = k2in},
      {.name = "a batch of size 1 broadcast beside a real batch",
       .model = einsum_model("abij,abjk->abik", {{{2, 1, 3, 5}}, {{2, 4, 5, 6}}}),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}},
       .passes = k2in},
      {.name = "no summed subscript",
       .model = einsum_model("bi,bj->bij", {{{2, 3}}, {{2, 4}}}),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}},
       .passes = k2in},
      {.name = "a full contraction",
       .model = einsum_model("ij,ij->", {{{3, 4}}, {{3, 4}}}),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}},
       .passes = k2in},
      {.name = "attention scores with unit batch and heads",
       .model = einsum_model("bhqd,bhkd->bhqk", {{{1, 1, 6, 8}}, {{1, 1, 7, 8}}}),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}},
       .passes = k2in},
      {.name = "one constant for both inputs",
       .model = einsum_model("ij,ij->i", {{{3, 4}, true}, {{3, 4}}}),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}},
       .passes = k2in},
      {.name = "an ellipsis",
       .model = einsum_model("...ij,...jk->...ik", {{{2, 3, 4}}, {{2, 4, 5}}}),
       .fires = false,
       .rows = k2in,
       .reason = "ellipsis"},
      {.name = "no explicit output",
       .model = einsum_model("ij,jk", {{{2, 3}}, {{3, 4}}}),
       .fires = false,
       .rows = k2in,
       .reason = "explicit output"},
      {.name = "a relabelled axis of input 2 placed nowhere",
       .model = einsum_model("xjyk,zjk->xy", {{{2, 3, 4, 5}}, {{6, 3, 5}}}),
       .fires = false,
       .rows = k2in,
       .reason = "not each placed once"},
      {.name = "three inputs",
       .model = einsum_model("ij,jk,kl->il", {{{2, 3}}, {{3, 4}}, {{4, 5}}}),
       .fires = false,
       .rows = k2in,
       .reason = "not two",
       .passes = k2in},
  };
  // A constant another node reads too keeps its value for that node.
  ModelBuilder shared;
  // This model is built by hand because einsum_model gives each input a single reader, while here
  // the Relu has to read w as well.
  shared.input("x0", Ints{3, 4}).init("w", random_const({4, 5}, 3));
  // The shape follows from the subscripts: i = 3 from x0 and k = 5 from w.
  shared.value_info("y", Ints{3, 5});
  shared.node("Einsum", {"x0", "w"}, {"y"}, "E", {attr("equation", "ij,jk->ik")});
  shared.node("Identity", {"y"}, {"out"}, "id").output("out");
  shared.node("Relu", {"w"}, {"side"}, "relu").output("side");
  const RuleCase shared_cases[] = {
      {.name = "a shared constant B",
       .model = shared.build_inferred(),
       .rows = k2in,
       .op_counts = {{"uxMatMul", 1}},
       .passes = k2in,
       .check =
           [](const IRGraph& ir) {
             // The Relu still needs the [4, 5] value, so w must survive unchanged and the product
             // must read a new constant under another name.
             EXPECT_EQ(const_shape(ir, "w"), (Shape{4, 5}));
             EXPECT_NE(only(ir, "uxMatMul").input(0), "w");
           }},
  };
  run_rule_cases(cases, convert_only());
  run_rule_cases(shared_cases, convert_only());
  // The direct calls below skip the passes and give only the node "E" to the rule. They serve
  // equations and shapes that break the Einsum rules themselves, where there would be no output to
  // compare.
  const auto& rule = rules::_p_convert_einsum_to_uxmatmul;
  // The first two sizes are both 2, so the shapes agree with the repeated i and the repeat is the
  // only ground for declining.
  expect_rule_declines(einsum_model("iij,jk->ik", {{{2, 2, 3}}, {{3, 4}}}), rule, {"E"}, {.reason = "repeats"});
  expect_rule_declines(einsum_model("ij, jk->ik", {{{2, 3}}, {{3, 4}}}), rule, {"E"}, {.reason = "not a subscript"});
  // The subscript j is 3 in the first operand and 4 in the second. Neither is 1, so this is no
  // broadcast.
  expect_rule_declines(einsum_model("ij,jk->ik", {{{2, 3}}, {{4, 5}}}), rule, {"E"}, {.reason = "the sizes 3 and 4"});
  // Here b is 1 in one operand and 4 in the other, and there is no second batch axis. The case
  // with a real batch beside the broadcast one does convert.
  expect_rule_declines(einsum_model("bij,bjk->bik", {{{1, 3, 4}}, {{4, 4, 5}}}), rule, {"E"},
                       {.reason = "placed once"});
  // The term ijk names three axes while x0 has two dimensions.
  expect_rule_declines(einsum_model("ijk,jk->i", {{{2, 3}}, {{3, 4}}}), rule, {"E"},
                       {.reason = "one subscript per dimension"});
  // Three input terms on two inputs are an error, not a decline.
  install_op_extension_hooks();
  IRGraph ir(einsum_model("ij,jk,kl->il", {{{2, 3}}, {{3, 4}}}));
  QuantTab tab;
  const auto nodes = nodes_named(ir, {"E"});
  ASSERT_TRUE(nodes);
  // With three terms on three inputs the rule declines because it handles two; here the terms and
  // the inputs disagree, and that has to raise an error.
  EXPECT_THROW(rule(ir, *nodes, rule_context(ir, tab)), ValueError);
}

TEST(EinsumNIn, SplitToFixedPoint) {
  const RuleCase cases[] = {
      {.name = "ab,bc,cd->ad: one pair split off",
       .model = einsum_model("ab,bc,cd->ad", {{{2, 3}}, {{3, 4}}, {{4, 5}}}),
       .rows = kNin,
       .op_counts = {{"Einsum", 2}},
       .passes = kNin,
       .check =
           [](const IRGraph& ir) {
             // The first pair keeps the original node's name and the remainder gets a suffix, so
             // both can be found by name.
             const auto& pair = *find_node(ir, "E");
             const auto& rest = *find_node(ir, "E_1");
             // The subscript b occurs in no later term and not in the output, so it is summed
             // here. The c must stay in "ac" because "cd" still needs it.
             EXPECT_EQ(ir.get_attr_str(pair, "equation"), "ab,bc->ac");
             EXPECT_EQ(ir.get_attr_str(rest, "equation"), "ac,cd->ad");
             // a = 2 and c = 4 remain of [2, 3] by [3, 4]. The new value needs a recorded shape,
             // as it was not in the model before.
             EXPECT_EQ(ir.get_shape(pair.output(0)), (DimList{2, 4}));
             EXPECT_EQ(rest.input(0), pair.output(0));
           }},
      {.name = "four inputs split twice",
       .model = einsum_model("ab,bc,cd,de->ae", {{{2, 3}}, {{3, 4}}, {{4, 5}}, {{5, 6}}}),
       .rows = kNin,
       .op_counts = {{"Einsum", 3}},
       .fired = {"convert_Nin_einsum", "convert_Nin_einsum"},
       .passes = kNin,
       .check =
           [](const IRGraph& ir) {
             // The first split leaves E and a rest of three terms named E_2. Splitting that rest
             // keeps E_2 for its own pair and names the last Einsum E_2_1, so four inputs take two
             // firings and end as three Einsums.
             EXPECT_TRUE(find_node(ir, "E") && find_node(ir, "E_2") && find_node(ir, "E_2_1"));
             EXPECT_EQ(ir.get_attr_str(*find_node(ir, "E_2_1"), "equation"), "ad,de->ae");
           }},
      {.name = "three inputs to matrix products",
       .model = einsum_model("ab,bc,cd->ad", {{{2, 3}}, {{3, 4}}, {{4, 5}}}),
       .rows = kNin,
       .op_counts = {{"Einsum", 0}, {"uxMatMul", 2}}},
      {.name = "four inputs to matrix products",
       .model = einsum_model("ab,bc,cd,de->ae", {{{2, 3}}, {{3, 4}}, {{4, 5}}, {{5, 6}}}),
       .rows = kNin,
       .op_counts = {{"Einsum", 0}, {"uxMatMul", 3}}},
      {.name = "two inputs", .model = einsum_model("ab,bc->ac", {{{2, 3}}, {{3, 4}}}), .fires = false, .rows = kNin,
       .reason = "not three", .passes = kNin},
  };
  run_rule_cases(cases, convert_only());
  // The sizes 2, 2, 3 fit "aab", which leaves the repeated letter as the reason.
  expect_rule_declines(einsum_model("aab,bc,cd->ad", {{{2, 2, 3}}, {{3, 4}}, {{4, 5}}}), rules::_p_convert_Nin_einsum,
                       {"E"}, {.reason = "repeats"});
}

// op(x[, constant axes]) writing "y" as above, float32 data (or `elem`), opset 13.
onnx::ModelProto reduce_model(const std::string& op, const Dims& x, const std::optional<Ints>& axes,
                              std::vector<onnx::AttributeProto> attrs = {}, Elem elem = kF) {
  ModelBuilder b;
  b.input("x", x, elem);
  std::vector<std::string> in = {"x"};
  // Without axes the node has a single input.
  if (axes) {
    b.init("axes", Array::from_vector(*axes), false);
    in.push_back("axes");
  }
  // At opset 13 ReduceSum takes its axes as an input but ReduceMean still takes them as an
  // attribute. The name pushed above is therefore taken off again and the value goes into the
  // attributes. This branch reads `axes` unconditionally, so a ReduceMean has to be given some.
  if (op == "ReduceMean") {
    attrs.push_back(attr("axes", *axes));
    in.pop_back();
  }
  b.node(op, in, {"y"}, "R", attrs);
  b.node("Identity", {"y"}, {"out"}, "id").output("out", std::nullopt, elem);
  return b.build_inferred();
}

onnx::ModelProto cumsum_model(const Ints& x, const Array& axis, int64_t exclusive, int64_t reverse) {
  ModelBuilder b;
  b.input("x", x);
  b.init("axis", axis, false);
  // Both flags are written even when they are 0, so a test can also pass values outside 0 and 1
  // and see the rule decline them.
  b.node("CumSum", {"x", "axis"}, {"y"}, "C", {attr("exclusive", exclusive), attr("reverse", reverse)});
  b.node("Identity", {"y"}, {"out"}, "id").output("out");
  return b.build_inferred();
}

TEST(AccumulateToEinsum, Cases) {
  const std::vector<std::string> sum = {"convert_reducesum_to_einsum"}, mean = {"convert_reducemean_to_einsum"},
                                 cum = {"convert_cumsum_to_einsum"};
  // Axis 1 is 6 in the first set and 3 in the second. The models that use these sets declare the
  // shape of the first, [2, 6, 4].
  const std::vector<std::map<std::string, Shape>> steps_6_and_3 = {{{"x", {2, 6, 4}}}, {{"x", {2, 3, 4}}}};
  // The Einsum's weight holds `want[s]` everywhere in shape set s (one value: every set).
  const auto mean_weights = [](std::vector<double> want) {
    // The check reads the dynamic_diff record of the graph, so it belongs only to cases that give
    // shape_sets.
    return [want](const IRGraph& ir) {
      const std::string w = only(ir, "Einsum").input(1);
      for (size_t s = 0; s < 2; ++s) {
        const auto it = ir.dynamic_diff->find(w);
        // A weight that differs between the sets has one value per set in the record. One that
        // does not differ is an ordinary constant, which then stands for both sets.
        const std::optional<Array> v = it != ir.dynamic_diff->end() ? it->second.at(s) : ir.get_const(w);
        ASSERT_TRUE(v);
        // The index is clamped to the last expected value, so {0.25} serves both sets while {1/6,
        // 1/3} is read set by set. The tolerance covers the rounding of 1/6 and 1/3 to float32.
        EXPECT_TRUE(rules::all_near(*v, want[std::min(s, want.size() - 1)], 1e-7)) << "set " << s;
      }
      // A record must exist exactly when the values differ; one for equal weights would be as
      // wrong as a missing one.
      EXPECT_EQ(ir.dynamic_diff->contains(w), want.size() > 1);
    };
  };
  const auto equation = [](std::string want) {
    return [want](const IRGraph& ir) { EXPECT_EQ(ir.get_attr_str(only(ir, "Einsum"), "equation"), want); };
  };
  // Both are of rank 0, as CumSum's axis has to be for this rule. A one-element vector is declined
  // in a case below.
  const Array axis1 = Array::scalar(int64_t{1}), axis_last = Array::scalar(int64_t{-1});
  // The weight's subscripts are the reduced axes in ascending order, so axes {2, 0} give "ac" and
  // leave b. With keepdims 1 a Reshape puts the lost axes back. When every axis is reduced no
  // letter would be left for the output, so the weight brings one more, the c of "ab,abc->c",
  // whose size is 1.
  const RuleCase cases[] = {
      {.name = "ReduceSum keepdims 1 over one axis",
       .model = reduce_model("ReduceSum", Ints{2, 3, 4}, Ints{1}),
       .rows = sum,
       .op_counts = {{"Einsum", 1}, {"Reshape", 1}},
       .passes = sum,
       .check = equation("abc,b->ac")},
      {.name = "ReduceSum keepdims 0 over two axes",
       .model = reduce_model("ReduceSum", Ints{2, 3, 4}, Ints{2, 0}, {attr("keepdims", int64_t{0})}),
       .rows = sum,
       .op_counts = {{"Einsum", 1}, {"Reshape", 0}},
       .passes = sum,
       .check = equation("abc,ac->b")},
      {.name = "ReduceSum of every axis keepdims 1",
       .model = reduce_model("ReduceSum", Ints{2, 3}, Ints{0, 1}),
       .rows = sum,
       .op_counts = {{"Einsum", 1}, {"Reshape", 1}},
       .passes = sum,
       .check = equation("ab,abc->c")},
      {.name = "ReduceMean keepdims 0 over two axes: 1/8 weights",
       .model = reduce_model("ReduceMean", Ints{2, 3, 4}, Ints{2, 0}, {attr("keepdims", int64_t{0})}),
       .rows = mean,
       .op_counts = {{"Einsum", 1}},
       .passes = mean,
       .check =
           [](const IRGraph& ir) {
             const auto w = ir.get_const(only(ir, "Einsum").input(1));
             ASSERT_TRUE(w);
             EXPECT_EQ(w->dtype(), DType::float32);
             // Axes 0 and 2 hold 2 * 4 = 8 elements, and 1/8 is exact in float32, so the
             // comparison needs no tolerance.
             EXPECT_TRUE(rules::all_equal(*w, 0.125));
           }},
      {.name = "ReduceMean keepdims 1 over one axis",
       .model = reduce_model("ReduceMean", Ints{2, 3, 4}, Ints{1}),
       .rows = mean,
       .op_counts = {{"Einsum", 1}, {"Reshape", 1}},
       .passes = mean},
      {.name = "CumSum",
       .model = cumsum_model({2, 3}, axis1, 0, 0),
       .rows = cum,
       .op_counts = {{"Einsum", 1}},
       .passes = cum,
       .check = equation("ab,cb->ac")},
      {.name = "CumSum exclusive", .model = cumsum_model({2, 3}, axis1, 1, 0), .rows = cum, .passes = cum},
      {.name = "CumSum reverse", .model = cumsum_model({2, 3}, axis_last, 0, 1), .rows = cum, .passes = cum},
      {.name = "CumSum exclusive reverse",
       .model = cumsum_model({4, 5, 6}, Array::scalar(int64_t{0}), 1, 1),
       .rows = cum,
       .passes = cum,
       .check = equation("abc,da->dbc")},
      {.name = "ReduceMean to matrix products",
       .model = reduce_model("ReduceMean", Ints{2, 3, 4}, Ints{1}),
       .rows = mean,
       .op_counts = {{"Einsum", 0}, {"uxMatMul", 1}}},
      {.name = "CumSum to matrix products",
       .model = cumsum_model({2, 3}, axis1, 1, 1),
       .rows = cum,
       .op_counts = {{"Einsum", 0}, {"uxMatMul", 1}}},
      {.name = "float16 data",
       .model = reduce_model("ReduceSum", Ints{2, 3, 4}, Ints{1}, {}, onnx::TensorProto::FLOAT16),
       .fires = false,
       .rows = sum,
       .reason = "float32"},
      {.name = "a negative reduce axis",
       .model = reduce_model("ReduceSum", Ints{2, 3, 4}, Ints{-1}),
       .fires = false,
       .rows = sum,
       .reason = "negative"},
      {.name = "only a dimension of length 1",
       .model = reduce_model("ReduceSum", Ints{4, 1, 5}, Ints{1}),
       .fires = false,
       .rows = sum,
       .reason = "one element"},
      {.name = "a symbolic reduced dimension",
       .model = reduce_model("ReduceSum", DimList{"N", 3}, Ints{0}),
       .fires = false,
       .rows = sum,
       .reason = "fixed size"},
      // Written by the Einsum, the result would lose its symbolic dimension.
      {.name = "ReduceMean keepdims 0 of a symbolic kept dimension",
       .model = reduce_model("ReduceMean", DimList{2, "N", 3}, Ints{2}, {attr("keepdims", int64_t{0})}),
       .fires = false,
       .rows = mean,
       .reason = "the shape of 'y' is not known in sizes"},
      {.name = "a CumSum axis that is no scalar",
       .model = cumsum_model({2, 3}, Array::from_vector(Ints{1}), 0, 0),
       .fires = false,
       .rows = cum,
       .reason = "not a scalar"},
      // Two shape sets of 6 and 3 steps: 1/6 in the one, 1/3 in the other.
      {.name = "ReduceMean over the axis the shape sets differ on, a float build: a weight per set",
       .model = reduce_model("ReduceMean", Ints{2, 6, 4}, Ints{1}),
       .rows = mean,
       .passes = mean,
       .check = mean_weights({1.0 / 6, 1.0 / 3}),
       .shape_sets = steps_6_and_3},
      {.name = "ReduceMean over the axis the shape sets differ on, a quantised build",
       .model = reduce_model("ReduceMean", Ints{2, 6, 4}, Ints{1}),
       .fires = false,
       .rows = mean,
       .reason = "differs between the shape sets",
       .declines = "shape_sets",
       .passes = mean,
       .shape_sets = steps_6_and_3,
       .quantised = true},
      {.name = "ReduceMean over an axis of one size in every set, a quantised build",
       .model = reduce_model("ReduceMean", Ints{2, 6, 4}, Ints{2}),
       .rows = mean,
       .passes = mean,
       .check = mean_weights({0.25}),
       .shape_sets = steps_6_and_3,
       .quantised = true},
      // The ones of a sum: one record holds each set's.
      {.name = "ReduceSum over the axis the shape sets differ on, a quantised build",
       .model = reduce_model("ReduceSum", Ints{2, 6, 4}, Ints{1}),
       .rows = sum,
       .passes = sum,
       .shape_sets = steps_6_and_3,
       .quantised = true},
      {.name = "CumSum along the axis the shape sets differ on, a quantised build",
       .model = cumsum_model({2, 6, 4}, axis1, 0, 0),
       .fires = false,
       .rows = cum,
       .reason = "differs between the shape sets",
       .passes = cum,
       .shape_sets = steps_6_and_3,
       .quantised = true},
  };
  run_rule_cases(cases, convert_only());
  // ONNX defines only 0 and 1 for these two attributes, and the rule declines any other value
  // instead of reading it as true.
  expect_rule_declines(cumsum_model({2, 3}, axis1, -1, 0), rules::_p_convert_accumulate_op_to_einsum, {"C"},
                       {.reason = "exclusive -1"});
  expect_rule_declines(cumsum_model({2, 3}, axis1, 0, 2), rules::_p_convert_accumulate_op_to_einsum, {"C"},
                       {.reason = "reverse 2"});
}

// The CumSum weights of the four modes, on a row [1, 2, 3].
TEST(AccumulateToEinsum, CumSumWeights) {
  // Each matrix is written row by row, with one row per output step, as in "ab,cb->ac". On [1, 2,
  // 3] the four modes give [1, 3, 6], [0, 1, 3], [6, 5, 3] and [5, 3, 0]. Exclusive clears the
  // diagonal and reverse keeps the upper triangle in place of the lower one, so a transposed
  // weight would turn the forward sum into the reverse one.
  const struct {
    int64_t exclusive, reverse;
    std::vector<float> rows;
  } cases[] = {
      {0, 0, {1, 0, 0, 1, 1, 0, 1, 1, 1}},
      {1, 0, {0, 0, 0, 1, 0, 0, 1, 1, 0}},
      {0, 1, {1, 1, 1, 0, 1, 1, 0, 0, 1}},
      {1, 1, {0, 1, 1, 0, 0, 1, 0, 0, 0}},
  };
  install_op_extension_hooks();
  for (const auto& c : cases) {
    // The label numbers the modes 0 to 3, with exclusive as the higher digit: exclusive and
    // reverse together give 3.
    SCOPED_TRACE(c.exclusive * 2 + c.reverse);
    IRGraph ir(cumsum_model({2, 3}, Array::scalar(int64_t{1}), c.exclusive, c.reverse));
    QuantTab tab;
    // The weights are read from the graph, so the patch has to be applied and not just computed.
    ASSERT_TRUE(apply_rule(ir, rules::_p_convert_accumulate_op_to_einsum, {"C"}, tab));
    const auto w = ir.get_const(only(ir, "Einsum").input(1));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->to_vector<float>(), c.rows);
  }
}

onnx::ModelProto gather_model(const Ints& data, const Array& indices, std::optional<int64_t> axis, Elem elem = kF) {
  ModelBuilder b;
  b.input("x", data, elem);
  b.init("idx", indices, false);
  std::vector<onnx::AttributeProto> attrs;
  // With no axis the attribute is left out entirely, so the case tests the ONNX default of 0 and
  // not an explicit 0.
  if (axis) attrs.push_back(attr("axis", *axis));
  b.node("GatherElements", {"x", "idx"}, {"y"}, "G", attrs);
  b.node("Identity", {"y"}, {"out"}, "id").output("out", std::nullopt, elem);
  return b.build_inferred();
}

TEST(GatherElementsToEinsum, Cases) {
  const std::vector<std::string> ge = {"gatherelements_to_conv"};
  // The values index an axis of size 3 and include negative ones, which count from the end: -1 is
  // row 2 and -3 is row 0.
  const Array idx_first = Array::from_vector(Ints{2, 0, -1, 1, -3, 2, 0, 0}, {2, 4});
  // Here the indexed axis has size 4, so -1 means 3, -4 means 0 and -2 means 2. Three indices
  // along an axis of four also make the output's last size differ from the input's.
  const Array idx_last = Array::from_vector(Ints{3, -1, 0, 1, 2, -4, 0, 3, 1, 1, -2, 2}, {2, 2, 3});
  const auto equation = [](std::string want) {
    return [want](const IRGraph& ir) {
      const auto& e = only(ir, "Einsum");
      EXPECT_EQ(e.name(), "G_2einsum");
      EXPECT_EQ(ir.get_attr_str(e, "equation"), want);
    };
  };
  // The weight has the shape of the indices plus a last axis for the position picked, with a 1 at
  // that position and 0 elsewhere. In "ab,cba->cb" the first index is 2, so the weight at c = 0, b
  // = 0 is 1 for a = 2, and the sum over a yields x[2, 0].
  const RuleCase cases[] = {
      {.name = "the first axis, by default",
       .model = gather_model({3, 4}, idx_first, std::nullopt),
       .rows = ge,
       .op_counts = {{"Einsum", 1}},
       .passes = ge,
       .check = equation("ab,cba->cb")},
      {.name = "the last axis as -1",
       .model = gather_model({2, 2, 4}, idx_last, -1),
       .rows = ge,
       .op_counts = {{"Einsum", 1}},
       .passes = ge,
       .check = equation("abc,abdc->abd")},
      {.name = "to matrix products",
       .model = gather_model({2, 2, 4}, idx_last, 2),
       .rows = ge,
       .op_counts = {{"Einsum", 0}, {"GatherElements", 0}, {"uxMatMul", 1}}},
      {.name = "float16 to matrix products",
       .model = gather_model({2, 2, 4}, idx_last, 2, DType::float16),
       .rows = ge,
       .op_counts = {{"GatherElements", 0}, {"uxMatMul", 1}}},
      {.name = "int32 to matrix products",
       .model = gather_model({2, 2, 4}, idx_last, 2, DType::int32),
       .rows = ge,
       .op_counts = {{"GatherElements", 0}, {"uxMatMul", 1}}},
      // The matrix product takes floats and 32- and 64-bit integers only.
      {.name = "bool data",
       .model = gather_model({2, 2, 4}, idx_last, 2, kBool),
       .fires = false,
       .rows = ge,
       .reason = "bool, which the matrix product does not take",
       .passes = ge},
      {.name = "int8 data",
       .model = gather_model({2, 2, 4}, idx_last, 2, DType::int8),
       .fires = false,
       .rows = ge,
       .reason = "int8, which the matrix product does not take",
       .passes = ge},
      {.name = "uint8 data",
       .model = gather_model({2, 2, 4}, idx_last, 2, DType::uint8),
       .fires = false,
       .rows = ge,
       .reason = "uint8",
       .passes = ge},
  };
  run_rule_cases(cases, convert_only());
  // The indices have one dimension and the data two, while GatherElements needs equal ranks.
  expect_rule_declines(gather_model({3, 4}, Array::from_vector(Ints{0, 1}, {2}), 0), rules::_p_gatherelements_to_einsum,
                       {"G"}, {.reason = "rank"});
  // Data of rank 2 has the axes 0 and 1, so axis 2 does not exist.
  expect_rule_declines(gather_model({3, 4}, idx_first, 2), rules::_p_gatherelements_to_einsum, {"G"},
                       {.reason = "outside"});
  install_op_extension_hooks();
  // The index 3 lies past the end of an axis of size 3, whose valid range is -3 to 2.
  IRGraph ir(gather_model({3, 4}, Array::from_vector(Ints{3, 0, 0, 0}, {1, 4}), 0));
  QuantTab tab;
  const auto nodes = nodes_named(ir, {"G"});
  ASSERT_TRUE(nodes);
  // A bad axis or rank above is a decline that leaves the node alone, but an index out of range
  // has to raise an error.
  EXPECT_THROW(rules::_p_gatherelements_to_einsum(ir, *nodes, rule_context(ir, tab)), ValueError);
}

// A ReduceSum reaches uxMatMul in the convert stage; its constant weight operand of batch 1
// makes it a 1x1 Conv in the hardware stage.
TEST(AccumulateToEinsum, ReduceSumToConv) {
  // The three rows are the whole chain: the sum becomes "abc,b->ac" with a weight of ones, then a
  // uxMatMul, then a Conv. Each step has to produce a form that the next one accepts, so a change
  // to the weight's layout in the first can stop the last.
  const RuleCase cases[] = {
      {.name = "ReduceSum over channels",
       .model = reduce_model("ReduceSum", Ints{2, 3, 4}, Ints{1}, {attr("keepdims", int64_t{0})}),
       .rows = {"convert_reducesum_to_einsum", "convert_2in_einsum_to_uxmatmul", "convert_uxmatmul_to_conv"},
       .op_counts = {{"ReduceSum", 0}, {"Einsum", 0}, {"uxMatMul", 0}, {"Conv", 1}}},
  };
  // This test takes the full tables where the others take convert_only(), because the Conv is made
  // in the stage after the conversions.
  run_rule_cases(cases, matmul_tables());
}

}  // namespace
}  // namespace vexa

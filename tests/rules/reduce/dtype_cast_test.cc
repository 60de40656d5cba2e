// uxDtypeCast clean-up: chains merged, equal siblings collapsed, equal-dtype conversions
// bypassed; graph outputs keep their names.
#include "../../common/error_of.h"
#include "../../common/quant_record.h"
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// The dtypes travel as plain strings, so a case can name any pair, even one where two neighbouring
// casts disagree. `name` matters as well: the merge check and the expected error text both
// identify a cast by it.
onnx::NodeProto cast(const std::string& in, const std::string& out, const std::string& name, const std::string& i,
                     const std::string& o) {
  return make_node("uxDtypeCast", {in}, {out}, name, {attr("i_dtype", i), attr("o_dtype", o)});
}

// All three rules are enabled in each case, so one rule can work on what another leaves. int8 ->
// float16 -> int8 first merges to int8 -> int8, and that cast is then bypassed, which leaves a
// uxDtypeCast count of 0.
const std::vector<std::string> kPasses = {"fuse_two_dtypecast", "remove_parallel_uxdtypecast",
                                          "remove_invalid_dtypecast"};

// x -> Relu -> r -> casts ... ; `tail` is the list of casts and the graph outputs.
onnx::ModelProto casts(const std::vector<onnx::NodeProto>& tail, const std::vector<std::string>& outputs) {
  ModelBuilder b;
  // The Relu puts a computed tensor in front of the casts, so they don't read the graph input
  // itself. It also takes node index 0, which the check of the merged chain relies on.
  b.input("x", {1, 4}).node("Relu", {"x"}, {"r"}, "relu");
  // Nodes are added in the order given, so `tail` must list a cast before the nodes that read its
  // output.
  for (const auto& n : tail) b.node(n);
  for (const auto& o : outputs) b.output(o, {1, 4});
  return b.build();
}

// Each name gets its own record over [-1, max]. With the default max the ranges are all equal.
QuantTab int8_records(const std::vector<std::string>& names, double max = 1.0) {
  QuantTab tab;
  for (const auto& n : names) tab.insert_or_assign(n, quant_record(n, {.min = Doubles{-1.0}, .max = Doubles{max}}));
  return tab;
}

TEST(DtypeCastRules, Table) {
  // x and r span [-1, 1] but y spans [-1, 2], so an int8 -> int8 cast from r to y still changes
  // the scale and has to stay. The float16 row uses the same table and is bypassed all the same:
  // differing ranges hold back the integer cast, not the float one.
  QuantTab apart = int8_records({"x", "r"});
  apart.insert_or_assign("y", quant_record("y", {.min = Doubles{-1.0}, .max = Doubles{2.0}}));
  const RuleCase cases[] = {
      {.name = "chain merged, then its equal ends bypassed",
       .model = casts({cast("r", "m", "c0", "int8", "float16"), cast("m", "y", "c1", "float16", "int8")}, {"y"}),
       .op_counts = {{"uxDtypeCast", 0}},
       .fired = {"fuse_two_dtypecast", "remove_invalid_dtypecast"},
       .passes = kPasses},
      {.name = "chain of different ends merged",
       .model = casts({cast("r", "m", "c0", "int8", "float16"), cast("m", "y", "c1", "float16", "int16")}, {"y"}),
       .op_counts = {{"uxDtypeCast", 1}},
       .fired = {"fuse_two_dtypecast"},
       .passes = kPasses,
       .check =
           [](const IRGraph& ir) {
             // Index 0 is the Relu, so index 1 is the one cast left. It keeps the name and i_dtype
             // of the first cast, c0, and takes o_dtype from the second, c1; float16, the dtype of
             // the middle tensor m, is gone.
             const onnx::NodeProto& n = ir.node().Get(1);
             EXPECT_EQ(n.name(), "c0");
             EXPECT_EQ(ir.get_attr_str(n, "i_dtype"), "int8");
             EXPECT_EQ(ir.get_attr_str(n, "o_dtype"), "int16");
           }},
      {.name = "equal siblings collapsed, graph outputs kept",
       .model = casts({cast("r", "a", "c0", "int8", "int16"), cast("r", "b", "c1", "int8", "int16"),
                       make_node("Neg", {"a"}, {"n"}, "neg")},
                      {"b", "n"}),
       .op_counts = {{"uxDtypeCast", 1}},
       .fired = {"remove_parallel_uxdtypecast"},
       .passes = kPasses},
      {.name = "siblings of other dtypes stay",
       .model = casts({cast("r", "a", "c0", "int8", "int16"), cast("r", "b", "c1", "int8", "float16")}, {"a", "b"}),
       .fires = false,
       .rows = {"remove_parallel_uxdtypecast"},
       .passes = kPasses},
      {.name = "int8 to int8 with ranges apart stays",
       .model = casts({cast("r", "y", "c0", "int8", "int8")}, {"y"}),
       .fires = false,
       .rows = {"remove_parallel_uxdtypecast"},
       .quant_tab = apart,
       .passes = kPasses},
      {.name = "float16 to float16 bypassed",
       .model = casts({cast("r", "y", "c0", "float16", "float16")}, {"y"}),
       .op_counts = {{"uxDtypeCast", 0}},
       .fired = {"remove_invalid_dtypecast"},
       .quant_tab = apart,
       .passes = kPasses},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(DtypeCastRules, BrokenChainAndTrainedGraphs) {
  // This test builds its graphs and optimizers itself instead of going through run_rule_cases, so
  // the hooks are installed here, ahead of the first IRGraph.
  install_op_extension_hooks();
  // c0 writes m as float16 while c1 claims to read it as int8. Such a chain is reported as an
  // error, not merged or skipped.
  IRGraph broken(casts({cast("r", "m", "c0", "int8", "float16"), cast("m", "y", "c1", "int8", "int16")}, {"y"}));
  GraphOptimizer opt(broken, nullptr, nullptr, nullptr);
  // The message gives both clashing dtypes and the name of the first cast of the pair, so a change
  // to its wording breaks this test.
  EXPECT_EQ(error_of([&] { opt.fuse_ops({.passes = kPasses}); }), "o_dtype_0 'float16' != i_dtype_1 'int8' in 'c0'");
  // A trained graph keeps an integer middle tensor.
  IRGraph qat(casts({cast("r", "m", "c0", "float16", "int8"), cast("m", "y", "c1", "int8", "float16")}, {"y"}));
  // The flag is set before the optimizer is built and run. The ends are equal, as in the table's
  // first row, but here the middle tensor is int8, and merging would take that quantisation step
  // out of the trained graph.
  qat.qat = true;
  GraphOptimizer q(qat, nullptr, nullptr, nullptr);
  q.fuse_ops({.passes = kPasses});
  // Empty means that none of the three rules fired, not just that the chain was left unmerged.
  EXPECT_TRUE(q.rules_fired.empty());
}

}  // namespace
}  // namespace vexa

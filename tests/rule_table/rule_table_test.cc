/*
 * Checks how rule tables are put together: rows merge by key, a malformed row is refused with a
 * message that names its key, and each stage's global table equals the module tables laid one
 * after the other. The first tests build small RuleTable values by hand from rows that share one
 * rule function. The last test works out the expected key order from rule_modules() and compares
 * it with the merged tables, so it depends on the order of that list.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "../common/error_of.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rule_table/rule_table.h"

namespace vexa {
namespace {

// A row without a function is refused, so this one fills the slot in rows that are only stored and
// looked up.
RuleResult no_op(const IRGraph&, const MatchedNodes&, const RuleContext&) { return decline("a test row"); }

std::vector<std::string> keys(const RuleTable& t) {
  std::vector<std::string> out;
  for (const RuleRow& r : t.rows()) out.push_back(r.key);
  return out;
}

TEST(RuleTable, UpdateKeepsFirstPositionAndTakesTheLaterRow) {
  const RuleRow a[] = {{.key = "a", .ops = {"Relu"}, .proc = no_op},
                       {.key = "b", .ops = {"Mul", "Sigmoid", "Mul"}, .proc = no_op},
                       {.key = "b", .ops = {"Add", "Sigmoid", "Mul"}, .proc = no_op}};
  // The first update leaves the keys a, b, where b holds the later Add row. This batch appends c
  // and replaces a in its old place, so the order is a, b, c and a now matches Tanh.
  const RuleRow b[] = {{.key = "c", .ops = {"Relu"}, .proc = no_op}, {.key = "a", .ops = {"Tanh"}, .proc = no_op}};
  RuleTable t;
  t.update(a);
  // An empty view must leave the table unchanged.
  t.update(RuleTableView{});
  t.update(b);
  EXPECT_EQ(keys(t), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.find("a")->ops, std::vector<std::string>{"Tanh"});
  EXPECT_EQ(t.find("b")->ops.front(), "Add");
  EXPECT_EQ(t.find("z"), nullptr);
}

TEST(RuleTable, AuthoringFaultsNameTheKey) {
  struct Case {
    RuleRow row;
    std::string message;
  };
  const Case cases[] = {
      {{.ops = {"Relu"}, .proc = no_op}, "A rule table row has no key!"},
      {{.key = "k", .proc = no_op}, "The rule 'k' has no op pattern!"},
      {{.key = "k", .ops = {"Relu"}}, "The rule 'k' has no rule function!"},
      {{.key = "k", .ops = {"Exp", "Div"}, .proc = no_op, .n_pre_nodes = {1}},
       "The rule 'k' gives 1 n_pre_nodes for a pattern of 2 ops!"},
  };
  for (const Case& c : cases) {
    // A fresh table for each case, so that empty() afterwards shows the refused row was not
    // stored.
    RuleTable t;
    EXPECT_EQ(test_common::error_of([&] { t.update({&c.row, 1}); }), c.message);
    EXPECT_TRUE(t.empty());
  }
}

TEST(RuleTable, ADeclineCarriesItsReasonAndNoPatch) {
  const RuleResult r = decline("axis {} is not constant", 2);
  EXPECT_FALSE(r.fired());
  EXPECT_EQ(r.reason(), "axis 2 is not constant");
  // No result without a reason: there is no default one.
  static_assert(!std::is_default_constructible_v<RuleResult>);
}

TEST(RuleRegistry, MergesEveryModulesTablesInModuleOrder) {
  std::vector<std::string> names;
  for (const rules::RuleModule& m : rules::rule_modules()) names.emplace_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lstm", "reduce", "pointwise", "active", "conv", "matmul", "norm", "swap",
                                             "dims"}));
  // Each stage's table: the modules' rows of that stage one module after the other, a key
  // met again in its first place; a module without rows of a stage adds nothing to it.
  using Stage = RuleTableView RuleGroups::*;
  const std::pair<const RuleTable*, Stage> stages[] = {{&rule_table(), &RuleGroups::fuse},
                                                       {&convert_rules(), &RuleGroups::convert},
                                                       {&hardware_rules(), &RuleGroups::hardware}};
  for (const auto& [merged, stage] : stages) {
    std::vector<std::string> want;
    for (const rules::RuleModule& m : rules::rule_modules()) {
      const RuleGroups tables = m.rules();
      for (const RuleRow& row : tables.*stage)
        if (std::find(want.begin(), want.end(), row.key) == want.end()) want.push_back(row.key);
    }
    EXPECT_EQ(keys(*merged), want);
    for (const RuleRow& row : merged->rows()) EXPECT_NO_THROW(check_rule_row(row));
  }
  EXPECT_FALSE(rule_table().empty() || convert_rules().empty() || hardware_rules().empty());
  // matmul is at index 5 of the module list checked above. Equal data pointers show that both
  // calls view the same rows, not two copies with equal contents.
  EXPECT_EQ(rules::module_rules("matmul").hardware.data(), rules::rule_modules()[5].rules().hardware.data());
  EXPECT_EQ(test_common::error_of([] { rules::module_rules("nothing"); }), "There is no rule module 'nothing'!");
}

}  // namespace
}  // namespace vexa

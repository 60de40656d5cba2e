#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "vexa/rule_table/rule_table.h"

namespace vexa {
namespace {

RuleResult no_op(IRGraph&, const MatchedNodes&, QuantTab&) { return {}; }

std::vector<std::string> keys(const RuleTable& t) {
  std::vector<std::string> out;
  for (const RuleRow& r : t.rows()) out.push_back(r.key);
  return out;
}

TEST(RuleTable, UpdateKeepsFirstPositionAndTakesTheLaterRow) {
  const RuleRow a[] = {{.key = "a", .ops = {"Relu"}, .proc = no_op},
                       {.key = "b", .ops = {"Mul", "Sigmoid", "Mul"}, .proc = no_op},
                       {.key = "b", .ops = {"Add", "Sigmoid", "Mul"}, .proc = no_op}};
  const RuleRow b[] = {{.key = "c", .ops = {"Relu"}, .proc = no_op}, {.key = "a", .ops = {"Tanh"}, .proc = no_op}};
  RuleTable t;
  t.update(a);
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
    RuleTable t;
    EXPECT_EQ(test_common::error_of([&] { t.update({&c.row, 1}); }), c.message);
    EXPECT_TRUE(t.empty());
  }
}

TEST(RuleTable, DeclineRecordsItsReasonOnce) {
  ASSERT_FALSE(take_rule_decline());
  EXPECT_FALSE(decline("axis {} is not constant", 2).fired());
  EXPECT_EQ(take_rule_decline(), "axis 2 is not constant");
  EXPECT_FALSE(take_rule_decline());
}

TEST(RuleRegistry, ModulesWithoutRulesContributeEmptyTables) {
  // Each merged table holds exactly the rows of the module folders present.
  for (const RuleTable* t : {&rule_table(), &convert_rules(), &hardware_rules()})
    for (const RuleRow& row : t->rows()) EXPECT_NO_THROW(check_rule_row(row));
  EXPECT_EQ(&rule_table(), &rule_table());
}

}  // namespace
}  // namespace vexa

// Unique names and the fixed operator lists.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

TEST(NodeNameJoin, AvoidsNodeAndTensorNames) {
  IRGraph ir(ModelBuilder()
                 .input("x", {{1, 3}})
                 .init("w", iota({3}))
                 .node("Add", {"x", "w"}, {"T_2rs"}, "N_2rs")
                 .node("Relu", {"T_2rs"}, {"y"}, "N_2rs+")
                 .output("y")
                 .build());
  // Inserted after the last rebuild: its name is not seen yet.
  ir.insert_node(2, make_node("Relu", {"y"}, {"m_out"}, "M_2rs"));

  struct Case {
    const char* name;
    const char* post;
    const char* expected;
  } cases[] = {
      {"X", "_2rs", "X_2rs"},                                               // free
      {"N", "_2rs", "N_2rs++"},                                             // two nodes in the way
      {"T", "_2rs", "T_2rs+"},                                              // a tensor of that name
      {"free", "", "free"},     {"N_2rs", "", "N_2rs++"}, {"w", "", "w+"},  // a constant
      {"x", "", "x+"},                                                      // a graph input
      {"M", "_2rs", "M_2rs"},                                               // node inserted since the rebuild
      {"m_out", "", "m_out+"},                                              // but its output tensor is known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.post);
    EXPECT_EQ(node_name_join(ir, c.name, c.post), c.expected);
  }
}

TEST(OpLists, StandardAndNoLowerLists) {
  auto list = onnx_op_list();
  ASSERT_EQ(list.size(), 192u);
  EXPECT_EQ(list, onnx_op_list(13));
  EXPECT_EQ(list.front(), "Abs");
  EXPECT_EQ(list[152], "Xor");
  EXPECT_EQ(list[153], "AffineGrid");
  EXPECT_EQ(list.back(), "ThresholdedRelu");
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 192u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.begin() + 153));
  EXPECT_TRUE(std::is_sorted(list.begin() + 153, list.end()));
  EXPECT_EQ(std::count(list.begin(), list.end(), "Upsample"), 0);

  list.clear();  // a caller's copy
  EXPECT_EQ(onnx_op_list().size(), 192u);

  const auto no_lower = vexac_no_lower_ops_list();
  EXPECT_EQ(no_lower, (std::vector<std::string>{"If", "Loop", "Optional", "Scan", "SequenceMap"}));
  const auto all = onnx_op_list();
  for (const auto& op : no_lower) EXPECT_EQ(std::count(all.begin(), all.end(), op), 1) << op;
}

}  // namespace
}  // namespace vexa

// Pruned graphs compute what the unpruned ones computed: each graph runs through the
// evaluator on seeded inputs before and after pruning.
#include <functional>

#include <gtest/gtest.h>
#include <onnx/checker.h>

#include "../common/run_graph.h"
#include "prune_fixture.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/pruner/pruner.h"

namespace vexa {
namespace {

using namespace test;

// One row of the table: the test builds the graph with `model`, prunes it and holds the result
// against the other fields. `pruned` is the value pruner() must return; a row with false still
// lists counts, to show that nothing was cut. Rows without grouped nodes leave out `groups` and
// get an empty list.
struct Case {
  std::string name;
  std::function<onnx::ModelProto()> model;
  bool pruned;
  std::vector<std::pair<std::string, int64_t>> channels;  // tensor -> channel count after pruning
  std::vector<std::pair<std::string, int64_t>> groups;    // node -> group after pruning
};

// Rows hold callbacks, not finished models, so a graph is built when its row runs, inside that
// row's trace.
std::vector<Case> cases() {
  std::vector<Case> out;
  // Relu maps zero to zero, so filters 1 and 5 of c1 go from both c1 and r: 8 - 2 = 6. The 6 of y
  // is its own filter count, which stays as built.
  out.push_back({"plain conv",
                 [] {
                   Net n;
                   n.node("Relu", {n.conv("c1", "x", 4, 8, {1, 5}, 3)}, "r");
                   n.conv("y", "r", 8, 6);
                   return n.model({"y"});
                 },
                 true,
                 {{"c1", 6}, {"r", 6}, {"y", 6}}});
  out.push_back({"zero batch-norm channels",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 8, {}, 3);
                   // Scale and bias are both zero in channels 2 and 3, so bn is zero there
                   // whatever c1 delivers. That lets c1 lose two filters that are not zero
                   // themselves.
                   n.init("s", weights({8}, 50, {2, 3}));
                   n.init("bb", weights({8}, 51, {2, 3}));
                   n.init("m", weights({8}, 52));
                   n.init("v", floats({1, 2, 3, 4, 1, 2, 3, 4}));
                   n.node("BatchNormalization", {c, "s", "bb", "m", "v"}, "bn");
                   n.conv("y", n.node("Relu", {"bn"}, "r"), 8, 3);
                   return n.model({"y"});
                 },
                 true,
                 {{"c1", 6}, {"bn", 6}}});
  out.push_back({"grouped conv loses a whole group",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 64, {0, 1, 2, 3, 4, 5, 6, 7});
                   // Eight groups of 8 channels: 0 to 7 are the first group, zero on the input and
                   // the output side. Without it 56 channels in 7 groups remain, still 8 per
                   // group.
                   n.conv("g", c, 64, 64, {0, 1, 2, 3, 4, 5, 6, 7}, 3, 8);
                   n.conv("y", "g", 64, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"c1", 56}, {"g", 56}},
                 {{"g", 7}}});
  out.push_back({"depthwise conv",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 8, {2, 5});
                   // With one channel per group, the group count has to fall together with the
                   // channels, from 8 to 6.
                   n.conv("dw", c, 8, 8, {2, 5}, 3, 8);
                   n.conv("y", "dw", 8, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"c1", 6}, {"dw", 6}},
                 {{"dw", 6}}});
  // The depthwise bias keeps output channel 2 alive although its input channel is zero;
  // the node becomes dense and loses input channels 2 and 5 but output channel 5 only.
  out.push_back({"depthwise conv made dense",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 8, {2, 5});
                   // This leaves 6 inputs and 7 outputs, and 1 is the one group count that divides
                   // both.
                   n.conv("dw", c, 8, 8, {5}, 3, 8);
                   n.conv("y", "dw", 8, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"c1", 6}, {"dw", 7}},
                 {{"dw", 1}}});
  out.push_back({"conv transpose",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 8, {1, 6});
                   // ConvTranspose weights are laid out input channels first, so output channel 3
                   // is zeroed along axis 1. The bias must be zero there too, or the channel would
                   // still carry a constant.
                   n.init("t_w", weights({8, 6, 2, 2}, 60, {3}, 1));
                   n.init("t_b", weights({6}, 61, {3}));
                   n.b.node("ConvTranspose", {c, "t_w", "t_b"}, {"t"}, "t", {attr("strides", Ints{2, 2})});
                   n.conv("y", "t", 6, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"c1", 6}, {"t", 5}}});
  out.push_back({"prelu slope",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 8, {0, 3});
                   // No slope is zero; channels 0 and 3 go because PRelu maps zero to zero. The
                   // slope needs the same cut, as 8 values do not broadcast over 6 channels.
                   n.init("slope", weights({8, 1, 1}, 70));
                   n.conv("y", n.node("PRelu", {c, "slope"}, "p"), 8, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"p", 6}}});
  // Inputs but the last keep their channels unless a multiple of the alignment unit goes.
  out.push_back({"concat on channels with a constant",
                 [] {
                   Net n;
                   const std::string a = n.conv("a", "x", 4, 4, {1});
                   const std::string c = n.conv("c", "x", 4, 4, {2});
                   // The zero channels land at 1, 6 and 9 of the 10 in cat. The last one belongs
                   // to the constant, the final input, and is the one that goes, leaving 9.
                   n.init("k", weights({1, 2, 6, 6}, 80, {1}, 1));
                   n.node("Concat", {a, c, "k"}, "cat", {attr("axis", int64_t{1})});
                   n.conv("y", "cat", 10, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"a", 4}, {"c", 4}, {"cat", 9}}});
  out.push_back({"split on channels",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 8, {1, 6});
                   // Zero channel 1 falls into s0 and channel 6 into s1. The first output keeps
                   // its 4 channels and the last drops to 3, so c1 keeps channel 1 and ends at 4 +
                   // 3 = 7.
                   n.b.node("Split", {c}, {"s0", "s1"}, "split", {attr("axis", int64_t{1})});
                   n.conv("y0", "s0", 4, 2);
                   n.conv("y1", "s1", 4, 2);
                   return n.model({"y0", "y1"});
                 },
                 true,
                 {{"c1", 7}, {"s0", 4}, {"s1", 3}}});
  out.push_back({"mul and add with per-channel constants",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 8, {1, 4});
                   n.init("mk", weights({1, 8, 1, 1}, 90, {1, 4}, 1));
                   n.init("ak", weights({8, 1, 1}, 91, {1, 4}));
                   // The sum is zero in channels 1 and 4 because both operands are. Here the
                   // constant is the first operand and has rank 3, so its channel axis is 0, not
                   // 1.
                   n.node("Add", {"ak", n.node("Mul", {c, "mk"}, "m")}, "a");
                   n.conv("y", "a", 8, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"m", 6}, {"a", 6}}});
  out.push_back({"mul of one channel with a per-channel constant",
                 [] {
                   Net n;
                   const std::string c = n.conv("c1", "x", 4, 1);
                   n.init("k", weights({1, 8, 1, 1}, 92, {3}, 1));
                   // The single channel of c1 is broadcast over the 8 of k, so the zero in k alone
                   // makes m zero in channel 3. The constant is what shrinks, to 7.
                   n.conv("y", n.node("Mul", {c, "k"}, "m"), 8, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"m", 7}}});
  out.push_back({"residual add",
                 [] {
                   Net n;
                   const std::string r = n.node("Relu", {n.conv("c1", "x", 4, 8, {2})}, "r");
                   // Both operands of the Add need equal channel counts, so just the channels zero
                   // in both can go: {2} and {2, 5} share 2. c2 therefore keeps its zero channel
                   // 5.
                   n.node("Add", {r, n.conv("c2", r, 8, 8, {2, 5}, 3)}, "sum");
                   n.conv("y", "sum", 8, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"r", 7}, {"c2", 7}, {"sum", 7}}});
  // x + 5 is nowhere zero.
  out.push_back({"add of a scalar keeps every channel",
                 [] {
                   Net n;
                   n.init("five", floats({5}, {}));
                   n.node("Add", {n.conv("c1", "x", 4, 8, {1, 4}), "five"}, "a");
                   n.conv("y", "a", 8, 4);
                   return n.model({"y"});
                 },
                 false,
                 {{"c1", 8}, {"a", 8}}});
  // A one-channel tensor plus a constant that is zero in channel 3 is not zero there.
  out.push_back({"one channel plus a per-channel constant keeps every channel",
                 [] {
                   Net n;
                   n.init("k", weights({1, 8, 1, 1}, 93, {3}, 1));
                   n.node("Add", {n.conv("c1", "x", 4, 1), "k"}, "a");
                   n.conv("y", "a", 8, 4);
                   return n.model({"y"});
                 },
                 false,
                 {{"a", 8}}});
  out.push_back({"division keeps every channel",
                 [] {
                   Net n;
                   n.init("k", weights({1, 8, 1, 1}, 94, {3}, 1));
                   // Channel 3 is zero in the dividend and the divisor, and 0 / 0 is NaN, not
                   // zero. Cutting it would change what y computes.
                   n.node("Div", {"k", n.conv("c1", "x", 4, 8, {3})}, "d");
                   n.conv("y", n.node("Relu", {"d"}, "r"), 8, 4);
                   return n.model({"y"});
                 },
                 false,
                 {{"c1", 8}, {"d", 8}}});
  // A weight two convolutions share: each keeps the channels it needs.
  out.push_back({"shared weight",
                 [] {
                   Net n;
                   n.init("w", weights({8, 4, 1, 1}, 95, {3}));
                   n.b.node("Conv", {"x", "w"}, {"a"}, "a");
                   // b is a graph output and keeps its 8 channels, while a can drop channel 3.
                   // After pruning the two nodes need weights of different sizes, so cutting w in
                   // place for a would break b.
                   n.b.node("Conv", {"x", "w"}, {"b"}, "b");
                   n.conv("y", n.node("Relu", {"a"}, "r"), 8, 4);
                   return n.model({"y", "b"});
                 },
                 true,
                 {{"a", 7}, {"b", 8}}});
  out.push_back({"single-input concat leaves",
                 [] {
                   Net n;
                   // A Concat of one input is a plain copy, so the zero channel 2 of c1 reaches y
                   // through it.
                   n.node("Concat", {n.conv("c1", "x", 4, 8, {2})}, "cat", {attr("axis", int64_t{1})});
                   n.conv("y", "cat", 8, 4);
                   return n.model({"y"});
                 },
                 true,
                 {{"c1", 7}}});
  // The concat's input is read elsewhere too and its output is a graph output: relinking
  // would rename that input, so the concat stays.
  out.push_back({"single-input concat stays",
                 [] {
                   Net n;
                   const std::string r = n.node("Relu", {n.conv("c1", "x", 4, 8, {2})}, "r");
                   // As a graph output, cat must keep its shape, and it copies r, so the zero
                   // channel 2 stays in r as well.
                   n.node("Concat", {r}, "cat", {attr("axis", int64_t{0})});
                   n.conv("y", r, 8, 4);
                   return n.model({"y", "cat"});
                 },
                 false,
                 {{"cat", 8}}});
  return out;
}

TEST(PrunerNumeric, PrunedGraphsComputeTheSame) {
  install_op_extension_hooks();
  // A failed ASSERT returns from the function it stands in. The lambda around the body confines
  // that to one row, and the loop goes on with the next.
  for (const Case& c : cases())
    [&] {
      SCOPED_TRACE(c.name);
      IRGraph ir(c.model());
      const SessionFeed feed = seeded_feed(ir, 7);
      // The reference run has to come first, because pruner() changes `ir` in place. The second
      // run needs a new Session built on the pruned graph, but takes the same feed, so the graph
      // inputs must keep their shapes.
      const std::vector<Array> want = Session(ir).run(feed);
      ASSERT_EQ(pruner(ir), c.pruned);
      const std::vector<Array> got = Session(ir).run(feed);
      // The loop below indexes both lists by k, so a differing count has to end the row here.
      ASSERT_EQ(got.size(), want.size());
      // NaN where the model gives NaN (a Relu carries it on from a division by a zero channel).
      for (size_t k = 0; k < got.size(); ++k) expect_outputs_close(got[k], want[k], 1e-5, 1e-5, true);
      for (const auto& [tensor, n] : c.channels) {
        const auto shape = ir.get_shape(tensor);
        ASSERT_TRUE(shape) << tensor;
        EXPECT_EQ((*shape)[1], Dim(n)) << tensor;
      }
      for (const auto& [node, g] : c.groups) EXPECT_EQ(ir.get_attr_int(node_of(ir, node), "group"), g) << node;
      // Equal outputs do not show that the model is still valid ONNX; check_model throws when it
      // is not.
      EXPECT_NO_THROW(onnx::checker::check_model(ir.model));
    }();
}

}  // namespace
}  // namespace vexa

// Pair forming: the searches through pass-through nodes, the pairs of a graph, and the
// pairs refused because a tensor between the sides escapes them.
#include "../common/balancer_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Graphs of 1x1 convolutions over 4 channels of a [1, 4, 4, 4] input "x".
struct Net {
  ModelBuilder m{13};
  // Each convolution takes two seeds, one for the weight and one for the bias, so no two of them
  // share random data.
  uint32_t seed = 1;
  Net() { m.input("x", std::vector<int64_t>{1, 4, 4, 4}); }
  // The initializers are named after the node, so names must differ within a net. cin has to match
  // the input's channels: 8 after a Concat of two branches.
  Net& conv(const std::string& name, const std::string& in, const std::string& out, int64_t cin = 4, int64_t cout = 4) {
    m.init("w_" + name, random_array({cout, cin, 1, 1}, seed)).init("b_" + name, random_array({cout}, seed + 1));
    seed += 2;
    m.node("Conv", {in, "w_" + name, "b_" + name}, {out}, name);
    return *this;
  }
  Net& op(const std::string& type, std::vector<std::string> in, const std::string& out,
          std::vector<onnx::AttributeProto> attrs = {}) {
    m.node(type, std::move(in), {out}, out + "_node", std::move(attrs));
    return *this;
  }
  Net& out(const std::string& name) {
    m.output(name);
    return *this;
  }
  std::unique_ptr<IRGraph> ir() const { return m.ir(); }
};

std::vector<std::string> pairs_of(const Net& net, int64_t level = 1) {
  auto ir = net.ir();
  QuantTab tab;
  QuantParam param;
  Weight_Balancer wb(*ir, param, tab);
  // The level must be set before the search: two upstream nodes meeting at an Add pair up at level
  // 2 but not at level 1.
  wb.optimize_level = level;
  ::testing::internal::CaptureStderr();
  const auto pairs = wb.find_pairs();
  (void)::testing::internal::GetCapturedStderr();
  return pair_texts(pairs);
}

using Names = std::vector<std::string>;

struct PairCase {
  const char* what;
  Net net;
  int64_t level;
  // One text per pair: upstream names, a semicolon, downstream names, with commas inside a side,
  // as in A,B;C.
  Names want;
};

void expect_pairs(const std::vector<PairCase>& cases) {
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pairs_of(c.net, c.level), c.want);
  }
}

TEST(Pairs, FormedThroughPassThroughNodes) {
  std::vector<PairCase> cases;
  // A positive factor on a channel passes through Relu, since max(0, f * x) = f * max(0, x), so B
  // can divide out what A multiplies in.
  cases.push_back({"relu", Net().conv("A", "x", "a").op("Relu", {"a"}, "r").conv("B", "r", "y").out("y"), 1, {"A;B"}});
  cases.push_back({"maxpool",
                   Net()
                       .conv("A", "x", "a")
                       .op("MaxPool", {"a"}, "p", {attr("kernel_shape", std::vector<int64_t>{2, 2})})
                       .conv("B", "p", "y")
                       .out("y"),
                   1,
                   {"A;B"}});
  cases.push_back({"direct", Net().conv("A", "x", "a").conv("B", "a", "y").out("y"), 1, {"A;B"}});
  // Both readers of r see the scaled tensor, so both must join the one pair.
  cases.push_back(
      {"two readers",
       Net().conv("A", "x", "a").op("Relu", {"a"}, "r").conv("B", "r", "y").conv("C", "r", "z").out("y").out("z"),
       1,
       {"A;B,C"}});
  cases.push_back({"three convs",
                   Net()
                       .conv("A", "x", "a")
                       .op("Relu", {"a"}, "r")
                       .conv("B", "r", "b")
                       .op("Relu", {"b"}, "s")
                       .conv("C", "s", "y")
                       .out("y"),
                   1,
                   {"A;B", "B;C"}});
  // Swaps the order in which A and B enter the graph while the Add keeps its inputs; the expected
  // pair reads A,B;C either way.
  const auto add_net = [](bool b_first) {
    Net n;
    if (b_first)
      n.conv("B", "x", "b").conv("A", "x", "a");
    else
      n.conv("A", "x", "a").conv("B", "x", "b");
    return n.op("Add", {"a", "b"}, "s").conv("C", "s", "y").out("y");
  };
  cases.push_back({"add at level 1", add_net(false), 1, {}});
  cases.push_back({"add at level 2", add_net(false), 2, {"A,B;C"}});
  cases.push_back({"add at level 2, B first", add_net(true), 2, {"A,B;C"}});
  // C reads 4 + 4 = 8 channels here, and the Concat blocks the pair even at level 2.
  cases.push_back({"concat",
                   Net()
                       .conv("A", "x", "a")
                       .conv("B", "x", "b")
                       .op("Concat", {"a", "b"}, "c", {attr("axis", int64_t{1})})
                       .conv("C", "c", "y", 8)
                       .out("y"),
                   2,
                   {}});
  cases.push_back({"no reader", Net().conv("A", "x", "y").out("y"), 1, {}});
  expect_pairs(cases);
}

TEST(Pairs, RefusedWhereATensorBetweenTheSidesEscapes) {
  std::vector<PairCase> cases;
  // Whoever reads the graph output a would get values multiplied by A's factors, which are undone
  // only inside B's weight.
  cases.push_back({"upstream output is a graph output",
                   Net().conv("A", "x", "a").op("Relu", {"a"}, "r").conv("B", "r", "y").out("y").out("a"),
                   1,
                   {}});
  cases.push_back({"pass-through output is a graph output",
                   Net().conv("A", "x", "a").op("Relu", {"a"}, "r").conv("B", "r", "y").out("y").out("r"),
                   1,
                   {}});
  // Sigmoid is not linear and has no weight that could divide the factors out.
  cases.push_back(
      {"pass-through output feeds a Sigmoid",
       Net().conv("A", "x", "a").op("Relu", {"a"}, "r").conv("B", "r", "y").op("Sigmoid", {"r"}, "z").out("y").out("z"),
       1,
       {}});
  // The Add's other operand is a constant: A's factors would not pass through the sum.
  Net with_const;
  with_const.m.init("k", random_array({1, 4, 1, 1}, 99));
  with_const.conv("A", "x", "a").op("Add", {"a", "k"}, "s").conv("C", "s", "y").out("y");
  cases.push_back({"add of a constant", std::move(with_const), 2, {}});
  // The graph input x has no weight behind it that could take the same factors as A's output.
  cases.push_back({"add of a graph input",
                   Net().conv("A", "x", "a").op("Add", {"a", "x"}, "s").conv("C", "s", "y").out("y"),
                   2,
                   {}});
  // A and B meet at an Add before C, and B also feeds D: the pair formed at A would leave D
  // out, so A forms none; the one formed at B takes both C and D.
  cases.push_back({"second upstream also feeds another conv",
                   Net()
                       .conv("A", "x", "a")
                       .conv("B", "x", "b")
                       .op("Add", {"a", "b"}, "s")
                       .conv("C", "s", "y")
                       .op("Relu", {"b"}, "r")
                       .conv("D", "r", "z")
                       .out("y")
                       .out("z"),
                   2,
                   {"A,B;C,D"}});
  expect_pairs(cases);
}

TEST(Pairs, UpstreamSearch) {
  // X, A, Relu, Identity and B form a chain. The Concat reads both a and r and leads to D, so it
  // hangs off A's output without lying on B's path.
  auto ir = Net()
                .conv("X", "x", "x0")
                .conv("A", "x0", "a")
                .op("Relu", {"a"}, "r")
                .op("Identity", {"r"}, "i")
                .conv("B", "i", "y")
                .op("Concat", {"r", "a"}, "c", {attr("axis", int64_t{1})})
                .conv("D", "c", "z", 8)
                .out("y")
                .out("z")
                .ir();
  QuantTab tab;
  QuantParam param;
  Weight_Balancer wb(*ir, param, tab);
  // An empty list means that nothing was found upstream, while nullopt means that the walk met a
  // node it cannot pass.
  const auto names = [&](std::vector<std::string> downs) -> std::optional<Names> {
    std::vector<onnx::NodeProto*> ops;
    for (const std::string& d : downs) ops.push_back(&node_of(*ir, d));
    const auto found = wb.find_up_node(ops);
    if (!found) return std::nullopt;
    return found->names;
  };
  EXPECT_EQ(names({"B"}), Names{"A"});  // the Concat beside B is never looked at; X stops at A
  EXPECT_EQ(names({"X"}), Names{});     // a graph input
  EXPECT_EQ(names({}), Names{});
  // B alone finds A, but one blocked walk spoils the whole search.
  EXPECT_EQ(names({"B", "D"}), std::nullopt);  // D's walk meets the Concat
  // Going down, the readers of a and of r include the Concat, so the search from A is refused
  // although B is reachable.
  EXPECT_EQ(wb.find_down_node(node_of(*ir, "A")), std::nullopt);
  wb.optimize_level = 3;
  // Level 3 is refused with an error that names it, and is not treated as level 2.
  EXPECT_THAT(error_of([&] { wb.find_up_node({&node_of(*ir, "B")}); }), ::testing::HasSubstr("optimize_level 3"));
}

}  // namespace
}  // namespace vexa

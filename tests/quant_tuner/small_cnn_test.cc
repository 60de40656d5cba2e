// The optimiser on a small CNN with measured ranges: it settles in under four sweeps, a second
// run changes nothing, and the constraints of the rules hold afterwards.
#include <algorithm>

#include "evaluator/session.h"
#include "tuner_kit.h"

namespace vexa {
namespace {

using namespace test;

// x -> Conv -> c1 -> Relu -> r1 -> {MaxPool -> m1, AveragePool -> a1} -> Concat -> cat
//   -> Conv -> c2 -> Sigmoid -> s -> Reshape -> y
onnx::ModelProto small_cnn() {
  const auto k2 = std::vector<onnx::AttributeProto>{attr("kernel_shape", std::vector<int64_t>{2, 2}),
                                                    attr("strides", std::vector<int64_t>{2, 2})};
  ModelBuilder m(13);
  m.input("x", {1, 3, 8, 8})
      .output("y", {1, 64})
      .init("w1", random_array({4, 3, 3, 3}, 1, -0.5f, 0.5f), false)
      .init("b1", random_array({4}, 2, -0.2f, 0.2f), false)
      .init("w2", random_array({4, 8, 1, 1}, 3, -0.6f, 0.6f), false)
      .init("shape", int64s({1, 64}), false);
  auto node = [&](const std::string& op, Names in, Names out, std::vector<onnx::AttributeProto> attrs = {}) {
    m.node(op, in, out, op + "_" + out[0], attrs);
  };
  node("Conv", {"x", "w1", "b1"}, {"c1"}, {attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
  node("Relu", {"c1"}, {"r1"});
  node("MaxPool", {"r1"}, {"m1"}, k2);
  node("AveragePool", {"r1"}, {"a1"}, k2);
  node("Concat", {"m1", "a1"}, {"cat"}, {attr("axis", int64_t{1})});
  node("Conv", {"cat", "w2"}, {"c2"});
  node("Sigmoid", {"c2"}, {"s"});
  node("Reshape", {"s", "shape"}, {"y"});
  return m.build();
}

// Per-layer records of every computed tensor, from the ranges of one run on random data.
QuantTab measured_tab(const onnx::ModelProto& model) {
  onnx::ModelProto probe = model;
  std::vector<std::string> names = {"x"};
  for (const auto& n : model.graph().node())
    for (const auto& o : n.output())
      if (o != "y") {
        probe.mutable_graph()->add_output()->set_name(o);
        names.push_back(o);
      }
  names.push_back("y");
  session::Evaluator ev(probe);
  session::Feed feed;
  feed.insert_or_assign("x", random_array({1, 3, 8, 8}, 7, -4.0f, 4.0f));
  std::vector<std::string> outs(names.begin() + 1, names.end());
  std::vector<Array> values = ev.run(feed, outs);
  values.insert(values.begin(), feed.at("x"));
  Ranges records;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<double> v = values[i].astype(DType::float64).to_vector<double>();
    records.emplace_back(names[i],
                         Range{{*std::min_element(v.begin(), v.end())}, {*std::max_element(v.begin(), v.end())}});
  }
  return tab_of(records);
}

TEST(QuantOptimizer, SmallCnnSettlesAndHoldsTheConstraints) {
  const onnx::ModelProto model = small_cnn();
  const auto ir = std::make_unique<IRGraph>(model);
  QuantTab tab = measured_tab(model);

  int sweeps = 0;
  const std::vector<RulerEntry> ruler = counting_ruler(sweeps);
  QuantOptimizer(*ir, ruler).run(tab, false);
  EXPECT_GE(sweeps, 2);
  EXPECT_LT(sweeps, 4);

  const auto lo = [&](const char* t) { return range_of(tab, t).min.at(0); };
  const auto hi = [&](const char* t) { return range_of(tab, t).max.at(0); };
  // The Sigmoid's input is cut to [-7, 7]; its output and the Reshape below share one range.
  EXPECT_GE(lo("c2"), -7.0);
  EXPECT_LE(hi("c2"), 7.0);
  EXPECT_EQ(range_of(tab, "y").min, range_of(tab, "s").min);
  EXPECT_EQ(range_of(tab, "y").max, range_of(tab, "s").max);
  // The pooled output carries the pooling's input range; the MaxPool's input (read twice)
  // is carried down; the Concat's inputs lie within its output's range.
  EXPECT_EQ(range_of(tab, "a1").min, range_of(tab, "r1").min);
  EXPECT_EQ(range_of(tab, "a1").max, range_of(tab, "r1").max);
  EXPECT_EQ(range_of(tab, "m1").max, range_of(tab, "r1").max);
  for (const char* t : {"m1", "a1"}) {
    SCOPED_TRACE(t);
    EXPECT_GE(lo(t), lo("cat"));
    EXPECT_LE(hi(t), hi("cat"));
  }

  const QuantTab settled = tab;
  sweeps = 0;
  QuantOptimizer(*ir, ruler).run(tab, false);
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(tab, settled);
}

}  // namespace
}  // namespace vexa

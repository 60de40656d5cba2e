// Operator pairs the compiler runs fused.
#include <gtest/gtest.h>

#include "../common/graph_fixtures.h"
#include "../common/model_builder.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {
namespace {

using namespace test;

// Names of NpuTarget values. The lists below state on which targets a pair is expected to fuse,
// and an absent name means a refusal is expected there.
const std::vector<std::string> kTargets = {"lite", "v2", "t3", "t4", "f2", "w1", "w2"};
const std::vector<std::string> kNoLiteV2 = {"t3", "t4", "f2", "w1", "w2"};
const std::vector<std::string> kNone = {};

// x [1, 4, 4, 4] -> Conv(w) -> c -> Relu -> y. `group` 0 leaves the attribute out.
IRGraphOptions target(const std::string& npu) {
  IRGraphOptions o = with_store();
  // `npu` must name an NpuTarget value, as the parse result is dereferenced directly.
  o.settings.npu_target = *parse_enum<NpuTarget>(std::string_view(npu));
  return o;
}
// Builds the graph sketched above `target`. x has 4 channels, so w's second dimension times the
// group must give 4: {4, 2, 1, 1} goes with group 2, {8, 1, 1, 1} with group 4.
onnx::ModelProto conv_relu(int64_t group, Shape w) {
  std::vector<onnx::AttributeProto> attrs;
  // Without the attribute, ONNX takes a Conv's group as 1.
  if (group) attrs.push_back(attr("group", group));
  return ModelBuilder()
      .input("x", {{1, 4, 4, 4}})
      .init("w", iota(w))
      .node("Conv", {"x", "w"}, {"c"}, "conv", attrs)
      .node("Relu", {"c"}, {"y"}, "relu")
      .output("y")
      .build();
}

TEST(CanFuse, PairsByTarget) {
  struct Kind {
    const char* name;
    int64_t group;
    Shape w;
  };
  // Depthwise has one output channel for each of its 4 groups. The multiplier kind has 8 outputs
  // over 4 groups, two per input channel, and the cases expect it to fuse with Relu when `relu` is
  // true but not when it is false.
  const Kind conv{"conv", 0, {4, 4, 1, 1}}, dw{"depthwise", 4, {4, 1, 3, 3}}, grouped{"grouped", 2, {4, 2, 1, 1}},
      multiplier{"channel multiplier", 4, {8, 1, 1, 1}};
  struct Case {
    Kind kind;
    const char* first;  // nullptr: the Conv itself, else its op type replaced
    const char* second;
    bool relu;
    // A reference to one of the lists at the top, which outlive the cases.
    const std::vector<std::string>& fuses_on;
  };
  const std::vector<Case> cases = {
      {conv, nullptr, "Relu", false, kTargets},
      {conv, nullptr, "Relu", true, kTargets},
      {conv, nullptr, "uxGelu", false, kTargets},
      {dw, nullptr, "Add", false, kNoLiteV2},
      {dw, nullptr, "Add", true, kNoLiteV2},
      {dw, nullptr, "Clip", false, kTargets},
      {dw, nullptr, "LeakyRelu", true, kNone},
      {dw, nullptr, "Sigmoid", false, kNone},
      {dw, nullptr, "uxSwish", true, kNone},
      {grouped, nullptr, "Relu", false, kNone},
      {grouped, nullptr, "Clip", true, kTargets},
      {grouped, nullptr, "Add", true, kNone},
      {multiplier, nullptr, "Relu", false, kNone},
      {multiplier, nullptr, "Relu", true, kTargets},
      {multiplier, nullptr, "Elu", false, kNone},
      {conv, "BatchNormalization", "Clip", false, kNone},
      {conv, "BatchNormalization", "Clip", true, kTargets},
      {conv, "Gemm", "Relu", false, kNone},
      {conv, "Gemm", "Relu", true, kTargets},
      {conv, "Add", "Relu", false, kTargets},
      {conv, "uxMatMul", "Relu", true, kNone},
      {conv, "Relu", "Conv", true, kNone},
      // An affine after a HardSwish runs in the activation's step.
      {conv, "HardSwish", "BatchNormalization", false, kTargets},
      {conv, "uxHardSwish", "BatchNormalization", true, kTargets},
      {conv, "BatchNormalization", "HardSwish", false, kNone},
      {conv, "Relu", "BatchNormalization", false, kNone},
      {dw, nullptr, "BatchNormalization", false, kNone},
  };
  for (const auto& c : cases) {
    for (const auto& npu : std::vector<std::string>{"lite", "v2", "t3", "t4", "f2", "w1", "w2"}) {
      SCOPED_TRACE(std::string(c.kind.name) + " " + (c.first ? c.first : "Conv") + " -> " + c.second +
                   (c.relu ? " relu " : " ") + npu);
      IRGraph ir(conv_relu(c.kind.group, c.kind.w), target(npu));
      // Copies, so changing the operator types leaves the graph as built. Names, attributes and
      // the link through c stay those of the Conv and the Relu, even for a pair such as Gemm and
      // Relu.
      onnx::NodeProto first = ir.node()[0], second = ir.node()[1];
      if (c.first) first.set_op_type(c.first);
      second.set_op_type(c.second);
      // For depthwise Conv and Add, "lite" isn't in kNoLiteV2, so false is expected; "t3" is, so
      // true.
      bool want = std::find(c.fuses_on.begin(), c.fuses_on.end(), npu) != c.fuses_on.end();
      EXPECT_EQ(ir.can_fuse(first, second, c.relu), want);
    }
  }
}

TEST(CanFuse, ConversionsAndPlacementsKeepPairsApart) {
  IRGraph ir(conv_relu(0, {4, 4, 1, 1}), target("lite"));
  const auto& conv = ir.node()[0];
  const auto& relu = ir.node()[1];
  QuantTab tab;
  // Indexing creates an empty record for c: the link is known and has no conversion.
  tab["c"];
  EXPECT_TRUE(ir.can_fuse(conv, relu, false, &tab));
  // The key's presence is enough to keep the pair apart, even with a default Value.
  tab["c"]["fake_convert"] = Value();
  EXPECT_FALSE(ir.can_fuse(conv, relu, false, &tab));
  QuantTab other;
  other["x"];
  EXPECT_THROW(ir.can_fuse(conv, relu, false, &other), ValueError);  // no record of the link

  struct Case {
    const char* tensor;
    const char* place;
    bool fuses;
  };
  // c and y are the outputs of the two nodes: placing either on another device splits the pair. x
  // is merely the Conv's input, so its placement doesn't matter.
  for (const Case c : {Case{"c", "cpu", false}, Case{"y", "gpu", false}, Case{"c", "npu", true},
                       Case{"y", "auto", true}, Case{"x", "cpu", true}}) {
    SCOPED_TRACE(std::string(c.tensor) + " " + c.place);
    IRGraphOptions o = target("lite");
    o.settings.op_target = OrderedMap<std::string, std::string>{{c.tensor, c.place}};
    IRGraph placed(conv_relu(0, {4, 4, 1, 1}), o);
    EXPECT_EQ(placed.can_fuse(placed.node()[0], placed.node()[1]), c.fuses);
  }
  // Pins the size of the fuse table, so adding or removing an entry means updating this number.
  EXPECT_EQ(compiler_fuse_tab().size(), 25u);
}

}  // namespace
}  // namespace vexa

// What each generation's capabilities decide, through the rule engine on every generation:
// a rule that runs on some generations and declines on the others, or that takes another
// form on some.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/rule_kit.h"
#include "support/enum_text.h"
#include "vexa/rules/active/active_rules.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/rules/norm/norm_rules.h"
#include "vexa/rules/pointwise/pointwise_rules.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa {
namespace {

using namespace test;

// Short names for the fires_on lists below. The loop over generations reads target_caps_table(),
// not this list, so a generation that has no name here is still run.
constexpr NpuTarget lite = NpuTarget::lite, v2 = NpuTarget::v2, t3 = NpuTarget::t3, t4 = NpuTarget::t4,
                    f2 = NpuTarget::f2, w1 = NpuTarget::w1, w2 = NpuTarget::w2;

// One model and one row, with the outcome expected on each generation. The model and the tables
// stay the same from run to run and only the target changes, so a difference in outcome comes from
// the generation.
struct ByGeneration {
  std::string name;
  onnx::ModelProto model;
  RuleGroups tables;
  // The key must be one that the tables above hold: a registry key, or under_test for a table made
  // by alone().
  std::string row;                  // the row under test (tried alone)
  // A generation added to the capability table counts as a declining one until it is listed here.
  std::vector<NpuTarget> fires_on;  // it declines on every other generation
  // Left empty by the cases that list all seven generations, where no decline is expected.
  std::string reason = {};          // ... giving this reason
  // Checks the rewrite on the generation it fired on.
  std::function<void(const IRGraph&, NpuTarget)> check = {};
};

// Turns the case into one RuleCase per entry of the capability table and runs each by itself. The
// trace carries the case's name and the RuleCase the generation's, so a failure shows both.
void run_on_every_generation(const ByGeneration& c) {
  SCOPED_TRACE(c.name);
  for (const TargetCaps& caps : target_caps_table()) {
    const NpuTarget t = caps.target;
    // Built afresh for each generation, so that no setting carries over from the one before.
    IRGraphOptions options;
    options.settings.npu_target = t;
    const bool fires = rules::contains(c.fires_on, t);
    // The reason is passed on only where a decline is expected; a firing generation gets an empty
    // one.
    RuleCase rc{.name = std::string(enum_text(t)),
                .model = c.model,
                .fires = fires,
                .rows = {c.row},
                .reason = fires ? std::string() : c.reason,
                .options = options,
                .passes = std::vector<std::string>{c.row}};
    // Wrapped only when the case has a check, since calling an empty std::function throws. The
    // wrapper holds the case by reference, which is sound because the RuleCase is used up within
    // this iteration, and it adds the generation, which a RuleCase's check does not receive.
    if (c.check) rc.check = [&c, t](const IRGraph& ir) { c.check(ir, t); };
    // An array of one, as run_rule_cases takes a list; rc is moved from here on and must not be
    // read again.
    const RuleCase cases[] = {std::move(rc)};
    run_rule_cases(cases, c.tables);
  }
}

// Signed, so that comparing it with plain integer literals in EXPECT_EQ does not mix signed and
// unsigned.
int64_t count_of(const IRGraph& ir, const std::string& op) { return static_cast<int64_t>(nodes_of(ir, op).size()); }

// x -> op(x, consts...) -> y.
onnx::ModelProto single(const std::string& op, Shape x, std::vector<onnx::AttributeProto> attrs,
                        std::vector<std::pair<std::string, Array>> consts = {}, int64_t opset = 13) {
  // The default opset 13 does for most operators here; LayerNormalization passes 17, the opset
  // that introduced it to ONNX.
  ModelBuilder b(opset);
  b.input("x", x);
  std::vector<std::string> in = {"x"};
  // The order of consts is the operator's input order after x: for LayerNormalization, scale and
  // then bias.
  for (const auto& [name, value] : consts) {
    b.init(name, value);
    in.push_back(name);
  }
  b.node(op, in, {"y"}, "n", std::move(attrs)).output("y");
  return b.build();
}

TEST(Generations, RulesDecideByTheGenerationsCapabilities) {
  // Cases with these tables name their row by its registry key. The others build a table of a
  // single rule function with alone(), where the row's key is under_test.
  const RuleGroups registry = registry_rule_groups();

  // Where(m, c, s) -> Softmax: the masked softmax.
  ModelBuilder masked(13);
  // Where m is true the score becomes -1e9, whose softmax weight is zero in float32. The mask of
  // [1, 1, 1, 8] broadcasts over the scores' [1, 2, 4, 8] and varies along axis 3, the axis the
  // Softmax runs over.
  masked.input("m", Ints{1, 1, 1, 8}, kBool).input("s", Ints{1, 2, 4, 8}).init("c", floats({-1e9f}, {1}), false);
  masked.node("Where", {"m", "c", "s"}, {"w"}, "where")
      .node("Softmax", {"w"}, {"y"}, "softmax", {attr("axis", int64_t{3})})
      .output("y");

  // Where(b, x, y) of rank 4 as arithmetic.
  ModelBuilder where(13);
  where.input("b", Ints{1, 2, 3, 4}, kBool).input("x", Ints{1, 2, 3, 4}).input("y", Ints{1, 2, 3, 4});
  where.node("Where", {"b", "x", "y"}, {"o"}, "where").output("o");

  // Mul(a [1, 1, 64, 64], b [1, 4, 64, 64]): a map of 4096 pixels.
  ModelBuilder pixel(13);
  // The single channel of a broadcasts over the four of b, and 64 x 64 gives the 4096 pixels.
  pixel.input("a", Ints{1, 1, 64, 64}).input("b", Ints{1, 4, 64, 64});
  pixel.node("Mul", {"a", "b"}, {"o"}, "mul").output("o");

  // Reshapes into a Concat of 8 and 16 channels.
  ModelBuilder concat(13);
  // Each Reshape flattens 4 x 4 into 16 and keeps the channel axis, so joining on axis 1 before or
  // after it gives the same [1, 24, 16]. The 8 channels of x0 are no multiple of 16, which is what
  // makes v2 decline.
  concat.input("x0", Ints{1, 8, 4, 4}).init("s0", int64s({1, 8, 16})).input("x1", Ints{1, 16, 4, 4});
  concat.init("s1", int64s({1, 16, 16}));
  concat.node("Reshape", {"x0", "s0"}, {"r0"}, "rs0").node("Reshape", {"x1", "s1"}, {"r1"}, "rs1");
  concat.node("Concat", {"r0", "r1"}, {"o"}, "concat", {attr("axis", int64_t{1})})
      .node("Relu", {"o"}, {"y"}, "relu")
      .output("y");

  // Unaligned Concat inputs of 2052 channels in all.
  ModelBuilder packing(13);
  // 1025 + 1027 = 2052, just over the 2048 of the decline reason, and neither count is a multiple
  // of 16 (remainders 1 and 3).
  packing.input("x0", Ints{1, 1025, 1, 1}).input("x1", Ints{1, 1027, 1, 1});
  packing.node("Relu", {"x0"}, {"r0"}, "relu0").node("Relu", {"x1"}, {"r1"}, "relu1");
  packing.node("Concat", {"r0", "r1"}, {"y"}, "concat", {attr("axis", int64_t{1})}).output("y");

  // In the tiling case one filter holds 1024 x 3 x 3 = 9216 weights: 18432 bytes at two bytes
  // each, over the 14336 its name gives, but within it at one byte. Changing the channels or the
  // kernel can therefore move generations between firing and declining.
  const ByGeneration cases[] = {
      {.name = "a ConvTranspose of strides 3 becomes a uxConvTransposePad and a Conv",
       .model = single("ConvTranspose", {1, 8, 5, 5},
                       {attr("strides", Ints{3, 3}), attr("pads", Ints{1, 1, 1, 1}), attr("kernel_shape", Ints{3, 3})},
                       {{"w", random_array({8, 4, 3, 3}, 1)}}),
       .tables = registry,
       .row = "convert_deconv_to_uxconvtransposepad_conv",
       .fires_on = {lite, v2},
       .reason = "runs transposed convolutions as they are"},
      {.name = "a DepthToSpace of block 3 becomes a ConvTranspose",
       .model = single("DepthToSpace", {1, 18, 3, 4}, {attr("blocksize", int64_t{3})}),
       .tables = registry,
       .row = "convert_depth2space_to_deconv2d",
       .fires_on = {t3, t4, f2, w1, w2},
       .reason = "takes the kernels 2, 4 and 8 only"},
      {.name = "a filter of 1024 channels and 3 x 3 splits where the buffer is 14336 bytes",
       .model = single("Conv", {1, 1024, 3, 3}, {attr("pads", Ints{1, 1, 1, 1}), attr("kernel_shape", Ints{3, 3})},
                       {{"w", random_array({2, 1024, 3, 3}, 2)}}),
       .tables = registry,
       .row = "tiling_conv_channelin",
       .fires_on = {t3, t4, f2, w1, w2},
       .reason = "fits the weight buffer",
       .check = [](const IRGraph& ir, NpuTarget) { EXPECT_EQ(count_of(ir, "Conv"), 2); }},
      {.name = "a Where before a Softmax becomes the masked softmax",
       .model = masked.build(),
       .tables = registry,
       .row = "fuse_where_softmax_to_uxsoftmaxmask",
       .fires_on = {v2, t3, t4, f2, w1, w2},
       .reason = "has no masked softmax"},
      {.name = "a uxSoftmaxV13 along axis 3 moves to axis 1",
       .model = single("uxSoftmaxV13", {2, 3, 4, 5}, {attr("axis", int64_t{3})}),
       .tables = alone("uxSoftmaxV13", rules::_p_convert_softmax_axis_to_1),
       .row = "under_test",
       .fires_on = {lite, v2, t3},
       .reason = "runs as it is"},
      {.name = "a Where becomes arithmetic",
       .model = where.build(),
       .tables = alone("Where", rules::_p_convert_where_to_sub_mul),
       .row = "under_test",
       .fires_on = {lite, v2, t3},
       .reason = "runs the Where as it is"},
      {.name = "a uxLayerNorm of rank 4 is viewed as [Q, P, 1, 1]",
       .model = single("uxLayerNorm", {8, 16, 3, 3},
                       {attr("normalized_shape", Ints{16, 3, 3}), attr("elementwise_affine", int64_t{0})}),
       .tables = alone("uxLayerNorm", rules::_p_convert_layernorm_to_reshape_layernorm),
       .row = "under_test",
       .fires_on = {v2, t3, t4, f2, w1, w2},
       .reason = "lite generation keeps the uxLayerNorm"},
      {.name = "a LayerNormalization's uxNorm names its intermediates on t3 alone",
       .model = single("LayerNormalization", {2, 4, 6}, {attr("axis", int64_t{-1})},
                       {{"scale", random_array({6}, 3)}, {"bias", random_array({6}, 4)}}, 17),
       .tables = registry,
       .row = "convert_layernorm_to_uxnorm",
       .fires_on = {lite, v2, t3, t4, f2, w1, w2},
       .check =
           [](const IRGraph& ir, NpuTarget t) {
             const onnx::NodeProto& norm = only(ir, "uxNorm");
             // Compared with t == t3 in both directions: a name absent on t3 fails, and so does
             // one present on another generation.
             for (const char* q : {"q_xu", "q_recip", "q_y"})
               EXPECT_EQ(std::any_of(norm.attribute().begin(), norm.attribute().end(),
                                     [&](const onnx::AttributeProto& a) { return a.name() == q; }),
                         t == t3)
                   << q;
           }},
      {.name = "a single-channel Mul over 4096 pixels takes the Reshape form on v2 alone",
       .model = pixel.build(),
       .tables = alone("Mul", rules::_p_convert_mul_to_channel_pixel_mul),
       .row = "under_test",
       .fires_on = {lite, v2, t3, t4, f2, w1, w2},
       .check =
           [](const IRGraph& ir, NpuTarget t) {
             // The rule fires on all seven generations, so only these two counts tell its forms
             // apart: at least one Reshape and no Conv on v2, exactly one Conv and no Reshape
             // elsewhere.
             EXPECT_EQ(count_of(ir, "Reshape") > 0, t == v2);
             EXPECT_EQ(count_of(ir, "Conv"), t == v2 ? 0 : 1);
           }},
      {.name = "Reshapes of 8 and 16 channels move behind the Concat but where channels align by 16",
       .model = concat.build(),
       .tables = alone({"Concat"}, rules::_p_remove_reshape_before_concat, &rules::_pat_remove_reshape_before_concat),
       .row = "under_test",
       .fires_on = {lite, t3, t4, f2, w1, w2},
       .reason = "off the alignment 16"},
      {.name = "a Concat of 2052 unaligned channels is packed by a Conv where no channel limit holds",
       .model = packing.build(),
       .tables = alone("Concat", rules::_p_convert_concat_to_conv_concat),
       .row = "under_test",
       .fires_on = {t3, w1},
       .reason = "exceed 2048"},
      {.name = "an AveragePool within its window becomes a depthwise Conv",
       .model = single("AveragePool", {1, 2, 8, 8}, {attr("kernel_shape", Ints{2, 2}), attr("strides", Ints{2, 2})}),
       .tables = registry,
       .row = "convert_avgpool_to_conv",
       .fires_on = {w1},
       .reason = "runs it natively"},
  };
  for (const ByGeneration& c : cases) run_on_every_generation(c);
}

}  // namespace
}  // namespace vexa

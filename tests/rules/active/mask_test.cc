// Attention masks before a softmax: a Where with a minus-infinity constant, boolean masks of
// masked softmax nodes, and convolution-built mask offsets.
#include <limits>

#include "../../common/log_recorder.h"
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "active_fixture.h"
#include "vexa/rules/active/active_rules.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;
using test_common::RuleCase;
using test_common::run_rule_cases;

using Strs = std::vector<std::string>;

// The shape must hold exactly one element. The default is a scalar of rank 0, which differs from
// the shape [1] used in the minus-infinity case.
Array f32(float v, Shape s = {}) { return Array::from_vector(std::vector<float>(1, v)).reshape(std::move(s)); }

// ---- Where and softmax --------------------------------------------------------------------------

// Where(mask [bool], c, scores) -> softmax(axis), scores [1, 2, 4, 8]; `const_second` puts the
// constant at input 2.
struct WhereSoftmax {
  // The default mask varies along the last axis alone, which is the softmax axis. The scores have
  // to keep their shape through the Where, so scores of [4, 8] under a 4-D mask are declined.
  Shape mask = {1, 1, 1, 8}, scores = {1, 2, 4, 8};
  Array c = f32(-1e9f);
  // both_const swaps the scores for an initializer, and neither_const swaps the constant for a
  // model input. Together with the default they cover which of the Where's two values is known.
  bool const_second = false, both_const = false, neither_const = false;
  std::string op = "Softmax";
  int64_t axis = 3, opset = 13;
};

// Builds the Where and softmax chain with a Relu behind it, so the softmax result is an inner
// tensor and not a graph output.
onnx::ModelProto where_softmax(const WhereSoftmax& w) {
  ModelBuilder b(w.opset);
  b.input("m", w.mask, kBool).input("s", w.scores).init("c", w.c, false);
  std::string c = "c", s = "s";
  if (w.both_const) b.init("s_c", test_common::seeded_array(DType::float32, w.scores, 3), false), s = "s_c";
  if (w.neither_const) b.input("c_in", Ints{1}), c = "c_in";
  // Where takes input 1 for a true mask and input 2 for a false one. With the constant at input 1
  // the true positions are suppressed, and with const_second the false ones; the tests expect
  // mask_value 1 and 0 for these.
  b.node("Where", w.const_second ? Strs{"m", s, c} : Strs{"m", c, s}, {"w"}, "where")
      .node(w.op, {"w"}, {"y"}, "softmax", {attr("axis", w.axis)})
      .node("Relu", {"y"}, {"z"}, "relu")
      .output("z");
  // The Where no longer reads s here, so a Neg keeps that model input in use.
  if (w.both_const) b.node("Neg", {"s"}, {"z2"}, "keep_s").output("z2");
  return b.build();
}

// The masked softmax made: its inputs, axis and mask value.
std::function<void(const IRGraph&)> masked_is(Strs inputs, int64_t axis, int64_t mask_value) {
  // The arguments are captured by value, since the returned check runs after this call has ended.
  // The fused node is expected under the name of the softmax it replaces.
  return [=](const IRGraph& ir) {
    const onnx::NodeProto& sm = only(ir, "uxSoftmaxMask");
    EXPECT_EQ(sm.name(), "softmax");
    EXPECT_EQ(Strs(sm.input().begin(), sm.input().end()), inputs);
    EXPECT_EQ(ir.get_attr_int(sm, "axis"), axis);
    EXPECT_EQ(ir.get_attr_int(sm, "mask_value"), mask_value);
  };
}

// Covers the value, shape and position of the constant, the softmax axis and opset, and the
// target. The constants -10.5 and -10 stand on either side of the limit: the first fuses and the
// second doesn't. Since e^-10.5 is about 2.8e-5, that case compares with a tolerance of 1e-4.
TEST(WhereSoftmaxToMasked, Cases) {
  const char* row = "fuse_where_softmax_to_uxsoftmaxmask";
  const IRGraphOptions v2 = on("v2");
  // Below opset 13 a Softmax normalizes over all dimensions from its axis on. Axis 3 of a 4-D
  // tensor covers one dimension, so that case still fuses. Axis 1 of [1, 2, 4, 8] covers 2 * 4 * 8
  // = 64 values at once and is declined. The list is a vector that can be changed, because the
  // loop after it sets the passes of the declined cases.
  std::vector<RuleCase> cases = {
      {.name = "the constant where the mask is true",
       .model = where_softmax({}),
       .op_counts = {{"uxSoftmaxMask", 1}, {"Where", 0}, {"Softmax", 0}},
       .fired = {row},
       .options = v2,
       .check = masked_is({"s", "m"}, 3, 1)},
      {.name = "the constant where it is false",
       .model = where_softmax({.const_second = true}),
       .fired = {row},
       .options = v2,
       .check = masked_is({"s", "m"}, 3, 0)},
      // Masked positions come out 0 where the Where left them e^-10.5 of the rest.
      {.name = "-10.5", .model = where_softmax({.c = f32(-10.5f)}), .fired = {row}, .options = on("w2"), .atol = 1e-4},
      {.name = "minus infinity of shape [1]",
       .model = where_softmax({.c = f32(-std::numeric_limits<float>::infinity(), {1})}),
       .fired = {row},
       .options = on("t3")},
      {.name = "a mask of ones, any axis",
       .model = where_softmax({.mask = {1, 1, 1, 1}, .axis = 1}),
       .fired = {row},
       .options = v2},
      {.name = "a uxSoftmaxV13",
       .model = where_softmax({.op = "uxSoftmaxV13"}),
       .fired = {"fuse_where_softmax_v13_to_uxsoftmaxmask"},
       .options = v2,
       .check = masked_is({"s", "m"}, 3, 1)},
      {.name = "opset 12, axis 3", .model = where_softmax({.opset = 12}), .fired = {row}, .options = v2},
      {.name = "on lite", .model = where_softmax({}), .fires = false, .rows = {row}, .reason = "target"},
      {.name = "-10", .model = where_softmax({.c = f32(-10)}), .fires = false, .rows = {row}, .options = v2},
      {.name = "a constant of the mask's shape",
       .model = where_softmax({.c = rules::filled(DType::float32, {1, 1, 1, 8}, -1e9)}),
       .fires = false,
       .rows = {row},
       .options = v2},
      {.name = "both values constant",
       .model = where_softmax({.both_const = true}),
       .fires = false,
       .rows = {row},
       .options = v2},
      {.name = "neither value constant",
       .model = where_softmax({.neither_const = true}),
       .fires = false,
       .rows = {row},
       .options = v2},
      {.name = "a mask along two axes",
       .model = where_softmax({.mask = {1, 2, 1, 8}}),
       .fires = false,
       .rows = {row},
       .reason = "varies along axis",
       .options = v2},
      {.name = "axis -1", .model = where_softmax({.axis = -1}), .fires = false, .rows = {row}, .options = v2},
      {.name = "a 3-D mask",
       .model = where_softmax({.mask = {1, 1, 8}}),
       .fires = false,
       .rows = {row},
       .reason = "4-D",
       .options = v2},
      {.name = "scores [4, 8] broadcast by the Where",
       .model = where_softmax({.scores = {4, 8}}),
       .fires = false,
       .rows = {row},
       .reason = "broadcasts",
       .options = v2},
      {.name = "opset 12, axis 1 of [1, 2, 4, 8]: the Softmax spans three axes",
       .model = where_softmax({.mask = {1, 2, 1, 1}, .axis = 1, .opset = 12}),
       .fires = false,
       .rows = {row},
       .reason = "opset 13",
       .options = v2},
  };
  // The convert row would turn the Softmax of a declined chain into uxSoftmaxV13.
  for (RuleCase& c : cases)
    if (!c.fires) c.passes = {{row, "fuse_where_softmax_v13_to_uxsoftmaxmask"}};
  run_rule_cases(cases, rules::active_rules());
  // A mask whose shape the graph does not know.
  ModelBuilder b(13);
  // The scores keep a known 4-D shape, so the mask alone causes the decline.
  b.input("m", std::nullopt, kBool).input("s", Ints{1, 2, 4, 8}).init("c", f32(-1e9f), false);
  b.node("Where", {"m", "c", "s"}, {"w"}, "where").node("Softmax", {"w"}, {"y"}, "softmax").output("y");
  expect_rule_declines(b.build(), active_row("fuse_where_softmax_to_uxsoftmaxmask"), {"where", "softmax"},
                       {.reason = "4-D", .options = v2});
}

// ---- boolean masks ---------------------------------------------------------------------------

// m [bool, 1, 1, 8] -> [Reshape] -> Cast(to) -> uxSoftmaxMask(s [1, 2, 4, 8], cast) [x2].
struct BoolMask {
  // Any target other than BOOL is meant to be declined; one case sets FLOAT for this.
  int64_t to = onnx::TensorProto::BOOL;
  // computed takes effect after reshape and replaces its result as the Cast's input. computed and
  // greater both declare a model input named a, so only one of them may be set.
  bool reshape = false, const_node_shape = false, computed = false, greater = false, also_add = false, two = false;
  int32_t m_type = kBool;
  bool cast_out = false;   // the Cast's output is a graph output too
  // The second masked softmax, added by two, masks at 0 whatever this value is.
  int64_t mask_value = 1;  // of the first masked softmax
};

// Builds the mask under the tensor name "mask" in every variant, so the softmax nodes are wired
// the same way whichever node makes it. The local m holds the name of the tensor that the Cast
// will read.
onnx::ModelProto bool_mask(const BoolMask& c) {
  ModelBuilder b(13);
  b.input("m", Ints{1, 1, 1, 8}, c.m_type).input("s", Ints{1, 2, 4, 8});
  std::string m = "m";
  if (c.reshape) {
    // Both forms give the Reshape the same constant shape, once from a node and once from an
    // initializer. The tests expect the Cast to stay with the node and to go with the initializer,
    // so the two can't be swapped for one another.
    if (c.const_node_shape) {
      onnx::NodeProto k = make_node("Constant", {}, {"shape"}, "shape_node");
      onnx::AttributeProto* v = k.add_attribute();
      v->set_name("value");
      v->set_type(onnx::AttributeProto::TENSOR);
      *v->mutable_t() = to_tensor_proto(Array::from_vector(Ints{1, 1, 1, 8}), "v");
      b.node(k);
    } else {
      b.init("shape", Array::from_vector(Ints{1, 1, 1, 8}), false);
    }
    // The target equals the input's shape, so this step adds a node between the model input and
    // the Cast without changing a value.
    b.node("Reshape", {"m", "shape"}, {"mr"}, "reshape");
    m = "mr";
  }
  // The Equal already yields booleans, but they come from a node and not from a model input. The
  // expected result is that the softmax reads eq directly while the Cast remains.
  if (c.computed) {
    b.input("a", Ints{1, 1, 1, 8}).input("b", Ints{1, 1, 1, 8});
    b.node("Equal", {"a", "b"}, {"eq"}, "equal");
    m = "eq";
  }
  // The Greater takes the place of the Cast, so the masked softmax has a boolean mask without any
  // Cast for the row to match.
  if (c.greater) {
    b.input("a", Ints{1, 1, 1, 8}).init("zero", f32(0), false);
    b.node("Greater", {"a", "zero"}, {"mask"}, "greater");
  } else {
    b.node("Cast", {m}, {"mask"}, "cast", {attr("to", c.to)});
  }
  const int64_t axis = 3;
  b.node("uxSoftmaxMask", {"s", "mask"}, {"y"}, "sm", {attr("axis", axis), attr("mask_value", c.mask_value)})
      .output("y");
  // The second node shares the mask tensor but masks at the opposite value, so a change to the
  // shared Cast has to suit both.
  if (c.two)
    b.node("uxSoftmaxMask", {"s", "mask"}, {"y2"}, "sm2", {attr("axis", axis), attr("mask_value", int64_t{0})})
        .output("y2");
  // A reader of the mask that is not a masked softmax, which makes the row decline. The target 1
  // is FLOAT in the ONNX type numbering.
  if (c.also_add) b.node("Cast", {"mask"}, {"mf"}, "to_float", {attr("to", int64_t{1})}).output("mf");
  // As a graph output the mask must still be produced after the rewrite, so the Cast can't go. The
  // output is declared boolean, which fits only the default Cast target.
  if (c.cast_out) b.output("mask", kBool);
  return b.build();
}

// The masks of the masked softmax nodes, by node name.
std::function<void(const IRGraph&)> masks_are(std::map<std::string, std::string> want) {
  // The map is captured by value because the check outlives this call. Input 1 of a masked softmax
  // is its mask.
  return [=](const IRGraph& ir) {
    for (const auto& [node, mask] : want) EXPECT_EQ(node_of(ir, node).input(1), mask) << node;
  };
}

// At level 2 the boolean Cast stays and a second one turns its result into the output type. The
// cases without options expect the softmax to read the Cast's input directly, and the Cast to go
// where nothing else needs it. That is valid only if the raw values mask the same positions as the
// booleans did.
TEST(BoolMaskOfMaskedSoftmax, Cases) {
  const char* row = "fuse_bool_op_to_uxsoftmaxmask";
  // Take an int8 value of 2. The Cast makes it 1, so a softmax masking at 2 would not mask it, but
  // without the Cast it would. When masking at 0 a value of 5 is kept either way, since neither 5
  // nor 1 is 0. A boolean mask holds 0 and 1 with or without the Cast, so even a mask value of 2
  // changes nothing there.
  const RuleCase cases[] = {
      {.name = "level 2: re-cast to the output type",
       .model = bool_mask({}),
       .op_counts = {{"Cast", 2}},
       .fired = {row},
       .options = on("lite", 2),
       .check =
           [](const IRGraph& ir) {
             // The softmax must read a new Cast that itself reads the old one's output "mask".
             // That order keeps the reduction to 0 and 1 before the change to FLOAT, and accounts
             // for the count of two Casts.
             const onnx::NodeProto& sm = node_of(ir, "sm");
             const onnx::NodeProto& cast = *ir.pre_nodes(sm.input(1))[0];
             EXPECT_EQ(cast.input(0), "mask");
             EXPECT_EQ(ir.get_attr_int(cast, "to"), onnx::TensorProto::FLOAT);
           }},
      {.name = "level 3, a model input through a Reshape: the Cast goes",
       .model = bool_mask({.reshape = true}),
       .op_counts = {{"Cast", 0}},
       .fired = {row},
       .check = masks_are({{"sm", "mr"}})},
      {.name = "level 3, the Reshape's shape from a Constant node: the Cast stays",
       .model = bool_mask({.reshape = true, .const_node_shape = true}),
       .op_counts = {{"Cast", 1}},
       .fired = {row},
       .check = masks_are({{"sm", "mr"}})},
      {.name = "level 3, a computed mask: the Cast stays",
       .model = bool_mask({.computed = true}),
       .op_counts = {{"Cast", 1}},
       .fired = {row},
       .check = masks_are({{"sm", "eq"}})},
      {.name = "two masked softmax nodes on one Cast",
       .model = bool_mask({.two = true}),
       .op_counts = {{"Cast", 0}, {"uxSoftmaxMask", 2}},
       .fired = {row},
       .check =
           [](const IRGraph& ir) {
             masks_are({{"sm", "m"}, {"sm2", "m"}})(ir);
             EXPECT_EQ(ir.get_attr_int(node_of(ir, "sm2"), "mask_value"), 0);
           }},
      {.name = "level 3, an int32 mask whose Cast stays (a graph output): its values need not be 0 or 1",
       .model = bool_mask({.m_type = onnx::TensorProto::INT32, .cast_out = true}),
       .fires = false,
       .rows = {row},
       .reason = "not 0 or 1"},
      // Through the Cast the mask holds 0 and 1, which a softmax masking at 2 never meets.
      {.name = "level 3, an int8 mask masked at 2: its 2s would mask",
       .model = bool_mask({.m_type = onnx::TensorProto::INT8, .mask_value = 2}),
       .fires = false,
       .rows = {row},
       .declines = "mask_value"},
      {.name = "level 3, an int8 mask masked at 2 and at 0 on one Cast",
       .model = bool_mask({.two = true, .m_type = onnx::TensorProto::INT8, .mask_value = 2}),
       .fires = false,
       .rows = {row},
       .declines = "mask_value"},
      {.name = "level 3, an int8 mask masked at 0: its non-zeros keep as the booleans do",
       .model = bool_mask({.m_type = onnx::TensorProto::INT8, .mask_value = 0}),
       .op_counts = {{"Cast", 0}},
       .fired = {row},
       .check = masks_are({{"sm", "m"}})},
      {.name = "level 3, a boolean mask masked at 2: the Cast goes",
       .model = bool_mask({.mask_value = 2}),
       .op_counts = {{"Cast", 0}},
       .fired = {row},
       .check = masks_are({{"sm", "m"}})},
      {.name = "level 2, an int8 mask masked at 2: re-cast",
       .model = bool_mask({.m_type = onnx::TensorProto::INT8, .mask_value = 2}),
       .op_counts = {{"Cast", 2}},
       .fired = {row},
       .options = on("lite", 2)},
      {.name = "level 3, a boolean mask whose Cast stays (a graph output)",
       .model = bool_mask({.cast_out = true}),
       .op_counts = {{"Cast", 1}},
       .fired = {row},
       .check = masks_are({{"sm", "m"}})},
      {.name = "level 3, a float16 mask beside float32 scores",
       .model = bool_mask({.m_type = onnx::TensorProto::FLOAT16}),
       .fires = false,
       .rows = {row},
       .reason = "one float type"},
      {.name = "level 2, a float16 mask beside float32 scores: re-cast",
       .model = bool_mask({.m_type = onnx::TensorProto::FLOAT16}),
       .op_counts = {{"Cast", 2}},
       .fired = {row},
       .options = on("lite", 2)},
      // The masked softmax is typed again: the batch 1 its output records stays, though the
      // mask's batch is not known.
      {.name = "a graph output of a recorded batch 1 over a mask of unknown batch",
       .model = ModelBuilder(13)
                    .input("m", {"d", 1, 1, 8}, kBool)
                    .input("s", {1, 2, "h", 8})
                    .node("Cast", {"m"}, {"mask"}, "cast", {attr("to", int64_t{onnx::TensorProto::BOOL})})
                    .node("uxSoftmaxMask", {"s", "mask"}, {"y"}, "sm",
                          {attr("axis", int64_t{3}), attr("mask_value", int64_t{1})})
                    .output("y", {1, 2, "h", 8})
                    .build(),
       .fired = {row},
       .feed_shapes = {{"m", {1, 1, 1, 8}}, {"s", {1, 2, 4, 8}}},
       .check = [](const IRGraph& ir) { EXPECT_EQ(output_dims(ir, 0), "1,2,h,8"); }},
      {.name = "a Greater mask", .model = bool_mask({.greater = true}), .fires = false, .rows = {row}},
      {.name = "a Cast to FLOAT",
       .model = bool_mask({.to = onnx::TensorProto::FLOAT}),
       .fires = false,
       .rows = {row},
       .declines = "attr:cast.to"},
      {.name = "the Cast read by another node",
       .model = bool_mask({.also_add = true}),
       .fires = false,
       .rows = {row},
       .declines = "readers:cast"},
  };
  run_rule_cases(cases, rules::active_rules());
  // A mask straight from the model's inputs.
  ModelBuilder b(13);
  // With no Cast between the model input and the softmax, the row has nothing to tie to its Cast,
  // and the decline names exactly that.
  b.input("m", Ints{1, 1, 1, 8}, kBool).input("s", Ints{1, 2, 4, 8});
  b.node("uxSoftmaxMask", {"s", "m"}, {"y"}, "sm", {attr("axis", int64_t{3}), attr("mask_value", int64_t{1})});
  b.output("y");
  expect_rule_declines(b.build(), active_row("fuse_bool_op_to_uxsoftmaxmask"), {"sm"}, {.declines = "tie:cast"});
}

// The warning names the Cast and the model inputs, once however many masks share the Cast,
// where a value other than 0 and 1 counts otherwise without it: in a mask of another type
// than BOOL that a softmax masks at 1 (at 0, any value but 0 keeps, with the Cast or without).
TEST(BoolMaskOfMaskedSoftmax, WarnsOnceWhereTheMaskCanCountOtherwise) {
  // The message is compared as a whole, so its wording, spelling included, has to match what the
  // rule logs. The list in it names the model input m, although in the first case a Reshape lies
  // between that input and the Cast.
  const std::string want =
      "Cast op [cast] input value is unchange from model source input. This op will be removed for inference "
      "speedup, but the input ['m'] should be feed as [0., 0., 1. ...], instead of float value not equal to 0/1.\n"
      "To disable this optimization, please set 'optimization_level = 2' in 'vexa.config'";
  // A float value of 0.5 shows the difference: the Cast makes it 1, which a softmax masking at 1
  // suppresses, while the raw 0.5 would be kept. When masking at 0 both 0.5 and 1 are kept, so no
  // warning is due.
  const struct {
    const char* name;
    BoolMask mask;
    // The expected number of messages equal to the full text, not of all warnings logged.
    int warned;
  } cases[] = {
      {"a float mask, one softmax masking at 1 and one at 0",
       {.reshape = true, .two = true, .m_type = onnx::TensorProto::FLOAT},
       1},
      {"a float mask masked at 0", {.m_type = onnx::TensorProto::FLOAT, .mask_value = 0}, 0},
      {"a boolean mask", {.reshape = true, .two = true}, 0},
  };
  for (const auto& c : cases) {
    // Each case has its own recorder, made before the fusion runs, so messages of an earlier case
    // aren't counted again.
    LogRecorder log(LogRecorder::kWarnings);
    run_fuse(bool_mask(c.mask), rules::active_rules());
    int found = 0;
    // Matches are counted instead of merely looked for, so a warning given once per masked softmax
    // would fail the first case, which has two on one Cast.
    for (const std::string& m : log.messages()) found += m == want ? 1 : 0;
    EXPECT_EQ(found, c.warned) << c.name << ": " << ::testing::PrintToString(log.messages());
  }
}

// The ancestors of the Cast are walked once each: 40 joins in a row make 2^40 paths.
TEST(BoolMaskOfMaskedSoftmax, AncestorsOnce) {
  // The mask is boolean from the start, as the And nodes below need, and one shape initializer
  // serves all the Reshapes.
  ModelBuilder b(13);
  b.input("m", Ints{1, 1, 1, 8}, kBool)
      .input("s", Ints{1, 2, 4, 8})
      .init("shape", Array::from_vector(Ints{1, 1, 1, 8}), false);
  std::string cur = "m";
  // Each round reads cur through two Reshapes and joins them again, which doubles the paths back
  // to m while adding just three nodes. After 40 rounds there are 120 nodes but about 1.1e12
  // paths, so a walk that repeats shared ancestors would in practice not come to an end.
  for (int i = 0; i < 40; ++i) {
    const std::string a = "a" + std::to_string(i), c = "c" + std::to_string(i), j = "j" + std::to_string(i);
    b.node("Reshape", {cur, "shape"}, {a}, a).node("Reshape", {cur, "shape"}, {c}, c);
    b.node("And", {a, c}, {j}, j);
    cur = j;
  }
  b.node("Cast", {cur}, {"mask"}, "cast", {attr("to", int64_t{onnx::TensorProto::BOOL})});
  b.node("uxSoftmaxMask", {"s", "mask"}, {"y"}, "sm", {attr("axis", int64_t{3}), attr("mask_value", int64_t{1})});
  b.output("y");
  // The row is called directly on the one masked softmax, without the case runner, so the test
  // covers the match and its ancestor walk alone.
  IRGraph ir(b.build());
  QuantTab tab;
  EXPECT_TRUE(
      call_rule_row(active_row("fuse_bool_op_to_uxsoftmaxmask"), ir, {&node_of(ir, "sm")}, rule_context(ir, tab))
          .fired());
}

// ---- convolution-built masks ---------------------------------------------------------------------

// m [bool, 1, 1, 1, 8] -> Cast(float) -> Conv(w, b; 1 element) -> Add(s [1, 2, 4, 8]) ->
// [Transpose] -> softmax(axis).
struct ConvMask {
  // With these values a true mask gives 1 * 10000 - 10000 = 0 and leaves the score as it is, while
  // a false one gives -10000 and suppresses it.
  float w = 10000, b = -10000;
  // conv_first sets the order of the Add's inputs, and transpose puts a Transpose between the Add
  // and the softmax. conv_reader gives the Conv's result a second reader, so the Conv has to
  // survive the rewrite.
  bool conv_first = true, transpose = false, conv_reader = false, strided = false, two_weights = false;
  bool scores_unknown = false;  // the graph records no shape for the scores
  std::string op = "Softmax";
  // Without a value the attribute is left out, and a Softmax below opset 13 then takes axis 1.
  std::optional<int64_t> axis = 3;
  int64_t opset = 13;
};

// Builds the chain with the mask offset computed by a Conv. The node names conv, add and softmax
// are used by the tests, in the expected warning and in the nodes handed to the row.
onnx::ModelProto conv_mask(const ConvMask& c) {
  ModelBuilder b(c.opset);
  b.input("m", Ints{1, 1, 1, 8}, kBool).input("s", c.scores_unknown ? Dims(std::nullopt) : Dims(Ints{1, 2, 4, 8}));
  // Two filters turn the mask into an offset of shape [1, 2, 1, 8], which still broadcasts to the
  // scores. The model stays valid, so the decline comes from the weight having two elements. The
  // bias holds one value per filter, hence its length of ws[0].
  const Shape ws = c.two_weights ? Shape{2, 1, 1, 1} : Shape{1, 1, 1, 1};
  b.init("w", rules::filled(DType::float32, ws, c.w), false)
      .init("b", rules::filled(DType::float32, {ws[0]}, c.b), false);
  // The Conv can't take booleans, so the mask becomes 0.0 and 1.0 first.
  b.node("Cast", {"m"}, {"mf"}, "to_float", {attr("to", int64_t{onnx::TensorProto::FLOAT})});
  std::vector<onnx::AttributeProto> conv_attrs = {attr("kernel_shape", Ints{1, 1})};
  // A stride of 8 over a width of 8 leaves one column, so the offset is [1, 1, 1, 1]. It still
  // broadcasts in the Add, but the first mask value then counts for all positions, which a Where
  // on the full mask would not reproduce.
  if (c.strided) conv_attrs.push_back(attr("strides", Ints{1, 8}));
  b.node("Conv", {"mf", "w", "b"}, {"off"}, "conv", conv_attrs);
  b.node("Add", c.conv_first ? Strs{"off", "s"} : Strs{"s", "off"}, {"a"}, "add");
  std::string in = "a";
  // Swaps axes 1 and 2, so [1, 2, 4, 8] becomes [1, 4, 2, 8]. The last axis stays in place, and
  // softmax axis 3 means the same dimension with or without the Transpose.
  if (c.transpose) b.node("Transpose", {"a"}, {"at"}, "tp", {attr("perm", Ints{0, 2, 1, 3})}), in = "at";
  std::vector<onnx::AttributeProto> attrs;
  if (c.axis) attrs.push_back(attr("axis", *c.axis));
  b.node(c.op, {in}, {"y"}, "softmax", attrs).output("y");
  if (c.conv_reader) b.node("Neg", {"off"}, {"z"}, "other").output("z");
  return b.build();
}

// A weight of 10 with a bias of -10 lowers a masked score by just 10 and is declined. A weight of
// -10000 with a bias of 10000 gives 0 for true and 10000 for false, which suppresses the true
// positions instead, and is declined too.
TEST(ConvMaskToWhere, Cases) {
  const char* row = "fuse_conv_add_to_where_for_softmax";
  // With a bias of +10000 the offsets are 20000 for true and 10000 for false. Softmax ignores a
  // shift common to all scores, so only the gap of 10000 matters and the chain still converts. At
  // opset 12, axis 2 normalizes the last two dimensions together, 4 * 8 = 32 values, and is
  // declined. The Transpose cases start with one Transpose and end with two, since that rewrite
  // adds one.
  std::vector<RuleCase> cases = {
      {.name = "weight 10000, bias -10000",
       .model = conv_mask({}),
       .rows = {row},
       .op_counts = {{"Where", 1}, {"Conv", 0}, {"Add", 0}},
       .check =
           [](const IRGraph& ir) {
             // A true mask selects the scores at input 1, and a false one the constant at input 2.
             // The constant has the type of the scores, and its name is formed from that of the
             // Add.
             const onnx::NodeProto& w = only(ir, "Where");
             EXPECT_EQ(w.input(1), "s");
             const Array y = *ir.get_const(w.input(2));
             EXPECT_EQ(y.dtype(), DType::float32);
             EXPECT_EQ(y.shape(), (Shape{1, 1, 1, 1}));
             EXPECT_EQ(y.to_vector<double>()[0], -10000);
             EXPECT_EQ(w.input(2), "add_inf_in");
           }},
      // s + 20000 holds s to 2e-3 in float32: the chain before is the coarse one.
      {.name = "bias +10000, the scores first",
       .model = conv_mask({.b = 10000, .conv_first = false}),
       .rows = {row},
       .atol = 1e-3},
      {.name = "float16", .model = as_float16(conv_mask({})), .rows = {row}},
      {.name = "into a uxSoftmaxV13",
       .model = conv_mask({.op = "uxSoftmaxV13"}),
       .rows = {"fuse_conv_add_to_where_for_uxsoftmaxv13"},
       .op_counts = {{"Where", 1}, {"Add", 0}}},
      {.name = "through a Transpose into a Softmax",
       .model = conv_mask({.transpose = true}),
       .rows = {"fuse_conv_add_to_where_for_transpose_softmax"},
       .op_counts = {{"Transpose", 2}, {"Where", 1}, {"Add", 0}}},
      {.name = "through a Transpose into a uxSoftmaxV13",
       .model = conv_mask({.transpose = true, .op = "uxSoftmaxV13", .axis = 3}),
       .rows = {"fuse_conv_add_to_where_for_transpose_uxsoftmaxv13"},
       .op_counts = {{"Transpose", 2}, {"Where", 1}, {"Add", 0}}},
      {.name = "the Conv read elsewhere stays",
       .model = conv_mask({.conv_reader = true}),
       .rows = {row},
       .op_counts = {{"Conv", 1}, {"Where", 1}}},
      {.name = "opset 12, axis 3", .model = conv_mask({.opset = 12}), .rows = {row}},
      {.name = "weight 10", .model = conv_mask({.w = 10, .b = -10}), .fires = false, .rows = {row}},
      {.name = "weight -10000", .model = conv_mask({.w = -10000, .b = 10000}), .fires = false, .rows = {row}},
      {.name = "weights of two elements",
       .model = conv_mask({.two_weights = true}),
       .fires = false,
       .rows = {row},
       .reason = "one-element"},
      {.name = "level 2",
       .model = conv_mask({}),
       .fires = false,
       .rows = {row},
       .reason = "level",
       .options = on("lite", 2)},
      {.name = "opset 12, axis 2",
       .model = conv_mask({.axis = 2, .opset = 12}),
       .fires = false,
       .rows = {row},
       .reason = "not 1"},
      {.name = "opset 12, no axis (1)",
       .model = conv_mask({.axis = std::nullopt, .opset = 12}),
       .fires = false,
       .rows = {row}},
      {.name = "a strided Conv changes the mask's shape",
       .model = conv_mask({.strided = true}),
       .fires = false,
       .rows = {row},
       .reason = "shape"},
  };
  // Declined cases run with all four variants of the rule, so a chain refused by the expected row
  // must not be taken by one of the others either.
  for (RuleCase& c : cases)
    if (!c.fires)
      c.passes = {{"fuse_conv_add_to_where_for_softmax", "fuse_conv_add_to_where_for_uxsoftmaxv13",
                   "fuse_conv_add_to_where_for_transpose_softmax",
                   "fuse_conv_add_to_where_for_transpose_uxsoftmaxv13"}};
  run_rule_cases(cases, rules::active_rules());
  // Below opset 13 the Softmax's axis test needs the shape of its input.
  expect_rule_declines(conv_mask({.scores_unknown = true, .opset = 12}),
                       active_row("fuse_conv_add_to_where_for_softmax"), {"add", "softmax"}, {.reason = "not known"});
}

TEST(ConvMaskToWhere, Warns) {
  // The recorder has to exist before the fusion runs, or the warnings would be missed.
  LogRecorder log(LogRecorder::kWarnings);
  run_fuse(conv_mask({}), rules::active_rules());
  EXPECT_TRUE(
      log.has("Conv op [conv] is used to suppress softmax output. Convert it to uxsoftmaxmask op for inference "
              "speedup."));
  EXPECT_TRUE(log.has("To disable this optimization, please set 'optimization_level = 2' in 'vexa.config'"));
}

// On a target with the masked softmax the three rules follow one another to the fixed point:
// the convolution-built mask becomes a Where, the Where and softmax one masked softmax, and
// the boolean Cast of a model input leaves the mask.
TEST(ConvMaskToWhere, ThroughToTheMaskedSoftmax) {
  // The Where needs a boolean condition, but the Conv's input mf is float, so a boolean Cast of mf
  // comes in between and goes again in the last step. The one Cast left is to_float. Its output mf
  // can serve as the mask directly because it was made from booleans and holds just 0 and 1.
  const RuleCase cases[] = {
      {.name = "Conv mask, opset 13, v2",
       .model = conv_mask({}),
       .op_counts = {{"uxSoftmaxMask", 1}, {"Where", 0}, {"Conv", 0}, {"Cast", 1}, {"Softmax", 0}},
       .fired = {"fuse_conv_add_to_where_for_softmax", "fuse_where_softmax_to_uxsoftmaxmask",
                 "fuse_bool_op_to_uxsoftmaxmask"},
       .options = on("v2"),
       .check = [](const IRGraph& ir) { EXPECT_EQ(only(ir, "uxSoftmaxMask").input(1), "mf"); }},
  };
  run_rule_cases(cases, rules::active_rules());
}

}  // namespace
}  // namespace vexa

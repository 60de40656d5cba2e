// The two-op swap, which no table lists: through a table of its own naming the pairs it
// re-expresses, and called directly for the frame's guards, names and the entry.
#include <algorithm>

#include "swap_fixture.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {
namespace {

using namespace test;
using rules::known_dims;

// The three-argument rule, as a table row and the engine call it.
RuleResult two_op(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  // Only the quantisation table is taken from the context the engine hands in. The context given
  // to the rule is rebuilt from the graph and that table, so nothing else set in `cx` reaches the
  // rule through this adapter.
  QuantTab& quant_tab = cx.quant_tab;
  return rules::_p_swap_two_op(ir, nodes, rule_context(ir, quant_tab));
}

// ONNX element type codes, passed to two() as the types of the model's input and output. kH also
// serves as the `to` value of a Cast.
constexpr int32_t kH = onnx::TensorProto::FLOAT16;
constexpr int32_t kI8 = onnx::TensorProto::INT8;
constexpr int32_t kI16 = onnx::TensorProto::INT16;

// The pairs the tests hand to the rule, one row each (key "two_op_<a>_<b>").
RuleGroups two_op_rules() {
  // The immediately invoked lambda builds the rows once, on the first call. Later calls start from
  // the same static vector.
  static const std::vector<RuleRow> rows = [] {
    // Some pairs stand here in both orders, such as Reshape/Cast and Cast/Reshape, so a run with
    // the whole table could exchange a pair and then exchange it back. Others, such as
    // Reshape/Conv, Transpose/Softmax and Sigmoid/Exp, are listed only to be declined: a row must
    // exist for the rule to be reached and give its reason.
    const std::pair<const char*, const char*> pairs[] = {
        {"Reshape", "BatchNormalization"},
        {"Reshape", "PRelu"},
        {"Reshape", "Add"},
        {"Reshape", "Mul"},
        {"Reshape", "Softmax"},
        {"Reshape", "Relu"},
        {"Reshape", "Gather"},
        {"Reshape", "Slice"},
        {"Reshape", "uxDtypeCast"},
        {"uxDtypeCast", "Reshape"},
        {"Reshape", "Transpose"},
        {"Reshape", "Conv"},
        {"Reshape", "Cast"},
        {"Transpose", "Mul"},
        {"Transpose", "Add"},
        {"Transpose", "Cast"},
        {"Transpose", "Relu"},
        {"Transpose", "Clip"},
        {"Transpose", "Softmax"},
        {"Expand", "Cast"},
        {"Cast", "Reshape"},
        {"Cast", "Transpose"},
        {"Cast", "Expand"},
        {"Relu", "Transpose"},
        {"Sigmoid", "Exp"},
        {"Transpose", "LpNormalization"},
        {"Transpose", "Gather"},
        {"Transpose", "Slice"},
        {"Reshape", "uxSoftmaxV13"},
        {"Gather", "Reshape"},
        {"Gather", "Transpose"},
        {"Slice", "Transpose"},
        {"Slice", "Reshape"},
        {"Reshape", "Pad"},
        {"Softmax", "Transpose"},
        {"uxSoftmaxV13", "Transpose"},
        {"Mul", "Transpose"},
    };
    std::vector<RuleRow> out;
    for (const auto& [a, b] : pairs) {
      // key_of() derives the same string from a model's nodes, and the stays() cases spell it out
      // by hand, so a change of the format here has to be made in those places too. Example:
      // Reshape and BatchNormalization give "two_op_reshape_batchnormalization".
      std::string key = std::string("two_op_") + a + "_" + b;
      // The lambda takes an unsigned char because std::tolower is undefined for a negative char
      // value.
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
      // The rows differ in key and ops alone; the procedure is the same for all, so the rule
      // itself must tell the pairs apart by the nodes it is given.
      out.push_back({.key = std::move(key), .ops = {a, b}, .proc = two_op});
    }
    return out;
  }();
  return {.fuse = rows};
}

// x -> pre (Sigmoid) -> t0 -> a -> t1 -> b -> y (nodes "pre", "a", "b").
onnx::ModelProto two(Dims x, const PairOp& a, const PairOp& b, Elem elem = kF, Elem out = kF,
                     const char* pre = "Sigmoid") {
  Chain c(std::move(x), elem);
  // The pair needs a node in front of it: the frame declines a pair fed straight by a graph input,
  // as FrameGuards checks. A caller with an integer input passes another `pre`, since ONNX defines
  // Sigmoid for floating point types only.
  c.op(pre).named("pre");
  // The names "a" and "b" are how the checks, key_of() and call_on() find the pair again, before
  // and after the exchange.
  c.op(a.op, a.inputs, a.attrs).named("a");
  c.op(b.op, b.inputs, b.attrs).named("b");
  return c.build("y", std::nullopt, out);
}
// The constant's name "shape" matters: exchanged(), perm_is() and gathers_at_1() look the target
// up under it after the rule has run.
PairOp reshape(Ints target) { return {.op = "Reshape", .inputs = {cst("shape", i64(target))}}; }
PairOp transpose(Ints perm) { return {.op = "Transpose", .attrs = {attr("perm", perm)}}; }
// The constant is the second operand and is named "c", the name the cases give to exchanged() to
// have its extents compared.
PairOp with_const(const char* op, Array c) { return {.op = op, .inputs = {data_in, cst("c", std::move(c))}}; }
PairOp cast_to(int64_t to) { return {.op = "Cast", .attrs = {attr("to", to)}}; }
PairOp expand(Ints shape) { return {.op = "Expand", .inputs = {cst("eshape", i64(shape))}}; }
// All four constants are vectors of the channel count, which ONNX ties to axis 1 of the data. They
// stay valid after an exchange only if axis 1 has the same extent on both sides of the Reshape.
PairOp bn(int64_t channels) {
  return {.op = "BatchNormalization",
          .inputs = {cst("scale", f32({channels})), cst("bias", f32({channels}, -1)), cst("mean", f32({channels}, 0.1)),
                     cst("var", f32({channels}, 1))}};
}

// The exchange as the tail makes it: "b" first, reading the pair's input t0 and writing
// t1_new (recorded with `mid_shape` when given), "a" reading t1_new and writing y; the
// constant `name` (when given) is of shape `shape` (the Reshape's "shape": holds it).
std::function<void(const IRGraph&)> exchanged(std::optional<Shape> mid_shape = std::nullopt, std::string name = "",
                                              Shape shape = {}) {
  // The capture is by value because the returned function runs long after the arguments of this
  // call are gone.
  return [=](const IRGraph& ir) {
    const auto nodes = nodes_named(ir, {"a", "b"});
    // The ASSERT leaves the lambda when either node is missing, before the optional is
    // dereferenced below.
    ASSERT_TRUE(nodes);
    const onnx::NodeProto& a = *(*nodes)[0];
    const onnx::NodeProto& b = *(*nodes)[1];
    // The outer names t0 and y must survive the exchange, so that the producer of t0 and the
    // readers of y need no change. Only the middle tensor gets a new name, and the data now runs
    // t0, b, t1_new, a, y.
    EXPECT_EQ(b.input(0), "t0");
    EXPECT_EQ(b.output(0), "t1_new");
    EXPECT_EQ(a.input(0), "t1_new");
    EXPECT_EQ(a.output(0), "y");
    // Without `mid_shape` nothing is said about the middle. With it, t1_new must also have the
    // element type of t0, so a case whose moved node converts the type has to leave the shape out.
    if (mid_shape) {
      EXPECT_EQ(known_dims(ir, "t1_new"), mid_shape);
      EXPECT_EQ(ir.get_dtype("t1_new"), ir.get_dtype("t0"));
    }
    // A Reshape target is compared by its values, any other constant only by its extents. An empty
    // `name` checks no constant at all, while an empty `shape` with a name given means a scalar.
    if (name == "shape") {
      EXPECT_EQ(ir.get_const(name)->to_vector<int64_t>(), shape);
    } else if (!name.empty()) {
      EXPECT_EQ(known_dims(ir, name), shape) << name;
    }
  };
}

// The pair "a", "b" of a graph made from `m`, for direct calls.
struct Call {
  // The graph is held by pointer so that its address stays the same when a Call is returned or
  // moved; the entries of `nodes` are themselves pointers to nodes.
  std::unique_ptr<IRGraph> ir;
  MatchedNodes nodes;
};
Call call_on(const onnx::ModelProto& m, IRGraphOptions options = {}) {
  Call c{std::make_unique<IRGraph>(m, options), {}};
  // The order of the names is the order of the pair: "a" is the node nearer the inputs. The result
  // is dereferenced unchecked, so a model passed here must hold nodes of both names.
  c.nodes = *nodes_named(*c.ir, {"a", "b"});
  return c;
}

// The key of the row matching the nodes "a" and "b" of `m`.
std::string key_of(const onnx::ModelProto& m) {
  std::string key = "two_op";
  // The outer loop runs over the names, so the key comes out in the order a, b wherever the nodes
  // stand in the model. With a Reshape named "a" and an Add named "b" the result is
  // "two_op_reshape_add". A name borne by two nodes would add both op types to the key.
  for (const char* name : {"a", "b"})
    for (const auto& n : m.graph().node())
      if (n.name() == name) key += "_" + n.op_type();
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return key;
}

// The pair's row fires (alone: the reverse row would exchange the pair back).
RuleCase swaps(std::string name, onnx::ModelProto m, std::function<void(const IRGraph&)> check) {
  // The key has to be read from the model before the model is moved into the case in the statement
  // below.
  std::string key = key_of(m);
  return {.name = std::move(name),
          .model = std::move(m),
          .rows = {key},
          .passes = std::vector<std::string>{key},
          .check = std::move(check)};
}
// The caller writes the key out, and `reason` may be a mere fragment of the rule's message, such
// as "twice" or "channel extent". A fragment should still single out the guard under test, since
// several guards can decline the same pair.
RuleCase stays(std::string name, onnx::ModelProto m, std::string key, std::string reason) {
  return {.name = std::move(name),
          .model = std::move(m),
          .fires = false,
          .rows = {std::move(key)},
          .reason = std::move(reason)};
}

// Moving the second operation above the Reshape means giving its constant the extents that line up
// with t0 instead of the middle. That is possible only where each non-unit axis of the middle is a
// whole axis of t0. Going from [1,8,2,4] to [8,8] merges 2 and 4, so the case with that Reshape is
// declined.
TEST(SwapTwoOp, ReshapeBeforeBatchNormAddMulPRelu) {
  // Worked example: the middle [8,16] comes from t0 [1,8,1,16], and the constant [8,1] varies
  // along the 8. On t0 that is axis 1, so two unit axes must follow it: [8,1,1]. The PRelu slope
  // of the same shape becomes [1,8,1,1], at the full rank of t0. The limit of twice the middle's
  // axes is met from both sides: four axes against a middle of two pass, four against a middle of
  // one do not. Multiplying [2,1] by [2,4] yields 8 elements where t0 has 2, hence the element
  // count refusal.
  const std::vector<RuleCase> cases = {
      swaps("BatchNormalization keeps its channel axis", two({1, 32, 1, 20}, reshape({1, 32, 20}), bn(32)),
            exchanged(Shape{1, 32, 1, 20})),
      swaps("BatchNormalization on a 2-D middle", two({1, 32, 1, 1}, reshape({1, 32}), bn(32)), exchanged()),
      stays("BatchNormalization whose channel changes", two({1, 32, 4, 5}, reshape({32, 4, 5}), bn(4)),
            "two_op_reshape_batchnormalization", "channel extent"),
      swaps("Add [8,1] becomes [8,1,1]", two({1, 8, 1, 16}, reshape({8, 16}), with_const("Add", f32({8, 1}))),
            exchanged(Shape{1, 8, 1, 16}, "c", {8, 1, 1})),
      swaps("Mul [16] stays [16]", two({1, 8, 1, 16}, reshape({8, 16}), with_const("Mul", f32({16}))),
            exchanged(Shape{1, 8, 1, 16}, "c", {16})),
      swaps("Add [1] never becomes a scalar", two({1, 8, 1, 16}, reshape({8, 16}), with_const("Add", f32({1}))),
            exchanged(Shape{1, 8, 1, 16}, "c", {1})),
      swaps("Mul by a scalar is untouched", two({1, 8, 1, 16}, reshape({8, 16}), with_const("Mul", f32({}))),
            exchanged(Shape{1, 8, 1, 16}, "c", {})),
      swaps("Add with more axes than the middle lines up from the end",
            two({1, 8, 16}, reshape({8, 16}), with_const("Add", f32({1, 1, 1, 16}))),
            exchanged(std::nullopt, "c", {16})),
      stays("Mul whose extent meets a unit axis", two({1, 2}, reshape({2, 1}), with_const("Mul", f32({2, 4}))),
            "two_op_reshape_mul", "element count"),
      stays("Add with more than twice the middle's axes",
            two({1, 16}, reshape({16}), with_const("Add", f32({1, 1, 1, 16}))), "two_op_reshape_add", "twice"),
      stays("Add of two computed tensors",
            two({1, 8, 1, 16}, reshape({8, 16}), {.op = "Add", .inputs = {data_in, tensor("t0")}}),
            "two_op_reshape_add", "no constant operand"),
      stays("Reshape that does more than move unit axes",
            two({1, 8, 2, 4}, reshape({8, 8}), with_const("Add", f32({8}))), "two_op_reshape_add",
            "more than insert or remove unit axes"),
      swaps("PRelu slope [8,1] keeps the input's rank",
            two({1, 8, 1, 16}, reshape({8, 16}), {.op = "PRelu", .inputs = {cst("s", f32({8, 1}, -0.5))}}),
            exchanged(Shape{1, 8, 1, 16}, "s", {1, 8, 1, 1})),
      swaps("PRelu scalar slope untouched",
            two({1, 8, 1, 16}, reshape({8, 16}), {.op = "PRelu", .inputs = {cst("s", f32({}, -0.5))}}),
            exchanged(Shape{1, 8, 1, 16}, "s", {})),
  };
  // Each case names its own row, so the full table can be handed over without one pair's row
  // acting on another pair's model.
  run_rule_cases(cases, two_op_rules());
}

// The moved operation's axis, or the Slice's axes constant, on the Reshape's input.
std::function<void(const IRGraph&)> axis_is(int64_t axis) {
  return [=](const IRGraph& ir) {
    exchanged()(ir);
    // After the exchange "b" reads t0, so the attribute must count the axes of t0, non-negative,
    // even where the model wrote a negative axis.
    EXPECT_EQ(ir.get_attr_int(*(*nodes_named(ir, {"b"}))[0], "axis"), axis);
  };
}
std::function<void(const IRGraph&)> axes_are(Ints axes, std::optional<Shape> mid = std::nullopt) {
  return [=](const IRGraph& ir) {
    exchanged(mid)(ir);
    const onnx::NodeProto& b = *(*nodes_named(ir, {"b"}))[0];
    // Input 3 of a Slice holds the axes. The constant is found through the node and not by its
    // name, because the rule may give the moved node a new constant, as the shared constant test
    // shows.
    EXPECT_EQ(ir.get_const(b.input(3))->to_vector<int64_t>(), axes);
  };
}
PairOp softmax(const char* op, int64_t axis) { return {.op = op, .attrs = {attr("axis", axis)}}; }
// The indices are one-dimensional, so the Gather keeps the rank and only changes the extent of its
// axis to the number of indices. Cases with scalar or two-dimensional indices build their node by
// hand.
PairOp gather(int64_t axis, Ints indices) {
  return {.op = "Gather", .inputs = {data_in, cst("idx", i64(indices))}, .attrs = {attr("axis", axis)}};
}
// The three lists are parallel: entry k of starts and ends belongs to entry k of axes. A rule that
// renumbers the axes must therefore not sort them unless it reorders the other two as well.
PairOp slice(Ints starts, Ints ends, Ints axes) {
  return {.op = "Slice",
          .inputs = {data_in, cst("starts", i64(starts)), cst("ends", i64(ends)), cst("axes", i64(axes))}};
}

// An axis of the middle is translated to the axis of t0 that holds the same extent. An axis of
// extent 1 that the Reshape inserted has no counterpart, so an operation working along it cannot
// move.
TEST(SwapTwoOp, ReshapeBeforeAxisOps) {
  // From t0 [1,8,1,16] to the middle [8,16], axis -1 is the 16, which is axis 3 of t0, and axis 0
  // is the 8, axis 1 of t0. The two Gathers on [6,5,1,7] name the same axis, yet axis 1 is
  // declined and -3 moves: the guard looks at the axis as written, before it is normalised. For
  // the Slice with axes [2,0] the result [1,0] keeps the order, so the range 1 to 9 still cuts the
  // 16 and 2 to 6 the 8.
  const std::vector<RuleCase> cases = {
      swaps("Softmax axis -1 becomes 3", two({1, 8, 1, 16}, reshape({8, 16}), softmax("Softmax", -1)), axis_is(3)),
      swaps("uxSoftmaxV13 axis 0 becomes 1", two({1, 8, 1, 16}, reshape({8, 16}), softmax("uxSoftmaxV13", 0)),
            axis_is(1)),
      stays("Softmax along an inserted unit axis", two({1, 6, 5, 7}, reshape({6, 1, 5, 7}), softmax("Softmax", 1)),
            "two_op_reshape_softmax", "unit axis"),
      swaps("Gather axis 2, three indices", two({1, 6, 5, 7}, reshape({6, 1, 5, 7}), gather(2, {0, 4, 2})),
            [](const IRGraph& ir) {
              axis_is(2)(ir);
              // The three indices replace the extent 5 at axis 2 of t0 [1,6,5,7].
              EXPECT_EQ(known_dims(ir, "t1_new"), (Shape{1, 6, 3, 7}));
            }),
      swaps("Gather axis 0, four indices", two({1, 6, 5, 7}, reshape({6, 1, 5, 7}), gather(0, {5, 0, 1, 1})),
            [](const IRGraph& ir) {
              axis_is(1)(ir);
              // Axis 0 of the middle is the 6, which stands at axis 1 of t0; four indices make it
              // 4. A repeated index counts like any other.
              EXPECT_EQ(known_dims(ir, "t1_new"), (Shape{1, 4, 5, 7}));
            }),
      stays("Gather written with axis 1", two({6, 1, 5, 7}, reshape({6, 5, 1, 7}), gather(1, {0, 2})),
            "two_op_reshape_gather", "axis 1"),
      swaps("the same Gather written with axis -3", two({6, 1, 5, 7}, reshape({6, 5, 1, 7}), gather(-3, {0, 2})),
            axis_is(2)),
      stays("Gather after a rank change", two({1, 6, 5}, reshape({6, 5}), gather(0, {1})), "two_op_reshape_gather",
            "changes the rank"),
      stays("Gather with two-dimensional indices",
            two({1, 6, 5, 7}, reshape({6, 1, 5, 7}),
                {.op = "Gather",
                 .inputs = {data_in, cst("idx", i64({0, 1, 2, 3}, {2, 2}))},
                 .attrs = {attr("axis", int64_t{0})}}),
            "two_op_reshape_gather", "not one-dimensional"),
      swaps("Slice axes [1]", two({1, 8, 1, 16}, reshape({8, 16}), slice({2}, {10}, {1})), axes_are({3})),
      swaps("Slice axes [-1]", two({1, 8, 1, 16}, reshape({8, 16}), slice({2}, {10}, {-1})), axes_are({3})),
      swaps("Slice axes [2, 0] keep their order", two({8, 16}, reshape({8, 1, 16}), slice({1, 2}, {9, 6}, {2, 0})),
            axes_are({1, 0})),
      stays("Slice cutting an inserted unit axis", two({8, 16}, reshape({8, 1, 16}), slice({0, 0}, {4, 1}, {0, 1})),
            "two_op_reshape_slice", "unit axis"),
      stays("Slice without axes",
            two({1, 8, 1, 16}, reshape({8, 16}),
                {.op = "Slice", .inputs = {data_in, cst("starts", i64({1})), cst("ends", i64({4}))}}),
            "two_op_reshape_slice", "the Slice 'b' has no axes input, so there are no axes to renumber"),
  };
  // From here on the models are built node by node and the rule is called directly, since the
  // chain helpers above supply the axes as a constant.
  run_rule_cases(cases, two_op_rules());
  // Axes computed by a node: nothing to translate.
  ModelBuilder b;
  // The Shape of `z`, itself of shape [1], yields the value [1], which is a valid axes input. The
  // model is thus sound, and the only obstacle is that `ax` is the output of a node and not a
  // constant.
  b.input("x", Ints{1, 8, 1, 16})
      .input("z", Ints{1})
      .init("shape", i64({8, 16}))
      .init("starts", i64({1}))
      .init("ends", i64({4}))
      .node("Sigmoid", {"x"}, {"t0"}, "pre")
      .node("Reshape", {"t0", "shape"}, {"t1"}, "a")
      .node("Shape", {"z"}, {"ax"}, "axes")
      .node("Slice", {"t1", "starts", "ends", "ax"}, {"y"}, "b")
      .output("y");
  expect_rule_declines(b.build(), two_op, {"a", "b"}, {.reason = "the axes 'ax' of the Slice 'b' are computed"});
}

// The axis map the Reshape and Transpose exchange reads: per axis of the merged shape, the
// run of axes of the split one.
TEST(SwapTwoOp, CalcMapFuse) {
  struct Row {
    Shape merged, split;
    // Empty when the merged shape cannot be had by joining neighbouring axes of the split one.
    std::optional<rules::AxisMap> map;
  };
  // In the first row 6 = 2 * 3 takes the split axes 1 and 2, while 1 and 4 take one axis each. The
  // trailing 1 of the second row has nothing left to take and gets an empty run, which still
  // counts as a map. In the last row the merged 2 can be made neither from 1 nor from 1 * 6, so
  // there is no map.
  const Row rows[] = {
      {{1, 6, 4}, {1, 2, 3, 4}, rules::AxisMap{{0}, {1, 2}, {3}}},
      {{1, 6, 4, 1}, {1, 2, 3, 4}, rules::AxisMap{{0}, {1, 2}, {3}, {}}},
      {{6, 4}, {2, 3, 4}, rules::AxisMap{{0, 1}, {2}}},
      {{2, 3, 8, 8}, {1, 6, 8, 8}, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(rules::calc_map_fuse(r.merged, r.split), r.map) << shape_str(r.merged);
}

std::function<void(const IRGraph&)> perm_is(Ints perm, Ints shape) {
  return [=](const IRGraph& ir) {
    exchanged()(ir);
    // Both halves of the exchange are checked: the Transpose gets a perm over the axes of t0, and
    // the Reshape behind it gets the final output shape as its target, because it now writes y.
    EXPECT_EQ(ir.get_attr_ints(*(*nodes_named(ir, {"b"}))[0], "perm"), perm);
    EXPECT_EQ(ir.get_const("shape")->to_vector<int64_t>(), shape);
  };
}

TEST(SwapTwoOp, ReshapeBeforePad) {
  // ONNX lists the pads of all axes at the beginning first, then those at the end, so a tensor of
  // rank r needs 2r values. A change of rank therefore moves the second half as well as the first.
  const auto pad = [](Ints pads) { return PairOp{.op = "Pad", .inputs = {data_in, cst("pads", i64(pads))}}; };
  // This checks the constant under its old name "pads", unlike axes_are(), which goes through the
  // node's input.
  const auto pads_now = [](Ints pads) {
    return [=](const IRGraph& ir) {
      exchanged()(ir);
      EXPECT_EQ(ir.get_const("pads")->to_vector<int64_t>(), pads);
    };
  };
  // In the first case the middle [1,3,1,4,5] has the beginnings 0,0,0,1,2 and the same ends.
  // Leaving out the inserted axis 2 gives 0,0,1,2 twice for t0. In the second the middle [3,5]
  // stands for axes 1 and 3 of t0 [1,3,1,5]: beginnings 1,0 spread to 0,1,0,0 and ends 2,3 to
  // 0,2,0,3. Padding an inserted unit axis would make it longer than 1, and t0 has no axis to take
  // that. A negative pad removes elements, and the rule declines it.
  const std::vector<RuleCase> cases = {
      swaps("pads of the mapped axes", two({1, 3, 4, 5}, reshape({1, 3, 1, 4, 5}), pad({0, 0, 0, 1, 2, 0, 0, 0, 1, 2})),
            pads_now({0, 0, 1, 2, 0, 0, 1, 2})),
      swaps("a Reshape dropping a unit axis", two({1, 3, 1, 5}, reshape({3, 5}), pad({1, 0, 2, 3})),
            pads_now({0, 1, 0, 0, 0, 2, 0, 3})),
      stays("padding an inserted unit axis",
            two({1, 3, 4, 5}, reshape({1, 3, 1, 4, 5}), pad({0, 0, 1, 0, 0, 0, 0, 0, 0, 0})), "two_op_reshape_pad",
            "unit axis"),
      stays("a cropping Pad", two({1, 3, 1, 5}, reshape({3, 5}), pad({0, 0, 0, -1})), "two_op_reshape_pad", "crops"),
  };
  run_rule_cases(cases, two_op_rules());
  // A Pad naming its axes (opset 18) is not re-expressed.
  Chain with_axes(Dims{Ints{1, 3, 1, 5}}, kF, 18);
  // The opset must be 18 here, the first in which Pad takes an axes input.
  with_axes.op("Sigmoid").named("pre").op("Reshape", {cst("shape", i64({3, 5}))}).named("a");
  // With axes given, the pads cover just those axes: the two values are the beginning and the end
  // of axis 1. Read as a full list they would have the wrong length for the 2-D middle.
  with_axes.op("Pad", {data_in, cst("pads", i64({1, 1})), cst("cv", f32({}, 0)), cst("pax", i64({1}))}).named("b");
  expect_rule_declines(with_axes.build(), two_op, {"a", "b"}, {.reason = "the Pad 'b' pads only the axes 'pax'"});
}

TEST(SwapTwoOp, ReshapeBeforeTranspose) {
  // A chain of its own is needed because two() ends at "b", while this case needs a reader behind
  // it.
  Chain twice(Dims{Ints{1, 2, 3, 4}});
  twice.op("Sigmoid").named("pre").op("Reshape", {cst("shape", i64({1, 6, 4}))}).named("a");
  // The last Transpose is left without a name; the expected message calls it 'n3', counting pre, a
  // and b as 0 to 2. Adding a node in front of it would change that text.
  twice.op("Transpose", {}, {attr("perm", Ints{0, 2, 1})})
      .named("b")
      .op("Transpose", {}, {attr("perm", Ints{0, 2, 1})});
  // The new perm is the axis runs of calc_map_fuse() put in the order of the old perm. For
  // [1,2,3,4] to [1,6,4] the runs are {0}, {1,2}, {3}; perm [0,2,1] joins them to [0,3,1,2], and
  // the Reshape then goes from [1,4,2,3] to [1,4,6]. An empty run adds nothing: perm [0,3,1,2]
  // over [1,6,4,1] gives [0,1,2,3]. A Transpose without a perm reverses the axes, here [2,1,0],
  // which gives [3,1,2,0].
  const std::vector<RuleCase> cases = {
      swaps("[1,2,3,4] to [1,6,4], perm [0,2,1]", two({1, 2, 3, 4}, reshape({1, 6, 4}), transpose({0, 2, 1})),
            perm_is({0, 3, 1, 2}, {1, 4, 6})),
      swaps("an inserted unit axis adds nothing", two({1, 2, 3, 4}, reshape({1, 6, 4, 1}), transpose({0, 3, 1, 2})),
            perm_is({0, 1, 2, 3}, {1, 1, 6, 4})),
      swaps("no perm: the reversed axes", two({1, 2, 3, 4}, reshape({1, 6, 4}), {.op = "Transpose"}),
            perm_is({3, 1, 2, 0}, {4, 6, 1})),
      stays("a regroup of the first two axes", two({1, 6, 8, 8}, reshape({2, 3, 8, 8}), transpose({0, 2, 3, 1})),
            "two_op_reshape_transpose", "regroups"),
      stays("a unit regroup of the first two axes", two({1, 6, 8, 8}, reshape({6, 1, 8, 8}), transpose({0, 2, 3, 1})),
            "two_op_reshape_transpose", "regroups"),
      stays("a 3-D input", two({2, 3, 4}, reshape({6, 4}), transpose({1, 0})), "two_op_reshape_transpose",
            "the moved Transpose would have the perm [2, 0, 1] on [2, 3, 4], not a 4-D one"),
      stays("a split axis", two({1, 6, 4, 1}, reshape({1, 2, 3, 4}), transpose({0, 2, 3, 1})),
            "two_op_reshape_transpose", "splits"),
      stays("the Transpose feeds a Transpose", twice.build(), "two_op_reshape_transpose",
            "the Transpose 'b' feeds the Transpose 'n3', a pair left to fuse_two_transpose first"),
  };
  run_rule_cases(cases, two_op_rules());
}

// Axis k of the middle is axis perm[k] of t0, so a moved operation takes its axis through the
// perm. A negative axis has the rank added first.
TEST(SwapTwoOp, TransposeBeforeAxisOps) {
  const Ints nhwc = {0, 2, 3, 1};
  // No axis is given, so the ONNX default of -1 holds. The rule must then write the attribute onto
  // the moved node, since the last axis of t0 is another one.
  const PairOp lpnorm = {.op = "LpNormalization"};
  const auto lp = [](int64_t axis) { return PairOp{.op = "LpNormalization", .attrs = {attr("axis", axis)}}; };
  // With the perm [0,2,3,1], axis 3 becomes 1 and axis -3, which is 1, becomes 2. Under the
  // default perm of a 4-D tensor, [3,2,1,0], axis 2 becomes 1. The Slice axes [1,3] turn into
  // [2,1], a descending list, because starts and ends are not reordered. A scalar index drops the
  // gathered axis, so the perm would no longer fit the rank of the result.
  const std::vector<RuleCase> cases = {
      swaps("LpNormalization without axis: -1 becomes 1", two({1, 3, 8, 8}, transpose(nhwc), lpnorm),
            [](const IRGraph& ir) {
              // A normalisation keeps its input's shape, so the new middle must be recorded with
              // the shape of t0.
              exchanged(Shape{1, 3, 8, 8})(ir);
              axis_is(1)(ir);
            }),
      swaps("LpNormalization axis 1 under [0,3,1,2]", two({1, 3, 8, 8}, transpose({0, 3, 1, 2}), lp(1)), axis_is(3)),
      swaps("LpNormalization axis -3", two({1, 3, 8, 8}, transpose(nhwc), lp(-3)), axis_is(2)),
      swaps("Gather axis 3 with two indices", two({1, 3, 8, 8}, transpose(nhwc), gather(3, {0, 2})), axis_is(1)),
      swaps("Gather axis 2 under the default perm", two({1, 3, 8, 8}, {.op = "Transpose"}, gather(2, {1, 0})),
            axis_is(1)),
      stays("Gather along axis 0", two({2, 3, 8, 8}, transpose(nhwc), gather(0, {1})), "two_op_transpose_gather",
            "axis 0"),
      stays("Gather with a scalar index",
            two({1, 3, 8, 8}, transpose(nhwc),
                {.op = "Gather", .inputs = {data_in, cst("idx", i64({1}, {}))}, .attrs = {attr("axis", int64_t{3})}}),
            "two_op_transpose_gather", "changes the rank"),
      swaps("Slice axes [1, 2] become [2, 3]", two({1, 3, 8, 8}, transpose(nhwc), slice({2, 4}, {6, 8}, {1, 2})),
            axes_are({2, 3})),
      swaps("Slice axes [3] become [1]", two({1, 3, 8, 8}, transpose(nhwc), slice({1}, {3}, {3})), axes_are({1})),
      swaps("Slice axes [-1] become [1]", two({1, 3, 8, 8}, transpose(nhwc), slice({1}, {3}, {-1})), axes_are({1})),
      swaps("Slice axes [1, 3] keep their pairing as [2, 1]",
            two({1, 3, 8, 8}, transpose(nhwc), slice({2, 1}, {6, 3}, {1, 3})), axes_are({2, 1})),
      stays("Slice without axes",
            two({1, 3, 8, 8}, transpose(nhwc),
                {.op = "Slice", .inputs = {data_in, cst("starts", i64({1})), cst("ends", i64({4}))}}),
            "two_op_transpose_slice", "the Slice 'b' has no axes input"),
  };
  run_rule_cases(cases, two_op_rules());
}

// The moved node reads t0 and writes t1_new, the Gather now works along axis 1.
std::function<void(const IRGraph&)> gathers_at_1(std::optional<Shape> mid, std::optional<Ints> shape = std::nullopt) {
  return [=](const IRGraph& ir) {
    exchanged()(ir);
    // Here the Gather is "a", the node that moves towards the outputs. The rule accepts it only
    // when its axis ends up at position 1, so the value is fixed and needs no parameter.
    EXPECT_EQ(ir.get_attr_int(*(*nodes_named(ir, {"a"}))[0], "axis"), 1);
    // The Transpose cases pass nothing here, which leaves the recorded shape of the middle
    // unchecked for them.
    if (mid) {
      EXPECT_EQ(known_dims(ir, "t1_new"), mid);
    }
    if (shape) {
      EXPECT_EQ(ir.get_const("shape")->to_vector<int64_t>(), *shape);
    }
  };
}

// This is the opposite direction: the layout operation moves above the Gather and must work on the
// tensor before anything was gathered. The target of the moved Reshape therefore needs the full
// extent of the gathered axis in place of the number of indices.
TEST(SwapTwoOp, GatherBeforeReshapeOrTranspose) {
  // First case: t0 [1,8,1,20] is gathered to [1,3,1,20] and reshaped to [1,3,20,1]. Reshaping
  // first needs [1,8,20,1], and the Gather then follows along axis 1. With a Transpose the new
  // axis is the place of the old one in the perm: axis 2 stands at position 1 of [0,2,3,1], axis 1
  // at position 3. Axis -2 means the same 2 but is declined as written. In the reorder case the
  // moved Reshape would turn [1,4,8,1] into [1,8,4,1], which changes which elements are
  // neighbours.
  const std::vector<RuleCase> cases = {
      swaps("Gather axis 1 then a unit-axis Reshape", two({1, 8, 1, 20}, gather(1, {0, 5, 2}), reshape({1, 3, 20, 1})),
            gathers_at_1(Shape{1, 8, 20, 1}, Ints{1, 8, 20, 1})),
      swaps("a single index", two({1, 8, 1, 20}, gather(1, {6}), reshape({1, 1, 20, 1})),
            gathers_at_1(Shape{1, 8, 20, 1}, Ints{1, 8, 20, 1})),
      swaps("Gather axis 2 then perm [0,2,3,1]", two({1, 16, 5, 7}, gather(2, {4, 0, 1}), transpose({0, 2, 3, 1})),
            gathers_at_1(std::nullopt)),
      swaps("Gather without axis then perm [1,0,2,3]",
            two({8, 16, 5, 7}, {.op = "Gather", .inputs = {data_in, cst("idx", i64({7, 1, 2}))}},
                transpose({1, 0, 2, 3})),
            gathers_at_1(std::nullopt)),
      stays("Gather axis 1 then perm [0,2,3,1]", two({1, 16, 5, 7}, gather(1, {1}), transpose({0, 2, 3, 1})),
            "two_op_gather_transpose", "position 1"),
      stays("a negative axis", two({1, 16, 5, 7}, gather(-2, {1}), transpose({0, 2, 3, 1})), "two_op_gather_transpose",
            "position 1"),
      stays("a Reshape keeping the shape", two({1, 8, 1, 20}, gather(1, {1, 2}), reshape({1, 2, 1, 20})),
            "two_op_gather_reshape", "only move unit axes"),
      stays("a 3-D Reshape", two({3, 1, 20}, gather(0, {1}), reshape({1, 20, 1})), "two_op_gather_reshape",
            "only move unit axes"),
      stays("a Reshape reordering extents", two({1, 3, 1, 20}, gather(3, {1, 2}), reshape({1, 2, 1, 3})),
            "two_op_gather_reshape", "only move unit axes"),
      stays("the gathered axis moves away from 1", two({1, 1, 4, 10}, gather(3, {1, 2}), reshape({1, 4, 2, 1})),
            "two_op_gather_reshape", "position 1"),
      stays("a moved Reshape that would reorder the data", two({1, 4, 8, 1}, gather(2, {3}), reshape({1, 1, 4, 1})),
            "two_op_gather_reshape", "reorder"),
      stays("two-dimensional indices",
            two({1, 16, 5, 7},
                {.op = "Gather",
                 .inputs = {data_in, cst("idx", i64({0, 1}, {1, 2}))},
                 .attrs = {attr("axis", int64_t{2})}},
                {.op = "Transpose"}),
            "two_op_gather_transpose", "the indices of the Gather 'a' are not known to be one-dimensional"),
  };
  run_rule_cases(cases, two_op_rules());
}

// x -> pre -> t0 -> {Slice a -> t1 -> Transpose b -> y; Transpose side (perm `side`) -> y2}.
onnx::ModelProto slice_beside(Ints perm, std::optional<Ints> side, Ints axes, const char* first_reader = nullptr,
                              DType index = DType::int64) {
  // The type of starts, ends and axes is one parameter because ONNX binds the three to a single
  // integer type.
  ModelBuilder b;
  // Each listed axis is cut to its first 16 entries. Ints(n, v) with parentheses makes n copies of
  // v, where braces would make a list of the two numbers. On axis 1, of extent 3, the end 16 lies
  // past the tensor and ONNX clamps it, so that Slice keeps the whole axis.
  b.input("x", Ints{1, 3, 32, 32})
      .init("starts", i64(Ints(axes.size(), 0)).astype(index))
      .init("ends", i64(Ints(axes.size(), 16)).astype(index))
      .init("axes", i64(axes).astype(index))
      .node("Sigmoid", {"x"}, {"t0"}, "pre");
  // This reader is added before the side Transpose, so a search among the readers of t0 meets a
  // node of another kind first.
  if (first_reader) b.node(first_reader, {"t0"}, {"y3"}, "first").output("y3");
  if (side) b.node("Transpose", {"t0"}, {"y2"}, "side", {attr("perm", *side)}).output("y2");
  // An empty `perm` leaves the attribute out altogether, which is how the default reversal of the
  // axes gets tested.
  b.node("Slice", {"t0", "starts", "ends", "axes"}, {"t1"}, "a")
      .node("Transpose", {"t1"}, {"y"}, "b",
            perm.empty() ? std::vector<onnx::AttributeProto>{} : std::vector<onnx::AttributeProto>{attr("perm", perm)})
      .output("y");
  return b.build();
}

TEST(SwapTwoOp, SliceBeforeTranspose) {
  const Ints nhwc = {0, 2, 3, 1};
  // The Slice is now the second node, so its axes count the axes of the transposed tensor.
  const auto axes_now = [](Ints axes) {
    return [=](const IRGraph& ir) {
      exchanged()(ir);
      EXPECT_EQ(ir.get_const((*nodes_named(ir, {"a"}))[0]->input(3))->to_vector<int64_t>(), axes);
    };
  };
  // The axes go through the perm the other way round than in TransposeBeforeAxisOps: axis d of t0
  // becomes the position of d in the perm. In [0,2,3,1], 2 stands at 1, 3 at 2 and 1 at 3, so
  // [2,3] turns into [1,2]. Axis -1 is 3 and becomes 2. A Transpose of the same perm must already
  // read t0; after the exchange both compute the same tensor. A missing perm counts as [3,2,1,0],
  // which the side node may spell out.
  const std::vector<RuleCase> cases = {
      swaps("beside a Transpose of the same perm", slice_beside(nhwc, nhwc, {2, 3}), axes_now({1, 2})),
      swaps("axes in descending order", slice_beside(nhwc, nhwc, {3, 2}), axes_now({2, 1})),
      swaps("a single axis", slice_beside(nhwc, nhwc, {1}), axes_now({3})),
      swaps("a negative axis", slice_beside(nhwc, nhwc, {-1}), axes_now({2})),
      swaps("a Relu read first", slice_beside(nhwc, nhwc, {2, 3}, "Relu"), axes_now({1, 2})),
      swaps("no perm beside [3,2,1,0]", slice_beside({}, Ints{3, 2, 1, 0}, {2}), axes_now({1})),
      stays("no Transpose beside", slice_beside(nhwc, std::nullopt, {2, 3}), "two_op_slice_transpose",
            "no Transpose of the perm [0, 2, 3, 1] reads the Slice's input 't0'"),
      stays("a Transpose of another perm beside", slice_beside(nhwc, Ints{0, 3, 1, 2}, {2, 3}),
            "two_op_slice_transpose", "no Transpose of the perm [0, 2, 3, 1] reads the Slice's input 't0'"),
  };
  run_rule_cases(cases, two_op_rules());
}

// x -> pre -> t0 -> {Reshape side_k (shape `sides[k]`) -> y2_k; Slice a -> t1 -> Reshape b
// (shape `target`) -> y}; `pre` a Reshape of x (of shape `x`) to `inp` when given, else a
// Sigmoid of x; `other` a further reader of t0.
struct SliceReshape {
  // The cases fill these fields by position, so their order is part of how the tests read. `x` is
  // the graph input, and it is the shape of t0 only while `inp` is empty.
  Ints x;
  Ints starts, ends, axes;
  Ints target;
  // One Reshape of t0 is made for each entry, in this order, and the rule's choice among several
  // that match depends on it.
  std::vector<Ints> sides = {};
  // When set, t0 has this shape and `x` is what the preceding Reshape starts from, a shape the
  // rule may go back to.
  std::optional<Ints> inp = std::nullopt;
  const char* other = nullptr;
  DType index = DType::int64;  // of starts, ends and axes
};
onnx::ModelProto slice_reshape(const SliceReshape& g) {
  ModelBuilder b;
  b.input("x", g.x).init("starts", i64(g.starts).astype(g.index)).init("ends", i64(g.ends).astype(g.index));
  b.init("axes", i64(g.axes).astype(g.index));
  // The target stays int64 whatever `index` says, because ONNX allows no other type for the shape
  // of a Reshape.
  b.init("shape", i64(g.target));
  if (g.inp)
    b.init("pre_shape", i64(*g.inp)).node("Reshape", {"x", "pre_shape"}, {"t0"}, "pre");
  else
    b.node("Sigmoid", {"x"}, {"t0"}, "pre");
  // The readers of t0 are added in a fixed order: the sides, then `other`, then the Slice of the
  // pair. The running number keeps the names of constants, outputs and nodes apart.
  for (size_t k = 0; k < g.sides.size(); ++k) {
    const std::string n = std::to_string(k);
    b.init("side_shape" + n, i64(g.sides[k])).node("Reshape", {"t0", "side_shape" + n}, {"y2_" + n}, "side" + n);
    b.output("y2_" + n);
  }
  if (g.other) b.node(g.other, {"t0"}, {"y3"}, "other").output("y3");
  b.node("Slice", {"t0", "starts", "ends", "axes"}, {"t1"}, "a")
      .node("Reshape", {"t1", "shape"}, {"y"}, "b")
      .output("y");
  return b.build();
}

// The rule has to find a shape for the whole t0 that becomes the old target once the Slice cuts
// it. It takes that shape from a Reshape beside the Slice, or else from the input of the Reshape
// that makes t0, and does not invent one. Each sliced axis must also come through as an axis of
// its own.
TEST(SwapTwoOp, SliceBeforeReshape) {
  // The Reshape first with `shape`, the Slice after it along `axes`, the middle recorded as `mid`.
  const auto now = [](Ints axes, Ints shape, Shape mid) {
    // The target is read through b's input 1, since the rule may let the node read another
    // constant than "shape".
    return [=](const IRGraph& ir) {
      exchanged(mid)(ir);
      const onnx::NodeProto& a = *(*nodes_named(ir, {"a"}))[0];
      const onnx::NodeProto& b = *(*nodes_named(ir, {"b"}))[0];
      // The axes are those of the reshaped tensor: the Slice "a" now follows the Reshape.
      EXPECT_EQ(ir.get_const(a.input(3))->to_vector<int64_t>(), axes);
      EXPECT_EQ(ir.get_const(b.input(1))->to_vector<int64_t>(), shape);
    };
  };
  const Ints x = {1, 8, 16, 16};
  // First case: t0 [1,8,16,16] is cut to [1,4,16,16] and reshaped to [1,4,256]. The sibling's
  // [1,8,256] differs only at axis 1, 8 against 4, so it can come first and the Slice follows
  // along axis 1. With the sibling [8,256] the same axis becomes 0. Of two siblings that match,
  // the last gives the target, -1 included, while the middle is recorded with the extents worked
  // out. In the unit cut the 8 stands at axis 0 of [8,1,4], though after the cut both leading
  // extents are 1. Cutting axis 2 fails because 16 * 16 is merged into 256.
  const std::vector<RuleCase> cases = {
      swaps("a sibling, the axis in place", slice_reshape({x, {0}, {4}, {1}, {1, 4, 256}, {{1, 8, 256}}}),
            now({1}, {1, 8, 256}, {1, 8, 256})),
      swaps("a sibling, the axis moved", slice_reshape({x, {0}, {4}, {1}, {4, 256}, {{8, 256}}}),
            now({0}, {8, 256}, {8, 256})),
      swaps("the last of two matching siblings",
            slice_reshape({x, {0}, {4}, {1}, {1, 4, 256}, {{1, 8, 256}, {1, -1, 256}}}),
            now({1}, {1, -1, 256}, {1, 8, 256})),
      swaps("a preceding Reshape", slice_reshape({{1, 8, 256}, {0}, {4}, {1}, {1, 4, 256}, {}, x}),
            now({1}, {1, 8, 256}, {1, 8, 256})),
      swaps("a negative axis", slice_reshape({{1, 4, 16, 16}, {0}, {8}, {-1}, {64, 8}, {{64, 16}}}),
            now({1}, {64, 16}, {64, 16})),
      swaps("a unit cut beside a unit axis", slice_reshape({{1, 8, 4}, {3}, {4}, {1}, {1, 1, 4}, {{8, 1, 4}}}),
            now({0}, {8, 1, 4}, {8, 1, 4})),
      swaps("a reader of another kind is skipped",
            slice_reshape({x, {0}, {4}, {1}, {1, 4, 256}, {{1, 8, 256}}, {}, "Relu"}),
            now({1}, {1, 8, 256}, {1, 8, 256})),
      stays("neither a sibling nor a preceding Reshape", slice_reshape({x, {0}, {4}, {1}, {1, 4, 256}, {}, {}, "Relu"}),
            "two_op_slice_reshape", "neither read nor made"),
      stays("a sliced axis merged by the Reshape", slice_reshape({x, {0}, {8}, {2}, {1, 8, 128}, {{1, 8, 256}}}),
            "two_op_slice_reshape", "whole"),
      stays("the second of two axes merged", slice_reshape({x, {0, 0}, {4, 8}, {1, 2}, {1, 4, 128}, {{1, 8, 256}}}),
            "two_op_slice_reshape", "whole"),
      stays("a sibling that does not match", slice_reshape({x, {0}, {4}, {1}, {1, 4, 256}, {{1, 2048}}}),
            "two_op_slice_reshape", "no Reshape beside"),
      stays("a preceding Reshape not tried beside a sibling",
            slice_reshape({{1, 8, 256}, {0}, {4}, {1}, {1, 4, 256}, {{1, 2048}}, x}), "two_op_slice_reshape",
            "no Reshape beside"),
      stays("a preceding Reshape from another shape", slice_reshape({{1, 2048}, {0}, {4}, {1}, {1, 4, 256}, {}, x}),
            "two_op_slice_reshape", "the Reshape 'pre' making the Slice's input starts from [1, 2048]"),
      // Only the product of the two sliced extents is forced by the other positions: [3, 2, 4]
      // lays [2, 3, 4] out otherwise.
      stays("two sliced axes whose extents the sibling redistributes",
            slice_reshape({{2, 3, 4}, {1, 1}, {2, 3}, {0, 1}, {1, 2, 4}, {{3, 2, 4}}}), "two_op_slice_reshape",
            "no Reshape beside"),
      swaps("two sliced axes kept whole", slice_reshape({{2, 3, 4}, {1, 1}, {2, 3}, {0, 1}, {1, 2, 4}, {{2, 3, 4}}}),
            now({0, 1}, {2, 3, 4}, {2, 3, 4})),
  };
  run_rule_cases(cases, two_op_rules());
  // Axes computed by a node (the cut tensor's shape recorded, so the frame reaches the branch).
  ModelBuilder b;
  // Apart from the axes this is the first case above: the sibling matches, and the Shape of `z`
  // even yields the right axis, 1. The refusal can thus come only from the axes being computed.
  b.input("x", Ints{1, 8, 16, 16})
      .input("z", Ints{1})
      .init("starts", i64({0}))
      .init("ends", i64({4}))
      .init("shape", i64({1, 4, 256}))
      .init("side_shape", i64({1, 8, 256}))
      .node("Sigmoid", {"x"}, {"t0"}, "pre")
      .node("Reshape", {"t0", "side_shape"}, {"y2"}, "side")
      .node("Shape", {"z"}, {"ax"}, "axes")
      .node("Slice", {"t0", "starts", "ends", "ax"}, {"t1"}, "a")
      .node("Reshape", {"t1", "shape"}, {"y"}, "b")
      .value_info("t1", Ints{1, 4, 16, 16})
      .output("y")
      .output("y2");
  expect_rule_declines(b.build(), two_op, {"a", "b"}, {.reason = "the axes 'ax' of the Slice 'a' are computed"});
}

// Slice parameters of int32: the renumbered axes keep the type of starts and ends, to which
// ONNX binds them.
TEST(SwapTwoOp, Int32SliceParameters) {
  // Like slice(), but with all three parameters of int32. An axes constant written back as int64
  // would leave the Slice with inputs of mixed types.
  const auto slice32 = [](Ints starts, Ints ends, Ints axes) {
    return PairOp{.op = "Slice",
                  .inputs = {data_in, cst("starts", i64(starts).astype(DType::int32)),
                             cst("ends", i64(ends).astype(DType::int32)), cst("axes", i64(axes).astype(DType::int32))}};
  };
  // The axes of the Slice named `slice`, of int32.
  const auto axes32 = [](const char* slice, Ints axes) {
    // The name is a parameter because the Slice is "b" when a layout operation moves past it and
    // "a" when the Slice itself is the first of the pair.
    return [=](const IRGraph& ir) {
      const Array a = *ir.get_const((*nodes_named(ir, {slice}))[0]->input(3));
      EXPECT_EQ(a.dtype(), DType::int32);
      // The values are widened before they are read as int64, after the element type itself has
      // been checked.
      EXPECT_EQ(a.astype(DType::int64).to_vector<int64_t>(), axes);
    };
  };
  const Ints nhwc = {0, 2, 3, 1};
  // Each of the four branches that renumber Slice axes has one case. The numbers match the int64
  // cases above: [1] becomes [3], [1,2] becomes [2,3], [2,3] becomes [1,2], and [1] becomes [0]
  // beside a sibling [8,256].
  const std::vector<RuleCase> cases = {
      swaps("a Reshape moved past the Slice", two({1, 8, 1, 16}, reshape({8, 16}), slice32({2}, {10}, {1})),
            axes32("b", {3})),
      swaps("a Transpose moved past the Slice", two({1, 3, 8, 8}, transpose(nhwc), slice32({2, 4}, {6, 8}, {1, 2})),
            axes32("b", {2, 3})),
      swaps("the Slice moved past a Transpose", slice_beside(nhwc, nhwc, {2, 3}, nullptr, DType::int32),
            axes32("a", {1, 2})),
      swaps("the Slice moved past a Reshape",
            slice_reshape({.x = {1, 8, 16, 16},
                           .starts = {0},
                           .ends = {4},
                           .axes = {1},
                           .target = {4, 256},
                           .sides = {{8, 256}},
                           .index = DType::int32}),
            axes32("a", {0})),
  };
  run_rule_cases(cases, two_op_rules());
}

// x [1, 4, 1, 3] -> Sigmoid -> t0 -> softmax a -> t1 -> Transpose b -> t2 -> uxMatMul(t2, k) -> y,
// and x [1, 3, 1, 4] -> Sigmoid -> t0 -> uxMatMul(t0, k) -> t1 -> Mul a -> t2 -> Transpose b -> y.
onnx::ModelProto next_to_matmul(const PairOp& a, Ints perm, bool softmax, int64_t opset = 13) {
  // Both inputs are chosen so that the layouts fit the constant `k`: under the perm [0,3,2,1] the
  // softmax input [1,4,1,3] turns into [1,3,1,4], which is the shape the other form starts with.
  Chain c(Dims{softmax ? Ints{1, 4, 1, 3} : Ints{1, 3, 1, 4}}, kF, opset);
  c.constant("k", f32({1, 3, 1, 5}));
  c.op("Sigmoid").named("pre");
  // The uxMatMul stands in front of the pair for the Mul and behind it for the softmax, and the
  // rule asks for it on just that side.
  if (!softmax) c.op("uxMatMul", {data_in, tensor("k")}).named("mm");
  c.op(a.op, a.inputs, a.attrs).named("a");
  c.op("Transpose", {}, {attr("perm", perm)}).named("b");
  if (softmax) c.op("uxMatMul", {data_in, tensor("k")}).named("mm");
  return c.build();
}

TEST(SwapTwoOp, NextToMatMul) {
  // This runs before any of the graphs below is made, since they hold uxMatMul nodes.
  install_op_extension_hooks();
  // The perm exchanges axes 1 and 3 and is its own inverse, so an axis maps the same way in both
  // directions: 1 to 3 and 3 to 1.
  const Ints swap13 = {0, 3, 2, 1};
  const auto moved = [](std::optional<int64_t> axis) {
    return [=](const IRGraph& ir) {
      const onnx::NodeProto& a = *(*nodes_named(ir, {"a"}))[0];
      const onnx::NodeProto& b = *(*nodes_named(ir, {"b"}))[0];
      // exchanged() does not fit here, as its tensor names assume the pair stands between t0 and
      // y. The link between the two nodes is checked instead: "a" must read what "b" writes.
      EXPECT_EQ(a.input(0), b.output(0));
      if (axis) {
        EXPECT_EQ(ir.get_attr_int(a, "axis"), *axis);
      }
    };
  };
  const auto sm = [](const char* op, int64_t axis) { return PairOp{.op = op, .attrs = {attr("axis", axis)}}; };
  const PairOp mul = with_const("Mul", f32({}, 2));
  // Axis -1 of a 4-D tensor is axis 3, but the rule accepts only the written values 1 and 3.
  // Before opset 13 an ONNX Softmax flattens its input into two dimensions at the axis, so
  // renumbering the axis would not give the same result. A constant of one element may have any
  // rank, [1,1,1,1] included, because the Transpose has nothing to rearrange in it; the vector of
  // 5 does not qualify.
  const std::vector<RuleCase> cases = {
      swaps("Softmax axis 1 becomes 3", next_to_matmul(sm("Softmax", 1), swap13, true), moved(3)),
      swaps("uxSoftmaxV13 axis 3 becomes 1", next_to_matmul(sm("uxSoftmaxV13", 3), swap13, true), moved(1)),
      stays("Softmax axis -1", next_to_matmul(sm("Softmax", -1), swap13, true), "two_op_softmax_transpose",
            "the Softmax 'a' works along axis -1, neither 1 nor 3"),
      stays("Softmax at opset 11", next_to_matmul(sm("Softmax", 1), swap13, true, 11), "two_op_softmax_transpose",
            "the Softmax 'a' is of opset 11, before 13"),
      swaps("a scalar Mul after a uxMatMul", next_to_matmul(mul, swap13, false), moved(std::nullopt)),
      swaps("a [1,1,1,1] Mul", next_to_matmul(with_const("Mul", f32({1, 1, 1, 1}, 2)), swap13, false),
            moved(std::nullopt)),
      stays("another perm", next_to_matmul(mul, {0, 1, 2, 3}, false), "two_op_mul_transpose",
            "the Transpose 'b' has the perm [0, 1, 2, 3], not [0, 3, 2, 1]"),
      stays("a Mul by a vector", next_to_matmul(with_const("Mul", f32({5})), swap13, false), "two_op_mul_transpose",
            "the constant 'c' of the Mul 'a' has 5 elements, not one"),
  };
  run_rule_cases(cases, two_op_rules());
  // The softmax's Transpose read by a second node, and a Mul after no uxMatMul.
  Chain two_readers(Dims{Ints{1, 4, 1, 3}});
  // The output of the Transpose gets a Relu as a second reader besides the uxMatMul. The exchange
  // would change what that reader sees, so the rule wants the uxMatMul alone.
  two_readers.constant("k", f32({1, 3, 1, 5}))
      .op("Sigmoid")
      .named("pre")
      .op("Softmax", {}, {attr("axis", int64_t{1})})
      .named("a");
  two_readers.op("Transpose", {}, {attr("perm", swap13)})
      .named("b")
      .side("Relu")
      .op("uxMatMul", {data_in, tensor("k")});
  expect_rule_declines(two_readers.build(), two_op, {"a", "b"}, {.reason = "one uxMatMul"});
  // Here a Sigmoid and not a uxMatMul makes the input of the Mul; the Mul and the perm are those
  // of a case that moves.
  expect_rule_declines(two({1, 3, 1, 4}, mul, transpose(swap13)), two_op, {"a", "b"},
                       {.reason = "the Mul 'a' does not follow a uxMatMul whose output only it reads"});
}

TEST(SwapTwoOp, ReshapeAndDtypeCast) {
  install_op_extension_hooks();
  const auto conv = [](const char* from, const char* to) {
    return PairOp{.op = "uxDtypeCast", .attrs = {attr("i_dtype", from), attr("o_dtype", to)}};
  };
  // Any name not listed falls through to float32. The "INT8" models at the end of this test rely
  // on nothing here, since two() gives them its default float type.
  const auto elem = [](std::string_view name) {
    return name == "int8" ? kI8 : name == "int16" ? kI16 : name == "float16" ? kH : kF;
  };
  // The default target keeps the 24 elements of [1,2,3,4] and is 4-D, as the rule demands. "Neg"
  // takes the place of the Sigmoid because the input may be of an integer type.
  const auto reshape_then = [&](const char* from, const char* to, Ints target = {1, 6, 4, 1}) {
    return two({1, 2, 3, 4}, reshape(target), conv(from, to), elem(from), elem(to), "Neg");
  };
  const auto then_reshape = [&](const char* from, const char* to, Ints target) {
    return two({1, 2, 3, 4}, conv(from, to), reshape(target), elem(from), elem(to), "Neg");
  };
  // The direction hangs on the conversion. Float to integer, or float32 to float16, moves above
  // the Reshape, and integer to float moves below it. A given conversion thus moves in one of the
  // two orders only, and the two rows do not undo each other. In both directions a 2-D target,
  // [1,24] or [2,12], is declined even though the input is 4-D.
  const std::vector<RuleCase> cases = {
      swaps("float32 to int8 moves above the Reshape", reshape_then("float32", "int8"),
            exchanged(std::nullopt, "shape", {1, 6, 4, 1})),
      swaps("float32 to float16 moves above", reshape_then("float32", "float16"), exchanged()),
      stays("int8 to float32 stays below", reshape_then("int8", "float32"), "two_op_reshape_uxdtypecast",
            "the uxDtypeCast 'b' converts int8 to float32: an integer to float conversion moves only below"),
      stays("int16 to float16 stays below", reshape_then("int16", "float16"), "two_op_reshape_uxdtypecast",
            "the uxDtypeCast 'b' converts int16 to float16"),
      stays("a Reshape to 2-D", reshape_then("float32", "int16", {1, 24}), "two_op_reshape_uxdtypecast", "4-D"),
      swaps("int16 to float32 moves below the Reshape", then_reshape("int16", "float32", {1, 6, 4, 1}), exchanged()),
      stays("int8 to float16 before a Reshape to 2-D", then_reshape("int8", "float16", {2, 12}),
            "two_op_uxdtypecast_reshape", "4-D"),
      stays("float32 to int8 before a Reshape", then_reshape("float32", "int8", {1, 6, 4, 1}),
            "two_op_uxdtypecast_reshape", "only an integer to float"),
  };
  run_rule_cases(cases, two_op_rules());
  // Names are exact: "INT8" is no integer source, so the Reshape pair moves and the
  // conversion pair stays.
  Call up = call_on(two({1, 2, 3, 4}, reshape({1, 6, 4, 1}), conv("INT8", "float32")));
  // With the source spelled "INT8" the guard against integer to float conversions does not apply,
  // so this pair moves where "int8" stayed.
  EXPECT_TRUE(rules::_p_swap_two_op(*up.ir, up.nodes).fired());
  Call down = call_on(two({1, 2, 3, 4}, conv("INT8", "float32"), reshape({1, 6, 4, 1})));
  // The same spelling in the other order fails the test that lets only integer to float
  // conversions move down.
  EXPECT_FALSE(rules::_p_swap_two_op(*down.ir, down.nodes).fired());
}

TEST(SwapTwoOp, ReshapeBeforeAddFloat16) {
  // The extents come out as in the float32 case, [8,1] to [8,1,1]. What this case adds is the
  // type: exchanged() compares the middle's with that of t0, which is float16 here.
  run_rule_cases(
      std::vector<RuleCase>{swaps("Add [8,1] on float16",
                                  as_float16(two({1, 8, 1, 16}, reshape({8, 16}), with_const("Add", f32({8, 1})))),
                                  exchanged(Shape{1, 8, 1, 16}, "c", {8, 1, 1}))},
      two_op_rules());
}

// The constant is first given the rank of the perm by leading unit axes and then laid out by the
// inverse perm, so that extent k lands on axis perm[k] of t0.
TEST(SwapTwoOp, TransposeBeforeConstantMulAdd) {
  const Ints nhwc = {0, 2, 3, 1};
  // With the perm [0,2,3,1], [3] is padded to [1,1,1,3] and its last extent goes to axis 1:
  // [1,3,1,1]. [4,1,3] becomes [1,4,1,3], then 4 goes to axis 2 and 3 to axis 1: [1,3,4,1]. For
  // perm [1,0], [4] becomes [1,4] and then [4,1]. A scalar ends as [1,1,1,1], while behind a
  // Reshape it is left alone. In the widening case t0 has one channel and the constant three, so
  // the new middle is not of t0's shape and the case expects no particular record.
  const std::vector<RuleCase> cases = {
      swaps("Mul [3] becomes per channel", two({1, 3, 4, 5}, transpose(nhwc), with_const("Mul", f32({3}))),
            exchanged(Shape{1, 3, 4, 5}, "c", {1, 3, 1, 1})),
      swaps("Add [4,1,3] padded then laid out", two({1, 3, 4, 5}, transpose(nhwc), with_const("Add", f32({4, 1, 3}))),
            exchanged(Shape{1, 3, 4, 5}, "c", {1, 3, 4, 1})),
      swaps("Mul of the same rank", two({1, 3, 4, 5}, transpose({0, 3, 1, 2}), with_const("Mul", f32({1, 5, 1, 1}))),
            exchanged(Shape{1, 3, 4, 5}, "c", {1, 1, 1, 5})),
      swaps("perm [1,0] with a [4] constant", two({4, 5}, transpose({1, 0}), with_const("Add", f32({4}))),
            exchanged(Shape{4, 5}, "c", {4, 1})),
      swaps("a scalar gains the Transpose's rank", two({1, 3, 4, 5}, transpose(nhwc), with_const("Mul", f32({}))),
            exchanged(Shape{1, 3, 4, 5}, "c", {1, 1, 1, 1})),
      swaps("a constant that widens the output: no middle record",
            two({1, 1, 4, 5}, transpose(nhwc), with_const("Mul", f32({1, 1, 1, 3}))),
            exchanged(std::nullopt, "c", {1, 3, 1, 1})),
      stays("Add of a computed operand",
            two({1, 3, 4, 5}, transpose(nhwc), {.op = "Add", .inputs = {data_in, data_in}}), "two_op_transpose_add",
            "the second operand of the Add 'b' is computed"),
      stays("a constant of more dimensions than perm",
            two({4, 5}, transpose({1, 0}), with_const("Mul", f32({1, 1, 5, 4}))), "two_op_transpose_mul",
            "the constant 'c' has 4 axes, more than the 2 of the perm [1, 0]"),
  };
  run_rule_cases(cases, two_op_rules());
}

// A constant that another node reads too keeps its value there: the moved copy reads a new one.
TEST(SwapTwoOp, SharedConstantIsNotRewrittenInPlace) {
  // The constant [3] suits both readers, the Mul on the channels-last tensor and the Add on `z`.
  // Only the Mul is moved, and for it the constant has to become [1,3,1,1]. Written back under the
  // same name, that would broadcast against the wrong axis of `z`.
  ModelBuilder b;
  b.input("x", Ints{1, 3, 4, 5})
      .input("z", Ints{1, 4, 5, 3})
      .init("c", f32({3}))
      .node("Sigmoid", {"x"}, {"t0"}, "pre")
      .node("Transpose", {"t0"}, {"t1"}, "a", {attr("perm", Ints{0, 2, 3, 1})})
      .node("Mul", {"t1", "c"}, {"y"}, "b")
      .node("Add", {"z", "c"}, {"y2"}, "other")
      .output("y")
      .output("y2");
  run_rule_cases(std::vector<RuleCase>{swaps("shared Mul constant", b.build(),
                                             [](const IRGraph& ir) {
                                               // The old constant must still be there with its old
                                               // extents, for the Add.
                                               EXPECT_EQ(known_dims(ir, "c"), (Shape{3}));
                                               const onnx::NodeProto& mul = *(*nodes_named(ir, {"b"}))[0];
                                               // The name of the new constant is left open; it must
                                               // merely differ from "c" and have the new extents.
                                               EXPECT_NE(mul.input(1), "c");
                                               EXPECT_EQ(known_dims(ir, mul.input(1)), (Shape{1, 3, 1, 1}));
                                             })},
                 two_op_rules());
}

TEST(SwapTwoOp, CastWithLayoutOps) {
  // A Cast moves up past a layout operation only when it casts to float32, and down past one only
  // when it casts to float16 here; the opposite targets are declined. Beside a Reshape the rank
  // counts too, and it is that of the tensor the moved Cast would work on: [1,3,4,4] to [1,48]
  // passes when the Cast goes above, while for a Cast going below the same Reshape is declined and
  // [1,48] to [1,3,4,4] passes. The middle's record is checked only where the type does not
  // change.
  const std::vector<RuleCase> cases = {
      swaps("Transpose then Cast to float32", two({1, 3, 4, 5}, transpose({0, 2, 3, 1}), cast_to(kF), kH), exchanged()),
      swaps("float32 Transpose then Cast to float32: the middle recorded",
            two({1, 3, 4, 5}, transpose({0, 2, 3, 1}), cast_to(kF)), exchanged(Shape{1, 3, 4, 5})),
      stays("Transpose then Cast to float16", two({1, 3, 4, 5}, transpose({0, 2, 3, 1}), cast_to(kH), kF, kH),
            "two_op_transpose_cast", "only a Cast to float32"),
      swaps("Expand then Cast to float32", two({1, 3, 1, 5}, expand({1, 3, 4, 5}), cast_to(kF), kH), exchanged()),
      swaps("Reshape [1,3,4,4] to [1,48] then Cast", two({1, 3, 4, 4}, reshape({1, 48}), cast_to(kF), kH),
            exchanged(std::nullopt, "shape", {1, 48})),
      stays("Reshape from 2-D then Cast", two({3, 16}, reshape({3, 4, 4}), cast_to(kF), kH), "two_op_reshape_cast",
            "3 or fewer axes"),
      swaps("Cast to float16 then Transpose", two({1, 3, 4, 5}, cast_to(kH), transpose({0, 2, 3, 1}), kF, kH),
            exchanged()),
      swaps("Cast to float16 then Reshape to 4-D", two({1, 48}, cast_to(kH), reshape({1, 3, 4, 4}), kF, kH),
            exchanged()),
      stays("Cast to float16 then Reshape to 2-D", two({1, 3, 4, 4}, cast_to(kH), reshape({1, 48}), kF, kH),
            "two_op_cast_reshape", "3 or fewer axes"),
      swaps("Cast to float16 then Expand", two({1, 3, 1, 5}, cast_to(kH), expand({1, 3, 4, 5}), kF, kH), exchanged()),
      stays("Cast to float32 then Transpose", two({1, 3, 4, 5}, cast_to(kF), transpose({0, 2, 3, 1}), kH),
            "two_op_cast_transpose", "does not move towards the outputs"),
  };
  run_rule_cases(cases, two_op_rules());
}

TEST(SwapTwoOp, PairsNoRowNames) {
  const Ints nhwc = {0, 2, 3, 1};
  // Scalar bounds have no axes, so the Clip works on each element alone and needs no change when
  // it moves above the Transpose.
  const PairOp clip = {.op = "Clip", .inputs = {cst("lo", f32({}, 0)), cst("hi", f32({}, 1))}};
  // An element-wise operation takes over the shape of t0 and the Reshape keeps its target: for
  // [2,6] to [3,4] the middle becomes [2,6] and "shape" stays [3,4]. Transpose then Relu and Relu
  // then Transpose both move, so with both rows active the pair would turn round and round;
  // swaps() runs one row alone for that reason. Two element-wise operations have no exchange
  // defined here and are declined like a Conv.
  const std::vector<RuleCase> cases = {
      swaps("Transpose then Relu", two({1, 3, 4, 5}, transpose(nhwc), {.op = "Relu"}), exchanged(Shape{1, 3, 4, 5})),
      swaps("Transpose then Clip with scalar bounds", two({1, 3, 4, 5}, transpose(nhwc), clip),
            exchanged(Shape{1, 3, 4, 5})),
      swaps("Reshape [2,6] to [3,4] then Relu", two({2, 6}, reshape({3, 4}), {.op = "Relu"}),
            exchanged(Shape{2, 6}, "shape", {3, 4})),
      swaps("Relu then Transpose", two({1, 3, 4, 5}, {.op = "Relu"}, transpose(nhwc)), exchanged()),
      stays("Reshape then Conv",
            two({1, 4, 2, 2}, reshape({1, 2, 4, 2}), {.op = "Conv", .inputs = {cst("w", f32({2, 2, 1, 1}))}}),
            "two_op_reshape_conv", "not known to commute"),
      stays("Transpose then Softmax", two({1, 3, 4, 5}, transpose(nhwc), {.op = "Softmax"}), "two_op_transpose_softmax",
            "not known to commute"),
      stays("two element-wise ops", two({1, 3, 4, 5}, {.op = "Sigmoid"}, {.op = "Exp"}), "two_op_sigmoid_exp",
            "not known to commute"),
  };
  run_rule_cases(cases, two_op_rules());
}

// ---- the frame, called directly --------------------------------------------------------

TEST(SwapTwoOp, FrameGuards) {
  const Ints nhwc = {0, 2, 3, 1};
  ModelBuilder second_input;
  // The Add has the constant at input 0 and the middle at input 1. Addition is commutative, but
  // the exchange rewires the first input, so the frame asks for the middle there.
  second_input.input("x", Ints{1, 3, 4, 5})
      .init("c", f32({1, 4, 5, 3}))
      .node("Sigmoid", {"x"}, {"t0"}, "pre")
      .node("Transpose", {"t0"}, {"t1"}, "a", {attr("perm", nhwc)})
      .node("Add", {"c", "t1"}, {"y"}, "b")
      .output("y");
  Chain no_producer(Dims{Ints{1, 3, 4, 5}});
  // No node precedes the Transpose, so its input is the graph input itself.
  no_producer.op("Transpose", {}, {attr("perm", nhwc)}).named("a").op("Relu").named("b");
  ModelBuilder computed_shape;
  // The middle's shape is recorded through value_info, so the pair does not fail earlier for want
  // of known shapes. The decline must come from the Reshape, whose target is the output of a node.
  computed_shape.input("x", Ints{1, 3, 4, 5})
      .input("z", Ints{1, 12, 5})
      .node("Sigmoid", {"x"}, {"t0"}, "pre")
      .node("Shape", {"z"}, {"s"}, "shape")
      .node("Reshape", {"t0", "s"}, {"t1"}, "a")
      .node("Relu", {"t1"}, {"y"}, "b")
      .value_info("t1", Ints{1, 12, 5})
      .output("y");
  struct Row {
    const char* name;
    onnx::ModelProto model;
    const char* reason;
  };
  // Each row violates one guard, and the reason tells which one answered. The symbolic extent "H"
  // leaves t0 without a fully known shape.
  const Row rows[] = {
      {"the second reads the middle at input 1 only", second_input.build(), "at its first input"},
      {"a graph input feeds the pair", no_producer.build(), "no producer"},
      {"unknown shapes", two({1, 3, "H", 5}, transpose(nhwc), {.op = "Relu"}), "no known shape"},
      {"5-D input, 4-D middle", two({1, 2, 3, 4, 5}, reshape({2, 3, 4, 5}), {.op = "Relu"}),
       "onto [1, 2, 3, 4, 5], a rank above 4"},
      {"a Reshape from 3-D to 4-D", two({2, 3, 4}, reshape({1, 2, 3, 4}), {.op = "Relu"}), "leave its 4-D"},
      {"a computed shape for the Reshape moved second", computed_shape.build(),
       "the shape of the Reshape 'a' is computed"},
  };
  for (const Row& r : rows) {
    // All rows share the same check, so the trace is what tells a reader which row failed.
    SCOPED_TRACE(r.name);
    expect_rule_declines(r.model, two_op, {"a", "b"}, {.reason = r.reason});
  }
  // A 4-D input and a 5-D middle pass the rank rules (the Relu then moves).
  Call pass = call_on(two({1, 2, 3, 4}, reshape({1, 1, 2, 3, 4}), {.op = "Relu"}));
  // This is the opposite of the 5-D row: the high rank lies in the middle, which vanishes with the
  // exchange, while the Relu moves onto a 4-D tensor.
  EXPECT_TRUE(rules::_p_swap_two_op(*pass.ir, pass.nodes).fired());
}

TEST(SwapTwoOp, ReshapeMarkedToMoveUpStays) {
  Call rs = call_on(two({1, 3, 4, 5}, reshape({1, 12, 5}), {.op = "Relu"}));
  // The mark is set on the graph by node name after the graph is built, and the rule reads it from
  // there. Without the mark this pair would be an ordinary Reshape and Relu.
  rs.ir->node_swap_up = {"a"};
  const RuleResult r = rules::_p_swap_two_op(*rs.ir, rs.nodes);
  EXPECT_FALSE(r.fired());
  EXPECT_NE(r.reason().find("marked"), std::string::npos) << r.reason();
  // A Transpose so marked is not held by the frame.
  Call tp = call_on(two({1, 3, 4, 5}, transpose({0, 2, 3, 1}), {.op = "Relu"}));
  // The same mark on a Transpose shows that the guard looks at the operation as well as the name.
  tp.ir->node_swap_up = {"a"};
  EXPECT_TRUE(rules::_p_swap_two_op(*tp.ir, tp.nodes).fired());
}

// Conv -> Transpose -> Relu: the compiler fuses the Conv with the Relu the exchange would
// bring next to it. Only a quantised build below level 3 keeps the pair; the two-argument
// entry runs with an empty table of its own.
TEST(SwapTwoOp, DeviceFusionAndTheEntry) {
  ModelBuilder b;
  b.input("x", Ints{1, 4, 3, 5})
      .init("w", iota({4, 4, 1, 1}))
      .node("Conv", {"x", "w"}, {"t0"}, "pre")
      .node("Transpose", {"t0"}, {"t1"}, "a", {attr("perm", Ints{0, 2, 3, 1})})
      .node("Relu", {"t1"}, {"y"}, "b")
      .output("y");
  const onnx::ModelProto m = b.build();
  QuantTab tab;
  // The record's content is left at its defaults. One entry is enough to make the table non-empty,
  // in contrast to the row that passes an empty one.
  tab.insert_or_assign("t0", QuantRecord{});
  IRGraphOptions level2;
  level2.settings.opt_level = 2;
  struct Row {
    const char* name;
    int64_t level;
    bool with_table;
    bool fires;
  };
  // The three rows change one condition at a time: level 3 fires even with a table, level 2 fires
  // without one, and only both conditions together hold the pair back.
  const Row rows[] = {
      {"level 3 with a table", 3, true, true},
      {"level 2 without a table", 2, false, true},
      {"level 2 with a table", 2, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IRGraphOptions options;
    options.settings.opt_level = r.level;
    Call c = call_on(m, options);
    // Each row gets a table of its own. The context holds it by reference, so entries written by
    // the rule in one row cannot show up in the next.
    QuantTab given = r.with_table ? tab : QuantTab{};
    const RuleResult res = rules::_p_swap_two_op(*c.ir, c.nodes, rule_context(*c.ir, given));
    EXPECT_EQ(res.fired(), r.fires) << res.reason();
    if (!r.fires) {
      EXPECT_NE(res.reason().find("compiler fuses"), std::string::npos) << res.reason();
    }
  }
  // Two arguments: the body's own empty table, so the level-2 pair moves.
  Call c = call_on(m, level2);
  // The level alone would permit the refusal, as the last row shows, so firing here proves that
  // this entry sees no table records.
  EXPECT_TRUE(rules::_p_swap_two_op(*c.ir, c.nodes).fired());
}

// The new middle's name: "_new", then a digit past the names the graph already bears.
TEST(SwapTwoOp, MiddleNames) {
  // The middle is called "m", so the first candidate is "m_new". The parameters place that name on
  // the pair's input, on its output or on a tensor elsewhere in the graph.
  const auto model = [](const std::string& inp, const std::string& outp, bool side) {
    ModelBuilder b;
    b.input("x", Ints{1, 3, 4, 5})
        .node("Sigmoid", {"x"}, {inp}, "pre")
        .node("Transpose", {inp}, {"m"}, "a", {attr("perm", Ints{0, 2, 3, 1})})
        .node("Relu", {"m"}, {outp}, "b")
        .output(outp);
    // The Exp is no part of the pair; it only occupies the name, which must then be avoided
    // although the rule does not touch that node.
    if (side) b.node("Exp", {"x"}, {"m_new"}, "side").output("m_new");
    return b.build();
  };
  struct Row {
    const char* name;
    onnx::ModelProto model;
    const char* mid_new;
  };
  // The search counts up until a name is free: with "m_new" and "m_new1" both taken it arrives at
  // "m_new2". A clash would leave two nodes writing one tensor, which ONNX forbids.
  const Row rows[] = {
      {"plain", model("t0", "y", false), "m_new"},
      {"the input is m_new", model("m_new", "y", false), "m_new1"},
      {"input m_new, output m_new1", model("m_new", "m_new1", false), "m_new2"},
      {"another tensor is m_new", model("t0", "y", true), "m_new1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Call c = call_on(r.model);
    const RuleResult res = rules::_p_swap_two_op(*c.ir, c.nodes);
    // The patch is read directly below, so the test has to stop here if the rule declined.
    ASSERT_TRUE(res.fired()) << res.reason();
    const auto& added = res.patch().added();
    // The size is asserted because both entries are indexed afterwards. The order counts too: the
    // node that writes the new middle must precede the one that reads it, as ONNX wants its nodes
    // sorted.
    ASSERT_EQ(added.size(), 2u);
    // The copies keep the names crosswise: the Relu, named b, comes first.
    EXPECT_EQ(added[0].name(), "b");
    EXPECT_EQ(added[0].op_type(), "Relu");
    EXPECT_EQ(added[0].output(0), r.mid_new);
    EXPECT_EQ(added[1].name(), "a");
    // Both ends must use the same new name, or the Transpose would read a tensor nothing makes.
    EXPECT_EQ(added[1].input(0), r.mid_new);
  }
}

}  // namespace
}  // namespace vexa

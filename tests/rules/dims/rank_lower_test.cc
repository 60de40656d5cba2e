// The dims module's rank lowering: a 5-D node losing a size-1 dimension (every op family
// with its constants, the declines and the errors), and the merging rules of Transpose,
// element-wise ops, BatchNormalization, MatMul, Expand and the axis ops above rank 4.
#include "../../common/error_of.h"
#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rules/dims/dims_rules.h"

namespace vexa {
namespace {

using namespace test;

// Tolerance for rewrites that only regroup dimensions: the elements keep their row-major order and
// the operator does the same arithmetic, so results before and after must match exactly. Cases
// that need slack carry their own 1e-6, which exact() respects.
constexpr double kExact = 0.0;

// The elements are int64, the type ONNX requires for axes, pads, sizes and index tuples. Without a
// shape the result is one-dimensional, as long as the list.
Array ints(const Ints& v) { return Array::from_vector(v); }
// The product of the shape has to equal the number of values given, for example 10 values for the
// two 5-coordinate tuples of shape [1, 2, 5].
Array ints(const Ints& v, Shape s) { return Array::from_vector(v, std::move(s)); }
// The seed is fixed, so two calls with the same shape and no seed give the same data. Where one
// node reads several constants of one kind, pass different seeds, or operands swapped by a rewrite
// would go unnoticed.
Array rnd(Shape s, uint32_t seed = 3) { return random_array(std::move(s), seed); }
// Written as doubles for convenience, then cast, because the models here work in float32: Resize
// takes roi and scales as float tensors, and BatchNormalization its variance.
Array doubles(const std::vector<double>& v) { return Array::from_vector(v).astype(DType::float32); }

// x [dims] -> op(x, ...) -> y, node "n"; further outputs go unread.
onnx::ModelProto single(const std::string& op, Dims x, std::vector<In> in = {},
                        std::vector<onnx::AttributeProto> attrs = {}, Elem elem = kF, int n_outputs = 1,
                        std::optional<Elem> out_elem = std::nullopt) {
  // Opset 13 decides how parameters are passed: ReduceSum and Split take axes and sizes as inputs,
  // while ReduceMean, ReduceMax, ReduceMin and ReduceL2 still take axes as an attribute. The cases
  // below follow that split.
  Chain c(std::move(x), elem, 13);
  // The name "n" is what node_n() searches for and what the expected decline messages quote, so a
  // rewrite must keep it on the lowered node.
  c.op(op, std::move(in), std::move(attrs), n_outputs).named("n");
  // The output is declared with the input's element type unless told otherwise. Operators that
  // change the type, such as Cast and the comparisons, have to pass out_elem or the declared
  // output would contradict the node.
  return c.build("y", std::nullopt, out_elem.value_or(elem));
}
// A comparison of x [1, 3, 4, 5, 6] with a constant [6] (or x itself): a bool output.
onnx::ModelProto compare(const std::string& op, bool with_itself = false) {
  // Comparing x with itself makes Equal true everywhere, whereas random floats would hardly ever
  // equal a random constant. The bool output type is passed explicitly because single() would
  // otherwise declare a float output.
  return single(op, {1, 3, 4, 5, 6},
                with_itself ? std::vector<In>{data_in, data_in} : std::vector<In>{cst("b", rnd({6}))}, {}, kF, 1,
                kBool);
}

// Gives the first node named "n", or null when a rewrite removed or renamed it. The pointer refers
// into the graph's own node list, so use it only while that graph lives and its nodes stay
// unchanged.
const onnx::NodeProto* node_n(const IRGraph& ir) {
  for (const auto& n : ir.node())
    if (n.name() == "n") return &n;
  return nullptr;
}

// The node "n" kept, every tensor it reads or writes of rank 4 or less (constants included);
// then `more`.
std::function<void(const IRGraph&)> lowered(std::function<void(const IRGraph&, const onnx::NodeProto&)> more = {}) {
  // The callback is captured by value because the returned function is stored in a RuleCase and
  // runs long after the expression that built it has ended.
  return [more](const IRGraph& ir) {
    const onnx::NodeProto* n = node_n(ir);
    // A failed ASSERT returns from this lambda at once, which keeps the loops below from
    // dereferencing a null node. It compiles only because the lambda returns void.
    ASSERT_NE(n, nullptr) << "the node 'n' is gone";
    // In ONNX an empty input name marks an omitted optional input, for example the roi of a Resize
    // by scales. It has no shape to look up and is skipped.
    for (const std::string& t : n->input()) {
      if (!t.empty()) {
        // An input whose shape is unknown falls back to an empty list, counts as rank 0 and
        // passes. A case that depends on a particular shape has to compare it in its own callback.
        EXPECT_LE(ir.get_shape(t).value_or(DimList{}).size(), 4u) << "input " << t;
      }
    }
    // An output without a recorded shape is skipped, which matters for optional outputs that
    // nothing reads.
    for (const std::string& t : n->output()) {
      if (!t.empty() && ir.get_shape(t)) {
        EXPECT_LE(ir.get_shape(t)->size(), 4u) << "output " << t;
      }
    }
    // Runs after the rank checks, even when some of them failed, because EXPECT only records a
    // failure. The callback receives a node that is known to exist.
    if (more) more(ir, *n);
  };
}

// Fills in zero tolerances for the cases expected to fire and hands the list back, so a table can
// be wrapped in place. Only atol is tested: a case that sets atol keeps both of its values, while
// one that set rtol alone would have it overwritten. Declining cases are left as they are.
std::vector<RuleCase> exact(std::vector<RuleCase> cases) {
  for (RuleCase& c : cases)
    if (c.fires && !c.atol) c.atol = c.rtol = kExact;
  return cases;
}

// ---- the list functions -----------------------------------------------------------------

TEST(RankLower, ListFunctions) {
  using rules::_new_axes;
  using rules::_new_pads;
  using rules::_new_shape;
  // Axes are first counted from the front of a 5-D shape, then shifted down past the removed one.
  // With axis_rm 1, {-1, 0} becomes {4, 0} and then {3, 0}. The order of the list is kept. The
  // removed axis itself is not rejected here: {4, 1} gives {3, 0}, so a rule has to decline such a
  // node before it calls this, as the axis_removed, reduce_removed and slice_cuts cases expect.
  const struct {
    Ints axes;
    int64_t axis_rm;
    Ints want;
  } axes[] = {{{2, 3}, 0, {1, 2}}, {{-1, 0}, 1, {3, 0}}, {{-5}, 1, {0}}, {{4, 1}, 1, {3, 0}}, {{}, 0, {}}};
  for (const auto& c : axes) EXPECT_EQ(_new_axes(c.axes, c.axis_rm, "n"), c.want);
  // Pads hold all the begins and then all the ends, so one dimension owns two entries half the
  // list apart. Removing dimension 0 of 5 takes out indices 0 and 5, and the begin and end of 1
  // move from dimension 2 to dimension 1.
  EXPECT_EQ(_new_pads(Ints{0, 0, 1, 0, 0, 0, 0, 1, 0, 0}, 0, "p"), (Ints{0, 1, 0, 0, 0, 1, 0, 0}));
  // All values differ, so the result shows which entries went: with axis_rm 1 these are index 1
  // (the 2) and index 1 + 5 = 6 (the 7).
  EXPECT_EQ(_new_pads(Ints{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, "p"), (Ints{1, 3, 4, 5, 6, 8, 9, 10}));
  // One entry per dimension, so a single index goes, and the list may have any length. It serves
  // sizes as well as scales.
  EXPECT_EQ(_new_shape(Ints{1, 3, 8}, 0, "s"), (Ints{3, 8}));
  // The same function on doubles, used for Resize scales: the 2 moves from index 3 to index 2, so
  // it still applies to the same dimension of the 4-D tensor.
  EXPECT_EQ(_new_shape(std::vector<double>{1, 1, 1, 2, 1}, 1, "s"), (std::vector<double>{1, 1, 2, 1}));
  // Two entries describe one dimension, a begin and an end, so only axis_rm 0 would be in range.
  // The message says 'pads' whatever the list is, and the last argument names the tensor, here a
  // roi laid out the same way.
  EXPECT_EQ(error_of([] { _new_pads(Ints{0, 0}, 1, "roi"); }), "The axis_rm = 1 is out of range of 'pads' in 'roi'!");
  // An empty list describes no dimension, so even axis 0 is out of range. A Resize with an empty
  // roi is a valid model, so the rule has to leave such a roi alone and not pass it through this
  // function.
  EXPECT_EQ(error_of([] { _new_pads(std::vector<double>{}, 0, "roi"); }),
            "The axis_rm = 0 is out of range of 'pads' in 'roi'!");
  EXPECT_EQ(error_of([] { _new_shape(Ints{4}, 1, "x"); }), "The axis_rm = 1 is out of range of 'shape' in 'x'!");
}

// ---- one size-1 dimension removed ----------------------------------------------------------

TEST(RankLower, SqueezeTo4dFamilies) {
  // Dimension 0 is the one removed, so the node works on [3, 4, 5, 6] and an axis a of the 5-D
  // node becomes a - 1.
  const Dims x5 = {1, 3, 4, 5, 6};
  ModelBuilder logic;  // And, Or, Xor, Not on bool data
  // Both operands are bool graph inputs, which the logical operators require.
  logic.input("a", Ints{1, 3, 4, 5, 6}, kBool).input("b", Ints{1, 3, 4, 5, 6}, kBool);
  // Four operators in one chain, so four different rows must fire in a single model. The nodes
  // carry their own names instead of "n", which is why the case has no lowered() check.
  logic.node("And", {"a", "b"}, {"t0"}, "and").node("Or", {"t0", "b"}, {"t1"}, "or");
  logic.node("Xor", {"t1", "a"}, {"t2"}, "xor").node("Not", {"t2"}, {"y"}, "not").output("y", std::nullopt, kBool);
  // Three operands with three roles: a bool condition and a float branch of rank 5, both reshaped,
  // and a constant [6] that broadcasts and must become [1, 1, 1, 6] to keep lining up with the
  // last dimension.
  ModelBuilder where;
  where.input("c", Ints{1, 3, 4, 5, 6}, kBool).input("a", Ints{1, 3, 4, 5, 6}).init("k", rnd({6}));
  where.node("Where", {"c", "a", "k"}, {"y"}, "n").output("y");
  // The inputs differ in the concatenated dimension, 2 against 3, so the output is [1, 5, 4, 5,
  // 6]. Without dimension 0 the join runs along axis 0 and gives [5, 4, 5, 6]. The three Reshapes
  // are one for each input and one for the output.
  ModelBuilder concat;
  concat.input("a", Ints{1, 2, 4, 5, 6}).input("b", Ints{1, 3, 4, 5, 6});
  concat.node("Concat", {"a", "b"}, {"y"}, "n", {attr("axis", int64_t{1})}).output("y");
  // The sizes 2 + 4 add up to the 6 of axis 2. One input and two read outputs give three Reshapes.
  ModelBuilder split;
  split.input("x", Ints{1, 4, 6, 8, 10}).init("s", ints({2, 4}));
  split.node("Split", {"x", "s"}, {"y", "z"}, "n", {attr("axis", int64_t{2})}).output("y").output("z");
  // The removed dimension is a batch dimension, so the matrix part, 4x5 times 5x6, stays in the
  // last two places.
  ModelBuilder matmul5;
  matmul5.input("a", Ints{1, 2, 3, 4, 5}).input("b", Ints{1, 2, 3, 5, 6});
  matmul5.node("MatMul", {"a", "b"}, {"y"}, "n").output("y");
  ModelBuilder axis1;  // [2, 1, 8, 16, 16]: the second dimension goes, C [8, 1, 16] is reshaped
  // Broadcasting aligns from the right, so c stands for [1, 1, 8, 1, 16]. Dropping dimension 1
  // there leaves [1, 8, 1, 16], which pairs with a as [2, 8, 16, 16]. Passing [8, 1, 16] on would
  // broadcast the same way, but at rank 3 instead of 4.
  axis1.input("a", Ints{2, 1, 8, 16, 16}).input("c", Ints{8, 1, 16});
  axis1.node("Add", {"a", "c"}, {"y"}, "n").output("y");
  ModelBuilder dtype_cast;
  dtype_cast.input("x", Ints{1, 3, 8, 16, 16});
  // The cast needs a node on both sides, because the rule declines one that reads a graph input or
  // writes a graph output, as the declines test shows.
  dtype_cast.node("Relu", {"x"}, {"a"}, "r0").node("uxDtypeCast", {"a"}, {"b"}, "n").node("Relu", {"b"}, {"y"}, "r1");
  dtype_cast.output("y");
  // An exponent of 2 is defined for negative bases too, while a fractional one would give NaN on
  // them and make the results impossible to compare.
  const auto twos = ints({2, 2, 2, 2, 2, 2}).astype(DType::float32);
  // The Reshape counts rest on one rule: a computed tensor costs a Reshape, a constant is reshaped
  // in place. Add with a constant [6] therefore has two, for x and y, and Add of two computed
  // operands has three. A tensor read twice by the node is reshaped once.
  const std::vector<RuleCase> cases = exact({
      {.name = "Add of [1, 3, 4, 5, 6] and a constant [6]: the constant as [1, 1, 1, 6]",
       .model = single("Add", x5, {cst("b", rnd({6}))}),
       .rows = {"squeeze_to_4d_add"},
       .op_counts = {{"Reshape", 2}},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The constant is looked up by its old name, so the new shape must be stored under "b"
         // itself. Ones are added in front, since broadcasting pairs dimensions from the right.
         EXPECT_EQ(ir.get_const("b")->shape(), (Shape{1, 1, 1, 6}));
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{3, 4, 5, 6}));
       })},
      {.name = "float16: the constant keeps its element type",
       .model = as_float16(single("Add", x5, {cst("b", rnd({6}))})),
       .rows = {"squeeze_to_4d_add"},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto&) {
         // Add needs both operands of one element type, so a constant rebuilt as float32 would
         // make the float16 model invalid.
         EXPECT_EQ(ir.get_const("b")->dtype(), DType::float16);
         EXPECT_EQ(ir.get_const("b")->shape(), (Shape{1, 1, 1, 6}));
       })},
      {.name = "Add [2, 1, 8, 16, 16]: the second dimension, a computed [8, 1, 16] as [1, 8, 1, 16]",
       .model = axis1.build(),
       .rows = {"squeeze_to_4d_add"},
       .op_counts = {{"Reshape", 3}},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The leading dimension is 2 and stays. The rule looks at the first two dimensions, finds
         // the 1 in second place and keeps the other four in order.
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{2, 8, 16, 16}));
         EXPECT_EQ(ir.get_shape(n.input(1)), (DimList{1, 8, 1, 16}));
       })},
      {.name = "Mul of x with itself: one Reshape",
       .model = single("Mul", x5, {data_in, data_in}),
       .rows = {"squeeze_to_4d_mul"},
       .op_counts = {{"Reshape", 2}},
       .check = lowered([](const IRGraph&, const onnx::NodeProto& n) { EXPECT_EQ(n.input(0), n.input(1)); })},
      {.name = "Sub",
       .model = single("Sub", x5, {cst("b", rnd({4, 1, 6}))}),
       .rows = {"squeeze_to_4d_sub"},
       .check = lowered()},
      {.name = "Div by a constant",
       .model = single("Div", x5, {cst("b", doubles({2, 4, 8, 1, 2, 4}))}),
       .rows = {"squeeze_to_4d_div"},
       .check = lowered()},
      {.name = "Max",
       .model = single("Max", x5, {cst("b", rnd({6}))}),
       .rows = {"squeeze_to_4d_max"},
       .check = lowered()},
      {.name = "Min",
       .model = single("Min", x5, {cst("b", rnd({6}))}),
       .rows = {"squeeze_to_4d_min"},
       .check = lowered()},
      {.name = "Pow", .model = single("Pow", x5, {cst("e", twos)}), .rows = {"squeeze_to_4d_pow"}, .check = lowered()},
      {.name = "Greater", .model = compare("Greater"), .rows = {"squeeze_to_4d_greater"}},
      {.name = "Less", .model = compare("Less"), .rows = {"squeeze_to_4d_less"}},
      {.name = "Equal", .model = compare("Equal", true), .rows = {"squeeze_to_4d_equal"}},
      {.name = "GreaterOrEqual", .model = compare("GreaterOrEqual"), .rows = {"squeeze_to_4d_greater_equal"}},
      {.name = "LessOrEqual", .model = compare("LessOrEqual"), .rows = {"squeeze_to_4d_less_equal"}},
      {.name = "And, Or, Xor and Not on bool data",
       .model = logic.build(),
       .rows = {"squeeze_to_4d_and", "squeeze_to_4d_or", "squeeze_to_4d_xor", "squeeze_to_4d_not"}},
      {.name = "Where with a constant branch",
       .model = where.build(),
       .rows = {"squeeze_to_4d_where"},
       .check = lowered()},
      {.name = "Cast to float16",
       .model = single("Cast", x5, {}, {attr("to", int64_t{10})}, kF, 1, Elem(DType::float16)),
       .rows = {"squeeze_to_4d_cast"},
       .check = lowered()},
      {.name = "Split on axis 2 into [2, 4]: the sizes unchanged, the axis 1",
       .model = split.build(),
       .rows = {"squeeze_to_4d_split"},
       .op_counts = {{"Reshape", 3}},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
         // Axis 2 lies behind the removed dimension 0 and so moves down to 1.
         EXPECT_EQ(ir.get_attr_int(n, "axis"), 1);
         // Split sizes are lengths along the axis, not positions of dimensions, so they hold for
         // either rank.
         EXPECT_EQ(ir.get_const("s")->to_vector<int64_t>(), (Ints{2, 4}));
       })},
      {.name = "Concat on axis 1 becomes axis 0",
       .model = concat.build(),
       .rows = {"squeeze_to_4d_concat"},
       .op_counts = {{"Reshape", 3}},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 0); })},
      {.name = "MatMul by a 3-D constant: the constant as [1, 3, 6, 7]",
       .model = single("MatMul", x5, {cst("w", rnd({4, 6, 7}))}),
       .rows = {"squeeze_to_4d_matmul"},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto&) {
         // x turns into [3, 4, 5, 6] with batch dimensions [3, 4]. The constant's single batch
         // dimension 4 needs a 1 in front to reach rank 4 and then broadcasts over the 3.
         EXPECT_EQ(ir.get_const("w")->shape(), (Shape{1, 4, 6, 7}));
       })},
      {.name = "MatMul of two 5-D tensors",
       .model = matmul5.build(),
       .rows = {"squeeze_to_4d_matmul"},
       .op_counts = {{"Reshape", 3}},
       .check = lowered()},
      {.name = "MatMul by a 4-D constant: left as it is",
       .model = single("MatMul", x5, {cst("w", rnd({1, 4, 6, 7}))}),
       .rows = {"squeeze_to_4d_matmul"},
       .op_counts = {{"Reshape", 2}},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto&) {
         // The constant already has rank 4, and its batch [1, 4] pairs with the batch [3, 4] of
         // the lowered x. Dropping its leading 1 as well would be a needless change.
         EXPECT_EQ(ir.get_const("w")->shape(), (Shape{1, 4, 6, 7}));
       })},
      {.name = "uxDtypeCast between two inner nodes",
       .model = dtype_cast.build(),
       .rows = {"squeeze_to_4d_dtypecast"},
       .check = lowered()},
      {.name = "Relu",
       .model = single("Relu", x5),
       .rows = {"squeeze_to_4d_relu"},
       .op_counts = {{"Reshape", 2}},
       .check = lowered()},
      {.name = "Clip with scalar bounds kept",
       .model = single("Clip", x5, {cst("lo", Array::scalar(-0.5f)), cst("hi", Array::scalar(0.5f))}),
       .rows = {"squeeze_to_4d_clip"},
       .check = lowered()},
      {.name = "LeakyRelu",
       .model = single("LeakyRelu", x5, {}, {attr("alpha", 0.2f)}),
       .rows = {"squeeze_to_4d_leakyrelu"}},
      {.name = "Elu", .model = single("Elu", x5), .rows = {"squeeze_to_4d_elu"}},
      {.name = "Sigmoid [1, 1, 8, 16, 16]: the first 1 goes",
       .model = single("Sigmoid", {1, 1, 8, 16, 16}),
       .rows = {"squeeze_to_4d_sigmoid"},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
         // Both leading dimensions qualify, but only one may go: the node must end at rank 4, not
         // 3.
         EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{1, 8, 16, 16}));
       })},
      {.name = "Softmax axis -1 written as 3",
       .model = single("Softmax", x5, {}, {attr("axis", int64_t{-1})}),
       .rows = {"squeeze_to_4d_softmax"},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 3); })},
      {.name = "uxSoftmaxV13 axis 2 as 1",
       .model = single("uxSoftmaxV13", x5, {}, {attr("axis", int64_t{2})}),
       .rows = {"squeeze_to_4d_uxsoftmaxv13"},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 1); })},
      {.name = "LogSoftmax axis 1 as 0",
       .model = single("LogSoftmax", x5, {}, {attr("axis", int64_t{1})}),
       .rows = {"squeeze_to_4d_logsoftmax"},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_int(n, "axis"), 0); })},
      {.name = "TopK with its default axis, the indices unread: one output Reshape",
       .model = single("TopK", x5, {cst("k", ints({2}))}, {}, kF, 2),
       .rows = {"squeeze_to_4d_topk"},
       .op_counts = {{"Reshape", 2}},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The node has no axis attribute and so means -1, the last dimension. The rule writes the
         // counted form, 4 - 1 = 3, so the attribute is now present.
         EXPECT_EQ(ir.get_attr_int(n, "axis"), 3);
         // An output nobody reads keeps its name and gets no Reshape. That leaves two in all, one
         // for x and one for the values.
         EXPECT_EQ(n.output(1), "t0_1");
       })},
      {.name = "ReduceMean keepdims 0 over [3, 4]: axes [2, 3], keepdims 1",
       .model = single("ReduceMean", {1, 3, 8, 16, 16}, {}, {attr("axes", Ints{3, 4}), attr("keepdims", int64_t{0})}),
       .rows = {"squeeze_to_4d_reducemean"},
       .op_counts = {{"Reshape", 2}},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
         // Both axes lie behind the removed dimension 0, so [3, 4] becomes [2, 3].
         EXPECT_EQ(ir.get_attr_ints(n, "axes"), (Ints{2, 3}));
         // The lowered node keeps the reduced dimensions and yields [3, 8, 1, 1]. The Reshape
         // behind it restores the model's own output [1, 3, 8], so dropping the reduced dimensions
         // is left to that Reshape.
         EXPECT_EQ(ir.get_attr_int(n, "keepdims"), 1);
       })},
      {.name = "ReduceMax",
       .model = single("ReduceMax", x5, {}, {attr("axes", Ints{-1})}),
       .rows = {"squeeze_to_4d_reducemax"},
       .check = lowered()},
      {.name = "ReduceMin",
       .model = single("ReduceMin", x5, {}, {attr("axes", Ints{2})}),
       .rows = {"squeeze_to_4d_reducemin"},
       .check = lowered()},
      {.name = "ReduceSum with its axes input",
       .model = single("ReduceSum", x5, {cst("ax", ints({2, 4}))}),
       .rows = {"squeeze_to_4d_reducesum"},
       .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
         // The constant is reached through the node's input rather than by the name "ax", because
         // the rule may have attached a new constant. Here [2, 4] becomes [1, 3].
         EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), (Ints{1, 3}));
       })},
      {.name = "ReduceL2",
       .model = single("ReduceL2", x5, {}, {attr("axes", Ints{1})}),
       .rows = {"squeeze_to_4d_reducel2"},
       .atol = 1e-6,
       .rtol = 1e-6},
  });
  run_rule_cases(cases, rules::dims_rules());
}

// The operators here keep their parameters in constants whose values depend on the rank: axes,
// pads, roi, scales, sizes and index tuples. Reshaping these is not enough, their contents must be
// edited.
TEST(RankLower, SqueezeTo4dConstants) {
  ModelBuilder scatter;  // 120 tuples of 5 coordinates, updates [1, 2, 3, 4, 5]
  {
    std::vector<int64_t> idx;
    // One tuple per element of x. The first coordinate is 0 throughout, the only index in a
    // dimension of size 1, so dropping it loses nothing. The last is rotated by two (d = 0 goes to
    // 2, d = 3 to 0), which makes the scatter move data, yet no tuple occurs twice, so the result
    // does not depend on the order of the updates.
    for (int64_t a = 0; a < 2; ++a)
      for (int64_t b = 0; b < 3; ++b)
        for (int64_t c = 0; c < 4; ++c)
          for (int64_t d = 0; d < 5; ++d) idx.insert(idx.end(), {0, a, b, c, (d + 2) % 5});
    // The updates have the shape of the indices without their last dimension, here [1, 2, 3, 4,
    // 5], because complete tuples address single elements.
    scatter.input("x", Ints{1, 2, 3, 4, 5}).input("u", Ints{1, 2, 3, 4, 5}).init("i", ints(idx, {1, 2, 3, 4, 5, 5}));
    scatter.node("ScatterND", {"x", "i", "u"}, {"y"}, "n").output("y");
  }
  ModelBuilder scatter_short;  // two tuples of 5: the updates [1, 2] become [2]
  // The tuples (0, 1, 2, 3, 4) and (0, 0, 1, 0, 2) lose their first coordinate and become (1, 2,
  // 3, 4) and (0, 1, 0, 2). The indices shrink from [1, 2, 5] to [2, 4], and the updates must
  // follow to [2] to keep one value for each tuple.
  scatter_short.input("x", Ints{1, 2, 3, 4, 5})
      .input("u", Ints{1, 2})
      .init("i", ints({0, 1, 2, 3, 4, 0, 0, 1, 0, 2}, {1, 2, 5}));
  scatter_short.node("ScatterND", {"x", "i", "u"}, {"y"}, "n").output("y");
  ModelBuilder shared;  // the Slice's axes also read by a second Slice: a new constant for this one
  // w has no 1 among its first two dimensions, so the second Slice stays 5-D and goes on needing
  // the axes [2, 4] after the first has been lowered.
  shared.input("x", Ints{1, 4, 6, 8, 10}).input("w", Ints{2, 5, 6, 8, 10});
  shared.init("st", ints({1, 2})).init("en", ints({4, 8})).init("ax", ints({2, 4}));
  shared.node("Slice", {"x", "st", "en", "ax"}, {"y"}, "n").node("Slice", {"w", "st", "en", "ax"}, {"z"}, "other");
  shared.output("y").output("z");
  ModelBuilder resize;
  // The roi lists five starts and then five ends, the same layout as pads, so removing dimension 0
  // takes out indices 0 and 5.
  resize.input("x", Ints{1, 3, 8, 16, 16}).init("roi", doubles({0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  // Only dimension 3 is scaled, from 16 to 32. The removed dimension has scale 1 and is unaffected
  // by the resize.
  resize.init("sc", doubles({1, 1, 1, 2, 1}));
  resize.node("Resize", {"x", "roi", "sc"}, {"y"}, "n", {attr("mode", "nearest")}).output("y");
  const std::vector<RuleCase> cases =
      exact({
          {.name = "Slice axes [2, 4] as [1, 3], starts and ends kept",
           .model = single("Slice", {1, 4, 6, 8, 10},
                           {cst("st", ints({1, 2})), cst("en", ints({4, 8})), cst("ax", ints({2, 4}))}),
           .rows = {"squeeze_to_4d_slice"},
           .op_counts = {{"Reshape", 2}},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // The slices run over dimensions 2 and 4 of the 5-D input, which are 1 and 3 of the
             // 4-D one.
             EXPECT_EQ(ir.get_const(n.input(3))->to_vector<int64_t>(), (Ints{1, 3}));
             // Starts and ends are matched to the axes by their place in the list and count
             // elements, so they do not depend on the rank.
             EXPECT_EQ(ir.get_const("st")->to_vector<int64_t>(), (Ints{1, 2}));
           })},
          {.name = "Slice axes read by another node: a new constant, the other keeps [2, 4]",
           .model = shared.build(),
           .rows = {"squeeze_to_4d_slice"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // A constant with another reader must not be edited in place, so this Slice has to
             // point to a new one. The next two checks look at both sides: the old constant
             // unchanged, the new one lowered.
             EXPECT_NE(n.input(3), "ax");
             EXPECT_EQ(ir.get_const("ax")->to_vector<int64_t>(), (Ints{2, 4}));
             EXPECT_EQ(ir.get_const(n.input(3))->to_vector<int64_t>(), (Ints{1, 3}));
           })},
          {.name = "Pad pads without the removed dimension's pair",
           .model = single("Pad", {1, 3, 4, 5, 6},
                           {cst("p", ints({0, 0, 1, 0, 0, 0, 0, 1, 0, 0})), cst("v", Array::scalar(0.5f))}),
           .rows = {"squeeze_to_4d_pad"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // Indices 0 and 5 go, the begin and the end of the removed dimension. Eight values
             // remain for four dimensions.
             EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), (Ints{0, 1, 0, 0, 0, 1, 0, 0}));
             // The fill value is a scalar and independent of the rank, so the operand stays as it
             // was.
             EXPECT_EQ(n.input(2), "v");
           })},
          {.name = "Resize roi and scales without dimension 0, in their element type",
           .model = resize.build(),
           .rows = {"squeeze_to_4d_resize"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // One start and one end are removed, leaving four zeros and then four ones. Cutting
             // two neighbouring entries instead would mix up the halves.
             EXPECT_EQ(ir.get_const(n.input(1))->to_vector<double>(), (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
             // Reading the values as double hides the stored type, so the type is checked
             // separately. Resize does not accept double scales.
             EXPECT_EQ(ir.get_const(n.input(2))->dtype(), DType::float32);
             EXPECT_EQ(ir.get_const(n.input(2))->to_vector<double>(), (std::vector<double>{1, 1, 2, 1}));
           })},
          // The usual scales-only export: no roi (absent or empty), which means the default.
          {.name = "Resize without roi, by scales",
           .model = single("Resize", {1, 3, 4, 8, 8}, {In{.name = ""}, cst("sc", doubles({1, 1, 1, 2, 1}))},
                           {attr("mode", "nearest")}),
           .rows = {"squeeze_to_4d_resize"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // The empty name has to stay in its place. Inputs are positional, and without it the
             // scales would move to input 1 and be read as the roi.
             EXPECT_EQ(n.input(1), "");
             EXPECT_EQ(ir.get_const(n.input(2))->to_vector<double>(), (std::vector<double>{1, 1, 2, 1}));
           })},
          {.name = "Resize of an empty roi, by scales, linear",
           .model = single("Resize", {1, 3, 4, 8, 8},
                           {cst("roi", Array(DType::float32, {0})), cst("sc", doubles({1, 1, 1, 2, 1}))},
                           {attr("mode", "linear")}),
           .rows = {"squeeze_to_4d_resize"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // The empty roi passes through unchanged, with no entry to remove.
             EXPECT_EQ(ir.get_const(n.input(1))->size(), 0);
             EXPECT_EQ(ir.get_const(n.input(2))->to_vector<double>(), (std::vector<double>{1, 1, 2, 1}));
           })},
          {.name = "Resize by sizes, the scales absent",
           .model = single(
               "Resize", {1, 3, 4, 8, 8},
               {cst("roi", doubles({0, 0, 0, 0, 0, 1, 1, 1, 1, 1})), In{.name = ""}, cst("sz", ints({1, 3, 4, 16, 8}))},
               {attr("mode", "nearest")}),
           .rows = {"squeeze_to_4d_resize"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // The omitted scales keep their empty slot, so the sizes remain input 3.
             EXPECT_EQ(n.input(2), "");
             // Sizes hold one absolute extent per dimension, so the entry of dimension 0 is cut:
             // [1, 3, 4, 16, 8] becomes [3, 4, 16, 8].
             EXPECT_EQ(ir.get_const(n.input(3))->to_vector<int64_t>(), (Ints{3, 4, 16, 8}));
           })},
          {.name = "Resize of opset 10: its input 1 is the scales",
           .model =
               [] {
                 // Opset 10 defines Resize with the inputs X and scales only. The rule has to
                 // choose the input by the form of the node: treating input 1 as a roi would
                 // remove two entries instead of one.
                 ModelBuilder b(10);
                 b.input("x", Ints{1, 3, 4, 8, 8}).init("sc", doubles({1, 1, 1, 2, 1}));
                 b.node("Resize", {"x", "sc"}, {"y"}, "n", {attr("mode", "nearest")}).output("y");
                 return b.build();
               }(),
           .rows = {"squeeze_to_4d_resize"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             EXPECT_EQ(ir.get_const(n.input(1))->to_vector<double>(), (std::vector<double>{1, 1, 2, 1}));
           })},
          {.name = "ScatterND indices [1, 2, 3, 4, 5, 5] as [2, 3, 4, 5, 4], the updates reshaped",
           .model = scatter.build(),
           .rows = {"squeeze_to_4d_scatternd"},
           .op_counts = {{"Reshape", 3}},
           .check =
               [](const IRGraph& ir) {  // the index tuples keep their batch rank
                 // lowered() does not fit here, because it limits inputs to rank 4 and these
                 // indices stay at rank 5.
                 const onnx::NodeProto& n = *node_n(ir);
                 // Two dimensions shrink at once: the leading batch dimension of 1 goes, and the
                 // tuple length falls from 5 to 4 since x now has four dimensions.
                 EXPECT_EQ(ir.get_const(n.input(1))->shape(), (Shape{2, 3, 4, 5, 4}));
                 EXPECT_EQ(ir.get_shape(n.input(0)), (DimList{2, 3, 4, 5}));
               }},
          {.name = "ScatterND of two tuples: the updates follow the tuples",
           .model = scatter_short.build(),
           .rows = {"squeeze_to_4d_scatternd"},
           .check = lowered([](const IRGraph& ir, const onnx::NodeProto& n) {
             // Both the batch dimension of 1 and the first coordinate are gone, leaving two tuples
             // of four.
             EXPECT_EQ(ir.get_const(n.input(1))->shape(), (Shape{2, 4}));
             EXPECT_EQ(ir.get_shape(n.input(2)), (DimList{2}));
           })},
      });
  run_rule_cases(cases, rules::dims_rules());
}

TEST(RankLower, SqueezeTo4dDeclines) {
  ModelBuilder computed_indices;
  // The indices are a graph input, so their values are unknown when the rule runs and no
  // coordinate can be cut out of them.
  computed_indices.input("x", Ints{1, 2, 3, 4, 5}).input("i", Ints{1, 1, 5}, kI64).input("u", Ints{1, 1});
  computed_indices.node("ScatterND", {"x", "i", "u"}, {"y"}, "n").output("y");
  ModelBuilder short_tuples;  // the second dimension goes, the tuples hold one coordinate
  // The removed dimension would be 1, but the tuples address dimension 0 alone, so they have no
  // coordinate to drop. The removed dimension sits in the updates' slice part instead: [2, 1] from
  // the indices, then [1, 3, 4, 5] from x.
  short_tuples.input("x", Ints{2, 1, 3, 4, 5}).input("u", Ints{2, 1, 1, 3, 4, 5}).init("i", ints({0, 1}, {2, 1, 1}));
  short_tuples.node("ScatterND", {"x", "i", "u"}, {"y"}, "n").output("y");
  ModelBuilder computed_axes;
  computed_axes.input("x", Ints{1, 4, 6, 8, 10}).input("ax", Ints{1}, kI64).init("st", ints({1})).init("en", ints({3}));
  // The output shape is written out because it cannot be inferred while the axes are unknown. The
  // 2 is the length of the range from 1 to 3.
  computed_axes.node("Slice", {"x", "st", "en", "ax"}, {"y"}, "n").output("y", Ints{1, 4, 2, 8, 10});
  ModelBuilder scatter_one;  // data [1, 2, 3, 4, 5], one tuple (0): the whole data
  scatter_one.input("x", Ints{1, 2, 3, 4, 5}).input("u", Ints{2, 3, 4, 5}).init("i", ints({0}, {1}));
  scatter_one.node("ScatterND", {"x", "i", "u"}, {"y"}, "n").output("y");
  ModelBuilder scatter_one_one;
  // The same lone coordinate 0 as in the model before, with a batch dimension: the updates are [1]
  // followed by [2, 3, 4, 5]. Dropping the coordinate would leave tuples of length zero.
  scatter_one_one.input("x", Ints{1, 2, 3, 4, 5}).input("u", Ints{1, 2, 3, 4, 5}).init("i", ints({0}, {1, 1}));
  scatter_one_one.node("ScatterND", {"x", "i", "u"}, {"y"}, "n").output("y");
  ModelBuilder computed_pads;
  computed_pads.input("x", Ints{1, 3, 4, 5, 6}).init("p0", ints({0, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
  // Passing the initializer through an Identity makes "p" the output of a node, so the rule sees
  // computed pads even though the values are fixed.
  computed_pads.node("Identity", {"p0"}, {"p"}, "pid").node("Pad", {"x", "p"}, {"y"}, "n");
  // Dimension 2 grows from 4 to 1 + 4 + 1 = 6. The shape is given because the pads are not a
  // constant input.
  computed_pads.output("y", Ints{1, 3, 6, 5, 6});
  ModelBuilder computed_scales;
  computed_scales.input("x", Ints{1, 3, 4, 8, 8}).init("sc0", doubles({1, 1, 1, 2, 1}));
  // Again the Identity hides a constant, this time the scales. Dimension 3 becomes 8 * 2 = 16 in
  // the declared output.
  computed_scales.node("Identity", {"sc0"}, {"sc"}, "scid");
  computed_scales.node("Resize", {"x", "", "sc"}, {"y"}, "n", {attr("mode", "nearest")});
  computed_scales.output("y", Ints{1, 3, 4, 16, 8});
  ModelBuilder matmul2;
  matmul2.input("x", Ints{1, 2, 3, 4, 5}).init("w", rnd({5, 6})).node("MatMul", {"x", "w"}, {"y"}, "n").output("y");
  ModelBuilder const_split;  // no computed input: no dimension to tell
  // The input x has a single element and exists only to give the graph a computed input. It
  // reaches the Adds behind the Split, not the Split itself.
  const_split.input("x", Ints{1}).init("c", rnd({1, 4, 6, 8, 10})).init("s", ints({2, 4}));
  const_split.node("Split", {"c", "s"}, {"a", "b"}, "n", {attr("axis", int64_t{2})});
  const_split.node("Add", {"a", "x"}, {"y"}, "add").node("Add", {"b", "x"}, {"z"}, "add2").output("y").output("z");
  ModelBuilder cast_of_input;
  cast_of_input.input("x", Ints{1, 3, 8, 16, 16});
  cast_of_input.node("uxDtypeCast", {"x"}, {"b"}, "n").node("Relu", {"b"}, {"y"}, "r").output("y");
  // ONNX records a SAME ConvTranspose of stride 3 and kernel 1 over 4 as 10 long; the
  // operator gives 12: no Reshape of the record can be written.
  ModelBuilder same_deconv;
  same_deconv.input("x", Ints{1, 2, 4, 4, 4}).init("w", rnd({2, 3, 1, 1, 1})).init("c", rnd({1, 3, 1, 1, 1}));
  // For the 4 elements of each spatial dimension, an unpadded transpose convolution gives (4 - 1)
  // * 3 + 1 = 10, and SAME padding is meant to give 4 * 3 = 12. The Add that follows would need
  // one of the two in its Reshape.
  same_deconv.node("ConvTranspose", {"x", "w"}, {"d"}, "deconv",
                   {attr("auto_pad", std::string("SAME_UPPER")), attr("strides", Ints{3, 3, 3})});
  same_deconv.node("Add", {"d", "c"}, {"y"}, "n").output("y");
  // Each case names the condition that stops the rule, which separates declines that look alike. A
  // Pad must leave the removed dimension alone on both sides: 0 and -1 turn 2 into 1, so only the
  // output has the 1, and 1 and -1 keep the size but shift the contents. A start of 2 and an end
  // of -8 on extent 10 meet at 2, which makes that Slice empty. Nothing fires here, so the table
  // is not wrapped in exact().
  const RuleCase cases[] = {
      {.name = "Add of a SAME ConvTranspose recorded of other sizes",
       .model = same_deconv.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_add"},
       .declines = "recorded-size"},
      // Found by the rule fuzzer: a Pad or Resize can make the dimension 1 in its output only,
      // or pad a dimension of size 1 and cut it again.
      {.name = "Pad cutting dimension 0 from 2 to 1",
       .model = single("Pad", {2, 3, 4, 5, 6}, {cst("p", ints({0, 0, 0, 0, 0, -1, 0, 0, 0, 0}))}),
       .fires = false,
       .rows = {"squeeze_to_4d_pad"},
       .declines = "pads_removed"},
      {.name = "Pad of 1 before and -1 after the unit dimension 0",
       .model = single("Pad", {1, 3, 4, 5, 6}, {cst("p", ints({1, 0, 0, 0, 0, -1, 0, 0, 0, 0}))}),
       .fires = false,
       .rows = {"squeeze_to_4d_pad"},
       .declines = "pads_removed"},
      {.name = "Resize by sizes of dimension 0 from 4 to 1",
       .model = single("Resize", {4, 3, 4, 8, 8}, {In{.name = ""}, In{.name = ""}, cst("sz", ints({1, 3, 4, 16, 8}))},
                       {attr("mode", "nearest")}),
       .fires = false,
       .rows = {"squeeze_to_4d_resize"},
       .declines = "input_unit"},
      {.name = "TopK of k 0: a Reshape to [1, 3, 4, 5, 0] keeps an extent",
       .model = single("TopK", {1, 3, 4, 5, 6}, {cst("k", ints({0}))}, {}, kF, 2),
       .fires = false,
       .rows = {"squeeze_to_4d_topk"},
       .declines = "empty"},
      {.name = "[2, 3, 1, 16, 16]: the 1 not among the first two",
       .model = single("Sigmoid", {2, 3, 1, 16, 16}),
       .fires = false,
       .rows = {"squeeze_to_4d_sigmoid"},
       .reason = "no 1 among its first two",
       .declines = "no_unit"},
      {.name = "rank 6",
       .model = single("Relu", {1, 2, 3, 4, 5, 6}),
       .fires = false,
       .rows = {"squeeze_to_4d_relu"},
       .reason = "rank 6",
       .declines = "rank"},
      {.name = "Softmax over the dimension to remove",
       .model = single("Softmax", {1, 3, 8, 16, 16}, {}, {attr("axis", int64_t{-5})}),
       .fires = false,
       .rows = {"squeeze_to_4d_softmax"},
       .reason = "of 'n' is the dimension 0 to remove",
       .declines = "axis_removed"},
      {.name = "ReduceMean over axis 0",
       .model = single("ReduceMean", {1, 4, 6, 8, 10}, {}, {attr("axes", Ints{0})}),
       .fires = false,
       .rows = {"squeeze_to_4d_reducemean"},
       .reason = "among them the dimension 0 to remove",
       .declines = "reduce_removed"},
      {.name = "Slice of axis -5",
       .model = single("Slice", {1, 4, 6, 8, 10}, {cst("st", ints({0})), cst("en", ints({1})), cst("ax", ints({-5}))}),
       .fires = false,
       .rows = {"squeeze_to_4d_slice"},
       .reason = "cuts the dimension",
       .declines = "slice_cuts"},
      {.name = "Slice without axes",
       .model = single("Slice", {1, 4, 6, 8, 10}, {cst("st", ints({0})), cst("en", ints({1}))}),
       .fires = false,
       .rows = {"squeeze_to_4d_slice"},
       .reason = "no axes input",
       .declines = "slice_axes_absent"},
      {.name = "Slice to an empty output: a Reshape to [1, 4, 6, 8, 0] keeps an extent",
       .model = single("Slice", {1, 4, 6, 8, 10}, {cst("st", ints({2})), cst("en", ints({-8})), cst("ax", ints({4}))}),
       .fires = false,
       .rows = {"squeeze_to_4d_slice"},
       .reason = "the output 'y' is empty ([1, 4, 6, 8, 0])",
       .declines = "empty"},
      {.name = "Resize changing dimension 4",
       .model = single("Resize", {1, 3, 4, 8, 8},
                       {cst("roi", Array(DType::float32, {0})), cst("sc", doubles({1, 1, 1, 2, 2}))},
                       {attr("mode", "nearest")}),
       .fires = false,
       .rows = {"squeeze_to_4d_resize"},
       .reason = "changes dimension 4",
       .declines = "resize_dim"},
      {.name = "uxDtypeCast between a graph input and a graph output",
       .model = single("uxDtypeCast", {1, 3, 8, 16, 16}),
       .fires = false,
       .rows = {"squeeze_to_4d_dtypecast"},
       .declines = "graph_output:n"},
      {.name = "uxDtypeCast at a graph input",
       .model = cast_of_input.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_dtypecast"},
       .declines = "dtypecast_input",
       .passes = std::vector<std::string>{"squeeze_to_4d_dtypecast"}},
      {.name = "ScatterND with computed indices",
       .model = computed_indices.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_scatternd"},
       .reason = "are computed, so their tuples cannot drop the dimension",
       .declines = "indices_computed"},
      {.name = "ScatterND tuples too short for the second dimension",
       .model = short_tuples.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_scatternd"},
       .reason = "too short",
       .declines = "tuples_short"},
      {.name = "Split of a constant",
       .model = const_split.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_split"},
       .reason = "no input of 'n' is computed",
       .declines = "all_const",
       .passes = std::vector<std::string>{"squeeze_to_4d_split"}},
      {.name = "Slice with computed axes: a tensor of another rank examined",
       .model = computed_axes.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_slice"},
       .reason = "'ax' is of rank 1",
       .declines = "rank"},
      // One tuple of one coordinate, the removed dimension's: no coordinate would be left.
      {.name = "ScatterND of indices [1]",
       .model = scatter_one.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_scatternd"},
       .reason = "no coordinate",
       .declines = "tuples_one"},
      {.name = "ScatterND of indices [1, 1]",
       .model = scatter_one_one.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_scatternd"},
       .reason = "no coordinate",
       .declines = "tuples_one"},
      // Valid models whose parameters the 4-D form cannot take: the node stays 5-D.
      {.name = "Pad of computed pads",
       .model = computed_pads.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_pad"},
       .reason = "the pads 'p' of 'n' are computed",
       .declines = "pads_computed"},
      {.name = "Resize of computed scales",
       .model = computed_scales.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_resize"},
       .reason = "the scales 'sc' of 'n' are computed",
       .declines = "resize_computed"},
      {.name = "ScatterND of indices [2, 5]: dimension 0 not 1",
       .model = single("ScatterND", {1, 2, 3, 4, 5},
                       {cst("i", ints({0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, {2, 5})), cst("u", rnd({2}))}),
       .fires = false,
       .rows = {"squeeze_to_4d_scatternd"},
       .reason = "the indices 'i' of shape [2, 5]",
       .declines = "indices_shape"},
      {.name = "MatMul by a 2-D constant (squeeze_nd_matmul lowers it)",
       .model = matmul2.build(),
       .fires = false,
       .rows = {"squeeze_to_4d_matmul"},
       .reason = "'w' is of rank 2",
       .declines = "matmul_rank",
       .passes = std::vector<std::string>{"squeeze_to_4d_matmul"}},
  };
  // The whole dims table runs by default, so a node that one row declines may still be lowered by
  // another. The cases that list .passes restrict the run to the row under test, for example the
  // MatMul by a 2-D constant, which squeeze_nd_matmul would take.
  run_rule_cases(cases, rules::dims_rules());
  // Dynamic shapes: only the leading dimension goes.
  ModelBuilder add;
  // These are the dimensions of the Add that SqueezeTo4dFamilies lowers by removing the second
  // one, so the dynamic shapes set below are what must make the difference.
  add.input("a", Ints{2, 1, 8, 16, 16})
      .input("b", Ints{2, 1, 8, 16, 16})
      .node("Add", {"a", "b"}, {"y"}, "n")
      .output("y");
  IRGraph ir(add.build());
  // The one recorded shape equals the static shape. Having dynamic shapes at all is enough to
  // restrict the rule to the leading dimension, which is 2 here and cannot go.
  ir.dynamic_shapes = DynamicShapes{{"a", ShapeSets{DimList{2, 1, 8, 16, 16}}}};
  QuantTab tab;
  // The rule is called directly on the node so that its result can be examined: whether it fired,
  // the reason in words and the short condition name.
  const RuleResult r = rules::_p_squeeze_to_4d(ir, *nodes_named(ir, {"n"}), rule_context(ir, tab));
  EXPECT_FALSE(r.fired());
  EXPECT_NE(r.reason().find("only the leading dimension"), std::string::npos) << r.reason();
  EXPECT_EQ(r.condition(), "dynamic");
}

// ---- dimensions merged ------------------------------------------------------------------------

TEST(RankLower, TransposeWithUnitDimensions) {
  // A graph needs a computed input, so x is added after the Transpose and the Transpose itself
  // reads only the constant.
  ModelBuilder constant;
  constant.input("x", Ints{1}).init("c", rnd({2, 1, 3, 1, 5}));
  constant.node("Transpose", {"c"}, {"t"}, "n", {attr("perm", Ints{4, 1, 0, 3, 2})});
  constant.node("Add", {"t", "x"}, {"y"}, "add").output("y");
  // Expected perm after units are dropped, in the order of the output, until rank 4 is reached.
  // For [2, 1, 3, 1, 5] by [4, 1, 0, 3, 2] the output is [5, 1, 2, 1, 3]. Its first 1 comes from
  // input axis 1, so perm becomes [4, 0, 3, 2], and renumbering the axes 0, 2, 3, 4 as 0 to 3
  // gives [3, 0, 2, 1]. The other 1 stays.
  const auto perm_is = [](Ints want) {
    return lowered(
        [want](const IRGraph& ir, const onnx::NodeProto& n) { EXPECT_EQ(ir.get_attr_ints(n, "perm"), want); });
  };
  const auto tp = [](Dims x, Ints perm) { return single("Transpose", std::move(x), {}, {attr("perm", perm)}); };
  // The number of units dropped is at most the rank minus 4. Rank 6 with three units loses two,
  // and a shape of five ones keeps four. When units run out early, as in [2, 3, 4, 5, 6, 1], the
  // rule stops at rank 5 and the axis grouping of squeeze_nd_transpose finishes the work, hence
  // two rows for that case.
  const std::vector<RuleCase> cases = exact({
      {.name = "[2, 1, 3, 1, 5] by [4, 1, 0, 3, 2]: one dimension goes",
       .model = tp({2, 1, 3, 1, 5}, {4, 1, 0, 3, 2}),
       .rows = {"squeeze_1_in_nd_transpose"},
       .op_counts = {{"Reshape", 2}, {"Transpose", 1}},
       .check = perm_is({3, 0, 2, 1})},
      {.name = "[1, 8, 1, 4, 1, 6]: two go",
       .model = tp({1, 8, 1, 4, 1, 6}, {0, 2, 4, 1, 3, 5}),
       .rows = {"squeeze_1_in_nd_transpose"},
       .check = perm_is({2, 0, 1, 3})},
      {.name = "[1, 1, 1, 1, 1] reversed",
       .model = tp({1, 1, 1, 1, 1}, {4, 3, 2, 1, 0}),
       .rows = {"squeeze_1_in_nd_transpose"},
       .check = perm_is({3, 2, 1, 0})},
      {.name = "[2, 3, 4, 5, 1] rotated: the identity stays",
       .model = tp({2, 3, 4, 5, 1}, {4, 0, 1, 2, 3}),
       .rows = {"squeeze_1_in_nd_transpose"},
       .check = perm_is({0, 1, 2, 3})},
      {.name = "no perm attribute: the reversed axes made explicit",
       .model = single("Transpose", {2, 1, 3, 4, 5}),
       .rows = {"squeeze_1_in_nd_transpose"},
       .check = perm_is({3, 2, 1, 0})},
      {.name = "a constant input reshaped in place",
       .model = constant.build(),
       .rows = {"squeeze_1_in_nd_transpose"},
       .op_counts = {{"Reshape", 1}},
       .passes = std::vector<std::string>{"squeeze_1_in_nd_transpose"}},
      {.name = "rank 6 with one unit dimension: rank 5, then merged",
       .model = tp({2, 3, 4, 5, 6, 1}, {5, 0, 1, 2, 3, 4}),
       .rows = {"squeeze_1_in_nd_transpose", "squeeze_nd_transpose"}},
  });
  run_rule_cases(cases, rules::dims_rules());
  // Called on the rule alone, since another row of the table might handle the node. The reason
  // quotes the output shape, the input [2, 3, 4, 5, 6] in the order of perm.
  expect_rule_declines(tp({2, 3, 4, 5, 6}, {0, 2, 4, 1, 3}), rules::_p_squeeze_1_in_nd, {"n"},
                       {.reason = "no output dimension of [2, 4, 6, 3, 5] has size 1", .declines = "no_unit"});
  expect_rule_declines(tp({1, 3, 4, 5}, {0, 2, 3, 1}), rules::_p_squeeze_1_in_nd, {"n"},
                       {.reason = "rank 4", .declines = "rank"});
}

TEST(RankLower, ElementwiseMergedByBroadcastRuns) {
  ModelBuilder both;
  // Aligned from the right, a is [1, 1, 4, 5, 6, 7] and b is [2, 3, 1, 1, 1, 1]. The first two
  // dimensions form one run and the last four another, and no merge may cross the border between
  // them.
  both.input("a", Ints{4, 5, 6, 7}).input("b", Ints{2, 3, 1, 1, 1, 1}).node("Add", {"a", "b"}, {"y"}, "n").output("y");
  ModelBuilder same;
  same.input("a", Ints{2, 3, 4, 5, 6, 7})
      .input("b", Ints{2, 3, 4, 5, 6, 7})
      .node("Mul", {"a", "b"}, {"y"}, "n")
      .output("y");
  ModelBuilder alternating;
  // b broadcasts in every second dimension, so each run is a single dimension long. No neighbours
  // can be merged, and six groups do not fit into four.
  alternating.input("a", Ints{2, 3, 4, 5, 6, 7}).input("b", Ints{2, 1, 4, 1, 6, 1});
  alternating.node("Add", {"a", "b"}, {"y"}, "n").output("y");
  const Dims x6 = {2, 3, 4, 5, 6, 7};
  // Neighbouring dimensions may merge only if each operand has them either all broadcast or all in
  // full. Merging starts at the back and stops at rank 4. With a constant [7], the 7 stands alone
  // and 4 * 5 * 6 = 120 merges, giving [2, 3, 120, 7]. With equal shapes the last three merge, 5 *
  // 6 * 7 = 210, giving [2, 3, 4, 210].
  const auto shapes_are = [](DimList a, DimList b) {
    return lowered([a, b](const IRGraph& ir, const onnx::NodeProto& n) {
      EXPECT_EQ(ir.get_shape(n.input(0)), a);
      EXPECT_EQ(ir.get_shape(n.input(1)), b);
    });
  };
  const std::vector<RuleCase> cases = exact({
      {.name = "a constant [7]: two kept, [120, 7]",
       .model = single("Add", x6, {cst("b", rnd({7}))}),
       .rows = {"squeeze_nd_add"},
       .op_counts = {{"Reshape", 2}},
       .check = shapes_are({2, 3, 120, 7}, {1, 1, 1, 7})},
      {.name = "float16 twin of the constant [7]",
       .model = as_float16(single("Add", x6, {cst("b", rnd({7}))})),
       .rows = {"squeeze_nd_add"},
       .check = lowered(
           [](const IRGraph& ir, const onnx::NodeProto&) { EXPECT_EQ(ir.get_const("b")->dtype(), DType::float16); })},
      {.name = "equal shapes: [2, 3, 4, 210]",
       .model = same.build(),
       .rows = {"squeeze_nd_mul"},
       .op_counts = {{"Reshape", 3}},
       .check = shapes_are({2, 3, 4, 210}, {2, 3, 4, 210})},
      {.name = "computed operands of different ranks",
       .model = both.build(),
       .rows = {"squeeze_nd_add"},
       .check = shapes_are({1, 1, 4, 210}, {2, 3, 1, 1})},
      {.name = "[1, 1, 1, 1, 6, 7]: [2, 3, 20, 42]",
       .model = single("Sub", x6, {cst("b", rnd({1, 1, 1, 1, 6, 7}))}),
       .rows = {"squeeze_nd_sub"},
       .check = shapes_are({2, 3, 20, 42}, {1, 1, 1, 42})},
      {.name = "7-D equal shapes: [2, 2, 2, 16]",
       .model = single("Mul", {2, 2, 2, 2, 2, 2, 2}, {data_in, data_in}),
       .rows = {"squeeze_nd_mul"},
       .check = shapes_are({2, 2, 2, 16}, {2, 2, 2, 16})},
      {.name = "a scalar constant",
       .model = single("Div", x6, {cst("s", Array::scalar(2.0f))}),
       .rows = {"squeeze_nd_div"},
       .check = shapes_are({2, 3, 4, 210}, {1, 1, 1, 1})},
      {.name = "the constant first",
       .model = single("Sub", x6, {cst("b", rnd({7})), data_in}),
       .rows = {"squeeze_nd_sub"},
       .check = shapes_are({1, 1, 1, 7}, {2, 3, 120, 7})},
      {.name = "an alternating pattern",
       .model = alternating.build(),
       .fires = false,
       .rows = {"squeeze_nd_add"},
       .reason = "four groups",
       .declines = "broadcast"},
  });
  run_rule_cases(cases, rules::dims_rules());
  // This rule does not take rank 5, although [2, 3, 4, 5, 6] with a constant [6] would satisfy the
  // broadcast condition. The rank is tested first and named as the reason.
  expect_rule_declines(single("Add", {2, 3, 4, 5, 6}, {cst("b", rnd({6}))}), rules::_p_squeeze_nd_elementwise_op, {"n"},
                       {.reason = "rank 5", .declines = "rank"});
}

TEST(RankLower, BatchNormalizationOnAView) {
  // Scale, bias and mean use different seeds, so a mix-up between them changes the result. The
  // variance is a fixed 0.5 because the operator takes its square root, and random data could be
  // negative.
  const auto bn = [](Dims x, int64_t c) {
    return single("BatchNormalization", std::move(x),
                  {cst("s", rnd({c}, 1)), cst("b", rnd({c}, 2)), cst("m", rnd({c}, 3)),
                   cst("v", doubles(std::vector<double>(c, 0.5)))});
  };
  // Batch and channel dimensions stay in place, and all the others merge behind a 1: [2, 8, 3, 4,
  // 5, 6] becomes [2, 8, 1, 360]. The statistics are per channel and not touched by this, so the
  // scale must still be one-dimensional with want[1] entries.
  const auto view_is = [](DimList want) {
    return lowered([want](const IRGraph& ir, const onnx::NodeProto& n) {
      EXPECT_EQ(ir.get_shape(n.input(0)), want);
      EXPECT_EQ(ir.get_const("s")->shape(), (Shape{want[1].value()}));
    });
  };
  const std::vector<RuleCase> cases = exact({
      {.name = "[2, 8, 3, 4, 5, 6] as [2, 8, 1, 360]",
       .model = bn({2, 8, 3, 4, 5, 6}, 8),
       .rows = {"squeeze_nd_bn"},
       .op_counts = {{"Reshape", 2}},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = view_is({2, 8, 1, 360})},
      {.name = "7-D",
       .model = bn({1, 16, 2, 2, 2, 2, 2}, 16),
       .rows = {"squeeze_nd_bn"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = view_is({1, 16, 1, 32})},
  });
  run_rule_cases(cases, rules::dims_rules());
  expect_rule_declines(bn({2, 8, 3, 4, 5}, 8), rules::_p_squeeze_nd_channelwise_op, {"n"},
                       {.reason = "rank 5", .declines = "rank"});
}

TEST(RankLower, MatMulOnMergedBatches) {
  // Both operands are graph inputs, so each needs its own Reshape and a case that fires counts
  // three with the output.
  const auto mm = [](Ints a, Ints b) {
    ModelBuilder m;
    m.input("a", a).input("b", b).node("MatMul", {"a", "b"}, {"y"}, "n").output("y");
    return m.build();
  };
  // Only batch dimensions merge, by the same runs as in element-wise ops, and two places are left
  // for them. Batches [2, 3, 4] and [4] give [6, 4] and [1, 4]. Batches [2, 3, 4] and [2, 1, 1]
  // give [2, 12] and [2, 1]. Against [1, 3, 1] the runs alternate between broadcast and full, so
  // three groups remain and the rule declines.
  const auto shapes_are = [](DimList a, DimList b) {
    return lowered([a, b](const IRGraph& ir, const onnx::NodeProto& n) {
      EXPECT_EQ(ir.get_shape(n.input(0)), a);
      EXPECT_EQ(ir.get_shape(n.input(1)), b);
    });
  };
  ModelBuilder both_const;
  // The second matrix uses another seed. Both operands are constants and are reshaped in place, so
  // only the output costs a Reshape.
  both_const.input("x", Ints{1}).init("a", rnd({2, 3, 4, 5, 6})).init("b", rnd({2, 3, 4, 6, 7}, 5));
  both_const.node("MatMul", {"a", "b"}, {"t"}, "n").node("Add", {"t", "x"}, {"y"}, "add").output("y");
  const std::vector<RuleCase> cases = exact({
      {.name = "a constant [4, 6, 7]: [6, 4, 5, 6] and [1, 4, 6, 7]",
       .model = single("MatMul", {2, 3, 4, 5, 6}, {cst("w", rnd({4, 6, 7}))}),
       .rows = {"squeeze_nd_matmul"},
       .op_counts = {{"Reshape", 2}},
       .check = shapes_are({6, 4, 5, 6}, {1, 4, 6, 7})},
      {.name = "float16 twin",
       .model = as_float16(single("MatMul", {2, 3, 4, 5, 6}, {cst("w", rnd({4, 6, 7}))})),
       .rows = {"squeeze_nd_matmul"},
       .check = lowered(
           [](const IRGraph& ir, const onnx::NodeProto&) { EXPECT_EQ(ir.get_const("w")->dtype(), DType::float16); })},
      {.name = "a 2-D constant",
       .model = single("MatMul", {2, 3, 4, 5, 6}, {cst("w", rnd({6, 7}))}),
       .rows = {"squeeze_nd_matmul"},
       .check = shapes_are({6, 4, 5, 6}, {1, 1, 6, 7})},
      {.name = "[2, 1, 1, 6, 7]: two matrix dimensions kept",
       .model = mm({2, 3, 4, 5, 6}, {2, 1, 1, 6, 7}),
       .rows = {"squeeze_nd_matmul"},
       .op_counts = {{"Reshape", 3}},
       .check = shapes_are({2, 12, 5, 6}, {2, 1, 6, 7})},
      {.name = "6-D",
       .model = mm({2, 3, 4, 5, 6, 7}, {2, 3, 4, 1, 7, 8}),
       .rows = {"squeeze_nd_matmul"},
       .check = shapes_are({24, 5, 6, 7}, {24, 1, 7, 8})},
      {.name = "both constant: only the output Reshape",
       .model = both_const.build(),
       .rows = {"squeeze_nd_matmul"},
       .op_counts = {{"Reshape", 1}}},
      {.name = "[1, 3, 1, 6, 7]: no merge",
       .model = mm({2, 3, 4, 5, 6}, {1, 3, 1, 6, 7}),
       .fires = false,
       .rows = {"squeeze_nd_matmul"},
       .reason = "do not merge",
       .declines = "batch"},
  });
  run_rule_cases(cases, rules::dims_rules());
  // A one-dimensional operand: the output has one dimension less, the positions would not pair.
  expect_rule_declines(mm({1, 2, 3, 4, 5, 6}, {6}), rules::_p_squeeze_nd_matmul, {"n"},
                       {.reason = "fewer than two", .declines = "vector"});
}

TEST(RankLower, ExpandOnMergedDimensions) {
  // The target shape is a constant named "s". It may be shorter than x, in which case ones are
  // assumed in front.
  const auto ex = [](Ints x, Ints shape) { return single("Expand", x, {cst("s", ints(shape))}); };
  // The input and the shape operand have to be merged by the same grouping, so both are checked.
  // Kept and expanded dimensions never share a group. For [1, 2, 1, 1, 8] to [3, 2, 4, 5, 8] only
  // dimensions 2 and 3 can merge, giving [1, 2, 1, 8] and [3, 2, 20, 8]. For the operand {1}
  // nothing expands, and the new operand is the merged shape [6, 4, 5, 6] itself.
  const auto shapes_are = [](DimList in, Ints shape) {
    return lowered([in, shape](const IRGraph& ir, const onnx::NodeProto& n) {
      EXPECT_EQ(ir.get_shape(n.input(0)), in);
      EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), shape);
    });
  };
  ModelBuilder shared;  // the shape operand, read by a Reshape too, keeps its value
  // z has 2 * 3 * 4 * 5 * 6 = 720 elements. The Reshape would also accept the merged [2, 12, 5,
  // 6], which has the same product, and silently change the rank of w, so the constant's value is
  // checked directly.
  shared.input("x", Ints{1, 3, 4, 5, 6}).input("z", Ints{720}).init("s", ints({2, 3, 4, 5, 6}));
  shared.node("Expand", {"x", "s"}, {"y"}, "n").node("Reshape", {"z", "s"}, {"w"}, "other").output("y").output("w");
  const std::vector<RuleCase> cases =
      exact(
          {
              {.name = "[1, 1, 1, 1, 8] to [2, 3, 4, 5, 8]",
               .model = ex({1, 1, 1, 1, 8}, {2, 3, 4, 5, 8}),
               .rows = {"squeeze_nd_expand"},
               .op_counts = {{"Reshape", 2}},
               .check = shapes_are({1, 1, 1, 8}, {6, 4, 5, 8})},
              {.name = "[1, 3, 4, 5, 6] to [2, 3, 4, 5, 6]",
               .model = ex({1, 3, 4, 5, 6}, {2, 3, 4, 5, 6}),
               .rows = {"squeeze_nd_expand"},
               .check = shapes_are({1, 12, 5, 6}, {2, 12, 5, 6})},
              {.name = "[1, 2, 1, 1, 8] to [3, 2, 4, 5, 8]",
               .model = ex({1, 2, 1, 1, 8}, {3, 2, 4, 5, 8}),
               .rows = {"squeeze_nd_expand"},
               .check = shapes_are({1, 2, 1, 8}, {3, 2, 20, 8})},
              {.name = "6-D, every dimension merged",
               .model = ex({1, 3, 1, 4, 4, 4}, {2, 3, 5, 4, 4, 4}),
               .rows = {"squeeze_nd_expand"},
               .check = shapes_are({1, 3, 1, 64}, {2, 3, 5, 64})},
              {.name = "a one-entry shape operand",
               .model = ex({2, 3, 4, 5, 6}, {1}),
               .rows = {"squeeze_nd_expand"},
               .check = shapes_are({6, 4, 5, 6}, {6, 4, 5, 6})},
              {.name = "a shape operand read by another Expand: a new constant",
               .model = shared.build(),
               .rows = {"squeeze_nd_expand"},
               .check =
                   [](const IRGraph& ir) {
                     // The original constant still holds the five entries the Reshape needs, which
                     // means the Expand was given a constant of its own.
                     EXPECT_EQ(ir.get_const("s")->to_vector<int64_t>(), (Ints{2, 3, 4, 5, 6}));
                   }},
              {.name = "[2, 1, 3, 1, 8] to [2, 4, 3, 5, 8]: no merge",
               .model = ex({2, 1, 3, 1, 8}, {2, 4, 3, 5, 8}),
               .fires = false,
               .rows = {"squeeze_nd_expand"},
               .reason = "do not merge",
               .declines = "no_merge"},
          });
  run_rule_cases(cases, rules::dims_rules());
  // Leading dimensions added: broadcasting pairs the shapes from the right.
  expect_rule_declines(ex({3, 1, 4, 5, 6}, {2, 3, 2, 4, 5, 6}), rules::_p_squeeze_nd_expand, {"n"},
                       {.reason = "adds leading", .declines = "leading"});
}

TEST(RankLower, TransposeByAxisGroups) {
  const auto tp = [](Dims x, Ints perm) { return single("Transpose", std::move(x), {}, {attr("perm", perm)}); };
  // Axes that follow each other in perm as they do in the input form a group and can merge. [0, 2,
  // 1, 3, 4, 5] has the groups 0, 2, 1 and 3 to 5, so the last becomes 5 * 6 * 7 = 210. With fewer
  // than four groups one is divided to reach rank 4: [1, 2, 3, 4, 0] has two, and axes 1 and 2
  // merge to 12 while 3 and 4 stay apart.
  const auto result_is = [](DimList in, Ints perm) {
    return lowered([in, perm](const IRGraph& ir, const onnx::NodeProto& n) {
      EXPECT_EQ(ir.get_shape(n.input(0)), in);
      EXPECT_EQ(ir.get_attr_ints(n, "perm"), perm);
    });
  };
  // Two different limits lead to a decline. In [0, 2, 4, 1, 3] no neighbours move together, so
  // nothing merges. In [1, 0, 2, 3, 5, 4] axes 2 and 3 do merge, but the groups 1, 0, 2 to 3, 5
  // and 4 are still five.
  const std::vector<RuleCase> cases = exact({
      {.name = "[0, 2, 1, 3, 4, 5]: four groups",
       .model = tp({2, 3, 4, 5, 6, 7}, {0, 2, 1, 3, 4, 5}),
       .rows = {"squeeze_nd_transpose"},
       .op_counts = {{"Reshape", 2}},
       .check = result_is({2, 3, 4, 210}, {0, 2, 1, 3})},
      {.name = "[0, 1, 2, 4, 3]: axis 2 kept apart",
       .model = tp({2, 3, 4, 5, 6}, {0, 1, 2, 4, 3}),
       .rows = {"squeeze_nd_transpose"},
       .check = result_is({6, 4, 5, 6}, {0, 1, 3, 2})},
      {.name = "[1, 2, 3, 4, 0]",
       .model = tp({2, 3, 4, 5, 6}, {1, 2, 3, 4, 0}),
       .rows = {"squeeze_nd_transpose"},
       .check = result_is({2, 12, 5, 6}, {1, 2, 3, 0})},
      {.name = "[2, 3, 0, 1, 4, 5]",
       .model = tp({2, 3, 4, 5, 6, 7}, {2, 3, 0, 1, 4, 5}),
       .rows = {"squeeze_nd_transpose"},
       .check = result_is({6, 20, 6, 7}, {1, 0, 2, 3})},
      {.name = "7-D [0, 1, 2, 3, 4, 6, 5]",
       .model = tp({2, 3, 4, 5, 6, 7, 2}, {0, 1, 2, 3, 4, 6, 5}),
       .rows = {"squeeze_nd_transpose"},
       .check = result_is({120, 6, 7, 2}, {0, 1, 3, 2})},
      {.name = "the identity",
       .model = tp({2, 3, 4, 5, 6}, {0, 1, 2, 3, 4}),
       .rows = {"squeeze_nd_transpose"},
       .check = result_is({6, 4, 5, 6}, {0, 1, 2, 3})},
      {.name = "no axis moves with its neighbour",
       .model = tp({2, 3, 4, 5, 6}, {0, 2, 4, 1, 3}),
       .fires = false,
       .rows = {"squeeze_nd_transpose"},
       .reason = "no two axes",
       .declines = "no_group"},
      {.name = "five groups",
       .model = tp({2, 3, 4, 5, 6, 7}, {1, 0, 2, 3, 5, 4}),
       .fires = false,
       .rows = {"squeeze_nd_transpose"},
       .reason = "5 axis groups",
       .declines = "groups"},
  });
  run_rule_cases(cases, rules::dims_rules());
}

TEST(RankLower, AxisOpsAroundTheAxis) {
  const auto view_is = [](DimList in, int64_t axis) {
    return lowered([in, axis](const IRGraph& ir, const onnx::NodeProto& n) {
      EXPECT_EQ(ir.get_shape(n.input(0)), in);
      // ReduceSum holds its axes in a constant input, while the other operators tested here have
      // an axis attribute, so the expected axis is read from a different place.
      if (n.op_type() == "ReduceSum")
        EXPECT_EQ(ir.get_const(n.input(1))->to_vector<int64_t>(), (Ints{axis}));
      else
        EXPECT_EQ(ir.get_attr_int(n, "axis"), axis);
    });
  };
  const auto softmax = [](Dims x, int64_t axis) {
    return single("uxSoftmaxV13", std::move(x), {}, {attr("axis", axis)});
  };
  // The axes are passed as given, including negative ones: -2 on rank 6 means axis 4.
  const auto rsum = [](Dims x, Ints axes, int64_t keepdims) {
    return single("ReduceSum", std::move(x), {cst("ax", ints(axes))}, {attr("keepdims", keepdims)});
  };
  ModelBuilder topk;  // both outputs read
  // The default axis is overridden to 2, which puts unmerged dimensions on both sides. The indices
  // output counts positions along that axis, so it stays valid only because the axis is never
  // merged with a neighbour.
  topk.input("x", Ints{2, 3, 4, 5, 6}).init("k", ints({3}));
  topk.node("TopK", {"x", "k"}, {"v", "i"}, "n", {attr("axis", int64_t{2})})
      .output("v")
      .output("i", std::nullopt, kI64);
  // The axis keeps a dimension of its own while those before and behind it merge. For axis 3 of
  // [2, 3, 4, 5, 6, 7] that is 3 * 4 = 12 in front and 6 * 7 = 42 behind, so [2, 12, 5, 42] with
  // axis 2. Units are dropped first: [2, 3, 1, 4, 5, 6, 7] with axis 5 becomes [2, 3, 4, 5, 6, 7]
  // with axis 4, then [2, 60, 6, 7] with axis 2. A unit that is the axis itself has to stay.
  const std::vector<RuleCase> cases = exact({
      {.name = "uxSoftmaxV13 over axis 3 of 6-D",
       .model = softmax({2, 3, 4, 5, 6, 7}, 3),
       .rows = {"squeeze_nd_uxsoftmaxv13"},
       .op_counts = {{"Reshape", 2}},
       .check = view_is({2, 12, 5, 42}, 2)},
      {.name = "over the last axis",
       .model = softmax({2, 3, 4, 5, 6}, 4),
       .rows = {"squeeze_nd_uxsoftmaxv13"},
       .check = view_is({2, 3, 20, 6}, 3)},
      {.name = "over axis 0",
       .model = softmax({2, 3, 4, 5, 6}, 0),
       .rows = {"squeeze_nd_uxsoftmaxv13"},
       .check = view_is({2, 3, 4, 30}, 0)},
      {.name = "unit dimensions from the back",
       .model = softmax({2, 1, 3, 1, 4, 1, 5}, 6),
       .rows = {"squeeze_nd_uxsoftmaxv13"},
       .check = view_is({2, 3, 4, 5}, 3)},
      {.name = "units dropped, then merged",
       .model = softmax({2, 3, 1, 4, 5, 6, 7}, 5),
       .rows = {"squeeze_nd_uxsoftmaxv13"},
       .check = view_is({2, 60, 6, 7}, 2)},
      {.name = "the axis's own unit dimension kept",
       .model = softmax({2, 3, 4, 5, 6, 1}, 5),
       .rows = {"squeeze_nd_uxsoftmaxv13"},
       .check = view_is({2, 3, 120, 1}, 3)},
      {.name = "ReduceSum over [1] keepdims 1",
       .model = rsum({2, 8, 4, 4, 2}, {1}, 1),
       .rows = {"squeeze_nd_reducesum"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = view_is({2, 8, 4, 8}, 1)},
      {.name = "ReduceSum keepdims 0",
       .model = rsum({2, 8, 4, 4, 2}, {3}, 0),
       .rows = {"squeeze_nd_reducesum"},
       .atol = 1e-6,
       .rtol = 1e-6,
       .check = view_is({2, 32, 4, 2}, 2)},
      {.name = "ReduceSum over a negative axis of extent 1",
       .model = rsum({2, 3, 4, 5, 1, 6}, {-2}, 1),
       .rows = {"squeeze_nd_reducesum"},
       .check = view_is({2, 60, 1, 6}, 2)},
      {.name = "TopK with its default axis -1",
       .model = single("TopK", {2, 3, 4, 5, 6}, {cst("k", ints({2}))}, {}, kF, 2),
       .rows = {"squeeze_nd_topk"},
       .op_counts = {{"Reshape", 2}},
       .check = view_is({2, 3, 20, 6}, 3)},
      {.name = "TopK of 3 over axis 2, both outputs read",
       .model = topk.build(),
       .rows = {"squeeze_nd_topk"},
       .op_counts = {{"Reshape", 3}},
       .check = view_is({2, 3, 4, 30}, 2)},
      // Found by the rule fuzzer: a 0 in a Reshape's shape copies the input's extent.
      {.name = "TopK of k 0",
       .model = single("TopK", {2, 3, 2, 5, 6}, {cst("k", ints({0}))}, {}, kF, 2),
       .fires = false,
       .rows = {"squeeze_nd_topk"},
       .declines = "empty"},
      {.name = "ReduceSum over two axes",
       .model = rsum({2, 3, 4, 5, 6}, {1, 3}, 1),
       .fires = false,
       .rows = {"squeeze_nd_reducesum"},
       .reason = "exactly one axis",
       .declines = "axes"},
  });
  run_rule_cases(cases, rules::dims_rules());
}

// ---- the 5-D Transpose that no table lists ------------------------------------------------------

TEST(RankLower, TransposeBetweenReshapes) {
  const auto tp = [](Dims x, Ints perm) { return single("Transpose", std::move(x), {}, {attr("perm", perm)}); };
  // Builds a rule set with this one rule for Transpose, because the dims table does not contain
  // it. Its row is called "under_test", which is the name the cases expect.
  const RuleGroups alone_tp = alone("Transpose", rules::_p_squeeze_to_4d_transpose);
  // With a size-1 axis, that axis goes: [2, 1, 3, 4, 5] by [0, 4, 1, 2, 3] loses axis 1 and
  // becomes [2, 3, 4, 5] by [0, 3, 1, 2]. Without one, two axes that move together merge: in [2,
  // 3, 4, 5, 6] axes 1 and 2 become 12, with the same perm.
  const auto result_is = [](DimList in, Ints perm) {
    return lowered([in, perm](const IRGraph& ir, const onnx::NodeProto& n) {
      EXPECT_EQ(ir.get_shape(n.input(0)), in);
      EXPECT_EQ(ir.get_attr_ints(n, "perm"), perm);
      // The names of the new tensors and Reshape nodes are part of what is tested: they derive
      // from the model's x, y and n, so changing the naming scheme in the rule breaks these
      // checks.
      EXPECT_EQ(n.input(0), "x_shape4n");
      EXPECT_EQ(n.output(0), "y_shape4");
      // Looks for the Reshape before the Transpose and the one behind it by name. The message
      // prints the name that is absent.
      for (const char* r : {"n_squeeze0", "n_squeeze1"})
        EXPECT_TRUE(std::any_of(ir.node().begin(), ir.node().end(), [&](const auto& m) { return m.name() == r; })) << r;
    });
  };
  const std::vector<RuleCase> cases = exact({
      {.name = "a size-1 axis",
       .model = tp({2, 1, 3, 4, 5}, {0, 4, 1, 2, 3}),
       .rows = {"under_test"},
       .check = result_is({2, 3, 4, 5}, {0, 3, 1, 2})},
      {.name = "two axes that move together",
       .model = tp({2, 3, 4, 5, 6}, {0, 4, 1, 2, 3}),
       .rows = {"under_test"},
       .check = result_is({2, 12, 5, 6}, {0, 3, 1, 2})},
      {.name = "the size-1 axis first",
       .model = tp({2, 3, 1, 4, 5}, {0, 1, 2, 3, 4}),
       .rows = {"under_test"},
       .check = result_is({2, 3, 4, 5}, {0, 1, 2, 3})},
      {.name = "no such axis",
       .model = tp({2, 3, 4, 5, 6}, {0, 2, 4, 1, 3}),
       .fires = false,
       .rows = {"under_test"},
       .reason = "no axis of [2, 3, 4, 5, 6] has size 1",
       .declines = "no_axis"},
  });
  // Runs against the single-rule set, so no other row can lower the Transpose in its place or hide
  // a decline.
  run_rule_cases(cases, alone_tp);
}

}  // namespace
}  // namespace vexa

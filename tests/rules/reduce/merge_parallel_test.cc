// Operators of one type on the branches of a Split or a Concat: each group that differs only
// in the branch tensor becomes one operator on the joined tensors and a Split; look-alikes
// that differ anywhere else, or whose shared inputs span the stack axis, stay.
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;

// Taking int64_t settles the attribute's integer type here, so the cases can pass plain literals
// such as 1 or -1; direct attr calls have to spell it out, as keepdims does with int64_t{0}.
onnx::AttributeProto axis(int64_t a) { return attr("axis", a); }

// One branch operator: its type, its inputs ("$" is the branch tensor; other names are
// constants of the model or its graph inputs), its attributes.
struct Op {
  std::string type;
  // The default makes a unary operator just its type: {"Relu"} reads its own branch. The
  // placeholder is swapped for the real tensor name only inside around(), so one Op value can
  // serve several branches.
  Names in = {"$"};
  std::vector<onnx::AttributeProto> attrs = {};
};
// Cases fill this with designated initializers, which must follow declaration order, so moving a
// field breaks the cases that name it. The defaults give two branches of two channels each, cut
// from four channels on axis 1.
struct Around {
  bool split = true;       // after a Split of x; else before a Concat of graph inputs a<i>
  Shape x = {1, 4, 4, 4};  // the shape the branches are cut from (Concat: their joined shape)
  // The length sets the number of branches. After a Split the entries must add up to x's extent on
  // the axis, as 2 + 3 + 3 = 8 does for x = {1, 8, 4, 4}.
  Ints sizes = {2, 2};     // the branches' extents along the axis
  int64_t axis = 1;
  // An operator that uses "$" needs a branch at its own index, so such a list must not be longer
  // than sizes. When it is empty, the final Concat reads the branch tensors directly; after a
  // Split it would leave the model without graph outputs.
  std::vector<Op> ops;  // one per branch, on branch i
  std::vector<In> consts = {};
  std::vector<std::pair<std::string, Shape>> inputs = {};  // further float graph inputs
  int64_t opset = 13;
  // cv takes its channel count from sizes[0], so it has the shape of branch 0 when the axis is 1.
  // An operator reads it by naming "cv" in place of "$".
  bool conv = false;                      // cv = Conv(cx, w) of the branches' shape, for an op to read
  std::vector<onnx::NodeProto> pre = {};  // further nodes, first in the graph
};
// Split: x -> Split(sizes) -> s<i> -> op<i> -> o<i> (graph outputs).
// Concat: a<i> -> op<i> -> o<i> -> Concat -> y.
onnx::ModelProto around(const Around& t) {
  // Tensors are added before the nodes that read them, and x or a0 is declared ahead of the other
  // graph inputs. symbolic_batch relies on that order when it edits input 0.
  ModelBuilder b(t.opset);
  Names branch;
  for (size_t i = 0; i < t.sizes.size(); ++i) branch.push_back((t.split ? "s" : "a") + std::to_string(i));
  if (t.split) {
    b.input("x", t.x);
    // From opset 13 on, Split takes its sizes as a second input; before that they are the split
    // attribute. Both forms are built so that the rule is tried on each.
    if (t.opset >= 13)
      b.init("len", int64s(t.sizes), false).node("Split", {"x", "len"}, branch, "S", {axis(t.axis)});
    else
      b.node("Split", {"x"}, branch, "S", {axis(t.axis), attr("split", t.sizes)});
  } else {
    // Only this index into the shape needs a non-negative axis: with four dimensions, -1 becomes
    // 3. The Split and Concat nodes get t.axis unchanged, so a rule still meets the negative form.
    const size_t at = static_cast<size_t>(t.axis < 0 ? t.axis + static_cast<int64_t>(t.x.size()) : t.axis);
    for (size_t i = 0; i < t.sizes.size(); ++i) {
      Shape s = t.x;
      // The joined extent in x is overwritten for each branch, so it need not match the sizes. The
      // Mul case before a Concat has x = {1, 5, 8, 8} and sizes {1, 1}, which gives a0 and a1 the
      // shape {1, 1, 8, 8}.
      s[at] = t.sizes[i];
      b.input(branch[i], s);
    }
  }
  for (const auto& [name, shape] : t.inputs) b.input(name, shape);
  for (const In& c : t.consts) b.init(c.name, *c.value, false);
  if (t.conv) {
    Shape cx = t.x;
    // The weight's second dimension is also 3, the input channels of the Conv. The 1x1 kernel
    // without padding keeps the spatial extents, so with the default shape cx = {1, 3, 4, 4}
    // becomes cv = {1, 2, 4, 4}.
    cx[1] = 3;
    b.input("cx", cx).init("w", iota({t.sizes[0], 3, 1, 1}), false).node("Conv", {"cx", "w"}, {"cv"}, "conv");
  }
  // These come ahead of the branch operators, which may therefore read their results, as the
  // Gathers with computed indices read idx from an Identity. They can read x and the branch
  // tensors too.
  for (const onnx::NodeProto& n : t.pre) b.node(n);
  Names outs = t.ops.empty() ? branch : Names{};
  for (size_t i = 0; i < t.ops.size(); ++i) {
    Names in = t.ops[i].in;
    // The loop variable is a reference into the local copy of the names, so the Op in t stays as
    // it was. Names other than "$" pass through, which lets an operator read another branch (s0),
    // an earlier result (o0) or cv.
    for (std::string& n : in)
      if (n == "$") n = branch[i];
    outs.push_back("o" + std::to_string(i));
    b.node(t.ops[i].type, in, {outs.back()}, "op" + std::to_string(i), t.ops[i].attrs);
    // After a Split each result is a graph output of its own, so no branch can be dropped as
    // unused. Before a Concat the results reach the outside only through y.
    if (t.split) b.output(outs.back());
  }
  if (!t.split) b.node("Concat", outs, {"y"}, "C", {axis(t.axis)}).output("y");
  return b.build();
}
// The copies are identical until around() replaces "$", so they end up differing in the branch
// tensor alone, which is what makes them one group.
std::vector<Op> times(size_t n, const Op& op) { return std::vector<Op>(n, op); }

// The merged operator's Split: its sizes (attribute or constant) and axis.
std::function<void(const IRGraph&)> split_sizes(Ints sizes) {
  // Capturing by value keeps the expected sizes alive after split_sizes returns, since the check
  // runs later, on the rewritten graph.
  return [=](const IRGraph& ir) {
    // "S" is the Split that around() built, so it is skipped. The check ends at the first other
    // Split; with several merged groups the remaining ones are not looked at.
    for (const onnx::NodeProto* n : nodes_of(ir, "Split"))
      if (n->name() != "S") {
        // As in around(), the sizes are a constant input or an attribute depending on the opset. A
        // missing attribute gives an empty optional, which compares unequal to the expected sizes
        // and fails the check.
        const std::optional<Ints> got = n->input_size() > 1
                                            ? std::optional(ir.get_const(n->input(1))->to_vector<int64_t>())
                                            : std::optional(ir.get_attr_ints(*n, "split"));
        EXPECT_EQ(got, sizes);
        return;
      }
    // Without this, a graph that holds only "S" would pass the check unnoticed.
    ADD_FAILURE() << "no Split was built";
  };
}

Array f32(std::vector<float> v, Shape s) { return floats(v, std::move(s)); }

// The model with `name` a graph output too.
onnx::ModelProto with_output(onnx::ModelProto m, const std::string& name) {
  *m.mutable_graph()->add_output() = vinfo(name, std::nullopt);
  return m;
}
// The model with dimension 0 of graph input 0 symbolic.
onnx::ModelProto symbolic_batch(onnx::ModelProto m) {
  // Input 0 must exist and have at least one dimension. The value and the parameter name of a
  // dimension share a protobuf oneof, so setting "n" discards the fixed extent.
  m.mutable_graph()
      ->mutable_input(0)
      ->mutable_type()
      ->mutable_tensor_type()
      ->mutable_shape()
      ->mutable_dim(0)
      ->set_dim_param("n");
  return m;
}

// fires and declines take the row name from element 0 of these lists, so a further entry would
// have no effect there.
const std::vector<std::string> kAfter = {"merge_parallel_op_after_split"};
const std::vector<std::string> kBefore = {"merge_parallel_op_before_concat"};

// The counts are totals over the rewritten graph and include the nodes around() built: four merged
// Relus after "S" leave two Splits, the old one and the new one. A count of 0 states that the type
// is gone.
RuleCase fires(std::string name, const std::vector<std::string>& row, onnx::ModelProto m,
               std::map<std::string, int64_t> counts, std::function<void(const IRGraph&)> check = {}) {
  return row_fires(std::move(name), row[0], std::move(m), std::move(counts), std::move(check));
}
// The Einsum sums in another order: equal within 1e-6 relative.
RuleCase einsum(RuleCase c) {
  c.atol = 1e-7;
  c.rtol = 1e-6;
  return c;
}

TEST(MergeParallel, AfterASplit) {
  const Op relu = {"Relu"};
  const Op add_b = {"Add", {"$", "b"}}, b_add = {"Add", {"b", "$"}};
  const Op sum1 = {"ReduceSum", {"$", "ax1"}};
  // Groups need not be neighbours: the Sigmoids sit on branches 0 and 2, the Tanhs on 1 and 3.
  // Constants are matched by value, so k0 and k1 count as one shared input although their names
  // differ. Two merged groups show up as three Splits and two Concats, one of each per group plus
  // "S".
  const RuleCase cases[] = {
      {fires("four Relus: one Relu on the joined pieces, the Relu's name kept", kAfter,
             around({.sizes = {1, 1, 1, 1}, .ops = times(4, relu)}), {{"Relu", 1}, {"Concat", 1}, {"Split", 2}},
             [](const IRGraph& ir) {
               EXPECT_EQ(only(ir, "Relu").name(), "op0");
               // The order matters as much as the set: the new Split hands its pieces out by
               // position, so joining s1 before s0 would swap the results of the two branches.
               EXPECT_EQ(inputs_of(only(ir, "Concat")), (Names{"s0", "s1", "s2", "s3"}));
               split_sizes({1, 1, 1, 1})(ir);
             })},
      {fires("three Relus of extents 2, 3, 3", kAfter, around({.x = {1, 8, 4, 4}, .sizes = {2, 3, 3}, .ops = times(3, relu)}),
             {{"Relu", 1}}, split_sizes({2, 3, 3}))},
      {fires("opset 12: the sizes as attribute", kAfter, around({.ops = times(2, relu), .opset = 12}), {{"Relu", 1}},
             split_sizes({2, 2}))},
      {fires("two Sigmoids and two Tanhs merge, one Relu stays", kAfter,
             around({.x = {1, 5, 2, 2}, .sizes = {1, 1, 1, 1, 1}, .ops = {{"Sigmoid"}, {"Tanh"}, {"Sigmoid"}, {"Tanh"}, relu}}),
             {{"Sigmoid", 1}, {"Tanh", 1}, {"Relu", 1}, {"Split", 3}})},
      {fires("an Add of one [1, 1, 4, 4] tensor on each branch", kAfter,
             around({.ops = times(2, add_b), .inputs = {{"b", {1, 1, 4, 4}}}}), {{"Add", 1}},
             [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Add").input(1), "b"); })},
      {fires("the shared tensor at input 0", kAfter, around({.ops = times(2, b_add), .inputs = {{"b", {1, 1, 4, 4}}}}),
             {{"Add", 1}}, [](const IRGraph& ir) { EXPECT_EQ(only(ir, "Add").input(0), "b"); })},
      {fires("Muls by constants of equal values", kAfter,
             around({.ops = {{"Mul", {"$", "k0"}}, {"Mul", {"$", "k1"}}},
                     .consts = {cst("k0", f32({2}, {1, 1, 1, 1})), cst("k1", f32({2}, {1, 1, 1, 1}))}}),
             {{"Mul", 1}})},
      {fires("a Clip with scalar bounds", kAfter,
             around({.ops = times(2, {"Clip", {"$", "lo", "hi"}}),
                     .consts = {cst("lo", floats({-0.5f}, {})), cst("hi", floats({0.5f}, {}))}}),
             {{"Clip", 1}})},
      {einsum(fires("ReduceSum over the stack axis: an Einsum", kAfter,
             around({.x = {1, 5, 2, 3}, .sizes = {2, 3}, .ops = times(2, sum1), .consts = {cst("ax1", int64s({1}))}}),
             {{"Einsum", 1}, {"ReduceSum", 0}},
             [](const IRGraph& ir) {
               const onnx::NodeProto& e = only(ir, "Einsum");
               // b runs over the five joined channels and e over the two branches, so the sum over
               // b leaves one channel for each branch. For a stack axis at the end the same scheme
               // reads abcd,de->abce.
               EXPECT_EQ(ir.get_attr_str(e, "equation"), "abcd,be->aecd");
               const Array w = *ir.get_const(e.input(1));
               // Einsum takes operands of one element type, so the weight has to follow the data.
               EXPECT_EQ(w.dtype(), DType::float32);
               // Row by row this is a 5 by 2 matrix that marks which branch owns a channel.
               // Channels 0 and 1 have (1, 0) and channels 2 to 4 have (0, 1), from the extents 2
               // and 3. A 1 in the wrong column would add a channel to the other branch's sum.
               EXPECT_EQ(w.to_vector<double>(), (std::vector<double>{1, 0, 1, 0, 0, 1, 0, 1, 0, 1}));
               // Each sum keeps its reduced axis with extent 1, so the pieces are {1, 1} and not
               // the input extents {2, 3}.
               split_sizes({1, 1})(ir);
             }))},
      {einsum(fires("ReduceSum on axis -3 stacked on axis 1", kAfter,
             around({.x = {1, 4, 2, 3}, .ops = times(2, {"ReduceSum", {"$", "ax"}}), .consts = {cst("ax", int64s({-3}))}}),
             {{"Einsum", 1}}))},
      {fires("ReduceSum over another axis", kAfter,
             around({.ops = times(2, {"ReduceSum", {"$", "ax2"}}), .consts = {cst("ax2", int64s({2}))}}),
             {{"ReduceSum", 1}, {"Einsum", 0}})},
      {einsum(fires("stack axis -1: the equation counts it from the end", kAfter,
             around({.x = {1, 2, 3, 4}, .axis = -1, .ops = times(2, {"ReduceSum", {"$", "ax3"}}),
                     .consts = {cst("ax3", int64s({3}))}}),
             {{"Einsum", 1}},
             [](const IRGraph& ir) { EXPECT_EQ(ir.get_attr_str(only(ir, "Einsum"), "equation"), "abcd,de->abce"); }))},
      {fires("Gathers on the stack axis: one Gather of offset indices", kAfter,
             around({.x = {1, 10, 2}, .sizes = {4, 6},
                     .ops = {{"Gather", {"$", "i0"}, {axis(1)}}, {"Gather", {"$", "i1"}, {axis(1)}}},
                     .consts = {cst("i0", int64s({3, 1, 0, 2})), cst("i1", int64s({5, 4, 3, 2, 1, 0}))}}),
             {{"Gather", 1}},
             [](const IRGraph& ir) {
               // Branch 1 starts at position 4 of the joined data, so 4 is added to its indices:
               // 5, 4, 3, 2, 1, 0 become 9, 8, 7, 6, 5, 4. Those of branch 0 have offset 0 and
               // stay.
               EXPECT_EQ(ir.get_const(only(ir, "Gather").input(1))->to_vector<int64_t>(),
                         (std::vector<int64_t>{3, 1, 0, 2, 9, 8, 7, 6, 5, 4}));
               split_sizes({4, 6})(ir);
             })},
      // The Split takes the index counts, not the data's extents.
      {fires("fewer indices than data", kAfter,
             around({.x = {1, 10, 2}, .sizes = {4, 6},
                     .ops = {{"Gather", {"$", "i0"}, {axis(1)}}, {"Gather", {"$", "i1"}, {axis(1)}}},
                     .consts = {cst("i0", int64s({3, 1})), cst("i1", int64s({0, 5}))}}),
             {{"Gather", 1}},
             [](const IRGraph& ir) {
               // The offset still comes from the data extent 4, not from the two indices of branch
               // 0: {0, 5} becomes {4, 9}. An offset of 2 would pick entries 2 and 7.
               EXPECT_EQ(ir.get_const(only(ir, "Gather").input(1))->to_vector<int64_t>(), (std::vector<int64_t>{3, 1, 4, 9}));
               // Four entries are gathered in all, so a Split into {4, 6} would not even fit the
               // tensor.
               split_sizes({2, 2})(ir);
             })},
      {[] {
        // The lambda is called on the spot, so the tolerances can be changed while the case stays
        // in its place in the array.
        RuleCase c = fires("float16: the Einsum weight too", kAfter,
                           as_float16(around({.x = {1, 5, 2, 3}, .sizes = {2, 3}, .ops = times(2, {"ReduceSum", {"$", "ax1"}}),
                                              .consts = {cst("ax1", int64s({1}))}})),
                           {{"Einsum", 1}}, [](const IRGraph& ir) {
                             EXPECT_EQ(ir.get_const(only(ir, "Einsum").input(1))->dtype(), DType::float16);
                           });
        // float16 has 11 significant bits, a relative step of up to 2^-10 or about 0.00098, so a
        // sum taken in another order can differ by around that much.
        c.atol = c.rtol = 1e-3;
        return c;
      }()},
      // i0 is read by another Gather too: the merged indices go under a new name.
      {fires("indices read elsewhere too", kAfter,
             with_output(around({.x = {1, 10, 2}, .sizes = {4, 6},
                                 .ops = {{"Gather", {"$", "i0"}, {axis(1)}}, {"Gather", {"$", "i1"}, {axis(1)}}},
                                 .consts = {cst("i0", int64s({3, 1})), cst("i1", int64s({0, 5}))},
                                 .pre = {make_node("Gather", {"x", "i0"}, {"g"}, "other", {axis(1)})}}),
                         "g"),
             {{"Gather", 2}},
             [](const IRGraph& ir) {
               // The node "other" still reads i0 to compute the graph output g. Writing the four
               // joined indices into i0 would change the shape of g.
               EXPECT_EQ(ir.get_const("i0")->to_vector<int64_t>(), (std::vector<int64_t>{3, 1}));
               // Two Gathers remain, and "other" rightly reads i0, so only the merged one is held
               // to the new name and the joined indices.
               for (const onnx::NodeProto* n : nodes_of(ir, "Gather"))
                 if (n->name() != "other") {
                   EXPECT_NE(n->input(1), "i0");
                   EXPECT_EQ(ir.get_const(n->input(1))->to_vector<int64_t>(), (std::vector<int64_t>{3, 1, 4, 9}));
                 }
             })},
      {fires("two groups of Adds in one firing", kAfter,
             around({.sizes = {1, 1, 1, 1},
                     .ops = {{"Add", {"$", "b"}}, {"Add", {"$", "b"}}, {"Add", {"$", "c"}}, {"Add", {"$", "c"}}},
                     .inputs = {{"b", {1, 1, 4, 4}}, {"c", {1, 1, 4, 4}}}}),
             {{"Add", 2}, {"Split", 3}, {"Concat", 2}})},
      {fires("Gathers on another axis with equal indices", kAfter,
             around({.ops = {{"Gather", {"$", "i0"}, {axis(2)}}, {"Gather", {"$", "i1"}, {axis(2)}}},
                     .consts = {cst("i0", int64s({0, 2})), cst("i1", int64s({0, 2}))}}),
             {{"Gather", 1}})},
      {fires("uxNorm stacked on axis 2", kAfter,
             around({.axis = 2, .ops = times(2, {"uxNorm", {"$"},
                                                  {attr("mode", std::string("layer")), attr("eps", 1e-5f),
                                                   attr("axes", Ints{3})}})}),
             {{"uxNorm", 1}})},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The differing inputs are joined ahead of the operator and its result is split again for the old
// Concat. Joining graph inputs takes a new Concat node, so the Relu case counts two; joining
// constants yields one new constant, so the Mul case still counts one.
TEST(MergeParallel, BeforeAConcat) {
  const RuleCase cases[] = {
      // The worked example: Mul(X, c0), Mul(X, c1) -> Mul(X, c0_catc1), the Concat kept.
      {fires("constant Muls: one Mul of the joined constants", kBefore,
             around({.split = false, .x = {1, 5, 8, 8}, .sizes = {1, 1},
                     .ops = {{"Mul", {"X", "c0"}}, {"Mul", {"X", "c1"}}},
                     .consts = {cst("c0", f32({1, 2}, {1, 2, 1, 1})), cst("c1", f32({3, 4, 5}, {1, 3, 1, 1}))},
                     .inputs = {{"X", {1, 1, 8, 8}}}}),
             {{"Mul", 1}, {"Concat", 1}, {"Split", 1}},
             [](const IRGraph& ir) {
               const onnx::NodeProto& m = only(ir, "Mul");
               EXPECT_EQ(m.input(1), "c0_catc1");
               // The constants are joined on the stack axis, 2 + 3 = 5 channels. X has extent 1
               // there and broadcasts against the joined constant just as it did against each
               // part.
               EXPECT_EQ(ir.get_const("c0_catc1")->shape(), (Shape{1, 5, 1, 1}));
               // The pieces follow the extents of the results, which come from the constants. The
               // branch inputs a0 and a1 of extent 1 are read by neither Mul.
               split_sizes({2, 3})(ir);
             })},
      {fires("Relus of graph inputs", kBefore, around({.split = false, .ops = times(2, {"Relu"})}),
             {{"Relu", 1}, {"Concat", 2}})},
      // Sqrt of negative inputs: NaN at the same places.
      {[] {
        // A Conv as the producer does not by itself prevent a merge: this pair of Sqrts becomes
        // one, while the Relu pair with the same inputs is declined in the test below.
        RuleCase c = fires("Sqrts next to a Conv", kBefore,
                           around({.split = false, .ops = {{"Sqrt", {"cv"}}, {"Sqrt"}}, .conv = true}), {{"Sqrt", 1}});
        // NaN compares unequal to itself, so without this flag even identical results would count
        // as different.
        c.nan_equal = true;
        return c;
      }()},
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// Each case differs from a mergeable one in a single respect and names the reason it expects, so
// that a refusal on other grounds is not mistaken for the intended one.
TEST(MergeParallel, Declines) {
  const Op relu = {"Relu"};
  const auto declines = [](std::string name, const std::vector<std::string>& row, onnx::ModelProto m,
                           std::string reason) {
    return row_declines(std::move(name), row[0], std::move(m), std::move(reason));
  };
  // Several refusals protect the values. A shared tensor of extent 4 broadcasts against a branch
  // of extent 1 but not against the joined extent 2. Index -1 means entry 1 of a two-channel
  // branch, yet entry 3 of the joined four. If one Add reads the other's result, a merged Add
  // would have to read its own output.
  const RuleCase cases[] = {
      declines("operators of pairwise different types", kAfter, around({.ops = {{"Relu"}, {"Sigmoid"}}}),
               "no two operators"),
      declines("Softmaxes are never merged", kAfter, around({.ops = times(2, {"Softmax", {"$"}, {axis(1)}})}),
               "not merged"),
      declines("a shared tensor of extent 4 on the stack axis", kAfter,
               around({.x = {1, 2, 4, 4},
                       .sizes = {1, 1},
                       .ops = times(2, {"Add", {"$", "b"}}),
                       .inputs = {{"b", {1, 4, 4, 4}}}}),
               "spans the stack axis"),
      declines("a shared per-channel slope", kAfter,
               around({.ops = times(2, {"PRelu", {"$", "k"}}), .consts = {cst("k", f32({0.1f, 0.2f}, {2, 1, 1}))}}),
               "spans the stack axis"),
      // op2 reads op0's branch with its own slope: it differs from op0 at the slope alone.
      declines("a member with its own slope", kAfter,
               around({.sizes = {1, 1, 2},
                       .ops = {{"PRelu", {"$", "k"}}, {"PRelu", {"$", "k"}}, {"PRelu", {"s0", "k2"}}},
                       .consts = {cst("k", f32({0.1f}, {1})), cst("k2", f32({0.3f}, {1}))}}),
               "differ at input 1 too"),
      declines("a member reading another member's result", kAfter,
               around({.x = {1, 3, 4, 4}, .sizes = {2, 1}, .ops = {{"Add", {"s0", "s1"}}, {"Add", {"o0", "s1"}}}}),
               "computed from a member"),
      declines("ReduceMean over the stack axis", kAfter,
               around({.ops = times(2, {"ReduceMean", {"$"}, {attr("axes", Ints{1})}}), .opset = 13}),
               "over the stack axis"),
      declines("keepdims 0", kAfter,
               around({.ops = times(2, {"ReduceSum", {"$", "ax2"}, {attr("keepdims", int64_t{0})}}),
                       .consts = {cst("ax2", int64s({2}))}}),
               "drops its reduced axes (keepdims 0)"),
      declines(
          "uxNorm stacked on axis 1", kAfter,
          around({.ops = times(2, {"uxNorm",
                                   {"$"},
                                   {attr("mode", std::string("layer")), attr("eps", 1e-5f), attr("axes", Ints{3})}})}),
          "axis 1"),
      declines(
          "uxNorm over the stack axis", kAfter,
          around({.axis = 2,
                  .ops = times(2, {"uxNorm",
                                   {"$"},
                                   {attr("mode", std::string("layer")), attr("eps", 1e-5f), attr("axes", Ints{-2})}})}),
          "normalises over the stack axis"),
      declines("Gathers on another axis with indices [0, 2] and [0, 3]", kAfter,
               around({.ops = {{"Gather", {"$", "i0"}, {axis(2)}}, {"Gather", {"$", "i1"}, {axis(2)}}},
                       .consts = {cst("i0", int64s({0, 2})), cst("i1", int64s({0, 3}))}}),
               "other indices"),
      declines("Gathers on the stack axis with computed indices", kAfter,
               around({.ops = times(2, {"Gather", {"$", "idx"}, {axis(1)}}),
                       .consts = {cst("idx0", int64s({0}))},
                       .pre = {make_node("Identity", {"idx0"}, {"idx"}, "id")}}),
               "no one-dimensional constant"),
      declines("a negative index on the stack axis", kAfter,
               around({.ops = {{"Gather", {"$", "i0"}, {axis(1)}}, {"Gather", {"$", "i1"}, {axis(1)}}},
                       .consts = {cst("i0", int64s({-1})), cst("i1", int64s({0}))}}),
               "negative"),
      declines("Relus before a Concat, one next to a Conv", kBefore,
               around({.split = false, .ops = {{"Relu", {"cv"}}, relu}, .conv = true}), "next to a Conv"),
      declines("a symbolic batch", kAfter, symbolic_batch(around({.ops = times(2, {"Relu"})})), "not known"),
      declines("a Concat of graph inputs", kBefore, around({.split = false, .ops = {}}), "no two operators"),
      declines("equal constants on every branch", kBefore,
               around({.split = false,
                       .x = {1, 2, 1, 1},
                       .sizes = {1, 1},
                       .ops = {{"Mul", {"X", "ca"}}, {"Mul", {"X", "cb"}}},
                       .consts = {cst("ca", f32({2}, {1, 1, 1, 1})), cst("cb", f32({2}, {1, 1, 1, 1}))},
                       .inputs = {{"X", {1, 1, 1, 1}}}}),
               "same constant"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// The rows run to their fixed point with the module's other rules: the Relus between a Split
// and a Concat merge, the duplicates of one tensor go.
TEST(MergeParallel, ConvergesWithTheOtherRules) {
  // This model is built by hand because it needs the Split and the Concat at once, which around()
  // offers only as alternatives.
  ModelBuilder b(13);
  b.input("x", Shape{1, 4, 3, 3}).init("len", int64s({1, 1, 1, 1}), false);
  b.node("Split", {"x", "len"}, {"s0", "s1", "s2", "s3"}, "S", {axis(1)});
  for (int i = 0; i < 4; ++i)
    b.node("Relu", {"s" + std::to_string(i)}, {"r" + std::to_string(i)}, "r" + std::to_string(i));
  b.node("Concat", {"r0", "r1", "r2", "r3"}, {"y"}, "C", {axis(1)}).output("y");
  // Each duplicate Relu feeds its own Neg, and only the Neg results are graph outputs. The d
  // tensors are therefore internal, and their readers can be moved to a single Relu without
  // renaming an output.
  for (int i = 0; i < 3; ++i) {
    const std::string d = "d" + std::to_string(i);
    b.node("Relu", {"x"}, {d}, d).node("Neg", {d}, {"n" + d}, "neg" + d).output("n" + d);
  }
  // Both rows are listed, so each can meet the graph the other leaves behind. This guards against
  // a pair of rules that keep undoing or re-triggering one another.
  const RuleCase cases[] = {{.name = "Split, four Relus, Concat; three duplicate Relus",
                             .model = b.build(),
                             .rows = {"merge_parallel_op_after_split", "remove_parallel_relu"}}};
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(MergeParallel, RowsInTheirPlaces) {
  // The three checks form a chain, so together they fix the order of all four rows. A row inserted
  // between two of them does not disturb the test, but swapping neighbours in the chain does.
  const RuleTableView fuse = rules::reduce_rules().fuse;
  expect_before(fuse, "remove_parallel_concat", "merge_parallel_op_after_split");
  expect_before(fuse, "merge_parallel_op_after_split", "merge_parallel_op_before_concat");
  expect_before(fuse, "merge_parallel_op_before_concat", "merge_inner_math_op_between_split_concat");
}

}  // namespace
}  // namespace vexa

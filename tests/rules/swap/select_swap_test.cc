// The Gather and element-wise swap in both orders, the ScatterND layout swap, the table-less
// Add-MatMul swap, and the swap table's rows and the op list derived from it.
#include "support/array_math.h"
#include "swap_fixture.h"

namespace vexa {
namespace {

using namespace test;
using rules::reads;

// ---- Gather and element-wise ------------------------------------------------------------

// x -> [Split] -> Gather(axis, index) -> op(., k) -> Relu -> y (order 0), or
// x -> [Split] -> op(., k) -> Gather -> Relu -> y (order 1). With `split` x is cut in two
// along axis 0 first (the second half a graph output), so that a Split feeds the pair.
struct GatherPair {
  int order = 0;
  std::string op = "Add";
  Shape x;  // the pair's computed input (after the Split)
  Ints index;
  int64_t axis = 1;
  Shape k;  // the other operand
  bool k_first = false;
  bool k_computed = false;  // a second graph input instead of a constant
  bool split = false;       // a Split feeds the pair
  Shape index_shape = {};   // empty: one-dimensional
  bool index_scalar = false;
  bool index_computed = false;  // a graph input
  bool gather_twice = false;    // order 0: op(g, g)
  Elem elem = kF;
};

// Builds the graph that GatherPair describes. The checks find nodes by the fixed names 'gather'
// and 'elem', and the row under test matches the op types in the order built here, so a renamed
// node breaks the lookups in run_gather_cases. In both orders the Relu reads the pair's last
// tensor, which is therefore not itself a graph output.
onnx::ModelProto gather_model(const GatherPair& g) {
  const DType dt = dtype_from_onnx(g.elem.code);
  ModelBuilder b;
  std::string cur = "x";
  if (g.split) {
    // x is doubled along axis 0 so that each half has the shape the case asked for: {1, 3, 4}
    // becomes a {2, 3, 4} input, and the Split sizes {1, 1} give back an 's0' of {1, 3, 4}.
    Shape whole = g.x;
    whole[0] *= 2;
    b.input("x", whole, g.elem).init("split", i64({g.x[0], g.x[0]}));
    b.node("Split", {"x", "split"}, {"s0", "s1"}, "split", {attr("axis", int64_t{0})})
        .output("s1", std::nullopt, g.elem);
    cur = "s0";
  } else {
    b.input("x", g.x, g.elem);
  }
  // index_scalar wins over index_shape, and with neither set the index is a plain list of its own
  // length. The product of the dimensions must match the number of values in `index`, so {2, 0, 1}
  // may be laid out as {3} or {1, 3}.
  const Shape index_shape = g.index_scalar          ? Shape{}
                            : g.index_shape.empty() ? Shape{static_cast<int64_t>(g.index.size())}
                                                    : g.index_shape;
  if (g.index_computed)
    b.input("idx", index_shape, kI64);
  else
    b.init("idx", i64(g.index, index_shape));
  // The bounds 0.5 and 2.0 stay away from zero, which matters in the Div cases where 'k' is the
  // divisor. The constant is cast to the data's type because ONNX element-wise ops need both
  // operands to have the same one.
  if (g.k_computed)
    b.input("k", g.k, g.elem);
  else
    b.init("k", random_array(g.k, 21, 0.5f, 2.0f).astype(dt));
  // The side of 'k' matters for Sub and Div, which do not commute: a swap that turned k - g into g
  // - k would give wrong values while the graph still looked right.
  const auto operands = [&](const std::string& data) {
    return g.k_first ? std::vector<std::string>{"k", data} : std::vector<std::string>{data, "k"};
  };
  const onnx::AttributeProto axis = attr("axis", g.axis);
  if (g.order == 0) {
    b.node("Gather", {cur, "idx"}, {"g"}, "gather", {axis});
    // gather_twice is honoured in this order alone. The initializer 'k' then stays in the model
    // with no reader.
    b.node(g.op, g.gather_twice ? std::vector<std::string>{"g", "g"} : operands("g"), {"e"}, "elem");
    b.node("Relu", {"e"}, {"y"}, "end");
  } else {
    b.node(g.op, operands(cur), {"e"}, "elem");
    b.node("Gather", {"e", "idx"}, {"g"}, "gather", {axis});
    b.node("Relu", {"g"}, {"y"}, "end");
  }
  b.output("y", std::nullopt, g.elem);
  return b.build();
}

// Forms the key of the table row that matches the pair: Add gives "swap_gather_add" in order 0 and
// "swap_add_gather" in order 1. Lowering the first letter alone is enough for op names with a
// single capital, as Add, Sub, Mul and Div are.
std::string gather_row(const GatherPair& g) {
  std::string word = g.op;
  word[0] = static_cast<char>(word[0] - 'A' + 'a');
  return g.order == 0 ? "swap_gather_" + word : "swap_" + word + "_gather";
}

struct GatherCase {
  std::string name;
  GatherPair g;
  // Counts the Gather nodes in the rewritten graph. 1 means the Gather has moved past the
  // element-wise node, 0 that the rewrite dropped it altogether.
  int64_t gathers_after = 1;  // -1: must not fire
  std::string reason = {};
  std::string declines = {};  // the condition id of the decline
};

// Turns each GatherCase into a RuleCase limited to the one row its ops select, then runs them all
// against the swap table. Both tolerances are zero because a Gather just moves values: the same
// operand pairs meet in the same arithmetic before and after, so the results must be equal to the
// bit.
void run_gather_cases(const std::vector<GatherCase>& cases) {
  std::vector<RuleCase> rule_cases;
  for (const GatherCase& k : cases) {
    const std::string row = gather_row(k.g);
    RuleCase c{.name = k.name, .model = gather_model(k.g), .rows = {row}, .atol = 0.0, .rtol = 0.0};
    if (k.gathers_after < 0) {
      c.fires = false;
      c.reason = k.reason;
      c.declines = k.declines;
    } else {
      c.fired = {row};
      c.op_counts = {{"Gather", k.gathers_after}};
      // The check runs inside run_rule_cases, after this loop has ended, so it holds its own
      // copies of the pair and the count.
      c.check = [g = k.g, n = k.gathers_after](const IRGraph& ir) {
        const onnx::NodeProto& e = node_of(ir, "elem");
        // With no Gather expected there is no node called 'gather' to look up, so the wiring
        // checks below have to be skipped.
        if (n == 0) return;
        const onnx::NodeProto& gather = node_of(ir, "gather");
        const std::string data = g.split ? "s0" : "x";
        // After the swap the nodes stand the other way round from the order they were built in.
        // reads() accepts the data on either input of the element-wise node, since k_first may
        // have put 'k' at input 0.
        if (g.order == 0) {
          EXPECT_TRUE(reads(e, data)) << "the element-wise node works on the Gather's data";
          EXPECT_EQ(gather.input(0), e.output(0));
        } else {
          EXPECT_EQ(gather.input(0), data) << "the Gather selects from the computed operand";
          EXPECT_TRUE(reads(e, gather.output(0)));
        }
      };
    }
    rule_cases.push_back(std::move(c));
  }
  run_rule_cases(rule_cases, rules::swap_rules());
}

// Four ops, two sides for the constant and two orders make 16 cases that must all fire. The index
// {2, 0, 1} is a three-cycle, which differs from its own inverse, so mixing up the two would
// change the output. A plain exchange of two entries would not show that.
TEST(SwapGather, BothOrdersEveryOpEitherInput) {
  std::vector<GatherCase> cases;
  for (const char* op : {"Add", "Sub", "Mul", "Div"})
    for (bool k_first : {false, true}) {
      const std::string side = k_first ? " (constant first)" : "";
      cases.push_back({std::string("Gather first, ") + op + side,
                       {.order = 0, .op = op, .x = {1, 3, 4}, .index = {2, 0, 1}, .k = {1, 3, 4}, .k_first = k_first}});
      // The Split is needed for the rule to fire in this order: a Gather moves up only to reach a
      // Split or a Gather, as the case fed by a graph input in EdgeCases shows.
      cases.push_back({std::string("element-wise first, ") + op + side,
                       {.order = 1,
                        .op = op,
                        .x = {1, 3, 4},
                        .index = {2, 0, 1},
                        .k = {1, 3, 4},
                        .k_first = k_first,
                        .split = true}});
    }
  run_gather_cases(cases);
}

TEST(SwapGather, EdgeCases) {
  // The two starting points both fire as they stand. Each case below changes as little as it can,
  // so that the changed field accounts for the decline or for the different result.
  const GatherPair first{.order = 0, .x = {1, 3, 4}, .index = {2, 0, 1}, .k = {1, 3, 1}};
  const GatherPair ew{.order = 1, .x = {1, 3, 4}, .index = {2, 0, 1}, .k = {1, 3, 4}, .split = true};
  // Takes the pair by value, so each edit works on a copy and the starting points stay unchanged
  // for the next case.
  const auto with = [](GatherPair g, const std::function<void(GatherPair&)>& f) {
    f(g);
    return g;
  };
  run_gather_cases({
      {"Gather first, the data a graph input", first},
      {"Gather first, a negative axis", with(first, [](GatherPair& g) { g.axis = -2; })},
      {"Gather first, a computed operand of size 1 along the axis", with(first,
                                                                         [](GatherPair& g) {
                                                                           // A computed 'k' cannot be re-indexed at rewrite
                                                                           // time, but with size 1 along the axis the same
                                                                           // value meets each entry, whatever their order, and
                                                                           // it needs no re-indexing.
                                                                           g.k = {1, 1, 4}, g.k_computed = true;
                                                                         })},
      {"Gather first, part of the axis, an operand of size 1 along it",
       with(first,
            [](GatherPair& g) {
              // The index picks two of the four entries. Once swapped, the element-wise node works
              // on all four and the Gather then cuts to two. That is sound because the {1, 1, 3}
              // operand has a value for the entries the Gather used to drop.
              g.x = {1, 4, 3}, g.index = {1, 0}, g.k = {1, 1, 3};
            })},
      {"element-wise first, a negative axis", with(ew, [](GatherPair& g) { g.axis = -2; })},
      {"element-wise first, Sub with the constant first",
       with(ew, [](GatherPair& g) { g.op = "Sub", g.k_first = true; })},
      {"element-wise first, a feature of size 1: the element-wise node alone",
       with(ew,
            [](GatherPair& g) {
              // x has size 1 along the axis and 'k' has 3, so the index merely reorders entries of
              // the constant. Re-indexing 'k' once gives the whole answer and no Gather is left,
              // hence the count of 0 that follows.
              g.x = {1, 1, 4};
            }),
       0},
      {"element-wise first, a feature of size 1 and part of the axis: the element-wise node alone",
       with(ew,
            [](GatherPair& g) {
              // Selecting places 1 and 0 of the {1, 4, 4} constant leaves {1, 2, 4}. The single
              // entry of x broadcasts over those two, so the result has the right shape with no
              // Gather at all.
              g.x = {1, 1, 4}, g.k = {1, 4, 4}, g.index = {1, 0};
            }),
       0},
      {"identity index",
       with(first,
            [](GatherPair& g) {
              // Moving a Gather that reorders nothing would gain nothing. The rule has to say so
              // rather than rewrite.
              g.index = {0, 1, 2};
            }),
       -1, "identity"},
      {"a repeated value",
       with(first,
            [](GatherPair& g) {
              // Entry 1 is selected twice and meets two different values of the {1, 3, 1}
              // constant. One element-wise result for entry 1 could not serve both places, so the
              // swap has no valid constant.
              g.index = {1, 1, 0};
            }),
       -1, "not a permutation"},
      {"a subset of the axis",
       with(first,
            [](GatherPair& g) {
              // Three of eight entries are selected while the constant varies along the axis, so
              // it has values for entries 2, 5 and 7 and none for the other five.
              g.x = {1, 8, 4}, g.index = {2, 5, 7};
            }),
       -1, "not a permutation"},
      {"negative index values",
       with(first,
            [](GatherPair& g) {
              // ONNX reads -1 here as 2, so this selects the same entries as {2, 0, 1}. The rule
              // still declines: it compares the values as written, and a change that normalises
              // them must change this case too.
              g.index = {-1, 0, 1};
            }),
       -1, "not a permutation"},
      {"a two-dimensional index",
       with(ew,
            [](GatherPair& g) {
              // A two-dimensional index adds an axis: the Gather turns {1, 3, 4} into {1, 1, 3,
              // 4}, and the constant's axes would no longer line up with the data above it.
              g.index_shape = {1, 3};
            }),
       -1, "not a list of one or more, so it is no permutation of the axis"},
      {"a scalar index",
       with(ew,
            [](GatherPair& g) {
              // A scalar index removes the axis: the element-wise result {1, 3, 4} becomes {1, 4}.
              g.x = {1, 1, 4}, g.index = {1}, g.index_scalar = true;
            }),
       -1, "not a list of one or more, so it is no permutation of the axis"},
      {"an operand of lower rank", with(first, [](GatherPair& g) { g.k = {4}; }), -1, {}, "rank"},
      {"Gather first below a Split", with(first, [](GatherPair& g) { g.split = true; }), -1,
       "reads the Split 'split' and stays there: a Gather moves up only to reach such a node"},
      {"element-wise first fed by a graph input", with(ew, [](GatherPair& g) { g.split = false; }), -1,
       "not a Split or a Gather, and a Gather moves up only to reach one"},
      {"Gather first, a computed operand varying along the axis",
       with(first,
            [](GatherPair& g) {
              // Undoing the order would need a second Gather on 'k' at run time, as there are no
              // values to rearrange while rewriting.
              g.k = {1, 3, 4}, g.k_computed = true;
            }),
       -1, "computed and varies"},
      {"Gather first, part of the axis, a constant varying along it",
       with(first,
            [](GatherPair& g) {
              // After the Gather, data entry 1 meets the first value of 'k' and entry 0 the
              // second. Entries 2 and 3 would enter the element-wise node once swapped, and 'k'
              // has nothing for them.
              g.x = {1, 4, 3}, g.index = {1, 0}, g.k = {1, 2, 3};
            }),
       -1, "and 'k' varies along it, so it holds no value for the entries left out"},
      {"element-wise first, part of the axis, a feature varying along it",
       with(ew,
            [](GatherPair& g) {
              g.x = {1, 3, 4}, g.k = {1, 3, 4}, g.index = {1, 0};
            }),
       -1, "varies along it: a Gather that cuts moves up only onto data of size 1 there"},
      {"element-wise first, no constant operand", with(ew, [](GatherPair& g) { g.k_computed = true; }), -1,
       "no constant operand"},
      {"the element-wise node reads the Gather twice", with(first, [](GatherPair& g) { g.gather_twice = true; }), -1,
       "reads the Gather's output 'g' as both operands, so no other operand is left to re-index"},
  });
  // A computed index, and one past the axis (the evaluator refuses that model): refused when
  // called.
  expect_rule_declines(gather_model(with(first, [](GatherPair& g) { g.index_computed = true; })),
                       swap_row("swap_gather_add"), {"gather", "elem"}, {.reason = "constant"});
  expect_rule_declines(gather_model(with(first,
                                         [](GatherPair& g) {
                                           // The axis has three entries, 0 to 2, so 3 is the value
                                           // out of range. The rule must test the range before it
                                           // uses the index to rearrange the constant.
                                           g.index = {0, 2, 1, 3};
                                         })),
                       swap_row("swap_gather_add"), {"gather", "elem"}, {.reason = "beyond the axis"});
}

TEST(SwapGather, ConstantsReindexed) {
  // The worked example: C's rows c0, c1, c2 become c1, c2, c0, so that selecting rows
  // 2, 0, 1 gives c0, c1, c2 again; element-wise first the constant is selected by the index
  // itself. Float16 data keeps float16 constants; a constant read elsewhere keeps its value.
  for (const Elem elem : {Elem(kF), Elem(DType::float16)})
    for (int order : {0, 1}) {
      // Order 1 gets its Split because the rule would decline without one. The constant {1, 3, 1}
      // varies along the Gather's axis, so a wrong re-indexing is visible in its values.
      GatherPair g{.order = order, .x = {1, 3, 4}, .index = {2, 0, 1}, .k = {1, 3, 1}, .split = order == 1};
      g.elem = elem;
      // The expected values come from a second graph built from the same model. That graph is a
      // temporary, gone at the end of this statement, hence the copy.
      const Array k = IRGraph(gather_model(g)).get_const("k")->copy();
      const RuleCase c{.name = "order " + std::to_string(order) + (elem.code == kF ? "" : " float16"),
                       .model = gather_model(g),
                       .fired = {gather_row(g)},
                       .check = [=](const IRGraph& ir) {
                         const Array now = *ir.get_const(node_of(ir, "elem").input(1));
                         EXPECT_EQ(now.dtype(), k.dtype());
                         // In order 0 the constant is taken by the inverse of the index: index[0]
                         // = 2 gives inverse[2] = 0, index[1] = 0 gives inverse[0] = 1 and
                         // index[2] = 1 gives inverse[1] = 2, which is the list 1, 2, 0.
                         EXPECT_TRUE(now.equals(vexa::take(k, order == 0 ? Ints{1, 2, 0} : Ints{2, 0, 1}, 1)));
                       }};
      run_rule_cases({&c, 1}, rules::swap_rules());
    }
  // Here 'k' has a second reader, the Mul 'other'. Rearranging it in place would silently change
  // y2, so the swap must write the rearranged values under a new name.
  ModelBuilder b;
  b.input("x", {1, 3, 4}).init("idx", i64({2, 0, 1})).init("k", random_array({1, 3, 4}, 5));
  b.node("Gather", {"x", "idx"}, {"g"}, "gather", {attr("axis", int64_t{1})})
      .node("Add", {"g", "k"}, {"e"}, "elem")
      .node("Relu", {"e"}, {"y"}, "end")
      .node("Mul", {"x", "k"}, {"y2"}, "other")
      .output("y")
      .output("y2");
  const RuleCase c{.name = "a constant read elsewhere",
                   .model = b.build(),
                   .fired = {"swap_gather_add"},
                   .atol = 0.0,
                   .rtol = 0.0,
                   .check = [](const IRGraph& ir) {
                     EXPECT_NE(node_of(ir, "elem").input(1), "k");
                     EXPECT_EQ(node_of(ir, "other").input(1), "k");
                   }};
  run_rule_cases({&c, 1}, rules::swap_rules());
}

// ---- Reshape and ScatterND ----------------------------------------------------------------

struct Scatter {
  std::string name;
  onnx::ModelProto model;
  Ints perm = {};                   // of the new Transpose; empty: must not fire
  std::string reason = {};          //
  // Left unset when the data is computed. The check then expects the ScatterND to read the graph
  // inputs 'D' and 'U' directly instead of looking for a constant.
  std::optional<Shape> data_after;  // the constant data's new shape
  Shape indices_after = {};
  // The default of 1 is the new Transpose by itself, with the layout nodes on the data and the
  // updates both gone.
  int64_t layout_nodes_after = 1;  // Reshape and Transpose nodes left
};

// ScatterND(data, idx, updates) -> Relu -> y; `data` and `updates` name graph inputs
// laid out by the given nodes, or constants.
struct ScatterGraph {
  // Public, so that a case can add constants and extra readers of its own between the chained
  // calls. The tensor and node names passed in are the ones the checks and the expected reasons
  // quote.
  ModelBuilder b;
  ScatterGraph& input(const std::string& name, const Shape& s) {
    b.input(name, s);
    return *this;
  }
  ScatterGraph& reshape(const std::string& from, const std::string& to, const Ints& shape, const std::string& node) {
    // The target shape becomes an initializer named after the node, so each Reshape in one graph
    // needs a node name of its own.
    b.init(node + "_shape", i64(shape)).node("Reshape", {from, node + "_shape"}, {to}, node);
    return *this;
  }
  ScatterGraph& transpose(const std::string& from, const std::string& to, const Ints& perm, const std::string& node) {
    b.node("Transpose", {from}, {to}, node, {attr("perm", perm)});
    return *this;
  }
  // Finishes the graph, so call it once and after the nodes that produce `data` and `updates`. The
  // names 'sc' and 's' set here are what the wiring checks rely on.
  onnx::ModelProto build(const std::string& data, const Array& idx, const std::string& updates) {
    b.init("idx", idx).node("ScatterND", {data, "idx", updates}, {"s"}, "sc").node("Relu", {"s"}, {"y"}, "end");
    b.output("y");
    return b.build();
  }
};

TEST(SwapScatterND, WorkedCasesAndDeclines) {
  // Index tuples of distinct places.
  const Array idx_5_1_2 = i64({3, 0, 1, 0, 4, 0, 0, 0, 2, 0}, {5, 1, 2});
  const Array idx_2_1 = i64({3, 1}, {2, 1});
  const Array idx_4_1_1_3 = i64({5, 1, 2, 0, 0, 0, 3, 1, 1, 2, 0, 1}, {4, 1, 1, 3});
  std::vector<Scatter> cases;
  {
    // Reshaping {1, 5} to {5, 1} moves a unit axis and so equals a Transpose by {1, 0}, the same
    // as on the updates. The ScatterND can then work on 'D' and 'U' as they are: the index shape
    // {5, 1, 2} becomes {1, 5, 2}, and a tuple (3, 0) has to become (0, 3).
    ScatterGraph g;
    g.input("D", {1, 5}).input("U", {1, 5}).reshape("D", "d", {5, 1}, "rs").transpose("U", "u", {1, 0}, "tpu");
    cases.push_back({"data from the matched Reshape, updates from a Transpose",
                     g.build("d", idx_5_1_2, "u"),
                     {1, 0},
                     {},
                     std::nullopt,
                     {1, 5, 2}});
  }
  {
    // The updates go from {2, 1, 3} to {2, 3, 1}, the permutation {0, 2, 1}. The constant data is
    // laid out the other way, {4, 3, 1} to {4, 1, 3}. The one-entry tuples address axis 0, which
    // does not move, so the indices keep their shape {2, 1}.
    ScatterGraph g;
    g.b.init("data", random_array({4, 3, 1}, 31));
    g.input("U", {2, 1, 3}).reshape("U", "u", {2, 3, 1}, "rs");
    cases.push_back({"constant data, updates from a Reshape",
                     g.build("data", idx_2_1, "u"),
                     {0, 2, 1},
                     {},
                     Shape{4, 1, 3},
                     {2, 1}});
  }
  {
    // Axis i of the old layout is axis perm[i] of the new one. With {2, 0, 1} the data sizes 6, 2,
    // 3 go to places 2, 0, 1, giving {2, 3, 6}, and the tuple (5, 1, 2) becomes (1, 2, 5). Shapes
    // alone would also allow {2, 1, 0} for these updates; the expected permutation keeps the two
    // unit axes in order.
    ScatterGraph g;
    g.b.init("data", random_array({6, 2, 3}, 32));
    g.input("U", {1, 1, 4}).reshape("U", "u", {4, 1, 1}, "rs");
    cases.push_back({"constant data, a three-axis permutation",
                     g.build("data", idx_4_1_1_3, "u"),
                     {2, 0, 1},
                     {},
                     Shape{2, 3, 6},
                     {1, 1, 4, 3}});
  }
  {
    // The updates' Transpose is read elsewhere too: it stays.
    ScatterGraph g;
    g.input("D", {1, 5}).input("U", {1, 5}).reshape("D", "d", {5, 1}, "rs").transpose("U", "u", {1, 0}, "tpu");
    // This second reader of 'u' keeps 'tpu' alive, so two layout nodes remain: 'tpu' and the new
    // Transpose.
    g.b.node("Relu", {"u"}, {"y2"}, "other").output("y2");
    cases.push_back(
        {"a producer read elsewhere stays", g.build("d", idx_5_1_2, "u"), {1, 0}, {}, std::nullopt, {1, 5, 2}, 2});
  }
  {
    ScatterGraph g;
    // Both sides agree on {1, 0, 2}, but the one-entry tuples address axis 0 of {1, 3, 4}, which
    // is axis 1 of 'D'. A tuple names leading axes, so one entry cannot reach that axis without
    // naming axis 0 as well.
    g.input("D", {3, 1, 4})
        .input("U", {3, 1, 4})
        .reshape("D", "d", {1, 3, 4}, "rs")
        .transpose("U", "u", {1, 0, 2}, "tpu");
    cases.push_back({"the permutation moves the indexed axis",
                     g.build("d", i64({0}, {1, 1}), "u"),
                     {},
                     "moves the 1 indexed axis among the others, so the tuples of 'idx' cannot address"});
  }
  {
    ScatterGraph g;
    // Each producer is a valid permutation by itself and both yield {1, 4, 3}. One Transpose after
    // the ScatterND could undo just one of the two layouts.
    g.input("D", {1, 3, 4})
        .input("U", {4, 1, 3})
        .transpose("D", "d", {0, 2, 1}, "tpd")
        .reshape("U", "u", {1, 4, 3}, "rs");
    cases.push_back({"different permutations",
                     g.build("d", i64({0}, {1, 1}), "u"),
                     {},
                     "laid out by [0, 2, 1] and the updates 'u' by [1, 0, 2], so no one Transpose"});
  }
  {
    ScatterGraph g;
    g.input("D", {1, 5}).reshape("D", "d", {5, 1}, "rs");
    g.b.init("U", random_array({5, 1}, 33));
    cases.push_back({"constant updates",
                     g.build("d", idx_5_1_2, "U"),
                     {},
                     "the updates 'U' are not the output of one Reshape or Transpose"});
  }
  {
    ScatterGraph g;
    g.input("D", {5}).reshape("D", "d0", {1, 5}, "rs0").reshape("d0", "d", {5, 1}, "rs");
    g.input("U", {1, 5}).transpose("U", "u", {1, 0}, "tpu");
    cases.push_back({"a Reshape feeds the Reshape",
                     g.build("d", idx_5_1_2, "u"),
                     {},
                     "the Reshape 'rs0' feeds the Reshape 'rs', a pair left to fuse_two_reshape first"});
  }
  {
    ScatterGraph g;
    // The shapes fit a Transpose but the values do not. Entries 0 to 5 reshaped to {3, 2} give
    // rows 0 1, 2 3, 4 5, while a Transpose gives 0 3, 1 4, 2 5. A Reshape counts as a permutation
    // when it does no more than move axes of size 1.
    g.input("D", {2, 3}).reshape("D", "d", {3, 2}, "rs");
    g.input("U", {2, 3}).transpose("U", "u", {1, 0}, "tpu");
    cases.push_back({"a Reshape that regroups", g.build("d", i64({0, 1, 2}, {3, 1}), "u"), {}, "more than move unit"});
  }
  {
    // Indices of three dimensions for one-entry tuples: ScatterND writes [2, 1, 3] updates
    // into [4, 3] data; the permutations fit, the indices do not.
    ScatterGraph g;
    g.b.init("data", random_array({4, 3}, 34));
    g.input("U", {2, 3, 1}).reshape("U", "u", {2, 1, 3}, "rs");
    cases.push_back(
        {"indices of other than k + 1 dimensions", g.build("data", i64({1, 3}, {2, 1, 1}), "u"), {}, "dimensions"});
  }
  std::vector<RuleCase> rule_cases;
  for (const Scatter& s : cases) {
    // Alone: the new Transpose would go on past the Relu.
    RuleCase c{.name = s.name,
               .model = s.model,
               .rows = {"swap_reshape_scatternd"},
               .atol = 0.0,
               .rtol = 0.0,
               .passes = {{"swap_reshape_scatternd"}}};
    // An empty permutation marks a decline, so a firing case must set `perm`.
    if (s.perm.empty()) {
      c.fires = false;
      c.reason = s.reason;
    } else {
      c.fired = {"swap_reshape_scatternd"};
      c.op_counts = {{"ScatterND", 1}};
      c.check = [s](const IRGraph& ir) {
        const onnx::NodeProto& sc = node_of(ir, "sc");
        const onnx::NodeProto& tp = node_of(ir, "sc_tp");
        EXPECT_EQ(ir.get_attr_ints(tp, "perm"), s.perm);
        EXPECT_EQ(tp.input(0), sc.output(0));
        // The ScatterND writes a new tensor and the Transpose takes over the name 's', so the Relu
        // that reads 's' needs no rewiring.
        EXPECT_EQ(sc.output(0), "s-tp");
        EXPECT_EQ(tp.output(0), "s");
        EXPECT_EQ(ir.get_const(sc.input(1))->shape(), s.indices_after);
        if (s.data_after) {
          EXPECT_EQ(ir.get_const(sc.input(0))->shape(), *s.data_after);
        } else {
          EXPECT_EQ(sc.input(0), "D");
          EXPECT_EQ(sc.input(2), "U");
        }
        EXPECT_EQ(nodes_of(ir, "Reshape").size() + nodes_of(ir, "Transpose").size(),
                  static_cast<size_t>(s.layout_nodes_after));
      };
    }
    rule_cases.push_back(std::move(c));
  }
  run_rule_cases(rule_cases, rules::swap_rules());

  ScatterGraph g;
  g.input("D", {1, 5}).input("U", {1, 5}).reshape("D", "d", {5, 1}, "rs");
  // The indices are a graph input here. Their tuples have to be rewritten for the new layout,
  // which needs their values, so the rule must decline on the condition 'const:i'.
  g.b.input("I", {5, 1, 2}, kI64);
  g.transpose("U", "u", {1, 0}, "tpu");
  g.b.node("ScatterND", {"d", "I", "u"}, {"y"}, "sc").output("y");
  expect_rule_declines(g.b.build(), swap_row("swap_reshape_scatternd"), {"rs", "sc"}, {.declines = "const:i"});
}

// ---- Add and MatMul --------------------------------------------------------------------

// Add(x, c) -> MatMul with W at input `w_at` -> Relu -> y.
struct AddMatMul {
  std::string name;
  Shape x, c, w;
  int w_at = 1;
  // The shape of the folded constant, c W when W is the second input and W c when it is the first.
  Shape folded = {};  // empty: must not fire
  std::string reason = {};
  std::string declines = {};  // the condition id of the decline
};
// Builds the graph for the identity (x + c) W = x W + c W, or W (x + c) = W x + W c with `w_at` 0.
// The constant term can be computed while rewriting, which leaves the product of x and W followed
// by an Add.
onnx::ModelProto add_matmul_model(const AddMatMul& k, Elem elem = kF) {
  const DType dt = dtype_from_onnx(elem.code);
  ModelBuilder b;
  b.input("x", k.x, elem).init("c", random_array(k.c, 41).astype(dt)).init("w", random_array(k.w, 42).astype(dt));
  b.node("Add", {"x", "c"}, {"a"}, "add");
  b.node("MatMul", k.w_at == 1 ? std::vector<std::string>{"a", "w"} : std::vector<std::string>{"w", "a"}, {"m"}, "mm");
  b.node("Relu", {"m"}, {"y"}, "end").output("y", std::nullopt, elem);
  return b.build();
}

TEST(SwapAddMatMul, FoldsTheConstant) {
  // A constant that broadcasts in the Add must be widened before the fold. With c {3, 1} and W {4,
  // 5} there is no matrix product as they stand; repeated along K = 4, c is {3, 4} and c W is {3,
  // 5}. An axis that the product does not sum over may keep size 1, as in {4, 1} before W y, which
  // folds to {3, 1}.
  const std::vector<AddMatMul> cases = {
      {"c [M, 1] before y W: widened to [M, K]", {3, 4}, {3, 1}, {4, 5}, 1, {3, 5}},
      {"c [1] before y W: widened to [K]", {2, 4}, {1}, {4, 5}, 1, {5}},
      {"c [M, K] before y W", {3, 4}, {3, 4}, {4, 5}, 1, {3, 5}},
      {"c [1, N] before W y: widened to [K, N]", {4, 5}, {1, 5}, {3, 4}, 0, {3, 5}},
      {"c [K, 1] before W y", {4, 5}, {4, 1}, {3, 4}, 0, {3, 1}},
      {"batched c before y W", {2, 3, 4}, {2, 1, 1}, {4, 5}, 1, {2, 1, 5}},
      // Against a batched W a one-axis c stays a row: c W [B, 1, N], not [B, N].
      {"c [K] before a batched W", {5, 3, 6}, {6}, {5, 6, 3}, 1, {5, 1, 3}},
      {"c [1] before a batched W: widened to [1, K]", {2, 3, 4}, {1}, {2, 4, 5}, 1, {2, 1, 5}},
      {"x [K] and c [K] before a batched W", {4}, {4}, {2, 4, 5}, 1, {2, 5}},
      {"a scalar c", {3, 4}, {}, {4, 5}, 1, {}, "'c' has 0 axes and 'w' 2, too few for the product"},
      {"c of one dimension before W y", {4, 5}, {5}, {3, 4}, 0, {}, {}, "rank"},
      {"W of one dimension, c to widen",
       {3, 4},
       {3, 1},
       {4},
       1,
       {},
       "'c' has 2 axes and 'w' 1, too few for the product"},
      // x W needs x of the Add's own shape: a constant that widens x leaves x W unformed.
      {"x [3, 1] widened by c [1, 4] before y W",
       {3, 1},
       {1, 4},
       {4, 5},
       1,
       {},
       "'x' of shape [3, 1] is widened by the Add to [3, 4]"},
      {"x [1, 3] widened by c [4, 1] before W y",
       {1, 3},
       {4, 1},
       {5, 4},
       0,
       {},
       "'x' of shape [1, 3] is widened by the Add to [4, 3]"},
      {"x [4] widened by c [3, 4] before y W", {4}, {3, 4}, {4, 5}, 1, {}, "is widened by the Add to [3, 4]"},
  };
  std::vector<RuleCase> rule_cases;
  for (const AddMatMul& k : cases)
    for (const Elem elem : {Elem(kF), Elem(DType::float16)}) {
      // The declining cases run once, in float32; float16 is added where there is a folded
      // constant whose type and values can be checked.
      if (elem.code != kF && k.folded.empty()) continue;
      const bool f16 = elem.code != kF;
      // Unlike the Gather swap this one changes the arithmetic: one sum and one product become two
      // products and a sum, which round differently. The tolerances are therefore above zero, and
      // wider for float16 with its shorter mantissa.
      RuleCase c{.name = k.name + (f16 ? " (float16)" : ""),
                 .model = add_matmul_model(k, elem),
                 .rows = {"under_test"},
                 .atol = f16 ? 2e-2 : 1e-6,
                 .rtol = f16 ? 2e-2 : 1e-5};
      if (k.folded.empty()) {
        c.fires = false;
        c.reason = k.reason;
        c.declines = k.declines;
      } else {
        // The pair changes order but not size, so one Add and one MatMul must remain.
        c.op_counts = {{"Add", 1}, {"MatMul", 1}};
        c.check = [k, elem](const IRGraph& ir) {
          const onnx::NodeProto& add = node_of(ir, "add");
          const onnx::NodeProto& mm = node_of(ir, "mm");
          // x takes the input the Add's output had, and W stays on its own side, because a matrix
          // product does not commute.
          EXPECT_EQ(mm.input(1 - k.w_at), "x");
          EXPECT_EQ(mm.output(0), "a_swap_matmul");
          EXPECT_EQ(add.input(0), "a_swap_matmul");
          EXPECT_EQ(add.input(1), "c_matmul_fuse");
          // The Add now comes last and takes over the name 'm', so the Relu keeps reading the same
          // tensor.
          EXPECT_EQ(add.output(0), "m");
          const Array folded = *ir.get_const("c_matmul_fuse");
          EXPECT_EQ(folded.shape(), k.folded);
          EXPECT_EQ(folded.dtype(), dtype_from_onnx(elem.code));
        };
      }
      rule_cases.push_back(std::move(c));
    }
  // alone() supplies the rule to the runner for the op pair Add, MatMul, and the cases refer to it
  // as 'under_test'. The swap table cannot be used here because no row of it holds this rule, as
  // the table test confirms.
  run_rule_cases(rule_cases, alone({"Add", "MatMul"}, rules::_p_swap_add_matmul));
}

TEST(SwapAddMatMul, Refusals) {
  const auto proc = rules::_p_swap_add_matmul;
  // A Mul among the MatMul's readers, wherever it stands; a reader of another type is no bar.
  for (bool mul : {true, false}) {
    ModelBuilder b;
    b.input("x", {3, 4}).init("c", random_array({3, 1}, 41)).init("w", random_array({4, 5}, 42));
    b.node("Add", {"x", "c"}, {"a"}, "add").node("MatMul", {"a", "w"}, {"m"}, "mm");
    b.node("Relu", {"m"}, {"y"}, "r").node(mul ? "Mul" : "Add", {"m", "m"}, {"y2"}, "second").output("y").output("y2");
    const RuleCase c{.name = mul ? "a Mul reads the MatMul" : "an Add reads the MatMul",
                     .model = b.build(),
                     .fires = !mul,
                     .rows = {"under_test"},
                     .reason = "which fuse_mul_into_matmul folds it into, and an Add moved between them would stop it",
                     .atol = 1e-6,
                     .rtol = 1e-5};
    run_rule_cases({&c, 1}, alone({"Add", "MatMul"}, proc));
  }
  // The MatMul's output a graph output, no constant on either node, the Add read twice.
  ModelBuilder out;
  // The MatMul writes 'y' directly, with no Relu after it, so its output is the graph output.
  out.input("x", {3, 4}).init("c", random_array({3, 1}, 41)).init("w", random_array({4, 5}, 42));
  out.node("Add", {"x", "c"}, {"a"}, "add").node("MatMul", {"a", "w"}, {"y"}, "mm").output("y");
  ModelBuilder computed;
  // 'c' is a graph input, so c W has no value while rewriting.
  computed.input("x", {3, 4}).input("c", {3, 1}).init("w", random_array({4, 5}, 42));
  computed.node("Add", {"x", "c"}, {"a"}, "add")
      .node("MatMul", {"a", "w"}, {"m"}, "mm")
      .node("Relu", {"m"}, {"y"}, "r");
  computed.output("y");
  ModelBuilder computed_w;
  // Here W is the graph input. 'c' is constant, but half a constant product still cannot be
  // folded.
  computed_w.input("x", {3, 4}).init("c", random_array({3, 1}, 41)).input("w", {4, 5});
  computed_w.node("Add", {"x", "c"}, {"a"}, "add")
      .node("MatMul", {"a", "w"}, {"m"}, "mm")
      .node("Relu", {"m"}, {"y"}, "r");
  computed_w.output("y");
  ModelBuilder twice;
  // The Relu 'side' reads 'a' too, so the sum x + c is still needed in its own right and the Add
  // cannot simply move below the MatMul.
  twice.input("x", {3, 4}).init("c", random_array({3, 1}, 41)).init("w", random_array({4, 5}, 42));
  twice.node("Add", {"x", "c"}, {"a"}, "add").node("MatMul", {"a", "w"}, {"m"}, "mm").node("Relu", {"m"}, {"y"}, "r");
  twice.node("Relu", {"a"}, {"y2"}, "side").output("y").output("y2");
  // Each model is handed to the rule directly, with the nodes 'add' and 'mm' as the match, so the
  // rule's own refusal is tested and not whether a search would have found the pair.
  for (auto& [model, reason] : std::vector<std::pair<onnx::ModelProto, std::string>>{
           {out.build(), "graph output"},
           {computed.build(), "the Add 'add' has no constant operand, so there is no c W to fold"},
           {computed_w.build(), "the MatMul 'mm' has no constant operand, so c W would not fold"},
           {twice.build(), "'a'"}}) {
    SCOPED_TRACE(reason);
    expect_rule_declines(model, proc, {"add", "mm"}, {.reason = reason});
  }
}

TEST(SwapAddMatMul, TwoAddsSharingTheirConstant) {
  // Each fold gets a constant of its own; both products stay right.
  ModelBuilder b;
  // Both Adds read the same 'c', while the weights have 5 and 2 columns. The folded constants are
  // thus {3, 5} and {3, 2}, and sharing one between the Adds could not be right for both.
  b.input("x", {3, 4}).input("x2", {3, 4}).init("c", random_array({3, 1}, 41));
  b.init("w", random_array({4, 5}, 42)).init("w2", random_array({4, 2}, 43));
  b.node("Add", {"x", "c"}, {"a"}, "add").node("MatMul", {"a", "w"}, {"y"}, "mm").node("Relu", {"y"}, {"r"}, "r");
  b.node("Add", {"x2", "c"}, {"a2"}, "add2")
      .node("MatMul", {"a2", "w2"}, {"y2"}, "mm2")
      .node("Relu", {"y2"}, {"r2"}, "r2");
  b.output("r").output("r2");
  const RuleCase c{.name = "two Adds, one constant",
                   .model = b.build(),
                   .fired = {"under_test", "under_test"},
                   .atol = 1e-6,
                   .rtol = 1e-5,
                   .check = [](const IRGraph& ir) {
                     // A name built from 'c' alone, such as the 'c_matmul_fuse' expected above,
                     // would come up twice here. The second fold needs another name, or it would
                     // overwrite or reuse the first one's values.
                     const std::string c1 = node_of(ir, "add").input(1), c2 = node_of(ir, "add2").input(1);
                     EXPECT_NE(c1, c2);
                     EXPECT_EQ(ir.get_const(c1)->shape(), (Shape{3, 5}));
                     EXPECT_EQ(ir.get_const(c2)->shape(), (Shape{3, 2}));
                   }};
  run_rule_cases({&c, 1}, alone({"Add", "MatMul"}, rules::_p_swap_add_matmul));
}

// ---- the table -----------------------------------------------------------------------------

TEST(SwapTables, TheWholeTableAndItsOpList) {
  using Fn = RuleResult (*)(const IRGraph&, const MatchedNodes&, const RuleContext&);
  // Tells whether a row runs a given function. target() gives null unless the stored callable has
  // exactly the type Fn, so a row that wrapped its function in a lambda would count as not equal.
  // Fn must therefore follow the rules' signature.
  const auto proc_is = [](const RuleRow& r, Fn want) {
    const Fn* got = r.proc.fn().target<Fn>();
    return got && *got == want;
  };
  const RuleTableView rows = rules::swap_rules().fuse;
  // 58 Reshape rows, 62 Transpose rows, 2 for Expand with Cast and 13 in the tail make 135. The
  // assertion stops the test here on a mismatch, as the indexing below relies on the count. A new
  // row means changing this number and perhaps the offset 122.
  ASSERT_EQ(rows.size(), 135u);
  // Rows 1-58 the Reshape pairs, 59-120 the Transpose pairs, 121-122 Expand with Cast (their
  // keys are checked by ReshapeFamilyAndSwapOps), then these thirteen in order.
  struct Tail {
    const char* key;
    std::vector<std::string> ops;
    Fn proc;
    // The defaults suit most of the tail. Two rows differ: swap_transpose_reshape sets `limit`,
    // and swap_conv_reshape_transpose clears `q_equal`.
    bool limit = false, q_equal = true;
  };
  const std::vector<Tail> tail = {
      {"swap_reshape_scatternd", {"Reshape", "ScatterND"}, rules::_p_swap_reshape_scatternd},
      {"swap_transpose_reshape", {"Transpose", "Reshape"}, rules::_p_swap_transpose_reshape, true},
      {"swap_reshape_transpose_v2", {"Reshape", "Transpose"}, rules::_p_swap_reshape_transpose},
      {"swap_conv_reshape_transpose",
       {"Conv", "Reshape", "Transpose"},
       rules::_p_swap_conv_reshape_transpose,
       false,
       false},
      {"swap_uxmatmul_transpose_reshape",
       {"uxMatMul", "Transpose", "Reshape"},
       rules::_p_swap_uxmatmul_transpose_reshape},
      {"swap_gather_add", {"Gather", "Add"}, rules::_p_swap_gather_elementwise},
      {"swap_gather_sub", {"Gather", "Sub"}, rules::_p_swap_gather_elementwise},
      {"swap_gather_mul", {"Gather", "Mul"}, rules::_p_swap_gather_elementwise},
      {"swap_gather_div", {"Gather", "Div"}, rules::_p_swap_gather_elementwise},
      {"swap_add_gather", {"Add", "Gather"}, rules::_p_swap_elementwise_gather},
      {"swap_sub_gather", {"Sub", "Gather"}, rules::_p_swap_elementwise_gather},
      {"swap_mul_gather", {"Mul", "Gather"}, rules::_p_swap_elementwise_gather},
      {"swap_div_gather", {"Div", "Gather"}, rules::_p_swap_elementwise_gather},
  };
  for (size_t i = 0; i < tail.size(); ++i) {
    // Indexing from zero, 122 is row 123, the first after the Expand and Cast pairs. Comparing by
    // position pins the order of these rows as well as their content.
    const RuleRow& r = rows[122 + i];
    SCOPED_TRACE(tail[i].key);
    EXPECT_EQ(r.key, tail[i].key);
    EXPECT_EQ(r.ops, tail[i].ops);
    EXPECT_TRUE(proc_is(r, tail[i].proc));
    EXPECT_EQ(r.limit, tail[i].limit);
    EXPECT_EQ(r.q_equal, tail[i].q_equal);
    EXPECT_TRUE(r.n_pre_nodes.empty());
    EXPECT_TRUE(r.excl_npu.empty());
  }
  // The Add and MatMul rule must stay out of the table: in it, the rule would take part in each
  // run of the swap rules instead of where it is asked for by name.
  for (const RuleRow& r : rows) EXPECT_FALSE(proc_is(r, rules::_p_swap_add_matmul)) << r.key;

  // The op list the Reshape and Transpose travel through: the op types of the rows of the
  // two swap engines in table order, Conv and uxMatMul left out.
  std::vector<std::string_view> derived;
  for (const RuleRow& r : rows) {
    // Rows run by other functions, the Gather swaps among them, add nothing to the list.
    if (!proc_is(r, rules::_p_swap_reshape) && !proc_is(r, rules::_p_swap_transpose)) continue;
    // Each op type is kept at its first appearance, so the order of the rows decides the order of
    // the list. The views point at the rows' own strings and are valid as long as the table is.
    for (const std::string& op : r.ops)
      if (op != "Conv" && op != "uxMatMul" && !rules::contains(derived, op)) derived.push_back(op);
  }
  // The comparison covers order too, so moving a Reshape or Transpose row can break it even when
  // the set of op types stays the same. SWAP_OPS has to be changed together with the table.
  EXPECT_EQ(derived, std::vector<std::string_view>(std::begin(SWAP_OPS), std::end(SWAP_OPS)));
}

}  // namespace
}  // namespace vexa

// Rule patterns: what a match binds, each condition's decline reason, either order of
// commutative nodes with backtracking, constants by predicate, optional inputs, nodes found
// through producers and the faults of a pattern itself.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "../../common/error_of.h"
#include "../../common/model_builder.h"
#include "support/error.h"
#include "vexa/rules/common/pattern.h"
#include "vexa/rules/common/rule.h"

namespace vexa::rules {
namespace {

using namespace vexa::test;

// Looks each name up in `ir` and keeps the node's address, in the order of `names`. That order
// matters: match() pairs the given nodes with the pattern's nodes from the first on, so {"sig",
// "mul"} fits a pattern listing the Sigmoid before the Mul. The pointers refer to nodes of the
// graph, which must outlive them.
MatchedNodes nodes_of(const IRGraph& ir, const std::vector<std::string>& names) {
  MatchedNodes out;
  for (const auto& n : names) out.push_back(&node_of(ir, n));
  return out;
}

// x [1, 4] -> Sigmoid -> s; Mul(s, x) -> y: the Mul reads its inputs the other way round.
ModelBuilder swish() {
  ModelBuilder b;
  b.input("x", {1, 4}).node("Sigmoid", {"x"}, {"s"}, "sig").node("Mul", {"s", "x"}, {"y"}, "mul").output("y");
  return b;
}

// Lists the Mul's inputs as (x, s) while swish() builds Mul(s, x), so a match against that graph
// holds only if the two inputs are tried in the other order. The pattern is a function-local
// static because rule rows keep its address.
const Pattern& swish_pattern() {
  static const Pattern pat = {{"s", "Sigmoid", {"x"}}, {"m", "Mul", {"x", "s"}}};
  return pat;
}

TEST(Pattern, BindsNodesAndValuesByName) {
  IRGraph ir(swish().build());
  // The Sigmoid binds x first; the Mul must then read that same x and the Sigmoid's own output.
  // Neither name is compared with the graph's names: "x" and "s" merely happen to be spelled alike
  // in both.
  const Match m = swish_pattern().match(ir, nodes_of(ir, {"sig", "mul"}));
  ASSERT_TRUE(m) << m.reason();
  EXPECT_EQ(m.node("s").name(), "sig");
  EXPECT_EQ(m.node("m").name(), "mul");
  EXPECT_EQ(m.value("x"), "x");
  EXPECT_EQ(m.value("s"), "s");  // a node's name reads its output
  EXPECT_EQ(m.reason(), "");
  // nodes() follows the order of the pattern, not the order of any lookup by name.
  ASSERT_EQ(m.nodes().size(), 2u);
  EXPECT_EQ(m.nodes()[0]->name(), "sig");
  EXPECT_EQ(m.nodes()[1]->name(), "mul");
  // Names the pattern does not have are the rule's fault, not a decline.
  EXPECT_THROW(m.node("x"), ValueError);
  // "w" appears nowhere in the pattern. "x" does, but as a value, so asking for it as a node just
  // above throws as well.
  EXPECT_THROW(m.value("w"), ValueError);
  // A match has no reason to decline with: declining on it is the rule's fault too.
  EXPECT_THROW(m.decline(), DeclineWithoutReason);
}

// Each condition, failing alone, is the reason given.
TEST(Pattern, TheFirstFailedConditionIsTheReason) {
  // One graph that breaks one condition of one pattern. `reason` is the full text for a reader,
  // while `condition` is a short id made of a kind and a pattern name, such as "tie:x", or
  // "const:a.1" for an unnamed constant at input 1 of node a.
  struct Case {
    std::string name;
    // Each builder has to produce a value "y", because the loop below declares it as the graph's
    // output.
    std::function<void(ModelBuilder&)> graph;  // on x [1, 4] and z [1, 4]
    const Pattern* pattern;
    // The names of the nodes handed to match(). They may be fewer than the pattern has, in which
    // case the others are looked for through producers.
    std::vector<std::string> matched;
    std::string reason;
    std::string condition;
  };
  static const Pattern swish = {{"s", "Sigmoid", {"x"}}, {"m", "Mul", {"x", "s"}}};
  // The constant has no name here, so its condition id falls back to the node and the input index.
  static const Pattern add3 = {{"a", "Add", {"x", Const::scalar(3, 1e-6)}}};
  // Two slots and no "..." mean exactly two inputs: three fail by arity, and one fails at the slot
  // that finds nothing. "_" takes any value and binds no name.
  static const Pattern sum2 = {{"m", "Sum", {"x", "_"}}};
  static const Pattern neg_single = {{"n", "Neg", {"x"}, Readers::single}};
  // The Mul comes first and the Relu second, so a case that gives only the Mul makes the match
  // follow the slot "r" to its producer. That lookup is what the two cases on producers break.
  static const Pattern relu_then_mul = {{"m", "Mul", {"r", "x"}}, {"r", "Relu", {"x"}}};
  static const Pattern softmax_last = {{"s", "Softmax", {"x"}, {Attr::is("axis", -1, -1, 0)}}};
  const std::vector<Case> cases = {
      {"another op type",
       [](ModelBuilder& b) {
         // The Relu is still called 'sig', which shows that a node is judged by its op type and
         // not by its name.
         b.node("Relu", {"x"}, {"s"}, "sig").node("Mul", {"s", "x"}, {"y"}, "mul");
       },
       &swish,
       {"sig", "mul"},
       "Relu 'sig' is no Sigmoid, which 's' takes",
       "op_type:s"},
      {"another value",
       [](ModelBuilder& b) {
         // The Sigmoid has already bound x to 'x', so 'z' cannot take that slot. Swapping the
         // Mul's inputs does not help, since 's' would then stand for x. The reason given is that
         // of the order as written.
         b.node("Sigmoid", {"x"}, {"s"}, "sig").node("Mul", {"z", "s"}, {"y"}, "mul");
       },
       &swish,
       {"sig", "mul"},
       "Mul 'mul' reads 'z' at input 0, but Sigmoid 'sig' reads 'x': the two must be one tensor",
       "tie:x"},
      {"another producer",
       [](ModelBuilder& b) {
         // The Mul reads the right x, but its other input comes from a Relu. The Sigmoid's output
         // is then read by nobody, and still the broken tie is what gets reported.
         b.node("Sigmoid", {"x"}, {"s"}, "sig")
             .node("Relu", {"x"}, {"r"}, "relu")
             .node("Mul", {"x", "r"}, {"y"}, "mul");
       },
       &swish,
       {"sig", "mul"},
       "Mul 'mul' reads 'r' at input 1 from Relu 'relu', not the output of Sigmoid 'sig'",
       "tie:s"},
      {"read outside",
       [](ModelBuilder& b) {
         // The pattern's Mul reads 's', so 's' is internal to the match, and with no Readers
         // option a reader outside it is refused. The Neg is not among the given nodes and is
         // found as a reader of the value.
         b.node("Sigmoid", {"x"}, {"s"}, "sig").node("Mul", {"x", "s"}, {"y"}, "mul").node("Neg", {"s"}, {"o"}, "neg");
       },
       &swish,
       {"sig", "mul"},
       "Neg 'neg' reads 's' of Sigmoid 'sig' from outside the match",
       "readers:s"},
      {"a graph output",
       [](ModelBuilder& b) {
         // Here 's' has no reader outside the match, but the graph itself hands it out. That
         // counts as a condition of its own, apart from the one on readers.
         b.node("Sigmoid", {"x"}, {"s"}, "sig").node("Mul", {"x", "s"}, {"y"}, "mul").output("s");
       },
       &swish,
       {"sig", "mul"},
       "Sigmoid 'sig': its output 's' is a graph output",
       "graph_output:s"},
      {"computed where a constant belongs",
       [](ModelBuilder& b) {
         // 'z' is a graph input and holds no constant. The swapped order would put 'x', another
         // graph input, in the constant's place, so both orders fail.
         b.node("Add", {"x", "z"}, {"y"}, "add");
       },
       &add3,
       {"add"},
       "Add 'add' reads the computed 'z' at input 1, not the constant 3 (within 1e-06)",
       "const:a.1"},
      {"another constant",
       [](ModelBuilder& b) {
         // The initializer holds 2, which is 1 away from 3 and far beyond the tolerance of 1e-6.
         // The reason prints the value found, so this case reads differently from the computed one
         // though both share the id "const:a.1".
         b.init("k", floats({2}), false).node("Add", {"x", "k"}, {"y"}, "add");
       },
       &add3,
       {"add"},
       "Add 'add' reads 'k' [2] at input 1, not the constant 3 (within 1e-06)",
       "const:a.1"},
      {"more inputs",
       [](ModelBuilder& b) {
         // x is read twice, yet the inputs are counted by position, so the node has three.
         b.node("Sum", {"x", "z", "x"}, {"y"}, "sum");
       },
       &sum2,
       {"sum"},
       "Sum 'sum' has 3 inputs, not 2 inputs",
       "arity:m"},
      {"fewer inputs",
       [](ModelBuilder& b) { b.node("Sum", {"x"}, {"y"}, "sum"); },
       &sum2,
       {"sum"},
       "Sum 'sum' has no input 1",
       "input:m.1"},
      {"two readers",
       [](ModelBuilder& b) {
         // Both readers lie outside the match. Readers::single counts them, where the default for
         // an internal value looks at who they are.
         b.node("Neg", {"x"}, {"n"}, "neg").node("Relu", {"n"}, {"y"}, "r1").node("Abs", {"n"}, {"o"}, "r2");
       },
       &neg_single,
       {"neg"},
       "Neg 'neg' has 2 readers, not one",
       "readers:n"},
      {"a producer of another type",
       [](ModelBuilder& b) {
         // The Neg's output is named 'r' just like the pattern's node. The equal spelling binds
         // nothing: the producer has to be a Relu.
         b.node("Neg", {"x"}, {"r"}, "neg").node("Mul", {"r", "x"}, {"y"}, "mul");
       },
       &relu_then_mul,
       {"mul"},
       "Mul 'mul' reads 'r' at input 0 from Neg 'neg', not the output of a Relu ('r')",
       "tie:r"},
      {"no producer",
       [](ModelBuilder& b) {
         // Both 'z' and 'x' are graph inputs, so there is no producer to follow in either order,
         // and the reason says so instead of naming a node.
         b.node("Mul", {"z", "x"}, {"y"}, "mul");
       },
       &relu_then_mul,
       {"mul"},
       "Mul 'mul' reads 'z' at input 0 (a graph input), not the output of a Relu ('r')",
       "tie:r"},
      {"another attribute value",
       [](ModelBuilder& b) { b.node("Softmax", {"x"}, {"y"}, "sm", {attr("axis", int64_t{0})}); },
       &softmax_last,
       {"sm"},
       "Softmax 'sm' has axis 0, not -1",
       "attr:s.axis"},
      {"more nodes than the pattern has",
       [](ModelBuilder& b) { b.node("Neg", {"x"}, {"n"}, "neg").node("Neg", {"n"}, {"y"}, "neg2"); },
       &neg_single,
       {"neg", "neg2"},
       "2 nodes given for a pattern of 1 node, so they cannot all be bound",
       "count"},
  };
  // Every case gets a fresh graph, and SCOPED_TRACE puts the case's name into the message of a
  // failing check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    // Both inputs are declared for each case, even where the builder reads just x, so the builders
    // can stay limited to their nodes.
    b.input("x", {1, 4}).input("z", {1, 4});
    c.graph(b);
    b.output("y");
    IRGraph ir(b.build());
    // The match refers to the graph it was made on, so `ir` is kept as a named variable for as
    // long as the match is read.
    const Match m = c.pattern->match(ir, nodes_of(ir, c.matched));
    EXPECT_FALSE(m);
    EXPECT_EQ(m.reason(), c.reason);
    EXPECT_EQ(m.condition(), c.condition);
    // decline() turns the failed match into the result a rule returns: not fired, with the reason
    // and the id carried over unchanged.
    const RuleResult r = m.decline();
    EXPECT_FALSE(r.fired());
    EXPECT_EQ(r.reason(), c.reason);
    EXPECT_EQ(r.condition(), c.condition);
  }
}

// Two-input commutative nodes match either order, and a wrong first choice is taken back when
// a later node fails on it.
TEST(Pattern, CommutativeInputsInEitherOrderWithBacktracking) {
  // "Add|Sub" accepts either op type in one pattern, and the order of inputs is then decided by
  // the type actually found: an Add may be swapped, a Sub may not. as("k") names the constant so
  // its value can be read back.
  static const Pattern add_auto = {{"a", "Add|Sub", {"x", Const::any().as("k")}}};
  // Order::fixed switches the swapping off for the Add as well, so Add(k, x) declines: the
  // constant's slot meets x, a graph input.
  static const Pattern add_fixed = {{"a", "Add|Sub", {"x", Const::any().as("k")}, Order::fixed}};
  // Order::either allows the swap for an op that is not commutative. A rule that uses it has to
  // find out which input came first before it computes anything, and input_at() tells it.
  static const Pattern sub_either = {{"a", "Sub", {"x", Const::any().as("k")}, Order::either}};
  struct Case {
    const char* op;
    const Pattern* pattern;
    // `constant_first` builds op(k, x) instead of op(x, k); `matches` says whether the pattern
    // should accept that graph.
    bool constant_first, matches;
  };
  const Case cases[] = {
      {"Add", &add_auto, false, true},  {"Add", &add_auto, true, true},    // commutative
      {"Sub", &add_auto, true, false},                                     // Sub keeps its order
      {"Add", &add_fixed, true, false}, {"Add", &add_fixed, false, true},  // unless told
      {"Sub", &sub_either, true, true},                                    // or the rule takes both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.constant_first ? " (k, x)" : " (x, k)"));
    ModelBuilder b;
    b.input("x", {1, 4}).init("k", floats({1}), false);
    // Only the order of the two inputs changes between cases, so a difference in the outcome is
    // due to the order alone.
    b.node(c.op, c.constant_first ? std::vector<std::string>{"k", "x"} : std::vector<std::string>{"x", "k"}, {"y"},
           "a");
    b.output("y");
    IRGraph ir(b.build());
    const Match m = c.pattern->match(ir, nodes_of(ir, {"a"}));
    ASSERT_EQ(static_cast<bool>(m), c.matches) << m.reason();
    if (m) {
      // The names follow the roles and not the positions: x is bound to the input and k to the
      // constant even when the node reads them swapped.
      EXPECT_EQ(m.value("x"), "x");
      EXPECT_EQ(m.value("k"), "k");
    }
  }

  // Add(u, v) -> Mul(sum, u): binding p = u at the Add fails at the Mul, p = v holds.
  ModelBuilder b;
  b.input("u", {1, 4}).input("v", {1, 4});
  b.node("Add", {"u", "v"}, {"sum"}, "add").node("Mul", {"sum", "u"}, {"y"}, "mul").output("y");
  IRGraph ir(b.build());
  // The first try binds p = u and q = v. The Mul then needs v beside the sum but reads u, and
  // swapping the Mul's inputs puts u where the Add's output belongs. Only going back to the Add
  // and binding p = v, q = u makes Mul(sum, u) fit.
  static const Pattern pat = {{"a", "Add", {"p", "q"}}, {"m", "Mul", {"a", "q"}}};
  const Match m = pat.match(ir, nodes_of(ir, {"add", "mul"}));
  ASSERT_TRUE(m) << m.reason();
  EXPECT_EQ(m.value("p"), "v");
  EXPECT_EQ(m.value("q"), "u");
}

// Each case is one Mul(x, k) with a different constant k, so the outcome depends on the predicate
// and on the constant's type, shape and values.
TEST(Pattern, ConstantsByPredicateInTheirElementType) {
  // Written as the double that equals the float32 value, which allows a comparison with tolerance
  // 0. The float64 sqrt(2) lies about 2.4e-8 above it and therefore fails, while the float16 case
  // passes because the expected value is taken in the constant's own type, where both become
  // 1.4140625.
  constexpr double kSqrt2F = 1.4142135381698608;  // float32 sqrt(2)
  // The tolerance is absolute here: 0.5004 is 0.0004 away and passes, 0.502 is 0.002 away and
  // fails.
  static const Pattern near_half = {{"n", "Mul", {"x", Const::scalar(0.5, 1e-3).as("c")}}};
  static const Pattern exact_sqrt2 = {{"n", "Mul", {"x", Const::scalar(kSqrt2F, 0).as("c")}}};
  // Without a value the condition asks just for a single element, so the shape [1, 1] passes and
  // two elements fail.
  static const Pattern one_element = {{"n", "Mul", {"x", Const::scalar().as("c")}}};
  // Compared as numbers, so -0 counts as 0 even with tolerance 0.
  static const Pattern zeros = {{"n", "Mul", {"x", Const::all(0, 0).as("c")}}};
  // The shape must agree dim by dim: [4] has the same four elements as [1, 4] and is still
  // refused.
  static const Pattern row4 = {{"n", "Mul", {"x", Const::shape({1, 4}).as("c")}}};
  static const Pattern positive = {
      {"n",
       "Mul",
       {"x", Const::where([](const Array& a) { return a.to_vector<double>()[0] > 0; }, "a positive constant")}}};
  struct Case {
    std::string name;
    const Pattern* pattern;
    Array c;
    bool matches;
  };
  const Case cases[] = {
      {"within the tolerance", &near_half, floats({0.5004f}), true},
      {"beyond it", &near_half, floats({0.502f}), false},
      {"float16 sqrt(2), exact in its type", &exact_sqrt2, floats({1.41421356f}).astype(DType::float16), true},
      {"float32 sqrt(2)", &exact_sqrt2, floats({1.41421356f}), true},
      {"float64 sqrt(2) is not float32 sqrt(2)", &exact_sqrt2, Array::scalar(1.4142135623730951), false},
      {"one element of any shape", &one_element, floats({7}, {1, 1}), true},
      {"two elements", &one_element, floats({7, 8}), false},
      {"all zero", &zeros, floats({0, -0.f, 0, 0}, {1, 4}), true},
      {"not all zero", &zeros, floats({0, 1, 0, 0}, {1, 4}), false},
      {"the shape", &row4, floats({0, 1, 2, 3}, {1, 4}), true},
      {"another shape", &row4, floats({0, 1, 2, 3}, {4}), false},
      {"a predicate", &positive, floats({2}), true},
      {"a predicate failing", &positive, floats({-2}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    // x takes the element type of the constant, since ONNX requires both inputs of a Mul to have
    // one type.
    b.input("x", {1, 4}, c.c.dtype()).init("k", c.c, false).node("Mul", {"x", "k"}, {"y"}, "mul").output("y");
    IRGraph ir(b.build());
    const Match m = c.pattern->match(ir, nodes_of(ir, {"mul"}));
    ASSERT_EQ(static_cast<bool>(m), c.matches) << m.reason();
    // The pattern `positive` gives its constant no name, so there is no "c" to read from its
    // match.
    if (m && c.pattern != &positive) {
      EXPECT_TRUE(m.array("c").equals(c.c));
    }
  }
  // The reason names the predicate's own text.
  ModelBuilder b;
  b.input("x", {1, 4}).init("k", floats({-2}), false).node("Mul", {"x", "k"}, {"y"}, "mul").output("y");
  IRGraph ir(b.build());
  EXPECT_EQ(positive.match(ir, nodes_of(ir, {"mul"})).reason(),
            "Mul 'mul' reads 'k' [-2] at input 1, not a positive constant");
  // The same graph against a numeric condition: the text is built from the value and its tolerance
  // instead of a description supplied by the pattern.
  const Match m = near_half.match(ir, nodes_of(ir, {"mul"}));
  EXPECT_EQ(m.reason(), "Mul 'mul' reads 'k' [-2] at input 1, not the constant 0.5 (within 0.001)");
}

// A constant condition reads of the constant only what it needs (its shape, one element), and
// decides as the test of get_const's value does wherever that value comes from: the raw or
// typed data of the model, the weight store, the selected shape set; data that cannot be
// decoded is the same error.
TEST(Pattern, ConstantConditionsDecideAsTheirValueDoes) {
  // The size is tested first because element 0 of an empty array does not exist.
  const auto first_positive = [](const Array& a) { return a.size() > 0 && a.to_vector<double>()[0] > 0; };
  // A mix of conditions that look at nothing but the shape, at one element, at all elements, or at
  // whatever a predicate reads. Each one runs against every case below.
  const std::vector<std::pair<std::string, Const>> conds = {
      {"any", Const::any()},
      {"one element", Const::scalar()},
      {"the value 2", Const::scalar(2, 0)},
      {"all 2", Const::all(2, 0)},
      {"shape [1, 2]", Const::shape({1, 2})},
      {"shape [1]", Const::shape({1})},
      {"a predicate", Const::where(first_positive, "a positive first element")},
  };
  // Where the constant's value is held when the condition is tested.
  enum class From { model, store, shape_set, undecodable };
  struct Case {
    std::string name;
    // The model is built with this value in each case. Where `held` is used too, the two differ in
    // shape, so a condition that looked at another source than get_const would answer "shape [1]"
    // and "shape [1, 2]" differently.
    Array value;  // in the model
    TensorStorage storage;
    From from;
    // Left as an empty Array in the cases that take the value from the model.
    Array held = Array();  // the store's or the shape set's value
  };
  const Case cases[] = {
      {"raw one element", floats({2}), TensorStorage::raw, From::model},
      {"raw [1, 2]", floats({2, 2}, {1, 2}), TensorStorage::raw, From::model},
      {"raw [1, 2] of other values", floats({2, -1}, {1, 2}), TensorStorage::raw, From::model},
      {"typed one element", floats({2}), TensorStorage::typed, From::model},
      {"typed [1, 2]", floats({-2, 2}, {1, 2}), TensorStorage::typed, From::model},
      {"typed int64", Array::from_vector(std::vector<int64_t>{2, 2}, {1, 2}), TensorStorage::typed, From::model},
      {"typed float16", floats({2}).astype(DType::float16), TensorStorage::typed, From::model},
      {"raw float16", floats({2, 2}, {1, 2}).astype(DType::float16), TensorStorage::raw, From::model},
      {"raw int8", Array::from_vector(std::vector<int8_t>{2, 2}, {1, 2}), TensorStorage::raw, From::model},
      {"the store's value of another shape", floats({2}), TensorStorage::raw, From::store, floats({2, 2}, {1, 2})},
      {"the store's value of one element", floats({2, 2}, {1, 2}), TensorStorage::raw, From::store, floats({2})},
      {"the shape set's value", floats({2}), TensorStorage::raw, From::shape_set, floats({2, 2}, {1, 2})},
      {"raw data of the wrong length", floats({2, 2}, {1, 2}), TensorStorage::raw, From::undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    b.input("x", {1, 2}, c.value.dtype())
        .init("k", c.value, false, c.storage)
        .node("Mul", {"x", "k"}, {"y"}, "mul")
        .output("y");
    IRGraph ir(b.build());
    if (c.from == From::store) {
      // The store is attached after the graph is built, so the model's own initializer 'k' remains
      // and both sources exist side by side.
      ir.initializer_dat = std::make_shared<WeightStore>();
      ir.initializer_dat->emplace("k", c.held);
    } else if (c.from == From::shape_set) {
      // Selects the first set, the single entry that the next line provides for 'k'.
      ir.dynamic_idx = 0;
      ir.dynamic_diff_set["k"] = ArraySets{c.held};
    } else if (c.from == From::undecodable) {
      // Three bytes cannot hold the two float32 elements that the shape [1, 2] asks for, which
      // takes eight.
      ir.get_const_tensor("k")->set_raw_data("abc");
    }
    for (const auto& [what, cond] : conds) {
      SCOPED_TRACE(what);
      // The name is put on a copy, which leaves the condition in the shared list unnamed for the
      // next case.
      const Pattern pat = {{"n", "Mul", {"x", Const(cond).as("c")}}};
      const MatchedNodes nodes = nodes_of(ir, {"mul"});
      // Broken data is an error and not a decline. This holds for "any" and the shape conditions
      // as well, though they need no element to decide.
      if (c.from == From::undecodable) {
        EXPECT_THROW((void)ir.get_const("k"), ValueError);
        // Comparing the two error texts shows that the shortcut through the graph reports the
        // fault exactly as get_const does.
        EXPECT_EQ(error_of([&] { (void)cond.test(ir, "k"); }), error_of([&] { (void)ir.get_const("k"); }));
        EXPECT_THROW((void)pat.match(ir, nodes), ValueError);
        continue;
      }
      const std::optional<Array> value = ir.get_const("k");
      ASSERT_TRUE(value);
      // The expected answer comes from the fully decoded array. The overload taking the graph and
      // the name must then agree with it, and so must the whole pattern.
      const bool want = cond.test(*value);
      EXPECT_EQ(cond.test(ir, "k"), want);
      const Match m = pat.match(ir, nodes);
      ASSERT_EQ(static_cast<bool>(m), want) << m.reason();
      if (m) {
        // const_shape gives the shape of the same source as get_const, which for the store and the
        // shape set is not the one written in the model.
        EXPECT_EQ(m.const_shape("c"), value->shape());
      } else {
        // The constant was named "c", so the id uses that name in place of the node and input
        // index.
        EXPECT_EQ(m.condition(), "const:c");
      }
    }
  }
}

TEST(Pattern, OptionalInputsAndTheRest) {
  // The "?" marks a slot that may stay unfilled. Without it, or "..." at the end, a node with more
  // or fewer inputs than slots is refused.
  static const Pattern clip = {{"c", "Clip", {"x", "lo?", "hi?"}}};
  static const Pattern clip_x = {{"c", "Clip", {"x"}}};
  // "..." accepts the remaining inputs without binding them, so a rule using it cannot read them
  // from the match by name.
  static const Pattern clip_rest = {{"c", "Clip", {"x", "..."}}};
  struct Case {
    std::vector<std::string> inputs;
    const Pattern* pattern;
    bool matches;
    // The value expected for "hi", or "" where the Clip has none.
    std::string hi;
  };
  const Case cases[] = {
      {{"x"}, &clip, true, ""},
      {{"x", "", "b"}, &clip, true, "b"},     // a left-out minimum
      {{"x", "a", "b"}, &clip_x, false, ""},  // unlisted inputs
      {{"x", "a", "b"}, &clip_rest, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.inputs));
    ModelBuilder b;
    // Both bounds exist in each graph, whether the Clip reads them or not.
    b.input("x", {1, 4}).init("a", floats({0}), false).init("b", floats({6}), false);
    b.node("Clip", c.inputs, {"y"}, "clip").output("y");
    IRGraph ir(b.build());
    const Match m = c.pattern->match(ir, nodes_of(ir, {"clip"}));
    ASSERT_EQ(static_cast<bool>(m), c.matches) << m.reason();
    if (m && c.pattern == &clip) {
      // An optional name that is unfilled reads as "" and does not throw, unlike a name the
      // pattern lacks. has() tells the two states apart.
      EXPECT_EQ(m.value("hi"), c.hi);
      EXPECT_EQ(m.has("hi"), !c.hi.empty());
      // "lo" is unfilled in both matching cases: once because the inputs end after x, once because
      // an empty name stands in its place, as ONNX marks a left-out input.
      EXPECT_FALSE(m.has("lo"));
    }
  }
}

// x -> Relu -> r -> Neg -> n; Add(n, r) -> y: the row matches Relu and Neg, the Add is found
// through the producers from the last node.
TEST(Pattern, NodesFoundThroughProducers) {
  ModelBuilder b;
  b.input("x", {1, 4}).node("Relu", {"x"}, {"r"}, "relu").node("Neg", {"r"}, {"n"}, "neg");
  b.node("Add", {"n", "r"}, {"y"}, "add").output("y");
  IRGraph ir(b.build());
  // match_from starts at the pattern's last node, here the Add, and walks up. The graph has Add(n,
  // r) and the pattern says (r, n), so the inputs must be swapped on the way. The Relu is read by
  // the Neg and the Add, both inside the match, so its readers are in order.
  static const Pattern from_add = {{"r", "Relu", {"x"}}, {"n", "Neg", {"r"}}, {"a", "Add", {"r", "n"}}};
  const Match m = from_add.match_from(ir, node_of(ir, "add"));
  ASSERT_TRUE(m) << m.reason();
  EXPECT_EQ(m.node("r").name(), "relu");
  EXPECT_EQ(m.node("n").name(), "neg");
  EXPECT_EQ(m.value("x"), "x");
  // The row's nodes first, the rest through producers; the Add reads the Relu too, which the
  // rule keeps.
  static const Pattern beyond_row = {{"n", "Neg", {"r"}}, {"r", "Relu", {"x"}, Readers::any}};
  // Only the Neg is given, and the Relu comes from the slot "r". The Add reads the Neg's output
  // from outside too, which is accepted because no node of the pattern reads "n" and no option
  // restricts it.
  const Match m2 = beyond_row.match(ir, nodes_of(ir, {"neg"}));
  ASSERT_TRUE(m2) << m2.reason();
  EXPECT_EQ(m2.node("r").name(), "relu");
  // A node no input leads to is not reached; one node under two names is refused.
  static const Pattern unreachable = {{"r", "Relu", {"x"}}, {"a", "Add", {"_", "_"}}};
  // Both slots of the Add are "_", so nothing in the pattern connects it to "r", even though the
  // graph does have a Relu above it.
  EXPECT_EQ(unreachable.match_from(ir, node_of(ir, "add")).reason(), "'r': not reached through the inputs");
  ModelBuilder b2;
  b2.input("x", {1, 4}).node("Relu", {"x"}, {"r"}, "relu").node("Add", {"r", "r"}, {"y"}, "add").output("y");
  IRGraph ir2(b2.build());
  // In this graph Add(r, r) reads one Relu twice. The pattern asks for two nodes, and one node
  // cannot take both names.
  static const Pattern two_relus = {{"r1", "Relu", {"x"}}, {"r2", "Relu", {"x"}}, {"a", "Add", {"r1", "r2"}}};
  EXPECT_EQ(two_relus.match_from(ir2, node_of(ir2, "add")).reason(),
            "Relu 'relu' is 'r1' already, so it cannot be 'r2' too");
}

TEST(Pattern, FunctionsServingSeveralChainsPickTheFittingPattern) {
  ModelBuilder b;
  b.input("x", {1, 4}).init("k", floats({2}), false);
  // The graph is a Div by 2 followed by an Erf. The patterns differ in the op they start with or
  // in the divisor they accept.
  b.node("Div", {"x", "k"}, {"d"}, "div").node("Erf", {"d"}, {"y"}, "erf").output("y");
  IRGraph ir(b.build());
  static const Pattern mul_first = {{"m", "Mul", {"x", Const::scalar()}}, {"e", "Erf", {"m"}}};
  static const Pattern div_first = {{"d", "Div", {"x", Const::scalar(1.5, 0)}}, {"e", "Erf", {"d"}}};
  static const Pattern div_first2 = {{"d", "Div", {"x", Const::scalar(2, 0)}}, {"e", "Erf", {"d"}}};
  const MatchedNodes nodes = nodes_of(ir, {"div", "erf"});
  // `mul_first` fails on the op type alone, while `div_first` gets as far as the constant. The
  // more telling reason is returned although its pattern is not the first in the list.
  const Match none = match_any(ir, nodes, {&mul_first, &div_first});
  EXPECT_FALSE(none);
  EXPECT_EQ(none.reason(), "Div 'div' reads 'k' [2] at input 1, not the constant 1.5");  // the pattern that fits
  // Two patterns fail before the third matches, so a failure does not end the search.
  const Match m = match_any(ir, nodes, {&mul_first, &div_first, &div_first2});
  ASSERT_TRUE(m) << m.reason();
  EXPECT_EQ(m.node("d").name(), "div");
}

TEST(Pattern, FaultsOfThePatternItselfAreErrors) {
  // Each pattern is built inside a lambda because the constructor itself throws; the loop can then
  // expect the error around the call.
  const std::vector<std::function<void()>> faults = {
      [] {
        Pattern p = {{"a", "Add", {"x", "y"}}, {"a", "Mul", {"x"}}};
      },  // a node twice
      [] {
        Pattern p = {{"a", "Add", {"b:1", "y"}}};
      },  // names no node
      [] {
        Pattern p = {{"a", "Add", {"...", "y"}}};
      },  // "..." not last
      [] {
        Pattern p = {{"a", "Add|", {"x", "y"}}};
      },  // an empty op type
      [] {
        Pattern p = {{"a", "Add", {"a", "y"}}};
      },  // reads itself
      [] {
        Pattern p = {{"a", "Relu", {"x"}, Order::either}};
      },  // nothing to order
      [] {
        Pattern p = {{"a", "Add", {"x", Const::any().as("a")}}};
      },  // a value named as a node
  };
  for (size_t i = 0; i < faults.size(); ++i) {
    // The lambdas have no names, so the index is what identifies a failing one.
    SCOPED_TRACE(i);
    EXPECT_THROW(faults[i](), ValueError);
  }
}

// The conditions a graph can break alone, with the ids a failed match gives for them.
TEST(Pattern, ConditionsListWhatAGraphCanBreakAlone) {
  // A chain of four nodes that brings together ties, a constant with a value, an attribute and a
  // Readers option. Each node after the first reads the one before it.
  static const Pattern pat = {{"s", "Sigmoid", {"x"}},
                              {"m", "Mul", {"x", "s"}},
                              {"a", "Add", {"m", Const::scalar(1, 0.1).as("k")}},
                              {"n", "Softmax", {"a"}, {Attr::is("axis", -1, -1, 0)}, Readers::not_output}};
  using K = Pattern::Condition::Kind;
  // Kept as a list and not a set, so the order of the conditions is compared too.
  std::vector<std::pair<K, std::string>> got;
  // Takes the value the pattern suggests for breaking its constant, to be tested at the end.
  double off = 0;
  for (const Pattern::Condition& c : pat.conditions()) {
    got.emplace_back(c.kind, c.id);
    if (c.kind == K::off_value) off = c.off;
  }
  // Node by node, with the ties and constants of a node before its readers. The Sigmoid has no
  // "tie:x", since a name is free at its first use and tied from the second. The constant is
  // listed twice, as it can be computed or have another value. The Softmax has no entry for
  // readers because Readers::not_output restricts just the graph outputs.
  const std::vector<std::pair<K, std::string>> want = {
      {K::outside_reader, "readers:s"},
      {K::graph_output, "graph_output:s"},
      {K::tie, "tie:x"},
      {K::tie, "tie:s"},
      {K::outside_reader, "readers:m"},
      {K::graph_output, "graph_output:m"},
      {K::tie, "tie:m"},
      {K::computed, "const:k"},
      {K::off_value, "const:k"},
      {K::outside_reader, "readers:a"},
      {K::graph_output, "graph_output:a"},
      {K::tie, "tie:a"},
      {K::attr, "attr:n.axis"},
      {K::graph_output, "graph_output:n"},
  };
  EXPECT_EQ(got, want);
  // The suggested value has to miss the accepted range of 1 +/- 0.1 even after it is rounded to
  // float32, or a graph built with it would still match.
  EXPECT_FALSE(Const::scalar(1, 0.1).test(floats({static_cast<float>(off)})));
  // The input a slot names where commutation put it: Mul(s, x) binds "x" at input 1.
  IRGraph ir(swish().build());
  const Match m = swish_pattern().match(ir, nodes_of(ir, {"sig", "mul"}));
  ASSERT_TRUE(m);
  // The arguments are the pattern's node and its slot; the result is the input index in the graph.
  // Node 1 is the Mul: its slot 0, x, sits at input 1, and its slot 1, s, at input 0.
  EXPECT_EQ(m.input_at(1, 0), 1);
  EXPECT_EQ(m.input_at(1, 1), 0);
  // The Sigmoid has a single input, so slot and index agree.
  EXPECT_EQ(m.input_at(0, 0), 0);
}

// A row states its pattern: the row check refuses one whose first nodes are not the chain,
// the row's call declines with the failed match (the rule not called) or hands the rule the
// match, and a rule asking for a match its row has none of is an error.
TEST(RuleRow, ThePatternInTheRow) {
  // Puts the name of the bound node into its reason, so a test can see from the result that the
  // rule ran and which match it was given.
  const RuleProc reads_match = [](const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) -> RuleResult {
    return decline(Cond("seen"), "bound '{}'", cx.match().node("m").name());
  };
  // The chain starts with a Mul while the pattern's first node takes a Sigmoid. The check compares
  // them by position.
  EXPECT_EQ(
      error_of([&] { check_rule_row({.key = "k", .ops = {"Mul"}, .proc = reads_match, .pattern = &swish_pattern()}); }),
      "The rule 'k' chains Mul at 0, and its pattern's node 's' there takes no Mul!");
  // A pattern may have more nodes than the chain, the rest being found through producers, but not
  // fewer.
  EXPECT_EQ(error_of([&] {
              check_rule_row(
                  {.key = "k", .ops = {"Sigmoid", "Mul", "Relu"}, .proc = reads_match, .pattern = &swish_pattern()});
            }),
            "The rule 'k' chains 3 ops, and its pattern has 2 nodes!");
  // The fitting row passes: check_rule_row reports by throwing, so a plain call is enough, and an
  // exception would fail the test.
  check_rule_row({.key = "k", .ops = {"Sigmoid", "Mul"}, .proc = reads_match, .pattern = &swish_pattern()});

  QuantTab tab;
  {
    IRGraph ir(swish().build());
    const RuleRow row{.key = "k", .ops = {"Sigmoid", "Mul"}, .proc = reads_match, .pattern = &swish_pattern()};
    // The context built here holds no match. call_rule_row runs the pattern first and passes the
    // match on, which the rule then reads through its context.
    const RuleResult r = call_rule_row(row, ir, nodes_of(ir, {"sig", "mul"}), rule_context(ir, tab));
    EXPECT_EQ(r.condition(), "seen");
    EXPECT_EQ(r.reason(), "bound 'mul'");
    // Without its pattern the rule asks for a match it has none of.
    const RuleRow bare{.key = "k", .ops = {"Sigmoid", "Mul"}, .proc = reads_match};
    // The same rule and nodes without a pattern in the row: the rule is called, and the error
    // arises when it asks its context for a match.
    EXPECT_EQ(error_of([&] {
                call_rule_row(bare, ir, nodes_of(ir, {"sig", "mul"}), rule_context(ir, tab));
              }),
              "A rule asked for the match of its row's pattern, and its row states no pattern!");
  }
  {
    ModelBuilder b;
    b.input("x", {1, 4}).input("z", {1, 4});
    b.node("Sigmoid", {"x"}, {"s"}, "sig").node("Mul", {"z", "s"}, {"y"}, "mul").output("y");
    IRGraph ir(b.build());
    // Fails the test if it is called at all. It still has to return a result, as the signature
    // demands one.
    const RuleProc never = [](const IRGraph&, const MatchedNodes&, const RuleContext&) -> RuleResult {
      ADD_FAILURE() << "the rule was called on a failed match";
      return decline("called");
    };
    const RuleRow row{.key = "k", .ops = {"Sigmoid", "Mul"}, .proc = never, .pattern = &swish_pattern()};
    // The Mul reads z where the pattern wants x, so the result must be the failed match's own
    // decline, id and text included.
    const RuleResult r = call_rule_row(row, ir, nodes_of(ir, {"sig", "mul"}), rule_context(ir, tab));
    EXPECT_FALSE(r.fired());
    EXPECT_EQ(r.condition(), "tie:x");
    EXPECT_EQ(r.reason(), "Mul 'mul' reads 'z' at input 0, but Sigmoid 'sig' reads 'x': the two must be one tensor");
  }
}

// A case of the conditions beyond the inputs: the graph on x [1, 4], z [1, 4] and an int64
// input i [2]; the nodes given; "" where it matches, else the reason and its id.
struct CheckCase {
  std::string name;
  const Pattern* pattern;
  std::function<void(ModelBuilder&)> graph;
  std::vector<std::string> matched;
  // Empty means that a match is expected; the helper derives the expected outcome from it, so no
  // separate flag is needed.
  std::string reason;
  std::string condition;
};

// Runs each case on its own graph. No output is added here, so each builder declares the outputs
// it needs. The checks are EXPECT and not ASSERT, which lets the remaining cases run after a
// failure.
void expect_check_cases(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    // The int64 input i is there for the conditions on element types, which need a value that is
    // no float.
    b.input("x", {1, 4}).input("z", {1, 4}).input("i", {2}, kI64);
    c.graph(b);
    IRGraph ir(b.build());
    const Match m = c.pattern->match(ir, nodes_of(ir, c.matched));
    EXPECT_EQ(static_cast<bool>(m), c.reason.empty()) << m.reason();
    EXPECT_EQ(m.reason(), c.reason);
    EXPECT_EQ(m.condition(), c.condition);
  }
}

// Conditions on the readers of a node, looking down from it.
TEST(Pattern, ReadersLookingDown) {
  // Restricts the op types of the readers, not their number: three readers of the listed types
  // pass, and so does a node that nobody reads and that is just a graph output.
  static const Pattern read_by = {{"n", "Neg", {"x"}, {Down::readers_are("Relu|Abs")}}};
  // The number is exact, so one reader and three readers are both refused.
  static const Pattern two_readers = {{"n", "Neg", {"x"}, {Down::readers(2)}}};
  // Siblings are the nodes of the same op type that read the same input, the matched node
  // included. An Abs on x is not counted beside the Negs.
  static const Pattern two_siblings = {{"n", "Neg", {"x"}, {Down::siblings(2)}}};
  static const Pattern no_output = {{"n", "Neg", {"x"}, {Down::graph_output(false)}}};
  // The opposite demand: the output must be a graph output, so a Neg read only by a Relu is
  // refused.
  static const Pattern an_output = {{"n", "Neg", {"x"}, {Down::graph_output(true)}}};
  // Builds a Neg on x with one reader for each op type listed. A reader's node takes the name of
  // its type, hence "Exp 'Exp'" in a reason. The list is captured by value because the returned
  // function outlives this call.
  const auto neg_to = [](std::vector<std::string> readers) {
    return [readers](ModelBuilder& b) {
      b.node("Neg", {"x"}, {"n"}, "neg");
      for (const std::string& r : readers) b.node(r, {"n"}, {r + "_out"}, r).output(r + "_out");
    };
  };
  // Builds k Negs on x, named neg, neg1, neg2 and so on, plus one Abs that also reads x. The first
  // keeps the plain name, so the cases can ask for "neg" whatever k is.
  const auto negs = [](int k) {
    return [k](ModelBuilder& b) {
      for (int j = 0; j < k; ++j)
        b.node("Neg", {"x"}, {"n" + std::to_string(j)}, j ? "neg" + std::to_string(j) : "neg");
      b.node("Abs", {"x"}, {"a"}, "abs").output("n0").output("a");
    };
  };
  expect_check_cases({
      {"readers of the listed types", &read_by, neg_to({"Relu", "Abs", "Relu"}), {"neg"}, "", ""},
      {"a reader of another type",
       &read_by,
       neg_to({"Relu", "Exp"}),
       {"neg"},
       "Exp 'Exp' reads 'n' of Neg 'neg', which only Relu or Abs may read",
       "readers:n"},
      {"no reader at all",
       &read_by,
       [](ModelBuilder& b) { b.node("Neg", {"x"}, {"n"}, "neg").output("n"); },
       {"neg"},
       "",
       ""},
      {"two readers", &two_readers, neg_to({"Relu", "Exp"}), {"neg"}, "", ""},
      {"one reader", &two_readers, neg_to({"Relu"}), {"neg"}, "Neg 'neg' has 1 reader, not 2 readers", "readers:n"},
      {"three readers",
       &two_readers,
       neg_to({"Relu", "Exp", "Abs"}),
       {"neg"},
       "Neg 'neg' has 3 readers, not 2 readers",
       "readers:n"},
      {"two siblings, an Abs beside", &two_siblings, negs(2), {"neg"}, "", ""},
      {"three siblings",
       &two_siblings,
       negs(3),
       {"neg"},
       "'x' is read by 3 Negs, Neg 'neg' among them, where 2 are asked for",
       "siblings:n"},
      {"alone",
       &two_siblings,
       negs(1),
       {"neg"},
       "'x' is read by 1 Neg, Neg 'neg' among them, where 2 are asked for",
       "siblings:n"},
      {"no graph output", &no_output, neg_to({"Relu"}), {"neg"}, "", ""},
      {"a graph output",
       &no_output,
       [](ModelBuilder& b) { b.node("Neg", {"x"}, {"n"}, "neg").output("n"); },
       {"neg"},
       "Neg 'neg': its output 'n' is a graph output",
       "graph_output:n"},
      {"asked to be a graph output",
       &an_output,
       neg_to({"Relu"}),
       {"neg"},
       "Neg 'neg': its output 'n' is no graph output",
       "graph_output:n"},
  });
}

// A node's inputs as copies of one node, and each output of a node read by a copy: the copies
// bound as a list, their values ties over every copy.
TEST(Pattern, RepeatedInputsAndReaders) {
  // "*s" says that each input of the Concat comes from a Slice of its own, however many there are.
  // x is a shared name, so all copies must slice the same tensor, while the unnamed constants may
  // differ from copy to copy.
  static const Pattern concat_of_slices = {{"c", "Concat", {"*s"}},
                                           {"s", "Slice", {"x", Const::any(), Const::any(), "..."}}};
  // The reverse direction: "p:*" gives each output of the Split a reader of its own, which is a
  // Relu or an Abs. The readers are reached downwards from the Split, the one node that is given.
  static const Pattern split_to_relus = {{"p", "Split", {"x", "..."}}, {"r", "Relu|Abs", {"p:*"}}};
  // One input of the Concat for each entry: the name of a value to slice, or "relu" to put a Relu
  // on x in that place. Entry j yields the output "oj" and, for a Slice, the node "slj", which the
  // expected reasons refer to.
  const auto slices = [](std::vector<std::string> reads) {
    return [reads](ModelBuilder& b) {
      b.init("st", int64s({0}), false).init("en", int64s({2}), false);
      std::vector<std::string> outs;
      for (size_t j = 0; j < reads.size(); ++j) {
        const std::string o = "o" + std::to_string(j);
        if (reads[j] == "relu")
          b.node("Relu", {"x"}, {o}, "relu");
        else
          b.node("Slice", {reads[j], "st", "en"}, {o}, "sl" + std::to_string(j));
        outs.push_back(o);
      }
      b.node("Concat", outs, {"y"}, "cat", {attr("axis", int64_t{1})}).output("y");
    };
  };
  // Builds a Split with one reader for each output, an Abs at output 1 and a Relu elsewhere.
  // `second_reader` adds a Neg on p1, so it needs at least two outputs; p1 then has two readers
  // where one is allowed.
  const auto split = [](int outs, bool second_reader) {
    return [=](ModelBuilder& b) {
      std::vector<std::string> o;
      for (int j = 0; j < outs; ++j) o.push_back("p" + std::to_string(j));
      b.node("Split", {"x"}, o, "split", {attr("axis", int64_t{1}), attr("num_outputs", int64_t{outs})});
      for (int j = 0; j < outs; ++j)
        b.node(j == 1 ? "Abs" : "Relu", {o[j]}, {"r" + o[j]}, "r" + std::to_string(j)).output("r" + o[j]);
      if (second_reader) b.node("Neg", {"p1"}, {"q"}, "neg").output("q");
    };
  };
  // Only the Concat or the Split is given in these cases, and the copies are found from it. A
  // fault in one copy is reported with that copy's node or position, such as 'sl1' or output 1,
  // not with the pattern's name alone.
  expect_check_cases({
      {"three Slices of x", &concat_of_slices, slices({"x", "x", "x"}), {"cat"}, "", ""},
      {"one Slice of z",
       &concat_of_slices,
       slices({"x", "z", "x"}),
       {"cat"},
       "Slice 'sl1' reads 'z' at input 0, not 'x': the two must be one tensor",
       "tie:x"},
      {"a Relu among them",
       &concat_of_slices,
       slices({"x", "relu"}),
       {"cat"},
       "Concat 'cat' reads 'o1' at input 1 from Relu 'relu', not from a Slice of its own",
       "each:s"},
      {"each output read by a Relu or Abs", &split_to_relus, split(3, false), {"split"}, "", ""},
      {"an output read twice",
       &split_to_relus,
       split(3, true),
       {"split"},
       "Split 'split' output 1 'p1' is read by 2 nodes, not by one Relu or Abs",
       "each:r"},
  });
  ModelBuilder b;
  b.input("x", {1, 4}).input("z", {1, 4}).input("i", {2}, kI64);
  // Called directly, the builder needs a graph that already has the inputs it reads.
  slices({"x", "x", "x"})(b);
  IRGraph ir(b.build());
  const Match m = concat_of_slices.match(ir, nodes_of(ir, {"cat"}));
  ASSERT_TRUE(m) << m.reason();
  // The three Slices are copies of one pattern node, so count() and nodes() take its name, and the
  // list follows the order of the Concat's inputs.
  EXPECT_EQ(m.count("s"), 3u);
  std::vector<std::string> names;
  for (const onnx::NodeProto* n : m.nodes("s")) names.push_back(n->name());
  EXPECT_EQ(names, (std::vector<std::string>{"sl0", "sl1", "sl2"}));
  // For a repeated node, node() gives the first copy. A rule that needs the others has to use
  // nodes().
  EXPECT_EQ(m.node("s").name(), "sl0");
  // The Concat and its three Slices: all_nodes() counts the copies one by one.
  EXPECT_EQ(m.all_nodes().size(), 4u);
  EXPECT_EQ(m.count("c"), 1u);
  // A repeated node only its parent reads, and not the row's first.
  EXPECT_THROW((Pattern{{"c", "Concat", {"*s"}}, {"s", "Slice", {"x"}}, {"n", "Neg", {"s"}}}), ValueError);
  EXPECT_THROW((Pattern{{"s", "Slice", {"x"}}, {"c", "Concat", {"*s"}}}), ValueError);
  // A repeated input fills the whole input list, so no other slot may stand beside it.
  EXPECT_THROW((Pattern{{"c", "Concat", {"*s", "x"}}, {"s", "Slice", {"x"}}}), ValueError);
}

// Shape and element-type conditions on computed values, and the attribute predicates.
TEST(Pattern, ValueAndAttributePredicates) {
  // A value condition takes a name of the pattern. "n" is a node, and there its output is meant.
  static const Pattern rank2 = {{"n", "Neg", {"x"}, {Val::rank("x", 2), Val::dtype_float("n")}}};
  static const Pattern rank4 = {{"n", "Neg", {"x"}, {Val::rank_at_least("x", 4)}}};
  static const Pattern known = {{"n", "Neg", {"x"}, {Val::known_dims("x")}}};
  // Compares the last dim of x with the first of w: 4 against 4 for w [4], 4 against 1 for w [1].
  // The order must be fixed. With the Add's inputs swapped, [1] would be x and [1, 4] would be w,
  // both dims would be 1, and the second case would match.
  static const Pattern same = {{"a", "Add", {"x", "w"}, {Val::same_dim("x", -1, "w", 0)}, Order::fixed}};
  // The pattern calls the value "v" while the graph calls it 'i'. The id uses the first name,
  // "dtype:v", and the reason the second.
  static const Pattern floats_only = {{"n", "Neg", {"v"}, {Val::dtype_float("v")}}};
  // Both conditions accept a missing attribute, as the pool without strides shows. Where strides
  // are present, each one must be 1, so [1, 2] fails.
  static const Pattern strides = {{"m", "MaxPool", {"x"}, {Attr::all("strides", 1), Attr::absent_or("ceil_mode", 0)}}};
  // The attribute itself is required. A Transpose without perm is refused, although ONNX then
  // reverses the dims, which is the same as [1, 0] for rank 2.
  static const Pattern perm = {{"t", "Transpose", {"x"}, {Attr::ints("perm", {1, 0})}}};
  const auto neg_of = [](std::string in) {
    return [in](ModelBuilder& b) { b.node("Neg", {in}, {"n"}, "neg").output("n"); };
  };
  // Takes the attributes of one MaxPool, so the cases differ in nothing else.
  const auto pool = [](std::vector<onnx::AttributeProto> attrs) {
    return [attrs](ModelBuilder& b) { b.node("MaxPool", {"x"}, {"y"}, "pool", attrs).output("y"); };
  };
  expect_check_cases({
      {"rank 2, a float", &rank2, neg_of("x"), {"neg"}, "", ""},
      {"rank below 4", &rank4, neg_of("x"), {"neg"}, "'x' is of shape [1, 4], not of rank 4 or more", "shape:x"},
      {"dims known", &known, neg_of("x"), {"neg"}, "", ""},
      {"an equal dim",
       &same,
       [](ModelBuilder& b) {
         b.input("w", {4}).node("Add", {"x", "w"}, {"y"}, "add").output("y");
       },
       {"add"},
       "",
       ""},
      {"another dim",
       &same,
       [](ModelBuilder& b) {
         b.input("w", {1}).node("Add", {"x", "w"}, {"y"}, "add").output("y");
       },
       {"add"},
       "'x' is of shape [1, 4], not of a known dim -1 equal to dim 0 of 'w'",
       "shape:x"},
      {"an int input", &floats_only, neg_of("i"), {"neg"}, "'i' is of type int64, not of a float type", "dtype:v"},
      {"strides absent", &strides, pool({attr("kernel_shape", std::vector<int64_t>{1})}), {"pool"}, "", ""},
      {"strides all 1",
       &strides,
       pool({attr("strides", std::vector<int64_t>{1, 1}), attr("ceil_mode", int64_t{0})}),
       {"pool"},
       "",
       ""},
      {"a stride 2",
       &strides,
       pool({attr("strides", std::vector<int64_t>{1, 2})}),
       {"pool"},
       "MaxPool 'pool' has strides [1, 2], not all 1",
       "attr:m.strides"},
      {"ceil_mode 1",
       &strides,
       pool({attr("ceil_mode", int64_t{1})}),
       {"pool"},
       "MaxPool 'pool' has ceil_mode 1, not 0 or none",
       "attr:m.ceil_mode"},
      {"the perm",
       &perm,
       [](ModelBuilder& b) {
         b.node("Transpose", {"x"}, {"y"}, "tp", {attr("perm", std::vector<int64_t>{1, 0})}).output("y");
       },
       {"tp"},
       "",
       ""},
      {"no perm",
       &perm,
       [](ModelBuilder& b) { b.node("Transpose", {"x"}, {"y"}, "tp").output("y"); },
       {"tp"},
       "Transpose 'tp' has no perm, not [1, 0]",
       "attr:t.perm"},
  });
  // The known-dims case above holds "N": an unknown dim is refused.
  ModelBuilder b;
  // "N" is a symbolic dim with no number, shown as "?" in the reason.
  b.input("x", {1, "N"}).node("Neg", {"x"}, {"n"}, "neg").output("n");
  IRGraph ir(b.build());
  const Match m = known.match(ir, nodes_of(ir, {"neg"}));
  EXPECT_FALSE(m);
  EXPECT_EQ(m.condition(), "shape:x");
  EXPECT_EQ(m.reason(), "'x' is of shape [1, ?], not of known dims");
  // A near miss's value breaks each predicate, keeping an ints attribute's length.
  onnx::NodeProto n;
  *n.add_attribute() = attr("strides", std::vector<int64_t>{1, 1, 1});
  // Given a node, other() derives the breaking value from what the node has: three strides stay
  // three, and the last becomes 2. Keeping the length means that the value is what breaks the
  // condition.
  const onnx::AttributeProto off = Attr::all("strides", 1).other(n);
  EXPECT_EQ(std::vector<int64_t>(off.ints().begin(), off.ints().end()), (std::vector<int64_t>{1, 1, 2}));
  // Without a node, other() works from the expected list itself, and its result must fail the very
  // condition it came from.
  EXPECT_FALSE(Attr::ints("perm", {0, 2, 1}).test([] {
    onnx::NodeProto t;
    *t.add_attribute() = Attr::ints("perm", {0, 2, 1}).other();
    return t;
  }()));
  // A null predicate is refused when the condition is made, before any graph is matched.
  EXPECT_THROW(Val::where("x", nullptr, "what"), ValueError);
  EXPECT_THROW((Pattern{{"n", "Neg", {"x"}, {Val::rank("y", 2)}}}), ValueError);  // a value the pattern does not bind
}

// A row states alternatives by name: the first that matches is the rule's and says which;
// when none does, the first whose op types fit declines.
TEST(RuleRow, NamedAlternatives) {
  // Wants a constant at both nodes, so it is the narrower of the two alternatives and stands first
  // in the row. `add_first` takes any second input and would otherwise match those graphs as well.
  static const Pattern mul_first = {{"m", "Mul", {"x", Const::any()}}, {"a", "Add", {"m", Const::any()}}};
  static const Pattern add_first = {{"m", "Mul|Add", {"x", "_"}}, {"a", "Add", {"m", "_"}}};
  // Returns the name of the alternative as its reason, which makes the choice visible in the
  // result.
  const RuleProc says = [](const IRGraph&, const MatchedNodes&, const RuleContext& cx) -> RuleResult {
    return decline(Cond("alt"), "{}", cx.match().alternative());
  };
  const RuleRow row{
      .key = "k", .ops = {"Mul", "Add"}, .proc = says, .patterns = {{"constants", &mul_first}, {"any", &add_first}}};
  check_rule_row(row);
  // `constant` decides whether the Mul reads the constant k or the input z; the Add reads k either
  // way. With z the first alternative fails at the Mul and the second takes over.
  const auto run = [&](bool constant) {
    ModelBuilder b;
    b.input("x", {1, 4}).input("z", {1, 4}).init("k", floats({2}), false);
    b.node("Mul", {"x", constant ? "k" : "z"}, {"m"}, "mul").node("Add", {"m", "k"}, {"y"}, "add").output("y");
    IRGraph ir(b.build());
    QuantTab tab;
    return call_rule_row(row, ir, nodes_of(ir, {"mul", "add"}), rule_context(ir, tab)).reason();
  };
  EXPECT_EQ(run(true), "constants");
  EXPECT_EQ(run(false), "any");
  // Its first node takes a Relu where the chain has a Mul. An alternative is checked against the
  // chain as a single pattern is, and the message adds its name.
  static const Pattern relu = {{"r", "Relu", {"x"}}, {"a", "Add", {"r", "_"}}};
  EXPECT_EQ(error_of([&] {
              check_rule_row({.key = "k", .ops = {"Mul", "Add"}, .proc = says, .patterns = {{"r", &relu}}});
            }),
            "The rule 'k' chains Mul at 0, and its alternative 'r''s node 'r' there takes no Mul!");
  // The name is how a rule tells the alternatives apart, so it has to be unique within the row.
  EXPECT_EQ(
      error_of([&] {
        check_rule_row(
            {.key = "k", .ops = {"Mul", "Add"}, .proc = says, .patterns = {{"a", &mul_first}, {"a", &add_first}}});
      }),
      "The rule 'k' names two alternatives 'a'!");
  // A row has either one pattern or named alternatives; with both it would be unclear which one
  // the match came from.
  EXPECT_EQ(
      error_of([&] {
        check_rule_row(
            {.key = "k", .ops = {"Mul", "Add"}, .proc = says, .pattern = &mul_first, .patterns = {{"a", &add_first}}});
      }),
      "The rule 'k' states a pattern and alternatives!");
}

// When no alternative matches, the one that came furthest declines: a producer of another
// op type fails an alternative at once, so the alternative it was meant for gives its own
// condition. Of two that came as far, the earlier one declines.
TEST(Pattern, NamedAlternativesDeclineWithTheFurthest) {
  // Starts at the Sub, the one node given, and reaches the Relu through its first input. An
  // alternative can thus fail at three depths: at the Sub's type, at the producer or at the
  // constant.
  static const Pattern relu = {{"d", "Sub", {"r", Const::any()}}, {"r", "Relu", {"x"}}};
  static const Pattern sigmoid = {{"d", "Sub", {"s", Const::any()}}, {"s", "Sigmoid", {"x"}}};
  // Fails at the Sub itself, so it comes less far than the other two. It stands first in the list
  // to show that being earlier does not outweigh that.
  static const Pattern mul = {{"d", "Mul", {"_", "_"}}};
  static const std::vector<NamedPattern> alternatives = {{"mul", &mul}, {"relu", &relu}, {"sigmoid", &sigmoid}};
  struct Case {
    std::string producer;
    // Whether the Sub's second input is the constant k or the graph input z.
    bool constant;
    std::string alternative, condition;
  };
  // With Sigmoid and z, the Relu alternative stops at the producer, while the Sigmoid one passes
  // it and stops at the constant, so "const:d.1" is reported. With Tanh both stop at the producer,
  // and the relu alternative declines because it is listed before sigmoid.
  for (const Case& c : std::vector<Case>{
           {"Sigmoid", false, "sigmoid", "const:d.1"},  // the Relu alternative fails at its producer
           {"Relu", false, "relu", "const:d.1"},
           {"Tanh", true, "relu", "tie:r"},  // both fail at their producer: the earlier one
           {"Sigmoid", true, "sigmoid", ""},
       }) {
    SCOPED_TRACE(c.producer);
    ModelBuilder b;
    b.input("x", {1, 4}).input("z", {1, 4}).init("k", floats({2}), false);
    b.node(c.producer, {"x"}, {"p"}, "p").node("Sub", {"p", c.constant ? "k" : "z"}, {"y"}, "sub").output("y");
    IRGraph ir(b.build());
    const Match m = match_named(ir, nodes_of(ir, {"sub"}), alternatives);
    // A failed match also carries the name of its alternative, so a decline can be traced to the
    // pattern that gave it.
    EXPECT_EQ(m.alternative(), c.alternative);
    EXPECT_EQ(m.condition(), c.condition);
    EXPECT_EQ(static_cast<bool>(m), c.condition.empty()) << m.reason();
  }
}

// The conditions of the new kinds, for the near misses the kit derives.
TEST(Pattern, ConditionsOfReadersCopiesAndValues) {
  // Expects a single reader and a single sibling, and repeats the Slice, so the list holds
  // conditions that concern one copy among several.
  static const Pattern pat = {{"c", "Concat", {"*s"}, {Down::readers(1), Down::siblings(1), Val::dtype_float("c")}},
                              {"s", "Slice", {"x", Const::any(), Const::any()}, {Val::known_dims("x")}}};
  using K = Pattern::Condition::Kind;
  // The copy index is compared as well, since it says at which copy of a repeated node the
  // condition is to be broken.
  std::vector<std::tuple<K, std::string, size_t>> got;
  for (const Pattern::Condition& c : pat.conditions()) got.emplace_back(c.kind, c.id, c.copy);
  // "tie:x" stands at copy 1: the first Slice binds x freely, and the second is the first one that
  // can differ. The constants are listed as computed only, because Const::any() has no value to
  // miss. The Slice's own input x gets no tie entry for copy 0.
  const std::vector<std::tuple<K, std::string, size_t>> want = {
      {K::each_input, "each:s", 0},
      {K::outside_reader, "readers:c", 0},
      {K::add_sibling, "siblings:c", 0},
      {K::other_dtype, "dtype:c", 0},
      {K::tie, "tie:x", 1},
      {K::computed, "const:s.1", 0},
      {K::computed, "const:s.2", 0},
      {K::outside_reader, "readers:s", 0},
      {K::graph_output, "graph_output:s", 0},
      {K::unknown_dim, "shape:x", 0},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vexa::rules

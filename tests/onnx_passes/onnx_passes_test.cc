/*
 * Builds small ONNX models in memory, runs named graph-rewriting passes over them and compares the
 * result with the model that went in. Most tests pass a table of PassCase entries to run_cases,
 * which builds a model, calls optimize, checks the graph that comes back, then evaluates both
 * models on one seeded feed. The tables mix models a pass must rewrite with near misses it must
 * leave byte for byte alone. Tests whose model lacks data, is malformed or must raise an error
 * call optimize directly, since run_cases first requires a model the ONNX checker accepts.
 */
#include "vexa/onnx_passes/onnx_passes.h"

#include <gtest/gtest.h>
#include <onnx/checker.h>

#include <functional>

#include "../common/model_builder.h"
#include "evaluator/session.h"
#include "support/error.h"
#include "support/onnx_node.h"

namespace vexa {
namespace {

using namespace vexa::test;

// Lists the nodes of this one graph in stored order. Nodes inside an If branch do not show up, so
// a model whose change lies in a branch still reads as {"If"} here.
std::vector<std::string> op_types(const onnx::GraphProto& g) {
  std::vector<std::string> out;
  for (const auto& n : g.node()) out.push_back(n.op_type());
  return out;
}

std::vector<std::string> output_names(const onnx::ModelProto& m) {
  std::vector<std::string> out;
  for (const auto& v : m.graph().output()) out.push_back(v.name());
  return out;
}

// Returns the first match as a reference into `m`, so the model must outlive the result. With two
// nodes of the same type the later one is unreachable this way; index the node list instead.
const onnx::NodeProto& find_node(const onnx::ModelProto& m, const std::string& op) {
  for (const auto& n : m.graph().node())
    if (n.op_type() == op) return n;
  throw std::runtime_error("no " + op + " node");
}

std::vector<std::string> inputs_of(const onnx::NodeProto& n) { return {n.input().begin(), n.input().end()}; }

// Seeded values in [0.25, 2) (positive, so Log and Sqrt stay defined), converted to `dtype`.
Array random_array(DType dtype, const Shape& shape, uint32_t seed) {
  // The values are drawn as float32 whatever `dtype` is and converted at the end, so one seed
  // stands for the same sequence before conversion for each type.
  Array a(DType::float32, shape);
  // The arithmetic is on uint32_t, where overflow wraps by definition, so a seed gives the same
  // sequence on each platform. The + 1 keeps seed 0 from starting at state 0.
  uint32_t state = seed * 2654435761u + 1;
  for (float& x : a.mutable_values<float>()) {
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^24 gives a
    // fraction in [0, 1): a shifted value of 2^23 becomes 0.25 + 1.75 * 0.5 = 1.125.
    x = 0.25f + 1.75f * static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  }
  return a.astype(dtype);
}

// A seeded feed for the graph inputs that are not initializers: floats in [0.25, 2),
// integers 0 (zero pads), symbolic dimensions 2.
session::Feed random_feed(const onnx::ModelProto& m) {
  std::unordered_set<std::string> inits;
  for (const auto& t : m.graph().initializer()) inits.insert(t.name());
  session::Feed feed;
  uint32_t seed = 1;
  for (const auto& in : m.graph().input()) {
    // An initializer may also be listed as a graph input, where its stored value is the default.
    // Feeding it would override that default, and a constant such as the pads or the ratio would
    // no longer be the one the pass read.
    if (inits.contains(in.name())) continue;
    const auto& tt = in.type().tensor_type();
    Shape shape;
    // A named dimension has no value, so {"N", 3} becomes a 2x3 array. Constants used beside a
    // symbolic dimension have to fit that 2, as the 2x4 bias in the Gemm test does.
    for (const auto& d : tt.shape().dim()) shape.push_back(d.has_dim_value() ? d.dim_value() : 2);
    auto dtype = static_cast<DType>(tt.elem_type());
    // The seed advances only for floating-point inputs, so two of them never share one seed. Other
    // types, an If condition included, get an Array made from dtype and shape alone.
    feed.insert_or_assign(in.name(), is_float_dtype(dtype) ? random_array(dtype, shape, seed++) : Array(dtype, shape));
  }
  return feed;
}

// Both models give the same outputs on one feed; fused float arithmetic may round apart
// by a few units in the last place.
void expect_same_outputs(const onnx::ModelProto& before, const onnx::ModelProto& after) {
  // The feed comes from the model before the passes and serves both runs, so a pass must keep the
  // names of the real graph inputs. Initializers are not in the feed, so a pass may drop them from
  // the inputs.
  session::Feed feed = random_feed(before);
  std::vector<Array> want = session::Evaluator(before).run(feed);
  std::vector<Array> got = session::Evaluator(after).run(feed);
  // A failed ASSERT returns from this helper. That protects the indexing of `got` below, and the
  // shape check does the same for the element loop.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("output " + before.graph().output(static_cast<int>(i)).name());
    ASSERT_EQ(got[i].dtype(), want[i].dtype());
    ASSERT_EQ(got[i].shape(), want[i].shape());
    // Going through double lets one comparison cover float, integer and bool outputs.
    auto w = want[i].to_vector<double>(), g = got[i].to_vector<double>();
    // The tolerance has an absolute and a relative part: an expected 100 allows about 1.01e-4, an
    // expected 0 allows 1e-6. For small integers such as ArgMax indices this amounts to equality.
    for (size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(g[k], w[k], 1e-6 + 1e-6 * std::abs(w[k])) << "at " << k;
  }
}

// One row of a test table. Rows are written as positional aggregates, so the order of the fields
// is part of each table; a new field belongs at the end with a default.
struct PassCase {
  std::string name;
  // A function rather than a finished model, so that the model is built inside run_cases, after
  // the case name has been put on the trace.
  std::function<onnx::ModelProto()> model;
  // Op types of the top-level graph in node order, so a reordering of the remaining nodes fails a
  // case too.
  std::vector<std::string> ops_after;
  // False demands identical serialized bytes. True asserts nothing by itself; the op list and
  // `check` must then show what changed.
  bool fires;
  // Optional look at details the op list cannot show, such as inputs, attributes or branch
  // contents. Left null, it is skipped.
  std::function<void(const onnx::ModelProto& after)> check = nullptr;
};

// Runs each case through `passes`: op types after, graph outputs kept, the result valid
// for the ONNX checker and strict shape inference, an untouched model when nothing fires,
// the same outputs as before on a seeded feed.
void run_cases(const std::vector<std::string>& passes, const std::vector<PassCase>& cases) {
  for (const auto& c : cases) {
    // Puts the case name on each failure reported below, including those raised inside `check` and
    // expect_same_outputs.
    SCOPED_TRACE(c.name);
    onnx::ModelProto before = c.model();
    // The input model is checked first so that a badly built test model is not blamed on the pass.
    // A failure here leaves run_cases, so the later rows of the table do not run.
    ASSERT_NO_THROW(onnx::checker::check_model(before));
    onnx::ModelProto after = optimize(before, passes);
    EXPECT_EQ(op_types(after.graph()), c.ops_after);
    EXPECT_EQ(output_names(after), output_names(before));
    EXPECT_NO_THROW(onnx::checker::check_model(after));
    // InferShapes writes the shapes it finds into its argument, so it works on a copy. Otherwise
    // the byte comparison below would see its additions instead of what optimize returned.
    onnx::ModelProto inferred = after;
    // The options turn on type checking and strict mode, in which an inference error is thrown
    // instead of being passed over.
    EXPECT_NO_THROW(onnx::shape_inference::InferShapes(inferred, onnx::OpSchemaRegistry::Instance(),
                                                       onnx::ShapeInferenceOptions(true, 1)));
    if (!c.fires) {
      // This is stricter than the op list: a rewired input, a changed attribute or a dropped value
      // info also counts as a change.
      EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
    }
    if (c.check) c.check(after);
    expect_same_outputs(before, after);
  }
}

// x -> Relu -> r -> <op> -> y, with the op's extra inputs and initializers supplied.
onnx::ModelProto relu_then(int64_t opset, const std::vector<int64_t>& dims, const onnx::NodeProto& op,
                           const std::vector<std::pair<std::string, Array>>& inits = {}) {
  // The Relu gives `op` a producer inside the graph. When a pass removes `op`, the Relu can write
  // "y" in its place; with `op` fed straight from "x" there would be no node output to rename.
  // `op` must read "r" and write "y".
  ModelBuilder b(opset);
  b.input("x", dims).output("y");
  // The last argument false keeps the initializer out of the graph inputs, so its value is a true
  // constant that a caller cannot override.
  for (const auto& [n, a] : inits) b.init(n, a, false);
  b.node("Relu", {"x"}, {"r"}).node(op);
  return b.build_inferred();
}

TEST(OnnxPasses, EliminateDeadend) {
  run_cases({"eliminate_deadend"}, {
                                       {"dead chain removed",
                                        [] {
                                          // Nothing reads d2, so Neg is dead at once. Sigmoid
                                          // still has Neg as a reader and becomes dead only when
                                          // Neg goes, so looking at each node once in forward
                                          // order would not be enough.
                                          return ModelBuilder()
                                              .input("x", {2})
                                              .output("y")
                                              .node("Relu", {"x"}, {"y"})
                                              .node("Sigmoid", {"x"}, {"d1"})
                                              .node("Neg", {"d1"}, {"d2"})
                                              .build_inferred();
                                        },
                                        {"Relu"},
                                        true},
                                       {"every node feeds an output",
                                        [] {
                                          // "a" is both a graph output and the input of Neg, so
                                          // neither node can go.
                                          return ModelBuilder()
                                              .input("x", {2})
                                              .output("y")
                                              .output("a")
                                              .node("Relu", {"x"}, {"a"})
                                              .node("Neg", {"a"}, {"y"})
                                              .build_inferred();
                                        },
                                        {"Relu", "Neg"},
                                        false},
                                   });
}

// Dropout takes its ratio as an attribute at opset 11 and as an optional second input at opset 13,
// so each form gets a zero, a default and, for the input, a non-zero case. An absent ratio means
// 0.5, not 0.
TEST(OnnxPasses, EliminateNopDropout) {
  auto dropout = [](int64_t opset, std::vector<onnx::AttributeProto> attrs, std::vector<std::string> ins,
                    std::vector<std::pair<std::string, Array>> inits) {
    // The model is built after this call has returned, so the inner lambda copies what it uses;
    // capturing the parameters by reference would leave them dangling. The other model factories
    // in these tests capture by value for the same reason.
    return [=] { return relu_then(opset, {2, 3}, make_node("Dropout", ins, {"y"}, "", attrs), inits); };
  };
  auto renamed = [](const onnx::ModelProto& m) {
    EXPECT_EQ(m.graph().node(0).output(0), "y");  // the Relu took over the output's name
  };
  run_cases(
      {"eliminate_nop_dropout"},
      {
          {"ratio attribute 0", dropout(11, {attr("ratio", 0.f)}, {"r"}, {}), {"Relu"}, true, renamed},
          {"ratio input 0", dropout(13, {}, {"r", "p"}, {{"p", Array::scalar<float>(0.f)}}), {"Relu"}, true, renamed},
          {"ratio input 0.5",
           dropout(13, {}, {"r", "p"}, {{"p", Array::scalar<float>(0.5f)}}),
           {"Relu", "Dropout"},
           false},
          {"ratio input absent means 0.5", dropout(13, {}, {"r"}, {}), {"Relu", "Dropout"}, false},
          {"ratio attribute absent means 0.5", dropout(11, {}, {"r"}, {}), {"Relu", "Dropout"}, false},
          {"mask is read",
           [] {
             // The ratio is 0, but the mask is a graph output too. Removing the node would leave
             // that output without a producer.
             return ModelBuilder(11)
                 .input("x", {2})
                 .output("y")
                 .output("mask", kBool)
                 .node("Dropout", {"x"}, {"y", "mask"}, "", {attr("ratio", 0.f)})
                 .build_inferred();
           },
           {"Dropout"},
           false},
          {"graph input straight to graph output",
           [] {
             // Both ends of this Dropout are names the caller relies on. Without the node, nothing
             // would write "y", and neither name may change.
             return ModelBuilder(11)
                 .input("x", {2})
                 .output("y")
                 .node("Dropout", {"x"}, {"y"}, "", {attr("ratio", 0.f)})
                 .build_inferred();
           },
           {"Dropout"},
           false},
      });
}

// A strictly increasing function does not move the position of the largest value, so ArgMax can
// read the function's input. Softmax qualifies only along the ArgMax axis, where a slice is
// divided by one shared sum; along another axis neighbouring elements get different divisors and
// the order may change.
TEST(OnnxPasses, EliminateNopMonotoneArgmax) {
  auto chain = [](std::string op, std::vector<onnx::AttributeProto> op_attrs, std::string arg, bool f_is_output) {
    return [=] {
      ModelBuilder b;
      b.input("x", {2, 3}).output("y", kI64);
      // As a graph output "f" must still be computed, so the function node stays and the model is
      // left untouched.
      if (f_is_output) b.output("f");
      return b.node(op, {"x"}, {"f"}, "", op_attrs).node(arg, {"f"}, {"y"}, "", {attr("axis", 1)}).build_inferred();
    };
  };
  // Node 0 is the ArgMax once the function is gone; its input must have moved from "f" to "x".
  auto reads_x = [](const onnx::ModelProto& m) {
    EXPECT_EQ(inputs_of(m.graph().node(0)), std::vector<std::string>{"x"});
  };
  // The default-axis row stays as it is although, for this rank 2 input, the default also comes
  // out as axis 1: the pass acts on a Softmax only when the axis is written out. ArgMin is not
  // matched, even behind an increasing function.
  run_cases(
      {"eliminate_nop_monotone_argmax"},
      {
          {"Exp", chain("Exp", {}, "ArgMax", false), {"ArgMax"}, true, reads_x},
          {"Log", chain("Log", {}, "ArgMax", false), {"ArgMax"}, true, reads_x},
          {"Softmax same axis", chain("Softmax", {attr("axis", 1)}, "ArgMax", false), {"ArgMax"}, true},
          {"Softmax other axis", chain("Softmax", {attr("axis", 0)}, "ArgMax", false), {"Softmax", "ArgMax"}, false},
          {"Softmax default axis", chain("Softmax", {}, "ArgMax", false), {"Softmax", "ArgMax"}, false},
          {"not monotone", chain("Sin", {}, "ArgMax", false), {"Sin", "ArgMax"}, false},
          {"ArgMin", chain("Exp", {}, "ArgMin", false), {"Exp", "ArgMin"}, false},
          {"Exp is a graph output", chain("Exp", {}, "ArgMax", true), {"Exp", "ArgMax"}, false},
      });
}

// Pads list the amounts before each axis and then those after each axis. For a 2x3 input {0, 1, 0,
// 0} adds a column in front and gives 2x4, while {1, 0, 0, 0} adds a row and gives 3x3.
TEST(OnnxPasses, EliminateNopPad) {
  auto pad_input = [](std::vector<int64_t> pads) {
    return [=] { return relu_then(13, {2, 3}, make_node("Pad", {"r", "pads"}, {"y"}), {{"pads", int64s(pads)}}); };
  };
  // Up to opset 10 the pads are an attribute; from opset 11 on they are an input, which is why the
  // two helpers use different opsets.
  auto pad_attr = [](int64_t opset, std::vector<int64_t> pads) {
    return [=] { return relu_then(opset, {2, 3}, make_node("Pad", {"r"}, {"y"}, "", {attr("pads", pads)})); };
  };
  run_cases({"eliminate_nop_pad"}, {
                                       {"zero pads input", pad_input({0, 0, 0, 0}), {"Relu"}, true},
                                       {"non-zero pads input", pad_input({0, 1, 0, 0}), {"Relu", "Pad"}, false},
                                       {"zero pads attribute", pad_attr(10, {0, 0, 0, 0}), {"Relu"}, true},
                                       {"non-zero pads attribute", pad_attr(10, {1, 0, 0, 0}), {"Relu", "Pad"}, false},
                                       {"pads not constant",
                                        [] {
                                          // Here the pads arrive at run time. The seeded feed
                                          // happens to supply zeros, so the Pad changes nothing in
                                          // this run, but the pass cannot know that and must keep
                                          // the node.
                                          return ModelBuilder(13)
                                              .input("x", {2, 3})
                                              .input("pads", {4}, kI64)
                                              .output("y")
                                              .node("Relu", {"x"}, {"r"})
                                              .node("Pad", {"r", "pads"}, {"y"})
                                              .build_inferred();
                                        },
                                        {"Relu", "Pad"},
                                        false},
                                       {"graph input straight to graph output",
                                        [] {
                                          // Zero pads, yet the node is the only link between a
                                          // graph input and a graph output, so it has to stay.
                                          return ModelBuilder(13)
                                              .input("x", {2, 3})
                                              .output("y")
                                              .init("pads", int64s({0, 0, 0, 0}), false)
                                              .node("Pad", {"x", "pads"}, {"y"})
                                              .build_inferred();
                                        },
                                        {"Pad"},
                                        false},
                                   });
}

TEST(OnnxPasses, ConstantsHeldApartAreNotRead) {
  // The intermediate graph may keep a weight's data apart, leaving type and dims only.
  onnx::ModelProto m = relu_then(13, {2, 3}, make_node("Pad", {"r", "pads"}, {"y"}), {{"pads", int64s({0, 0, 0, 0})}});
  // The name, type and dims stay in place and still promise four elements. A test for "all pads
  // are zero" holds trivially over an empty list, so the pass has to notice that the data is
  // absent before it judges the values.
  onnx::TensorProto* pads = m.mutable_graph()->mutable_initializer(0);
  // A tensor may keep its integers in raw_data or in int64_data, so both are cleared, whichever
  // the builder filled.
  pads->clear_raw_data();
  pads->clear_int64_data();
  onnx::ModelProto after = optimize(m, {"eliminate_nop_pad"});
  EXPECT_EQ(op_types(after.graph()), (std::vector<std::string>{"Relu", "Pad"}));
}

// A Transpose is a nop only when its perm is written out and counts 0, 1, 2 and so on. With no
// perm the axes are reversed, which turns 2x3x4 into 4x3x2.
TEST(OnnxPasses, EliminateNopTranspose) {
  auto transpose = [](std::vector<onnx::AttributeProto> attrs) {
    return [=] { return relu_then(13, {2, 3, 4}, make_node("Transpose", {"r"}, {"y"}, "", attrs)); };
  };
  run_cases({"eliminate_nop_transpose"},
            {
                {"identity perm", transpose({attr("perm", {0, 1, 2})}), {"Relu"}, true},
                {"swapping perm", transpose({attr("perm", {0, 2, 1})}), {"Relu", "Transpose"}, false},
                {"default perm reverses", transpose({}), {"Relu", "Transpose"}, false},
                // The Transpose writes a graph output; its input has another reader and is
                // read inside both branches of an If: the Relu takes the output name and
                // every reader follows.
                {"graph output whose input is read by a node and by sub-graphs",
                 [] {
                   // The branches declare no inputs: "r" is looked up by name in the enclosing
                   // graph. A rename there must therefore reach into the branch nodes.
                   auto branch = [](const char* name, const char* op) {
                     onnx::GraphProto g;
                     g.set_name(name);
                     *g.add_node() = make_node(op, {"r"}, {std::string(name) + "_y"});
                     *g.add_output() = vinfo(std::string(name) + "_y", {2, 3}, kF);
                     return g;
                   };
                   return ModelBuilder(13)
                       .input("x", {2, 3})
                       .input("c", {}, kBool)
                       .output("y")
                       .output("n")
                       .output("b")
                       .node("Relu", {"x"}, {"r"})
                       .node("Transpose", {"r"}, {"y"}, "", {attr("perm", {0, 1})})
                       .node("Neg", {"r"}, {"n"})
                       .node("If", {"c"}, {"b"}, "",
                             {attr("then_branch", branch("then", "Abs")), attr("else_branch", branch("else", "Sin"))})
                       .build_inferred();
                 },
                 {"Relu", "Neg", "If"},
                 true,
                 [](const onnx::ModelProto& m) {
                   EXPECT_EQ(m.graph().node(0).output(0), "y");
                   EXPECT_EQ(m.graph().node(1).input(0), "y");
                   // Attributes 0 and 1 hold the then and else graphs. If the rename stopped at
                   // the top level, these nodes would still ask for "r", which no node writes any
                   // more.
                   for (int k = 0; k < 2; ++k) EXPECT_EQ(m.graph().node(2).attribute(k).g().node(0).input(0), "y");
                 }},
                {"graph input straight to graph output",
                 [] {
                   // With no node before the Transpose there is no output to rename to "y", so
                   // even an identity perm stays.
                   return ModelBuilder()
                       .input("x", {2, 3})
                       .output("y")
                       .node("Transpose", {"x"}, {"y"}, "", {attr("perm", {0, 1})})
                       .build_inferred();
                 },
                 {"Transpose"},
                 false},
            });
}

TEST(OnnxPasses, EliminateUnusedInitializer) {
  auto init_names = [](const onnx::ModelProto& m) {
    std::vector<std::string> out;
    for (const auto& t : m.graph().initializer()) out.push_back(t.name());
    return out;
  };
  run_cases({"eliminate_unused_initializer"},
            {
                {"unread initializer",
                 [] {
                   // "w" has a reader and "unused" has none, so exactly one of the two
                   // initializers may go.
                   return ModelBuilder()
                       .input("x", {2})
                       .output("y")
                       .init("w", floats({1, 2}, {2}), false)
                       .init("unused", floats({3}, {1}), false)
                       .node("Add", {"x", "w"}, {"y"})
                       .build_inferred();
                 },
                 {"Add"},
                 true,
                 [&](const onnx::ModelProto& m) { EXPECT_EQ(init_names(m), std::vector<std::string>{"w"}); }},
                {"read by a subgraph or a graph output",
                 [] {
                   // No top-level node reads "w" or "k": "w" is used only inside the two branches
                   // and "k" is itself a graph output. A count of top-level node inputs alone
                   // would drop both and break the model.
                   onnx::GraphProto then_g, else_g;
                   then_g.set_name("then");
                   *then_g.add_node() = make_node("Identity", {"w"}, {"t"});
                   *then_g.add_output() = vinfo("t", {2}, kF);
                   else_g.set_name("else");
                   *else_g.add_node() = make_node("Neg", {"w"}, {"e"});
                   *else_g.add_output() = vinfo("e", {2}, kF);
                   return ModelBuilder()
                       .input("c", {}, kBool)
                       .output("y")
                       .output("k", {1}, kF)
                       .init("w", floats({1, 2}, {2}), false)
                       .init("k", floats({3}, {1}), false)
                       .node("If", {"c"}, {"y"}, "", {attr("then_branch", then_g), attr("else_branch", else_g)})
                       .build_inferred();
                 },
                 {"If"},
                 false},
            });
}

TEST(OnnxPasses, FuseConsecutiveConcats) {
  // "c" has the shape of the inner result, so the outer Concat is valid along any axis. It also
  // stands on both sides of "ab", which shows where the inner inputs land.
  auto concats = [](int64_t inner_axis, int64_t outer_axis, bool inner_is_output) {
    return [=] {
      std::vector<int64_t> joined = {2, 3, 4};
      // Adding the rank before the modulo turns a negative axis into its index: -1 gives (-1 + 3)
      // % 3 = 2 and {2, 3, 8}, while 1 stays 1 and gives {2, 6, 4}.
      joined[static_cast<size_t>((inner_axis + 3) % 3)] *= 2;
      ModelBuilder b;
      b.input("a", {2, 3, 4}).input("b", {2, 3, 4}).input("c", joined).output("y");
      if (inner_is_output) b.output("ab");
      return b.node("Concat", {"a", "b"}, {"ab"}, "", {attr("axis", inner_axis)})
          .node("Concat", {"c", "ab", "c"}, {"y"}, "", {attr("axis", outer_axis)})
          .build_inferred();
    };
  };
  auto flat = [](const onnx::ModelProto& m) {
    // "a" and "b" must take the exact place of "ab", because the order of the inputs is the order
    // of the data in the result.
    EXPECT_EQ(inputs_of(m.graph().node(0)), (std::vector<std::string>{"c", "a", "b", "c"}));
  };
  run_cases({"fuse_consecutive_concats"},
            {
                {"same axis", concats(1, 1, false), {"Concat"}, true, flat},
                {"same axis counted from the end", concats(-1, 2, false), {"Concat"}, true, flat},
                {"other axis", concats(0, 1, false), {"Concat", "Concat"}, false},
                {"inner is a graph output", concats(1, 1, true), {"Concat", "Concat"}, false},
            });
}

TEST(OnnxPasses, FuseConsecutiveLogSoftmax) {
  auto chain = [](bool softmax_is_output) {
    return [=] {
      // At opset 11 the default Softmax axis is 1. The chain uses axis 0, so a fusion that lost
      // the attribute would compute something else.
      ModelBuilder b(11);
      b.input("x", {2, 3}).output("y");
      if (softmax_is_output) b.output("s");
      return b.node("Softmax", {"x"}, {"s"}, "", {attr("axis", 0)}).node("Log", {"s"}, {"y"}).build_inferred();
    };
  };
  run_cases({"fuse_consecutive_log_softmax"}, {
                                                  {"fused",
                                                   chain(false),
                                                   {"LogSoftmax"},
                                                   true,
                                                   [](const onnx::ModelProto& m) {
                                                     // An absent axis is read as the default 1, so it
                                                     // fails this comparison just as a wrong value would.
                                                     EXPECT_EQ(attr_int(m.graph().node(0), "axis").value_or(1), 0);
                                                     EXPECT_EQ(m.graph().node(0).output(0), "y");
                                                   }},
                                                  {"softmax is a graph output", chain(true), {"Softmax", "Log"}, false},
                                              });
}

// Two Transposes in a row become one with the composed perm, reading the first one's input. The
// first disappears only if nothing else needs its result. Two default perms are two reversals and
// vanish altogether, but a default next to an explicit perm is left alone.
TEST(OnnxPasses, FuseConsecutiveTransposes) {
  auto pair = [](std::vector<onnx::AttributeProto> a1, std::vector<onnx::AttributeProto> a2, bool mid_is_output) {
    return [=] {
      ModelBuilder b;
      b.input("x", {2, 3, 4}).output("y");
      if (mid_is_output) b.output("t");
      return b.node("Relu", {"x"}, {"r"})
          .node("Transpose", {"r"}, {"t"}, "", a1)
          .node("Transpose", {"t"}, {"y"}, "", a2)
          .build_inferred();
    };
  };
  run_cases(
      {"fuse_consecutive_transposes"},
      {
          {"perms composed",
           pair({attr("perm", {1, 0, 2})}, {attr("perm", {0, 2, 1})}, false),
           {"Relu", "Transpose"},
           true,
           [](const onnx::ModelProto& m) {
             // Output axis i comes from first[second[i]]: with {1, 0, 2} then {0, 2, 1} that is
             // first[0], first[2], first[1] = {1, 2, 0}. Composing the other way round would give
             // {2, 0, 1}, so this pair of perms also tells the order apart.
             EXPECT_EQ(attr_ints(find_node(m, "Transpose"), "perm").value_or(Ints{}), (std::vector<int64_t>{1, 2, 0}));
           }},
          {"default perms cancel", pair({}, {}, false), {"Relu"}, true},
          {"first is a graph output",
           pair({attr("perm", {1, 0, 2})}, {attr("perm", {1, 0, 2})}, true),
           {"Relu", "Transpose", "Transpose"},
           true,
           [](const onnx::ModelProto& m) {
             // The first Transpose stays because "t" is a graph output, but the second no longer
             // depends on it. Swapping the same axes twice composes to {0, 1, 2}, and this pass on
             // its own leaves that identity Transpose in the graph.
             EXPECT_EQ(inputs_of(m.graph().node(2)), std::vector<std::string>{"r"});
             EXPECT_EQ(attr_ints(m.graph().node(2), "perm").value_or(Ints{}), (std::vector<int64_t>{0, 1, 2}));
           }},
          {"one default perm", pair({}, {attr("perm", {0, 2, 1})}, false), {"Relu", "Transpose", "Transpose"}, false},
      });
  // The identity left by a composition goes in a later round.
  run_cases({"eliminate_nop_transpose", "fuse_consecutive_transposes"},
            {{"to a fixed point", pair({attr("perm", {0, 2, 1})}, {attr("perm", {0, 2, 1})}, false), {"Relu"}, true}});
}

// Gemm computes A * B + C for rank 2 A and B, with C broadcast to the M x N product but never the
// other way. The rows walk along that limit: a bias may be smaller than the product in several
// ways, but must not enlarge it.
TEST(OnnxPasses, FuseMatmulAddBiasIntoGemm) {
  // The rows fill this struct by position and stop early when the defaults suit them, so the order
  // of the fields matters.
  struct Shapes {
    // A DimList can hold a name as well as a number, which lets a row leave M unknown.
    DimList a;
    Shape b, c;
    int32_t elem = kF;
    int64_t opset = 13;
    bool bias_first = false, bias_constant = true, product_is_output = false;
  };
  auto model = [](Shapes s) {
    return [=] {
      ModelBuilder b(s.opset);
      b.input("A", s.a, s.elem).output("y", s.elem);
      if (s.product_is_output) b.output("p", s.elem);
      const auto dtype = static_cast<DType>(s.elem);
      // The weight and the bias use different seeds from each other, so swapping them or reusing
      // one does not go unnoticed in the evaluated outputs.
      b.init("B", random_array(DType::float32, s.b, 7).astype(dtype), false);
      if (s.bias_constant)
        b.init("C", random_array(DType::float32, s.c, 8).astype(dtype), false);
      else
        b.input("C", s.c, s.elem);
      b.node("MatMul", {"A", "B"}, {"p"});
      return b
          .node("Add", s.bias_first ? std::vector<std::string>{"C", "p"} : std::vector<std::string>{"p", "C"}, {"y"})
          .build_inferred();
    };
  };
  // The inputs must come out as A, B, C even when the Add had the bias on its left.
  auto gemm_abc = [](const onnx::ModelProto& m) {
    EXPECT_EQ(inputs_of(m.graph().node(0)), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(m.graph().node(0).output(0), "y");
  };
  const std::vector<std::string> kept = {"MatMul", "Add"};
  // For the kept rows: a {5, 2, 4} bias would turn the 2x4 sum into 5x2x4. A {2, 4} bias fits only
  // if the symbolic M is 2, which holds in the seeded feed but is not stated by the model, whereas
  // a {4} bias fits any M. A product that is a graph output must still be computed.
  run_cases({"fuse_matmul_add_bias_into_gemm"},
            {
                {"bias [N]", model({{2, 3}, {3, 4}, {4}}), {"Gemm"}, true, gemm_abc},
                {"bias [1, N]", model({{2, 3}, {3, 4}, {1, 4}}), {"Gemm"}, true},
                {"bias [M, 1]", model({{2, 3}, {3, 4}, {2, 1}}), {"Gemm"}, true},
                {"bias [M, N]", model({{2, 3}, {3, 4}, {2, 4}}), {"Gemm"}, true},
                {"scalar bias", model({{2, 3}, {3, 4}, {}}), {"Gemm"}, true},
                {"symbolic M, bias [N]", model({{"N", 3}, {3, 4}, {4}}), {"Gemm"}, true},
                {"bias first", model({{2, 3}, {3, 4}, {4}, kF, 13, true}), {"Gemm"}, true, gemm_abc},
                {"int32 at opset 11", model({{2, 3}, {3, 4}, {4}, kI32, 11}), {"Gemm"}, true},
                {"int32 at opset 9", model({{2, 3}, {3, 4}, {4}, kI32, 9}), {"Gemm"}, true},
                {"3-D A", model({{2, 2, 3}, {3, 4}, {4}}), kept, false},
                {"bias widens the output", model({{2, 3}, {3, 4}, {5, 2, 4}}), kept, false},
                {"symbolic M, bias [M, N]", model({{"N", 3}, {3, 4}, {2, 4}}), kept, false},
                {"bias not constant", model({{2, 3}, {3, 4}, {4}, kF, 13, false, false}), kept, false},
                {"product is a graph output", model({{2, 3}, {3, 4}, {4}, kF, 13, false, true, true}), kept, false},
            });
}

TEST(OnnxPasses, FuseTransposeIntoGemm) {
  auto model = [](std::vector<onnx::AttributeProto> perm, int64_t trans_b, bool t_is_output) {
    return [=] {
      ModelBuilder b;
      // The shape of "w" follows transB so that Gemm sees a 3x4 right factor either way: {4, 3} is
      // transposed once by the node, {3, 4} is transposed by the node and turned back by the flag.
      b.input("a", {3, 2}).input("w", trans_b ? std::vector<int64_t>{3, 4} : std::vector<int64_t>{4, 3}).output("y");
      if (t_is_output) b.output("at");
      return b.node("Transpose", {"a"}, {"at"}, "", perm)
          .node("Transpose", {"w"}, {"wt"}, "", {attr("perm", {1, 0})})
          .node("Gemm", {"at", "wt"}, {"y"}, "", {attr("transB", trans_b)})
          .build_inferred();
    };
  };
  // Absorbing a Transpose flips the flag on that side instead of setting it. With transB already 1
  // the two transpositions cancel and the expected flag is 0.
  auto flags = [](int64_t ta, int64_t tb, std::vector<std::string> ins) {
    return [=](const onnx::ModelProto& m) {
      const auto& g = find_node(m, "Gemm");
      // An absent flag means 0 in ONNX, so the pass may either drop the attribute or write a zero.
      EXPECT_EQ(attr_int(g, "transA").value_or(0), ta);
      EXPECT_EQ(attr_int(g, "transB").value_or(0), tb);
      EXPECT_EQ(inputs_of(g), ins);
    };
  };
  // An empty perm list also qualifies, since reversing two axes is the same as {1, 0}. When "at"
  // is a graph output its Transpose stays for that output, yet Gemm still reads "a" directly.
  run_cases({"fuse_transpose_into_gemm"},
            {
                {"both transposes", model({attr("perm", {1, 0})}, 0, false), {"Gemm"}, true, flags(1, 1, {"a", "w"})},
                {"transB already set", model({}, 1, false), {"Gemm"}, true, flags(1, 0, {"a", "w"})},
                {"transpose also a graph output",
                 model({attr("perm", {1, 0})}, 0, true),
                 {"Transpose", "Gemm"},
                 true,
                 flags(1, 1, {"a", "w"})},
            });
  run_cases({"fuse_transpose_into_gemm"}, {{"no transpose",
                                            [] {
                                              return ModelBuilder()
                                                  .input("a", {2, 3})
                                                  .input("w", {3, 4})
                                                  .output("y")
                                                  .node("Gemm", {"a", "w"}, {"y"})
                                                  .build_inferred();
                                            },
                                            {"Gemm"},
                                            false}});
}

TEST(OnnxPasses, InSubgraphs) {
  // A nop Transpose inside an If branch goes; the branch keeps its output name.
  auto model = [] {
    // "t" is the name the branch returns, so when the Transpose goes, Neg has to write "t" instead
    // of "n". "x" comes from the enclosing graph.
    onnx::GraphProto then_g, else_g;
    then_g.set_name("then");
    *then_g.add_node() = make_node("Neg", {"x"}, {"n"});
    *then_g.add_node() = make_node("Transpose", {"n"}, {"t"}, "", {attr("perm", {0, 1})});
    *then_g.add_output() = vinfo("t", {2, 3}, kF);
    else_g.set_name("else");
    *else_g.add_node() = make_node("Identity", {"x"}, {"e"});
    *else_g.add_output() = vinfo("e", {2, 3}, kF);
    return ModelBuilder()
        .input("c", {}, kBool)
        .input("x", {2, 3})
        .output("y")
        .node("If", {"c"}, {"y"}, "", {attr("then_branch", then_g), attr("else_branch", else_g)})
        .build_inferred();
  };
  run_cases({"eliminate_nop_transpose"}, {{"nop in a branch", model, {"If"}, true, [](const onnx::ModelProto& m) {
                                             const auto& then_g = m.graph().node(0).attribute(0).g();
                                             // The top-level op list is {"If"} before and after
                                             // the pass, so the change shows only by opening the
                                             // branch.
                                             EXPECT_EQ(op_types(then_g), std::vector<std::string>{"Neg"});
                                             EXPECT_EQ(then_g.output(0).name(), "t");
                                             EXPECT_EQ(then_g.node(0).output(0), "t");
                                           }}});
}

TEST(OnnxPasses, StandardListToFixedPoint) {
  // Every pass of the base optimisation has something to do here, with initializers
  // listed as graph inputs or not.
  for (bool as_input : {false, true}) {
    auto model = [as_input] {
      ModelBuilder b(13);
      // Each output keeps one part of the graph alive: "y" the MatMul and Add, "z" the ArgMax, "l"
      // the log of the Softmax, "cat" the Concats.
      b.input("x", {2, 3}).input("a", {2, 3}).output("y").output("z", kI64).output("l").output("cat");
      b.init("W", floats({1, 2, 3, 4, 5, 6}, {3, 2}), as_input).init("bias", floats({1, 2}, {2}), as_input);
      b.init("ratio", Array::scalar<float>(0.f), as_input).init("pads", int64s({0, 0, 0, 0}), as_input);
      b.init("unused", floats({0}, {1}), as_input);
      // Dropout, Pad and the identity Transpose each pass their input through, so x3 comes down to
      // "x", and the two swaps of "a" cancel. The rest folds into one Gemm, one ArgMax, one
      // LogSoftmax and one Concat, with the Sigmoid dropped: fifteen nodes become five.
      b.node("Dropout", {"x", "ratio"}, {"x1"})
          .node("Pad", {"x1", "pads"}, {"x2"})
          .node("Transpose", {"x2"}, {"x3"}, "", {attr("perm", {0, 1})})
          .node("Transpose", {"a"}, {"at"}, "", {attr("perm", {1, 0})})
          .node("Transpose", {"at"}, {"att"}, "", {attr("perm", {1, 0})})
          .node("Add", {"x3", "att"}, {"s"})
          .node("MatMul", {"s", "W"}, {"p"})
          .node("Add", {"p", "bias"}, {"y"})
          .node("Exp", {"x3"}, {"e"})
          .node("ArgMax", {"e"}, {"z"}, "", {attr("axis", 1)})
          .node("Softmax", {"x3"}, {"sm"}, "", {attr("axis", 1)})
          .node("Log", {"sm"}, {"l"})
          .node("Concat", {"x3", "x3"}, {"c1"}, "", {attr("axis", 0)})
          .node("Concat", {"c1", "x3"}, {"cat"}, "", {attr("axis", 0)})
          .node("Sigmoid", {"x3"}, {"dead"});
      return b.build_inferred();
    };
    run_cases(onnx_pass_names(), {{"all twelve",
                                   model,
                                   {"Add", "Gemm", "ArgMax", "LogSoftmax", "Concat"},
                                   true,
                                   [as_input](const onnx::ModelProto& m) {
                                     // Node 0 is the first Add. Reading "x" and "a" directly shows
                                     // that both chains in front of it are gone.
                                     EXPECT_EQ(inputs_of(m.graph().node(0)), (std::vector<std::string>{"x", "a"}));
                                     // "ratio" and "pads" lose their readers only when the Dropout
                                     // and the Pad are removed, so the initializer clean-up has to
                                     // see the graph after those passes.
                                     EXPECT_EQ(m.graph().initializer_size(), 2);  // W and bias
                                     // When initializers are also graph inputs, a removed one must
                                     // leave the input list as well: seven entries shrink to x, a,
                                     // W and bias.
                                     EXPECT_EQ(m.graph().input_size(), as_input ? 4 : 2);
                                     // Shape inference recorded a value info for each intermediate
                                     // name while building. After the rewrite nothing writes "x3",
                                     // so its entry must be gone too.
                                     for (const auto& v : m.graph().value_info())
                                       EXPECT_NE(v.name(), "x3") << "stale value info";
                                   }}});
  }
}

// An empty pass list and the pass named "nop" are both accepted and must return the model with
// identical bytes.
TEST(OnnxPasses, EmptyListAndNop) {
  auto model = [] { return relu_then(13, {2}, make_node("Neg", {"r"}, {"y"})); };
  run_cases({}, {{"no passes", model, {"Relu", "Neg"}, false}});
  run_cases({"nop"}, {{"nop", model, {"Relu", "Neg"}, false}});
}

TEST(OnnxPasses, UnknownPassIsAnError) {
  onnx::ModelProto m = relu_then(13, {2}, make_node("Neg", {"r"}, {"y"}));
  // A plain try block is used because the message matters as well as the type. The unknown name
  // comes second, so a valid name before it must not hide the error.
  try {
    optimize(m, {"eliminate_deadend", "fuse_bn_into_conv"});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("\"fuse_bn_into_conv\""), std::string::npos) << e.what();
  }
}

// Merging or dropping such a producer would leave its second value without a writer. The model
// goes straight to optimize because these ops define a single output and the checker in run_cases
// would reject it.
TEST(OnnxPasses, ProducersWithExtraOutputsStay) {
  // A malformed producer writing a second, read value is neither merged nor removed.
  struct Case {
    const char* pass;
    std::string op;
    std::vector<onnx::AttributeProto> attrs;
    std::string consumer;
    std::vector<onnx::AttributeProto> consumer_attrs;
    // Last and defaulted, since only the ArgMax row needs another element type for "y".
    int32_t y_elem = kF;
  };
  const std::vector<Case> cases = {
      {"fuse_consecutive_log_softmax", "Softmax", {attr("axis", 1)}, "Log", {}},
      {"eliminate_nop_monotone_argmax", "Exp", {}, "ArgMax", {attr("axis", 1)}, kI64},
      {"fuse_consecutive_transposes", "Transpose", {attr("perm", {1, 0})}, "Transpose", {attr("perm", {1, 0})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    // "extra" is a graph output, so it stays in use whatever happens to the consumer of "f".
    onnx::ModelProto m = ModelBuilder()
                             .input("x", {2, 2})
                             .output("y", c.y_elem)
                             .output("extra")
                             .node(c.op, {"x"}, {"f", "extra"}, "", c.attrs)
                             .node(c.consumer, {"f"}, {"y"}, "", c.consumer_attrs)
                             .build_inferred();
    onnx::ModelProto after = optimize(m, {c.pass});
    EXPECT_EQ(op_types(after.graph()), (std::vector<std::string>{c.op, c.consumer}));
  }
}

TEST(OnnxPasses, CyclicGraphIsAnError) {
  // Two Transposes reading each other's output: composing them never settles.
  onnx::ModelProto m = ModelBuilder()
                           .input("x", {2, 2})
                           .output("y")
                           .node("Transpose", {"b"}, {"y"}, "", {attr("perm", {1, 0})})
                           .node("Transpose", {"y"}, {"b"}, "", {attr("perm", {1, 0})})
                           .build_inferred();
  // However the two are composed, a Transpose fed by a Transpose remains, so the pass would find
  // work in each round. The call must end with a ValueError instead of looping forever.
  EXPECT_THROW(optimize(m, {"fuse_consecutive_transposes"}), ValueError);
}

}  // namespace
}  // namespace vexa

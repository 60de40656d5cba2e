// The evaluator's session: ordering, feeds, initializers held apart, custom operators,
// sub-graphs, release of intermediates and its errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "evaluator/layout.h"
#include "evaluator/session.h"

namespace vexa::test {
using namespace session;
namespace {

using ::testing::HasSubstr;

std::vector<float> values(const Array& a) { return a.to_vector<float>(); }

TEST(Session, RunsUnsortedNodesAndDescribesTheModel) {
  ModelBuilder b(17);
  b.input("x", {"N", 3}, DType::float32).init("w", floats({1, 2, 3}, {3}), false);
  b.input("w", {3}, DType::float32);  // an initializer listed as input too
  b.output("z", kUntyped).output("y", kUntyped);
  b.node("Neg", {"y"}, {"z"}, "last");
  b.node("Mul", {"x", "w"}, {"y"}, "first");
  const Evaluator s(b.model);
  ASSERT_EQ(s.get_inputs().size(), 1u);
  EXPECT_EQ(s.get_inputs()[0].name, "x");
  EXPECT_EQ(s.get_inputs()[0].type, "tensor(float)");
  EXPECT_EQ(s.get_inputs()[0].shape, (std::vector<Dim>{std::string("N"), int64_t{3}}));
  ASSERT_EQ(s.get_outputs().size(), 2u);
  EXPECT_EQ(s.get_outputs()[0].name, "z");
  EXPECT_EQ(s.get_node0_name(), "last");

  // The symbolic dimension takes any size.
  const std::vector<Array> r = s.run({{"x", floats({1, 1, 1, 2, 2, 2}, {2, 3})}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(values(r[0]), (std::vector<float>{-1, -2, -3, -2, -4, -6}));
  EXPECT_EQ(values(r[1]), (std::vector<float>{1, 2, 3, 2, 4, 6}));
  EXPECT_EQ(r[1].shape(), (Shape{2, 3}));
  // Selected outputs come in the requested order.
  const std::vector<Array> only = s.run({{"x", floats({1, 1, 1}, {1, 3})}}, {"y"});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(values(only[0]), (std::vector<float>{1, 2, 3}));
}

TEST(Session, FeedReplacesAnInitializerForOneRun) {
  ModelBuilder b(17);
  b.input("x", {2}, DType::float32).init("b", floats({10, 20}, {2}), false).output("y", kUntyped);
  b.node("Add", {"x", "b"}, {"y"});
  const Evaluator s(b.model);
  const Array x = floats({1, 2}, {2});
  EXPECT_EQ(values(s.run({{"x", x}})[0]), (std::vector<float>{11, 22}));
  EXPECT_EQ(values(s.run({{"x", x}, {"b", floats({0, 1}, {2})}})[0]), (std::vector<float>{1, 3}));
  EXPECT_EQ(values(s.run({{"x", x}})[0]), (std::vector<float>{11, 22}));
  EXPECT_THAT(error_of([&] {
                s.run({{"x", x}, {"b", floats({1, 2, 3}, {3})}});
              }),
              HasSubstr("the feed for initializer 'b' is float32 (3,), the initializer is float32 (2,)"));
}

// A custom operator that records what it was given.
struct Probe {
  std::vector<std::vector<Array>> calls;
  CustomKernel kernel() {
    return [this](const onnx::NodeProto& n, const std::vector<Array>& in) {
      calls.push_back(in);
      Array out = in[0].copy();
      for (float& v : out.mutable_values<float>()) v *= 2;
      return std::vector<Array>{out};
    };
  }
};

EvaluatorOptions custom_options(std::function<std::optional<Array>(const std::string&)> lookup = nullptr) {
  EvaluatorOptions o;
  o.weight_lookup = std::move(lookup);
  o.custom_op = [](const onnx::NodeProto& n) {
    if (n.op_type() == "uxDouble") return CustomOp::kernel;
    if (n.op_type() == "uxNone") return CustomOp::no_kernel;
    return CustomOp::none;
  };
  return o;
}

TEST(Session, ReadsWeightsHeldApartWithoutCopyAndKeepsThemFromConstruction) {
  std::map<std::string, Array> store = {{"w", floats({1, 2, 3}, {3})}};
  store["w"].set_readonly();
  ModelBuilder b(17);
  b.input("x", {3}, DType::float32)
      .init_held_apart("w", DType::float32, {3})
      .output("y", kUntyped)
      .output("d", kUntyped);
  b.node("Mul", {"x", "w"}, {"y"});
  b.node("uxDouble", {"w", "", "x"}, {"d"}).last().set_domain("vexa");
  const Evaluator s(b.model, custom_options([&](const std::string& n) -> std::optional<Array> {
                      auto it = store.find(n);
                      if (it == store.end()) return std::nullopt;
                      return it->second;
                    }));
  const Array original = store["w"];
  store["w"] = floats({7, 7, 7}, {3});  // a later change of the store does not reach the session
  Probe probe;
  const std::vector<Array> r = s.run({{"x", floats({1, 1, 1}, {3})}}, {}, probe.kernel());
  EXPECT_EQ(values(r[0]), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(values(r[1]), (std::vector<float>{2, 4, 6}));
  // The custom kernel saw the non-empty inputs, the weight being the store's own buffer.
  ASSERT_EQ(probe.calls.size(), 1u);
  ASSERT_EQ(probe.calls[0].size(), 2u);
  EXPECT_TRUE(probe.calls[0][0].shares_buffer_with(original));
}

TEST(Session, CustomOperatorErrors) {
  {
    ModelBuilder b(17);
    b.input("x", {1}, DType::float32).output("y", kUntyped);
    b.node("uxNone", {"x"}, {"y"}, "n0");
    EXPECT_EQ(error_of([&] { Evaluator s(b.model, custom_options()); }),
              "uxNone('n0'): no reference kernel for uxNone");
  }
  ModelBuilder b(17);
  b.input("x", {1}, DType::float32).output("y", kUntyped);
  b.node("uxDouble", {"x"}, {"y"}, "n0");
  const Evaluator s(b.model, custom_options());
  EXPECT_EQ(error_of([&] {
              s.run({{"x", floats({1}, {1})}});
            }),
            "uxDouble('n0'): no custom kernel is given for uxDouble");
}

TEST(Session, RejectsBadModels) {
  struct Case {
    std::string what;
    std::function<void(ModelBuilder&)> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown operator", [](ModelBuilder& b) { b.node("Frobnicate", {"x"}, {"y"}, "f"); },
       "Frobnicate('f'): operator Frobnicate is not supported"},
      {"foreign domain", [](ModelBuilder& b) { b.node("Relu", {"x"}, {"y"}, "r").last().set_domain("com.example"); },
       "Relu('r'): operator Relu of domain 'com.example' is not supported"},
      {"operator newer than the opset",
       [](ModelBuilder& b) {
         b.model.mutable_opset_import(0)->set_version(9);
         b.node("HardSwish", {"x"}, {"y"}, "h");
       },
       "HardSwish('h'): operator HardSwish is not supported at opset 9 (served from opset 14)"},
      {"opset above 17",
       [](ModelBuilder& b) {
         b.model.mutable_opset_import(0)->set_version(18);
         b.node("Relu", {"x"}, {"y"});
       },
       "the model imports opset 18 of the default domain; the evaluator serves opsets up to 17"},
      {"unknown input",
       [](ModelBuilder& b) {
         b.node("Add", {"x", "nowhere"}, {"y"}, "a");
       },
       "Add('a'): input 'nowhere' is produced by no node and is no graph input or initializer"},
      {"two producers",
       [](ModelBuilder& b) {
         b.node("Relu", {"x"}, {"y"}, "r1");
         b.node("Neg", {"x"}, {"y"}, "r2");
       },
       "Neg('r2'): output 'y' is also produced by Relu('r1')"},
      {"cycle",
       [](ModelBuilder& b) {
         b.node("Add", {"x", "t"}, {"y"}, "a");
         b.node("Neg", {"y"}, {"t"}, "n");
       },
       "Add('a'): the graph has a cycle through this node"},
      {"missing output", [](ModelBuilder& b) { b.node("Relu", {"x"}, {"t"}); },
       "graph output 'y' is produced by no node and is no graph input or initializer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b(17);
    b.input("x", {2}, DType::float32).output("y", kUntyped);
    c.build(b);
    EXPECT_EQ(error_of([&] { Evaluator s(b.model); }), c.error);
  }
}

TEST(Session, RejectsBadFeeds) {
  ModelBuilder b(17);
  b.input("x", {"N", 2}, DType::float32).input("k", {1}, DType::int64);
  b.output("y", kUntyped).output("c", kUntyped);
  b.node("Relu", {"x"}, {"y"}, "r");
  b.node("Cast", {"k"}, {"c"}, "c0", {attr("to", 1)});
  const Evaluator s(b.model);
  const Array x = floats({1, 2}, {1, 2});
  const Array k = Array::from_vector<int64_t>({1});
  struct Case {
    std::string what;
    Feed feed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", {{"x", x}}, "input 'k' is not fed (read by Cast('c0'))"},
      {"wrong type",
       {{"x", x}, {"k", Array::from_vector<int32_t>({1})}},
       "input 'k' expects tensor(int64), got an array of int32 (read by Cast('c0'))"},
      {"wrong fixed dimension",
       {{"x", floats({1, 2, 3}, {1, 3})}, {"k", k}},
       "input 'x' expects shape ['N', 2], got an array of shape (1, 3) (read by Relu('r'))"},
      {"wrong rank",
       {{"x", floats({1, 2}, {2})}, {"k", k}},
       "input 'x' expects shape ['N', 2], got an array of shape (2,) (read by Relu('r'))"},
      {"unknown name",
       {{"x", x}, {"k", k}, {"y", x}},
       "the feed names 'y', which is no input or initializer of the model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { s.run(c.feed); }), c.error);
  }
  // An output that does not need the missing input runs without it.
  EXPECT_EQ(values(s.run({{"x", x}}, {"y"})[0]), (std::vector<float>{1, 2}));
  EXPECT_THAT(error_of([&] {
                s.run({{"x", x}, {"k", k}}, {"nothing"});
              }),
              HasSubstr("requested output 'nothing' is no tensor of the model"));
}

// The plan finds values by the names of the model it keeps: after the caller's model is gone
// (its strings' memory used again) and the evaluator moved twice, the names still serve
// lookups and messages, long ones (held apart from their string) and short ones alike.
TEST(Session, FindsValuesByNameAfterTheCallersModelIsGoneAndTheEvaluatorMoved) {
  const std::string x(40, 'x'), k(40, 'k'), mid(40, 'm'), y = "y", c = "c";
  std::optional<Evaluator> kept;
  {
    ModelBuilder b(17);
    b.input(x, {2}, DType::float32).input(k, {1}, DType::int64);
    b.output(y, kUntyped).output(c, kUntyped);
    b.node("Relu", {x}, {mid}, "r");
    b.node("Neg", {mid}, {y}, "n");
    b.node("Cast", {k}, {c}, "c0", {attr("to", 1)});
    Evaluator first(b.model);
    kept.emplace(std::move(first));
  }
  std::vector<std::string> reuse(64, std::string(40, 'z'));  // takes the freed strings' memory
  Evaluator s(std::move(*kept));
  kept.reset();
  const Array xs = floats({-1, 2}, {2});
  EXPECT_EQ(error_of([&] { s.run({{x, xs}}); }), "input '" + k + "' is not fed (read by Cast('c0'))");
  EXPECT_EQ(values(s.run({{x, xs}}, {y})[0]), (std::vector<float>{0, -2}));
  EXPECT_EQ(values(s.run({{x, xs}}, {mid})[0]), (std::vector<float>{0, 2}));
  EXPECT_EQ(values(s.run({{x, xs}, {k, Array::from_vector<int64_t>({3})}}, {c})[0]), (std::vector<float>{3}));
  EXPECT_EQ(error_of([&] {
              s.run({{x, xs}, {std::string(40, 'z'), xs}});
            }),
            "the feed names '" + std::string(40, 'z') + "', which is no input or initializer of the model");
}

// A feed is checked against what is declared only: a declared rank 0 refuses an array of
// rank 1, an input declared without a shape takes any array of its type.
TEST(Session, ChecksAFeedOnlyAgainstTheDeclaredShape) {
  ModelBuilder b(17);
  b.input("s", DType::float32).input("u", DType::float32);
  b.output("a", kUntyped).output("c", kUntyped);
  b.node("Relu", {"s"}, {"a"}, "r0");
  b.node("Relu", {"u"}, {"c"}, "r1");
  onnx::ValueInfoProto& scalar = *b.model.mutable_graph()->mutable_input(0);
  scalar.mutable_type()->mutable_tensor_type()->mutable_shape();  // rank 0
  b.model.mutable_graph()->mutable_input(1)->mutable_type()->mutable_tensor_type()->clear_shape();
  const Evaluator s(b.model);
  const Array one = floats({-1}, {1});
  EXPECT_EQ(error_of([&] {
              s.run({{"s", one}, {"u", one}});
            }),
            "input 's' expects shape [], got an array of shape (1,) (read by Relu('r0'))");
  for (const Shape& shape : {Shape{}, Shape{1}, Shape{1, 3, 2}}) {
    const std::vector<Array> r = s.run({{"s", Array::scalar<float>(-2)}, {"u", Array(DType::float32, shape)}});
    EXPECT_EQ(r[1].shape(), shape);
  }
}

TEST(Session, ResultsNeverAliasFeedsOrInitializers) {
  ModelBuilder b(17);
  b.input("x", {2}, DType::float32).init("w", floats({5, 6}, {2}), false);
  b.output("a", kUntyped).output("b", kUntyped).output("w", kUntyped);
  b.node("Identity", {"x"}, {"a"});
  b.node("Identity", {"x"}, {"b"});
  const Evaluator s(b.model);
  Array x = floats({1, 2}, {2});
  std::vector<Array> r = s.run({{"x", x}});
  ASSERT_EQ(r.size(), 3u);
  r[0].mutable_values<float>()[0] = 100;
  r[1].mutable_values<float>()[0] = 200;
  r[2].mutable_values<float>()[0] = 300;  // writable copy of the initializer
  EXPECT_EQ(values(x), (std::vector<float>{1, 2}));
  EXPECT_EQ(values(r[1]), (std::vector<float>{200, 2}));
  EXPECT_EQ(values(s.run({{"x", x}})[2]), (std::vector<float>{5, 6}));
}

// Two custom nodes: uxHold keeps a weak reference to the buffer of its input, uxCheck (run
// after every reader of that input) reports whether the buffer still lives.
TEST(Session, ReleasesIntermediatesAfterTheirLastReader) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "released");
    ModelBuilder b(17);
    b.input("x", {4}, DType::float32).output("live", kUntyped).output("z", kUntyped);
    b.node("Relu", {"x"}, {"t"});
    b.node("uxHold", {"t"}, {"u"});
    b.node("Less", {"t", "t"}, {"v"});  // a bool result: t's buffer is not reused
    b.node("uxCheck", {"v"}, {"live"});
    b.node("Neg", {"u"}, {"z"});
    EvaluatorOptions o;
    o.keep_intermediates = keep;
    o.custom_op = [](const onnx::NodeProto& n) {
      return n.op_type().rfind("ux", 0) == 0 ? CustomOp::kernel : CustomOp::none;
    };
    const Evaluator s(b.model, o);
    std::weak_ptr<Buffer> held;
    const CustomKernel kernel = [&](const onnx::NodeProto& n, const std::vector<Array>& in) {
      if (n.op_type() == "uxHold") {
        held = in[0].buffer();
        return std::vector<Array>{in[0].copy()};
      }
      return std::vector<Array>{Array::scalar(!held.expired())};
    };
    const std::vector<Array> r = s.run({{"x", floats({1, -1, 2, -2}, {4})}}, {}, kernel);
    EXPECT_EQ(r[0].at<bool>(0), keep);
    EXPECT_EQ(values(r[1]), (std::vector<float>{-1, 0, -2, 0}));
  }
}

// Neg may write over its input when it is the input's last reader and nothing else holds
// it; never over a feed, a returned value or a value read later.
TEST(Session, KernelsReuseBuffersOnlyAtTheLastRead) {
  struct Case {
    std::string what;
    bool t_returned, t_read_later, reused;
  };
  const std::vector<Case> cases = {
      {"last read", false, false, true},
      {"returned", true, false, false},
      {"read later", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b(17);
    b.input("x", {4}, DType::float32).output("same", kUntyped).output("x_out", kUntyped);
    b.node("Relu", {"x"}, {"t"});
    b.node("uxAddress", {"t"}, {"t_addr"});
    b.node("Neg", {"t"}, {"u"});
    b.node("uxSame", {"t_addr", "u"}, {"same"});
    b.node("Neg", {"x"}, {"x_out"});  // over a feed: never in place
    if (c.t_returned) b.output("t", kUntyped);
    if (c.t_read_later) {
      b.node("Relu", {"t"}, {"t2"});
      b.output("t2", kUntyped);
    }
    EvaluatorOptions o;
    o.custom_op = [](const onnx::NodeProto& n) {
      return n.op_type().rfind("ux", 0) == 0 ? CustomOp::kernel : CustomOp::none;
    };
    const Evaluator s(b.model, o);
    const CustomKernel kernel = [](const onnx::NodeProto& n, const std::vector<Array>& in) {
      if (n.op_type() == "uxAddress")
        return std::vector<Array>{Array::scalar(static_cast<int64_t>(reinterpret_cast<intptr_t>(in[0].raw())))};
      return std::vector<Array>{
          Array::scalar(in[0].at<int64_t>(0) == static_cast<int64_t>(reinterpret_cast<intptr_t>(in[1].raw())))};
    };
    const Array x = floats({1, -1, 2, -2}, {4});
    const std::vector<Array> r = s.run({{"x", x}}, {}, kernel);
    EXPECT_EQ(r[0].at<bool>(0), c.reused);
    EXPECT_EQ(values(r[1]), (std::vector<float>{-1, 1, -2, 2}));
    EXPECT_EQ(values(x), (std::vector<float>{1, -1, 2, -2}));
  }
}

// One intermediate read several times by its last reader: in-place results stay right.
TEST(Session, RepeatedInputsOfTheLastReader) {
  for (const std::string op : {"Add", "Sum", "Max"}) {
    SCOPED_TRACE(op);
    ModelBuilder b(17);
    b.input("x", {2}, DType::float32).output("y", kUntyped);
    b.node("Relu", {"x"}, {"t"});
    b.node(op, {"t", "t"}, {"y"});
    onnx::NodeProto& n = b.last();
    if (op != "Add") n.add_input("t");
    const Evaluator s(b.model);
    const std::vector<float> want = op == "Add"   ? std::vector<float>{2, 4}
                                    : op == "Sum" ? std::vector<float>{3, 6}
                                                  : std::vector<float>{1, 2};
    EXPECT_EQ(values(s.run({{"x", floats({1, 2}, {2})}})[0]), want);
  }
}

// If branches and a Loop body read enclosing values, one produced by a node listed after
// them; the captured value must live until the sub-graph has run.
TEST(Session, SubgraphsSeeEnclosingValues) {
  ModelBuilder b(13);
  b.input("c", {}, DType::bool_).input("x", {2}, DType::float32).output("y", kUntyped).output("acc", kUntyped);
  b.init("n", Array::scalar<int64_t>(3), false);
  onnx::GraphProto then_g, else_g, body;
  {
    GraphBuilder t(&then_g);
    t.output("t_out", kUntyped);
    t.node("Neg", {"shared"}, {"t_out"});
    GraphBuilder e(&else_g);
    e.output("shared", kUntyped);  // an enclosing value returned as it is
  }
  {
    GraphBuilder l(&body);
    l.input("i", {}, DType::int64).input("cond", {}, DType::bool_).input("s", DType::float32);
    l.output("cond_out", kUntyped).output("s_out", kUntyped);
    l.node("Identity", {"cond"}, {"cond_out"});
    l.node("Add", {"s", "shared"}, {"s_out"});
  }
  b.node("If", {"c"}, {"y"}, "if");
  onnx::NodeProto& if_node = b.last();
  *if_node.add_attribute() = attr("then_branch", then_g);
  *if_node.add_attribute() = attr("else_branch", else_g);
  b.node("Loop", {"n", "", "x"}, {"acc"}, "loop");
  onnx::NodeProto& loop = b.last();
  *loop.add_attribute() = attr("body", body);
  b.node("Mul", {"x", "x"}, {"shared"}, "producer");
  const Evaluator s(b.model);
  const Array x = floats({1, 2}, {2});
  std::vector<Array> r = s.run({{"c", Array::scalar(true)}, {"x", x}});
  EXPECT_EQ(values(r[0]), (std::vector<float>{-1, -4}));
  EXPECT_EQ(values(r[1]), (std::vector<float>{4, 14}));
  r = s.run({{"c", Array::scalar(false)}, {"x", x}});
  EXPECT_EQ(values(r[0]), (std::vector<float>{1, 4}));
}

TEST(Session, KernelErrorsNameTheNode) {
  ModelBuilder b(17);
  b.input("a", {2}, DType::float32).input("b", {3}, DType::float32).output("y", kUntyped);
  b.node("Add", {"a", "b"}, {"y"}, "add0");
  const Evaluator s(b.model);
  EXPECT_EQ(error_of([&] {
              s.run({{"a", floats({1, 2}, {2})}, {"b", floats({1, 2, 3}, {3})}});
            }),
            "Add('add0'): shapes (2,) and (3,) do not broadcast");
}

// A Constant node's value is kept between runs: neither a caller writing a returned value nor
// a kernel at the constant's last read (which may write its input in place) changes what the
// next run sees.
TEST(Session, ConstantValuesStayTheSameAcrossRuns) {
  ModelBuilder b(17);
  b.input("x", {3}, DType::float32).output("c", kUntyped).output("y", kUntyped).output("r", kUntyped);
  onnx::AttributeProto value;
  value.set_name("value");
  value.set_type(onnx::AttributeProto::TENSOR);
  *value.mutable_t() = to_tensor_proto(floats({1, -2, 3}, {3}), "");
  b.node("Constant", {}, {"c"}, "c", {value});
  b.node("Add", {"c", "x"}, {"y"});
  value.mutable_t()->CopyFrom(to_tensor_proto(floats({-4, 5, -6}, {3}), ""));
  b.node("Constant", {}, {"d"}, "d", {value});
  b.node("Relu", {"d"}, {"r"});  // the last read of d
  const Evaluator s(b.model);
  const Array x = floats({10, 20, 30}, {3});
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    std::vector<Array> r = s.run({{"x", x}});
    EXPECT_EQ(values(r[0]), (std::vector<float>{1, -2, 3}));
    EXPECT_EQ(values(r[1]), (std::vector<float>{11, 18, 33}));
    EXPECT_EQ(values(r[2]), (std::vector<float>{0, 5, 0}));
    for (Array& a : r) a.mutable_values<float>()[0] = 99.0f;
  }
}

// The small values of Constant nodes are made once when the evaluator is built: a run has no
// entry for them (a Clip's bounds after a Conv, a Constant returned), its values bit for bit
// those of an observable evaluator, which runs every node. A Constant whose value cannot be
// made (no value attribute) still fails when a run needs it, naming the node.
TEST(Session, ConstantNodesAreMadeOnceWhenTheEvaluatorIsBuilt) {
  ModelBuilder b(17);
  b.input("x", {1, 4, 6, 6}, DType::float32).output("y", kUntyped).output("lo", kUntyped);
  b.init("w", random_array({8, 4, 3, 3}, 1), false);
  for (const auto& [name, v] : {std::pair<std::string, float>{"lo", 0.0f}, {"hi", 1.5f}}) {
    onnx::AttributeProto value;
    value.set_name("value");
    value.set_type(onnx::AttributeProto::TENSOR);
    *value.mutable_t() = to_tensor_proto(floats({v}, {}), "");
    b.node("Constant", {}, {name}, name, {value});
  }
  b.node("Conv", {"x", "w"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
  b.node("Clip", {"c", "lo", "hi"}, {"y"}, "clip");
  std::vector<std::string> ran;
  EvaluatorOptions options;
  options.node_timer = [&](std::span<const onnx::NodeProto* const> nodes, double) {
    for (const onnx::NodeProto* n : nodes) ran.push_back(n->op_type());
  };
  const Evaluator e(b.model, options);
  const Array x = random_array({1, 4, 6, 6}, 5, -2.0f, 2.0f);
  const std::vector<Array> got = e.run({{"x", x}});
  EXPECT_EQ(ran, (std::vector<std::string>{"Conv", "Clip"}));
  const std::vector<Array> want = Evaluator(b.model, EvaluatorOptions{.observable = true}).run({{"x", x}});
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].shape(), want[i].shape());
    EXPECT_EQ(std::memcmp(got[i].raw(), want[i].raw(), want[i].nbytes()), 0) << "output " << i;
  }

  ModelBuilder bad(17);
  bad.input("x", {3}, DType::float32).output("y", kUntyped);
  bad.node("Constant", {}, {"k"}, "k");
  bad.node("Add", {"x", "k"}, {"y"});
  const Evaluator e_bad(bad.model);
  EXPECT_THAT(error_of([&] { e_bad.run({{"x", floats({1, 2, 3}, {3})}}); }), HasSubstr("Constant('k')"));
}

// The nodes folded into constants (Constant nodes, an Identity of one) leave the plan, in a
// model whose order is not sorted: the values bit for bit those of an observable evaluator,
// which runs every node. The folded values still serve a run that returns them, and a missing
// input names the node that reads it.
TEST(Session, FoldedNodesLeaveThePlanInAnyModelOrder) {
  ModelBuilder b(17);
  b.input("x", {4}, DType::float32).output("z", kUntyped).output("y", kUntyped);
  const Array k1 = floats({0.5f, -1.25f, 3.0f, 0.1f}, {4}), k2 = floats({2.0f, -0.3f, 0.7f, 1.1f}, {4});
  b.node("Mul", {"a", "k2"}, {"y"}, "mul");  // reads a value made further down the list
  b.constant("k1", k1);
  b.node("Add", {"x", "k1"}, {"a"}, "add");
  b.constant("k2", k2);
  b.node("Identity", {"k1"}, {"k3"}, "same");
  b.node("Sub", {"y", "k3"}, {"z"}, "sub");
  const Evaluator folded(b.model), observed(b.model, EvaluatorOptions{.observable = true});
  const Array x = floats({1.0f, 2.0f, -3.0f, 0.25f}, {4});
  for (const std::vector<std::string>& outputs : {std::vector<std::string>{}, {"k3", "k2", "a", "z"}}) {
    SCOPED_TRACE(outputs.size());
    const std::vector<Array> got = folded.run({{"x", x}}, outputs), want = observed.run({{"x", x}}, outputs);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].shape(), want[i].shape());
      EXPECT_EQ(std::memcmp(got[i].raw(), want[i].raw(), want[i].nbytes()), 0) << "output " << i;
    }
  }
  const std::vector<float> z = values(folded.run({{"x", x}})[0]);
  for (size_t i = 0; i < 4; ++i) {
    const float k = k1.to_vector<float>()[i];
    EXPECT_EQ(z[i], (x.to_vector<float>()[i] + k) * k2.to_vector<float>()[i] - k) << i;
  }
  EXPECT_THAT(error_of([&] { folded.run({}); }), HasSubstr("input 'x' is not fed (read by Add('add'))"));
}

// A model of one node beside its Constant: the Constant node gives up its copy of the value
// once folded (the evaluator's heap holds the value once, not twice), and the runs, the
// one-node path of run_inputs among them, give x + c.
TEST(Session, AFoldedConstantNodeGivesUpItsValue) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  constexpr int64_t kN = 16384;  // 64 kB: the largest value folded
  const Array c = random_array({kN}, 3), x = random_array({kN}, 4);
  const size_t before = mallinfo2().uordblks;
  std::optional<Evaluator> e;
  {
    ModelBuilder b(17);
    b.input("x", {kN}, DType::float32).output("y", kUntyped);
    b.constant("c", c);
    b.node("Add", {"x", "c"}, {"y"}, "add");
    e.emplace(std::move(b.model));
  }
  const size_t held = mallinfo2().uordblks - before;
  EXPECT_LT(held, c.nbytes() * 3 / 2) << "bytes of heap the evaluator holds";
  const std::vector<float> cs = c.to_vector<float>(), xs = x.to_vector<float>();
  const std::vector<Array> inputs{x};
  for (const std::vector<float>& y : {values(e->run({{"x", x}})[0]), values(e->run_inputs(inputs)[0])}) {
    ASSERT_EQ(y.size(), cs.size());
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], xs[i] + cs[i]) << i;
  }
#else
  GTEST_SKIP() << "the check reads glibc's heap statistics";
#endif
}

// The messages that no run reads leave the model once the evaluator is built: the folded
// Constant nodes (long names here) and the initializers (long doc strings, their data already
// decoded). Their values' names stay: a run still returns a folded value by its name, a feed
// still replaces an initializer by its name, and a feed of the wrong shape names it, after
// the freed strings' memory is used again.
TEST(Session, TheMessagesNoRunReadsLeaveTheModel) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  constexpr int kPairs = 24;
  const std::string long_text(4096, 'd');
  auto init_name = [](int i) { return "weight_" + std::to_string(i) + std::string(40, 'w'); };
  auto const_name = [](int i) { return "constant_" + std::to_string(i) + std::string(40, 'c'); };
  const size_t before = mallinfo2().uordblks;
  std::optional<Evaluator> e;
  {
    ModelBuilder b(17);
    b.input("x", {2}, DType::float32).output("y", kUntyped);
    std::string last = "x";
    for (int i = 0; i < kPairs; ++i) {
      b.init(init_name(i), floats({float(i), 1.0f}, {2}), false);
      b.constant(const_name(i), floats({0.5f, float(-i)}, {2}));
      const std::string a = "a" + std::to_string(i), m = i + 1 == kPairs ? "y" : "m" + std::to_string(i);
      b.node("Add", {last, init_name(i)}, {a}, "add" + std::to_string(i));
      b.node("Mul", {a, const_name(i)}, {m}, "mul" + std::to_string(i));
      last = m;
    }
    onnx::GraphProto& graph = *b.model.mutable_graph();
    for (onnx::TensorProto& t : *graph.mutable_initializer()) t.set_doc_string(long_text);
    for (onnx::NodeProto& n : *graph.mutable_node())
      if (n.op_type() == "Constant") n.set_name(n.output(0) + long_text);
    e.emplace(std::move(b.model));
  }
  const size_t held = mallinfo2().uordblks - before;
  // Kept, the dropped messages alone would hold 2 * kPairs * 4 kB.
  EXPECT_LT(held, kPairs * long_text.size() * 3 / 2) << "bytes of heap the evaluator holds";
  std::vector<std::string> reuse(256, std::string(48, 'z'));  // takes the freed strings' memory

  const Array x = floats({1.0f, -2.0f}, {2});
  auto expected = [&](int replaced, float with) {
    std::vector<float> v = x.to_vector<float>();
    for (int i = 0; i < kPairs; ++i) {
      v[0] = (v[0] + (i == replaced ? with : float(i))) * 0.5f;
      v[1] = (v[1] + (i == replaced ? with : 1.0f)) * float(-i);
    }
    return v;
  };
  EXPECT_EQ(values(e->run({{"x", x}})[0]), expected(-1, 0));
  EXPECT_EQ(values(e->run({{"x", x}, {init_name(3), floats({7.0f, 7.0f}, {2})}})[0]), expected(3, 7.0f));
  EXPECT_EQ(values(e->run({{"x", x}}, {const_name(5)})[0]), (std::vector<float>{0.5f, -5.0f}));
  EXPECT_THAT(error_of([&] {
                e->run({{"x", x}, {init_name(2), floats({1.0f}, {1})}});
              }),
              HasSubstr("the feed for initializer '" + init_name(2) +
                        "' is float32 (1,), the initializer is float32 (2,) (read by Add('add2'))"));
#else
  GTEST_SKIP() << "the check reads glibc's heap statistics";
#endif
}

// A run's frame holds a place per value, and a channels-last place per value only once the run
// holds a value so. A long chain of nodes that take channels-last values (Mul, Relu) fed plain
// values makes no such places; behind a Conv, whose output the chain then takes channels-last,
// the places are made in the run, and the results are those of an observed run (whose frame
// has them from the start).
TEST(Session, ARunMakesChannelsLastPlacesOnceItHoldsSuchAValue) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  constexpr int kNodes = 2000;
  auto chain = [&](bool conv) {
    ModelBuilder b(17);
    b.input("x", {1, 8, 4, 4}, DType::float32).init("minus", floats({-1.0f}, {}), false).output("y", kUntyped);
    std::string last = "x";
    if (conv) {
      b.init("w", random_array({8, 8, 1, 1}, 3, -0.5f, 0.5f), false);
      b.node("Conv", {"x", "w"}, {"c"}, "conv");
      last = "c";
    }
    for (int i = 0; i < kNodes; ++i) {
      const std::string out = i + 1 == kNodes ? "y" : "v" + std::to_string(i);
      if (i % 2)
        b.node("Relu", {last}, {out}, "n" + std::to_string(i));
      else
        b.node("Mul", {last, "minus"}, {out}, "n" + std::to_string(i));
      last = out;
    }
    return b.model;
  };
  const Array x = random_array({1, 8, 4, 4}, 5, -1.0f, 1.0f);
  for (const bool conv : {false, true}) {
    SCOPED_TRACE(conv ? "behind a Conv" : "plain");
    size_t before = 0, most = 0;
    session::EvaluatorOptions options;
    options.node_timer = [&](std::span<const onnx::NodeProto* const>, double) {
      most = std::max(most, mallinfo2().uordblks);
    };
    const Evaluator e(chain(conv), std::move(options));
    const Feed feed{{"x", x}};
    for (int run = 0; run < 2; ++run) {
      before = mallinfo2().uordblks;
      most = before;
      const Array got = e.run(feed)[0];
      const Array want = Evaluator(chain(conv), {.observable = true}).run(feed)[0];
      ASSERT_EQ(got.shape(), want.shape());
      EXPECT_EQ(std::memcmp(got.raw(), want.raw(), want.nbytes()), 0) << "run " << run;
    }
    // A channels-last place per value would add kNodes * sizeof(std::optional<Array>) alone.
    if (!conv) {
      EXPECT_LT(most - before, kNodes * (sizeof(std::optional<Array>) + 40)) << "bytes of heap a run takes";
    }
  }
#else
  GTEST_SKIP() << "the check reads glibc's heap statistics";
#endif
}

// x -> Conv -> Clip -> depthwise Conv -> Add (of the Clip) -> Div (by a scalar) -> Conv ->
// Relu -> GlobalAveragePool: element-wise nodes between convolutions, and one before a
// pooling.
onnx::ModelProto elementwise_between_convolutions() {
  ModelBuilder b(13);
  const auto pads = attr("pads", std::vector<int64_t>{1, 1, 1, 1});
  b.input("x", {1, 4, 8, 8}).output("g", kUntyped);
  b.init("w1", random_array({8, 4, 3, 3}, 1), false).init("b1", random_array({8}, 2), false);
  b.init("wd", random_array({8, 1, 3, 3}, 3), false).init("w3", random_array({4, 8, 1, 1}, 4), false);
  b.init("lo", floats({0.0f}, {}), false).init("hi", floats({1.5f}, {}), false).init("k", floats({-2.0f}, {}), false);
  b.node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {pads});
  b.node("Clip", {"c1", "lo", "hi"}, {"r1"}, "clip");
  b.node("Conv", {"r1", "wd"}, {"c2"}, "depthwise", {pads, attr("group", int64_t{8})});
  b.node("Add", {"c2", "r1"}, {"a"}, "add");
  b.node("Div", {"a", "k"}, {"d"}, "div");
  b.node("Conv", {"d", "w3"}, {"c3"}, "conv3");
  b.node("Relu", {"c3"}, {"r3"}, "relu");
  b.node("GlobalAveragePool", {"r3"}, {"g"}, "gap");
  return b.model;
}

TEST(Session, AnObservedRunShowsTheValuesOfARunReturningThemAll) {
  const onnx::ModelProto model = elementwise_between_convolutions();
  const Evaluator observed(model, EvaluatorOptions{.observable = true});
  const Array x = random_array({1, 4, 8, 8}, 5, -2.0f, 2.0f);
  // Returned, every value is made plain by its node alone.
  const std::vector<std::string> names{"c1", "r1", "c2", "a", "d", "c3", "r3", "g"};
  const std::vector<Array> want = Evaluator(model).run({{"x", x}}, names);
  std::map<std::string, bool> channels_last;
  std::vector<std::string> order, with_extremes;
  const std::vector<Array> out = observed.run({{"x", x}}, {}, nullptr, [&](const ObservedValue& v) {
    SCOPED_TRACE(v.name);
    const size_t k = static_cast<size_t>(std::find(names.begin(), names.end(), v.name) - names.begin());
    ASSERT_LT(k, names.size());
    channels_last[v.name] = v.channels_last;
    order.push_back(v.name);
    const Array seen = v.channels_last ? from_channels_last(v.value) : v.value;
    ASSERT_EQ(seen.shape(), want[k].shape());
    if (v.extremes) {  // taken by a Clip's, a Relu's or a chain's pass: the extremes of the value, not its elements
      with_extremes.push_back(v.name);
      const Extremes e = min_max(want[k]);
      EXPECT_EQ(v.extremes->min, e.min);
      EXPECT_EQ(v.extremes->max, e.max);
      return;
    }
    EXPECT_EQ(std::memcmp(seen.raw(), want[k].raw(), want[k].nbytes()), 0);
  });
  EXPECT_EQ(channels_last.size(), names.size());
  // The Clip's input, which it alone reads, comes after the Clip with its extremes, then its
  // output, and so do the Relu's; the Add and the Div run as one chain, which takes the
  // extremes of the depthwise Conv's value (read by the Add alone) and of its own two.
  EXPECT_EQ(with_extremes, (std::vector<std::string>{"c1", "r1", "c2", "a", "d", "c3", "r3"}));
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "r1", "c2", "a", "d", "c3", "r3", "g"}));
  // The element-wise nodes before convolutions ran on channels-last values; the Relu that a
  // pooling reads ran on a plain one.
  for (const std::string name : {"r1", "a", "d"}) EXPECT_TRUE(channels_last[name]) << name;
  EXPECT_FALSE(channels_last["r3"]);
  EXPECT_EQ(values(out.at(0)), values(want.back()));
}

}  // namespace
}  // namespace vexa::test

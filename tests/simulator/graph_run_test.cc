// The joined whole-graph run gives the layer walk's values bit for bit: a residual net whose
// convolutions keep channels-last values through Relu, Add and Clip, under the calibrated
// table, with a symmetric record re-quantising one node's input, with float32 records that
// leave values as they are, and with the batch expanded; the graph's constants as before.
#include "vexa/simulator/graph_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "../common/quant_fixture.h"
#include "support/thread_pool.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using test::ModelBuilder;
using test::random_array;
using test_common::attr;

// x [1, 3, 8, 8] -> Conv c1 -> Relu r1 -> Conv c2 -> Add(c2, r1) a -> Clip(0, 6) k -> Conv 1x1 c3
// -> GlobalAveragePool g -> Flatten y [1, 6]; also the output k.
onnx::ModelProto residual_net() {
  const auto pads = attr("pads", std::vector<int64_t>{1, 1, 1, 1});
  return ModelBuilder()
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("w1", random_array({8, 3, 3, 3}, 11, -0.5f, 0.5f), false)
      .init("b1", random_array({8}, 12, -0.1f, 0.1f), false)
      .init("w2", random_array({8, 8, 3, 3}, 13, -0.3f, 0.3f), false)
      .init("b2", random_array({8}, 14, -0.1f, 0.1f), false)
      .init("w3", random_array({6, 8, 1, 1}, 15, -0.5f, 0.5f), false)
      .init("lo", Array::from_vector(std::vector<float>{0.0f}).reshape({}), false)
      .init("hi", Array::from_vector(std::vector<float>{6.0f}).reshape({}), false)
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {pads})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("Conv", {"r1", "w2", "b2"}, {"c2"}, "conv2", {pads})
      .node("Add", {"c2", "r1"}, {"a"}, "add1")
      .node("Clip", {"a", "lo", "hi"}, {"k"}, "clip1")
      .node("Conv", {"k", "w3"}, {"c3"}, "conv3")
      .node("GlobalAveragePool", {"c3"}, {"g"}, "gap1")
      .node("Flatten", {"g"}, {"y"}, "flatten1")
      .output("y", std::vector<int64_t>{1, 6})
      .output("k", std::vector<int64_t>{1, 8, 8, 8})
      .build();
}

// x [1, 3, 8, 8] -> Conv c1 -> Clip(0, 6) k -> Conv c2 -> GELU as exporters write it:
// Mul(Mul(c2, Add(Erf(Div(c2, sqrt 2)), 1)), 0.5) y [1, 8, 8, 8].
onnx::ModelProto clip_gelu_net() {
  const auto pads = attr("pads", std::vector<int64_t>{1, 1, 1, 1});
  const auto scalar = [](float v) { return Array::from_vector(std::vector<float>{v}).reshape({}); };
  return ModelBuilder()
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("w1", random_array({8, 3, 3, 3}, 21, -0.8f, 0.8f), false)
      .init("b1", random_array({8}, 22, -0.5f, 0.5f), false)
      .init("w2", random_array({8, 8, 3, 3}, 23, -0.3f, 0.3f), false)
      .init("lo", scalar(0.0f), false)
      .init("hi", scalar(6.0f), false)
      .init("sqrt2", scalar(1.4142135f), false)
      .init("one", scalar(1.0f), false)
      .init("half", scalar(0.5f), false)
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {pads})
      .node("Clip", {"c1", "lo", "hi"}, {"k"}, "clip1")
      .node("Conv", {"k", "w2"}, {"c2"}, "conv2", {pads})
      .node("Div", {"c2", "sqrt2"}, {"d"}, "div1")
      .node("Erf", {"d"}, {"e"}, "erf1")
      .node("Add", {"e", "one"}, {"a"}, "add1")
      .node("Mul", {"c2", "a"}, {"m"}, "mul1")
      .node("Mul", {"m", "half"}, {"y"}, "mul2")
      .output("y", std::vector<int64_t>{1, 8, 8, 8})
      .build();
}

// MobileNetV2's block: x [1, 3, 8, 8] -> Conv 3x3 c1 -> Clip(0, 6) k1 -> Conv 1x1 c2 ->
// Clip k2 -> depthwise Conv 3x3 c3 -> Clip k3 -> Conv 1x1 y [1, 8, 8, 8].
onnx::ModelProto inverted_residual_net() {
  const auto pads = attr("pads", std::vector<int64_t>{1, 1, 1, 1});
  const auto scalar = [](float v) { return Array::from_vector(std::vector<float>{v}).reshape({}); };
  return ModelBuilder()
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("w1", random_array({16, 3, 3, 3}, 31, -0.8f, 0.8f), false)
      .init("b1", random_array({16}, 32, -0.5f, 0.5f), false)
      .init("w2", random_array({48, 16, 1, 1}, 33, -0.5f, 0.5f), false)
      .init("b2", random_array({48}, 34, -0.5f, 0.5f), false)
      .init("w3", random_array({48, 1, 3, 3}, 35, -0.8f, 0.8f), false)
      .init("b3", random_array({48}, 36, -0.5f, 0.5f), false)
      .init("w4", random_array({8, 48, 1, 1}, 37, -0.3f, 0.3f), false)
      .init("lo", scalar(0.0f), false)
      .init("hi", scalar(6.0f), false)
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {pads})
      .node("Clip", {"c1", "lo", "hi"}, {"k1"}, "clip1")
      .node("Conv", {"k1", "w2", "b2"}, {"c2"}, "conv2")
      .node("Clip", {"c2", "lo", "hi"}, {"k2"}, "clip2")
      .node("Conv", {"k2", "w3", "b3"}, {"c3"}, "conv3", {pads, attr("group", int64_t{48})})
      .node("Clip", {"c3", "lo", "hi"}, {"k3"}, "clip3")
      .node("Conv", {"k3", "w4"}, {"y"}, "conv4")
      .output("y", std::vector<int64_t>{1, 8, 8, 8})
      .build();
}

// x [1, 3, 8, 8] -> Relu r -> Add(r, 1e-5) d; Div(r, d) q and Div(x, d) s: where x is at most
// 0, d is quantised to 0.
onnx::ModelProto eps_division_net() {
  return ModelBuilder()
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("eps", Array::from_vector(std::vector<float>{1e-5f}).reshape({}), false)
      .node("Relu", {"x"}, {"r"}, "relu1")
      .node("Add", {"r", "eps"}, {"d"}, "add1")
      .node("Div", {"r", "d"}, {"q"}, "div1")
      .node("Div", {"x", "d"}, {"s"}, "div2")
      .output("q", std::vector<int64_t>{1, 3, 8, 8})
      .output("s", std::vector<int64_t>{1, 3, 8, 8})
      .build();
}

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

std::string constants_bytes(const IRGraph& ir) {
  std::string out = ir.graph().SerializeAsString();
  if (ir.initializer_dat)
    for (const auto& [name, a] : *ir.initializer_dat)
      out += name + std::string(static_cast<const char*>(a.raw()), a.nbytes());
  return out;
}

struct Case {
  const char* name;
  std::function<void(QuantTab&)> edit;
  int64_t batch = 1;
};

// A record whose float32 format leaves its value as it is.
void keep_float32(QuantRecord& par) {
  set_text(par, qkey::qmode, "replace");
  set_text(par, qkey::qmode_dtype, "float32");
}

// The model's graph with its weights held apart.
IRGraph weights_apart(onnx::ModelProto model) {
  IRGraphOptions o;
  o.initializer_dat = std::make_shared<WeightStore>();
  return IRGraph(std::move(model), o);
}

// The table the quantiser calibrates for `ir` on three random pictures of x (three channels).
QuantTab calibrated(IRGraph& ir, const Shape& x_shape = {1, 3, 8, 8}) {
  std::vector<FeatureMap> feeds;
  for (uint32_t s = 0; s < 3; ++s) feeds.push_back(FeatureMap{{"x", random_array(x_shape, 40 + s, -1, 1)}});
  const Map x_attr{{"idx", int64_t{0}},           {"is_output", false}, {"shape", Value(int_list(x_shape))},
                   {"dtype", "float32"},          {"layout", "nchw"},   {"mean", real_list({0, 0, 0})},
                   {"std", real_list({1, 1, 1})}, {"rgb2bgr", false}};
  return test::calibrate(ir, Map{{"attrs", Value(Map{{"x", Value(x_attr)}})}}, feeds);
}

// The layer walk's graph outputs for the input x, as each is made (a value that a later
// layer reads last is dropped then).
FeatureMap walk(IRGraph& ir, const QuantTab& t, bool fake, const Array& x) {
  SessionList sessions = build_layer_sessions(ir, t, {.log = false, .fake = fake});
  FeatureMap fm, outputs;
  run_layers(ir, sessions, t, fm,
             {.graph_input = [&](size_t, const session::TensorDesc&) { return x.copy(); },
              .after_layer =
                  [&](size_t, const Session&, const LayerValues& values) {
                    for (const std::string& name : ir.outputs)
                      if (const Array* v = values.find(name); v && !outputs.contains(name))
                        outputs.insert_or_assign(name, *v);
                  }},
             {.fake = fake});
  return outputs;
}

// The layer walk's graph outputs and the joined run's for the input x, at `threads` threads.
struct BothRuns {
  FeatureMap walk;
  std::vector<Array> graph;
};
BothRuns both_runs(IRGraph& ir, const QuantTab& tab, const Array& x, int64_t threads) {
  parallel_set_threads(threads);
  BothRuns r{walk(ir, tab, true, x), {}};
  const GraphRun run = build_graph_run(ir, tab, {.log = false});
  r.graph = run_graph(ir, run, {x.copy()}, tab, false);
  parallel_set_threads(1 << 20);
  return r;
}

TEST(GraphRun, SameBitsAsTheLayerWalk) {
  const std::vector<Case> cases = {
      {"calibrated", [](QuantTab&) {}},
      {"symmetric input of conv2",
       [](QuantTab& t) {
         set_text(t.at("r1"), qkey::qmode, qval::symmetric);
         set_text(t.at("r1"), qkey::qmode_op_name, "conv2");
       }},
      {"float32 records",
       [](QuantTab& t) {
         for (const char* name : {"c1", "c2", "a"}) keep_float32(t.at(name));
       }},
      {"batch of two", [](QuantTab&) {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir = weights_apart(residual_net());
    QuantTab tab = calibrated(ir);
    c.edit(tab);
    Shape in_shape{1, 3, 8, 8};
    if (c.batch > 1) {
      ASSERT_TRUE(ir.expand_batch(c.batch));
      ir.expand_batch_size = c.batch;
      in_shape = {c.batch, 1, 3, 8, 8};
    }
    const std::string before = constants_bytes(ir);
    const Array x = quantize_graph_input(random_array(in_shape, 7, -1, 1), &tab.at("x"), "float32", ir, false);

    const FeatureMap fm = walk(ir, tab, true, x);
    const GraphRun run = build_graph_run(ir, tab, {.log = false});
    EXPECT_EQ(constants_bytes(ir), before);
    ASSERT_EQ(run.inputs, std::vector<std::string>{"x"});
    ASSERT_EQ(run.outputs, (std::vector<std::string>{"y", "k"}));
    const std::vector<Array> out = run_graph(ir, run, {x.copy()}, tab, false);
    ASSERT_EQ(out.size(), 2u);
    for (size_t k = 0; k < out.size(); ++k) EXPECT_TRUE(same_bits(out[k], fm.at(run.outputs[k]))) << run.outputs[k];
    // The values were quantised: a float run differs.
    const FeatureMap ref = walk(ir, {}, false, x);
    EXPECT_FALSE(same_bits(out[0], ref.at("y")));
  }
}

// A Gather over a recorded table that the graph's message holds (a token embedding) and a
// MatMul over a weight of the store: the joined run, which takes the table's fake-quantised
// copy out of its layer's message, gives the layer walk's bits, the graph's constants as before.
TEST(GraphRun, AGatheredTableOfTheMessageSameBitsAsTheLayerWalk) {
  IRGraph ir = weights_apart(ModelBuilder()
                                 .input("ids", std::vector<int64_t>{1, 3}, onnx::TensorProto::INT64)
                                 .init("table", random_array({16, 8}, 61, -1, 1), false)
                                 .init("w", random_array({8, 4}, 62, -1, 1), false)
                                 .node("Gather", {"table", "ids"}, {"g"}, "gather")
                                 .node("MatMul", {"g", "w"}, {"y"}, "matmul")
                                 .output("y", std::vector<int64_t>{1, 3, 4})
                                 .build());
  ASSERT_FALSE(ir.initializer_dat->contains("table"));
  QuantTab tab;
  for (const char* name : {"table", "w", "g", "y"}) {
    tab.insert_or_assign(name, test::make_record(name, {-4.0}, {4.0}));
    set_text(tab.at(name), qkey::dtype, "float16");
  }
  const std::string before = constants_bytes(ir);
  const Array ids = Array::from_vector(std::vector<int64_t>{3, 0, 15}).reshape({1, 3});
  SessionList sessions = build_layer_sessions(ir, tab, {.log = false});
  FeatureMap fm{{"ids", ids}};
  run_layers(ir, sessions, tab, fm, {});
  const GraphRun run = build_graph_run(ir, tab, {.log = false});
  EXPECT_EQ(constants_bytes(ir), before);
  const std::vector<Array> out = run_graph(ir, run, {ids}, tab, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(same_bits(out[0], fm.at("y")));
  // The table's rounding to float16 shows: the float run differs.
  const GraphRun plain = build_graph_run(ir, {}, {.log = false, .fake = false});
  EXPECT_FALSE(same_bits(out[0], run_graph(ir, plain, {ids}, {}, false)[0]));
}

// A Clip's bounds and the step on its output in one pass over each block, and the GELU
// chain's steps node by node, give the layer walk's separate steps bit for bit: activations
// asymmetric and symmetric, weights per channel and per tensor, and float32 records that
// leave the Clip's input or output as it is.
TEST(GraphRun, ClipWithItsStepSameBitsAsSeparateSteps) {
  const auto each = [](QuantTab& t, const std::function<void(const std::string&, QuantRecord&)>& f) {
    for (auto& [name, par] : t)
      if (name != "x") f(name, par);
  };
  const IRGraph plain_ir(clip_gelu_net());
  const std::vector<Case> cases = {
      {"asymmetric, weights per channel", [](QuantTab&) {}},
      {"symmetric, one scale",
       [&](QuantTab& t) {
         each(t, [&](const std::string&, QuantRecord& par) {
           set_text(par, qkey::qtype, qval::sym);
           cal_scale_zp(plain_ir, par);
         });
       }},
      {"weights per tensor",
       [](QuantTab& t) {
         for (const char* name : {"w1", "w2"}) {
           QuantRecord& par = t.at(name);
           const std::vector<double> scales = get_reals(par, qkey::scale);
           set_text(par, qkey::qmethod, qval::layer);
           set_reals(par, qkey::scale, {*std::max_element(scales.begin(), scales.end())});
           set_reals(par, qkey::zero_point, {0.0});
         }
       }},
      {"float32 Clip input", [](QuantTab& t) { keep_float32(t.at("c1")); }},
      {"float32 Clip output", [](QuantTab& t) { keep_float32(t.at("k")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir = weights_apart(clip_gelu_net());
    QuantTab tab = calibrated(ir);
    c.edit(tab);
    const Array x = quantize_graph_input(random_array({1, 3, 8, 8}, 7, -1, 1), &tab.at("x"), "float32", ir, false);
    const FeatureMap fm = walk(ir, tab, true, x);
    const GraphRun run = build_graph_run(ir, tab, {.log = false});
    const std::vector<Array> out = run_graph(ir, run, {x.copy()}, tab, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(same_bits(out[0], fm.at("y")));
    EXPECT_FALSE(same_bits(out[0], walk(ir, {}, false, x).at("y")));
  }
}

// Convolutions whose float32 records leave their outputs as they are, each run with its Clip
// in one kernel and the Clip's step after it, give the layer walk's separate steps bit for
// bit: the few-channel 3x3, the 1x1 and the depthwise convolution, activations asymmetric
// and symmetric, weights per channel and per tensor, at one thread and at several.
TEST(GraphRun, ConvWithItsClipSameBitsAsSeparateSteps) {
  const IRGraph plain_ir(inverted_residual_net());
  const std::vector<Case> cases = {
      {"asymmetric, weights per channel", [](QuantTab&) {}},
      {"symmetric, one scale",
       [&](QuantTab& t) {
         for (auto& [name, par] : t) {
           if (name == "x") continue;
           set_text(par, qkey::qtype, qval::sym);
           cal_scale_zp(plain_ir, par);
         }
       }},
      {"weights per tensor",
       [](QuantTab& t) {
         for (const char* name : {"w1", "w2", "w3", "w4"}) {
           QuantRecord& par = t.at(name);
           const std::vector<double> scales = get_reals(par, qkey::scale);
           set_text(par, qkey::qmethod, qval::layer);
           set_reals(par, qkey::scale, {*std::max_element(scales.begin(), scales.end())});
           set_reals(par, qkey::zero_point, {0.0});
         }
       }},
  };
  for (const Case& c : cases) {
    for (int64_t threads : {int64_t{1}, int64_t{4}}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", c.name, threads));
      IRGraph ir = weights_apart(inverted_residual_net());
      QuantTab tab = calibrated(ir);
      c.edit(tab);
      for (const char* name : {"c1", "c2", "c3"}) keep_float32(tab.at(name));
      const Array x = quantize_graph_input(random_array({1, 3, 8, 8}, 7, -1, 1), &tab.at("x"), "float32", ir, false);
      const BothRuns r = both_runs(ir, tab, x, threads);
      ASSERT_EQ(r.graph.size(), 1u);
      EXPECT_TRUE(same_bits(r.graph[0], r.walk.at("y")));
      EXPECT_FALSE(same_bits(r.graph[0], walk(ir, {}, false, x).at("y")));
    }
  }
}

// A Conv whose float32 output only an Add reads runs with the Add as its sum: the values of
// the two nodes run apart, bit for bit, on each kernel the Conv takes (the Add's output
// rounded to float16, so that a sum taken in another order shows): oneDNN's (plain 3x3, 1x1,
// channel ranges of a 1x1 over few rows), the packed product (dilated over padding, strided,
// in parts of the inner blocks over few pixels), Winograd, depthwise and one pixel.
TEST(GraphRun, ConvWithItsAddSameBitsAsSeparateSteps) {
  struct Geometry {
    const char* name;
    int64_t c, m, hw, k, dilation, stride = 1, group = 1;
  };
  for (const Geometry& g : {Geometry{"3x3", 16, 32, 10, 3, 1}, Geometry{"3x3 dilated 2", 64, 48, 12, 3, 2},
                            Geometry{"3x3 dilated 12, 16 to 256 channels", 16, 256, 14, 3, 12},
                            Geometry{"1x1", 64, 64, 9, 1, 1},
                            Geometry{"1x1, 576 to 96 at 14x14", 576, 96, 14, 1, 1},
                            Geometry{"1x1, 96 to 576 at 7x7", 96, 576, 7, 1, 1},
                            Geometry{"1x1 stride 2", 64, 128, 14, 1, 1, 2},
                            Geometry{"3x3 stride 2, 128 channels to 7x7", 128, 128, 14, 3, 1, 2},
                            Geometry{"3x3, 32 channels at 28x28", 32, 32, 28, 3, 1},
                            Geometry{"depthwise 3x3", 32, 32, 12, 3, 1, 1, 32},
                            Geometry{"1x1 over one pixel", 64, 128, 1, 1, 1}}) {
    const int64_t pad = g.dilation * (g.k / 2), out = (g.hw - 1) / g.stride + 1;
    const std::vector<int64_t> strides{g.stride, g.stride};
    const onnx::ModelProto model =
        ModelBuilder()
            .input("x", std::vector<int64_t>{1, 3, g.hw, g.hw})
            .init("w0", random_array({g.c, 3, 1, 1}, 51, -0.8f, 0.8f), false)
            .init("w1", random_array({g.m, g.c / g.group, g.k, g.k}, 52, -0.3f, 0.3f), false)
            .init("ws", random_array({g.m, g.c, 1, 1}, 53, -0.3f, 0.3f), false)
            .node("Conv", {"x", "w0"}, {"c0"}, "conv0")
            .node("Conv", {"c0", "ws"}, {"s"}, "skip", {attr("strides", strides)})
            .node("Conv", {"c0", "w1"}, {"c1"}, "conv1",
                  {attr("pads", std::vector<int64_t>(4, pad)),
                   attr("dilations", std::vector<int64_t>{g.dilation, g.dilation}), attr("strides", strides),
                   attr("group", g.group)})
            .node("Add", {"c1", "s"}, {"a"}, "add1")
            .output("a", std::vector<int64_t>{1, g.m, out, out})
            .build();
    for (int64_t threads : {int64_t{1}, int64_t{4}, int64_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", g.name, threads));
      IRGraph ir = weights_apart(model);
      QuantTab tab = calibrated(ir, {1, 3, g.hw, g.hw});
      keep_float32(tab.at("c1"));
      set_text(tab.at("a"), qkey::qmode, "replace");
      set_text(tab.at("a"), qkey::qmode_dtype, "float16");
      const Array x =
          quantize_graph_input(random_array({1, 3, g.hw, g.hw}, 7, -1, 1), &tab.at("x"), "float32", ir, false);
      const BothRuns r = both_runs(ir, tab, x, threads);
      ASSERT_EQ(r.graph.size(), 1u);
      EXPECT_TRUE(same_bits(r.graph[0], r.walk.at("a")));
    }
  }
}

// A residual block, Conv -> Add(residual) -> Relu, every value calibrated: the joined run
// (the three nodes in the Conv's kernel) gives the layer walk's values bit for bit, with the
// block's input as the residual or a strided 1x1 Conv of it made between the Conv and the Add,
// on the Winograd kernel (odd edges) and oneDNN's and the packed product's, at 1, 4 and every
// thread.
TEST(GraphRun, ResidualChainSameBitsAsTheLayerWalk) {
  struct Geometry {
    const char* name;
    int64_t c, h, w, stride;
  };
  for (const Geometry& g : {Geometry{"3x3, odd edges, identity", 32, 13, 11, 1},
                            Geometry{"3x3 at 28x28, identity", 64, 28, 28, 1},
                            Geometry{"3x3 stride 2, downsampling", 64, 14, 14, 2},
                            Geometry{"3x3 stride 2, odd edges, downsampling", 16, 15, 9, 2}}) {
    const auto pads = attr("pads", std::vector<int64_t>(4, 1));
    const std::vector<int64_t> strides{g.stride, g.stride};
    const int64_t oh = (g.h - 1) / g.stride + 1, ow = (g.w - 1) / g.stride + 1, m = g.c * g.stride;
    ModelBuilder b;
    b.input("x", std::vector<int64_t>{1, 3, g.h, g.w})
        .init("w0", random_array({g.c, 3, 3, 3}, 71, -0.5f, 0.5f), false)
        .init("w1", random_array({m, g.c, 3, 3}, 72, -0.2f, 0.2f), false)
        .init("b1", random_array({m}, 73, -0.1f, 0.1f), false)
        .init("w2", random_array({m, m, 3, 3}, 74, -0.15f, 0.15f), false)
        .init("b2", random_array({m}, 75, -0.1f, 0.1f), false)
        .node("Conv", {"x", "w0"}, {"c0"}, "conv0", {pads})
        .node("Relu", {"c0"}, {"r0"}, "relu0")
        .node("Conv", {"r0", "w1", "b1"}, {"c1"}, "conv1", {pads, attr("strides", strides)})
        .node("Relu", {"c1"}, {"r1"}, "relu1")
        .node("Conv", {"r1", "w2", "b2"}, {"c2"}, "conv2", {pads});
    std::string residual = "r0";
    if (g.stride > 1) {
      b.init("ws", random_array({m, g.c, 1, 1}, 76, -0.4f, 0.4f), false)
          .node("Conv", {"r0", "ws"}, {"s"}, "skip", {attr("strides", strides)});
      residual = "s";
    }
    const onnx::ModelProto model = b.node("Add", {"c2", residual}, {"a"}, "add1")
                                       .node("Relu", {"a"}, {"k"}, "relu2")
                                       .output("k", std::vector<int64_t>{1, m, oh, ow})
                                       .build();
    IRGraph ir = weights_apart(model);
    const QuantTab tab = calibrated(ir, {1, 3, g.h, g.w});
    const Array x =
        quantize_graph_input(random_array({1, 3, g.h, g.w}, 7, -1, 1), &tab.at("x"), "float32", ir, false);
    for (int64_t threads : {int64_t{1}, int64_t{4}, int64_t{1} << 20}) {
      SCOPED_TRACE(fmt::format("{}, {} threads", g.name, threads));
      const BothRuns r = both_runs(ir, tab, x, threads);
      ASSERT_EQ(r.graph.size(), 1u);
      EXPECT_TRUE(same_bits(r.graph[0], r.walk.at("k")));
      EXPECT_FALSE(same_bits(r.graph[0], walk(ir, {}, false, x).at("k")));  // the steps show
    }
  }
}

// A quantised Div whose denominator is quantised to 0 gives what the chip's division gives,
// saturated, never NaN, on the layer walk and the joined run alike: 0 / 0 is 0 (x / (x + eps)
// at x = 0 as the float model computes it), a negative over 0 the lowest value of the
// quotient's range.
TEST(GraphRun, QuantisedDivisionByADenominatorQuantisedToZeroSaturates) {
  IRGraph ir = weights_apart(eps_division_net());
  const QuantTab tab = calibrated(ir);
  const Array x = quantize_graph_input(random_array({1, 3, 8, 8}, 7, -1, 1), &tab.at("x"), "float32", ir, false);
  const FeatureMap fm = walk(ir, tab, true, x);
  const GraphRun run = build_graph_run(ir, tab, {.log = false});
  const std::vector<Array> out = run_graph(ir, run, {x.copy()}, tab, false);
  ASSERT_EQ(out.size(), 2u);
  const float lowest = fake_tensor(Array::from_vector(std::vector<float>{-INFINITY}), &tab.at("s"))->values<float>()[0];
  ASSERT_TRUE(std::isfinite(lowest));
  const std::span<const float> xs = x.values<float>(), q = out[0].values<float>(), s = out[1].values<float>();
  int64_t zero_denominators = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    EXPECT_TRUE(std::isfinite(q[i]) && std::isfinite(s[i])) << i;
    if (xs[i] > 0) continue;
    ++zero_denominators;
    EXPECT_EQ(q[i], 0.0f) << i;
    if (xs[i] < 0) EXPECT_EQ(s[i], lowest) << i;
  }
  EXPECT_GT(zero_denominators, 0);
  EXPECT_TRUE(same_bits(out[0], fm.at("q")));
  EXPECT_TRUE(same_bits(out[1], fm.at("s")));
}

// A custom node reads its input as the symmetric record re-quantises it for that node, as in
// its layer session: x -> Conv a, Conv b -> Reshape to [1, 8, 1, 64] -> uxMatMul (K 8) y, whose
// second operand the quantiser makes symmetric for it.
TEST(GraphRun, CustomNodeReadsItsSymmetricInput) {
  install_op_extension_hooks();
  const auto shape = Array::from_vector(std::vector<int64_t>{1, 8, 1, 64});
  const onnx::ModelProto model = ModelBuilder()
                                     .input("x", std::vector<int64_t>{1, 3, 8, 8})
                                     .init("wa", random_array({8, 3, 1, 1}, 61, -0.8f, 0.8f), false)
                                     .init("wb", random_array({8, 3, 1, 1}, 62, -0.8f, 0.8f), false)
                                     .init("shape", shape, false)
                                     .node("Conv", {"x", "wa"}, {"a"}, "conva")
                                     .node("Conv", {"x", "wb"}, {"b"}, "convb")
                                     .node("Reshape", {"a", "shape"}, {"ra"}, "reshapea")
                                     .node("Reshape", {"b", "shape"}, {"rb"}, "reshapeb")
                                     .node("uxMatMul", {"ra", "rb"}, {"y"}, "mm")
                                     .output("y", std::vector<int64_t>{1, 64, 1, 64})
                                     .build();
  IRGraph ir = weights_apart(model);
  QuantTab tab = calibrated(ir);
  ASSERT_TRUE(text_is(tab.at("rb"), qkey::qmode, qval::symmetric));
  ASSERT_EQ(get_text(tab.at("rb"), qkey::qmode_op_name), "mm");
  keep_float32(tab.at("y"));  // every change of the inputs shows
  const Array x = quantize_graph_input(random_array({1, 3, 8, 8}, 7, -1, 1), &tab.at("x"), "float32", ir, false);
  const FeatureMap fm = walk(ir, tab, true, x);
  QuantTab asymmetric = tab;
  erase_key(asymmetric.at("rb"), qkey::qmode);
  ASSERT_FALSE(same_bits(fm.at("y"), walk(ir, asymmetric, true, x).at("y")));  // the re-quantisation shows
  const GraphRun run = build_graph_run(ir, tab, {.log = false});
  const std::vector<Array> out = run_graph(ir, run, {x.copy()}, tab, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(same_bits(out[0], fm.at("y")));

  // The symmetric parameters come from the range as the device model holds it, in float32: a
  // range in double whose float32 form gives another scale (2.0121907442808150 / 127 rounds to
  // 0.015844021 in float32, 2.0121908187866211 / 127 to 0.015844023) runs as that form does.
  set_reals(tab.at("rb"), qkey::min, {-1.8749959208071232});
  set_reals(tab.at("rb"), qkey::max, {2.012190744280815});
  QuantTab device = tab;
  set_reals(device.at("rb"), qkey::min, {static_cast<float>(-1.8749959208071232)});
  set_reals(device.at("rb"), qkey::max, {static_cast<float>(2.012190744280815)});
  const FeatureMap engine_walk = walk(ir, tab, true, x), device_walk = walk(ir, device, true, x);
  EXPECT_TRUE(same_bits(engine_walk.at("y"), device_walk.at("y")));
  const std::vector<Array> engine_run = run_graph(ir, build_graph_run(ir, tab, {.log = false}), {x.copy()}, tab, false);
  EXPECT_TRUE(same_bits(engine_run[0], device_walk.at("y")));
  QuantRecord sym = tab.at("rb"), sym_device = device.at("rb");
  set_text(sym, qkey::qtype, qval::sym);
  set_text(sym_device, qkey::qtype, qval::sym);
  cal_scale_zp(ir, sym);
  cal_scale_zp(ir, sym_device);
  EXPECT_NE(get_reals(sym, qkey::scale), get_reals(sym_device, qkey::scale));  // the two forms differ
}

}  // namespace
}  // namespace vexa

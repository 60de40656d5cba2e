// The runtime object on the virtual board, with the tests' fake adb: device models run on
// the host, forced library results, the counts and lengths the bridge checks, and the
// board's reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "../common/annotated_model.h"
#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "../common/runtime_host.h"
#include "../common/stopped_caller.h"
#include "evaluator/session.h"
#include "support/array_math.h"
#include "support/files.h"
#include "support/npy.h"
#include "support/thread_pool.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/vexa_compiler/vexa_compiler.h"

namespace vexa {
namespace {

namespace dm = device_model;
using test::Argv;
using test::LogRecorder;
using test::ModelBuilder;
using test::qz0400;
using test::random_array;
using test::RuntimeHost;
using test_common::error_of;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The type is set explicitly because ONNX readers use it to decide which value field to look at;
// integers added without it would belong to an attribute of undefined type.
onnx::AttributeProto ints_attr(const std::string& name, std::vector<int64_t> v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a.add_ints(x);
  return a;
}

// x [1, 3, s, s] -> Conv 3x3 -> Relu -> Conv 1x1 -> y [1, 2, s, s], and the Relu output.
onnx::ModelProto conv_net(int64_t side = 8) {
  // The weights come from fixed seeds and do not depend on the side, so conv_net(4) and
  // conv_net(8) are the same network at two input sizes. The dynamic shape test needs that.
  // Padding of 1 around the 3x3 kernel keeps the side unchanged through the net.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 3, side, side})
      .init("w1", random_array({4, 3, 3, 3}, 1), false)
      .init("b1", random_array({4}, 2), false)
      .init("w2", random_array({2, 4, 1, 1}, 3), false)
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {ints_attr("pads", {1, 1, 1, 1})})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("Conv", {"r1", "w2"}, {"y"}, "conv2")
      .output("y", std::vector<int64_t>{1, 2, side, side})
      .output("r1", std::vector<int64_t>{1, 4, side, side});
  return b.build();
}

// What a device model should declare about one tensor. The shape is left out because it is looked
// up in the graph by name, and the dtype may differ from the graph's own, as with bfloat16 on a
// float32 graph. Empty mean and std leave the input without normalisation.
struct TensorSpec {
  std::string name;
  std::string dtype = "float32";
  std::vector<double> mean, std;
};

// Finds a graph input or output by name, depending on the flag. An unknown name records a test
// failure and returns an empty shape, so the caller goes on and the test still fails.
Shape input_shape(const onnx::ModelProto& m, const std::string& name, bool output) {
  for (const auto& vi : output ? m.graph().output() : m.graph().input())
    if (vi.name() == name) {
      Shape s;
      for (const auto& d : vi.type().tensor_type().shape().dim()) s.push_back(d.dim_value());
      return s;
    }
  ADD_FAILURE() << "no tensor " << name;
  return {};
}

// A device model carrying `nets` (one per shape set).
std::string device_model(const std::vector<onnx::ModelProto>& nets, const std::vector<TensorSpec>& ins,
                         const std::vector<TensorSpec>& outs, const std::string& chip = "qz0400",
                         const std::string& batch = "1") {
  // These fields are fixed for the tests; the chip and the batch size are parameters because the
  // refusal and batch tests need other values. The batch is text, which lets a test store one that
  // is no number.
  dm::Content c;
  c.target_platform = chip;
  c.batch_size = batch;
  c.target = "QZNPU v2";
  c.request_type = "int8";
  // Describes one tensor from the first network's graph, so with several networks the first one
  // supplies the default shape.
  auto desc = [&](const TensorSpec& t, bool output) {
    dm::TensorDesc d;
    d.name = t.name;
    d.dtype = t.dtype;
    d.shape = input_shape(nets[0], t.name, output);
    // A 4-D input is declared NHWC although its shape is stored in the graph's NCHW order. The
    // runtime then reports the dims reordered: x of [1, 3, 8, 8] appears as 1, 8, 8, 3. Outputs
    // stay NCHW, and inputs of another rank have no layout.
    d.layout = output ? "NCHW" : d.shape.size() == 4 ? "NHWC" : "UNDEFINED";
    // The range is written when there is a choice of shapes, with one entry per network in the
    // order of nets. The networks themselves are stored in that same order below.
    if (nets.size() > 1)
      for (const auto& n : nets) d.shape_range.push_back(input_shape(n, t.name, output));
    d.mean = t.mean;
    d.std = t.std;
    return d;
  };
  for (const TensorSpec& t : ins) c.inputs.push_back(desc(t, false));
  for (const TensorSpec& t : outs) c.outputs.push_back(desc(t, true));
  for (const auto& n : nets) c.networks.push_back(n.SerializeAsString());
  return dm::write(c);
}

// Runs the graph straight through the host evaluator, with no device model or bridge between. Its
// results are the reference that the virtual board's outputs are compared with.
std::vector<Array> evaluate(const onnx::ModelProto& m, const Array& x, const std::string& name = "x") {
  session::Feed feed;
  feed.insert_or_assign(name, x);
  return session::Evaluator(m).run(feed);
}

// A runtime with the model built and the log captured.
struct Opened {
  // If build_graph throws, the runtime member is already complete, so it is destroyed as the
  // exception leaves the constructor, and no half-opened object remains.
  explicit Opened(const std::string& model, VEXARuntimeOptions o = qz0400()) : rt(o) { rt.build_graph(model); }
  VEXARuntime rt;
};

// The three calls have to come in this order: a run needs its inputs set, and fetching needs a
// finished run. The last vector is the pass-through switch, 0 here, so that the board converts and
// normalises the input itself.
std::vector<Array> infer(VEXARuntime& rt, const Array& x, const std::string& layout) {
  rt.set_inputs(std::vector<Array>{x}, std::vector<std::string>{layout}, std::vector<int64_t>{0});
  rt.run();
  return rt.get_outputs().outputs;
}

// ---- running models ----------------------------------------------------------------------

TEST(VirtualBoard, FloatBuildGivesTheEvaluatorsOutputsBitForBit) {
  RuntimeHost host;
  TempDir dir;
  onnx::ModelProto m = conv_net();
  // The platform travels in the ONNX file's own metadata; the config below sets a target and a
  // request type but no platform.
  auto* meta = m.add_metadata_props();
  meta->set_key("target_platform");
  meta->set_value("qz0400");
  write_file_atomic(dir.file("check.onnx"), m.SerializeAsString());
  VEXAConfig config;
  config.target = "QZNPU v2";
  config.request_type = "float16";
  config.model_type = "full";
  ::testing::internal::CaptureStderr();
  // Mean 0 and std 1 make the normalisation an identity, so the same x can go to the runtime and
  // to the evaluator without preprocessing it on one side.
  const int32_t built =
      VEXACompiler::build(dir.file("check.onnx"), config,
                          VEXANormalize(List{List{0.0, 0.0, 0.0}}, List{List{1.0, 1.0, 1.0}}), dir.file("check.vexa"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(built, 0);
  const std::string bytes = read_file(dir.file("check.vexa"));
  // The reference is taken from the network inside the built file and not from m, because a
  // float16 build may store a graph that differs from the one it was given. A bit-for-bit
  // comparison makes sense against the graph the board really runs.
  const fbs::Model& root = dm::model_root(bytes, dm::read_header(bytes));
  onnx::ModelProto carried;
  ASSERT_TRUE(carried.ParseFromArray(root.networks()->Get(0)->onnx_model()->data(),
                                     static_cast<int>(root.networks()->Get(0)->onnx_model()->size())));

  Opened o(bytes);
  const VEXATensorAttr in = o.rt.get_tensor_attr(0);
  EXPECT_EQ(attr_name(in), "x");
  EXPECT_EQ(in.fmt, VEXA_TENSOR_NHWC);
  EXPECT_EQ(std::vector<uint32_t>(in.dims, in.dims + in.n_dims), (std::vector<uint32_t>{1, 8, 8, 3}));
  // Output 1 is the Relu's r1. Unlike the input, it is reported in the graph's own channel order,
  // 1, 4, 8, 8.
  EXPECT_EQ(o.rt.get_output_shape(1), (std::vector<int64_t>{1, 4, 8, 8}));

  const Array x = random_array({1, 3, 8, 8}, 7);
  const std::vector<Array> want = evaluate(carried, x);
  // As the engine sends it (channels last, for the board's "nhwc" input), and in the model's own order.
  for (const auto& [name, sent, layout] : std::vector<std::tuple<std::string, Array, std::string>>{
           {"nhwc", transpose(x, {0, 2, 3, 1}), "nhwc"}, {"undefined", x, "undefined"}, {"nchw", x, "nchw"}}) {
    SCOPED_TRACE(name);
    const std::vector<Array> got = infer(o.rt, sent, layout);
    ASSERT_EQ(got.size(), want.size());
    // The same reference serves all three layouts: if the layout name were ignored, the transposed
    // array and the two untransposed ones could not all give these values.
    for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(got[k].equals(want[k])) << "output " << k;
  }
}

// A model built for a batch takes and gives batches, each sample run as the graph's one;
// bfloat16 and tfloat32 tensors, which have no type code, come and go in float32; a
// passed-through input is taken in the graph input's type alone.
TEST(VirtualBoard, BatchesFloatTypesWithoutCodesAndPassedThroughInputs) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  // Each graph has batch 1 while the model declares 3, so the leading dimension seen by the caller
  // is 3 for inputs and outputs alike.
  Opened o(device_model({m}, {{"x", "bfloat16"}}, {{"y", "tfloat32"}, {"r1"}}, "qz0400", "3"));
  const VEXATensorAttr in = o.rt.get_tensor_attr(0);
  EXPECT_EQ(in.type, VEXA_TENSOR_FLOAT32);
  EXPECT_EQ(std::vector<uint32_t>(in.dims, in.dims + in.n_dims), (std::vector<uint32_t>{3, 4, 4, 3}));
  EXPECT_EQ(o.rt.get_tensor_attr(0, true).type, VEXA_TENSOR_FLOAT32);
  EXPECT_EQ(o.rt.get_output_shape(0), (std::vector<int64_t>{3, 2, 4, 4}));

  const Array x = random_array({3, 3, 4, 4}, 21);
  // The reference is put together sample by sample: slice sample b out of x, evaluate the graph on
  // it, and join the results on axis 0. Sample 0 starts the result, since there is nothing to join
  // it to yet.
  std::vector<Array> want(2);
  for (int64_t b = 0; b < 3; ++b) {
    const std::vector<Array> got = evaluate(m, slice(x, {b}, {b + 1}, {0}));
    for (size_t k = 0; k < 2; ++k) want[k] = b == 0 ? got[k] : concat({want[k], got[k]}, 0);
  }
  // Both settings must agree here because x is already float32 and the model has no mean or std,
  // so there is nothing for normalisation to change.
  for (const int64_t pass : {0, 1}) {
    SCOPED_TRACE(pass);
    o.rt.set_inputs(std::vector<Array>{x}, std::vector<std::string>{"nchw"}, std::vector<int64_t>{pass});
    o.rt.run();
    const std::vector<Array> got = o.rt.get_outputs().outputs;
    ASSERT_EQ(got.size(), 2u);
    for (size_t k = 0; k < 2; ++k) EXPECT_TRUE(got[k].equals(want[k])) << "output " << k;
  }
  // Without pass-through the board may convert an input's type; with it the bytes are taken as
  // they are, so int8 data for a float32 input has to be refused.
  EXPECT_EQ(error_of<VEXARuntimeError>([&] {
              o.rt.set_inputs(std::vector<Array>{x.astype(DType::int8)}, std::vector<std::string>{"nchw"},
                              std::vector<int64_t>{1});
            }),
            "Set inputs failed. error code: VEXA_ERR_INPUT_INVALID: input 0 ('x') is passed through: it takes the "
            "normalised values in float32, the type of the model's input, not int8");
  // The batch size is parsed when the model is loaded. Zero is a number but no usable batch, and
  // "four" is no number; both make the whole model invalid, with the text quoted in the error.
  for (const char* batch : {"0", "four"}) {
    SCOPED_TRACE(batch);
    VEXARuntime rt(qz0400());
    EXPECT_EQ(error_of<VEXARuntimeError>([&] { rt.build_graph(device_model({m}, {{"x"}}, {{"y"}}, "qz0400", batch)); }),
              fmt::format("VEXA init failed. error code: VEXA_ERR_MODEL_INVALID: the device model declares the batch "
                          "size '{}'",
                          batch));
  }
}

// The board's library holds its own thread pool, and convolution kernels are chosen by the
// thread count (this 32-channel 3x3 layer runs as Winograd on one thread only): each run
// takes the caller's cap, so that it gives the caller's own evaluator results bit for bit.
TEST(VirtualBoard, RunsAtTheCallersThreadCap) {
  RuntimeHost host;
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 32, 16, 16})
      .init("w", random_array({16, 32, 3, 3}, 21), false)
      .init("b", random_array({16}, 22), false)
      .node("Conv", {"x", "w", "b"}, {"y"}, "conv", {ints_attr("pads", {1, 1, 1, 1})})
      .output("y", std::vector<int64_t>{1, 16, 16, 16});
  const onnx::ModelProto m = b.build();
  Opened o(device_model({m}, {{"x"}}, {{"y"}}));
  const Array x = random_array({1, 32, 16, 16}, 23);
  // The thread cap applies to the whole process. A destructor puts it back even when the evaluator
  // or the runtime throws in the loop, so later tests do not inherit a cap of one thread.
  struct Restore {
    ~Restore() { parallel_set_threads(1 << 20); }
  } restore;
  // The loop starts with a single thread, the one setting that selects the Winograd kernel. The
  // trace prints what parallel_threads() reports, which need not be the number asked for.
  for (const int64_t threads : {1, 2, 1 << 20}) {
    parallel_set_threads(threads);
    SCOPED_TRACE(parallel_threads());
    // The reference is computed inside the loop, under the same cap as the run. Taken once
    // outside, it could come from the other kernel and differ in its last bits.
    const std::vector<Array> want = evaluate(m, x);
    EXPECT_TRUE(infer(o.rt, x, "nchw")[0].equals(want[0]));
  }
}

TEST(VirtualBoard, InputsAreNormalisedWithTheModelsMeanAndStd) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  const std::vector<double> mean = {10, 20, 30}, std = {2, 4, 8};
  Opened o(device_model({m}, {{"x", "float32", mean, std}}, {{"y"}, {"r1"}}));
  Array raw(DType::uint8, {1, 3, 4, 4});
  uint8_t v = 0;
  // The counter is 8 bits wide and wraps: the values are 7, 14 and so on up to 252 for the 36th
  // element, and the 37th is 3. The 48 elements thus cover low and high bytes without a table.
  for (uint8_t& e : raw.mutable_values<uint8_t>()) e = v += 7;
  // The evaluator gets an input normalised on the host, while the runtime gets the raw bytes and
  // has to apply the model's mean and std on its own.
  const std::vector<Array> want = evaluate(m, preprocess_input(raw, "nchw", mean, std, "float32"));
  const std::vector<Array> got = infer(o.rt, raw, "nchw");
  EXPECT_TRUE(got[0].equals(want[0]));
}

// y = Mul(x, w [0.34, -0.52, 0.27, 1]) [1, 4] with int8 records on x (scale 0.05), w (0.1)
// and y (0.07, zero point 3), then the nodes `tail` adds.
const std::vector<float> kMulWeight = {0.34f, -0.52f, 0.27f, 1.0f};
// With a tail, the caller has to declare the graph's outputs, because y is then an inner tensor
// and is not made an output here. The tail runs before the graph is built, and the records are
// added to the finished model.
onnx::ModelProto annotated_mul(const std::function<void(ModelBuilder&)>& tail = {}) {
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 4})
      .init("w", Array::from_vector(kMulWeight, {1, 4}), false)
      .node("Mul", {"x", "w"}, {"y"}, "mul");
  if (tail)
    tail(b);
  else
    b.output("y", std::vector<int64_t>{1, 4});
  onnx::ModelProto m = b.build();
  test::annotate(m,
                 {.tensor = "x", .dtype = "int8", .scale = {0.05f}, .zero_point = {0}, .min = {-6.4f}, .max = {6.35f}});
  // The range of each record follows from its scale and zero point: codes -128 and 127 at scale
  // 0.1 give -12.8 and 12.7. For y, the zero point shifts it to (-128 - 3) * 0.07 = -9.17 and (127
  // - 3) * 0.07 = 8.68, written rounded.
  test::annotate(m,
                 {.tensor = "w", .dtype = "int8", .scale = {0.1f}, .zero_point = {0}, .min = {-12.8f}, .max = {12.7f}});
  test::annotate(m,
                 {.tensor = "y", .dtype = "int8", .scale = {0.07f}, .zero_point = {3}, .min = {-9.2f}, .max = {8.7f}});
  return m;
}

// The board quantises the input, the weight and the output with their records.
TEST(VirtualBoard, QuantisedModelRunsWithItsAnnotations) {
  RuntimeHost host;
  const std::vector<float>& w = kMulWeight;
  Opened o(device_model({annotated_mul()}, {{"x"}}, {{"y"}}));
  // The last value lies outside the record's range on purpose: 7.0 / 0.05 is 140, which is clamped
  // to code 127 and read back as 6.35.
  const Array x = Array::from_vector(std::vector<float>{0.123f, -0.26f, 1.01f, 7.0f}, {1, 4});
  // Quantises a value and turns it back to float, rounding halves to even and clamping the code
  // after the zero point is added. For the last element, 6.35 times the weight 1.0 gives 6.35 /
  // 0.07 = 90.7, so 91 + 3 = 94, and (94 - 3) * 0.07 = 6.37.
  auto fq = [](float v, float s, float z) { return (std::clamp(std::nearbyint(v / s) + z, -128.0f, 127.0f) - z) * s; };
  std::vector<float> want;
  for (size_t i = 0; i < 4; ++i) want.push_back(fq(fq(x.values<float>()[i], 0.05f, 0) * fq(w[i], 0.1f, 0), 0.07f, 3));
  const std::vector<Array> got = infer(o.rt, x, "undefined");
  // The comparison is exact, so the reference has to take the same steps in float as the board
  // does: quantise both operands, multiply, then quantise the product.
  EXPECT_EQ(got[0].to_vector<float>(), want);
}

// y = Add(x, c) [1, 4] with float16 records. The writer marks a float32 input "float16": the
// float16 layer that reads it takes its data converted to float16 once, as the host simulator
// takes it; a uxDtypeCast that reads it takes its data in float32, as the engine's table says.
// An input whose float16 record is its own (its border conversion taken out) says so, and its
// data is converted to float16. Each also when it is passed through.
TEST(VirtualBoard, AFloat16InputIsConvertedWhereItsRecordSaysSo) {
  RuntimeHost host;
  // 131 * 2^-7 - 2^-12 rounds to float16 at 131 * 2^-7: half way between two int8 codes of
  // the scale 2^-6, where the float32 value is not.
  const Array x = Array::from_vector(std::vector<float>{131 * 0x1p-7f - 0x1p-12f, 0.1f, -2.7f, 3.3f}, {1, 4});
  const Array c = Array::from_vector(std::vector<float>{-1.0f, 0.2f, 1.3f, -0.7f}, {1, 4});
  // Rounds to float16 and returns to float32, so that values keep the float16 precision but can be
  // added and compared as float32 arrays.
  const auto half = [](const Array& a) { return a.astype(DType::float16).astype(DType::float32); };
  // The int8 round trip at scale 2^-6. For the first value of x, the float32 number is 65.484
  // steps and gives code 65; after rounding to float16 it is 65.5 steps, which rounds to the even
  // code 66. One code of difference shows which type the cast read.
  const auto codes = [](const Array& a) {
    std::vector<float> v = a.to_vector<float>();
    for (float& e : v) e = std::clamp(std::nearbyint(e / 0x1p-6f), -128.0f, 127.0f) * 0x1p-6f;
    return Array::from_vector(v, a.shape());
  };
  // In the first form the Add reads x directly, in the second a uxDtypeCast stands between them,
  // and in the third x's own record asks for float16 data. They share one graph apart from that,
  // so differences in the result come from how x is taken.
  enum Form { kMarked, kMarkedCast, kFed };
  for (const Form form : {kMarked, kMarkedCast, kFed}) {
    SCOPED_TRACE(form == kMarked ? "the writer's mark" : form == kFed ? "fed in float16" : "read by a uxDtypeCast");
    ModelBuilder b;
    b.input("x", std::vector<int64_t>{1, 4}).init("c", c, false);
    if (form == kMarkedCast)
      b.node("uxDtypeCast", {"x"}, {"q"}, "cast",
             {test::attr("i_dtype", std::string("float32")), test::attr("o_dtype", std::string("int8"))});
    b.node("Add", {form == kMarkedCast ? "q" : "x", "c"}, {"y"}, "add");
    b.output("y", std::vector<int64_t>{1, 4});
    onnx::ModelProto m = b.build();
    // x is annotated first, and the feed_dtype entry added further down depends on that order.
    for (const char* t : {"x", "c", "y"}) test::annotate(m, {.tensor = t, .dtype = "float16", .qmethod = ""});
    if (form == kMarkedCast)
      test::annotate(m, {.tensor = "q",
                         .dtype = "int8",
                         .scale = {0x1p-6f},
                         .zero_point = {0},
                         .min = {-2.0f},
                         .max = {127 * 0x1p-6f}});
    if (form == kFed) {
      // Entry 0 is x's record because x came first in the annotation loop. Reordering that list
      // would attach feed_dtype to another tensor, and this form would no longer exercise the
      // input.
      auto* e = m.mutable_graph()->mutable_quantization_annotation(0)->add_quant_parameter_tensor_names();
      e->set_key("feed_dtype");
      e->set_value("float16");
    }
    Opened o(device_model({m}, {{"x", "float16"}}, {{"y", "float16"}}));
    // In the cast form x is quantised from its float32 values; otherwise it is rounded to float16
    // first. The constant and the sum are rounded to float16 in all three forms.
    const Array want = half(add(form == kMarkedCast ? codes(x) : half(x), half(c)));
    EXPECT_TRUE(infer(o.rt, x, "undefined")[0].equals(want));
    o.rt.set_inputs(std::vector<Array>{x}, std::vector<std::string>{"undefined"}, std::vector<int64_t>{1});
    o.rt.run();
    EXPECT_TRUE(o.rt.get_outputs().outputs[0].equals(want)) << "passed through";
  }
  // These two checks guard the test data. If rounding x to float16 made no difference to the sum
  // or to the codes, the comparisons above would pass whether or not the conversion took place.
  EXPECT_FALSE(half(add(half(x), half(c))).equals(half(add(x, half(c)))));  // the conversion shows
  EXPECT_FALSE(codes(half(x)).equals(codes(x)));                            // and would show before the cast
}
// The mean-variance norms over two axes (their general path) of lanes of a large mean and a
// small spread: the board keeps the variance's digits, which E[x^2] - E[x]^2 in float32 rounds
// away. (A float16 layer computes on the host in float32.)
TEST(VirtualBoard, MeanVarianceNormsKeepTheVarianceAtALargeMean) {
  RuntimeHost host;
  // The offsets add up to 0, so the first lane has a mean of 1000 and a variance of 1.75 / 8 =
  // 0.21875. Squares near 1000000 have a float32 spacing of 0.0625, too coarse to keep that
  // variance in a difference of squares.
  const std::vector<float> spread = {-0.5f, -0.25f, 0, 0.25f, 0.5f, 0.75f, -0.75f, 0};
  std::vector<float> v;
  for (float d : spread) v.push_back(1000 + d);
  for (float d : spread) v.push_back(2 * d - 1000);
  std::vector<double> want;
  // The reference is worked out in double and in two passes: first the mean of the lane's eight
  // values, then the squared distances from it. The epsilon is added to the variance under the
  // root, as the operators' eps attribute asks.
  for (size_t lane = 0; lane < 2; ++lane) {
    double m = 0, var = 0;
    for (size_t i = 0; i < 8; ++i) m += v[lane * 8 + i] / 8.0;
    for (size_t i = 0; i < 8; ++i) var += (v[lane * 8 + i] - m) * (v[lane * 8 + i] - m) / 8.0;
    for (size_t i = 0; i < 8; ++i) want.push_back((v[lane * 8 + i] - m) / std::sqrt(var + 1e-5));
  }
  // Both operators are held to the same reference; uxNorm covers several norms and needs its mode
  // named to compute this one.
  for (const char* op : {"uxMeanVarianceNormalization", "uxNorm"}) {
    SCOPED_TRACE(op);
    std::vector<onnx::AttributeProto> attrs = {ints_attr("axes", {1, 2}), test::attr("eps", 1e-5)};
    if (std::string(op) == "uxNorm") attrs.push_back(test::attr("mode", std::string("mean_var")));
    ModelBuilder b;
    // Axes 1 and 2 of [2, 4, 2] make one lane of eight values for each index on axis 0, which
    // matches the two groups of eight pushed into v.
    b.input("x", std::vector<int64_t>{2, 4, 2}).node(op, {"x"}, {"y"}, "norm", attrs);
    b.output("y", std::vector<int64_t>{2, 4, 2});
    Opened o(device_model({b.build()}, {{"x"}}, {{"y"}}));
    const std::vector<float> got = infer(o.rt, Array::from_vector(v, {2, 4, 2}), "undefined")[0].to_vector<float>();
    ASSERT_EQ(got.size(), want.size());
    // A tolerance is used instead of equality because the reference is computed in double and the
    // board's result comes back in float32.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
  }
}

TEST(VirtualBoard, EvalPerfSendsOnesOfEachInputsOwnTypeInt8AsUint8) {
  RuntimeHost host;
  ModelBuilder b;
  // One 4-D int8 input and one 2-D float input, so that both the type and the layout of the
  // generated data differ between the two.
  b.input("a", std::vector<int64_t>{1, 2, 3, 3}, onnx::TensorProto::INT8)
      .input("f", std::vector<int64_t>{2, 5})
      .node("Cast", {"a"}, {"ya"}, "cast", {test::attr("to", int64_t{onnx::TensorProto::FLOAT})})
      .node("Relu", {"f"}, {"yf"}, "relu")
      .output("ya", std::vector<int64_t>{1, 2, 3, 3})
      .output("yf", std::vector<int64_t>{2, 5});
  Opened o(device_model({b.build()}, {{"a", "int8"}, {"f"}}, {{"ya"}, {"yf"}}));
  host.clear_calls();
  // With eval_perf and no arrays, the runtime makes the inputs itself from the tensor attributes,
  // so callers can time a model without data for it.
  o.rt.set_inputs(std::nullopt, std::nullopt, std::nullopt, /*eval_perf=*/true);
  const std::vector<Argv> calls = host.board_calls();
  ASSERT_FALSE(calls.empty());
  // Input 0 is sent with type 3, uint8, although the model declares int8, and its 1 * 2 * 3 * 3
  // values take 18 bytes. Input 1 has 2 * 5 floats, or 40 bytes, and format 3, undefined, because
  // it is not 4-D.
  EXPECT_EQ(calls.back(), (Argv{"vexa_inputs_set", "index=0 type=3 fmt=1 size=18 pass_through=0",
                                "index=1 type=0 fmt=3 size=40 pass_through=0"}));
  o.rt.run();
  const std::vector<Array> out = o.rt.get_outputs().outputs;
  // Each input value is 1, and Cast and Relu leave 1 unchanged, so the outputs show that the ones
  // really arrived, including those sent as uint8.
  EXPECT_EQ(out[0].to_vector<float>(), std::vector<float>(18, 1.0f));
  EXPECT_EQ(out[1].to_vector<float>(), std::vector<float>(10, 1.0f));
}

TEST(VirtualBoard, DynamicShapesAreSetBeforeTheInputs) {
  RuntimeHost host;
  const onnx::ModelProto small = conv_net(4), large = conv_net(8);
  Opened o(device_model({small, large}, {{"x"}}, {{"y"}, {"r1"}}));
  // Until a shape is chosen the first network's applies, so output 0 still has the side 4 of the
  // small net.
  EXPECT_EQ(o.rt.get_output_shape(0), (std::vector<int64_t>{1, 2, 4, 4}));
  const Array x = random_array({1, 3, 8, 8}, 5);
  host.clear_calls();
  o.rt.set_inputs(std::vector<Array>{transpose(x, {0, 2, 3, 1})}, std::vector<std::string>{"nhwc"},
                  std::vector<int64_t>{0}, false, /*is_dynamic=*/true);
  std::vector<Argv> sets;
  // Queries are left out because the order that matters here is that of the calls that change the
  // context.
  for (const Argv& c : host.board_calls())
    if (c[0] != "vexa_query") sets.push_back(c);
  ASSERT_EQ(sets.size(), 2u);
  // The shape has to reach the library before the data, since it selects the network the data is
  // checked against. The dims are those of the array as sent, in NHWC order.
  EXPECT_EQ(sets[0], (Argv{"vexa_set_input_shapes", "index=0 dims=1x8x8x3 fmt=1"}));
  EXPECT_EQ(sets[1].at(0), "vexa_inputs_set");
  o.rt.run();
  const std::vector<Array> got = o.rt.get_outputs().outputs;
  // The reference takes x in the graph's NCHW order, while the runtime was given the transposed
  // copy; equal results show that the large network was chosen and the layout undone.
  EXPECT_TRUE(got[0].equals(evaluate(large, x)[0]));

  // A layout the input does not take is refused before anything is sent.
  host.clear_calls();
  EXPECT_EQ(error_of<VEXARuntimeError>([&] {
              o.rt.set_inputs(std::vector<Array>{x}, std::vector<std::string>{"nchw"}, std::vector<int64_t>{0}, false,
                              true);
            }),
            "set input shape failed. input data format = nchw, required = nhwc");
  // The mismatch is found on the host, from the attributes the library reported, so queries are
  // the one kind of call the log may hold.
  for (const std::string& e : host.board_entries()) EXPECT_EQ(e, "vexa_query");
  // A shape no set takes.
  EXPECT_THAT(error_of<VEXARuntimeError>([&] {
                // The layout is right this time, but no network has the side 5, so it is the
                // library that refuses the shape.
                o.rt.set_inputs(std::vector<Array>{Array(DType::float32, {1, 5, 5, 3})},
                                std::vector<std::string>{"nhwc"}, std::vector<int64_t>{0}, false, true);
              }),
              HasSubstr("Set input shape failed. error code: VEXA_ERR_INPUT_INVALID"));
}

TEST(VirtualBoard, RefusedInputsAndModels) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  const std::string model = device_model({m}, {{"x"}}, {{"y"}, {"r1"}});
  Opened o(model);
  const Array x = random_array({1, 3, 4, 4}, 9);
  // Collects the error text of one set_inputs call, so that each refusal below can be compared on
  // a single line.
  auto set = [&](const Array& a, const std::string& layout) {
    return error_of<VEXARuntimeError>(
        [&] { o.rt.set_inputs(std::vector<Array>{a}, std::vector<std::string>{layout}, std::vector<int64_t>{0}); });
  };
  EXPECT_EQ(set(x.astype(DType::float64), "nchw"), "The runtime takes no input of element type 'float64'");
  // Layout names are matched with their case: the lower-case form is accepted elsewhere, the
  // upper-case one is unknown.
  EXPECT_THAT(set(x, "NHWC"), HasSubstr("Unknown input data format 'NHWC'"));
  // The board's reason follows the code.
  EXPECT_EQ(set(random_array({1, 3, 4, 5}, 1), "nchw"),
            "Set inputs failed. error code: VEXA_ERR_INPUT_INVALID: input 0 ('x') holds 240 bytes; its shape "
            "(1, 3, 4, 4) of float32 takes 192");
  // A refused set leaves the input unset, so the run has nothing to work on. This check depends on
  // every earlier set_inputs call on this runtime having failed.
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { o.rt.run(); }),
            "vexa run failed. error code: VEXA_ERR_INPUT_INVALID: input 0 has not been set");
  EXPECT_THAT(error_of<VEXARuntimeError>(
                  [&] { o.rt.set_inputs(std::vector<Array>{}, std::vector<std::string>{}, std::vector<int64_t>{}); }),
              HasSubstr("0 inputs for the model's 1 inputs"));

  // setup runs before the runtime is constructed, because construction already asks the board for
  // its chip. The code field holds the text that follows the common start of the init error.
  struct Refused {
    const char* name;
    std::function<void()> setup;
    std::string model;
    DeviceId device;
    std::string code;
  };
  // A byte of its network's graph and weights flipped: the digest tells.
  std::string damaged = model;
  {
    const fbs::Network& n = *dm::model_root(damaged, dm::read_header(damaged)).networks()->Get(0);
    // The position in the string is the distance from its start to the network's bytes, which lie
    // inside that same string. One bit in the middle is flipped and no length changes, so neither
    // the header nor the file size gives the damage away.
    damaged[static_cast<size_t>(reinterpret_cast<const char*>(n.onnx_model()->data()) - damaged.data()) +
            n.onnx_model()->size() / 2] ^= 0x01;
  }
  // A dimension of its output's description changed: the model's digest tells.
  std::string reshaped = model;
  {
    const fbs::Model& m = dm::model_root(reshaped, dm::read_header(reshaped));
    // FlatBuffers stores numbers low byte first, so this flips the lowest bit of the second
    // dimension and turns the 2 channels of y into 3. The description stays well formed and
    // plausible, which leaves the digest to notice it.
    reshaped[static_cast<size_t>(reinterpret_cast<const char*>(m.outputs()->Get(0)->shape()->dims()->data() + 1) -
                                 reshaped.data())] ^= 0x01;
  }
  // A model of another chip: the error says whose chip is which, and what sets the virtual
  // board's.
  const std::vector<Refused> refused = {
      {"another board", [] {}, model, "other-board",
       "VEXA_ERR_DEVICE_UNMATCH: no board 'other-board': the virtual board is 'vexa-virtual-board'"},
      {"another chip",
       [&host] {
         ::setenv("VEXA_VIRTUAL_BOARD_CHIP", "qz0300", 1);
         // The chip is set in two places: the environment variable tells the virtual board, and
         // the adb answer tells the host. Changing one alone would leave the two with different
         // ideas of the board.
         host.adb_answer_first("shell cat /proc/device-tree/compatible", 0, "vexa,qz0300-virtual-board\n");
       },
       model, std::nullopt,
       "VEXA_ERR_TARGET_PLATFORM_UNMATCH: the model is built for 'qz0400', the board is a qz0300 "
       "(VEXA_VIRTUAL_BOARD_CHIP sets the chip of the virtual board)"},
      {"foreign bytes", [] {}, std::string("VEXA\0\0\0\0garbage", 15), std::nullopt,
       "VEXA_ERR_MODEL_INVALID: the data is no device model"},
      {"no device model", [] {}, "PK\3\4 a zip file", std::nullopt,
       "VEXA_ERR_MODEL_INVALID: the data is no device model"},
      {"truncated model", [] {}, model.substr(0, model.size() / 2), std::nullopt,
       fmt::format("VEXA_ERR_MODEL_INVALID: the device model's header gives its description block {} bytes, the "
                   "file holds {} after its header",
                   model.size() - 64, model.size() / 2 - 64)},
      {"damaged network", [] {}, damaged, std::nullopt,
       "VEXA_ERR_MODEL_INVALID: a network of the device model is damaged: what it holds does not match its digest"},
      {"reshaped output", [] {}, reshaped, std::nullopt,
       "VEXA_ERR_MODEL_INVALID: the device model's description of its outputs does not match its digest"},
  };
  // In the truncated row, both lengths leave out the 64 bytes of the header, which the cut file
  // still has in full. The foreign bytes are built with an explicit length of 15 because their
  // text contains zero bytes, at which a plain literal would end.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    r.setup();
    VEXARuntime rt(qz0400(r.device));
    EXPECT_EQ(error_of<VEXARuntimeError>([&] { rt.build_graph(r.model); }), "VEXA init failed. error code: " + r.code);
    EXPECT_FALSE(rt.get_graph_is_built());
    ::unsetenv("VEXA_VIRTUAL_BOARD_CHIP");
    // Puts the usual chip back after each row, so that the one that changed it does not make the
    // following rows fail for the wrong reason.
    host.adb_answer_first("shell cat /proc/device-tree/compatible", 0, "vexa,qz0400-evb\n");
  }
}

TEST(VirtualBoard, QueriesSingleOutputsRunPerfAndClocks) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  VEXARuntimeOptions opts = qz0400();
  Opened o(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}), opts);
  EXPECT_EQ(o.rt.get_in_out_num(), (std::pair<uint32_t, uint32_t>{1, 2}));
  EXPECT_EQ(o.rt.get_output_num(), 2);
  // Output 1 has 4 channels of 4 * 4 = 16 values of 4 bytes each, 256 bytes in all. There are two
  // outputs, so index 2 below is the first that does not exist.
  EXPECT_EQ(o.rt.get_output_size(1), 4 * 16 * 4);
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { o.rt.get_output_size(2); }),
              HasSubstr("VEXA get output size failed, error code: VEXA_ERR_PARAM_INVALID"));
  const Array x = random_array({1, 3, 4, 4}, 17);
  const std::vector<Array> want = evaluate(m, x);
  infer(o.rt, x, "nchw");
  // One output fetched alone, converted to the template's element type.
  const Array r1 = o.rt.get_output(1, Array(DType::float64, {1, 4, 4, 4}));
  EXPECT_EQ(r1.dtype(), DType::float64);
  EXPECT_TRUE(r1.astype(DType::float32).equals(want[1]));
  // The fetch follows the template's size as well as its type: a template without elements gives
  // an array without elements, not an error.
  EXPECT_EQ(o.rt.get_output(0, Array(DType::float32, {0})).size(), 0);

  ::testing::internal::CaptureStderr();
  const std::string duration = o.rt.get_run_perf();
  ::testing::internal::GetCapturedStderr();
  // The duration comes back as text, so it is parsed before it can be compared; a run that took
  // place has to show more than zero.
  EXPECT_GT(std::stoll(duration), 0);
  o.rt.perf_debug = true;  // the context collects no table: an empty text
  EXPECT_EQ(o.rt.get_run_perf(), "");

  const HardwareFreq freq = o.rt.get_hardware_freq();
  std::vector<std::string> keys;
  for (const auto& [k, v] : freq) keys.push_back(k);
  // The clocks are listed in a fixed order, which is not alphabetical: a container sorted by name
  // would put ddr ahead of npu.
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "npu", "ddr"}));
  o.rt.set_hardware_freq();
}

TEST(VirtualBoard, CreationResultsAndCoreMask) {
  RuntimeHost host;
  const std::string model = device_model({conv_net(4)}, {{"x"}}, {{"y"}, {"r1"}});
  {
    VEXARuntime rt(qz0400());
    // A forced result stays in place until it is replaced or lifted. -3 is answered with advice on
    // starting the server, whereas -50 in the next step has no name and appears as its number.
    RuntimeHost::force("vexa_init2:ret=-3");
    EXPECT_THAT(error_of([&] { rt.build_graph(model); }),
                StartsWith("The vexa_server on the concected device is abnormal, please start the vexa_server on the "
                           "device according to:\n               "));
    RuntimeHost::force("vexa_init2:ret=-50");
    // The same runtime is used again after the first failure, so a failed creation must leave it
    // fit for another attempt.
    EXPECT_EQ(error_of<VEXARuntimeError>([&] { rt.build_graph(model); }), "VEXA init failed. error code: -50");
    EXPECT_FALSE(rt.get_graph_is_built());
    RuntimeHost::unforce();
  }
  VEXARuntimeOptions opts = qz0400();
  // The mask has one bit per core: 3 selects the first two.
  opts.core_mask = 3;
  {
    VEXARuntime rt(opts);
    host.clear_calls();
    EXPECT_EQ(rt.build_graph(model), 0);
    // The mask can be applied once the context exists, so the call comes after the model has been
    // loaded and is the last one build_graph makes here.
    EXPECT_EQ(host.board_entries().back(), "vexa_set_core_mask");
  }
  // All of the chip's cores, and a mask of one the chip lacks.
  opts.core_mask = 65535;
  {
    VEXARuntime rt(opts);
    EXPECT_EQ(rt.build_graph(model), 0);
  }
  // 8 is bit 3, the fourth core, while a chip with three cores accepts bits 0 to 2, together 0x7.
  opts.core_mask = 8;
  VEXARuntime rt(opts);
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { rt.build_graph(model); }),
            "VEXA set core mask failed. error code: VEXA_ERR_PARAM_INVALID: core mask 0x8 names cores the board "
            "lacks: a qz0400 has 3 NPU cores (mask 0x7, or 0xffff for all)");
  EXPECT_TRUE(rt.get_graph_is_built());  // the context stays, for release to destroy
  EXPECT_TRUE(rt.context.has_value());
}

// ---- forced results ----------------------------------------------------------------------

TEST(VirtualBoard, ForcedRunResults) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  Opened o(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}));
  const Array x = random_array({1, 3, 4, 4}, 11);
  o.rt.set_inputs(std::vector<Array>{x}, std::vector<std::string>{"nchw"}, std::vector<int64_t>{0});
  // Counts the commands that stop the server. The count is compared after several forced results,
  // to show which of them lead to a restart.
  auto restarts = [&] {
    int n = 0;
    for (const Argv& c : host.adb_calls())
      if (c.size() >= 2 && c[0] == "shell" && c[1] == "killall vexa_server") ++n;
    return n;
  };

  host.clear_calls();
  RuntimeHost::force("vexa_run:ret=-2");
  {
    LogRecorder log;
    // A time-out is reported with advice to raise the limit, and the log suggests the value 300.
    // The server is left running, as the count of 0 below shows.
    EXPECT_THAT(error_of([&] { o.rt.run(); }), StartsWith("Run timeout, if you load a very large model"));
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("\"export VEXA_RUN_TIMEOUT_SEC=300\".")));
  }
  EXPECT_EQ(restarts(), 0);

  // The abort code is the one that restarts the server: the kill is already recorded when the
  // error reaches the caller, and the start follows later.
  RuntimeHost::force("vexa_run:ret=-100");
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { o.rt.run(); }), "vexa run failed. error code: VEXA_ERR_RUNTIME_ABORT");
  EXPECT_EQ(restarts(), 1);
  // The server starts again in the background.
  const Argv start{"shell", "nohup /usr/bin/vexa_server > /dev/null"};
  // The start command comes from the background, so the test looks for it up to 500 times, 10 ms
  // apart, and gives up after about 5 seconds. The check after the loop then fails with the last
  // command seen.
  for (int i = 0; i < 500 && host.adb_calls().back() != start; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.adb_calls().back(), start);

  RuntimeHost::force("vexa_run:ret=-14");
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { o.rt.run(); }), "vexa run failed. error code: -14");
  // Positive results are not errors: the value comes back in ret and nothing is thrown. The
  // restart count stays at 1 after this and after the unnamed code before it.
  RuntimeHost::force("vexa_run:ret=3");
  EXPECT_EQ(o.rt.run().ret, 3);
  EXPECT_EQ(restarts(), 1);
  RuntimeHost::unforce();

  // The run record carries the time-out in milliseconds.
  host.clear_calls();
  const RunResult r1 = o.rt.run();
  const RunResult r2 = o.rt.run();
  // Each run takes the next frame number, so two results can be told apart and put in order.
  EXPECT_EQ(r2.frame_id, r1.frame_id + 1);
  // 180 seconds, the default time-out, become 180000 in the record.
  EXPECT_EQ(host.board_calls().at(0), (Argv{"vexa_run", "timeout_ms=180000"}));
}

TEST(VirtualBoard, ForcedFetchAndReleaseResults) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  Opened o(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}));
  const Array x = random_array({1, 3, 4, 4}, 12);
  const std::vector<Array> want = evaluate(m, x);
  o.rt.set_inputs(std::vector<Array>{x}, std::vector<std::string>{"nchw"}, std::vector<int64_t>{0});
  o.rt.run();

  host.clear_calls();
  // When the fetch itself fails there are no buffers to give back, so the release must not be
  // called; the check on the entries below says so.
  RuntimeHost::force("vexa_outputs_get:ret=-9");
  // A forced result comes without a reason.
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { o.rt.get_outputs(); }),
            "E Get outputs failed, error code: VEXA_ERR_OUTPUT_INVALID");
  EXPECT_THAT(host.board_entries(), ::testing::Not(::testing::Contains("vexa_outputs_release")));

  // This takes the place of the forced fetch result, so the fetch works again and the release
  // fails. By then the values have been taken, so the failure becomes a warning and the caller
  // still gets both outputs and the frame number.
  RuntimeHost::force("vexa_outputs_release:ret=-7");
  {
    LogRecorder log;
    const OutputsResult out = o.rt.get_outputs(/*get_frame_id=*/true);
    EXPECT_THAT(log.warnings(),
                ::testing::ElementsAre(HasSubstr("Release outputs failed, ret code: VEXA_ERR_CTX_INVALID")));
    ASSERT_EQ(out.outputs.size(), 2u);
    EXPECT_TRUE(out.outputs[0].equals(want[0]));
    EXPECT_TRUE(out.outputs[1].equals(want[1]));
    EXPECT_TRUE(out.frame_id.has_value());
  }
  RuntimeHost::unforce();
}

// The input and output counts of a context never change: they are asked once, the output
// shapes on every fetch.
TEST(VirtualBoard, CountsAreAskedOncePerContext) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  Opened o(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}));
  const Array x = random_array({1, 3, 4, 4}, 14);
  const std::vector<Array> want = evaluate(m, x);
  // One full cycle, run twice below so that calls made once per context can be told from those
  // repeated every time.
  auto once = [&] {
    o.rt.set_inputs(std::vector<Array>{x}, std::vector<std::string>{"nchw"}, std::vector<int64_t>{0});
    o.rt.run();
    return o.rt.get_outputs().outputs;
  };
  // The first cycle may ask for the counts; its calls are cleared, so that the log afterwards
  // describes a later cycle.
  once();
  host.clear_calls();
  const std::vector<Array> out = once();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].equals(want[0]) && out[1].equals(want[1]));
  const std::vector<std::string> entries = host.board_entries();
  // Two queries in the whole cycle also means that setting an input with known data asks the
  // library for nothing.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "vexa_query"), 2);  // the two output shapes
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "vexa_get_output_num"), 0);
}

TEST(VirtualBoard, CountsAndLengthsAreCheckedBeforeBuffersAreRead) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(4);
  Opened o(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}));
  o.rt.set_inputs(std::vector<Array>{random_array({1, 3, 4, 4}, 13)}, std::vector<std::string>{"nchw"},
                  std::vector<int64_t>{0});
  o.rt.run();

  // A tensor attribute has room for 16 dims. Trusting a reported 17 would read past that array, so
  // every path that uses the count has to check it: the shape query, the fetch, and the generated
  // inputs.
  RuntimeHost::force("vexa_query:n_dims=17");
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { o.rt.get_output_shape(0); }),
            "vexa_query reported n_dims 17 for output 0, more than the 16 dims a tensor attribute holds");
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { o.rt.get_outputs(); }), HasSubstr("n_dims 17"));
  EXPECT_THAT(error_of<VEXARuntimeError>([&] { o.rt.set_inputs(std::nullopt, std::nullopt, std::nullopt, true); }),
              HasSubstr("n_dims 17 for input 0"));

  host.clear_calls();
  // Output 0 has the shape 1, 2, 4, 4, which is 32 values or 128 bytes. Reading that many from a
  // buffer said to hold 4 would run beyond it, so the size is compared before anything is copied.
  RuntimeHost::force("vexa_outputs_get:size=4");
  EXPECT_EQ(
      error_of<VEXARuntimeError>([&] { o.rt.get_outputs(); }),
      "vexa_outputs_get handed output 0 in a buffer of 4 bytes, less than the 128 bytes of its 32 float32 values");
  EXPECT_EQ(host.board_entries().back(), "vexa_outputs_release");  // handed back before the error

  // The reported length is compared with the 256-byte buffer before the text is formed, by the
  // same rule that bytes_text follows.
  RuntimeHost::force("vexa_get_sdk_version:length=300");
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { o.rt.get_sdk_version(); }),
            "vexa_get_sdk_version reported 300 bytes of API version, more than its 256-byte buffer holds");
  RuntimeHost::unforce();
  // Once the forcing ends the same context answers correctly, so none of the refusals above has
  // damaged it.
  EXPECT_EQ(o.rt.get_output_shape(0), (std::vector<int64_t>{1, 2, 4, 4}));
}

// ---- versions, split transfer, precompiled model -----------------------------------------

TEST(VirtualBoard, VersionTextsServeTheirReaders) {
  RuntimeHost host;
  const std::string model = device_model({conv_net(4)}, {{"x"}}, {{"y"}, {"r1"}});
  Opened o(model);
  EXPECT_TRUE(o.rt.drv_ser_ver.has_value());  // asked for by build_graph
  const SdkVersion v = o.rt.get_sdk_version();
  const std::string rule(46, '=');
  // The banner joins the API text with the two driver texts that build_graph stored, each on its
  // own line between rules of 46 characters.
  EXPECT_EQ(v.banner, rule + "\nVEXA VERSION:\n  API: " + v.api_ver + "\n  DRV: " + *o.rt.drv_ser_ver + "\n       " +
                          *o.rt.drv_rt_ver + "\n" + rule + "\n");
  EXPECT_THAT(v.api_ver, HasSubstr("virtual board"));
  EXPECT_THAT(*o.rt.drv_ser_ver, HasSubstr("virtual board"));
  // The number has to lie above 2000000, the value of 2.0.0, because a split transfer is refused
  // for a server at that version.
  EXPECT_GT(VEXARuntime::_version_to_num(VEXARuntime::_extract_version(*o.rt.drv_ser_ver)), 2000000);
  // The runtime line's second word is a version of at least 1.6.
  std::istringstream words(*o.rt.drv_rt_ver);
  std::string first, second;
  words >> first >> second;
  EXPECT_EQ(second.substr(0, 4), "1.6.");
  // The driver version (the first word) is recent enough for the precompiled model.
  EXPECT_EQ(o.rt.get_precompile_model(), model);
}

TEST(VirtualBoard, TheBoardsCopyOfTheModelIsItsBytesWhereverItIsHeld) {
  // In a file of the board's own (the model and the networks' weights), its pages let go once
  // read, or in memory where the temporary folder takes no file: the runs and the precompiled
  // model are the same.
  RuntimeHost host;
  const std::string model = device_model({conv_net(4)}, {{"x"}}, {{"y"}, {"r1"}});
  const char* old = std::getenv("TMPDIR");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string kept = old ? old : "";
  std::vector<std::vector<uint8_t>> outs;
  // The first pass leaves the folder as it is; the second names one that does not exist, so that
  // no file can be created there.
  for (const char* tmp : {static_cast<const char*>(nullptr), "/nonexistent/vexa-board"}) {
    SCOPED_TRACE(tmp ? tmp : "the temporary folder");
    if (tmp) ::setenv("TMPDIR", tmp, 1);
    Opened o(model);
    // The variable is put back as soon as the model is built, before the runs, so the bad folder
    // is in force while the board makes its copy and not for whatever follows.
    if (old)
      ::setenv("TMPDIR", kept.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    EXPECT_EQ(o.rt.get_precompile_model(), model);
    // The second run reads the weights whose pages the first let go.
    for (int run = 0; run < 2; ++run) {
      const Array y = infer(o.rt, random_array({1, 3, 4, 4}, 9), "nchw").at(0);
      // The raw bytes are kept, so the comparison below is exact over all four runs: two with each
      // way of holding the model.
      outs.emplace_back(static_cast<const uint8_t*>(y.raw()), static_cast<const uint8_t*>(y.raw()) + y.nbytes());
    }
  }
  for (size_t i = 1; i < outs.size(); ++i) EXPECT_EQ(outs[i], outs[0]) << i;
}

// The resident KiB of the mapping that holds `p` (its Rss in /proc/self/smaps; -1: none found).
int64_t resident_kib_of(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0, end = 0;
    // A mapping's first line starts with its address range, such as 7f00-7f10, and has its first
    // colon later, in the device number. Field lines such as "Rss:" have no such pair, so they
    // leave inside unchanged and belong to the mapping last seen.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find('-')) {
      inside = at >= begin && at < end;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      // The number follows the four characters of "Rss:"; the conversion skips the blanks in front
      // of it and stops at the unit.
      return std::stoll(line.substr(4));
    }
  }
  return -1;
}

TEST(VirtualBoard, AModelInAFilesPagesLeavesTheCallerAsTheBoardCopiesIt) {
  // The caller's pages of a device model mapped from its file go as the board copies the
  // model (they come back from the file), so that the two copies are not both resident; the
  // board runs it as one given in memory, and the caller's bytes stay as they are.
  RuntimeHost host;
  TempDir dir;
  const std::string model =
      device_model({ModelBuilder()
                        .input("x", std::vector<int64_t>{1, 64, 8, 8})
                        .init("w", random_array({64, 64, 3, 3}, 4), false)
                        .node("Conv", {"x", "w"}, {"y"}, "conv", {ints_attr("pads", {1, 1, 1, 1})})
                        .output("y", std::vector<int64_t>{1, 64, 8, 8})
                        .build()},
                   {{"x"}}, {{"y"}});
  // The weights alone take 64 * 64 * 3 * 3 * 4 = 147456 bytes. A model of many pages is needed, or
  // the drop in resident memory could not be told from the few KiB allowed below.
  ASSERT_GT(model.size(), 64u << 10);
  const std::string path = dir.file("model.vexa");
  write_file_atomic(path, model);
  const FileBytes bytes(path);
  ASSERT_EQ(bytes.view(), model);  // every page read
  // Confirms that the pages are resident beforehand; without this, the low figure after the build
  // would prove nothing.
  ASSERT_GE(resident_kib_of(bytes.view().data()), static_cast<int64_t>(model.size() / 1024));
  VEXARuntime from_file(qz0400());
  from_file.build_graph(bytes.view());
  EXPECT_LE(resident_kib_of(bytes.view().data()), 4);  // at most the last page, in part the model's
  // Comparing the bytes reads the pages back in from the file, so it has to come after the
  // resident size has been measured.
  EXPECT_EQ(bytes.view(), model);
  Opened in_memory(model);
  const Array x = random_array({1, 64, 8, 8}, 17);
  const Array a = infer(from_file, x, "nchw").at(0), b = infer(in_memory.rt, x, "nchw").at(0);
  ASSERT_EQ(a.nbytes(), b.nbytes());
  EXPECT_EQ(std::memcmp(a.raw(), b.raw(), a.nbytes()), 0);
}

TEST(VirtualBoard, SplitTransferNeedsAServerAbove200) {
  RuntimeHost host;
  ::setenv("VEXA_VIRTUAL_BOARD_CHIP", "qy0120", 1);
  host.adb_answer("shell cat /proc/device-tree/compatible", 0, "vexa,qy0120\n");
  // The constant has 2097152 floats, exactly 8388608 bytes or 8 MiB. With the graph and the header
  // around it, the file ends up just above the split limit of this chip.
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 2097152})
      .init("w", random_array({1, 2097152}, 4), false)
      .node("Add", {"x", "w"}, {"y"}, "add")
      .output("y", std::vector<int64_t>{1, 2097152});
  const std::string model = device_model({b.build()}, {{"x"}}, {{"y"}}, "qy0120");
  ASSERT_GT(model.size(), 8388608u);
  VEXARuntimeOptions opts = qz0400();
  opts.target = "qy0120";
  {
    VEXARuntime rt(opts);
    host.clear_calls();
    rt.build_graph(model);
    // The result is masked so that one bit is examined, whatever else the flag word contains.
    EXPECT_EQ(rt.init_flags(model.size(), false) & VEXA_FLAG_PRIV_TRANSFER_SPLIT_MODEL,
              VEXA_FLAG_PRIV_TRANSFER_SPLIT_MODEL);
    EXPECT_TRUE(rt.get_graph_is_built());
    rt.set_inputs(std::nullopt, std::nullopt, std::nullopt, true);
    rt.run();
    // The output is as long as the input, which shows that the model arrived whole and ran after a
    // transfer in pieces.
    EXPECT_EQ(rt.get_outputs().outputs.at(0).size(), 2097152);
  }
  // A server version that cannot be read only warns.
  RuntimeHost::force("vexa_get_sdk_version:server=unknown");
  {
    VEXARuntime rt(opts);
    LogRecorder log;
    rt.build_graph(model);
    // ElementsAre with one matcher demands exactly one warning, so any other warning during the
    // build would fail here.
    EXPECT_THAT(log.warnings(), ::testing::ElementsAre(HasSubstr("Failed to get vexa server version")));
    EXPECT_TRUE(rt.get_graph_is_built());
  }
  // 2.0.0 is the edge itself: its number equals the limit, and the split needs a server above it.
  RuntimeHost::force("vexa_get_sdk_version:server=2.0.0");
  VEXARuntime rt(opts);
  host.clear_calls();
  EXPECT_THAT(error_of([&] { rt.build_graph(model); }), HasSubstr("can not support split model"));
  EXPECT_FALSE(rt.get_graph_is_built());
  // The server can be asked for its version once a context exists, so the refusal comes after
  // vexa_init2. The context is destroyed again at once, unlike after a refused core mask, where it
  // stays.
  EXPECT_FALSE(rt.context.has_value());
  EXPECT_EQ(host.board_entries(), (std::vector<std::string>{"vexa_init2", "vexa_get_sdk_version", "vexa_destroy"}));
}

// ---- reports -----------------------------------------------------------------------------

TEST(VirtualBoard, ReportsAreMeasuredHostFigures) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(8);
  VEXARuntimeOptions opts = qz0400();
  // All three collections are switched on before the model is built, since the flags are handed
  // over when the context is created.
  opts.perf_debug = opts.eval_memory = opts.dump = true;
  opts.dump_type = "float";
  Opened o(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}), opts);
  o.rt.set_inputs(std::vector<Array>{random_array({1, 3, 8, 8}, 21)}, std::vector<std::string>{"nchw"},
                  std::vector<int64_t>{0});
  // The clock is read directly around the run, so that the time the board reports can be held
  // against an upper bound.
  const auto t0 = std::chrono::steady_clock::now();
  o.rt.run();
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  o.rt.get_outputs();

  ::testing::internal::CaptureStderr();
  const int64_t run_us = o.rt.get_run_time_on_hardware();
  const std::string notice = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(run_us, 0);
  // The wall time is cut down to whole microseconds, so the reported figure may exceed it by up to
  // one without being wrong.
  EXPECT_LE(run_us, wall_us.count() + 1);
  EXPECT_THAT(notice, HasSubstr("host figure"));

  // Each report is fetched in two steps: ask for the length, then for the text with that length.
  // The two must agree exactly, here and for the memory detail below.
  const int64_t perf_len = o.rt.get_run_perf_detail_len();
  ::testing::internal::CaptureStderr();
  const std::string perf = o.rt.get_run_perf_detail(perf_len);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("host figure"));
  EXPECT_EQ(static_cast<int64_t>(perf.size()), perf_len);
  std::istringstream lines(perf);
  std::string line;
  std::getline(lines, line);
  EXPECT_THAT(line, HasSubstr("host figures"));
  std::getline(lines, line);
  EXPECT_THAT(line, StartsWith("ID "));
  int rows = 0;
  // The loop ends with the Total line still in line, and the check after it compares that text.
  // Each row before it has four cells and stands for one node: Conv, Relu, Conv.
  while (std::getline(lines, line) && !line.starts_with("Total")) {
    std::istringstream w(line);
    std::vector<std::string> cells{std::istream_iterator<std::string>(w), {}};
    EXPECT_EQ(cells.size(), 4u) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(line, "Total Time(us): " + std::to_string(run_us));

  const int64_t mem_len = o.rt.get_memory_detail_len();
  ::testing::internal::CaptureStderr();
  const std::string mem = o.rt.get_memory_detail(mem_len);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<int64_t>(mem.size()), mem_len);
  EXPECT_THAT(
      mem, StartsWith(std::string("Virtual board (host stand-in): these are host figures measured on this computer")));
  // The kernels hold 4 * 3 * 3 * 3 = 108 and 2 * 4 = 8 values and the bias 4, which makes 120
  // floats or 480 bytes.
  const int64_t weights = (4 * 3 * 3 * 3 + 4 + 2 * 4) * 4;
  EXPECT_THAT(mem, HasSubstr("Total Weight Memory: " + std::to_string(weights) + "\n"));
  // The peak holds the convolution's output and the Relu's at once.
  const std::string internal_label = "Total Internal Memory: ";
  // The conversion stops at the end of the number, so the rest of the report may follow it in the
  // same string.
  const int64_t internal = std::stoll(mem.substr(mem.find(internal_label) + internal_label.size()));
  // Both tensors have 4 channels of 8 * 8 = 64 floats, so together they take at least 2048 bytes.
  // The peak may be higher, which is why this is a lower bound.
  EXPECT_GE(internal, (4 + 4) * 64 * 4);
  EXPECT_THAT(mem, HasSubstr("Total Memory: "));

  // The dump: a fresh private folder under the board's root, one file per tensor.
  const int64_t path_len = o.rt.get_dump_path_len();
  const std::string path = o.rt.get_dump_path(path_len);
  EXPECT_THAT(path, StartsWith("/userdata/vexa_dump/run_"));
  // The path is the one seen on the board; on the host the same folder lies under the fake board's
  // root, so that root goes in front.
  const std::string host_path = host.board_root() + path;
  struct stat st {};
  ASSERT_EQ(::stat(host_path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: the owner may do everything,
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(host_path)) files.push_back(e.path().filename().string());
  // The order of a directory iterator is unspecified, so the names are sorted before they are
  // compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"0_InputOperator_x_shape_1_3_8_8_float.npy", "1_Conv_c1_shape_1_4_8_8_float.npy",
                                      "2_Relu_r1_shape_1_4_8_8_float.npy", "3_Conv_y_shape_1_2_8_8_float.npy"}));
  EXPECT_EQ(load_npy(host_path + "/0_InputOperator_x_shape_1_3_8_8_float.npy").shape(), (Shape{1, 3, 8, 8}));
}

// The dump holds float32 values for dump_type "float" and, for any other, each tensor in the
// type the board holds it in: int8 codes of the int8 records (which give the float dump's
// values again), float16 where the record says float16, float32 where there is no record.
TEST(VirtualBoard, DumpsHoldTheTypeTheirDumpTypeAsksFor) {
  RuntimeHost host;
  // y and r become inner tensors with records, and n, the output, has none. Together with the
  // input this gives int8, float16 and unannotated tensors in one dump.
  onnx::ModelProto m = annotated_mul([](ModelBuilder& b) {
    b.node("Relu", {"y"}, {"r"}, "relu").node("Neg", {"r"}, {"n"}, "neg").output("n", std::vector<int64_t>{1, 4});
  });
  test::annotate(m, {.tensor = "r", .dtype = "float16", .scale = {1}, .zero_point = {0}, .min = {0}, .max = {9}});
  const std::string model = device_model({m}, {{"x"}}, {{"n"}});
  const Array x = Array::from_vector(std::vector<float>{0.123f, -0.26f, 1.01f, 7.0f}, {1, 4});
  // The dump of one run: file name -> array.
  auto dump = [&](const std::string& dump_type) {
    VEXARuntimeOptions opts = qz0400();
    opts.dump = true;
    opts.dump_type = dump_type;
    Opened o(model, opts);
    infer(o.rt, x, "undefined");
    const std::string folder = host.board_root() + o.rt.get_dump_path(o.rt.get_dump_path_len());
    std::map<std::string, Array> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      files.emplace(e.path().filename().string(), load_npy(e.path().string()));
    return files;
  };
  const std::map<std::string, Array> floats = dump("float");
  std::vector<std::string> names;
  for (const auto& [name, a] : floats) {
    names.push_back(name);
    EXPECT_EQ(a.dtype(), DType::float32) << name;
  }
  EXPECT_THAT(names, ::testing::ElementsAre("0_InputOperator_x_shape_1_4_float.npy", "1_Mul_y_shape_1_4_float.npy",
                                            "2_Relu_r_shape_1_4_float.npy", "3_Neg_n_shape_1_4_float.npy"));
  // Any dump type other than "float" takes the same path, including an empty one, so all three
  // have to produce the same file names and types.
  for (const std::string dump_type : {"int8", "int16", ""}) {
    SCOPED_TRACE(dump_type);
    const std::map<std::string, Array> held = dump(dump_type);
    std::vector<std::string> got;
    for (const auto& [name, a] : held) got.push_back(name);
    ASSERT_THAT(got, ::testing::ElementsAre("0_InputOperator_x_shape_1_4_int8.npy", "1_Mul_y_shape_1_4_int8.npy",
                                            "2_Relu_r_shape_1_4_float16.npy", "3_Neg_n_shape_1_4_float.npy"));
    // Each entry pairs a file of codes with the float file of the same tensor, along with the
    // scale and zero point that connect them.
    const struct {
      const char *held, *floats;
      float scale, zero_point;
    } codes[] = {{"0_InputOperator_x_shape_1_4_int8.npy", "0_InputOperator_x_shape_1_4_float.npy", 0.05f, 0},
                 {"1_Mul_y_shape_1_4_int8.npy", "1_Mul_y_shape_1_4_float.npy", 0.07f, 3}};
    for (const auto& c : codes) {
      const Array& q = held.at(c.held);
      ASSERT_EQ(q.dtype(), DType::int8) << c.held;
      std::vector<float> back;
      // Undoes the quantisation: a code of 94 for y stands for (94 - 3) * 0.07 = 6.37, the value
      // the float dump holds for the last element.
      for (int8_t v : q.values<int8_t>()) back.push_back((static_cast<float>(v) - c.zero_point) * c.scale);
      const std::vector<float> want = floats.at(c.floats).to_vector<float>();
      for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(back[i], want[i]) << c.held << " " << i;
    }
    // For a float16 record, the float dump is rounded to float16 and must then match exactly; for
    // the tensor without a record, both dumps hold the same float32 values.
    EXPECT_TRUE(held.at("2_Relu_r_shape_1_4_float16.npy")
                    .equals(floats.at("2_Relu_r_shape_1_4_float.npy").astype(DType::float16)));
    EXPECT_TRUE(held.at("3_Neg_n_shape_1_4_float.npy").equals(floats.at("3_Neg_n_shape_1_4_float.npy")));
  }
}

// Runs that dump nothing run the layers joined (once the first run has walked them for the
// memory peak): the outputs, the memory profile and the rows of the time table are those of
// runs that walk the layers one session at a time.
TEST(VirtualBoard, JoinedRunsGiveTheLayerWalksFigures) {
  RuntimeHost host;
  const onnx::ModelProto m = conv_net(8);
  VEXARuntimeOptions joined_opts = qz0400(), walked_opts = qz0400();
  // Dumping is the one difference that matters between the two runtimes: it keeps the second on
  // the walk through single layers, while the first is free to join them.
  joined_opts.perf_debug = joined_opts.eval_memory = true;
  walked_opts.perf_debug = walked_opts.eval_memory = walked_opts.dump = true;
  walked_opts.dump_type = "float";
  Opened joined(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}), joined_opts);
  Opened walked(device_model({m}, {{"x"}}, {{"y"}, {"r1"}}), walked_opts);
  // The length call and the fetch are kept together here, and the notice each report prints is
  // captured so that it does not clutter the test output.
  const auto text = [](VEXARuntime& rt, bool memory) {
    ::testing::internal::CaptureStderr();
    const std::string t = memory ? rt.get_memory_detail(rt.get_memory_detail_len())
                                 : rt.get_run_perf_detail(rt.get_run_perf_detail_len());
    (void)::testing::internal::GetCapturedStderr();
    return t;
  };
  // Two rounds are needed: in the first, both runtimes walk the layers, so it takes the second to
  // compare a joined run with a walked one.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Array x = random_array({1, 3, 8, 8}, 30 + run);
    const std::vector<Array> a = infer(joined.rt, x, "nchw"), b = infer(walked.rt, x, "nchw");
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(a[k].equals(b[k])) << k;
    // Memory figures are compared as whole texts. The time tables cannot be, since measured times
    // differ from run to run, so their operator names are compared instead.
    EXPECT_EQ(text(joined.rt, true), text(walked.rt, true));
    std::istringstream lines(text(joined.rt, false));
    std::vector<std::string> ops;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream w(line);
      std::vector<std::string> cells{std::istream_iterator<std::string>(w), {}};
      // Rows are recognised by their four cells. The heading has as many and is left out by its
      // "ID"; the Total line splits into three and drops out by itself.
      if (cells.size() == 4 && cells[0] != "ID") ops.push_back(cells[1]);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"Conv", "Relu", "Conv"}));
  }
}

// `n` MatMuls of [size, size] one after another: a run of some length.
std::string matmul_chain(int n, int64_t size) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{size, size});
  // Each product takes the previous one as its left operand, so the layers have to be computed one
  // after another and the running time grows with n.
  std::string last = "x";
  for (int i = 0; i < n; ++i) {
    const std::string w = "w" + std::to_string(i), y = "y" + std::to_string(i);
    b.init(w, random_array({size, size}, 100 + i, -0.1f, 0.1f), false)
        .node("MatMul", {last, w}, {y}, "mm" + std::to_string(i));
    last = y;
  }
  b.output(last, std::vector<int64_t>{size, size});
  return device_model({b.build()}, {{"x"}}, {{last}});
}

TEST(VirtualBoard, RunsHonourTheirTimeout) {
  RuntimeHost host;
  // 24 products of 256 x 256 matrices need about 400 million multiplications, far too many to
  // finish within the 1 ms allowed below.
  Opened o(matmul_chain(24, 256));
  o.rt.set_inputs(std::nullopt, std::nullopt, std::nullopt, true);
  VEXARunExtend ext{};
  ext.timeout_ms = 1;
  ::testing::internal::CaptureStderr();
  // The library is called directly because the runtime's own run takes its time-out in whole
  // seconds, with 1 as the lowest value.
  EXPECT_EQ(o.rt.lib->vexa_run(*o.rt.context, &ext), VEXA_ERR_TIMEOUT);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("longer than its 1 ms"));
  // A run that timed out leaves no results, so a fetch afterwards is refused and does not return
  // values from a run cut short.
  EXPECT_EQ(error_of<VEXARuntimeError>([&] { o.rt.get_outputs(); }),
            "E Get outputs failed, error code: VEXA_ERR_OUTPUT_INVALID: no run has produced outputs");
  ext.timeout_ms = 600000;
  // The context and its inputs survive the time-out: the same call succeeds when it is given ten
  // minutes.
  EXPECT_EQ(o.rt.lib->vexa_run(*o.rt.context, &ext), VEXA_SUCC);
}

// A run stopped with its process (Ctrl-Z, a supervisor's SIGSTOP, a cgroup freezer) for
// longer than its time-out: the time of the stop is not the run's. A stop that came after the
// end of the run (a busy machine) is tried again.
TEST(VirtualBoard, ARunStoppedWithItsProcessIsNoTimeout) {
  RuntimeHost host;
  Opened o(matmul_chain(24, 384));
  o.rt.set_inputs(std::nullopt, std::nullopt, std::nullopt, true);
  // Runs the model while a second thread stops the whole process. It returns the result code as
  // text, with a remark when the stop came too late to count.
  const auto stopped_run = [&] {
    std::atomic<int> phase{0};  // 1: in the run, 2: after it
    bool in_run = false;
    std::thread stopper([&] {
      while (phase == 0) {
      }
      // Waiting 2 ms after the signal gives the main thread time to get from setting phase into
      // the library call.
      for (const auto t = std::chrono::steady_clock::now();
           std::chrono::steady_clock::now() - t < std::chrono::milliseconds(2);) {
      }
      // Noted just before the stop, as the process cannot record anything while it is stopped. The
      // main thread reads the flag after joining this one, so a plain bool is enough.
      in_run = phase == 1;
      ::kill(::getpid(), SIGSTOP);
    });
    VEXARunExtend ext{};
    // The limit of 3000 ms has to stay shorter than the stop that call_stopped is asked for below;
    // with a longer limit the run would pass even if the stop were counted.
    ext.timeout_ms = 3000;
    phase = 1;
    const int32_t ret = o.rt.lib->vexa_run(*o.rt.context, &ext);
    phase = 2;
    stopper.join();
    return fmt::format("{}{}", ret, in_run ? "" : " (stopped after the run)");
  };
  std::string got;
  // An empty text means that no attempt has been made yet. A stop that missed the run is repeated,
  // up to three attempts in all, and any other answer ends the loop at once.
  for (int attempt = 0; attempt < 3 && (got.empty() || got.ends_with("after the run)")); ++attempt)
    got = test::call_stopped(stopped_run, 4);
  // "0" is the code of VEXA_SUCC without the remark, so the run succeeded and the stop fell inside
  // it.
  EXPECT_EQ(got, "0");
}

TEST(VirtualBoard, ReleaseRemovesTheForwardFirst) {
  RuntimeHost host;
  VEXARuntime rt(qz0400());
  rt.build_graph(device_model({conv_net(4)}, {{"x"}}, {{"y"}, {"r1"}}));
  host.clear_calls();
  rt.release();
  // calls() holds adb commands and library calls in one sequence. The separate lists could not
  // show that the forward goes before the context is destroyed.
  const std::vector<Argv> calls = host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].at(0), host.adb());
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 1, calls[0].end()),
            (std::vector<std::string>{"forward", "--remove", "localabstract:link_relay"}));
  // Here a context exists, so its destruction follows as the second and last call; without one,
  // release makes do with removing the forward.
  EXPECT_EQ(calls[1], (Argv{"vexa_api", "vexa_destroy"}));
  EXPECT_FALSE(rt.context.has_value());
  EXPECT_FALSE(rt.get_graph_is_built());
}

}  // namespace
}  // namespace vexa

// The TensorFlow, TensorFlow Lite and MXNet loaders and their load checks with doubles in
// place of the frameworks: the version check's edge cases, the QAT weight ranges and the
// input/output order on graphs written through our schema (which OpenCV's TensorFlow reader
// runs), the loaders' steps and failures, and the checks' inputs and pairing.
#include <filesystem>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include "loader_fixture.h"
#include "platform/frameworks/frameworks.h"
#include "support/array_math.h"
#include "support/npy.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/vexa_base/loaders.h"

namespace vexa {
namespace {

using namespace test;
using frameworks::ScopedSeams;
using frameworks::Seams;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- helpers --------------------------------------------------------------------------

std::vector<std::string> warnings_of(const LogRecorder& log) {
  // Relies on lines() and messages() holding the same records in the same order: the level is read
  // from lines[i], where a warning starts with "W ", and the bare text is taken from msgs[i].
  // Errors and info lines are dropped, so a caller that compares the whole result also asserts
  // that there was no other warning.
  std::vector<std::string> out;
  const std::vector<std::string> lines = log.lines(), msgs = log.messages();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("W ")) out.push_back(msgs[i]);
  return out;
}

// Only the probe is replaced; every other entry keeps what host_seams gives, so a test that
// reaches a converter or an interpreter must install its own double on the result. The lambda
// copies version and minor, so the seams may outlive the arguments.
Seams with_tf(const std::string& version, std::optional<int> minor = std::nullopt) {
  Seams s = frameworks::host_seams();
  s.tf_probe = [=] { return frameworks::TfProbe{true, version, minor, ""}; };
  return s;
}

// The reference points into the graph's repeated field. Protobuf keeps such elements in place
// while others are added, so a caller may go on setting attributes after further nodes.
tensorflow::NodeDef& add_node(tensorflow::GraphDef& g, const std::string& name, const std::string& op,
                              std::vector<std::string> inputs = {}) {
  tensorflow::NodeDef& n = *g.add_node();
  n.set_name(name);
  n.set_op(op);
  for (const std::string& i : inputs) n.add_input(i);
  return n;
}

// The values go into float_val, one entry for each, with neither a shape nor tensor_content. The
// range reader takes min and max from this field, which is why clearing it in a test gives an
// empty range instead of a missing node.
void add_float_const(tensorflow::GraphDef& g, const std::string& name, std::vector<float> values) {
  tensorflow::TensorProto& t = *(*add_node(g, name, "Const").mutable_attr())["value"].mutable_tensor();
  t.set_dtype(tensorflow::DT_FLOAT);
  for (float v : values) t.add_float_val(v);
}

// conv1's weights through an Identity into the fake quantisation, which feeds a Conv2D.
tensorflow::GraphDef qat_graph(const std::string& fq_name = "conv1/weights_quant/FakeQuantWithMinMaxVars",
                               const std::string& producer_op = "Identity", std::optional<int64_t> num_bits = 8) {
  // The node names matter as much as the wiring, because the records are keyed by them. With the
  // defaults the chain is conv1/weights, conv1/weights/read, the fake quantisation, conv1/Conv2D,
  // with min and max coming in through their own Identity nodes.
  tensorflow::GraphDef g;
  add_node(g, "input", "Placeholder");
  add_node(g, "conv1/weights", "Const");
  // Only "Mul" changes the producer's name; any other op, "Const" included, is called
  // conv1/weights/read.
  const std::string producer = producer_op == "Mul" ? "conv1/mul_fold" : "conv1/weights/read";
  add_node(g, producer, producer_op, {"conv1/weights"});
  add_float_const(g, "conv1/weights_quant/min", {-0.5f});
  add_float_const(g, "conv1/weights_quant/max", {0.5f});
  // The fake quantisation sees the range through "/read" nodes, so the reader has to get from
  // conv1/weights_quant/min/read back to the constant conv1/weights_quant/min.
  add_node(g, "conv1/weights_quant/min/read", "Identity", {"conv1/weights_quant/min"});
  add_node(g, "conv1/weights_quant/max/read", "Identity", {"conv1/weights_quant/max"});
  tensorflow::NodeDef& fq = add_node(g, fq_name, "FakeQuantWithMinMaxVars",
                                     {producer, "conv1/weights_quant/min/read", "conv1/weights_quant/max/read"});
  // Without a value the attribute is left out altogether, which is a different graph from one with
  // num_bits 0, though a protobuf reader gets 0 from both. The record then says 'int0'.
  if (num_bits) (*fq.mutable_attr())["num_bits"].set_i(*num_bits);
  (*fq.mutable_attr())["narrow_range"].set_b(true);
  // The convolution has to stay the last node: a test turns it into a MatMul through node_size() -
  // 1.
  add_node(g, "conv1/Conv2D", "Conv2D", {"input", fq_name});
  return g;
}

// Writes the table in its own iteration order, so comparing the text also pins the order of the
// keys and of the fields. A key k with the single field min of [-0.5] becomes k{min=[-0.5];}.
std::string record_text(const QuantTab& t) {
  std::string out;
  for (const auto& [k, rec] : t) {
    out += k + "{";
    for (const auto& [f, v] : rec) out += f + "=" + repr(v) + ";";
    out += "}";
  }
  return out;
}

// data:0 [1, 3, 8, 8] -> Relu -> out:0: the converter's model of a one-input graph.
onnx::ModelProto converted_relu(const std::string& in = "data:0", const std::string& out = "out:0") {
  // The shapes are NCHW although the callers mostly ask for [1, 8, 8, 3]: the loader requests NCHW
  // inputs from the converter, and this is the model such a request would give.
  return ModelBuilder(13)
      .input(in, {{1, 3, 8, 8}})
      .node("Relu", {in}, {out}, "relu")
      .output(out, {{1, 3, 8, 8}})
      .build();
}

List shape_list(std::initializer_list<int64_t> v) { return ints(v); }

// ---- the version check ------------------------------------------------------------------

TEST(TfVersionCheck, AbsentTensorFlowGivesThreeWarningsNamingTheModelKind) {
  VEXABase engine{"", false};
  Seams s = frameworks::host_seams();
  // The probe reports a failed import, so the empty version must never get as far as the range
  // comparison; the check ends with -1.
  s.tf_probe = [] { return frameworks::TfProbe{false, "", 11, "ModuleNotFoundError"}; };
  ScopedSeams seams(s);
  // The flag only picks the word in the last warning: false gives "pb" and the integer 2 gives
  // "tflite".
  for (const auto& [flag, word] :
       std::vector<std::pair<Value, std::string>>{{Value(false), "pb"}, {Value(int64_t{2}), "tflite"}}) {
    // A new recorder in each round, since ElementsAre below accepts exactly three warnings and
    // would also count those of the round before.
    LogRecorder log;
    EXPECT_EQ(engine.tf_ver_check(flag), -1);
    // The line break and the sixteen spaces in the third warning are part of the expected text.
    EXPECT_THAT(warnings_of(log),
                ElementsAre("'import tensorflow' failed! Please use the following command to reinstall it:",
                            "  pip3 install 'tensorflow>=1.12.0,<=2.14.0'",
                            "In addition, it is recommended that the TensorFlow version is consistent with the version "
                            "of\n                the " +
                                word + " model to avoid the model cannot be parsed."));
  }
}

// Both kinds of warning leave the result at 0, so a load goes on after them. The table pins which
// warnings appear and in which order, and the part after the loop pins their full wording for one
// version.
TEST(TfVersionCheck, RangesAndDiscouragedReleases) {
  const std::string range = "is not in the range of";
  const std::string avoid = "may cause exceptions!";
  struct Case {
    std::string version;
    std::optional<int> minor;
    std::vector<std::string> warned;  // the distinguishing text of each warning, in order
  };
  // The upper limit of the range depends on the second number: 2.9.0 is out of range with 7, whose
  // limit is 2.8.1, while 2.16.0 passes with 12. The discouraged span includes both its ends,
  // 2.8.2 and 2.11.1, and the neighbours 2.8.1 and 2.11.2 give no warning. A suffix can change the
  // outcome: 2.11.1 is warned about and 2.11.1rc1 is not, 2.16.0 is accepted and 2.16.0rc1 is out
  // of range.
  const std::vector<Case> cases = {
      {"1.12.0", 11, {}},
      {"2.14.0", 11, {}},
      {"2.8.2", 11, {avoid}},
      {"2.11.1", 11, {avoid}},
      {"2.8.1", 11, {}},
      {"2.11.2", 11, {}},
      {"2.9.0", 7, {range, avoid}},
      {"2.16.0", 12, {}},
      {"2.16.0rc1", 12, {range}},
      {"2.10.0rc1", 11, {avoid}},
      {"2.11.1rc1", 11, {}},
      {"2.15.0.post1", 11, {range}},
      {"1.11.0", std::nullopt, {range}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    VEXABase engine{"", false};
    ScopedSeams seams(with_tf(c.version, c.minor));
    LogRecorder log;
    EXPECT_EQ(engine.tf_ver_check(), 0);
    const std::vector<std::string> w = warnings_of(log);
    // An assertion that stops the test, because the loop below indexes c.warned with the positions
    // of w.
    ASSERT_EQ(w.size(), c.warned.size());
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_THAT(w[i], HasSubstr(c.warned[i]));
      // The space after the version makes the match exact: a warning about 2.16.0rc1 would not
      // satisfy a search for "version 2.16.0 ".
      EXPECT_THAT(w[i], HasSubstr("version " + c.version + " "));
    }
  }
  VEXABase engine{"", false};
  ScopedSeams seams(with_tf("2.9.0", 7));
  LogRecorder log;
  engine.tf_ver_check();
  // at() makes a missing warning an exception instead of a read past the end. With 2.9.0 and 7
  // both warnings are due, the range first and the discouraged span second.
  EXPECT_EQ(warnings_of(log).at(0),
            "The installed TensorFlow version 2.9.0 is not in the range of 1.12.0 ~ 2.8.1.\n                It is "
            "recommended to be within this range, otherwise the model conversion may fail.");
  EXPECT_EQ(warnings_of(log).at(1),
            "The installed TensorFlow version 2.9.0 may cause exceptions!\n                Please avoid installing "
            "versions between 2.8.2 ~ 2.11.1!");
}

// A version that cannot be ordered takes neither the range nor the span warning. The single
// matcher demands exactly one warning, and the result is still 0, so the load is not stopped.
TEST(TfVersionCheck, ReleaseTextEndingInLettersOnlyWarns) {
  VEXABase engine{"", false};
  ScopedSeams seams(with_tf("2.13.0dev"));
  LogRecorder log;
  EXPECT_EQ(engine.tf_ver_check(), 0);
  EXPECT_THAT(warnings_of(log),
              ElementsAre(HasSubstr("The installed TensorFlow version '2.13.0dev' cannot be compared")));
}

// ---- QAT weight ranges and input/output order -------------------------------------------

TEST(TfQatWeights, RecordsKeysAndSkips) {
  struct Case {
    const char* name;
    tensorflow::GraphDef graph;
    bool qat;
    std::string records;
  };
  // Only the consumer changes. The fake quantisation node is still there, so the graph counts as
  // QAT, but no record is made because its output does not feed a convolution.
  tensorflow::GraphDef not_conv = qat_graph();
  not_conv.mutable_node(not_conv.node_size() - 1)->set_op("MatMul");
  // Here the producer is a Const. The graph counts as QAT again, yet the weights get no record,
  // unlike those that come through an Identity or a Mul.
  tensorflow::GraphDef from_const = qat_graph("fq", "Const");
  // Clears just the numbers and keeps the node, its value attribute and the dtype, so the lookup
  // of the constant succeeds and the record holds min=[].
  tensorflow::GraphDef empty_min = qat_graph();
  for (auto& n : *empty_min.mutable_node())
    if (n.name() == "conv1/weights_quant/min") (*n.mutable_attr())["value"].mutable_tensor()->clear_float_val();
  tensorflow::GraphDef no_fq;
  add_node(no_fq, "input", "Placeholder");
  // The input "w" names no node of the graph. With no fake quantisation present this must give
  // false and an empty table, not an error.
  add_node(no_fq, "conv", "Conv2D", {"input", "w"});
  // The key is the fake quantisation's own name when that lies under weights_quant; in the Mul
  // case, where it is called conv1/act_fq, the key is the producer conv1/mul_fold. The dtype is
  // 'int' followed by num_bits, so 8 gives 'int8' and 4 gives 'int4'.
  const std::vector<Case> cases = {
      {"weight node", qat_graph(), true,
       "conv1/weights_quant/FakeQuantWithMinMaxVars{min=[-0.5];max=[0.5];dtype='int8';narrow_range=True;}"},
      {"Mul producer, other name", qat_graph("conv1/act_fq", "Mul"), true,
       "conv1/mul_fold{min=[-0.5];max=[0.5];dtype='int8';narrow_range=True;}"},
      {"num_bits 4", qat_graph("conv1/weights_quant/fq", "Identity", 4), true,
       "conv1/weights_quant/fq{min=[-0.5];max=[0.5];dtype='int4';narrow_range=True;}"},
      {"no num_bits", qat_graph("conv1/weights_quant/fq", "Identity", std::nullopt), true,
       "conv1/weights_quant/fq{min=[-0.5];max=[0.5];dtype='int0';narrow_range=True;}"},
      {"empty float_val", empty_min, true,
       "conv1/weights_quant/FakeQuantWithMinMaxVars{min=[];max=[0.5];dtype='int8';narrow_range=True;}"},
      {"no fake quantisation", no_fq, false, ""},
      {"non-convolution use", not_conv, true, ""},
      {"constant producer", from_const, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [qat, inf] = gen_qat_conv_weight_inf(c.graph);
    EXPECT_EQ(qat, c.qat);
    EXPECT_EQ(record_text(inf), c.records);
  }
  // Renaming the max constant leaves its "/read" node pointing at nothing. Unlike an empty range,
  // a missing constant is an error, and the message has to name both the fake quantisation and the
  // constant that was looked for.
  tensorflow::GraphDef no_max = qat_graph();
  for (auto& n : *no_max.mutable_node())
    if (n.name() == "conv1/weights_quant/max") n.set_name("elsewhere");
  EXPECT_THAT(error_of([&] { gen_qat_conv_weight_inf(no_max); }),
              HasSubstr("'conv1/weights_quant/FakeQuantWithMinMaxVars' has no max constant 'conv1/weights_quant/max'"));
}

TEST(TfQatWeights, ReorderIoCases) {
  // Gives the model the same names as inputs and as outputs, reorders both, and checks that they
  // come out alike. One returned list therefore stands for both directions.
  const auto order = [](std::vector<std::string> present, std::vector<std::string> names) {
    onnx::ModelProto m;
    for (const std::string& p : present) {
      m.mutable_graph()->add_input()->set_name(p);
      m.mutable_graph()->add_output()->set_name(p);
    }
    // The default call works on the graph's inputs, and the one with false on its outputs.
    reorder_io(m, names);
    reorder_io(m, names, false);
    std::vector<std::string> in, out;
    for (const auto& v : m.graph().input()) in.push_back(v.name());
    for (const auto& v : m.graph().output()) out.push_back(v.name());
    EXPECT_EQ(in, out);
    return in;
  };
  // The list of names decides the result, not just its order: b:0 is dropped when only a:0 is
  // asked for, a:0 asked for twice appears twice, and c:0, which the graph does not have, is
  // passed over without an error.
  EXPECT_THAT(order({"b:0", "a:0"}, {"a:0", "b:0"}), ElementsAre("a:0", "b:0"));
  EXPECT_THAT(order({"b:0", "a:0"}, {"a:0"}), ElementsAre("a:0"));
  EXPECT_THAT(order({"b:0", "a:0"}, {"a:0", "a:0"}), ElementsAre("a:0", "a:0"));
  EXPECT_THAT(order({"b:0", "a:0"}, {"c:0", "b:0"}), ElementsAre("b:0"));
  // Two entries of one name stay, in the reverse of their former order.
  onnx::ModelProto m;
  for (const char* doc : {"first", "second"}) {
    auto* v = m.mutable_graph()->add_input();
    v->set_name("x:0");
    // The doc string is the only thing that tells the two entries apart once they share a name.
    v->set_doc_string(doc);
  }
  reorder_io(m, {"x:0"});
  ASSERT_EQ(m.graph().input_size(), 2);
  EXPECT_EQ(m.graph().input(0).doc_string(), "second");
}

TEST(TfQatWeights, RekeyingOntoConvWeights) {
  // The bindings are not const because update_weight_quant_info changes the table in place.
  auto [qat, inf] = gen_qat_conv_weight_inf(qat_graph());
  QuantRecord other;
  other.insert_or_assign("dtype", "int8");
  // No convolution uses this key. It checks that a record nobody claims is left as it was instead
  // of being dropped or reported.
  inf.insert_or_assign("unclaimed", other);
  // Two convolutions share one weight. The first one moves the record to the tensor name with
  // ":0", and the second must accept the key it finds already moved, without failing or adding
  // another record.
  onnx::ModelProto m = ModelBuilder(13)
                           .node("Conv", {"x", "conv1/weights_quant/FakeQuantWithMinMaxVars:0"}, {"y"}, "c1")
                           .node("Conv", {"y", "conv1/weights_quant/FakeQuantWithMinMaxVars:0"}, {"z"}, "c2")
                           .build();
  update_weight_quant_info(m, inf);
  // The moved record comes after "unclaimed" although it was inserted first: a new key goes to the
  // end of the table.
  EXPECT_EQ(record_text(inf),
            "unclaimed{dtype='int8';}conv1/weights_quant/FakeQuantWithMinMaxVars:0{min=[-0.5];max=[0.5];dtype='int8';"
            "narrow_range=True;}");
  // The reverse case is an error: with a table that is not empty, a convolution whose weight has
  // no record stops the update.
  onnx::ModelProto other_conv = ModelBuilder(13).node("Conv", {"x", "w:0"}, {"y"}, "c").build();
  EXPECT_THAT(error_of([&] { update_weight_quant_info(other_conv, inf); }),
              HasSubstr("The w:0 dismatch name in QAT information !"));
}

TEST(TfGraphSchema, OpenCVRunsAFloatConvolutionWrittenThroughOurSchema) {
  // input [1, 4, 4, 2] NHWC -> Conv2D 3x3 VALID (HWIO weights [3, 3, 2, 1]) -> Relu.
  tensorflow::GraphDef g;
  tensorflow::NodeDef& in = add_node(g, "input", "Placeholder");
  (*in.mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  auto* shape = (*in.mutable_attr())["shape"].mutable_shape();
  for (int64_t d : {1, 4, 4, 2}) shape->add_dim()->set_size(d);
  std::vector<float> w(3 * 3 * 2);
  // The values run from -0.2 to 0.4 in steps of 0.1 and repeat every seven entries, so both signs
  // occur and the pattern does not line up with the kernel's rows of 3 or its 2 channels. A
  // swapped axis would then show in the sums.
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * float(i % 7) - 0.2f;
  tensorflow::NodeDef& k = add_node(g, "weights", "Const");
  (*k.mutable_attr())["dtype"].set_type(tensorflow::DT_FLOAT);
  tensorflow::TensorProto& t = *(*k.mutable_attr())["value"].mutable_tensor();
  t.set_dtype(tensorflow::DT_FLOAT);
  for (int64_t d : {3, 3, 2, 1}) t.mutable_tensor_shape()->add_dim()->set_size(d);
  // Raw bytes in the machine's order, 18 floats or 72 bytes, in place of the float_val list the
  // other graphs use. The explicit length is needed because the data may contain zero bytes.
  t.set_tensor_content(std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(float)));
  tensorflow::NodeDef& conv = add_node(g, "conv", "Conv2D", {"input", "weights"});
  (*conv.mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
  (*conv.mutable_attr())["padding"].set_s("VALID");
  (*conv.mutable_attr())["data_format"].set_s("NHWC");
  // One stride for each dimension in the order N, H, W, C, not just one for each spatial axis.
  for (int64_t s : {1, 1, 1, 1}) (*conv.mutable_attr())["strides"].mutable_list()->add_i(s);
  (*add_node(g, "relu", "Relu", {"conv"}).mutable_attr())["T"].set_type(tensorflow::DT_FLOAT);
  const std::string bytes = g.SerializeAsString();

  // Unknown fields survive a round trip.
  tensorflow::GraphDef back;
  ASSERT_TRUE(back.ParseFromString(bytes + std::string("\xa8\x06\x07", 3)));  // field 101, varint 7
  // The C++ protobuf library writes unknown fields after the known ones, so the extra bytes must
  // be the tail of the message.
  EXPECT_TRUE(back.SerializeAsString().ends_with(std::string("\xa8\x06\x07", 3)));

  cv::dnn::Net net = cv::dnn::readNetFromTensorflow(bytes.data(), bytes.size());
  // The graph is declared NHWC, but OpenCV takes its blob as NCHW, so the 32 values are laid out
  // channel by channel, 16 to each.
  std::vector<float> x(2 * 4 * 4);  // NCHW
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.05f * float(i) - 0.4f;
  const int dims[4] = {1, 2, 4, 4};
  // This Mat only wraps x and does not own the data, so x has to live until forward has run.
  net.setInput(cv::Mat(4, dims, CV_32F, x.data()));
  const cv::Mat out = net.forward("relu");
  // VALID padding gives 4 - 3 + 1 = 2 positions along each axis and there is one output channel,
  // so 2 * 2 = 4 values.
  ASSERT_EQ(out.total(), 4u);
  for (int oy = 0; oy < 2; ++oy)
    for (int ox = 0; ox < 2; ++ox) {
      double acc = 0;
      // The reference result computed by hand from two layouts. For oy=1, ox=0, ky=2, kx=1, c=1
      // the input index is 1*16 + 3*4 + 1 = 29 (NCHW) and the weight index is (2*3 + 1)*2 + 1 = 15
      // (HWIO).
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx)
          for (int c = 0; c < 2; ++c) acc += x[c * 16 + (oy + ky) * 4 + (ox + kx)] * w[(ky * 3 + kx) * 2 + c];
      // Clamping at zero stands for the Relu, since the net is run up to "relu" and not just to
      // "conv".
      EXPECT_NEAR(out.ptr<float>()[oy * 2 + ox], std::max(acc, 0.0), 1e-5);
    }
}

// ---- the TensorFlow loader ----------------------------------------------------------------

class TfLoader : public CheckedEngine {
 protected:
  // The base class goes first, as it configures the engine that the next line changes. The load
  // check is off by default here, so a test needs a double for infer_pb or mxnet_run only if it
  // turns the check on itself.
  void SetUp() override {
    CheckedEngine::SetUp();
    engine.check = false;
    write_file_atomic(pb, qat_graph().SerializeAsString());
  }
  // The probe finds TensorFlow 2.14.0; the converter records its request and gives `model`.
  Seams seams_with(std::function<onnx::ModelProto(const frameworks::GraphDefConvert&)> convert) {
    Seams s = with_tf("2.14.0");
    // The lambda holds this, so the seams must be gone before the fixture is. A ScopedSeams local
    // to the test body sees to that.
    s.from_graph_def = [this, convert](const frameworks::GraphDefConvert& r) {
      // Recorded before convert runs, so a converter that throws still leaves its request behind,
      // and a test can tell a failed conversion from one that was never tried.
      requests.push_back(r);
      return convert(r);
    };
    return s;
  }
  // dir belongs to the base class and is therefore built before this initialiser uses it.
  std::string pb = dir.file("model.pb");
  std::vector<frameworks::GraphDefConvert> requests;
};

// Without TensorFlow each loader says in one error line what is missing and the way to ONNX.
TEST_F(TfLoader, RealProbeAnswersMinusOneEvenForAMissingPath) {
  // This one uses the real probe, so it expects a machine where /usr/bin/python3 has no
  // TensorFlow; the exact import error is part of the compared text.
  ScopedSeams seams(frameworks::host_seams());
  LogRecorder log;
  // The file does not exist, but the probe comes before the path check: the answer is -1 and not
  // an exception about the missing file.
  EXPECT_EQ(engine.load_tensorflow(dir.file("none.pb"), List{Value("x")}, List{Value(shape_list({1, 2, 2, 3}))},
                                   List{Value("y")}),
            -1);
  EXPECT_EQ(engine.load_tflite(dir.file("none.tflite")), -1);
  // The loaders report the absence as an error line only, without the three reinstall warnings
  // that tf_ver_check gives when called directly.
  EXPECT_EQ(warnings_of(log), std::vector<std::string>{});
  std::vector<std::string> errors;
  for (const std::string& l : log.lines())
    if (l.starts_with("E ")) errors.push_back(l);
  const std::string missing =
      ": TensorFlow cannot be imported by /usr/bin/python3 (ModuleNotFoundError(\"No module named 'tensorflow'\")): ";
  EXPECT_THAT(errors, ElementsAre("E load_tensorflow" + missing +
                                      "load_tensorflow needs it and its ONNX converter tf2onnx, which are not "
                                      "installed with the toolkit (Debian has neither). Convert the model to ONNX "
                                      "where they are installed (python3 -m tf2onnx.convert --graphdef model.pb "
                                      "--inputs <input>:0 --outputs <output>:0 --output model.onnx) and load that "
                                      "with load_onnx!",
                                  "E load_tflite" + missing +
                                      "load_tflite needs it and its ONNX converter tf2onnx, which are not installed "
                                      "with the toolkit (Debian has neither). Convert the model to ONNX where they "
                                      "are installed (python3 -m tf2onnx.convert --tflite model.tflite --output "
                                      "model.onnx) and load that with load_onnx!"));
}

TEST_F(TfLoader, PathAndArgumentChecks) {
  // The converter would succeed, so the empty request list at the end proves that each bad
  // argument was refused before any conversion.
  ScopedSeams seams(seams_with([](const auto&) { return converted_relu(); }));
  // The file is really created, because existence is checked before the extension and the case
  // would otherwise end with the wrong message.
  const std::string upper = dir.file("model.PB");
  write_file_atomic(upper, "x");
  const List sizes{Value(shape_list({1, 8, 8, 3}))};
  const List names{Value("data")};
  struct Case {
    const char* name;
    Value path, inputs, sizes, outputs;
    std::string error;
    bool warned;  // the tensor-name warning came first
  };
  Tuple tuple_names{Value("data")};
  // The cases also pin the order of the checks: existence, extension, the type of the inputs, then
  // the outputs and the shapes. The tensor-name warning is given once the inputs have passed as a
  // list, so it accompanies the last three errors and not the first three.
  const std::vector<Case> cases = {
      {"missing, no .pb", Value(dir.file("none.txt")), names, sizes, names,
       "Model file " + dir.file("none.txt") + " does not exist!", false},
      {"extension in capitals", Value(upper), names, sizes, names,
       "The extension of 'model.PB' is not '.pb', please check if the model is correct!", false},
      {"inputs a tuple", Value(pb), Value(tuple_names), sizes, names, "The inputs ('data',) must be a list!", false},
      {"outputs no list", Value(pb), names, sizes, Value("out"), "The outputs 'out' must be a list!", true},
      {"shape a tuple", Value(pb), names, List{Value(Tuple{Value(int64_t{1})})}, names,
       "The input_size_list [(1,)] must be a list of list!", true},
      {"flat shape", Value(pb), names, shape_list({1, 2}), names, "The input_size_list [1, 2] must be a list of list!",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    EXPECT_THAT(error_of([&] { engine.load_tensorflow(c.path, c.inputs, c.sizes, c.outputs); }), HasSubstr(c.error));
    EXPECT_EQ(log.has("The inputs name should be a tensor name instead of node name"), c.warned);
  }
  EXPECT_TRUE(requests.empty());
}

TEST_F(TfLoader, KeywordsRotationAndOpset) {
  ScopedSeams seams(seams_with([](const auto&) { return converted_relu(); }));
  List user_sizes{Value(shape_list({1, 8, 8, 3}))};
  const Value sizes(user_sizes);
  LogRecorder log;
  ASSERT_EQ(engine.load_tensorflow(pb, List{Value("data")}, sizes, List{Value("out")}), 0);
  const std::vector<std::string> warned = warnings_of(log);
  // Exactly one such warning, though neither "data" nor "out" carries a ":0". The names are
  // completed instead of refused, as the request below shows.
  EXPECT_EQ(std::count(warned.begin(), warned.end(), "The inputs name should be a tensor name instead of node name"),
            1);
  ASSERT_EQ(requests.size(), 1u);
  const frameworks::GraphDefConvert& r = requests[0];
  EXPECT_THAT(r.input_names, ElementsAre("data:0"));
  EXPECT_THAT(r.output_names, ElementsAre("out:0"));
  // The converter is asked for the engine's opset, but for 18 at most.
  EXPECT_EQ(r.opset, std::min<int64_t>(engine.ir_opset, 18));
  // The override keeps the shape as the TensorFlow graph has it, NHWC, and inputs_as_nchw
  // separately asks for the converted model to take NCHW. The rotated shape [1, 3, 8, 8] shows up
  // only in the engine's meta below.
  EXPECT_EQ(repr(r.shape_override.at("data:0")), "[1, 8, 8, 3]");
  ASSERT_TRUE(r.inputs_as_nchw);
  EXPECT_THAT(*r.inputs_as_nchw, ElementsAre("data:0"));
  EXPECT_EQ(repr(sizes), "[[1, 8, 8, 3]]");  // the caller's list is untouched
  const Map& rec = engine.inputs_meta.at("attrs").as_map().at("data:0").as_map();
  EXPECT_EQ(repr(rec.at("shape")), "[1, 3, 8, 8]");
  EXPECT_EQ(rec.at("layout_ori").as_text(), "nhwc");
  EXPECT_EQ(engine.ori_model_path, pb);
  // The QAT graph's record, re-keyed? The converted model has no Conv: it stays.
  EXPECT_TRUE(engine.qat_inf.contains("conv1/weights_quant/FakeQuantWithMinMaxVars"));
  tensorflow::GraphDef written;
  ASSERT_TRUE(written.ParseFromString(read_file(engine.temp_dir->path() + "/optimized_tf.pb")));
  // Compared as messages and not as bytes, because attr is a protobuf map and the order in which
  // its entries are serialised is not fixed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(written, qat_graph()));

  // NCHW inputs: no rotation, no inputs_as_nchw; a lower opset passes as it is.
  engine.ir_opset = 15;
  ASSERT_EQ(engine.load_tensorflow(pb, List{Value("data")}, List{Value(shape_list({1, 3, 8, 8}))}, List{Value("out")},
                                   Value(true)),
            0);
  EXPECT_FALSE(requests[1].inputs_as_nchw);
  EXPECT_EQ(requests[1].opset, 15);
  const Map& nchw = engine.inputs_meta.at("attrs").as_map().at("data:0").as_map();
  EXPECT_NE(repr(nchw.at("layout_ori")), "'nhwc'");
}

TEST_F(TfLoader, OrderThenRekeyingThenGraph) {
  ScopedSeams seams(seams_with([](const auto&) {
    return ModelBuilder(13)
        .input("b:0", {{1, 3, 4, 4}})
        .input("a:0", {{1, 3, 4, 4}})
        .init("conv1/weights_quant/FakeQuantWithMinMaxVars:0",
              Array::from_vector(std::vector<float>(27, 0.1f), {1, 3, 3, 3}), false)
        .node("Add", {"a:0", "b:0"}, {"s"}, "add")
        .node("Conv", {"s", "conv1/weights_quant/FakeQuantWithMinMaxVars:0"}, {"o1:0"}, "conv")
        .node("Relu", {"s"}, {"o2:0"}, "relu")
        .output("o2:0", {{1, 3, 4, 4}})
        .output("o1:0", {{1, 1, 2, 2}})
        .build();
  }));
  // The converter returns the inputs as b, a and the outputs as o2, o1, and the request names them
  // the other way round. The conv1 record must also find its convolution under the name with ":0".
  ASSERT_EQ(engine.load_tensorflow(pb, List{Value("a"), Value("b")},
                                   List{Value(shape_list({1, 4, 4, 3})), Value(shape_list({1, 4, 4, 3}))},
                                   List{Value("o1"), Value("o2")}),
            0);
  std::vector<std::string> in, out;
  for (const auto& v : engine.ir->model.graph().input()) in.push_back(v.name());
  for (const auto& v : engine.ir->model.graph().output()) out.push_back(v.name());
  // Only the first two entries are compared, so further graph inputs may follow the requested
  // ones.
  EXPECT_THAT(std::vector<std::string>(in.begin(), in.begin() + 2), ElementsAre("a:0", "b:0"));
  EXPECT_THAT(out, ElementsAre("o1:0", "o2:0"));
  EXPECT_EQ(record_text(engine.qat_inf),
            "conv1/weights_quant/FakeQuantWithMinMaxVars:0{min=[-0.5];max=[0.5];dtype='int8';narrow_range=True;}");
  EXPECT_TRUE(engine.ir->qat);
}

TEST_F(TfLoader, FailingConversionRegionWarnsAndKeepsQatInf) {
  // The return type is spelled out because the body returns nothing from which a ModelProto could
  // be deduced.
  ScopedSeams seams(seams_with([](const auto&) -> onnx::ModelProto { fail("converter broke"); }));
  // Two failures inside the region that is caught and turned into -1: the converter throws, or the
  // number of shapes does not match the number of input names.
  for (const bool two_shapes : {false, true}) {
    SCOPED_TRACE(two_shapes);
    requests.clear();
    // Emptied in each round, so that the check at the end of the loop proves this load filled the
    // table and not the one before.
    engine.qat_inf.clear();
    LogRecorder log;
    List sizes{Value(shape_list({1, 8, 8, 3}))};
    if (two_shapes) sizes.push_back(Value(shape_list({1, 8, 8, 3})));
    EXPECT_EQ(engine.load_tensorflow(pb, List{Value("data")}, sizes, List{Value("out")}), -1);
    const std::vector<std::string> w = warnings_of(log);
    // Indexing starts at 1 below because the first warning is the one about "data" being no tensor
    // name. More may follow the three, so only a minimum is asserted.
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[1], "Catch exception when loading tensorflow model: " + pb + "!");
    EXPECT_EQ(w[2], "Make sure that the tensorflow version of '" + pb +
                        "' is consistent with the installed tensorflow version '2.14.0'!");
    EXPECT_TRUE(log.has(two_shapes ? "input_size_list holds 2 shapes for 1 input names!" : "converter broke"));
    EXPECT_TRUE(log.has("Traceback (most recent call last):"));
    // With two shapes for one name the load fails before the converter is called; with one shape
    // the converter is called and throws.
    EXPECT_EQ(requests.size(), two_shapes ? 0u : 1u);
    EXPECT_TRUE(engine.qat_inf.contains("conv1/weights_quant/FakeQuantWithMinMaxVars"));
  }
  // A file that cannot be parsed fails ahead of the caught region, so this load throws where the
  // ones above returned -1.
  write_file_atomic(pb, std::string("\xff\xff\xff\xff", 4));
  EXPECT_THAT(
      error_of([&] {
        engine.load_tensorflow(pb, List{Value("data")}, List{Value(shape_list({1, 8, 8, 3}))}, List{Value("out")});
      }),
      HasSubstr("holds no valid TensorFlow GraphDef"));
}

TEST_F(TfLoader, CheckGetsTheTemporaryGraphAndTensorNames) {
  engine.check = true;
  // The infer_pb double below writes to locals through references. They are declared before the
  // ScopedSeams, so the seams are taken down first.
  Seams s = seams_with([](const auto&) { return converted_relu(); });
  std::string seen_file;
  std::vector<std::string> seen_outputs;
  Array seen_feed;
  s.infer_pb = [&](const std::string& f, const std::vector<std::string>& outs,
                   const OrderedMap<std::string, Array>& feed) {
    seen_file = f;
    seen_outputs = outs;
    seen_feed = feed.at("data:0");
    // Relu in TensorFlow's layout, handed back in the converted graph's.
    return std::vector<Array>{transpose(maximum(feed.at("data:0"), Array::scalar<float>(0)), {0, 3, 1, 2})};
  };
  ScopedSeams seams(s);
  LogRecorder log;
  ASSERT_EQ(engine.load_tensorflow(pb, List{Value("data")}, List{Value(shape_list({1, 8, 8, 3}))}, List{Value("out")}),
            0);
  EXPECT_EQ(seen_file, engine.temp_dir->path() + "/optimized_tf.pb");
  EXPECT_THAT(seen_outputs, ElementsAre("out:0"));
  // The two sides get the same data in different layouts: the TensorFlow graph is fed NHWC, while
  // engine.input_feed keeps NCHW for the converted graph.
  EXPECT_EQ(seen_feed.shape(), (Shape{1, 8, 8, 3}));
  EXPECT_TRUE(log.has("pb check ..."));
  ASSERT_TRUE(engine.input_feed && engine.ori_outputs && engine.ori_inputs);
  EXPECT_EQ(engine.input_feed->at("data:0").shape(), (Shape{1, 3, 8, 8}));
  // Relu works element by element, so the cosine reaches 1 only if the input was transposed for
  // the TensorFlow side consistently with the {0, 3, 1, 2} of the double's answer.
  EXPECT_THAT(reference_cosines(engine), ElementsAre(::testing::DoubleNear(1.0, 1e-6)));
}

// ---- the TensorFlow Lite loader --------------------------------------------------------------

class FakeInterpreter : public frameworks::LiteInterpreter {
 public:
  std::vector<frameworks::TensorDetail> inputs, outputs, tensors;
  // Holds inputs and outputs alike, by tensor index. As invoke computes nothing, a test must store
  // in advance each tensor that will be read.
  OrderedMap<int64_t, Array> values;
  std::vector<frameworks::TensorDetail> get_input_details() override { return inputs; }
  std::vector<frameworks::TensorDetail> get_output_details() override { return outputs; }
  std::vector<frameworks::TensorDetail> get_tensor_details() override { return tensors; }
  void set_tensor(int64_t index, const Array& value) override { values.insert_or_assign(index, value); }
  void invoke() override {}
  Array get_tensor(int64_t index) override { return values.at(index); }
};

frameworks::TensorDetail detail(int64_t index, std::string name, std::vector<double> scales = {}) {
  frameworks::TensorDetail d;
  d.index = index;
  d.name = std::move(name);
  // Every scale gets a zero point of 0, which keeps the two lists equally long. Without scales the
  // parameters stay unset, as for a float tensor.
  if (!scales.empty()) d.quantization_parameters = std::pair{scales, std::vector<int64_t>(scales.size(), 0)};
  return d;
}

TEST_F(TfLoader, LiteLoaderOpsetKeywordsAndFailure) {
  const std::string model = dir.file("m.tflite");
  write_file_atomic(model, "lite");
  std::vector<frameworks::TfliteConvert> seen;
  Seams s = with_tf("2.14.0");
  // Captured by reference and changed between loads, so a single interpreter double can describe
  // "w" with two scales (per axis) or with one.
  bool per_axis = true;
  s.open_lite_interpreter = [&](const std::string&, bool) {
    auto it = std::make_unique<FakeInterpreter>();
    it->inputs = {detail(0, "data:0")};
    it->outputs = {detail(1, "out:0")};
    it->tensors = {detail(0, "data:0"),
                   detail(2, "w", per_axis ? std::vector<double>{0.1, 0.2} : std::vector<double>{0.1}),
                   detail(1, "out:0")};
    return std::unique_ptr<frameworks::LiteInterpreter>(std::move(it));
  };
  s.convert_tflite = [&](const frameworks::TfliteConvert& r) {
    seen.push_back(r);
    return converted_relu();
  };
  ScopedSeams seams(s);
  // An engine opset of 19 is cut to 18 in the request. 12 is raised to 13 if a tensor is quantised
  // per axis, since ONNX's DequantizeLinear has its axis attribute only from 13 on, and 12 stays
  // 12 with a single scale.
  for (const auto& [opset, axis, want] :
       std::vector<std::tuple<int64_t, bool, int64_t>>{{19, true, 18}, {12, true, 13}, {12, false, 12}}) {
    engine.ir_opset = opset;
    per_axis = axis;
    ASSERT_EQ(engine.load_tflite(model), 0);
    EXPECT_EQ(seen.back().opset, want);
    // Raising the opset also changes the engine, 12 becoming 13, whereas the cut to 18 concerns
    // the request alone and leaves the engine at 19. This is why ir_opset is set anew in each
    // round.
    EXPECT_EQ(engine.ir_opset, opset == 12 && axis ? 13 : opset);
  }
  // A reference into the vector, valid only until the next load appends to seen. The load after
  // these checks therefore reads seen.back() again.
  const frameworks::TfliteConvert& r = seen.back();
  EXPECT_FALSE(r.frozen_graph);
  EXPECT_EQ(r.tflite_path, model);
  EXPECT_FALSE(r.dequantize);
  EXPECT_THAT(r.input_names, ElementsAre("data:0"));
  EXPECT_THAT(r.output_names, ElementsAre("out:0"));
  EXPECT_THAT(*r.inputs_as_nchw, ElementsAre("data:0"));
  ASSERT_EQ(engine.load_tflite(model, Value(true)), 0);
  EXPECT_FALSE(seen.back().inputs_as_nchw);

  // The same path is tried twice: while the file is absent the existence check answers, and once
  // it is written the extension check does.
  EXPECT_THAT(error_of([&] { engine.load_tflite(dir.file("m.TFLITE")); }),
              HasSubstr("Model file " + dir.file("m.TFLITE") + " not exists!"));
  write_file_atomic(dir.file("m.TFLITE"), "x");
  EXPECT_THAT(error_of([&] { engine.load_tflite(dir.file("m.TFLITE")); }),
              HasSubstr("The extension of 'm.TFLITE' is not '.tflite', please check if the model is correct!"));

  // A folder named like a model is refused as what it is; a file the interpreter cannot
  // open fails the load.
  const std::string folder = dir.file("d.tflite");
  std::filesystem::create_directory(folder);
  EXPECT_THAT(error_of([&] { engine.load_tflite(folder); }),
              HasSubstr("The model '" + folder + "' is a directory, not a file!"));
  const std::string unreadable = dir.file("u.tflite");
  write_file_atomic(unreadable, "x");
  // A copy of the working seams in which just the opening fails, so the -1 below can come from
  // nothing else.
  Seams failing = s;
  failing.open_lite_interpreter = [](const std::string& p, bool) -> std::unique_ptr<frameworks::LiteInterpreter> {
    fail("cannot open {}", p);
  };
  ScopedSeams broken(failing);
  LogRecorder log;
  EXPECT_EQ(engine.load_tflite(unreadable), -1);
  // The empty matcher accepts whatever the third warning says; what it pins is that there are
  // exactly three.
  EXPECT_THAT(warnings_of(log), ElementsAre("Catch exception when loading tflite model: " + unreadable + "!",
                                            "Make sure that the tensorflow version of '" + unreadable +
                                                "' is consistent with the installed tensorflow version '2.14.0'!",
                                            HasSubstr("")));
  // The path is recorded before the interpreter is opened, so it names the failed model as well.
  EXPECT_EQ(engine.ori_model_path, unreadable);
}

TEST_F(TfLoader, LiteCheckPairsByNameWithOneQuantEntryPerOutput) {
  // Two graph outputs: y1 float, y2 whose interpreter tensor is uint8 with (0.5, 128);
  // a third, y3, the interpreter does not have.
  ScopedSeams seams(with_tf("2.14.0"));
  engine.config(make_args());
  engine._create_ir_and_inputs_meta(ModelBuilder(13)
                                        .input("x", {{1, 3, 4, 4}})
                                        .node("Relu", {"x"}, {"y1"}, "r1")
                                        .node("Relu", {"x"}, {"y2"}, "r2")
                                        .node("Relu", {"x"}, {"y3"}, "r3")
                                        .output("y1", {{1, 3, 4, 4}})
                                        .output("y2", {{1, 3, 4, 4}})
                                        .output("y3", {{1, 3, 4, 4}})
                                        .build(),
                                    {}, {}, false, false, std::nullopt, true);
  Seams s = with_tf("2.14.0");
  Array fed;
  s.open_lite_interpreter = [&](const std::string&, bool) {
    auto it = std::make_unique<FakeInterpreter>();
    it->inputs = {detail(0, "x")};
    frameworks::TensorDetail q = detail(2, "y2");
    // y2 carries a scale of 0.5 and a zero point of 128 as a plain pair. y1 has none, and the
    // results must reflect that at the same positions.
    q.quantization = std::pair{0.5, int64_t{128}};
    it->outputs = {detail(1, "y1"), q};
    it->tensors = {detail(0, "x"), detail(1, "y1"), q, detail(3, "dump/me:0")};
    // Output tensors must be in place before the check reads them. They are NHWC with 4 * 4 * 3 =
    // 48 values, as the interpreter would hold them.
    it->values.insert_or_assign(1, Array::from_vector(std::vector<float>(48, 0.5f), {1, 4, 4, 3}));
    it->values.insert_or_assign(2, Array::from_vector(std::vector<uint8_t>(48, 0), {1, 4, 4, 3}));
    it->values.insert_or_assign(3, Array::from_vector(std::vector<uint8_t>{0, 255}));
    struct Recording : FakeInterpreter {
      Array* fed;
      void set_tensor(int64_t index, const Array& v) override {
        *fed = v;
        // Passes the value on to the base as well, so it can still be read back with get_tensor.
        FakeInterpreter::set_tensor(index, v);
      }
    };
    auto rec = std::make_unique<Recording>();
    // Assigns just the base part: the detail lists and the stored tensors move into the recording
    // object, which keeps its own set_tensor. The fed pointer is not covered by this and is set on
    // the next line.
    static_cast<FakeInterpreter&>(*rec) = *it;
    rec->fed = &fed;
    return std::unique_ptr<frameworks::LiteInterpreter>(std::move(rec));
  };
  ScopedSeams fake(s);
  ScopedEnv dump("DUMP_Q", "1");
  const TfliteCheckResult r =
      tflite_check(*engine.ir, "m.tflite", engine.inputs_meta, engine.qat_inf, false, dir.path());
  EXPECT_EQ(fed.shape(), (Shape{1, 4, 4, 3}));
  EXPECT_EQ(r.onnx_inputs.at("x").shape(), (Shape{1, 3, 4, 4}));
  // One entry for each graph output, in graph order, including an empty one for y3. Leaving it out
  // would shift later outputs against their quantisation entries.
  ASSERT_EQ(r.outputs.size(), 3u);
  EXPECT_TRUE(r.outputs[0] && r.outputs[1]);
  EXPECT_FALSE(r.outputs[2]);
  ASSERT_EQ(r.quant_params.size(), 3u);
  EXPECT_FALSE(r.quant_params[0]);
  EXPECT_EQ(r.quant_params[1], (std::pair<double, int64_t>{0.5, 128}));
  EXPECT_FALSE(r.quant_params[2]);
  // In the file name '/' and ':' both become '_'. The uint8 values are shifted by 128 on the way
  // out, so 0 is written as -128 and 255 as 127, and the .npy file is int32.
  EXPECT_EQ(read_file(dir.file("dump_q/tflite/dump_me_0.txt")), "-128.000000\n127.000000\n");
  EXPECT_EQ(load_npy(dir.file("dump_q/tflite/dump_me_0.npy")).dtype(), DType::int32);
}

TEST_F(TfLoader, PbCheckTransposesTheDequantisedInput) {
  engine._create_ir_and_inputs_meta(converted_relu(), {"data:0"}, {{1, 3, 8, 8}}, false, false, std::nullopt, true);
  // The nested maps are taken out level by level, changed at the innermost one and put back from
  // the inside out, so that the new scale and zero point reach meta.
  Map meta = engine.inputs_meta;
  Map attrs = meta.at("attrs").as_map();
  Map rec = attrs.at("data:0").as_map();
  rec.insert_or_assign("scale", 0.5);
  rec.insert_or_assign("zero_point", int64_t{128});
  attrs.insert_or_assign("data:0", rec);
  meta.insert_or_assign("attrs", attrs);
  Seams s = with_tf("2.14.0");
  Array fed;
  s.infer_pb = [&](const std::string&, const std::vector<std::string>&, const OrderedMap<std::string, Array>& feed) {
    fed = feed.at("data:0");
    // The double's output only has to have the right shape, 3 * 8 * 8 = 192 values. This test
    // looks at what was fed and not at the outputs.
    return std::vector<Array>{Array::from_vector(std::vector<float>(192, 0.0f), {1, 3, 8, 8})};
  };
  ScopedSeams seams(s);
  const OnnxCheckResult r = pb_check(*engine.ir, "g.pb", meta, {"out:0"}, engine.qat_inf, dir.path());
  const std::vector<float> x = r.onnx_inputs.at("data:0").astype(DType::float32).to_vector<float>();
  // Moves the converted graph's input from NCHW to NHWC, so that both arrays can be compared index
  // by index.
  const std::vector<float> want = transpose(Array::from_vector(x, {1, 3, 8, 8}), {0, 2, 3, 1}).to_vector<float>();
  ASSERT_EQ(fed.shape(), (Shape{1, 8, 8, 3}));
  const std::vector<float> got = fed.astype(DType::float32).to_vector<float>();
  // The TensorFlow side gets real values, (q - 128) * 0.5: a quantised input of 130 is fed as 1.0
  // and 128 as 0.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], (want[i] - 128) * 0.5, 1e-4) << i;
}

// ---- the MXNet loader ----------------------------------------------------------------------

TEST_F(TfLoader, MxnetArgumentsConverterAndSingleInput) {
  const std::string sym = dir.file("net.json"), params = dir.file("net.params"), upper = dir.file("net.JSON");
  // The content does not matter, because the converter and the runner are doubles; only existence
  // and extension are looked at.
  for (const std::string& f : {sym, params, upper}) write_file_atomic(f, "{}");
  const Value sizes = List{Value(shape_list({1, 3, 8, 8}))};
  struct Case {
    const char* name;
    std::string symbol, params;
    Value sizes;
    std::string error;
  };
  // Each case passes all the checks before its own: the symbol's existence, its extension, the
  // params file, the sizes, and last the converter, which host_seams does not provide.
  const std::vector<Case> cases = {
      {"missing symbol", dir.file("none.txt"), params, sizes, "Model file " + dir.file("none.txt") + " not exists!"},
      {"capital extension", upper, params, sizes,
       "The extension of 'net.JSON' is not '.json', please check if the model is correct!"},
      {"missing params", sym, dir.file("none.params"), sizes,
       "Params file " + dir.file("none.params") + " not exists!"},
      {"no sizes", sym, params, Value(), "input_size_list should not be empty."},
      {"no converter", sym, params, sizes, "The MXNet converter (mxnet2onnx export_model) is not available"},
  };
  {
    ScopedSeams host(frameworks::host_seams());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_THAT(error_of([&] { engine.load_mxnet(c.symbol, c.params, c.sizes); }), HasSubstr(c.error));
    }
  }
  // The last case got as far as the missing converter, so the path is already recorded when a load
  // fails there.
  EXPECT_EQ(engine.ori_model_path, sym);

  Seams s = frameworks::host_seams();
  std::vector<Shape> seen_shapes;
  std::string seen_path;
  s.mxnet_export_model = [&](const std::string&, const std::string&, const std::vector<Shape>& shapes, DType t,
                             const std::string& out) {
    EXPECT_EQ(t, DType::float32);
    seen_shapes = shapes;
    seen_path = out;
    // The exporter hands its result over as a file, which the loader reads afterwards, so the
    // double has to write a real model to the path it is given.
    write_file_atomic(out, relu_model({1, 3, 8, 8}).SerializeAsString());
  };
  std::vector<std::string> mx_names;
  s.mxnet_run = [&](const std::string&, const std::vector<std::string>& names, const std::string&, const Array& in) {
    mx_names = names;
    return maximum(in, Array::scalar<float>(0));
  };
  ScopedSeams seams(s);
  engine.check = true;
  ASSERT_EQ(engine.load_mxnet(sym, params, sizes), 0);
  EXPECT_THAT(seen_shapes, ElementsAre(Shape{1, 3, 8, 8}));
  EXPECT_EQ(seen_path, engine.temp_dir->path() + "/tmp.onnx");
  // MXNet is fed under the name "data" although the converted graph calls its input "x".
  EXPECT_THAT(mx_names, ElementsAre("data"));
  EXPECT_THAT(reference_cosines(engine), ElementsAre(::testing::DoubleNear(1.0, 1e-6)));

  Map meta = engine.inputs_meta;
  Map attrs = meta.at("attrs").as_map();
  // The second input exists only in the meta; the graph still has one. The check must therefore
  // refuse on the number of entries in attrs.
  attrs.insert_or_assign("second", attrs.at("x"));
  meta.insert_or_assign("attrs", attrs);
  EXPECT_THAT(error_of([&] { mxnet_check(*engine.ir, sym, params, meta, dir.path()); }),
              HasSubstr("MXNet model currently only support single input model! "));
}

}  // namespace
}  // namespace vexa

// The bias correction: each channel's mean output error corrected on Conv, ConvTranspose and
// Gemm, both run modes, the walk's groups, and its errors reaching the caller.
#include <cmath>
#include <functional>

#include "../common/calib_cnns.h"
#include "../common/quantizer_kit.h"
#include "vexa/bias_fixer/bias_fixer.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Height and width of the generated pictures in the small models. Flatten therefore hands Gemm 3 *
// 4 * 4 = 48 inputs, which is the row count of its weight.
constexpr int64_t kSide = 4;

// Random values with the output channel 0 set to zero (it quantises exactly).
Array weights(Shape shape, int64_t channel_axis, uint32_t seed) {
  // The channel axis is a parameter because the operators differ: Conv keeps its output channels
  // on axis 0, ConvTranspose and this Gemm on axis 1.
  const Array r = random_array(shape, seed, -1.0f, 1.0f);
  std::vector<float> v = r.to_vector<float>();
  int64_t inner = 1;
  for (size_t d = static_cast<size_t>(channel_axis) + 1; d < shape.size(); ++d) inner *= shape[d];
  const int64_t channels = shape[static_cast<size_t>(channel_axis)];
  // Dividing by the size of the axes behind the channel axis and taking the remainder gives the
  // channel of a flat index. For a {3, 3, 1, 1} weight with axis 0, inner is 3 and entries 0 to 2
  // become zero; with axis 1, inner is 1 and entries 0, 3 and 6 do.
  for (size_t k = 0; k < v.size(); ++k)
    if ((static_cast<int64_t>(k) / inner) % channels == 0) v[k] = 0.0f;
  return Array::from_vector(v, shape);
}

// x -> MaxPool (1x1) -> p -> <op>(w, b) -> y, three output channels, channel 0 with zero
// weights and bias. Gemm reads Flatten's output instead (its channels are its columns).
onnx::ModelProto layer_model(const std::string& op, bool reduce = false, Array bias = Array()) {
  // An empty array stands for "use the default bias". Its entry 0 is zero to match the zero
  // weights of channel 0, so that channel has no quantisation error to correct.
  if (bias.size() == 0) {
    std::vector<float> b{0.0f, 0.25f, -0.5f};
    bias = Array::from_vector(b);
  }
  ModelBuilder m(13);
  m.input("x", ints({1, 3, kSide, kSide})).init("b", bias, false);
  std::string in = "p";
  if (op == "Gemm") {
    // Without transB the Gemm weight is {inputs, outputs}, so the zeroed output channel is a
    // column.
    m.node("Flatten", {"x"}, {"f"}, "flatten").init("w", weights({3 * kSide * kSide, 3}, 1, 3), false);
    m.node("Gemm", {"f", "w", "b"}, {"y"}, "layer");
  } else {
    m.node("MaxPool", {"x"}, {"p"}, "pool", {attr("kernel_shape", ints({1, 1}))});
    m.init("w", op == "Conv" ? weights({3, 3, 1, 1}, 0, 3) : weights({3, 3, 1, 1}, 1, 3), false);
    m.node(op, {"p", "w", "b"}, {"y"}, "layer");
  }
  // ReduceMean without axes also averages over the batch axis, so samples stacked into one batch
  // would be mixed in r. BothRunModesGiveTheSameBiases uses this to get the per-sample run.
  if (reduce) m.node("ReduceMean", {"y"}, {"r"}, "reduce", {attr("keepdims", int64_t{1})}).output("r");
  return m.output("y").build();
}

Map output_record(int64_t idx, List shape) {
  return Map{{"is_output", true}, {"idx", idx}, {"shape", std::move(shape)}, {"dtype", "float32"}, {"layout", "nchw"}};
}

// A graph calibrated on generated pictures (normalised to [0, 1]) with its table.
struct Calibrated {
  // The directory is kept with the rest because the list and the pictures it names are read again
  // after calibrate returns, by the correction and by mean_errors.
  TempDir dir;
  std::string list;
  Map meta;
  QuantParam p;
  std::unique_ptr<IRGraph> ir;
  QuantTab tab;
};

// The struct is heap-allocated and returned by pointer, so its members keep their addresses while
// tests build correctors over ir, p and tab.
std::unique_ptr<Calibrated> calibrate(const onnx::ModelProto& model, const char* dtype_w, int n = 8) {
  auto c = std::make_unique<Calibrated>();
  c->list = write_dataset(c->dir, "cal", n, kSide, kSide);
  c->ir = graph_of(model);
  Map attrs{{"x", input_record(0, {1, 3, kSide, kSide}, 0.0, 255.0)}};
  int64_t idx = 0;
  // Each graph output gets a record numbered in graph order. Reading the value of each dimension
  // presumes shapes that are fully known.
  for (const std::string& out : c->ir->outputs) {
    List dims;
    const auto shape = c->ir->get_shape(out);
    for (const Dim& d : *shape) dims.emplace_back(d.value());
    attrs.insert_or_assign(out, output_record(idx++, dims));
  }
  c->meta = inputs_meta(c->list, attrs);
  c->p = int8_param(c->meta);
  // The weight type has to be set before the Quantizer is built from these settings; int4 gives
  // the coarse weights whose error the tests measure.
  c->p.dtype_w = setting<QDtype>(dtype_w);
  Quantizer q(c->ir.get(), c->p);
  ::testing::internal::CaptureStderr();
  q.run(c->meta);
  (void)::testing::internal::GetCapturedStderr();
  // The table is copied out because the Quantizer is local to this function, while the tests go on
  // to modify the table.
  c->tab = q.quant_tab();
  return c;
}

// Applies the same mean 0 and divisor 255 as the input record in calibrate, so a pixel of 255
// becomes 1.0 and the measured inputs match the calibrated ones.
Array picture_input(const std::string& path) {
  return preprocess_input(get_input_img(Value(path), "nchw", {1, 3, kSide, kSide}, "nchw", false), "nchw",
                          std::vector<double>(3, 0.0), std::vector<double>(3, 255.0), "float32");
}

// Returns a reference into the graph, so the graph must outlive the use. A missing name throws
// instead of giving an empty node.
const onnx::NodeProto& node_named(const IRGraph& ir, const std::string& name) {
  for (const onnx::NodeProto& n : ir.node())
    if (n.name() == name) return n;
  throw std::runtime_error("no node " + name);
}

// Per output channel of y: the mean over the samples and positions of the layer's output with
// weight and bias fake-quantised by `tab` (graph `q`) minus the float output (graph `f`), both
// reading the pictures passed through `in_par` (the record of the layer's input).
std::vector<double> mean_errors(const Calibrated& c, IRGraph& f, IRGraph& q, const QuantTab& tab,
                                const QuantRecord& in_par) {
  const Session sf(f), sq(q);
  const onnx::NodeProto& node = node_named(q, "layer");
  // Weight and bias come from q's constants, so a bias already corrected in that graph is the one
  // being measured. The records must hold scales at this point.
  const Array w = *fake_tensor(*q.get_const("w"), &tab.at("w"), &node, &q);
  const Array b = *fake_tensor(*q.get_const("b"), &tab.at("b"), &node, &q);
  std::vector<double> sum;
  int64_t count = 0;
  for (const DatasetSample& s : get_input_paths(c.list)) {
    // The input is quantised at x although the record belongs to the layer's input. That is
    // equivalent because the 1x1 MaxPool and Flatten pass the values on unchanged.
    const Array x = *fake_tensor(picture_input(s[0]), &in_par);
    const Array yf = sf.run(SessionFeed{{"x", x}}).at(0);
    // Feeding w and b by name overrides the graph's own initializers, so the same model runs with
    // quantised constants and needs no edited copy.
    const Array yq = sq.run(SessionFeed{{"x", x}, {"w", w}, {"b", b}}).at(0);
    const int64_t ch = yf.dim(1), inner = yf.size() / ch;
    sum.resize(static_cast<size_t>(ch));
    const std::vector<double> vf = yf.to_vector<double>(), vq = yq.to_vector<double>();
    // With one sample per run the flat index divided by inner is the channel. A Conv output of {1,
    // 3, 4, 4} has inner 16, so index 20 belongs to channel 1; for Gemm inner is 1.
    for (size_t k = 0; k < vf.size(); ++k) sum[k / static_cast<size_t>(inner)] += vq[k] - vf[k];
    count += inner;
  }
  // The divisor is samples times positions, for example 8 * 16 = 128 for Conv and 8 for Gemm.
  for (double& e : sum) e /= static_cast<double>(count);
  return sum;
}

// A finished correction leaves the scales and zero points empty, because the biases they were
// derived from have changed. A caller has to run compute_param before using the table again.
void expect_no_scales(const QuantTab& tab) {
  for (const auto& [name, r] : tab) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_empty_list(r, qkey::scale));
    EXPECT_TRUE(is_empty_list(r, qkey::zero_point));
  }
}

TEST(BiasFixer, CorrectsEachChannelsMeanOutputError) {
  for (const char* op : {"Conv", "ConvTranspose", "Gemm"})
    for (const char* dtype : {"int8", "int4"}) {
      SCOPED_TRACE(fmt::format("{} {}", op, dtype));
      auto c = calibrate(layer_model(op), dtype);
      const std::string in = std::string(op) == "Gemm" ? "f" : "p";
      // The copy is taken before the run, which writes the corrected bias into c->ir; it stays the
      // float reference for both measurements.
      auto ref = c->ir->deepcopy();
      const QuantTab before = c->tab;
      // The old table is saved because the run empties the scales. Its input record is also used
      // for the second measurement, so both errors are taken on identical inputs.
      const std::vector<double> err_before = mean_errors(*c, *ref, *c->ir, before, before.at(in));
      const std::vector<double> b0 = c->ir->get_const("b")->to_vector<double>();

      IBC ibc(*c->ir, c->p, c->tab);
      EXPECT_FALSE(ibc.is_layer);
      EXPECT_EQ(ibc.batch_size, 0);
      ::testing::internal::CaptureStderr();
      ibc.run();
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_THAT(err, HasSubstr("IBC"));
      EXPECT_EQ(ibc.batch_size, 0);
      expect_no_scales(c->tab);

      // Fills in the scales that the run emptied; mean_errors and the step read below depend on
      // them.
      compute_param(*c->ir, c->tab, c->p);
      const std::vector<double> err_after = mean_errors(*c, *ref, *c->ir, c->tab, before.at(in));
      const std::vector<double> step = reals(c->tab.at("b"), qkey::scale);
      const std::vector<double> b1 = c->ir->get_const("b")->to_vector<double>();
      ASSERT_EQ(err_after.size(), 3u);
      double largest = 0;
      for (size_t ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(ch);
        // A per-tensor record has a single scale that serves the three channels, a per-channel
        // record has one for each.
        const double s = step[step.size() == 1 ? 0 : ch];
        // The bias is itself stored in steps of s, so the mean error cannot be brought exactly to
        // zero; up to one step may remain.
        EXPECT_LE(std::abs(err_after[ch]), s) << err_before[ch];
        largest = std::max(largest, std::abs(err_before[ch]) / s);
        // Quantised outputs above float give a smaller bias, below a larger one.
        if (err_before[ch] > s) {
          EXPECT_LT(b1[ch], b0[ch]);
        }
        if (err_before[ch] < -s) {
          EXPECT_GT(b1[ch], b0[ch]);
        }
      }
      EXPECT_EQ(b1[0], b0[0]);  // exact weights keep their bias
      EXPECT_GT(largest, 4.0);  // the quantisation did shift the output
    }
}

TEST(BiasFixer, BothRunModesGiveTheSameBiases) {
  std::vector<std::vector<double>> biases;
  for (bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "per sample" : "whole dataset");
    auto c = calibrate(layer_model("Conv", reduce), "int4");
    IBC ibc(*c->ir, c->p, c->tab);
    ::testing::internal::CaptureStderr();
    ibc.run();
    (void)::testing::internal::GetCapturedStderr();
    // In the per-sample mode batch_size holds the number of samples, here the 8 pictures calibrate
    // writes by default. It stays 0 when the dataset runs as one batch.
    EXPECT_EQ(ibc.batch_size, reduce ? 8 : 0);
    biases.push_back(c->ir->get_const("b")->to_vector<double>());
  }
  ASSERT_EQ(biases[1].size(), 3u);
  for (size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(biases[1][ch], biases[0][ch], 1e-5) << ch;
  // Two untouched biases would also agree, so this makes sure that channel 1 really moved from its
  // initial 0.25.
  EXPECT_NE(biases[0][1], 0.25);
}

// Calls the input step directly on a one-layer graph and checks the shapes it stores, since both
// modes must keep the same samples in different layouts.
TEST(BiasFixer, StoresOfBothModes) {
  TempDir dir;
  const std::string list = write_dataset(dir, "big", 10, 224, 224);
  const QuantParam p = int8_param(inputs_meta(list, Map{{"x", input_record(0, {1, 3, 224, 224}, 0.0, 255.0)}}));
  const onnx::ModelProto m = ModelBuilder(13)
                                 .input("x", ints({1, 3, 224, 224}))
                                 .node("Relu", {"x"}, {"y"}, "relu")
                                 .output("y", ints({1, 3, 224, 224}))
                                 .build();
  const std::vector<DatasetSample> paths = get_input_paths(list);
  // Expanding the graph's batch puts the 10 samples on axis 0. Otherwise each sample keeps its own
  // batch axis of 1 and the store adds a leading sample axis, giving {10, 1, 3, 224, 224}.
  for (bool whole : {true, false}) {
    auto ir = graph_of(m);
    QuantTab tab;
    IBC ibc(*ir, p, tab);
    if (whole)
      ASSERT_TRUE(ibc.ir->expand_batch(10));
    else
      ibc.batch_size = 10;
    // The layers are cut after expand_batch, so the session is built for the batch size that the
    // feeds will have.
    IRLayers layers = ibc.ir->create_ir_layers({.log = false});
    const Session sess(*ibc.ir, layers.ir_layers[0]);
    SessionFeed f, q;
    ASSERT_TRUE(ibc._update_inputs_data(sess, f, q, paths));
    const Shape want = whole ? Shape{10, 3, 224, 224} : Shape{10, 1, 3, 224, 224};
    EXPECT_EQ(f.at("x").shape(), want);
    EXPECT_EQ(q.at("x").shape(), want);
    EXPECT_EQ(f.at("y").shape(), want);
  }
}

TEST(BiasFixer, ErrorsReachTheCaller) {
  // A corrected layer's weight without a record: the worker's error, logged.
  {
    auto c = calibrate(layer_model("Conv"), "int8");
    // The record is removed only after calibration, so the table is complete except for the one
    // entry the correction has to look up.
    c->tab.erase("w");
    IBC ibc(*c->ir, c->p, c->tab);
    LogRecorder log;
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(error_of([&] { ibc.run(); }), HasSubstr("The weight 'w' of 'layer' has no record"));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("The bias correction failed: ")));
  }
  // An empty dataset list is refused naming the file; nothing changes.
  {
    auto c = calibrate(layer_model("Conv"), "int8");
    const std::string empty = c->dir.file("empty.txt");
    write_file_atomic(empty, "\n");
    QuantParam p = c->p;
    // Only this copy of the settings points to the empty list; the calibrated settings stay as
    // they were.
    p.inputs_meta.insert_or_assign("dataset", empty);
    const QuantTab before = c->tab;
    const Array b = *c->ir->get_const("b");
    IBC ibc(*c->ir, p, c->tab);
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(error_of([&] { ibc.run(); }), HasSubstr("The dataset file '" + empty + "' lists no sample"));
    (void)::testing::internal::GetCapturedStderr();
    // Comparing whole tables also shows that the refusal comes before the scales are emptied,
    // which a successful run does.
    EXPECT_EQ(c->tab, before);
    EXPECT_TRUE(c->ir->get_const("b")->equals(b));
  }
  // A Gemm bias broadcast from one entry to three columns: refused naming the bias.
  {
    // ONNX lets a one-entry Gemm bias broadcast over the columns, so the model runs and
    // calibrates. Three different channel corrections do not fit into one entry, hence the
    // refusal.
    auto c = calibrate(layer_model("Gemm", false, Array::from_vector(std::vector<float>{0.5f})), "int8");
    const Array b = *c->ir->get_const("b");
    IBC ibc(*c->ir, c->p, c->tab);
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(error_of([&] { ibc.run(); }),
                HasSubstr("The bias 'b' has 1 entries, but the output of 'layer' has 3 channels!"));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c->ir->get_const("b")->equals(b));
  }
}

// x -> MaxPool (1x1) -> p, then the nodes `add` appends.
onnx::ModelProto walk_model(const std::function<void(ModelBuilder&)>& add) {
  ModelBuilder m(13);
  m.input("x", ints({1, 3, kSide, kSide})).node("MaxPool", {"x"}, {"p"}, "pool", {attr("kernel_shape", ints({1, 1}))});
  add(m);
  return m.build();
}

// The suffix k names the constants and the node, and its length sets the seed: "1" gives 11 and
// "22" gives 12. Two Convs in one model therefore need suffixes of different lengths to get
// different weights.
void conv(ModelBuilder& m, const std::string& in, const std::string& out, const std::string& k, bool bias = true) {
  m.init("w" + k, weights({3, 3, 1, 1}, 0, static_cast<uint32_t>(k.size() + 10)), false);
  std::vector<std::string> ins{in, "w" + k};
  if (bias) {
    m.init("b" + k, Array::from_vector(std::vector<float>{0.0f, 0.25f, -0.5f}), false);
    ins.push_back("b" + k);
  }
  m.node("Conv", ins, {out}, "conv" + k);
}

// Each case names the biases that must change and those that must stay equal to the snapshot. A
// Conv without a bias appears in neither list.
TEST(BiasFixer, WalkGroups) {
  struct Case {
    const char* what;
    std::function<void(ModelBuilder&)> add;
    std::function<void(QuantTab&)> tweak;
    std::vector<std::string> corrected, kept;
  };
  const auto none = [](QuantTab&) {};
  const auto held = [](const char* dtype, bool replace) {
    // The inner lambda captures by value because it runs after the outer call has returned and its
    // parameters are gone.
    return [=](QuantTab& tab) {
      // A record can state its type in two places: a "replace" record through qmode_dtype, the
      // others through dtype. The cases cover both on p, the tensor conv1 reads.
      if (replace) {
        set_text(tab.at("p"), qkey::qmode, "replace");
        set_text(tab.at("p"), qkey::qmode_dtype, dtype);
      } else {
        set_text(tab.at("p"), qkey::dtype, dtype);
      }
    };
  };
  const auto one_conv = [](ModelBuilder& m) { conv(m, "p", "y", "1"), m.output("y"); };
  const Case cases[] = {
      {"two Convs reading one tensor",
       [](ModelBuilder& m) { conv(m, "p", "y1", "1"), conv(m, "p", "y2", "22"), m.output("y1").output("y2"); },
       none,
       {"b1", "b22"},
       {}},
      {"an Add whose other input comes later",
       [](ModelBuilder& m) {
         // The Add reads p but also needs z, which exists only after both Convs, so the group of p
         // is passed over and b1 stays. The tensor y has conv22 as its only reader, so b22 is
         // corrected.
         conv(m, "p", "y", "1"), conv(m, "y", "z", "22");
         m.node("Add", {"p", "z"}, {"s"}, "add").output("s");
       },
       none,
       {"b22"},
       {"b1"}},
      {"an int32 tensor", one_conv, held("int32", false), {}, {"b1"}},
      {"a float16 tensor", one_conv, held("float16", false), {}, {"b1"}},
      {"a replace record held as float32", one_conv, held("float32", true), {}, {"b1"}},
      {"int8 held as int8", one_conv, held("int8", false), {"b1"}, {}},
      {"a Conv without bias beside one with",
       [](ModelBuilder& m) { conv(m, "p", "y1", "1", false), conv(m, "p", "y2", "22"), m.output("y1").output("y2"); },
       none,
       {"b22"},
       {}},
      {"a fused Conv and Relu",
       [](ModelBuilder& m) { conv(m, "p", "y", "1"), m.node("Relu", {"y"}, {"r"}, "relu").output("r"); },
       none,
       {"b1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cal = calibrate(walk_model(c.add), "int4");
    // The tweak has to follow calibration, which fills the table, and come before the run that
    // reads it.
    c.tweak(cal->tab);
    // A full copy of the model, since the run replaces biases in the caller's graph in place.
    const onnx::ModelProto before = cal->ir->model;
    IBC ibc(*cal->ir, cal->p, cal->tab);
    ::testing::internal::CaptureStderr();
    ibc.run();
    (void)::testing::internal::GetCapturedStderr();
    // Holds for the skipped cases too: the scales are emptied even when no bias was corrected.
    expect_no_scales(cal->tab);
    const auto old = [&](const std::string& name) {
      for (const onnx::TensorProto& t : before.graph().initializer())
        if (t.name() == name) return to_array(t);
      throw std::runtime_error("no initializer " + name);
    };
    for (const std::string& b : c.corrected) EXPECT_FALSE(cal->ir->get_const(b)->equals(old(b))) << b;
    for (const std::string& b : c.kept) EXPECT_TRUE(cal->ir->get_const(b)->equals(old(b))) << b;
    // The caller's graph receives the biases and nothing else.
    onnx::ModelProto after = cal->ir->model;
    // Puts the old biases back into a copy of the result, so the byte comparison that follows
    // still reveals a changed weight, node or attribute. It relies on bias names starting with "b"
    // and weight names with "w".
    for (onnx::TensorProto& t : *after.mutable_graph()->mutable_initializer())
      if (t.name().starts_with("b")) t = to_tensor_proto(old(t.name()), t.name());
    EXPECT_EQ(after.graph().SerializeAsString(), before.graph().SerializeAsString());
  }
}

// The skip test: a graph input is skipped; a reader with two inputs is no reason to skip.
TEST(BiasFixer, SkipTest) {
  // The Conv reads x directly, so the graph has a reader of a graph input and an Add that joins
  // two computed tensors.
  auto ir = graph_of(walk_model([](ModelBuilder& m) {
    conv(m, "x", "y", "1");
    m.node("Add", {"p", "y"}, {"s"}, "add").output("s");
  }));
  QuantTab tab;
  const QuantParam p = int8_param({});
  IBC ibc(*ir, p, tab);
  // Each session takes its layer by position, so the expected count is asserted before the layers
  // are indexed.
  IRLayers layers = ibc.ir->create_ir_layers({.log = false});
  ASSERT_EQ(layers.ir_layers.size(), 3u);  // pool, conv1, add
  const Session conv1(*ibc.ir, layers.ir_layers[1]), add(*ibc.ir, layers.ir_layers[2]);
  ASSERT_EQ(add.get_inputs().size(), 2u);
  // The lists passed in are the sessions that are ready to run on the tensor and their layer
  // indices. conv1 is ready here, so it is the graph input alone that causes the skip.
  EXPECT_TRUE(ibc._can_skip("x", {&conv1}, {1}, layers.ir_layers, layers.ir_next_ids));
  EXPECT_FALSE(ibc._can_skip("p", {&add}, {2}, layers.ir_layers, layers.ir_next_ids));
  EXPECT_TRUE(ibc._can_skip("p", {}, {}, layers.ir_layers, layers.ir_next_ids));  // the Add not ready
}

TEST(BiasFixer, IsLayerChoosesTheGraphsThatHoldTheBias) {
  for (bool is_layer : {false, true}) {
    SCOPED_TRACE(is_layer);
    auto c = calibrate(layer_model("Conv"), "int4");
    const Array b = *c->ir->get_const("b");
    IBC ibc(*c->ir, c->p, c->tab, is_layer);
    EXPECT_EQ(&ibc.ir_orig, c->ir.get());
    // The corrector works on its own copy of the graph and keeps a reference to the caller's,
    // which is why the two can hold different biases afterwards.
    EXPECT_NE(ibc.ir.get(), c->ir.get());
    ::testing::internal::CaptureStderr();
    ibc.run();
    (void)::testing::internal::GetCapturedStderr();
    const Array corrected = *c->ir->get_const("b");
    EXPECT_FALSE(corrected.equals(b));
    // The caller's graph gets the corrected bias in both settings; the working copy gets it only
    // with is_layer and otherwise keeps the original.
    EXPECT_TRUE(ibc.ir->get_const("b")->equals(is_layer ? corrected : b));
  }
}

// A small CNN built w4a8 from generated pictures: the simulated cosine against float on
// other pictures, before and after the correction.
TEST(BiasFixer, W4A8CnnFollowsFloatCloser) {
  TempDir dir;
  const std::string calib = write_dataset(dir, "cal", 32, 16, 16, std::nullopt, 1);
  // Another seed gives pictures that were not used for calibration, so the gain is not merely a
  // fit to the calibration set.
  const std::string other = write_dataset(dir, "test", 8, 16, 16, std::nullopt, 101);
  for (auto make : {residual_cnn, branch_cnn}) {
    auto ir = graph_of(make(false));
    Map meta = cnn_meta(calib, make == residual_cnn ? 10 : 5);
    QuantParam p = int8_param(meta, "channel");
    p.dtype_w = QDtype::int4;
    Quantizer q(ir.get(), p);
    ::testing::internal::CaptureStderr();
    q.run(meta);
    // Taken before the correction because afterwards ir no longer holds the float biases. The
    // second cosine passes this copy as its reference; the first can do without it.
    auto ref = ir->deepcopy();
    // A reference into the Quantizer, so q must stay alive; the correction and compute_param both
    // change this same table.
    QuantTab& tab = q.quant_tab();
    const double before = simulated_cosine(*ir, meta, tab, other);
    IBC ibc(*ir, p, tab);
    ibc.run();
    // The correction leaves the scales empty, and the simulation needs them derived anew from the
    // corrected biases.
    compute_param(*ir, tab, p);
    const double after = simulated_cosine(*ir, meta, tab, other, ref.get());
    (void)::testing::internal::GetCapturedStderr();
    std::cout << "simulated cosine against float, w4a8: before " << before << ", after " << after << "\n";
    EXPECT_GT(after, before);
  }
}

}  // namespace
}  // namespace vexa

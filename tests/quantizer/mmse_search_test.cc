// The MMSE search object: its fields, the worker thread's error reaching run's caller, the
// skip test, both forms of the similarity measures, layer weights and record edits, the
// batched layer runs and the input stores.
#include <cmath>
#include <filesystem>

#include "../common/quant_record.h"
#include "../common/quantizer_kit.h"
#include "evaluator/layout.h"
#include "support/array_math.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/mmse_search.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

// x -> MaxPool -> a; a -> Reshape (shape constant) -> r; a -> Conv -> c; Add(c, c) -> s
onnx::ModelProto reader_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("shape", Array::from_vector(std::vector<int64_t>{1, 32}))
      .init("w", random_array({2, 2, 1, 1}, 1))
      .node("MaxPool", {"x"}, {"a"}, "pool", {attr("kernel_shape", std::vector<int64_t>{1, 1})})
      .node("Reshape", {"a", "shape"}, {"r"}, "reshape")
      .node("Conv", {"a", "w"}, {"c"}, "conv")
      .node("Add", {"c", "c"}, {"s"}, "add")
      .output("r", std::vector<int64_t>{1, 32})
      .output("s", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

TEST(Mmse, TheObjectKeepsItsOwnGraphAndTheCallersTable) {
  auto ir = graph_of(reader_model());
  QuantTab tab;
  tab.insert_or_assign("a", QuantRecord{{"name", "a"}});
  const QuantParam p = int8_param({}, "layer", "mmse");
  MmseQaunt2 m(*ir, p, tab);
  EXPECT_EQ(m.n_iter_a, 50);
  EXPECT_EQ(m.n_iter_w, 50);
  EXPECT_EQ(m.batch_size, 0);
  EXPECT_NE(m.ir.get(), ir.get());
  EXPECT_EQ(m.ir->node().size(), ir->node().size());
  EXPECT_EQ(&m.quant_tab, &tab);
  EXPECT_EQ(&m.param, &p);

  // An error of the worker reaches run's caller, logged once.
  test::LogRecorder log;
  EXPECT_THAT(error_of([&] { m.run(); }), HasSubstr("The MMSE search needs a dataset file"));
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("The MMSE search failed: ")));
}

TEST(Mmse, SkipTest) {
  auto ir = graph_of(reader_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  IRLayers layers = m.ir->create_ir_layers();
  std::vector<std::unique_ptr<Session>> sess;
  for (const onnx::ModelProto& layer : layers.ir_layers) sess.push_back(std::make_unique<Session>(*m.ir, layer));
  const auto& next = layers.ir_next_ids;
  ASSERT_EQ(next.at("a"), (std::vector<int64_t>{1, 2}));
  // pool 0, reshape 1, conv 2, add 3
  struct Case {
    const char* what;
    std::string name;
    std::vector<int64_t> ids;
    bool skip;
  };
  const Case cases[] = {
      {"graph input", "x", {}, true},
      {"a reader not ready", "a", {1}, true},
      {"Reshape and Conv", "a", {1, 2}, false},
      {"a reader that changes ranges", "c", {3}, false},  // Add(c, c) lists one input
      {"no reader", "r", {}, true},
      {"a range-keeping reader", "a", {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const Session*> s;
    for (int64_t id : c.ids) s.push_back(sess[static_cast<size_t>(id)].get());
    // The last two cases with a consumer list of their own.
    OrderedMap<std::string, std::vector<int64_t>> ids = next;
    if (c.name == "r" || std::string(c.what) == "a range-keeping reader") ids.insert_or_assign(c.name, c.ids);
    EXPECT_EQ(m._can_skip(c.name, s, c.ids, layers.ir_layers, ids), c.skip);
  }
  // A reader with two inputs: Reshape lists its data only (the shape is a constant), so a
  // two-input reader is made by hand from the Add's layer with a second graph input.
  onnx::ModelProto two = layers.ir_layers[3];
  two.mutable_graph()->mutable_node(0)->set_input(1, "x");
  *two.mutable_graph()->add_input() = two.graph().input(0);
  two.mutable_graph()->mutable_input(1)->set_name("x");
  const Session two_inputs(*m.ir, two);
  ASSERT_EQ(two_inputs.get_inputs().size(), 2u);
  EXPECT_TRUE(m._can_skip("c", {&two_inputs}, {3}, layers.ir_layers, next));
  EXPECT_THAT(error_of([&] { m._can_skip("nothing", {}, {}, layers.ir_layers, next); }),
              HasSubstr("'nothing' is no graph input"));
}

TEST(Mmse, SimilarityMeasuresInBothForms) {
  auto ir = graph_of(reader_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  const Array u = random_array({3, 4}, 1), w = random_array({3, 4}, 2);
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "library");
    mmse_search::use_nativeops = native;
    EXPECT_DOUBLE_EQ(m._calc_mse(u, u), 0.0);
    EXPECT_NEAR(m._calc_mse(u, add(u, Array::scalar(1.0f))), 1.0, 1e-6);
    EXPECT_NEAR(m._calc_mse(transpose(u, {1, 0}), transpose(w, {1, 0})), m._calc_mse(u, w), 1e-12);
    EXPECT_NEAR(m._fast_cosine(u, multiply(u, Array::scalar(3.0f))), 1.0, 1e-6);
    EXPECT_NEAR(m._fast_cosine(u, multiply(u, Array::scalar(-1.0f))), -1.0, 1e-6);
    EXPECT_NEAR(
        m._fast_cosine(Array::from_vector(std::vector<float>{1, 0}), Array::from_vector(std::vector<float>{0, 2})), 0.0,
        1e-12);
  }
  mmse_search::use_nativeops = false;
  EXPECT_TRUE(std::isnan(m._fast_cosine(Array(DType::float32, {3}), Array::from_vector(std::vector<float>{1, 2, 3}))));
  EXPECT_EQ(error_of([&] { m._calc_mse(u, random_array({5}, 3)); }),
            "Found input variables with inconsistent numbers of samples: [12, 5]");
  EXPECT_EQ(
      error_of([&] { m._calc_mse(Array::from_vector(std::vector<float>{NAN}), Array::scalar(1.0f).reshape({1})); }),
      "Input contains NaN.");
  mmse_search::use_nativeops = true;
}

// x -> Conv(w, b) -> c -> Relu -> y
onnx::ModelProto conv_model(bool bias = true) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>{1, 3, 4, 4}).init("w", random_array({2, 3, 1, 1}, 7), false);
  if (bias) b.init("b", random_array({2}, 8), false);
  return b
      .node("Conv", bias ? std::vector<std::string>{"x", "w", "b"} : std::vector<std::string>{"x", "w"}, {"c"}, "conv")
      .node("Relu", {"c"}, {"y"}, "relu")
      .output("y", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

// A whole record, per channel above one scale.
QuantRecord int_record(const std::string& name, const std::string& dtype, Doubles scale, Ints zp, Doubles mn,
                       Doubles mx) {
  const char* qmethod = scale.size() > 1 ? "channel" : "layer";
  return quant_record(name, {.dtype = dtype,
                             .qmethod = qmethod,
                             .min = std::move(mn),
                             .max = std::move(mx),
                             .scale = std::move(scale),
                             .zero_point = std::move(zp)});
}

TEST(Mmse, LayerWeightsAndNodeTables) {
  auto ir = graph_of(conv_model());
  QuantTab tab;
  tab.insert_or_assign("x", int_record("x", "int8", {0.5}, {0}, {-64}, {63.5}));
  tab.insert_or_assign("w", int_record("w", "int8", {0.1, 0.2}, {0, 0}, {-1, -2}, {1, 2}));
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  const IRLayers layers = m.ir->create_ir_layers();
  const onnx::ModelProto& conv = layers.ir_layers[0];
  ASSERT_EQ(conv.graph().node(0).op_type(), "Conv");

  const LayerWB wb = m._get_w_b(conv);
  ASSERT_TRUE(wb.w && wb.b);
  EXPECT_EQ(wb.w->name, "w");
  EXPECT_EQ(wb.w->tensor.name(), "w");
  EXPECT_TRUE(wb.w->values.equals(random_array({2, 3, 1, 1}, 7)));
  EXPECT_EQ(wb.b->name, "b");
  EXPECT_TRUE(wb.b->values.equals(random_array({2}, 8)));
  auto ir2 = graph_of(conv_model(false));
  MmseQaunt2 m2(*ir2, p, tab);
  const LayerWB nb = m2._get_w_b(m2.ir->create_ir_layers().ir_layers[0]);
  EXPECT_TRUE(nb.w && !nb.b);

  // Input 0 naming an initializer is a weight too; the later initializer wins.
  onnx::ModelProto by_hand = conv;
  auto* g = by_hand.mutable_graph();
  g->mutable_node(0)->set_input(0, "x0");
  *g->add_initializer() = to_tensor_proto(random_array({1, 3, 4, 4}, 9), "x0");
  EXPECT_EQ(m._get_w_b(by_hand).w->name, "x0");
  std::swap(*g->mutable_initializer(0), *g->mutable_initializer(g->initializer_size() - 1));
  EXPECT_EQ(m._get_w_b(by_hand).w->name, "w");
  onnx::ModelProto empty = conv;
  empty.mutable_graph()->clear_node();
  EXPECT_THAT(error_of([&] { m._get_w_b(empty); }), HasSubstr("has no node"));
  onnx::ModelProto one_input = conv;
  while (one_input.mutable_graph()->mutable_node(0)->input_size() > 1)
    one_input.mutable_graph()->mutable_node(0)->mutable_input()->RemoveLast();
  EXPECT_THAT(error_of([&] { m._get_w_b(one_input); }), HasSubstr("has 1 input(s)"));

  // The node table: copies of the records of the inputs that have one.
  const QuantTab before = tab;
  QuantTab node_tab = m._copy_node_tab(conv.graph().node(0));
  EXPECT_EQ(node_tab.keys(), (std::vector<std::string>{"x", "w"}));
  set_reals(node_tab.at("w"), qkey::scale, {9.0, 9.0});
  auto scale = find_key(node_tab.at("x"), qkey::scale);
  scale->as_list()[0] = Value(7.0);  // an element edit of a copied list
  EXPECT_EQ(tab, before);
}

TEST(Mmse, UpdatePar) {
  auto ir = graph_of(conv_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  const MmseQaunt2 m(*ir, p, tab);
  struct Case {
    const char* what;
    Value s;
    QuantRecord par;
    Doubles scale, mn, mx;
  };
  const QuantRecord i8 = int_record("t", "int8", {0.5}, {0}, {-64.0}, {63.5});
  const QuantRecord ch = int_record("t", "int8", {0.5, 0.5, 0.5}, {0, 0, 0}, {-64, -64, -64}, {63.5, 63.5, 63.5});
  const Case cases[] = {
      {"per tensor, 2.0", 2.0, i8, {1.0}, {-128.0}, {127.0}},
      {"uint8 around 128", 2.0, int_record("t", "uint8", {0.5}, {128}, {-64}, {63.5}), {1.0}, {-128.0}, {127.0}},
      {"int4", 2, int_record("t", "int4", {0.25}, {1}, {-2.25}, {1.5}), {0.5}, {-4.5}, {3.0}},
      // single precision: float(0.1) * 3 rounded to float
      {"per tensor in float32",
       3.0,
       int_record("t", "int8", {0.1}, {0}, {-12.8}, {12.7}),
       {static_cast<double>(0.1f * 3.0f)},
       {-128.0 * (0.1f * 3.0f)},
       {127.0 * (0.1f * 3.0f)}},
      {"per channel", List{1.0, 2.0, 0.0}, ch, {0.5, 1.0, 0.5}, {-64, -128, -64}, {63.5, 127, 63.5}},
      {"a flat channel",
       List{2.0, 2.0, 2.0},
       int_record("t", "int8", {0.5, 0.5, 0.5}, {0, 0, 0}, {-64, 0, -64}, {63.5, 0, 63.5}),
       {1.0, 0.5, 1.0},
       {-128, 0, -128},
       {127, 0, 127}},
      {"a short list", List{2.0}, ch, {1.0, 0.5, 0.5}, {-128, -64, -64}, {127, 63.5, 63.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuantRecord par = c.par;
    m._update_par(Map{{"s", c.s}, {"cos", 0.9}}, par);
    EXPECT_EQ(reals(par, qkey::scale), c.scale);
    EXPECT_EQ(reals(par, qkey::min), c.mn);
    EXPECT_EQ(reals(par, qkey::max), c.mx);
    EXPECT_EQ(get_value(par, qkey::zero_point), get_value(c.par, qkey::zero_point));
    EXPECT_EQ(par.keys(), c.par.keys());
  }
  // No change leaves the record as it was, list kinds included.
  QuantRecord ints = i8;
  set_value(ints, qkey::scale, Value(List{Value(1)}));
  for (const Value& s : {Value(1.0), Value(List{1.0}), Value(List{0.0})}) {
    QuantRecord par = ints;
    m._update_par(Map{{"s", s}}, par);
    EXPECT_EQ(par, ints);
  }
  // Errors leave the record unchanged.
  QuantRecord f = i8;
  set_text(f, qkey::dtype, "float16");
  EXPECT_NE(error_of([&] { m._update_par(Map{{"s", 2.0}}, f); }), "<no error>");
  QuantRecord par = ch;
  EXPECT_THAT(error_of([&] {
                m._update_par(Map{{"s", List{2.0, 1.0, 1.0, 3.0}}}, par);
              }),
              HasSubstr("has no channel 3"));
  EXPECT_EQ(par, ch);
  EXPECT_THAT(error_of([&] { m._update_par(Map{{"cos", 1.0}}, par); }), HasSubstr("no scale multiplier 's'"));
}

// The model with a free batch axis on its inputs and outputs, for whole-set runs.
onnx::ModelProto free_batch(onnx::ModelProto m) {
  auto* g = m.mutable_graph();
  for (auto* vis : {g->mutable_input(), g->mutable_output()})
    for (onnx::ValueInfoProto& vi : *vis)
      vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("N");
  return m;
}

// x -> Split -> (y1, y2): a layer of two outputs.
onnx::ModelProto split_model() {
  return free_batch(ModelBuilder(13)
                        .input("x", std::vector<int64_t>{1, 2, 4, 4})
                        .node("Split", {"x"}, {"y1", "y2"}, "split", {attr("axis", int64_t{1})})
                        .output("y1", std::vector<int64_t>{1, 1, 4, 4})
                        .output("y2", std::vector<int64_t>{1, 1, 4, 4})
                        .build());
}

TEST(Mmse, BatchedLayerRuns) {
  auto ir = graph_of(split_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  const Session sess(*m.ir, m.ir->create_ir_layers().ir_layers[0], true);
  const Array x = random_array({3, 1, 2, 4, 4}, 5);
  const auto run_one = [&](int64_t i) { return sess.run(SessionFeed{{"x", sample_view(x, i, "x")}}); };

  // Per sample: three runs, stacked in sample order, inputs taken as views.
  m.batch_size = 3;
  SessionFeed feed{{"x", x}};
  const std::vector<Array> out = m._sess_run(sess, feed);
  ASSERT_EQ(out.size(), 2u);
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_EQ(out[j].shape(), (Shape{3, 1, 1, 4, 4}));
    for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(sample_view(out[j], i, "y").equals(run_one(i)[j])) << j << " " << i;
  }
  EXPECT_TRUE(feed.at("x").shares_buffer_with(x));
  m.batch_size = 1;
  const std::vector<Array> one = m._sess_run(sess, feed);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1].shape(), (Shape{1, 1, 1, 4, 4}));
  EXPECT_TRUE(sample_view(one[1], 0, "y2").equals(run_one(0)[1]));
  // A later run takes the storage of results no longer held, never of one still held.
  m.batch_size = 3;
  const void* held = out[0].raw();
  std::vector<Array> again = m._sess_run(sess, feed);
  EXPECT_NE(again[0].raw(), held);
  const void* dropped = again[0].raw();
  again.clear();
  const std::vector<Array> third = m._sess_run(sess, feed);
  EXPECT_TRUE(third[0].raw() == dropped || third[1].raw() == dropped);
  for (size_t j = 0; j < 2; ++j) EXPECT_TRUE(third[j].equals(out[j]));
  m.batch_size = 4;
  EXPECT_THAT(error_of([&] { m._sess_run(sess, feed); }), HasSubstr("holds no sample 3"));

  // Whole set: one run on the feed as it stands.
  m.batch_size = 0;
  SessionFeed whole{{"x", x.reshape({3, 2, 4, 4})}};
  const std::vector<Array> w = m._sess_run(sess, whole);
  const std::vector<Array> direct = sess.run(whole);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].equals(direct[0]) && w[1].equals(direct[1]));
  EXPECT_EQ(w[0].shape(), (Shape{3, 1, 4, 4}));

  // Symmetric simulation: only with quant and a record marked for this session's node.
  QuantRecord r = int_record("x", "int8", {0.01}, {10}, {-1.38}, {1.17});
  set_text(r, qkey::qmode, "symmetric");
  set_text(r, qkey::qmode_op_name, "split");
  tab.insert_or_assign("x", r);
  SessionFeed plain{{"x", x.reshape({3, 2, 4, 4})}};
  m._sess_run(sess, plain, {}, false);
  EXPECT_TRUE(plain.at("x").equals(x.reshape({3, 2, 4, 4})));
  const std::vector<Array> q = m._sess_run(sess, plain);
  EXPECT_FALSE(plain.at("x").equals(x.reshape({3, 2, 4, 4})));
  EXPECT_TRUE(q[0].equals(sess.run(plain)[0]));
  EXPECT_EQ(tab.at("x"), r);
  set_text(tab.at("x"), qkey::qmode_op_name, "other");
  SessionFeed other{{"x", x.reshape({3, 2, 4, 4})}};
  m._sess_run(sess, other);
  EXPECT_TRUE(other.at("x").shares_buffer_with(x));
}

TEST(Mmse, BatchedRunsFeedWeightsWhole) {
  auto ir = graph_of(conv_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  const Session sess(*m.ir, m.ir->create_ir_layers().ir_layers[0], true);
  const Array x = random_array({2, 1, 3, 4, 4}, 11);
  const Array w = random_array({2, 3, 1, 1}, 12);
  m.batch_size = 2;
  SessionFeed feed{{"x", x}, {"w", w}};
  const std::vector<Array> out = m._sess_run(sess, feed, {"w"});
  for (int64_t i = 0; i < 2; ++i)
    EXPECT_TRUE(sample_view(out[0], i, "c").equals(sess.run(SessionFeed{{"x", sample_view(x, i, "x")}, {"w", w}})[0]));
  EXPECT_FALSE(sample_view(out[0], 0, "c").equals(sess.run(SessionFeed{{"x", sample_view(x, 0, "x")}})[0]));
}

// x -> Conv(w, b) -> y with the attributes given: one layer of one node.
onnx::ModelProto one_conv(const Shape& x, const Shape& w, const Shape& y, std::vector<onnx::AttributeProto> attrs) {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>(x.begin(), x.end()))
      .init("w", random_array(w, 21), false)
      .init("b", random_array({w[0]}, 22), false)
      .node("Conv", {"x", "w", "b"}, {"y"}, "conv", std::move(attrs))
      .output("y", std::vector<int64_t>(y.begin(), y.end()))
      .build();
}

// A convolution of one_conv: input, weight and output shapes and its attributes.
struct ConvCase {
  const char* what;
  Shape x, w, y;
  std::vector<onnx::AttributeProto> attrs;
};

// A convolution run on its input channels-last, its fed weights made inputs: the values of the
// plain runs bit for bit, whatever the kernel (depthwise, grouped, dense, one spatial axis).
TEST(Mmse, HeldLayerRunsGiveThePlainRunsValues) {
  using Ints64 = std::vector<int64_t>;
  using Case = ConvCase;
  const std::vector<Case> cases{
      {"depthwise, strided",
       {1, 8, 1, 40},
       {8, 1, 1, 1},
       {1, 8, 1, 10},
       {attr("group", int64_t{8}), attr("kernel_shape", Ints64{1, 1}), attr("strides", Ints64{1, 4})}},
      {"depthwise 3 x 3",
       {1, 16, 6, 6},
       {16, 1, 3, 3},
       {1, 16, 6, 6},
       {attr("group", int64_t{16}), attr("kernel_shape", Ints64{3, 3}), attr("pads", Ints64{1, 1, 1, 1})}},
      {"one input channel",
       {1, 1, 1, 47},
       {9, 1, 1, 4},
       {1, 9, 1, 9},
       {attr("kernel_shape", Ints64{1, 4}), attr("strides", Ints64{1, 5})}},
      {"dense", {1, 3, 5, 5}, {4, 3, 1, 1}, {1, 4, 5, 5}, {attr("kernel_shape", Ints64{1, 1})}},
      {"one spatial axis", {1, 4, 9}, {2, 4, 3}, {1, 2, 7}, {attr("kernel_shape", Ints64{3})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = graph_of(one_conv(c.x, c.w, c.y, c.attrs));
    QuantTab tab;
    const QuantParam p = int8_param({});
    MmseQaunt2 m(*ir, p, tab);
    const onnx::ModelProto layer = m.ir->create_ir_layers().ir_layers[0];
    const Session sess(*m.ir, layer, true);
    Shape stacked{3};
    stacked.insert(stacked.end(), c.x.begin(), c.x.end());
    const Array x = random_array(stacked, 23);
    SessionFeed feed{{"x", x}, {"w", random_array(c.w, 24)}, {"b", random_array({c.w[0]}, 25)}};
    m.batch_size = 3;
    const std::optional<MmseQaunt2::HeldLayer> held = m.held_layer(layer, sess, {"w", "b"}, x);
    ASSERT_TRUE(held.has_value());
    const Array x_cl = m.stacked_cl(x);
    EXPECT_EQ(x_cl.dim(0), 3);
    EXPECT_TRUE(m.stacked_plain(x_cl).equals(x));
    const std::vector<Array> got = m._held_run(*held, x_cl, feed);
    const std::vector<Array> want = m._sess_run(sess, feed, {"w", "b"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].shape(), want[0].shape());
    EXPECT_TRUE(got[0].equals(want[0]));
    // Sample by sample, the same values.
    const MmseQaunt2::SampleRun run = m._held_sample_runs(*held, x_cl, feed);
    for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(run(i).at(0).equals(sample_view(want[0], i, "y"))) << i;
  }
}

// The channels-last copies of a search's input and back take the stacked arrays' storage that
// an earlier array of the size no longer uses (its pages already mapped), never a held one's;
// an input faked on its way has the values of faking its plain form.
TEST(Mmse, ChannelsLastCopiesTakeStorageAlreadyMapped) {
  auto ir = graph_of(split_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  m.batch_size = 3;
  const Array x = random_array({3, 1, 6, 2, 5}, 31);
  Array cl = m.stacked_cl(x);
  ASSERT_EQ(cl.shape(), (Shape{3, 1, 2, 5, 6}));
  for (int64_t i = 0; i < 3; ++i)
    EXPECT_TRUE(sample_view(cl, i, "cl").equals(session::to_channels_last(sample_view(x, i, "x")))) << i;
  const Array plain = m.stacked_plain(cl);
  EXPECT_TRUE(plain.equals(x));
  EXPECT_FALSE(plain.shares_buffer_with(cl));
  // Dropped, its storage goes to the next copy of the size; storage of its size made meanwhile
  // elsewhere does not take it.
  const void* dropped = cl.raw();
  cl = Array();
  const Array elsewhere = Array::uninitialized(DType::float32, {3, 1, 2, 5, 6});
  const Array again = m.stacked_cl(x);
  EXPECT_EQ(again.raw(), dropped);
  EXPECT_NE(again.raw(), plain.raw());
  const Array back = m.stacked_plain(again);
  EXPECT_NE(back.raw(), plain.raw());
  EXPECT_TRUE(back.equals(x));

  const QuantRecord r = int_record("x", "int8", {0.02}, {3}, {-2.6}, {2.48});
  const std::optional<FakeScalar> one = fake_scalar(r);
  ASSERT_TRUE(one.has_value());
  const Array faked = m.stacked_cl(x, &*one);
  EXPECT_TRUE(faked.equals(m.stacked_cl(*fake_tensor(x, &r))));
  EXPECT_FALSE(faked.equals(again));
  EXPECT_TRUE(m.stacked_cl(x).equals(again));  // x itself stays as it was

  EXPECT_THAT(error_of([&] { m.stacked_cl(x.astype(DType::float64), &*one); }), HasSubstr("no float32 value"));
  EXPECT_THAT(error_of([&] { m.stacked_cl(x.reshape({3, 6, 10})); }), HasSubstr("no samples of rank 3 or more"));
  EXPECT_THAT(error_of([&] { m.stacked_plain(x.reshape({3, 60})); }), HasSubstr("no samples of rank 3 or more"));
}

// Unused storage of the stacked arrays is kept while all of it holds no more than the arrays
// ever held at once, the least recently taken dropped first.
TEST(Mmse, UnusedStorageIsKeptUpToTheMostTheArraysHeld) {
  auto ir = graph_of(split_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  m.batch_size = 2;
  // 128, 512, 64 and 2048 bytes channels-last.
  const Array xs = random_array({2, 1, 2, 2, 4}, 41), xa = random_array({2, 1, 4, 2, 8}, 42);
  const Array xb = random_array({2, 1, 2, 2, 2}, 43), xg = random_array({2, 1, 8, 4, 8}, 44);
  std::weak_ptr<Buffer> s1, s2, a;
  {
    const Array hs1 = m.stacked_cl(xs), hs2 = m.stacked_cl(xs), ha = m.stacked_cl(xa);
    s1 = hs1.buffer(), s2 = hs2.buffer(), a = ha.buffer();
  }
  EXPECT_FALSE(s1.expired() || s2.expired() || a.expired());
  {
    // 64 bytes more than the most held: the earliest taken goes, and the next array of 512
    // bytes takes the one of its size.
    const Array b = m.stacked_cl(xb);
    EXPECT_TRUE(s1.expired());
    EXPECT_FALSE(s2.expired() || a.expired());
    const Array again = m.stacked_cl(xa);
    EXPECT_EQ(again.buffer(), a.lock());
  }
  // An array larger than the most held before leaves no room for any unused one.
  const Array g = m.stacked_cl(xg);
  EXPECT_TRUE(s2.expired() && a.expired());
  EXPECT_TRUE(m.stacked_plain(g).equals(xg));
}

// Where the runs keep the plain form: no samples, a symmetric simulation of the input for the
// layer, an input of too few axes, another node than a Conv.
TEST(Mmse, HeldLayersOnlyWhereTheRunsAreTheSame) {
  using Ints64 = std::vector<int64_t>;
  auto ir = graph_of(one_conv({1, 4, 3, 3}, {4, 1, 1, 1}, {1, 4, 3, 3},
                              {attr("group", int64_t{4}), attr("kernel_shape", Ints64{1, 1})}));
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  const onnx::ModelProto layer = m.ir->create_ir_layers().ir_layers[0];
  const Session sess(*m.ir, layer, true);
  const Array x = random_array({2, 1, 4, 3, 3}, 26);
  m.batch_size = 2;
  EXPECT_TRUE(m.held_layer(layer, sess, {"w", "b"}, x).has_value());
  EXPECT_FALSE(m.held_layer(layer, sess, {"w", "b"}, x.astype(DType::float64)).has_value());
  EXPECT_FALSE(m.held_layer(layer, sess, {"w", "b"}, x.reshape({2, 36})).has_value());
  EXPECT_FALSE(m.held_layer(layer, sess, {"w", "absent"}, x).has_value());
  m.batch_size = 0;
  EXPECT_FALSE(m.held_layer(layer, sess, {"w", "b"}, x).has_value());
  m.batch_size = 2;
  QuantRecord r = int_record("x", "int8", {0.01}, {0}, {-1.28}, {1.27});
  set_text(r, qkey::qmode, "symmetric");
  set_text(r, qkey::qmode_op_name, sess.get_node0_name());
  tab.insert_or_assign("x", r);
  EXPECT_FALSE(m.held_layer(layer, sess, {"w", "b"}, x).has_value());
  set_text(tab.at("x"), qkey::qmode_op_name, "other");
  EXPECT_TRUE(m.held_layer(layer, sess, {"w", "b"}, x).has_value());
  auto pool = graph_of(reader_model());
  MmseQaunt2 mp(*pool, p, tab);
  mp.batch_size = 2;
  const onnx::ModelProto first = mp.ir->create_ir_layers().ir_layers[0];
  const Session pool_sess(*mp.ir, first, true);
  EXPECT_FALSE(mp.held_layer(first, pool_sess, {}, random_array({2, 1, 2, 4, 4}, 27)).has_value());
}

// The pixels a convolution's windows read, told by the held run itself: NaN at every pixel
// said unread leaves its outputs as they are, NaN at any pixel said read reaches one.
TEST(Mmse, ConvReadPixelsAreThoseItsWindowsRead) {
  using Ints64 = std::vector<int64_t>;
  struct Case {
    ConvCase conv;
    int64_t read;  // pixels read
  };
  const std::vector<Case> cases{
      {{"1x1 stride 4, the row's end unread",
        {1, 3, 1, 18},
        {2, 3, 1, 1},
        {1, 2, 1, 5},
        {attr("kernel_shape", Ints64{1, 1}), attr("strides", Ints64{1, 4})}},
       5},
      {{"1x1 stride 2, depthwise",
        {1, 4, 1, 11},
        {4, 1, 1, 1},
        {1, 4, 1, 6},
        {attr("group", int64_t{4}), attr("kernel_shape", Ints64{1, 1}), attr("strides", Ints64{1, 2})}},
       6},
      {{"kernel 2 under stride 3, padded",
        {1, 2, 1, 16},
        {2, 2, 1, 2},
        {1, 2, 1, 6},
        {attr("kernel_shape", Ints64{1, 2}), attr("strides", Ints64{1, 3}), attr("pads", Ints64{0, 1, 0, 2})}},
       11},
      {{"two taps dilated by 3, stride 4",
        {1, 2, 1, 20},
        {3, 2, 1, 2},
        {1, 3, 1, 5},
        {attr("kernel_shape", Ints64{1, 2}), attr("strides", Ints64{1, 4}), attr("dilations", Ints64{1, 3})}},
       10},
      {{"kernel as wide as the stride", {1, 2, 1, 16}, {2, 2, 1, 4}, {1, 2, 1, 4}, {attr("strides", Ints64{1, 4})}},
       16},
      {{"2-D windows",
        {1, 3, 7, 9},
        {4, 3, 2, 1},
        {1, 4, 3, 5},
        {attr("strides", Ints64{3, 2}), attr("pads", Ints64{1, 0, 0, 0})}},
       25},
      {{"one spatial axis", {1, 2, 12}, {2, 2, 1}, {1, 2, 4}, {attr("strides", Ints64{3})}}, 4},
      {{"auto_pad VALID",
        {1, 2, 1, 9},
        {2, 2, 1, 1},
        {1, 2, 1, 3},
        {attr("auto_pad", std::string("VALID")), attr("strides", Ints64{1, 4})}},
       3},
  };
  for (const auto& [c, n_read] : cases) {
    SCOPED_TRACE(c.what);
    QuantTab tab;
    const QuantParam p = int8_param({});
    auto ir = graph_of(one_conv(c.x, c.w, c.y, c.attrs));
    MmseQaunt2 m(*ir, p, tab);
    m.batch_size = 1;
    const onnx::ModelProto layer = m.ir->create_ir_layers().ir_layers[0];
    const Session sess(*m.ir, layer, true);
    Shape stacked{1};
    stacked.insert(stacked.end(), c.x.begin(), c.x.end());
    const Array x = random_array(stacked, 28);
    const std::optional<MmseQaunt2::HeldLayer> held = m.held_layer(layer, sess, {"w", "b"}, x);
    ASSERT_TRUE(held.has_value());
    const SessionFeed consts{{"w", random_array(c.w, 29)}, {"b", random_array({c.w[0]}, 30)}};
    const Array x_cl = m.stacked_cl(x);
    const Array want = m._held_run(*held, x_cl, consts).at(0);
    const Shape plane(c.x.begin() + 2, c.x.end());
    const std::optional<std::vector<char>> read = MmseQaunt2::conv_read_pixels(layer, plane);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::count(read->begin(), read->end(), 1), n_read);
    const int64_t ch = c.x[1];
    const auto with_nan = [&](const auto& at) {
      Array v = x_cl.copy();
      float* d = v.mutable_data<float>();
      for (size_t px = 0; px < read->size(); ++px)
        if (at(px))
          for (int64_t k = 0; k < ch; ++k) d[static_cast<int64_t>(px) * ch + k] = NAN;
      return m._held_run(*held, v, consts).at(0);
    };
    EXPECT_TRUE(with_nan([&](size_t px) { return !(*read)[px]; }).equals(want));
    for (size_t q = 0; q < read->size(); ++q) {
      if (!(*read)[q]) continue;
      const Array got = with_nan([&](size_t px) { return px == q; });
      EXPECT_TRUE(std::any_of(got.data<float>(), got.data<float>() + got.size(), [](float v) { return std::isnan(v); }))
          << "pixel " << q;
    }
  }
  // No windows to tell: another padding rule, another node.
  auto same = graph_of(one_conv({1, 2, 1, 8}, {2, 2, 1, 1}, {1, 2, 1, 2},
                                {attr("auto_pad", std::string("SAME_UPPER")), attr("strides", Ints64{1, 4})}));
  EXPECT_FALSE(MmseQaunt2::conv_read_pixels(same->create_ir_layers().ir_layers[0], {1, 8}).has_value());
  auto pool = graph_of(reader_model());
  EXPECT_FALSE(MmseQaunt2::conv_read_pixels(pool->create_ir_layers().ir_layers[0], {4, 4}).has_value());
}

// The runs the candidates are faked by: the union of the readers' pixels, runs that lie close
// joined, none where they would save little.
TEST(Mmse, ReadRunsOnlyWhereTheySave) {
  using Ints64 = std::vector<int64_t>;
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  const auto conv = [](int64_t kernel, int64_t pad, int64_t outs, std::string auto_pad, int64_t stride = 4) {
    std::vector<onnx::AttributeProto> attrs{attr("strides", Ints64{1, stride}), attr("auto_pad", auto_pad)};
    if (auto_pad == "NOTSET") attrs.push_back(attr("pads", Ints64{0, pad, 0, 0}));
    return graph_of(one_conv({1, 2, 1, 16}, {2, 2, 1, kernel}, {1, 2, 1, outs}, std::move(attrs)))
        ->create_ir_layers()
        .ir_layers[0];
  };
  const onnx::ModelProto by4 = conv(1, 0, 4, "NOTSET"), shifted = conv(1, 1, 5, "NOTSET");
  const onnx::ModelProto whole = conv(4, 0, 4, "NOTSET"), same = conv(1, 0, 4, "SAME_UPPER");
  const onnx::ModelProto by2 = conv(1, 0, 8, "NOTSET", 2);
  struct Case {
    const char* what;
    std::vector<const onnx::ModelProto*> readers;
    Shape row;  // images, D..., C
    Runs runs;
  };
  const std::vector<Case> cases{
      {"a pixel in four, of 600 channels",
       {&by4},
       {1, 1, 16, 600},
       {{0, 600}, {2400, 3000}, {4800, 5400}, {7200, 7800}}},
      {"two images",
       {&by4},
       {2, 1, 16, 600},
       {{0, 600},
        {2400, 3000},
        {4800, 5400},
        {7200, 7800},
        {9600, 10200},
        {12000, 12600},
        {14400, 15000},
        {16800, 17400}}},
      {"two readers' windows joined",
       {&by4, &shifted},
       {1, 1, 16, 600},
       {{0, 600}, {1800, 3000}, {4200, 5400}, {6600, 7800}, {9000, 9600}}},
      {"a pixel in two: the calls cost what is saved", {&by2}, {1, 1, 16, 257}, {}},
      {"runs closer than a call's cost joined: too little saved", {&by4}, {1, 1, 16, 60}, {}},
      {"every pixel read", {&whole}, {1, 1, 16, 600}, {}},
      {"one reader without known windows", {&by4, &same}, {1, 1, 16, 600}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MmseQaunt2::read_runs(c.readers, c.row), c.runs);
  }
}

// x (picture) and z (array file) -> Add -> s -> Relu -> y; Mul(y, k) -> u reads a tensor
// that no earlier layer wrote.
onnx::ModelProto store_model() {
  return free_batch(ModelBuilder(13)
                        .input("x", std::vector<int64_t>{1, 3, 4, 4})
                        .input("z", std::vector<int64_t>{1, 3, 4, 4})
                        .node("Add", {"x", "z"}, {"s"}, "add")
                        .node("Relu", {"s"}, {"y"}, "relu")
                        .node("Mul", {"x", "y"}, {"u"}, "mul")
                        .output("u", std::vector<int64_t>{1, 3, 4, 4})
                        .build());
}

TEST(Mmse, LayerInputStores) {
  const TempDir dir;
  const std::string list = write_dataset(dir, "d", 3, 4, 4, Shape{1, 3, 4, 4});
  const std::vector<DatasetSample> paths = get_input_paths(list);
  Map attrs{{"x", input_record(0, {1, 3, 4, 4}, 127.5, 128.0)}, {"z", input_record(1, {1, 3, 4, 4}, 0.5, 2.0)}};
  const QuantParam p = int8_param(inputs_meta(list, attrs));
  auto ir = graph_of(store_model());
  QuantTab tab;
  QuantRecord fuse = int_record("x", "int8", {0.01}, {0}, {-1}, {1});
  set_text(fuse, qkey::qmode, "fuse_mean_std");
  tab.insert_or_assign("x", fuse);
  MmseQaunt2 m(*ir, p, tab);
  const IRLayers layers = m.ir->create_ir_layers();
  std::vector<std::unique_ptr<Session>> sess;
  for (const onnx::ModelProto& layer : layers.ir_layers) sess.push_back(std::make_unique<Session>(*m.ir, layer, true));
  ASSERT_EQ(sess.size(), 3u);  // add, relu, mul
  const auto read = [&](const std::string& input, int64_t si) {
    return get_input_img(Value(paths[static_cast<size_t>(si)][input == "x" ? 0 : 1]), "nchw", {1, 3, 4, 4}, "nchw",
                         false);
  };
  const auto normalised = [&](const std::string& input, int64_t si) {
    const double mean = input == "x" ? 127.5 : 0.5, std = input == "x" ? 128.0 : 2.0;
    return preprocess_input(read(input, si), "nchw", {mean, mean, mean}, {std, std, std}, "float32");
  };

  for (int64_t batch : {3, 0}) {
    SCOPED_TRACE(batch);
    m.batch_size = batch;
    const Shape row = batch ? Shape{1, 3, 4, 4} : Shape{3, 4, 4};
    const auto row_of = [&](const Array& a) { return batch ? a : sample_view(a, 0, "a"); };
    SessionFeed f, q;
    // mul reads y, which no layer has written yet: no run, no entry of its own.
    EXPECT_FALSE(m._update_inputs_data(*sess[2], f, q, paths));
    EXPECT_EQ(f.keys(), std::vector<std::string>{"x"});
    EXPECT_EQ(q.keys(), std::vector<std::string>{"x"});

    ASSERT_TRUE(m._update_inputs_data(*sess[0], f, q, paths));
    EXPECT_EQ(f.keys(), (std::vector<std::string>{"x", "z", "s"}));
    EXPECT_EQ(q.keys(), (std::vector<std::string>{"x", "z"}));
    Shape stacked{3};
    stacked.insert(stacked.end(), row.begin(), row.end());
    for (const char* name : {"x", "z", "s"}) EXPECT_EQ(f.at(name).shape(), stacked) << name;
    EXPECT_EQ(f.at("x").dtype(), DType::float32);
    // "fuse_mean_std": the quantised path keeps the reader's raw picture values.
    EXPECT_EQ(q.at("x").dtype(), DType::uint8);
    EXPECT_EQ(q.at("z").dtype(), DType::float32);
    for (int64_t si = 0; si < 3; ++si) {
      EXPECT_TRUE(sample_view(q.at("x"), si, "x").equals(row_of(read("x", si))));
      EXPECT_TRUE(sample_view(f.at("x"), si, "x").equals(row_of(normalised("x", si))));
      EXPECT_TRUE(sample_view(q.at("z"), si, "z").equals(row_of(normalised("z", si))));
      EXPECT_TRUE(sample_view(f.at("z"), si, "z").equals(sample_view(q.at("z"), si, "z")));
    }
    const Array s = f.at("s");
    EXPECT_TRUE(s.equals(add(f.at("x"), f.at("z"))));

    // Everything stored: no file is read, the quantised store stays, outputs are replaced.
    const Array x_q = q.at("x");
    const TempDir moved;
    for (const DatasetSample& line : paths)
      for (const std::string& file : line)
        std::filesystem::rename(file, moved.file(std::filesystem::path(file).filename().string()));
    f.insert_or_assign("s", Array(DType::float32, stacked));
    ASSERT_TRUE(m._update_inputs_data(*sess[1], f, q, paths));
    ASSERT_TRUE(m._update_inputs_data(*sess[0], f, q, paths));
    EXPECT_TRUE(f.at("s").equals(s));
    EXPECT_TRUE(q.at("x").shares_buffer_with(x_q));
    ASSERT_TRUE(m._update_inputs_data(*sess[2], f, q, paths));
    EXPECT_EQ(f.keys(), (std::vector<std::string>{"x", "z", "s", "y", "u"}));
    for (const DatasetSample& line : paths)
      for (const std::string& file : line)
        std::filesystem::rename(moved.file(std::filesystem::path(file).filename().string()), file);
  }

  // A missing record, a short sample line and an empty sample list fail naming the input.
  m.batch_size = 3;
  SessionFeed f, q;
  const QuantParam no_records = int8_param(inputs_meta(list, Map{}));
  MmseQaunt2 no_attrs(*ir, no_records, tab);
  EXPECT_THAT(error_of([&] { no_attrs._update_inputs_data(*sess[0], f, q, paths); }),
              HasSubstr("no record of the input 'x'"));
  std::vector<DatasetSample> short_lines = paths;
  short_lines[1].pop_back();
  EXPECT_THAT(error_of([&] { m._update_inputs_data(*sess[0], f, q, short_lines); }),
              HasSubstr("Sample 1 of the dataset lists 1 file(s), but the input 'z' takes the file at idx 1"));
  SessionFeed f2, q2;
  EXPECT_THAT(error_of([&] { m._update_inputs_data(*sess[0], f2, q2, {}); }),
              HasSubstr("The dataset lists no sample for the input 'x'"));
}

}  // namespace
}  // namespace vexa

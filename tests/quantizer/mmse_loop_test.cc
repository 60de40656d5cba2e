// The MMSE range search: candidate factors and progress numbers, the weight range search
// checked against plain evaluator runs of every candidate, the activation range search's
// decisions and passes, the layer loop on small graphs, the debug cache, and a calibrated
// CNN whose activations have far outliers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../common/calib_cnns.h"
#include "../common/quant_fixture.h"
#include "../common/quant_record.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/mmse_search.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

TEST(MmseLoop, CandidateFactorsAndProgressNumbers) {
  std::vector<double> f;
  for (int64_t k = 0; k < 50; ++k) f.push_back(mmse_search::factor(k, 50));
  EXPECT_EQ(f.front(), 0.5);
  EXPECT_EQ(f.back(), 2.0);
  EXPECT_EQ(std::count(f.begin(), f.end(), 1.0), 0);
  EXPECT_NEAR(f[16], 0.9897959, 1e-7);
  EXPECT_NEAR(f[17], 1.0204081, 1e-7);
  EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
  struct Case {
    int64_t k, shown;
  };
  for (const Case c : {Case{0, 0}, Case{1, 2}, Case{28, 56}, Case{29, 57}, Case{30, 60}, Case{49, 98}}) {
    EXPECT_EQ(mmse_search::percent(c.k, 50), c.shown) << c.k;
    for (int64_t k = 0; k < 50; ++k) EXPECT_LT(mmse_search::percent(k, 50), 100);
  }
  EXPECT_EQ(fmt::format("MmseQuant2 (w{:2}%)", mmse_search::percent(0, 50)), "MmseQuant2 (w 0%)");

  QuantRecord r = quant_record("t", {.dtype = "int16"});
  EXPECT_EQ(mmse_search::decisive_dtype(r), "int16");
  set_text(r, qkey::qmode, "replace");
  set_text(r, qkey::qmode_dtype, "int8");
  EXPECT_EQ(mmse_search::decisive_dtype(r), "int8");
  set_text(r, qkey::qmode, "symmetric");
  EXPECT_EQ(mmse_search::decisive_dtype(r), "int16");
}

TEST(MmseLoop, ChannelErrorsInBothForms) {
  const Array u = random_array({2, 3, 4, 5}, 1), v = random_array({2, 3, 4, 5}, 2);
  const std::vector<double> a = u.to_vector<double>(), b = v.to_vector<double>();
  for (int64_t axis : {0, 1, 2, 3})
    for (bool native : {true, false}) {
      mmse_search::use_nativeops = native;
      const std::vector<double> e = mmse_search::channel_mse(u, v, axis);
      ASSERT_EQ(static_cast<int64_t>(e.size()), u.dim(axis));
      std::vector<double> want(e.size(), 0.0);
      for (int64_t i = 0; i < u.size(); ++i) {
        int64_t rest = i, idx = 0;
        for (int64_t d = 3; d >= 0; --d) {
          if (d == axis) idx = rest % u.dim(d);
          rest /= u.dim(d);
        }
        want[static_cast<size_t>(idx)] += (a[i] - b[i]) * (a[i] - b[i]) / static_cast<double>(u.size() / u.dim(axis));
      }
      for (size_t c = 0; c < e.size(); ++c) EXPECT_NEAR(e[c], want[c], 1e-9) << axis << " " << native;
    }
  mmse_search::use_nativeops = true;
}

// ---- weight range search ----------------------------------------------------------------

struct Layer {
  const char* what;
  onnx::ModelProto model;
  Shape x;           // one sample's input
  bool per_channel;  // weight record per output channel
  int64_t out_axis;  // the output channel axis of one sample's output
  bool one_factor;   // the output plane is too small for per-channel factors
};

onnx::ModelProto conv_layer(Shape x, Shape w, bool bias) {
  ModelBuilder b(13);
  b.input("x", std::vector<int64_t>(x.begin(), x.end())).init("w", he(w, 21), false);
  std::vector<std::string> in{"x", "w"};
  if (bias) b.init("b", random_array({w[0]}, 22, -0.2f, 0.2f), false), in.push_back("b");
  Shape out = x;
  out[1] = w[0];
  return b.node("Conv", in, {"y"}, "conv").output("y", std::vector<int64_t>(out.begin(), out.end())).build();
}

onnx::ModelProto conv_layer_model() { return conv_layer({1, 3, 14, 14}, {4, 3, 1, 1}, true); }

onnx::ModelProto gemm_layer() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{14, 8})
      .init("w", he({16, 8}, 23), false)
      .init("b", random_array({16}, 24, -0.2f, 0.2f), false)
      .node("Gemm", {"x", "w", "b"}, {"y"}, "fc", {attr("transB", int64_t{1})})
      .output("y", std::vector<int64_t>{14, 16})
      .build();
}

TEST(MmseLoop, LayerSessionsTakeFedWeightsRunByRun) {
  auto ir = graph_of(conv_layer_model());
  const IRLayers layers = ir->create_ir_layers({.fuse_op = true});
  const Session sess(*ir, layers.ir_layers.at(0), true);
  const Array x = random_array({1, 3, 14, 14}, 5);
  const Array w2 = random_array({4, 3, 1, 1}, 6);
  const Array plain = sess.run(SessionFeed{{"x", x}}).at(0);
  const Array fed = sess.run(SessionFeed{{"x", x}, {"w", w2}}).at(0);
  EXPECT_FALSE(fed.equals(plain));
  // A session of the same layer whose graph holds w2: the fed weight stood for the stored one.
  onnx::ModelProto with_w2 = layers.ir_layers.at(0);
  for (onnx::TensorProto& t : *with_w2.mutable_graph()->mutable_initializer())
    if (t.name() == "w") t = to_tensor_proto(w2, "w");
  auto ir2 = graph_of(with_w2);
  EXPECT_TRUE(Session(*ir2).run(SessionFeed{{"x", x}}).at(0).equals(fed));
  // Runs are independent: the stored weight is back for the next run.
  EXPECT_TRUE(sess.run(SessionFeed{{"x", x}}).at(0).equals(plain));
  EXPECT_EQ(sess.get_node0_name(), "conv");
  EXPECT_EQ(sess.get_outputs().at(0).shape, (DimList{1, 4, 14, 14}));
}

// A one-layer search: the object (3 samples), its session, records measured on the data
// and the float reference.
struct WeightSetup {
  std::unique_ptr<IRGraph> ir;
  QuantTab tab;
  QuantParam p = int8_param({});
  std::unique_ptr<MmseQaunt2> m;
  IRLayers layers;
  std::unique_ptr<Session> sess;
  SessionFeed f, q;
  std::vector<Array> x_samples;

  WeightSetup(const onnx::ModelProto& model, const Shape& x, bool per_channel) {
    ir = graph_of(model);
    m = std::make_unique<MmseQaunt2>(*ir, p, tab);
    m->batch_size = 3;
    layers = m->ir->create_ir_layers();
    sess = std::make_unique<Session>(*m->ir, layers.ir_layers[0], true);
    Shape stacked{3};
    stacked.insert(stacked.end(), x.begin(), x.end());
    const Array xs = random_array(stacked, 31, -1.0f, 1.0f);
    f.insert_or_assign("x", xs);
    q.insert_or_assign("x", xs);
    const auto [lo, hi] = std::minmax_element(xs.data<float>(), xs.data<float>() + xs.size());
    tab.insert_or_assign("x", quant_record("x", {.min = Doubles{*lo}, .max = Doubles{*hi}}));
    cal_scale_zp(*m->ir, tab.at("x"));
    const LayerWB wb = m->_get_w_b(layers.ir_layers[0]);
    auto [mn, mx] = rows_range(wb.w->values);
    if (!per_channel) {
      mn = {*std::min_element(mn.begin(), mn.end())};
      mx = {*std::max_element(mx.begin(), mx.end())};
    }
    tab.insert_or_assign("w", quant_record("w", {.qmethod = per_channel ? "channel" : "layer", .min = mn, .max = mx}));
    cal_scale_zp(*m->ir, tab.at("w"));
    if (wb.b) {
      const auto n = static_cast<size_t>(wb.b->values.size());
      tab.insert_or_assign("b", quant_record("b", {.dtype = "int32",
                                                   .min = Doubles(n, -1.0),
                                                   .max = Doubles(n, 1.0),
                                                   .scale = Doubles(n, 1.0),
                                                   .zero_point = Ints(n, 0)}));
      cal_bias(*m->ir, layers.ir_layers[0].graph().node(0), tab);
    }
    SessionFeed feed{{"x", xs}};
    const std::vector<Array> out = m->_sess_run(*sess, feed, {}, false);
    f.insert_or_assign(sess->get_outputs()[0].name, out[0]);
    for (int64_t i = 0; i < 3; ++i) x_samples.push_back(sample_view(xs, i, "x"));
  }
};

// Errors of every candidate by plain evaluator runs: per output channel along `axis` of
// one sample's output, or over the whole output.
std::vector<std::vector<double>> candidate_errors(WeightSetup& s, int64_t axis, bool whole) {
  const onnx::NodeProto& node = s.layers.ir_layers[0].graph().node(0);
  const LayerWB wb = s.m->_get_w_b(s.layers.ir_layers[0]);
  const QuantRecord w_par = s.tab.at("w");
  const Array ref = s.f.at("y");
  std::vector<std::vector<double>> errors;
  for (int64_t k = 0; k < 50; ++k) {
    const double sw = mmse_search::factor(k, 50);
    SessionFeed feed;
    feed.insert_or_assign("w", *fake_tensor(wb.w->values, &w_par, &node, s.m->ir.get(), sw));
    if (wb.b) {
      QuantTab t = s.tab;
      std::vector<double> sc = get_reals(w_par, qkey::scale);
      for (double& v : sc) v *= sw;
      set_reals(t.at("w"), qkey::scale, sc);
      cal_bias(*s.m->ir, node, t);
      feed.insert_or_assign("b", *fake_tensor(wb.b->values, &t.at("b"), &node, s.m->ir.get()));
    }
    std::vector<double> sum, count;
    for (int64_t i = 0; i < 3; ++i) {
      feed.insert_or_assign("x", *fake_tensor(s.x_samples[static_cast<size_t>(i)], &s.tab.at("x")));
      const Array out = s.sess->run(feed).at(0);
      const Array r = sample_view(ref, i, "y");
      const std::vector<double> a = out.to_vector<double>(), b = r.to_vector<double>();
      int64_t inner = 1;
      for (int64_t d = axis + 1; d < out.ndim(); ++d) inner *= out.dim(d);
      const int64_t ch = whole ? 1 : out.dim(axis);
      sum.resize(static_cast<size_t>(ch), 0.0);
      count.resize(static_cast<size_t>(ch), 0.0);
      for (size_t e = 0; e < a.size(); ++e) {
        const size_t c = whole ? 0 : static_cast<size_t>((static_cast<int64_t>(e) / inner) % ch);
        sum[c] += (a[e] - b[e]) * (a[e] - b[e]);
        count[c] += 1;
      }
    }
    for (size_t c = 0; c < sum.size(); ++c) sum[c] /= count[c];
    errors.push_back(sum);
  }
  return errors;
}

TEST(MmseLoop, WeightSearchPicksTheFactorOfLeastOutputError) {
  const Layer cases[] = {
      {"Conv per channel, 14x14 planes",
       conv_layer({1, 3, 14, 14}, {4, 3, 1, 1}, true),
       {1, 3, 14, 14},
       true,
       1,
       false},
      {"Conv per channel, 13x15 planes: one factor",
       conv_layer({1, 3, 13, 15}, {4, 3, 1, 1}, true),
       {1, 3, 13, 15},
       true,
       1,
       true},
      {"Conv with a single min", conv_layer({1, 3, 14, 14}, {4, 3, 1, 1}, false), {1, 3, 14, 14}, false, 1, true},
      {"Conv1d per channel", conv_layer({1, 3, 200}, {4, 3, 1}, true), {1, 3, 200}, true, 1, false},
      {"Gemm per channel along its last axis", gemm_layer(), {14, 8}, true, 1, false},
  };
  // Candidates scored in groups (all at once, or seven at a time: groups that do not divide
  // the fifty) pick the same factors.
  for (const Layer& c : cases)
    for (const bool sevens : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, sevens ? ", groups of seven" : ""));
      WeightSetup s(c.model, c.x, c.per_channel);
      if (sevens) {
        const LayerWB parts = s.m->_get_w_b(s.layers.ir_layers[0]);
        s.m->candidate_group_bytes =
            7 * static_cast<int64_t>(parts.w->values.nbytes() + (parts.b ? parts.b->values.nbytes() : 0));
      }
      const QuantRecord before = s.tab.at("w");
      const std::vector<std::vector<double>> errors = candidate_errors(s, c.out_axis, c.one_factor);
      const SessionFeed wb =
          s.m->_gen_best_wb(s.layers.ir_layers[0], s.sess.get(), s.f, s.q, std::string("x"), &s.tab.at("x"), nullptr);
      const QuantRecord& after = s.tab.at("w");
      const std::vector<double> s0 = get_reals(before, qkey::scale), s1 = get_reals(after, qkey::scale);
      ASSERT_EQ(s0.size(), s1.size());
      for (size_t ch = 0; ch < s0.size(); ++ch) {
        // The chosen factor, read back from the record, is the first least error's.
        const size_t err_c = c.one_factor ? 0 : ch;
        size_t argmin = 0;
        for (size_t k = 1; k < errors.size(); ++k)
          if (errors[k][err_c] < errors[argmin][err_c]) argmin = k;
        EXPECT_NEAR(s1[ch] / s0[ch], mmse_search::factor(static_cast<int64_t>(argmin), 50), 1e-5) << "channel " << ch;
        if (c.one_factor) {
          EXPECT_NEAR(s1[ch] / s0[ch], s1[0] / s0[0], 1e-6);
        }
      }
      // The returned arrays follow the final records.
      const onnx::NodeProto& node = s.layers.ir_layers[0].graph().node(0);
      const LayerWB w = s.m->_get_w_b(s.layers.ir_layers[0]);
      EXPECT_TRUE(wb.at("w").equals(*fake_tensor(w.w->values, &after, &node, s.m->ir.get())));
      if (w.b) {
        QuantTab t = s.tab;
        cal_bias(*s.m->ir, node, t);
        EXPECT_EQ(t.at("b"), s.tab.at("b"));
        EXPECT_TRUE(wb.at("b").equals(*fake_tensor(w.b->values, &s.tab.at("b"), &node, s.m->ir.get())));
      }
    }
}

TEST(MmseLoop, WeightSearchLeavesWhatItDoesNotSearch) {
  // No session: the current records, the bias not derived again.
  WeightSetup s(conv_layer({1, 3, 14, 14}, {4, 3, 1, 1}, true), {1, 3, 14, 14}, true);
  set_reals(s.tab.at("b"), qkey::scale, {1.0, 1.0, 1.0, 1.0});
  const QuantTab before = s.tab;
  const onnx::ModelProto& layer = s.layers.ir_layers[0];
  const onnx::NodeProto& node = layer.graph().node(0);
  const LayerWB w = s.m->_get_w_b(layer);
  const SessionFeed wb = s.m->_gen_best_wb(layer, nullptr, s.f, s.q, std::string("x"), &s.tab.at("x"), nullptr);
  EXPECT_EQ(s.tab, before);
  EXPECT_TRUE(wb.at("w").equals(*fake_tensor(w.w->values, &before.at("w"), &node, s.m->ir.get())));
  EXPECT_TRUE(wb.at("b").equals(*fake_tensor(w.b->values, &before.at("b"), &node, s.m->ir.get())));

  // A session and a weight type the search does not take: nothing is searched, the weight
  // comes back in its own type.
  {
    WeightSetup f(conv_layer({1, 3, 14, 14}, {4, 3, 1, 1}, false), {1, 3, 14, 14}, true);
    set_text(f.tab.at("w"), qkey::dtype, "float16");
    const QuantTab t0 = f.tab;
    const onnx::ModelProto& fl = f.layers.ir_layers[0];
    const SessionFeed got = f.m->_gen_best_wb(fl, f.sess.get(), f.f, f.q, std::string("x"), &f.tab.at("x"), nullptr);
    EXPECT_EQ(f.tab, t0);
    EXPECT_TRUE(
        got.at("w").equals(*fake_tensor(f.m->_get_w_b(fl).w->values, &t0.at("w"), &fl.graph().node(0), f.m->ir.get())));
  }
  // A weight record without min entries (no channel): the candidates run, nothing changes.
  {
    WeightSetup z(conv_layer({1, 3, 14, 14}, {4, 3, 1, 1}, false), {1, 3, 14, 14}, false);
    set_value(z.tab.at("w"), qkey::min, List{});
    const QuantRecord w0 = z.tab.at("w");
    z.m->_gen_best_wb(z.layers.ir_layers[0], z.sess.get(), z.f, z.q, std::string("x"), &z.tab.at("x"), nullptr);
    EXPECT_EQ(get_reals(z.tab.at("w"), qkey::scale), get_reals(w0, qkey::scale));
    EXPECT_EQ(get_ints(z.tab.at("w"), qkey::zero_point), get_ints(w0, qkey::zero_point));
  }

  // A MatMul: nothing.
  auto ir = graph_of(ModelBuilder(13)
                         .input("x", std::vector<int64_t>{2, 8})
                         .init("w", he({8, 4}, 3), false)
                         .node("MatMul", {"x", "w"}, {"y"}, "mm")
                         .output("y", std::vector<int64_t>{2, 4})
                         .build());
  QuantTab tab{{"w", quant_record("w", {.min = Doubles{-1}, .max = Doubles{1}})}};
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  const IRLayers layers = m.ir->create_ir_layers();
  const Session sess(*m.ir, layers.ir_layers[0], true);
  const QuantTab t0 = tab;
  EXPECT_TRUE(m._gen_best_wb(layers.ir_layers[0], &sess, {}, {}, std::string("x"), nullptr, nullptr).empty());
  EXPECT_EQ(tab, t0);
}

// ---- activation range search ------------------------------------------------------------

// x -> Relu -> t -> Conv(w) -> y: the Conv's input t searched through its session.
struct ActSetup {
  std::unique_ptr<IRGraph> ir;
  QuantTab tab;
  QuantParam p = int8_param({});
  std::unique_ptr<MmseQaunt2> m;
  MmseRun st;
  std::unique_ptr<Session> sess;
  ProgressBar bar{"I MmseQuant2       ", 2};

  // `t` holds the data of t for 2 samples; the record of t gets `rec`.
  ActSetup(const Array& t, QuantRecord rec) {
    ir = graph_of(ModelBuilder(13)
                      .input("x", std::vector<int64_t>{1, 2, 14, 14})
                      .init("w", he({3, 2, 1, 1}, 41), false)
                      .node("Relu", {"x"}, {"t"}, "relu")
                      .node("Conv", {"t", "w"}, {"y"}, "conv")
                      .output("y", std::vector<int64_t>{1, 3, 14, 14})
                      .build());
    m = std::make_unique<MmseQaunt2>(*ir, p, tab);
    m->batch_size = 2;
    IRLayers layers = m->ir->create_ir_layers();
    st.ir_layers = layers.ir_layers;
    st.next_ids = layers.ir_next_ids;
    st.visited.assign(2, 0);
    st.pbar = &bar;
    tab.insert_or_assign("t", std::move(rec));
    tab.insert_or_assign("w", quant_record("w", {.min = Doubles{-1.5}, .max = Doubles{1.5}}));
    cal_scale_zp(*m->ir, tab.at("w"));
    sess = std::make_unique<Session>(*m->ir, st.ir_layers[1], true);
    st.inputs_data_f.insert_or_assign("t", t);
    st.inputs_data_q.insert_or_assign("t", t);
    SessionFeed feed{{"t", t}};
    st.inputs_data_f.insert_or_assign("y", m->_sess_run(*sess, feed, {}, false)[0]);
  }
  void search() { m->_search_input(st, "t", {sess.get()}, {1}); }
};

// An activation record with its current range, first-measured range and parameters.
QuantRecord act_record(const std::string& dtype, double lo, double hi, double ori_lo, double ori_hi) {
  QuantRecord r = quant_record("t", {.dtype = dtype, .min = Doubles{lo}, .max = Doubles{hi}});
  set_reals(r, qkey::ori_min, {ori_lo});
  set_reals(r, qkey::ori_max, {ori_hi});
  return r;
}

Array relu_data(uint32_t seed, float hi = 10.0f) { return random_array({2, 1, 2, 14, 14}, seed, 0.0f, hi); }

TEST(MmseLoop, ActivationSearchDecidesByTheDecisiveDtype) {
  struct Case {
    const char* what;
    std::string dtype, qmode, qmode_dtype;
    bool searched;
  };
  const Case cases[] = {
      {"int8", "int8", "", "", true},
      {"int16", "int16", "", "", true},
      {"int4", "int4", "", "", false},
      {"int32", "int32", "", "", false},
      {"float16", "float16", "", "", false},
      {"int16 replaced by int8", "int16", "replace", "int8", true},
      {"int16 replaced by float32", "int16", "replace", "float32", false},
      {"another qmode leaves it to dtype", "int4", "symmetric", "int8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuantRecord r = act_record(c.dtype, 0, 10, 0, 10);
    if (!c.qmode.empty()) set_text(r, qkey::qmode, c.qmode), set_text(r, qkey::qmode_dtype, c.qmode_dtype);
    // The parameters of the integer type in force.
    QuantRecord dt = r;
    set_text(dt, qkey::dtype, c.searched ? mmse_search::decisive_dtype(r) : "int8");
    ActSetup s(relu_data(1), r);
    cal_scale_zp(*s.m->ir, dt);
    set_value(s.tab.at("t"), qkey::scale, get_value(dt, qkey::scale));
    set_value(s.tab.at("t"), qkey::zero_point, get_value(dt, qkey::zero_point));
    if (!c.qmode.empty()) {
      set_value(s.tab.at("t"), qkey::qmode_scale, get_value(dt, qkey::scale));
      set_value(s.tab.at("t"), qkey::qmode_zero_point, get_value(dt, qkey::zero_point));
    }
    const QuantRecord before = s.tab.at("t");
    const Array t_before = s.st.inputs_data_q.at("t");
    s.search();
    EXPECT_EQ(s.tab.at("t") != before, c.searched);
    EXPECT_EQ(s.st.visited[1] != 0, c.searched);
    EXPECT_EQ(!s.st.inputs_data_q.at("t").shares_buffer_with(t_before), c.searched);
    if (!c.searched) continue;
    EXPECT_TRUE(s.st.inputs_data_q.contains("y"));
    // Rescaled by a candidate factor with the limits of the decisive dtype.
    const double ratio = reals(s.tab.at("t"), qkey::scale)[0] / reals(before, qkey::scale)[0];
    bool a_factor = false;
    for (int64_t k = 0; k < 50; ++k) a_factor = a_factor || std::abs(ratio - mmse_search::factor(k, 50)) < 1e-6;
    EXPECT_TRUE(a_factor) << ratio;
    const auto [qmin, qmax] = get_dtype_min_max(mmse_search::decisive_dtype(before));
    const double sc = reals(s.tab.at("t"), qkey::scale)[0];
    const double zp = static_cast<double>(get_ints(s.tab.at("t"), qkey::zero_point)[0]);
    EXPECT_NEAR(reals(s.tab.at("t"), qkey::max)[0], (static_cast<double>(qmax) - zp) * sc, 1e-9);
    EXPECT_NEAR(reals(s.tab.at("t"), qkey::min)[0], (static_cast<double>(qmin) - zp) * sc, 1e-9);
  }
}

TEST(MmseLoop, ActivationSearchPasses) {
  // The current range against the first-measured one decides on a second pass: the last
  // progress text names the pass.
  struct Case {
    const char* what;
    double lo, hi, ori_lo, ori_hi;
    const char* last;
  };
  const Case cases[] = {
      {"exactly 0.9", 0, 9, 0, 10, "MmseQuant2 (n98%)"},
      {"equal ranges", 0, 10, 0, 10, "MmseQuant2 (a98%)"},
      {"above 0.9", 0, 9.5, 0, 10, "MmseQuant2 (a98%)"},
      {"both ranges 0", 0, 0, 0, 0, "MmseQuant2 (n98%)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Parameters set by hand: the ranges stay exactly as given.
    QuantRecord r = act_record("int8", c.lo, c.hi, c.ori_lo, c.ori_hi);
    const double sc = c.hi > c.lo ? (c.hi - c.lo) / 255.0 : 1e-3;
    set_reals(r, qkey::scale, {sc});
    set_ints(r, qkey::zero_point, {-128});
    ActSetup s(relu_data(2), r);
    s.search();
    EXPECT_THAT(s.bar.text(), HasSubstr(c.last));
  }

  // The current range is a tenth of the data's: the second pass, around the first-measured
  // range, wins, and the record takes its base (range and parameters) first.
  ActSetup s(random_array({2, 1, 2, 14, 14}, 3, -5.0f, 10.0f), act_record("int8", -0.2, 1, -5, 10));
  cal_scale_zp(*s.m->ir, s.tab.at("t"));
  const QuantRecord narrow = s.tab.at("t");
  QuantRecord ori = act_record("int8", -5, 10, -5, 10);
  cal_scale_zp(*s.m->ir, ori);
  s.search();
  const QuantRecord& won = s.tab.at("t");
  const double ratio = reals(won, qkey::scale)[0] / reals(ori, qkey::scale)[0];
  bool a_factor = false;
  for (int64_t k = 0; k < 50; ++k) a_factor = a_factor || std::abs(ratio - mmse_search::factor(k, 50)) < 1e-6;
  EXPECT_TRUE(a_factor) << ratio;
  EXPECT_EQ(get_value(won, qkey::zero_point), get_value(ori, qkey::zero_point));
  EXPECT_NE(get_value(won, qkey::zero_point), get_value(narrow, qkey::zero_point));

  // Ties: zero data scores every candidate alike; the first (0.5) of pass 0 stays.
  QuantRecord zero = act_record("int8", 0, 9, 0, 10);
  set_reals(zero, qkey::scale, {9.0 / 255.0});
  set_ints(zero, qkey::zero_point, {-128});
  ActSetup z(Array(DType::float32, {2, 1, 2, 14, 14}), zero);
  z.search();
  EXPECT_EQ(reals(z.tab.at("t"), qkey::scale)[0], static_cast<double>(static_cast<float>(9.0 / 255.0) * 0.5f));
  EXPECT_EQ(get_ints(z.tab.at("t"), qkey::zero_point), Ints{-128});

  // Every score NaN: record and data stay, the layer is left to the propagation.
  Array nan_data = relu_data(4);
  nan_data.mutable_data<float>()[5] = NAN;
  QuantRecord r = act_record("int8", 0, 10, 0, 10);
  cal_scale_zp(*s.m->ir, r);
  ActSetup n(nan_data, r);
  const QuantRecord before = n.tab.at("t");
  n.search();
  EXPECT_EQ(n.tab.at("t"), before);
  EXPECT_EQ(n.st.visited[1], 0);
  EXPECT_TRUE(n.st.inputs_data_q.at("t").shares_buffer_with(nan_data));
  EXPECT_FALSE(n.st.inputs_data_q.contains("y"));
}

// x -> Relu -> t read by held Convs of the attributes given: the candidates of t faked at the
// pixels the windows read alone choose the range of the whole fakes, and keep its outputs.
TEST(MmseLoop, CandidatesFakedWhereTheReadersReadChooseAsWholeOnes) {
  using Ints64 = std::vector<int64_t>;
  struct Reader {
    Shape w, y;
    std::vector<onnx::AttributeProto> attrs;
  };
  struct Case {
    const char* what;
    Shape x;
    std::vector<Reader> readers;
    bool by_runs;
  };
  const std::vector<Case> cases{
      {"1x1 stride 4", {1, 400, 1, 40}, {{{8, 400, 1, 1}, {1, 8, 1, 10}, {attr("strides", Ints64{1, 4})}}}, true},
      {"1x1 stride 2, depthwise",
       {1, 600, 1, 40},
       {{{600, 1, 1, 1}, {1, 600, 1, 20}, {attr("group", int64_t{600}), attr("strides", Ints64{1, 2})}}},
       true},
      {"kernel 2 under stride 4, padded",
       {1, 400, 1, 40},
       {{{8, 400, 1, 2}, {1, 8, 1, 11}, {attr("strides", Ints64{1, 4}), attr("pads", Ints64{0, 1, 0, 1})}}},
       true},
      {"dilated",
       {1, 400, 1, 40},
       {{{8, 400, 1, 2}, {1, 8, 1, 10}, {attr("strides", Ints64{1, 4}), attr("dilations", Ints64{1, 3})}}},
       true},
      {"kernel as wide as the stride: whole",
       {1, 400, 1, 40},
       {{{8, 400, 1, 4}, {1, 8, 1, 10}, {attr("strides", Ints64{1, 4})}}},
       false},
      {"two readers of different windows",
       {1, 400, 1, 40},
       {{{8, 400, 1, 1}, {1, 8, 1, 10}, {attr("strides", Ints64{1, 4})}},
        {{6, 400, 1, 1}, {1, 6, 1, 11}, {attr("strides", Ints64{1, 4}), attr("pads", Ints64{0, 1, 0, 0})}}},
       true},
      {"2-D windows", {1, 96, 6, 8}, {{{8, 96, 1, 1}, {1, 8, 3, 4}, {attr("strides", Ints64{2, 2})}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto searched = [&](bool read_pixels) {
      struct Result {
        QuantTab tab;
        MmseRun st;
        QuantRecord before;
        bool by_runs = false;
      };
      ModelBuilder b(13);
      b.input("x", std::vector<int64_t>(c.x.begin(), c.x.end())).node("Relu", {"x"}, {"t"}, "relu");
      for (size_t i = 0; i < c.readers.size(); ++i) {
        const Reader& r = c.readers[i];
        const std::string k = std::to_string(i);
        b.init("w" + k, he(r.w, 60 + static_cast<uint32_t>(i)), false)
            .node("Conv", {"t", "w" + k}, {"y" + k}, "conv" + k, r.attrs)
            .output("y" + k, std::vector<int64_t>(r.y.begin(), r.y.end()));
      }
      auto ir = graph_of(b.build());
      Result res;
      const QuantParam p = int8_param({});
      MmseQaunt2 m(*ir, p, res.tab);
      m.batch_size = 3;
      m.fake_read_pixels = read_pixels;
      IRLayers layers = m.ir->create_ir_layers();
      res.st.ir_layers = layers.ir_layers;
      res.st.next_ids = layers.ir_next_ids;
      res.st.visited.assign(res.st.ir_layers.size(), 0);
      QuantRecord rec = act_record("int8", 0, 4, 0, 10);
      cal_scale_zp(*m.ir, rec);
      res.tab.insert_or_assign("t", rec);
      res.before = rec;
      Shape stacked{3};
      stacked.insert(stacked.end(), c.x.begin(), c.x.end());
      const Array t = random_array(stacked, 61, 0.0f, 10.0f);
      res.st.inputs_data_f.insert_or_assign("t", t);
      res.st.inputs_data_q.insert_or_assign("t", t);
      std::vector<std::unique_ptr<Session>> sesses;
      std::vector<const Session*> ptrs;
      std::vector<int64_t> ids;
      std::vector<const onnx::ModelProto*> readers;
      for (size_t i = 0; i < c.readers.size(); ++i) {
        const std::string w = "w" + std::to_string(i);
        res.tab.insert_or_assign(w, quant_record(w, {.min = Doubles{-1.5}, .max = Doubles{1.5}}));
        cal_scale_zp(*m.ir, res.tab.at(w));
        sesses.push_back(std::make_unique<Session>(*m.ir, res.st.ir_layers.at(i + 1), true));
        SessionFeed feed{{"t", t}};
        res.st.inputs_data_f.insert_or_assign("y" + std::to_string(i), m._sess_run(*sesses.back(), feed, {}, false)[0]);
        ptrs.push_back(sesses.back().get());
        ids.push_back(static_cast<int64_t>(i + 1));
        readers.push_back(&res.st.ir_layers.at(i + 1));
      }
      Shape row{c.x[0]};
      row.insert(row.end(), c.x.begin() + 2, c.x.end());
      row.push_back(c.x[1]);
      res.by_runs = !MmseQaunt2::read_runs(readers, row).empty();
      m._search_input(res.st, "t", ptrs, ids);
      return res;
    };
    const auto whole = searched(false), runs = searched(true);
    EXPECT_EQ(runs.by_runs, c.by_runs);
    EXPECT_NE(runs.tab.at("t"), runs.before);  // searched
    EXPECT_EQ(runs.tab, whole.tab);
    ASSERT_EQ(runs.st.inputs_data_q.keys(), whole.st.inputs_data_q.keys());
    for (const auto& [name, value] : whole.st.inputs_data_q)
      EXPECT_TRUE(runs.st.inputs_data_q.at(name).equals(value)) << name;
    EXPECT_EQ(runs.st.visited, whole.st.visited);
  }
}

// ---- the layer loop ---------------------------------------------------------------------

// The ratio of two ranges is one of the candidate factors.
bool rescaled(const QuantRecord& after, const QuantRecord& base, size_t ch = 0) {
  const double r = (reals(after, qkey::max)[ch] - reals(after, qkey::min)[ch]) /
                   (reals(base, qkey::max)[ch] - reals(base, qkey::min)[ch]);
  for (int64_t k = 0; k < 50; ++k)
    if (std::abs(r - mmse_search::factor(k, 50)) < 1e-4) return true;
  return false;
}

bool emptied(const QuantTab& tab) {
  for (const auto& [name, par] : tab)
    for (std::string_view key : {qkey::scale, qkey::zero_point})
      if (const Value* v = find_key(par, key); v && !(v->is_list() && v->as_list().empty())) return false;
  return true;
}

// x -> Conv+Relu -> r; r read by two Convs (a2, a3); Add(a2, a3) -> s; z (npy) -> Conv1d -> d;
// Mul(r1, s) reads r1 beside s, which comes later.
onnx::ModelProto loop_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 16, 16})
      .input("z", std::vector<int64_t>{1, 3, 16, 16})
      .init("w1", he({8, 3, 3, 3}, 51))
      .init("b1", random_array({8}, 52, -0.1f, 0.1f))
      .init("w2", he({4, 8, 1, 1}, 53))
      .init("w3", he({4, 8, 1, 1}, 54))
      .init("shape", Array::from_vector(std::vector<int64_t>{1, 3, 256}), false)
      .init("w4", he({4, 3, 3}, 55))
      .init("w5", he({4, 8, 1, 1}, 56))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", ints({1, 1, 1, 1}))})
      .node("Relu", {"c1"}, {"r"}, "relu1")
      .node("Conv", {"r", "w2"}, {"a2"}, "conv2")
      .node("Conv", {"r", "w3"}, {"a3"}, "conv3")
      .node("Add", {"a2", "a3"}, {"s"}, "add")
      .node("Reshape", {"z", "shape"}, {"zr"}, "flat")
      .node("Conv", {"zr", "w4"}, {"d"}, "conv1d", {attr("pads", ints({1, 1}))})
      .node("Conv", {"r", "w5"}, {"a5"}, "conv5")
      .node("Sigmoid", {"a5"}, {"g"}, "gate")
      .node("Mul", {"g", "s"}, {"o"}, "mul")
      .output("o", std::vector<int64_t>{1, 4, 16, 16})
      .output("d", std::vector<int64_t>{1, 4, 256})
      .build();
}

Map loop_meta(const std::string& list) {
  Map attrs{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}, {"z", input_record(1, {1, 3, 16, 16}, 0.0, 1.0)}};
  return inputs_meta(list, std::move(attrs));
}

TEST(MmseLoop, TheLoopSearchesEveryLayerOnce) {
  const TempDir dir;
  const std::string list = write_dataset(dir, "cal", 3, 16, 16, Shape{1, 3, 16, 16});
  auto ir = graph_of(loop_model());
  Map meta = loop_meta(list);
  ::testing::internal::CaptureStderr();
  QuantTab tab = quantise(*ir, meta, list);
  const QuantTab base = tab, computed = tab;
  const QuantParam p = int8_param(meta, "channel", "mmse");
  test::LogRecorder log;
  MmseQaunt2 m(*ir, p, tab);
  m.run();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.batch_size, 3);
  EXPECT_TRUE(emptied(tab));
  EXPECT_EQ(tab.keys(), base.keys());
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("The MMSE will consume a lot of memory!")));

  // r: read by conv2, conv3 and conv5, all ready: searched once (one factor on one base).
  EXPECT_NE(tab.at("r"), computed.at("r"));
  QuantRecord ori = computed.at("r");
  set_value(ori, qkey::min, get_value(ori, qkey::ori_min));
  set_value(ori, qkey::max, get_value(ori, qkey::ori_max));
  EXPECT_TRUE(rescaled(tab.at("r"), computed.at("r")) || rescaled(tab.at("r"), ori));
  // The Add's inputs by the several-input form: a3 by its own error; a2, the output of a
  // Conv run fused with the Add, stays float32 in the compiled model and is not searched.
  EXPECT_EQ(find_text(tab.at("a2"), qkey::qmode_dtype), "float32");
  EXPECT_EQ(reals(tab.at("a2"), qkey::max), reals(computed.at("a2"), qkey::max));
  EXPECT_TRUE(rescaled(tab.at("a3"), computed.at("a3")));
  // The Mul reads g beside s: both by the several-input form at its turn.
  for (const char* name : {"g", "s"}) EXPECT_TRUE(rescaled(tab.at(name), computed.at(name))) << name;
  // A Reshape's output read by a Conv1d.
  EXPECT_TRUE(rescaled(tab.at("zr"), computed.at("zr")));
  // The weights of every reader of r, and the Conv1d's per channel.
  for (const char* w : {"w2", "w3", "w5", "w1"})
    EXPECT_NE(reals(tab.at(w), qkey::min), reals(computed.at(w), qkey::min)) << w;
  const size_t w4_ch = reals(computed.at("w4"), qkey::min).size();
  ASSERT_EQ(w4_ch, 4u);
  for (size_t c = 0; c < w4_ch; ++c) EXPECT_TRUE(rescaled(tab.at("w4"), computed.at("w4"), c)) << c;
  // Graph inputs are never searched.
  EXPECT_EQ(reals(tab.at("x"), qkey::min), reals(computed.at("x"), qkey::min));
}

// The tables before and after the search of `model` (input x of 1x3x16x16) over two
// pictures, and the search's error ("<no error>").
struct Searched {
  QuantTab base, tab;
  std::string error;
};
Searched search_two_pictures(const onnx::ModelProto& model) {
  const TempDir dir;
  const std::string list = write_dataset(dir, "cal", 2, 16, 16);
  auto ir = graph_of(model);
  Map meta = inputs_meta(list, Map{{"x", input_record(0, {1, 3, 16, 16}, 127.5, 64.0)}});
  ::testing::internal::CaptureStderr();
  Searched s;
  s.tab = quantise(*ir, meta, list);
  s.base = s.tab;
  const QuantParam p = int8_param(meta, "channel", "mmse");
  s.error = error_of([&] { MmseQaunt2(*ir, p, s.tab).run(); });
  (void)::testing::internal::GetCapturedStderr();
  return s;
}

TEST(MmseLoop, ATensorWhoseReaderWaitsForALaterInputIsLeft) {
  // a is read by the Relu and by the Add, whose other input c comes later: a is passed over
  // at the Relu's turn and handled by then at the Add's, where c (read by a reader of two
  // inputs) is left too. b, read by one Conv, is searched.
  const Searched s = search_two_pictures(ModelBuilder(13)
                                             .input("x", std::vector<int64_t>{1, 3, 16, 16})
                                             .init("w1", he({4, 3, 1, 1}, 71))
                                             .init("w2", he({4, 4, 1, 1}, 72))
                                             .node("Conv", {"x", "w1"}, {"a"}, "conv1")
                                             .node("Relu", {"a"}, {"b"}, "relu")
                                             .node("Conv", {"b", "w2"}, {"c"}, "conv2")
                                             .node("Add", {"a", "c"}, {"s"}, "add")
                                             .output("s", std::vector<int64_t>{1, 4, 16, 16})
                                             .build());
  ASSERT_EQ(s.error, "<no error>");
  EXPECT_TRUE(emptied(s.tab));
  for (const char* name : {"a", "c"}) {
    EXPECT_EQ(reals(s.tab.at(name), qkey::min), reals(s.base.at(name), qkey::min)) << name;
    EXPECT_EQ(reals(s.tab.at(name), qkey::max), reals(s.base.at(name), qkey::max)) << name;
  }
  EXPECT_TRUE(rescaled(s.tab.at("b"), s.base.at("b")));
}

TEST(MmseLoop, AComparisonAmongTheReadersGivesNoErrorToWeigh) {
  // b is read by a Conv and by a Less, whose boolean output (a mask's making) has no error
  // to weigh: b is searched on the Conv's output alone.
  const Searched s = search_two_pictures(ModelBuilder(13)
                                             .input("x", std::vector<int64_t>{1, 3, 16, 16})
                                             .init("w1", he({4, 3, 1, 1}, 91))
                                             .init("w2", he({4, 4, 1, 1}, 92))
                                             .init("half", floats({0.5f}))
                                             .init("fill", floats({-10000.0f}))
                                             .init("zero", floats({0.0f}))
                                             .node("Conv", {"x", "w1"}, {"a"}, "conv1")
                                             .node("Relu", {"a"}, {"b"}, "relu")
                                             .node("Conv", {"b", "w2"}, {"c"}, "conv2")
                                             .node("Less", {"b", "half"}, {"pad"}, "less")
                                             .node("Where", {"pad", "fill", "zero"}, {"m"}, "where")
                                             .node("Add", {"c", "m"}, {"y"}, "add")
                                             .output("y", std::vector<int64_t>{1, 4, 16, 16})
                                             .build());
  ASSERT_EQ(s.error, "<no error>");
  EXPECT_TRUE(rescaled(s.tab.at("b"), s.base.at("b")));
}

TEST(MmseLoop, ALayerWhoseInputsAreHandledSearchesItsWeightsOnItsOwnInput) {
  // The Add searches p and q by the several-input form; q is freed after it. conv3 reads p,
  // handled by then: its weight search takes p, its own input, not q, the last name an
  // earlier layer searched, whose data is gone.
  const Searched s = search_two_pictures(ModelBuilder(13)
                                             .input("x", std::vector<int64_t>{1, 3, 16, 16})
                                             .init("w1", he({4, 3, 1, 1}, 81))
                                             .init("w2", he({4, 3, 1, 1}, 82))
                                             .init("w3", he({4, 4, 1, 1}, 83))
                                             .node("Conv", {"x", "w1"}, {"p"}, "conv1")
                                             .node("Conv", {"x", "w2"}, {"q"}, "conv2")
                                             .node("Add", {"p", "q"}, {"s"}, "add")
                                             .node("Conv", {"p", "w3"}, {"y"}, "conv3")
                                             .output("s", std::vector<int64_t>{1, 4, 16, 16})
                                             .output("y", std::vector<int64_t>{1, 4, 16, 16})
                                             .build());
  EXPECT_EQ(s.error, "<no error>");
  EXPECT_NE(reals(s.tab.at("w3"), qkey::min), reals(s.base.at("w3"), qkey::min));
}

TEST(MmseLoop, AConvFusedWithAnAddReadsTheAddsConstantAtEitherSide) {
  // A Conv and the Add that reads it run as one layer; the Add's constant may come first (a
  // sum whose first terms folded to a constant), where the layer once took the Conv's own
  // output for an input and failed on it.
  struct Case {
    const char* what;
    std::vector<std::string> add_in;
    Shape c;
  };
  for (const Case& k :
       {Case{"constant second", {"a", "c"}, {1, 4, 16, 16}}, Case{"constant first", {"c", "a"}, {1, 4, 16, 16}},
        Case{"broadcast constant first", {"c", "a"}, {1, 4, 1, 1}}}) {
    const onnx::ModelProto model = ModelBuilder(13)
                                       .input("x", std::vector<int64_t>{1, 3, 16, 16})
                                       .init("w1", he({4, 3, 1, 1}, 101))
                                       .init("c", random_array(k.c, 102, -0.5f, 0.5f))
                                       .init("w2", he({4, 4, 1, 1}, 103))
                                       .node("Conv", {"x", "w1"}, {"a"}, "conv1")
                                       .node("Add", k.add_in, {"s"}, "add")
                                       .node("Conv", {"s", "w2"}, {"y"}, "conv2")
                                       .output("y", std::vector<int64_t>{1, 4, 16, 16})
                                       .build();
    auto ir = graph_of(model);
    const IRLayers layers = ir->create_ir_layers({.fuse_op = true});
    ASSERT_EQ(layers.ir_layers.size(), 2u) << k.what;
    const onnx::GraphProto& fused = layers.ir_layers[0].graph();
    ASSERT_EQ(fused.node_size(), 2) << k.what;
    std::vector<std::string> inputs, inits;
    for (const auto& vi : fused.input()) inputs.push_back(vi.name());
    for (const auto& t : fused.initializer()) inits.push_back(t.name());
    EXPECT_EQ(inputs, (std::vector<std::string>{"x", "w1", "c"})) << k.what;
    EXPECT_EQ(inits, (std::vector<std::string>{"w1", "c"})) << k.what;
    ASSERT_EQ(fused.output_size(), 1) << k.what;
    EXPECT_EQ(fused.output(0).name(), "s") << k.what;
    // The fused layer runs as the two nodes do.
    const Array x = random_array({1, 3, 16, 16}, 104);
    const Array whole = Session(*ir).run(SessionFeed{{"x", x}}).at(0);
    const Array s = Session(*ir, layers.ir_layers[0], true).run(SessionFeed{{"x", x}}).at(0);
    const Array y = Session(*ir, layers.ir_layers[1], true).run(SessionFeed{{"s", s}}).at(0);
    EXPECT_TRUE(y.equals(whole)) << k.what;

    const Searched searched = search_two_pictures(model);
    EXPECT_EQ(searched.error, "<no error>") << k.what;
    EXPECT_TRUE(rescaled(searched.tab.at("s"), searched.base.at("s"))) << k.what;
  }
}

TEST(MmseLoop, DebugCacheAndErrors) {
  const TempDir dir;
  const std::string list = write_dataset(dir, "cal", 2, 16, 16, Shape{1, 3, 16, 16});
  auto ir = graph_of(loop_model());
  Map meta = loop_meta(list);
  ::testing::internal::CaptureStderr();
  const QuantTab base = quantise(*ir, meta, list);
  const QuantParam p = int8_param(meta, "channel", "mmse");
  const std::string cache = dir.file("mmse_tab.json");
  mmse_search::DEBUG_MMSE_SKIP = true;
  mmse_search::set_debug_cache(cache);
  QuantTab searched = base;
  MmseQaunt2(*ir, p, searched).run();
  ASSERT_TRUE(std::filesystem::exists(cache));
  // Loaded: the records of the file, nothing searched, the file not rewritten.
  const auto stamp = std::filesystem::last_write_time(cache);
  QuantTab loaded = base;
  loaded.insert_or_assign("extra", QuantRecord{{"name", "extra"}});
  MmseQaunt2(*ir, p, loaded).run();
  EXPECT_EQ(std::filesystem::last_write_time(cache), stamp);
  for (const auto& [name, par] : searched) EXPECT_EQ(loaded.at(name), par) << name;
  EXPECT_TRUE(loaded.contains("extra"));
  // A record that is not one fails naming the file and the tensor.
  { std::ofstream(cache) << R"({"r": {"min": ["a"]}})"; }
  QuantTab bad = base;
  EXPECT_THAT(error_of([&] { MmseQaunt2(*ir, p, bad).run(); }), HasSubstr("'min' of 'r' is no list of numbers"));
  { std::ofstream(cache) << "[1, 2]"; }
  EXPECT_THAT(error_of([&] { MmseQaunt2(*ir, p, bad).run(); }), HasSubstr("holds no table of records"));
  mmse_search::DEBUG_MMSE_SKIP = false;
  mmse_search::set_debug_cache(std::nullopt);

  // DEBUG_ACCURACY_TEST "1" turns the detailed progress off for the process.
  ::setenv("DEBUG_ACCURACY_TEST", "01", 1);
  QuantTab t = base;
  MmseQaunt2(*ir, p, t).run();
  EXPECT_TRUE(mmse_search::DEBUG_TQDM_MORE);
  ::setenv("DEBUG_ACCURACY_TEST", "1", 1);
  t = base;
  MmseQaunt2(*ir, p, t).run();
  EXPECT_FALSE(mmse_search::DEBUG_TQDM_MORE);
  ::unsetenv("DEBUG_ACCURACY_TEST");
  mmse_search::DEBUG_TQDM_MORE = true;

  // An error of the loop (a dataset file gone) reaches run's caller.
  Map gone = loop_meta(dir.file("missing.txt"));
  const QuantParam p2 = int8_param(gone, "channel", "mmse");
  t = base;
  EXPECT_NE(error_of([&] { MmseQaunt2(*ir, p2, t).run(); }), "<no error>");
  (void)::testing::internal::GetCapturedStderr();
}

// x -> Conv -> Relu -> Conv -> Relu -> Conv -> y (a feature map).
onnx::ModelProto outlier_cnn() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 16, 16})
      .init("w1", he({8, 3, 3, 3}, 61))
      .init("b1", random_array({8}, 62, -0.1f, 0.1f))
      .init("w2", he({8, 8, 3, 3}, 63))
      .init("b2", random_array({8}, 64, -0.1f, 0.1f))
      .init("w3", he({8, 8, 1, 1}, 65))
      .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", ints({1, 1, 1, 1}))})
      .node("Relu", {"c1"}, {"r1"}, "relu1")
      .node("Conv", {"r1", "w2", "b2"}, {"c2"}, "conv2", {attr("pads", ints({1, 1, 1, 1}))})
      .node("Relu", {"c2"}, {"r2"}, "relu2")
      .node("Conv", {"r2", "w3"}, {"y"}, "conv3")
      .output("y", std::vector<int64_t>{1, 8, 16, 16})
      .build();
}

TEST(MmseLoop, TheMmseBuildFollowsTheFloatModelCloserOnOutliers) {
  // Calibration inputs of which two carry a few far values, so that every activation has a
  // few far outliers; the other inputs have none.
  TempDir dir;
  std::vector<Array> calib, other;
  for (uint32_t i = 0; i < 16; ++i) calib.push_back(random_array({1, 3, 16, 16}, 700 + i, -2.0f, 2.0f));
  for (int64_t at : {37, 300}) calib[0].mutable_data<float>()[at] = calib[3].mutable_data<float>()[at + 400] = 60.0f;
  for (uint32_t i = 0; i < 6; ++i) other.push_back(random_array({1, 3, 16, 16}, 900 + i, -2.0f, 2.0f));
  const std::string list = npy_dataset(dir, "cal", calib);
  const Map out_rec{
      {"is_output", true}, {"idx", 0}, {"shape", List{1, 8, 16, 16}}, {"dtype", "float32"}, {"layout", "nchw"}};
  std::map<std::string, double> cos;
  for (const char* alg : {"normal", "mmse"}) {
    auto ir = graph_of(outlier_cnn());
    Map meta = inputs_meta(list, Map{{"x", input_record(0, {1, 3, 16, 16}, 0.0, 1.0)}, {"y", out_rec}});
    const QuantParam p = int8_param(meta, "channel", alg);
    Quantizer q(ir.get(), p);
    ::testing::internal::CaptureStderr();
    q.run(meta);
    Simulator sim(*ir, meta, q.quant_tab(), {.log = false});
    const Session ref(*ir);
    std::vector<double> simulated, expected;
    for (const Array& x : other) {
      for (double v : sim.inference(InputList{x}, {"nchw"}, {0}).at(0).to_vector<double>()) simulated.push_back(v);
      for (double v : ref.run(SessionFeed{{"x", x}}).at(0).to_vector<double>()) expected.push_back(v);
    }
    cos[alg] = cosine(simulated, expected);
    (void)::testing::internal::GetCapturedStderr();
  }
  EXPECT_GT(cos["mmse"], cos["normal"]) << cos["normal"];
  EXPECT_GT(cos["mmse"], 0.99);
}

}  // namespace
}  // namespace vexa

// The proposal: candidates, custom-layer sets, the stop rule, layer sessions and the whole
// proposal on a small calibrated CNN.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "../common/onnx_build.h"
#include "evaluator/layout.h"
#include "evaluator/parallel.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/host_package/host_package.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quantizer/quantizer.h"

namespace vexa {
namespace {

using test::attr;
using test::ModelBuilder;
using test::random_array;

class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvScope() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

// The same values, sample by sample, bit for bit.
bool same_bits(const SampleValues& a, const SampleValues& b) {
  if (a.size() != b.size()) return false;
  for (size_t s = 0; s < a.size(); ++s)
    if (!same_bits(a[s].value, b[s].value)) return false;
  return true;
}

TEST(GenSolution, NestedPrefixesOfTheRanking) {
  const std::vector<int64_t> ranked = {7, 2, 5};
  std::vector<Candidate> s = HybridProposal::_gen_solution(ranked);
  const std::vector<Candidate> want = {{{}, std::nullopt, std::nullopt},
                                       {{7}, 7, std::nullopt},
                                       {{7, 2}, 2, std::nullopt},
                                       {{7, 2, 5}, 5, std::nullopt}};
  EXPECT_EQ(s, want);
  s[1].layer_ids.push_back(9);  // every candidate owns its list
  EXPECT_EQ(s[2].layer_ids, (std::vector<int64_t>{7, 2}));
  EXPECT_EQ(ranked, (std::vector<int64_t>{7, 2, 5}));
  EXPECT_EQ(HybridProposal::_gen_solution({}), (std::vector<Candidate>{{{}, std::nullopt, std::nullopt}}));
}

TEST(StopRule, ThresholdAndPosition) {
  const EnvScope unset("GEN_HYBRID_MODEL", nullptr);
  // Never similar enough: the last measured position is max(11, n / 3 + 1) or the end.
  for (auto [n, last] : {std::pair<int64_t, int64_t>{12, 11}, {33, 12}, {40, 14}, {5, 4}}) {
    SCOPED_TRACE(n);
    int64_t p = 0;
    while (p < n && !proposal_finished(0.5, p, n)) ++p;
    EXPECT_EQ(std::min(p, n - 1), last);
  }
  EXPECT_FALSE(proposal_finished(0.999765, 0, 40));
  EXPECT_TRUE(proposal_finished(0.9997651, 0, 40));
  for (auto [value, threshold] : {std::pair<const char*, bool>{"1", false},
                                  {"01", true},
                                  {"true", true},
                                  {"", true},
                                  {"1 ", true},
                                  {nullptr, true}}) {
    SCOPED_TRACE(value ? value : "unset");
    const EnvScope env("GEN_HYBRID_MODEL", value);
    EXPECT_EQ(proposal_finished(1.0, 0, 40), threshold);
    EXPECT_TRUE(proposal_finished(0.0, 14, 40));  // the position rule holds either way
  }
}

TEST(Similarity, CosineAndText) {
  EXPECT_EQ(cosine_distance({1, 0}, {2, 0}), 0.0);
  EXPECT_EQ(cosine_distance({0, 0}, {0, 0}), 0.0);
  EXPECT_EQ(cosine_distance({0, 0}, {1, 0}), 1.0);
  EXPECT_EQ(cosine_distance({1, 0}, {-1, 0}), 2.0);
  EXPECT_EQ(cosine_distance({1, NAN}, {1, 1}), 2.0);
  EXPECT_EQ(test::error_of([] {
              cosine_distance({1}, {1, 2});
            }),
            "The outputs of a pass hold 2 values, the float reference 1: they can't be compared");
  EXPECT_EQ(similarity_text(1.0), "1.0");
  EXPECT_EQ(similarity_text(0.9876543210987654), "0.9876543210987654");
  EXPECT_EQ(similarity_text(0.00005), "5e-05");
  EXPECT_EQ(similarity_text(0.0001), "0.0001");
}

TEST(CustomLayers, FirstRecordedOutputPerNode) {
  const QuantParam param;
  QuantTab tab;
  for (const char* n : {"y0", "y1", "z1", "u"}) tab.insert_or_assign(n, QuantRecord{{"dtype", "int8"}});
  Map cfg{{"custom_quantize_layers", Map()}, {"quantize_parameters", Map()}};
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 4}).node("Relu", {"x"}, {"r"}).output("r", std::vector<int64_t>{1, 4});
  const auto ir = b.ir();
  const HybridProposal p(*ir, param, tab, cfg);
  auto layer = [](std::vector<std::vector<std::string>> outputs) {
    onnx::ModelProto m;
    for (const auto& outs : outputs) *m.mutable_graph()->add_node() = test::make_node("Split", {"x"}, outs);
    return m;
  };
  EXPECT_EQ(p._get_custom_layers(layer({{"y0", "y1"}}), "float16"), (Map{{"y0", "float16"}}));
  EXPECT_EQ(p._get_custom_layers(layer({{"n0", "y1"}}), "int16"), (Map{{"y1", "int16"}}));
  EXPECT_TRUE(p._get_custom_layers(layer({{"n0", "n1"}}), "int16").empty());
  // A fused pair: one entry per node, in node order.
  const Map fused = p._get_custom_layers(layer({{"u"}, {"n0", "z1"}}), "float16");
  EXPECT_EQ(fused, (Map{{"u", "float16"}, {"z1", "float16"}}));
  EXPECT_EQ(fused.begin()->first, "u");
}

// x [1, 3, 8, 8] -> Conv (4) -> Relu -> Conv (4) -> Relu -> GlobalAveragePool -> Flatten
// -> Gemm (5) -> y (`width` channels in place of 4), weights in the weight store (or, without
// one, in the model), calibrated per tensor in int8 on 3 samples.
struct Net {
  TempDir dir;
  std::unique_ptr<IRGraph> ir;
  QuantParam param;
  QuantTab tab;
  Map cfg;

  // `skip`: two more convolutions after the second, whose output meets r2 in an Add, and
  // that in a Mul with r2 again, the output (a record read again layers later, by the last).
  explicit Net(int64_t batch = 1, bool store = true, int64_t width = 4, bool skip = false) {
    ModelBuilder b;
    const std::vector<int64_t> pads{1, 1, 1, 1};
    b.input("x", std::vector<int64_t>{batch, 3, 8, 8})
        .init("w1", random_array({width, 3, 3, 3}, 1, -0.5f, 0.5f), false)
        .init("b1", random_array({width}, 2, -0.1f, 0.1f), false)
        .init("w2", random_array({width, width, 3, 3}, 3, -0.4f, 0.4f), false)
        .init("b2", random_array({width}, 4, -0.1f, 0.1f), false)
        .init("w3", random_array({5, width}, 5, -0.5f, 0.5f), false)
        .init("b3", random_array({5}, 6, -0.1f, 0.1f), false)
        .node("Conv", {"x", "w1", "b1"}, {"c1"}, "conv1", {attr("pads", pads)})
        .node("Relu", {"c1"}, {"r1"}, "relu1")
        .node("Conv", {"r1", "w2", "b2"}, {"c2"}, "conv2", {attr("pads", pads)})
        .node("Relu", {"c2"}, {"r2"}, "relu2");
    if (skip)
      b.init("w4", random_array({width, width, 3, 3}, 7, -0.4f, 0.4f), false)
          .init("w5", random_array({width, width, 3, 3}, 8, -0.4f, 0.4f), false)
          .node("Conv", {"r2", "w4"}, {"c4"}, "conv4", {attr("pads", pads)})
          .node("Relu", {"c4"}, {"r4"}, "relu4")
          .node("Conv", {"r4", "w5"}, {"c5"}, "conv5", {attr("pads", pads)})
          .node("Add", {"c5", "r2"}, {"s"}, "add")
          .node("Mul", {"s", "r2"}, {"m"}, "mul")
          .output("m", std::vector<int64_t>{batch, width, 8, 8});
    else
      b.node("GlobalAveragePool", {"r2"}, {"g"}, "gap")
          .node("Flatten", {"g"}, {"f"}, "flatten")
          .node("Gemm", {"f", "w3", "b3"}, {"y"}, "gemm", {attr("transB", int64_t{1})})
          .output("y", std::vector<int64_t>{batch, 5});
    IRGraphOptions o;
    if (store) o.initializer_dat = std::make_shared<WeightStore>();
    ir = b.ir(o);
    std::string lines;
    for (uint32_t s = 0; s < 3; ++s) {
      const std::string file = "s" + std::to_string(s) + ".npy";
      save_npy(dir.file(file), random_array({1, 3, 8, 8}, 50 + s, 0, 1));
      lines += file + "\n";
    }
    write_file_atomic(dir.file("ds.txt"), lines);
    List shape, mean, stdv;
    for (int64_t d : {int64_t{1}, int64_t{3}, int64_t{8}, int64_t{8}}) shape.emplace_back(d);
    for (int c = 0; c < 3; ++c) mean.emplace_back(0.5), stdv.emplace_back(0.25);
    const Map meta{{"dataset", dir.file("ds.txt")},
                   {"attrs", Map{{"x", Map{{"idx", 0},
                                           {"shape", shape},
                                           {"layout", "nchw"},
                                           {"rgb2bgr", false},
                                           {"mean", mean},
                                           {"std", stdv},
                                           {"dtype", "float32"}}}}}};
    param = QuantParam{.dtype_w = QDtype::int8,
                       .dtype_a = QDtype::int8,
                       .qtype = QType::asym,
                       .qmethod = QuantMethod::layer,
                       .qalgorithm = QuantAlgorithm::normal,
                       .qnbins = 1024,
                       .inputs_meta = meta};
    if (batch == 1) {
      Quantizer q(ir.get(), param);
      q.run(meta);
      tab = q.quant_tab();
    }
    Map params;
    for (const auto& [name, rec] : tab)
      if (text_is(rec, "qmethod", "layer")) params.insert_or_assign(name, Map(rec));
    cfg = Map{{"custom_quantize_layers", Map()}, {"quantize_parameters", params}};
  }
};

TEST(Proposal, RefusedDtypesAndBatches) {
  Net net;
  auto message = [&](QuantParam param, NpuTarget target) {
    net.ir->npu_target = target;
    return test::error_of([&] { HybridProposal(*net.ir, param, net.tab, net.cfg).proposal(); });
  };
  QuantParam a16 = net.param;
  a16.dtype_a = QDtype::int16;
  EXPECT_EQ(message(a16, NpuTarget::t4), "Hybrid proposal not support dtype_w = int8 & dtype_a = int16!");
  EXPECT_EQ(message(net.param, NpuTarget::w1),
            fmt::format("Hybrid proposal not support at {}!", get_soc_from_npu_target_str("w1")));
  EXPECT_EQ(message(net.param, NpuTarget::t3),
            fmt::format("Hybrid proposal not support at {}!", get_soc_from_npu_target_str("t3")));
  // The int4 pair raises to int8 on every generation.
  QuantParam int4 = net.param;
  int4.dtype_a = int4.dtype_w = QDtype::int4;
  EXPECT_EQ(message(int4, NpuTarget::t3), "<no error>");
  // The samples run one at a time through the graph as it is: a graph of another batch is not
  // refused for it (its dtypes are).
  Net two(2);
  EXPECT_EQ(test::error_of([&] { HybridProposal(*two.ir, a16, two.tab, two.cfg).proposal(); }),
            "Hybrid proposal not support dtype_w = int8 & dtype_a = int16!");
}

TEST(Proposal, SamplesAndCallerStateUnchanged) {
  Net net;
  const std::string model_before = net.ir->model.SerializeAsString();
  const QuantTab tab_before = net.tab;
  const Map params_before = net.cfg.at("quantize_parameters").as_map();
  for (auto [size, used] : {std::pair<int64_t, int64_t>{5, 3}, {2, 2}, {1, 1}}) {
    SCOPED_TRACE(size);
    HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
    const ProposalResult r = size == 1 ? p.proposal() : p.proposal(size);
    EXPECT_EQ(p.n_lines, used);
    EXPECT_EQ(p.ir->expand_batch_size, 1);  // the samples run one at a time
    ASSERT_TRUE(r.map_comment);
    for (const auto& [name, dtype] : r.layers) {
      EXPECT_EQ(dtype, "float16");
      EXPECT_TRUE(net.tab.contains(name));
    }
    for (const auto& [name, c] : r.comments) EXPECT_TRUE(r.layers.contains(name));
    // The passes: the float one, one per layer, and the measured candidates.
    EXPECT_GE(p.n_passes, 2 + static_cast<int64_t>(p.ir_layers.size()));
  }
  EXPECT_EQ(net.ir->model.SerializeAsString(), model_before);
  EXPECT_EQ(net.ir->expand_batch_size, 1);
  EXPECT_EQ(net.tab, tab_before);
  EXPECT_EQ(net.cfg.at("quantize_parameters").as_map(), params_before);
}

TEST(Proposal, WeightsInTheModelGiveTheSameProposalAsHeldApart) {
  // The proposal holds a graph's weights apart in its own copy: a graph without a weight
  // store gets the proposal of one with, every candidate measured, and is left as it was.
  const EnvScope all("GEN_HYBRID_MODEL", "1");
  Net held, plain(1, false);
  ASSERT_FALSE(plain.ir->initializer_dat);
  ASSERT_EQ(plain.tab, held.tab);
  const std::string model_before = plain.ir->model.SerializeAsString();
  for (int64_t size : {1, 3}) {
    SCOPED_TRACE(size);
    HybridProposal a(*held.ir, held.param, held.tab, held.cfg), b(*plain.ir, plain.param, plain.tab, plain.cfg);
    const ProposalResult ra = a.proposal(size), rb = b.proposal(size);
    EXPECT_EQ(rb.layers, ra.layers);
    EXPECT_EQ(rb.map_comment, ra.map_comment);
    EXPECT_EQ(std::vector(rb.comments.begin(), rb.comments.end()), std::vector(ra.comments.begin(), ra.comments.end()));
    EXPECT_EQ(b.n_passes, a.n_passes);
    EXPECT_EQ(b.n_sessions, a.n_sessions);
    EXPECT_FALSE(rb.comments.empty());
  }
  EXPECT_FALSE(plain.ir->initializer_dat);
  EXPECT_EQ(plain.ir->model.SerializeAsString(), model_before);
}

TEST(Proposal, ChannelsLastBetweenLayersGivesTheSameProposal) {
  // Layer sessions hand convolutions' outputs on channels-last (the pooling layer still reads
  // them plain): the proposal, every candidate measured, is that of plain values at every
  // layer edge, with fewer layout conversions.
  const EnvScope all("GEN_HYBRID_MODEL", "1");
  Net net(1, true, 32);
  for (int64_t size : {1, 3}) {
    SCOPED_TRACE(size);
    HybridProposal plain(*net.ir, net.param, net.tab, net.cfg), held(*net.ir, net.param, net.tab, net.cfg);
    plain.held_forms = false;
    const int64_t before = session::layout_conversions();
    const ProposalResult rp = plain.proposal(size);
    const int64_t between = session::layout_conversions();
    const ProposalResult rh = held.proposal(size);
    EXPECT_LT(session::layout_conversions() - between, between - before);
    EXPECT_EQ(rh.layers, rp.layers);
    EXPECT_EQ(rh.map_comment, rp.map_comment);
    EXPECT_EQ(std::vector(rh.comments.begin(), rh.comments.end()), std::vector(rp.comments.begin(), rp.comments.end()));
    EXPECT_FALSE(rh.comments.empty());
  }
}

TEST(GenSess, HeldApartConstantsReadBackBitForBit) {
  Net net;
  HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
  IRLayers layers = p.ir->create_ir_layers({.fuse_op = true, .log = false});
  const auto conv_at = std::find_if(layers.ir_layers.begin(), layers.ir_layers.end(), [](const auto& m) {
    return m.graph().initializer_size() > 0 && m.graph().initializer(0).name() == "w1";
  });
  ASSERT_NE(conv_at, layers.ir_layers.end());
  onnx::ModelProto& conv = *conv_at;
  ASSERT_TRUE(p.ir->initializer_dat->contains("w1"));
  const Array before = p.ir->initializer_dat->at("w1");
  const Array float_w = before.copy();
  QuantTab tab = net.tab;
  compute_param(*p.ir, tab, net.param);
  const auto sess = p._gen_sess(conv, tab, true);
  EXPECT_TRUE(same_bits(p.ir->initializer_dat->at("w1"), float_w));
  EXPECT_EQ(p.ir->initializer_dat->at("w1").raw(), before.raw());  // the very array
  // The session keeps the fake-quantised weights: its output differs from a float session's.
  const Session plain(*p.ir, conv);
  SessionFeed feed;
  for (const session::TensorDesc& in : plain.get_inputs())
    feed.insert_or_assign(in.name, random_array({1, 3, 8, 8}, 9));
  EXPECT_FALSE(same_bits(sess->run(feed).at(0), plain.run(feed).at(0)));
  // A session that fails to build leaves the constants as they were too.
  onnx::ModelProto broken = conv;
  broken.mutable_graph()->mutable_node(0)->set_op_type("NoSuchOp");
  EXPECT_THROW(p._gen_sess(broken, tab), std::exception);
  EXPECT_TRUE(same_bits(p.ir->initializer_dat->at("w1"), float_w));
  EXPECT_EQ(p.ir->initializer_dat->at("w1").raw(), before.raw());
}

TEST(GenSess, ConstantsOfAnotherTypeAreConvertedOrWarnedAbout) {
  ModelBuilder b;
  b.input("x", std::vector<int64_t>{1, 3, 4})
      .init("shape", Array::from_vector(std::vector<int64_t>{1, 12}), false)
      .init("c", random_array({1, 12}, 3), false)
      .node("Reshape", {"x", "shape"}, {"r"}, "reshape")
      .node("Add", {"r", "c"}, {"y"}, "add")
      .output("y", std::vector<int64_t>{1, 12});
  const auto ir = b.ir();
  const QuantParam param;
  Map cfg{{"custom_quantize_layers", Map()}, {"quantize_parameters", Map()}};
  QuantTab tab;
  // The int64 shape through an int8 record comes back as float32: stored as int64 again.
  tab.insert_or_assign("shape", QuantRecord{{"name", "shape"},
                                            {"dtype", "int8"},
                                            {"qtype", "asym"},
                                            {"qmethod", "layer"},
                                            {"scale", List{1.0}},
                                            {"zero_point", List{0}}});
  tab.insert_or_assign("c", QuantRecord{{"name", "c"}, {"dtype", "no_such_format"}});
  HybridProposal p(*ir, param, tab, cfg);
  IRLayers layers = p.ir->create_ir_layers({.log = false});
  test::LogRecorder log(test::LogRecorder::kWarnings);
  const auto reshape = p._gen_sess(layers.ir_layers.at(0), tab);
  EXPECT_TRUE(log.lines().empty());
  const Array x = random_array({1, 3, 4}, 5);
  EXPECT_EQ(reshape->run(SessionFeed{{"x", x}}).at(0).shape(), (Shape{1, 12}));
  // A record no format simulates: the constant keeps its float value, with a warning.
  const auto add = p._gen_sess(layers.ir_layers.at(1), tab);
  EXPECT_TRUE(
      log.has("The fake-quantised value of constant 'c' of the 'add'(Add) node does not fit it (its record "
              "names no format to simulate): the layer is measured with its float value!"));
  const Array r = random_array({1, 12}, 6);
  const Array c = *ir->get_const("c");
  const std::vector<float> got = add->run(SessionFeed{{"r", r}}).at(0).to_vector<float>();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], r.to_vector<float>()[i] + c.to_vector<float>()[i]);
}

// The table of the model that `custom` builds from `p`'s graph and `net`'s table (the second
// hybrid step's making), read back onto the graph; the warnings its making logged in `warned`.
QuantTab built_table(const Net& net, const HybridProposal& p, const Map& custom,
                     std::vector<std::string>* warned = nullptr) {
  Map cfg = net.cfg;
  cfg.insert_or_assign("custom_quantize_layers", custom);
  const std::unique_ptr<IRGraph> built = p.ir->deepcopy();
  built->verbose = true;
  QuantTab built_tab = p.quant_tab;
  const test::LogRecorder log(test::LogRecorder::kWarnings);
  step_two_model(*built, built_tab, cfg, p.param);
  if (warned) *warned = log.warnings();
  std::string why;
  const std::optional<QuantTab> t = read_back_model(*p.ir, p.quant_tab, *built, built_tab, &why);
  EXPECT_TRUE(t) << why;
  return t.value_or(QuantTab());
}

TEST(CalcSolution, FreshSessionsGiveTheSameSimilarities) {
  const EnvScope all("GEN_HYBRID_MODEL", "1");
  Net net;
  HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
  p.proposal(2);  // sets the samples, the batch and the layers
  auto pass = [&](std::vector<onnx::ModelProto> layers, const QuantTab& t, bool fake) {
    std::vector<std::unique_ptr<Session>> sess;
    for (onnx::ModelProto& m : layers)
      sess.push_back(fake ? p._gen_sess(m, t, true) : std::make_unique<Session>(*p.ir, m));
    RunningMap inputs;
    std::vector<Array> outs;
    for (size_t i = 0; i < sess.size(); ++i) p._infer_by_sess(*sess[i], inputs, outs, p.can_frees[i], t);
    return outs;
  };
  const std::vector<Array> ref = pass(p.ir_layers, HybridProposal::empty_tab(), false);
  std::vector<std::string> layers_before;
  for (const onnx::ModelProto& m : p.ir_layers) layers_before.push_back(m.SerializeAsString());
  const Sensitivity sens = p._calc_sensitivity("float16", ref);
  ASSERT_EQ(sens.size(), p.ir_layers.size());
  const std::vector<Candidate> sol = p._calc_solution(sens, "float16", ref);
  ASSERT_EQ(sol.size(), p.ir_layers.size() + 1);
  for (const Candidate& c : sol) {
    ASSERT_TRUE(c.similarity);  // all measured: fewer than 12 candidates
    Map custom;
    for (int64_t lid : c.layer_ids)
      for (const auto& [n, d] : p._get_custom_layers(p.ir_layers[static_cast<size_t>(lid)], "float16"))
        custom.insert_or_assign(n, d);
    const QuantTab t = built_table(net, p, custom);
    EXPECT_EQ(worst_figure(p.figures(ref, pass(p.ir_layers, t, true))).cosine(), *c.similarity);
  }
  EXPECT_GT(*sol.back().similarity, *sol.front().similarity);
  std::vector<std::string> layers_after;
  for (const onnx::ModelProto& m : p.ir_layers) layers_after.push_back(m.SerializeAsString());
  EXPECT_EQ(layers_after, layers_before);
}

// The model a configuration builds, read back onto the graph: each record as the built model's
// node makes it, the conversions it reads a tensor through as the entries of their readers (the
// graph output's under kGraphOutputReader); a built model with another node is refused.
TEST(ReadBackModel, RecordsAndConversionsOfTheBuiltModel) {
  Net net;
  HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
  p.proposal(1);
  auto build = [&](const Map& custom, std::unique_ptr<IRGraph>& built, QuantTab& tab) {
    Map cfg = net.cfg;
    cfg.insert_or_assign("custom_quantize_layers", custom);
    built = p.ir->deepcopy();
    built->verbose = true;
    tab = net.tab;
    step_two_model(*built, tab, cfg, net.param);
  };
  const auto entry = [](const QuantRecord& rec, const std::string& reader) -> const Map* {
    const Value* cvt = find_key(rec, "fake_convert");
    if (!cvt || !cvt->is_map() || !cvt->as_map().contains(reader)) return nullptr;
    return &cvt->as_map().at(reader).as_map();
  };
  std::unique_ptr<IRGraph> built;
  QuantTab tab;
  build(Map(), built, tab);
  std::optional<QuantTab> none = read_back_model(*p.ir, net.tab, *built, tab);
  ASSERT_TRUE(none);
  for (const auto& [name, rec] : net.tab) EXPECT_TRUE(identical_records(none->at(name), tab.at(name))) << name;

  build(Map{{"r1", "float16"}, {"y", "float16"}}, built, tab);
  std::string why;
  const std::optional<QuantTab> raised = read_back_model(*p.ir, net.tab, *built, tab, &why);
  ASSERT_TRUE(raised) << why;
  EXPECT_EQ(raised->keys(), net.tab.keys());
  EXPECT_EQ(get_text(raised->at("r1"), "dtype"), "float16");
  // conv2 reads r1 converted to int8, by the conversion's record.
  const Map* at_conv2 = entry(raised->at("r1"), "conv2");
  ASSERT_TRUE(at_conv2);
  EXPECT_EQ(at_conv2->at("dtype"), Value("int8"));
  // The Gemm makes y in float16; the model delivers it through a conversion to int8.
  EXPECT_EQ(get_text(raised->at("y"), "dtype"), "float16");
  const Map* out = entry(raised->at("y"), std::string(kGraphOutputReader));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("dtype"), Value("int8"));
  EXPECT_EQ(out->at("scale"), get_value(tab.at("y"), "scale"));
  const std::optional<QuantRecord> delivered = _get_fake_par(&raised->at("y"), kGraphOutputReader);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(get_value(*delivered, "scale"), get_value(tab.at("y"), "scale"));

  // A record of no tensor of the graph (a conversion an earlier rule run took out) that the
  // building dropped: kept as the table holds it.
  QuantTab with_stale = net.tab;
  QuantRecord stale = net.tab.at("r1");
  set_text(stale, "name", "r1_gone");
  with_stale.insert_or_assign("r1_gone", stale);
  const std::optional<QuantTab> kept = read_back_model(*p.ir, with_stale, *built, tab, &why);
  ASSERT_TRUE(kept) << why;
  EXPECT_TRUE(identical_records(kept->at("r1_gone"), stale));

  onnx::NodeProto extra;
  extra.set_op_type("Identity");
  extra.set_name("extra");
  extra.add_input("y");
  extra.add_output("y_copy");
  built->insert_node(static_cast<int64_t>(built->node().size()), extra);
  built->rebuild();
  EXPECT_FALSE(read_back_model(*p.ir, net.tab, *built, tab, &why));
  EXPECT_EQ(why, "the built model adds the Identity node 'extra'");
}

// The samples prepared for a graph input are reused across tables while the input's record
// keeps normalising them itself (or not): a run with any table in a sequence gives the bits
// of the same run on a proposal that prepares its samples afresh.
TEST(InferBySess, InputSamplesFollowTheRecordsNormalisation) {
  Net net;
  HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
  p.proposal(2);  // sets the samples, the batch and the layers
  ASSERT_TRUE(p.ir->is_graph_input("x"));
  QuantTab plain = net.tab;
  compute_param(*p.ir, plain, net.param);
  set_text(plain.at("x"), qkey::dtype, "int8");
  set_reals(plain.at("x"), qkey::scale, {0.02});
  set_ints(plain.at("x"), qkey::zero_point, {3});
  QuantTab fused = plain, finer = plain;
  fold_mean_std(fused.at("x"), "x", {0.5, 0.5, 0.5}, {0.25, 0.25, 0.25});
  set_reals(finer.at("x"), qkey::scale, {get_reals(plain.at("x"), qkey::scale).at(0) / 2});
  const QuantTab& none = HybridProposal::empty_tab();
  auto first_layer = [&](HybridProposal& h, const QuantTab& t) {
    RunningMap inputs;
    std::vector<Array> outs;
    h._infer_by_sess(Session(*h.ir, h.ir_layers[0]), inputs, outs, {}, t);
    std::vector<Array> values;
    for (const auto& [name, v] : inputs)
      for (const session::HeldValue& h : v) values.push_back(h.value);
    return values;
  };
  for (const QuantTab* t : std::vector<const QuantTab*>{&none, &fused, &plain, &finer, &fused, &none, &plain}) {
    HybridProposal fresh(*net.ir, net.param, net.tab, net.cfg);
    fresh.proposal(2);
    fresh.input_pars.clear();  // its samples prepared again for this table
    const std::vector<Array> got = first_layer(p, *t), want = first_layer(fresh, *t);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same_bits(got[k], want[k])) << k;
  }
}

// Samples held as the files give them (a record that normalises them itself) are prepared
// for another record from those arrays, with the bits of samples read afresh, the files gone;
// samples held normalised are not taken for the files' arrays: the files are read again.
TEST(InferBySess, InputSamplesMadeFromTheFilesArraysOnlyWhenHeldSo) {
  Net net;
  HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
  p.proposal(2);
  QuantTab plain = net.tab;
  compute_param(*p.ir, plain, net.param);
  set_text(plain.at("x"), qkey::dtype, "int8");
  set_reals(plain.at("x"), qkey::scale, {0.02});
  set_ints(plain.at("x"), qkey::zero_point, {3});
  QuantTab fused = plain;
  fold_mean_std(fused.at("x"), "x", {0.5, 0.5, 0.5}, {0.25, 0.25, 0.25});
  const QuantTab& none = HybridProposal::empty_tab();
  const std::vector<std::string> files = {net.dir.file("s0.npy"), net.dir.file("s1.npy")};
  std::vector<std::string> saved;
  for (const std::string& f : files) saved.push_back(read_file(f));
  auto restore = [&] {
    for (size_t k = 0; k < files.size(); ++k) write_file_atomic(files[k], saved[k]);
  };
  auto first_layer = [&](HybridProposal& h, const QuantTab& t) {
    RunningMap inputs;
    std::vector<Array> outs;
    h._infer_by_sess(Session(*h.ir, h.ir_layers[0]), inputs, outs, {}, t);
    return inputs.at(h.ir_layers[0].graph().output(0).name());
  };
  const auto label = [&](const QuantTab* t) { return t == &fused ? "fused" : t == &plain ? "plain" : "none"; };
  struct Case {
    const QuantTab* held;  // the table the samples are prepared for first
    const QuantTab* next;  // then, with the files gone
    bool reads_files;
  };
  for (const Case c : {Case{&fused, &plain, false}, Case{&fused, &none, false}, Case{&plain, &fused, true},
                       Case{&none, &fused, true}}) {
    SCOPED_TRACE(fmt::format("{} then {}", label(c.held), label(c.next)));
    restore();
    HybridProposal fresh(*net.ir, net.param, net.tab, net.cfg);
    fresh.proposal(2);
    fresh.input_pars.clear();
    const SampleValues want = first_layer(fresh, *c.next);
    p.input_pars.clear();  // its samples prepared for c.held
    (void)first_layer(p, *c.held);
    for (const std::string& f : files) std::remove(f.c_str());
    if (c.reads_files)
      EXPECT_NE(test::error_of([&] { (void)first_layer(p, *c.next); }), "<no error>");
    else
      EXPECT_TRUE(same_bits(first_layer(p, *c.next), want));
  }
  restore();
}

// A layer's output takes its fake quantisation in the layer's run (by the producing kernel's
// blocks where it can): the values, in plain form, and the warnings are those of the run with
// the fake quantisation after it, made plain first, over the layers of a network with
// convolutions (channels-last outputs), an Add and a Mul between them and the graph output, at
// int8 and at float16, also where an input holds an infinity (float16 then not order-free:
// the warning's range read in plain order).
TEST(InferBySess, OutputsFakedInTheRunAsAfterIt) {
  Net net(1, true, 4, true);
  HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
  p.proposal(1);  // sets the samples and the layers
  QuantTab int8 = net.tab;
  compute_param(*p.ir, int8, net.param);
  QuantTab f16 = int8;
  for (auto& [name, r] : f16)
    if (!p.ir->is_const(name)) set_text(r, qkey::dtype, "float16");
  // Every value of a float pass through the layers, in the form the sessions hand them on.
  RunningMap values;
  {
    std::vector<Array> outs;
    for (const onnx::ModelProto& m : p.ir_layers)
      p._infer_by_sess(Session(*p.ir, m, false, nullptr, true), values, outs, {});
  }
  const auto plain = [](const SampleValues& v) {
    const session::HeldValue& h = v.at(0);
    return h.channels_last ? session::from_channels_last(h.value) : h.value;
  };
  struct Case {
    const char* name;
    const QuantTab* tab;
    bool infinite;
  };
  const std::vector<Case> cases = {{"int8", &int8, false}, {"float16", &f16, false}, {"float16, infinite", &f16, true}};
  for (const Case& c : cases) {
    bool warned = false;
    for (size_t i = 1; i < p.ir_layers.size(); ++i) {  // the first reads the dataset
      SCOPED_TRACE(std::string(c.name) + ", layer " + std::to_string(i));
      const Session sess(*p.ir, p.ir_layers[i], false, nullptr, true);
      RunningMap inputs;
      std::vector<session::HeldValue> feed;
      for (const session::TensorDesc& d : sess.get_inputs()) {
        session::HeldValue v = values.at(d.name).at(0);
        v.value = v.value.copy();
        if (c.infinite && v.value.ndim() == 4) v.value.mutable_data<float>()[0] = INFINITY;
        inputs.insert_or_assign(d.name, SampleValues{v});
        feed.push_back({v.value.copy(), v.channels_last});
      }
      std::vector<Array> graph_outs;
      std::vector<std::string> got_log, want_log;
      {
        test::LogRecorder log(test::LogRecorder::kWarnings);
        p._infer_by_sess(sess, inputs, graph_outs, {}, *c.tab);
        got_log = log.messages();
      }
      std::vector<session::HeldValue> want = sess.run_held_taking(std::move(feed));
      {
        test::LogRecorder log(test::LogRecorder::kWarnings);
        for (size_t k = 0; k < want.size(); ++k) {
          want[k] = {plain({want[k]}), false};
          if (const auto par = c.tab->find(sess.get_outputs()[k].name); par != c.tab->end()) {
            ASSERT_TRUE(fake_tensor_in_place(want[k].value, &par->second, nullptr, p.ir.get()));
          }
        }
        want_log = log.messages();
      }
      EXPECT_EQ(got_log, want_log);
      warned = warned || !want_log.empty();
      size_t n_graph = 0;
      for (size_t k = 0; k < want.size(); ++k) {
        const std::string& name = sess.get_outputs()[k].name;
        EXPECT_TRUE(same_bits(plain(inputs.at(name)), want[k].value)) << name;
        if (p.ir->is_graph_output(name)) {
          ASSERT_LT(n_graph, graph_outs.size());
          EXPECT_TRUE(same_bits(graph_outs[n_graph++], want[k].value.reshape({want[k].value.size()})));
        }
      }
      EXPECT_EQ(n_graph, graph_outs.size());
    }
    EXPECT_EQ(warned, c.infinite) << c.name;
  }
}

// The values of a pass's outputs one after another.
std::vector<double> values_of(const std::vector<Array>& outs) {
  std::vector<double> v;
  for (const Array& a : outs)
    for (double x : a.to_vector<double>()) v.push_back(x);
  return v;
}

// The float outputs of a pass through plain sessions of `p`'s layers.
std::vector<Array> float_outputs(HybridProposal& p) {
  RunningMap inputs;
  std::vector<Array> outs;
  for (size_t i = 0; i < p.ir_layers.size(); ++i)
    p._infer_by_sess(Session(*p.ir, p.ir_layers[i]), inputs, outs, p.can_frees[i]);
  return outs;
}

// A candidate's table whose making logs warnings (here the report of a range the user
// edited, which every parameter computation gives, for the tensor and for the conversions
// that copy its record) logs them when the measured candidates are planned and again when
// each is measured; the similarities are those of a table without them.
TEST(CalcSolution, TableWarningsLoggedWhenPlannedAndAgainWhenMeasured) {
  const EnvScope all("GEN_HYBRID_MODEL", "1");
  Net net;
  HybridProposal plain(*net.ir, net.param, net.tab, net.cfg);
  plain.proposal(2);
  QuantTab edited = net.tab;
  ASSERT_TRUE(edited.contains("r2"));
  QuantRecord& r2 = edited.at("r2");
  const Value mins = get_value(r2, "min"), maxs = get_value(r2, "max");
  set_value(r2, "custom", Map{{"min_from", mins}, {"max_from", maxs}, {"min_to", mins}, {"max_to", maxs}});
  HybridProposal p(*net.ir, net.param, edited, net.cfg);
  p.proposal(2);
  const std::vector<Array> ref = float_outputs(p);
  const Sensitivity sens = plain._calc_sensitivity("float16", ref);
  const std::vector<Candidate> want = plain._calc_solution(sens, "float16", ref);
  std::vector<std::string> planned;  // the warnings of each candidate's making, in order
  for (const Candidate& c : want) {
    Map custom;
    for (int64_t lid : c.layer_ids)
      for (const auto& [n, d] : p._get_custom_layers(p.ir_layers[static_cast<size_t>(lid)], "float16"))
        custom.insert_or_assign(n, d);
    std::vector<std::string> once;
    (void)built_table(net, p, custom, &once);
    ASSERT_FALSE(once.empty());
    planned.insert(planned.end(), once.begin(), once.end());
  }
  const test::LogRecorder rec(test::LogRecorder::kWarnings);
  const std::vector<Candidate> got = p._calc_solution(sens, "float16", ref);
  EXPECT_EQ(got, want);
  std::vector<std::string> expected = planned;
  expected.insert(expected.end(), planned.begin(), planned.end());
  EXPECT_EQ(rec.warnings(), expected);
}

// The table with every tensor raised to float16, as the sensitivity passes start from (`cfg`
// left listing them).
QuantTab all_raised(const Net& net, const HybridProposal& p, Map& cfg) {
  Map all;
  for (const auto& [name, rec] : cfg.at("quantize_parameters").as_map())
    if (!p.ir->is_graph_input(name)) all.insert_or_assign(name, "float16");
  cfg.insert_or_assign("custom_quantize_layers", all);
  QuantTab raised = net.tab;
  _add_fake_convert(*p.ir, raised, cfg);
  compute_param(*p.ir, raised, net.param);
  return raised;
}

// `raised` with layer `i` at int8 again (`cfg` left listing it).
QuantTab lowered(const Net& net, const HybridProposal& p, const QuantTab& raised, Map& cfg, size_t i) {
  cfg.insert_or_assign("custom_quantize_layers", p._get_custom_layers(p.ir_layers[i], "int8"));
  QuantTab t = raised;
  _add_fake_convert(*p.ir, t, cfg);
  compute_param(*p.ir, t, net.param);
  return t;
}

// Whether layer `i` has constants with records: lowered, it runs through its own session.
bool has_constants(const Net& net, const HybridProposal& p, size_t i) {
  for (const onnx::TensorProto& c : p.ir_layers[i].graph().initializer())
    if (net.tab.contains(c.name())) return true;
  return false;
}

TEST(Proposal, InputSamplesGoOnceNoPassPlannedReadsThem) {
  // No pass is planned after the last one: the graph input's samples are gone once the
  // proposal returns, and a pass that reads the input later prepares them again, the same.
  for (int64_t size : {1, 2}) {
    SCOPED_TRACE(size);
    Net net;
    HybridProposal p(*net.ir, net.param, net.tab, net.cfg);
    (void)p.proposal(size);
    EXPECT_TRUE(p.input_imgs.empty());
    EXPECT_TRUE(p.input_pars.empty());
    const std::vector<double> again = values_of(float_outputs(p));
    ASSERT_EQ(p.input_imgs.at("x").size(), static_cast<size_t>(size));
    EXPECT_EQ(values_of(float_outputs(p)), again);  // the samples kept this time
  }
}

// A proposal over the small net with its samples and layers set, the sensitivity not yet run.
class CalcSensitivity : public ::testing::Test {
 protected:
  void SetUp() override {
    p.proposal(2);
    n = p.ir_layers.size();
    ASSERT_GE(n, 3u);
  }
  Net net;
  HybridProposal p{*net.ir, net.param, net.tab, net.cfg};
  size_t n = 0;
};

TEST_F(CalcSensitivity, FreshSessionsGiveTheSameDistances) {
  // Every layer lowered in turn against all raised, each pass from scratch through sessions
  // built for it: the distances the proposal finds with its kept sessions and reused layers.
  auto pass = [&](const std::vector<const QuantTab*>& built_with, const QuantTab& t) {
    std::vector<onnx::ModelProto> layers = p.ir_layers;
    RunningMap inputs;
    std::vector<Array> outs;
    for (size_t i = 0; i < n; ++i)
      p._infer_by_sess(*p._gen_sess(layers[i], *built_with[i], true), inputs, outs, p.can_frees[i], t);
    return outs;
  };
  const std::vector<Array> ref = float_outputs(p);
  Map cfg = net.cfg;
  const QuantTab raised = all_raised(net, p, cfg);

  const Sensitivity sens = p._calc_sensitivity("float16", ref);
  ASSERT_EQ(sens.size(), n);
  std::set<double> distinct;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const QuantTab t = lowered(net, p, raised, cfg, i);
    std::vector<const QuantTab*> built_with(n, &raised);
    if (has_constants(net, p, i)) built_with[i] = &t;
    EXPECT_EQ(worst_figure(p.figures(ref, pass(built_with, t))).distance, sens.at(static_cast<int64_t>(i)));
    distinct.insert(sens.at(static_cast<int64_t>(i)));
  }
  EXPECT_GE(distinct.size(), 3u);  // the layers differ: a pass that ignored the lowering would not
}

// Every value of `m` in storage of its own.
RunningMap deep_copy(const RunningMap& m) {
  RunningMap out;
  for (const auto& [name, v] : m) {
    SampleValues copies;
    for (const session::HeldValue& h : v) copies.push_back({h.value.copy(), h.channels_last});
    out.insert_or_assign(name, std::move(copies));
  }
  return out;
}

TEST_F(CalcSensitivity, ConvertedInputAtItsLastReaderTakesItsStorage) {
  // A layer lowered among raised ones reads its input through a conversion entry. At the
  // input's last reader the conversion may write over its storage, never over a value that a
  // checkpoint still holds or that a later layer reads: every way gives the same outputs, and
  // the values held stay as they were.
  Map cfg = net.cfg;
  const QuantTab raised = all_raised(net, p, cfg);
  std::optional<size_t> layer;
  std::string converted;
  QuantTab t;
  for (size_t i = 0; i < n && !layer; ++i) {
    t = lowered(net, p, raised, cfg, i);
    onnx::ModelProto m = p.ir_layers[i];
    const std::unique_ptr<Session> s = p._gen_sess(m, t, true);
    for (const session::TensorDesc& in : s->get_inputs()) {
      const auto rec = t.find(in.name);
      if (!p.ir->is_graph_input(in.name) && rec != t.end() && _get_fake_par(&rec->second, s->get_node0_name())) {
        layer = i;
        converted = in.name;
        break;
      }
    }
  }
  ASSERT_TRUE(layer);
  RunningMap before;
  std::vector<Array> outs;
  for (size_t i = 0; i < *layer; ++i) {
    onnx::ModelProto m = p.ir_layers[i];
    p._infer_by_sess(*p._gen_sess(m, t, true), before, outs, p.can_frees[i], t);
  }
  onnx::ModelProto m = p.ir_layers[*layer];
  const std::unique_ptr<Session> sess = p._gen_sess(m, t, true);
  const std::vector<std::string> last = {converted}, read_again;
  auto run = [&](RunningMap& in, const std::vector<std::string>& can_free) {
    std::vector<Array> o;
    p._infer_by_sess(*sess, in, o, can_free, t);
    std::vector<Array> results;
    for (const session::TensorDesc& d : sess->get_outputs())
      for (const session::HeldValue& h : in.at(d.name)) results.push_back(h.value);
    return results;
  };
  RunningMap ref_in = deep_copy(before);
  const RunningMap ref_kept = ref_in;
  const std::vector<Array> ref = run(ref_in, read_again);
  struct Case {
    const char* what;
    bool checkpoint;  // a copy of the map holds the values too
    bool last_reader;
  };
  for (const Case& c : {Case{"last reader, held alone", false, true}, Case{"last reader, in a checkpoint", true, true},
                        Case{"read again later", false, false}}) {
    SCOPED_TRACE(c.what);
    RunningMap in = deep_copy(before);
    const RunningMap kept = c.checkpoint ? in : RunningMap();
    const std::vector<Array> got = run(in, c.last_reader ? last : read_again);
    ASSERT_EQ(got.size(), ref.size());
    for (size_t k = 0; k < ref.size(); ++k) EXPECT_TRUE(same_bits(got[k], ref[k])) << k;
    EXPECT_EQ(in.contains(converted), !c.last_reader);
    if (!c.last_reader) {
      EXPECT_TRUE(same_bits(in.at(converted), before.at(converted)));
    }
    if (c.checkpoint) {
      EXPECT_TRUE(same_bits(kept.at(converted), before.at(converted)));
    }
  }
}

TEST_F(CalcSensitivity, LayersAtTheirInputsLastReaderLeaveHeldValuesAsTheyWere) {
  // Every layer, float and fake-quantised, on one thread and on every core: at the last reader
  // of its inputs the layer may write over their storage or hand them on as its results (a
  // Flatten), never over a value that a checkpoint still holds or that a later layer reads.
  // Every way gives the outputs of the layer reading values held elsewhere too.
  struct Case {
    const char* what;
    bool checkpoint;  // a copy of the map holds the values too
    bool last_reader;
  };
  const Case cases[] = {{"last reader, held alone", false, true},
                        {"last reader, in a checkpoint", true, true},
                        {"read again later", false, false}};
  size_t handed_on = 0;  // layers whose result took over an input's storage
  for (const int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
    parallel_set_threads(threads);
    for (const QuantTab* t : std::vector<const QuantTab*>{&HybridProposal::empty_tab(), &net.tab}) {
      RunningMap before;
      std::vector<Array> outs;
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(fmt::format("layer {}, {} thread(s), {}", i, threads, t->empty() ? "float" : "fake-quantised"));
        onnx::ModelProto m = p.ir_layers[i];
        const std::unique_ptr<Session> sess = p._gen_sess(m, *t, false);
        auto run = [&](RunningMap& in, const std::vector<std::string>& can_free) {
          std::vector<Array> o;
          p._infer_by_sess(*sess, in, o, can_free, *t);
          std::vector<Array> results;
          for (const session::TensorDesc& d : sess->get_outputs())
            for (const session::HeldValue& h : in.at(d.name)) results.push_back(h.value);
          return results;
        };
        RunningMap ref_in = deep_copy(before);
        const std::vector<Array> ref = run(ref_in, {});
        for (const Case& c : cases) {
          SCOPED_TRACE(c.what);
          RunningMap in = deep_copy(before);
          const RunningMap kept = c.checkpoint ? in : RunningMap();
          std::vector<const void*> storage;
          for (const auto& [name, v] : in)
            for (const session::HeldValue& h : v) storage.push_back(h.value.raw());
          const std::vector<Array> got = run(in, c.last_reader ? p.can_frees[i] : std::vector<std::string>{});
          ASSERT_EQ(got.size(), ref.size());
          for (size_t k = 0; k < ref.size(); ++k) {
            EXPECT_TRUE(same_bits(got[k], ref[k])) << k;
            if (c.last_reader && !c.checkpoint)
              handed_on += std::count(storage.begin(), storage.end(), got[k].raw()) > 0 ? 1 : 0;
          }
          for (const auto& [name, v] : kept) EXPECT_TRUE(same_bits(v, before.at(name))) << name;
          if (!c.last_reader) {
            for (const auto& [name, v] : before) EXPECT_TRUE(same_bits(in.at(name), v)) << name;
          }
        }
        p._infer_by_sess(*sess, before, outs, p.can_frees[i], *t);
      }
    }
  }
  parallel_set_threads(int64_t{1} << 20);
  EXPECT_GT(handed_on, 0u);  // the Flatten at least, with its input held alone
}

TEST_F(CalcSensitivity, EachPassMarkedWithinItsReachAsTheWholeTable) {
  // Where the passes start is found from the records each pass's marking reaches, marked
  // alone: for every layer lowered they are those of the whole table marked, and every other
  // record is as in the table marked with no layer listed (so two passes' tables differ only
  // within their reaches). Records here are shared between layers (a layer's output is the
  // next one's input).
  Map cfg = net.cfg;
  const QuantTab raised = all_raised(net, p, cfg);
  cfg.insert_or_assign("custom_quantize_layers", Map());
  QuantTab cleared = raised;
  _add_fake_convert(*p.ir, cleared, cfg);
  // A record as text, keys and values in order (repr tells 1 from 1.0, where == does not).
  auto text = [](const QuantRecord& rec) {
    std::string out;
    for (const auto& [key, v] : rec) out += " " + key + "=" + repr(v);
    return out;
  };
  size_t shared = 0;
  std::set<std::string> reached_before;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(fmt::format("layer {}", i));
    cfg.insert_or_assign("custom_quantize_layers", p._get_custom_layers(p.ir_layers[i], "int8"));
    QuantTab whole = raised;
    _add_fake_convert(*p.ir, whole, cfg);
    const std::vector<std::string> reach = _fake_convert_reach(*p.ir, raised, cfg);
    EXPECT_LT(reach.size(), raised.size());
    QuantTab alone;
    for (const std::string& name : reach) alone.insert_or_assign(name, raised.at(name));
    _add_fake_convert(*p.ir, alone, cfg);
    for (const auto& [name, rec] : whole) {
      const auto a = alone.find(name);
      EXPECT_EQ(text(a != alone.end() ? a->second : cleared.at(name)), text(rec)) << name;
    }
    for (const std::string& name : reach) shared += reached_before.contains(name) ? 1 : 0;
    reached_before = std::set<std::string>(reach.begin(), reach.end());
  }
  EXPECT_GT(shared, 0u);
}

TEST(MarkWithinReach, EachPassReadsAsTheWholeTableMarkedAndComputed) {
  // Every layer lowered against all raised, in the small net and in the one whose Add and Mul
  // end fused pairs: the pass's table marked and computed within its reach reads as the whole
  // table marked and computed, record for record bit for bit, with the same warnings; it holds
  // apart exactly the records that differ from the raised table.
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip" : "plain");
    Net net(1, true, 4, skip);
    HybridProposal p{*net.ir, net.param, net.tab, net.cfg};
    p.proposal(2);
    Map cfg = net.cfg;
    const QuantTab raised = all_raised(net, p, cfg);
    const ParamLinks links(*p.ir, raised);
    size_t held = 0;
    for (size_t i = 0; i < p.ir_layers.size(); ++i) {
      SCOPED_TRACE(fmt::format("layer {}", i));
      std::vector<std::string> whole_warnings, part_warnings;
      QuantTab whole;
      {
        const test::LogRecorder log(test::LogRecorder::kWarnings);
        whole = lowered(net, p, raised, cfg, i);  // `cfg` left listing layer i
        whole_warnings = log.warnings();
      }
      DiffTab part;
      {
        const test::LogRecorder log(test::LogRecorder::kWarnings);
        part = mark_within_reach(*p.ir, raised, links, cfg, net.param);
        part_warnings = log.warnings();
      }
      EXPECT_EQ(part_warnings, whole_warnings);
      EXPECT_EQ(part.base, &raised);
      for (const auto& [name, rec] : whole) {
        EXPECT_TRUE(identical_records(*part.find(name), rec)) << name;
        EXPECT_EQ(part.diff.contains(name), !identical_records(raised.at(name), rec)) << name;
      }
      EXPECT_LT(part.diff.size(), raised.size());
      held += part.diff.size();
    }
    EXPECT_GT(held, 0u);
  }
}

// The sensitivity passes of `p` over `net`'s `n` layers: each pass takes the layers before
// the one the pass before lowered from it, starting from the values held there (not from the
// first layer); the sessions of the layers no later pass runs are dropped, none built again.
void expect_passes_start_at_their_change(const Net& net, HybridProposal& p, size_t n) {
  const std::vector<Array> ref = float_outputs(p);
  // Pass i > 0 starts at the first layer whose inputs' or outputs' records differ from pass
  // i - 1's, or at layer i - 1 when that layer has constants (lowered through its own session).
  Map cfg = net.cfg;
  const QuantTab raised = all_raised(net, p, cfg);
  std::vector<QuantTab> tabs;
  for (size_t i = 0; i < n; ++i) tabs.push_back(lowered(net, p, raised, cfg, i));
  int64_t runs = static_cast<int64_t>(n);
  for (size_t i = 1; i < n; ++i) {
    size_t start = has_constants(net, p, i - 1) ? i - 1 : i;
    for (size_t j = 0; j < start; ++j) {
      onnx::ModelProto m = p.ir_layers[j];
      const std::unique_ptr<Session> s = p._gen_sess(m, raised, true);
      bool same = true;
      for (const auto* descs : {&s->get_inputs(), &s->get_outputs()})
        for (const session::TensorDesc& d : *descs) {
          const auto a = tabs[i].find(d.name), b = tabs[i - 1].find(d.name);
          const bool in_a = a != tabs[i].end(), in_b = b != tabs[i - 1].end();
          same = same && in_a == in_b && (!in_a || a->second == b->second);
        }
      if (!same) {
        start = j;
        break;
      }
    }
    runs += static_cast<int64_t>(n - start);
  }
  p.n_layer_runs = 0;
  p.most_sessions_kept = 0;
  const int64_t built = p.n_sessions;
  (void)p._calc_sensitivity("float16", ref);
  EXPECT_EQ(p.n_layer_runs, runs);
  EXPECT_LT(runs, static_cast<int64_t>(n * n));
  // One raised session per layer, one lowered per layer with constants.
  int64_t owners = 0;
  for (size_t i = 0; i < n; ++i) owners += has_constants(net, p, i) ? 1 : 0;
  EXPECT_EQ(p.n_sessions - built, static_cast<int64_t>(n) + owners);
  EXPECT_LE(p.most_sessions_kept, n + 1);
}

TEST_F(CalcSensitivity, PassesStartAtTheirChangeAndBuildEachSessionOnce) {
  expect_passes_start_at_their_change(net, p, n);
}

// The small net with a record read again layers later: the passes lowering the Add's and the
// Mul's layers start at r2's maker, the values before it held for them.
TEST(CalcSensitivitySkip, PassesStartAtTheirChangeAndBuildEachSessionOnce) {
  Net net(1, true, 4, /*skip=*/true);
  HybridProposal p{*net.ir, net.param, net.tab, net.cfg};
  p.proposal(2);
  ASSERT_GE(p.ir_layers.size(), 5u);
  expect_passes_start_at_their_change(net, p, p.ir_layers.size());
}

}  // namespace
}  // namespace vexa

// The host simulator over a graph: the session cache per shape set, one-shot simulators,
// batches, pass-through inputs, constant and missing outputs, and the graph's constants
// left as they were, also when a layer's session set-up fails.
#include "vexa/simulator/simulator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "../common/error_of.h"
#include "../common/graph_fixtures.h"
#include "../common/log_recorder.h"
#include "../common/quant_fixture.h"
#include "support/tensor_proto.h"
#include "vexa/host_utils/inputs.h"

namespace vexa {
namespace {

using test::LogRecorder;
using test::ModelBuilder;
using test::random_array;
using test_common::error_of;
using ::testing::HasSubstr;

std::string text_of(const test::LogRecorder& log) {
  std::string out;
  for (const std::string& l : log.lines()) out += l + "\n";
  return out;
}

Value dims(const Shape& s) { return Value(int_list(std::vector<int64_t>(s.begin(), s.end()))); }

Map input_record(int64_t idx, const Shape& shape, std::vector<double> mean, std::vector<double> std) {
  return Map{{"idx", idx},       {"is_output", false},      {"shape", dims(shape)},  {"dtype", "float32"},
             {"layout", "nchw"}, {"mean", real_list(mean)}, {"std", real_list(std)}, {"rgb2bgr", false}};
}
Map output_record(int64_t idx, const Shape& shape, const char* dtype) {
  return Map{{"idx", idx}, {"is_output", true}, {"shape", dims(shape)}, {"dtype", dtype}, {"layout", "nchw"}};
}

// Bytes of every constant of the graph: the messages and the weight store.
std::string constants_bytes(const IRGraph& ir) {
  std::string out = ir.graph().SerializeAsString();
  if (ir.initializer_dat) {
    std::vector<std::string> names;
    for (const auto& [name, a] : *ir.initializer_dat) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const Array& a = ir.initializer_dat->at(n);
      out += n;
      out.append(static_cast<const char*>(a.raw()), a.nbytes());
    }
  }
  return out;
}

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

// The quantised small net over a graph whose Conv and Gemm weights sit in the weight store.
struct QuantNet {
  std::unique_ptr<IRGraph> ir;
  Map meta;
  QuantTab tab;
  explicit QuantNet(const char* y_dtype = "int8") {
    IRGraphOptions o;
    o.initializer_dat = std::make_shared<WeightStore>();
    ir = std::make_unique<IRGraph>(test::small_net(), o);
    Map attrs{{"x", input_record(0, {1, 3, 8, 8}, {0.5, 0.5, 0.5}, {0.25, 0.25, 0.25})},
              {"y", output_record(0, {1, 5}, y_dtype)},
              {"r", output_record(1, {1, 4, 8, 8}, "float32")}};
    meta.insert_or_assign("attrs", Value(attrs));
    std::vector<Array> raws;
    for (uint32_t s = 0; s < 4; ++s) raws.push_back(raw(s));
    const TempDir dir;
    tab = test::quantise(*ir, meta, test::npy_dataset(dir, "cal", raws));
  }
  static Array raw(uint32_t seed) { return random_array({1, 3, 8, 8}, 100 + seed, 0, 1); }
  Simulator sim(SimulatorOptions o = {.log = false}) { return Simulator(*ir, meta, tab, o); }
};

std::vector<Array> run(Simulator& s, const Array& x, std::optional<int64_t> idx = std::nullopt) {
  return s.inference(InputList{x}, {"nchw"}, {0}, idx);
}

TEST(Simulator, FieldsAtConstruction) {
  QuantNet net;
  Simulator s = net.sim({});
  EXPECT_EQ(&s.ir, net.ir.get());
  EXPECT_EQ(&s.quant_tab, &net.tab);
  EXPECT_EQ(&s.inputs_meta, &net.meta);
  EXPECT_FALSE(s.init_ori_sess);
  EXPECT_FALSE(s.output_dir);
  EXPECT_TRUE(s.log);
  EXPECT_FALSE(s.infer_once);
  EXPECT_TRUE(s.sess_list.empty());
  EXPECT_FALSE(s.dynamic_idx_last);
  // Progress is always shown for 2000 nodes or more.
  ModelBuilder b;
  b.input("a", std::vector<int64_t>{1});
  std::string prev = "a";
  for (int i = 0; i < 2000; ++i) {
    const std::string next = "t" + std::to_string(i);
    b.node("Relu", {prev}, {next}, "n" + std::to_string(i));
    prev = next;
  }
  b.output(prev, std::vector<int64_t>{1});
  IRGraph big(b.build());
  Map meta;
  QuantTab tab;
  EXPECT_TRUE(Simulator(big, meta, tab, {.log = false}).log);
}

TEST(Simulator, QuantisedOutputsInTheirDeclaredTypesCloseToFloat) {
  QuantNet net;
  Simulator s = net.sim();
  const Array x = QuantNet::raw(7);
  const std::vector<Array> out = run(s, x);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dtype(), DType::int8);
  EXPECT_EQ(out[0].shape(), (Shape{1, 5}));
  EXPECT_EQ(out[1].dtype(), DType::float32);

  // Against the float graph: the int8 codes through their record, the float output as it is.
  QuantTab none;
  Map meta = net.meta;
  Simulator f(*net.ir, meta, none, {.log = false});
  const std::vector<Array> ref = run(f, x);
  const Array y = dequant_tensor(out[0], net.tab.at("y"), "float32", "int8");
  EXPECT_GE(test::cosine(y, ref[0]), 0.99);
  EXPECT_GE(test::cosine(out[1], ref[1]), 0.99);
  EXPECT_FALSE(same_bits(out[1], ref[1]));  // quantisation did happen

  // A map of inputs by name gives the same.
  const std::vector<Array> by_name = s.inference(InputMap{{"x", x}}, {"nchw"}, {0});
  EXPECT_TRUE(same_bits(by_name[0], out[0]));
}

// A layer plan keeps its own copies of the records it met, so the table may be edited (even
// emptied) while a simulator or board holds the plan.
TEST(LayerPlan, HoldsCopiesOfTheRecordsNotTheTablesOwn) {
  QuantNet net;
  SessionList sessions = build_layer_sessions(*net.ir, net.tab, {.log = false});
  const LayerPlan plan = plan_layers(*net.ir, sessions, net.tab);
  const QuantTab kept = net.tab;
  size_t records = 0;
  for (size_t l = 0; l < plan.layers.size(); ++l)
    for (size_t k = 0; k < plan.layers[l].outputs.size(); ++k) {
      const LayerPlan::Record& par = plan.layers[l].outputs[k].par;
      if (!par) continue;
      const std::string& name = sessions[l]->get_outputs()[k].name;
      EXPECT_NE(par.get(), &net.tab.at(name)) << name;
      ++records;
    }
  EXPECT_GT(records, 0u);
  net.tab.clear();
  for (size_t l = 0; l < plan.layers.size(); ++l)
    for (size_t k = 0; k < plan.layers[l].outputs.size(); ++k)
      if (const LayerPlan::Record& par = plan.layers[l].outputs[k].par) {
        EXPECT_EQ(par->keys(), kept.at(sessions[l]->get_outputs()[k].name).keys());
      }
}

DynamicDiff per_set_diff() {
  DynamicDiff diff;
  diff["k"] = ArraySets{Array::from_vector(std::vector<float>{2.0f}), Array::from_vector(std::vector<float>{3.0f})};
  diff["s"] =
      ArraySets{Array::from_vector(std::vector<int64_t>{1, 48}), Array::from_vector(std::vector<int64_t>{1, 192})};
  return diff;
}

TEST(Simulator, OneCacheBuildPerShapeSetRebuiltOnChange) {
  auto holder = test::two_set_graph(per_set_diff());
  IRGraph& ir = *holder;
  ir.update_dynamic_shapes();
  Map attrs{{"x", input_record(0, {1, 3, 4, 4}, {0, 0, 0}, {1, 1, 1})}, {"z", output_record(0, {1, 48}, "float32")}};
  Map meta{{"attrs", Value(attrs)}};
  QuantTab tab;
  Simulator s(ir, meta, tab, {.log = false});
  const Array small = random_array({1, 3, 4, 4}, 1), large = random_array({1, 3, 8, 8}, 2);

  EXPECT_EQ(run(s, small, 0)[0].shape(), (Shape{1, 48}));
  const std::weak_ptr<Session> first = s.sess_list.at(0);
  EXPECT_EQ(run(s, small, 0)[0].shape(), (Shape{1, 48}));
  EXPECT_EQ(s.sess_list.at(0), first.lock());  // the same cache
  EXPECT_EQ(run(s, large, 1)[0].shape(), (Shape{1, 192}));
  EXPECT_TRUE(first.expired());  // rebuilt for the other set
  EXPECT_EQ(s.dynamic_idx_last, 1);
  const std::weak_ptr<Session> second = s.sess_list.at(0);
  EXPECT_EQ(run(s, large, 1)[0].shape(), (Shape{1, 192}));
  EXPECT_EQ(s.sess_list.at(0), second.lock());
  // No set after a set is a change as well: the graph's own shapes.
  EXPECT_EQ(run(s, small)[0].shape(), (Shape{1, 48}));
  EXPECT_TRUE(second.expired());
}

TEST(Simulator, PerSetConstantsWithRecordsLeaveTheGraphAsItWas) {
  auto holder = test::two_set_graph(per_set_diff());
  IRGraph& ir = *holder;
  ir.update_dynamic_shapes();
  Map attrs{{"x", input_record(0, {1, 3, 4, 4}, {0, 0, 0}, {1, 1, 1})}, {"z", output_record(0, {1, 48}, "float32")}};
  Map meta{{"attrs", Value(attrs)}};
  QuantTab tab;
  QuantRecord k = test::make_record("k", {0.0}, {4.0});
  tab.insert_or_assign("k", k);
  compute_param(ir, tab, QuantParam{});
  const std::string before = constants_bytes(ir);
  Simulator s(ir, meta, tab, {.log = false});
  const Array x = random_array({1, 3, 8, 8}, 3, 0, 1);
  const Array z = run(s, x, 1)[0];
  EXPECT_EQ(constants_bytes(ir), before);
  EXPECT_TRUE(ir.get_const("k")->equals(Array::from_vector(std::vector<float>{2.0f})));
  // The layer computed with set 1's k, fake-quantised (3.0 lies on the grid of [0, 4]).
  Array want = x.copy().reshape({1, 192});
  const Array k1 = *fake_tensor(Array::from_vector(std::vector<float>{3.0f}), &tab.at("k"));
  for (float& v : want.mutable_values<float>()) v = std::max(v, 0.0f) * k1.at<float>(0);
  EXPECT_TRUE(same_bits(z, want));
}

TEST(Simulator, OneShotSimulatorKeepsNoSessionAndRebuildsOnTheNextCall) {
  QuantNet net;
  Simulator once = net.sim({.log = false, .infer_once = true});
  const Array x = QuantNet::raw(1);
  const std::vector<Array> a = run(once, x);
  ASSERT_EQ(once.sess_list.size(), 1u);
  EXPECT_EQ(once.sess_list[0], nullptr);
  const std::vector<Array> b = run(once, x);
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i]));
  Simulator kept = net.sim();
  EXPECT_TRUE(same_bits(run(kept, x)[0], a[0]));
}

TEST(Simulator, BatchOfThreeRunsSampleBySample) {
  QuantNet single;
  QuantNet batched;
  ASSERT_TRUE(batched.ir->expand_batch(3));
  batched.ir->expand_batch_size = 3;
  Simulator one = single.sim();
  Simulator three = Simulator(*batched.ir, batched.meta, single.tab, {.log = false});
  Array x(DType::float32, {3, 3, 8, 8});
  for (int64_t i = 0; i < 3; ++i) {
    const Array xi = QuantNet::raw(static_cast<uint32_t>(i));
    std::memcpy(static_cast<std::byte*>(x.mutable_raw()) + i * xi.nbytes(), xi.raw(), xi.nbytes());
  }
  const std::vector<Array> out = run(three, x);
  EXPECT_EQ(out[0].shape(), (Shape{3, 5}));
  EXPECT_EQ(out[1].shape(), (Shape{3, 4, 8, 8}));
  for (int64_t i = 0; i < 3; ++i) {
    const std::vector<Array> ref = run(one, QuantNet::raw(static_cast<uint32_t>(i)));
    for (size_t k = 0; k < out.size(); ++k) {
      const size_t bytes = ref[k].nbytes();
      EXPECT_EQ(std::memcmp(static_cast<const std::byte*>(out[k].raw()) + i * bytes, ref[k].raw(), bytes), 0)
          << "sample " << i << " output " << k;
    }
  }
  // One sample given for the batch of three: repeated, with a warning.
  LogRecorder log;
  EXPECT_EQ(run(three, QuantNet::raw(0))[0].shape(), (Shape{3, 5}));
  EXPECT_THAT(text_of(log), HasSubstr("Try expand to"));
}

TEST(Simulator, PassThroughInputIsFedUnchanged) {
  auto m = ModelBuilder()
               .input("x", std::vector<int64_t>{1, 2, 2, 2})
               .node("Relu", {"x"}, {"y"}, "relu")
               .output("y", std::vector<int64_t>{1, 2, 2, 2})
               .build();
  IRGraph ir(m);
  Map attrs{{"x", input_record(0, {1, 2, 2, 2}, {1, 1}, {2, 2})}, {"y", output_record(0, {1, 2, 2, 2}, "float32")}};
  Map meta{{"attrs", Value(attrs)}};
  QuantTab tab;
  Simulator s(ir, meta, tab, {.log = false});
  const Array x = random_array({1, 2, 2, 2}, 5, -3, 3);
  Array relu = x.copy(), normalised = x.copy();
  for (float& v : relu.mutable_values<float>()) v = std::max(v, 0.0f);
  for (float& v : normalised.mutable_values<float>()) v = std::max((v - 1.0f) / 2.0f, 0.0f);
  EXPECT_TRUE(same_bits(s.inference(InputList{x}, {"nchw"}, {1})[0], relu));
  EXPECT_TRUE(same_bits(s.inference(InputList{x}, {"nchw"}, {0})[0], normalised));
  EXPECT_EQ(
      std::get<std::string>(s._get_inputs(InputList{std::string("a.jpg")}, {1}, {"nchw"}, 0, "x", {1, 2, 2, 2}, true)),
      "a.jpg");
  EXPECT_THAT(error_of([&] { s.inference(InputList{std::string("a.jpg")}, {"nchw"}, {1}); }),
              HasSubstr("a passed-through input must be an array"));
}

// Layer outputs are fake-quantised in their own storage, never in one they share: the
// caller's input (normalisation that changes nothing) and a value a Flatten layer hands
// on as a view keep their values.
TEST(Simulator, FakeQuantisationInPlaceLeavesSharedValuesAlone) {
  auto m = ModelBuilder()
               .input("x", std::vector<int64_t>{1, 2, 2, 2})
               .node("Relu", {"x"}, {"r"}, "relu")
               .node("Flatten", {"r"}, {"y"}, "flatten")
               .output("r", std::vector<int64_t>{1, 2, 2, 2})
               .output("y", std::vector<int64_t>{1, 8})
               .build();
  IRGraph ir(m);
  Map attrs{{"x", input_record(0, {1, 2, 2, 2}, {0, 0}, {1, 1})},
            {"r", output_record(0, {1, 2, 2, 2}, "float32")},
            {"y", output_record(1, {1, 8}, "float32")}};
  Map meta{{"attrs", Value(attrs)}};
  QuantTab tab;
  tab.insert_or_assign("x", test::make_record("x", {-3.0}, {3.0}));
  tab.insert_or_assign("r", test::make_record("r", {0.0}, {4.0}));
  tab.insert_or_assign("y", test::make_record("y", {0.0}, {1.0}));  // clips what r keeps
  compute_param(ir, tab, QuantParam{.dtype_a = QDtype::int8, .inputs_meta = meta});
  Simulator s(ir, meta, tab, {.log = false});
  const Array x = random_array({1, 2, 2, 2}, 11, -3, 3);
  const Array x_before = x.copy();
  const std::vector<Array> out = s.inference(InputList{x}, {"nchw"}, {0});
  EXPECT_TRUE(same_bits(x, x_before));

  Array r = *fake_tensor(x, &tab.at("x"));
  for (float& v : r.mutable_values<float>()) v = std::max(v, 0.0f);
  r = *fake_tensor(r, &tab.at("r"));
  const Array y = *fake_tensor(r.reshape({1, 8}), &tab.at("y"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(same_bits(out[0], r));
  EXPECT_TRUE(same_bits(out[1], y));
  EXPECT_FALSE(same_bits(out[0].reshape({1, 8}), out[1]));  // the two records differ on these values
}

TEST(Simulator, ConstantOutputsAndOutputsNoLayerMakes) {
  auto m = ModelBuilder()
               .input("a", std::vector<int64_t>{1, 2})
               .init("c", Array::from_vector(std::vector<float>{4.0f, 5.0f}))
               .node("Relu", {"a"}, {"r"}, "relu")
               .node("Add", {"r", "c"}, {"y"}, "add")
               .output("c", std::vector<int64_t>{2})
               .output("y", std::vector<int64_t>{1, 2})
               .build();
  IRGraph ir(m);
  ASSERT_EQ(ir.outputs, (std::vector<std::string>{"c", "y"}));
  Map attrs{{"a", input_record(0, {1, 2}, {0}, {1})},
            {"c", output_record(0, {2}, "float32")},
            {"y", output_record(1, {1, 2}, "float32")}};
  Map meta{{"attrs", Value(attrs)}};
  QuantTab tab;
  Simulator s(ir, meta, tab, {.log = false});
  const Array a = Array::from_vector(std::vector<float>{-1.0f, 2.0f}).reshape({1, 2});
  const std::vector<Array> out = s.inference(InputList{a}, {"nchw"}, {0});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].equals(Array::from_vector(std::vector<float>{4.0f, 5.0f})));
  EXPECT_TRUE(out[1].equals(Array::from_vector(std::vector<float>{4.0f, 7.0f}).reshape({1, 2})));

  // A graph output that no layer produced and that is no constant.
  ir.outputs.push_back("ghost");
  LogRecorder log;
  EXPECT_EQ(error_of([&] { s.inference(InputList{a}, {"nchw"}, {0}); }), "Invalid output 'ghost' node!");
  EXPECT_THAT(text_of(log), HasSubstr("Invalid output 'ghost' node!"));
}

TEST(Simulator, ConstantsBitIdenticalAfterInferenceAndAfterAFailedSessionBuild) {
  QuantNet net;
  ASSERT_TRUE(net.ir->initializer_dat->count("w1"));  // weights held in the store
  const std::string before = constants_bytes(*net.ir);
  Simulator s = net.sim();
  run(s, QuantNet::raw(0));
  EXPECT_EQ(constants_bytes(*net.ir), before);

  // The Gemm's bias record does not fit its tensor: its layer fails after its weight was
  // replaced in the store.
  QuantTab broken = net.tab;
  set_reals(broken.at("b2"), qkey::scale, {0.1, 0.1, 0.1});
  set_ints(broken.at("b2"), qkey::zero_point, {0, 0, 0});
  Simulator bad(*net.ir, net.meta, broken, {.log = false});
  EXPECT_THAT(error_of([&] { run(bad, QuantNet::raw(0)); }), HasSubstr("do not fit together"));
  EXPECT_EQ(constants_bytes(*net.ir), before);
  EXPECT_TRUE(bad.sess_list.empty());  // never part filled
  // The same simulator builds once its table is mended.
  broken.at("b2") = net.tab.at("b2");
  EXPECT_TRUE(same_bits(run(bad, QuantNet::raw(0))[0], run(s, QuantNet::raw(0))[0]));
}

TEST(LayerSessions, KeepTheConstantsTheySawWhenBuilt) {
  QuantNet net;
  SessionList sessions = build_layer_sessions(*net.ir, net.tab, {.log = false});
  const std::string before = constants_bytes(*net.ir);
  FeatureMap fm;
  fm.insert_or_assign("x", QuantNet::raw(0));
  auto walk = [&] {
    FeatureMap m = fm;
    std::vector<Array> outs;
    run_layers(*net.ir, sessions, net.tab, m, {.after_layer = [&](size_t, const Session&, const LayerValues& values) {
      if (const Array* v = values.find("y")) outs.push_back(*v);
    }});
    return outs.at(0);
  };
  const Array y = walk();
  // A constant set afresh in the graph does not reach the sessions.
  net.ir->set_const("w1", Array(DType::float32, {4, 3, 3, 3}));
  net.ir->set_const("b2", Array(DType::float32, {5}));
  EXPECT_NE(constants_bytes(*net.ir), before);
  EXPECT_TRUE(same_bits(walk(), y));
  // The sessions compute with the fake-quantised weights, not the float ones.
  SessionList plain = build_layer_sessions(*net.ir, {}, {.log = false, .fake = false});
  EXPECT_FALSE(same_bits(y, [&] {
    FeatureMap m = fm;
    Array out;
    run_layers(*net.ir, plain, net.tab, m, {.after_layer = [&](size_t, const Session&, const LayerValues& values) {
      if (const Array* v = values.find("y")) out = *v;
    }});
    return out;
  }()));
}

// The walk holds its values in the plan's slots: after it the caller's map has what is still
// held and what no layer reads; a value is gone after its last reader, a graph output "r" that
// a later layer reads included. A layer's outputs are found by position and by name alike.
TEST(LayerSessions, TheWalkLeavesWhatItStillHoldsInTheMap) {
  QuantNet net;
  SessionList sessions = build_layer_sessions(*net.ir, net.tab, {.log = false});
  FeatureMap m;
  m.insert_or_assign("x", QuantNet::raw(0));
  m.insert_or_assign("unread", Array::scalar(1.0f));
  size_t layers = 0;
  run_layers(*net.ir, sessions, net.tab, m, {.after_layer = [&](size_t, const Session& sess, const LayerValues& v) {
    ++layers;
    for (size_t k = 0; k < sess.get_outputs().size(); ++k) {
      ASSERT_NE(v.output(k), nullptr);
      EXPECT_EQ(v.output(k), v.find(sess.get_outputs()[k].name));
    }
  }});
  EXPECT_EQ(layers, sessions.size());
  std::vector<std::string> left;
  for (const auto& [name, a] : m) left.push_back(name);
  std::sort(left.begin(), left.end());
  // The float32 output r is written by its border conversion, which nothing reads; the
  // inner r_int8 that the later layers read is gone after its last reader.
  EXPECT_EQ(left, (std::vector<std::string>{"r", "unread", "y"}));
}

TEST(FakeWeightBias, ValuesThatDoNotFitAreConvertedOrWarnedAbout) {
  auto m = ModelBuilder()
               .input("x", std::vector<int64_t>{1, 2})
               .init("h", Array::from_vector(std::vector<float>{0.3f, -0.7f}).astype(DType::float16), false)
               .init("one", Array::from_vector(std::vector<float>{0.3f}), false)
               .node("Add", {"x", "h"}, {"a"}, "add")
               .node("Mul", {"a", "one"}, {"y"}, "mul")
               .output("y", std::vector<int64_t>{1, 2})
               .build();
  IRGraph ir(m);
  IRLayers layers = ir.create_ir_layers({.log = false});
  QuantTab tab;
  QuantRecord h = test::make_record("h", {-1.0}, {1.0});
  QuantRecord one = test::make_record("one", {-1.0}, {1.0});
  tab.insert_or_assign("h", h);
  tab.insert_or_assign("one", one);
  compute_param(ir, tab, QuantParam{});
  // A record of a format fake quantisation does not know.
  set_text(tab.at("one"), qkey::dtype, "uint8");

  // float32 fake values of the float16 constant land converted to float16.
  const auto bak = fake_weight_bias(ir, layers.ir_layers[0], tab);
  ASSERT_TRUE(bak.contains("h"));
  const Array now = *ir.get_array(&layers.ir_layers[0].graph().initializer(0));
  EXPECT_EQ(now.dtype(), DType::float16);
  EXPECT_TRUE(same_bits(now, fake_tensor(bak.at("h"), &tab.at("h"))->astype(DType::float16)));
  EXPECT_FALSE(same_bits(now, bak.at("h")));

  LogRecorder log;
  const auto bak1 = fake_weight_bias(ir, layers.ir_layers[1], tab);
  EXPECT_TRUE(bak1.contains("one"));
  EXPECT_THAT(text_of(log), HasSubstr("The fake-quantised value of constant 'one' of the 'mul'(Mul) node does not fit "
                                      "it (its record names no format to simulate): the constant stays unquantised!"));
  EXPECT_TRUE(same_bits(*ir.get_array(&layers.ir_layers[1].graph().initializer(0)), bak1.at("one")));
}

TEST(FakeWeightBias, AConstantItsFormatLeavesAsItIsStaysSharedWithNoCopy) {
  // Weights of values float16 holds (as a device model's codes come back) under a float16
  // record: the layer reads the very array; one value float16 rounds makes a fake copy.
  for (const float second : {-0.25f, 0.3f}) {
    SCOPED_TRACE(second);
    auto m = ModelBuilder()
                 .input("x", std::vector<int64_t>{1, 2})
                 .init("w", Array::from_vector(std::vector<float>{0.5f, second}), false)
                 .node("Mul", {"x", "w"}, {"y"}, "mul")
                 .output("y", std::vector<int64_t>{1, 2})
                 .build();
    IRGraph ir(m, test::with_store());
    const Array w = ir.get_const("w")->copy();  // held apart, as a device model's weights are
    ir.get_const_tensor("w")->clear_raw_data();
    ir.initializer_dat->insert_or_assign("w", w);
    IRLayers layers = ir.create_ir_layers({.log = false});
    QuantTab tab{{"w", test::make_record("w", {-1.0}, {1.0})}};
    set_text(tab.at("w"), qkey::dtype, "float16");
    const auto bak = fake_weight_bias(ir, layers.ir_layers[0], tab);
    ASSERT_TRUE(bak.contains("w"));
    const Array now = *ir.get_array(&layers.ir_layers[0].graph().initializer(0));
    EXPECT_EQ(now.shares_buffer_with(bak.at("w")), second == -0.25f);
    EXPECT_TRUE(same_bits(now, *fake_tensor(bak.at("w"), &tab.at("w"))));
  }
}

TEST(FakeWeightBias, AConstantOutsideTheStoreIsHandedOverInItsOwnType) {
  // With take_unstored, a recorded constant that the layer's message holds (a Gather's table,
  // a float16 one) goes to the caller in its own type and its message keeps no copy of the
  // data; a weight of the store is replaced in the store and put back as before.
  auto m = ModelBuilder()
               .input("ids", std::vector<int64_t>{1, 2}, onnx::TensorProto::INT64)
               .init("table", random_array({4, 3}, 51, -1, 1), false)
               .init("h", random_array({3}, 52, -1, 1).astype(DType::float16), false)
               .init("w", random_array({3, 2}, 53, -1, 1), false)
               .node("Gather", {"table", "ids"}, {"g"}, "gather")
               .node("Cast", {"h"}, {"hc"}, "cast", {test_common::attr("to", int64_t{1})})
               .node("Add", {"g", "hc"}, {"a"}, "add")
               .node("MatMul", {"a", "w"}, {"y"}, "matmul")
               .output("y", std::vector<int64_t>{1, 2, 2})
               .build();
  IRGraph ir(m, test::with_store());
  ASSERT_TRUE(ir.initializer_dat->contains("w"));
  ASSERT_FALSE(ir.initializer_dat->contains("table"));
  const Array w_before = *ir.get_const("w");
  IRLayers layers = ir.create_ir_layers({.log = false});
  QuantTab tab;
  for (const char* name : {"table", "h", "w"}) tab.insert_or_assign(name, test::make_record(name, {-1.0}, {1.0}));
  compute_param(ir, tab, QuantParam{});
  for (const char* name : {"table", "w"}) set_text(tab.at(name), qkey::dtype, "float16");
  struct Case {
    const char* layer;  // the node of the layer
    const char* name;   // its recorded constant
    bool handed_over;   // to take_unstored (else replaced in the store)
    DType dtype;
  };
  for (const Case& c : {Case{"gather", "table", true, DType::float32}, Case{"cast", "h", true, DType::float16},
                        Case{"matmul", "w", false, DType::float32}}) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto* layer = nullptr;
    for (onnx::ModelProto& l : layers.ir_layers)
      if (l.graph().node(0).name() == c.layer) layer = &l;
    ASSERT_NE(layer, nullptr);
    OrderedMap<std::string, Array> taken;
    {
      const FakeWeightScope fake(ir, *layer, tab, {.take_unstored = [&](const std::string& name, Array value) {
                                   taken.insert_or_assign(name, std::move(value));
                                 }});
      ASSERT_TRUE(fake.arr_bak().contains(c.name));
      const Array expect = fake_tensor(fake.arr_bak().at(c.name), &tab.at(c.name))->astype(c.dtype);
      const onnx::TensorProto* t = nullptr;
      for (const onnx::TensorProto& i : layer->graph().initializer())
        if (i.name() == c.name) t = &i;
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(taken.contains(c.name), c.handed_over);
      EXPECT_EQ(holds_data(*t), !c.handed_over && !ir.initializer_dat->contains(c.name));
      const Array now = c.handed_over ? taken.at(c.name) : *ir.get_array(t);
      EXPECT_EQ(now.dtype(), c.dtype);
      EXPECT_TRUE(same_bits(now, expect));
      EXPECT_FALSE(same_bits(now, fake.arr_bak().at(c.name)));
    }
    // The graph's own constants are as before.
    EXPECT_TRUE(same_bits(*ir.get_const("w"), w_before));
    EXPECT_TRUE(holds_data(*ir.get_const_tensor("table")));
  }
}

TEST(FakeWeightBias, SkipListAndZeroSizeConstants) {
  QuantNet net;
  IRLayers layers = net.ir->create_ir_layers({.log = false});
  // The convolution's layer (the input's border conversion comes first).
  size_t conv = 0;
  while (conv < layers.ir_layers.size() && layers.ir_layers[conv].graph().node(0).op_type() != "Conv") ++conv;
  ASSERT_LT(conv, layers.ir_layers.size());
  const auto bak = fake_weight_bias(*net.ir, layers.ir_layers[conv], net.tab, {.skip_fake = {"w1"}});
  EXPECT_FALSE(bak.contains("w1"));
  EXPECT_TRUE(bak.contains("b1"));
  restore_weight_bias(*net.ir, layers.ir_layers[conv], bak);

  auto m = ModelBuilder()
               .input("x", std::vector<int64_t>{0})
               .init("e", Array(DType::float32, {0}), false)
               .node("Add", {"x", "e"}, {"y"}, "add")
               .output("y", std::vector<int64_t>{0})
               .build();
  IRGraph ir(m);
  IRLayers l = ir.create_ir_layers({.log = false});
  QuantTab tab{{"e", test::make_record("e", {-1}, {1})}};
  LogRecorder log;
  EXPECT_TRUE(fake_weight_bias(ir, l.ir_layers[0], tab).empty());
  EXPECT_THAT(text_of(log), HasSubstr("The size of constant 'e' of the 'add'(Add) node is zero!"));
}

}  // namespace
}  // namespace vexa

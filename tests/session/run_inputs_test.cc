// Runs by input position: one-node models take a path prepared at construction, and must
// give what the run by name gives, with its checks, on every run and alongside other runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "evaluator/layout.h"
#include "evaluator/parallel.h"
#include "evaluator/session.h"

namespace vexa::test {
namespace {

using session::Evaluator;
using session::Feed;

bool same_bits(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

struct Case {
  std::string name;
  onnx::ModelProto model;
  std::vector<Array> inputs;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    ModelBuilder b(17);
    b.input("x", {2, 3}, DType::float32).init("b", floats({1, 2, 3}, {3}), false).output("y", kUntyped);
    b.node("Add", {"x", "b"}, {"y"});
    out.push_back({"add", b.model, {random_array({2, 3}, 1)}});
  }
  {
    // The result is a view of the input: it comes back as a copy.
    ModelBuilder b(17);
    b.input("x", {2, 3}, DType::float32).init("s", int64s({3, 2}), false).output("y", kUntyped);
    b.node("Reshape", {"x", "s"}, {"y"});
    out.push_back({"reshape", b.model, {random_array({2, 3}, 2)}});
  }
  {
    // A kernel that keeps its own form of the weights from the first run on.
    ModelBuilder b(17);
    b.input("x", {1, 16, 12, 12}, DType::float32)
        .init("w", random_array({32, 16, 3, 3}, 3, -0.2f, 0.2f), false)
        .init("b", random_array({32}, 4), false)
        .output("y", kUntyped);
    b.node("Conv", {"x", "w", "b"}, {"y"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
    out.push_back({"conv", b.model, {random_array({1, 16, 12, 12}, 5)}});
  }
  {
    // Two inputs, two outputs.
    ModelBuilder b(17);
    b.input("x", {4}, DType::float32).input("k", {1}, DType::int64).output("v", kUntyped).output("i", kUntyped);
    b.node("TopK", {"x", "k"}, {"v", "i"});
    out.push_back({"topk", b.model, {floats({3, 1, 4, 1}), int64s({2})}});
  }
  {
    // More than one node: the run by name serves.
    ModelBuilder b(17);
    b.input("x", {3}, DType::float32).output("z", kUntyped);
    b.node("Neg", {"x"}, {"y"});
    b.node("Relu", {"y"}, {"z"});
    out.push_back({"two nodes", b.model, {floats({-1, 2, -3})}});
  }
  return out;
}

TEST(RunInputs, GivesTheRunByNameOnEveryRun) {
  for (Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Evaluator by_name(c.model), by_place(c.model);
    Feed feed;
    for (size_t i = 0; i < c.inputs.size(); ++i) feed.insert_or_assign(by_name.get_inputs()[i].name, c.inputs[i]);
    const std::vector<Array> want = by_name.run(feed);
    for (int run = 0; run < 3; ++run) {
      const std::vector<Array> got = by_place.run_inputs(c.inputs);
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_TRUE(same_bits(got[k], want[k])) << "output " << k << ", run " << run;
        for (const Array& in : c.inputs) EXPECT_FALSE(got[k].shares_buffer_with(in));
      }
    }
  }
}

TEST(RunInputs, ChecksTheInputsAsTheRunByName) {
  ModelBuilder b(17);
  b.input("x", {2, 3}, DType::float32).output("y", kUntyped);
  b.node("Relu", {"x"}, {"y"}, "relu");
  const Evaluator s(b.model);
  const Array wrong_type = random_array({2, 3}, 1).astype(DType::float64), wrong_shape = random_array({3, 2}, 1);
  for (const Array& bad : {wrong_type, wrong_shape})
    EXPECT_EQ(error_of([&] { s.run_inputs(std::vector<Array>{bad}); }), error_of([&] { s.run({{"x", bad}}); }));
  EXPECT_EQ(error_of([&] {
              s.run_inputs(std::vector<Array>{wrong_shape, wrong_shape});
            }),
            "the model takes 1 inputs, 2 were given");
  // A failed run leaves nothing behind for the next.
  EXPECT_TRUE(same_bits(s.run_inputs(std::vector<Array>{floats({-1, 2, -3, 4, -5, 6}, {2, 3})})[0],
                        floats({0, 2, 0, 4, 0, 6}, {2, 3})));
  // Held runs check the plain form of either form given, as the run by name checks it (the
  // last one's channels-last form has the declared shape).
  ModelBuilder h(17);
  h.input("x", {1, 2, 3, 4}, DType::float32).output("y", kUntyped);
  h.node("Relu", {"x"}, {"y"}, "relu");
  const Evaluator held(h.model);
  for (const Array& bad : {random_array({1, 2, 3, 4}, 2).astype(DType::float64), random_array({1, 2, 4, 3}, 2),
                           random_array({1, 4, 2, 3}, 2)}) {
    const std::string want = error_of([&] { held.run({{"x", bad}}); });
    EXPECT_THAT(want, ::testing::HasSubstr("input 'x' expects"));
    for (const bool cl : {false, true}) {
      const session::HeldValue in{cl ? session::to_channels_last(bad) : bad, cl};
      EXPECT_EQ(error_of([&] { held.run_held(std::span(&in, 1)); }), want) << "channels-last " << cl;
    }
  }
}

TEST(RunInputs, RunsAlongsideEachOther) {
  ModelBuilder b(17);
  b.input("x", {64}, DType::float32).init("b", random_array({64}, 9), false).output("y", kUntyped);
  b.node("Mul", {"x", "b"}, {"y"});
  const Evaluator s(b.model);
  const Array b_values = random_array({64}, 9);
  auto worker = [&](uint32_t seed, bool& ok) {
    ok = true;
    for (int i = 0; i < 300 && ok; ++i) {
      const Array x = random_array({64}, seed + static_cast<uint32_t>(i));
      const Array y = s.run_inputs(std::vector<Array>{x})[0];
      for (int64_t k = 0; k < 64; ++k) ok = ok && y.data<float>()[k] == x.data<float>()[k] * b_values.data<float>()[k];
    }
  };
  bool ok1 = false, ok2 = false;
  std::thread t1(worker, 100u, std::ref(ok1)), t2(worker, 5000u, std::ref(ok2));
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1 && ok2);
}

TEST(RunHeld, EitherFormOfTheInputsGivesThePlainResults) {
  // x feeds convolutions, a pooling and Adds; held outputs come channels-last where the
  // kernel made them so.
  const std::vector<int64_t> pads{1, 1, 1, 1};
  struct HeldCase {
    std::string name;
    onnx::ModelProto model;
    std::vector<bool> out_cl;  // with held outputs
    bool only_fed_cl = false;  // ... and only with the input fed channels-last
    std::optional<Array> x;    // none: the shared input
  };
  std::vector<HeldCase> cases;
  auto conv = [&](ModelBuilder& b, const std::string& in, const std::string& out, uint32_t seed) {
    b.init("w" + out, random_array({8, 8, 3, 3}, seed, -0.3f, 0.3f), false)
        .init("b" + out, random_array({8}, seed + 1), false);
    b.node("Conv", {in, "w" + out, "b" + out}, {out}, "conv_" + out, {attr("pads", pads)});
  };
  {
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32).init("lo", floats({0}, {}), false).init("hi", floats({6}, {}), false);
    conv(b, "x", "c", 10);
    b.node("Clip", {"c", "lo", "hi"}, {"y"});
    b.output("y", kUntyped);
    cases.push_back({"conv and clip", b.model, {true}});
  }
  {
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32);
    conv(b, "x", "y", 20);
    b.node("GlobalAveragePool", {"x"}, {"g"});
    b.output("y", kUntyped).output("g", kUntyped);
    cases.push_back({"conv and pooling", b.model, {true, false}});
  }
  {
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32);
    conv(b, "x", "c", 30);
    b.node("Add", {"x", "c"}, {"y"});
    b.output("y", kUntyped);
    cases.push_back({"conv and add", b.model, {false}});
  }
  {
    // An element-wise node alone keeps the form of its inputs.
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32);
    b.node("Add", {"x", "x"}, {"y"});
    b.output("y", kUntyped);
    cases.push_back({"add", b.model, {true}, true});
  }
  {
    // ... and so does a chain of them that ends in the output.
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32);
    b.node("Add", {"x", "x"}, {"a"}).node("Relu", {"a"}, {"y"});
    b.output("y", kUntyped);
    cases.push_back({"add and relu", b.model, {true}, true});
  }
  {
    // A pooling that sums reads the Add's output plain: the chain runs plain.
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32);
    b.node("Add", {"x", "x"}, {"a"}).node("Relu", {"a"}, {"y"}).node("GlobalAveragePool", {"a"}, {"g"});
    b.output("y", kUntyped).output("g", kUntyped);
    cases.push_back({"add read by relu and pooling", b.model, {false, false}});
  }
  // Windows over signed zeros, NaNs and infinities: the first of equal maxima kept and NaNs
  // passed over, as the plain kernels take them.
  Array odd = random_array({2, 8, 20, 20}, 8, -1.0f, 1.0f);
  {
    float* p = odd.mutable_data<float>();
    const float special[] = {-0.0f, 0.0f, std::nanf(""), -INFINITY, INFINITY, 0.0f, -0.0f, -0.0f};
    for (int64_t i = 0; i < odd.size(); i += 3) p[i] = special[(i / 3) % 8];
  }
  const std::vector<onnx::AttributeProto> window{attr("kernel_shape", std::vector<int64_t>{3, 3}),
                                      attr("strides", std::vector<int64_t>{2, 2}), attr("pads", pads)};
  {
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32);
    b.node("MaxPool", {"x"}, {"y"}, "pool", window);
    b.output("y", kUntyped);
    cases.push_back({"max pooling", b.model, {true}, false, odd});
  }
  {
    // The indices count in the plain layout: the reference kernel reads the plain input.
    ModelBuilder b(17);
    b.input("x", {2, 8, 20, 20}, DType::float32);
    b.node("MaxPool", {"x"}, {"y", "i"}, "pool", window);
    b.output("y", kUntyped).output("i", kUntyped);
    cases.push_back({"max pooling with indices", b.model, {false, false}, false, odd});
  }
  const Array shared = random_array({2, 8, 20, 20}, 7, -1.0f, 1.0f);
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Array& x = c.x ? *c.x : shared;
    const std::vector<Array> want = Evaluator(c.model).run({{"x", x}});
    for (const bool held_outputs : {false, true}) {
      const Evaluator e(c.model, {.held_outputs = held_outputs});
      for (const bool fed_cl : {false, true}) {
        SCOPED_TRACE(fmt::format("held outputs {}, fed channels-last {}", held_outputs, fed_cl));
        const session::HeldValue in{fed_cl ? session::to_channels_last(x) : x, fed_cl};
        const std::vector<session::HeldValue> got = e.run_held(std::span(&in, 1));
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
          EXPECT_EQ(got[k].channels_last, held_outputs && c.out_cl[k] && (fed_cl || !c.only_fed_cl)) << "output " << k;
          const Array plain = got[k].channels_last ? session::from_channels_last(got[k].value) : got[k].value;
          EXPECT_TRUE(same_bits(plain, want[k])) << "output " << k;
          EXPECT_FALSE(got[k].value.shares_buffer_with(in.value));
        }
      }
    }
  }
  const Evaluator e(cases[0].model);
  const session::HeldValue flat{random_array({8, 8}, 1), true};
  EXPECT_EQ(error_of([&] { e.run_held(std::span(&flat, 1)); }),
            "input 'x' is given channels-last with shape (8, 8): that form needs rank 3 or more");
}

TEST(RunHeld, TakingTheInputsGivesTheSameResults) {
  // Taken over and held by nothing else, an input may be written over by its last reader and
  // a result over its storage goes out uncopied; with another holder it stays as it was and
  // no result shares it. Results never share storage with each other.
  struct TakeCase {
    std::string name;
    onnx::ModelProto model;
    Shape shape;
    std::optional<bool> takes_storage;  // the first result over the input's storage when held alone (none: either)
  };
  std::vector<TakeCase> cases;
  {
    ModelBuilder b(17);
    b.input("x", {4, 96}, DType::float32).init("b", random_array({96}, 3), false).output("y", kUntyped);
    b.node("Add", {"x", "b"}, {"y"});
    cases.push_back({"add", b.model, {4, 96}, true});
  }
  {
    ModelBuilder b(17);
    b.input("x", {4, 96}, DType::float32).init("s", int64s({96, 4}), false).output("y", kUntyped);
    b.node("Reshape", {"x", "s"}, {"y"});
    cases.push_back({"reshape", b.model, {4, 96}, true});
  }
  {
    ModelBuilder b(17);
    b.input("x", {4, 96}, DType::float32).init("s", int64s({96, 4}), false).init("t", int64s({384}), false);
    b.node("Reshape", {"x", "s"}, {"y"}).node("Reshape", {"x", "t"}, {"z"});
    b.output("y", kUntyped).output("z", kUntyped);
    cases.push_back({"two views of the input", b.model, {4, 96}, true});
  }
  {
    // Enough elements for the pool to share the erf in chunks.
    ModelBuilder b(17);
    b.input("x", {64, 1536}, DType::float32).output("y", kUntyped);
    b.node("Erf", {"x"}, {"y"});
    cases.push_back({"erf", b.model, {64, 1536}, true});
  }
  {
    ModelBuilder b(17);
    b.input("x", {1, 8, 10, 10}, DType::float32)
        .init("w", random_array({8, 8, 3, 3}, 5, -0.3f, 0.3f), false)
        .init("b", random_array({8}, 6), false)
        .output("y", kUntyped);
    b.node("Conv", {"x", "w", "b"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})});
    b.node("Add", {"c", "x"}, {"y"});
    cases.push_back({"conv and add", b.model, {1, 8, 10, 10}, std::nullopt});
  }
  for (const TakeCase& c : cases) {
    const Array x = random_array(c.shape, 11, -3.0f, 3.0f);
    for (const int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      parallel_set_threads(threads);
      const Evaluator e(c.model);
      const session::HeldValue kept_in{x};
      const std::vector<session::HeldValue> want = e.run_held(std::span(&kept_in, 1));
      for (const bool alone : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, {} thread(s), input held {}", c.name, threads, alone ? "alone" : "elsewhere too"));
        Array own = x.copy();
        const void* storage = own.raw();
        const Array other = alone ? Array() : own;
        std::vector<session::HeldValue> in;
        in.push_back({std::move(own)});
        const std::vector<session::HeldValue> got = e.run_held_taking(std::move(in));
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
          EXPECT_EQ(got[k].channels_last, want[k].channels_last);
          EXPECT_TRUE(same_bits(got[k].value, want[k].value)) << "output " << k;
          if (!alone) {
            EXPECT_FALSE(got[k].value.shares_buffer_with(other)) << "output " << k;
          }
          for (size_t j = 0; j < k; ++j) EXPECT_FALSE(got[k].value.shares_buffer_with(got[j].value)) << k << ", " << j;
        }
        if (alone && c.takes_storage) {
          EXPECT_EQ(got[0].value.raw() == storage, *c.takes_storage);
        }
        if (!alone) {
          EXPECT_TRUE(same_bits(other, x));
        }
        if (c.name == "erf") {
          for (int64_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(got[0].value.data<float>()[i], std::erf(x.data<float>()[i])) << i;
        }
      }
    }
  }
  parallel_set_threads(int64_t{1} << 20);
}

}  // namespace
}  // namespace vexa::test

// The recurrent layers' fast path (the step's product on the weights transposed once per node)
// against the reference kernel: every output of RNN, GRU and LSTM over odd sizes, both GRU
// forms, peepholes, both directions, the batch-first layout, weights fed per run, and the
// sizes the fast path leaves to the reference (more than 3 rows, sums of more than 320 terms),
// the transposed recurrent and packed input weights held in place of the plain ones;
// and the vector tanh and sigmoid against the C library's over a sweep of every kind of float.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../common/model_builder.h"
#include "evaluator/avx2_fma.h"
#include "evaluator/nn_gate_math.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "evaluator/session.h"

namespace vexa::test {
using namespace session;
namespace {

struct RecurrentCase {
  std::string op;
  int64_t seq, batch, input, hidden;
  std::string direction = "forward";
  bool batch_first = false;
  bool linear_before_reset = false;  // GRU
  bool peepholes = false;            // LSTM
  bool fed_weights = false;          // R fed with the run, not a constant
  bool fast = true;                  // the fast path serves it
  bool held_apart = false;           // R a constant from the weight lookup (`r_store`)
  bool w_held_apart = false;         // W a constant from the weight lookup (`w_store`)
};

onnx::ModelProto recurrent_model(const RecurrentCase& c, Feed& feed, Array* r_store = nullptr,
                                 Array* w_store = nullptr) {
  const int64_t gates = c.op == "RNN" ? 1 : c.op == "GRU" ? 3 : 4, dirs = c.direction == "bidirectional" ? 2 : 1;
  const int64_t gh = gates * c.hidden;
  ModelBuilder b(14);
  b.input("x", std::nullopt);
  feed["x"] = random_array(c.batch_first ? Shape{c.batch, c.seq, c.input} : Shape{c.seq, c.batch, c.input}, 1);
  if (c.w_held_apart) {
    *w_store = random_array({dirs, gh, c.input}, 2, -0.4f, 0.4f);
    b.init_held_apart("w", DType::float32, w_store->shape());
  } else {
    b.init("w", random_array({dirs, gh, c.input}, 2, -0.4f, 0.4f), false);
  }
  const Array r = random_array({dirs, gh, c.hidden}, 3, -0.4f, 0.4f);
  if (c.fed_weights) {
    b.input("r", std::nullopt);
    feed["r"] = r;
  } else if (c.held_apart) {
    b.init_held_apart("r", DType::float32, r.shape());
    *r_store = r;
  } else {
    b.init("r", r, false);
  }
  b.init("b", random_array({dirs, 2 * gh}, 4), false);
  const Shape state = c.batch_first ? Shape{c.batch, dirs, c.hidden} : Shape{dirs, c.batch, c.hidden};
  b.init("h0", random_array(state, 5), false);
  std::vector<std::string> ins{"x", "w", "r", "b", "", "h0"}, outs{"y", "yh"};
  if (c.op == "LSTM") {
    b.init("c0", random_array(state, 6), false);
    ins.push_back("c0");
    if (c.peepholes) {
      b.init("p", random_array({dirs, 3 * c.hidden}, 7), false);
      ins.push_back("p");
    }
    outs.push_back("yc");
  }
  std::vector<onnx::AttributeProto> attrs{attr("hidden_size", c.hidden), attr("direction", c.direction),
                                          attr("layout", c.batch_first ? 1 : 0)};
  if (c.op == "GRU") attrs.push_back(attr("linear_before_reset", c.linear_before_reset ? 1 : 0));
  b.node(c.op, ins, outs, "rec", attrs);
  for (const std::string& o : outs) b.output(o);
  return b.model;
}

TEST(RecurrentFastPath, MatchesTheReference) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 with FMA";
  const std::vector<RecurrentCase> cases = {
      {"GRU", 7, 1, 5, 13},
      {"GRU", 5, 3, 9, 70, "forward", false, true},
      {"GRU", 4, 2, 3, 1, "reverse"},
      {"GRU", 3, 1, 4, 64, "bidirectional", true, true},
      {"LSTM", 6, 1, 7, 17, "forward", false, false, true},
      {"LSTM", 4, 2, 5, 9, "bidirectional", true, false, true},
      {"LSTM", 3, 3, 4, 33, "reverse", false, false, false, true},
      {"RNN", 5, 2, 6, 11},
      {"GRU", 3, 1, 8, 320},
      {"GRU", 3, 4, 5, 19, "forward", false, false, false, false, false},    // more than 3 rows
      {"LSTM", 2, 1, 5, 321, "forward", false, false, false, false, false},  // sums of 321 terms
  };
  for (const RecurrentCase& c : cases) {
    SCOPED_TRACE(c.op + " hidden " + std::to_string(c.hidden) + " batch " + std::to_string(c.batch) + " " +
                 c.direction);
    Feed feed;
    const onnx::ModelProto model = recurrent_model(c, feed);
    fast::set_enabled(false);
    const std::vector<Array> ref = Evaluator{onnx::ModelProto(model)}.run(feed);
    fast::set_enabled(true);
    for (int64_t threads : {int64_t{1}, int64_t{1} << 20}) {
      parallel_set_threads(threads);
      const int64_t before = fast::taken();
      const Evaluator e{onnx::ModelProto(model)};
      const std::vector<Array> got = e.run(feed), again = e.run(feed);  // the kept weights
      parallel_set_threads(1 << 20);
      EXPECT_EQ(fast::taken() > before, c.fast);
      ASSERT_EQ(got.size(), ref.size());
      for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(got[i].shape(), ref[i].shape()) << "output " << i;
        const std::vector<float> r = ref[i].to_vector<float>(), g = got[i].to_vector<float>();
        EXPECT_EQ(again[i].to_vector<float>(), g) << "output " << i;
        for (size_t k = 0; k < r.size(); ++k) ASSERT_NEAR(g[k], r[k], 2e-6f) << "output " << i << " at " << k;
      }
    }
  }
}

// Runs case c with the constant `name` ("r" or "w") from the weight lookup: the evaluator
// drops its plain copy after the first run, and a kernel that reads it later (the reference,
// once the fast path is off) gets it back as it was.
void expect_taken_over(RecurrentCase c, const std::string& held_name) {
  (held_name == "r" ? c.held_apart : c.w_held_apart) = true;
  Feed feed;
  Array held;
  const onnx::ModelProto model = recurrent_model(c, feed, &held, &held);
  EvaluatorOptions options;
  options.weight_lookup = [&](const std::string& name) -> std::optional<Array> {
    if (name == held_name) return held;
    return std::nullopt;
  };
  fast::set_enabled(false);
  const std::vector<Array> ref = Evaluator{onnx::ModelProto(model), options}.run(feed);
  fast::set_enabled(true);
  const Evaluator e{onnx::ModelProto(model), options};
  const std::vector<Array> first = e.run(feed);
  EXPECT_EQ(held.buffer().use_count(), 1) << "the evaluator still holds the plain " << held_name;
  const std::vector<Array> again = e.run(feed);
  fast::set_enabled(false);
  const std::vector<Array> restored = e.run(feed);
  fast::set_enabled(true);
  ASSERT_EQ(first.size(), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    const std::vector<float> g = first[i].to_vector<float>(), rv = ref[i].to_vector<float>();
    EXPECT_EQ(again[i].to_vector<float>(), g) << "output " << i;
    EXPECT_EQ(restored[i].to_vector<float>(), rv) << "output " << i;
    for (size_t k = 0; k < rv.size(); ++k) ASSERT_NEAR(g[k], rv[k], 2e-6f) << "output " << i << " at " << k;
  }
}

// Constant recurrent weights live on in their transposed form alone.
TEST(RecurrentFastPath, TransposedWeightsTakeThePlainOnesOver) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 with FMA";
  const std::vector<RecurrentCase> cases = {
      {"GRU", 4, 1, 5, 13, "bidirectional"},
      {"LSTM", 3, 2, 4, 9, "reverse", false, false, true},
      {"RNN", 5, 3, 6, 11},
  };
  for (const RecurrentCase& c : cases) {
    SCOPED_TRACE(c.op);
    expect_taken_over(c, "r");
  }
}

// Constant input weights live on in their packed form alone (the input projections of every
// direction in one product).
TEST(RecurrentFastPath, PackedInputWeightsTakeThePlainOnesOver) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 with FMA";
  const std::vector<RecurrentCase> cases = {
      {"GRU", 4, 1, 5, 13, "bidirectional"},
      {"LSTM", 3, 2, 37, 9, "reverse", false, false, true},
      {"RNN", 5, 3, 6, 11},
  };
  for (const RecurrentCase& c : cases) {
    SCOPED_TRACE(c.op);
    expect_taken_over(c, "w");
  }
}

// Every 1021st bit pattern (each exponent, both signs, subnormals, infinities and NaNs) and
// the branch points of the argument reduction, with a tail shorter than a vector.
TEST(RecurrentFastPath, VectorGateFunctionsEqualTheLibrarysBitForBit) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 with FMA";
  std::vector<float> x;
  for (uint64_t u = 0; u < (uint64_t{1} << 32); u += 1021) x.push_back(std::bit_cast<float>(static_cast<uint32_t>(u)));
  for (uint32_t edge : {0x3eb17218u, 0x3F851592u, 0x3f800000u, 0x41b00000u, 0x24000000u, 0x33000000u, 0x4195b844u,
                        0x42b00000u, 0x42b17218u, 0x42cff1b4u})
    for (uint32_t sign : {0u, 0x80000000u})
      for (int d = -2; d <= 2; ++d) x.push_back(std::bit_cast<float>((edge | sign) + static_cast<uint32_t>(d)));
  x.push_back(std::numeric_limits<float>::infinity());
  x.push_back(-0.0f);
  x.resize(x.size() / 8 * 8 + 5);
  struct Case {
    const char* name;
    void (*rows)(float*, int64_t);
    float (*ref)(float);
  };
  const Case cases[] = {{"tanh", nn::tanh_rows, [](float v) { return std::tanh(v); }},
                        {"sigmoid", nn::sigmoid_rows, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> y = x;
    c.rows(y.data(), static_cast<int64_t>(y.size()));
    for (size_t i = 0; i < x.size(); ++i) {
      const float ref = c.ref(x[i]);
      if (std::isnan(ref)) {
        EXPECT_TRUE(std::isnan(y[i])) << "x " << x[i];
      } else {
        ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(ref))
            << "x " << x[i] << " (" << std::hexfloat << x[i] << ")";
      }
    }
  }
}

}  // namespace
}  // namespace vexa::test

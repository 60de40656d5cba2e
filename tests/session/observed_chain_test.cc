// A chain of element-wise steps in one pass against the same steps made one at a time over
// whole values and reduced by plain_min_max: the last step's values bit for bit, and every
// step's extremes and each observed operand's, NaN and a zero extreme's sign included, over
// blocks with short tails, spread and row operands, values held channels-last and a result
// written into an operand's storage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "../common/model_builder.h"
#include "evaluator/observed_chain.h"

namespace vexa::test {
namespace {

using session::ChainOp;
using session::ChainOperand;
using session::ChainStep;

float step_value(ChainOp op, float a, float b) {
  switch (op) {
    case ChainOp::add: return a + b;
    case ChainOp::sub: return a - b;
    case ChainOp::mul: return a * b;
    case ChainOp::div: return a / b;
    case ChainOp::erf: return std::erf(a);
  }
  return 0;
}

bool same_float(double a, double b) { return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
  std::string name;
  Shape shape;  // as held
  bool channels_last = false;
  // Operands refer to x, y (full) and r (a row of the last axis) by their kind; full
  // operands name x (data 0) or y (data 1).
  std::vector<ChainStep> steps;
  bool out_in_y = false;  // the last step written into y's storage
  std::function<void(std::vector<float>& x, std::vector<float>& y)> specials = nullptr;
};

ChainOperand full(int which) { return {.kind = ChainOperand::full, .step = which}; }
ChainOperand earlier(int step) { return {.kind = ChainOperand::earlier, .step = step}; }
ChainOperand scalar(float v) { return {.kind = ChainOperand::scalar, .value = v}; }
ChainOperand row() { return {.kind = ChainOperand::row}; }

TEST(ObservedChain, OnePassEqualsTheStepsMadeOneByOne) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::vector<ChainStep> gelu = {{ChainOp::div, full(0), scalar(1.4142135f)},
                                       {ChainOp::erf, earlier(0), {}},
                                       {ChainOp::add, earlier(1), scalar(1.0f)},
                                       {ChainOp::mul, full(0), earlier(2)},
                                       {ChainOp::mul, earlier(3), scalar(0.5f)}};
  const std::vector<ChainStep> mixed = {{ChainOp::sub, scalar(1.0f), full(0)},
                                        {ChainOp::div, scalar(2.0f), earlier(0)},
                                        {ChainOp::mul, earlier(1), row()},
                                        {ChainOp::add, full(1), earlier(2)},
                                        {ChainOp::sub, earlier(3), full(0)}};
  // Non-negative products, their zeros of x's signs; a sum with +0 and a negation then.
  const std::vector<ChainStep> zeros = {{ChainOp::mul, full(0), full(1)},
                                        {ChainOp::add, earlier(0), scalar(0.0f)},
                                        {ChainOp::mul, earlier(1), scalar(-1.0f)}};
  const std::vector<ChainStep> nan = {{ChainOp::mul, full(0), scalar(0.0f)}, {ChainOp::add, full(1), earlier(0)}};
  const auto non_negative = [](std::vector<float>& x, std::vector<float>& y) {
    for (float& v : x) v = std::abs(v);
    for (float& v : y) v = std::abs(v) + 0.5f;
  };
  const Case cases[] = {
      {"GELU over two blocks and a tail of 37", {1, 3, 695}, false, gelu},
      {"GELU on a value held channels-last", {1, 5, 7, 30}, true, gelu},
      {"spread operands first, a row, the result in an operand's storage", {2, 9, 57}, false, mixed, true},
      {"a block shorter than one eight-lane step", {1, 1, 5}, false, mixed},
      {"zeros of either sign, the first a -0 in the second block",
       {1, 1, 1100},
       false,
       zeros,
       false,
       [&](std::vector<float>& x, std::vector<float>& y) {
         non_negative(x, y);
         x[1026] = -0.0f, x[1029] = 0.0f, x[1090] = -0.0f;
       }},
      {"zeros of either sign held channels-last, +0 first in memory, -0 first in plain order",
       {1, 4, 4, 3},
       true,
       zeros,
       false,
       [&](std::vector<float>& x, std::vector<float>& y) {
         non_negative(x, y);
         x[1] = 0.0f, x[3] = -0.0f;  // plain places 16 and 1
       }},
      {"an infinity in a later block: NaN steps",
       {1, 1, 1100},
       false,
       nan,
       false,
       [](std::vector<float>& x, std::vector<float>&) { x[1060] = inf; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = shape_size(c.shape), cols = c.shape.back();
    std::vector<float> x = random_array(c.shape, 7, -3.0f, 3.0f).to_vector<float>();
    std::vector<float> y = random_array(c.shape, 8, -2.0f, 2.0f).to_vector<float>();
    const std::vector<float> r = random_array({cols}, 9, 0.5f, 1.5f).to_vector<float>();
    if (c.specials) c.specials(x, y);
    const float* data[2] = {x.data(), y.data()};
    std::vector<ChainStep> steps = c.steps;
    for (ChainStep& s : steps)
      for (ChainOperand* o : {&s.a, &s.b}) {
        if (o->kind == ChainOperand::full) o->data = data[o->step];
        if (o->kind == ChainOperand::row) o->data = r.data();
      }
    // The steps one at a time over whole values.
    std::vector<std::vector<float>> want(steps.size(), std::vector<float>(static_cast<size_t>(n)));
    for (size_t k = 0; k < steps.size(); ++k)
      for (int64_t i = 0; i < n; ++i) {
        const auto at = [&](const ChainOperand& o) {
          switch (o.kind) {
            case ChainOperand::earlier: return want[static_cast<size_t>(o.step)][static_cast<size_t>(i)];
            case ChainOperand::full: return o.data[i];
            case ChainOperand::scalar: return o.value;
            case ChainOperand::row: return o.data[i % cols];
          }
          return 0.0f;
        };
        want[k][static_cast<size_t>(i)] = step_value(steps[k].op, at(steps[k].a), at(steps[k].b));
      }
    const std::vector<float> x0 = x;
    std::vector<float> out(static_cast<size_t>(n));
    const float* observed[1] = {x.data()};
    const std::vector<Extremes> got =
        session::run_chain(steps, observed, c.shape, c.channels_last, c.out_in_y ? y.data() : out.data());
    EXPECT_EQ(std::memcmp((c.out_in_y ? y : out).data(), want.back().data(), sizeof(float) * static_cast<size_t>(n)),
              0);
    ASSERT_EQ(got.size(), steps.size() + 1);
    for (size_t k = 0; k <= steps.size(); ++k) {
      SCOPED_TRACE(k == steps.size() ? std::string("observed x") : "step " + std::to_string(k));
      const Extremes e =
          plain_min_max(Array::from_vector(k == steps.size() ? x0 : want[k]).reshape(c.shape), c.channels_last);
      EXPECT_TRUE(same_float(got[k].min, e.min)) << got[k].min << " against " << e.min;
      EXPECT_TRUE(same_float(got[k].max, e.max)) << got[k].max << " against " << e.max;
    }
  }
}

}  // namespace
}  // namespace vexa::test

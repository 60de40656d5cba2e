// The per-tensor measures of the accuracy analysis: tensor states and the markers that
// stand for measures that cannot be computed.
#include "vexa/simulator/error_measures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../common/error_of.h"

namespace vexa {
namespace {

using test_common::error_of;
using ::testing::HasSubstr;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Array vec(std::vector<float> v) { return Array::from_vector(v); }

TEST(TensorState, Table) {
  const std::vector<std::pair<Array, std::string>> cases = {
      {vec({0, 0, 0}), "zero"},
      {Array(DType::float32, Shape{0}), "zero"},
      {vec({0, kNan, 0}), "nan"},
      {vec({kInf, kNan}), "nan"},
      {vec({0, -kInf}), "inf"},
      {vec({0, 2, -1}), "unknow"},
      {Array::from_vector(std::vector<double>{1e300, 1}), "inf"},  // beyond float32
      {Array::from_vector(std::vector<int8_t>{0, 0}), "zero"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(tensor_state(t), want) << shape_str(t.shape());
}

struct Case {
  const char* what;
  Array f, q, s;
  Value entire_cos, entire_euc, single_cos, single_euc;  // none: a number
};

TEST(CalcErr, MarkersTable) {
  const Array normal = vec({1, 2, 3}), other = vec({1, 2, 2.5f});
  const std::vector<Case> cases = {
      {"float zero", vec({0, 0, 0}), normal, normal, "f_zero", "f_zero", "f_zero", "f_zero"},
      {"float empty", Array(DType::float32, Shape{0}), Array(DType::float32, Shape{0}), Array(DType::float32, Shape{0}),
       "f_zero", "f_zero", "f_zero", "f_zero"},
      {"float nan", vec({1, kNan, kInf}), normal, normal, "f_nan", "f_nan", "f_nan", "f_nan"},
      {"float inf", vec({1, kInf, 0}), normal, normal, "f_inf", "f_inf", "f_inf", "f_inf"},
      {"chained zero", normal, vec({0, 0, 0}), other, "q_zero", "q_zero", Value(), Value()},
      {"single nan", normal, other, vec({kNan, 1, 1}), Value(), Value(), "q_nan", "q_nan"},
  };
  for (const Case& c : cases) {
    ErrDict err;
    err.insert_or_assign("t", Map{{"op_type", "Conv"}});
    FeatureMap f, q, s;
    f.insert_or_assign("t", c.f);
    q.insert_or_assign("t", c.q);
    s.insert_or_assign("t", c.s);
    _calc_err("t", f, q, s, err);
    const Map& e = err.at("t");
    EXPECT_EQ(e.at("op_type"), Value("Conv"));
    auto check = [&](const char* key, const char* m, const Value& want) {
      const Value& got = e.at(key).as_map().at(m);
      if (want.is_none())
        EXPECT_TRUE(got.is_number()) << c.what << " " << key << "." << m;
      else
        EXPECT_EQ(got, want) << c.what << " " << key << "." << m;
    };
    check("entire", "cos", c.entire_cos);
    check("entire", "euc", c.entire_euc);
    check("single", "cos", c.single_cos);
    check("single", "euc", c.single_euc);
  }
}

TEST(CalcErr, EqualTensorsAndNumbers) {
  ErrDict err;
  err.insert_or_assign("t", Map{{"op_type", "Relu"}, {"no_show", true}});
  FeatureMap f, q, s;
  f.insert_or_assign("t", vec({1, 2, 3}));
  q.insert_or_assign("t", vec({1, 2, 3}));
  s.insert_or_assign("t", Array::from_vector(std::vector<double>{3, 2, 1}).reshape({3, 1}));
  _calc_err("t", f, q, s, err);
  EXPECT_NEAR(err.at("t").at("entire").as_map().at("cos").as_number(), 1.0, 1e-12);
  EXPECT_EQ(err.at("t").at("entire").as_map().at("euc").as_number(), 0.0);
  EXPECT_NEAR(err.at("t").at("single").as_map().at("cos").as_number(), 10.0 / 14.0, 1e-12);
  EXPECT_NEAR(err.at("t").at("single").as_map().at("euc").as_number(), std::sqrt(8.0), 1e-12);
  // A second call replaces the pairs and keeps the rest.
  q.insert_or_assign("t", vec({0, 0, 0}));
  _calc_err("t", f, q, s, err);
  EXPECT_EQ(err.at("t").at("entire").as_map().at("cos"), Value("q_zero"));
  EXPECT_EQ(err.at("t").at("no_show"), Value(true));
}

TEST(CalcErr, Errors) {
  ErrDict err;
  FeatureMap f, q;
  f.insert_or_assign("t", vec({1, 2}));
  q.insert_or_assign("t", vec({1, 2, 3}));
  EXPECT_THAT(error_of([&] { _calc_err("t", f, q, q, err); }), HasSubstr("2 and 3 elements"));
  EXPECT_THAT(error_of([&] { _calc_err("x", f, f, f, err); }), HasSubstr("no tensor 'x'"));
  EXPECT_THAT(error_of([&] { _calc_err("t", f, f, f, err); }), HasSubstr("no entry for 't'"));
  EXPECT_TRUE(err.empty());
}

}  // namespace
}  // namespace vexa

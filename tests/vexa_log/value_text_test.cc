#include "vexa/vexa_log/value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <vector>

namespace vexa {
namespace {

struct Functor {
  int operator()(int x) const { return x; }
};
struct Plain {};
int free_function(int x) { return x; }

TEST(ValueText, CommonValues) {
  EXPECT_EQ(_value_to_strings(7), "7");
  EXPECT_EQ(_value_to_strings(-2LL), "-2");
  EXPECT_EQ(_value_to_strings(1.0), "1.0");
  EXPECT_EQ(_value_to_strings(0.1f), "0.1");
  EXPECT_EQ(_value_to_strings(1e20), "1e+20");
  EXPECT_EQ(_value_to_strings(std::nan("")), "nan");
  EXPECT_EQ(_value_to_strings(true), "True");
  EXPECT_EQ(_value_to_strings("text"), "text");
  EXPECT_EQ(_value_to_strings(std::string("it's")), "it's");
  EXPECT_EQ(_value_to_strings(std::vector<std::string>{"a", "it's"}), "['a', \"it's\"]");
  EXPECT_EQ(_value_to_strings(std::vector<int64_t>{}), "[]");
  EXPECT_EQ(_value_to_strings(std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1], [2, 3]]");
  EXPECT_EQ(_value_to_strings(std::map<std::string, double>{{"a", 0.5}}), "{'a': 0.5}");
  EXPECT_EQ(_value_to_strings(std::pair<int, std::string>{1, "x"}), "(1, 'x')");
  EXPECT_EQ(_value_to_strings(std::optional<int>()), "None");
  EXPECT_EQ(_value_to_strings(std::optional<int>(4)), "4");
  const int* null_ptr = nullptr;
  EXPECT_EQ(_value_to_strings(null_ptr), "None");
  const char* null_text = nullptr;
  EXPECT_EQ(_value_to_strings(null_text), "None");
  EXPECT_EQ(_value_to_strings(Plain{}), "<vexa::(anonymous namespace)::Plain object>");
  // Loose values print as Python's str() of them, whatever else the caller included.
  EXPECT_EQ(_value_to_strings(Value("text")), "text");
  EXPECT_EQ(_value_to_strings(Value(Map{{"k", List{1, "a"}}, {"v", Value()}})), "{'k': [1, 'a'], 'v': None}");
  EXPECT_EQ(_value_to_strings(Value(Array::from_vector<int32_t>({1, 2}))), "shape - (2,) value - [1 2]");
}

// Texts and floats print as the loose values' repr prints them: one formatter for both.
TEST(ValueText, QuotesAndFloatsAsValueRepr) {
  for (const std::string t : {"a\x01b", "tab\tnew\nline", "it's", "both ' and \"", "\xff raw", "\u00e9t\u00e9"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(_value_to_strings(std::vector<std::string>{t}), repr(Value(List{Value(t)})));
  }
  for (const double d : {1e16, 1e15, 1e-5, 1e-4, 0.1, -0.0, 123456789.125}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(_value_to_strings(d), repr(Value(d)));
  }
  EXPECT_EQ(_value_to_strings(1e15f), "1000000000000000.0");
  EXPECT_EQ(_value_to_strings(3.4e38f), "3.4e+38");
}

TEST(ValueText, CallablesAreNotPrinted) {
  EXPECT_EQ(_value_to_strings(Functor{}), "[callable object]");
  EXPECT_EQ(_value_to_strings([](int) { return 0; }), "[callable object]");
  EXPECT_EQ(_value_to_strings(std::function<void()>()), "[callable object]");
  EXPECT_EQ(_value_to_strings(&free_function), "[callable object]");
  EXPECT_EQ(_value_to_strings(free_function), "[callable object]");
}

TEST(ValueText, LongTextsBecomeDots) {
  EXPECT_EQ(_value_to_strings(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(_value_to_strings(std::string(201, 'x')), "...");
  // The whole text is replaced, also for containers.
  EXPECT_EQ(_value_to_strings(std::vector<int>(100, 1)), "...");
}

TEST(ValueText, ArraysShowValuesUpToTenElements) {
  std::vector<float> ten(10, 0.5f), eleven(11, 0.5f);
  EXPECT_EQ(_value_to_strings(Array::from_vector(ten, {2, 5})),
            "shape - (2, 5) value - [0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5]");
  EXPECT_EQ(_value_to_strings(Array::from_vector(eleven)), "shape - (11,)");
  EXPECT_EQ(_value_to_strings(Array::scalar<int32_t>(3)), "shape - () value - [3]");
}

Array f64(std::vector<double> v) { return Array::from_vector(v); }

TEST(ValueText, NumpyTextOfOneDimension) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const std::vector<std::pair<Array, std::string>> cases = {
      {Array::from_vector(std::vector<int64_t>{1, 10}), "[ 1 10]"},
      {Array::from_vector(std::vector<int8_t>{-3, 5, 100}), "[ -3   5 100]"},
      {f64({1.0, 2.5}), "[1.  2.5]"},
      {f64({0.1, 0.25}), "[0.1  0.25]"},
      {f64({1e10, 1.5}), "[1.0e+10 1.5e+00]"},
      {f64({nan, 1.0}), "[nan  1.]"},
      {f64({-inf, 2.0}), "[-inf   2.]"},
      {f64({inf, 1e10}), "[   inf 1.e+10]"},
      {f64({nan}), "[nan]"},
      {f64({0.0, -0.0}), "[ 0. -0.]"},
      {f64({1.0 / 3}), "[0.33333333]"},
      {f64({1e-5}), "[1.e-05]"},
      {f64({1e-5, 1e100}), "[1.e-005 1.e+100]"},
      {f64({123456.789, 0.5}), "[1.23456789e+05 5.00000000e-01]"},
      {Array::from_vector(std::vector<float>{1.0f / 3}), "[0.33333334]"},
      {Array::from_vector(std::vector<float>{std::ldexp(1.0f, -30)}), "[9.313226e-10]"},
      {Array::from_vector(std::vector<float16_t>{float16_t(0.1f)}), "[0.1]"},
      {Array::from_vector(std::vector<bool>{true, false}), "[ True False]"},
      {Array::from_vector(std::vector<bool>{true}), "[ True]"},
      {Array(DType::float32, {0}), "[]"},
      {f64(std::vector<double>(10, 1.0 / 3)),
       "[0.33333333 0.33333333 0.33333333 0.33333333 0.33333333 0.33333333\n"
       " 0.33333333 0.33333333 0.33333333 0.33333333]"},
  };
  for (const auto& [a, text] : cases) EXPECT_EQ(numpy_str_1d(a), text);
}

}  // namespace
}  // namespace vexa

/*
 * Pins how Value imitates Python: its repr, equality, truthiness and typed accessors, and how
 * values are copied and moved. Most tests run a table of cases and use repr() to compare contents
 * or label a failure, so the repr test underpins the others. The last test covers the fmt
 * formatters for containers and types, and the errors that fail() builds with them.
 */
#include "support/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/format.h"

namespace vexa {
namespace {

TEST(Value, ReprMatchesPython) {
  struct Case {
    Value v;
    const char* repr;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Floats use the shortest digits that read back the same, with an exponent from 1e16 up and
  // below 0.0001: 1e15 is written out, 1e16 is not. Text takes single quotes unless it holds a
  // single quote and no double one; with both, the single quote is escaped.
  const Case cases[] = {
      {Value(), "None"},
      {true, "True"},
      {false, "False"},
      {-42, "-42"},
      {int64_t{std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.5e-7, "1.5e-07"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {100.0, "100.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
      {-0.0, "-0.0"},
      {0.5f, "0.5"},
      {"a", "'a'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' \"", "'both \\' \"'"},
      {std::string("tab\tnl\ncr\r\0\x7f\\", 13), "'tab\\tnl\\ncr\\r\\x00\\x7f\\\\'"},
      {"\xc3\xa9", "'\xc3\xa9'"},     // printable non-ASCII kept
      {"\xc2\xa0", "'\\xa0'"},        // no-break space escaped
      {"\xe2\x80\xa8", "'\\u2028'"},  // line separator escaped
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
      {"\xff", "'\\xff'"},  // a byte that is not UTF-8
      {Bytes(std::string("a'\0\xff\"", 5)), "b'a\\'\\x00\\xff\"'"},
      {Bytes("it's"), "b\"it's\""},
      {List{}, "[]"},
      {List{1, 2}, "[1, 2]"},
      {List{"a", List{1.5, Value()}}, "['a', [1.5, None]]"},
      {Tuple{}, "()"},
      {Tuple{5}, "(5,)"},
      {Tuple{1, "x"}, "(1, 'x')"},
      {Map{}, "{}"},
      {Map{{"b", 1}, {"a", Tuple{true}}}, "{'b': 1, 'a': (True,)}"},
      {Array(DType::float32, {2, 3}), "array(shape=(2, 3), dtype=float32)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repr(c.v), c.repr);
    // Without a format spec, fmt gives the repr, quotes included.
    EXPECT_EQ(fmt::format("{}", c.v), c.repr);
  }
  // The s spec drops the quotes of a text on its own, but a text inside a list keeps them, as with
  // Python's str().
  EXPECT_EQ(fmt::format("{:s}|{:s}", Value("a b"), Value(List{"a"})), "a b|['a']");
}

TEST(Value, EqualityFollowsPython) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_EQ(Value(false), Value(0.0));
  EXPECT_NE(Value(1), Value(1.5));
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  // The integer is 2^53 + 1. Converted to double it would round to 9007199254740992 and compare
  // equal, so the comparison cannot go through double.
  EXPECT_NE(Value(int64_t{9007199254740993}), Value(9007199254740992.0));  // exact, no rounding
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value("a"), Value(Bytes("a")));
  EXPECT_NE(Value(List{1}), Value(Tuple{1}));
  // Items are compared by the same rules as single values, so 1 and 1.0 match inside a list.
  EXPECT_EQ(Value(List{1, "a"}), Value(List{1.0, "a"}));
  EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));  // dicts ignore order
  EXPECT_NE(Value(Map{{"a", 1}}), Value(Map{{"a", 2}}));
  EXPECT_EQ(Value(), Value(nullptr));
  Array a = Array::from_vector<int32_t>({1, 2});
  EXPECT_EQ(Value(a), Value(a.copy()));
  // Same numbers but another dtype: unlike int and float scalars, these arrays are not equal.
  EXPECT_NE(Value(a), Value(a.astype(DType::int64)));
}

TEST(Value, TruthinessAndAccessors) {
  // Containers go by their size alone, so a list holding just None is true. An array is false when
  // empty, and with one element goes by that element.
  const std::pair<Value, bool> cases[] = {
      {Value(), false},
      {false, false},
      {0, false},
      {0.0, false},
      {std::nan(""), true},
      {"", false},
      {"x", true},
      {Bytes(), false},
      {List{}, false},
      {List{Value()}, true},
      {Tuple{}, false},
      {Map{}, false},
      {Map{{"k", 0}}, true},
      {Array(DType::int8, {0}), false},
      {Array::from_vector<float>({0.5f}), true},
  };
  for (const auto& [v, t] : cases) EXPECT_EQ(v.truthy(), t) << repr(v);
  try {
    // With two elements there is no single answer, so it throws as numpy does.
    Value(Array(DType::int8, {2})).truthy();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("ambiguous"), std::string::npos);
  }

  Value v = List{1, 2};
  // as_list() returns a reference into the value, so the push changes v itself.
  v.as_list().push_back("x");
  EXPECT_EQ(v.as_list().size(), 3u);
  EXPECT_EQ(v.kind_name(), "list");
  EXPECT_EQ(Value(2).as_number(), 2.0);
  try {
    v.as_map();
    FAIL();
  } catch (const ValueError& e) {
    // The message uses the Python type names: dict for what as_map() reads.
    EXPECT_STREQ(e.what(), "expected a value of type dict, got list");
  }
  EXPECT_THROW(Value("1").as_int(), ValueError);
  // as_float() is strict about the kind, whereas as_number() above accepts an int and widens it.
  EXPECT_THROW(Value(1).as_float(), ValueError);
  // 2^63 is one more than the largest int64, so it is refused rather than wrapped to a negative
  // number.
  EXPECT_THROW(Value(uint64_t{1} << 63), ValueError);
}

// A per-channel record holds its numbers as lists of Values: each number takes a Value's
// size, two words whatever the largest kind is (it took 72 bytes).
TEST(Value, TakesTwoWordsAndCopiesItsContentsDeeply) {
  // Contents larger than this must live outside the Value, which is why the cases below check that
  // copies do not share them.
  EXPECT_EQ(sizeof(Value), 2 * sizeof(void*));

  struct Case {
    Value v;
    // Run on the copy and again on the assigned value. For the list case the copy becomes [1,
    // [2.5, 3]] and the assigned one [1, [2.5, 3, 3]]; changing the inner list would expose a
    // shallow copy.
    void (*change)(Value&);
  };
  const Case cases[] = {
      {"abc", [](Value& v) { v.as_text() += "d"; }},
      {Bytes("ab"), [](Value& v) { v.as_bytes().data += "c"; }},
      {List{1, List{2.5}}, [](Value& v) { v.as_list()[1].as_list().push_back(3); }},
      {Tuple{1, "x"}, [](Value& v) { v.as_tuple()[1].as_text() += "y"; }},
      {Map{{"a", List{1}}}, [](Value& v) { v.as_map().at("a").as_list().push_back(2); }},
  };
  for (const Case& c : cases) {
    const std::string before = repr(c.v);
    Value copy = c.v;
    c.change(copy);
    EXPECT_EQ(repr(c.v), before);
    EXPECT_NE(repr(copy), before);
    // Starts as an int, so the assignment has to replace a value of another kind.
    Value assigned = 7;
    assigned = copy;
    EXPECT_EQ(repr(assigned), repr(copy));
    c.change(assigned);
    EXPECT_NE(repr(assigned), repr(copy)) << before;
  }
  // An array value holds its own Array object (the buffer is shared as Array copies share it).
  Value a = Array::from_vector<int32_t>({1, 2});
  Value b = a;
  b.as_array() = Array::from_vector<int32_t>({3});
  EXPECT_EQ(a.as_array().size(), 2u);

  // A value moved from reads as an empty one of its kind, as the containers it held do.
  const std::pair<Value, const char*> moved[] = {{List{1, 2}, "[]"}, {"abc", "''"}, {Map{{"k", 1}}, "{}"}};
  for (const auto& [v, empty] : moved) {
    // The table entry is const and cannot be moved from, so a copy is moved instead.
    Value from = v;
    const Value to = std::move(from);
    EXPECT_EQ(repr(to), repr(v));
    EXPECT_EQ(repr(from), empty);  // NOLINT(bugprone-use-after-move)
  }
  Value from = List{1};
  const Value to = std::move(from);
  // The source is still a list, not None, and can be filled again without touching the new owner.
  from.as_list().push_back(2);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(repr(from), "[2]");
  EXPECT_EQ(repr(to), "[1]");
}

TEST(Format, ContainersAndTypes) {
  EXPECT_EQ(fmt::format("{}", Shape{1, 2}), "[1, 2]");
  EXPECT_EQ(fmt::format("{}", Shape{}), "[]");
  // Items are written by the repr rules, including the switch to double quotes.
  EXPECT_EQ(fmt::format("{}", std::vector<std::string>{"a", "it's"}), "['a', \"it's\"]");
  EXPECT_EQ(fmt::format("{}", std::vector<double>{0.5, 1}), "[0.5, 1.0]");
  EXPECT_EQ(fmt::format("{} {}", DType::bfloat16, pyfloat(2)), "bfloat16 2.0");
  EXPECT_EQ(fmt::format("{}", Bytes("\n")), "b'\\n'");
  try {
    // fail() formats its arguments and throws ValueError; the Value appears as its repr, hence the
    // quotes around x.
    fail("bad value {} in {}", Value("x"), Shape{3});
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "bad value 'x' in [3]");
  }
}

}  // namespace
}  // namespace vexa

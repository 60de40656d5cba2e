// Python literals read back (the printed form of the description records) and base64.
#include "support/literal.h"

#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "support/base64.h"

namespace vexa {
namespace {

using test_common::error_of;

// Each entry exercises another part of the grammar: exponents, one-element and empty tuples, None,
// mixed quotes with escapes, bytes holding a NUL, nested containers and UTF-8 text.
TEST(Literal, ReadsWhatReprWrites) {
  Map rec = {{"dtype", "int8"},
             {"scale", List{0.5, 1e-05, -2.0}},
             {"zero_point", List{0, -3}},
             {"shape", Tuple{1, 3, 224, 224}},
             {"one", Tuple{Value("x")}},
             {"empty", Tuple{}},
             {"flags", List{true, false, Value()}},
             {"quote", "it's \"q\"\n\\"},
             {"bytes", Bytes(std::string("\x00\xff", 2))},
             {"nested", Map{{"k", Map{}}, {"l", List{List{}}}}},
             {"unicode", "\xc3\xa9t\xc3\xa9"}};
  const Value v(rec);
  const Value back = parse_literal(repr(v));
  EXPECT_EQ(back, v) << repr(v);
  EXPECT_EQ(repr(back), repr(v));
  // The kinds are checked on their own: 0.5 must come back as a float and 0 as an int.
  EXPECT_TRUE(back.as_map().at("scale").as_list()[0].is_float());
  EXPECT_TRUE(back.as_map().at("zero_point").as_list()[0].is_int());
}

TEST(Literal, Forms) {
  struct Case {
    const char* text;
    Value want;
  };
  const Case cases[] = {
      {" {'a': 1,} ", Map{{"a", 1}}},
      {"(5)", 5},
      {"(5,)", Tuple{5}},
      {"-1.5e3", -1500.0},
      {"- 2", -2},
      {"'a' \"b\"", "ab"},
      {"'\\x41\\u00e9\\101'",
       "A\xc3\xa9"
       "A"},
      {"[1, [2, (3, 4)]]", List{1, List{2, Tuple{3, 4}}}},
      {".5", 0.5},
      {"1_000", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_literal(c.text), c.want);
  }
}

TEST(Literal, RefusesWhatIsNoLiteral) {
  for (const char* text : {"", "__import__('os')", "{'a': 1", "[1 2]", "{1: 2}", "a", "1 + 2", "array([1])",
                           "'unterminated", "007", "1e", "True False", "inf", "{'a' 1}", "b'\\u0041'"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(error_of([&] { parse_literal(text); }), "<no error>");
  }
  // The 300 opening brackets fill positions before any closing one, so the depth limit is hit on
  // the way down, without waiting for the input's end.
  EXPECT_EQ(error_of([] { parse_literal(std::string(300, '[') + std::string(300, ']')); }),
            "malformed literal: nesting too deep at position 257");
}

TEST(Base64, RoundTripAndStrictDecoding) {
  // Lengths 0, 1, 2, 3 and 6 cover every remainder by three, hence every amount of padding.
  for (std::string s :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob\x00\xff", 6)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // In turn: padding missing, data after padding, a character outside the alphabet, and two padded
  // texts joined.
  for (const char* bad : {"Zm8", "Zm=8", "Z!8=", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(error_of([&] { base64_decode(bad); }), "<no error>");
  }
}

}  // namespace
}  // namespace vexa

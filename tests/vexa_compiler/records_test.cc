// The bridge's conversions: normalisation texts, joined paths and shape ranges, texts and
// integer lists as the library takes them, array descriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "vexa/vexa_compiler/vexa_compiler.h"

namespace vexa {
namespace {

using test_common::error_of;

TEST(VEXANormalize, SerialisesOneTextPerInput) {
  struct Case {
    Value values;
    const char* text;
  };
  // Values are joined by "," and inputs by "#", so two empty inputs leave a lone "#", while no
  // input and one empty input both give "". Numbers keep their kind, 0 against 0.0, and a text is
  // taken character by character: "ab" gives "a,b".
  const Case cases[] = {
      {List{}, ""},
      {List{List{}}, ""},
      {List{List{}, List{}}, "#"},
      {List{List{1, 2}, List{3}}, "1,2#3"},
      {List{List{0, 0, 0}}, "0,0,0"},
      {List{List{0.0, 0.0, 0.0}}, "0.0,0.0,0.0"},
      {List{Tuple{0.5, 0.25}}, "0.5,0.25"},
      {List{Value("ab")}, "a,b"},
      {List{List{1e-05, 1e16}}, "1e-05,1e+16"},
      {List{List{123.675, 116.28, 103.53}, List{0, 0, 0}}, "123.675,116.28,103.53#0,0,0"},
      {List{List{true, -3}}, "True,-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(repr(c.values));
    EXPECT_EQ(VEXANormalize::serializeToString(c.values), c.text);
  }
  // The outer container must be a list, although a tuple is accepted for a single input, as in the
  // cases above.
  EXPECT_EQ(error_of([] { VEXANormalize::serializeToString(Tuple{Tuple{0.5}}); }), "normalize values must be a list");
  EXPECT_EQ(error_of([] { VEXANormalize::serializeToString(Value()); }), "normalize values must be a list");
  EXPECT_EQ(error_of([] { VEXANormalize::serializeToString(List{0.5, 0.5}); }), "'float' object is not iterable");

  // The arguments are means, deviations and orders, each serialised on its own: two inputs of
  // means stand beside one of deviations.
  const VEXANormalize n(List{List{58.395, 57.12, 57.375}, List{1, 1, 1}}, List{List{1}}, List{List{0, 1, 2}});
  EXPECT_EQ(n.channel_means, "58.395,57.12,57.375#1,1,1");
  EXPECT_EQ(n.channel_stds, "1");
  EXPECT_EQ(n.channel_orders, "0,1,2");
  const VEXANormalize empty;
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(empty.channel_means + empty.channel_stds + empty.channel_orders, "");
}

TEST(VEXACompiler, JoinedTexts) {
  EXPECT_EQ(VEXACompiler::join_paths({"/tmp/w/set0.onnx", "/tmp/w/set1.onnx"}), "/tmp/w/set0.onnx#/tmp/w/set1.onnx");
  EXPECT_EQ(VEXACompiler::join_paths({"/a#b.onnx"}), "/a#b.onnx");
  EXPECT_EQ(VEXACompiler::join_paths({}), "");
  // Three levels: "#" between inputs, "@" between the shapes of one input, "," between dimensions.
  // Here two inputs have two shapes each.
  EXPECT_EQ(VEXACompiler::join_shape_ranges({{{1, 3, 224, 224}, {1, 3, 320, 320}}, {{1, 10}, {1, 20}}}),
            "1,3,224,224@1,3,320,320#1,10@1,20");
  EXPECT_EQ(VEXACompiler::join_shape_ranges({{{1, 3, 224, 224}}}), "1,3,224,224");
  EXPECT_EQ(VEXACompiler::join_shape_ranges({{{}, {}}}), "@");
  EXPECT_EQ(VEXACompiler::join_shape_ranges({}), "");
}

TEST(VEXACompiler, TextsAndIntegerBuffers) {
  // The terminating zero is part of the result: five bytes of UTF-8 text and the zero make six.
  // The explicit length keeps that zero in the expected string.
  EXPECT_EQ(string_to_c_char_p("caf\xc3\xa9"), std::string("caf\xc3\xa9\0", 6));
  EXPECT_EQ(string_to_c_char_p(""), std::string("\0", 1));
  EXPECT_EQ(string_to_c_char_p(std::string("a\0b", 3)).c_str(), std::string("a"));
  EXPECT_EQ(list_to_pinter_int({1, 3, 224, 224}), (std::vector<int32_t>{1, 3, 224, 224}));
  // 2^31 is one more than the largest 32-bit integer, 2147483647, and is refused instead of
  // wrapping round.
  EXPECT_EQ(error_of([] { list_to_pinter_int({int64_t{1} << 31}); }),
            "The value 2147483648 does not fit in a 32-bit integer!");
  VEXAConvShape s;
  EXPECT_EQ(s.get_group(), 1);
  EXPECT_TRUE(s.get_pads().empty());
  s.pads = {0, 0, 0, 0};
  EXPECT_EQ(s.get_pads(), (std::vector<int32_t>{0, 0, 0, 0}));
  // Each call returns a buffer of its own, so a caller cannot change the stored pads through it.
  EXPECT_NE(s.get_pads().data(), s.get_pads().data());
}

TEST(VEXACompiler, ArrayDescriptions) {
  const Array w(DType::float32, {16, 3, 3, 3});
  const ArrayC r = numpy_to_array_t(w);
  EXPECT_EQ(r.ndim, 4);
  // Entries past ndim are zero, here the fifth and sixth.
  EXPECT_EQ(std::vector<int32_t>(r.shape, r.shape + 6), (std::vector<int32_t>{16, 3, 3, 3, 0, 0}));
  // Counts elements, not bytes: 16 * 3 * 3 * 3 = 432.
  EXPECT_EQ(r.size, 432);
  EXPECT_EQ(r.dtype, 11);
  // Strides are in bytes for row-major order, built from the last axis: 4, 3 * 4 = 12, 3 * 12 =
  // 36, 3 * 36 = 108.
  EXPECT_EQ(std::vector<int32_t>(r.strides, r.strides + 6), (std::vector<int32_t>{108, 36, 12, 4, 0, 0}));
  // The description points into the array's own memory without a copy, so the array must outlive
  // any use of ptr.
  EXPECT_EQ(r.ptr, w.raw());

  const ArrayC s = numpy_to_array_t(Array::scalar<int8_t>(1));
  EXPECT_EQ(s.ndim, 0);
  // A scalar has no dimensions but still one element.
  EXPECT_EQ(s.size, 1);
  EXPECT_EQ(s.dtype, 1);
  EXPECT_EQ(s.shape[0], 0);
  EXPECT_EQ(numpy_to_array_t(Array(DType::float16, {2})).dtype, 23);
  EXPECT_EQ(numpy_to_array_t(Array(DType::uint8, {2})).dtype, 2);
  // Twenty-one dimensions are refused; only the fact of an error is checked, not its words.
  EXPECT_NE(error_of([] { numpy_to_array_t(Array(DType::float32, Shape(21, 1))); }), "<no error>");
}

}  // namespace
}  // namespace vexa

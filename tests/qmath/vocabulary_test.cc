// Record accessors, the dtype vocabulary and the unquantised-input table.
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {
namespace {

using test::Doubles;
using test_common::error_of;

// Checks typed reads and writes on quantisation records, the lookups that turn dtype names into
// canonical names, byte sizes and ranges, and the decision on which operator inputs stay
// unquantised. The record tests build their own copy of this fixture, whose six keys go in as
// name, dtype, min, max, zero_point, scale. That order and count are relied on later: dtype is
// expected at index 1, min at index 2, and one added key must give size 7. Failures are compared
// as text through error_of, where "<no error>" means the call did not throw.
QuantRecord sample_record() {
  QuantRecord par;
  set_text(par, qkey::name, "conv.w");
  set_text(par, qkey::dtype, "int8");
  set_reals(par, qkey::min, {-1.0, -2.0});
  set_value(par, qkey::max, Value(List{Value(1), Value(2.5)}));
  set_value(par, qkey::zero_point, Value(List{Value(0), Value(3.0)}));
  set_value(par, qkey::scale, Value());
  return par;
}

TEST(QuantRecordAccess, TypedReads) {
  QuantRecord par = sample_record();
  EXPECT_EQ(get_text(par, qkey::dtype), "int8");
  // The stored list is [1, 2.5], an int beside a real, so this also shows that ints widen to
  // double.
  EXPECT_EQ(get_reals(par, qkey::max), (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(get_ints(par, qkey::zero_point), (std::vector<int64_t>{0, 3}));  // integral float accepted
  EXPECT_TRUE(get_reals(par, qkey::scale).empty());                          // none reads as empty
  EXPECT_TRUE(is_empty_list(par, qkey::scale));
  EXPECT_FALSE(is_empty_list(par, qkey::min));
  // narrow_range is absent from the fixture, so the result is the fallback: false by default, or
  // the third argument when given.
  EXPECT_FALSE(get_flag(par, qkey::narrow_range));
  EXPECT_TRUE(get_flag(par, qkey::narrow_range, true));
  EXPECT_FALSE(find_text(par, qkey::qmode));
  EXPECT_TRUE(text_is(par, qkey::dtype, "int8"));
  // min holds a list, and text_is answers false for it, whereas get_text raises an error on the
  // same key.
  EXPECT_FALSE(text_is(par, qkey::min, "int8"));
}

TEST(QuantRecordAccess, ErrorsNameTensorAndKey) {
  QuantRecord par = sample_record();
  EXPECT_EQ(error_of([&] { get_text(par, qkey::qtype); }), "quant_tab['conv.w'] has no 'qtype'");
  EXPECT_EQ(error_of([&] { get_text(par, qkey::min); }), "quant_tab['conv.w']['min'] must be a str, not [-1.0, -2.0]");
  // 0.5 has no integer value, so get_ints refuses the list, although it accepts 3.0 as 3.
  set_value(par, qkey::zero_point, Value(List{Value(0.5)}));
  EXPECT_EQ(error_of([&] { get_ints(par, qkey::zero_point); }),
            "quant_tab['conv.w']['zero_point'] must be a list of integers, not [0.5]");
  // With no name key in the record, the message takes its tensor label from the caller's third
  // argument, and falls back to '?' without one.
  QuantRecord unnamed;
  EXPECT_EQ(error_of([&] { get_reals(unnamed, qkey::min, "x"); }), "quant_tab['x'] has no 'min'");
  EXPECT_EQ(error_of([&] { get_reals(unnamed, qkey::min); }), "quant_tab['?'] has no 'min'");
}

TEST(QuantRecordAccess, WritesKeepKeyPosition) {
  QuantRecord par = sample_record();
  // Replacing a text with a list must not move the key: dtype stays second, right after name.
  set_reals(par, qkey::dtype, {1.0});
  EXPECT_EQ(par.keys().at(1), "dtype");
  EXPECT_TRUE(erase_key(par, qkey::dtype));
  EXPECT_FALSE(erase_key(par, qkey::dtype));
  // Erasing gives up the old position, so the same key written again lands at the end.
  set_ints(par, qkey::dtype, {7});
  EXPECT_EQ(par.keys().back(), "dtype");
  EXPECT_TRUE(get_value(par, qkey::dtype).as_list().at(0).is_int());
}

// A list written over whatever the key holds is the list a write to a fresh record makes
// (repr tells 1.0 from 1), at the key's position.
TEST(QuantRecordAccess, ListWritesOverHeldValues) {
  const std::vector<double> reals = {0.5, -2.0};
  const std::vector<int64_t> ints = {3, -4};
  // The held values are longer than, shorter than or of another kind than the two-element lists
  // written over them. After [1, 2, 3] is overwritten with reals the result must be [0.5, -2.0],
  // with no third element left and no element still an int.
  const Value held[] = {Value(List{Value(1), Value(2), Value(3)}),
                        Value(List{Value(7.0)}),
                        Value(List{}),
                        Value(List{Value("a"), Value(List{Value(1)}), Value(true)}),
                        Value(Tuple{Value(1.0), Value(2.0)}),
                        Value("int8"),
                        Value()};
  for (const Value& before : held) {
    SCOPED_TRACE(repr(before));
    for (const bool as_ints : {false, true}) {
      QuantRecord par = sample_record();
      set_value(par, qkey::min, before);
      QuantRecord fresh;
      as_ints ? set_ints(par, qkey::min, ints) : set_reals(par, qkey::min, reals);
      as_ints ? set_ints(fresh, qkey::min, ints) : set_reals(fresh, qkey::min, reals);
      EXPECT_EQ(repr(get_value(par, qkey::min)), repr(get_value(fresh, qkey::min)));
      EXPECT_EQ(par.keys().at(2), "min");
    }
  }
  // Keys of more than a short string's length are found and removed as the others.
  QuantRecord par = sample_record();
  set_ints(par, qkey::qmode_multipliers, {1});
  set_value(par, qkey::qmode_multipliers, List{Value(2)});
  // Six fixture keys plus one: the second write replaces the first instead of adding an entry.
  EXPECT_EQ(par.size(), 7u);
  EXPECT_TRUE(has_key(par, qkey::qmode_multipliers));
  EXPECT_TRUE(erase_key(par, qkey::qmode_multipliers));
  EXPECT_FALSE(has_key(par, qkey::qmode_multipliers));
}

TEST(DtypeVocabulary, Aliases) {
  EXPECT_EQ(get_dtype("8"), "int8");
  EXPECT_EQ(get_dtype("u4"), "uint4");
  EXPECT_EQ(get_dtype("i64"), "int64");
  // Names that are not short forms come back unchanged, as "fp16" does below.
  EXPECT_EQ(get_dtype("int8"), "int8");
  EXPECT_EQ(get_dtype("fp16"), "fp16");
  EXPECT_EQ(get_dtype(Value(8)), Value(8));  // only texts are keys
  EXPECT_EQ(get_dtype(Value("16")), Value("int16"));
}

TEST(DtypeVocabulary, BytesKeepTheirQuirks) {
  // The warning count is shared by the whole process, so the test compares against a starting
  // value instead of zero. Known names must leave it alone; an unknown one adds exactly one and
  // still returns a size.
  const int64_t warns = VEXALog::n_warn();
  EXPECT_EQ(get_dtype_bytes("int8"), 1);
  EXPECT_EQ(get_dtype_bytes("float32"), 2);
  EXPECT_EQ(get_dtype_bytes("fp16"), 2);
  EXPECT_EQ(VEXALog::n_warn(), warns);
  EXPECT_EQ(get_dtype_bytes("float16"), 2);  // warns: the table spells it "fp16"
  EXPECT_EQ(VEXALog::n_warn(), warns + 1);
}

TEST(DtypeVocabulary, IntegerRanges) {
  struct Case {
    const char* dtype;
    int64_t lo, hi;
  };
  // Short forms sit among the full names because the range lookup resolves them first: "i4", "4"
  // and "int4" all give -8 to 7.
  for (const Case& c :
       {Case{"int4", -8, 7}, Case{"i4", -8, 7}, Case{"4", -8, 7}, Case{"8", -128, 127}, Case{"u8", 0, 255},
        Case{"int16", -32768, 32767}, Case{"uint16", 0, 65535}, Case{"int32", INT32_MIN, INT32_MAX},
        Case{"u32", 0, 4294967295LL}, Case{"int64", INT64_MIN, INT64_MAX}}) {
    SCOPED_TRACE(c.dtype);
    EXPECT_EQ(get_dtype_min_max(c.dtype), std::make_pair(c.lo, c.hi));
  }
  // The message carries the resolved name, 'uint4', not the "u4" that was passed.
  EXPECT_EQ(error_of([] { get_dtype_min_max("u4"); }), "Invalid integer data type 'uint4'.");
  EXPECT_EQ(error_of([] { get_dtype_min_max("float16"); }), "Invalid integer data type 'float16'.");
  // The upper bound of uint64, 2^64 - 1, does not fit the int64_t pair that is returned, so an
  // error is expected. Its wording is left open.
  EXPECT_NE(error_of([] { get_dtype_min_max("uint64"); }), "<no error>");
}

TEST(DtypeVocabulary, BitWidth) {
  EXPECT_EQ(_get_bit_width("i8"), 8);
  EXPECT_EQ(_get_bit_width("u16"), 16);
  EXPECT_EQ(_get_bit_width("U16"), 16);
  EXPECT_EQ(_get_bit_width("16"), 16);
  // Accepted input is digits with at most a one-letter prefix in either case. Full names such as
  // "int8" are refused here although get_dtype takes them, as are a prefix without digits and
  // digits with a trailing letter.
  for (const char* bad : {"int8", "", "float16", "i", "8x"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(error_of([&] { _get_bit_width(bad); }), "<no error>");
  }
}

TEST(DtypeVocabulary, FakeConvertSubRecord) {
  // Null comes back at each stage where the sub-record cannot be reached: no record, no
  // fake_convert key, or no entry under the given name.
  EXPECT_EQ(_get_fake_cvt(static_cast<QuantRecord*>(nullptr), "n"), nullptr);
  QuantRecord par = sample_record();
  EXPECT_EQ(_get_fake_cvt(&par, "n"), nullptr);
  Map subs;
  subs.insert_or_assign("n", Value(Map{{"dtype", Value("int16")}}));
  set_value(par, qkey::fake_convert, Value(subs));
  EXPECT_EQ(_get_fake_cvt(&par, "m"), nullptr);
  QuantRecord* sub = _get_fake_cvt(&par, "n");
  ASSERT_NE(sub, nullptr);
  set_text(*sub, qkey::dtype, "int8");  // the stored sub-record, not a copy
  EXPECT_EQ(get_text(*_get_fake_cvt(&par, "n"), qkey::dtype), "int8");
}

TEST(DtypeVocabulary, RangeFromScaleZeroPoint) {
  // Each bound is (integer bound - zero point) * scale: (-128 - 3) * 0.5 = -65.5 and (127 - 3) *
  // 0.5 = 62.0. The numbers used are exact in binary, which makes plain equality valid.
  EXPECT_EQ(get_min_max_from_scale_zp({0.5}, {3}, "int8", "asym"), std::make_pair(Doubles{-65.5}, Doubles{62.0}));
  // In "sym" mode the lower integer bound is -127, giving -63.5. Without a mode, the next case
  // uses -128 and gives -64.0.
  EXPECT_EQ(get_min_max_from_scale_zp({0.5}, {0}, "int8", "sym"), std::make_pair(Doubles{-63.5}, Doubles{63.5}));
  EXPECT_EQ(get_min_max_from_scale_zp({0.5}, {0}, "int8"), std::make_pair(Doubles{-64.0}, Doubles{63.5}));
  EXPECT_EQ(get_min_max_from_scale_zp({0.25}, {0}, "int16", "dfp"), std::make_pair(Doubles{-8192.0}, Doubles{8191.75}));
  EXPECT_EQ(get_min_max_from_scale_zp({}, {}, "int8"), std::make_pair(Doubles{}, Doubles{}));
  // A single zero point is not spread over two scales; the lengths must match.
  EXPECT_EQ(error_of([] {
              get_min_max_from_scale_zp({0.1, 0.2}, {0}, "int8");
            }),
            "Meet error, len(scale) 2 != len(zp) 1");
}

// ---- unquantised inputs -------------------------------------------------------------

TEST(NoQuantTable, ShapeOfTheTable) {
  const auto tab = tab_input_no_quant();
  // Both counts are exact, so adding or removing a row, or filling in an empty one, means updating
  // them here.
  EXPECT_EQ(tab.size(), 91u);
  size_t empty = 0;
  for (const NoQuantRow& r : tab) empty += r.positions.empty();
  EXPECT_EQ(empty, 32u);
  EXPECT_EQ(tab.front().op_type, "AffineGrid");
  EXPECT_EQ(tab.back().op_type, "uxLSTM");
  // An assertion that stops the test, because the next line dereferences the result.
  ASSERT_TRUE(input_no_quant("Slice"));
  EXPECT_EQ(std::vector<int64_t>(input_no_quant("Slice")->positions.begin(), input_no_quant("Slice")->positions.end()),
            (std::vector<int64_t>{1, 2, 3, 4}));
  // Lookup is case-sensitive, and an operator without a row gives an empty result, which differs
  // from a row whose positions are empty.
  EXPECT_FALSE(input_no_quant("slice"));
  EXPECT_FALSE(input_no_quant("Conv"));
}

TEST(NoQuantTable, SkipNoQuant) {
  using test::floats;
  // One small graph supplies an input for each case below. Resize leaves its second input out with
  // an empty name, and its third, "two", is registered only after the node that refers to it.
  auto ir = test::ModelBuilder()
                .input("x", {1, 2, 4, 4})
                .input("ids", {2}, onnx::TensorProto::INT64)
                .init("w", floats(std::vector<float>(18, 0.5f), {1, 2, 3, 3}), false)
                .init("s", Array::scalar(2.0f), false)
                .init("one", floats({2.0f}), false)
                .init("none", floats({}, {0}), false)
                .init("slope", floats({0.1f}, {1, 1, 1}), false)
                .node("Conv", {"x", "w"}, {"c"}, "conv")
                .node("Mul", {"c", "s"}, {"m"}, "mul")
                .node("Add", {"m", "one"}, {"a"}, "add")
                .node("Identity", {"none"}, {"z"}, "empty")
                .node("PRelu", {"a", "slope"}, {"p"}, "prelu")
                .node("Gather", {"p", "ids"}, {"g"}, "gather", {test::attr("axis", int64_t{1})})
                .node("Resize", {"g", "", "two"}, {"r"}, "resize")
                .init("two", floats({1, 1, 2, 2}), false)
                .output("r", {1, 2, 8, 8})
                .output("z", {0})
                .ir();
  using test::node_of;
  struct Case {
    const char* node;
    int64_t i;
    bool skip;
  };
  // The slope of prelu and input 2 of resize are non-empty float tensors with a rank above zero,
  // so the operator type and input position decide those two.
  for (const Case& c : {Case{"conv", 0, false}, Case{"conv", 1, false}, Case{"mul", 1, true},      // scalar
                        Case{"add", 1, false},                                                     // [1] goes on
                        Case{"empty", 0, true},                                                    // [0]
                        Case{"prelu", 0, false}, Case{"prelu", 1, true}, Case{"gather", 1, true},  // int64
                        Case{"resize", 1, true},                                                   // empty name
                        Case{"resize", 2, true}, Case{"resize", 0, false}}) {
    SCOPED_TRACE(std::string(c.node) + " " + std::to_string(c.i));
    EXPECT_EQ(skip_no_quant(*ir, node_of(*ir, c.node), c.i), c.skip);
  }
  // Conv has inputs 0 and 1 only; an index past the end raises an error instead of answering
  // false.
  EXPECT_NE(error_of([&] { skip_no_quant(*ir, node_of(*ir, "conv"), 2); }), "<no error>");
}

}  // namespace
}  // namespace vexa

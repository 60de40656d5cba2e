// The phases of the QAT import on their own: Gather tables, Split and Concat propagation
// and the conversion pairs around pooling and activations, from hand-set records.
#include "vexa/qat_import/qat_import_phases.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/error_of.h"
#include "../common/model_builder.h"
#include "../common/node_listing.h"
#include "../common/quant_record.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/hybrid_cfg.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A record the model brought: scale and zero point (min and max follow from them).
QuantRecord given(const std::string& name, Doubles scale, Ints zp = {0}) {
  // Only scale and zero point are passed, so a fresh record has no min or max key. The check of
  // "own" in the first test lists its six keys. The zero point defaults to one entry, so a caller
  // giving two scales passes two zero points as well.
  return quant_record(name, {.scale = std::move(scale), .zero_point = std::move(zp)});
}

// A record two disagreeing fake-quantisation nodes left: empty parameters, a range kept.
QuantRecord emptied(const std::string& name) {
  // Scale and zero point are present here as empty lists, which differs from having no such key:
  // scale_of gives {} for this record and {-1} for a placeholder, and split_concat accepts the one
  // on an int8 input but rejects the other.
  return quant_record(name, {.min = Doubles{-1.0}, .max = Doubles{1.0}, .scale = Doubles{}, .zero_point = Ints{}});
}

// The phases before the sharing step, as the import runs them.
void records(const IRGraph& ir, QuantTab& tab) {
  // This step gets only the table; the three after it also read the graph. Tests call this helper
  // before gather_tables, split_concat or remove_fake_quant, because those phases expect tensors
  // without hand-set parameters to have their placeholder records by then.
  qat_phases::qat_information(tab);
  qat_phases::weight_records(ir, tab);
  qat_phases::operand_records(ir, tab);
  qat_phases::spread_parameters(ir, tab);
}

// Reads one tensor's scale so that three states stay apart: a filled list for real parameters, an
// empty list for a record emptied by a conflict, and -1 for a record with no scale key. A real
// scale is positive, so -1 can't be mistaken for one. The tensor must have a record.
Doubles scale_of(const QuantTab& t, const std::string& n) {
  const Value* v = find_key(t.at(n), qkey::scale);
  return v ? get_reals(t.at(n), qkey::scale, n) : Doubles{-1.0};  // -1: a placeholder
}

// ---- weight and operand records ---------------------------------------------------------

TEST(QatWeightOperandRecords, ByUseAndElementType) {
  // Each constant stands for one rule. "half" has one element but rank 4, "scalar" has one element
  // and rank 0, "b" and "gb" sit in the bias slot of Conv and Gemm, and "gb" also has a single
  // element, which shows that the bias rule wins over the one-element rule.
  auto ir = ModelBuilder()
                .input("x", std::vector<int64_t>{1, 3, 4, 4})
                .input("u", {2}, DType::uint8)
                .input("i", {2}, DType::int64)
                .init("half", Array::from_vector(std::vector<float>{0.5f}, {1, 1, 1, 1}), false)
                .init("w", random_array({4, 3, 3, 3}, 1), false)
                .init("b", floats({0.1f, 0.2f, 0.3f, 0.4f}), false)
                .init("gw", random_array({2, 4}, 2), false)
                .init("gb", floats({0.5f}), false)
                .init("scalar", Array::scalar(2.0f), false)
                .init("empty", Array(DType::float32, {0}), false)
                .init("i32", Array::from_vector(std::vector<int32_t>{1, 2}), false)
                .init("own", floats({1.0f, 2.0f}), false)
                .node("Mul", {"x", "half"}, {"m"}, "mul")
                .node("Conv", {"m", "w", "b"}, {"c"}, "conv")
                .node("Flatten", {"u"}, {"uf"}, "flat")
                .node("Gemm", {"gw", "gw", "gb"}, {"g"}, "gemm", {attr("transB", int64_t{1})})
                .node("Add", {"x", "scalar"}, {"s"}, "add_scalar")
                .node("Concat", {"empty", "own"}, {"e"}, "concat", {attr("axis", int64_t{0})})
                .node("Add", {"i32", "i32"}, {"k"}, "add_int")
                .node("Add", {"i", "i"}, {"j"}, "add_i64")
                .output("c")
                .output("g")
                .output("s")
                .output("e")
                .output("uf", std::nullopt, DType::uint8)
                .output("k", std::nullopt, DType::int32)
                .output("j", std::nullopt, DType::int64)
                .ir();
  QuantTab tab;
  // Entered before the phases run, so the later check can show that neither of them touches a
  // record that is already there, although "own" is a float32 constant that would otherwise
  // qualify for one.
  tab.insert_or_assign("own", given("own", {0.1}));
  // These two phases are called directly, not through records(), so the key lists below show what
  // they write by themselves, before other steps add to the records.
  qat_phases::weight_records(*ir, tab);
  qat_phases::operand_records(*ir, tab);
  // Returns the keys in the order the record stores them. ElementsAre compares by position, so
  // these checks fix the order of the keys as well as their presence.
  const auto keys = [&](const std::string& n) {
    std::vector<std::string> out;
    for (const auto& [k, v] : tab.at(n)) out.push_back(k);
    return out;
  };
  // A one-element constant: int8 with its value as the range and no parameters.
  EXPECT_THAT(keys("half"), ElementsAre("name", "dtype", "node", "scale", "zero_point", "min", "max"));
  EXPECT_EQ(get_text(tab.at("half"), qkey::dtype), "int8");
  EXPECT_EQ(get_reals(tab.at("half"), qkey::min), Doubles{0.5});
  EXPECT_EQ(get_reals(tab.at("half"), qkey::max), Doubles{0.5});
  EXPECT_TRUE(is_empty_list(tab.at("half"), qkey::scale));
  // The note holds the name of the reading node's output, not of the node: the Mul is called "mul"
  // but writes "m". The same holds for "w", whose note is "c" while the Conv is called "conv".
  EXPECT_EQ(get_text(tab.at("half"), "node"), "m");
  // A weight: float16 with the reading node's note and nothing else.
  EXPECT_THAT(keys("w"), ElementsAre("name", "dtype", "node"));
  EXPECT_EQ(get_text(tab.at("w"), qkey::dtype), "float16");
  EXPECT_EQ(get_text(tab.at("w"), "node"), "c");
  // Biases, rank-0, empty and integer constants get none; a record of the model stays as it is.
  for (const char* n : {"b", "gb", "scalar", "empty", "i32"}) EXPECT_FALSE(tab.contains(n)) << n;
  // No min, max or node key has been added, and the scale key is still the one set by hand.
  EXPECT_THAT(keys("own"), ElementsAre("name", "dtype", "qmethod", "qtype", "scale", "zero_point"));
  // Operands: float32 -> float16, uint8 -> int8, others none.
  EXPECT_THAT(keys("m"), ElementsAre("name", "dtype"));
  EXPECT_EQ(get_text(tab.at("m"), qkey::dtype), "float16");
  // "u" is a graph input and "uf" a node output; both are uint8 and both are recorded as int8, so
  // the rule depends on the element type and not on where the tensor comes from.
  EXPECT_EQ(get_text(tab.at("u"), qkey::dtype), "int8");
  EXPECT_EQ(get_text(tab.at("uf"), qkey::dtype), "int8");
  for (const char* n : {"i", "j", "k"}) EXPECT_FALSE(tab.contains(n)) << n;
}

// ---- Gather over constant tables ---------------------------------------------------------

TEST(QatGatherTables, DequantisedAlongTheFirstAxisWithTheRegionsParameters) {
  // The scale and zero point belong to the Gather's output, not to the table. The wanted values
  // are the table's after (q - zero point) * scale, one parameter pair per row where there are
  // several.
  struct Case {
    const char* what;
    Array table;
    Doubles scale;
    Ints zp;
    std::vector<float> want;
    Shape want_shape;
  };
  // Per row: row 0 gives -128 * 0.5 = -64, and row 1 gives (127 - 10) * 0.25 = 29.25 and (10 - 10)
  // * 0.25 = 0. A single row with two pairs is broadcast: {1, 2, 3} yields {1, 2, 3} with scale 1
  // and {0, 2, 4} with scale 2 and zero point 1, so the shape becomes {2, 3}. Fractions are cut
  // towards zero: -2.7 becomes -2, where a floor or rounding would give -3. The uint8 value 200
  // isn't wrapped to -56.
  const std::vector<Case> cases = {
      {"per tensor",
       Array::from_vector(std::vector<int8_t>{-128, 0, 127, 10}, {2, 2}),
       {0.5},
       {0},
       {-64.0f, 0.0f, 63.5f, 5.0f},
       {2, 2}},
      {"per row",
       Array::from_vector(std::vector<int8_t>{-128, 0, 127, 10}, {2, 2}),
       {0.5, 0.25},
       {0, 10},
       {-64.0f, 0.0f, 29.25f, 0.0f},
       {2, 2}},
      {"one row grows",
       Array::from_vector(std::vector<int8_t>{1, 2, 3}, {1, 3}),
       {1.0, 2.0},
       {0, 1},
       {1.0f, 2.0f, 3.0f, 0.0f, 2.0f, 4.0f},
       {2, 3}},
      {"float16 loses fractions",
       Array::from_vector(std::vector<double>{2.7, -2.7}).astype(DType::float16),
       {1.0},
       {0},
       {2.0f, -2.0f},
       {2}},
      {"float64 loses fractions", Array::from_vector(std::vector<double>{2.7, -2.7}), {1.0}, {0}, {2.0f, -2.0f}, {2}},
      {"uint8 keeps its value", Array::from_vector(std::vector<uint8_t>{200, 3}), {1.0}, {0}, {200.0f, 3.0f}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The Gather has no axis attribute, so the ONNX default of 0 applies, the same axis along
    // which the parameters are laid out.
    auto ir = ModelBuilder()
                  .input("idx", {1}, DType::int64)
                  .init("t", c.table, false)
                  .node("Gather", {"t", "idx"}, {"g"}, "gather")
                  .output("g", std::nullopt, c.table.dtype())
                  .ir();
    QuantTab tab;
    // Only the output gets a record. The table must start without one, since a table with its own
    // record is passed over.
    tab.insert_or_assign("g", given("g", c.scale, c.zp));
    records(*ir, tab);
    qat_phases::gather_tables(*ir, tab);
    // Fetched after the phase, because the constant's type, values and even its shape may have
    // changed. The result is float32 whatever the table's type was.
    const Array t = *ir->get_const("t");
    EXPECT_EQ(t.dtype(), DType::float32);
    EXPECT_EQ(t.shape(), c.want_shape);
    EXPECT_EQ(t.to_vector<float>(), c.want);
    // A copy of the region's record under the table's name.
    ASSERT_TRUE(tab.contains("t"));
    EXPECT_EQ(get_text(tab.at("t"), qkey::name), "t");
    EXPECT_EQ(get_reals(tab.at("t"), qkey::scale), c.scale);
    EXPECT_EQ(get_ints(tab.at("t"), qkey::zero_point), c.zp);
    // given() sets no min, so this compares a value that was worked out for "g" and then carried
    // over with the rest of its record.
    EXPECT_EQ(get_reals(tab.at("t"), qkey::min), get_reals(tab.at("g"), qkey::min));
  }
}

TEST(QatGatherTables, RegionsThatDisagreeStopTheImport) {
  // "g" is the Gather's output and "r" the Relu's behind it. Both belong to the region whose
  // parameters the table would take, so both records have to agree.
  struct Case {
    const char* what;
    QuantRecord g, r;
    std::string message;
  };
  // Lengths are compared as well as values: {0.5} against {0.5, 0.5} is a disagreement even though
  // broadcasting would give the same numbers. An emptied record against a filled one also
  // disagrees, while two emptied ones agree and fail later for want of parameters, with a
  // different message.
  const std::vector<Case> cases = {
      {"scales", given("g", {0.5}), given("r", {0.25}), "The q-par is different between g and r!"},
      {"zero points", given("g", {0.5}), given("r", {0.5}, {1}), "The q-par is different between g and r!"},
      {"lengths", given("g", {0.5}), given("r", {0.5, 0.5}, {0, 0}), "The q-par is different between g and r!"},
      {"emptied against set", emptied("g"), given("r", {0.5}), "The q-par is different between g and r!"},
      // Nothing to dequantise with: the error names the table.
      {"all emptied", emptied("g"), emptied("r"), "The table 't' of Gather 'gather' has no quantisation parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = ModelBuilder()
                  .input("idx", {1}, DType::int64)
                  .init("t", Array::from_vector(std::vector<int8_t>{1, 2}), false)
                  .node("Gather", {"t", "idx"}, {"g"}, "gather")
                  .node("Relu", {"g"}, {"r"}, "relu")
                  .output("r", std::nullopt, DType::int8)
                  .ir();
    QuantTab tab;
    tab.insert_or_assign("g", c.g);
    tab.insert_or_assign("r", c.r);
    records(*ir, tab);
    EXPECT_THAT(error_of([&] { qat_phases::gather_tables(*ir, tab); }), HasSubstr(c.message));
    // After the error the constant still has its old type and no record was entered for it, so the
    // checks have to come before the first write to either.
    EXPECT_EQ(ir->get_const("t")->dtype(), DType::int8);
    EXPECT_FALSE(tab.contains("t"));
  }
}

TEST(QatGatherTables, TablesLeftAloneAndTablesReadTwice) {
  // A produced data input, a table with a record of its own, a region without records.
  auto ir = ModelBuilder()
                .input("x", {2}, DType::int8)
                .input("idx", {1}, DType::int64)
                .init("own", Array::from_vector(std::vector<int8_t>{4, 6}), false)
                .init("i32", Array::from_vector(std::vector<int32_t>{4, 6}), false)
                .node("Neg", {"x"}, {"d"}, "neg")
                .node("Gather", {"d", "idx"}, {"g0"}, "g0")
                .node("Gather", {"own", "idx"}, {"g1"}, "g1")
                .node("Gather", {"i32", "idx"}, {"g2"}, "g2")
                .output("g0", std::nullopt, DType::int8)
                .output("g1", std::nullopt, DType::int8)
                .output("g2", std::nullopt, DType::int32)
                .ir();
  QuantTab tab;
  // "g2" is left out on purpose. Its int32 tensors get no placeholder either, so the region of the
  // third Gather has no record to take parameters from.
  for (const char* n : {"x", "d", "g0", "g1"}) tab.insert_or_assign(n, given(n, {0.5}));
  tab.insert_or_assign("own", given("own", {1.0}));
  records(*ir, tab);
  qat_phases::gather_tables(*ir, tab);
  EXPECT_EQ(ir->get_const("own")->dtype(), DType::int8);
  // The region of "own" has scale 0.5. Still finding 1.0 here shows that the table's record wasn't
  // overwritten with the region's.
  EXPECT_EQ(scale_of(tab, "own"), Doubles{1.0});
  EXPECT_EQ(ir->get_const("i32")->dtype(), DType::int32);
  EXPECT_FALSE(tab.contains("i32"));

  // Two Gather nodes of one table: converted once, with the first one's parameters.
  auto ir2 = ModelBuilder()
                 .input("idx", {1}, DType::int64)
                 .init("t", Array::from_vector(std::vector<int8_t>{4, 6}), false)
                 .node("Gather", {"t", "idx"}, {"g1"}, "ga")
                 .node("Gather", {"t", "idx"}, {"g2"}, "gb")
                 .output("g1", std::nullopt, DType::int8)
                 .output("g2", std::nullopt, DType::int8)
                 .ir();
  QuantTab tab2;
  tab2.insert_or_assign("g1", given("g1", {0.5}));
  tab2.insert_or_assign("g2", given("g2", {0.25}));
  records(*ir2, tab2);
  qat_phases::gather_tables(*ir2, tab2);
  // With the first Gather's scale of 0.5 the values 4 and 6 become 2 and 3; the second one's 0.25
  // would have given 1 and 1.5. The differing scales of two Gather nodes don't raise the error
  // that a disagreement inside one region does.
  EXPECT_EQ(ir2->get_const("t")->to_vector<float>(), (std::vector<float>{2.0f, 3.0f}));
  EXPECT_EQ(scale_of(tab2, "t"), Doubles{0.5});
}

// ---- Split and Concat --------------------------------------------------------------------

// x -> Relu -> i -> Split -> o1, o2; o1 -> Reshape -> r1.
std::unique_ptr<IRGraph> split_graph() {
  // "x" lies above the Split behind a Relu and "r1" below it behind a Reshape, so they show
  // whether a walk went beyond the Split's own tensors. The shape constant is int64 and gets no
  // record, which is why the checks leave it out.
  return ModelBuilder()
      .input("x", {4})
      .init("shp", Array::from_vector(std::vector<int64_t>{2, 1}), false)
      .node("Relu", {"x"}, {"i"}, "relu")
      .node("Split", {"i"}, {"o1", "o2"}, "split", {attr("axis", int64_t{0})})
      .node("Reshape", {"o1", "shp"}, {"r1"}, "reshape")
      .output("r1", {2, 1})
      .output("o2", {2})
      .ir();
}

TEST(QatSplitConcat, SplitHandsTheCompleteSidesParametersOn) {
  struct Case {
    const char* what;
    std::vector<QuantRecord> given;
    // Scales afterwards of x, i, o1, o2, r1 (-1: still a placeholder).
    std::vector<Doubles> want;
  };
  // In the first case "x" keeps -1 although "i" is set: parameters move down from the Split, not
  // back up over the Relu. In the second, "o1" takes 0.1 but "r1" behind it stays a placeholder,
  // because "o2" had its own 0.2. When both outputs hold 0.3, "i" and then "x" take it, and "r1"
  // gets nothing because that walk only goes up. One filled output is not enough to move anything.
  const std::vector<Case> cases = {
      {"input complete: down to the outputs and beyond", {given("i", {0.1})}, {{-1}, {0.1}, {0.1}, {0.1}, {0.1}}},
      {"one output has its own: it keeps them, the walk stops",
       {given("i", {0.1}), given("o2", {0.2})},
       {{-1}, {0.1}, {0.1}, {0.2}, {-1}}},
      {"outputs agree: up to the input and beyond",
       {given("o1", {0.3}), given("o2", {0.3})},
       {{0.3}, {0.3}, {0.3}, {0.3}, {-1}}},
      {"outputs differ: nothing moves", {given("o1", {0.3}), given("o2", {0.2})}, {{-1}, {-1}, {0.3}, {0.2}, {-1}}},
      {"an output placeholder: nothing moves", {given("o1", {0.3})}, {{-1}, {-1}, {0.3}, {-1}, {-1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = split_graph();
    QuantTab tab;
    // Keyed by the record's own name, so the key in the table and the name inside the record can't
    // drift apart.
    for (const QuantRecord& r : c.given) tab.insert_or_assign(get_text(r, qkey::name), r);
    // Gives the tensors that were not set by hand their placeholders; scale_of looks each one up
    // and needs a record to be there.
    records(*ir, tab);
    qat_phases::split_concat(*ir, tab);
    std::vector<Doubles> got;
    // The order of the names must match the columns of the wanted scales.
    for (const char* n : {"x", "i", "o1", "o2", "r1"}) got.push_back(scale_of(tab, n));
    EXPECT_EQ(got, c.want);
  }
}

// x -> Relu -> a; y -> Neg -> b; Concat(b, a[, c]) -> m; m -> Relu -> z. The upward walk
// goes on through the producer of the last non-constant input.
std::unique_ptr<IRGraph> concat_graph(bool const_input) {
  // The constant "c" is added in both variants and is simply unread when const_input is false. "b"
  // comes before "a" in the Concat, so "a" is the last non-constant input and the upward walk
  // continues through its Relu to "x".
  ModelBuilder b;
  b.input("x", {2}).input("y", {2}).init("c", floats({1.0f, 2.0f}), false);
  b.node("Relu", {"x"}, {"a"}, "relu_a").node("Neg", {"y"}, {"b"}, "neg_b");
  if (const_input)
    b.node("Concat", {"b", "a", "c"}, {"m"}, "concat", {attr("axis", int64_t{0})});
  else
    b.node("Concat", {"b", "a"}, {"m"}, "concat", {attr("axis", int64_t{0})});
  return b.node("Relu", {"m"}, {"z"}, "relu_z").output("z").ir();
}

TEST(QatSplitConcat, ConcatIsTheMirrorImage) {
  struct Case {
    const char* what;
    bool const_input;
    std::vector<QuantRecord> given;
    // Scales afterwards of x, a, b, m, z.
    std::vector<Doubles> want;
  };
  // With "m" set, both inputs take 0.1 and the walk reaches "x", while "z" below stays a
  // placeholder. With the inputs agreeing on 0.2, "m" and "z" take it and "x" doesn't. In the
  // third case "c" has a float16 record without a scale, so the inputs are not complete and
  // nothing moves down.
  const std::vector<Case> cases = {
      {"output complete: up to the inputs and beyond", false, {given("m", {0.1})}, {{0.1}, {0.1}, {0.1}, {0.1}, {-1}}},
      {"inputs agree: down to the output and beyond",
       false,
       {given("a", {0.2}), given("b", {0.2})},
       {{-1}, {0.2}, {0.2}, {0.2}, {0.2}}},
      {"a float16 constant input counts as a placeholder",
       true,
       {given("a", {0.2}), given("b", {0.2})},
       {{-1}, {0.2}, {0.2}, {-1}, {-1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = concat_graph(c.const_input);
    QuantTab tab;
    for (const QuantRecord& r : c.given) tab.insert_or_assign(get_text(r, qkey::name), r);
    records(*ir, tab);
    qat_phases::split_concat(*ir, tab);
    std::vector<Doubles> got;
    // "y" is not checked, since it lies behind the Neg of "b", off the path that the upward walk
    // takes.
    for (const char* n : {"x", "a", "b", "m", "z"}) got.push_back(scale_of(tab, n));
    EXPECT_EQ(got, c.want);
  }
}

// Nodes are visited once, in graph order. When "c1" has its turn, "m" has no parameters yet; "c2"
// then passes those of "o" up to "m" and "d", and "c1" isn't visited again, so "a" and "b" stay
// placeholders. A second pass, or another order, would change this result.
TEST(QatSplitConcat, AnEarlierConcatGetsOnlyItsOutputFromALaterOne) {
  auto ir = ModelBuilder()
                .input("a", {1})
                .input("b", {1})
                .input("d", {2})
                .node("Concat", {"a", "b"}, {"m"}, "c1", {attr("axis", int64_t{0})})
                .node("Concat", {"m", "d"}, {"o"}, "c2", {attr("axis", int64_t{0})})
                .output("o", {4})
                .ir();
  QuantTab tab;
  tab.insert_or_assign("o", given("o", {0.1}));
  records(*ir, tab);
  qat_phases::split_concat(*ir, tab);
  EXPECT_EQ(scale_of(tab, "m"), Doubles{0.1});
  EXPECT_EQ(scale_of(tab, "d"), Doubles{0.1});
  EXPECT_EQ(scale_of(tab, "a"), Doubles{-1});
  EXPECT_EQ(scale_of(tab, "b"), Doubles{-1});
}

TEST(QatSplitConcat, TheCheckOfInt8InputsAndShapeArithmeticPassedOver) {
  // An int8 graph input that no fake-quantisation node reaches, read by a Cast.
  auto ir = ModelBuilder()
                .input("x", {2}, DType::int8)
                .node("Cast", {"x"}, {"y"}, "cast", {attr("to", int64_t{onnx::TensorProto::FLOAT})})
                .output("y", {2})
                .ir();
  // The table starts empty and a Cast gives no parameters, so "x" ends up without a scale. For an
  // int8 input that is an error, because its real values can't be known.
  QuantTab tab;
  records(*ir, tab);
  EXPECT_EQ(error_of([&] { qat_phases::split_concat(*ir, tab); }),
            "Missing quantization parameters for x, leading to ambiguity");
  // One whose parameters a conflict emptied passes.
  QuantTab tab2;
  // Here the scale key exists but holds an empty list. The conflict is already on record, so the
  // check lets it through.
  tab2.insert_or_assign("x", emptied("x"));
  records(*ir, tab2);
  EXPECT_NO_THROW(qat_phases::split_concat(*ir, tab2));

  // int64 shape arithmetic through Concat and Split: no records, passed over.
  auto ir3 = ModelBuilder()
                 .input("x", {2, 3})
                 .init("one", Array::from_vector(std::vector<int64_t>{1}), false)
                 .node("Shape", {"x"}, {"s"}, "shape")
                 .node("Concat", {"s", "one"}, {"s3"}, "concat", {attr("axis", int64_t{0})})
                 .node("Split", {"s3"}, {"p", "q"}, "split", {attr("axis", int64_t{0})})
                 .node("Reshape", {"x", "s3"}, {"y"}, "reshape")
                 .output("y")
                 .output("p", std::nullopt, DType::int64)
                 .output("q", std::nullopt, DType::int64)
                 .ir();
  QuantTab tab3;
  tab3.insert_or_assign("x", given("x", {0.1}));
  records(*ir3, tab3);
  EXPECT_NO_THROW(qat_phases::split_concat(*ir3, tab3));
  // Passing over means that the phase doesn't create a record either. int64 tensors get no
  // placeholder from the earlier phases, so the Split and Concat handling must cope with tensors
  // that are not in the table.
  EXPECT_FALSE(tab3.contains("s3"));
}

// ---- conversion nodes ------------------------------------------------------------------

// Kept QuantizeLinear / DequantizeLinear nodes become conversions, each at its own position
// even when two share a name; both sides of each get the int8 side's range.
TEST(QatConversionNodes, EveryKeptNodeIsReplacedInPlace) {
  // Two nodes are both called "q", so a replacement that looked its target up by name could hit
  // the first one twice and leave the second in place.
  auto ir = ModelBuilder(13)
                .input("x1", {2})
                .input("x2", {2})
                .init("s", Array::scalar(0.5f), false)
                .init("z", Array::scalar(uint8_t{130}), false)
                .node("QuantizeLinear", {"x1", "s", "z"}, {"y1"}, "q")
                .node("QuantizeLinear", {"x2", "s", "z"}, {"y2"}, "q")
                .node("DequantizeLinear", {"y2", "s", "z"}, {"d"}, "dq")
                .output("y1", {2}, DType::uint8)
                .output("d", {2})
                .ir();
  // Left empty, so the ranges and zero points checked below can only come from the nodes' own
  // scale and zero point constants.
  QuantTab tab;
  records(*ir, tab);
  // Runs first, as removal must come before the remaining nodes are turned into conversions. The
  // three nodes here all survive it, as the listing shows.
  qat_phases::remove_fake_quant(*ir, tab);
  qat_phases::conversion_nodes(*ir, tab);
  EXPECT_THAT(listing(*ir), ElementsAre("uxDtypeCast(x1 -> y1 float16>int8)", "uxDtypeCast(x2 -> y2 float16>int8)",
                                        "uxDtypeCast(y2 -> d int8>float16)"));
  for (const char* t : {"x1", "x2", "d"}) {
    EXPECT_EQ(get_text(tab.at(t), qkey::dtype), "float16") << t;
    // The uint8 zero point 130 becomes 130 - 128 = 2 for int8, so the range runs from (-128 - 2) *
    // 0.5 = -65 to (127 - 2) * 0.5 = 62.5. The float16 tensors carry the same range as their int8
    // partners.
    EXPECT_EQ(get_reals(tab.at(t), qkey::min), Doubles{-65.0}) << t;
    EXPECT_EQ(get_reals(tab.at(t), qkey::max), Doubles{62.5}) << t;
  }
  EXPECT_EQ(get_ints(tab.at("y1"), qkey::zero_point), Ints{2});
}

// ---- conversion pairs around pooling and activations -----------------------------------

QuantRecord ranged(const std::string& name) {
  // The filled min matters most: an operation whose input record has none is not matched, which
  // the last block of the test below relies on. The scale 1/127 maps the range's end of 1.0 to
  // 127.
  return quant_record(name, {.min = Doubles{-1.0}, .max = Doubles{1.0}, .scale = Doubles{1.0 / 127}});
}

// True builds the dequantising direction, int8 to float16, and false the quantising one. The
// node's name is made from its output, which keeps names unique as each tensor has one writer.
onnx::NodeProto cvt(const std::string& in, const std::string& out, bool to_float) {
  return dtype_cast_node(in, out, "cvt_" + out, to_float ? "int8" : "float16", to_float ? "float16" : "int8");
}

TEST(QatConversionPairs, RemovedAroundPoolingAndActivations) {
  // The body adds the nodes between "a" and "b", which the loop declares as the graph's input and
  // output, so each body must read "a" and write "b".
  struct Case {
    const char* what;
    std::function<void(ModelBuilder&)> body;
    std::vector<std::string> want;
    std::vector<std::string> gone;  // records deleted
  };
  const std::vector<Case> cases = {
      {"pool between a dequantising and a quantising conversion",
       [](ModelBuilder& b) {
         b.node(cvt("a", "f1", true)).node("GlobalAveragePool", {"f1"}, {"f2"}, "gap").node(cvt("f2", "b", false));
       },
       {"GlobalAveragePool(a -> b)"},
       {"f1", "f2"}},
      {"an op of another type stays",
       [](ModelBuilder& b) {
         b.node(cvt("a", "f1", true)).node("Sigmoid", {"f1"}, {"f2"}, "sig").node(cvt("f2", "b", false));
       },
       {"uxDtypeCast(a -> f1 int8>float16)", "Sigmoid(f1 -> f2)", "uxDtypeCast(f2 -> b float16>int8)"},
       {}},
      {"an output read twice stays",
       [](ModelBuilder& b) {
         // "f2" has two readers. Folding the quantising conversion into the Relu would make it
         // write "b" and leave the Neg without the float tensor it reads, so the whole group
         // stays.
         b.node(cvt("a", "f1", true))
             .node("Relu", {"f1"}, {"f2"}, "relu")
             .node(cvt("f2", "b", false))
             .node("Neg", {"f2"}, {"n"}, "neg");
       },
       {"uxDtypeCast(a -> f1 int8>float16)", "Relu(f1 -> f2)", "uxDtypeCast(f2 -> b float16>int8)", "Neg(f2 -> n)"},
       {}},
      {"every reader of the removed conversion reads its input",
       [](ModelBuilder& b) {
         // Here the second reader hangs on "f1", before the Relu. That doesn't prevent the
         // removal: the Neg is pointed at "a" along with the Relu.
         b.node(cvt("a", "f1", true))
             .node("Relu", {"f1"}, {"f2"}, "relu")
             .node(cvt("f2", "b", false))
             .node("Neg", {"f1"}, {"n"}, "neg");
       },
       {"Relu(a -> b)", "Neg(a -> n)"},
       {"f1", "f2"}},
      {"the other direction: quantising before, dequantising after",
       [](ModelBuilder& b) {
         // The surviving names are again those on the int8 side: the first Neg now writes "q1"
         // directly and the last one reads "q2", while the float tensors "f" and "f2" disappear
         // with their conversions.
         b.node("Neg", {"a"}, {"f"}, "neg0")
             .node(cvt("f", "q1", false))
             .node("Clip", {"q1"}, {"q2"}, "clip")
             .node(cvt("q2", "f2", true))
             .node("Neg", {"f2"}, {"b"}, "neg1");
       },
       {"Neg(a -> q1)", "Clip(q1 -> q2)", "Neg(q2 -> b)"},
       {"f", "f2"}},
      {"one conversion collected for two ops is removed once",
       [](ModelBuilder& b) {
         // Both Relus match and both name the conversion writing "f1" for removal. Deleting it a
         // second time could take out another node, so the listing must still show both Relus,
         // each reading "a".
         b.node(cvt("a", "f1", true))
             .node("Relu", {"f1"}, {"f2"}, "relu0")
             .node(cvt("f2", "b", false))
             .node("Relu", {"f1"}, {"f3"}, "relu1")
             .node(cvt("f3", "c", false));
       },
       {"Relu(a -> b)", "Relu(a -> c)"},
       {"f1", "f2", "f3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelBuilder b;
    b.input("a", {2});
    c.body(b);
    b.output("b", {2});
    auto ir = b.ir();
    QuantTab tab;
    // Each tensor the nodes touch gets a filled record, so a case that isn't matched fails on the
    // graph's structure and not for want of a range. A name met twice just gets the same record
    // again.
    for (const onnx::NodeProto& n : ir->node())
      for (const auto* names : {&n.input(), &n.output()})
        for (const std::string& t : *names) tab.insert_or_assign(t, ranged(t));
    qat_phases::conversions_around_ops(*ir, tab);
    EXPECT_EQ(listing(*ir), c.want);
    for (const std::string& t : c.gone) EXPECT_FALSE(tab.contains(t)) << t;
    // The int8 ends keep their records, since the operation now reads "a" and writes "b" directly.
    EXPECT_TRUE(tab.contains("a"));
    EXPECT_TRUE(tab.contains("b"));
  }
  // An input record whose min is an empty list or none: not matched.
  for (const Value& mn : {Value(List{}), Value()}) {
    auto ir = ModelBuilder()
                  .input("a", {2})
                  .node(cvt("a", "f1", true))
                  .node("Relu", {"f1"}, {"f2"}, "relu")
                  .node(cvt("f2", "b", false))
                  .output("b", {2})
                  .ir();
    QuantTab tab;
    for (const char* t : {"a", "f1", "f2", "b"}) tab.insert_or_assign(t, ranged(t));
    // Only the record of the Relu's input is changed, once to an empty list and once to an empty
    // value; the other three keep their ranges, so this one entry decides the outcome.
    set_value(tab.at("f1"), qkey::min, mn);
    qat_phases::conversions_around_ops(*ir, tab);
    // Both conversions and the Relu are still there. With a filled min the same graph would shrink
    // to the single node Relu(a -> b).
    EXPECT_EQ(ir->node().size(), 3);
  }
}

}  // namespace
}  // namespace vexa

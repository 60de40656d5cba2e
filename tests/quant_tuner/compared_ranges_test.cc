// Tensors that comparisons read: a mask sum of whole numbers compared with a constant takes
// unit steps around what it is compared with, in the forms the exporters write (Equal, a
// Cast to bool, two comparisons of one tensor); what must keep its range; the warning.
#include "../common/log_recorder.h"
#include "tuner_kit.h"
#include "vexa/qmath/qmath.h"

namespace vexa {
namespace {

using namespace test;

// Selects what reads the tensor sum. In each form the node named cmp reads it and writes eq, which
// the closing Where takes as its condition. The last two values add a second reader: two_readers
// another comparison, also_added a node that does arithmetic on the sum.
enum class Compare { equal0, equal1, cast_bool, less_half, greater1000, two_readers, also_added };
// Decides whether the graph shows that the sum is whole. With mask_input the addend is cast from
// int64, so it can only hold whole numbers; with float_input the same tensor name is a float graph
// input, which may hold fractions.
enum class Addend { mask_input, float_input };

// Where(Equal(Add(c, Cast(m)), k), -10000, c): the library's causal mask of 2024, a triangle c
// of 0 and -10000 plus the 0/1 mask m, compared (or cast to bool). `low`: c's fill.
std::unique_ptr<IRGraph> compared_graph(Compare cmp, Addend addend = Addend::mask_input, float low = -10000) {
  ModelBuilder b;
  // Both branches end in a tensor called mf, so the rest of the graph and the range tables are the
  // same for either addend. Only mask_input has the node called cast.
  if (addend == Addend::mask_input)
    b.input("m", {1, 4}, kI64).node("Cast", {"m"}, {"mf"}, "cast", {attr("to", int64_t{onnx::TensorProto::FLOAT})});
  else
    b.input("mf", {1, 4});
  // The fill of c is low while the Where's own fill stays -10000. With a whole low and a 0/1 mask,
  // the sum can only be 0, 1, low or low + 1, and those are the values a comparison has to keep
  // apart.
  b.init("c", floats({0, low, 0, low}, {1, 4}), false)
      .init("fill", floats({-10000.0f}), false)
      .init("zero", floats({0.0f}), false)
      .init("one", floats({1.0f}), false)
      .init("half", floats({0.5f}), false)
      .init("big", floats({1000.0f}), false)
      .node("Add", {"c", "mf"}, {"sum"}, "add");
  switch (cmp) {
    case Compare::equal0: b.node("Equal", {"sum", "zero"}, {"eq"}, "cmp"); break;
    // The constant comes first here, unlike in the other comparisons, so the rule has to find the
    // compared tensor on either side of the node.
    case Compare::equal1: b.node("Equal", {"one", "sum"}, {"eq"}, "cmp"); break;
    case Compare::cast_bool:
      b.node("Cast", {"sum"}, {"eq"}, "cmp", {attr("to", int64_t{onnx::TensorProto::BOOL})});
      break;
    case Compare::less_half: b.node("Less", {"sum", "half"}, {"eq"}, "cmp"); break;
    case Compare::greater1000: b.node("Greater", {"sum", "big"}, {"eq"}, "cmp"); break;
    // The case on this graph starts the rule from cmp2, whose constant is 1, yet expects the range
    // centred on 0 that cmp asks for. Unit steps from -127 to 128 hold 0 and 1 alike, so one range
    // serves both readers.
    case Compare::two_readers:
      b.node("Equal", {"sum", "zero"}, {"eq"}, "cmp")
          .node("Less", {"sum", "one"}, {"lt"}, "cmp2")
          .output("lt", {1, 4}, kBool);
      break;
    // This Add uses the sum's magnitude. Cutting the range to a few units around 0 would turn
    // -10000 into about -127 for it, which a comparison with 0 tolerates and a sum does not.
    case Compare::also_added:
      b.node("Equal", {"sum", "zero"}, {"eq"}, "cmp")
          .node("Add", {"sum", "sum"}, {"twice"}, "add2")
          .output("twice", {1, 4});
      break;
  }
  return b.node("Where", {"eq", "fill", "c"}, {"mask"}, "where").output("mask", {1, 4}).ir();
}

// An int8 range has 255 steps, so a range 255 wide has steps of exactly one. Centred on a compared
// constant k it runs from k - 127 to k + 128: [-127, 128] for 0 and [-126, 129] for 1. A sum of
// -10000 then saturates at the low end, which still differs from k, so the comparison answers as
// in float.
TEST(ComparedRanges, WholeNumbersTakeUnitSteps) {
  // The sum of c in {0, -10000} and m in {0, 1}: int8 steps of 39 over [-10000, 1] hold 1 as 0.
  const Ranges sum = {{"mf", {{0}, {1}}}, {"sum", {{-10000}, {1}}}};
  // Each row gives the records before the call, the node the rule starts from, whether it reports
  // a change, and the records that change. In the int16 row the steps are 10001/65535, about 0.15,
  // so 0 and 1 already have different codes and nothing needs to move.
  run_range_cases(
      {
          {"compared with 0: unit steps centred on it",
           [] { return compared_graph(Compare::equal0); },
           sum,
           "cmp",
           true,
           {{"sum", {{-127}, {128}}}}},
          {"a Cast to bool compares with 0 alike",
           [] { return compared_graph(Compare::cast_bool); },
           sum,
           "cmp",
           true,
           {{"sum", {{-127}, {128}}}}},
          {"compared with 1: centred on 1; a constant its record holds as itself keeps it",
           [] { return compared_graph(Compare::equal1); },
           {{"sum", {{-10000}, {1}}}, {"one", {{0}, {1}}}},
           "cmp",
           true,
           {{"sum", {{-126}, {129}}}}},
          // Steps of 10/255 hold 1 as 1.0196.
          {"a constant its record does not hold takes the same steps",
           [] { return compared_graph(Compare::equal1); },
           {{"sum", {{-10000}, {1}}}, {"one", {{-7}, {3}}}},
           "cmp",
           true,
           {{"sum", {{-126}, {129}}}, {"one", {{-126}, {129}}}}},
          // Steps of 101/255 hold 0 but not 1 (as 1.188): the range holds all the sum can hold.
          {"a span that fits: unit steps from its lowest value",
           [] { return compared_graph(Compare::equal1, Addend::mask_input, -100); },
           {{"sum", {{-100}, {1}}}},
           "cmp",
           true,
           {{"sum", {{-100}, {155}}}}},
          {"two comparisons of one tensor: one range for both",
           [] { return compared_graph(Compare::two_readers); },
           sum,
           "cmp2",
           true,
           {{"sum", {{-127}, {128}}}}},
          {"int16 steps below one that hold 0 keep their range",
           [] { return compared_graph(Compare::equal0); },
           {{"sum", {{-10000}, {1}, "int16"}}},
           "cmp",
           false,
           {}},
          {"a float record is left alone",
           [] { return compared_graph(Compare::equal0); },
           {{"sum", {{}, {}, "float16"}}},
           "cmp",
           false,
           {}},
          {"a sum that another node reads keeps its range",
           [] { return compared_graph(Compare::also_added); },
           sum,
           "cmp",
           false,
           {}},
          {"a float input: not known to hold whole numbers",
           [] { return compared_graph(Compare::equal0, Addend::float_input); },
           sum,
           "cmp",
           false,
           {}},
          {"compared with 0.5: no unit step holds it",
           [] { return compared_graph(Compare::less_half); },
           sum,
           "cmp",
           false,
           {}},
          {"compared with 1000: no int8 range of unit steps holds it and 0",
           [] { return compared_graph(Compare::greater1000); },
           sum,
           "cmp",
           false,
           {}},
      },
      _p_adjust_compared);
}

// [Floor ->] Mul(k) -> m -> Cast(`to`): a Cast to an integer truncates m.
std::unique_ptr<IRGraph> truncated_graph(float k, bool floor = true, int64_t to = onnx::TensorProto::INT32) {
  ModelBuilder b;
  b.input("x", {1, 4}).init("k", floats({k}), false);
  // Without the Floor, Mul reads the float input directly and nothing in the graph shows that m is
  // whole, even for a whole k.
  if (floor) b.node("Floor", {"x"}, {"f"}, "floor");
  b.node("Mul", {floor ? "f" : "x", "k"}, {"m"}, "mul").node("Cast", {"m"}, {"c"}, "cast", {attr("to", to)});
  // The declared output type has to follow the Cast's target, since c is the graph output.
  return b.output("c", {1, 4}, static_cast<onnx::TensorProto::DataType>(to)).ir();
}

// Int8 steps of 87/255 hold the whole numbers of Floor(x) * 3 only nearly: truncated, 2 as
// 1.98 would become 1. Unit steps over what m holds give each as itself.
TEST(ComparedRanges, TruncatedWholeNumbersTakeUnitSteps) {
  // The steps are 87/255, about 0.341. The value 42 is 123.1 of them, is stored as 123 steps or
  // 41.96, and a Cast to an integer would cut that to 41. The expected range [-46, 209] is 255
  // wide and covers the whole record, so nothing saturates.
  const Ranges m = {{"m", {{-45}, {42}}}};
  run_range_cases(
      {
          {"Floor(x) * 3 cast to int32: unit steps over its range",
           [] { return truncated_graph(3); },
           m,
           "cast",
           true,
           {{"m", {{-46}, {209}}}}},
          {"cast to uint8 alike",
           [] { return truncated_graph(3, true, onnx::TensorProto::UINT8); },
           m,
           "cast",
           true,
           {{"m", {{-46}, {209}}}}},
          {"x * 3: not known to hold whole numbers", [] { return truncated_graph(3, false); }, m, "cast", false, {}},
          {"Floor(x) * 0.5: halves", [] { return truncated_graph(0.5f); }, m, "cast", false, {}},
          {"over [-400, 400]: no int8 unit steps hold it",
           [] { return truncated_graph(3); },
           {{"m", {{-400}, {400}}}},
           "cast",
           false,
           {}},
          {"a Cast to float truncates nothing",
           [] { return truncated_graph(3, true, onnx::TensorProto::DOUBLE); },
           m,
           "cast",
           false,
           {}},
      },
      _p_adjust_compared);
}

// These records are symmetric about zero, so the unit-step range cannot be shifted towards a
// constant as the asymmetric one is. Its ends depend on both the dtype and the qtype: the two
// int16 rows expect different limits.
TEST(ComparedRanges, SymmetricAndFixedPointRecords) {
  for (const auto& [qtype, dtype, lo, hi] : std::vector<std::tuple<std::string, std::string, double, double>>{
           {"sym", "int8", -127, 127}, {"sym", "int16", -32767, 32767}, {"dfp", "int16", -8192, 8192}}) {
    SCOPED_TRACE(qtype + " " + dtype);
    // The fill is ten times lower than in the other tests so that int16 is too coarse as well:
    // 100000/32767 is about 3.05 per step. With 10000 the steps would be about 0.31 and the int16
    // records would have no reason to change.
    const auto ir = compared_graph(Compare::equal0, Addend::mask_input, -100000);
    QuantTab tab = tab_of({{"sum", {{-100000}, {100000}, dtype}}});
    // The qtype reaches the rule only through the record, so it has to be set before the call.
    set_text(tab.at("sum"), qkey::qtype, qtype);
    Forbid forbid;
    ASSERT_TRUE(_p_adjust_compared(*ir, node_of(*ir, "cmp"), tab, forbid));
    expect_table(tab, {{"sum", {{lo}, {hi}, dtype}}});
    // Recomputes the scale from the expected ends, to show that they give steps of exactly one
    // under this dtype and qtype and not merely a narrower range.
    const ScaleZp sz = _cal_scale_zp_min_max(lo, hi, dtype, qtype, false);
    EXPECT_EQ(sz.scale, 1.0);
  }
}

// Two rules meet in this graph: the sum feeds the comparison, and the select that the comparison
// controls feeds the softmax scores.
TEST(ComparedRanges, TheOptimiserSettlesWithTheMaskRule) {
  // The select's condition is made of the sum; the mask rule leaves its range to the
  // comparisons, and the sweeps end.
  const auto ir = ModelBuilder()
                      .input("x", {1, 4})
                      .input("m", {1, 4}, kI64)
                      .init("w", floats(std::vector<float>(16, 0.5f), {4, 4}), false)
                      .init("c", floats({0, -10000, 0, -10000}, {1, 4}), false)
                      .init("fill", floats({-10000.0f}), false)
                      .init("zero", floats({0.0f}), false)
                      .node("MatMul", {"x", "w"}, {"s"}, "mm")
                      .node("Cast", {"m"}, {"mf"}, "cast", {attr("to", int64_t{onnx::TensorProto::FLOAT})})
                      .node("Add", {"c", "mf"}, {"sum"}, "add")
                      .node("Equal", {"sum", "zero"}, {"eq"}, "cmp")
                      .node("Where", {"eq", "fill", "c"}, {"mk"}, "where")
                      .node("Add", {"s", "mk"}, {"a"}, "add_mask")
                      .node("Softmax", {"a"}, {"o"}, "SM")
                      .output("o", {1, 4})
                      .ir();
  QuantTab tab = tab_of({{"s", {{-5}, {8}}},
                         {"mf", {{0}, {1}}},
                         {"sum", {{-10000}, {1}}},
                         {"mk", {{-10000}, {0}}},
                         {"a", {{-10005}, {8}}},
                         {"o", {{0}, {1}}}});
  LogRecorder log(LogRecorder::kWarnings);
  QuantOptimizer(*ir).run(tab);
  EXPECT_EQ(range_of(tab, "sum").min, Doubles{-127});
  EXPECT_EQ(range_of(tab, "sum").max, Doubles{128});
  // The lowest score is -5 and the mask rule's bound lies 10 below it, so the masked scores start
  // at -15 instead of -10005.
  EXPECT_EQ(range_of(tab, "a").min, Doubles{-15});
  EXPECT_TRUE(log.lines().empty());
}

// The rule must leave this sum alone, so the coarse steps survive the run and have to be reported:
// 10001/255 is 39.2196, the step named in the message.
TEST(ComparedRanges, AComparisonTheRangeStillBreaksIsWarned) {
  // A float input: whole numbers are not known, and steps of 39 hold 1 on the code of 0.
  const auto ir = compared_graph(Compare::equal0, Addend::float_input);
  QuantTab tab = tab_of({{"mf", {{0}, {1}}}, {"sum", {{-10000}, {1}}}});
  LogRecorder log(LogRecorder::kWarnings);
  QuantOptimizer(*ir).run(tab);
  // A fatal check, because the next statement indexes the first line and would read past the end
  // of an empty log.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              testing::HasSubstr("The tensor 'sum' that the Equal 'cmp' compares with 0.0 is quantised to int8 over "
                                 "[-10000, 1] in steps of 39.2196: values that the float model tells apart share a "
                                 "code there, and the comparison answers otherwise than in the float model. Give "
                                 "'sum' float16 under custom_quantize_layers"));
  // Steps of one: nothing to tell.
  const auto whole = compared_graph(Compare::equal0);
  // The records equal those of the first run, so only the graph differs: the mask now comes from
  // an int64 input, the optimiser can move the sum to unit steps, and no warning is due.
  QuantTab fixed = tab_of({{"mf", {{0}, {1}}}, {"sum", {{-10000}, {1}}}});
  LogRecorder quiet(LogRecorder::kWarnings);
  QuantOptimizer(*whole).run(fixed);
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace vexa

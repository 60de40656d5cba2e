// Slice parameters: axes, clamped bounds and whole-dimension entries.
#include <limits>

#include "../common/correct_fixture.h"

namespace vexa {
namespace {

using namespace test;

// As an end bound this means "to the end of the axis" whatever its extent; the smallest integer
// plays the same part for a negative step.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct SliceIn {
  Shape data;
  Ints starts, ends;
  // An empty optional leaves that input off the node. Steps need axes beside them: inputs are
  // appended in order, so steps alone would land in the axes slot.
  std::optional<Ints> axes, steps;
};

// x -> Relu -> Slice at position 1 -> y.
std::unique_ptr<IRGraph> slice_graph(const SliceIn& s) {
  ModelBuilder b;
  b.input("x", {{s.data.begin(), s.data.end()}})
      .init("st", i64(s.starts))
      .init("en", i64(s.ends))
      .node("Relu", {"x"}, {"r"}, "relu");
  std::vector<std::string> ins = {"r", "st", "en"};
  if (s.axes) {
    b.init("ax", i64(*s.axes));
    ins.push_back("ax");
  }
  if (s.steps) {
    b.init("sp", i64(*s.steps));
    ins.push_back("sp");
  }
  // The output has no declared shape, and the Relu in front puts the Slice at position 1, the last
  // number in the suffixes below.
  return graph_of(b.node("Slice", ins, {"y"}, "sl").output("y"));
}

// The node's parameters after the pass: input names and their values.
struct SliceOut {
  Names inputs;
  Ints starts, ends, axes, steps;
};

void expect_slice(const IRGraph& ir, const SliceOut& want) {
  const auto& n = node_of(ir, "sl");
  EXPECT_EQ(inputs_of(n), want.inputs);
  EXPECT_EQ(const_ints(ir, n.input(1)), want.starts);
  EXPECT_EQ(const_ints(ir, n.input(2)), want.ends);
  // Values are read through the node's current input names, so they are checked whether a constant
  // was overwritten or renamed. Expected axes or steps are compared just when the node has that
  // input.
  if (n.input_size() > 3) {
    EXPECT_EQ(const_ints(ir, n.input(3)), want.axes);
  }
  if (n.input_size() > 4) {
    EXPECT_EQ(const_ints(ir, n.input(4)), want.steps);
  }
}

const std::string kLine = "Slice (sl): correct starts/ends/axes param";

TEST(CorrectSlice, Normalisation) {
  // In the positive-step case, extent 5 turns start -3 into 2, 7 into 5 and -9 into -6. Three
  // starts change, so "_1_1" is appended three times; one end changes, -1 to 4, so "_2_1" appears
  // once. When entries are dropped, the shortened lists go back under the old names.
  struct Case {
    const char* what;
    SliceIn in;
    bool changed;
    SliceOut out;
  } cases[] = {
      {"negative axis and an end beyond the extent; the only entry stays",
       {{1, 3, 6, 6}, {0}, {kMax}, Ints{-1}, std::nullopt},
       true,
       {{"r", "st", "en_2_1", "ax_0_1"}, {0}, {6}, {3}, {}}},
      {"the entry of axis 2 takes its whole dimension and goes",
       {{4, 6, 6}, {0, 3, 0}, {2, 6, 6}, Ints{0, 1, 2}, Ints{1, 1, 1}},
       true,
       {{"r", "st", "en", "ax", "sp"}, {0, 3}, {2, 6}, {0, 1}, {1, 1}}},
      {"all entries whole: the highest axis stays, a steps input is added",
       {{2, 3}, {0, 0}, {2, 3}, Ints{0, 1}, std::nullopt},
       true,
       {{"r", "st", "en", "ax", "sl_steps"}, {0}, {3}, {1}, {1}}},
      {"nothing clamped or dropped: the entry order stays",
       {{4, 5, 6}, {1, 1}, {3, 2}, Ints{2, 0}, std::nullopt},
       false,
       {{"r", "st", "en", "ax"}, {1, 1}, {3, 2}, {2, 0}, {}}},
      {"rewritten entries come in ascending axis order",
       {{4, 5, 6}, {1, 0, 1}, {3, 5, 2}, Ints{2, 1, 0}, std::nullopt},
       true,
       {{"r", "st", "en", "ax", "sl_steps"}, {1, 1}, {2, 3}, {0, 2}, {1, 1}}},
      {"positive steps: negative bounds plus the extent, far ones clamped",
       {{5, 5, 5}, {-3, 7, -9}, {-1, 5, -6}, Ints{0, 1, 2}, Ints{1, 1, 1}},
       true,
       {{"r", "st_1_1_1_1_1_1", "en_2_1", "ax", "sp"}, {2, 5, -6}, {4, 5, -6}, {0, 1, 2}, {1, 1, 1}}},
      {"negative step: -1 stays, the smallest integer becomes -(d + 1)",
       {{5}, {-1}, {kMin}, Ints{0}, Ints{-1}},
       true,
       {{"r", "st", "en_2_1", "ax", "sp"}, {-1}, {-6}, {0}, {-1}}},
      {"two negative axes: the suffix twice",
       {{4, 5, 6}, {0, 1}, {2, 3}, Ints{-1, -3}, std::nullopt},
       true,
       {{"r", "st", "en", "ax_0_1_0_1"}, {0, 1}, {2, 3}, {2, 0}, {}}},
      {"an entry from 0 to d with step 1 alone: no change",
       {{4, 5}, {0}, {5}, Ints{1}, Ints{1}},
       false,
       {{"r", "st", "en", "ax", "sp"}, {0}, {5}, {1}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ir = slice_graph(c.in);
    // Built before the pass, since run_correct changes this same graph.
    NumericCheck numbers(*ir);
    const auto r = run_correct(*ir);
    // However many parameters change, a single line is reported.
    EXPECT_EQ(r.results, c.changed ? Names{kLine} : Names{});
    expect_slice(*ir, c.out);
    numbers.expect_unchanged(0);
  }
}

TEST(CorrectSlice, ExtentZeroAndShapeSets) {
  // An empty axis: positive bounds become 0, negative ones -1.
  auto ir = slice_graph({{2, 0}, {3, 0}, {-2, 1}, Ints{1, 0}, std::nullopt});
  run_correct(*ir);
  const auto& n = node_of(*ir, "sl");
  // On axis 1, with extent 0, start 3 becomes 0 and end -2 becomes -(0 + 1) = -1. The axis 0
  // entry, 0 to 1 of 2, is untouched, and the order stays.
  EXPECT_EQ(const_ints(*ir, n.input(1)), (Ints{0, 0}));
  EXPECT_EQ(const_ints(*ir, n.input(2)), (Ints{-1, 1}));
  // With shape sets the node is not touched.
  ir = slice_graph({{1, 3, 6, 6}, {0}, {kMax}, Ints{-1}, std::nullopt});
  // One set equal to the static shape is enough to stop the rewrite; the same slice is rewritten
  // in the first table case.
  ir->update_dynamic_shapes(DynamicShapes{{"x", ShapeSets{DimList{int64_t{1}, int64_t{3}, int64_t{6}, int64_t{6}}}}});
  EXPECT_FALSE(run_correct(*ir).changed);
  EXPECT_EQ(inputs_of(node_of(*ir, "sl")), (Names{"r", "st", "en", "ax"}));
}

}  // namespace
}  // namespace vexa

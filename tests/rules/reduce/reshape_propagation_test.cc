// Reshape propagation across Concat and Split: the shape predicates, the branch
// classification and whole rewrites.
#include "../../common/log_recorder.h"
#include "reduce_fixture.h"

namespace vexa {
namespace {

using namespace test;
using rules::ProcessTag;
using rules::ProcessTypes;
using rules::ReshapeCounts;
using rules::ShapeTemplate;

ShapeTemplate T(std::string_view s) { return ShapeTemplate::parse(s); }

TEST(ReshapePropagation, ShapeTemplatesAndTags) {
  EXPECT_EQ(T("1,?,-1,0").str(), "1,?,-1,0");
  EXPECT_EQ(T(" 2 ,?").dims, (std::vector<std::optional<int64_t>>{2, std::nullopt}));
  EXPECT_THROW(T("1,,2"), ValueError);
  EXPECT_THROW(T("1, ?"), ValueError);
  EXPECT_EQ(ProcessTag::parse("mount:a:b").mount, "a:b");
  for (const char* tag : {"const", "insert_rs", "merge_rs", "mount:x:1"}) EXPECT_EQ(ProcessTag::parse(tag).str(), tag);
  struct Fill {
    Shape src;
    const char* form;
    Shape want;
  };
  const Fill fills[] = {
      {{2, 6, 4}, "1,?,8", {1, 6, 8}}, {{4, 6}, "?,2,3", {4, 2, 3}}, {{4, 6}, "4,6", {4, 6}},
      {{4, 6}, "?,?,6", {4, 4, 6}},    {{4, 6}, "0,?", {0, 0}},      {{200}, "1,3,4,?", {1, 3, 4, 16}},
  };
  for (const Fill& f : fills) EXPECT_EQ(rules::fill_undifined_shape(f.src, T(f.form)), f.want) << f.form;
}

TEST(ReshapePropagation, ShapePredicates) {
  struct Same {
    Shape shape;
    const char* form;
    bool want;
  };
  const Same same[] = {
      {{1, 3, 224, 224}, "1,3,?,224", true},
      {{1, 3, 224, 224}, "1,?,224,224", true},
      {{1, 5, 224, 224}, "1,3,?,224", false},
      {{1, 3, 224}, "1,?,224,224", false},
      {{1, 3, 2, 2}, "?,3,?,2", false},
      {{1, 0, 2}, "1,?,2", true},
      {{1, 3}, "1,3,4", false},
  };
  for (const Same& s : same) EXPECT_EQ(rules::_is_same_shape(s.shape, T(s.form)), s.want) << s.form;
  EXPECT_THROW(rules::_is_same_shape({1, 3}, T("1,3")), ValueError);

  ModelBuilder b;
  b.input("x", {1}).output("x");
  const IRGraph ir(b.build());
  struct Bypass {
    const char *in, *out;
    bool want;
  };
  const Bypass bypass[] = {
      {"1,3,1,64", "1,?,64", true},    // [1, 3, 64]
      {"1,3,4,64", "1,?,256", false},  // [1, 3, 256]
      {"?,4,64", "1,3,256", false},    // [3, 4, 64]
      {"?,64", "1,3,1,64", true},      // [3, 64]
      {"1,?,8", "2,?", false},         // both open
      {"?", "2,3", false},             // [6]
      {"6", "1,?", true},              // [1, 6]
      {"2,3", "2,3", true},
  };
  for (const Bypass& c : bypass)
    EXPECT_EQ(rules::_is_bypass_shape(ir, T(c.in), T(c.out)), c.want) << c.in << " " << c.out;
}

// One input branch of the Concat under classification; every branch tensor "i<k>" is
// [1, 60], its output "o" [1, 60 n].
struct InBranch {
  enum Kind { graph_input, constant, reshaped, computed } kind = graph_input;
  Shape from = {};                 // reshaped: the producer Reshape's input shape
  std::vector<Shape> side = {};    // Reshapes of the branch tensor beside the Concat
  bool side_first_output = false;  // the first of them writes a graph output
  bool side_reader = false;        // a Sigmoid reads the branch tensor too
  bool is_output = false;          // the branch tensor is a graph output
};
struct OutBranch {
  std::vector<Shape> reshapes = {};  // consumer Reshapes of the output
  bool first_output = false;         // the first of them writes a graph output
  bool other_reader = false;         // a Sigmoid reads the output
  bool is_output = false;            // the output is a graph output
};

onnx::ModelProto concat_of(const std::vector<InBranch>& ins, const OutBranch& out) {
  ModelBuilder b;
  Names inputs;
  int sides = 0;
  const auto reshape_to = [&](const std::string& from, const Shape& to, bool graph_output) {
    const std::string n = std::to_string(sides++);
    b.init("s" + n, Array::from_vector(to)).node("Reshape", {from, "s" + n}, {"r" + n}, "rs" + n);
    if (graph_output)
      b.output("r" + n);
    else
      b.node("Relu", {"r" + n}, {"y" + n}, "relu" + n).output("y" + n);
  };
  for (size_t k = 0; k < ins.size(); ++k) {
    const InBranch& in = ins[k];
    const std::string t = "i" + std::to_string(k);
    switch (in.kind) {
      case InBranch::graph_input: b.input(t, {1, 60}); break;
      case InBranch::constant: b.init(t, iota({1, 60})); break;
      case InBranch::computed: b.input("z" + t, {1, 60}).node("Relu", {"z" + t}, {t}, "relu_" + t); break;
      case InBranch::reshaped:
        b.input("f" + t, in.from).init("sf" + t, Array::from_vector(Ints{1, 60}));
        b.node("Reshape", {"f" + t, "sf" + t}, {t}, "pre_" + t);
        break;
    }
    for (size_t j = 0; j < in.side.size(); ++j) reshape_to(t, in.side[j], j == 0 && in.side_first_output);
    if (in.side_reader) b.node("Sigmoid", {t}, {"g" + t}, "sig_" + t).output("g" + t);
    if (in.is_output) b.output(t);
    inputs.push_back(t);
  }
  b.node("Concat", inputs, {"o"}, "concat", {attr("axis", 1)});
  for (size_t j = 0; j < out.reshapes.size(); ++j) reshape_to("o", out.reshapes[j], j == 0 && out.first_output);
  if (out.other_reader) b.node("Sigmoid", {"o"}, {"go"}, "sig_o").output("go");
  if (out.is_output) b.output("o");
  return b.build();
}

std::vector<ProcessTag> tags(std::initializer_list<const char*> t) {
  std::vector<ProcessTag> out;
  for (const char* s : t) out.push_back(ProcessTag::parse(s));
  return out;
}

TEST(ReshapePropagation, BranchClassification) {
  const Shape kIn = {1, 3, 4, 5};
  struct Case {
    std::string name;
    std::vector<InBranch> ins;
    OutBranch out;
    bool before;
    std::vector<ProcessTag> in_tags, out_tags;
    ReshapeCounts counts;
    bool valid;
  };
  const InBranch graph_in{}, constant{.kind = InBranch::constant};
  const Case cases[] = {
      {"graph input, mounted producer input, constant; gather after",
       {graph_in, {.kind = InBranch::reshaped, .from = kIn}, constant},
       {.reshapes = {{1, 9, 4, 5}}},
       false,
       tags({"insert_rs", "mount:fi1", "const"}),
       tags({"insert_rs"}),
       {.origin_rs_num = 1, .rm_rs_num = 1, .ins_rs_num = 2},
       false},
      {"the same surveyed on the output side",
       {graph_in, {.kind = InBranch::reshaped, .from = kIn}, constant},
       {.reshapes = {{1, 9, 4, 5}}},
       true,
       tags({"insert_rs", "mount:fi1", "const"}),
       tags({"mount:r0"}),
       {.origin_rs_num = 2, .rm_rs_num = 2, .ins_rs_num = 1},
       true},
      {"a matching Reshape beside the Concat; two, the second named; the first a graph output",
       {{.side = {kIn}}, {.side = {kIn, kIn}}, {.side = {kIn, kIn}, .side_first_output = true}},
       {.reshapes = {{1, 9, 4, 5}}},
       true,
       tags({"mount:r0", "mount:r2", "mount:r3"}),
       tags({"mount:r5"}),
       {.origin_rs_num = 6, .rm_rs_num = 6},
       true},
      {"a producer Reshape matching, read beside (non-matching Reshape) or a graph output",
       {{.kind = InBranch::reshaped, .from = kIn, .side = {{60}}},
        {.kind = InBranch::reshaped, .from = kIn, .is_output = true}},
       {.reshapes = {{1, 6, 4, 5}}},
       true,
       tags({"mount:fi0", "mount:fi1"}),
       tags({"mount:r1"}),
       {.origin_rs_num = 4, .origin_rs_bypass_num = 1, .rm_rs_num = 1, .ins_rs_num = 2},
       false},
      {"producer Reshapes of another shape: merged alone, inserted when shared",
       {{.kind = InBranch::reshaped, .from = {60}},
        {.kind = InBranch::reshaped, .from = {60}, .side_reader = true},
        {.kind = InBranch::computed}},
       {.reshapes = {{1, 9, 4, 5}}},
       true,
       tags({"merge_rs", "insert_rs", "insert_rs"}),
       tags({"mount:r0"}),
       {.origin_rs_num = 3, .origin_rs_bypass_num = 2, .rm_rs_num = 1, .ins_rs_num = 2, .merge_bypass_changed = -1},
       false},
      {"output: a matching Reshape beside another reader",
       {{.kind = InBranch::reshaped, .from = kIn}, {.kind = InBranch::reshaped, .from = kIn}},
       {.reshapes = {{1, 6, 4, 5}}, .other_reader = true},
       true,
       tags({"mount:fi0", "mount:fi1"}),
       tags({"mount:r0"}),
       {.origin_rs_num = 3, .rm_rs_num = 3, .ins_rs_num = 1},
       true},
      {"output: two matching Reshapes, the second named",
       {{.kind = InBranch::reshaped, .from = kIn}, {.kind = InBranch::reshaped, .from = kIn}},
       {.reshapes = {{1, 6, 4, 5}, {1, 6, 4, 5}}},
       true,
       tags({"mount:fi0", "mount:fi1"}),
       tags({"mount:r1"}),
       {.origin_rs_num = 4, .rm_rs_num = 4},
       true},
      {"output: the first of two matching Reshapes writes a graph output",
       {{.kind = InBranch::reshaped, .from = kIn}, {.kind = InBranch::reshaped, .from = kIn}},
       {.reshapes = {{1, 6, 4, 5}, {1, 6, 4, 5}}, .first_output = true},
       true,
       tags({"mount:fi0", "mount:fi1"}),
       tags({"mount:r0"}),
       {.origin_rs_num = 4, .rm_rs_num = 4},
       true},
      {"output: one Reshape of another shape is merged; inserted when it is a graph output",
       {{.kind = InBranch::reshaped, .from = kIn}, {.kind = InBranch::reshaped, .from = kIn}},
       {.reshapes = {{120}}},
       true,
       tags({"mount:fi0", "mount:fi1"}),
       tags({"merge_rs"}),
       {.origin_rs_num = 3, .origin_rs_bypass_num = 1, .rm_rs_num = 2, .merge_bypass_changed = -1},
       true},
      {"output: nothing reads it",
       {{.kind = InBranch::reshaped, .from = kIn}, {.kind = InBranch::reshaped, .from = kIn}},
       {.is_output = true},
       true,
       tags({"mount:fi0", "mount:fi1"}),
       tags({"insert_rs"}),
       {.origin_rs_num = 2, .rm_rs_num = 2, .ins_rs_num = 1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IRGraph ir(concat_of(c.ins, c.out));
    const ProcessTypes got = rules::_get_process_type(ir, *find_node(ir, "concat"), T("1,?,4,5"), c.before);
    EXPECT_EQ(got.in_p_type, c.in_tags);
    EXPECT_EQ(got.out_p_type, c.out_tags);
    EXPECT_EQ(got.counts, c.counts);
    EXPECT_EQ(got.valid, c.valid);
  }
}

TEST(ReshapePropagation, SplitClassification) {
  // x [4, 6] (a Relu's output) split on axis 1 into [4, 2] and [4, 4], reshaped to [2, 4] and [2, 8].
  ModelBuilder b;
  b.input("z", {4, 6}).node("Relu", {"z"}, {"x"}, "relu").init("lens", int64s({2, 4}));
  b.node("Split", {"x", "lens"}, {"o0", "o1"}, "split", {attr("axis", 1)});
  b.init("s0", int64s({2, 4})).init("s1", int64s({2, 8}));
  b.node("Reshape", {"o0", "s0"}, {"y0"}, "rs0").node("Reshape", {"o1", "s1"}, {"y1"}, "rs1").output("y0").output("y1");
  const IRGraph ir(b.build());
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before);
    const ProcessTypes got = rules::_get_process_type(ir, *find_node(ir, "split"), T("2,?"), before);
    EXPECT_EQ(got.in_p_type, tags({"insert_rs"}));
    EXPECT_EQ(got.out_p_type, tags({"mount:y0", "mount:y1"}));
    EXPECT_EQ(got.counts, (ReshapeCounts{.origin_rs_num = 2, .rm_rs_num = 2, .ins_rs_num = 1}));
    EXPECT_TRUE(got.valid);
  }
}

// a0 [1, 3, 4, 5] -> a [1, 60], b0 [1, 7, 4, 5] -> b [1, 140], Concat on axis 1 -> o [1, 200]
// -> Reshape -> o2 [1, 10, 4, 5] -> Relu -> y.
struct ConcatOpts {
  bool constant = false;   // a third input, a constant [1, 60]
  bool o_output = false;   // o is a graph output
  bool o2_output = false;  // o2 is the graph output (no Relu)
  bool parallel = false;   // a is a graph input [1, 60], reshaped to [1, 3, 4, 5] beside the Concat
  int64_t axis = 1;
};
onnx::ModelProto reshaped_concat(const ConcatOpts& o = {}) {
  ModelBuilder b;
  b.init("sa", int64s({1, 60})).init("sb", int64s({1, 140}));
  b.init("so", int64s({1, o.constant ? 13 : 10, 4, 5}));
  if (o.parallel) {
    b.input("a", {1, 60}).init("sp", int64s({1, 3, 4, 5}));
    b.node("Reshape", {"a", "sp"}, {"p"}, "rs_p").node("Relu", {"p"}, {"yp"}, "relu_p").output("yp");
  } else {
    b.input("a0", {1, 3, 4, 5}).node("Reshape", {"a0", "sa"}, {"a"}, "rs_a");
  }
  b.input("b0", {1, 7, 4, 5}).node("Reshape", {"b0", "sb"}, {"b"}, "rs_b");
  Names in = {"a", "b"};
  if (o.constant) {
    b.init("c", iota({1, 60}));
    in.push_back("c");
  }
  b.node("Concat", in, {"o"}, "concat", {attr("axis", o.axis)});
  b.node("Reshape", {"o", "so"}, {o.o2_output ? "y" : "o2"}, "rs_o");
  if (!o.o2_output) b.node("Relu", {"o2"}, {"y"}, "relu");
  b.output("y");
  if (o.o_output) b.output("o");
  return b.build();
}

TEST(ReshapePropagation, ConcatRewrites) {
  const std::string key = "reduce_reshape_op_around_concat";
  const auto reads = [](Names want) {
    return [want](const IRGraph& ir) { EXPECT_EQ(inputs_of(*find_node(ir, "concat")), want); };
  };
  // a0 [2, 4] -> a [4, 2], b0 [2, 8] -> b [4, 4], Concat on axis 1 -> [4, 6] -> [2, 12]: the
  // joined form [2, 12] takes the pieces in another order, a Gather restores it.
  ModelBuilder g;
  g.input("a0", {2, 4}).input("b0", {2, 8}).init("sa", int64s({4, 2})).init("sb", int64s({4, 4}));
  g.init("so", int64s({2, 12}))
      .node("Reshape", {"a0", "sa"}, {"a"}, "rs_a")
      .node("Reshape", {"b0", "sb"}, {"b"}, "rs_b");
  g.node("Concat", {"a", "b"}, {"o"}, "concat", {attr("axis", 1)}).node("Reshape", {"o", "so"}, {"o2"}, "rs_o");
  g.node("Relu", {"o2"}, {"y"}, "relu").output("y");
  const RuleCase cases[] = {
      row_fires("every Reshape goes", key, reshaped_concat(), {{"Reshape", 0}, {"Gather", 0}}, reads({"a0", "b0"})),
      row_fires("a negative axis", key, reshaped_concat({.axis = -1}), {{"Reshape", 0}}, reads({"a0", "b0"})),
      row_fires("a constant branch is reshaped", key, reshaped_concat({.constant = true}), {{"Reshape", 0}},
                [](const IRGraph& ir) {
                  const onnx::NodeProto& c = *find_node(ir, "concat");
                  EXPECT_EQ(ir.get_const(c.input(2))->shape(), (Shape{1, 3, 4, 5}));
                }),
      row_fires("the float16 twin of the constant branch", key, as_float16(reshaped_concat({.constant = true})),
                {{"Reshape", 0}}),
      row_fires("the Concat's output a graph output: a Reshape back writes it", key,
                reshaped_concat({.o_output = true}), {{"Reshape", 1}}),
      row_fires("the mounted tensor a graph output", key, reshaped_concat({.o2_output = true}), {{"Reshape", 0}}),
      row_fires("a branch mounted on a Reshape beside the Concat", key, reshaped_concat({.parallel = true}),
                {{"Reshape", 1}}, reads({"p", "b0"})),
      row_fires("a Gather behind the Concat", key, g.build(), {{"Reshape", 0}, {"Gather", 1}}, reads({"a0", "b0"})),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

TEST(ReshapePropagation, ConcatDeclines) {
  const std::string key = "reduce_reshape_op_around_concat";
  // One Reshape only.
  ModelBuilder one;
  one.input("a0", {1, 3, 4, 5}).input("b", {1, 140}).init("sa", int64s({1, 60}));
  one.node("Reshape", {"a0", "sa"}, {"a"}, "rs_a").node("Concat", {"a", "b"}, {"y"}, "concat", {attr("axis", 1)});
  one.output("y");
  // Two Reshapes in a row before the Concat.
  ModelBuilder chained;
  chained.input("a0", {1, 3, 4, 5}).input("b0", {1, 7, 4, 5}).init("sa", int64s({1, 60})).init("sm", int64s({60}));
  chained.init("sb", int64s({1, 140})).init("sm2", int64s({1, 60}));
  chained.node("Reshape", {"a0", "sm"}, {"am"}, "rs_m").node("Reshape", {"am", "sm2"}, {"a"}, "rs_a");
  chained.node("Reshape", {"b0", "sb"}, {"b"}, "rs_b");
  chained.node("Concat", {"a", "b"}, {"y"}, "concat", {attr("axis", 1)}).output("y");
  // Two Reshapes among five connections.
  ModelBuilder few;
  few.input("a0", {1, 3, 4, 5}).input("b0", {1, 7, 4, 5}).input("c", {1, 10}).input("d", {1, 10});
  few.init("sa", int64s({1, 60})).init("sb", int64s({1, 140}));
  few.node("Reshape", {"a0", "sa"}, {"a"}, "rs_a").node("Reshape", {"b0", "sb"}, {"b"}, "rs_b");
  few.node("Concat", {"a", "b", "c", "d"}, {"y"}, "concat", {attr("axis", 1)}).output("y");
  const RuleCase cases[] = {
      row_declines("one Reshape", key, one.build(), "fewer than two Reshapes"),
      row_declines("a Reshape beside a Reshape", key, chained.build(), "Reshape beside it"),
      row_declines("the Reshapes fewer than half the connections", key, few.build(), "fewer than half"),
  };
  run_rule_cases(cases, rules::reduce_rules());
}

// x [4, 6] (a Relu's output) split on axis 1 into [4, 2], [4, 4], reshaped to [2, 4], [2, 8].
onnx::ModelProto reshaped_split(bool graph_output = false) {
  ModelBuilder b;
  b.input("z", {4, 6}).node("Relu", {"z"}, {"x"}, "relu").init("lens", int64s({2, 4}));
  b.node("Split", {"x", "lens"}, {"o0", "o1"}, "split", {attr("axis", 1)});
  b.init("s0", int64s({2, 4})).init("s1", int64s({2, 8}));
  b.node("Reshape", {"o0", "s0"}, {"y0"}, "rs0").node("Reshape", {"o1", "s1"}, {"y1"}, "rs1");
  b.output("y0").output("y1");
  if (graph_output) b.output("o1");
  return b.build();
}

// x0 [2, 3, 4] -> x [6, 4], split on axis 0 into [2, 4], [4, 4], reshaped to [1, 2, 4], [2, 2, 4].
onnx::ModelProto split_of_reshape() {
  ModelBuilder b;
  b.input("x0", {2, 3, 4}).init("sx", int64s({6, 4})).node("Reshape", {"x0", "sx"}, {"x"}, "rs_x");
  b.init("lens", int64s({2, 4})).node("Split", {"x", "lens"}, {"o0", "o1"}, "split", {attr("axis", 0)});
  b.init("s0", int64s({1, 2, 4})).init("s1", int64s({2, 2, 4}));
  b.node("Reshape", {"o0", "s0"}, {"y0"}, "rs0").node("Reshape", {"o1", "s1"}, {"y1"}, "rs1");
  b.node("Relu", {"y0"}, {"r0"}, "relu0").node("Relu", {"y1"}, {"r1"}, "relu1").output("r0").output("r1");
  return b.build();
}

TEST(ReshapePropagation, SplitRewrites) {
  const std::string key = "reduce_reshape_op_around_split";
  const RuleCase cases[] = {
      row_fires("a Gather in front of the Split", key, reshaped_split(), {{"Reshape", 1}, {"Gather", 1}},
                [](const IRGraph& ir) {
                  const onnx::NodeProto& s = *find_node(ir, "split");
                  EXPECT_EQ(ir.get_const(s.input(1))->to_vector<int64_t>(), (Ints{4, 8}));
                  EXPECT_EQ(Names(s.output().begin(), s.output().end()), (Names{"y0", "y1"}));
                }),
      // The form [3, 2, 4] keeps the pieces in order: a Reshape to it behind the one there.
      row_fires("a Reshape in front, the pieces in order", key, split_of_reshape(), {{"Reshape", 2}, {"Gather", 0}}),
  };
  run_rule_cases(cases, rules::reduce_rules());
  // A Split output that is a graph output would keep a Reshape back: nothing pays off.
  const RuleCase output[] = {
      row_declines("a Split output that is a graph output", key, reshaped_split(true), "no form")};
  run_rule_cases(output, rules::reduce_rules());
}

// Both keys apply: a0, b0 -> Reshape -> Concat -> Reshape -> Split -> Reshapes. The loop guard
// never speaks: the rules reach a fixed point.
TEST(ReshapePropagation, BothKeysReachAFixedPoint) {
  ModelBuilder b;
  b.input("a0", {1, 3, 4, 5}).input("b0", {1, 7, 4, 5}).init("sa", int64s({1, 60})).init("sb", int64s({1, 140}));
  b.node("Reshape", {"a0", "sa"}, {"a"}, "rs_a").node("Reshape", {"b0", "sb"}, {"b"}, "rs_b");
  b.node("Concat", {"a", "b"}, {"o"}, "concat", {attr("axis", 1)}).node("Relu", {"o"}, {"m"}, "mid");
  b.init("lens", int64s({80, 120})).node("Split", {"m", "lens"}, {"p0", "p1"}, "split", {attr("axis", 1)});
  b.init("s0", int64s({1, 4, 4, 5})).init("s1", int64s({1, 6, 4, 5}));
  b.node("Reshape", {"p0", "s0"}, {"y0"}, "rs0").node("Reshape", {"p1", "s1"}, {"y1"}, "rs1").output("y0").output("y1");
  LogRecorder log(LogRecorder::kWarnings);
  RuleCase c{.name = "Concat then Split",
             .model = b.build(),
             .rows = {"reduce_reshape_op_around_concat", "reduce_reshape_op_around_split"},
             .atol = 0.0,
             .rtol = 0.0,
             .passes = Names{"reduce_reshape_op_around_concat", "reduce_reshape_op_around_split"}};
  run_rule_cases(std::span(&c, 1), rules::reduce_rules());
  EXPECT_FALSE(log.has("infinite loop")) << ::testing::PrintToString(log.lines());
}

TEST(ReshapePropagation, EntryRefusals) {
  // A Split whose lengths are computed; a Split of a constant; a Reshape reading the Concat
  // as its target.
  ModelBuilder computed;
  computed.input("x0", {2, 3, 4}).input("lens", {2}, kI64).init("sx", int64s({6, 4}));
  computed.node("Reshape", {"x0", "sx"}, {"x"}, "rs_x").node("Split", {"x", "lens"}, {"o0", "o1"}, "split");
  computed.output("o0").output("o1");
  expect_rule_declines(computed.build(), rules::_p_reduce_reshape_op_around_axis_op, {"split"}, {.reason = "computed"});
  ModelBuilder shape_reader;
  shape_reader.input("a0", {2, 1}, kI64).input("b0", {2, 1}, kI64).input("v", {24});
  shape_reader.init("s", int64s({2}))
      .node("Reshape", {"a0", "s"}, {"a"}, "rs_a")
      .node("Reshape", {"b0", "s"}, {"b"}, "rs_b");
  shape_reader.node("Concat", {"a", "b"}, {"sh"}, "concat", {attr("axis", 0)});
  shape_reader.node("Reshape", {"v", "sh"}, {"y"}, "rs_v").output("y");
  expect_rule_declines(shape_reader.build(), rules::_p_reduce_reshape_op_around_axis_op, {"concat"},
                       {.reason = "as its target"});
  ModelBuilder far;
  far.input("a0", {"N", 3, 4, 5}).input("b0", {1, 7, 4, 5}).init("sa", int64s({1, 60})).init("sb", int64s({1, 140}));
  far.node("Reshape", {"a0", "sa"}, {"a"}, "rs_a").node("Reshape", {"b0", "sb"}, {"b"}, "rs_b");
  far.node("Concat", {"a", "b"}, {"y"}, "concat", {attr("axis", 1)}).output("y");
  expect_rule_declines(far.build(), rules::_p_reduce_reshape_op_around_axis_op, {"concat"}, {.reason = "far side"});
}

}  // namespace
}  // namespace vexa

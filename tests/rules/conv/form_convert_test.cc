// The conv module's form conversions through its convert table: ConvTranspose to the pad
// operator plus a Conv, 3-D to 2-D, grouped to dense, a computed weight turned round; outputs
// compared through the evaluator.
#include "../../common/quant_record.h"
#include "conv_fixture.h"
#include "vexa/rules/common/helpers.h"

namespace vexa {
namespace {

using namespace test;

// x -> op(x, w[, b]) -> y; the weight (and bias) seeded constants unless `computed` makes
// the weight a graph input (and `data_const` the data a constant instead).
struct ConvModel {
  // The defaults describe a biased float32 Conv with a constant weight, so a case states only what
  // differs from that. `x` and `w` have no usable default, and the shape of `w` follows the
  // operator: [Co, Ci / group, kernel] for a Conv, but [Ci, Co / group, kernel] for a
  // ConvTranspose.
  std::string op = "Conv";
  Shape x;
  Shape w;
  std::vector<onnx::AttributeProto> attrs = {};
  bool bias = true;
  DType dtype = DType::float32;
  // Swaps the two roles in conv_model: the weight becomes the graph input and the data the seeded
  // constant. The dynamic-weight row needs exactly this arrangement.
  bool data_const = false;  // x a constant, w the graph input
};

// Turns the description into a one-operator graph. The node is named "c", its result "y" and its
// operands "x", "w" and "b"; the checks further down look for these names, so renaming one here
// breaks them.
onnx::ModelProto conv_model(const ConvModel& c) {
  ModelBuilder b(13);
  // The group is read back from the attributes because a ConvTranspose weight alone does not give
  // the bias length. Without the attribute it is 1, which is also the operator's default.
  const int64_t group = [&] {
    for (const auto& a : c.attrs)
      if (a.name() == "group") return a.i();
    return int64_t{1};
  }();
  // Exactly one of the two operands is a constant. The fixed seed 11 makes the values repeatable
  // from run to run, and both operands share one element type.
  if (c.data_const) {
    b.input("w", c.w, c.dtype).init("x", random_array(c.x, 11).astype(c.dtype));
  } else {
    b.input("x", c.x, c.dtype).init("w", random_array(c.w, 11).astype(c.dtype));
  }
  std::vector<std::string> in = {"x", "w"};
  if (c.bias) {
    // The bias holds one value per output channel. A Conv has these in w[0]; a ConvTranspose has
    // only its share per group in w[1]. For a weight of [8, 3, 2, 3] in 2 groups that is 3 * 2 = 6
    // values, not 8.
    const int64_t n = c.op == "Conv" ? c.w[0] : c.w[1] * group;
    b.init("b", random_array({n}, 12).astype(c.dtype));
    in.push_back("b");
  }
  // The output is declared without a shape, and build_inferred is left to supply it from the
  // operand shapes and attributes.
  b.node(c.op, in, {"y"}, "c", c.attrs).output("y", std::nullopt, c.dtype);
  return b.build_inferred();
}

// Only the target differs from the default options, so a pair of cases run with lite and v2
// isolates what the target decides.
IRGraphOptions on(NpuTarget t) {
  IRGraphOptions o;
  o.settings.npu_target = t;
  return o;
}

RuleCase converts(std::string name, const ConvModel& m, std::string row, std::map<std::string, int64_t> counts,
                  std::function<void(const IRGraph&)> check = {}, IRGraphOptions options = {}) {
  // `fires` is not set here, unlike in `stays`, so the case keeps the default of RuleCase. The
  // operator counts are mandatory for a conversion, while the structural check may be left empty.
  return {.name = std::move(name),
          .model = conv_model(m),
          .rows = {std::move(row)},
          .op_counts = std::move(counts),
          .options = std::move(options),
          .check = std::move(check)};
}
// The row declines with a reason holding `reason`.
RuleCase stays(std::string name, std::string row, std::string reason, const ConvModel& m, IRGraphOptions options = {}) {
  // No operator counts and no check are passed: a declined case is described by its row and reason
  // alone. Some callers add a `declines` value to the returned case before queuing it.
  return {.name = std::move(name),
          .model = conv_model(m),
          .fires = false,
          .rows = {std::move(row)},
          .reason = std::move(reason),
          .options = std::move(options)};
}

// These strings are the keys of the rows in the convert table and must match it letter for letter,
// since conv_row and row_of look rows up by key.
const std::string kDeconvRow = "convert_deconv_to_uxconvtransposepad_conv";
const std::string k3dRow = "convert_3dconv_to_2dconv";
const std::string kGroupRow = "convert_group_conv2d_to_conv2d";
const std::string kDynamicRow = "convert_dynamic_weight_conv_to_static_weight";

const onnx::NodeProto& only_conv(const IRGraph& ir) { return only(ir, "Conv"); }
// Meant for a graph that has come down to a single Conv with a constant weight. The optional from
// get_const is dereferenced directly, so a weight that is still computed must not reach this
// helper.
Shape weight_shape(const IRGraph& ir) { return ir.get_const(only_conv(ir).input(1))->shape(); }

// ---- ConvTranspose ------------------------------------------------------------------------

ConvModel deconv(Shape x, Shape w, Ints strides, std::vector<onnx::AttributeProto> more = {}) {
  // The weight is given in the transposed layout, input channels first, so w[0] has to equal the
  // channels of `x` in the cases that convert.
  ConvModel m{.op = "ConvTranspose", .x = std::move(x), .w = std::move(w), .attrs = std::move(more)};
  // An empty list leaves the attribute off the node altogether, which lets the "no strides" case
  // test the operator's default of 1 rather than a written [1, 1].
  if (!strides.empty()) m.attrs.push_back(attr("strides", strides));
  return m;
}

TEST(FormConvert, TransposedConvolutionOnLiteAndV2) {
  // A count of 0 asks that no ConvTranspose is left behind. The Conv count stays 1 for grouped
  // inputs too, since making a grouped Conv dense replaces it one for one.
  const std::map<std::string, int64_t> lowered = {{"ConvTranspose", 0}, {"uxConvTransposePad", 1}, {"Conv", 1}};
  // Builds the structural check. The inner lambda captures its expectations by value because it
  // outlives this call inside the RuleCase.
  const auto pads_of_conv = [](Ints want, Shape pad_out, Shape w) {
    return [want, pad_out, w](const IRGraph& ir) {
      EXPECT_EQ(ir.get_attr_ints(only_conv(ir), "pads"), want);
      // The stride is spent by the pad operator, which spreads the input apart, so the Conv that
      // follows must step by 1. A stride left on the Conv would be applied a second time.
      EXPECT_EQ(ir.get_attr_ints(only_conv(ir), "strides"), (Ints{1, 1}));
      EXPECT_EQ(rules::known_dims(ir, only(ir, "uxConvTransposePad").output(0)), pad_out);
      EXPECT_EQ(weight_shape(ir), w);
      // The Conv inherits the name and the output of the original node, so whatever reads "y"
      // needs no rewiring.
      EXPECT_EQ(only_conv(ir).name(), "c");
      EXPECT_EQ(only_conv(ir).output(0), "y");
    };
  };
  const auto p1 = attr("pads", Ints{1, 1, 1, 1});
  std::vector<RuleCase> cases;
  // Both targets get the same expectations, so a difference between them in this conversion fails
  // the case that carries the target's name.
  for (NpuTarget t : {NpuTarget::lite, NpuTarget::v2}) {
    const std::string on_t = std::string(" on ") + std::string(enum_text(t));
    // Five rows at stride 3 spread to (5 - 1) * 3 + 1 = 13. Each side gains k - 1 - p = 3 - 1 - 1
    // = 1, which gives 15, and the 3-wide Conv brings that to 13, the same as (5 - 1) * 3 + 3 - 2.
    // The weight's two channel axes swap, from [8, 4] to [4, 8].
    cases.push_back(converts("strides 3, pads 1" + on_t, deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {3, 3}, {p1}),
                             "convert_deconv_to_uxconvtransposepad_conv", lowered,
                             pads_of_conv({0, 0, 0, 0}, {1, 8, 15, 15}, {4, 8, 3, 3}), on(t)));
    // Without pads each side gains k - 1 = 2, so 13 becomes 17 and the Conv yields 15.
    cases.push_back(converts("strides 3, no pads" + on_t, deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {3, 3}),
                             "convert_deconv_to_uxconvtransposepad_conv", lowered,
                             pads_of_conv({0, 0, 0, 0}, {1, 8, 17, 17}, {4, 8, 3, 3}), on(t)));
    // The output padding lands on the end pads of the Conv here. Height: 16 spread rows plus 2 + 2
    // give 20, then 20 + 1 - 3 + 1 = 19. Width: 11 plus 3 + 3 give 17, then 17 + 2 - 4 + 1 = 16.
    // Both equal the transposed convolution's own output size.
    cases.push_back(converts("strides 5 with output_padding [1, 2]" + on_t,
                             deconv({1, 3, 4, 3}, {3, 2, 3, 4}, {5, 5}, {attr("output_padding", Ints{1, 2})}),
                             "convert_deconv_to_uxconvtransposepad_conv", lowered,
                             pads_of_conv({0, 0, 1, 2}, {1, 3, 20, 17}, {2, 3, 3, 4}), on(t)));
    // The grouped Conv it leaves, 4 channels per group, is then made dense.
    cases.push_back(converts("group 2, strides (2, 3)" + on_t,
                             deconv({1, 8, 4, 4}, {8, 3, 2, 3}, {2, 3}, {attr("group", int64_t{2}), p1}),
                             "convert_deconv_to_uxconvtransposepad_conv", lowered,
                             pads_of_conv({0, 0, 0, 0}, {1, 8, 7, 12}, {6, 8, 2, 3}), on(t)));
  }
  // With a kernel of 2, a pad p becomes 1 - p, which is negative for p = 2 or 3, so the pad
  // operator removes rows instead of adding them. The height goes from 10 to 10 - 1 - 1 = 8, and
  // the Conv leaves 7, equal to 3 * 3 + 2 - 4.
  cases.push_back(converts("pads as large as the kernel cut the input",
                           deconv({1, 2, 4, 4}, {2, 2, 2, 2}, {3, 3}, {attr("pads", Ints{2, 1, 2, 3})}),
                           "convert_deconv_to_uxconvtransposepad_conv", lowered));
  // End pads beyond k - 1 cut the spread input, and the output padding reaches rows that
  // hold input values there (the fuzzer's reduced model first: output [3, 2, 61, 11]).
  cases.push_back(converts(
      "pads 17 beyond a 1x1 kernel with output_padding 6, group 2",
      deconv({3, 2, 12, 4}, {2, 1, 1, 1}, {8, 3},
             {attr("group", int64_t{2}), attr("pads", Ints{17, 0, 17, 0}), attr("output_padding", Ints{6, 1})}),
      kDeconvRow, lowered, pads_of_conv({0, 0, 0, 1}, {3, 2, 61, 10}, {2, 1, 1, 1})));
  // Height: 21 spread rows gain 1 in front, and the end comes to k - 1 - p + output_padding = 1 -
  // 3 + 4 = 2. One of those rows goes to the pad operator (21 + 1 + 1 = 23) and one to the Conv's
  // end pad. Width: 10 - 2 = 8, with an end of 0 - 1 + 2 = 1 left to the Conv.
  cases.push_back(converts(
      "an end pad beyond the kernel below the output padding",
      deconv({1, 2, 5, 4}, {2, 3, 2, 1}, {5, 3}, {attr("pads", Ints{0, 2, 3, 1}), attr("output_padding", Ints{4, 2})}),
      kDeconvRow, lowered, pads_of_conv({0, 0, 1, 1}, {1, 2, 23, 8}, {3, 2, 2, 1})));
  {
    // Here the output padding is used up before it reaches the Conv. Height: 7 - 2 in front, and
    // at the end 2 - 3 + 2 = 1, giving 6. Width: 21 + 1, and at the end 1 - 4 + 4 = 1, giving 23.
    // The Conv's pads are therefore all 0. With one channel per group the weight also stays
    // grouped, [4, 1, 3, 2].
    ConvModel half =
        deconv({2, 4, 3, 5}, {4, 1, 3, 2}, {3, 5},
               {attr("group", int64_t{4}), attr("pads", Ints{4, 0, 3, 4}), attr("output_padding", Ints{2, 4})});
    half.dtype = DType::float16;
    cases.push_back(converts("float16, group 4, asymmetric pads beyond the kernel", half, kDeconvRow, lowered,
                             pads_of_conv({0, 0, 0, 0}, {2, 4, 6, 23}, {4, 1, 3, 2})));
  }
  {
    // The width's pads cut all 10 columns of the spread input: the output column stands in
    // the Conv's padding alone, which the pad operator cannot frame.
    RuleCase cut = stays("pads that cut the whole spread input", kDeconvRow, "leaves the pad operator no output",
                         deconv({1, 2, 3, 4}, {2, 2, 1, 1}, {3, 3},
                                {attr("pads", Ints{0, 11, 0, 0}), attr("output_padding", Ints{0, 2})}));
    // Names the decline in addition to its text. `stays` has no parameter for it, so it is set on
    // the finished case.
    cut.declines = "pad_extent";
    cases.push_back(std::move(cut));
  }
  cases.push_back(converts(
      "without a bias, strides 16",
      [] {
        ConvModel m = deconv({1, 2, 2, 2}, {2, 2, 3, 3}, {16, 16});
        // The node then has two inputs, and the check makes sure that the conversion invents no
        // bias of its own.
        m.bias = false;
        return m;
      }(),
      "convert_deconv_to_uxconvtransposepad_conv", lowered,
      [](const IRGraph& ir) { EXPECT_EQ(only_conv(ir).input_size(), 2); }));
  cases.push_back(converts(
      "float16",
      [] {
        ConvModel m = deconv({1, 4, 3, 3}, {4, 2, 3, 3}, {3, 3}, {attr("pads", Ints{1, 1, 1, 1})});
        m.dtype = DType::float16;
        return m;
      }(),
      "convert_deconv_to_uxconvtransposepad_conv", lowered,
      [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only_conv(ir).input(1))->dtype(), DType::float16); }));
  // The same model converts on lite and v2 at the top of this test, so only the target can make it
  // decline in the next two cases.
  const ConvModel s3 = deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {3, 3}, {p1});
  cases.push_back(stays("on t3", kDeconvRow, "runs transposed convolutions as they are", s3, on(NpuTarget::t3)));
  cases.push_back(stays("on w2", kDeconvRow, "runs transposed convolutions as they are", s3, on(NpuTarget::w2)));
  // The row declines when both strides are among 1, 2, 4 and 8, even if they differ. One stride
  // outside the set is enough to convert, as (2, 3) shows above.
  cases.push_back(stays("strides (2, 4)", kDeconvRow, "1, 2, 4 or 8", deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {2, 4})));
  cases.push_back(stays("strides (8, 1)", kDeconvRow, "1, 2, 4 or 8", deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {8, 1})));
  cases.push_back(stays("no strides", kDeconvRow, "1, 2, 4 or 8", deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {})));
  cases.push_back(stays("dilations 2", kDeconvRow, "dilated",
                        deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {3, 3}, {attr("dilations", Ints{2, 2})})));
  cases.push_back(stays("a 1-D transposed convolution", kDeconvRow, "not 4-D", deconv({1, 4, 5}, {4, 2, 3}, {3})));
  // The pads alone would give another output.
  cases.push_back(stays("auto_pad SAME_UPPER", kDeconvRow, "auto_pad is SAME_UPPER",
                        deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {3, 3}, {attr("auto_pad", "SAME_UPPER")})));
  cases.push_back(stays("an output_shape", kDeconvRow, "is given, so the pads alone",
                        deconv({1, 8, 5, 5}, {8, 4, 3, 3}, {3, 3}, {attr("output_shape", Ints{16, 16})})));
  {
    // One row whose kernel, less the pads, leaves no output row.
    RuleCase empty = stays("an output of no rows", kDeconvRow, "", deconv({1, 2, 1, 4}, {2, 2, 2, 3}, {2, 3}, {p1}));
    // The height is (1 - 1) * 2 + 2 - 1 - 1 = 0 rows. The expected reason text is left empty and
    // the case is identified by this value instead.
    empty.declines = "empty_output";
    cases.push_back(std::move(empty));
  }
  // The pad operator sizes its output from the input's height and width.
  for (const auto& [what, x] : {std::pair{"width", Dims{1, 8, 5, "W"}}, std::pair{"height", Dims{"N", 8, "H", 5}}}) {
    ModelBuilder b;
    b.input("x", x)
        .init("w", random_array({8, 4, 3, 3}, 11))
        .node("ConvTranspose", {"x", "w"}, {"y"}, "c", {attr("strides", Ints{3, 3})})
        .output("y");
    // The feed shape gives the symbolic dimensions real sizes for evaluation; the rule itself
    // still sees the unknown ones.
    cases.push_back({.name = std::string("an input of unknown ") + what,
                     .model = b.build_inferred(),
                     .fires = false,
                     .rows = {kDeconvRow},
                     .reason = "height and width of the input 'x' are not known sizes",
                     .feed_shapes = {{"x", {1, 8, 5, 5}}}});
  }
  run_rule_cases(cases, rules::conv_rules());
}

TEST(FormConvert, TransposedConvolutionRefusedBeforeAnyWrite) {
  // A computed weight; and input channels that do not split into the groups (refused
  // before the record of the pad output is written).
  ModelBuilder computed;
  computed.input("x", Ints{1, 2, 3, 3})
      .input("w", Ints{2, 2, 3, 3})
      .node("ConvTranspose", {"x", "w"}, {"y"}, "c", {attr("strides", Ints{3, 3})})
      .output("y");
  run_rule_cases(std::vector<RuleCase>{{.name = "computed weight",
                                        .model = computed.build_inferred(),
                                        .fires = false,
                                        .rows = {kDeconvRow},
                                        .reason = "at input 1"}},
                 rules::conv_rules());
  // The row is called directly here rather than through run_rule_cases, so that the quantization
  // table can be inspected afterwards.
  ModelBuilder b;
  b.input("x", Ints{1, 3, 3, 3})
      .init("w", random_array({3, 2, 3, 3}, 1))
      .node("ConvTranspose", {"x", "w"}, {"y"}, "c", {attr("strides", Ints{3, 3}), attr("group", int64_t{2})})
      .output("y");
  IRGraph ir(b.build());
  QuantTab tab;
  // A record on the input gives the row something it could carry over to the pad output. The table
  // still holding one entry at the end shows that the refusal came first.
  tab.insert_or_assign("x", quant_record("x"));
  const RuleResult r = call_rule_row(conv_row("convert_deconv_to_uxconvtransposepad_conv"), ir, {&ir.node().Get(0)},
                                     rule_context(ir, tab));
  EXPECT_FALSE(r.fired());
  EXPECT_EQ(r.reason(), "3 input channels do not split into 2 groups");
  EXPECT_EQ(tab.size(), 1u);
}

// W'[g M + o, i, a, b] = W[g Cg + i, o, kh - 1 - a, kw - 1 - b], in place under the weight's name.
TEST(FormConvert, TransposedWeightIndexFormula) {
  // The output channels per group differ from the input channels per group, so a mix-up of the two
  // shows in the shape. The kernel is not square either, so swapping its axes cannot go unnoticed.
  const int64_t g = 2, cg = 4, m = 3, kh = 2, kw = 3;
  ModelBuilder b;
  b.input("x", Ints{1, g * cg, 4, 4})
      .init("w", iota({g * cg, m, kh, kw}))
      .node("ConvTranspose", {"x", "w"}, {"y"}, "c", {attr("strides", Ints{3, 3}), attr("group", g)})
      .output("y");
  IRGraph ir(b.build_inferred());
  QuantTab tab;
  // Only this one row is applied, so the weight keeps its groups: [6, 4, 2, 3]. With the whole
  // rule set, the grouped case of the test above ends dense instead.
  ASSERT_TRUE(apply_rule(ir, conv_row("convert_deconv_to_uxconvtransposepad_conv"), {"c"}, tab));
  EXPECT_EQ(only_conv(ir).input(1), "w");
  const Array w = *ir.get_const("w");
  ASSERT_EQ(w.shape(), (Shape{g * m, cg, kh, kw}));
  const std::vector<float> v = w.to_vector<float>();
  for (int64_t gi = 0; gi < g; ++gi)
    for (int64_t o = 0; o < m; ++o)
      for (int64_t i = 0; i < cg; ++i)
        for (int64_t a = 0; a < kh; ++a)
          for (int64_t c = 0; c < kw; ++c) {
            // For gi = 1, o = 2, i = 3, a = 0, c = 1 the source index is ((7 * 3 + 2) * 2 + 1) * 3
            // + 1 = 142, and it is expected at ((5 * 4 + 3) * 2 + 0) * 3 + 1 = 139. The kernel is
            // mirrored in both axes because a transposed convolution scatters what a Conv gathers.
            const float want = static_cast<float>((((gi * cg + i) * m + o) * kh + (kh - 1 - a)) * kw + (kw - 1 - c));
            EXPECT_EQ(v[static_cast<size_t>((((gi * m + o) * cg + i) * kh + a) * kw + c)], want);
          }
}

// ---- 3-D Conv -------------------------------------------------------------------------------

ConvModel conv3d(Shape x, Shape w, std::vector<onnx::AttributeProto> attrs = {}) {
  // The operator stays at its default "Conv" and nothing here fixes the rank, so 4-D shapes work
  // too; some cases below use that to describe an ordinary 2-D Conv.
  return ConvModel{.x = std::move(x), .w = std::move(w), .attrs = std::move(attrs)};
}

// The 2-D Convs the 3-D Conv 'c' becomes, one per depth tap, in the order of the taps (named
// "c_2d", "c_2d_1", ...).
std::vector<const onnx::NodeProto*> tap_convs(const IRGraph& ir) {
  std::vector<const onnx::NodeProto*> convs = nodes_of(ir, "Conv"), out;
  // The graph's own node order is not relied on: each tap is looked up by name. The numbers count
  // the taps that were kept, so when the first kernel tap is left out, the next one is "c_2d". A
  // missing name throws, which also catches a Conv under some other name.
  for (size_t t = 0; t < convs.size(); ++t) {
    const std::string name = t == 0 ? "c_2d" : "c_2d_" + std::to_string(t);
    const auto it =
        std::find_if(convs.begin(), convs.end(), [&](const onnx::NodeProto* c) { return c->name() == name; });
    if (it == convs.end()) throw std::runtime_error("no Conv '" + name + "'");
    out.push_back(*it);
  }
  return out;
}

// The weight elements of every Conv of the graph.
int64_t conv_weight_elems(const IRGraph& ir) {
  int64_t n = 0;
  // The total tells whether taps were dropped or weights enlarged. One tap of [3, 2, 3, 3] counts
  // 54, while all three taps of that kernel would count 162.
  for (const onnx::NodeProto* c : tap_convs(ir)) n += ir.get_const(c->input(1))->size();
  return n;
}

TEST(FormConvert, ThreeDConvToTwoD) {
  // taps: the 2-D Convs; sliced: the taps that read part of the frames; padded: the taps that
  // serve part of the output frames; the bias alone (1) or beside the taps' sum (2).
  const auto lowered = [](int64_t taps, int64_t sliced, int64_t padded, int64_t adds) {
    // Joining n taps takes n - 1 Adds, plus one more when the bias cannot sit on a tap. Each tap
    // brings two Reshapes, one on either side of its Conv, on top of two shared ones, so three
    // taps make 8.
    return std::map<std::string, int64_t>{{"Conv", taps}, {"Slice", sliced}, {"Pad", padded},
                                          {"Add", adds},  {"Transpose", 2},  {"Reshape", 2 + 2 * taps}};
  };
  // Each tap a 2-D Conv of the 3-D weight's [Co, Ci / group, kh, kw] with the spatial pads; the
  // bias on the tap `biased` (-1: none of them).
  const auto check = [](Shape w, Ints pads, int64_t group, int64_t biased) {
    return [w, pads, group, biased](const IRGraph& ir) {
      const auto convs = tap_convs(ir);
      for (size_t t = 0; t < convs.size(); ++t) {
        const onnx::NodeProto& c = *convs[t];
        EXPECT_EQ(ir.get_const(c.input(1))->shape(), w);
        EXPECT_EQ(ir.get_attr_int(c, "group"), group);
        EXPECT_EQ(ir.get_attr_ints(c, "pads"), pads);
        // The bias may enter the sum once only. A third input on more than one tap would add it
        // repeatedly, and on a tap that misses some output frames it would leave those frames
        // without it.
        EXPECT_EQ(c.input_size(), static_cast<int64_t>(t) == biased ? 3 : 2) << c.name();
      }
    };
  };
  // In the first case 4 frames with depth pads of 1 and a depth-3 kernel give 4 output frames. The
  // middle tap reads and serves all 4, so it needs neither Slice nor Pad and carries the bias. The
  // outer taps read 3 frames each, hence 2 Slices, 2 Pads and 2 Adds. When several taps serve
  // every output frame, the cases expect the bias on the first of them.
  const std::vector<RuleCase> cases = {
      converts("plain, padded on every axis",
               conv3d({1, 2, 4, 5, 5}, {3, 2, 3, 3, 3}, {attr("pads", Ints{1, 1, 1, 1, 1, 1})}),
               "convert_3dconv_to_2dconv", lowered(3, 2, 2, 2), check({3, 2, 3, 3}, {1, 1, 1, 1}, 1, 1)),
      converts("depth stride 2, no front pad",
               conv3d({1, 1, 5, 4, 4}, {2, 1, 3, 1, 1}, {attr("strides", Ints{2, 1, 1})}), "convert_3dconv_to_2dconv",
               lowered(3, 3, 0, 2), check({2, 1, 1, 1}, {0, 0, 0, 0}, 1, 0)),
      converts("uneven pads [1, 2, 3, 1, 2, 3]",
               conv3d({1, 2, 3, 6, 7}, {2, 2, 3, 3, 3}, {attr("pads", Ints{1, 2, 3, 1, 2, 3})}),
               "convert_3dconv_to_2dconv", lowered(3, 2, 2, 2), check({2, 2, 3, 3}, {2, 3, 2, 3}, 1, 1)),
      converts("depthwise", conv3d({1, 3, 4, 4, 4}, {3, 1, 2, 3, 3}, {attr("group", int64_t{3})}),
               "convert_3dconv_to_2dconv", lowered(2, 2, 0, 1), check({3, 1, 3, 3}, {0, 0, 0, 0}, 3, 0)),
      converts("auto_pad VALID", conv3d({1, 2, 4, 4, 4}, {2, 2, 2, 2, 2}, {attr("auto_pad", "VALID")}),
               "convert_3dconv_to_2dconv", lowered(2, 2, 0, 1)),
      converts(
          "without a bias",
          [] {
            ConvModel m = conv3d({1, 2, 4, 4, 4}, {3, 2, 3, 1, 1});
            m.bias = false;
            return m;
          }(),
          "convert_3dconv_to_2dconv", lowered(3, 3, 0, 2), check({3, 2, 1, 1}, {0, 0, 0, 0}, 1, -1)),
      converts(
          "float16",
          [] {
            ConvModel m = conv3d({1, 2, 3, 4, 4}, {2, 2, 2, 3, 3});
            m.dtype = DType::float16;
            return m;
          }(),
          "convert_3dconv_to_2dconv", lowered(2, 2, 0, 1),
          [](const IRGraph& ir) {
            for (const onnx::NodeProto* c : tap_convs(ir))
              EXPECT_EQ(ir.get_const(c->input(1))->dtype(), DType::float16);
            // Three frames under a depth-2 kernel give 2 output frames and both taps serve both,
            // so the bias is expected on tap 0, converted to the data's type like the weights.
            EXPECT_EQ(ir.get_const(tap_convs(ir)[0]->input(2))->dtype(), DType::float16);
          }),
      // Depth pads of 2 over 2 frames: each tap serves 2 of the 4 output frames, so the bias
      // is added to the sum, of the data's element type.
      converts(
          "no tap serves every output frame, float16",
          [] {
            // The depth gives 2 + 4 - 3 + 1 = 4 output frames. Tap 0 serves frames 2 and 3, tap 1
            // frames 1 and 2, tap 2 frames 0 and 1. Each reads both input frames, so there is no
            // Slice but three Pads, and two Adds for the sum plus one for the bias.
            ConvModel m = conv3d({1, 2, 2, 4, 4}, {2, 2, 3, 1, 1}, {attr("pads", Ints{2, 0, 0, 2, 0, 0})});
            m.dtype = DType::float16;
            return m;
          }(),
          "convert_3dconv_to_2dconv", lowered(3, 0, 3, 3),
          [](const IRGraph& ir) {
            // The bias has to come in the last Add, after the taps are summed. Were the last Add a
            // join of two taps, its second input would be no constant and the assertion below
            // would stop the test.
            const onnx::NodeProto& last = *nodes_of(ir, "Add").back();
            const std::optional<Array> bias = ir.get_const(last.input(1));
            ASSERT_TRUE(bias);
            // The two bias values lie along axis 2, so they broadcast over the channels of the
            // summed tensor, whose first axis holds the output frames.
            EXPECT_EQ(bias->shape(), (Shape{1, 1, 2, 1}));
            EXPECT_EQ(bias->dtype(), DType::float16);
            for (const onnx::NodeProto* c : tap_convs(ir)) EXPECT_EQ(c->input_size(), 2);
          }),
      // One frame padded by one on each side: the first and the last tap read padding alone.
      converts("a tap that reads padding alone is left out",
               conv3d({1, 2, 1, 4, 4}, {3, 2, 3, 3, 3}, {attr("pads", Ints{1, 1, 1, 1, 1, 1})}),
               "convert_3dconv_to_2dconv", lowered(1, 0, 0, 0),
               [](const IRGraph& ir) { EXPECT_EQ(conv_weight_elems(ir), 3 * 2 * 3 * 3); }),
      // The weights stay the 3-D Conv's own whatever the frames: 16 x 16 x 3 x 3 x 3, where
      // the depth folded into the channels gives (16 x 8) x (16 x 8) x 3 x 3.
      converts("8 frames of 16 channels",
               conv3d({1, 16, 8, 6, 6}, {16, 16, 3, 3, 3}, {attr("pads", Ints{1, 1, 1, 1, 1, 1})}),
               "convert_3dconv_to_2dconv", lowered(3, 2, 2, 2),
               [](const IRGraph& ir) { EXPECT_EQ(conv_weight_elems(ir), 16 * 16 * 3 * 3 * 3); }),
      converts("batch 2", conv3d({2, 2, 4, 4, 4}, {2, 2, 3, 3, 3}, {attr("pads", Ints{1, 1, 1, 1, 1, 1})}),
               "convert_3dconv_to_2dconv", lowered(3, 2, 2, 2)),
      stays("a 2-D Conv", k3dRow, "of rank 4, not 5, so it is no 3-D Conv weight", conv3d({1, 2, 5, 5}, {3, 2, 3, 3})),
      stays("group 2 over 4 channels", k3dRow, "neither 1 nor",
            conv3d({1, 4, 4, 4, 4}, {4, 2, 3, 3, 3}, {attr("group", int64_t{2})})),
      // The taps know neither of these.
      stays("a depth dilation", k3dRow, "the depth is dilated",
            conv3d({1, 2, 6, 4, 4}, {2, 2, 2, 1, 1}, {attr("dilations", Ints{2, 1, 1})})),
      stays("auto_pad SAME_UPPER", k3dRow, "pads the depth by itself",
            conv3d({1, 2, 4, 4, 4}, {2, 2, 2, 1, 1}, {attr("auto_pad", "SAME_UPPER")})),
      stays("a depthwise channel multiplier", k3dRow, "channel multiplier",
            conv3d({1, 2, 4, 4, 4}, {4, 1, 2, 1, 1}, {attr("group", int64_t{2})})),
  };
  run_rule_cases(cases, rules::conv_rules());
}

// The frames each depth tap reads and the output frames it serves, for one input and one
// output channel: per tap, its kernel tap, the first input frame, how many, and the first
// output frame (read from the tap's Slice over the frames and its Pad to the output frames).
TEST(FormConvert, ThreeDTapFrames) {
  struct Tap {
    int64_t k, first_in, count, first_out;
  };
  struct Case {
    // `pad` is applied at both ends of the depth, so d_o is (di + 2 * pad - kd) / stride + 1,
    // rounded down. For the third case that is (4 + 2 - 3) / 2 + 1 = 2.
    int64_t di, kd, stride, pad, d_o;
    std::vector<Tap> taps;
  };
  // Tap k of output frame o reads input frame o * stride + k - pad. In the third case tap 0 would
  // read frame -1 for output 0, which is padding, and frame 1 for output 1, hence {0, 1, 1, 1}. In
  // the last case only tap 1 ever meets the single real frame.
  const Case cases[] = {
      {4, 3, 1, 1, 4, {{0, 0, 3, 1}, {1, 0, 4, 0}, {2, 1, 3, 0}}},
      {5, 3, 2, 0, 2, {{0, 0, 2, 0}, {1, 1, 2, 0}, {2, 2, 2, 0}}},
      {4, 3, 2, 1, 2, {{0, 1, 1, 1}, {1, 0, 2, 0}, {2, 1, 2, 0}}},
      {1, 3, 1, 1, 1, {{1, 0, 1, 0}}},
  };
  for (const Case& c : cases) {
    // Packs the case into one readable number: 421 stands for 4 frames, stride 2 and pad 1.
    SCOPED_TRACE(c.di * 100 + c.stride * 10 + c.pad);
    ModelBuilder b;
    // Tap k of the kernel holds k + 1, so a tap's 2-D weight names its tap.
    Array w = iota({1, 1, c.kd, 1, 1});
    for (float& v : w.mutable_values<float>()) v += 1;
    b.input("x", Ints{1, 1, c.di, 2, 2})
        .init("w", w)
        .node("Conv", {"x", "w"}, {"y"}, "c",
              {attr("strides", Ints{c.stride, 1, 1}), attr("pads", Ints{c.pad, 0, 0, c.pad, 0, 0})})
        .output("y");
    IRGraph ir(b.build_inferred());
    QuantTab tab;
    ASSERT_TRUE(apply_rule(ir, conv_row("convert_3dconv_to_2dconv"), {"c"}, tab));
    const auto convs = tap_convs(ir);
    ASSERT_EQ(convs.size(), c.taps.size());
    for (size_t t = 0; t < convs.size(); ++t) {
      const Tap& want = c.taps[t];
      const onnx::NodeProto& conv = *convs[t];
      EXPECT_EQ(ir.get_const(conv.input(1))->to_vector<float>(), std::vector<float>{static_cast<float>(want.k + 1)});
      // Conv <- Reshape <- Slice of the frames (none: all of them, in order).
      const onnx::NodeProto* slice = ir.pre_nodes(ir.pre_nodes(conv.input(0))[0]->input(0))[0];
      if (slice->op_type() == "Slice") {
        EXPECT_EQ(ir.get_const(slice->input(1))->to_vector<int64_t>(), Ints{want.first_in});
        // The end of a Slice is exclusive, so it is the last frame read plus one. Two frames from
        // 0 at stride 2 are frames 0 and 2, which makes the end 3.
        EXPECT_EQ(ir.get_const(slice->input(2))->to_vector<int64_t>(),
                  Ints{want.first_in + (want.count - 1) * c.stride + 1});
        EXPECT_EQ(ir.get_const(slice->input(4))->to_vector<int64_t>(), Ints{c.stride});
      } else {
        EXPECT_EQ(want.first_in, 0);
        EXPECT_EQ(want.count, c.di);
      }
      // Conv -> Reshape -> Pad to the output frames (none: it serves them all).
      const onnx::NodeProto* after = ir.next_nodes(ir.next_nodes(conv.output(0))[0]->output(0))[0];
      if (after->op_type() == "Pad") {
        // The tensor has four axes with the frames on the first. The pads list all the fronts
        // before all the ends, so entries 0 and 4 are the front and the end of the frame axis.
        const Ints pads = ir.get_const(after->input(1))->to_vector<int64_t>();
        EXPECT_EQ(pads[0], want.first_out);
        // What the tap does not serve must be filled with padding, so that every tap has d_o
        // frames when they are added. One frame served at position 1 of 2 gives a front of 1 and
        // an end of 0.
        EXPECT_EQ(pads[4], c.d_o - want.first_out - want.count);
      } else {
        EXPECT_EQ(want.first_out, 0);
        EXPECT_EQ(want.count, c.d_o);
      }
    }
  }
}

// ---- grouped Conv ---------------------------------------------------------------------------

ConvModel grouped(int64_t c_in, int64_t c_out, int64_t group, Shape k = {1, 1}) {
  // The weight takes c_in / group input channels by integer division, so c_in has to be a multiple
  // of the group. Most cases keep the 1x1 kernel because it plays no part in whether the row
  // fires.
  return ConvModel{.x = {1, c_in, 3, 3},
                   .w = {c_out, c_in / group, k[0], k[1]},
                   .attrs = {attr("group", group), attr("kernel_shape", Ints{k[0], k[1]})}};
}

TEST(FormConvert, GroupedConvPerAlignmentUnit) {
  const std::map<std::string, int64_t> one = {{"Conv", 1}};
  // The dense weight spans all input channels, so its second axis grows from c_in / group to c_in,
  // while the number of outputs stays the same.
  const auto dense = [](Shape w) {
    return [w](const IRGraph& ir) {
      EXPECT_EQ(weight_shape(ir), w);
      EXPECT_EQ(ir.get_attr_int(only_conv(ir), "group"), 1);
      EXPECT_EQ(only_conv(ir).name(), "c");
    };
  };
  const std::string row = "convert_group_conv2d_to_conv2d";
  const auto lite = on(NpuTarget::lite), v2 = on(NpuTarget::v2);
  // The decision rests on input channels per group. On lite 4 and 12 convert while 8 and 16 stay;
  // on v2 8 and 24 convert while 16 and 32 stay. The size limits are tested on both sides: group
  // 512 converts and 513 does not, 1024 input channels convert and 1025 do not.
  std::vector<RuleCase> cases = {
      converts("lite: 4 per group", grouped(8, 4, 2, {3, 3}), row, one, dense({4, 8, 3, 3}), lite),
      converts("lite: 12 per group", grouped(24, 4, 2), row, one, dense({4, 24, 1, 1}), lite),
      stays("lite: 8 per group", kGroupRow, "a multiple of", grouped(16, 4, 2), lite),
      stays("lite: 16 per group", kGroupRow, "a multiple of", grouped(32, 4, 2), lite),
      converts("v2: 8 per group", grouped(16, 4, 2), row, one, dense({4, 16, 1, 1}), v2),
      converts("v2: 24 per group", grouped(48, 4, 2), row, one, dense({4, 48, 1, 1}), v2),
      stays("v2: 16 per group", kGroupRow, "a multiple of", grouped(32, 4, 2), v2),
      stays("v2: 32 per group", kGroupRow, "a multiple of", grouped(64, 4, 2), v2),
      stays("depthwise", kGroupRow, "is depthwise", grouped(8, 8, 8)),
      converts("two outputs per input channel", grouped(8, 16, 8), row, one, dense({16, 8, 1, 1})),
      stays("group 513", kGroupRow, "beyond the conversion", grouped(513, 1026, 513)),
      converts("group 512", grouped(512, 1024, 512), row, one, dense({1024, 512, 1, 1})),
      stays("1025 input channels", kGroupRow, "beyond the conversion", grouped(1025, 5, 5)),
      converts("1024 input channels", grouped(1024, 256, 256), row, one, dense({256, 1024, 1, 1})),
      stays("group 1", kGroupRow, "not grouped", grouped(6, 4, 1)),
      converts(
          "float16",
          [] {
            ConvModel m = grouped(8, 4, 2);
            m.dtype = DType::float16;
            return m;
          }(),
          row, one,
          [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only_conv(ir).input(1))->dtype(), DType::float16); }),
      converts(
          "without a bias",
          [] {
            ConvModel m = grouped(8, 4, 2);
            m.bias = false;
            return m;
          }(),
          row, one, [](const IRGraph& ir) { EXPECT_EQ(only_conv(ir).input_size(), 2); }),
  };
  ModelBuilder computed;
  computed.input("x", Ints{1, 4, 3, 3})
      .input("w", Ints{4, 2, 1, 1})
      .node("Conv", {"x", "w"}, {"y"}, "c", {attr("group", int64_t{2})})
      .output("y");
  cases.push_back({.name = "a computed weight",
                   .model = computed.build_inferred(),
                   .fires = false,
                   .rows = {kGroupRow},
                   .reason = "at input 1"});
  run_rule_cases(cases, rules::conv_rules());
}

TEST(FormConvert, GroupedWeightBlocksAndRecord) {
  // group 2, weight [4, 3, 1, 1]: outputs 0, 1 read input channels 0-2, outputs 2, 3 channels 3-5.
  ModelBuilder b;
  b.input("x", Ints{1, 6, 2, 2})
      .init("w", iota({4, 3, 1, 1}))
      .node("Conv", {"x", "w"}, {"y"}, "c", {attr("group", int64_t{2})})
      .output("y");
  IRGraph ir(b.build_inferred());
  QuantTab tab;
  // The record sits on the weight before the rewrite and has a single scale for the whole tensor,
  // so it can describe the enlarged weight as well.
  tab.insert_or_assign("w", quant_record("w", {.dtype = "int8", .scale = std::vector<double>{0.5}}));
  ASSERT_TRUE(apply_rule(ir, conv_row("convert_group_conv2d_to_conv2d"), {"c"}, tab));
  // The name is read from the rewritten node, so the test makes no assumption about what the dense
  // weight is called.
  const std::string w_new = only_conv(ir).input(1);
  // Read as rows of six input channels: outputs 0 and 1 fill the first three columns, outputs 2
  // and 3 the last three. The zeros keep an output from seeing the other group's channels.
  EXPECT_EQ(ir.get_const(w_new)->to_vector<float>(),
            (std::vector<float>{0, 1, 2, 0, 0, 0, 3, 4, 5, 0, 0, 0, 0, 0, 0, 6, 7, 8, 0, 0, 0, 9, 10, 11}));
  ASSERT_TRUE(tab.contains(w_new));
  EXPECT_EQ(get_text(tab.at(w_new), qkey::dtype), "int8");
}

// ---- a computed weight over a constant --------------------------------------------------------

ConvModel dynamic(Shape x, Shape w, std::vector<onnx::AttributeProto> attrs = {}) {
  // The bias is off because the row accepts a Conv of exactly two inputs; a case that wants one
  // switches it on again.
  return ConvModel{.x = std::move(x), .w = std::move(w), .attrs = std::move(attrs), .bias = false, .data_const = true};
}

// The conversion exchanges the operands: the computed weight is fed as data, a batch of Co items,
// and each window of the constant becomes one filter. The result is ordered by output channel and
// then by window, which is already the order of [1, Co, Ho, Wo], so a Reshape finishes the job
// without a Transpose.
TEST(FormConvert, DynamicWeightToStatic) {
  const std::map<std::string, int64_t> turned = {{"Conv", 1}, {"Reshape", 1}};
  const std::string row = "convert_dynamic_weight_conv_to_static_weight";
  const auto check = [](Shape w) {
    return [w](const IRGraph& ir) {
      EXPECT_EQ(weight_shape(ir), w);
      EXPECT_EQ(only_conv(ir).input(0), "w");
      EXPECT_EQ(only_conv(ir).name(), "c_2static_weight");
      EXPECT_EQ(only(ir, "Reshape").output(0), "y");
    };
  };
  // The first axis of the new weight counts output positions. An 8x8 constant under a 3x3 kernel
  // has 6 * 6 = 36 windows. With pads [0, 1, 2, 0] a 4x4 one has (4 + 2 - 2) * (4 + 1 - 2) = 4 * 3
  // = 12, so the windows must include the padding.
  const std::vector<RuleCase> cases = {
      converts("channels 3 to 16, no pads", dynamic({1, 3, 8, 8}, {16, 3, 3, 3}), row, turned, check({36, 3, 3, 3})),
      converts("pads of 1", dynamic({1, 4, 4, 4}, {5, 4, 3, 3}, {attr("pads", Ints{1, 1, 1, 1})}), row, turned,
               check({16, 4, 3, 3})),
      converts("uneven pads [0, 1, 2, 0]", dynamic({1, 2, 4, 4}, {3, 2, 3, 3}, {attr("pads", Ints{0, 1, 2, 0})}), row,
               turned, check({12, 2, 3, 3})),
      converts("a 1x1 kernel", dynamic({1, 3, 2, 3}, {4, 3, 1, 1}), row, turned, check({6, 3, 1, 1})),
      converts(
          "float16",
          [] {
            ConvModel m = dynamic({1, 2, 3, 3}, {3, 2, 2, 2});
            m.dtype = DType::float16;
            return m;
          }(),
          row, turned,
          [](const IRGraph& ir) { EXPECT_EQ(ir.get_const(only_conv(ir).input(1))->dtype(), DType::float16); }),
      stays("with a bias", kDynamicRow, "has 3 inputs, not 2 inputs",
            [] {
              ConvModel m = dynamic({1, 3, 4, 4}, {2, 3, 3, 3});
              m.bias = true;
              return m;
            }()),
      stays("stride 2", kDynamicRow, "strided", dynamic({1, 3, 5, 5}, {2, 3, 3, 3}, {attr("strides", Ints{2, 1})})),
      stays("dilation 2", kDynamicRow, "dilated", dynamic({1, 3, 5, 5}, {2, 3, 2, 2}, {attr("dilations", Ints{1, 2})})),
      stays("group 2", kDynamicRow, "grouped", dynamic({1, 4, 4, 4}, {2, 2, 3, 3}, {attr("group", int64_t{2})})),
      stays("batch 2", kDynamicRow, "the batch is not 1", dynamic({2, 3, 4, 4}, {2, 3, 3, 3})),
      stays("the ordinary Conv", kDynamicRow, "at input 0",
            [] {
              ConvModel m = conv3d({1, 3, 4, 4}, {2, 3, 3, 3});
              // The bias is removed so that the decline comes from the data not being a constant,
              // at input 0, rather than from the number of inputs.
              m.bias = false;
              return m;
            }()),
  };
  run_rule_cases(cases, rules::conv_rules());
}

// A computed weight of unknown kernel size and no kernel_shape (the output shape recorded):
// the rules at the Conv decline.
TEST(FormConvert, ComputedWeightOfUnknownKernel) {
  // Kernel height "kh" is a symbol, so the output shape is stated on the model instead of being
  // derived. The windows cannot be cut without the kernel size, even though the constant is fully
  // known. The feed then uses a 1x1 kernel, which fits the stated 2x3 output.
  ModelBuilder over_const;
  over_const.input("w", {4, 3, "kh", 1}).init("x", random_array({1, 3, 2, 3}, 11)).node("Conv", {"x", "w"}, {"y"}, "c");
  // The grouped row declines for the computed weight itself, at input 1, and does not get as far
  // as the unknown kernel.
  ModelBuilder grouped;
  grouped.input("x", Ints{1, 4, 3, 3})
      .input("w", {4, 2, "kh", 1})
      .node("Conv", {"x", "w"}, {"y"}, "c", {attr("group", int64_t{2})});
  run_rule_cases(std::vector<RuleCase>{{.name = "over a constant",
                                        .model = over_const.output("y", Ints{1, 4, 2, 3}).build_inferred(),
                                        .fires = false,
                                        .rows = {kDynamicRow},
                                        .reason = "the kernel of 'c' is not known",
                                        .feed_shapes = {{"w", {4, 3, 1, 1}}}},
                                       {.name = "grouped",
                                        .model = grouped.output("y", Ints{1, 4, 3, 3}).build_inferred(),
                                        .fires = false,
                                        .rows = {kGroupRow},
                                        .reason = "at input 1",
                                        .feed_shapes = {{"w", {4, 2, 1, 1}}}}},
                 rules::conv_rules());
}

// Worked by hand: a 1x1 kernel makes row i W + j of the new weight the constant's pixel.
TEST(FormConvert, DynamicWeightRowsAreWindows) {
  ModelBuilder b;
  b.input("w", Ints{2, 2, 1, 1}).init("x", iota({1, 2, 2, 2})).node("Conv", {"x", "w"}, {"y"}, "c").output("y");
  IRGraph ir(b.build_inferred());
  QuantTab tab;
  ASSERT_TRUE(apply_rule(ir, conv_row("convert_dynamic_weight_conv_to_static_weight"), {"c"}, tab));
  EXPECT_EQ(only_conv(ir).input(1), "x");  // rewritten under its name: the Conv was its only reader
  // The constant holds 0 to 3 in channel 0 and 4 to 7 in channel 1. Pixel (0, 0) gives the filter
  // {0, 4}, pixel (0, 1) gives {1, 5}, and so on: the channels come to lie side by side within
  // each row.
  EXPECT_EQ(ir.get_const("x")->to_vector<float>(), (std::vector<float>{0, 4, 1, 5, 2, 6, 3, 7}));
}

TEST(FormConvert, ConvertRowsInOrder) {
  const RuleTableView cvt = rules::conv_rules().convert;
  // The transposed row leaves a grouped Conv when its input is grouped, and the grouped row can
  // still make that dense because it comes later in the table.
  expect_before(cvt, "convert_deconv_to_uxconvtransposepad_conv", "convert_3dconv_to_2dconv");
  expect_before(cvt, "convert_3dconv_to_2dconv", "convert_group_conv2d_to_conv2d");
  expect_before(cvt, "convert_group_conv2d_to_conv2d", "convert_dynamic_weight_conv_to_static_weight");
  for (const char* key : {"convert_deconv_to_uxconvtransposepad_conv", "convert_3dconv_to_2dconv",
                          "convert_group_conv2d_to_conv2d", "convert_dynamic_weight_conv_to_static_weight"}) {
    const RuleRow* row = row_of(cvt, key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ops, (Names{std::string(key).find("deconv") != std::string::npos ? "ConvTranspose" : "Conv"}));
    // No target is excluded in the table itself, so the refusals on t3 and w2 have to come from
    // the transposed row's own check, which is what gives them a reason text.
    EXPECT_TRUE(row->q_equal && row->n_pre_nodes.empty() && !row->limit && row->excl_npu.empty());
  }
}

}  // namespace
}  // namespace vexa

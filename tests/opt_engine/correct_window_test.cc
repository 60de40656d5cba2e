// Window attributes of convolutions and pooling made explicit.
#include "../common/correct_fixture.h"
#include "../common/error_of.h"

namespace vexa {
namespace {

using namespace test;
using test_common::error_of;

// Builds graphs around a single node `w`, lets the correction step rewrite its window attributes,
// and compares the reported lines and the resulting attributes with values worked out by hand. The
// helpers form the expected lines and the model, and the `attr_*` readers find the node again by
// its name afterwards. The tables go through `run_step_cases`, while the transposed convolutions
// on three axes and the refusals drive the correction directly. Where numbers are compared, the
// reference has to be taken before the correction, because the graph is changed in place.
std::string fill(const std::string& op, const std::string& k) { return op + " (w): fill default " + k; }
std::string auto_line(const std::string& op) { return op + " (w): correct auto_pad attributes"; }

// One window node `w` on x of shape `in` (with a weight of shape `weight` for convolutions).
std::unique_ptr<IRGraph> window_graph(const std::string& op, Shape in, std::optional<Shape> weight,
                                      std::vector<onnx::AttributeProto> attrs, std::optional<Shape> out = {}) {
  ModelBuilder b;
  b.input("x", {{in.begin(), in.end()}});
  std::vector<std::string> ins = {"x"};
  // A pool passes no weight, so its node reads `x` alone and has no second source for its kernel;
  // a convolution's kernel can also be read from the trailing extents of `wt`.
  if (weight) {
    b.init("wt", random_floats(*weight, 5));
    ins.push_back("wt");
  }
  b.node(op, ins, {"y"}, "w", std::move(attrs));
  if (out)
    b.output("y", {{out->begin(), out->end()}});
  else
    b.output("y");
  return graph_of(b);
}

Ints attr_ints(const IRGraph& ir, const std::string& name) { return ir.get_attr_ints(node_of(ir, "w"), name); }
std::string attr_str(const IRGraph& ir, const std::string& name) { return ir.get_attr_str(node_of(ir, "w"), name); }
// An absent attribute comes back as none rather than as an error because of the trailing `false`,
// so the tests can ask for absence.
bool has_attr(const IRGraph& ir, const std::string& name) {
  return !is_none(ir.get_attr(node_of(ir, "w"), name, false));
}

// Pads list the starts of the axes first and then their ends, so `p0` has four entries for two
// axes: {top, left, bottom, right}.
const Ints k33 = {3, 3}, s11 = {1, 1}, s22 = {2, 2}, d11 = {1, 1}, p0 = {0, 0, 0, 0};

// The SAME cases follow one sum per axis: output = ceil(in / stride), total = max(0, (output - 1)
// * stride + (kernel - 1) * dilation + 1 - in). Half of the total goes to each side; an odd unit
// goes to the end for SAME_UPPER and to the start for SAME_LOWER.
TEST(CorrectWindow, DefaultsAndAutomaticPadding) {
  // All window attributes but pads, which ONNX lets no automatic padding carry.
  const auto full = [](Ints k, Ints s, const char* pad) {
    // The order matters: the dilated MaxPool case overwrites element 2, the dilations, by its
    // index.
    return std::vector<onnx::AttributeProto>{ints("kernel_shape", k), ints("strides", s), ints("dilations", {1, 1}),
                                             attr("auto_pad", pad)};
  };
  run_step_cases({
      {"Conv without attributes",
       [] {
         // With no `kernel_shape` given, the 3x3 kernel has to come from the last two extents of
         // the weight {4, 3, 3, 3}.
         return window_graph("Conv", {1, 3, 10, 10}, Shape{4, 3, 3, 3}, {});
       },
       {fill("Conv", "dilations"), fill("Conv", "kernel_shape"), fill("Conv", "pads"), fill("Conv", "strides")},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_ints(ir, "dilations"), d11);
         EXPECT_EQ(attr_ints(ir, "kernel_shape"), k33);
         EXPECT_EQ(attr_ints(ir, "pads"), p0);
         EXPECT_EQ(attr_ints(ir, "strides"), s11);
         EXPECT_FALSE(has_attr(ir, "auto_pad"));
       },
       1e-5f},
      {"AveragePool never gets dilations",
       [] {
         // `kernel_shape` must be given here, since a pool has no weight to derive it from.
         return window_graph("AveragePool", {1, 2, 4, 4}, {}, {ints("kernel_shape", {2, 2})});
       },
       {fill("AveragePool", "pads"), fill("AveragePool", "strides")},
       [](const IRGraph& ir) { EXPECT_FALSE(has_attr(ir, "dilations")); },
       1e-6f},
      {"MaxPool gets dilations too",
       [] {
         return window_graph("MaxPool", {1, 2, 4, 4}, {}, {ints("kernel_shape", {2, 2})});
       },
       {fill("MaxPool", "dilations"), fill("MaxPool", "pads"), fill("MaxPool", "strides")},
       nullptr,
       0},
      {"complete attributes: no change",
       [=] {
         auto a = full(k33, s11, "NOTSET");
         // With pads beside NOTSET nothing is left to fill in, so the expected list of lines is
         // empty.
         a.push_back(ints("pads", p0));
         return window_graph("Conv", {1, 3, 6, 6}, Shape{2, 3, 3, 3}, a);
       },
       {},
       nullptr,
       0},
      {"Conv SAME_UPPER, kernel 3",
       [=] {
         return window_graph("Conv", {1, 3, 10, 10}, Shape{4, 3, 3, 3}, full(k33, s11, "SAME_UPPER"));
       },
       {fill("Conv", "pads"), auto_line("Conv")},
       [](const IRGraph& ir) {
         // Input 10, stride 1: the output stays 10, the total is 9 + 3 - 10 = 2, one unit on each
         // side.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{1, 1, 1, 1}));
         // The mode has to change along with the pads, as ONNX does not allow explicit pads beside
         // a SAME mode.
         EXPECT_EQ(attr_str(ir, "auto_pad"), "NOTSET");
       },
       1e-5f},
      {"Conv SAME_UPPER, kernel 2: the end takes the odd unit",
       [=] {
         return window_graph("Conv", {1, 1, 5, 5}, Shape{1, 1, 2, 2}, full({2, 2}, s11, "SAME_UPPER"));
       },
       {fill("Conv", "pads"), auto_line("Conv")},
       [](const IRGraph& ir) {
         // The total is 4 + 2 - 5 = 1 on both axes; its half rounds down to 0 at the start, which
         // leaves 1 for the end.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{0, 0, 1, 1}));
       },
       1e-5f},
      {"Conv SAME_LOWER, kernel 2: the start takes it",
       [=] {
         return window_graph("Conv", {1, 1, 5, 5}, Shape{1, 1, 2, 2}, full({2, 2}, s11, "SAME_LOWER"));
       },
       {fill("Conv", "pads"), auto_line("Conv")},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{1, 1, 0, 0}));
       },
       1e-5f},
      {"Conv SAME with a stride beyond the kernel needs no padding (never negative)",
       [=] {
         // Input 4 with stride 2 gives output 2, and 1 * 2 + 1 - 4 = -1; the total is held at 0.
         return window_graph("Conv", {1, 1, 4, 4}, Shape{1, 1, 1, 1}, full({1, 1}, s22, "SAME_UPPER"));
       },
       {fill("Conv", "pads"), auto_line("Conv")},
       [](const IRGraph& ir) { EXPECT_EQ(attr_ints(ir, "pads"), p0); },
       1e-5f},
      {"MaxPool SAME_UPPER, kernel 3, stride 2",
       [=] {
         return window_graph("MaxPool", {1, 1, 8, 8}, {}, full(k33, s22, "SAME_UPPER"));
       },
       {fill("MaxPool", "pads"), auto_line("MaxPool")},
       [](const IRGraph& ir) {
         // Input 8, stride 2: output 4, total 3 * 2 + 3 - 8 = 1, all of it at the end.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{0, 0, 1, 1}));
       },
       0},
      {"dilated MaxPool SAME_UPPER pads for the dilated extent",
       [=] {
         auto a = full(k33, s22, "SAME_UPPER");
         a[2] = ints("dilations", {2, 2});
         return window_graph("MaxPool", {1, 1, 8, 8}, {}, a);
       },
       {fill("MaxPool", "pads"), auto_line("MaxPool")},
       [](const IRGraph& ir) {
         // Dilation 2 spreads a kernel of 3 over 5 elements, so the total is 3 * 2 + 5 - 8 = 3,
         // split 1 and 2. Using the plain kernel would give the {0, 0, 1, 1} of the case before.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{1, 1, 2, 2}));
       },
       0},
      {"VALID becomes NOTSET",
       [=] {
         return window_graph("Conv", {1, 1, 5, 5}, Shape{1, 1, 3, 3}, full(k33, s11, "VALID"));
       },
       {fill("Conv", "pads"), auto_line("Conv")},
       [](const IRGraph& ir) { EXPECT_EQ(attr_str(ir, "auto_pad"), "NOTSET"); },
       1e-5f},
      // ONNX lets no pads stand beside SAME padding: it is resolved on every spatial rank.
      {"1-D SAME_UPPER, kernel 4: the end takes the odd unit",
       [] {
         return window_graph("Conv", {1, 1, 10}, Shape{1, 1, 4}, {attr("auto_pad", "SAME_UPPER")});
       },
       {fill("Conv", "dilations"), fill("Conv", "kernel_shape"), fill("Conv", "pads"), fill("Conv", "strides"),
        auto_line("Conv")},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_str(ir, "auto_pad"), "NOTSET");
         // One spatial axis has two pads. The weight gives kernel 4, the total is 9 + 4 - 10 = 3,
         // and the split is 1 and 2.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{1, 2}));
       },
       1e-5f},
      {"1-D SAME_UPPER over a length not known: kept, and no pads beside it",
       [] {
         ModelBuilder b;
         // `window_graph` takes numeric extents only, so the symbolic length "T" needs a model
         // built by hand. Dilations, kernel and strides are still filled, since none of them
         // depends on the length.
         b.input("x", {1, 1, "T"}).init("wt", random_floats({1, 1, 3}, 5));
         b.node("Conv", {"x", "wt"}, {"y"}, "w", {attr("auto_pad", "SAME_UPPER")});
         return graph_of(b.output("y"));
       },
       {fill("Conv", "dilations"), fill("Conv", "kernel_shape"), fill("Conv", "strides")},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_str(ir, "auto_pad"), "SAME_UPPER");
         EXPECT_FALSE(has_attr(ir, "pads"));
       },
       -1},
      {"5-D Conv SAME_UPPER, kernel 3, stride 2 on depth",
       [] {
         return window_graph("Conv", {1, 2, 5, 6, 6}, Shape{3, 2, 3, 3, 2},
                             {ints("strides", {2, 1, 1}), attr("auto_pad", "SAME_UPPER")});
       },
       {fill("Conv", "dilations"), fill("Conv", "kernel_shape"), fill("Conv", "pads"), auto_line("Conv")},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_str(ir, "auto_pad"), "NOTSET");
         // Depth 5 at stride 2 gives output 3 and total 4 + 3 - 5 = 2; height has 5 + 3 - 6 = 2;
         // width, with kernel 2, has 5 + 2 - 6 = 1. The starts are therefore 1, 1, 0 and the ends
         // 1, 1, 1.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{1, 1, 0, 1, 1, 1}));
       },
       1e-5f},
      {"3-D MaxPool SAME_LOWER: the start takes the odd unit",
       [] {
         return window_graph(
             "MaxPool", {1, 2, 4, 5, 5}, {},
             {ints("kernel_shape", {2, 2, 3}), ints("strides", {1, 2, 2}), attr("auto_pad", "SAME_LOWER")});
       },
       {fill("MaxPool", "dilations"), fill("MaxPool", "pads"), auto_line("MaxPool")},
       [](const IRGraph& ir) {
         // The totals are 3 + 2 - 4 = 1, 4 + 2 - 5 = 1 and 4 + 3 - 5 = 2: the two odd units go to
         // the starts, and the last axis is split evenly.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{1, 1, 1, 0, 0, 1}));
       },
       0},
      {"1-D VALID becomes NOTSET",
       [] {
         return window_graph("Conv", {1, 1, 10}, Shape{1, 1, 3}, {attr("auto_pad", "VALID")});
       },
       {fill("Conv", "dilations"), fill("Conv", "kernel_shape"), fill("Conv", "pads"), fill("Conv", "strides"),
        auto_line("Conv")},
       nullptr,
       1e-5f},
  });
}

// An input of 3 with stride 2 and kernel 3 covers (3 - 1) * 2 + 3 = 7 elements before padding. A
// requested output of 6 must lose one unit to pads, and one of 8 must gain one through
// `output_padding`.
TEST(CorrectWindow, TransposedConvolutionOutputShape) {
  const std::string replace = "ConvTranspose (w): use pad/output_pad to replace output_shape";
  const auto conv_t = [](Ints out_shape, const char* pad, Shape out) {
    // Kernel, strides, dilations and pads are all present, so no fill line is expected in these
    // cases.
    std::vector<onnx::AttributeProto> a = {ints("kernel_shape", {3, 3}), ints("strides", {2, 2}),
                                           ints("dilations", {1, 1}), ints("pads", {0, 0, 0, 0})};
    // An empty list stands for "no output_shape": the attribute is then left out, not written
    // empty.
    if (!out_shape.empty()) a.push_back(ints("output_shape", out_shape));
    a.push_back(attr("auto_pad", pad));
    return window_graph("ConvTranspose", {1, 8, 3, 3}, Shape{8, 4, 3, 3}, a, out);
  };
  run_step_cases({
      {"odd total: the start takes the unit, as the evaluator reads output_shape",
       [&] {
         // A transposed convolution's weight has the input channels first, so {8, 4, 3, 3} turns 8
         // channels into the 4 of the declared output.
         return conv_t({6, 6}, "NOTSET", Shape{1, 4, 6, 6});
       },
       {replace},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{1, 1, 0, 0}));
         EXPECT_EQ(attr_ints(ir, "output_padding"), (Ints{0, 0}));
         EXPECT_EQ(attr_str(ir, "auto_pad"), "NOTSET");
         EXPECT_FALSE(has_attr(ir, "output_shape"));
       },
       1e-5f},
      {"a larger output goes into output_padding",
       [&] {
         return conv_t({8, 8}, "NOTSET", Shape{1, 4, 8, 8});
       },
       {replace},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_ints(ir, "pads"), p0);
         // 8 is one more than the 7 covered, so the pads stay 0 and each axis gets one unit of
         // output padding.
         EXPECT_EQ(attr_ints(ir, "output_padding"), (Ints{1, 1}));
       },
       1e-5f},
      {"SAME_UPPER with output_shape: the end takes the unit, no auto_pad line",
       [&] {
         return conv_t({6, 6}, "SAME_UPPER", Shape{1, 4, 6, 6});
       },
       {replace},
       [](const IRGraph& ir) {
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{0, 0, 1, 1}));
         EXPECT_EQ(attr_str(ir, "auto_pad"), "NOTSET");
       },
       1e-5f},
      {"SAME_UPPER without output_shape",
       [&] {
         return conv_t({}, "SAME_UPPER", Shape{1, 4, 6, 6});
       },
       {auto_line("ConvTranspose")},
       [](const IRGraph& ir) {
         // SAME makes the output input times stride, 3 * 2 = 6, so the one surplus unit is cut at
         // the end.
         EXPECT_EQ(attr_ints(ir, "pads"), (Ints{0, 0, 1, 1}));
         EXPECT_FALSE(has_attr(ir, "output_padding"));
       },
       1e-5f},
  });
  // Three spatial axes: six pads.
  auto ir = window_graph("ConvTranspose", {1, 2, 3, 3, 3}, Shape{2, 2, 3, 3, 3},
                         {ints("strides", {2, 2, 2}), ints("output_shape", {6, 6, 6})}, Shape{1, 2, 6, 6, 6});
  // The check is built while the graph still has `output_shape`; made after `run_correct` it would
  // compare the corrected graph with itself.
  NumericCheck numbers(*ir);
  run_correct(*ir);
  EXPECT_EQ(attr_ints(*ir, "pads"), (Ints{1, 1, 1, 0, 0, 0}));
  numbers.expect_unchanged(1e-5f);
  // And SAME_UPPER on three spatial axes: the end takes each odd unit.
  ir = window_graph("ConvTranspose", {1, 2, 3, 3, 3}, Shape{2, 2, 3, 3, 3},
                    {ints("strides", {2, 2, 2}), attr("auto_pad", "SAME_UPPER")});
  // Assigning the new graph destroyed the first one, so this graph needs a check of its own.
  NumericCheck same(*ir);
  run_correct(*ir);
  EXPECT_EQ(attr_ints(*ir, "pads"), (Ints{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(attr_str(*ir, "auto_pad"), "NOTSET");
  same.expect_unchanged(1e-5f);
}

TEST(CorrectWindow, MissingShapesAndKernelsAreErrors) {
  auto ir = window_graph("MaxPool", {1, 1, 4, 4}, {}, {});
  // `correct_ops` is called directly so that `error_of` can compare the whole message of the
  // refusal.
  EXPECT_EQ(error_of([&] { correct_ops(*ir, nullptr); }), "MaxPool('w') has no kernel_shape and none can be derived!");
  ModelBuilder b;
  // The weight's shape is known here and the input's is not, so the refusal is about `x` and not
  // about the kernel.
  b.input("x", std::nullopt).init("wt", random_floats({1, 1, 1, 1}, 1)).node("Conv", {"x", "wt"}, {"y"}, "w");
  ir = graph_of(b.output("y"));
  EXPECT_EQ(error_of([&] { correct_ops(*ir, nullptr); }), "Conv('w'): the shape of input 'x' is unknown!");
  EXPECT_FALSE(has_attr(*ir, "dilations"));  // nothing written before the refusal
}

}  // namespace
}  // namespace vexa

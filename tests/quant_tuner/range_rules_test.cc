// The range rules, one table of small graphs each: result, every record afterwards, forbid.
#include "../common/error_of.h"
#include "../common/log_recorder.h"
#include "tuner_kit.h"
#include "vexa/qmath/qmath.h"

namespace vexa {
namespace {

using namespace test;

// Gives a one-dimensional array; index tables that need rows are reshaped by the caller.
Array i64(std::vector<int64_t> v) { return Array::from_vector(v); }
std::vector<onnx::AttributeProto> ints_attr(const char* name, std::vector<int64_t> v) { return {attr(name, v)}; }

// The level decides whether rules may still write on a QAT graph: the Split cases use level 3,
// while the test of repeated pass-back uses level 2, where the activation's own update is refused.
IRGraphOptions qat_options(int64_t opt_level) {
  IRGraphOptions opts;
  opts.settings.qat = true;
  opts.settings.opt_level = opt_level;
  return opts;
}

// ---- Concat and Split -------------------------------------------------------------------------

std::unique_ptr<IRGraph> split_graph(bool qat) {
  // Both graphs have the same nodes and differ in their options alone, so a different result comes
  // from the QAT setting.
  return test::ModelBuilder()
      .input("x", {1, 4})
      .node("Split", {"x"}, {"s0", "s1"}, "S", {attr("axis", int64_t{1})})
      .output("s0", {1, 2})
      .output("s1", {1, 2})
      .ir(qat ? qat_options(3) : IRGraphOptions{});
}

// a from a MaxPool with indices, b from a MaxPool, c read by a Sigmoid too.
std::unique_ptr<IRGraph> concat_graph() {
  // A 1x1 kernel keeps the 4x4 shape, so the pooled tensors can be joined with c on axis 1. The
  // three inputs of the Concat differ in just what the rule looks at: a has a sibling output with
  // indices, b is plain, and c has a second reader.
  const auto k1 = ints_attr("kernel_shape", {1, 1});
  return test::ModelBuilder()
      .input("x1", {1, 1, 4, 4})
      .input("x2", {1, 1, 4, 4})
      .input("x3", {1, 1, 4, 4})
      .node("MaxPool", {"x1"}, {"a", "ai"}, "M1", k1)
      .node("MaxPool", {"x2"}, {"b"}, "M2", k1)
      .node("Relu", {"x3"}, {"c"}, "relu")
      .node("Sigmoid", {"c"}, {"c2"}, "sig")
      .node("Concat", {"a", "b", "c"}, {"y"}, "C", {attr("axis", int64_t{1})})
      .output("y", {1, 3, 4, 4})
      .output("ai", {1, 1, 4, 4}, onnx::TensorProto::INT64)
      .output("c2", {1, 1, 4, 4})
      .ir();
}

// The Concat is the one node that reads t, but it does so through two slots. Readers are counted
// by slot, so t is treated as shared and keeps its range.
std::unique_ptr<IRGraph> concat_twice() {
  return test::ModelBuilder()
      .input("x", {1, 2})
      .node("Relu", {"x"}, {"t"}, "relu")
      .node("Concat", {"t", "t"}, {"y"}, "C", {attr("axis", int64_t{1})})
      .output("y", {1, 4})
      .ir();
}

TEST(RangeRules, ConcatSplit) {
  // A NaN bound stands for a record whose minimum was never usable; it must not slip into a
  // minimum or maximum by way of a comparison that is false for NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto split = [] { return split_graph(false); };
  auto split_qat = [] { return split_graph(true); };
  // Each case gives a name, a graph, the records before, the node, the expected result and the
  // records expected to differ, then the forbid set before and after. For Split the input takes
  // the envelope of the outputs: [-1, 2] and [-3, 1] give [-3, 2]. With several channels channel 0
  // alone is read, so -9 and 9 do not count, and the result has one element per bound.
  run_range_cases(
      {
          {"outputs without record", split, {{"x", {{-5}, {5}}}}, "S", false, {}},
          {"first output without range",
           split,
           {{"x", {{-5}, {5}}}, {"s0", {{}, {}}}, {"s1", {{-1}, {1}}}},
           "S",
           false,
           {}},
          {"envelope of both outputs, narrowed",
           split,
           {{"x", {{-5}, {5}}}, {"s0", {{-1}, {2}}}, {"s1", {{-3}, {1}}}},
           "S",
           true,
           {{"x", {{-3}, {2}}}}},
          {"channel 0 only, one-element lists",
           split,
           {{"x", {{-5, -5}, {5, 5}}}, {"s0", {{-1, -9}, {2, 9}}}, {"s1", {{-3}, {1}}}},
           "S",
           true,
           {{"x", {{-3}, {2}}}}},
          {"NaN minimum enters no envelope",
           split,
           {{"x", {{-5}, {5}}}, {"s0", {{nan}, {2}}}, {"s1", {{nan}, {1}}}},
           "S",
           false,
           {}},
          {"input in forbid",
           split,
           {{"x", {{-5}, {5}}}, {"s0", {{-1}, {2}}}, {"s1", {{-3}, {1}}}},
           "S",
           false,
           {},
           {"x"},
           {"x"}},
          {"QAT: an input with range stays",
           split_qat,
           {{"x", {{-5}, {5}}}, {"s0", {{-1}, {2}}}, {"s1", {{-3}, {1}}}},
           "S",
           false,
           {}},
          {"QAT: an input without range takes the envelope",
           split_qat,
           {{"x", {{}, {}}}, {"s0", {{-1}, {2}}}, {"s1", {{-3}, {1}}}},
           "S",
           true,
           {{"x", {{-3}, {2}}}}},
          {"shared input and MaxPool with indices skipped",
           concat_graph,
           {{"a", {{-4}, {4}}}, {"b", {{-4}, {4}}}, {"c", {{-4}, {4}}}, {"y", {{-1}, {1}}}},
           "C",
           true,
           {{"b", {{-1}, {1}}}}},
          {"one tensor in two slots counts as shared",
           concat_twice,
           {{"t", {{-4}, {4}}}, {"y", {{-1}, {1}}}},
           "C",
           false,
           {}},
      },
      _p_adjust_concat_split);
}

// ---- pass-through operators ---------------------------------------------------------------------

std::unique_ptr<IRGraph> reshape_chain() {
  // The Transpose below the Reshape is there for the forward direction: a range carried onto r has
  // to go on to t as well.
  return test::ModelBuilder()
      .input("x", {1, 4})
      .init("shape", i64({2, 2}), false)
      .node("Reshape", {"x", "shape"}, {"r"}, "R")
      .node("Transpose", {"r"}, {"t"}, "T")
      .output("t", {2, 2})
      .ir();
}

// The second output holds positions and not values, yet it shares the node's range handling: with
// it present the input's range goes forward to both outputs.
std::unique_ptr<IRGraph> maxpool_indices() {
  return test::ModelBuilder()
      .input("x", {1, 1, 4, 4})
      .node("MaxPool", {"x"}, {"v", "idx"}, "M", ints_attr("kernel_shape", {1, 1}))
      .output("v", {1, 1, 4, 4})
      .output("idx", {1, 1, 4, 4}, onnx::TensorProto::INT64)
      .ir();
}

// x [1, 1, 2, 8] -> Resize by 0.5 (`mode`) -> y [1, 1, 1, 4].
std::unique_ptr<IRGraph> shrink(const char* mode) {
  // The empty second name leaves roi out and keeps the scales in the third slot. Scales of 0.5
  // turn 2x8 into 1x4. The mode is the one thing that varies, because it decides the direction in
  // which the range travels.
  return test::ModelBuilder()
      .input("x", {1, 1, 2, 8})
      .init("scales", Array::from_vector(std::vector<float>{1, 1, 0.5f, 0.5f}), false)
      .node("Resize", {"x", "", "scales"}, {"y"}, "RS", {attr("mode", mode)})
      .output("y", {1, 1, 1, 4})
      .ir();
}

// x [1, 1, 4, 4] -> Relu -> r -> cubic Resize by 2 (half_pixel) -> y [1, 1, 8, 8].
std::unique_ptr<IRGraph> cubic_after_relu() {
  // The Relu keeps r at or above 0, so whatever lies below 0 in y can come only from the negative
  // weights of the cubic.
  return test::ModelBuilder()
      .input("x", {1, 1, 4, 4})
      .init("scales", Array::from_vector(std::vector<float>{1, 1, 2, 2}), false)
      .node("Relu", {"x"}, {"r"}, "relu")
      .node("Resize", {"r", "", "scales"}, {"y"}, "RS", {attr("mode", "cubic")})
      .output("y", {1, 1, 8, 8})
      .ir();
}

// The Conv also reads x, so narrowing x to suit the Transpose would clip what the Conv sees. The
// range has to go forward to t, and c must stay as it is.
std::unique_ptr<IRGraph> shared_transpose() {
  return test::ModelBuilder()
      .input("x", {1, 2, 2, 2})
      .init("w", floats(std::vector<float>(4, 0.5f), {2, 2, 1, 1}), false)
      .node("Transpose", {"x"}, {"t"}, "T", ints_attr("perm", {0, 2, 3, 1}))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .output("t", {1, 2, 2, 2})
      .output("c", {1, 2, 2, 2})
      .ir();
}

// d -> GatherND -> g -> Mul(k) -> u; y = ScatterND(d, idx, u): the data read twice, updates
// computed from it (a row written in place from the tensor's own values); `relu_after` reads y.
std::unique_ptr<IRGraph> scatter_computed(bool relu_after = false) {
  // Rows 1 and 3 of d are gathered, doubled and written to rows 0 and 2. Rows 1 and 3 of y are
  // thus still the data, while the others are updates that can reach twice as far.
  test::ModelBuilder m;
  m.input("d", {4, 2})
      .init("gi", i64({1, 3}).reshape({2, 1}), false)
      .init("si", i64({0, 2}).reshape({2, 1}), false)
      .init("k", floats({2.0f}, {}), false)
      .node("GatherND", {"d", "gi"}, {"g"}, "G")
      .node("Mul", {"g", "k"}, {"u"}, "mul")
      .node("ScatterND", {"d", "si", "u"}, {"y"}, "S");
  // The flag appends a Reshape, not a Relu: a pass-through reader of y, which shows that the
  // joined range is carried further down.
  if (relu_after) m.node("Reshape", {"y", "shape"}, {"r"}, "R").init("shape", i64({8}), false).output("r", {8});
  return m.output("y", {4, 2}).ir();
}

// y = ScatterND(d, idx, u), d read by the scatter alone.
std::unique_ptr<IRGraph> scatter_alone() {
  // The updates come from an input of their own here, so d has a single reader and may take the
  // range of y.
  return test::ModelBuilder()
      .input("d", {4, 2})
      .input("u", {2, 2})
      .init("si", i64({0, 2}).reshape({2, 1}), false)
      .node("ScatterND", {"d", "si", "u"}, {"y"}, "S")
      .output("y", {4, 2})
      .ir();
}

// d [1, 4] -> Sigmoid -> Mul(-1) -> u; y = ScatterND(d, [[0]], u): the data written over in
// whole with updates computed from it.
std::unique_ptr<IRGraph> scatter_whole() {
  // Index 0 addresses the only row of d, so no element of the data survives in y. Its range is
  // then that of the updates, and joining in the range of d would only widen it.
  return test::ModelBuilder()
      .input("d", {1, 4})
      .init("idx", i64({0}).reshape({1, 1}), false)
      .init("k", floats({-1.0f}, {}), false)
      .node("Sigmoid", {"d"}, {"s"}, "sig")
      .node("Mul", {"s", "k"}, {"u"}, "mul")
      .node("ScatterND", {"d", "idx", "u"}, {"y"}, "S")
      .output("y", {1, 4})
      .ir();
}

// The table is an initialiser and not the output of a node, but it has a record, and the backward
// step writes to that record as it would for any tensor.
std::unique_ptr<IRGraph> gather_const() {
  return test::ModelBuilder()
      .input("idx", {2}, onnx::TensorProto::INT64)
      .init("table", floats(std::vector<float>(8, 0.5f), {4, 2}), false)
      .node("Gather", {"table", "idx"}, {"g"}, "G")
      .output("g", {2, 2})
      .ir();
}

// A rule that passes values through may give the output's range back to its input only when this
// node is the input's one reader and each output value is picked from the input. Otherwise the
// range goes forward. Backward writes leave forbid alone. Forward writes add each tensor whose
// record changed, so that a later rule does not undo them, and they go ahead even where the tensor
// is already in forbid.
TEST(RangeRules, PassThrough) {
  // For the cubic Resize by 2 the reach is 4 * (1.28125 * 1.28125 - 1) / 2, about 1.283, on either
  // side of [0, 4]. A measured [-0.5, 4.2] lies within [-1.283, 5.283] and stays; [-3, 9] does not
  // and is cut to it. For ScatterND the output's [-1, 3] joined with the updates' [-2, 1] gives
  // [-2, 3], without the data's [-4, 5], which is used only when the output has no range.
  run_range_cases(
      {
          {"backward: the input takes the output's range",
           reshape_chain,
           {{"x", {{-5}, {5}}}, {"r", {{-1}, {1}, "int16"}}, {"t", {{-1}, {1}}}},
           "R",
           true,
           {{"x", {{-1}, {1}}}}},
          {"backward refused for a forbidden input",
           reshape_chain,
           {{"x", {{-5}, {5}}}, {"r", {{-1}, {1}}}},
           "R",
           false,
           {},
           {"x"},
           {"x"}},
          {"output without record", reshape_chain, {{"x", {{-5}, {5}}}, {"t", {{-1}, {1}}}}, "R", false, {}},
          {"output without range: forward to everything below",
           reshape_chain,
           {{"x", {{-2}, {3}}}, {"r", {{}, {}}}, {"t", {{-9}, {9}}}},
           "R",
           true,
           {{"r", {{-2}, {3}}}, {"t", {{-2}, {3}}}},
           {},
           {"r", "t"}},
          {"forward keeps every channel",
           reshape_chain,
           {{"x", {{-1, -2}, {1, 2}}}, {"r", {{}, {}}}, {"t", {{-9}, {9}}}},
           "R",
           true,
           {{"r", {{-1, -2}, {1, 2}}}, {"t", {{-1, -2}, {1, 2}}}},
           {},
           {"r", "t"}},
          {"forward: an unchanged tensor is not forbidden",
           reshape_chain,
           {{"x", {{-2}, {3}}}, {"r", {{}, {}}}, {"t", {{-2}, {3}}}},
           "R",
           true,
           {{"r", {{-2}, {3}}}},
           {},
           {"r"}},
          {"forward without input record", reshape_chain, {{"r", {{}, {}}}, {"t", {{-9}, {9}}}}, "R", false, {}},
          {"MaxPool with indices: forward to both outputs",
           maxpool_indices,
           {{"x", {{-4}, {4}}}, {"v", {{-1}, {1}}}, {"idx", {{0}, {15}}}},
           "M",
           true,
           {{"v", {{-4}, {4}}}, {"idx", {{-4}, {4}}}},
           {},
           {"idx", "v"}},
          {"input read elsewhere: forward, even over forbid",
           shared_transpose,
           {{"x", {{-4}, {4}}}, {"t", {{-1}, {1}}}, {"c", {{-9}, {9}}}},
           "T",
           true,
           {{"t", {{-4}, {4}}}},
           {"t"},
           {"t"}},
          // An average's range is narrower than its input's: given back, it would clip the
          // input's extremes. Nearest picks values, so its input takes the output's range.
          {"linear Resize: forward, its input keeps its range",
           [] { return shrink("linear"); },
           {{"x", {{0}, {11}}}, {"y", {{2}, {7}}}},
           "RS",
           true,
           {{"y", {{0}, {11}}}},
           {},
           {"y"}},
          // A cubic's weights go negative: an output reaches past its input's range by at
          // most (S - 1) / 2 of it, S the largest sum of weight magnitudes (1.375 across the
          // width at the half step, 1 across a height of two whose outer taps clamp onto the
          // inner ones). Within that bound it takes what calibration saw it reach.
          {"cubic Resize: forward, its measured range inside its input's keeps the input's",
           [] { return shrink("cubic"); },
           {{"x", {{0}, {11}}}, {"y", {{2}, {7}}}},
           "RS",
           true,
           {{"y", {{0}, {11}}}},
           {},
           {"y"}},
          {"cubic Resize by 2 after a Relu: below 0 as far as calibration saw it, its own range",
           cubic_after_relu,
           {{"r", {{0}, {4}}}, {"y", {{-0.5}, {4.2}}}},
           "RS",
           false,
           {}},
          // Doubled: the interior taps at 0.25 and 0.75 of a step sum to 1.28125 per axis.
          {"cubic Resize by 2 after a Relu: a measured range past the taps' reach is cut to it",
           cubic_after_relu,
           {{"r", {{0}, {4}}}, {"y", {{-3}, {9}}}},
           "RS",
           true,
           {{"y", {{-4 * (1.28125 * 1.28125 - 1) / 2}, {4 + 4 * (1.28125 * 1.28125 - 1) / 2}}}},
           {},
           {"y"}},
          {"nearest Resize: backward",
           [] { return shrink("nearest"); },
           {{"x", {{0}, {11}}}, {"y", {{2}, {7}}}},
           "RS",
           true,
           {{"x", {{2}, {7}}}}},
          // A scatter's output holds its updates beside its data: carried forward, the
          // data's range alone would clip the rows written.
          {"ScatterND, data read elsewhere: forward, the output holds the updates too",
           [] { return scatter_computed(true); },
           {{"d", {{-1}, {3}}}, {"g", {{-1}, {3}}}, {"u", {{-2}, {6}}}, {"y", {{-1}, {3}}}, {"r", {{-1}, {3}}}},
           "S",
           true,
           {{"y", {{-2}, {6}}}, {"r", {{-2}, {6}}}},
           {},
           {"r", "y"}},
          // The output's own range holds the data it keeps: the data's wider range would
          // coarsen the rows written.
          {"ScatterND, data read elsewhere: forward, its own range with the updates'",
           [] { return scatter_computed(); },
           {{"d", {{-4}, {5}}}, {"u", {{-2}, {1}}}, {"y", {{-1}, {3}}}},
           "S",
           true,
           {{"y", {{-2}, {3}}}},
           {},
           {"y"}},
          {"ScatterND, updates without range: its own range stays",
           [] { return scatter_computed(); },
           {{"d", {{-1}, {3}}}, {"u", {{}, {}}}, {"y", {{-2}, {6}}}},
           "S",
           false,
           {}},
          {"ScatterND, its data written over by its own negated Sigmoid: the output's range stays",
           scatter_whole,
           {{"d", {{-3}, {3}}}, {"s", {{0.05}, {0.95}}}, {"u", {{-0.95}, {-0.05}}}, {"y", {{-0.95}, {-0.05}}}},
           "S",
           false,
           {}},
          {"ScatterND, an output without range: forward, the data's range with the updates'",
           scatter_whole,
           {{"d", {{-3}, {3}}}, {"u", {{-0.95}, {-0.05}}}, {"y", {{}, {}}}},
           "S",
           true,
           {{"y", {{-3}, {3}}}},
           {},
           {"y"}},
          {"ScatterND, data read by it alone: backward, the data takes the output's range",
           scatter_alone,
           {{"d", {{-1}, {3}}}, {"u", {{-2}, {6}}}, {"y", {{-2}, {6}}}},
           "S",
           true,
           {{"d", {{-2}, {6}}}}},
          {"constant first input: backward onto its record",
           gather_const,
           {{"table", {{-1}, {1}}}, {"g", {{-0.5}, {0.5}}}},
           "G",
           true,
           {{"table", {{-0.5}, {0.5}}}}},
      },
      _p_adjust_no_change_node);
}

// ---- Pad values carried forward ------------------------------------------------------------------

// How the Pad "D" of pad_chain pads.
struct PadForm {
  // The mode matters to the rule because constant padding alone writes a new value; reflect
  // repeats values that the input already holds.
  std::string mode = "constant";
  // All begins come first and then all ends, in axis order, so this adds one row or column on each
  // side of the last two axes. A negative entry crops; with no positive entry the pad value is
  // never written.
  std::vector<int64_t> pads = {0, 0, 1, 1, 0, 0, 1, 1};
  // An absent value means 0, the operator's default, which is different from passing 0 explicitly:
  // the node then has no third input.
  std::optional<float> value;  // none: left out
  bool computed = false;       // the value is the graph input "v" (a record of its own)
  bool attributes = false;     // at opset 10: pads and value as attributes
};

// x [1, 1, 4, 4] -> `first` "P" -> a -> Pad "D" -> p -> Reshape "R" -> r; after a Relu, a is
// read by a Neg too.
std::unique_ptr<IRGraph> pad_chain(const std::string& first, const PadForm& f = {}) {
  // Pad takes pads and value as attributes up to opset 10 and as inputs from opset 11, so the form
  // of the node and the opset have to change together.
  test::ModelBuilder m(f.attributes ? 10 : 13);
  // A shape of -1 flattens whatever arrives, so the same Reshape fits each first operator and each
  // set of pads although their sizes differ.
  m.input("x", {1, 1, 4, 4}).init("shape", i64({-1}), false);
  // AveragePool and Resize need attributes or inputs of their own; any other operator is built as
  // a plain node with one input.
  if (first == "AveragePool")
    m.node(first, {"x"}, {"a"}, "P", {attr("kernel_shape", std::vector<int64_t>{2, 2})});
  else if (first == "Resize")
    m.init("scales", floats({1, 1, 0.5f, 0.5f}), false)
        .node(first, {"x", "", "scales"}, {"a"}, "P", {attr("mode", "linear")});
  else
    m.node(first, {"x"}, {"a"}, "P");
  std::vector<onnx::AttributeProto> attrs = {attr("mode", f.mode)};
  std::vector<std::string> in = {"a"};
  // Attributes and inputs exclude each other: at opset 10 the node keeps its single input a.
  if (f.attributes) {
    attrs.push_back(attr("pads", f.pads));
    if (f.value) attrs.push_back(attr("value", *f.value));
  } else {
    m.init("pads", i64(f.pads), false);
    in.push_back("pads");
    // A computed value wins over a fixed one. It has to be a graph input and not an initialiser,
    // so that the rule cannot read the number and must use the record of v.
    if (f.computed) {
      m.input("v", {});
      in.push_back("v");
    } else if (f.value) {
      m.init("v", floats({*f.value}, {}), false);
      in.push_back("v");
    }
  }
  m.node("Pad", in, {"p"}, "D", attrs).node("Reshape", {"p", "shape"}, {"r"}, "R");
  // A second reader of a keeps the Pad from handing its range back, so the case exercises the Pad
  // as the node from which the range starts forward.
  if (first == "Relu") m.node("Neg", {"a"}, {"n"}, "neg").output("n", {1, 1, 4, 4});  // a read twice
  return m.output("r", {-1}).ir();
}

// The rule of the default table for the node's op type.
bool table_rule(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& tab, Forbid& forbid) {
  // The first entry that lists the operator decides, as a node may match more than one. Going
  // through the table lets one set of cases start from an AveragePool, a Resize, a Sigmoid or the
  // Pad itself, each with its own rule.
  for (const RulerEntry& e : default_ruler())
    if (in_ops(e.ops, node.op_type())) return e.proc(ir, node, tab, forbid);
  // An operator that no entry lists counts as unchanged.
  return false;
}

// A range carried forward onto a constant Pad's output holds the values it pads with, as the
// float model's output does, where the grid of that range (which holds 0) would not hold them;
// the tensors below the Pad hold them too, those above it do not.
TEST(RangeRules, PadValuesCarriedForward) {
  // The form is captured by value: the graph is built later, when the case runs, after the
  // argument has gone.
  const auto pool_pad = [](PadForm f) { return [f] { return pad_chain("AveragePool", f); }; };
  const auto value = [](float v) { return PadForm{.value = v}; };
  // Calibrated on pictures in [0, 1]: the padded output reaches the pad value.
  const auto picture = [](double v) {
    // The pad value widens the measured range of p and r but never that of a, which lies above the
    // Pad. For -0.5 this gives [-0.5, 0.9], for 1.5 it gives [0.1, 1.5], and a stays at [0.1,
    // 0.9].
    return Ranges{{"x", {{0}, {1}}},
                  {"a", {{0.1}, {0.9}}},
                  {"p", {{std::min(v, 0.1)}, {std::max(v, 0.9)}}},
                  {"r", {{std::min(v, 0.1)}, {std::max(v, 0.9)}}}};
  };
  // The pooled tensor takes the range of x, [0, 1], whatever the Pad does; lo and hi describe only
  // the tensors from the Pad on.
  const auto carried = [](double lo, double hi) {
    return Ranges{{"a", {{0}, {1}}}, {"p", {{lo}, {hi}}}, {"r", {{lo}, {hi}}}};
  };
  // All three tensors are rewritten in the pooling cases and so end up in forbid, including a,
  // whose range does not show the pad value.
  const std::vector<std::string> all = {"a", "p", "r"};
  // The carried range is widened only as far as the pad value needs: -0.5 turns [0, 1] into [-0.5,
  // 1], and 0.5 changes nothing. The grid always holds 0, so over [0.2, 1] it reaches down to 0
  // and 0.1 fits without touching the range. A Sigmoid first raises its own output to [0, 1] and
  // then widens p and r in the same way.
  run_range_cases(
      {
          {"AveragePool, Pad -0.5", pool_pad(value(-0.5f)), picture(-0.5), "P", true, carried(-0.5, 1), {}, all},
          {"AveragePool, Pad 1.5", pool_pad(value(1.5f)), picture(1.5), "P", true, carried(0, 1.5), {}, all},
          {"AveragePool, Pad 0.5: the range holds it",
           pool_pad(value(0.5f)),
           picture(0.5),
           "P",
           true,
           carried(0, 1),
           {},
           all},
          {"AveragePool, Pad 0 left out", pool_pad({}), picture(0), "P", true, carried(0, 1), {}, all},
          {"AveragePool, Pad 0.1 over [0.2, 1]: the grid holds it beside 0",
           pool_pad(value(0.1f)),
           {{"x", {{0.2}, {1}}}, {"a", {{0.3}, {0.9}}}, {"p", {{0.1}, {0.9}}}, {"r", {{0.1}, {0.9}}}},
           "P",
           true,
           {{"a", {{0.2}, {1}}}, {"p", {{0.2}, {1}}}, {"r", {{0.2}, {1}}}},
           {},
           all},
          {"AveragePool over [-1, 1], Pad -0.5: the range holds it",
           pool_pad(value(-0.5f)),
           {{"x", {{-1}, {1}}}, {"a", {{-0.5}, {0.5}}}, {"p", {{-0.5}, {0.5}}}, {"r", {{-0.5}, {0.5}}}},
           "P",
           true,
           {{"a", {{-1}, {1}}}, {"p", {{-1}, {1}}}, {"r", {{-1}, {1}}}},
           {},
           all},
          {"AveragePool, a computed pad value: its record's range",
           pool_pad({.computed = true}),
           [&] {
             // The low end of v, -4, joins the carried [0, 1] and gives [-4, 1]. The range comes
             // from the record of v, as the graph holds no constant to read.
             Ranges r = picture(-4);
             r.push_back({"v", {{-4}, {-3.9}}});
             return r;
           }(),
           "P",
           true,
           carried(-4, 1),
           {},
           all},
          {"AveragePool, a computed pad value without range",
           pool_pad({.computed = true}),
           [&] {
             // The record exists but has no bounds, so there is nothing to join and the carried
             // range stays [0, 1], although p was measured down to -4.
             Ranges r = picture(-4);
             r.push_back({"v", {{}, {}}});
             return r;
           }(),
           "P",
           true,
           carried(0, 1),
           {},
           all},
          {"AveragePool, reflect Pad", pool_pad({.mode = "reflect"}), picture(0.1), "P", true, carried(0, 1), {}, all},
          {"AveragePool, a Pad that crops",
           pool_pad({.pads = {0, 0, -1, 0, 0, 0, 0, 0}, .value = -0.5f}),
           picture(0.1),
           "P",
           true,
           carried(0, 1),
           {},
           all},
          {"AveragePool, Pad -0.5 at opset 10",
           pool_pad({.value = -0.5f, .attributes = true}),
           picture(-0.5),
           "P",
           true,
           carried(-0.5, 1),
           {},
           all},
          {"linear Resize, Pad -0.5",
           [] { return pad_chain("Resize", {.value = -0.5f}); },
           picture(-0.5),
           "P",
           true,
           carried(-0.5, 1),
           {},
           all},
          {"Sigmoid saturating, Pad -0.5",
           [] { return pad_chain("Sigmoid", {.value = -0.5f}); },
           {{"x", {{-20}, {20}}}, {"a", {{0}, {0.98}}}, {"p", {{-0.5}, {0.98}}}, {"r", {{-0.5}, {0.98}}}},
           "P",
           true,
           {{"x", {{-7}, {7}}}, {"a", {{0}, {1}}}, {"p", {{-0.5}, {1}}}, {"r", {{-0.5}, {1}}}},
           {},
           all},
          {"a Pad whose input is read elsewhere: forward from the Pad itself",
           [] { return pad_chain("Relu", {.value = -0.5f}); },
           {{"a", {{0}, {1}}}, {"p", {{-0.4}, {0.9}}}, {"r", {{-0.4}, {0.9}}}},
           "D",
           true,
           {{"p", {{-0.5}, {1}}}, {"r", {{-0.5}, {1}}}},
           {},
           {"p", "r"}},
      },
      table_rule);
}

// ---- Relu and Clip -------------------------------------------------------------------------------

std::unique_ptr<IRGraph> relu_graph(bool shared) {
  // The Identity makes m the output of a node, so the rule writes to an inner tensor and not to
  // the input of the graph.
  test::ModelBuilder m;
  m.input("x", {1, 4}).node("Identity", {"x"}, {"m"}, "id").node("Relu", {"m"}, {"y"}, "A").output("y", {1, 4});
  m.output("m", {1, 4});  // a graph output read by the Relu alone
  // Being a graph output did not count as a reader; the Sigmoid does. It needs the values below 0
  // that the Relu drops, so m must then keep its range.
  if (shared) m.node("Sigmoid", {"m"}, {"z"}, "sig").output("z", {1, 4});
  return m.ir();
}

// The bounds are -1 and 1 while the record used says [0, 6], so the case can tell a rule that
// copies the record from one that reads the bounds.
std::unique_ptr<IRGraph> clip_graph() {
  return test::ModelBuilder()
      .input("x", {1, 4})
      .init("lo", floats(std::vector<float>{-1.0f}, {}), false)
      .init("hi", floats(std::vector<float>{1.0f}, {}), false)
      .node("Clip", {"x", "lo", "hi"}, {"y"}, "A")
      .output("y", {1, 4})
      .ir();
}

TEST(RangeRules, ReluClip) {
  auto relu = [] { return relu_graph(false); };
  // What the activation cuts off never reaches y, so the grid of its input need not cover it: [-3,
  // 5.5] becomes [0, 5.5]. That takes both records, a range on the output, one reader of the input
  // and an input outside forbid. Where one of these is lacking the rule returns false and writes
  // nothing.
  run_range_cases(
      {
          {"input takes the output's range",
           relu,
           {{"m", {{-3}, {5.5}}}, {"y", {{0}, {5.5}}}},
           "A",
           true,
           {{"m", {{0}, {5.5}}}}},
          {"Clip: the output's range, whatever its bounds",
           clip_graph,
           {{"x", {{-3}, {7}}}, {"y", {{0}, {6}}}},
           "A",
           true,
           {{"x", {{0}, {6}}}}},
          {"input read elsewhere",
           [] { return relu_graph(true); },
           {{"m", {{-3}, {5.5}}}, {"y", {{0}, {5.5}}}},
           "A",
           false,
           {}},
          {"output without record", relu, {{"m", {{-3}, {5.5}}}}, "A", false, {}},
          {"input without record", relu, {{"y", {{0}, {5.5}}}}, "A", false, {}},
          {"forbidden input", relu, {{"m", {{-3}, {5.5}}}, {"y", {{0}, {5.5}}}}, "A", false, {}, {"m"}, {"m"}},
          {"output with empty range", relu, {{"m", {{-3}, {5.5}}}, {"y", {{}, {}}}}, "A", false, {}},
      },
      _p_adjust_relu);
}

// ---- masked softmax ------------------------------------------------------------------------------

// Softmax(Reshape(Where(cond, fill, s)))
std::unique_ptr<IRGraph> where_graph(float fill) {
  // The Reshape stands between the mask and the Softmax so that the rule has to walk back through
  // it, and so that r needs the same cut as w.
  return test::ModelBuilder()
      .input("cond", {1, 4}, onnx::TensorProto::BOOL)
      .input("s", {1, 4})
      .init("fill", floats({fill}), false)
      .init("shape", i64({1, 4}), false)
      .node("Where", {"cond", "fill", "s"}, {"w"}, "W")
      .node("Reshape", {"w", "shape"}, {"r"}, "R")
      .node("Softmax", {"r"}, {"o"}, "SM")
      .output("o", {1, 4})
      .ir();
}

// Softmax(Mul(m, Sub(x, y)) + y'): fill first (x), or second (y = y'); `y2` breaks y = y'.
std::unique_ptr<IRGraph> add_graph(bool fill_first, bool y2 = false) {
  // The sum m * (x - y) + y gives x where m is 1 and y where m is 0, which is a mask written
  // without Where. Swapping the names puts the fill on either side of the Sub. Adding s2 instead
  // of y breaks the identity, so the fill can no longer be recognised as a mask.
  const std::string x = fill_first ? "fill" : "s", y = fill_first ? "s" : "fill";
  return test::ModelBuilder()
      .input("m", {1, 4})
      .input("s", {1, 4})
      .input("s2", {1, 4})
      .init("fill", floats({-10000.0f}), false)
      .node("Sub", {x, y}, {"d"}, "sub")
      .node("Mul", {"m", "d"}, {"p"}, "mul")
      .node("Add", {"p", y2 ? "s2" : y}, {"a"}, "add")
      .node("Softmax", {"a"}, {"o"}, "SM")
      .output("o", {1, 4})
      .ir();
}

// Walking back through the Reshape ends at a MatMul, so a low minimum there is a true score and
// must not be cut.
std::unique_ptr<IRGraph> matmul_softmax() {
  return test::ModelBuilder()
      .input("s", {1, 4})
      .init("w", floats(std::vector<float>(16, 0.5f), {4, 4}), false)
      .init("shape", i64({1, 4}), false)
      .node("MatMul", {"s", "w"}, {"mm"}, "mm")
      .node("Reshape", {"mm", "shape"}, {"r"}, "R")
      .node("Softmax", {"r"}, {"o"}, "SM")
      .output("o", {1, 4})
      .ir();
}

TEST(RangeRules, MaskedSoftmax) {
  auto where = [] { return where_graph(-10000.0f); };
  // The fill of -10000 drags the minimum of w and r down, so nearly all levels of the grid would
  // be spent on values that the Softmax turns into 0.
  const Ranges where_recs = {{"s", {{-5}, {8}}}, {"w", {{-10000}, {8}}}, {"r", {{-10000}, {8}}}, {"o", {{0}, {1}}}};
  const Ranges add_recs = {
      {"s", {{-5}, {8}}}, {"d", {{-20}, {20}}}, {"p", {{-20}, {20}}}, {"a", {{-10000}, {8}}}, {"o", {{0}, {1}}}};
  // The bound lies 10 below the lower of 0 and the scores' minimum: -5 gives -15, and 2 gives -10.
  // In the Add form the Sub is worked out again from the new fill. Fill minus scores gives -15 - 8
  // = -23 and -15 + 5 = -10; a mask between 0 and 1 then widens this to [-23, 0]. With the scores
  // first, the signs turn: [10, 23] and [0, 23].
  run_range_cases(
      {
          {"Where form: -15 below the scores",
           where,
           where_recs,
           "SM",
           true,
           {{"w", {{-15}, {8}}}, {"r", {{-15}, {8}}}, {"fill", {{-15}, {-15}}}}},
          {"fill exactly at the bound", [] { return where_graph(-15.0f); }, where_recs, "SM", false, {}},
          {"positive scores: bound -10",
           where,
           {{"s", {{2}, {8}}}, {"w", {{-10000}, {8}}}, {"r", {{-10000}, {-12}}}},
           "SM",
           true,
           {{"w", {{-10}, {8}}}, {"r", {{-10}, {-10}}}, {"fill", {{-10}, {-10}}}}},
          {"the fill's own record stays",
           where,
           {{"s", {{-5}, {8}}}, {"fill", {{-1}, {1}}}, {"w", {{-10000}, {8}}}, {"r", {{-10000}, {8}}}},
           "SM",
           true,
           {{"w", {{-15}, {8}}}, {"r", {{-15}, {8}}}}},
          {"a forbidden tensor keeps its record",
           where,
           where_recs,
           "SM",
           true,
           {{"r", {{-15}, {8}}}, {"fill", {{-15}, {-15}}}},
           {"w"},
           {"w"}},
          {"only the fill's record created: no change",
           where,
           {{"s", {{-5}, {8}}}, {"w", {{-15}, {8}}}, {"r", {{-15}, {8}}}},
           "SM",
           false,
           {{"fill", {{-15}, {-15}}}}},
          {"scores without range", where, {{"s", {{}, {}}}, {"w", {{-10000}, {8}}}}, "SM", false, {}},
          {"Add form, fill in Sub input 0: [-23, -10], [-23, 0]",
           [] { return add_graph(true); },
           add_recs,
           "SM",
           true,
           {{"d", {{-23}, {-10}}}, {"p", {{-23}, {0}}}, {"a", {{-15}, {8}}}, {"fill", {{-15}, {-15}}}}},
          {"Add form, fill in Sub input 1: [10, 23], [0, 23]",
           [] { return add_graph(false); },
           add_recs,
           "SM",
           true,
           {{"d", {{10}, {23}}}, {"p", {{0}, {23}}}, {"a", {{-15}, {8}}}, {"fill", {{-15}, {-15}}}}},
          {"Add over another tensor than the Sub's", [] { return add_graph(true, true); }, add_recs, "SM", false, {}},
          {"softmax of a graph input",
           [] {
             // The Softmax reads an input of the graph directly, so there is no node to walk back
             // to.
             return test::ModelBuilder()
                 .input("s", {1, 4})
                 .node("Softmax", {"s"}, {"o"}, "SM")
                 .output("o", {1, 4})
                 .ir();
           },
           {{"s", {{-5}, {8}}}},
           "SM",
           false,
           {}},
          {"Reshape over a MatMul", matmul_softmax, {{"s", {{-5}, {8}}}, {"mm", {{-10000}, {8}}}}, "SM", false, {}},
      },
      _p_adjust_where_softmax);
}

TEST(RangeRules, MaskedSoftmaxFillRecordCopiesTheScores) {
  const auto ir = where_graph(-10000.0f);
  // The scores get a type and a scheme that differ from the usual ones, so a record filled with
  // defaults could not pass for a copy.
  QuantTab tab = tab_of({{"s", {{-5}, {8}, "int16"}}, {"w", {{-10000}, {8}}}});
  set_text(tab.at("s"), qkey::qtype, qval::sym);
  Forbid forbid;
  // An assertion that stops the test, since looking up the fill's record below makes sense only
  // once the rule has created it.
  ASSERT_TRUE(_p_adjust_where_softmax(*ir, test::node_of(*ir, "SM"), tab, forbid));
  const QuantRecord& fill = tab.at("fill");
  EXPECT_EQ(get_text(fill, qkey::name), "fill");
  EXPECT_EQ(get_text(fill, qkey::dtype), "int16");
  EXPECT_EQ(get_text(fill, qkey::qtype), "sym");
  // The original bounds keep the constant as it stands in the model, -10000, while the working
  // range of the fill is cut to the bound.
  EXPECT_EQ(get_reals(fill, qkey::ori_min), Doubles{-10000.0});
  EXPECT_EQ(get_reals(fill, qkey::ori_max), Doubles{-10000.0});
  // A second call finds every record in place.
  EXPECT_FALSE(_p_adjust_where_softmax(*ir, test::node_of(*ir, "SM"), tab, forbid));
}

// ---- normalisation in front of an activation -----------------------------------------------------

enum class Bn { zeros, bias_nonzero, mean_nonzero, bias_computed };

// z -> Conv -> c -> BatchNormalization -> x -> `act` "A" -> y
std::unique_ptr<IRGraph> bn_graph(const std::string& act, Bn bn = Bn::zeros, IRGraphOptions opts = {}) {
  // Opset 14 is the first that has HardSwish, which this graph shares with Tanh.
  test::ModelBuilder m(14);
  // A scale of 2 with bias and mean 0 only multiplies, so shrinking a bound of x by some ratio
  // shrinks that of c by the same. With an offset this no longer holds. The second input feeds the
  // computed bias, whose value cannot be read from the graph.
  m.input("z", {1, 2, 2, 2})
      .input("bz", {2})
      .init("w", floats(std::vector<float>(4, 0.5f), {2, 2, 1, 1}), false)
      .init("scale", floats({2.0f, 2.0f}), false)
      .init("B", floats({0.0f, bn == Bn::bias_nonzero ? 0.5f : 0.0f}), false)
      .init("mean", floats({bn == Bn::mean_nonzero ? 0.1f : 0.0f, 0.0f}), false)
      .init("var", floats({1.0f, 1.0f}), false)
      .node("Conv", {"z", "w"}, {"c"}, "conv")
      .node("Identity", {"bz"}, {"bc"}, "bias");
  // All constants are declared in any case and only the name in the bias slot changes, so the
  // variants do not differ in anything else.
  m.node("BatchNormalization", {"c", "scale", bn == Bn::bias_computed ? "bc" : "B", "mean", "var"}, {"x"}, "bn")
      .node(act, {"x"}, {"y"}, "A")
      .output("y", {1, 2, 2, 2})
      .output("bc", {2});
  return m.ir(opts);
}

// x -> `act` "A" -> y (-> Reshape -> r); `shared`: x also read by a Relu.
std::unique_ptr<IRGraph> act_graph(const std::string& act, bool shared = false,
                                   std::vector<onnx::AttributeProto> attrs = {}) {
  // The Reshape is always added, so a new range of y has a tensor below to be carried to. Cases
  // without a record for r leave that step with nothing to write.
  test::ModelBuilder m(14);
  m.input("x", {1, 4}).init("shape", i64({2, 2}), false).node(act, {"x"}, {"y"}, "A", attrs);
  m.node("Reshape", {"y", "shape"}, {"r"}, "R").output("r", {2, 2});
  // The Relu reads x before the activation has cut anything, so the range of x has to stay while
  // that of y may still change.
  if (shared) m.node("Relu", {"x"}, {"z"}, "relu").output("z", {1, 4});
  return m.ir();
}

TEST(RangeRules, HardSwish) {
  auto hs = [] { return act_graph("HardSwish"); };
  // The variant is captured by value, because the inner function runs only when the case builds
  // its graph.
  auto hs_bn = [](Bn b) { return [b] { return bn_graph("HardSwish", b); }; };
  // HardSwish is 0 at and below -3, so a lower bound of -6 can rise to -3 without changing a
  // result. The normalisation's input follows by the same ratio, -3 / -6 = 0.5: -12 becomes -6,
  // and the upper bound stays, as that of x did. The ratio is still applied when x itself is
  // forbidden. With several channels the rewritten minimum has one element while the untouched
  // maximum keeps its list.
  run_range_cases(
      {
          {"lower bound raised to -3", hs, {{"x", {{-6}, {4}}}}, "A", true, {{"x", {{-3}, {4}}}}},
          {"already -3", hs, {{"x", {{-3}, {4}}}}, "A", false, {}},
          {"above -3", hs, {{"x", {{-2}, {4}}}}, "A", false, {}},
          {"input read elsewhere", [] { return act_graph("HardSwish", true); }, {{"x", {{-10}, {4}}}}, "A", false, {}},
          {"input without record", hs, {{"y", {{0}, {4}}}}, "A", false, {}},
          {"scaling normalisation follows: ratio 0.5",
           hs_bn(Bn::zeros),
           {{"c", {{-12}, {12}}}, {"x", {{-6}, {4}}}},
           "A",
           true,
           {{"c", {{-6}, {12}}}, {"x", {{-3}, {4}}}}},
          {"several channels: one element after",
           hs_bn(Bn::zeros),
           {{"c", {{-12, -4}, {12, 4}}}, {"x", {{-6}, {4}}}},
           "A",
           true,
           {{"c", {{-6}, {12, 4}}}, {"x", {{-3}, {4}}}}},
          {"non-zero bias",
           hs_bn(Bn::bias_nonzero),
           {{"c", {{-12}, {12}}}, {"x", {{-6}, {4}}}},
           "A",
           true,
           {{"x", {{-3}, {4}}}}},
          {"computed bias",
           hs_bn(Bn::bias_computed),
           {{"c", {{-12}, {12}}}, {"x", {{-6}, {4}}}},
           "A",
           true,
           {{"x", {{-3}, {4}}}}},
          {"forbidden normalisation input",
           hs_bn(Bn::zeros),
           {{"c", {{-12}, {12}}}, {"x", {{-6}, {4}}}},
           "A",
           true,
           {{"x", {{-3}, {4}}}},
           {"c"},
           {"c"}},
          {"forbidden HardSwish input: only the normalisation input",
           hs_bn(Bn::zeros),
           {{"c", {{-12}, {12}}}, {"x", {{-6}, {4}}}},
           "A",
           true,
           {{"c", {{-6}, {12}}}},
           {"x"},
           {"x"}},
      },
      _p_adjust_hardswish);
}

TEST(RangeRules, TanhSigmoid) {
  auto tanh = [] { return act_graph("Tanh"); };
  auto sigmoid = [] { return act_graph("Sigmoid"); };
  auto tanh_bn = [](Bn b) { return [b] { return bn_graph("Tanh", b); }; };
  // Applied to the normalisation's input this turns -20 and 20 into -6.4 and 6.4.
  const double s = 3.2 / 10;  // both ratios of [-10, 10] -> [-3.2, 3.2]
  // A Tanh cut at both ends of its window reaches -1 and 1: over int8, steps of 1 / 127.
  const Range ends = {{1.0 - 255.0 / 127}, {1}};
  // Cut at one end over an output of one sign, steps of 1 / 255: the end where tanh rounds to 1.
  const double wide = std::atanh(1 - (1 - std::tanh(3.2)) * 127 / 255);
  // The windows are [-3.2, 3.2] for Tanh, [-7, 7] for Sigmoid and [-beta / alpha, (1 - beta) /
  // alpha] for HardSigmoid: alpha 0.25 and beta 0.5 give [-2, 2], and alpha 0 gives none. Input
  // and output are handled apart: with a shared or forbidden input the output still takes its
  // ends. A bound of 0 on the input gives no ratio, as it would be a divisor, so the
  // normalisation's input stays.
  run_range_cases(
      {
          {"Tanh window",
           tanh,
           {{"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", ends}},
           {},
           {"y"}},
          {"wholly above: the upper bound",
           tanh,
           {{"x", {{5}, {8}}}, {"y", {{0.9}, {1}}}},
           "A",
           true,
           {{"x", {{wide}, {wide}}}}},
          {"no range: the window",
           tanh,
           {{"x", {{}, {}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", ends}},
           {},
           {"y"}},
          {"inside the window", tanh, {{"x", {{-1}, {2}}}, {"y", {{-1}, {1}}}}, "A", false, {}},
          {"several channels become one",
           tanh,
           {{"x", {{-1, -9}, {2, 9}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"x", {{-1}, {2}}}}},
          {"shared Tanh input: its saturated ends held",
           [] { return act_graph("Tanh", true); },
           {{"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"y", ends}},
           {},
           {"y"}},
          {"Sigmoid saturates: [0.0, 1.0] carried down",
           sigmoid,
           {{"x", {{-20}, {20}}}, {"y", {{0}, {0.98}}}, {"r", {{0}, {0.98}}}},
           "A",
           true,
           {{"x", {{-7}, {7}}}, {"y", {{0}, {1}}}, {"r", {{0}, {1}}}},
           {},
           {"r", "y"}},
          {"Sigmoid output maximum raised to 0.5",
           sigmoid,
           {{"x", {{-3}, {3}}}, {"y", {{0.05}, {0.3}}}, {"r", {{0.05}, {0.3}}}},
           "A",
           true,
           {{"y", {{0.05}, {0.5}}}, {"r", {{0.05}, {0.5}}}},
           {},
           {"r", "y"}},
          {"Sigmoid below saturation",
           sigmoid,
           {{"x", {{-6.5}, {6.5}}}, {"y", {{0}, {0.9}}}, {"r", {{0}, {0.9}}}},
           "A",
           false,
           {}},
          {"shared Sigmoid input: the stored maximum saturates",
           [] { return act_graph("Sigmoid", true); },
           {{"x", {{-20}, {20}}}, {"y", {{0}, {0.98}}}, {"r", {{0}, {0.98}}}},
           "A",
           true,
           {{"y", {{0}, {1}}}, {"r", {{0}, {1}}}},
           {},
           {"r", "y"}},
          {"HardSigmoid defaults",
           [] { return act_graph("HardSigmoid"); },
           {{"x", {{-10}, {10}}}, {"y", {{0}, {1}}}},
           "A",
           true,
           {{"x", {{-0.5 / 0.2}, {0.5 / 0.2}}}}},
          {"HardSigmoid alpha 0.25",
           [] {
             // The window runs from -0.5 / 0.25 to (1 - 0.5) / 0.25, so an error that mixes up
             // alpha and beta would give other bounds.
             return act_graph("HardSigmoid", false, {attr("alpha", 0.25), attr("beta", 0.5)});
           },
           {{"x", {{-10}, {10}}}, {"y", {{0}, {1}}}},
           "A",
           true,
           {{"x", {{-2}, {2}}}}},
          {"HardSigmoid alpha 0: no window",
           [] { return act_graph("HardSigmoid", false, {attr("alpha", 0.0)}); },
           {{"x", {{-10}, {10}}}, {"y", {{0}, {1}}}},
           "A",
           false,
           {}},
          {"scaling normalisation follows",
           tanh_bn(Bn::zeros),
           {{"c", {{-20}, {20}}}, {"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"c", {{-20 * s}, {20 * s}}}, {"x", {{-3.2}, {3.2}}}, {"y", ends}},
           {},
           {"y"}},
          {"non-zero mean",
           tanh_bn(Bn::mean_nonzero),
           {{"c", {{-20}, {20}}}, {"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", ends}},
           {},
           {"y"}},
          {"computed bias",
           tanh_bn(Bn::bias_computed),
           {{"c", {{-20}, {20}}}, {"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", ends}},
           {},
           {"y"}},
          {"normalisation input without range",
           tanh_bn(Bn::zeros),
           {{"c", {{}, {}}}, {"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", ends}},
           {},
           {"y"}},
          {"activation input bound 0: no ratio",
           tanh_bn(Bn::zeros),
           {{"c", {{-20}, {20}}}, {"x", {{0}, {10}}}, {"y", {{0}, {1}}}},
           "A",
           true,
           {{"x", {{0}, {wide}}}}},
          {"forbidden normalisation input",
           tanh_bn(Bn::zeros),
           {{"c", {{-20}, {20}}}, {"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", ends}},
           {"c"},
           {"c", "y"}},
          {"forbidden activation input: the normalisation input still scaled",
           tanh_bn(Bn::zeros),
           {{"c", {{-20}, {20}}}, {"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
           "A",
           true,
           {{"c", {{-20 * s}, {20 * s}}}, {"y", ends}},
           {"x"},
           {"x", "y"}},
      },
      _p_adjust_tanh_sigmoid);
}

// A Tanh cut at an end of its window takes that end (-1, 1) as a level of its grid, as a
// saturating Sigmoid takes [0, 1], and the end of its window gives it: 1 + Tanh is then 0
// where the float model gives 0. Where the grid's steps are finer than 1 / 127 by far (an
// output of one sign: 1 / 255), tanh(3.2) rounds to no end, and the window's end moves out.
TEST(RangeRules, TanhEndsOnTheGrid) {
  const auto tanh = [] { return act_graph("Tanh"); };
  const auto tanh_shared = [] { return act_graph("Tanh", true); };
  // Int8 has 255 steps between its 256 levels. Counted down from 1 in steps of 1 / 127 they end at
  // -128 / 127, about -1.008, which makes -1 itself a level.
  const double both = 1.0 - 255.0 / 127;
  // Where tanh lies as near its end, in half steps of 1 / m, as tanh(3.2) on steps of 1 / 127.
  const auto end_for = [](double m) { return std::atanh(1 - (1 - std::tanh(3.2)) * 127 / m); };
  // The steps are 1 / m, with m the largest whole number whose 255 steps still cover the measured
  // range. Down to -0.964 that is 129, since 1 - 255 / 129 is about -0.977, while 130 would stop
  // at -0.962. The window moves out only when tanh(3.2), 0.00332 short of 1, is more than half a
  // step away: half a step is 0.00347 for m = 144 and 0.00254 for 197.
  run_range_cases(
      {
          {"both ends, int8: steps of 1 / 127, carried down",
           tanh,
           {{"x", {{-10}, {10}}}, {"y", {{-0.999}, {0.9999}}}, {"r", {{-0.999}, {0.9999}}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", {{both}, {1}}}, {"r", {{both}, {1}}}},
           {},
           {"r", "y"}},
          {"the top end: the low end moved out to the grid's last level",
           tanh,
           {{"x", {{-2}, {10}}}, {"y", {{-0.964}, {0.9999}}}},
           "A",
           true,
           {{"x", {{-2}, {3.2}}}, {"y", {{1.0 - 255.0 / 129}, {1}}}},
           {},
           {"y"}},
          {"the top end over values above 0: the low end stays, the window's end moves out",
           tanh,
           {{"x", {{0.5}, {10}}}, {"y", {{0.46}, {0.999}}}},
           "A",
           true,
           {{"x", {{0.5}, {end_for(255)}}}, {"y", {{0.46}, {1}}}},
           {},
           {"y"}},
          {"the bottom end over values below 0: -1 and the window's end moved out",
           tanh,
           {{"x", {{-10.4}, {-1.4}}}, {"y", {{-0.9999}, {-0.885}}}},
           "A",
           true,
           {{"x", {{-end_for(255)}, {-1.4}}}, {"y", {{-1}, {-0.885}}}},
           {},
           {"y"}},
          {"wholly below the window: its moved end",
           tanh,
           {{"x", {{-40}, {-10}}}, {"y", {{-1}, {-1}}}},
           "A",
           true,
           {{"x", {{-end_for(255)}, {-end_for(255)}}}},
           {},
           {}},
          {"the top end over a low end near 0: steps of 1 / 197",
           tanh,
           {{"x", {{-0.3}, {10}}}, {"y", {{-0.29}, {0.9999}}}},
           "A",
           true,
           {{"x", {{-0.3}, {end_for(197)}}}, {"y", {{1.0 - 255.0 / 197}, {1}}}},
           {},
           {"y"}},
          {"int16 over values above 0: the window's end stays",
           tanh,
           {{"x", {{0.5}, {10}}}, {"y", {{0.46}, {0.999}, "int16"}}},
           "A",
           true,
           {{"x", {{0.5}, {3.2}}}, {"y", {{0.46}, {1}, "int16"}}},
           {},
           {"y"}},
          {"the bottom end: the high end moved out",
           tanh,
           {{"x", {{-10}, {1}}}, {"y", {{-0.9999}, {0.76}}}},
           "A",
           true,
           {{"x", {{-3.2}, {1}}}, {"y", {{-1}, {255.0 / 144 - 1}}}},
           {},
           {"y"}},
          {"int16: steps of 1 / 32767",
           tanh,
           {{"x", {{-10}, {10}}}, {"y", {{-0.999}, {0.9999}, "int16"}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", {{1.0 - 65535.0 / 32767}, {1}, "int16"}}},
           {},
           {"y"}},
          {"float16: no grid, the ends themselves",
           tanh,
           {{"x", {{-10}, {10}}}, {"y", {{-0.999}, {0.9999}, "float16"}}},
           "A",
           true,
           {{"x", {{-3.2}, {3.2}}}, {"y", {{-1}, {1}, "float16"}}},
           {},
           {"y"}},
          {"a shared input beyond the window",
           tanh_shared,
           {{"x", {{-5}, {2}}}, {"y", {{-0.9999}, {0.964}}}},
           "A",
           true,
           {{"y", {{-1}, {255.0 / 129 - 1}}}},
           {},
           {"y"}},
          {"short of the window: the measured range stays",
           tanh,
           {{"x", {{-3.1}, {3.1}}}, {"y", {{-0.996}, {0.996}}}},
           "A",
           false,
           {}},
      },
      _p_adjust_tanh_sigmoid);

  // The ranges given settle: a second call changes nothing.
  const auto ir = tanh();
  // One start has a two-sided output and the other lies wholly below 0, so both ways of placing
  // the ends are called twice.
  for (const Ranges& start : {Ranges{{"x", {{-2}, {10}}}, {"y", {{-0.964}, {0.9999}}}},
                              Ranges{{"x", {{-10.4}, {-1.4}}}, {"y", {{-0.9999}, {-0.885}}}}}) {
    QuantTab tab = tab_of(start);
    Forbid forbid;
    EXPECT_TRUE(_p_adjust_tanh_sigmoid(*ir, node_of(*ir, "A"), tab, forbid));
    // Copies taken before the second call, which works on the same table.
    const Range first = range_of(tab, "y"), first_x = range_of(tab, "x");
    // A fresh set, so that the second call's false result comes from the ranges and not from names
    // that the first call left behind.
    Forbid again;
    EXPECT_FALSE(_p_adjust_tanh_sigmoid(*ir, node_of(*ir, "A"), tab, again));
    EXPECT_EQ(range_of(tab, "y").min, first.min);
    EXPECT_EQ(range_of(tab, "x").min, first_x.min);
  }

  // Over int8 both ends are levels, and tanh at the window's ends rounds to them: at 3.2
  // (0.99668) on steps of 1 / 127, at the moved ends on finer steps.
  const struct {
    // Each row holds the bounds of a grid and the input at which the window was cut for it, one
    // row for each step size used in the cases: 1 / 127, 1 / 255 on either side of 0, and 1 / 197.
    double lo, hi, window;
  } grids[] = {{both, 1, 3.2}, {0, 1, end_for(255)}, {-1, 0, end_for(255)}, {1.0 - 255.0 / 197, 1, end_for(197)}};
  for (const auto& [lo, hi, window] : grids) {
    // The grid is computed by the quantiser's own function, so the test checks the ranges against
    // the scale and zero point that they really lead to.
    const ScaleZp g = _cal_scale_zp_min_max(lo, hi, "int8", qval::asym, false);
    for (double end : {-1.0, 1.0}) {
      // A one-sided grid holds only one of the two ends: [0, 1] has no level for -1.
      if (end < lo || end > hi) continue;
      // Rounds tanh at the end of the window to a level, as quantising does. On steps of 1 / 127,
      // 0.99668 * 127 is about 126.58 and rounds to 127. The moved ends give 254.58 of 255 and
      // 196.58 of 197, the same distance from the last level.
      const double q = std::nearbyint(std::tanh(window * end) / g.scale) + static_cast<double>(g.zero_point);
      // Going back to a real number has to give the end itself. The tolerance allows for rounding
      // in the double arithmetic only and is far below one step.
      EXPECT_NEAR((q - static_cast<double>(g.zero_point)) * g.scale, end, 1e-12) << lo << " " << hi << " " << end;
    }
  }
}

TEST(RangeRules, PassBackScalesOncePerRun) {
  // The activation's own update is refused (a QAT graph below level 3, or its input in forbid):
  // the normalisation input is scaled by the first call only.
  const double s = 3.2 / 10;
  // The last field is the range expected for c after both calls; the other records are expected to
  // stay as they were.
  struct Case {
    std::string name;
    GraphMaker graph;
    RangeRule rule;
    std::vector<std::string> forbid;
    Ranges records;
    Range c_after;
  };
  const std::vector<Case> cases = {
      {"Tanh on a QAT graph at level 2",
       [] { return bn_graph("Tanh", Bn::zeros, qat_options(2)); },
       _p_adjust_tanh_sigmoid,
       {},
       {{"c", {{-20}, {20}}}, {"x", {{-10}, {10}}}, {"y", {{-1}, {1}}}},
       {{-20 * s}, {20 * s}}},
      {"HardSwish with its input forbidden",
       [] { return bn_graph("HardSwish"); },
       _p_adjust_hardswish,
       {"x"},
       {{"c", {{-12}, {12}}}, {"x", {{-6}, {4}}}},
       {{-6}, {12}}},
  };
  // Repeating matters because x keeps its wide range: its ratio can be worked out again on the
  // second call. Applied twice, 0.32 would take -20 to -6.4 and then to -2.048.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ir = c.graph();
    QuantTab tab = tab_of(c.records);
    // One set serves both calls, as it does over the sweeps of one run, and starts with the names
    // that the case forbids.
    Forbid forbid;
    for (const auto& n : c.forbid) forbid.add(n);
    const onnx::NodeProto& act = test::node_of(*ir, "A");
    EXPECT_TRUE(c.rule(*ir, act, tab, forbid));
    EXPECT_FALSE(c.rule(*ir, act, tab, forbid));
    Ranges expect = c.records;
    // The record of c has to come first in each case's list, since it is replaced by position.
    expect[0].second = c.c_after;
    expect_table(tab, expect);
  }
}

// ---- LSTM -------------------------------------------------------------------------------------------

// X -> LSTM (hidden 2) with the first `n_inputs` of X, W, R, B, "", h0, c0; `pre_bn`: X made by
// Identity -> BatchNormalization; `shared`: h0 also read by a Relu.
std::unique_ptr<IRGraph> lstm_graph(int n_inputs, bool pre_bn = false, bool shared = false,
                                    std::vector<std::string> names = {"X", "W", "R", "B", "", "h0", "c0"}) {
  // W and R have 8 rows, four gates times a hidden size of 2, and B holds 16 values, one set of 8
  // for W and one for R. Both states are declared as inputs even when the node does not read them.
  test::ModelBuilder m;
  m.input("h0", {1, 1, 2})
      .input("c0", {1, 1, 2})
      .init("W", floats(std::vector<float>(32, 0.1f), {1, 8, 4}), false)
      .init("R", floats(std::vector<float>(16, 0.1f), {1, 8, 2}), false)
      .init("B", floats(std::vector<float>(16, 0.0f), {1, 16}), false);
  // With scale 1, variance 1 and offsets 0 the normalisation only scales, which pass-back
  // requires. The Identity gives its input the name zi and makes it the output of a node.
  if (pre_bn) {
    m.input("z", {1, 1, 4})
        .init("bs", floats({1.0f}), false)
        .init("bb", floats({0.0f}), false)
        .init("bm", floats({0.0f}), false)
        .init("bv", floats({1.0f}), false)
        .node("Identity", {"z"}, {"zi"}, "pre")
        .node("BatchNormalization", {"zi", "bs", "bb", "bm", "bv"}, {"X"}, "bn");
  } else {
    m.input("X", {1, 1, 4});
  }
  // Cuts the list from the end: 5 leaves neither state, 6 adds h0, and 7 adds c0. The empty name
  // in the fifth place keeps the states in their slots.
  names.resize(n_inputs);
  m.node("LSTM", names, {"Y", "Y_h"}, "L", {attr("hidden_size", int64_t{2})}).output("Y", {1, 1, 1, 2});
  m.output("Y_h", {1, 1, 2});
  // A second reader of h0, which then has to keep its range.
  if (shared) m.node("Relu", {"h0"}, {"hr"}, "relu").output("hr", {1, 1, 2});
  return m.ir();
}

TEST(RangeRules, Lstm) {
  auto l6 = [] { return lstm_graph(6); };
  // The rule needs a sixth input with a record. [-3, 0.5] is cut to [-1, 0.5] and [1.5, 3]
  // collapses to [1, 1], but [-3, -2] is left alone. With a normalisation in front of X, its input
  // takes the ratios of h0: [-4, 2] to [-1, 1] gives 0.25 and 0.5, so [-8, 6] becomes [-2, 3]. A
  // bound of 0 in h0 gives no ratio and stops the pass-back, though not the cut.
  run_range_cases(
      {
          {"five inputs", [] { return lstm_graph(5); }, {{"X", {{-1}, {1}}}}, "L", false, {}},
          {"hidden state cut to [-1, 1]", l6, {{"h0", {{-3}, {0.5}}}}, "L", true, {{"h0", {{-1}, {0.5}}}}},
          {"wholly above 1", l6, {{"h0", {{1.5}, {3}}}}, "L", true, {{"h0", {{1}, {1}}}}},
          {"wholly below -1 stays", l6, {{"h0", {{-3}, {-2}}}}, "L", false, {}},
          {"inside", l6, {{"h0", {{-0.4}, {0.6}}}}, "L", false, {}},
          {"empty max", l6, {{"h0", {{-3}, {}}}}, "L", false, {}},
          {"hidden state without record", l6, {{"X", {{-3}, {3}}}}, "L", false, {}},
          {"shared hidden state", [] { return lstm_graph(6, false, true); }, {{"h0", {{-3}, {0.5}}}}, "L", false, {}},
          {"omitted hidden state",
           [] {
             // Seven inputs are given, yet the hidden state's slot is empty. The count alone
             // therefore does not show that there is one, and the record of c0 must not be cut in
             // its place.
             return lstm_graph(7, false, false, {"X", "W", "R", "B", "", "", "c0"});
           },
           {{"c0", {{-3}, {3}}}},
           "L",
           false,
           {}},
          {"normalisation pass-back: ratios 0.25 and 0.5",
           [] { return lstm_graph(6, true); },
           {{"zi", {{-8}, {6}}}, {"h0", {{-4}, {2}}}},
           "L",
           true,
           {{"zi", {{-2}, {3}}}, {"h0", {{-1}, {1}}}}},
          {"no pass-back onto a forbidden input",
           [] { return lstm_graph(6, true); },
           {{"zi", {{-8}, {6}}}, {"h0", {{-4}, {2}}}},
           "L",
           true,
           {{"h0", {{-1}, {1}}}},
           {"zi"},
           {"zi"}},
          {"no pass-back for a bound of 0",
           [] { return lstm_graph(6, true); },
           {{"zi", {{-8}, {6}}}, {"h0", {{0}, {2}}}},
           "L",
           true,
           {{"h0", {{0}, {1}}}}},
      },
      _p_adjust_lstm);
}

TEST(RangeRules, LstmCellStateWarning) {
  const auto ir = lstm_graph(7);
  const onnx::NodeProto& node = test::node_of(*ir, "L");
  // A warning is due only when the whole range lies outside [-2, 2]. [-5, 5] overlaps it and [2,
  // 3] touches it at 2, so neither warns.
  const std::vector<std::pair<Range, bool>> cases = {
      {{{2.5}, {3.0}}, true}, {{{-3.0}, {-2.5}}, true}, {{{-5.0}, {5.0}}, false}, {{{2.0}, {3.0}}, false}};
  for (const auto& [range, warns] : cases) {
    QuantTab tab = tab_of({{"c0", range}});
    Forbid forbid;
    test::LogRecorder log(test::LogRecorder::kWarnings);
    // The cell state is only reported: the result is false and its record stays, with or without a
    // warning.
    EXPECT_FALSE(_p_adjust_lstm(*ir, node, tab, forbid));
    std::vector<std::string> expect;
    if (warns)
      expect.push_back(fmt::format("c0 min = {}, max = {} overflow, need range under [-2.0,2.0]",
                                   float_repr(range.min[0]), float_repr(range.max[0])));
    // The whole log is compared, so a warning in one of the quiet cases fails as well.
    EXPECT_EQ(log.messages(), expect);
    expect_table(tab, {{"c0", range}});
  }
  // The loop builds its text with the same number formatting that it expects. This literal fixes
  // that format itself: 3.0 keeps its decimal.
  test::LogRecorder log(test::LogRecorder::kWarnings);
  QuantTab tab = tab_of({{"c0", {{2.5}, {3.0}}}});
  Forbid forbid;
  _p_adjust_lstm(*ir, node, tab, forbid);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"c0 min = 2.5, max = 3.0 overflow, need range under [-2.0,2.0]"});
}

// ---- average pooling --------------------------------------------------------------------------------

// x -> AveragePool "P" -> p -> Reshape -> r -> GlobalAveragePool "G" -> g -> Conv -> c
std::unique_ptr<IRGraph> pool_chain() {
  // The shapes run from 4x4 through 2x2 to 4x1 and then 1x1, so one range can pass two poolings
  // with a Reshape between them. The Conv at the end computes new values and marks where the range
  // must stop.
  return test::ModelBuilder()
      .input("x", {1, 2, 4, 4})
      .init("shape", i64({1, 2, 4, 1}), false)
      .init("w", floats(std::vector<float>(4, 0.5f), {2, 2, 1, 1}), false)
      .node("AveragePool", {"x"}, {"p"}, "P",
            {attr("kernel_shape", std::vector<int64_t>{2, 2}), attr("strides", std::vector<int64_t>{2, 2})})
      .node("Reshape", {"p", "shape"}, {"r"}, "R")
      .node("GlobalAveragePool", {"r"}, {"g"}, "G")
      .node("Conv", {"g", "w"}, {"c"}, "conv")
      .output("c", {1, 2, 1, 1})
      .ir();
}

// The chain in a graph of shape sets, whose models make the GlobalAveragePool a Conv cascade.
std::unique_ptr<IRGraph> pool_chain_of_sets() {
  // Only the shape sets are added after the build; nodes and names stay the same, so the same
  // records can be used for both graphs.
  auto ir = pool_chain();
  ir->dynamic_shapes = DynamicShapes{{"x", ShapeSets{DimList{1, 2, 4, 4}, DimList{1, 2, 2, 2}}}};
  return ir;
}

TEST(RangeRules, AveragePool) {
  // Every tensor starts with a range of its own, so each one that the rule reaches shows a change,
  // and c shows that it was not reached.
  const Ranges chain = {
      {"x", {{-1}, {4}}}, {"p", {{-0.5}, {3}}}, {"r", {{-0.5}, {3}}}, {"g", {{-0.2}, {2}}}, {"c", {{-9}, {9}}}};
  const Ranges shared = {{"p", {{-1}, {4}}}, {"r", {{-1}, {4}}}, {"g", {{-1}, {4}}}};
  // Without g, for the graph of shape sets, where the GlobalAveragePool keeps its own range.
  const Ranges shared_to_global = {{"p", {{-1}, {4}}}, {"r", {{-1}, {4}}}};
  // An average never leaves the range of its input, so the poolings and the Reshape can share one
  // grid: the [-1, 4] of x goes to p, r and g. Forbid does not hold this back, and each changed
  // tensor is added to it. The reverse direction is used only when the input has a record without
  // a range, which then takes the output's.
  run_range_cases(
      {
          {"input without range takes the output's",
           pool_chain,
           {{"x", {{}, {}}}, {"p", {{0}, {6}}}, {"r", {{-1}, {1}}}},
           "P",
           true,
           {{"x", {{0}, {6}}}}},
          {"input without record", pool_chain, {{"p", {{0}, {6}}}}, "P", false, {}},
          {"one range down the AveragePool, Reshape, GlobalAveragePool chain",
           pool_chain,
           chain,
           "P",
           true,
           shared,
           {},
           {"g", "p", "r"}},
          {"a forbidden tensor is covered all the same", pool_chain, chain, "P", true, shared, {"p"}, {"g", "p", "r"}},
          {"every record matches",
           pool_chain,
           {{"x", {{-1}, {4}}}, {"p", {{-1}, {4}}}, {"r", {{-1}, {4}}}, {"g", {{-1}, {4}}}},
           "P",
           false,
           {}},
          {"plain Conv", pool_chain, {{"g", {{-1}, {4}}}, {"c", {{-9}, {9}}}}, "conv", false, {}},
          {"a GlobalAveragePool left one shares its input's range",
           pool_chain,
           chain,
           "G",
           true,
           {{"g", {{-0.5}, {3}}}},
           {},
           {"g"}},
          // A build of fixed shapes makes it a Conv, whose output keeps its own range.
          {"a GlobalAveragePool of shape sets keeps its own range", pool_chain_of_sets, chain, "G", false, {}},
          {"the range of a pooling of shape sets stops at a GlobalAveragePool",
           pool_chain_of_sets,
           chain,
           "P",
           true,
           shared_to_global,
           {},
           {"p", "r"}},
          {"Conv made from a global pooling",
           [] {
             // The entry says that this Conv was made from a GlobalAveragePool, so the rule treats
             // it as a pooling and gives c the range of g. Without the entry the same node is left
             // alone.
             auto ir = pool_chain();
             ir->op_convert_history.insert_or_assign("conv", OpConvertRecord{"gap", "GlobalAveragePool"});
             return ir;
           },
           {{"g", {{-1}, {4}}}, {"c", {{-9}, {9}}}},
           "conv",
           true,
           {{"c", {{-1}, {4}}}},
           {},
           {"c"}},
      },
      _p_adjust_avgpool);
}

// ---- errors -------------------------------------------------------------------------------------------

TEST(RangeRules, MissingGraphTensorsAndRecordsAreErrors) {
  // The rules differ on a missing input record: the Tanh rule raises an error naming the tensor,
  // where the Relu and HardSwish rules return false.
  const auto tanh = act_graph("Tanh");
  // Only the output has a record, so the error has to name x and not y.
  QuantTab tab = tab_of({{"y", {{-1}, {1}}}});
  Forbid forbid;
  EXPECT_EQ(test_common::error_of([&] { _p_adjust_tanh_sigmoid(*tanh, test::node_of(*tanh, "A"), tab, forbid); }),
            "quant_tab has no record of 'x'");
  // The Relu reads an initialiser that is not among the tensors of the graph. This is an error
  // that names both the input and the node, and not a quiet false as for a tensor without a
  // record.
  const auto relu = test::ModelBuilder()
                        .init("k", floats({1.0f, -1.0f}), false)
                        .node("Relu", {"k"}, {"y"}, "A")
                        .output("y", {2})
                        .ir();
  EXPECT_EQ(test_common::error_of([&] { _p_adjust_relu(*relu, test::node_of(*relu, "A"), tab, forbid); }),
            "'k', an input of 'A', is no tensor of the graph");
}

}  // namespace
}  // namespace vexa

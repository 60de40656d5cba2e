// Rank raising: a node on tensors of rank 1 to 3 becomes a 4-D node between Reshapes, its
// rank-dependent attributes and constant inputs rewritten for the node's layout mode.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "support/array_math.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/dims/dims_rules.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

// The rank of these comes from their first input; their outputs are not examined.
constexpr std::string_view kInputRanked[] = {"ReduceSum",       "ReduceMean",     "ReduceMax", "ReduceMin",
                                             "ReduceProd",      "ReduceL1",       "ReduceL2",  "ReduceLogSum",
                                             "ReduceLogSumExp", "ReduceSumSquare", "ArgMax",   "ArgMin",
                                             "Gather",          "GatherElements"};
// A computed input of another rank broadcasts.
constexpr std::string_view kRankTolerant[] = {"Add",  "Sub",     "Mul",   "Div",            "Pow",
                                              "Greater", "Less", "Equal", "GreaterOrEqual", "LessOrEqual"};
// Rank 3: channels stay at axis 1, the length at axis 3. GlobalMaxPool with GlobalAveragePool:
// any other layout would pool other values.
constexpr std::string_view kSpatial[] = {"Conv",
                                         "ConvTranspose",
                                         "AveragePool",
                                         "MaxPool",
                                         "BatchNormalization",
                                         "InstanceNormalization",
                                         "GlobalAveragePool",
                                         "GlobalMaxPool"};
// The shape-based choice reads the output: the inputs may broadcast (Pow among them, whose
// first input may be shaped otherwise than its output).
constexpr std::string_view kOutputShaped[] = {"Mul",  "Add",     "Sub",  "Div",   "Pow",
                                              "Concat", "Where", "Expand", "Greater", "Less",
                                              "Equal", "GreaterOrEqual", "LessOrEqual"};
constexpr std::string_view kChannelNorm[] = {"BatchNormalization", "InstanceNormalization",
                                             "uxMeanVarianceNormalization"};
constexpr std::string_view kSingleAxis[] = {"Concat", "Split",          "Softmax", "uxSoftmaxV13",   "LogSoftmax",
                                            "Gather", "GatherElements", "TopK",    "LpNormalization"};
constexpr std::string_view kWindowed[] = {"Conv", "ConvTranspose", "AveragePool", "MaxPool"};
// Inputs after the first that stay as they are.
constexpr std::string_view kKeepLaterInputs[] = {"BatchNormalization", "InstanceNormalization", "Gather", "TopK"};

bool is(std::span<const std::string_view> list, std::string_view op) { return in_ops(list, op); }

// The mode, or why the node is left alone.
struct Choice {
  std::string mode;
  size_t n_dims = 0;
  std::string cond;  // the id of the decline
  std::optional<std::string> declined;
};

// Why a node cannot be raised: a condition id and the text.
struct Refusal {
  std::string cond;
  std::string why;
};

// Rank 3, no special op type: the dimension that dominates keeps its own axis, the others
// go by a reshape alone; "AC1B" ([A, C, 1, 1]) only where B is 1, so that the element order
// holds.
std::string shape_choice(const Shape& s) {
  const int64_t a = s[0], b = s[1], c = s[2];
  if ((b >= a && b >= c) || b >= 4) return "AB1C";
  if ((a >= b && a >= c) || a >= 4) return "1ABC";
  if (b == 1) return "AC1B";
  return b >= a ? "AB1C" : "1ABC";
}

Choice choose(const IRGraph& ir, const onnx::NodeProto& nod) {
  const std::string& op = nod.op_type();
  const bool input_ranked = is(kInputRanked, op);
  std::optional<size_t> n_dims;
  const auto refuse = [](std::string cond, std::string why) {
    return Choice{.cond = std::move(cond), .declined = std::move(why)};
  };

  if (!input_ranked)
    for (const std::string& out : nod.output()) {
      if (out.empty()) continue;
      const StaticShape s = recorded_shape(ir, out);
      if (!s.ranked() || s.scalar())
        return refuse("output-shape", fmt::format("output '{}' {}, so the node's rank is not known to be raised", out,
                                                  !s.ranked() ? "has no shape" : "is a scalar"));
      if (*s.rank() > 3)
        return refuse("output-rank",
                      fmt::format("output '{}' is of rank {}, above the 3 this raise to 4-D takes", out, *s.rank()));
      n_dims = *s.rank();
    }
  for (const std::string& inp : nod.input()) {
    if (inp.empty()) continue;
    const StaticShape s = shape_of(ir, inp);
    if (!s.ranked())
      return refuse("input-shape",
                    fmt::format("the shape of input '{}' is unknown, so its rank is not known to be raised", inp));
    if (s.scalar()) continue;
    if (input_ranked) {
      if (*s.rank() > 3)
        return refuse("input-rank",
                      fmt::format("input '{}' is of rank {}, above the 3 this raise to 4-D takes", inp, *s.rank()));
      n_dims = *s.rank();
      break;
    }
    if (ir.is_const(inp)) continue;
    if (*s.rank() != n_dims && !is(kRankTolerant, op))
      return refuse("mixed-rank",
                    fmt::format("input '{}' is of rank {}, the node of rank {}, so no one 4-D form fits both", inp,
                                *s.rank(), n_dims ? fmt::to_string(*n_dims) : "?"));
  }
  if (!n_dims)
    return refuse("no-rank",
                  fmt::format("no computed tensor of '{}' has a rank, so there is no rank to raise", nod.name()));
  if (*n_dims == 1 && op == "MatMul")
    return refuse("matmul-1d",
                  fmt::format("'{}' is a MatMul of rank 1, a dot product with no matrix axes to raise", nod.name()));
  if (op == "uxDtypeCast") {
    if (ir.is_graph_input(nod.input(0)) && !ir.is_const(nod.input(0)))
      return refuse("graph-input",
                    fmt::format("'{}' reads the graph input '{}', whose shape must stay", nod.name(), nod.input(0)));
    if (ir.is_graph_output(nod.output(0)))
      return refuse("graph-output",
                    fmt::format("'{}' writes the graph output '{}', whose shape must stay", nod.name(), nod.output(0)));
  }
  if (op == "Gather") {
    const StaticShape indices = shape_of(ir, nod.input(1));
    if (!indices.ranked())
      return refuse(
          "indices-shape",
          fmt::format("the shape of the indices '{}' is unknown, so the output rank is unknown", nod.input(1)));
    if (*indices.rank() > 1)
      return refuse("indices-rank",
                    fmt::format("the indices '{}' are of rank 2 or more ({}), so the output rank is not the data's",
                                nod.input(1), *indices.rank()));
  }

  Choice c{.n_dims = *n_dims};
  if (*n_dims == 1) {
    // Its index tuples would address the new leading unit axis.
    if (op == "ScatterND")
      return refuse(
          "scatter-rank",
          fmt::format("'{}' is a ScatterND of rank 1, whose index tuples would address the new axes", nod.name()));
    c.mode = "1A11";
  } else if (*n_dims == 2) {
    if (op == "ScatterND")
      return refuse(
          "scatter-rank",
          fmt::format("'{}' is a ScatterND of rank 2, whose index tuples would address the new axes", nod.name()));
    if (is(kChannelNorm, op))
      c.mode = "AB11";
    else if (op == "MatMul")
      c.mode = "11AB";
    else
      c.mode = ir.unsqueeze_2d_mode;
  } else if (is(kSpatial, op)) {
    c.mode = "AB1C";
  } else if (op == "MatMul") {
    c.mode = "1ABC";
  } else if (op == "uxLayerNorm") {
    const auto normalized_shape = attr<Ints>(ir, nod, "normalized_shape").value_or(Ints{});
    const size_t n_norm_shape = normalized_shape.size();
    if (n_norm_shape < 1 || n_norm_shape > 3)
      fail(logged, "Not support n_norm_shape = {} in '{}'!", n_norm_shape, nod.name());
    c.mode = n_norm_shape == 1 ? "AbC11" : n_norm_shape == 2 ? "ABc11" : "1Abc11";
  } else if (op == "uxMeanVarianceNormalization" || (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) ||
             op == "ScatterND" || op == "Gather" || op == "GatherElements") {
    c.mode = "AB1C";
  } else {
    std::optional<Shape> s = known_dims(ir, nod.input(0));
    if (!s || s->size() != 3 || is(kOutputShaped, op)) s = known_dims(ir, nod.output(0));
    if (!s || s->size() != 3)
      return refuse("layout",
                    fmt::format("the output '{}' is {}, not of rank 3{}, so no layout of the 4-D form is chosen",
                                nod.output(0), !s ? "of unknown shape" : fmt::format("of shape {}", *s),
                                is(kOutputShaped, op) ? "" : ", nor is the input"));
    c.mode = shape_choice(*s);
    // [A, 1, C] as [A, C, 1, 1] keeps the element order only where every tensor the node
    // reshapes has B = 1 (a Pad or Resize may grow B, a negative pad shrink it to 1).
    if (c.mode == "AC1B") {
      const auto b_is_1 = [&](const std::string& t) {
        const auto d = known_dims(ir, t);
        return t.empty() || ir.is_const(t) || !d || d->size() != 3 || (*d)[1] == 1;
      };
      // (A Transpose writes the "AB1C" arrangement, which any output takes.)
      if (!std::all_of(nod.input().begin(), nod.input().end(), b_is_1) ||
          (op != "Transpose" && !std::all_of(nod.output().begin(), nod.output().end(), b_is_1)))
        c.mode = "AB1C";
    }
  }
  return c;
}

}  // namespace

namespace {

// Ints in the element type of `like` (an index list given beside others of one type).
Array ints_like(const std::vector<int64_t>& v, DType like) { return Array::from_vector(v).astype(like); }

// Conv, ConvTranspose, AveragePool and MaxPool of one spatial axis: a unit axis in front of
// it, of kernel 1, stride 1, dilation 1 and no padding.
void conv_pool_attrs(Patch& p, const onnx::NodeProto& nod) {
  const IRGraph& ir = p.ir();
  const bool conv = nod.op_type() == "Conv" || nod.op_type() == "ConvTranspose";
  const auto ints = [&](std::string_view name, bool with_default) { return attr<Ints>(ir, nod, name, with_default); };
  // Padding chosen by auto_pad gives the unit axis none: no pads are written beside it.
  const bool explicit_pads = attr<std::string>(ir, nod, "auto_pad").value_or("NOTSET") == "NOTSET";
  const std::optional<Ints> dilations = ints("dilations", true), kernel_shape = ints("kernel_shape", true),
                            strides = ints("strides", true), pads = ints("pads", !conv && explicit_pads);
  const std::optional<Ints> output_padding = conv ? ints("output_padding", false) : std::nullopt;
  const std::optional<Ints> output_shape = conv ? ints("output_shape", false) : std::nullopt;
  if (pads && !pads->empty() && pads->size() < 2)
    fail(logged, "The pads {} of '{}' hold no begin and end of its spatial axis!", *pads, nod.name());
  if (!conv && explicit_pads && (!pads || pads->empty())) fail(logged, "The pads of '{}' are empty!", nod.name());
  const auto unit_first = [](Ints v, int64_t unit) {
    v.insert(v.begin(), unit);
    return v;
  };
  onnx::NodeProto& e = p.edit(nod);
  if (dilations && !dilations->empty()) set_attr(e, "dilations", unit_first(*dilations, 1));
  if (kernel_shape) set_attr(e, "kernel_shape", unit_first(*kernel_shape, 1));
  if (strides) set_attr(e, "strides", unit_first(*strides, 1));
  if (pads && !pads->empty()) set_attr(e, "pads", Ints{0, pads->front(), 0, pads->back()});
  if (output_padding && !output_padding->empty()) set_attr(e, "output_padding", unit_first(*output_padding, 0));
  // The output's spatial extents gain the new axis as well.
  if (output_shape && !output_shape->empty()) set_attr(e, "output_shape", unit_first(*output_shape, 1));
}

// The node's attributes that name dimensions or axes; why they cannot be, or none.
std::optional<Refusal> rewrite_attrs(Patch& p, const onnx::NodeProto& nod, const std::string& mode) {
  const IRGraph& ir = p.ir();
  const std::string& op = nod.op_type();
  const auto label = [&](std::string_view attr_name) { return fmt::format("{} attr::{}", nod.name(), attr_name); };
  if (op == "Conv" || op == "ConvTranspose" || op == "AveragePool" || op == "MaxPool") {
    conv_pool_attrs(p, nod);
  } else if (op == "Transpose") {
    const std::optional<Ints> perm = perm_of(ir, nod);
    if (!perm)
      return Refusal{
          "perm", fmt::format("the perm of '{}' is unknown, so it cannot be renumbered for the 4-D form", nod.name())};
    set_attr(p.edit(nod), "perm", _new_perm(*perm, mode, label("perm")));
  } else if (op == "uxLayerNorm") {
    const Ints normalized_shape = attr<Ints>(ir, nod, "normalized_shape").value_or(Ints{});
    set_attr(p.edit(nod), "normalized_shape", _new_shape(normalized_shape, mode, label("normalized_shape")));
  } else if (in_ops(REDUCE_OPS, op)) {
    if (param_is_input(op, ir.opset) && has_input(nod, 1) && !ir.is_const(nod.input(1)))
      return Refusal{"axes",
                     fmt::format("the axes '{}' of '{}' are computed, so they cannot be renumbered for the 4-D form",
                                 nod.input(1), nod.name())};
    const Ints axes = get_reduce_axes(ir, nod).value_or(Ints{});
    const Ints axes_new = _new_axes(axes, mode, label("axes"));
    if (axes_new != axes) write_reduce_axes(p, nod, axes_new);
    if (int_attr(ir, nod, "keepdims") == 0) set_attr(p.edit(nod), "keepdims", 1);
  } else if (op == "ArgMax" || op == "ArgMin") {
    const int64_t axis = int_attr(ir, nod, "axis").value_or(0);
    const int64_t axis_new = _new_axes({axis}, mode, label("axis"))[0];
    if (axis_new != axis) set_attr(p.edit(nod), "axis", axis_new);
    if (int_attr(ir, nod, "keepdims") == 0) set_attr(p.edit(nod), "keepdims", 1);
  } else if (is(kSingleAxis, op)) {
    // Concat's axis has no default: without one it is no node to raise.
    std::optional<int64_t> axis = attr<int64_t>(ir, nod, "axis", false);
    if (!axis && op != "Concat") axis = int_attr(ir, nod, "axis");
    if (!axis)
      return Refusal{"axis", fmt::format("'{}' has no axis attribute, so there is no axis to renumber for the 4-D form",
                                         nod.name())};
    const int64_t axis_new = _new_axes({*axis}, mode, label("axis"))[0];
    // Below opset 13 a Softmax, LogSoftmax or Hardmax normalises over every axis from its own
    // on: the 4-D form must hold the same elements from the new axis on.
    if ((op == "Softmax" || op == "LogSoftmax" || op == "Hardmax") && ir.opset < 13) {
      const std::optional<Shape> in = known_dims(ir, nod.input(0));
      if (!in)
        return Refusal{"coerced-axis",
                       fmt::format("below opset 13 '{}' normalises from its axis on, and the sizes of '{}' are not "
                                   "known to tell the 4-D form's",
                                   nod.name(), nod.input(0))};
      const int64_t rank = static_cast<int64_t>(in->size()), a = *axis < 0 ? *axis + rank : *axis;
      const Shape in_4d = _new_shape(*in, mode, nod.input(0));
      const auto tail = [](const Shape& s, int64_t from) {
        int64_t n = 1;
        for (int64_t k = std::max<int64_t>(from, 0); k < static_cast<int64_t>(s.size()); ++k) n *= s[k];
        return n;
      };
      const int64_t a4 = axis_new < 0 ? axis_new + 4 : axis_new;
      if (tail(*in, a) != tail(in_4d, a4))
        return Refusal{"coerced-axis",
                       fmt::format("below opset 13 '{}' normalises {} elements from axis {} of {} on, but its 4-D form "
                                   "{} holds {} from axis {} on",
                                   nod.name(), tail(*in, a), *axis, *in, in_4d, tail(in_4d, a4), a4)};
    }
    if (axis_new != *axis) set_attr(p.edit(nod), "axis", axis_new);
  } else if (op == "uxMeanVarianceNormalization") {
    // Its statistics run over `axes`, which name dimensions like a reduction's.
    const Ints axes = attr<Ints>(ir, nod, "axes").value_or(Ints{});
    const Ints axes_new = _new_axes(axes, mode, label("axes"));
    if (axes_new != axes) set_attr(p.edit(nod), "axes", axes_new);
  } else if (op == "ScatterND") {
    if (!ir.is_const(nod.input(1)))
      return Refusal{"indices", fmt::format("the indices '{}' are computed, so their tuples cannot be raised to 4-D",
                                            nod.input(1))};
    const Shape s = ir.get_const(nod.input(1))->shape();
    if (s.empty() || s.back() < 1 || s.back() > 3)
      return Refusal{"indices-tuples",
                     fmt::format("the indices '{}' of shape {} hold no tuples of 1 to 3 entries for data of rank 3",
                                 nod.input(1), s)};
  }
  return std::nullopt;
}

// ScatterND's constant index tuples (i0, i1, i2) of rank-3 data as (i0, i1, 0, i2), their
// batch dimensions laid out as the updates' are.
Array scatter_indices_4d(const Array& indices, const std::string& mode, const std::string& name) {
  Shape batch(indices.shape().begin(), indices.shape().end() - 1);
  const int64_t n = static_cast<int64_t>(indices.size()) / 3;
  const std::vector<int64_t> v = indices.to_vector<int64_t>();
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(n * 4));
  for (int64_t t = 0; t < n; ++t) out.insert(out.end(), {v[t * 3], v[t * 3 + 1], 0, v[t * 3 + 2]});
  Shape shape = _new_shape(batch, mode, name);
  shape.push_back(4);
  return Array::from_vector(out, shape);
}

// ScatterND's updates for its 4-D data: the index tuples' batch dimensions (laid out as
// scatter_indices_4d lays them) followed by the 4-D data's dimensions the tuples leave, which
// hold the same elements in the same order as the rank-3 ones.
Shape scatter_updates_4d(const IRGraph& ir, const onnx::NodeProto& nod, const std::string& mode) {
  const Shape indices = ir.get_const(nod.input(1))->shape();
  const std::optional<Array> value = ir.get_const(nod.input(0));
  const Shape data = _new_shape(value ? value->shape() : *known_dims(ir, nod.input(0)), mode, nod.input(0));
  Shape batch(indices.begin(), indices.end() - 1);
  const size_t k = indices.back();
  if (k == 3) return _new_shape(batch, mode, nod.input(1));
  batch.insert(batch.end(), data.begin() + static_cast<std::ptrdiff_t>(k), data.end());
  return batch;
}

// The constant inputs of Slice, Pad, Split, Expand, Resize and ScatterND after the first:
// their values describe the data and are rewritten for the layout, or stay; true when input
// `i` was handled here.
bool constant_input(Patch& p, const onnx::NodeProto& nod, int i, const std::string& mode, size_t n_dims) {
  const IRGraph& ir = p.ir();
  const std::string& op = nod.op_type();
  const std::string inp = nod.input(i);
  if (op == "Slice") {
    if (i != 3) return true;
    const std::optional<Array> axes = ir.get_const(inp);
    if (!axes) fail(logged, "Only support constant 'axes' in Slice '{}'!", nod.name());
    p.rewrite_input(nod, i, ints_like(_new_axes(axes->to_vector<int64_t>(), mode, inp), axes->dtype()), "_4d");
    return true;
  }
  if (op == "Pad") {
    if (i != 1) return true;
    const std::optional<Array> pads = ir.get_const(inp);
    if (!pads) fail(logged, "Only support constant 'pads' in Pad '{}'!", nod.name());
    const std::vector<int64_t> v = pads->to_vector<int64_t>();
    if (v.size() < 2 * n_dims)
      fail(logged, "The pads {} of Pad '{}' are too short for its rank {}!", v, nod.name(), n_dims);
    p.rewrite_input(nod, i, Array::from_vector(_new_pads(v, mode, inp)), "_4d");
    return true;
  }
  if (op == "Split") return true;
  if (op == "Expand") {
    if (i != 1) return true;
    const std::optional<Array> shape = ir.get_const(inp);
    if (!shape) fail(logged, "Only support constant 'shape' in Expand '{}'!", nod.name());
    p.rewrite_input(nod, i, Array::from_vector(_new_shape(shape->to_vector<int64_t>(), mode, inp)), "_4d");
    return true;
  }
  if (op == "Resize") {
    const std::optional<Array> value = ir.get_const(inp);
    if (i == 1 && value && attr<std::string>(ir, nod, "coordinate_transformation_mode") == "tf_crop_and_resize")
      fail(logged, "Not support 'roi' in Resize '{}' !", nod.name());
    if (i == 2 && nod.input_size() > 2 && value) {
      const std::vector<double> scales = _new_shape(value->to_vector<double>(), mode, inp);
      std::vector<float> f(scales.begin(), scales.end());
      p.rewrite_input(nod, i, Array::from_vector(f), "_4d");
    }
    if (i == 3 && nod.input_size() > 3 && value)
      p.rewrite_input(nod, i, Array::from_vector(_new_shape(value->to_vector<int64_t>(), mode, inp)), "_4d");
    return true;
  }
  if (op == "ScatterND" && i == 1) {
    const Array indices = *ir.get_const(inp);
    const Shape& s = indices.shape();
    if (s.size() > 4) fail(logged, "Not support len(indices.shape) > 4! in {}({})!", op, nod.name());
    // Tuples of one or two entries address the leading axes, which stay where they are.
    if (!s.empty() && s.back() == 3) p.rewrite_input(nod, i, scatter_indices_4d(indices, mode, inp), "_4d");
    return true;
  }
  return false;
}

// A Slice without its axes input cuts the leading axes: they are named for the 4-D form,
// in the element type of the starts.
void slice_default_axes(Patch& p, const onnx::NodeProto& nod, const std::string& mode) {
  if (nod.op_type() != "Slice" || has_input(nod, 3)) return;
  const Array starts = *p.ir().get_const(nod.input(1));
  std::vector<int64_t> axes(static_cast<size_t>(starts.size()));
  for (size_t k = 0; k < axes.size(); ++k) axes[k] = static_cast<int64_t>(k);
  const Array axes_new = ints_like(_new_axes(axes, mode, nod.name() + " attr::axes"), starts.dtype());
  set_input(p.edit(nod), 3, p.add_const(nod.name(), "_axes", axes_new));
}

}  // namespace

std::optional<std::string> unsqueeze_mode(const IRGraph& ir, const onnx::NodeProto& node) {
  Choice c = choose(ir, node);
  if (c.declined) return std::nullopt;
  return c.mode;
}

// op(x [A, B, C], ...)  ->  Reshape(op(Reshape(x, 4-D form), ...), [A, B, C]), the node kept
// under its name with its 4-D attributes, constants placed in their 4-D form.
RuleResult _p_unsqueeze_to_4d(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& nod = *nodes[0];
  const std::string& op = nod.op_type();
  const Choice c = choose(ir, nod);
  if (c.declined) return decline(Cond(c.cond), *c.declined);
  const std::string& mode = c.mode;
  // Every tensor a Reshape meets needs sizes; a Slice without axes needs its starts.
  for (const std::string& t : nod.input())
    if (!t.empty() && !ir.is_const(t) && !known_dims(ir, t))
      return decline(Cond("input-shape"),
                     "the shape of '{}' is not fixed, so no Reshape to the 4-D form can be written", t);
  for (const std::string& t : nod.output())
    if (!t.empty() && is_read(ir, t) && !known_dims(ir, t))
      return decline(Cond("output-shape"), "the shape of '{}' is not fixed, so no Reshape back can be written", t);
  if (const auto why = empty_tensor(ir, nod)) return decline(Cond("empty"), *why);
  for (const std::string& t : nod.input())
    if (const auto why = record_disagrees(ir, t)) return decline(Cond("recorded-size"), *why);
  if (is_read(ir, nod.output(0)))
    if (const auto why = record_disagrees(ir, nod.output(0))) return decline(Cond("recorded-size"), *why);
  if (op == "Slice" && !has_input(nod, 3) && !ir.is_const(nod.input(1)))
    return decline(Cond("slice-axes"),
                   "the Slice '{}' has no axes and computed starts '{}', so the axes to renumber are unknown",
                   nod.name(), nod.input(1));

  Patch p(ir);
  if (const auto why = rewrite_attrs(p, nod, mode)) return decline(Cond(why->cond), why->why);
  slice_default_axes(p, nod, mode);

  std::map<std::pair<std::string, Shape>, std::string> reshaped;  // (input, shape) -> its Reshape
  for (int i = 0; i < nod.input_size(); ++i) {
    const std::string inp = nod.input(i);
    if (inp.empty()) continue;
    if (i != 0) {
      if (constant_input(p, nod, i, mode, c.n_dims)) continue;
      if (in_ops(REDUCE_OPS, op) || is(kKeepLaterInputs, op)) continue;
    }
    if ((op == "Conv" || op == "ConvTranspose") && i == 2) continue;  // the bias stays [O]
    const std::optional<Array> value = ir.get_const(inp);
    const Shape shape = value ? value->shape() : *known_dims(ir, inp);
    const Shape shape_new =
        op == "ScatterND" && i == 2 ? scatter_updates_4d(ir, nod, mode) : _new_shape(shape, mode, inp);
    if (shape_new == shape) continue;
    if (value) {
      p.rewrite_input(nod, i, value->reshape(shape_new), "_4d");
      continue;
    }
    if (auto it = reshaped.find({inp, shape_new}); it != reshaped.end()) {
      p.edit(nod).set_input(i, it->second);
      continue;
    }
    const std::string r = p.op("Reshape", {inp, shape_new});
    p.edit(nod).set_input(i, r);
    reshaped.emplace(std::pair{inp, shape_new}, r);
  }
  for (int i = 0; i < nod.output_size(); ++i) {
    const std::string outp = nod.output(i);
    if (outp.empty() || !is_read(ir, outp)) continue;
    if (i != 0 && op == "BatchNormalization") continue;
    const Shape o_shape = *known_dims(ir, outp);
    const std::string t = p.op("Reshape", {none, o_shape}, {.outputs = outp});
    p.edit(nod).set_output(i, t);
    if (o_shape.size() == c.n_dims && op != "Transpose") {
      std::vector<Dim> dims;
      for (int64_t d : _new_shape(o_shape, mode, outp)) dims.emplace_back(d);
      p.set_shape(t, dims, ir.get_dtype(outp));
    }
  }
  if (p.empty())
    return decline(Cond("raised"), "the inputs and read outputs of '{}' are in their 4-D form already", nod.name());
  return p;
}

}  // namespace vexa::rules

// Reductions: kept dimensions, ReduceL2 as square, sum and root, ReduceSum as a ones-Conv,
// ReduceMean as pooling.
#include <fmt/ranges.h>

#include <set>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/rules/dims/dims_rules.h"

namespace vexa::rules {

namespace {

// The one reduced axis of a 4-D input (negative counted from the end); none for the batch
// axis, several axes or none given.
std::optional<int64_t> single_spatial_axis(const std::optional<std::vector<int64_t>>& axes) {
  if (!axes || axes->size() != 1) return std::nullopt;
  int64_t axis = (*axes)[0];
  if (axis < 0) axis += 4;
  if (axis <= 0 || axis >= 4) return std::nullopt;
  return axis;
}

// [ch, 1, 1, 1] with the reduced extent at `axis`: ch is 1 for the channel axis, else C.
std::vector<int64_t> window_shape(const std::vector<int64_t>& in_shape, int64_t axis) {
  std::vector<int64_t> k = {axis == 1 ? 1 : in_shape[1], 1, 1, 1};
  k[static_cast<size_t>(axis)] = in_shape[static_cast<size_t>(axis)];
  return k;
}

Attrs window_attrs(const std::vector<int64_t>& k_shape) {
  return {{"auto_pad", "NOTSET"},
          {"strides", std::vector<int64_t>{1, 1}},
          {"kernel_shape", std::vector<int64_t>{k_shape[2], k_shape[3]}},
          {"pads", std::vector<int64_t>{0, 0, 0, 0}}};
}

// A reduction `op` that drops its axes (keepdims 0; absent means 1).
Pattern dropping_axes(const char* op) {
  return {{"r", op, {"x", "..."}, {Attr::is("keepdims", int64_t{0}, int64_t{1}, int64_t{1})}}};
}

}  // namespace

const Pattern _pat_convert_keepdims_to_1_reducemean = dropping_axes("ReduceMean");
const Pattern _pat_convert_keepdims_to_1_reducemax = dropping_axes("ReduceMax");
const Pattern _pat_convert_keepdims_to_1_reducemin = dropping_axes("ReduceMin");
const Pattern _pat_convert_keepdims_to_1_reducesum = dropping_axes("ReduceSum");
const Pattern _pat_convert_keepdims_to_1_argmin = dropping_axes("ArgMin");
const Pattern _pat_convert_keepdims_to_1_argmax = dropping_axes("ArgMax");

// Reduce(x, keepdims=0)  ->  Reshape(Reduce(x, keepdims=1), out_shape); an ArgMax/ArgMin
// takes its Cast chain along at the kept rank.
// Matched by hand: the ArgMax's single-reader Casts below it, a chain of any length, which no pattern binds.
RuleResult _p_convert_keepdims_to_1(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const onnx::NodeProto& nod = cx.match().node("r");
  const auto o_shape = known_dims(ir, nod.output(0));
  if (!o_shape || o_shape->empty())
    return decline(Cond("output_shape"), "the shape of '{}' is unknown or that of a scalar", nod.output(0));
  const onnx::NodeProto* end = &nod;
  std::vector<std::string> outputs_need_set_shape;
  std::vector<int64_t> new_i_shape;
  if (nod.op_type() == "ArgMax" || nod.op_type() == "ArgMin") {
    for (;;) {
      const auto next = ir.next_nodes(*end);
      if (next.size() != 1 || next[0]->op_type() != "Cast") break;
      outputs_need_set_shape.push_back(end->output(0));
      end = next[0];
    }
    if (end != &nod) {
      const auto i_shape = known_dims(ir, nod.input(0));
      if (!i_shape) return decline(Cond("input_shape"), "the shape of '{}' is unknown", nod.input(0));
      int64_t axis = ir.get_attr_int(nod, "axis");
      if (axis < 0) axis += static_cast<int64_t>(i_shape->size());
      new_i_shape = *i_shape;
      for (size_t i = 0; i < new_i_shape.size(); ++i)
        if (static_cast<int64_t>(i) == axis) new_i_shape[i] = 1;
    }
  }
  Patch p(ir);
  for (const std::string& name : outputs_need_set_shape) p.set_shape(name, to_dims(new_i_shape));
  const std::string t = p.op("Reshape", {none, *o_shape}, {.outputs = end->output(0)});
  p.edit(*end).set_output(0, t);
  set_attr(p.edit(nod), "keepdims", int64_t{1});
  return p;
}

// ReduceL2(x)  ->  Pow(ReduceSum(Pow(x, 2)), 0.5)
RuleResult _p_convert_reduce_L2_to_pow_sum_pow(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reduce_L2 = *nodes[0];
  // An integer ReduceL2 rounds its root once; the Pow chain would round the squares' sum.
  if (!is_float(ir.get_dtype(reduce_L2.input(0))))
    return decline(Cond("float"), "'{}' is not of a floating type, so the Pow chain would round it otherwise",
                   reduce_L2.input(0));
  // Float16 squares overflow above 256 and turn subnormal below 2^-7, where the ReduceL2,
  // summing them wider and rounding its norm once, stays finite and accurate.
  if (ir.get_dtype(reduce_L2.input(0)) == DType::float16)
    return decline(Cond("dtype"),
                   "'{}' is float16: the Pow chain's squares would overflow above 256 and turn subnormal below 2^-7",
                   reduce_L2.input(0));
  if (rank_of(ir, reduce_L2.input(0)) != 4)
    return decline(Cond("rank"), "the input '{}' is not of rank 4, the form the Pow, Conv and Pow chain is made for",
                   reduce_L2.input(0));
  // Computed axes would read as the default (every axis).
  if (reduce_L2.input_size() > 1 && !reduce_L2.input(1).empty() && !ir.is_const(reduce_L2.input(1)))
    return decline(Cond("axes_computed"), "the axes '{}' are computed, so the reduced axes are not known",
                   reduce_L2.input(1));
  const std::vector<int64_t> reduce_axes = get_reduce_axes(ir, reduce_L2).value_or(std::vector<int64_t>{});
  const int64_t keepdims = ir.get_attr_int(reduce_L2, "keepdims");
  // A one-element exponent would broadcast a scalar result to [1]: a scalar one then.
  std::set<int64_t> reduced;
  for (int64_t a : reduce_axes) reduced.insert(a < 0 ? a + 4 : a);
  const Shape exponent = keepdims == 0 && (reduce_axes.empty() || reduced.size() == 4) ? Shape{} : Shape{1};
  Patch p(ir);
  const std::string pow_ = p.op("Pow", {reduce_L2.input(0), filled(DType::float32, exponent, 2.0)});
  const std::string sum_ = p.op(
      "ReduceSum", {pow_, reduce_axes},
      {.name = reduce_L2.name() + "_2rsum", .outputs_ref = reduce_L2.output(0), .attrs = {{"keepdims", keepdims}}});
  p.op("Pow", {sum_, filled(DType::float32, exponent, 0.5)}, {.outputs = reduce_L2.output(0)});
  p.remove(reduce_L2);
  return p;
}

// ReduceSum(x [N, C, H, W], one axis)  ->  Conv(x, ones) (depthwise along H or W), then a
// Reshape when the axis is dropped.
RuleResult _p_convert_reduce_sum_to_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reduce_sum = *nodes[0];
  if (!is_float(ir.get_dtype(reduce_sum.input(0))))
    return decline(Cond("float"), "'{}' is not of a floating type, which the summing Conv's weight needs",
                   reduce_sum.input(0));
  const auto in_shape = known_dims(ir, reduce_sum.input(0)), out_shape = known_dims(ir, reduce_sum.output(0));
  if (!in_shape || in_shape->empty() || !out_shape || out_shape->empty())
    return decline(Cond("shape"), "the shape of '{}' is unknown or that of a scalar",
                   !in_shape || in_shape->empty() ? reduce_sum.input(0) : reduce_sum.output(0));
  const int64_t keepdims = ir.get_attr_int(reduce_sum, "keepdims");
  if (in_shape->size() != 4)
    return decline(Cond("rank"), "'{}' is of rank {}, not 4, so there is no Conv window over it", reduce_sum.input(0),
                   in_shape->size());
  const auto sum_axes = get_reduce_axes(ir, reduce_sum);
  const auto axis = single_spatial_axis(sum_axes);
  if (!axis)
    return decline(Cond("axes"), "the sum is over the axes {}, not one spatial axis, so no Conv window of ones does it",
                   sum_axes ? fmt::format("{}", *sum_axes) : std::string("computed"));
  const std::vector<int64_t> k_shape = window_shape(*in_shape, *axis);
  if (k_shape[2] > 31 || k_shape[3] > 31)
    return decline(Cond("window"), "a window of {} x {} exceeds 31, the largest side the summing Conv takes",
                   k_shape[2], k_shape[3]);
  Patch p(ir);
  Attrs attrs = window_attrs(k_shape);
  attrs.emplace_back("group", k_shape[0]);
  // The ones in the data's element type: a Conv takes one type for data and weight.
  const DType t = *ir.get_dtype(reduce_sum.input(0));
  const std::string conv_ = p.op("Conv", {reduce_sum.input(0), filled(t, k_shape, 1.0)},
                                 {.outputs = keepdims ? Outputs(reduce_sum.output()) : Outputs(),
                                  .name = reduce_sum.name() + "_2conv",
                                  .outputs_ref = keepdims ? NameList() : NameList(reduce_sum.output()),
                                  .attrs = attrs});
  if (!keepdims) p.op("Reshape", {conv_, *out_shape}, {.outputs = reduce_sum.output()});
  p.remove(reduce_sum);
  return p;
}

std::string make_avg(Graph& g, int64_t axis, const std::string& inp, const std::vector<int64_t>& k_shape,
                     const std::string& name, Outputs outputs, NameList outputs_ref) {
  std::vector<Input> inputs = {inp};
  const DType t = g.patch().ir().get_dtype(inp).value_or(DType::float32);
  if (axis == 1) inputs.emplace_back(filled(t, k_shape, 1.0 / static_cast<double>(k_shape[1])));
  return g.op(axis == 1 ? "Conv" : "AveragePool", inputs,
              {.outputs = std::move(outputs),
               .name = name,
               .outputs_ref = std::move(outputs_ref),
               .attrs = window_attrs(k_shape)});
}

// ReduceMean(x [N, C, H, W])  ->  GlobalAveragePool over [2, 3], AveragePool over H or W, a
// 1/C Conv over C; a Reshape when the axes are dropped.
RuleResult _p_convert_reduce_mean_to_avgpool(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& reduce_mean = *nodes[0];
  if (!is_float(ir.get_dtype(reduce_mean.input(0))))
    return decline(Cond("float"), "'{}' is not of a floating type, which an AveragePool needs", reduce_mean.input(0));
  const std::string name = reduce_mean.name() + "_2avg";
  const auto in_shape = known_dims(ir, reduce_mean.input(0)), out_shape = known_dims(ir, reduce_mean.output(0));
  if (!in_shape || in_shape->empty() || !out_shape || out_shape->empty())
    return decline(Cond("shape"), "the shape of '{}' is unknown or that of a scalar",
                   !in_shape || in_shape->empty() ? reduce_mean.input(0) : reduce_mean.output(0));
  const auto axes = get_reduce_axes(ir, reduce_mean);
  const bool keepdims = ir.get_attr_int(reduce_mean, "keepdims") != 0;
  if (in_shape->size() != 4)
    return decline(Cond("rank"), "'{}' is of rank {}, not 4, so there is no pooling window over it",
                   reduce_mean.input(0), in_shape->size());
  const std::string& inp = reduce_mean.input(0);
  const auto axes_text = [&] { return axes ? fmt::format("{}", *axes) : std::string("computed"); };
  Patch p(ir);
  Graph g(p);
  if (!axes || axes->size() != 1) {
    if (!axes || *axes != std::vector<int64_t>{2, 3})
      return decline(Cond("axes"),
                     "the mean is over the axes {}, not one spatial axis or height and width, so no pool does it",
                     axes_text());
    if (keepdims) {
      g.op("GlobalAveragePool", {inp}, {.outputs = reduce_mean.output(), .name = name});
    } else {
      const std::string pooled = g.op("GlobalAveragePool", {inp}, {.name = name, .outputs_ref = reduce_mean.output()});
      g.op("Reshape", {pooled, *out_shape}, {.outputs = reduce_mean.output()});
    }
    p.remove(reduce_mean);
    return p;
  }
  const auto axis = single_spatial_axis(axes);
  if (!axis)
    return decline(Cond("axes"), "the mean is over the axes {}, not one spatial axis, so no pool does it", axes_text());
  const std::vector<int64_t> k_shape = window_shape(*in_shape, *axis);
  if (keepdims) {
    make_avg(g, *axis, inp, k_shape, name, reduce_mean.output());
  } else {
    const std::string avg = make_avg(g, *axis, inp, k_shape, name, {}, reduce_mean.output());
    g.op("Reshape", {avg, *out_shape}, {.outputs = reduce_mean.output()});
  }
  p.remove(reduce_mean);
  return p;
}

}  // namespace vexa::rules

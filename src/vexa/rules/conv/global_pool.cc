// Global pooling brought within the NPU's windows of at most 7: cascades of depthwise Convs
// and MaxPools, whole-map poolings made global, and the 3-D GlobalAveragePool made 2-D.
#include <string>

#include <fmt/format.h>

#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"
#include "vexa/rules/reduce/reduce_rules.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

constexpr int64_t kWindow = 7;

// [begin h, begin w, end h, end w] of total pads; an odd total puts the extra unit at the end.
Ints split_pads(int64_t total_h, int64_t total_w) {
  return {total_h / 2, total_w / 2, total_h - total_h / 2, total_w - total_w / 2};
}

// The cascade over H x W: the plans of both directions, the shorter one filled with
// windows of 1, so both have the same number of stages.
struct Plan {
  Ints h_kernel, h_pad, w_kernel, w_pad;
  size_t stages() const { return h_kernel.size(); }
};
Plan plan_cascade(int64_t h, int64_t w) {
  Plan p;
  std::tie(p.h_kernel, p.h_pad) = _tile_global_pool_to_conv(h, kWindow);
  std::tie(p.w_kernel, p.w_pad) = _tile_global_pool_to_conv(w, kWindow);
  const size_t n = std::max(p.h_kernel.size(), p.w_kernel.size());
  p.h_kernel.resize(n, 1), p.h_pad.resize(n, 0), p.w_kernel.resize(n, 1), p.w_pad.resize(n, 0);
  return p;
}

// The most real (unpadded) elements one window of a stage holds in one direction. The
// extent is the pooling input's at every stage, not the stage's own: a later stage is
// given the widest factor.
int64_t cal_scale_up(int64_t kernel_size, int64_t total_pad, int64_t input_size) {
  const int64_t pad_start = total_pad / 2, pad_end = total_pad - pad_start;
  int64_t best = 0;
  for (int64_t i = 0; i < input_size + total_pad; i += kWindow) {
    int64_t valid = kernel_size;
    if (i == 0)
      valid = kernel_size - pad_start;
    else if (i == input_size + total_pad - kWindow)
      valid = kernel_size - pad_end;
    best = std::max(best, valid);
    if (best == kernel_size) break;
  }
  return best;
}

// The static 4-D input of a global pooling, [N, C, H, W].
std::optional<Shape> pooled_map(const IRGraph& ir, const onnx::NodeProto& pool) {
  const auto s = known_dims(ir, pool.input(0));
  if (!s || s->size() != 4) return std::nullopt;
  return s;
}

}  // namespace

std::pair<Ints, Ints> _tile_global_pool_to_conv(int64_t i, int64_t kernel_size) {
  Ints kernels, pads;
  while (i > 1) {
    if (i > kernel_size) {
      const int64_t next = (i + kernel_size - 1) / kernel_size;
      kernels.push_back(kernel_size);
      pads.push_back(next * kernel_size - i);
      i = next;
    } else {
      kernels.push_back(i);
      pads.push_back(0);
      i = 1;
    }
  }
  return {kernels, pads};
}

// GlobalAveragePool(x)  ->  Conv(... Conv(x, w0, 0) ..., w_n, 0), depthwise stages whose
// windows equal their strides and tile the zero-padded map exactly; every tap weighs
// (1 / (H W))^(1 / n), so n stages give the mean. Intermediate records are the input's,
// widened by each stage's most real elements times its tap weight.
RuleResult _global_avgpool_cascade(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const onnx::NodeProto& pool = *nodes[0];
  const auto shape = pooled_map(ir, pool);
  if (!shape)
    return decline(Cond("rank"), "the input '{}' is not of a known 4-D shape, so the map to tile is not known",
                   pool.input(0));
  const int64_t c = (*shape)[1], h = (*shape)[2], w = (*shape)[3];
  if (h == 1 && w == 1) return _p_remove_invalid_node(ir, nodes, cx);
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    warn_rule_left_out_for_dynamic_input("convert_global_avgpool_to_conv");
    return decline(Cond("dynamic_shapes"),
                   "the graph has dynamic input shapes, so the tiling of a fixed map does not hold");
  }
  if (h < 1 || w < 1)
    return decline(Cond("empty_map"), "the map of {} x {} has an extent below 1, which yields no stage", h, w);
  const auto dtype = weight_type(ir, pool.input(0));
  if (!dtype)
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the averaging weight needs", pool.input(0));
  const bool records = !quant_tab.empty();
  if (records && !quant_tab.contains(pool.input(0)))
    return decline(
        Cond("quant_record"),
        "the quantisation table holds no record of the input '{}', so the new Convs would have no scales to take",
        pool.input(0));
  const Plan plan = plan_cascade(h, w);
  for (size_t i = 0; i < plan.stages(); ++i)
    if (!weight_elems({c, 1, plan.h_kernel[i], plan.w_kernel[i]}))
      return decline(Cond("weight_size"), "the {} x 1 x {} x {} weight of stage {} is too large", c, plan.h_kernel[i],
                     plan.w_kernel[i], i);

  const int n = static_cast<int>(plan.stages());
  const double conv_w = inv_root(h * w, n);
  Patch p(ir);
  std::string in = pool.input(0);
  for (int i = 0; i < n; ++i) {
    const bool last = i == n - 1;
    const Ints kernel = {plan.h_kernel[i], plan.w_kernel[i]};
    const std::string out =
        p.op("Conv", {in, filled(*dtype, {c, 1, kernel[0], kernel[1]}, conv_w), filled(*dtype, {c}, 0.0)},
             {.outputs = last ? Outputs(pool.output(0)) : Outputs(),
              .name = p.name_join(pool.name(), fmt::format("_2conv{}", i)),
              .attrs = {{"auto_pad", "NOTSET"},
                        {"strides", Ints{kWindow, kWindow}},
                        {"kernel_shape", kernel},
                        {"pads", split_pads(plan.h_pad[i], plan.w_pad[i])},
                        {"group", c}}});
    const onnx::NodeProto& stage = p.added().back();
    if (records && !last) {
      const double scale_up = static_cast<double>(cal_scale_up(plan.h_kernel[i], plan.h_pad[i], h) *
                                                  cal_scale_up(plan.w_kernel[i], plan.w_pad[i], w)) *
                              conv_w;
      p.scale_record(out, in, scale_up);
    }
    p.align_weight(stage.input(1));
    p.align_weight(stage.input(2));
    in = out;
  }
  for (const onnx::NodeProto& stage : p.added()) p.record_conversion(stage.name(), pool);
  p.remove(pool);
  return p;
}

const Pattern _pat_convert_global_avgpool_to_conv2 = {{"p", "GlobalAveragePool", {"x"}}};
RuleResult _p_convert_global_avgpool_to_conv2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  return _global_avgpool_cascade(ir, nodes, cx);
}

// GlobalMaxPool(x)  ->  MaxPool(... MaxPool(x) ...), windows of at most 7 x 7 with strides
// equal to them and pads that make each stage divide its map exactly; padding never wins
// a maximum, so the last 1 x 1 map is the maximum over the whole one.
const Pattern _pat_tiling_global_maxpool = {{"p", "GlobalMaxPool", {"x"}}};
RuleResult _p_tiling_global_maxpool(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  QuantTab& quant_tab = cx.quant_tab;
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  if (quant_tab.contains(pool.input(0)) && quant_tab.contains(pool.output(0)))
    return decline(Cond("quantised"), "the input and the output are quantised already");
  const auto shape = pooled_map(ir, pool);
  if (!shape)
    return decline(Cond("rank"), "the input '{}' is not of a known 4-D shape, so the map to tile is not known",
                   pool.input(0));
  const int64_t h = (*shape)[2], w = (*shape)[3];
  if (h == 1 && w == 1) return _p_remove_invalid_node(ir, nodes, cx);
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    warn_rule_left_out_for_dynamic_input("tiling_global_maxpool2");
    return decline(Cond("dynamic_shapes"),
                   "the graph has dynamic input shapes, so the tiling of a fixed map does not hold");
  }
  if (h < 1 || w < 1)
    return decline(Cond("empty_map"), "the map of {} x {} has an extent below 1, which yields no stage", h, w);

  const Plan plan = plan_cascade(h, w);
  Patch p(ir);
  std::string in = pool.input(0);
  for (size_t i = 0; i < plan.stages(); ++i) {
    const bool last = i + 1 == plan.stages();
    const std::string name = p.name_join(pool.name(), fmt::format("_tile{}", i));
    const Ints kernel = {plan.h_kernel[i], plan.w_kernel[i]};
    in = p.op("MaxPool", {in},
              {.outputs = last ? pool.output(0) : name,
               .name = name,
               .attrs = {{"auto_pad", "NOTSET"},
                         {"kernel_shape", kernel},
                         {"pads", split_pads(plan.h_pad[i], plan.w_pad[i])},
                         {"strides", kernel}}});
  }
  for (const onnx::NodeProto& stage : p.added()) p.record_conversion(stage.name(), pool);
  p.remove(pool);
  return p;
}

// MaxPool(x) with an unpadded window of the whole map, a side above 7, and a 1 x 1 output
// ->  GlobalMaxPool(x): both take each channel's maximum.
const Pattern _pat_convert_maxpool_to_global_maxpool = {{"p", "MaxPool", {"x"}}};
RuleResult _p_convert_maxpool_to_global_maxpool(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const auto in = known_dims(ir, pool.input(0)), out = known_dims(ir, pool.output(0));
  if (!in || !out)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the window cannot be matched to the map",
                   !in ? pool.input(0) : pool.output(0));
  if (out->size() != 4 || in->size() != 4)
    return decline(Cond("rank"), "the pooling of {} to {} is not over two axes, the only form GlobalMaxPool takes", *in,
                   *out);
  if ((*out)[2] != 1 || (*out)[3] != 1)
    return decline(Cond("output"), "the output {} is not 1 x 1, so the pooling is not global", *out);
  const Ints kernel = attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{});
  if (kernel != Ints{(*in)[2], (*in)[3]})
    return decline(Cond("window"), "the window {} is not the whole map {} x {}, so the pooling is not global", kernel,
                   (*in)[2], (*in)[3]);
  if (!all_of_value(attr<Ints>(ir, pool, "pads").value_or(Ints{}), 0))
    return decline(Cond("pads"), "the window of '{}' is padded ({}), so it can read beyond the map", pool.name(),
                   attr<Ints>(ir, pool, "pads").value_or(Ints{}));
  if (kernel[0] <= kWindow && kernel[1] <= kWindow)
    return decline(Cond("window_limit"), "the window {} fits 7 x 7, so the MaxPool runs as it is", kernel);
  if (output_used(ir, pool, 1))
    return decline(Cond("indices_read"), "the indices of '{}' are read, and GlobalMaxPool does not give them",
                   pool.name());
  if (const std::optional<DType> t = ir.get_dtype(pool.input(0)); !is_float(t))
    return decline(Cond("dtype"), "'{}' is {}, and GlobalMaxPool takes floating-point data only", pool.input(0),
                   t ? dtype_name(*t) : std::string_view("of an unknown type"));

  Patch p(ir);
  p.op("GlobalMaxPool", {pool.input(0)}, {.outputs = pool.output(0), .name = p.node_name(pool.name(), "_2gmp")});
  p.remove(pool);
  return p;
}

// AveragePool(x) with an unpadded window of the whole map and a 1 x 1 output  ->
// GlobalAveragePool(x). A padded window averages another set of values: left alone.
const Pattern _pat_convert_avgpool_to_global = {{"p", "AveragePool", {"x"}}};
RuleResult _p_convert_avgpool_to_global(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const auto in = known_dims(ir, pool.input(0));
  if (!in || in->size() != 4)
    return decline(Cond("rank"),
                   "the input '{}' is not of a known 4-D shape, so the window cannot be matched to the map",
                   pool.input(0));
  const auto out = known_dims(ir, pool.output(0));
  if (!out)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the output cannot be checked to be 1 x 1",
                   pool.output(0));
  if (attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{}) != Ints{(*in)[2], (*in)[3]})
    return decline(Cond("window"), "the window {} is not the whole map {} x {}, so the pooling is not global",
                   attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{}), (*in)[2], (*in)[3]);
  if (out->size() != 4 || (*out)[2] != 1 || (*out)[3] != 1)
    return decline(Cond("output"), "the output {} is not 1 x 1, so the pooling is not global", *out);
  if (!all_of_value(attr<Ints>(ir, pool, "pads").value_or(Ints{}), 0))
    return decline(Cond("pads"), "the window is padded: it averages another set of values");

  Patch p(ir);
  const std::string name = p.node_name(pool.name(), "_2gavg");
  p.op("GlobalAveragePool", {pool.input(0)}, {.outputs = pool.output(0), .name = name});
  p.record_conversion(name, pool);
  p.remove(pool);
  return p;
}

// GlobalAveragePool(x) over [N, C, D, H, W]  ->  Reshape(GlobalAveragePool(Reshape(x, [N,
// C, H th, W tw])), out_shape), D = th tw: each channel keeps its D H W values together.
const Pattern _pat_convert_3d_global_avgpool_to_2d_global_avgpool = {{"p", "GlobalAveragePool", {"x"}}};
RuleResult _p_convert_3d_global_avgpool_to_2d_global_avgpool(const IRGraph& ir, const MatchedNodes&,
                                                             const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const auto in = known_dims(ir, pool.input(0)), out = known_dims(ir, pool.output(0));
  if (!in || !out)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the depth cannot be folded",
                   !in ? pool.input(0) : pool.output(0));
  if (in->size() != 5) return decline(Cond("rank"), "the input {} is not 5-D, so there is no depth to fold", *in);
  const int64_t depth = (*in)[2];
  if (depth < 1) return decline(Cond("depth"), "the depth {} is below 1, so there is nothing to fold", depth);
  // The smallest divisor of the depth not below its integer square root, and its cofactor.
  int64_t temp_w = std::max<int64_t>(int_root(depth, 2), 1);
  while (depth % temp_w != 0) ++temp_w;
  const int64_t temp_h = depth / temp_w;

  Patch p(ir);
  const std::string flat =
      p.op("Reshape", {pool.input(0), Ints{(*in)[0], (*in)[1], (*in)[3] * temp_h, (*in)[4] * temp_w}});
  const std::string mean = p.op("GlobalAveragePool", {flat}, {.name = p.name_join(pool.name(), "_2d")});
  p.op("Reshape", {mean, Ints(out->begin(), out->end())}, {.outputs = pool.output(0)});
  p.remove(pool);
  return p;
}

}  // namespace vexa::rules

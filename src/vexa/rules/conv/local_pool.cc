// Local pooling the NPU cannot run as it stands: MaxPool kernels above 7 as cascades, strides
// above the kernel as a MaxPool and a ones Conv, kernels longer than the input as a MaxPool
// and a Tile, and AveragePools (2-D and 3-D) as depthwise Convs.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

namespace {

constexpr int64_t kWindow = 7;

Ints dilations_of(const IRGraph& ir, const onnx::NodeProto& node, size_t axes) {
  return attr<Ints>(ir, node, "dilations").value_or(Ints(axes, 1));
}

// One stage of the MaxPool kernel split: its inputs, outputs, node name, kernel and pad
// (one value on every side).
struct MaxStage {
  std::vector<std::string> inputs, outputs;
  std::string name;
  int64_t kernel, pad;
};

// Splits `s` until every kernel is below 5: a kernel k becomes two of k0 + k1 - 1 = k (k0 >=
// k1) read one after the other, each pad p two of p0 + p1 = p (p0 >= p1); stride 1 keeps
// the output size. The first half writes a new tensor named after the split stage's output
// and the depth; the second half writes the split stage's outputs under its name. `stages`
// ends with the final stages (in no data-flow order).
void split_maxpool(Patch& p, std::vector<MaxStage>& stages, const MaxStage& s, int deep) {
  if (s.kernel < 5) return;
  const auto same = [&](const MaxStage& o) { return o.name == s.name && o.outputs == s.outputs; };
  if (auto it = std::find_if(stages.begin(), stages.end(), same); it != stages.end()) stages.erase(it);
  const int64_t k1 = (s.kernel + 1) / 2, k0 = k1 + (s.kernel % 2 == 0 ? 1 : 0);
  const std::string mid = p.fresh(fmt::format("{}_{}", s.outputs[0], deep));
  const MaxStage first = {s.inputs, {mid}, mid, k0, (s.pad + 1) / 2};
  const MaxStage second = {{mid}, s.outputs, s.name, k1, s.pad / 2};
  stages.push_back(first);
  stages.push_back(second);
  split_maxpool(p, stages, first, deep + 1);
  split_maxpool(p, stages, second, deep + 1);
}

// The depthwise Conv standing in for the AveragePool `pool` over `c` channels: every tap
// 1 / the window's volume, the pool's pads and strides, the pool's output; named after the
// pool with `suffix`, with its conversion record.
Patch avgpool_as_conv(const IRGraph& ir, const onnx::NodeProto& pool, DType dtype, int64_t c, const Ints& kernel,
                      const Ints& pads, const Ints& strides, std::string_view suffix) {
  Shape weight = {c, 1};
  int64_t volume = 1;
  for (int64_t k : kernel) weight.push_back(k), volume *= k;
  Patch p(ir);
  const std::string name = p.name_join(pool.name(), suffix);
  p.op("Conv", {pool.input(0), filled(dtype, weight, 1.0 / static_cast<double>(volume))},
       {.outputs = pool.output(0),
        .name = name,
        .attrs = {
            {"auto_pad", "NOTSET"}, {"group", c}, {"kernel_shape", kernel}, {"pads", pads}, {"strides", strides}}});
  p.record_conversion(name, pool);
  p.remove(pool);
  return p;
}

}  // namespace

bool h_divisible(const Shape& in_shape, const Ints& kernel_shape, const Ints& pads, const Ints& strides) {
  if (strides[0] == 0) return false;
  return (in_shape[2] + pads[0] + pads[2] - (kernel_shape[0] - 1) - 1) % strides[0] == 0;
}

bool w_divisible(const Shape& in_shape, const Ints& kernel_shape, const Ints& pads, const Ints& strides) {
  if (strides[1] == 0) return false;
  return (in_shape[3] + pads[1] + pads[3] - (kernel_shape[1] - 1) - 1) % strides[1] == 0;
}

// MaxPool(x, k x k, stride 1), k > 7  ->  a chain of stride-1 MaxPools of kernels 3 and 4
// whose kernels add up to k + stages - 1 and whose pads add up to the pad.
const Pattern _pat_tiling_maxpool = {{"p", "MaxPool", {"x"}}};
RuleResult _p_tiling_maxpool(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const Ints strides = attr<Ints>(ir, pool, "strides").value_or(Ints{});
  if (!all_of_value(strides, 1))
    return decline(Cond("strides"), "the strides {} are not all 1, and only a stride-1 window splits into a chain",
                   strides);
  const Ints kernel = attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{});
  if (kernel.empty() || kernel[0] <= kWindow)
    return decline(Cond("window_limit"), "the kernel {} fits {}, so the target runs the pooling as it is", kernel,
                   kWindow);
  if (kernel.size() != 2)
    return decline(Cond("rank"), "the kernel {} is not over two axes, the layout of the chain", kernel);
  if (kernel[0] != kernel[1])
    return decline(Cond("square"), "the kernel {} is not square, and the chain splits square windows only", kernel);
  if (auto_pad(ir, pool) != "NOTSET")
    return decline(Cond("auto_pad"),
                   "the pads are automatic ({}), so there are no explicit pads to spread over the chain",
                   auto_pad(ir, pool));
  if (int_attr(ir, pool, "ceil_mode").value_or(0) != 0)
    return decline(Cond("ceil_mode"), "ceil_mode is set, and the chain would not give its partial windows");
  const Ints pads = attr<Ints>(ir, pool, "pads").value_or(Ints(4, 0));
  if (pads.empty() || !all_of_value(pads, pads[0]))
    return decline(Cond("pads"), "the pads {} differ, and the chain spreads one pad over its stages", pads);
  if (!all_of_value(dilations_of(ir, pool, 2), 1))
    return decline(Cond("dilation"), "the window is dilated ({}), which the chain of dense windows does not give",
                   dilations_of(ir, pool, 2));
  if (output_used(ir, pool, 1))
    return decline(Cond("indices_read"), "the indices '{}' of '{}' are read, and the chain gives no indices",
                   pool.output(1), pool.name());

  Patch p(ir);
  const std::vector<std::string> outputs(pool.output().begin(), pool.output().end());
  std::vector<MaxStage> stages;
  split_maxpool(p, stages, {{pool.input(0)}, outputs, p.node_name(outputs[0], ""), kernel[0], pads[0]}, 0);
  for (const MaxStage& s : stages)
    p.op("MaxPool", {s.inputs[0]},
         {.outputs = s.outputs,
          .name = s.name,
          .attrs = {{"kernel_shape", Ints{s.kernel, s.kernel}},
                    {"strides", Ints{1, 1}},
                    {"pads", Ints(4, s.pad)},
                    {"ceil_mode", int64_t{0}}}});
  p.remove(pool);
  return p;
}

// MaxPool(x, stride s > kernel k)  ->  Conv(MaxPool(x, stride s / c), ones, group C, 1 x 1,
// stride c): the MaxPool takes every window of the matched one and more between them, the
// depthwise ones Conv keeps those that start at multiples of s.
const Pattern _pat_convert_maxpool_to_maxpool_conv = {{"p", "MaxPool", {"x"}}};
RuleResult _p_convert_maxpool_to_maxpool_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const Ints kernel = attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{});
  const Ints strides = attr<Ints>(ir, pool, "strides").value_or(Ints{});
  const auto in = known_dims(ir, pool.input(0)), out = known_dims(ir, pool.output(0));
  if (!in || !out)
    return decline(Cond("shape"), "the shape of '{}' is not known, so the stride cannot be split",
                   !in ? pool.input(0) : pool.output(0));
  if (in->size() != 4 || kernel.size() != 2 || strides.size() != 2)
    return decline(Cond("rank"),
                   "'{}' pools a {}-D input with kernel {} and strides {}, not over the two axes of [N, C, H, W] the "
                   "Conv takes",
                   pool.name(), in->size(), kernel, strides);
  Ints pool_stride, conv_stride;
  bool need_convert = false;
  for (size_t i = 0; i < kernel.size(); ++i) {
    const int64_t k = kernel[i], s = strides[i];
    if (s <= k || k < 1) {
      pool_stride.push_back(s), conv_stride.push_back(1);
      continue;
    }
    need_convert = true;
    int64_t ps = 1;
    if (s % k == 0)
      ps = k;
    else if (s % 2 == 0)
      for (ps = k - 1; ps > 2 && s % ps != 0; --ps) {
      }
    pool_stride.push_back(ps), conv_stride.push_back(s / ps);
  }
  if (!need_convert)
    return decline(Cond("stride_kernel"),
                   "no stride of {} exceeds the kernel {}, so no window is skipped and there is nothing to split",
                   strides, kernel);
  if (same_auto_pad(ir, pool))
    return decline(Cond("auto_pad"),
                   "the pads are automatic ({}), and SAME padding would place the windows of the smaller stride "
                   "elsewhere",
                   auto_pad(ir, pool));
  if (int_attr(ir, pool, "ceil_mode").value_or(0) != 0)
    return decline(Cond("ceil_mode"),
                   "ceil_mode is set, so the smaller stride adds partial windows the Conv does not keep");
  if (output_used(ir, pool, 1))
    return decline(Cond("indices_read"), "the indices '{}' of '{}' are read, and the rewrite gives no indices",
                   pool.output(1), pool.name());
  const auto dtype = weight_type(ir, pool.input(0));
  if (!dtype) return decline(Cond("dtype"), "'{}' is not of a floating type, which the ones Conv takes", pool.input(0));
  const int64_t c = (*in)[1];

  Patch p(ir);
  const std::string mp = p.op("MaxPool", {pool.input(0)},
                              {.name = pool.name(),
                               .outputs_ref = pool.output(0),
                               .attrs = {{"auto_pad", auto_pad(ir, pool)},
                                         {"ceil_mode", int_attr(ir, pool, "ceil_mode").value_or(0)},
                                         {"dilations", dilations_of(ir, pool, 2)},
                                         {"kernel_shape", kernel},
                                         {"pads", attr<Ints>(ir, pool, "pads", false)},
                                         {"strides", pool_stride}}});
  p.op("Conv", {mp, filled(*dtype, {c, 1, 1, 1}, 1.0)},
       {.outputs = pool.output(0),
        .attrs = {{"auto_pad", "NOTSET"},
                  {"dilations", Ints{1, 1}},
                  {"group", c},
                  {"kernel_shape", Ints{1, 1}},
                  {"pads", Ints{0, 0, 0, 0}},
                  {"strides", conv_stride}}});
  p.remove(pool);
  return p;
}

// MaxPool(x) whose kernel is longer than x along an axis  ->  Tile(MaxPool(x, the kernel cut
// to that extent, unpadded there), the output extent): one position per such axis,
// repeated. Exact only where every window of the axis covers the whole extent.
const Pattern _pat_convert_maxpool_to_maxpool_tile = {{"p", "MaxPool", {"x"}}};
RuleResult _p_convert_maxpool_to_maxpool_tile(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const auto in = known_dims(ir, pool.input(0)), out = known_dims(ir, pool.output(0));
  if (!in || !out)
    return decline(Cond("shape"), "the shape of '{}' is not known, so no kernel can be cut to the extent",
                   !in ? pool.input(0) : pool.output(0));
  if (in->size() != 4 || out->size() != 4)
    return decline(Cond("rank"), "'{}' maps a {}-D input to a {}-D output, not over the two axes of [N, C, H, W]",
                   pool.name(), in->size(), out->size());
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) {
    warn_rule_left_out_for_dynamic_input("_p_convert_maxpool_to_maxpool_tile");
    return decline(Cond("dynamic_shapes"),
                   "the graph has dynamic input shapes, so the extents the kernel is cut to may change");
  }
  const Ints kernel = attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{});
  const Ints pads = attr<Ints>(ir, pool, "pads").value_or(Ints(4, 0));
  const Ints strides = attr<Ints>(ir, pool, "strides").value_or(Ints(2, 1));
  if (kernel.size() != 2 || pads.size() != 4 || strides.size() != 2)
    return decline(Cond("attrs"), "'{}' has kernel {}, pads {} and strides {}, not those of a pooling over two axes",
                   pool.name(), kernel, pads, strides);
  const Ints dil = dilations_of(ir, pool, 2);
  const std::string pad_mode = auto_pad(ir, pool);
  Ints pool_kshape, pool_pads(4, 0), repeats = {1, 1};
  bool need_convert = false;
  for (size_t i = 0; i < 2; ++i) {
    const int64_t extent = (*in)[i + 2];
    if (extent < kernel[i]) {
      need_convert = true;
      // A dilated window cut to the input would reach past it.
      if (dil.size() != 2 || dil[i] != 1)
        return decline(Cond("dilation"),
                       "the window is dilated along axis {} ({}), so cut to the input it would reach past it", i + 2,
                       dil);
      pool_kshape.push_back(extent);
      repeats.push_back((*out)[i + 2]);
      // Every window along the axis must cover the whole extent: windows start at
      // j * stride - begin pad, the last at (out - 1) * stride - begin pad.
      if (pad_mode == "NOTSET" && (((*out)[i + 2] - 1) * strides[i] > pads[i] || pads[i] > kernel[i] - extent))
        return decline(Cond("window_misses"),
                       "a window along axis {} misses part of the input (kernel {}, pads {}, stride {}), so one "
                       "position repeated is not the output",
                       i + 2, kernel[i], pads, strides[i]);
      if (same_auto_pad(ir, pool) && strides[i] < extent)
        return decline(Cond("same_pad"),
                       "SAME padding with stride {} below the extent {} of axis {} gives more than one position, so "
                       "one position repeated is not the output",
                       strides[i], extent, i + 2);
    } else {
      pool_kshape.push_back(kernel[i]);
      pool_pads[i] = pads[i], pool_pads[i + 2] = pads[i + 2];
      repeats.push_back(1);
    }
  }
  if (!need_convert)
    return decline(Cond("kernel_fits"), "the kernel {} fits the input {}, so there is no kernel to cut", kernel, *in);
  if (output_used(ir, pool, 1))
    return decline(Cond("indices_read"), "the indices '{}' of '{}' are read, and the rewrite gives no indices",
                   pool.output(1), pool.name());

  Patch p(ir);
  const std::string mp = p.op("MaxPool", {pool.input(0)},
                              {.name = pool.name(),
                               .outputs_ref = pool.output(0),
                               .attrs = {{"auto_pad", pad_mode},
                                         {"ceil_mode", int_attr(ir, pool, "ceil_mode").value_or(0)},
                                         {"dilations", dil},
                                         {"kernel_shape", pool_kshape},
                                         {"pads", pad_mode == "NOTSET" ? AttrArg(pool_pads) : AttrArg(nullptr)},
                                         {"strides", strides}}});
  p.op("Tile", {mp, Array::from_vector(repeats)}, {.outputs = pool.output(0)});
  p.remove(pool);
  return p;
}

// AveragePool(x)  ->  Conv(x, 1 / (kh kw), group C) with the pool's pads and strides: padded
// positions add zero and every window is divided by its full area, which is the pool's
// count_include_pad 1, or its 0 without pads.
const Pattern _pat_convert_avgpool_to_conv = {{"p", "AveragePool", {"x"}}};
RuleResult _p_convert_avgpool_to_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const auto in = known_dims(ir, pool.input(0));
  if (!in || in->size() != 4)
    return decline(Cond("rank"), "'{}' is not of a known 4-D shape, so the depthwise Conv cannot be sized",
                   pool.input(0));
  if (!known_dims(ir, pool.output(0)))
    return decline(Cond("shape"), "the shape of '{}' is not known, so the depthwise Conv cannot be checked against it",
                   pool.output(0));
  if (auto_pad(ir, pool) != "NOTSET")
    return decline(Cond("auto_pad"), "the pads are automatic ({}), so there are no explicit pads to give the Conv",
                   auto_pad(ir, pool));
  const int64_t ceil_mode = int_attr(ir, pool, "ceil_mode").value_or(0);
  const int64_t count_include_pad = int_attr(ir, pool, "count_include_pad").value_or(0);
  const Ints kernel = attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{});
  const Ints pads = attr<Ints>(ir, pool, "pads").value_or(Ints(4, 0));
  const Ints strides = attr<Ints>(ir, pool, "strides").value_or(Ints(2, 1));
  if (kernel.size() != 2 || pads.size() != 4 || strides.size() != 2)
    return decline(Cond("attrs"), "'{}' has kernel {}, pads {} and strides {}, not those of a pooling over two axes",
                   pool.name(), kernel, pads, strides);

  bool convert = cx.caps.fp16_avgpool_as_conv && ir.act_quant_dtype == "fp16";
  convert = convert || cx.caps.avgpool_as_conv;
  for (int64_t v : strides) convert = convert || v > kWindow;
  for (int64_t v : kernel) convert = convert || v > kWindow;
  if (!convert)
    return decline(Cond("native"),
                   "kernel {} and strides {} are within {} and the target runs it natively, so it stays a pooling",
                   kernel, strides, kWindow);
  if (count_include_pad == 0 && !all_of_value(pads, 0))
    return decline(Cond("count_include_pad"),
                   "the pads {} are left out of the average (count_include_pad 0), and the Conv divides each window "
                   "by its full area",
                   pads);
  if (ceil_mode == 1 && !h_divisible(*in, kernel, pads, strides))
    return decline(Cond("ceil_mode"),
                   "a ceil-mode window runs past the padded height {}, which the Conv does not compute", (*in)[2]);
  if (ceil_mode == 1 && !w_divisible(*in, kernel, pads, strides))
    return decline(Cond("ceil_mode"),
                   "a ceil-mode window runs past the padded width {}, which the Conv does not compute", (*in)[3]);
  if (!all_of_value(dilations_of(ir, pool, 2), 1))
    return decline(Cond("dilation"), "the window is dilated ({}), and the averaging weight is dense",
                   dilations_of(ir, pool, 2));
  const auto dtype = weight_type(ir, pool.input(0));
  if (!dtype)
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the averaging weight needs", pool.input(0));
  const int64_t c = (*in)[1];
  if (!weight_elems({c, kernel[0], kernel[1]}))
    return decline(Cond("weight_size"), "the {} x {} x {} weight would pass 2^26 entries, too large a constant to add",
                   c, kernel[0], kernel[1]);

  return avgpool_as_conv(ir, pool, *dtype, c, kernel, pads, strides, "_2dw");
}

// AveragePool(x) over [N, C, D, H, W]  ->  Conv(x, 1 / (kd kh kw), group C), the pool's
// pads and strides; as the 2-D form, exact for count_include_pad 1 or no pads.
const Pattern _pat_convert_3d_avgpool_to_3d_conv = {{"p", "AveragePool", {"x"}}};
RuleResult _p_convert_3d_avgpool_to_3d_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& pool = m.node("p");
  const auto in = known_dims(ir, pool.input(0));
  if (!in || !known_dims(ir, pool.output(0)))
    return decline(Cond("shape"), "the shape of '{}' is not known, so the 3-D Conv cannot be sized",
                   !in ? pool.input(0) : pool.output(0));
  const Ints kernel = attr<Ints>(ir, pool, "kernel_shape").value_or(Ints{});
  const Ints pads = attr<Ints>(ir, pool, "pads").value_or(Ints(6, 0));
  const Ints strides = attr<Ints>(ir, pool, "strides").value_or(Ints(3, 1));
  if (in->size() != 5)
    return decline(Cond("rank"), "the input '{}' has {}, not the 5 of [N, C, D, H, W] a 3-D Conv takes", pool.input(0),
                   counted(in->size(), "axis", "axes"));
  if (kernel.size() != 3 || pads.size() != 6 || strides.size() != 3)
    return decline(Cond("attrs"), "'{}' has kernel {}, pads {} and strides {}, not those of a pooling over three axes",
                   pool.name(), kernel, pads, strides);
  if (int_attr(ir, pool, "count_include_pad").value_or(0) == 0 && !all_of_value(pads, 0))
    return decline(Cond("count_include_pad"),
                   "the pads {} are left out of the average (count_include_pad 0), and the Conv divides each window "
                   "by its full area",
                   pads);
  if (same_auto_pad(ir, pool))
    return decline(Cond("auto_pad"), "the pads are automatic ({}), and the Conv is given the explicit pads alone",
                   auto_pad(ir, pool));
  if (int_attr(ir, pool, "ceil_mode").value_or(0) == 1)
    for (size_t i = 0; i < 3; ++i)
      if (strides[i] == 0 || ((*in)[i + 2] + pads[i] + pads[i + 3] - kernel[i]) % strides[i] != 0)
        return decline(Cond("ceil_mode"),
                       "ceil_mode adds a partial window along axis {}, which the Conv does not compute", i + 2);
  const auto dtype = weight_type(ir, pool.input(0));
  if (!dtype)
    return decline(Cond("dtype"), "'{}' is not of a floating type, which the averaging weight needs", pool.input(0));
  const int64_t c = (*in)[1];
  if (!weight_elems({c, kernel[0], kernel[1], kernel[2]}))
    return decline(Cond("weight_size"),
                   "the {} x {} x {} x {} weight would pass 2^26 entries, too large a constant to add", c, kernel[0],
                   kernel[1], kernel[2]);

  return avgpool_as_conv(ir, pool, *dtype, c, kernel, pads, strides, "_2_3d_dw_conv");
}

}  // namespace vexa::rules

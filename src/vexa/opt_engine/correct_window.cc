// Window attributes of convolutions and pooling made explicit: defaults written out, a
// transposed convolution's output_shape and automatic padding replaced by explicit pads.
#include <algorithm>

#include "vexa/opt_engine/correct_internal.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::correct_detail {

namespace {

int64_t floor_half(int64_t t) { return t >= 0 ? t / 2 : -((-t + 1) / 2); }

std::vector<int64_t> ints_attr(const IRGraph& ir, const onnx::NodeProto& node, std::string_view name) {
  const AttrValue v = ir.get_attr(node, name);
  if (const auto* ints = std::get_if<std::vector<int64_t>>(&v)) return *ints;
  if (is_none(v)) return {};
  fail(logged, "{}('{}'): the attribute '{}' is not a list of integers!", node.op_type(), node.name(), name);
}

// A tensor's dims; only the spatial sizes the formulas read must be known numbers.
struct Dims {
  const onnx::NodeProto& node;
  std::string name;
  DimList dims;

  size_t size() const { return dims.size(); }
  int64_t operator[](size_t i) const {
    const auto* v = std::get_if<int64_t>(&dims[i]);
    if (!v)
      fail(logged, "{}('{}'): dimension {} of '{}' {} is not a known size!", node.op_type(), node.name(), i, name,
           dims_str(dims));
    return *v;
  }
  // Every spatial size (from dimension 2 on) is a known number.
  bool spatial_known() const {
    return std::all_of(dims.begin() + std::min<size_t>(2, dims.size()), dims.end(),
                       [](const auto& d) { return std::holds_alternative<int64_t>(d); });
  }
};

Dims dims_of(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name, std::string_view what) {
  const std::optional<DimList> d = rules::recorded_shape(ir, name).dims();
  if (!d) fail(logged, "{}('{}'): the shape of {} '{}' is unknown!", node.op_type(), node.name(), what, name);
  return Dims{node, name, *d};
}

// The attribute lists the window formulas index, one entry per spatial axis each.
struct Window {
  std::vector<int64_t> kernel, strides, dilations;

  Window(const IRGraph& ir, const onnx::NodeProto& node, size_t n_spatial)
      : kernel(ints_attr(ir, node, "kernel_shape")),
        strides(ints_attr(ir, node, "strides")),
        dilations(ints_attr(ir, node, "dilations")) {
    if (dilations.empty()) dilations.assign(n_spatial, 1);  // AveragePool before opset 19
    if (kernel.size() < n_spatial || strides.size() < n_spatial || dilations.size() < n_spatial)
      fail(logged, "{}('{}'): kernel_shape {}, strides {} and dilations {} do not cover its {} spatial axes!",
           node.op_type(), node.name(), fmt::join(kernel, ", "), fmt::join(strides, ", "), fmt::join(dilations, ", "),
           n_spatial);
  }
  int64_t extent(size_t i) const { return (kernel[i] - 1) * dilations[i] + 1; }
};

// Total padding of a transposed convolution that gives `out` from `in` on axis i; a
// negative total (the window yields less than asked) goes into output_padding.
int64_t transposed_total(const Window& w, size_t i, int64_t in, int64_t out, std::vector<int64_t>& output_padding) {
  int64_t total = w.strides[i] * (in - 1) + output_padding[i] + w.extent(i) - out;
  if (total < 0) {
    output_padding[i] -= total;
    total = 0;
  }
  return total;
}

std::vector<int64_t> output_padding_of(const IRGraph& ir, const onnx::NodeProto& node, size_t n_spatial) {
  auto op = ints_attr(ir, node, "output_padding");
  if (op.size() < n_spatial)
    fail(logged, "ConvTranspose('{}'): output_padding does not cover its spatial axes!", node.name());
  return op;
}

}  // namespace

// Every read of the node's attributes goes to its message as the patch leaves it so far.
Correction correct_window(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  const std::string& op = node.op_type();
  // The rank decides the defaults' lengths: nothing is written without it.
  const Dims input_shape = dims_of(ir, node, input_or_empty(node, 0), "input");
  const size_t n_spatial = input_shape.size() > 2 ? input_shape.size() - 2 : 0;
  // SAME padding becomes explicit pads below. Off 2-D windows a size that is not known keeps
  // it as it is, and then no pads go beside it: ONNX would take them over the auto_pad.
  const std::string auto_pad_in = ir.get_attr_str(node, "auto_pad");
  bool keeps_same = false;
  if (n_spatial > 0 && n_spatial != 2 && (auto_pad_in == "SAME_UPPER" || auto_pad_in == "SAME_LOWER")) {
    const std::optional<DimList> out =
        rules::recorded_shape(ir, node.output_size() > 0 ? node.output(0) : std::string()).dims();
    keeps_same = !input_shape.spatial_known() || !out || out->size() != input_shape.size() ||
                 !Dims{node, "", *out}.spatial_known();
  }
  for (const char* k : {"dilations", "kernel_shape", "pads", "strides"}) {
    if (std::string_view(k) == "dilations" && op == "AveragePool") continue;
    if (std::string_view(k) == "pads" && keeps_same) continue;
    if (!is_none(ir.get_attr(c.now(node), k, false))) continue;
    const AttrValue def = ir.get_attr(c.now(node), k);
    if (is_none(def)) fail(logged, "{}('{}') has no {} and none can be derived!", op, node.name(), k);
    rules::set_attr(c.edit(node), k, def);
    c.log(node, fmt::format("fill default {}", k));
  }

  // ConvTranspose(output_shape=...)  ->  ConvTranspose(pads, output_padding). As the
  // evaluator reads output_shape, an odd total puts its extra unit at the start unless
  // auto_pad is SAME_UPPER.
  const AttrValue out_attr = ir.get_attr(c.now(node), "output_shape", false);
  if (op == "ConvTranspose" && !is_none(out_attr) && !std::get<std::vector<int64_t>>(out_attr).empty()) {
    const Dims output_shape = dims_of(ir, node, node.output_size() > 0 ? node.output(0) : "", "output");
    const Window w(ir, c.now(node), n_spatial);
    auto output_padding = output_padding_of(ir, c.now(node), n_spatial);
    const bool upper = ir.get_attr_str(c.now(node), "auto_pad") == "SAME_UPPER";
    std::vector<int64_t> begins, ends;
    for (size_t i = 0; i < n_spatial; ++i) {
      const int64_t total = transposed_total(w, i, input_shape[i + 2], output_shape[i + 2], output_padding);
      const int64_t small = floor_half(total);
      begins.push_back(upper ? small : total - small);
      ends.push_back(total - begins.back());
    }
    begins.insert(begins.end(), ends.begin(), ends.end());
    onnx::NodeProto& e = c.edit(node);
    rules::set_attr(e, "auto_pad", std::string("NOTSET"));
    rules::set_attr(e, "output_padding", output_padding);
    rules::remove_attr(e, "output_shape");
    rules::set_attr(e, "pads", begins);
    c.log(node, "use pad/output_pad to replace output_shape");
  }

  // SAME padding on any number of spatial axes: ONNX lets no explicit pads stand beside it.
  const std::string auto_pad = ir.get_attr_str(c.now(node), "auto_pad");
  if (n_spatial > 0 && !keeps_same && (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER")) {
    const Dims output_shape = dims_of(ir, node, node.output_size() > 0 ? node.output(0) : "", "output");
    if (output_shape.size() == input_shape.size()) {
      const Window w(ir, c.now(node), n_spatial);
      std::vector<int64_t> output_padding;
      if (op == "ConvTranspose") output_padding = output_padding_of(ir, c.now(node), n_spatial);
      std::vector<int64_t> begins, ends;
      for (size_t i = 0; i < n_spatial; ++i) {
        const int64_t total =
            op == "ConvTranspose"
                ? transposed_total(w, i, input_shape[i + 2], output_shape[i + 2], output_padding)
                // ONNX's SAME padding never goes below zero
                : std::max<int64_t>(0, (output_shape[i + 2] - 1) * w.strides[i] + w.extent(i) - input_shape[i + 2]);
        const int64_t small = floor_half(total);
        begins.push_back(auto_pad == "SAME_UPPER" ? small : total - small);
        ends.push_back(total - begins.back());
      }
      begins.insert(begins.end(), ends.begin(), ends.end());
      rules::set_attr(c.edit(node), "pads", begins);
      rules::set_attr(c.edit(node), "auto_pad", std::string("NOTSET"));
      if (op == "ConvTranspose" && output_padding != output_padding_of(ir, c.now(node), n_spatial))
        rules::set_attr(c.edit(node), "output_padding", output_padding);
      c.log(node, "correct auto_pad attributes");
      return c;
    }
  }
  if (auto_pad == "VALID") {
    rules::set_attr(c.edit(node), "auto_pad", std::string("NOTSET"));
    c.log(node, "correct auto_pad attributes");
  }
  return c;
}

}  // namespace vexa::correct_detail

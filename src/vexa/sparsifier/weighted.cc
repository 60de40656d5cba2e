// The range steps of the weighted layers: Conv (whole, depthwise or group by group) and
// Gemm/MatMul. Each works on private copies of its weight and bias and writes them back
// when a channel step changed them.
#include <algorithm>

#include "support/format.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/sparsifier/range_math.h"
#include "vexa/sparsifier/sparsifier.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The ranges of both tensors equal the snapshots taken when the node was last worked.
bool unchanged(const Ranges& ranges, const RangeSnapshots& ranges_lst, const std::string& i_name,
               const std::string& o_name) {
  const auto i = ranges_lst.find(i_name);
  if (i == ranges_lst.end()) return false;
  const auto o = ranges_lst.find(o_name);
  if (o == ranges_lst.end()) return false;
  return _same_range(ranges.at(i_name), i->second) && _same_range(ranges.at(o_name), o->second);
}

void snapshot(const Ranges& ranges, RangeSnapshots& ranges_lst, const std::string& i_name, const std::string& o_name) {
  ranges_lst.insert_or_assign(i_name, deep_copy(ranges.at(i_name)));
  ranges_lst.insert_or_assign(o_name, deep_copy(ranges.at(o_name)));
}

// A constant that the step may rewrite: float32, and read by this node alone (a weight two
// nodes share would change the other node's result too). With `ref` the stored array itself,
// read-only: the channel step copies it when it writes.
std::optional<Array> own_float_const(const IRGraph& ir, const std::string& name, bool ref = false) {
  if (ir.const_readers(name) > 1) return std::nullopt;
  std::optional<Array> a = ir.get_const(name, {.ref = ref});
  if (!a || a->dtype() != DType::float32) return std::nullopt;
  return a;
}

// `n_name` + "_bias", with "+" marks before the suffix where the graph already knows the name.
std::string new_bias_name(const IRGraph& ir, std::string n_name) {
  const auto taken = [&](const std::string& s) {
    return ir.operands.contains(s) || ir.is_const(s) || ir.is_graph_input(s) || ir.is_graph_output(s);
  };
  while (taken(n_name + "_bias")) n_name += "+";
  return n_name + "_bias";
}

// Appends the created bias to the node (once) and writes it.
void write_bias(IRGraph& ir, onnx::NodeProto& node, std::optional<std::string>& b_name, const std::string& n_name,
                const Array& bias) {
  if (!b_name) {
    b_name = new_bias_name(ir, n_name);
    ir.add_input(node, *b_name);
  }
  ir.set_const(*b_name, bias);
}

std::string shape_text(const std::optional<DimList>& s) { return s ? dims_str(*s) : "None"; }

bool conv_pads(const IRGraph& ir, const onnx::NodeProto& node) {
  for (const auto& a : node.attribute())
    if (a.name() == "auto_pad" && (a.s() == "SAME_UPPER" || a.s() == "SAME_LOWER")) return true;
  const AttrValue pads = ir.get_attr(node, "pads");
  int64_t sum = 0;
  if (const auto* v = std::get_if<std::vector<int64_t>>(&pads))
    for (int64_t p : *v) sum += p;
  return sum != 0;
}

Array rows_of(const Array& a, int64_t from, int64_t to) {
  Shape s = a.shape();
  const size_t row = static_cast<size_t>(a.size() / s[0]) * a.itemsize();
  s[0] = to - from;
  return Array(a.dtype(), std::move(s), a.buffer(), a.offset() + static_cast<size_t>(from) * row);
}

ChannelRange range_view(const ChannelRange& r, size_t from, size_t to) {
  return make_range(r->min.view(from, to - from), r->max.view(from, to - from));
}

Array transposed(const Array& a) {
  const int64_t r = a.dim(0), c = a.dim(1);
  Array t(DType::float32, {c, r});
  const float* p = a.data<float>();
  float* q = t.mutable_data<float>();
  for (int64_t i = 0; i < r; ++i)
    for (int64_t k = 0; k < c; ++k) q[k * r + i] = p[i * c + k];
  return t;
}

}  // namespace

WeightedFlags _range_conv(IRGraph& ir, onnx::NodeProto& node, Ranges& ranges, RangeSnapshots& ranges_lst) {
  const std::string& i_name = node.input(0);
  const std::string& o_name = node.output(0);
  const std::string n_name = node.name().empty() ? o_name : node.name();
  if (!ranges.contains(o_name)) {
    _range_default(ir, node, ranges);
    return {.in_updated = true};
  }
  if (!ranges.contains(i_name) || unchanged(ranges, ranges_lst, i_name, o_name)) return {};
  if (node.input_size() < 2 || !ir.is_const(node.input(1))) return {};
  const std::string& w_name = node.input(1);
  const bool has_pads = conv_pads(ir, node);
  const int64_t group = ir.get_attr_int(node, "group");
  const std::optional<DimList> i_shape = ir.get_shape(i_name);
  if (!i_shape || i_shape->size() < 2)
    VEXALog::e(fmt::format("The i_shape ({}) = {} is invalid!", i_name, shape_text(i_shape)));
  const std::optional<DimList> o_shape = ir.get_shape(o_name);
  if (!o_shape || o_shape->size() < 2)
    VEXALog::e(fmt::format("The o_shape ({}) = {} is invalid!", o_name, shape_text(o_shape)));
  if (!(*i_shape)[1].has_value() || !(*o_shape)[1].has_value()) return {};
  const int64_t i_ch = (*i_shape)[1].value(), o_ch = (*o_shape)[1].value();
  std::optional<std::string> b_name;
  Array bias(DType::float32, {o_ch});
  if (node.input_size() > 2) {
    b_name = node.input(2);
    std::optional<Array> b = own_float_const(ir, *b_name);
    if (!b || b->size() != o_ch) return {};
    bias = b->reshape({o_ch});
  }
  const ChannelRange i_range = ranges.at(i_name), o_range = ranges.at(o_name);
  const bool depthwise = group > 1 && i_ch == group && o_ch == group;
  // The grouped passes write through views of one writable weight; the other branches read
  // the stored one until they write.
  std::optional<Array> w = own_float_const(ir, w_name, group <= 1 || depthwise);
  // Ranges of another channel count than the tensors' own are no ground to rewrite on.
  if (!w || w->ndim() < 2 || w->dim(0) != o_ch || group < 1 || i_ch % group || o_ch % group ||
      w->dim(1) * group != i_ch || o_range->min.size() != static_cast<size_t>(o_ch) ||
      o_range->max.size() != static_cast<size_t>(o_ch) || i_range->min.size() != i_range->max.size() ||
      (i_range->min.size() != static_cast<size_t>(i_ch) && (group > 1 || i_range->min.size() != 1)))
    return {};
  Array& weight = *w;
  ChannelFlags f;
  if (depthwise) {
    const bool disable_in_update = ir.next_nodes(i_name).size() > 1 || ir.is_graph_output(i_name);
    f = _range_channel(weight, bias, i_range, o_range, true, has_pads, n_name, disable_in_update);
  } else if (group > 1) {
    // Group g reads input channels [g * b_i, (g + 1) * b_i) and writes its b_o output channels.
    const int64_t b_i = i_ch / group, b_o = o_ch / group;
    for (int64_t g = 0; g < group; ++g) {
      Array w_g = rows_of(weight, b_o * g, b_o * (g + 1));
      Array b_g = rows_of(bias, b_o * g, b_o * (g + 1));
      const ChannelFlags fg = _range_channel(
          w_g, b_g, range_view(i_range, static_cast<size_t>(b_i * g), static_cast<size_t>(b_i * (g + 1))),
          range_view(o_range, static_cast<size_t>(b_o * g), static_cast<size_t>(b_o * (g + 1))), false, has_pads,
          n_name);
      f.w_updated |= fg.w_updated;
      f.b_updated |= fg.b_updated;
      f.in_updated |= fg.in_updated;
    }
  } else {
    f = _range_channel(weight, bias, i_range, o_range, false, has_pads, n_name);
  }
  WeightedFlags r{.in_updated = f.in_updated};
  if (f.w_updated) {
    ir.set_const(w_name, weight);
    r.wb_updated = true;
    const std::vector<bool> zero = _isclose(weight.values<float>(), 0.0);
    r.w_is_zero = std::all_of(zero.begin(), zero.end(), [](bool z) { return z; });
  }
  if (f.b_updated) {
    write_bias(ir, node, b_name, n_name, bias);
    r.wb_updated = true;
  }
  snapshot(ranges, ranges_lst, i_name, o_name);
  return r;
}

WeightedFlags _range_gemm(IRGraph& ir, onnx::NodeProto& node, Ranges& ranges, RangeSnapshots& ranges_lst) {
  const std::string& o_name = node.output(0);
  const std::string n_name = node.name().empty() ? o_name : node.name();
  if (!ranges.contains(o_name)) {
    _range_default(ir, node, ranges);
    return {.in_updated = true};
  }
  if (node.input_size() < 2) return {};
  const std::string& a_name = node.input(0);
  const std::string& w_name = node.input(1);
  if (!ranges.contains(a_name) || ranges.contains(w_name)) return {};
  const bool gemm = node.op_type() == "Gemm";
  // A scaled product or a transposed activation is not what the intervals are worked out for.
  if (gemm && (ir.get_attr_float(node, "alpha") != 1.0 || ir.get_attr_int(node, "transA") != 0 ||
               (node.input_size() > 2 && ir.get_attr_float(node, "beta") != 1.0)))
    return {};
  if (unchanged(ranges, ranges_lst, a_name, o_name)) return {};
  const std::optional<DimList> a_shape = ir.get_shape(a_name), w_shape = ir.get_shape(w_name);
  if (!a_shape || a_shape->size() != 2 || !w_shape || w_shape->size() != 2) return {};
  std::optional<Array> stored = own_float_const(ir, w_name, true);
  if (!stored || stored->ndim() != 2) return {};
  const bool trans_b = gemm && ir.get_attr_int(node, "transB") != 0;
  // One row per output channel.
  Array w = trans_b ? *stored : transposed(*stored);
  const int64_t out = w.dim(0);
  std::optional<std::string> b_name;
  Array bias(DType::float32, {out});
  if (node.input_size() > 2) {
    b_name = node.input(2);
    std::optional<Array> b = own_float_const(ir, *b_name);
    if (!b || b->ndim() == 0 || b->dim(0) != 1 || b->size() != out) return {};
    bias = b->reshape({out});
  } else {
    const std::optional<int64_t> o_ch = known_channels(ir, o_name);
    if (!o_ch || *o_ch != out) return {};
  }
  const ChannelRange i_range = ranges.at(a_name), o_range = ranges.at(o_name);
  if (o_range->min.size() != static_cast<size_t>(out) || o_range->max.size() != static_cast<size_t>(out) ||
      i_range->min.empty() || i_range->min.size() != i_range->max.size())
    return {};
  const ChannelFlags f = _range_channel(w, bias, i_range, o_range, false, false, n_name);
  WeightedFlags r{.in_updated = f.in_updated};
  if (f.w_updated) {
    ir.set_const(w_name, trans_b ? w : transposed(w));
    r.wb_updated = true;
  }
  if (f.b_updated) {
    // MatMul takes no bias: the node becomes the Gemm of the same product.
    if (!b_name && !gemm) node.set_op_type("Gemm");
    write_bias(ir, node, b_name, n_name, bias);
    r.wb_updated = true;
  }
  snapshot(ranges, ranges_lst, a_name, o_name);
  return r;
}

}  // namespace vexa

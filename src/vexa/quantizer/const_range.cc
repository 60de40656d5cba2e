// Records of the quantised constants (by first quantised use, with the compiler library's
// sparse check of convolution weights) and the names of custom operators' internal tensors.
#include <algorithm>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/error.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/quant_queries/const_range.h"
#include "vexa/quantizer/internal.h"
#include "vexa/quantizer/quantizer.h"

namespace vexa {

namespace {

// `into` widened to hold `other` too: range by range when both give the same ranges, else one
// range over the whole tensor.
void join_range(ConstRange& into, const ConstRange& other) {
  const auto lowest = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  const auto highest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  if (into.min.empty() || other.min.empty() || into.max.empty() || other.max.empty()) return;
  if (into.qmethod == other.qmethod && into.min.size() == other.min.size() && into.max.size() == other.max.size()) {
    for (size_t k = 0; k < into.min.size(); ++k) into.min[k] = std::min(into.min[k], other.min[k]);
    for (size_t k = 0; k < into.max.size(); ++k) into.max[k] = std::max(into.max[k], other.max[k]);
    return;
  }
  into.min = {std::min(lowest(into.min), lowest(other.min))};
  into.max = {std::max(highest(into.max), highest(other.max))};
  into.qmethod = std::string(qval::layer);
}

}  // namespace

int Quantizer::_get_const_range(bool calc_range) {
  IRGraph& g = graph();
  const QuantParam& p = settings();
  for (const onnx::NodeProto& node : g.node()) {
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string& inp = node.input(i);
      if (!g.is_const(inp) || skip_no_quant(g, node, i) || quant_tab_.contains(inp)) continue;
      // An empty constant holds no value to quantise (a Concat may keep one beside others).
      const onnx::TensorProto* t = g.get_const_tensor(inp);
      if (t && std::find(t->dims().begin(), t->dims().end(), 0) != t->dims().end()) continue;
      const std::optional<DimList> shape = g.get_shape(inp);
      QuantRecord r = quantizer_detail::uncalibrated_record(inp, setting_text(p.dtype_w), setting_text(p.qmethod),
                                                            setting_text(p.qtype));
      set_value(r, qkey::shape, shape ? Value(dims_list(*shape)) : Value());
      // One read of the weight serves the sparse check and the range.
      std::optional<Array> weight;
      if (p.sparse_infer && node.op_type() == "Conv" && i == 1) {
        weight = g.get_const(inp);
        const int64_t group = g.get_attr_int(node, "group");
        if (!compiler_) fail("The sparse check of convolution weights needs the compiler bridge!");
        if (!p.dtype_w) fail("The quantisation settings name no weight type for the sparse check!");
        const int32_t ret = compiler_->sparse_conv_weight(enum_text(g.npu_target), *p.dtype_w, *weight, group);
        if (ret > 0) {
          set_text(r, qkey::qtype, qval::sym);
          set_value(r, qkey::sparse, ret);
        }
      }
      if (!calc_range && p.dtype_w != QDtype::int8 && p.dtype_w != QDtype::int16) {
        quant_tab_.insert_or_assign(inp, std::move(r));
        continue;
      }
      if (!weight) weight = g.get_const(inp);
      ConstRange range = get_const_min_max(g, node, inp, get_text(r, qkey::qmethod), weight);
      // A constant of its own in each shape set (one folded from a set's dimensions): the
      // one record covers every set's values.
      if (g.dynamic_diff)
        if (const auto it = g.dynamic_diff->find(inp); it != g.dynamic_diff->end())
          for (const std::optional<Array>& v : it->second)
            if (v) join_range(range, get_const_min_max(g, node, inp, get_text(r, qkey::qmethod), *v));
      set_text(r, qkey::qmethod, range.qmethod);
      if (entropy_w_ && node.op_type() == "Conv" && i == 1) {
        double score = 0;
        if (range.qmethod == qval::channel && weight->ndim() > 0) {
          for (const double s : cal_entropy_rows(*weight)) score += s;  // in channel order
          score /= static_cast<double>(weight->shape()[0]);
        } else {
          score = _cal_entropy(*weight);
        }
        entropy_w_->insert_or_assign(node.output(0), score);
      }
      set_reals(r, qkey::min, range.min);
      set_reals(r, qkey::max, range.max);
      set_reals(r, qkey::ori_min, range.min);
      set_reals(r, qkey::ori_max, range.max);
      quant_tab_.insert_or_assign(inp, std::move(r));
    }
  }
  return 0;
}

int Quantizer::_init_op_qattr() {
  IRGraph& g = graph();
  // Op type -> its "q_" attributes, in the order of the default-attribute table.
  OrderedMap<std::string, std::vector<std::string>> op_with_qattr;
  for (const AttrDefaults& entry : def_attr()) {
    if (!entry.op_type.starts_with("ux") || !entry.flat) continue;
    for (const auto& [name, value] : *entry.flat)
      if (name.starts_with("q_")) op_with_qattr[entry.op_type].push_back(name);
  }
  for (onnx::NodeProto& node : g.node()) {
    auto it = op_with_qattr.find(node.op_type());
    if (it == op_with_qattr.end()) continue;
    if (node.output_size() == 0 || node.output(0).empty())
      fail("{}('{}') has no output to name its internal tensors after", node.op_type(), node.name());
    for (const std::string& a : it->second) g.set_attr(node, a, tensor_name_join(g, node.output(0), "_" + a));
  }
  return 0;
}

}  // namespace vexa

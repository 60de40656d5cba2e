// Quantised weights of a node and of the whole graph, with the parameter listing.
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_queries/no_quant.h"

namespace vexa {

namespace {

using qmath_detail::dequantise_array;
using qmath_detail::f32_values;
using qmath_detail::quantise_array;

// One constant rewritten: real values from grid values (to_float) or grid values from
// real ones, in float32; the constant keeps its shape.
Array convert_weight(const Array& tensor, const ScaleZpLayout& laid, bool to_float, int64_t d_min, int64_t d_max,
                     const std::string& name) {
  const Array x = tensor.dtype() == DType::float32 ? tensor : tensor.astype(DType::float32);
  const Array r = to_float
                      ? dequantise_array(x, laid.scale, laid.zp)
                      : quantise_array(x, laid.scale, laid.zp, static_cast<double>(d_min), static_cast<double>(d_max));
  if (r.shape() != x.shape())
    fail("The parameters of shape {} do not fit the constant '{}' of shape {}", shape_str(laid.scale.shape()), name,
         shape_str(x.shape()));
  return r;
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// An attribute value in its plain text form: a string bare, everything else as Python prints it.
std::string plain(const AttrValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return attr_repr(v);
}

}  // namespace

void set_weight(IRGraph& ir, QuantTab& quant_tab, const onnx::NodeProto& node, bool to_float) {
  const std::unordered_set<std::string> consts(ir.consts.begin(), ir.consts.end());
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& inp = node.input(i);
    auto it = quant_tab.find(inp);
    if (!consts.count(inp) || it == quant_tab.end()) continue;
    if (skip_no_quant(ir, node, i)) continue;
    QuantRecord& par = it->second;
    // Grid values are never quantised twice (a constant shared by nodes, listed twice, or
    // met in a second pass): the mark says the constant holds its codes already.
    const bool marked = text_is(par, qkey::qcoeff, qval::qcoeff_set);
    if (to_float != marked) continue;
    const std::optional<Array> tensor = ir.get_const(inp);
    if (!tensor) continue;
    const std::string& dtype = get_text(par, qkey::dtype, inp);
    if (!is_quant_dtype(dtype)) continue;
    const ScaleZpLayout laid =
        _adjust_scale_zp(f32_values(get_reals(par, qkey::scale, inp)),
                         f32_values(get_reals(par, qkey::zero_point, inp)), par, inp, &*tensor, &node, &ir);
    const auto [d_min, d_max] = to_float ? std::pair<int64_t, int64_t>{0, 0} : get_dtype_min_max(dtype);
    ir.set_const(inp, convert_weight(*tensor, laid, to_float, d_min, d_max, inp));
    // The mark follows what the constant holds, so neither direction converts it twice.
    if (to_float)
      erase_key(quant_tab.at(inp), qkey::qcoeff);
    else
      set_text(quant_tab.at(inp), qkey::qcoeff, qval::qcoeff_set);
  }
}

IRGraph& qcoeff_weight(IRGraph& ir, QuantTab& quant_tab, bool is_print) {
  if (is_print) {
    for (const auto& [name, par] : quant_tab) {
      print_line(fmt::format("    '{}': {{", name));
      print_line(fmt::format("        'dtype': '{}',", get_text(par, qkey::dtype, name)));
      print_line(fmt::format("        'qmethod': '{}',", get_text(par, qkey::qmethod, name)));
      for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point})
        print_line(fmt::format("        '{}': {},", key, repr(get_value(par, key, name))));
      print_line("    },");
    }
    std::fflush(stdout);
  }
  // The node list may not change while it is walked: set_weight only rewrites constants.
  const int n = ir.graph().node_size();
  for (int idx = 0; idx < n; ++idx) {
    const onnx::NodeProto& node = ir.graph().node(idx);
    if (is_print) {
      print_line(fmt::format("    '{}_{}': {{", idx, node.op_type()));
      print_line(fmt::format("        'type': '{}',", node.op_type()));
      print_line(fmt::format("        'input': {},",
                             repr(std::vector<std::string>(node.input().begin(), node.input().end()))));
      print_line(fmt::format("        'output': {},",
                             repr(std::vector<std::string>(node.output().begin(), node.output().end()))));
      if (node.op_type() == "Conv") {
        for (const char* a : {"dilations", "group", "kernel_shape", "pads", "strides"})
          print_line(fmt::format("        '{}': {},", a, plain(ir.get_attr(node, a))));
      } else if (node.op_type() == "Softmax" || node.op_type() == "uxSoftmaxV13") {
        print_line(fmt::format("        'axis': {},", plain(ir.get_attr(node, "axis"))));
      }
      print_line("    },");
      std::fflush(stdout);
    }
    set_weight(ir, quant_tab, node, false);
  }
  return ir;
}

}  // namespace vexa

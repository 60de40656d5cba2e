// Quantised weights of a node and of the whole graph, with the parameter listing.
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/broadcast.h"
#include "vexa/qmath/no_quant.h"
#include "vexa/qmath/qmath.h"

namespace vexa {

namespace {

using qmath_detail::broadcast_shape;
using qmath_detail::for_each_broadcast;

Array f32_array(const std::vector<double>& v) {
  Array out(DType::float32, {static_cast<int64_t>(v.size())});
  for (size_t i = 0; i < v.size(); ++i) out.mutable_data<float>()[i] = static_cast<float>(v[i]);
  return out;
}

// One constant rewritten: real values from grid values (to_float) or grid values from real ones.
Array convert_weight(const Array& tensor, const ScaleZpLayout& laid, bool to_float, int64_t d_min, int64_t d_max,
                     const std::string& name) {
  const Array x = tensor.dtype() == DType::float32 ? tensor : tensor.astype(DType::float32);
  const Shape out = broadcast_shape({&x.shape(), &laid.scale.shape(), &laid.zp.shape()});
  if (out != x.shape())
    fail("The parameters of shape {} do not fit the constant '{}' of shape {}", shape_str(laid.scale.shape()), name,
         shape_str(x.shape()));
  Array r = Array::uninitialized(DType::float32, out);
  const float *px = x.data<float>(), *ps = laid.scale.data<float>(), *pz = laid.zp.data<float>();
  float* pr = r.mutable_data<float>();
  const float lo = static_cast<float>(d_min), hi = static_cast<float>(d_max);
  for_each_broadcast<3>(out, {&x.shape(), &laid.scale.shape(), &laid.zp.shape()},
                        [&](int64_t i, const std::array<int64_t, 3>& o) {
                          if (to_float) {
                            pr[i] = (px[o[0]] - pz[o[2]]) * ps[o[1]];
                          } else {
                            const float q = std::nearbyint(px[o[0]] / ps[o[1]]) + pz[o[2]];
                            pr[i] = q < lo ? lo : (q > hi ? hi : q);
                          }
                        });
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
        _adjust_scale_zp(f32_array(get_reals(par, qkey::scale, inp)), f32_array(get_reals(par, qkey::zero_point, inp)),
                         par, inp, &*tensor, &node, &ir);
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

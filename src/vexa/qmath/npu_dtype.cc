// Dtype legalisation: the dtype and qtype combinations the NPU executes.

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"

namespace vexa {

namespace {

using qmath_detail::is_recurrent_op;

bool is_bias_op(std::string_view op) { return op == "Conv" || op == "ConvTranspose" || op == "Gemm"; }
bool is_int_record(const QuantRecord& par) { return is_narrow_int_dtype(get_text(par, qkey::dtype)); }

QuantRecord* find_record(QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it->second;
}

// The range recompute after a switch to "sym": element 0 of min and max become -m and m.
void _update_min_max(QuantRecord& par) {
  std::vector<double> mn = get_reals(par, qkey::min), mx = get_reals(par, qkey::max);
  if (mn.empty() || mx.empty()) fail("quant_tab['{}'] has no range to make symmetric", record_label(par));
  const ScaleZp r = _cal_scale_zp_min_max(mn[0], mx[0], get_text(par, qkey::dtype), get_text(par, qkey::qtype),
                                          get_flag(par, qkey::narrow_range));
  mn[0] = r.min;
  mx[0] = r.max;
  set_reals(par, qkey::min, mn);
  set_reals(par, qkey::max, mx);
}

// A3/A4: an int32 symmetric bias beside a 4-, 8- or 16-bit data input, else float32.
void legalise_bias(QuantTab& tab, const onnx::NodeProto& node, QuantRecord& par) {
  const std::string& data = node.input(0);
  const QuantRecord* d = find_record(tab, data);
  if (!d) fail("quant_tab has no record of '{}', the data input of '{}'", data, node.name());
  if (is_int_record(*d)) {
    set_text(par, qkey::dtype, "int32");
    set_text(par, qkey::qtype, qval::sym);
  } else {
    set_text(par, qkey::dtype, "float32");
  }
}

void legalise_input(QuantTab& tab, const onnx::NodeProto& node, int i, QuantRecord& par, bool is_const,
                    bool only_adjust_feature) {
  const std::string& op = node.op_type();
  if (!is_const) {
    if (is_recurrent_op(op) && i == 5 && is_int_record(par)) {
      set_text(par, qkey::qtype, qval::sym);
      _update_min_max(par);
    }
    return;
  }
  if (only_adjust_feature || get_flag(par, qkey::dtype_fix)) return;
  if (is_bias_op(op)) {
    if (i == 2) legalise_bias(tab, node, par);
  } else if (is_recurrent_op(op)) {
    if (i == 3) legalise_bias(tab, node, par);
    if (i == 5) set_text(par, qkey::qtype, qval::sym);
  } else if ((op == "Add" || op == "Sub") && is_int_record(par)) {
    set_text(par, qkey::dtype, "int32");
    set_text(par, qkey::qtype, qval::sym);
  } else if ((op == "Mul" || op == "Div" || op == "PRelu") && is_int_record(par)) {
    set_text(par, qkey::dtype, "int16");
    if (op == "PRelu") set_text(par, qkey::qtype, qval::dfp);
  }
}

}  // namespace

int _adjust_npu_dtype(const IRGraph& ir, QuantTab& quant_tab, bool only_adjust_feature) {
  qmath_detail::adjust_npu_dtype(ir, quant_tab, quant_tab, only_adjust_feature);
  return 0;
}

void qmath_detail::adjust_npu_dtype(const IRGraph& ir, QuantTab& quant_tab, const QuantTab& whole,
                                    bool only_adjust_feature) {
  for (const onnx::NodeProto& node : ir.node()) {
    if (node.output_size() == 0 || !whole.contains(node.output(0))) continue;
    for (int i = 0; i < node.input_size(); ++i)
      if (QuantRecord* par = find_record(quant_tab, node.input(i)))
        legalise_input(quant_tab, node, i, *par, ir.is_const(node.input(i)), only_adjust_feature);
    if (node.op_type() == "uxNorm") {
      for (const char* attr : {"q_xu", "q_recip", "q_y"}) {
        const AttrValue v = ir.get_attr(node, attr, false);
        const auto* name = std::get_if<std::string>(&v);
        if (!name) continue;
        if (QuantRecord* par = find_record(quant_tab, *name)) {
          set_text(*par, qkey::dtype, "int16");
          set_text(*par, qkey::qtype, qval::sym);
        }
      }
    }
    if (is_recurrent_op(node.op_type()) && node.output_size() > 1)
      if (QuantRecord* par = find_record(quant_tab, node.output(1)); par && is_int_record(*par)) {
        set_text(*par, qkey::qtype, qval::sym);
        _update_min_max(*par);
      }
  }
  for (const std::string& name : ir.inputs)
    if (QuantRecord* par = find_record(quant_tab, name); par && get_text(*par, qkey::dtype) == "float16")
      set_text(*par, qkey::dtype, "float32");
}

}  // namespace vexa

// Dtype legalisation: the dtype and qtype combinations the NPU executes.

#include <algorithm>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/op_types.h"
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

// The constant input `i` of `node` holds `v` alone.
bool const_all(const IRGraph& ir, const onnx::NodeProto& node, int i, double v) {
  if (node.input_size() <= i) return false;
  const std::optional<Array> c = ir.get_const(node.input(i));
  if (!c || c->size() == 0 || !is_float_dtype(c->dtype())) return false;
  const std::vector<double> values = c->to_vector<double>();
  return std::all_of(values.begin(), values.end(), [&](double x) { return x == v; });
}

// The tensors of a norm's sum of squares under the root `root` (Pow(s, 0.5) or Sqrt(s)):
// from the square (Pow(x, 2), Mul(x, x)) through sums (ReduceSum, a product with ones) and
// layout nodes to s, each read by the next alone; none where the chain is another. Eight bits
// would hold the squares of the largest channel, and a channel 30 times smaller would square
// to steps of 0: its norm needs the sixteen bits.
std::vector<std::string> sum_of_squares(const IRGraph& ir, const onnx::NodeProto& root) {
  constexpr std::string_view kLayout[] = {"Reshape", "Transpose", "Squeeze", "Unsqueeze", "Flatten"};
  constexpr std::string_view kProducts[] = {"Conv", "MatMul", "uxMatMul"};
  if (root.input_size() < 1 || !(root.op_type() == "Sqrt" || (root.op_type() == "Pow" && const_all(ir, root, 1, 0.5))))
    return {};
  std::vector<std::string> chain;
  bool summed = false;
  std::string t = root.input(0);
  for (int steps = 0; steps <= ir.node().size(); ++steps) {
    const std::vector<const onnx::NodeProto*> pre = ir.pre_nodes(t);
    if (pre.size() != 1 || ir.next_nodes(t).size() != 1 || ir.is_graph_output(t)) return {};
    const onnx::NodeProto& n = *pre[0];
    chain.push_back(t);
    const bool square = (n.op_type() == "Pow" && const_all(ir, n, 1, 2.0)) ||
                        (n.op_type() == "Mul" && n.input_size() == 2 && n.input(0) == n.input(1));
    if (square) return summed ? chain : std::vector<std::string>{};
    if (n.op_type() == "ReduceSum" || (in_ops(kProducts, n.op_type()) && const_all(ir, n, 1, 1.0)))
      summed = true;
    else if (!in_ops(kLayout, n.op_type()))
      return {};
    if (n.input_size() < 1) return {};
    t = n.input(0);
  }
  return {};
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
    for (const std::string& t : sum_of_squares(ir, node))
      if (QuantRecord* par = find_record(quant_tab, t); par && is_int_record(*par))
        set_text(*par, qkey::dtype, "int16");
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

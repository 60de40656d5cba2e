// The parameter computation of a whole quantisation table.
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"

namespace vexa {

QuantTab& compute_param(const IRGraph& ir, QuantTab& quant_tab, const QuantParam& param) {
  _adjust_npu_dtype(ir, quant_tab);
  for (auto& [name, par] : quant_tab)
    if (!is_empty_list(par, qkey::min, name) && !is_empty_list(par, qkey::max, name)) cal_scale_zp(ir, par);
  for (const onnx::NodeProto& node : ir.node()) cal_bias(ir, node, quant_tab);
  _add_qmode(ir, quant_tab, param);
  _custom_tips(quant_tab);
  return quant_tab;
}

}  // namespace vexa

/*
 * Rebuilds a table of quantisation records from the annotations and constants of an ONNX graph. It
 * walks the node inputs in graph order and then the graph outputs, and for each name joins the
 * annotation's text fields with parameter values read from constants. The qtype is the same in
 * every record, as it comes from the requested dtype and not from the graph.
 */
#include "vexa/vexa_utils/quant_tab_read.h"

#include <string>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

namespace {

bool skipped_input(const std::string& op, int pos) {
  return (op == "Reshape" && pos == 1) || (op == "Clip" && (pos == 1 || pos == 2)) || (op == "Pad" && pos == 1);
}

}  // namespace

QuantTab _parse_onnx_quant_tab(const IRGraph& ir, QuantizedDtype quantized_dtype) {
  const std::string_view qtype = enum_text(dtype_parts(quantized_dtype).qtype);
  QuantTab quant_tab;
  auto add_record = [&](const std::string& name) {
    QuantRecord rec;
    set_text(rec, qkey::name, name);
    set_text(rec, qkey::dtype, ir.get_quant_ann(name, qkey::dtype));
    set_text(rec, qkey::qmethod, ir.get_quant_ann(name, qkey::qmethod));
    set_text(rec, qkey::qtype, qtype);
    for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point}) {
      // The tensor the annotation names, else the one of the writer's form.
      std::string pname = ir.get_quant_ann(name, key);
      if (pname.empty()) pname = quant_param_name(name, key);
      const std::optional<Array> value = ir.get_const(pname);
      if (!value) fail("Can not find the quantization parameter '{}' of '{}' in the model", pname, name);
      set_value(rec, key, quant_param_value(key, *value));
    }
    // A tensor read by several nodes gets here once per read; each time the record is built from
    // the same graph data, so replacing it changes no value.
    quant_tab.insert_or_assign(name, std::move(rec));
  };

  for (const auto& node : ir.model.graph().node())
    for (int pos = 0; pos < node.input_size(); ++pos)
      if (!skipped_input(node.op_type(), pos)) add_record(node.input(pos));
  for (const auto& out : ir.model.graph().output()) add_record(out.name());
  return quant_tab;
}

}  // namespace vexa

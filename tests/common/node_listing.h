// A graph's nodes in order as "op(in -> out)" lines ("name: op(in -> out)" with `names`),
// conversions with their dtypes.
#pragma once

#include <string>
#include <vector>

#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

inline std::vector<std::string> listing(const IRGraph& ir, bool names = false) {
  std::vector<std::string> out;
  for (const onnx::NodeProto& n : ir.node()) {
    std::string s = (names ? n.name() + ": " : std::string()) + n.op_type() + "(";
    for (int i = 0; i < n.input_size(); ++i) s += (i ? "," : "") + n.input(i);
    s += " -> ";
    for (int i = 0; i < n.output_size(); ++i) s += (i ? "," : "") + n.output(i);
    if (n.op_type() == "uxDtypeCast") s += " " + ir.get_attr_str(n, "i_dtype") + ">" + ir.get_attr_str(n, "o_dtype");
    out.push_back(s + ")");
  }
  return out;
}

}  // namespace vexa::test

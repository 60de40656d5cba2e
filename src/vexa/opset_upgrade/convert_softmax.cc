// Softmax, LogSoftmax and Hardmax across opset 13, and the system's own softmax-family
// operators turned back into the standard ones.
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/opset_upgrade/internal.h"
#include "vexa/opset_upgrade/opset_upgrade.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace opset_detail;

namespace {

// `base`, grown by "+" until neither it nor its "_shape" constant names a tensor or node:
// two wrapped nodes that read one tensor get separate input-side Reshapes.
std::string free_stem(const IRGraph& ir, const std::string& base) {
  std::string stem = base;
  while (node_name_join(ir, stem, "") != stem || node_name_join(ir, stem, "_shape") != stem + "_shape") stem += '+';
  return stem;
}

// The node as messages name it: its name, else its first output.
std::string shown_name(const onnx::NodeProto& node) {
  return node.name().empty() && node.output_size() > 0 ? node.output(0) : node.name();
}

}  // namespace

// Up to opset 12 the operator normalises rows of the input folded to two dimensions at
// `axis`; from 13 it normalises along `axis` alone. The node is wrapped:
//   Softmax(x, axis=a)  ->  Reshape(Softmax(Reshape(x, d[:a] + [prod(d[a:])]), axis=a), d)
// so that the opset-13 operator, acting on the folded last axis, computes the old result.
SoftmaxConversion _convert_softmax(IRGraph& ir, onnx::NodeProto& node, const std::string&, int64_t opset) {
  SoftmaxConversion r;
  if (crosses(ir.opset, opset, 13)) {
    const AttrValue axis_attr = ir.get_attr(node, "axis", false);
    const int64_t given = is_none(axis_attr) ? 1 : ir.get_attr_int(node, "axis");
    int64_t axis = given;
    std::optional<DimList> shape = ir.get_shape(node.input(0));
    if (!shape || shape->empty()) shape = ir.get_shape(node.output(0));
    // A negative axis needs the rank alone: the dimensions stay unknown, as for a symbolic one.
    if ((!shape || shape->empty()) && given < 0)
      if (const std::optional<int64_t> rank = known_rank(ir, node.input(0)); rank && *rank > 0)
        shape = DimList(static_cast<size_t>(*rank));
    const bool rank_known = shape && !shape->empty();
    const int64_t rank = rank_known ? static_cast<int64_t>(shape->size()) : 0;
    if (axis < 0 && rank_known) axis += rank;
    if (rank_known && (axis < 0 || axis >= rank))
      fail(logged, "{}('{}'): the axis {} is outside an input of rank {}!", node.op_type(), shown_name(node), given,
           rank);
    // The last axis means the same in both opsets: nothing to wrap, whatever the rank.
    const bool last_axis = rank_known ? axis == rank - 1 : axis == -1;
    if (axis < 0 && !last_axis)
      fail(logged, "{}('{}'): the axis {} counts from the end of an input of unknown rank!", node.op_type(),
           shown_name(node), axis);

    if (!last_axis) {
      std::vector<int64_t> insert_shape(static_cast<size_t>(axis), 0);
      insert_shape.push_back(-1);
      bool i_shape_nd = true;
      std::vector<int64_t> dims;
      if (rank_known) {
        for (const auto& d : *shape) {
          const auto* v = std::get_if<int64_t>(&d);
          dims.push_back(v && *v > 0 ? *v : -1);
        }
        if (std::find(dims.begin(), dims.end(), -1) == dims.end()) {
          insert_shape.assign(dims.begin(), dims.begin() + axis);
          int64_t prod = 1;
          for (size_t k = static_cast<size_t>(axis); k < dims.size(); ++k) prod *= dims[k];
          insert_shape.push_back(prod);
          i_shape_nd = false;
        }
      }
      const std::string x = node.input(0), y = node.output(0);
      const std::string rs_in = free_stem(ir, x + "_rsI");
      const std::string rs_out = free_stem(ir, y + "_rsO"), out_shape = rs_out + "_shape";
      ir.set_const(rs_in + "_shape", Array::from_vector(insert_shape));
      r.nodes_add.push_back(new_node("Reshape", {x, rs_in + "_shape"}, {rs_in}, rs_in));
      if (i_shape_nd)
        r.nodes_add.push_back(new_node("Shape", {x}, {out_shape}, out_shape));
      else
        ir.set_const(out_shape, Array::from_vector(dims));
      relink_input(ir, node, 0, rs_in);
      r.nodes_add.push_back(new_node("Reshape", {rs_out, out_shape}, {y}, rs_out));
      relink_output(ir, node, 0, rs_out);
      // On the folded input the axis must name the last dimension: a negative axis is
      // written as the position it stands for.
      if (given < 0) ir.set_attr(node, "axis", axis);
    }
    r.changed = true;
  }
  if (USE_UX_SOFTMAX_V13 && opset >= 13) {
    if (node.op_type() == "Softmax") node.set_op_type("uxSoftmaxV13");
    if (node.op_type() == "LogSoftmax") node.set_op_type("uxLogSoftmaxV13");
    r.changed = r.changed || node.op_type() == "uxSoftmaxV13" || node.op_type() == "uxLogSoftmaxV13";
  }
  return r;
}

bool _convert_remove_ux(IRGraph&, onnx::NodeProto& node, const std::string&, int64_t opset) {
  if (USE_UX_SOFTMAX_V13) return false;
  const std::string& op = node.op_type();
  if (op == "uxSoftmaxV13" && opset >= 13) {
    node.set_op_type("Softmax");
  } else if (op == "uxLogSoftmaxV13" && opset >= 13) {
    node.set_op_type("LogSoftmax");
  } else if (op == "uxHardSwish" && opset >= 14) {
    node.set_op_type("HardSwish");
  } else {
    return false;
  }
  return true;
}

}  // namespace vexa

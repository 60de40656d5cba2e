// Clean-ups of the model's borders before the annotations are written: dtype conversions
// and Reshapes right behind graph inputs or in front of graph outputs, and activations that
// quantisation makes redundant.
//
// The border clean-ups read the graph's tables as they stood when the call began (node
// messages are edited in place, the removed nodes leave the node list at the end, and the
// tables are re-derived once); every check a step needs is made before its first edit.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/onnx_node.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr std::string_view kRuntimeHint = "Please take care of this change when deploy vexa model with Runtime API!";

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every input of `node` that reads `from` reads `to`.
void rename_inputs(onnx::NodeProto& node, const std::string& from, const std::string& to) {
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i) == from) node.set_input(i, to);
}

// The record of `from` becomes the record of `to` (a copy named `to`, replacing what `to`
// held); `from` loses its record.
void move_record(QuantTab& quant_tab, const std::string& from, const std::string& to) {
  QuantRecord rec = quant_tab.at(from);
  set_text(rec, qkey::name, to);
  quant_tab.insert_or_assign(to, std::move(rec));
  quant_tab.erase(from);
}

// A STRING attribute's text, "None" when the node has none.
std::string text_attr(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* a = find_attr(node, name);
  return a && a->type() == onnx::AttributeProto::STRING ? a->s() : "None";
}

bool outer_is_int(const std::string& dtype) { return dtype == "int8" || dtype == "int16"; }

// Removes the nodes from the node list, then re-derives the tables.
void remove_and_rebuild(IRGraph& ir, const std::vector<onnx::NodeProto*>& removed) {
  const std::unordered_set<const onnx::NodeProto*> gone(removed.begin(), removed.end());
  NodeList& list = ir.node();
  std::vector<int64_t> at;
  for (int i = 0; i < list.size(); ++i)
    if (gone.count(&list.Get(i))) at.push_back(i);
  erase_positions(list, at);
  ir.rebuild();
}

std::string shape_text(const std::optional<DimList>& shape) { return shape ? dims_str(*shape) : "None"; }

}  // namespace

// ---- dtype conversions ----------------------------------------------------------------

void _remove_dtypecast(IRGraph& ir) {
  QuantTab none;
  _remove_dtypecast(ir, none);
}

BorderCasts border_dtype_casts(const IRGraph& ir, const QuantTab& quant_tab) {
  const std::vector<std::string>& inputs = ir.inputs;
  const std::vector<std::string>& outputs = ir.outputs;
  const bool move = !quant_tab.empty();
  BorderCasts plan;
  std::unordered_set<const onnx::NodeProto*> removed;
  std::unordered_set<std::string> behind_inputs;  // the outputs of the inputs' conversions

  for (const std::string& in : inputs) {
    const auto readers = ir.next_nodes(in);
    if (readers.size() != 1) continue;
    const onnx::NodeProto& cast = *readers[0];
    if (cast.op_type() != "uxDtypeCast" || cast.output_size() == 0) continue;
    if (outer_is_int(text_attr(cast, "i_dtype"))) continue;
    const std::string& t = cast.output(0);
    if (contains(outputs, t)) continue;
    if (move && !quant_tab.contains(t)) continue;
    plan.inputs.push_back({&cast, in, t});
    removed.insert(&cast);
    behind_inputs.insert(t);
  }

  std::unordered_set<std::string> taken;  // the inner tensors of the outputs' conversions so far
  for (const std::string& out : outputs) {
    const auto producers = ir.pre_nodes(out);
    if (producers.size() != 1) continue;
    const onnx::NodeProto& cast = *producers[0];
    if (cast.op_type() != "uxDtypeCast" || cast.input_size() == 0) continue;
    if (outer_is_int(text_attr(cast, "o_dtype"))) continue;
    // The input as the node reads it once the earlier removals are made: a graph input for
    // the output of an input's conversion, the earlier output for an earlier output's inner tensor.
    const std::string& s = cast.input(0);
    if (behind_inputs.count(s) || taken.count(s)) continue;
    if (contains(inputs, s) || !ir.next_nodes(cast.output(0)).empty()) continue;
    // Renaming a graph output would leave that output without a producer.
    if (contains(outputs, s)) continue;
    const auto writers = ir.pre_nodes(s);
    if (writers.empty() || removed.count(writers[0])) continue;
    if (move && !quant_tab.contains(s)) continue;
    const onnx::NodeProto& producer = *writers[0];
    if (std::find(producer.output().begin(), producer.output().end(), s) == producer.output().end()) continue;
    plan.outputs.push_back({&cast, out, s});
    removed.insert(&cast);
    taken.insert(s);
  }
  return plan;
}

void _remove_dtypecast(IRGraph& ir, QuantTab& quant_tab) {
  const BorderCasts plan = border_dtype_casts(ir, quant_tab);
  const bool move = !quant_tab.empty();
  // The plan's nodes are this graph's own.
  const auto node = [](const BorderCast& c) { return const_cast<onnx::NodeProto*>(c.cast); };
  std::vector<onnx::NodeProto*> removed;

  for (const BorderCast& c : plan.inputs) {
    onnx::NodeProto& cast = *node(c);
    if (move) move_record(quant_tab, c.inner, c.border);
    for (onnx::NodeProto* reader : ir.next_nodes(cast)) rename_inputs(*reader, c.inner, c.border);
    removed.push_back(&cast);
    VEXALog::w(fmt::format(
        "The default input dtype of '{}' is changed from '{}' to '{}' in vexa model for performance!\n{:23}{}",
        c.border, text_attr(cast, "i_dtype"), text_attr(cast, "o_dtype"), "", kRuntimeHint));
  }

  for (const BorderCast& c : plan.outputs) {
    onnx::NodeProto& cast = *node(c);
    onnx::NodeProto& producer = *ir.pre_nodes(c.inner)[0];
    const auto k = std::find(producer.output().begin(), producer.output().end(), c.inner) - producer.output().begin();
    for (onnx::NodeProto* reader : ir.operands.at(c.inner).outputs) rename_inputs(*reader, c.inner, c.border);
    producer.set_output(static_cast<int>(k), c.border);
    if (move) move_record(quant_tab, c.inner, c.border);
    removed.push_back(&cast);
    VEXALog::w(fmt::format(
        "The default output dtype of '{}' is changed from '{}' to '{}' in vexa model for performance!\n{:22}{}",
        c.border, text_attr(cast, "o_dtype"), text_attr(cast, "i_dtype"), "", kRuntimeHint));
  }

  if (!removed.empty()) remove_and_rebuild(ir, removed);
}

// ---- Reshapes -------------------------------------------------------------------------

void _remove_reshape(IRGraph& ir) {
  QuantTab none;
  _remove_reshape(ir, none);
}

void _remove_reshape(IRGraph& ir, QuantTab& quant_tab) {
  const std::vector<std::string> inputs = ir.inputs, outputs = ir.outputs;
  std::vector<onnx::NodeProto*> removed;
  auto is_removed = [&](const onnx::NodeProto* n) {
    return std::find(removed.begin(), removed.end(), n) != removed.end();
  };

  for (const std::string& a : inputs) {
    const auto readers = ir.next_nodes(a);
    if (readers.size() != 1) continue;
    onnx::NodeProto& reshape = *readers[0];
    if (reshape.op_type() != "Reshape" || reshape.input_size() == 0 || reshape.output_size() == 0) continue;
    // Only a graph input that is the data: as the shape input it would be rewired as data.
    if (reshape.input(0) != a) continue;
    const std::string y = reshape.output(0);
    if (contains(outputs, y)) continue;
    const auto old_shape = ir.get_shape(a);
    const auto new_shape = ir.get_shape(y);
    if (!new_shape) continue;
    if (quant_tab.contains(a) && quant_tab.contains(y)) move_record(quant_tab, y, a);
    for (onnx::NodeProto* reader : ir.next_nodes(reshape)) rename_inputs(*reader, y, a);
    removed.push_back(&reshape);
    ir.set_shape(a, *new_shape);
    VEXALog::w(fmt::format("The input shape of '{}' is changed from {} to {} in vexa model for performance!\n{:18}{}",
                           a, shape_text(old_shape), dims_str(*new_shape), "", kRuntimeHint));
  }

  for (const std::string& z : outputs) {
    const auto producers = ir.pre_nodes(z);
    if (producers.size() != 1) continue;
    onnx::NodeProto& reshape = *producers[0];
    if (reshape.op_type() != "Reshape" || reshape.input_size() == 0 || reshape.output_size() == 0) continue;
    const std::string x = reshape.input(0);
    if (contains(inputs, x) || !ir.next_nodes(reshape.output(0)).empty()) continue;
    // The data tensor gives up its name: it must have a producer of its own and must not be
    // a graph output itself (nor one that an earlier removal of the call named).
    if (contains(outputs, x)) continue;
    const auto writers = ir.pre_nodes(x);
    if (writers.empty() || is_removed(writers[0])) continue;
    onnx::NodeProto& producer = *writers[0];
    const auto k = std::find(producer.output().begin(), producer.output().end(), x) - producer.output().begin();
    if (k >= producer.output_size()) continue;
    const auto new_shape = ir.get_shape(x);
    const auto old_shape = ir.get_shape(reshape.output(0));
    if (!new_shape) continue;

    for (onnx::NodeProto* reader : ir.operands.at(x).outputs) rename_inputs(*reader, x, z);
    producer.set_output(static_cast<int>(k), z);
    if (quant_tab.contains(z) && quant_tab.contains(x)) move_record(quant_tab, x, z);
    removed.push_back(&reshape);
    ir.set_shape(z, *new_shape);
    VEXALog::w(fmt::format("The output shape of '{}' is changed from {} to {} in vexa model for performance!\n{:18}{}",
                           z, shape_text(old_shape), dims_str(*new_shape), "", kRuntimeHint));
  }

  if (!removed.empty()) remove_and_rebuild(ir, removed);
}

// ---- redundant activations ------------------------------------------------------------

namespace {

// The node's input and output are quantised alike and its input range starts at 0 or above.
bool passes_values_through(const QuantTab& quant_tab, const std::string& in, const std::string& out) {
  const auto i = quant_tab.find(in), o = quant_tab.find(out);
  if (i == quant_tab.end() || o == quant_tab.end()) return false;
  const QuantRecord &ip = i->second, &op = o->second;
  const std::string& dtype = get_text(ip, qkey::dtype, in);
  if (dtype != get_text(op, qkey::dtype, out) || (dtype != "int8" && dtype != "int16")) return false;
  if (get_reals(ip, qkey::scale, in) != get_reals(op, qkey::scale, out)) return false;
  if (get_ints(ip, qkey::zero_point, in) != get_ints(op, qkey::zero_point, out)) return false;
  const std::vector<double> mn = get_reals(ip, qkey::min, in);
  return !mn.empty() && mn[0] >= 0;
}

}  // namespace

void _remove_invalid_node(IRGraph& ir) {
  QuantTab none;
  _remove_invalid_node(ir, none);
}

void _remove_invalid_node(IRGraph& ir, QuantTab& quant_tab) {
  if (quant_tab.empty()) return;
  // After each removal the tables are re-derived and the walk goes on at the same position.
  for (int pos = 0; pos < ir.node().size();) {
    onnx::NodeProto& node = *ir.node().Mutable(pos);
    const bool candidate = (node.op_type() == "Relu" || node.op_type() == "Clip") && node.input_size() > 0 &&
                           node.output_size() > 0 && passes_values_through(quant_tab, node.input(0), node.output(0));
    if (!candidate || ir.is_graph_output(node.input(0))) {
      ++pos;
      continue;
    }
    const std::string in = node.input(0), out = node.output(0);
    if (contains(ir.inputs, in)) {
      if (ir.is_graph_output(out)) {
        ++pos;
        continue;
      }
      for (onnx::NodeProto* reader : ir.next_nodes(node)) rename_inputs(*reader, out, in);
      quant_tab.erase(out);
    } else {
      const auto writers = ir.pre_nodes(in);
      if (writers.empty()) {  // fed by a constant: nothing writes `in` to rename
        ++pos;
        continue;
      }
      onnx::NodeProto& producer = *writers[0];
      for (onnx::NodeProto* reader : ir.next_nodes(in))
        if (reader != &node) rename_inputs(*reader, in, out);
      for (int k = 0; k < producer.output_size(); ++k)
        if (producer.output(k) == in) producer.set_output(k, out);
      quant_tab.erase(in);
    }
    erase_at(ir.node(), pos);
    ir.rebuild();
  }
}

}  // namespace vexa

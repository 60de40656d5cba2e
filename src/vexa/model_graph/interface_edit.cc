// The user's edits of the model interface: new graph inputs (shapes, initial values) and
// new graph outputs. Cutting the graph asks the clean-up to drop the dead nodes.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/format.h"
#include "support/onnx_node.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

using namespace graph_detail;

namespace {

// What the graph lacks of `name`, and where its names are, after a refusal of the name.
std::string missing_note(const EditPar& ep, const std::string& name, bool constant) {
  // Callers append this note to their own refusal text, so an empty string leaves that message
  // complete by itself.
  if (ep.graph_named.empty()) return "";
  return fmt::format(" {} {}: {}.", ep.graph_named,
                     constant ? fmt::format("holds '{}' as a constant, which no node computes", name)
                              : fmt::format("has no tensor '{}'", name),
                     ep.names_shown);
}

}  // namespace

// Inputs are replaced before outputs, and an empty list leaves its side of the interface
// untouched. clean_node is only ever raised here, so a request the caller already made survives.
void IRGraph::edit_interface(const std::optional<EditPar>& edit_par, bool& clean_node) {
  if (!edit_par) return;
  const EditPar& ep = *edit_par;
  auto& g = graph();

  // A name can be both a graph input and an initializer. Such inputs stay out of cur_inputs, so
  // the deletion below keeps them.
  std::unordered_set<std::string> init_names;
  for (const auto& t : g.initializer()) init_names.insert(t.name());
  std::unordered_map<std::string, onnx::ValueInfoProto> cur_inputs;
  for (const auto& in : g.input())
    if (!init_names.count(in.name())) cur_inputs.insert_or_assign(in.name(), in);

  // Tensors of the main graph: what its nodes read (inside their sub-graphs too: an If may
  // read an input only in its branches) and write.
  std::unordered_set<std::string> opers;
  for (const auto& n : g.node()) {
    for (const std::string& in : node_reads(n))
      if (!in.empty() && !init_names.count(in)) opers.insert(in);
    for (const auto& out : n.output()) opers.insert(out);
  }

  // The recorded types are needed further down, for new inputs that cut the graph at an inner
  // tensor.
  if (g.value_info_size() == 0) infer_shapes(model);
  std::unordered_map<std::string, const onnx::ValueInfoProto*> vinfos;
  // The pointers stay valid because nothing below adds or removes value infos.
  for (const auto& vi : graph().value_info()) vinfos.emplace(vi.name(), &vi);

  if (!ep.inputs.empty()) {
    // Only too few shapes are refused, since shapes are read by the input's position; surplus ones
    // are ignored.
    if (ep.shapes.size() < ep.inputs.size())
      fail("The inputs={} need {} shapes, got {}!", ep.inputs, ep.inputs.size(), ep.shapes.size());
    if (!ep.values.empty() && ep.values.size() < ep.inputs.size())
      fail("The inputs={} need {} initial values, got {}!", ep.inputs, ep.inputs.size(), ep.values.size());
    auto* gin = graph().mutable_input();
    // Walks backwards so that a deletion doesn't shift the positions still to be visited.
    for (int i = gin->size() - 1; i >= 0; --i)
      if (cur_inputs.count(gin->Get(i).name())) gin->DeleteSubrange(i, 1);

    for (size_t p = 0; p < ep.inputs.size(); ++p) {
      const std::string& name = ep.inputs[p];
      if (!opers.count(name))
        fail(logged, "The '{}' in inputs={} is invalid!{}", name, ep.inputs,
             missing_note(ep, name, init_names.count(name) > 0));
      if (std::find(ep.outputs.begin(), ep.outputs.end(), name) != ep.outputs.end())
        fail(logged, "The '{}' in inputs={} is invalid! it is also exist in outputs={}!", name, ep.inputs, ep.outputs);
      auto cur = cur_inputs.find(name);
      // A name that was no input before cuts the graph there, and the nodes that computed it may
      // now be dead.
      if (cur == cur_inputs.end()) clean_node = true;
      // The element type comes from the former input, else from the value info, and is FLOAT when
      // neither knows the name.
      int32_t elem = onnx::TensorProto::FLOAT;
      if (cur != cur_inputs.end())
        elem = cur->second.type().tensor_type().elem_type();
      else if (auto vi = vinfos.find(name); vi != vinfos.end())
        elem = vi->second->type().tensor_type().elem_type();

      auto* added = gin->Add();
      *added = make_value_info(name, elem, &ep.shapes[p]);
      // Add() appends, so the new entry is rotated to position p, ahead of the kept constant
      // inputs. With [w] kept and inputs a, b: [w, a] becomes [a, w], then [a, w, b] becomes [a,
      // b, w].
      std::rotate(gin->pointer_begin() + static_cast<int64_t>(p), gin->pointer_end() - 1, gin->pointer_end());

      if (!ep.values.empty() && ep.values[p]) {
        const Array& val = *ep.values[p];
        if (to_onnx(val.dtype()) != elem) {
          const auto expect = dtype_of_code(elem);
          fail(logged, "The dtype = '{}' in input_initial_val[{}] is invalid, expect '{}'!", dtype_name(val.dtype()), p,
               expect ? dtype_name(*expect) : "undefined");
        }
        *graph().add_initializer() = to_tensor_proto(val, name, TensorStorage::typed);
      }
    }
  }

  if (!ep.outputs.empty()) {
    auto* gout = graph().mutable_output();
    std::unordered_map<std::string, onnx::ValueInfoProto> cur_outputs;
    // Full copies, because Clear() below empties the messages they come from.
    for (const auto& out : *gout) cur_outputs.insert_or_assign(out.name(), out);
    const size_t n_before = static_cast<size_t>(gout->size());
    gout->Clear();
    // Catches a shortened list, such as {a, b} cut to {a}; a name that was no output before raises
    // the flag in the loop.
    if (ep.outputs.size() != n_before) clean_node = true;
    for (const auto& name : ep.outputs) {
      if (!opers.count(name))
        fail(logged, "The '{}' in outputs={} is invalid!{}", name, ep.outputs,
             missing_note(ep, name, init_names.count(name) > 0));
      if (auto cur = cur_outputs.find(name); cur != cur_outputs.end()) {
        *gout->Add() = cur->second;
      } else {
        *gout->Add() = make_value_info(name, onnx::TensorProto::UNDEFINED, nullptr);
        clean_node = true;
      }
    }
  }
}

void IRGraph::copy_input_outputs() {
  auto& g = graph();
  std::unordered_set<std::string> inputs;
  for (const auto& in : g.input()) inputs.insert(in.name());
  // An input backed by an initializer counts as a constant and gets no copy.
  for (const auto& t : g.initializer()) inputs.erase(t.name());
  bool any = false;
  for (const auto& out : g.output()) any = any || inputs.count(out.name()) > 0;
  if (!any) return;

  std::unordered_set<std::string> taken;
  const auto take = [&](const std::string& name) { taken.insert(name); };
  for (const auto& v : g.input()) take(v.name());
  for (const auto& v : g.output()) take(v.name());
  for (const auto& v : g.value_info()) take(v.name());
  for (const auto& t : g.initializer()) take(t.name());
  for (const auto& n : g.node()) {
    // Node names are reserved too, since each copy uses one new name for both its node and its
    // output.
    take(n.name());
    for (const auto& o : n.output()) take(o);
    for (const auto& i : n.input()) take(i);
  }
  int copies = 0;
  for (auto& out : *g.mutable_output()) {
    if (!inputs.count(out.name())) continue;
    std::string name = out.name() + "_out";
    // For output x with x_out taken, this tries x_out_1, then x_out_2, until one is free.
    for (int k = 1; taken.count(name); ++k) name = fmt::format("{}_out_{}", out.name(), k);
    take(name);
    onnx::NodeProto* copy = g.add_node();
    copy->set_op_type("Identity");
    copy->set_name(name);
    // Must precede the rename below, as out still carries the input's name here.
    copy->add_input(out.name());
    copy->add_output(name);
    out.set_name(name);
    // Counts the nodes appended at the tail, which the rotation moves to the front: [n1, n2, c1,
    // c2] with 2 copies becomes [c1, c2, n1, n2].
    ++copies;
  }
  // The copies first: they read graph inputs alone.
  std::rotate(g.mutable_node()->pointer_begin(), g.mutable_node()->pointer_end() - copies,
              g.mutable_node()->pointer_end());
}

}  // namespace vexa

// The patch of one rule firing: names, nodes, constants, rewires and records as data.
#include "vexa/rules/common/patch.h"

#include <algorithm>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "support/error.h"
#include "support/interrupt.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::rules {

namespace {

// Compares field by field, so two messages built in different ways are equal when their fields
// are. same_form relies on it for added nodes and for the messages of edits.
bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace

// ---- names ----------------------------------------------------------------------------

bool Patch::taken(std::string_view name) const { return names_.contains(name) || name_in_graph(*ir_, name); }

void Patch::reserve(const std::string& name) { names_.insert(name); }

// The returned name is entered in names_ at once, so two calls with the same base give two
// different names even though the graph has not changed in between.
std::string Patch::fresh(const std::string& base) {
  check_interrupt_often();
  std::string name = base;
  // Each number is put on the base, not on the last candidate: with "x" and "x_1" taken the result
  // is "x_2", not "x_1_1".
  for (int k = 1; taken(name); ++k) name = fmt::format("{}_{}", base, k);
  names_.insert(name);
  return name;
}

// The suffix is joined first and the number comes after it: "w" with "_q" gives "w_q", and "w_q_1"
// when that is taken.
std::string Patch::name_join(std::string_view name, std::string_view suffix) {
  return fresh(fmt::format("{}{}", name, suffix));
}

// The graph's part of the test asks node_name_join with an empty suffix: a candidate that comes
// back changed is in use there. If this patch already holds "c_split", the result is "c_split+".
std::string Patch::node_name(std::string_view name, std::string_view post) {
  std::string candidate = fmt::format("{}{}", name, post);
  while (names_.contains(candidate) || node_name_join(*ir_, candidate, "") != candidate) candidate += '+';
  names_.insert(candidate);
  return candidate;
}

// ---- nodes ----------------------------------------------------------------------------

void Patch::remove(const onnx::NodeProto& node) {
  // The set filters repeats and the vector keeps the order of the calls. That order matters, as
  // same_form compares the two vectors element by element.
  if (removed_set_.insert(&node).second) removed_.push_back(&node);
}

void Patch::remove(std::span<const onnx::NodeProto* const> nodes) {
  for (const onnx::NodeProto* n : nodes) remove(*n);
}

// The name and the outputs are reserved so that names made later cannot collide with a node the
// graph does not hold yet. This has to come before the move, which empties the argument. An empty
// output name is an output left out, so it is skipped.
onnx::NodeProto& Patch::add(onnx::NodeProto node) {
  check_interrupt_often();
  if (!node.name().empty()) reserve(node.name());
  for (const std::string& out : node.output())
    if (!out.empty()) reserve(out);
  added_.push_back(std::move(node));
  return added_.back();
}

// Nodes are looked up by address, so the argument must be the graph's own node; a copy with the
// same content finds no edit.
Patch::Edit* Patch::find_edit(const onnx::NodeProto& node) {
  const auto it = edit_at_.find(&node);
  return it == edit_at_.end() ? nullptr : &edits_[it->second];
}

const Patch::Edit* Patch::find_edit(const onnx::NodeProto& node) const {
  const auto it = edit_at_.find(&node);
  return it == edit_at_.end() ? nullptr : &edits_[it->second];
}

onnx::NodeProto& Patch::edit(const onnx::NodeProto& node) {
  check_interrupt_often();
  if (Edit* e = find_edit(node)) return e->message;
  // The index is stored before the push, when edits_.size() is still the place the new entry will
  // get. The deque matters too: push_back leaves references to earlier messages valid, which a
  // vector would not.
  edit_at_.emplace(&node, edits_.size());
  edits_.push_back({&node, node});
  return edits_.back().message;
}

// Code that works on one node in several steps reads it through here, so that a later step sees
// the inputs and attributes an earlier step has set.
const onnx::NodeProto& Patch::current(const onnx::NodeProto& node) const {
  const Edit* e = find_edit(node);
  return e ? e->message : node;
}

bool Patch::removes(const onnx::NodeProto& node) const { return removed_set_.contains(&node); }

// ---- constants ------------------------------------------------------------------------

Patch::ConstWrite* Patch::find_const(std::string_view name) {
  for (ConstWrite& c : consts_)
    if (c.name == name) return &c;
  return nullptr;
}

const Patch::ConstWrite* Patch::find_const(std::string_view name) const {
  for (const ConstWrite& c : consts_)
    if (c.name == name) return &c;
  return nullptr;
}

// A second write under the same name replaces the value where it stands, so consts_ holds one
// entry per name and keeps the order of first writes. find_const can stop at its first hit, and
// same_form can compare names by position.
void Patch::set_const(const std::string& name, Array value) {
  if (name.empty()) fail("A patch constant needs a name!");
  reserve(name);
  if (ConstWrite* c = find_const(name)) {
    c->value = std::move(value);
    return;
  }
  consts_.push_back({name, std::move(value)});
}

std::string Patch::add_const(std::string_view base, std::string_view suffix, Array value) {
  const std::string name = name_join(base, suffix);
  set_const(name, std::move(value));
  return name;
}

std::string Patch::rewrite_const(const std::string& name, Array value, std::string_view suffix, std::string_view base) {
  // In place only when the one reader is the node being rewritten and nothing else (a graph
  // output, another node, a sub-graph) sees the value.
  const bool own = ir_->const_readers(name) <= 1 && !ir_->is_graph_output(name);
  // With "w" read by two nodes, suffix "_t" and no base, the value goes to "w_t" and "w" stays as
  // it is; with one reader "w" itself is overwritten. The readers are counted in the graph, which
  // knows nothing of the edits held here.
  const std::string target = own ? name : name_join(base.empty() ? std::string_view(name) : base, suffix);
  set_const(target, std::move(value));
  return target;
}

std::string Patch::rewrite_input(const onnx::NodeProto& node, int idx, Array value, std::string_view suffix,
                                 std::string_view base) {
  // The input name is taken from the edited node, so a second rewrite of the same input starts
  // from the constant the first one put there.
  const onnx::NodeProto& now = current(node);
  if (idx < 0 || idx >= now.input_size() || now.input(idx).empty())
    fail("{}('{}') has no input {} to rewrite!", node.op_type(), node.name(), idx);
  const std::string name = now.input(idx);
  const std::string target = rewrite_const(name, std::move(value), suffix, base);
  // A rewrite in place keeps the name, so the node needs no edit and none is created.
  if (target != name) edit(node).set_input(idx, target);
  return target;
}

// Kept apart from consts_: get_const and is_const do not look at these values, and the name is not
// reserved here.
void Patch::set_const_sets(const std::string& name, ArraySets values) {
  if (name.empty()) fail("A patch constant needs a name!");
  for (ConstSets& c : const_sets_)
    if (c.name == name) {
      c.values = std::move(values);
      return;
    }
  const_sets_.push_back({name, std::move(values)});
}

// A value written by this patch hides the graph's, so a rule that rewrites a constant reads its
// own result back.
std::optional<Array> Patch::get_const(std::string_view name) const {
  if (const ConstWrite* c = find_const(name)) return c->value;
  return ir_->get_const(name);
}

bool Patch::is_const(std::string_view name) const { return find_const(name) || ir_->is_const(name); }

// ---- rewires --------------------------------------------------------------------------

bool Patch::replace_value(const std::string& old_name, const std::string& new_name) {
  if (old_name.empty() || new_name.empty())
    fail("replace_value: a tensor name is empty ('{}' -> '{}')!", old_name, new_name);
  if (old_name == new_name) return true;
  // A graph output must keep its name, so the rewire renames the new value instead. That needs a
  // producing node in the graph: a graph input or a constant has none, and a value that is itself
  // a graph output cannot give up its own name.
  if (ir_->is_graph_output(old_name) && (ir_->pre_nodes(new_name).empty() || ir_->is_graph_output(new_name)))
    return false;
  rewires_.push_back({old_name, new_name});
  return true;
}

bool Patch::bypass(const onnx::NodeProto& node, int64_t input) {
  // The range is checked on the 64-bit value, before the casts to int below could cut it short.
  if (input < 0 || input >= node.input_size() || node.output_size() < 1) return false;
  if (node.input(static_cast<int>(input)).empty() || node.output(0).empty()) return false;
  // The rewire covers output 0 alone, so a reader of a further output would lose its tensor once
  // the node is removed.
  for (int k = 1; k < node.output_size(); ++k)
    if (const std::string& out = node.output(k); !out.empty() && is_read(*ir_, out)) return false;
  return replace_value(node.output(0), node.input(static_cast<int>(input)));
}

// ---- value infos, records, marks ------------------------------------------------------

void Patch::set_shape(const std::string& name, DimList shape, std::optional<DType> dtype) {
  // A repeated call replaces both shape and dtype; leaving the dtype out the second time clears
  // the one given first.
  for (ShapeWrite& s : shapes_)
    if (s.name == name) {
      s.shape = std::move(shape);
      s.dtype = dtype;
      return;
    }
  shapes_.push_back({name, std::move(shape), dtype});
}

void Patch::copy_record(const std::string& to, const std::string& from) {
  carries_.push_back({Carry::Kind::copy, to, from});
}

void Patch::duplicate_record(const std::string& to, const std::string& from) {
  carries_.push_back({Carry::Kind::duplicate, to, from});
}

void Patch::clear_range(const std::string& name) { carries_.push_back({Carry::Kind::clear_range, name, {}}); }

void Patch::relay_channels(const std::string& name, std::vector<int64_t> channel_map, int64_t channels) {
  carries_.push_back({Carry::Kind::relay_channels, name, {}, std::move(channel_map), channels});
}

void Patch::scale_record(const std::string& to, const std::string& from, double factor) {
  carries_.push_back({.kind = Carry::Kind::scaled, .to = to, .from = from, .factor = factor});
}

void Patch::record_conversion(const std::string& node, const onnx::NodeProto& replaced) {
  conversions_.push_back({node, {replaced.name(), replaced.op_type()}});
}

void Patch::align_weight(const std::string& name) { aligned_.push_back(name); }

void Patch::stop_convert(const std::string& node_name) {
  if (!contains(stops_, node_name)) stops_.push_back(node_name);
}

void Patch::record_share(const std::string& shared, const std::string& copy) { shares_.push_back({shared, copy}); }

// ---- the engine's view ----------------------------------------------------------------

bool Patch::empty() const {
  // names_ is left out on purpose of the test: a patch that has only reserved names changes
  // nothing in the graph.
  return removed_.empty() && added_.empty() && edits_.empty() && consts_.empty() && const_sets_.empty() &&
         shapes_.empty() && rewires_.empty() && carries_.empty() && stops_.empty() && shares_.empty() &&
         conversions_.empty() && aligned_.empty() && !op_extensions_;
}

bool Patch::same_form(const Patch& o) const {
  // The sizes are compared first, so the loops below can index both patches with one counter.
  // removed_ holds node addresses, so equality needs two patches made over the same graph.
  if (removed_ != o.removed_ || added_.size() != o.added_.size() || edits_.size() != o.edits_.size() ||
      consts_.size() != o.consts_.size() || const_sets_.size() != o.const_sets_.size() ||
      shapes_.size() != o.shapes_.size() || stops_ != o.stops_ || shares_.size() != o.shares_.size() ||
      op_extensions_ != o.op_extensions_ || rewires_.size() != o.rewires_.size() ||
      carries_.size() != o.carries_.size() || aligned_ != o.aligned_ || conversions_.size() != o.conversions_.size())
    return false;
  for (size_t i = 0; i < added_.size(); ++i)
    if (!same_message(added_[i], o.added_[i])) return false;
  for (size_t i = 0; i < edits_.size(); ++i)
    if (edits_[i].node != o.edits_[i].node || !same_message(edits_[i].message, o.edits_[i].message)) return false;
  // Names only, because the values may differ between dynamic shape sets; the shape writes below
  // are treated the same way.
  for (size_t i = 0; i < consts_.size(); ++i)
    if (consts_[i].name != o.consts_[i].name) return false;
  for (size_t i = 0; i < const_sets_.size(); ++i)
    if (const_sets_[i].name != o.const_sets_[i].name) return false;
  for (size_t i = 0; i < shapes_.size(); ++i)
    if (shapes_[i].name != o.shapes_[i].name) return false;
  for (size_t i = 0; i < shares_.size(); ++i)
    if (shares_[i].shared != o.shares_[i].shared || shares_[i].copy != o.shares_[i].copy) return false;
  for (size_t i = 0; i < rewires_.size(); ++i)
    if (rewires_[i].from != o.rewires_[i].from || rewires_[i].to != o.rewires_[i].to) return false;
  for (size_t i = 0; i < carries_.size(); ++i)
    if (carries_[i].kind != o.carries_[i].kind || carries_[i].to != o.carries_[i].to ||
        carries_[i].from != o.carries_[i].from || carries_[i].channel_map != o.carries_[i].channel_map ||
        carries_[i].channels != o.carries_[i].channels || carries_[i].factor != o.carries_[i].factor)
      return false;
  for (size_t i = 0; i < conversions_.size(); ++i)
    if (conversions_[i].node != o.conversions_[i].node || conversions_[i].record.from != o.conversions_[i].record.from)
      return false;
  return true;
}

// ---- parameters in the opset's form ---------------------------------------------------

namespace {

// Works on the node as already edited. When input 1 is a constant that no other node reads, its
// name is kept and only the value changes. Otherwise a name is made from the node's, for example
// "s" and "_split" give "s_split", and the input list is padded with an empty name up to two
// entries before input 1 is set.
void write_const_input(Patch& p, const onnx::NodeProto& node, std::string_view suffix,
                       const std::vector<int64_t>& values) {
  const IRGraph& ir = p.ir();
  const onnx::NodeProto& now = p.current(node);
  std::string name = now.input_size() > 1 ? now.input(1) : "";
  const bool own = !name.empty() && ir.get_const(name, {.from_set = false}) && ir.const_readers(name) <= 1;
  if (!own) {
    name = p.node_name(node.name(), suffix);
    onnx::NodeProto& e = p.edit(node);
    while (e.input_size() < 2) e.add_input("");
    e.set_input(1, name);
  }
  p.set_const(name, Array::from_vector(values));
}

}  // namespace

void write_split(Patch& p, const onnx::NodeProto& node, const std::vector<int64_t>& split) {
  if (node.op_type() != "Split") fail(logged, "{} != Split!", node.op_type());
  if (!param_is_input("Split", p.ir().opset)) {
    set_attr(p.edit(node), "split", split);
    return;
  }
  write_const_input(p, node, "_split", split);
  // From this opset a Split takes either explicit sizes or num_outputs, so the attribute must go
  // once the sizes are written.
  if (p.ir().opset >= 18) remove_attr(p.edit(node), "num_outputs");
}

void write_reduce_axes(Patch& p, const onnx::NodeProto& node, const std::vector<int64_t>& axes) {
  if (!in_ops(REDUCE_OPS, node.op_type())) fail(logged, "{} not in REDUCE_OPS!", node.op_type());
  // Asked per op type, since the reductions did not all move their axes from attribute to input in
  // the same opset.
  if (param_is_input(node.op_type(), p.ir().opset))
    write_const_input(p, node, "_axes", axes);
  else
    set_attr(p.edit(node), "axes", axes);
}

}  // namespace vexa::rules

// The tensor-name length limit of the device model: names of 128 bytes or more become prefix + "__" + n, the
// prefix being the name's first 123 bytes cut back to a character boundary.
#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>

#include "support/utf8.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/quant_annotation/annotation_reader.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Counted in bytes, not characters: 127 bytes pass unchanged and 128 are shortened. A full
// 123-byte prefix, "__" and a two-digit number come to 127.
constexpr size_t kLimitLen = 128;
// The "_ori_" forms need entries of their own, as "x_quant_ori_min" does not end with
// "_quant_min".
constexpr std::string_view kAnnotationSuffixes[] = {"_quant_scale", "_quant_zero_point", "_quant_min",
                                                    "_quant_max",   "_quant_ori_min",    "_quant_ori_max"};

template <class Map>
void move_key(Map& m, const std::string& from, const std::string& to) {
  auto it = m.find(from);
  if (it == m.end()) return;
  // The value is moved out before the erase, which ends the iterator's validity. A value already
  // under `to` is replaced.
  auto value = std::move(it->second);
  m.erase(from);
  m.insert_or_assign(to, std::move(value));
}

// The parameter tensors that the graph's quantisation annotations name: they keep their names, which the
// annotations hold.
std::unordered_set<std::string> annotation_params(const onnx::GraphProto& g) {
  std::unordered_set<std::string> out;
  for (const onnx::TensorAnnotation& a : g.quantization_annotation())
    for (const onnx::StringStringEntryProto& e : a.quant_parameter_tensor_names())
      if (std::find(std::begin(kAnnotationTensorKeys), std::end(kAnnotationTensorKeys), e.key()) !=
          std::end(kAnnotationTensorKeys))
        out.insert(e.value());
  return out;
}

// The positions of the string attributes "q_*" of the system's own operators, which name quantisation records.
template <class F>
void for_each_record_attr(const onnx::NodeProto& n, const F& f) {
  // The callback gets the attribute's index rather than the attribute, so one filter serves both
  // the read-only scan and the renaming, which needs mutable access.
  if (!n.op_type().starts_with("ux")) return;
  for (int i = 0; i < n.attribute_size(); ++i)
    if (n.attribute(i).type() == onnx::AttributeProto::STRING && n.attribute(i).name().starts_with("q_")) f(i);
}

void rename_in(std::vector<std::string>& names, const TensorRenames& renames) {
  for (std::string& n : names)
    if (const auto it = renames.find(n); it != renames.end()) n = it->second;
}

}  // namespace

bool _is_quant_annotation(std::string_view name) {
  return std::any_of(std::begin(kAnnotationSuffixes), std::end(kAnnotationSuffixes),
                     [&](std::string_view s) { return name.ends_with(s); });
}

std::string _limit_name(const std::string& name, OrderedMap<std::string, std::vector<std::string>>& map_name,
                        size_t limit_len, const std::function<bool(const std::string&)>& taken) {
  // `limit_len` must be at least 5, since the unsigned subtraction would wrap below that.
  const std::string base = name.substr(0, utf8_prefix_len(name, limit_len - 5));
  std::vector<std::string>& slots = map_name[base];
  // A name's slot index is its number: two names sharing the prefix p become p__0 and p__1, and a
  // name already listed keeps its slot.
  if (std::find(slots.begin(), slots.end(), name) == slots.end()) slots.push_back(name);
  // Searched anew at each call, because an insertion into `slots` shifts the name and can
  // invalidate iterators.
  const auto position = [&] { return std::find(slots.begin(), slots.end(), name) - slots.begin(); };
  std::string new_name = base + "__" + std::to_string(position());
  // The step counts on `name` being the last slot, which holds while each name is passed once. If
  // p__0 is taken, [name] becomes ["", name] and p__1 is tried; the placeholder stays, so the next
  // name of this prefix starts at 2.
  while (taken(new_name)) {
    // A placeholder before the name's own slot raises its number by one.
    slots.insert(slots.end() - 1, std::string());
    new_name = base + "__" + std::to_string(position());
  }
  return new_name;
}

TensorRenames limit_name_map(const IRGraph& ir) {
  TensorRenames renames;
  OrderedMap<std::string, std::vector<std::string>> map_name;
  std::unordered_set<std::string> made;
  // `made` is needed because the graph is not edited here, so its own lookups don't know the names
  // already handed out.
  const std::function<bool(const std::string&)> taken = [&](const std::string& n) {
    return ir.operands.contains(n) || ir.is_const(n) || made.contains(n);
  };
  const onnx::GraphProto& g = ir.model.graph();
  const std::unordered_set<std::string> params = annotation_params(g);
  const auto visit = [&](const std::string& name) {
    // The first visit settles a name, so a tensor met again as another node's input keeps its
    // number. Empty names of omitted optional inputs fall under the length test.
    if (name.size() < kLimitLen || renames.contains(name) || params.contains(name)) return;
    std::string short_name = _limit_name(name, map_name, kLimitLen, taken);
    made.insert(short_name);
    renames.insert_or_assign(name, std::move(short_name));
  };
  // The visiting order decides the numbers, so changing it changes the names produced for the same
  // graph.
  for (const onnx::NodeProto& n : g.node()) {
    for (const std::string& in : n.input()) visit(in);
    for (const std::string& out : n.output()) visit(out);
  }
  for (const onnx::TensorProto& t : g.initializer()) visit(t.name());
  for (const onnx::ValueInfoProto& in : g.input()) visit(in.name());
  for (const onnx::ValueInfoProto& out : g.output()) visit(out.name());
  for (const onnx::ValueInfoProto& vi : g.value_info()) visit(vi.name());
  // Visited too because a record name held in an attribute need not be the name of a tensor met
  // above.
  for (const onnx::NodeProto& n : g.node()) for_each_record_attr(n, [&](int i) { visit(n.attribute(i).s()); });
  return renames;
}

void rename_tensors(IRGraph& ir, QuantTab& quant_tab, const TensorRenames& renames, bool clean_shape) {
  if (renames.empty()) return;
  const auto rename = [&](std::string* name) {
    if (const auto it = renames.find(*name); it != renames.end()) *name = it->second;
  };
  onnx::GraphProto& g = ir.graph();
  for (auto& n : *g.mutable_node()) {
    for (auto& in : *n.mutable_input()) rename(&in);
    for (auto& out : *n.mutable_output()) rename(&out);
    for_each_record_attr(n, [&](int i) { rename(n.mutable_attribute(i)->mutable_s()); });
  }
  for (auto& t : *g.mutable_initializer()) rename(t.mutable_name());
  for (auto& in : *g.mutable_input()) rename(in.mutable_name());
  for (auto& out : *g.mutable_output()) rename(out.mutable_name());
  for (auto& vi : *g.mutable_value_info()) rename(vi.mutable_name());
  // Only the annotated tensor's name changes here; the parameter tensor names inside the
  // annotation stay, which is why limit_name_map leaves those tensors out.
  for (auto& a : *g.mutable_quantization_annotation()) rename(a.mutable_tensor_name());

  // The tables are moved one rename at a time, so a new name must not also be an old one: with a
  // to b, then b to c, the entry of a would end under c.
  for (const auto& [from, to] : renames) {
    if (auto it = quant_tab.find(from); it != quant_tab.end()) {
      QuantRecord par = std::move(it->second);
      quant_tab.erase(from);
      // The record carries its tensor's name as well, which has to follow the key.
      set_text(par, qkey::name, to);
      quant_tab.insert_or_assign(to, std::move(par));
    }
    if (ir.initializer_dat) move_key(*ir.initializer_dat, from, to);
    if (ir.dynamic_shapes) move_key(*ir.dynamic_shapes, from, to);
    if (ir.dynamic_diff) move_key(*ir.dynamic_diff, from, to);
    if (ir.op_target) move_key(*ir.op_target, from, to);
    move_key(ir.const_share_tab, from, to);
  }
  if (ir.share_weights) rename_in(*ir.share_weights, renames);
  rename_in(ir.weights_for_align, renames);
  // The table holds names on both sides: its keys were moved in the loop above, the names in its
  // lists are replaced here.
  for (auto& [key, copies] : ir.const_share_tab) rename_in(copies, renames);
  // Comes last, once the model and the tables beside it agree on the new names.
  ir.rebuild({.clean_shape = clean_shape});
}

TensorRenames _limit_model_names(IRGraph& ir, QuantTab& quant_tab) {
  TensorRenames renames = limit_name_map(ir);
  // With nothing to shorten, the graph is neither rebuilt nor its shapes inferred again.
  if (renames.empty()) return renames;
  rename_tensors(ir, quant_tab, renames, /*clean_shape=*/true);
  VEXALog::d("limit model tensor name to 128!");
  VEXALog::d("");
  return renames;
}

}  // namespace vexa

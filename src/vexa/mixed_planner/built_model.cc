// The model a hybrid configuration builds, read back onto the proposal's graph: its records,
// and its dtype conversions as the conversion entries of the readers they serve.
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/qmath/hybrid_cfg.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

namespace {

constexpr std::string_view kCast = "uxDtypeCast";

// A conversion entry made of a conversion's own record: every key but its name and entries.
Map entry_of(const QuantRecord& rec) {
  Map e;
  for (const auto& [key, v] : rec)
    if (key != qkey::name && key != qkey::fake_convert) e.insert_or_assign(key, v);
  return e;
}

}  // namespace

void step_two_model(IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg, const QuantParam& param) {
  apply_hybrid_cfg(ir, quant_tab, hybrid_cfg, {.update_range = true, .repeat_tip = false});
  QuantOptimizer(ir).run(quant_tab, false);
  compute_param(ir, quant_tab, param);
}

std::optional<QuantTab> read_back_model(const IRGraph& ir, const QuantTab& base, const IRGraph& built,
                                        const QuantTab& built_tab, std::string* why) {
  const auto refuse = [&](std::string reason) -> std::optional<QuantTab> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::unordered_map<std::string, const onnx::NodeProto*> built_nodes;
  for (const onnx::NodeProto& n : built.node()) built_nodes.emplace(n.name(), &n);
  std::unordered_set<std::string> own_names;
  for (const onnx::NodeProto& n : ir.node()) own_names.insert(n.name());

  // Each node of the graph and the built node that stands for it: the one of its name, or,
  // for a conversion of the graph's that a merge replaced, the conversion that now makes its
  // output. The built model's other nodes are conversions of its own.
  std::unordered_map<const onnx::NodeProto*, const onnx::NodeProto*> version;
  std::unordered_set<const onnx::NodeProto*> claimed;
  std::unordered_map<std::string, std::string> stands_for;  // built tensor -> the graph's
  // The graph's tensors made by a conversion that the built model took out (a raised
  // neighbour left it converting a type into itself), each to the tensor it converted: the
  // built model reads the latter where the graph reads the former.
  std::unordered_map<std::string, std::string> taken_out;
  for (const onnx::NodeProto& n : ir.node()) {
    const onnx::NodeProto* v = nullptr;
    if (const auto it = built_nodes.find(n.name()); it != built_nodes.end() && it->second->op_type() == n.op_type())
      v = it->second;
    else if (n.op_type() == kCast && n.output_size() == 1)
      if (const auto made = built.pre_nodes(n.output(0));
          !made.empty() && made.front()->op_type() == kCast && !own_names.contains(made.front()->name()))
        v = made.front();
    if (!v && n.op_type() == kCast && n.input_size() == 1 && n.output_size() == 1 &&
        !built.operands.contains(n.output(0)) && !ir.is_graph_output(n.output(0))) {
      taken_out.emplace(n.output(0), n.input(0));
      continue;
    }
    if (!v || v->input_size() != n.input_size() || v->output_size() != n.output_size() || !claimed.insert(v).second)
      return refuse(fmt::format("the node '{}' has no node of its own in the built model", n.name()));
    version.emplace(&n, v);
    for (int k = 0; k < n.output_size(); ++k) stands_for.emplace(v->output(k), n.output(k));
  }
  for (const onnx::NodeProto& n : built.node())
    if (!claimed.contains(&n) && n.op_type() != kCast)
      return refuse(fmt::format("the built model adds the {} node '{}'", n.op_type(), n.name()));
  const auto source_of = [&](const std::string& t) -> std::string {
    if (const auto it = stands_for.find(t); it != stands_for.end()) return it->second;
    return built.pre_nodes(t).empty() ? t : std::string();
  };
  // The graph's tensor whose values `t` holds in the built model: through the conversions it
  // took out.
  const auto held = [&](std::string t) {
    for (auto it = taken_out.find(t); it != taken_out.end(); it = taken_out.find(t)) t = it->second;
    return t;
  };

  // The records: a node's output as its built node makes it, every other as it is named; the
  // output of a conversion taken out as the tensor it converted.
  QuantTab out;
  for (const auto& [name, rec] : base) {
    std::string built_name = held(name);
    if (const auto made = ir.pre_nodes(built_name); !made.empty()) {
      const onnx::NodeProto* v = version.at(made.front());
      for (int k = 0; k < made.front()->output_size(); ++k)
        if (made.front()->output(k) == built_name) built_name = v->output(k);
    }
    const auto it = built_tab.find(built_name);
    // A record of no tensor of the graph (a conversion an earlier rule run took out) that the
    // building dropped stays as the table holds it: no layer reads it.
    if (it == built_tab.end() && !ir.operands.contains(name)) {
      QuantRecord r = rec;
      erase_key(r, qkey::fake_convert);
      out.insert_or_assign(name, std::move(r));
      continue;
    }
    if (it == built_tab.end()) return refuse(fmt::format("the built model has no record of '{}'", built_name));
    QuantRecord r = it->second;
    erase_key(r, qkey::fake_convert);
    out.insert_or_assign(name, std::move(r));
  }

  // The conversion in front of `reader` from the tensor `t` of the graph, `at` the tensor the
  // built model reads there; none when it reads it as made.
  const auto conversion = [&](const std::string& t, std::string at,
                              const std::string& reader) -> std::optional<std::string> {
    std::vector<std::string> chain;
    for (;;) {
      if (stands_for.contains(at)) break;
      const auto made = built.pre_nodes(at);
      if (made.empty() || made.front()->op_type() != kCast || claimed.contains(made.front())) break;
      chain.push_back(at);
      at = made.front()->input(0);
    }
    if (source_of(at) != held(t))
      return fmt::format("'{}' reads '{}' in the built model where the graph has '{}'", reader, at, t);
    if (chain.empty()) return std::nullopt;
    if (chain.size() > 1) return fmt::format("'{}' reads '{}' through {} conversions", reader, t, chain.size());
    const auto rec = out.find(t);
    const auto cvt = built_tab.find(chain.front());
    if (rec == out.end() || cvt == built_tab.end())
      return fmt::format("the conversion of '{}' for '{}' has no record to read it by", t, reader);
    set_conversion_entry(rec->second, reader, entry_of(cvt->second));
    return std::nullopt;
  };
  for (const auto& [n, v] : version)
    for (int j = 0; j < n->input_size(); ++j)
      if (!n->input(j).empty())
        if (const std::optional<std::string> bad = conversion(n->input(j), v->input(j), n->name())) return refuse(*bad);
  if (built.outputs != ir.outputs) return refuse("the built model has other graph outputs");
  for (const std::string& o : ir.outputs)
    if (const std::optional<std::string> bad = conversion(o, o, std::string(kGraphOutputReader))) return refuse(*bad);
  return out;
}

}  // namespace vexa

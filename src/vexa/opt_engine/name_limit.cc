// The tensor-name length limit: names of 128 characters or more become prefix + "__" + n.
#include <algorithm>
#include <string>

#include "vexa/opt_engine/opt_support.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr size_t kLimitLen = 128;
constexpr std::string_view kAnnotationSuffixes[] = {"_quant_scale", "_quant_zero_point", "_quant_min",
                                                    "_quant_max",   "_quant_ori_min",    "_quant_ori_max"};

template <class Map>
void move_key(Map& m, const std::string& from, const std::string& to) {
  auto it = m.find(from);
  if (it == m.end()) return;
  auto value = std::move(it->second);
  m.erase(from);
  m.insert_or_assign(to, std::move(value));
}

}  // namespace

bool _is_quant_annotation(std::string_view name) {
  return std::any_of(std::begin(kAnnotationSuffixes), std::end(kAnnotationSuffixes),
                     [&](std::string_view s) { return name.ends_with(s); });
}

std::string _limit_name(IRGraph& ir, const std::string& name,
                        OrderedMap<std::string, std::vector<std::string>>& map_name, size_t limit_len,
                        QuantTab& quant_tab) {
  const std::string base = name.substr(0, limit_len - 5);
  std::vector<std::string>& slots = map_name[base];
  if (std::find(slots.begin(), slots.end(), name) == slots.end()) slots.push_back(name);
  const auto position = [&] { return std::find(slots.begin(), slots.end(), name) - slots.begin(); };
  const auto taken = [&](const std::string& n) { return ir.operands.contains(n) || ir.is_const(n); };
  std::string new_name = base + "__" + std::to_string(position());
  while (taken(new_name)) {
    // A placeholder before the name's own slot raises its number by one.
    slots.insert(slots.end() - 1, std::string());
    new_name = base + "__" + std::to_string(position());
  }
  if (auto it = quant_tab.find(name); it != quant_tab.end()) {
    QuantRecord par = std::move(it->second);
    quant_tab.erase(name);
    set_text(par, qkey::name, new_name);
    quant_tab.insert_or_assign(new_name, std::move(par));
  }
  if (ir.dynamic_shapes && !ir.dynamic_shapes->empty()) move_key(*ir.dynamic_shapes, name, new_name);
  if (ir.dynamic_diff && !ir.dynamic_diff->empty()) move_key(*ir.dynamic_diff, name, new_name);
  return new_name;
}

void _limit_model_names(IRGraph& ir, QuantTab& quant_tab) {
  bool rename = false;
  OrderedMap<std::string, std::vector<std::string>> map_name;
  const auto shorten = [&](std::string* name) {
    if (name->size() < kLimitLen) return;
    *name = _limit_name(ir, *name, map_name, kLimitLen, quant_tab);
    rename = true;
  };
  onnx::GraphProto& g = ir.graph();
  for (auto& n : *g.mutable_node()) {
    for (auto& in : *n.mutable_input()) shorten(&in);
    for (auto& out : *n.mutable_output()) shorten(&out);
  }
  for (auto& t : *g.mutable_initializer()) {
    if (t.name().size() < kLimitLen || _is_quant_annotation(t.name())) continue;
    const std::string old = t.name();
    std::string name = old;
    shorten(&name);
    if (ir.initializer_dat) move_key(*ir.initializer_dat, old, name);
    t.set_name(name);
  }
  for (auto& in : *g.mutable_input())
    if (!_is_quant_annotation(in.name())) shorten(in.mutable_name());
  for (auto& out : *g.mutable_output()) shorten(out.mutable_name());
  for (auto& vi : *g.mutable_value_info()) shorten(vi.mutable_name());
  if (!rename) return;
  VEXALog::d("limit model tensor name to 128!");
  VEXALog::d("");
  ir.rebuild({.clean_shape = true});
}

}  // namespace vexa

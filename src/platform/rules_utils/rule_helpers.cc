// Names, axis maps, Slice parameters and quantisation records for the rule functions.
#include <fmt/format.h>

#include <algorithm>

#include "platform/rules_utils/rules_utils.h"
#include "support/error.h"
#include "vexa/qmath/record.h"  // key names only

namespace vexa::rules::legacy {

namespace {

// True when the per-set table holds a value of `name` for the selected set.
template <class Table>
bool written_for_set(const Table& table, const std::string& name, int64_t idx) {
  auto it = table.find(name);
  // An unknown name, a negative index or one past the end of the row counts as not written.
  if (it == table.end() || idx < 0 || idx >= static_cast<int64_t>(it->second.size())) return false;
  return it->second[static_cast<size_t>(idx)].has_value();
}

// One dim that is not a plain integer makes the whole result nullopt; an empty list gives an empty
// shape.
std::optional<Shape> fixed_dims(const DimList& dims) {
  Shape out;
  for (const auto& d : dims) {
    if (!std::holds_alternative<int64_t>(d)) return std::nullopt;
    out.push_back(std::get<int64_t>(d));
  }
  return out;
}

// Rebuilds containers entry by entry and copies arrays at any depth; other kinds are returned as
// they are.
Value deep_copy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::list: {
      List out;
      for (const auto& x : v.as_list()) out.push_back(deep_copy(x));
      return out;
    }
    case Value::Kind::tuple: {
      std::vector<Value> out;
      for (const auto& x : v.as_tuple()) out.push_back(deep_copy(x));
      return Tuple(std::move(out));
    }
    case Value::Kind::map: {
      Map out;
      for (const auto& [k, x] : v.as_map()) out.insert_or_assign(k, deep_copy(x));
      return out;
    }
    case Value::Kind::array: return v.as_array().copy();
    default: return v;
  }
}

}  // namespace

bool name_in_graph(const IRGraph& ir, std::string_view name) {
  const std::string key(name);
  if (ir.operands.contains(key) || ir.nodes.contains(name) || ir.is_const(key)) return true;
  // Only the selected set is looked at here, so a value written for another set alone does not
  // make the name taken by this test.
  if (ir.dynamic_idx && (written_for_set(ir.dynamic_diff_set, key, *ir.dynamic_idx) ||
                         written_for_set(ir.dynamic_shapes_set, key, *ir.dynamic_idx)))
    return true;
  // Nodes inserted since the last rebuild are not in `nodes` yet; the name index has them.
  return ir.has_node_name(key);
}

// Names in `avoid` count as taken too, for names already chosen but not yet in the graph. If
// "conv_q" is taken, "conv_q_1" is tried next, then "conv_q_2".
std::string oper_name_join(const IRGraph& ir, std::string_view name, std::string_view suffix,
                           const std::vector<std::string>& avoid) {
  const std::string base = fmt::format("{}{}", name, suffix);
  auto taken = [&](const std::string& n) {
    return std::find(avoid.begin(), avoid.end(), n) != avoid.end() || name_in_graph(ir, n);
  };
  std::string out = base;
  for (int k = 1; taken(out); ++k) out = fmt::format("{}_{}", base, k);
  return out;
}

std::string oper_name_join(const IRGraph& ir, std::string_view name, std::string_view suffix) {
  return oper_name_join(ir, name, suffix, {});
}

std::string oper_name_join(std::string_view name, std::string_view suffix) { return fmt::format("{}{}", name, suffix); }

// Gives, for each axis of `merged`, the consecutive axes of `split` whose product it is: {6, 4}
// against {2, 3, 4} gives {{0, 1}, {2}}. Empty shapes, extents below 1 and shapes that do not line
// up give nullopt.
std::optional<AxisMap> calc_map_fuse(const Shape& merged, const Shape& split) {
  if (merged.empty() || split.empty()) return std::nullopt;
  auto positive = [](int64_t d) { return d > 0; };
  if (!std::all_of(merged.begin(), merged.end(), positive) || !std::all_of(split.begin(), split.end(), positive))
    return std::nullopt;
  const size_t na = merged.size(), nb = split.size();
  AxisMap map(na);
  size_t j = 0;
  for (size_t i = 0; i < na; ++i) {
    auto& group = map[i];
    int64_t prod = 1;
    while (j < nb && prod < merged[i]) {
      // Comparing with the quotient keeps prod from passing merged[i], so the product cannot
      // overflow. For {4, 6} against {3, 8}, 8 is more than 4 / 3 = 1, so there is no map.
      if (split[j] > merged[i] / prod) return std::nullopt;  // axis j straddles two axes
      prod *= split[j];
      group.push_back(static_cast<int64_t>(j++));
    }
    // Reached with a smaller product only when split has run out of axes.
    if (prod != merged[i]) return std::nullopt;
    // An extent-1 axis pairs with one of split's; further ones stay with this group unless
    // the next axis is an extent-1 axis that takes them.
    if (merged[i] == 1 && j < nb && split[j] == 1) group.push_back(static_cast<int64_t>(j++));
    // For {2, 1, 3} against {2, 1, 1, 3} the first group leaves the ones to its neighbour, giving
    // {{0}, {1, 2}, {3}}. An extent-1 axis with no partner left keeps an empty group.
    bool next_is_one = i + 1 < na && merged[i + 1] == 1;
    while (j < nb && split[j] == 1 && !next_is_one) group.push_back(static_cast<int64_t>(j++));
  }
  // Axes of split left over mean that the element counts differ.
  if (j != nb) return std::nullopt;
  return map;
}

std::optional<AxisMap> calc_map_fuse(const DimList& merged, const DimList& split) {
  auto a = fixed_dims(merged), b = fixed_dims(split);
  if (!a || !b) return std::nullopt;
  return calc_map_fuse(*a, *b);
}

// Drops the entries that leave their axis unchanged, editing the lists in place. With axes {1, 2},
// input {1, 8, 8} and output {1, 8, 4}, the entry for axis 1 goes. Any list but axes may be null;
// those given must match its length.
void remove_slice_invalid_param(std::vector<int64_t>* starts, std::vector<int64_t>* ends, std::vector<int64_t>& axes,
                                std::vector<int64_t>* steps, const std::optional<DimList>& i_shape,
                                const std::optional<DimList>& o_shape) {
  const size_t n = axes.size();
  auto check = [n](const std::vector<int64_t>* list, const char* what) {
    if (list && list->size() != n) fail("Slice parameters out of step: {} {} for {} axes", list->size(), what, n);
  };
  check(starts, "starts");
  check(ends, "ends");
  check(steps, "steps");
  // Without both shapes at equal rank no entry can be judged, so all stay.
  if (!i_shape || !o_shape || i_shape->size() != o_shape->size()) return;
  const auto rank = static_cast<int64_t>(i_shape->size());
  std::vector<bool> keep(n, true);
  for (size_t k = 0; k < n; ++k) {
    int64_t a = axes[k] < 0 ? axes[k] + rank : axes[k];
    if (a < 0 || a >= rank) continue;
    const Dim& di = (*i_shape)[static_cast<size_t>(a)];
    const Dim& d_o = (*o_shape)[static_cast<size_t>(a)];
    // Equal symbolic dims do not count: only a fixed extent that is the same on both sides can
    // drop an entry.
    if (!std::holds_alternative<int64_t>(di) || di != d_o) continue;
    int64_t step = steps ? (*steps)[k] : 1;
    // With a positive step, an unchanged extent means the whole axis was taken in order. A
    // negative step reverses the axis, which changes nothing only at extent 1.
    if (step > 0 || std::get<int64_t>(di) == 1) keep[k] = false;
  }
  // Keeps the first entry when all would go, so the lists never become empty.
  if (n > 0 && std::none_of(keep.begin(), keep.end(), [](bool b) { return b; })) keep[0] = true;
  for (auto* list : {starts, ends, &axes, steps}) {
    if (!list) continue;
    std::vector<int64_t> kept;
    for (size_t k = 0; k < n; ++k)
      if (keep[k]) kept.push_back((*list)[k]);
    *list = std::move(kept);
  }
}

// True when the shapes differ only in extent-1 axes: {1, 64, 1} and {64} match, while {2, 3} and
// {3, 2} do not, though their sizes agree.
bool reshape_is_bypass(const IRGraph&, const DimList& in_shape, const DimList& out_shape) {
  auto squeezed = [](const DimList& dims) {
    DimList out;
    for (const auto& d : dims)
      if (d != Dim(int64_t{1})) out.push_back(d);
    return out;
  };
  return squeezed(in_shape) == squeezed(out_shape);
}

bool reshape_is_bypass(const IRGraph& ir, const Shape& in_shape, const Shape& out_shape) {
  return reshape_is_bypass(ir, to_dims(in_shape), to_dims(out_shape));
}

// Does nothing without an old record; otherwise any record under the new name is replaced.
void copy_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name) {
  auto it = quant_tab.find(old_name);
  if (it == quant_tab.end() || new_name == old_name) return;
  // The copy is finished before the table is written, so it does not depend on `it` staying valid
  // through the insertion.
  QuantRecord record;
  for (const auto& [key, value] : it->second) record.insert_or_assign(key, deep_copy(value));
  // A name stored inside the record must follow the new key, but it is not added where there was
  // none.
  if (const std::string key(qkey::name); record.contains(key)) record.insert_or_assign(key, Value(new_name));
  quant_tab.insert_or_assign(new_name, std::move(record));
}

void clean_min_max(QuantTab& quant_tab, std::optional<std::string_view> name) {
  if (!name) return;
  auto it = quant_tab.find(std::string(*name));
  if (it == quant_tab.end()) return;
  // The keys stay and hold empty lists; a key that was absent is not created.
  for (std::string_view k : {qkey::min, qkey::max})
    if (const std::string key(k); it->second.contains(key)) it->second.insert_or_assign(key, Value(List{}));
}

// Gives dims only when the shape is known and each dim has a value.
std::optional<std::vector<int64_t>> known_dims(const IRGraph& ir, std::string_view name) {
  const auto dims = ir.get_shape(name);
  if (!dims || !all_values(*dims)) return std::nullopt;
  std::vector<int64_t> out;
  for (const Dim& d : *dims) out.push_back(d.value());
  return out;
}

namespace {

// The name a changed constant is stored under (see own_const).
std::string own_const_name(const IRGraph& ir, const std::string& name, std::string_view suffix, std::string_view base) {
  // With at most one reader and no graph output of that name, the constant can be changed in
  // place. Otherwise the new value gets a free name, so other readers keep the old one.
  if (ir.const_readers(name) <= 1 && !ir.is_graph_output(name)) return name;
  return oper_name_join(ir, base.empty() ? std::string_view(name) : base, suffix);
}

}  // namespace

// Rewires no reader: the caller must use the returned name, which may differ from `name`.
std::string own_const(IRGraph& ir, const std::string& name, const Array& value, std::string_view suffix,
                      std::string_view base) {
  const std::string target = own_const_name(ir, name, suffix, base);
  ir.set_const(target, value);
  return target;
}

std::string own_const(IRGraph& ir, onnx::NodeProto& node, int64_t idx, const Array& value, std::string_view suffix,
                      std::string_view base) {
  // A copy of the string, since set_input below changes this input while the old name is still
  // being compared.
  const std::string name = node.input(static_cast<int>(idx));
  const std::string target = own_const_name(ir, name, suffix, base);
  if (target != name) ir.set_input(node, idx, target);
  ir.set_const(target, value);
  return target;
}

}  // namespace vexa::rules::legacy

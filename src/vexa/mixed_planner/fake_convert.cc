// Dtype changes and conversion entries of the proposal's private quantisation tables.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "support/enum_text.h"
#include "vexa/mixed_planner/mixed_planner.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr std::string_view kLayers = "custom_quantize_layers";
constexpr std::string_view kParams = "quantize_parameters";

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Null for a tensor without a record; the callers here skip such tensors. The pointer goes into
// the table, so changes through it change the table.
QuantRecord* record_of(QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it->second;
}

// The dtypes custom_quantize_layers may name, and whether the NPU generation has them.
bool dtype_accepted(const std::string& d, NpuTarget target) {
  // Anything outside this list is refused first; the target then narrows it. The lite target loses
  // tfloat32, and targets with integer layers only lose the three float types, which leaves int4,
  // int8 and int16.
  static const std::vector<std::string> known = {"int4", "int8", "int16", "float16", "bfloat16", "tfloat32"};
  if (!listed(known, d)) return false;
  if (target == NpuTarget::lite && d == "tfloat32") return false;
  if (integer_layers_only(target) && (d == "float16" || d == "bfloat16" || d == "tfloat32")) return false;
  return true;
}

Map conversion_entry(const std::string& dtype) {
  // Scale and zero point start out empty because they depend on the new dtype and have yet to be
  // computed.
  return Map{
      {std::string(qkey::dtype), dtype}, {std::string(qkey::scale), List{}}, {std::string(qkey::zero_point), List{}}};
}

// Entry of `node` in the record's fake_convert: set to `dtype`, or removed when `dtype` is none.
void set_entry(QuantRecord& rec, const std::string& node, const std::optional<std::string>& dtype) {
  Value* cvt = find_key(rec, qkey::fake_convert);
  if (!dtype) {
    // Removing the last entry leaves an empty fake_convert map in the record; a record that had no
    // map does not gain one.
    if (cvt && cvt->is_map()) cvt->as_map().erase(node);
    return;
  }
  set_conversion_entry(rec, node, conversion_entry(*dtype));
}

// An empty list at `key`, keeping the storage of a list held there.
void clear_list(QuantRecord& rec, std::string_view key) {
  if (Value* v = find_key(rec, key); v && v->is_list())
    v->as_list().clear();
  else
    set_value(rec, key, List{});
}

// A range counts as missing when it is none or an empty list. Any other value, a plain number
// included, counts as present.
bool empty_range(const Value& v) { return v.is_none() || (v.is_list() && v.as_list().empty()); }

const std::string& first_output_dtype(QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  // Unlike record_of, a missing record is an error here: the caller needs a dtype to compare
  // against.
  if (it == tab.end()) fail("quant_tab has no record of '{}'", name);
  return get_text(it->second, qkey::dtype, name);
}

// The distinct nodes that read `name`, in node order; the graph's reader lists leave out
// constants, whose readers are found in the node list.
std::vector<const onnx::NodeProto*> readers_of(const IRGraph& ir, const std::string& name) {
  // For a constant each node is tested once as a whole, so a node that reads it through two inputs
  // appears once.
  if (!ir.is_const(name)) return ir.next_nodes(name);
  std::vector<const onnx::NodeProto*> out;
  for (const onnx::NodeProto& n : ir.node())
    if (std::find(n.input().begin(), n.input().end(), name) != n.input().end()) out.push_back(&n);
  return out;
}

// The internal tensors of `node` take the dtype in which it reads its first input with a
// record (through its conversion entry, when it has one), as the configuration's application
// gives them.
void realign_internals(QuantTab& tab, const onnx::NodeProto& node) {
  const std::vector<std::string> inner = internal_tensors(node);
  if (inner.empty()) return;
  std::optional<std::string> dtype;
  for (const std::string& in : node.input()) {
    const QuantRecord* r = record_of(tab, in);
    if (!r) continue;
    dtype = get_text(*r, qkey::dtype, in);
    if (const Value* cvt = find_key(*r, qkey::fake_convert); cvt && cvt->is_map())
      if (const auto e = cvt->as_map().find(node.name()); e != cvt->as_map().end() && e->second.is_map())
        dtype = str(get_value(e->second.as_map(), qkey::dtype, in));
    // Later inputs do not count, even when they have records of another dtype.
    break;
  }
  // No input had a record, so there is no dtype to pass on and the internal tensors stay as they
  // are.
  if (!dtype) return;
  for (const std::string& name : inner)
    if (QuantRecord* r = record_of(tab, name)) set_text(*r, qkey::dtype, *dtype);
}

}  // namespace

// Sets how `reader` converts the tensor of this record, replacing an earlier entry for the same
// reader and leaving the other readers' entries alone. A fake_convert that is missing or no map
// becomes an empty map first, and is then looked up again because cvt does not point to that map.
void set_conversion_entry(QuantRecord& rec, const std::string& reader, Map entry) {
  Value* cvt = find_key(rec, qkey::fake_convert);
  if (!cvt || !cvt->is_map()) {
    set_value(rec, qkey::fake_convert, Map());
    cvt = find_key(rec, qkey::fake_convert);
  }
  cvt->as_map().insert_or_assign(reader, std::move(entry));
}

// A node names its internal tensors in string attributes whose name starts with "q_": the
// attribute's value is the tensor name. Empty values name no tensor and are left out.
std::vector<std::string> internal_tensors(const onnx::NodeProto& node) {
  std::vector<std::string> names;
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.type() == onnx::AttributeProto::STRING && a.name().starts_with("q_") && !a.s().empty())
      names.push_back(a.s());
  return names;
}

// Works in place in four passes whose order matters. Requested dtypes are applied to the producing
// nodes, graph inputs settle their collected requests, conversion entries are derived from the
// dtypes that are now final, and the scales are cleared. The returned reference is the table
// passed in.
QuantTab& _add_fake_convert(const IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg) {
  const auto layers_it = hybrid_cfg.find(std::string(kLayers));
  if (layers_it == hybrid_cfg.end()) fail("The hybrid config has no '{}'", kLayers);
  const Value& layers = layers_it->second;
  const auto params_it = hybrid_cfg.find(std::string(kParams));
  const Map* params = nullptr;
  static const Map no_params;
  // Without quantize_parameters params stays null and names are not tested against it. When the
  // key is there but holds no map, the empty map makes every layer name invalid.
  if (params_it != hybrid_cfg.end()) params = params_it->second.is_map() ? &params_it->second.as_map() : &no_params;

  std::vector<std::string> dtype_changed;
  if (layers.is_map() && !layers.as_map().empty()) {
    for (const auto& [k, dv] : layers.as_map()) {
      if ((params && !params->contains(k)) || listed(ir.inputs_with_const, k))
        fail(logged, "Invalid operands name '{}' in custom_quantize_layers!", k);
      // A value that is not text is rendered with repr, so it normally fails the test below with a
      // readable message.
      const std::string d = dv.is_text() ? dv.as_text() : repr(dv);
      if (!dtype_accepted(d, ir.npu_target)) fail(logged, "'{}' not supported in custom_quantize_layers!", d);
      const std::vector<const onnx::NodeProto*> pre = ir.pre_nodes(k);
      // A tensor no node makes has no layer to change.
      if (pre.empty()) continue;
      const onnx::NodeProto& p = *pre.front();
      for (const std::string& i : p.input()) {
        QuantRecord* r = record_of(quant_tab, i);
        // A layer's inputs are treated by origin. A constant takes the dtype at once, a graph
        // input only notes the request, and a tensor made by another node keeps its dtype and gets
        // a conversion entry later.
        if (!r || get_text(*r, qkey::dtype, i) == d) continue;
        if (ir.is_const(i)) {
          set_text(*r, qkey::dtype, d);
          dtype_changed.push_back(i);
        } else if (listed(ir.inputs, i)) {
          Value* req = find_key(*r, qkey::dtype_new);
          if (!req || !req->is_list()) {
            set_value(*r, qkey::dtype_new, List{});
            req = find_key(*r, qkey::dtype_new);
          }
          req->as_list().emplace_back(d);
          // Listed even though the request may yet be turned down, because the readers then need
          // conversion entries from the dtype the input keeps.
          dtype_changed.push_back(i);
        }
      }
      // All recorded outputs of the node change together, not just the one the configuration
      // names.
      for (const std::string& o : p.output()) {
        QuantRecord* r = record_of(quant_tab, o);
        if (!r || get_text(*r, qkey::dtype, o) == d) continue;
        set_text(*r, qkey::dtype, d);
        dtype_changed.push_back(o);
      }
    }
  }

  // Graph inputs take a dtype only when every reader asked for it, once each.
  for (const std::string& i : ir.inputs) {
    QuantRecord* r = record_of(quant_tab, i);
    if (!r) continue;
    const Value* req = find_key(*r, qkey::dtype_new);
    if (!req) continue;
    if (req->is_list() && !req->as_list().empty()) {
      const List& asked = req->as_list();
      const bool same = std::all_of(asked.begin(), asked.end(), [&](const Value& v) { return v == asked.front(); });
      // With three readers of which two ask for int16, 2 differs from 3: the input stays int8,
      // say, and those two readers get int16 entries below. Had all three asked, the input itself
      // would become int16 and need none.
      if (same && asked.size() == ir.next_nodes(i).size() && asked.front().is_text())
        set_text(*r, qkey::dtype, asked.front().as_text());
    }
    // dtype_new is a scratch key of this function and goes whether or not the request was granted.
    erase_key(*r, qkey::dtype_new);
  }

  // Conversion entries on both sides of every changed tensor.
  std::unordered_set<std::string> seen;
  std::vector<const onnx::NodeProto*> touched;
  for (const std::string& k : dtype_changed) {
    // A tensor can be listed several times, for example a graph input once per request. One visit
    // is enough, since the dtypes no longer change in this pass.
    if (!seen.insert(k).second) continue;
    QuantRecord& r = quant_tab.at(k);
    std::string ref = get_text(r, qkey::dtype, k);
    if (const std::vector<const onnx::NodeProto*> pre = ir.pre_nodes(k); !pre.empty()) {
      const onnx::NodeProto& p = *pre.front();
      // The producer is taken to work in the dtype of its first output. Inputs held in another
      // dtype get an entry under its name, and inputs that match lose any entry left from before.
      ref = first_output_dtype(quant_tab, p.output(0));
      touched.push_back(&p);
      for (const std::string& i : p.input()) {
        QuantRecord* ri = record_of(quant_tab, i);
        if (!ri) continue;
        set_entry(*ri, p.name(), get_text(*ri, qkey::dtype, i) != ref ? std::optional(ref) : std::nullopt);
      }
    }
    for (const onnx::NodeProto* n : readers_of(ir, k)) {
      if (n->output_size() == 0) continue;
      const QuantRecord* o = record_of(quant_tab, n->output(0));
      if (!o) continue;
      const std::string od = get_text(*o, qkey::dtype, n->output(0));
      // An int16 tensor read by a node whose first output is int8 gets an int8 entry under that
      // node's name. If both are int16, an existing entry is removed.
      set_entry(r, n->name(), ref != od ? std::optional(od) : std::nullopt);
      touched.push_back(n);
    }
  }
  // Must follow the loop above, since an internal tensor takes its dtype from the conversion entry
  // when there is one. A node touched twice just gets the same result again.
  for (const onnx::NodeProto* n : touched) realign_internals(quant_tab, *n);

  // Every measured record keeps the range the table holds, which is the range the second
  // hybrid step builds with (for kl_divergence and mmse a threshold inside the extremes
  // ori_min / ori_max); only the scales are cleared, to be computed for the new dtypes.
  for (auto& [name, v] : quant_tab) {
    // Records marked custom are cleared without a look at their range. The others need both
    // extremes; one without them keeps its scale and zero point, as there is no measured range to
    // compute new ones from.
    if (!has_key(v, qkey::custom)) {
      const Value* lo = find_key(v, qkey::ori_min);
      const Value* hi = find_key(v, qkey::ori_max);
      if (!lo || !hi || empty_range(*lo) || empty_range(*hi)) continue;
    }
    clear_list(v, qkey::scale);
    clear_list(v, qkey::zero_point);
  }
  return quant_tab;
}

// Collects the records _add_fake_convert may consult or change for the configured layers: the
// tensors around each producing node, the first outputs of their readers, and the internal tensors
// with the inputs that decide their dtype. The two functions must stay in step, because a record
// missing from a partial table is silently skipped there.
std::vector<std::string> _fake_convert_reach(const IRGraph& ir, const QuantTab& quant_tab, const Map& hybrid_cfg) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& name) {
    // Names without a record are dropped and each name is kept once, in the order first met.
    if (quant_tab.contains(name) && seen.insert(name).second) names.push_back(name);
  };
  const auto layers_it = hybrid_cfg.find(std::string(kLayers));
  if (layers_it != hybrid_cfg.end() && layers_it->second.is_map())
    for (const auto& [k, dv] : layers_it->second.as_map()) {
      const std::vector<const onnx::NodeProto*> pre = ir.pre_nodes(k);
      if (pre.empty()) continue;
      const onnx::NodeProto& p = *pre.front();
      std::vector<std::string> tensors(p.input().begin(), p.input().end());
      tensors.insert(tensors.end(), p.output().begin(), p.output().end());
      for (const std::string& name : internal_tensors(p)) add(name);
      for (const std::string& t : tensors) {
        add(t);
        for (const onnx::NodeProto* n : readers_of(ir, t)) {
          if (n->output_size() > 0) add(n->output(0));
          // A reader's internal tensors follow its first input with a record.
          const std::vector<std::string> inner = internal_tensors(*n);
          if (inner.empty()) continue;
          for (const std::string& name : inner) add(name);
          for (const std::string& in : n->input()) add(in);
        }
      }
    }
  return names;
}

// Applies a configuration without touching `base`. The reachable records, widened by `links`, are
// copied into a small table, marked and recomputed there, and only those that end up different
// enter the diff. Every name that links.reach returns must have a record in `base`, or at()
// throws.
DiffTab mark_within_reach(const IRGraph& ir, const QuantTab& base, const ParamLinks& links, const Map& hybrid_cfg,
                          const QuantParam& param) {
  QuantTab part;
  for (const std::string& name : links.reach(_fake_convert_reach(ir, base, hybrid_cfg)))
    part.insert_or_assign(name, base.at(name));
  _add_fake_convert(ir, part, hybrid_cfg);
  // Must follow the marking, which has just emptied the scales and set the dtypes they are
  // computed for.
  compute_param_groups(ir, part, base, param);
  DiffTab t(base);
  for (auto& [name, rec] : part)
    if (!identical_records(rec, base.at(name))) t.diff.insert_or_assign(name, std::move(rec));
  return t;
}

// The record as the reader `name` sees it: a copy of the tensor's record with the conversion entry
// laid over it. Nothing is returned when there is no entry for that reader.
std::optional<QuantRecord> _get_fake_par(const QuantRecord* par, std::string_view name) {
  if (!par || par->empty()) return std::nullopt;
  const Value* cvt = find_key(*par, qkey::fake_convert);
  if (!cvt || !cvt->is_map()) return std::nullopt;
  const auto it = cvt->as_map().find(std::string(name));
  if (it == cvt->as_map().end() || !it->second.is_map()) return std::nullopt;
  const Map& e = it->second.as_map();
  QuantRecord out = *par;  // Values hold their lists and maps by value: a full copy
  const Value& dtype = get_value(e, qkey::dtype, sub_record_label(*par, name));
  const std::string own = has_key(*par, qkey::name) ? str(get_value(*par, qkey::name)) : std::string("None");
  // The name tells the converted form from the tensor itself: "x" read as int16 becomes
  // "x__int16".
  set_value(out, qkey::name, fmt::format("{}__{}", own, str(dtype)));
  set_value(out, qkey::dtype, dtype);
  set_value(out, qkey::scale, get_value(e, qkey::scale, sub_record_label(*par, name)));
  set_value(out, qkey::zero_point, get_value(e, qkey::zero_point, sub_record_label(*par, name)));
  // Whatever else the entry holds overrides the copy, while keys it lacks keep the tensor's
  // values. Its name is skipped so that it cannot replace the one composed above.
  for (const auto& [key, v] : e)
    if (key != qkey::name) set_value(out, key, v);
  return out;
}

}  // namespace vexa

// The hybrid configuration entry: range edits, dtype override checks, the conversion plan,
// the uxDtypeCast insertion and the rule-engine clean-up.
#include "vexa/qmath/hybrid_cfg.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnx/defs/schema.h>

#include "support/dtype.h"
#include "support/onnx_node.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/host_package/host_package.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr std::string_view kCast = "uxDtypeCast";

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- refusals ---------------------------------------------------------------------------

constexpr std::string_view kParams = "quantize_parameters";
constexpr std::string_view kLayers = "custom_quantize_layers";

// A value for a message, long ones cut.
std::string shown(const Value& v) {
  std::string s = repr(v);
  if (s.size() > 200) s = s.substr(0, 160) + fmt::format("... ({} characters)", s.size());
  return s;
}

// A broken rule: its message, then where the entry stands and why it is refused.
[[noreturn]] void refuse(const HybridCfgOptions& options, std::string_view section, const std::string& tensor,
                         std::string_view field, const std::string& rule, const std::string& reason) {
  std::string at;
  if (options.where) {
    at = options.where(section, tensor, field);
  } else {
    at = fmt::format("The hybrid config's {}['{}']", section, tensor);
    if (!field.empty()) at += fmt::format("['{}']", field);
  }
  const bool ends = !rule.empty() && (rule.back() == '!' || rule.back() == '.');
  fail(logged, "{}{} {}: {}.", rule, ends ? "" : ".", at, reason);
}

// ---- range edits ------------------------------------------------------------------------

// The first element of an entry's `min` / `max` list as a float.
double first_number(const Map& entry, const std::string& tensor, std::string_view key,
                    const HybridCfgOptions& options) {
  const Value& v = entry.at(std::string(key));
  if (!v.is_list())
    refuse(options, kParams, tensor, key,
           fmt::format("The quantize_parameters['{}']['{}'] must be a list!", tensor, key),
           fmt::format("it holds {}", shown(v)));
  if (v.as_list().empty() || !v.as_list().front().is_number())
    refuse(options, kParams, tensor, key,
           fmt::format("The quantize_parameters['{}']['{}'] must start with a number!", tensor, key),
           fmt::format("it holds {}", shown(v)));
  return v.as_list().front().as_number();
}

// The record's own `min` / `max` list, whose first element the edit replaces.
List& record_range(QuantRecord& par, const std::string& tensor, std::string_view key, const HybridCfgOptions& options) {
  Value& v = get_value(par, key, tensor);
  if (!v.is_list() || v.as_list().empty())
    refuse(options, kParams, tensor, key,
           fmt::format("The quantize_parameters['{}']['{}'] can't be applied!", tensor, key),
           fmt::format("the quantisation table of step 1 holds {} for quant_tab['{}']['{}'], no list to edit", shown(v),
                       tensor, key));
  return v.as_list();
}

// The edit of a record's range: the first elements of its `min` and `max`, and the `custom`
// entry that remembers the lists before and after.
void set_range(QuantRecord& par, const std::string& tensor, double new_min, double new_max,
               const HybridCfgOptions& options) {
  List& mins = record_range(par, tensor, qkey::min, options);
  List& maxs = record_range(par, tensor, qkey::max, options);
  Map custom;
  custom.insert_or_assign(std::string(qkey::min_from), mins);
  custom.insert_or_assign(std::string(qkey::max_from), maxs);
  mins.front() = new_min;
  maxs.front() = new_max;
  custom.insert_or_assign(std::string(qkey::min_to), mins);
  custom.insert_or_assign(std::string(qkey::max_to), maxs);
  set_value(par, qkey::custom, std::move(custom));
}

// A range asked for that no quantiser of the record takes, refused naming the key edited
// (the one that is not finite, else the max unless only the min changed).
void refuse_unquantisable(const QuantRecord& par, const std::string& tensor, const Map& entry, double new_min,
                          double new_max, const HybridCfgOptions& options) {
  const std::string fault = range_fault(new_min, new_max, find_text(par, qkey::dtype).value_or(""),
                                        find_text(par, qkey::qtype).value_or(""), get_flag(par, qkey::narrow_range));
  if (fault.empty()) return;
  const bool max_changed = !(entry.at(std::string(qkey::max)) == get_value(par, qkey::max, tensor));
  const bool on_min = !std::isfinite(new_min) || (std::isfinite(new_max) && !max_changed);
  const std::string_view key = on_min ? qkey::min : qkey::max;
  refuse(options, kParams, tensor, key,
         fmt::format("The quantize_parameters['{}']['{}'] = {} is refused!", tensor, key,
                     float_repr(on_min ? new_min : new_max)),
         fmt::format("the range asked for is ({}, {}), and {}", float_repr(new_min), float_repr(new_max), fault));
}

// The edits taken, in file order: the tensors whose record now holds `custom`.
std::vector<std::string> apply_range_edits(QuantTab& quant_tab, const Map& hybrid_cfg,
                                           const HybridCfgOptions& options) {
  std::vector<std::string> edited;
  const auto section = hybrid_cfg.find("quantize_parameters");
  if (section == hybrid_cfg.end()) fail(logged, "The hybrid config has no 'quantize_parameters'!");
  if (!section->second.is_map())
    fail(logged, "The hybrid config's 'quantize_parameters' must be a dict, not {}!", repr(section->second));
  for (const auto& [tensor, value] : section->second.as_map()) {
    if (!value.is_map())
      refuse(options, kParams, tensor, "", fmt::format("The quantize_parameters['{}'] must be a dict!", tensor),
             fmt::format("it holds {}", shown(value)));
    const Map& entry = value.as_map();
    const auto rec = quant_tab.find(tensor);
    if (rec == quant_tab.end())
      refuse(options, kParams, tensor, "", fmt::format("The quantize_parameters['{}'] is invalid!", tensor),
             fmt::format("step 1 wrote no record of a tensor '{}' (the names are those of the model step 1 wrote)",
                         tensor));
    for (std::string_view key : {qkey::min, qkey::max})
      if (!entry.contains(std::string(key)))
        refuse(options, kParams, tensor, "",
               fmt::format("The quantize_parameters['{}']['{}'] is missing!", tensor, key),
               fmt::format("the record of '{}' has no '{}': min and max may be edited, never left out", tensor, key));
    QuantRecord& par = rec->second;
    for (const auto& [key, v] : entry) {
      const Value* held = find_key(par, key);
      if (!held)
        refuse(options, kParams, tensor, key,
               fmt::format("The quantize_parameters['{}']['{}'] is invalid!", tensor, key),
               fmt::format("the record step 1 wrote for '{}' has no field '{}'", tensor, key));
      if (key == qkey::min || key == qkey::max) continue;
      if (!(v == *held))
        refuse(options, kParams, tensor, key,
               fmt::format("The quantize_parameters['{}']['{}'] is not allowed to be modified!", tensor, key),
               fmt::format("step 1 wrote {}, the file holds {}; only min and max are for editing", shown(*held),
                           shown(v)));
    }
    if (entry.at("min") == get_value(par, qkey::min, tensor) && entry.at("max") == get_value(par, qkey::max, tensor))
      continue;
    if (!options.keep_range_edits) {
      const std::string_view alg = options.quant_alg ? enum_text(*options.quant_alg) : std::string_view("None");
      refuse(options, kParams, tensor, "",
             fmt::format("Not support modify quantize_parameters when config.quantized_algorithm = {}", alg),
             fmt::format("the range of '{}' differs from the one step 1 wrote, which the {} algorithm recomputes",
                         tensor, alg));
    }
    const double new_min = first_number(entry, tensor, qkey::min, options);
    const double new_max = first_number(entry, tensor, qkey::max, options);
    refuse_unquantisable(par, tensor, entry, new_min, new_max, options);
    set_range(par, tensor, new_min, new_max, options);
    edited.push_back(tensor);
  }
  return edited;
}

// The integer tensors that a conversion beside the float32 tensor `t` quantises it with, and
// the conversions: what a uxDtypeCast reading `t` writes, and what the one writing `t` reads.
std::vector<std::pair<std::string, const onnx::NodeProto*>> integer_sides(const IRGraph& ir, const QuantTab& quant_tab,
                                                                          const std::string& t) {
  std::vector<std::pair<std::string, const onnx::NodeProto*>> sides;
  const auto add = [&](const std::string& u, const onnx::NodeProto* cast) {
    const auto rec = quant_tab.find(u);
    if (rec != quant_tab.end() && is_quant_dtype(find_text(rec->second, qkey::dtype, u).value_or("")))
      sides.emplace_back(u, cast);
  };
  for (const onnx::NodeProto* n : ir.next_nodes(t))
    if (n->op_type() == kCast && n->output_size() > 0) add(n->output(0), n);
  for (const onnx::NodeProto* n : ir.pre_nodes(t))
    if (n->op_type() == kCast && n->input_size() > 0) add(n->input(0), n);
  return sides;
}

// Whether a record of a float type quantises with its own range: its conversions to integer
// types that the mixed-precision planner notes.
bool converts_with_own_range(const QuantRecord& par) {
  const Value* cvt = find_key(par, qkey::fake_convert);
  if (!cvt || !cvt->is_map()) return false;
  return std::any_of(cvt->as_map().begin(), cvt->as_map().end(), [](const auto& e) {
    return e.second.is_map() && is_quant_dtype(find_text(e.second.as_map(), qkey::dtype).value_or(""));
  });
}

// The range edited for a float32 tensor quantises nothing of its own: the conversion between
// it and an integer tensor quantises with the integer side's range, which takes the edit as if
// its own entry were edited. Refused where that entry asks for another range, where the
// side's type holds no such range, and where no conversion reads or writes the tensor.
void take_float_edits(const IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg,
                      const std::vector<std::string>& edited, const HybridCfgOptions& options) {
  const Map& section = hybrid_cfg.at(std::string(kParams)).as_map();
  for (const std::string& t : edited) {
    QuantRecord& par = quant_tab.at(t);
    if (find_text(par, qkey::dtype, t).value_or("") != "float32" || converts_with_own_range(par)) continue;
    const auto sides = integer_sides(ir, quant_tab, t);
    if (sides.empty())
      refuse(options, kParams, t, "", fmt::format("The quantize_parameters['{}'] can't be edited!", t),
             fmt::format("'{}' stays float32 and no conversion to an integer type reads or writes it, so no quantiser "
                         "takes its range",
                         t));
    const Map& entry = section.at(t).as_map();
    const double lo = get_reals(par, qkey::min, t).front(), hi = get_reals(par, qkey::max, t).front();
    for (const auto& [u, cast] : sides) {
      QuantRecord& side = quant_tab.at(u);
      refuse_unquantisable(side, t, entry, lo, hi, options);
      List& mins = record_range(side, u, qkey::min, options);
      List& maxs = record_range(side, u, qkey::max, options);
      if (has_key(side, qkey::custom)) {
        if (mins.front().as_number() == lo && maxs.front().as_number() == hi) continue;
        refuse(options, kParams, t, "",
               fmt::format("The quantize_parameters['{}'] and quantize_parameters['{}'] ask for two ranges!", t, u),
               fmt::format("'{}' is float32, and the conversion '{}' quantises it with the range of '{}', whose entry "
                           "asks for ({}, {}): edit one of them",
                           t, cast->name(), u, repr(mins.front()), repr(maxs.front())));
      }
      set_range(side, u, lo, hi, options);
      VEXALog::w(
          fmt::format("The range of quantize_parameters['{}'] is taken by '{}': '{}' is float32, and the "
                      "conversion '{}' quantises with the range of the {} tensor '{}'.",
                      t, u, t, cast->name(), get_text(side, qkey::dtype, u), u));
    }
  }
}

// ---- the conversion plan ------------------------------------------------------------------

// A consumer of a planned tensor: a node, or (nullptr) the graph output of that name. Keys
// of node consumers are the nodes themselves, so a node named like the tensor it reads
// keeps a key of its own.
using Consumer = onnx::NodeProto*;

struct Dest {
  std::string d_dtype;
  std::vector<Consumer> nods;
};

struct Plan {
  std::optional<std::string> s_dtype;
  std::optional<std::vector<std::pair<Consumer, Dest>>> d_dtypes;  // in insertion order
};

using DDtypes = std::vector<std::pair<Consumer, Dest>>;

DDtypes::iterator find_dest(DDtypes& d, Consumer key) {
  return std::find_if(d.begin(), d.end(), [&](const auto& e) { return e.first == key; });
}

Plan& plan_of(OrderedMap<std::string, Plan>& insert_cvts, const std::string& t) { return insert_cvts[t]; }

// Node `n` needs input `t` (record `par`) in `dtype`.
void plan_input(const IRGraph& ir, OrderedMap<std::string, Plan>& insert_cvts, onnx::NodeProto& n, const std::string& t,
                QuantRecord& par, const std::string& dtype) {
  const std::string& have = get_text(par, qkey::dtype, t);
  if (ir.is_const(t)) {
    if (have != dtype) set_text(par, qkey::dtype, dtype);
    return;
  }
  if (have == dtype) return;
  Plan& plan = plan_of(insert_cvts, t);
  if (!plan.s_dtype) plan.s_dtype = have;
  if (!plan.d_dtypes) plan.d_dtypes.emplace();
  DDtypes& d = *plan.d_dtypes;
  if (auto it = find_dest(d, &n); it != d.end()) {
    it->second = Dest{dtype, {&n}};
    if (*plan.s_dtype == dtype) d.erase(it);
  } else {
    d.emplace_back(&n, Dest{dtype, {&n}});
  }
}

// A Cast to a type that is not float (an index, a count, a flag) and a comparison quantise
// nothing: they read a tensor in the type the tensor is made in, where a conversion back to
// the old type would take again what the override gave (a float16 whole number held a step
// lower in int8, a mask sum of 1 and -10000 on one int8 code).
bool reads_as_made(const onnx::NodeProto& n) {
  static constexpr std::string_view kCompare[] = {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual"};
  if (std::find(std::begin(kCompare), std::end(kCompare), n.op_type()) != std::end(kCompare)) return true;
  const std::optional<DType> to = cast_target(n);
  return to && !is_float_dtype(*to);
}

// Node `n` produces output `t` (record `par`) in `dtype`.
void plan_output(IRGraph& ir, OrderedMap<std::string, Plan>& insert_cvts, const std::string& t, QuantRecord& par,
                 const std::string& dtype) {
  const std::string have = get_text(par, qkey::dtype, t);
  if (have == dtype) return;
  Plan& plan = plan_of(insert_cvts, t);
  plan.s_dtype = dtype;
  if (!plan.d_dtypes) plan.d_dtypes.emplace();
  DDtypes& d = *plan.d_dtypes;
  const auto consumer = [&](Consumer key) {
    if (auto it = find_dest(d, key); it != d.end()) {
      if (it->second.d_dtype == dtype) d.erase(it);
    } else {
      d.emplace_back(key, Dest{have, {key}});
    }
  };
  for (onnx::NodeProto* m : ir.next_nodes(t))
    if (find_dest(d, m) != d.end() || !reads_as_made(*m)) consumer(m);
  if (ir.is_graph_output(t)) consumer(nullptr);
}

// ---- checks of one override ---------------------------------------------------------------

constexpr std::array<std::string_view, 9> kTargetLimited = {"Conv", "ConvTranspose", "Gemm", "MatMul", "uxMatMul",
                                                            "LSTM", "uxLSTM",        "GRU",  "uxGRU"};

bool in_list(std::span<const std::string_view> ops, std::string_view op) {
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// A record with a range to quantise its tensor with.
bool has_range(const QuantRecord& par) {
  const Value* mn = find_key(par, qkey::min);
  return mn && !mn->is_none() && !(mn->is_list() && mn->as_list().empty());
}

// The node an entry for `k` governs once its producer `node` is known (see governed_node).
template <class Node>
Node* governed_by(auto& ir, const std::string& k, Node* node) {
  if (node->op_type() != kCast) return node;
  if (ir.qat || node->input_size() == 0 || !ir.is_graph_output(k)) return nullptr;
  const auto feeders = ir.pre_nodes(node->input(0));
  return feeders.empty() ? nullptr : feeders[0];
}

// The node an override governs, or nullptr when it is passed over.
onnx::NodeProto* override_node(IRGraph& ir, const std::string& k, std::vector<const onnx::NodeProto*>& processed,
                               bool repeat_tip) {
  const auto nodes = ir.pre_nodes(k);
  if (nodes.empty()) return nullptr;
  onnx::NodeProto* node = nodes[0];
  if (std::find(processed.begin(), processed.end(), node) != processed.end()) {
    if (repeat_tip) VEXALog::w(fmt::format("The node that pointed by '{}' is specaifed repeatedly!", k));
    return nullptr;
  }
  processed.push_back(node);
  return governed_by(ir, k, node);
}

// The system operator that names `tensor` as one of its internal tensors (a q_ attribute),
// where the graph holds no tensor of that name.
const onnx::NodeProto* internal_owner(const IRGraph& ir, const std::string& tensor) {
  if (ir.operands.contains(tensor)) return nullptr;
  for (const onnx::NodeProto& n : ir.node()) {
    if (!n.op_type().starts_with("ux")) continue;
    for (const onnx::AttributeProto& a : n.attribute())
      if (a.type() == onnx::AttributeProto::STRING && a.name().starts_with("q_") && a.s() == tensor) return &n;
  }
  return nullptr;
}

// Why a constant cannot be listed, and what can: an output of each node that reads it, whose
// data type its record takes (a weight, a bias, an initial state). `params`: the section of
// the tensors that can be listed, when the configuration has one.
std::string constant_reason(const IRGraph& ir, const std::string& k, const Value* params) {
  std::vector<std::string> readers, outputs;
  for (const onnx::NodeProto& n : ir.node())
    for (int i = 0; i < n.input_size(); ++i) {
      if (n.input(i) != k) continue;
      std::string role = fmt::format("input {}", i);
      const std::string_view op = n.op_type();
      const std::string formal(op.starts_with("ux") ? op.substr(2) : op);
      if (const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(formal, INT_MAX, "");
          schema && static_cast<size_t>(i) < schema->inputs().size())
        role = fmt::format("the {} (input {})", schema->inputs()[static_cast<size_t>(i)].GetName(), i);
      readers.push_back(fmt::format("{} of the {} '{}'", role, n.op_type(), n.name()));
      const auto out = std::find_if(n.output().begin(), n.output().end(), [&](const std::string& o) {
        return !o.empty() && (!params || !params->is_map() || params->as_map().contains(o));
      });
      if (out != n.output().end() && !listed(outputs, *out)) outputs.push_back(*out);
    }
  std::string why = fmt::format("'{}' is a constant of the model", k);
  if (readers.empty()) return why + ", which no node reads";
  why += fmt::format(", {}, and takes the data type of the node that reads it", fmt::join(readers, ", "));
  if (outputs.empty()) return why;
  if (outputs.size() == 1)
    return why +
           fmt::format(": list its output '{}' instead, which takes the node's constant inputs along", outputs.front());
  return why + fmt::format(": list the outputs '{}' of these nodes instead, which take their constant inputs along",
                           fmt::join(outputs, "', '"));
}

void plan_override(IRGraph& ir, QuantTab& quant_tab, OrderedMap<std::string, Plan>& insert_cvts, const Map& hybrid_cfg,
                   const std::string& k, const Value& dtype_value, std::vector<const onnx::NodeProto*>& processed,
                   const HybridCfgOptions& options) {
  const auto qp = hybrid_cfg.find("quantize_parameters");
  const bool qp_lacks = qp != hybrid_cfg.end() && qp->second.is_map() && !qp->second.as_map().contains(k);
  const std::string invalid = fmt::format("Invalid operands name '{}' in custom_quantize_layers!", k);
  if (listed(ir.inputs_with_const, k) && !ir.is_const(k))
    refuse(options, kLayers, k, "", invalid,
           fmt::format("'{}' is an input of the model, which keeps the data type it is fed in", k));
  if (listed(ir.inputs_with_const, k))
    refuse(options, kLayers, k, "", invalid, constant_reason(ir, k, qp != hybrid_cfg.end() ? &qp->second : nullptr));
  if (qp_lacks)
    refuse(options, kLayers, k, "", invalid,
           fmt::format("quantize_parameters holds no record of '{}' (it lists the tensors whose data type can change)",
                       k));
  const std::string dtype = dtype_value.is_text() ? dtype_value.as_text() : str(dtype_value);
  if (!dtype_value.is_text() || (dtype != "int8" && dtype != "int16" && dtype != "float16"))
    refuse(options, kLayers, k, "",
           fmt::format("'{}' not supported in custom_quantize_layers! The entry of '{}' takes int8, int16 or float16.",
                       dtype, k),
           fmt::format("it holds {}", shown(dtype_value)));
  if (const onnx::NodeProto* owner = internal_owner(ir, k))
    refuse(options, kLayers, k, "", invalid,
           fmt::format("'{}' is a tensor inside the {} '{}', which computes it in the data type of its inputs: list "
                       "its output{} instead ({}: {}), which takes its inputs and the tensors within along; the range "
                       "of '{}' can be edited under quantize_parameters",
                       k, owner->op_type(), owner->name(), owner->output_size() > 1 ? "s" : "",
                       owner->output_size() > 0 ? owner->output(0) : owner->name(), dtype, k));
  const bool integer_chip = !options.ignore_target && integer_layers_only(ir.npu_target);
  const auto refuse_float16 = [&](const onnx::NodeProto& by, std::string_view why) {
    refuse(options, kLayers, k, "",
           fmt::format("'{}: {}' not supported in custom_quantize_layers at {}, only support int8/int16!", k, dtype,
                       get_soc_from_npu_target_str(enum_text(ir.npu_target))),
           fmt::format("'{}' is made by the {} node '{}', {}", k, by.op_type(), by.name(), why));
  };
  // These chips run a layer in float16 only where their own islands put it: an entry takes
  // int8 or int16, also for a tensor an island holds in float16 already.
  if (integer_chip && !options.islands && dtype == "float16") {
    const auto producers = ir.pre_nodes(k);
    const auto rec = quant_tab.find(k);
    const bool made_float16 = rec != quant_tab.end() && text_is(rec->second, qkey::dtype, "float16");
    if (!producers.empty())
      refuse_float16(*producers.front(),
                     made_float16 ? "which the chip's own float16 island computes in float16 already, and these "
                                    "chips take no other float16 layer: leave it out, or list it as int16"
                                  : "and these chips compute every layer in integers: list it as int16");
  }
  onnx::NodeProto* node = override_node(ir, k, processed, options.repeat_tip);
  if (!node) return;
  if (integer_chip && in_list(kTargetLimited, node->op_type()) && dtype == "float16")
    refuse_float16(*node, "which computes in integers on this chip");
  if (options.refuse_float16_fills && dtype == "float16" && node->op_type() == "Mul")
    for (const std::string& inp : node->input()) {
      const std::optional<Array> c = ir.is_const(inp) ? ir.get_const(inp) : std::nullopt;
      if (!c || !is_float_dtype(c->dtype())) continue;
      for (double x : c->astype(DType::float64).to_vector<double>())
        if (std::isfinite(x) && x < -65504.0)
          refuse(options, kLayers, k, "",
                 fmt::format("'{}: float16' not supported in custom_quantize_layers for the {} '{}'!", k,
                             node->op_type(), node->name()),
                 fmt::format("its constant '{}' holds {}, below the lowest float16 (-65504), which float16 holds as "
                             "-inf, and -inf times 0 is NaN; hybrid_quantization_step1 at optimization_level=3 "
                             "corrects such a fill to -10000",
                             inp, float_repr(x)));
    }
  // A node that reads one tensor twice is planned for it twice, as the inputs come.
  const std::vector<std::string> inputs(node->input().begin(), node->input().end());
  for (const std::string& inp : inputs) {
    const auto rec = quant_tab.find(inp);
    if (rec == quant_tab.end()) continue;
    QuantRecord& par = rec->second;
    if (dtype != "float16" && !has_range(par))
      refuse(options, kLayers, k, "", fmt::format("'{}' not supported in custom_quantize_layers for '{}'!", dtype, k),
             fmt::format("the input '{}' of its node '{}' has no range to quantise it with", inp, node->name()));
    plan_input(ir, insert_cvts, *node, inp, par, dtype);
  }
  const std::vector<std::string> outputs(node->output().begin(), node->output().end());
  for (const std::string& t : outputs) {
    const auto rec = quant_tab.find(t);
    if (rec == quant_tab.end()) continue;
    plan_output(ir, insert_cvts, t, rec->second, dtype);
  }
}

// ---- insertion ----------------------------------------------------------------------------

// The record of `name`: kept when present, else a copy of the source's under the new name;
// then its dtype.
void settle_record(QuantTab& quant_tab, const std::string& source, const std::string& name, const std::string& dtype) {
  if (!quant_tab.contains(name)) {
    QuantRecord copy = quant_tab.at(source);
    set_text(copy, qkey::name, name);
    quant_tab.insert_or_assign(name, std::move(copy));
  }
  set_text(quant_tab.at(name), qkey::dtype, dtype);
}

// Inserts the conversions of tensor `k`; true when one was inserted.
bool insert_conversions(IRGraph& ir, QuantTab& quant_tab, const std::string& k, Plan& plan) {
  DDtypes& d = *plan.d_dtypes;
  const std::string& s_dtype = *plan.s_dtype;
  // Merge by destination dtype: the first key of each dtype takes every consumer of it.
  std::vector<std::pair<std::string, size_t>> dtype_map;
  for (size_t i = 0; i < d.size(); ++i) {
    auto rep =
        std::find_if(dtype_map.begin(), dtype_map.end(), [&](const auto& e) { return e.first == d[i].second.d_dtype; });
    if (rep == dtype_map.end()) {
      dtype_map.emplace_back(d[i].second.d_dtype, i);
      continue;
    }
    auto& into = d[rep->second].second.nods;
    into.insert(into.end(), d[i].second.nods.begin(), d[i].second.nods.end());
    d[i].second.nods.clear();
  }
  // The graph output is delivered through a conversion exactly when a consumer list holds
  // it: then its producer writes k + "__" + s_dtype and the conversion writes k.
  const bool to_output = std::any_of(d.begin(), d.end(), [](const auto& e) {
    return std::find(e.second.nods.begin(), e.second.nods.end(), nullptr) != e.second.nods.end();
  });
  std::string i_name = k;
  onnx::NodeProto* pre_nod = nullptr;
  if (to_output) {
    i_name = tensor_name_join(ir, k, fmt::format("__{}", s_dtype));
    const auto producers = ir.pre_nodes(k);
    if (producers.empty()) fail(logged, "The graph output '{}' has no producer to convert from!", k);
    pre_nod = producers[0];
    // Readers that no conversion serves need k as produced: they follow it to its new name.
    for (onnx::NodeProto* m : ir.next_nodes(k)) {
      const bool served = std::any_of(d.begin(), d.end(), [&](const auto& e) {
        return std::find(e.second.nods.begin(), e.second.nods.end(), m) != e.second.nods.end();
      });
      if (!served)
        for (int j = 0; j < m->input_size(); ++j)
          if (m->input(j) == k) ir.set_input(*m, j, i_name);
    }
    for (int j = 0; j < pre_nod->output_size(); ++j)
      if (pre_nod->output(j) == k) ir.set_output(*pre_nod, j, i_name);
  }

  bool inserted = false;
  for (auto& [key, dest] : d) {
    if (dest.nods.empty()) continue;
    const bool out_here = std::find(dest.nods.begin(), dest.nods.end(), nullptr) != dest.nods.end();
    std::string o_name = out_here ? k : k + fmt::format("__{}", dest.d_dtype);
    std::string cvt_name = k + fmt::format("__cvt_{}_{}", s_dtype, dest.d_dtype);
    int rep_cvt = 0;
    const auto bump = [&] {
      const std::string suffix = fmt::format("_{}", ++rep_cvt);
      cvt_name += suffix;
      o_name += suffix;
    };
    for (const onnx::NodeProto& n : ir.node())
      if (n.op_type() == kCast && n.name() == cvt_name && n.output_size() > 0 && n.output(0) == o_name) bump();
    // Nor does it write a tensor of the model's.
    while (!out_here && tensor_name_taken(ir, o_name)) bump();
    const onnx::NodeProto cvt = dtype_cast_node(i_name, o_name, cvt_name, s_dtype, dest.d_dtype);
    settle_record(quant_tab, k, i_name, s_dtype);
    settle_record(quant_tab, k, o_name, dest.d_dtype);
    int64_t at = -1;
    if (out_here) {
      at = ir.index(*pre_nod) + 1;
    } else {
      for (onnx::NodeProto* m : dest.nods) {
        for (int j = 0; j < m->input_size(); ++j)
          if (m->input(j) == k) ir.set_input(*m, j, o_name);
        const int64_t pos = ir.index(*m);
        if (pos >= 0 && (at < 0 || pos < at)) at = pos;
      }
      if (at < 0) fail(logged, "No reader of '{}' is in the node list to place '{}' before!", k, cvt_name);
    }
    ir.insert_node(at, cvt);
    inserted = true;
  }
  return inserted;
}

void realign_custom_ops(const IRGraph& ir, QuantTab& quant_tab) {
  for (const onnx::NodeProto& n : ir.node()) {
    if (!n.op_type().starts_with("ux")) continue;
    std::string in_dtype;
    for (const std::string& in : n.input())
      if (auto it = quant_tab.find(in); it != quant_tab.end()) {
        in_dtype = find_text(it->second, qkey::dtype, in).value_or("");
        break;
      }
    for (const onnx::AttributeProto& a : n.attribute()) {
      if (a.type() != onnx::AttributeProto::STRING || !a.name().starts_with("q_")) continue;
      if (auto it = quant_tab.find(a.s()); !in_dtype.empty() && it != quant_tab.end())
        set_text(it->second, qkey::dtype, in_dtype);
    }
  }
}

}  // namespace

onnx::NodeProto dtype_cast_node(const std::string& in, const std::string& out, const std::string& name,
                                const std::string& i_dtype, const std::string& o_dtype) {
  onnx::NodeProto n;
  n.set_op_type(std::string(kCast));
  n.add_input(in);
  n.add_output(out);
  n.set_name(name);
  for (const auto& [key, val] : {std::pair{"i_dtype", &i_dtype}, std::pair{"o_dtype", &o_dtype}}) {
    onnx::AttributeProto* a = n.add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(*val);
  }
  return n;
}

const onnx::NodeProto* governed_node(const IRGraph& ir, const std::string& tensor) {
  const auto nodes = ir.pre_nodes(tensor);
  return nodes.empty() ? nullptr : governed_by(ir, tensor, nodes[0]);
}

std::optional<std::string> unranged_input(const onnx::NodeProto& node, const QuantTab& quant_tab) {
  for (const std::string& inp : node.input())
    if (const auto rec = quant_tab.find(inp); rec != quant_tab.end() && !has_range(rec->second)) return inp;
  return std::nullopt;
}

QuantTab& apply_hybrid_cfg(IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg, const HybridCfgOptions& options) {
  if (options.update_range)
    take_float_edits(ir, quant_tab, hybrid_cfg, apply_range_edits(quant_tab, hybrid_cfg, options), options);
  OrderedMap<std::string, Plan> insert_cvts;
  const auto section = hybrid_cfg.find("custom_quantize_layers");
  if (section == hybrid_cfg.end()) fail(logged, "The hybrid config has no 'custom_quantize_layers'!");
  const Value& layers = section->second;
  if (layers.is_none() || (layers.is_map() && layers.as_map().empty())) return quant_tab;
  if (!layers.is_map())
    fail(logged, "The hybrid config's 'custom_quantize_layers' must be a dict, not {}!", repr(layers));

  std::vector<const onnx::NodeProto*> nodes_processed;
  for (const auto& [k, dtype] : layers.as_map())
    plan_override(ir, quant_tab, insert_cvts, hybrid_cfg, k, dtype, nodes_processed, options);

  bool inserted = false;
  for (auto& [k, plan] : insert_cvts) {
    if (!plan.s_dtype || !plan.d_dtypes) continue;
    if (plan.d_dtypes->empty()) {
      set_text(quant_tab.at(k), qkey::dtype, *plan.s_dtype);
      continue;
    }
    inserted = insert_conversions(ir, quant_tab, k, plan) || inserted;
  }
  if (!inserted) return quant_tab;

  // fuse_ops rebuilds the graph's tables before its walks.
  GraphOptimizer graph_opt(ir, nullptr, nullptr, nullptr);
  // The conversions merged here stand at the graph's inputs and outputs on purpose: the
  // interface is this step's to change.
  graph_opt.fuse_ops(quant_tab, {.passes = std::vector<std::string>{"fuse_two_dtypecast", "remove_parallel_uxdtypecast",
                                                                    "remove_invalid_dtypecast"},
                                 .check_disable = true,
                                 .sort_nodes = false,
                                 .keep_interface = false});
  realign_custom_ops(ir, quant_tab);
  return quant_tab;
}

}  // namespace vexa

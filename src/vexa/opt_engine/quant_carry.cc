// Quantisation records across rewrites: the quantised-match test, records carried to the
// tensors of a rewritten region, float16 islands around tensors left without one, missing
// weight ranges and the table clean-up.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/quant_queries/const_range.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/quant_queries/node_attrs.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// The rule whose firing never warns about a float16 island.
constexpr std::string_view kNeedHybridRulers[] = {"convert_global_avgpool_to_conv"};

// An absent key and a value that is not text both read as the empty string, so callers compare the
// result without testing for the key first.
std::string text_of(const QuantRecord& par, std::string_view key) {
  const Value* v = find_key(par, key);
  return v && v->is_text() ? v->as_text() : std::string();
}

// A float16 record gives false, as does one without a dtype, so tensors of a float16 island do not
// count as quantised.
bool is_int8_or_int16(const QuantRecord& par) {
  const std::string dtype = text_of(par, qkey::dtype);
  return dtype == "int8" || dtype == "int16";
}

// An absent key, a none value and an empty list all mean "not set yet"; any other value counts as
// set and is not filled in again.
bool empty_list(const QuantRecord& par, std::string_view key) {
  const Value* v = find_key(par, key);
  return !v || v->is_none() || (v->is_list() && v->as_list().empty());
}

// Sets min, max and qmethod of `par` to the constant's range, and ori_min / ori_max to copies.
void set_range(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name, std::string_view qmethod,
               QuantRecord& par) {
  const ConstRange r = get_const_min_max(ir, node, name, qmethod);
  set_reals(par, qkey::min, r.min);
  set_reals(par, qkey::max, r.max);
  // The method stored is the one returned with the range, not the argument, so that the two agree
  // within the record.
  set_text(par, qkey::qmethod, r.qmethod);
  set_reals(par, qkey::ori_min, r.min);
  set_reals(par, qkey::ori_max, r.max);
}

// The record of T derived from its neighbour's record S across a pass-through node.
QuantRecord derived_record(const QuantRecord& s, const std::string& t) {
  // Type, method and range stay those of `s`; only the name changes, and scale and zero point are
  // emptied.
  QuantRecord r = s;
  set_text(r, qkey::name, t);
  set_value(r, qkey::scale, List{});
  set_value(r, qkey::zero_point, List{});
  return r;
}

// The record holds no name and no range: empty_list reports its min as unset.
QuantRecord float16_record() {
  QuantRecord r;
  set_text(r, qkey::dtype, "float16");
  set_text(r, qkey::qtype, "");
  set_text(r, qkey::qmethod, qval::layer);
  for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point}) set_value(r, key, List{});
  return r;
}

// Builds the node without placing it in a graph. An int8 tensor entering an island gets i_dtype
// "int8" and o_dtype "float16"; one leaving it gets the reverse.
onnx::NodeProto dtype_cast(const std::string& in, const std::string& out, const std::string& name,
                           const std::string& i_dtype, const std::string& o_dtype) {
  onnx::NodeProto n;
  n.set_op_type("uxDtypeCast");
  n.set_name(name);
  n.add_input(in);
  n.add_output(out);
  for (const auto& [key, val] : {std::pair{"i_dtype", i_dtype}, std::pair{"o_dtype", o_dtype}}) {
    onnx::AttributeProto* a = n.add_attribute();
    a->set_name(key);
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(val);
  }
  return n;
}

bool in_no_change_node(std::string_view op) { return in_ops(NO_CHANGE_NODE, op); }

std::vector<std::string> keys_of(const OrderedMap<std::string, onnx::NodeProto>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

// One int8 or int16 tensor at any input or output of any matched node is enough. Names without a
// record are passed over.
bool _matched_is_quant(const QuantTab& quant_tab, const MatchedNodes& matched_nodes) {
  if (quant_tab.empty()) return false;
  const auto quantised = [&](const std::string& name) {
    auto it = quant_tab.find(name);
    return it != quant_tab.end() && is_int8_or_int16(it->second);
  };
  for (const onnx::NodeProto* n : matched_nodes) {
    if (std::any_of(n->input().begin(), n->input().end(), quantised)) return true;
    if (std::any_of(n->output().begin(), n->output().end(), quantised)) return true;
  }
  return false;
}

// For each weighted node, first creates the records its constants lack, then fills the range of
// any whose min is unset. Records that already hold a min are left alone. With Conv(x, W, B) and
// only x recorded as int8, W becomes int8, asymmetric and per channel, with its range read from
// the constant; B then takes W's type and method.
void _fill_missing_weight_q_par(const IRGraph& ir, const std::vector<onnx::NodeProto>& nodes, QuantTab& quant_tab) {
  QuantRecord tpl;
  set_text(tpl, qkey::name, "");
  set_text(tpl, qkey::dtype, "int8");
  set_text(tpl, qkey::qtype, qval::asym);
  set_text(tpl, qkey::qmethod, qval::channel);
  for (std::string_view key : {qkey::scale, qkey::zero_point, qkey::min, qkey::max, qkey::ori_min, qkey::ori_max})
    set_value(tpl, key, List{});
  static constexpr std::string_view kWeighted[] = {"Conv",     "ConvTranspose", "Gemm", "MatMul",
                                                   "uxMatMul", "PRelu",         "Add",  "Mul"};
  for (const onnx::NodeProto& node : nodes) {
    // A recurrent node weighs its data input by W and R (inputs 1 and 2) and adds B (input 3).
    const bool recurrent = qmath_detail::is_recurrent_op(node.op_type());
    if (!recurrent && std::find(std::begin(kWeighted), std::end(kWeighted), node.op_type()) == std::end(kWeighted))
      continue;
    if (node.input_size() < 2) continue;
    std::vector<std::pair<std::string, int64_t>> weights;
    std::string b_name, input_name;
    int64_t b_idx = 0;
    // The bounds test lets optional trailing inputs be asked for directly.
    const auto is_const_input = [&](int i) { return i < node.input_size() && ir.is_const(node.input(i)); };
    if (recurrent) {
      input_name = node.input(0);
      for (int i : {1, 2})
        if (is_const_input(i)) weights.emplace_back(node.input(i), i);
      if (is_const_input(3)) {
        b_name = node.input(3);
        b_idx = 3;
      }
    } else {
      if (is_const_input(0)) {
        weights = {{node.input(0), 0}};
        input_name = node.input(1);
      }
      // Tested second on purpose of order: when both inputs are constant, input 1 replaces input 0
      // as the weight. In Add(c, x) with only c constant, c is the weight and x the data input.
      if (is_const_input(1)) {
        weights = {{node.input(1), 1}};
        input_name = node.input(0);
      }
      if (node.input_size() >= 3 && is_const_input(2)) {
        b_name = node.input(2);
        b_idx = 2;
      }
    }
    const QuantRecord* i_par = nullptr;
    // With no data input found, or none recorded, i_par stays null: no record is created below,
    // though existing ones may still get a range.
    if (auto it = quant_tab.find(input_name); !input_name.empty() && it != quant_tab.end()) i_par = &it->second;
    QuantRecord* w_par = nullptr;  // the first weight's: the bias takes its method and type
    for (const auto& [w_name, w_idx] : weights) {
      if (!quant_tab.contains(w_name) && i_par && !i_par->empty() && !skip_no_quant(ir, node, w_idx)) {
        QuantRecord r = tpl;
        set_text(r, qkey::name, w_name);
        // The weight follows its data input: an int16 input gives an int16 weight, a float16 one a
        // float16 weight.
        set_text(r, qkey::dtype, text_of(*i_par, qkey::dtype));
        quant_tab.insert_or_assign(w_name, std::move(r));
      }
      if (auto it = quant_tab.find(w_name); it != quant_tab.end()) {
        // Serves records that were there before without a range as well as the one just created.
        if (empty_list(it->second, qkey::min))
          set_range(ir, node, w_name, text_of(it->second, qkey::qmethod), it->second);
        if (!w_par) w_par = &it->second;
      }
    }
    if (b_name.empty()) continue;
    // A bias is handled only beside a weight that has a record, since its type and method come
    // from there.
    const bool w_usable = w_par && !w_par->empty();
    if (!quant_tab.contains(b_name) && i_par && !i_par->empty() && w_usable && !skip_no_quant(ir, node, b_idx)) {
      QuantRecord r = tpl;
      set_text(r, qkey::name, b_name);
      set_text(r, qkey::dtype, text_of(*i_par, qkey::dtype));
      set_text(r, qkey::qtype, text_of(*w_par, qkey::qtype));
      quant_tab.insert_or_assign(b_name, std::move(r));
    }
    if (auto it = quant_tab.find(b_name); it != quant_tab.end() && empty_list(it->second, qkey::min) && w_usable)
      set_range(ir, node, b_name, text_of(*w_par, qkey::qmethod), it->second);
  }
}

// Works in a fixed order: build the region, spread records and dtypes across pass-through nodes
// backwards then forwards, list the float32 inputs still without a record, enclose those in
// float16 where they touch quantised tensors, then complete the weights and add the converters.
// Each step relies on the records left by the one before. New nodes are edited in place, so the
// caller must insert them into the graph after this call.
void _broadcast_quant_tab(const IRGraph& ir, QuantTab& quant_tab, const MatchedNodes& matched_nodes,
                          const std::vector<const onnx::NodeProto*>& nodes_rm, std::vector<onnx::NodeProto>& nodes_add,
                          std::string_view ruler_name) {
  if (quant_tab.empty()) return;

  // The region: copies of the matched nodes the rule keeps, then the new nodes themselves.
  std::vector<onnx::NodeProto> kept;
  {
    std::vector<onnx::NodeProto> copies;
    for (const onnx::NodeProto* n : matched_nodes) copies.push_back(*n);
    // Marks pair each removed node with one copy, as nodes are compared by content: two equal
    // copies and one removal leave one kept.
    std::vector<bool> gone(copies.size(), false);
    for (const onnx::NodeProto* rm : nodes_rm)
      for (size_t i = 0; i < copies.size(); ++i)
        if (!gone[i] && google::protobuf::util::MessageDifferencer::Equals(copies[i], *rm)) {
          gone[i] = true;
          break;
        }
    for (size_t i = 0; i < copies.size(); ++i)
      if (!gone[i]) kept.push_back(std::move(copies[i]));
  }
  std::vector<onnx::NodeProto*> region;
  for (auto& n : kept) region.push_back(&n);
  // These point into the caller's vector, so nothing may be added to nodes_add while the region is
  // in use; the converters wait until the end for that reason.
  for (auto& n : nodes_add) region.push_back(&n);

  OrderedMap<std::string, std::optional<DType>> dtype_new;
  // Two levels of absence: the outer one means the graph has no such operand, the inner one that
  // the operand has no dtype.
  const auto operand_dtype = [&](const std::string& name) -> std::optional<std::optional<DType>> {
    auto it = ir.operands.find(name);
    if (it == ir.operands.end()) return std::nullopt;
    return it->second.dtype;
  };
  const auto first_io = [](const onnx::NodeProto& n) { return n.input_size() > 0 && n.output_size() > 0; };

  // Backwards, so a chain listed in data-flow order is covered in one pass: for a -> Reshape -> b
  // -> Transpose -> c with a record on c alone, b gets its record first and then a.
  for (auto it = region.rbegin(); it != region.rend(); ++it) {
    const onnx::NodeProto& n = **it;
    if (!in_no_change_node(n.op_type()) || !first_io(n)) continue;
    const std::string& inp = n.input(0);
    const std::string& out = n.output(0);
    if (auto o = quant_tab.find(out); o != quant_tab.end()) {
      const QuantRecord& o_par = o->second;
      auto i = quant_tab.find(inp);
      if (i == quant_tab.end()) i = quant_tab.insert_or_assign(inp, derived_record(o_par, inp)).first;
      // An input that already had a record also takes the output's range here; its other fields
      // stay.
      if (!empty_list(o_par, qkey::min)) {
        set_value(i->second, qkey::min, get_value(o_par, qkey::min));
        set_value(i->second, qkey::max, get_value(o_par, qkey::max));
      }
    }
    if (!dtype_new.contains(inp))
      if (auto d = operand_dtype(out)) dtype_new.insert_or_assign(inp, *d);
  }
  // Forwards and second, so records just found spread to sibling branches: if a feeds both b and c
  // and only c had one, a got it above and b gets it here. Existing output records are not
  // overwritten.
  for (onnx::NodeProto* np : region) {
    const onnx::NodeProto& n = *np;
    if (!in_no_change_node(n.op_type()) || !first_io(n)) continue;
    const std::string& inp = n.input(0);
    const std::string& out = n.output(0);
    if (auto i = quant_tab.find(inp); i != quant_tab.end() && !quant_tab.contains(out))
      quant_tab.insert_or_assign(out, derived_record(i->second, out));
    if (!dtype_new.contains(out))
      if (auto d = operand_dtype(inp)) dtype_new.insert_or_assign(out, *d);
  }

  std::vector<std::string> qtab_missing;
  for (const onnx::NodeProto* n : region) {
    const std::optional<NoQuantRow> row = input_no_quant(n->op_type());
    for (int i = 0; i < n->input_size(); ++i) {
      const std::string& inp = n->input(i);
      // An omitted optional input is no tensor.
      if (inp.empty() || ir.is_const(inp) || quant_tab.contains(inp)) continue;
      // Only float32 tensors can be missing a record. An int64 shape input is passed over, and so
      // is an operand whose dtype is unset.
      if (auto d = operand_dtype(inp); d && *d != DType::float32) continue;
      if (auto d = dtype_new.find(inp); d != dtype_new.end() && d->second != DType::float32) continue;
      // A row without positions covers every input of the op type; otherwise only the listed
      // positions go without a record.
      if (row && (row->positions.empty() ||
                  std::find(row->positions.begin(), row->positions.end(), i) != row->positions.end()))
        continue;
      if (std::find(qtab_missing.begin(), qtab_missing.end(), inp) == qtab_missing.end()) qtab_missing.push_back(inp);
    }
  }

  // Keyed by the quantised tensor at the island's edge, so each such tensor gets one converter per
  // direction.
  OrderedMap<std::string, onnx::NodeProto> input_cvts, output_cvts;
  if (!qtab_missing.empty()) {
    std::vector<std::string> qtab_new;
    const auto add_new = [&](const std::string& name) {
      if (std::find(qtab_new.begin(), qtab_new.end(), name) == qtab_new.end()) qtab_new.push_back(name);
    };
    // A name that no tensor, node or record of the graph, no tensor of the region and no name made here bears.
    std::unordered_set<std::string> region_names(qtab_missing.begin(), qtab_missing.end());
    for (const onnx::NodeProto* n : region) {
      region_names.insert(n->input().begin(), n->input().end());
      region_names.insert(n->output().begin(), n->output().end());
    }
    const auto free_name = [&](const std::string& base, const std::string& post) {
      const auto made = [&](const std::string& n) {
        return region_names.contains(n) || std::find(qtab_new.begin(), qtab_new.end(), n) != qtab_new.end();
      };
      // The new nodes are not in the graph yet, so their names are tested separately. A clash on
      // "__float" tries "__float_1", then "__float_2".
      std::string name = tensor_name_join(ir, base, post, &quant_tab);
      for (int64_t k = 1; made(name); ++k) name = tensor_name_join(ir, base, fmt::format("{}_{}", post, k), &quant_tab);
      return name;
    };
    // The table is not changed until the loops below are done, so the pointer stays valid while it
    // is used.
    const auto quantised_record = [&](const std::string& name) -> const QuantRecord* {
      auto it = quant_tab.find(name);
      return it != quant_tab.end() && is_int8_or_int16(it->second) ? &it->second : nullptr;
    };
    // Each missing tensor pulls its writers and readers into float16. For x -> A -> m -> B -> y
    // with x and y int8 and m missing, A reads a float16 copy of x, B writes a float16 tensor, and
    // a converter turns that into y.
    for (const std::string& m : qtab_missing) {
      for (onnx::NodeProto* n : region) {
        for (int o = 0; o < n->output_size(); ++o) {
          if (n->output(o) != m) continue;
          for (int i = 0; i < n->input_size(); ++i) {
            const std::string x = n->input(i);
            // Constants get no converter; weight records are completed further down.
            if (ir.is_const(x)) continue;
            const QuantRecord* par = quantised_record(x);
            // An input already switched to its float16 name has no quantised record, so a later
            // missing tensor does not convert it twice.
            if (!par) continue;
            if (!input_cvts.contains(x)) {
              const std::string f16 = free_name(x, fmt::format("__float_{}", n->name()));
              input_cvts.insert_or_assign(x, dtype_cast(x, f16, f16, text_of(*par, qkey::dtype), "float16"));
              add_new(f16);
            }
            n->set_input(i, input_cvts.at(x).output(0));  // every reader of x takes the one conversion
          }
        }
        for (int k = 0; k < n->input_size(); ++k) {
          if (n->input(k) != m) continue;
          for (int i = 0; i < n->output_size(); ++i) {
            const std::string y = n->output(i);
            const QuantRecord* par = quantised_record(y);
            if (!par) continue;
            if (!output_cvts.contains(y)) {
              const std::string f16 = free_name(y, "__float");
              output_cvts.insert_or_assign(y, dtype_cast(f16, y, f16, "float16", text_of(*par, qkey::dtype)));
              add_new(f16);
            }
            // The converter now writes y itself, so readers of y outside the region keep its name
            // and its quantised record.
            n->set_output(i, output_cvts.at(y).input(0));
          }
        }
      }
    }
    // Without a converter there is no quantised edge, and the missing tensors stay without a
    // record.
    if (!qtab_new.empty()) {
      const bool quiet = std::find(std::begin(kNeedHybridRulers), std::end(kNeedHybridRulers), ruler_name) !=
                         std::end(kNeedHybridRulers);
      if (!VEXALog::release() && !quiet) {
        VEXALog::w(fmt::format("Missing {} quant params in '{}'! Try hybrid for QAT equal!", qtab_missing, ruler_name));
        VEXALog::w(fmt::format("  input_cvts = {}", keys_of(input_cvts)));
        VEXALog::w(fmt::format("  output_cvts = {}", keys_of(output_cvts)));
      }
      // The missing tensors and the converters' float16 ends are recorded alike, so the whole
      // island reads as float16.
      for (const auto* list : {&qtab_missing, &qtab_new})
        for (const std::string& name : *list) quant_tab.insert_or_assign(name, float16_record());
    }
  }
  // The weights' records come from the region as it now reads (float16 names included);
  // the converters, which are no part of it, join the new nodes afterwards.
  std::vector<onnx::NodeProto> values;
  for (const onnx::NodeProto* n : region) values.push_back(*n);
  // Must follow the float16 records: a weight whose data input was switched then takes float16
  // instead of int8.
  _fill_missing_weight_q_par(ir, values, quant_tab);
  // Input converters go in front because the region reads their outputs, output converters at the
  // back because they read what it writes.
  for (auto& [name, cvt] : input_cvts) nodes_add.insert(nodes_add.begin(), cvt);
  for (auto& [name, cvt] : output_cvts) nodes_add.push_back(cvt);
}

// Keeps the records of operands, of constants and of names flagged is_inter, which may be absent
// from the graph.
void _clean_quant_tab(const IRGraph& ir, QuantTab& quant_tab) {
  std::vector<std::string> drop;
  for (const auto& [name, par] : quant_tab) {
    if (ir.operands.contains(name) || ir.is_const(name)) continue;
    if (get_flag(par, qkey::is_inter)) continue;
    drop.push_back(name);
  }
  // Erased only after the walk, so the table is not changed while it is being iterated.
  for (const std::string& name : drop) quant_tab.erase(name);
}

}  // namespace vexa

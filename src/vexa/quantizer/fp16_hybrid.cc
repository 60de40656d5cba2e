// The float16 steps of every quantised build: conversions at the float32 model inputs and
// outputs, float16 islands around the operators that want or need float16, and the
// entropy-based float16 proposal.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/qmath/hybrid_cfg.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

constexpr std::string_view kCast = "uxDtypeCast";
// The largest finite float16 value. in_fp16_range counts the limit itself as inside: 65504 passes,
// 65505 does not.
constexpr double kFp16Max = 65504.0;

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Every matching input is renamed, not just the first, because a node may read one tensor twice,
// as a Mul that squares its input does.
void rename_reads(IRGraph& ir, onnx::NodeProto& node, const std::string& from, const std::string& to) {
  for (int j = 0; j < node.input_size(); ++j)
    if (node.input(j) == from) ir.set_input(node, j, to);
}

// The inner tensor takes the border tensor's record; the border tensor becomes float16.
void move_border_record(QuantTab& tab, const std::string& io_name, const std::string& inner) {
  // A copy, since both records stay in the table: the inner one keeps the quantised dtype and
  // range, and the border one differs from it in name and dtype. The border record is looked up
  // again after the insertion, so no reference is held across it.
  QuantRecord copy = tab.at(io_name);
  set_text(copy, qkey::name, inner);
  tab.insert_or_assign(inner, std::move(copy));
  set_text(tab.at(io_name), qkey::dtype, "float16");
}

// Conversions between every float32 model input / output and the quantised inside.
void insert_border_casts(IRGraph& ir, QuantTab& tab, const Map& input_meta) {
  if (ir.qat) return;
  const auto attrs_it = input_meta.find("attrs");
  if (attrs_it == input_meta.end() || !attrs_it->second.is_map()) return;
  bool inserted = false;
  // For an input 'x' recorded as int8, a float16-to-int8 cast is put between 'x' and a new int8
  // tensor, the readers of 'x' move to the new tensor, and the record of 'x' turns float16. An
  // output gets the mirror image: its producer writes the new tensor and the cast makes the
  // output.
  for (const auto& [io_name, attr_value] : attrs_it->second.as_map()) {
    if (!attr_value.is_map()) continue;
    const Map& attr = attr_value.as_map();
    const auto dt = attr.find("dtype");
    if (dt == attr.end() || !dt->second.is_text() || dt->second.as_text() != "float32") continue;
    const bool is_output = attr.contains("is_output") && attr.at("is_output").truthy();
    const auto rec = tab.find(io_name);
    const auto oper = ir.operands.find(io_name);
    if (rec == tab.end() || oper == ir.operands.end()) {
      VEXALog::d(fmt::format("float16 border: '{}' has no record or is no tensor, left as it is.", io_name));
      continue;
    }
    // Read before move_border_record sets the border record to float16; afterwards the quantised
    // dtype would be found only under the inner name.
    const std::string dtype = get_text(rec->second, qkey::dtype, io_name);
    // A list of its own, because the loops below rename the inputs of these same nodes while they
    // go through it.
    const std::vector<onnx::NodeProto*> readers(oper->second.outputs.begin(), oper->second.outputs.end());
    if (is_output) {
      onnx::NodeProto* pre_node = oper->second.input;
      if (!pre_node) {
        VEXALog::d(fmt::format("float16 border: the output '{}' has no producer, left as it is.", io_name));
        continue;
      }
      const std::string inner = tensor_name_join(ir, io_name, "_" + dtype, &tab);
      const std::string name = tensor_name_join(ir, io_name, fmt::format("__cvt_{}_to_float16", dtype), &tab);
      for (int j = 0; j < pre_node->output_size(); ++j)
        if (pre_node->output(j) == io_name) {
          // The producer gives up the border name so that the cast can make it: the model output
          // keeps its name and has a single producer.
          ir.set_output(*pre_node, j, inner);
          break;
        }
      // Directly behind the producer, the cast comes after its input is made and before any later
      // node.
      ir.insert_node(ir.index(*pre_node) + 1, dtype_cast_node(inner, io_name, name, dtype, "float16"));
      move_border_record(tab, io_name, inner);
      // Nodes inside the model that also read this output go on with the quantised tensor, not the
      // converted one.
      for (onnx::NodeProto* nod : readers) rename_reads(ir, *nod, io_name, inner);
    } else {
      if (readers.empty()) {
        VEXALog::d(fmt::format("float16 border: nothing reads the input '{}', left as it is.", io_name));
        continue;
      }
      const std::string inner = tensor_name_join(ir, io_name, "_" + dtype, &tab);
      const std::string name = tensor_name_join(ir, io_name, fmt::format("__cvt_float32_to_{}", dtype), &tab);
      // The cast must precede its earliest reader, whichever order the readers are listed in: with
      // readers at 7, 4 and 9 it goes in at 4.
      int64_t nod_idx = ir.index(*readers.front());
      for (onnx::NodeProto* nod : readers) {
        rename_reads(ir, *nod, io_name, inner);
        nod_idx = std::min(nod_idx, ir.index(*nod));
      }
      ir.insert_node(nod_idx, dtype_cast_node(io_name, inner, name, "float16", dtype));
      move_border_record(tab, io_name, inner);
    }
    inserted = true;
  }
  if (inserted) ir.rebuild();
}

// The first channel of the record's min and max inside the float16 limits (a record
// without a range is not tested).
bool in_fp16_range(const QuantRecord& par, const std::string& name) {
  for (std::string_view key : {qkey::min, qkey::max}) {
    const std::vector<double> v = get_reals(par, key, name);
    if (!v.empty() && (v[0] < -kFp16Max || v[0] > kFp16Max)) return false;
  }
  return true;
}

// The tensors of the float16 islands: tensor name -> "float16".
Map select_islands(const IRGraph& ir, const QuantTab& tab) {
  Map layers;
  static const std::vector<std::string_view> kThroughCast = {kCast};
  for (const onnx::NodeProto& n : ir.node()) {
    const auto [want_fp16, need_fp16] = get_want_need_fp16(ir);
    const bool want = has(want_fp16, n.op_type()), need = has(need_fp16, n.op_type());
    if ((!want && !need) || n.input_size() == 0 || n.output_size() == 0) continue;
    // The walk is told to pass through uxDtypeCast, so a node that reaches a model output by way
    // of a border cast still counts as connected to it.
    ConnectedOperands opers = get_connected_operands(ir, n, kThroughCast, WalkDir::down);
    const auto in_rec = tab.find(n.input(0));
    if (in_rec == tab.end() || get_reals(in_rec->second, qkey::min, n.input(0)).empty()) {
      VEXALog::d(fmt::format("float16 islands: the input of '{}' has no record or range, skipped.", n.name()));
      continue;
    }
    const std::string dtype = get_text(in_rec->second, qkey::dtype, n.input(0));
    // An int16 input is enough for an operator that merely wants float16, but not for one that
    // needs it. Inputs already in float are left alone in both cases.
    if (want && dtype == "int16") continue;
    if (dtype == "float16" || dtype == "float32") continue;
    const bool connected_to_output =
        std::any_of(opers.begin(), opers.end(), [&](const auto& e) { return ir.is_graph_output(e.first); });
    // Away from the model outputs, a wanting operator is dropped, even if it is also in the
    // needing list. One that only needs float16 stays, but a wider group of connected tensors
    // shrinks to its own first output.
    if (!connected_to_output) {
      if (want) continue;
      if (opers.size() > 1) {
        opers = ConnectedOperands();
        opers.insert_or_assign(n.output(0), WalkSide::bottom);
      }
    }
    // Only the first input and first output are tested, and a tensor without a record does not
    // count against the node. One misfit rejects the whole group, with a warning for each tensor
    // skipped.
    bool fits = true;
    for (const std::string& oper : {n.input(0), n.output(0)})
      if (auto it = tab.find(oper); it != tab.end() && !in_fp16_range(it->second, oper)) fits = false;
    bool nod_output_added = false;
    for (const auto& [k, side] : opers) {
      // Of the node's own outputs, only the first one met is taken; the other connected tensors
      // are all considered.
      if (std::find(n.output().begin(), n.output().end(), k) != n.output().end()) {
        if (nod_output_added) continue;
        nod_output_added = true;
      }
      if (fits)
        layers.insert_or_assign(k, "float16");
      else
        VEXALog::w(fmt::format("Node '{}' is out of range of float16! skip hybrid '{}'!", n.name(), k));
    }
  }
  return layers;
}

// Every float16 side of a uxDtypeCast at a model input or output becomes float32.
void fix_border(IRGraph& ir, QuantTab& tab) {
  // The cast's attribute and the border tensor's record change together, so that node and table
  // name the same dtype.
  const auto to_float32 = [&](onnx::NodeProto& node, std::string_view key, const std::string& border) {
    if (node.op_type() != kCast || ir.get_attr_str(node, key) != "float16") return;
    ir.set_attr(node, key, AttrValue(std::string("float32")));
    if (auto it = tab.find(border); it != tab.end()) set_text(it->second, qkey::dtype, "float32");
  };
  for (const std::string& inp : ir.inputs)
    for (onnx::NodeProto* node : ir.next_nodes(inp)) to_float32(*node, "i_dtype", inp);
  for (const std::string& out : ir.outputs) {
    const auto pre = ir.pre_nodes(out);
    if (!pre.empty()) to_float32(*pre.front(), "o_dtype", out);
  }
}

}  // namespace

// The order matters: the islands are chosen on the graph with its border casts in place, and the
// border turns float32 last, once the casts and the hybrid configuration have been applied.
int Quantizer::_set_fp16_hybrid(const Map& input_meta) {
  IRGraph& ir = graph();
  insert_border_casts(ir, quant_tab_, input_meta);
  Map hybrid_cfg;
  hybrid_cfg.insert_or_assign("custom_quantize_layers", select_islands(ir, quant_tab_));
  apply_hybrid_cfg(ir, quant_tab_, hybrid_cfg, {.islands = true});
  fix_border(ir, quant_tab_);
  return 0;
}

// Proposes nothing unless entropy_ is set, even when entropy_w_ holds scores. A tensor scoring
// 0.51 or more is listed with the recorded first outputs of its readers; 0.50 is passed over.
Map Quantizer::_hybrid_default() const {
  Map out;
  if (!entropy_) return out;
  const IRGraph& ir = graph();
  std::vector<std::string> selected;
  // Keeps the order of first selection and drops repeats, as a tensor can be reached by its own
  // score, as a reader's output and by a weight score.
  const auto add = [&](const std::string& name) {
    if (!has(selected, name)) selected.push_back(name);
  };
  for (const auto& [name, score] : *entropy_) {
    if (score < 0.51) continue;
    // A tensor that no node makes, such as a model input, is not proposed, and neither are its
    // readers on its account.
    if (ir.pre_nodes(name).empty()) continue;
    add(name);
    for (const onnx::NodeProto* m : ir.next_nodes(name))
      if (m->output_size() > 0 && quant_tab_.contains(m->output(0))) add(m->output(0));
  }
  // These scores are stored under the Conv's first output, not the weight's name, so the names
  // added here are layer outputs too.
  if (entropy_w_)
    for (const auto& [name, score] : *entropy_w_)
      if (score >= 0.6) add(name);
  for (const std::string& name : selected) out.insert_or_assign(name, "float16");
  return out;
}

}  // namespace vexa

// The import of fake-quantised models, phase by phase. Between the removal of the
// fake-quantisation nodes and the rebuild, producer and consumer queries answer from the
// tables of the last rebuild: node inputs and outputs are rewritten directly.
#include "vexa/qat_import/qat_import.h"
#include "vexa/qat_import/qat_import_phases.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/qmath/hybrid_cfg.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Working note on the records of float constants: the first output of the node that
// reads the constant.
constexpr std::string_view kNodeNote = "node";

bool is_fake_quant(const onnx::NodeProto& n) {
  return n.op_type() == "QuantizeLinear" || n.op_type() == "DequantizeLinear";
}

// The quantised tensor of a fake-quantisation node.
const std::string& quantised_name(const onnx::NodeProto& n) {
  // QuantizeLinear writes its integer tensor and DequantizeLinear reads it; the node's parameters
  // are recorded under that tensor's name, not under the float side.
  return n.op_type() == "QuantizeLinear" ? n.output(0) : n.input(0);
}

const std::string& rec_dtype(const QuantRecord& r, std::string_view name) { return get_text(r, qkey::dtype, name); }

// Looks up without inserting, so a missing name ends the import instead of leaving an empty
// record; the result refers into the table, and writes through it change the table.
QuantRecord& record(QuantTab& tab, const std::string& name) {
  auto it = tab.find(name);
  if (it == tab.end()) fail("The tensor '{}' has no quantisation record!", name);
  return it->second;
}

// An input that is absent, has an empty name or is not constant fails here, so the returned
// optional holds a value and callers dereference it unchecked. A scalar parameter becomes a list
// of one element.
std::optional<Array> param_const(const IRGraph& ir, const onnx::NodeProto& nod, int idx, std::string_view what) {
  std::optional<Array> v;
  if (idx < nod.input_size() && !nod.input(idx).empty()) v = ir.get_const(nod.input(idx));
  if (!v) fail("The {} of '{}' ({}) is not a constant!", what, nod.name(), nod.op_type());
  if (v->ndim() == 0) v = v->reshape({1});
  return v;
}

// Operators the region walks may pass through: those of no_change_node and the four pooling and
// activation types, across which a tensor shares the parameters of its neighbour.
std::vector<std::string> passable_ops() {
  std::vector<std::string> ops(no_change_node.begin(), no_change_node.end());
  for (const char* t : {"AveragePool", "GlobalAveragePool", "Relu", "Clip"}) ops.emplace_back(t);
  return ops;
}

// (q - zero_point) * scale in float32, the lists broadcast over the last axis.
Array dequantise(const Array& q, const std::vector<int64_t>& zp, const std::vector<double>& scale,
                 const std::string& name) {
  // Each list must have one entry or n entries: 4 scales with 1 zero point give n = 4, while 4
  // scales with 2 zero points fail.
  const size_t n = std::max(zp.size(), scale.size());
  for (size_t m : {zp.size(), scale.size()})
    if (m != 1 && m != n)
      fail("The parameters of '{}' do not broadcast: {} scales, {} zero points", name, scale.size(), zp.size());
  Shape shape = q.shape();
  if (shape.empty()) shape = {static_cast<int64_t>(n)};
  const int64_t last = shape.back();
  // A scalar, or a last axis of 1 facing several parameters, is repeated once per parameter: shape
  // {3, 1} with 4 scales becomes {3, 4}, so 3 stored values yield 12.
  const bool widen = q.ndim() == 0 || (last == 1 && n > 1);
  if (!widen && n > 1 && last != static_cast<int64_t>(n))
    fail("The parameters of '{}' ({} channels) do not broadcast against its shape's last axis {}", name, n, last);
  if (widen) shape.back() = static_cast<int64_t>(n);
  const std::vector<int64_t> qv = q.to_vector<int64_t>();
  const int64_t width = shape.back();
  std::vector<float> out;
  out.reserve(qv.size() * (widen ? n : 1));
  for (size_t i = 0; i < qv.size(); ++i) {
    const size_t reps = widen ? n : 1;
    for (size_t r = 0; r < reps; ++r) {
      // Values lie in row-major order, so the remainder by the last axis is the channel: in shape
      // {2, 3}, element 4 takes parameter 1. A last axis of 0 never reaches the division, because
      // there are then no values.
      const size_t j = widen ? r : static_cast<size_t>(static_cast<int64_t>(i) % width);
      const int64_t z = zp.size() == 1 ? zp[0] : zp[j];
      const double s = scale.size() == 1 ? scale[0] : scale[j];
      // The product is formed in double and rounded to float once: q = 130 with zero point 128 and
      // scale 0.5 gives 1.0.
      out.push_back(static_cast<float>(static_cast<double>(static_cast<int32_t>(qv[i]) - z) * s));
    }
  }
  return Array::from_vector(out, shape);
}

// (int32(t) - zero_point) * scale in float32, the lists broadcast along the first axis: a
// table whose first axis is 1 (or a scalar) grows to the lists' length.
Array dequantise_rows(const Array& t, const std::vector<int64_t>& zp, const std::vector<double>& scale,
                      const std::string& name) {
  const Shape in_shape = t.ndim() == 0 ? Shape{1} : t.shape();
  const int64_t rows = in_shape[0];
  const auto nz = static_cast<int64_t>(zp.size()), ns = static_cast<int64_t>(scale.size());
  // The row count starts from the table and may grow from 1 once: 1 row with 3 scales and 1 zero
  // point gives 3 rows. After that, a list of another length than 1 or n fails.
  int64_t n = rows;
  for (int64_t m : {nz, ns}) {
    if (m == 1 || m == n) continue;
    if (n != 1)
      fail("The table '{}' ({} rows) does not broadcast against its {} scales and {} zero points!", name, rows, ns, nz);
    n = m;
  }
  Shape shape = in_shape;
  shape[0] = n;
  if (t.ndim() == 0) shape = {n};
  // An empty first axis would make this a division by zero; width 0 then leaves the output empty.
  const int64_t width = rows == 0 ? 0 : t.size() / rows;
  std::vector<int32_t> q;
  q.reserve(static_cast<size_t>(t.size()));
  // A table stored as floating point is truncated towards zero to int32 before the zero point is
  // subtracted.
  if (is_float_dtype(t.dtype()))
    for (double v : t.to_vector<double>()) q.push_back(static_cast<int32_t>(v));
  else
    for (int64_t v : t.to_vector<int64_t>()) q.push_back(static_cast<int32_t>(v));
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n * width));
  for (int64_t j = 0; j < n; ++j) {
    const int32_t z = static_cast<int32_t>(zp[nz == 1 ? 0 : j]);
    const double sc = scale[ns == 1 ? 0 : j];
    // A one-row table is reread for each output row, so its values are repeated with row j's scale
    // and zero point.
    const int64_t row = rows == 1 ? 0 : j;
    for (int64_t k = 0; k < width; ++k) {
      // The difference is rounded to float32 before the multiplication in double, one rounding
      // more than in dequantise; for large differences the last bits can depend on this.
      const auto diff = static_cast<float>(q[static_cast<size_t>(row * width + k)] - z);
      out.push_back(static_cast<float>(static_cast<double>(diff) * sc));
    }
  }
  return Array::from_vector(out, shape);
}

}  // namespace

namespace qat_phases {

// ---- phases -------------------------------------------------------------------------

void quantised_constants(IRGraph& ir, QuantTab& qat_inf) {
  // The loop runs over a copy of the names, so it does not depend on what set_const does to
  // ir.consts.
  for (const std::string& c_name : std::vector<std::string>(ir.consts)) {
    auto it = qat_inf.find(c_name);
    if (it == qat_inf.end()) continue;
    const std::optional<Array> data_np = ir.get_const(c_name);
    // Constants already in float32 are taken as real values and left alone, whatever dtype their
    // record names.
    if (!data_np || data_np->dtype() == DType::float32) continue;
    const QuantRecord& par = it->second;
    const std::string& dt = rec_dtype(par, c_name);
    if (dt != "int8" && dt != "uint8") continue;
    // The record must still hold the zero point that matches the stored integers. A uint8 value
    // 130 with zero point 128 means 2 * scale; with the zero point already lowered to 0 it would
    // come out as 130 * scale.
    ir.set_const(c_name, dequantise(*data_np, get_ints(par, qkey::zero_point, c_name),
                                    get_reals(par, qkey::scale, c_name), c_name));
  }
}

void qat_information(QuantTab& qat_inf) {
  for (auto& [k, v] : qat_inf) {
    // Lowering the zero point by 128 goes with reading the tensor as int8: value 130 with zero
    // point 128 corresponds to value 2 with zero point 0, the same real number.
    if (rec_dtype(v, k) == "uint8") {
      set_text(v, qkey::dtype, "int8");
      std::vector<int64_t> zp = get_ints(v, qkey::zero_point, k);
      for (int64_t& z : zp) z -= 128;
      set_ints(v, qkey::zero_point, zp);
    }
    // If either bound is missing, both are recomputed, so min and max come from the same scale and
    // zero point. This follows the uint8 step, since it reads the dtype and zero points that step
    // has just written.
    if (!has_key(v, qkey::min) || !has_key(v, qkey::max)) {
      auto [mn, mx] =
          get_min_max_from_scale_zp(get_reals(v, qkey::scale, k), get_ints(v, qkey::zero_point, k), rec_dtype(v, k));
      set_reals(v, qkey::min, mn);
      set_reals(v, qkey::max, mx);
    }
  }
}

void weight_records(const IRGraph& ir, QuantTab& qat_inf) {
  for (const onnx::NodeProto& nod : ir.node()) {
    for (int i = 0; i < nod.input_size(); ++i) {
      const std::string& inp = nod.input(i);
      // Existing records win, so a constant read by several nodes gets its record, and its note,
      // from the first eligible reader.
      if (!ir.is_const(inp) || skip_no_quant(ir, nod, i) || qat_inf.contains(inp)) continue;
      // Input 2 of these operators is the bias; it gets no weight record.
      if (i == 2 && (nod.op_type() == "Conv" || nod.op_type() == "ConvTranspose" || nod.op_type() == "Gemm")) continue;
      QuantRecord r;
      set_text(r, qkey::name, inp);
      set_text(r, qkey::dtype, "float16");
      set_text(r, kNodeNote, nod.output_size() ? nod.output(0) : std::string());
      // A one-element constant is its own range: 6.0 gives min [6.0] and max [6.0]. Scale and zero
      // point are present but empty, so update_par does not treat the record as one still to be
      // filled.
      if (ir.get_size(inp) == 1) {
        const std::vector<double> vals = ir.get_const(inp)->to_vector<double>();
        set_text(r, qkey::dtype, "int8");
        set_value(r, qkey::scale, List{});
        set_value(r, qkey::zero_point, List{});
        set_reals(r, qkey::min, {*std::min_element(vals.begin(), vals.end())});
        set_reals(r, qkey::max, {*std::max_element(vals.begin(), vals.end())});
      }
      qat_inf.insert_or_assign(inp, std::move(r));
    }
  }
}

// These placeholders carry a dtype but neither scale nor range. That is what lets update_par fill
// them later, and split_concat report the int8 inputs that no parameters reached. Names already
// recorded, weights included, are left as they are, and operands of other or unknown element types
// get nothing.
void operand_records(const IRGraph& ir, QuantTab& qat_inf) {
  for (const auto& [name, oper] : ir.operands) {
    if (!oper.dtype || qat_inf.contains(name)) continue;
    const char* dt = *oper.dtype == DType::float32                                 ? "float16"
                     : (*oper.dtype == DType::int8 || *oper.dtype == DType::uint8) ? "int8"
                                                                                   : nullptr;
    if (!dt) continue;
    QuantRecord r;
    set_text(r, qkey::name, name);
    set_text(r, qkey::dtype, dt);
    qat_inf.insert_or_assign(name, std::move(r));
  }
}

void spread_parameters(const IRGraph& ir, QuantTab& qat_inf) {
  const std::vector<std::string> ops = passable_ops();
  for (const onnx::NodeProto& nod : ir.node()) {
    if (!is_fake_quant(nod)) continue;
    // The node's own constants replace whatever an earlier walk left under its quantised tensor,
    // so the record spread from here is that of this node.
    create_q_par(ir, nod, qat_inf);
    // A copy is needed because the walk may return the quantised tensor itself, and update_par
    // would then write to the record it is reading from.
    const QuantRecord par_new = qat_inf.at(quantised_name(nod));
    for (const std::string& name : get_qat_broadcast_operands(ir, nod, qat_inf, ops, std::nullopt))
      if (auto it = qat_inf.find(name); it != qat_inf.end()) update_par(it->second, par_new);
  }
}

// Handles constant tables that still have no record at this point. It relies on spread_parameters
// having run, since the parameters are taken from the recorded tensors joined to the Gather.
void gather_tables(IRGraph& ir, QuantTab& qat_inf) {
  const std::vector<std::string> ops = passable_ops();
  for (const onnx::NodeProto& nod : ir.node()) {
    if (nod.op_type() != "Gather" || nod.input_size() == 0) continue;
    const std::string inp = nod.input(0);
    if (!ir.is_const(inp) || qat_inf.contains(inp)) continue;
    std::vector<std::string> opers_name;
    for (const std::string& name : get_qat_broadcast_operands(ir, nod, qat_inf, ops, std::nullopt))
      if (qat_inf.contains(name)) opers_name.push_back(name);
    // With no recorded tensor in the region there is nothing to dequantise with, and the table
    // stays as it is.
    if (opers_name.empty()) continue;
    const QuantRecord& par0 = qat_inf.at(opers_name[0]);
    const std::vector<double> scale = get_reals(par0, qkey::scale, opers_name[0]);
    const std::vector<int64_t> zp = get_ints(par0, qkey::zero_point, opers_name[0]);
    // Scale and zero point lists are compared exactly, so every recorded tensor of the region must
    // carry the same parameters as the first.
    for (const std::string& name : opers_name) {
      const QuantRecord& r = qat_inf.at(name);
      if (get_reals(r, qkey::scale, name) != scale || get_ints(r, qkey::zero_point, name) != zp)
        fail(logged, "The q-par is different between {} and {}!", opers_name[0], name);
    }
    // Fake-quantisation nodes of different ranges emptied the region's parameters.
    if (scale.empty() || zp.empty())
      fail(logged,
           "The table '{}' of Gather '{}' has no quantisation parameters to dequantise with: the "
           "fake-quantisation nodes of its region disagree!",
           inp, nod.name());
    ir.set_const(inp, dequantise_rows(*ir.get_const(inp), zp, scale, inp));
    // The table is recorded under its own name with the region's parameters; that entry also makes
    // a second Gather reading the same table skip it, so it is dequantised once.
    QuantRecord copy = par0;
    set_text(copy, qkey::name, inp);
    qat_inf.insert_or_assign(inp, std::move(copy));
  }
}

namespace {

// The presence of `min` marks a record as complete; operand placeholders and float16 weight
// records lack it until parameters reach them.
bool has_params(const QuantRecord& r) { return has_key(r, qkey::min); }

// The records of `names`, nullopt when one has none (a tensor of shape arithmetic).
std::optional<std::vector<QuantRecord*>> records_of(QuantTab& tab, const auto& names) {
  // The pointers refer into the table and stay usable only while records are neither added nor
  // erased; across and broadcast just update existing ones.
  std::vector<QuantRecord*> out;
  for (const std::string& n : names) {
    auto it = tab.find(n);
    if (it == tab.end()) return std::nullopt;
    out.push_back(&it->second);
  }
  return out;
}

void broadcast(const IRGraph& ir, const onnx::NodeProto& nod, QuantTab& qat_inf, const std::vector<std::string>& ops,
               WalkDir dir, const QuantRecord& par) {
  // `par` may itself belong to the region being walked, so the values are copied before any record
  // is updated.
  const QuantRecord par_new = par;
  for (const std::string& name : get_qat_broadcast_operands(ir, nod, qat_inf, ops, dir))
    if (auto it = qat_inf.find(name); it != qat_inf.end()) update_par(it->second, par_new);
}

// Carries parameters across `nod` from its one tensor `one` to its many `many` when `one`
// is complete (towards `to_many`), or from `many` to `one` when they all agree.
void across(const IRGraph& ir, const onnx::NodeProto& nod, QuantTab& qat_inf, const std::vector<std::string>& ops,
            QuantRecord& one, const std::vector<QuantRecord*>& many, WalkDir to_many, WalkDir to_one) {
  bool walk = true;
  // Empty records on the many side are filled directly. The walk beyond them happens only if all
  // were empty: with three Split outputs of which one has its own range, the other two are filled
  // but nothing travels further.
  if (has_params(one)) {
    for (QuantRecord* m : many) {
      if (has_params(*m))
        walk = false;
      else
        update_par(*m, one);
    }
    if (walk) broadcast(ir, nod, qat_inf, ops, to_many, one);
    return;
  }
  // In the other direction every member must have a range and all must be equal: [-1, 1] and [-1,
  // 1] pass, [-1, 1] and [-2, 2] leave the one side untouched. Only min and max are compared, not
  // scale or zero point.
  const QuantRecord* shared = nullptr;
  for (const QuantRecord* m : many) {
    if (!has_params(*m)) {
      walk = false;
      continue;
    }
    if (!shared)
      shared = m;
    else if (get_reals(*m, qkey::min) != get_reals(*shared, qkey::min) ||
             get_reals(*m, qkey::max) != get_reals(*shared, qkey::max))
      walk = false;
  }
  // `one` is not written here directly; parameters travel to that side through the walk.
  if (walk && shared) broadcast(ir, nod, qat_inf, ops, to_one, *shared);
}

}  // namespace

void split_concat(const IRGraph& ir, QuantTab& qat_inf) {
  const std::vector<std::string> ops = passable_ops();
  for (const onnx::NodeProto& nod : ir.node()) {
    const bool split = nod.op_type() == "Split";
    if ((!split && nod.op_type() != "Concat") || nod.input_size() == 0 || nod.output_size() == 0) continue;
    // A Split or Concat over tensors without records (shape arithmetic) is passed over.
    const std::string& one_name = split ? nod.input(0) : nod.output(0);
    const auto one = records_of(qat_inf, std::vector<std::string>{one_name});
    const auto many = split ? records_of(qat_inf, nod.output()) : records_of(qat_inf, nod.input());
    if (!one || !many) continue;
    // The one side of a Split is its input, with the many below it; for a Concat it is the output,
    // with the many above, so the two directions swap.
    across(ir, nod, qat_inf, ops, *one->front(), *many, split ? WalkDir::down : WalkDir::up,
           split ? WalkDir::up : WalkDir::down);
  }
  // The check waits until every Split and Concat has been visited, because a later node can still
  // supply the parameters of an earlier input.
  for (const onnx::NodeProto& nod : ir.node())
    for (const std::string& inp : nod.input())
      if (auto it = qat_inf.find(inp);
          it != qat_inf.end() && rec_dtype(it->second, inp) == "int8" && !has_params(it->second))
        fail(logged, "Missing quantization parameters for {}, leading to ambiguity", inp);
}

namespace {

// Takes `nodes` out of the node list by identity, each once, in one pass; the graph's tables
// are left as they are.
void remove_nodes_at(IRGraph& ir, const std::vector<onnx::NodeProto*>& nodes) {
  const std::unordered_set<const onnx::NodeProto*> gone(nodes.begin(), nodes.end());
  auto& list = ir.node();
  int kept = 0;
  // Kept nodes move forward in their order while removed ones drift to the tail: A B C D without B
  // becomes A C B D, then A C D B, and the last one is cut. Swapping exchanges the list's
  // pointers, so node addresses stay valid for the lookup.
  for (int i = 0; i < list.size(); ++i)
    if (!gone.contains(&list.Get(i))) list.SwapElements(kept++, i);
  list.DeleteSubrange(kept, list.size() - kept);
}

bool float16(QuantTab& tab, const std::string& name) { return rec_dtype(record(tab, name), name) == "float16"; }

}  // namespace

// Works in two passes: every node is judged on the untouched graph and table first, and only then
// are neighbours rewired and records erased. Judging while editing would make later lookups fail
// on records already erased.
void remove_fake_quant(IRGraph& ir, QuantTab& qat_inf) {
  std::vector<onnx::NodeProto*> nodes_rm;
  for (onnx::NodeProto& nod : ir.node()) {
    if (!is_fake_quant(nod)) continue;
    const bool q = nod.op_type() == "QuantizeLinear";
    const std::string a = nod.input(0), b = nod.output(0);
    // A node with a float16 side is a real change of type and stays, to become a conversion later.
    if (float16(qat_inf, a) || float16(qat_inf, b)) continue;
    // A QuantizeLinear fed by a graph input and a DequantizeLinear writing a graph output stay, so
    // the graph's outer names keep their node.
    if (q && std::find(ir.inputs.begin(), ir.inputs.end(), a) != ir.inputs.end()) continue;
    if (!q && ir.is_graph_output(b)) continue;
    // A QuantizeLinear writing a graph output stays unless its producer can take the name
    // over: `a` written by one node and read by this one alone, `b` read by none.
    if (q && ir.is_graph_output(b) &&
        (ir.pre_nodes(a).size() != 1 || ir.next_nodes(a).size() != 1 || !ir.next_nodes(b).empty() ||
         ir.is_graph_output(a)))
      continue;
    const QuantRecord& ra = record(qat_inf, a);
    const QuantRecord& rb = record(qat_inf, b);
    bool chosen = get_reals(ra, qkey::min, a) == get_reals(rb, qkey::min, b) &&
                  get_reals(ra, qkey::max, a) == get_reals(rb, qkey::max, b);
    // An empty zero point is the mark update_par leaves after a conflict; such a node stays even
    // if the two ranges compare equal.
    if (is_empty_list(ra, qkey::zero_point, a) || is_empty_list(rb, qkey::zero_point, b)) chosen = false;
    // The far side's neighbour computing in float16 keeps the node.
    const auto f16_in = [&](const auto& names) {
      for (const std::string& x : names)
        if (auto it = qat_inf.find(x); it != qat_inf.end() && rec_dtype(it->second, x) == "float16") return true;
      return false;
    };
    // A QuantizeLinear looks at the inputs of the node producing its source, a DequantizeLinear at
    // the outputs of the nodes reading its result. Tensors without a record do not count as
    // float16.
    if (chosen && q) {
      for (onnx::NodeProto* p : ir.pre_nodes(a))
        if (f16_in(p->input())) {
          chosen = false;
          break;
        }
    } else if (chosen) {
      for (onnx::NodeProto* c : ir.next_nodes(b))
        if (f16_in(c->output())) {
          chosen = false;
          break;
        }
    }
    if (chosen) nodes_rm.push_back(&nod);
  }
  // Nodes are taken in collection order and read their current input, so a pair collapses step by
  // step. With x -> Quantize -> y -> Dequantize -> z -> Conv, the first step makes the second node
  // read x, and the second step makes Conv read x; the records of y and z go.
  for (onnx::NodeProto* n : nodes_rm) {
    const std::string b = n->output(0);
    for (onnx::NodeProto* c : ir.next_nodes(b))
      for (int i = 0; i < c->input_size(); ++i)
        if (c->input(i) == b) {
          qat_inf.erase(b);
          c->set_input(i, n->input(0));
        }
    // A graph output must keep its name, so here the producer is renamed to write `b` and the
    // record of the intermediate `a` is dropped instead.
    if (n->op_type() == "QuantizeLinear" && ir.is_graph_output(b)) {
      const std::string a = n->input(0);
      for (onnx::NodeProto* p : ir.pre_nodes(a))
        for (int j = 0; j < p->output_size(); ++j)
          if (p->output(j) == a) {
            qat_inf.erase(a);
            p->set_output(j, b);
          }
    }
  }
  // Removal comes last because the rewiring above still uses pointers to these nodes.
  remove_nodes_at(ir, nodes_rm);
}

void conversion_nodes(IRGraph& ir, QuantTab& qat_inf) {
  // Keyed by position: nodes of one name are each replaced.
  std::vector<std::pair<int, onnx::NodeProto>> nodes_add_idx;
  for (int p = 0; p < ir.node().size(); ++p) {
    const onnx::NodeProto& node = ir.node().Get(p);
    if (!is_fake_quant(node)) continue;
    const bool q = node.op_type() == "QuantizeLinear";
    const std::string i_dt = q ? "float16" : "int8", o_dt = q ? "int8" : "float16";
    // The conversion takes over the node's input, output and name, so neighbours need no rewiring.
    // The scale and zero point inputs are not carried along; the record holds them.
    nodes_add_idx.emplace_back(p, dtype_cast_node(node.input(0), node.output(0), node.name(), i_dt, o_dt));
    // Rereading the constants restores parameters that a conflict had emptied, so the integer side
    // has a full range for the copy below.
    create_q_par(ir, node, qat_inf);
    set_text(record(qat_inf, node.input(0)), qkey::dtype, i_dt);
    set_text(record(qat_inf, node.output(0)), qkey::dtype, o_dt);
    const QuantRecord& int_side = record(qat_inf, q ? node.output(0) : node.input(0));
    const std::vector<double> mx = get_reals(int_side, qkey::max), mn = get_reals(int_side, qkey::min);
    QuantRecord& float_side = record(qat_inf, q ? node.input(0) : node.output(0));
    // The float side gets the integer side's range but keeps its own scale, if any;
    // conversions_around_ops and clean_up both look at this range.
    set_reals(float_side, qkey::max, mx);
    set_reals(float_side, qkey::min, mn);
  }
  // Each removal is followed by an insertion at the same position, so the positions collected
  // above remain correct for the nodes still to be replaced.
  for (const auto& [p, cvt] : nodes_add_idx) {
    ir.remove_node(ir.node().Get(p));
    ir.insert_node(p, cvt);
  }
}

void conversions_around_ops(IRGraph& ir, QuantTab& qat_inf) {
  static const std::vector<std::string_view> kOps = {"AveragePool", "GlobalAveragePool", "Relu", "Clip"};
  // A `min` that is none or an empty list counts as no range, whereas a record without the key
  // ends the import.
  const auto ranged = [&](const std::string& name) {
    const Value* mn = find_key(record(qat_inf, name), qkey::min);
    if (!mn) fail("The record of '{}' has no 'min'!", name);
    return !mn->is_none() && !(mn->is_list() && mn->as_list().empty());
  };
  std::vector<onnx::NodeProto*> rm_cvt;
  for (onnx::NodeProto& node : ir.node()) {
    if (std::find(kOps.begin(), kOps.end(), node.op_type()) == kOps.end()) continue;
    const std::vector<onnx::NodeProto*> next_nods = ir.next_nodes(node), pre_nods = ir.pre_nodes(node);
    // Exactly one producer and one consumer are required: a second reader of the op's output would
    // still need the tensor this rewiring does away with.
    if (next_nods.size() != 1 || pre_nods.size() != 1) continue;
    if (next_nods[0]->op_type() != pre_nods[0]->op_type() || pre_nods[0]->op_type() != "uxDtypeCast") continue;
    if (!ranged(node.input(0)) || !ranged(node.output(0))) continue;
    rm_cvt.push_back(next_nods[0]);
    rm_cvt.push_back(pre_nods[0]);
  }
  for (onnx::NodeProto* cvt : rm_cvt) {
    // A conversion from int8 is bypassed by its readers, one to int8 by its producer. So a -> cast
    // -> b -> Relu -> c -> cast -> d becomes a -> Relu -> d: the int8 names survive and the
    // records of b and c are erased.
    if (ir.get_attr_str(*cvt, "i_dtype") == "int8") {
      const std::string out = cvt->output(0);
      for (onnx::NodeProto* next_nod : ir.next_nodes(*cvt))
        for (int i = 0; i < next_nod->input_size(); ++i)
          if (next_nod->input(i) == out) {
            qat_inf.erase(out);
            next_nod->set_input(i, cvt->input(0));
          }
    } else if (ir.get_attr_str(*cvt, "o_dtype") == "int8") {
      const std::string in = cvt->input(0);
      for (onnx::NodeProto* pre_nod : ir.pre_nodes(*cvt))
        for (int i = 0; i < pre_nod->output_size(); ++i)
          if (pre_nod->output(i) == in) {
            qat_inf.erase(in);
            pre_nod->set_output(i, cvt->output(0));
          }
    }
  }
  // A conversion collected for two ops leaves the list once.
  remove_nodes_at(ir, rm_cvt);
}

void io_types(IRGraph& ir) {
  bool dtype_changed = false;
  for (auto* list : {ir.graph().mutable_input(), ir.graph().mutable_output()})
    for (onnx::ValueInfoProto& vi : *list) {
      auto* tt = vi.mutable_type()->mutable_tensor_type();
      if (tt->elem_type() == onnx::TensorProto::INT8 || tt->elem_type() == onnx::TensorProto::UINT8) {
        tt->set_elem_type(onnx::TensorProto::FLOAT);
        dtype_changed = true;
      }
    }
  // The rebuild runs even when no type changed, since the preceding phases rewired nodes directly;
  // hybrid_float16 depends on it for its consumer queries.
  ir.rebuild({.clean_shape = dtype_changed});
}

void hybrid_float16(IRGraph& ir, QuantTab& qat_inf) {
  Map layers;
  const auto mark = [&](const std::string& name) {
    if (!layers.contains(name)) layers.insert_or_assign(name, Value("float16"));
  };
  for (const auto& [k, v] : qat_inf) {
    if (rec_dtype(v, k) != "float16") continue;
    const bool io =
        std::find(ir.inputs_with_const.begin(), ir.inputs_with_const.end(), k) != ir.inputs_with_const.end();
    // A tensor computed by a node is marked under its own name. A graph input or constant has no
    // such node, so it is marked through its note, the first output of its reader; without a note
    // it marks nothing itself.
    if (!io)
      mark(k);
    else if (const Value* nd = find_key(v, kNodeNote); nd && !nd->as_text().empty())
      mark(nd->as_text());
    // The recorded outputs of every consumer are marked too, so a node reading a float16 tensor is
    // configured as float16.
    for (const onnx::NodeProto* c : std::as_const(ir).next_nodes(k))
      for (const std::string& o : c->output())
        if (qat_inf.contains(o)) mark(o);
  }
  apply_hybrid_cfg(ir, qat_inf, Map{{"custom_quantize_layers", Value(std::move(layers))}},
                   {.repeat_tip = false, .ignore_target = true});
}

void clean_up(IRGraph& ir, QuantTab& qat_inf, const std::string& check_path) {
  // The keys are copied first because the loop below erases entries.
  std::vector<std::string> keys;
  for (const auto& [k, v] : qat_inf) keys.push_back(k);
  for (const std::string& k : keys) {
    QuantRecord& v = qat_inf.at(k);
    erase_key(v, kNodeNote);
    // Float16 records with neither scale nor range have served only to mark layers. A float side
    // given a range by conversion_nodes keeps its record.
    if (rec_dtype(v, k) == "float16" && !has_key(v, qkey::scale) && !has_key(v, qkey::min)) qat_inf.erase(k);
  }
  if (!ir.check || check_path.empty()) return;
  // The annotation works on copies of graph and table, so apart from the `qmethod` entries copied
  // back below, writing the check model leaves the import's result unchanged.
  std::unique_ptr<IRGraph> ir2 = ir.deepcopy();
  QuantTab tab = qat_inf;
  add_quant_to_ir(*ir2, tab, {.rm_dtypecast = false, .adjust_float = false, .is_qcoeff = false});
  // The annotation export completes `qmethod` on the records it shares with the table.
  for (const auto& [k, v] : tab)
    if (auto it = qat_inf.find(k); it != qat_inf.end())
      if (const Value* m = find_key(v, qkey::qmethod); m && !has_key(it->second, qkey::qmethod))
        set_value(it->second, qkey::qmethod, *m);
  ir2->save_onnx(check_path);
}

}  // namespace qat_phases

QuantRecord get_q_par(const IRGraph& ir, const onnx::NodeProto& nod, const std::string& name) {
  QuantRecord r;
  set_text(r, qkey::name, name);
  set_text(r, qkey::dtype, "int8");
  const std::vector<double> scale = param_const(ir, nod, 1, "scale")->to_vector<double>();
  const Array zp_arr = *param_const(ir, nod, 2, "zero point");
  std::vector<int64_t> zp = zp_arr.to_vector<int64_t>();
  // Lowering zero points by 128 matches the "int8" dtype set above: a uint8 zero point of 128
  // becomes 0, and an int8 one is stored as it is.
  if (zp_arr.dtype() == DType::uint8)
    for (int64_t& z : zp) z -= 128;
  set_reals(r, qkey::scale, scale);
  set_ints(r, qkey::zero_point, zp);
  auto [mn, mx] = get_min_max_from_scale_zp(scale, zp, "i8");
  set_reals(r, qkey::min, mn);
  set_reals(r, qkey::max, mx);
  return r;
}

void create_q_par(const IRGraph& ir, const onnx::NodeProto& nod, QuantTab& quant_tab) {
  if (!is_fake_quant(nod)) return;
  const std::string& name = quantised_name(nod);
  quant_tab.insert_or_assign(name, get_q_par(ir, nod, name));
}

void update_par(QuantRecord& par, const QuantRecord& par_new) {
  const std::string& dt = rec_dtype(par, {});
  // A record that already has the `scale` key, even with an empty list, is not refilled, so a
  // conflict once marked is not undone by a later merge.
  if (dt == "float16" || (dt == "int8" && !has_key(par, qkey::scale))) {
    for (std::string_view k : {qkey::dtype, qkey::scale, qkey::zero_point, qkey::min, qkey::max})
      set_value(par, k, get_value(par_new, k));
    return;
  }
  // Ranges are compared exactly. If [-1, 1] meets [-2, 2], scale and zero point become empty while
  // min and max stay [-1, 1]; remove_fake_quant and gather_tables read the empty lists as
  // disagreement.
  if (get_reals(par_new, qkey::min) != get_reals(par, qkey::min) ||
      get_reals(par_new, qkey::max) != get_reals(par, qkey::max)) {
    set_value(par, qkey::scale, List{});
    set_value(par, qkey::zero_point, List{});
  }
}

// Runs the phases in a fixed order, each using what the earlier ones left in `ir` and `qat_inf`.
// Failures propagate from the phase that meets them, with the edits made so far still in place.
int elimate_quant_node2(IRGraph& ir, QuantTab& qat_inf, const std::string& check_path) {
  using namespace qat_phases;
  GraphOptimizer graph_opt(ir, nullptr, nullptr, nullptr);
  // The pre-pass removes Casts to their own element type.
  graph_opt.fuse_ops(
      qat_inf, {.passes = std::vector<std::string>{"remove_invalid_cast"}, .check_disable = true, .sort_nodes = false});
  // Must come before qat_information, which lowers uint8 zero points while the stored constants
  // keep their uint8 values.
  quantised_constants(ir, qat_inf);
  qat_information(qat_inf);
  weight_records(ir, qat_inf);
  operand_records(ir, qat_inf);
  spread_parameters(ir, qat_inf);
  gather_tables(ir, qat_inf);
  split_concat(ir, qat_inf);
  // Needs the finished records of the three phases above, as it compares the ranges on both sides
  // of each node; what it leaves is converted next.
  remove_fake_quant(ir, qat_inf);
  conversion_nodes(ir, qat_inf);
  conversions_around_ops(ir, qat_inf);
  io_types(ir);
  hybrid_float16(ir, qat_inf);
  clean_up(ir, qat_inf, check_path);
  return 0;
}

}  // namespace vexa

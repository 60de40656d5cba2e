// The table of a quantisation-aware-trained model: every float32 activation and every
// quantised constant gets a record, filled from its QAT entry where the model has one.
#include <fmt/format.h>

#include "support/error.h"
#include "vexa/quant_queries/const_range.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quantizer/internal.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// A list entry of a QAT entry, empty when absent.
std::vector<double> entry_reals(const QuantRecord& e, std::string_view key, const std::string& k) {
  return has_key(e, key) ? get_reals(e, key, k) : std::vector<double>{};
}

}  // namespace

namespace quantizer_detail {

// Gives a range to constant biases that came out of _gen_quant_tab with neither min nor max, by
// measuring the constant itself. load_qat_inf calls it before the first _optimize_param, so the
// alignment already sees these ranges.
void qat_bias_ranges(const IRGraph& g, QuantTab& tab) {
  for (const onnx::NodeProto& node : g.node()) {
    const std::string& op = node.op_type();
    if (!(op == "Conv" || op == "ConvTranspose" || op == "Gemm")) continue;
    // A node with two inputs has no bias, and a computed bias has no constant values to measure.
    if (node.input_size() <= 2 || !g.is_const(node.input(2))) continue;
    const std::string& b = node.input(2);
    auto it = tab.find(b);
    // Both lists must be empty, so a range taken from the QAT entry is kept. A bias shared by two
    // nodes is likewise left alone at the second one, once the first has stored its range.
    if (it == tab.end() || !is_empty_list(it->second, qkey::min, b) || !is_empty_list(it->second, qkey::max, b))
      continue;
    // The weight is input 1, or input 0 of a Gemm whose A alone is constant.
    const int w_idx = op == "Gemm" && g.is_const(node.input(0)) && !g.is_const(node.input(1)) ? 0 : 1;
    // The bias is measured with the method of its weight. A weight without a record, or whose
    // method is not a text, falls back to the per-layer method.
    const auto w = tab.find(node.input(w_idx));
    const Value* w_method = w != tab.end() ? find_key(w->second, qkey::qmethod) : nullptr;
    const std::string qmethod = w_method && w_method->is_text() ? w_method->as_text() : std::string(qval::layer);
    const ConstRange range = get_const_min_max(g, node, b, qmethod);
    QuantRecord& r = it->second;
    // The method stored is the one returned with the range, not the one asked for, so that method
    // and list lengths describe the same measurement.
    set_text(r, qkey::qmethod, range.qmethod);
    set_reals(r, qkey::min, range.min);
    set_reals(r, qkey::max, range.max);
    set_reals(r, qkey::ori_min, range.min);
    set_reals(r, qkey::ori_max, range.max);
  }
}

}  // namespace quantizer_detail

// Turns the entry of k into a record. With par the table's own record is edited in place and the
// result is a copy of it; without par a fresh record gets its name, qtype and method here first.
// The entry must exist: both calls in _gen_quant_tab test for it beforehand.
QuantRecord Quantizer::gen_par_from_qat(QuantTab& qat_inf, const std::string& k, QuantRecord* par) {
  QuantRecord fresh;
  QuantRecord& r = par ? *par : fresh;
  if (!par) {
    set_text(r, qkey::name, k);
    set_text(r, qkey::qtype, setting_text(settings().qtype));
    set_text(r, qkey::qmethod, qval::layer);
  }
  const QuantRecord& e = qat_inf.at(k);
  const Value* dtype_v = find_key(e, qkey::dtype);
  // The dtype is the one field an entry must have. Absent ranges, scales or zero points become
  // empty lists.
  if (!dtype_v) fail(logged, "qat_inf['{}'] has no 'dtype'!", k);
  if (!dtype_v->is_text()) fail(logged, "qat_inf['{}']['dtype'] must be a str, not {}!", k, repr(*dtype_v));
  std::string dtype = dtype_v->as_text();
  std::vector<double> mn = entry_reals(e, qkey::min, k), mx = entry_reals(e, qkey::max, k);
  std::vector<double> scale = entry_reals(e, qkey::scale, k);
  std::vector<int64_t> zp = has_key(e, qkey::zero_point) ? get_ints(e, qkey::zero_point, k) : std::vector<int64_t>{};

  set_text(r, qkey::dtype, dtype);
  set_reals(r, qkey::min, mn);
  set_reals(r, qkey::max, mx);
  set_reals(r, qkey::scale, scale);
  set_ints(r, qkey::zero_point, zp);
  set_value(r, qkey::narrow_range, get_flag(e, qkey::narrow_range));
  set_reals(r, qkey::ori_min, mn);
  set_reals(r, qkey::ori_max, mx);
  // The entry's own method wins. Without one, several scales imply per-channel quantisation, while
  // a single scale or none leaves the per-layer default.
  if (const Value* m = find_key(e, qkey::qmethod))
    set_value(r, qkey::qmethod, *m);
  else if (scale.size() > 1)
    set_text(r, qkey::qmethod, qval::channel);
  if (dtype == "uint8") {
    // The same real range on int8 codes.
    dtype = "int8";
    set_text(r, qkey::dtype, dtype);
    // Codes and zero point move by the same 128, so code minus zero point is unchanged. With scale
    // 0.5, uint8 code 200 and zero point 128 give 36.0; int8 code 72 and zero point 0 give 36.0
    // too. The local dtype and zp change along with the record because the range derivation below
    // reads them as a pair.
    for (int64_t& z : zp) z -= 128;
    set_ints(r, qkey::zero_point, zp);
  }
  if (const Value* q = find_key(e, qkey::qcoeff)) set_value(r, qkey::qcoeff, *q);
  // One missing side is enough to rebuild both from scale and zero point. The given scale then
  // survives only as ori_scale, and the emptied scale lets a graph input take its values from
  // inputs_meta at the end of _gen_quant_tab.
  if (is_quant_dtype(dtype) && !scale.empty() && !zp.empty() && (mn.empty() || mx.empty())) {
    auto [lo, hi] = get_min_max_from_scale_zp(scale, zp, dtype);
    set_reals(r, qkey::min, lo);
    set_reals(r, qkey::max, hi);
    set_reals(r, qkey::ori_min, lo);
    set_reals(r, qkey::ori_max, hi);
    set_reals(r, qkey::ori_scale, scale);
    set_reals(r, qkey::scale, {});
    set_ints(r, qkey::zero_point, {});
  }
  return r;
}

// Builds the table in a fixed order: bare records, defaults and QAT entries, leftover
// BatchNormalization inputs, then graph inputs. Used entries are erased from the caller's map, so
// whatever remains in it matched nothing.
int Quantizer::_gen_quant_tab(QuantTab& qat_inf) {
  IRGraph& g = graph();
  const QuantParam& p = settings();
  auto named = [](const std::string& n) {
    QuantRecord r;
    set_text(r, qkey::name, n);
    return r;
  };
  for (const auto& [name, op] : g.operands)
    if (op.dtype == DType::float32) quant_tab_.insert_or_assign(name, named(name));
  for (const onnx::NodeProto& node : g.node())
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string& inp = node.input(i);
      // A constant read by several nodes gets its record at the first quantised use; the contains
      // test keeps later uses from replacing it.
      if (g.is_const(inp) && !skip_no_quant(g, node, i) && !quant_tab_.contains(inp))
        quant_tab_.insert_or_assign(inp, named(inp));
    }

  for (auto& [name, r] : quant_tab_) {
    set_text(r, qkey::dtype, "");
    set_text(r, qkey::qtype, setting_text(p.qtype));
    set_text(r, qkey::qmethod, qval::layer);
    // The empty lists are needed even without an entry, since the later is_empty_list tests look
    // at them. A dtype still empty after the range alignment is turned into float16 by
    // optimize_table.
    for (std::string_view key : {qkey::min, qkey::max, qkey::scale, qkey::zero_point}) set_value(r, key, List{});
    if (qat_inf.contains(name)) {
      gen_par_from_qat(qat_inf, name, &r);
      qat_inf.erase(name);
    }
  }

  // These inputs have no record yet because the passes above did not select them, so a new one is
  // built, and only where the model supplies an entry.
  if (!qat_inf.empty())
    for (const onnx::NodeProto& node : g.node()) {
      if (node.op_type() != "BatchNormalization") continue;
      for (int i = 1; i < node.input_size(); ++i) {
        const std::string& inp = node.input(i);
        if (!qat_inf.contains(inp) || quant_tab_.contains(inp)) continue;
        quant_tab_.insert_or_assign(inp, gen_par_from_qat(qat_inf, inp, nullptr));
        qat_inf.erase(inp);
      }
    }

  // Unmatched entries are only reported; the fill goes on and they stay in qat_inf.
  if (!qat_inf.empty()) {
    VEXALog::w("The qat_inf is not Empty!");
    Map left;
    for (const auto& [name, entry] : qat_inf) left.insert_or_assign(name, entry);
    VEXALog::w(fmt::format("qat_inf = {}", repr(Value(std::move(left)))));
    VEXALog::i("");
  }

  for (const std::string& name : g.inputs) {
    auto it = quant_tab_.find(name);
    if (it == quant_tab_.end()) continue;
    QuantRecord& r = it->second;
    // An input whose scale came from its QAT entry keeps it. The others must be described in
    // inputs_meta, though a description lacking scale or zero point leaves the record unchanged.
    if (!is_empty_list(r, qkey::scale)) continue;
    auto attrs = p.inputs_meta.find("attrs");
    if (attrs == p.inputs_meta.end() || !attrs->second.is_map() || !attrs->second.as_map().contains(name))
      fail(logged, "inputs_meta['attrs'] has no record of the input '{}'!", name);
    const Value& rec = attrs->second.as_map().at(name);
    if (!rec.is_map()) fail(logged, "inputs_meta['attrs']['{}'] must be a dict, not {}!", name, repr(rec));
    const Map& in = rec.as_map();
    if (!has_key(in, qkey::zero_point) || !has_key(in, qkey::scale)) continue;
    const std::vector<int64_t> zps = get_ints(in, qkey::zero_point, name);
    const std::vector<double> scales = get_reals(in, qkey::scale, name);
    if (zps.empty() || scales.empty())
      fail(logged, "The input '{}' declares an empty scale or zero point in inputs_meta!", name);
    const double z = static_cast<double>(zps[0]), s = scales[0];
    // The ends are the real values of codes 0 and 255. With zero point 128 and scale 0.5 the range
    // is -64.0 to 63.5. Only the first declared scale and zero point count.
    set_reals(r, qkey::min, {-z * s});
    set_reals(r, qkey::max, {(255.0 - z) * s});
    set_reals(r, qkey::scale, {s});
    set_ints(r, qkey::zero_point, {zps[0]});
  }
  return 0;
}

}  // namespace vexa

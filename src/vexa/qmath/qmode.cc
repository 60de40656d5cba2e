// Requantisation modes: input mean/std folded into the input quantisation, float
// intermediates of fused pairs, symmetric second operands of matrix products.
#include <array>
#include <cmath>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Removed by every call; qmode_op_name is not among them and outlives a lost "symmetric".
constexpr std::array<std::string_view, 9> kResetKeys = {
    qkey::qmode,     qkey::qmode_dtype,       qkey::qmode_scale,  qkey::qmode_zero_point, qkey::qmode_mean,
    qkey::qmode_std, qkey::qmode_multipliers, qkey::qmode_shifts, qkey::qmode_offsets};

// The returned reference points into param, so it is usable only while that map stays alive and
// unchanged. A missing entry is an error here, not a skip, and the dereferences after the checks
// depend on fail not returning.
const Map& input_attrs(const QuantParam& param, const std::string& name) {
  auto attrs = param.inputs_meta.find("attrs");
  if (attrs == param.inputs_meta.end() || !attrs->second.is_map())
    fail("inputs_meta has no 'attrs' to describe the input '{}'", name);
  auto it = attrs->second.as_map().find(name);
  if (it == attrs->second.as_map().end()) fail("inputs_meta['attrs'] has no entry of the input '{}'", name);
  if (!it->second.is_map()) fail("inputs_meta['attrs']['{}'] must be a dict, not {}", name, repr(it->second));
  return it->second.as_map();
}

// Hands back its own copy as doubles. A single non-number in a list or tuple fails the whole read,
// while an empty one gives an empty vector.
std::vector<double> numbers(const Map& attrs, const std::string& key, const std::string& input) {
  const Value* v = find_key(attrs, key);
  if (!v) fail("inputs_meta['attrs']['{}'] has no '{}'", input, key);
  std::vector<double> out;
  if (v->is_list() || v->is_tuple()) {
    for (const Value& x : v->is_list() ? v->as_list() : v->as_tuple()) {
      if (!x.is_number()) fail("inputs_meta['attrs']['{}']['{}'] must hold numbers, not {}", input, key, repr(*v));
      out.push_back(x.as_number());
    }
  } else if (v->is_array()) {
    out = v->as_array().to_vector<double>();
  } else {
    fail("inputs_meta['attrs']['{}']['{}'] must be a list, not {}", input, key, repr(*v));
  }
  return out;
}

// Channel count of an input: the second entry of its shape, 1 for a shape of one entry.
double channel_count(const Map& attrs, const std::string& input) {
  const Value* shape = find_key(attrs, "shape");
  if (!shape) fail("inputs_meta['attrs']['{}'] has no 'shape'", input);
  if (!shape->is_list() && !shape->is_tuple())
    fail("inputs_meta['attrs']['{}']['shape'] must be a list, not {}", input, repr(*shape));
  const auto& dims = shape->is_list() ? shape->as_list() : shape->as_tuple();
  if (dims.size() <= 1) return 1;
  if (!dims[1].is_number()) fail("inputs_meta['attrs']['{}']['shape'] has no channel count: {}", input, repr(*shape));
  return dims[1].as_number();
}

void fuse_mean_std(const IRGraph& ir, QuantTab& quant_tab, const QuantParam& param) {
  for (const std::string& name : ir.inputs) {
    auto it = quant_tab.find(name);
    if (it == quant_tab.end()) continue;
    QuantRecord& par = it->second;
    const Map& attrs = input_attrs(param, name);
    const double c = channel_count(attrs, name);
    // The attrs and shape lookups above come first, so a recorded input without them fails even if
    // it would not be folded. A shape of [1, 3, 224, 224] gives 3 and may fold; [1, 224, 224, 3]
    // gives 224 and is left alone. The mean and std are needed only past this test.
    if (!(is_quant_dtype(get_text(par, qkey::dtype)) && c <= 4 && !ir.qat)) continue;

    fold_mean_std(par, name, numbers(attrs, "mean", name), numbers(attrs, "std", name));
  }
}

bool replaced_by_float(const QuantTab& quant_tab, const std::string& name) {
  auto it = quant_tab.find(name);
  return it != quant_tab.end() && text_is(it->second, qkey::qmode, qval::replace) &&
         text_is(it->second, qkey::qmode_dtype, "float32");
}

// Node order matters here: when an Add or Mul can fuse with the producers of both operands, the
// one visited first is marked float32, and replaced_by_float then keeps the second one from being
// marked.
void replace_fused(const IRGraph& ir, QuantTab& quant_tab) {
  for (const onnx::NodeProto& node : ir.node()) {
    if (node.output_size() != 1) continue;
    const std::string& out = node.output(0);
    auto rec = quant_tab.find(out);
    if (rec == quant_tab.end()) continue;
    const onnx::NodeProto* fused = qmath_detail::fused_consumer(ir, node);
    if (!fused) continue;
    const onnx::NodeProto& consumer = *fused;
    QuantRecord& par = rec->second;
    std::optional<std::string> d = get_text(par, qkey::dtype);
    if (const QuantRecord* cvt = _get_fake_cvt(&par, node.name()); cvt && !cvt->empty()) d.reset();
    if ((consumer.op_type() == "Add" || consumer.op_type() == "Mul") && consumer.input_size() >= 2) {
      const std::string& other = out == consumer.input(0) ? consumer.input(1) : consumer.input(0);
      if (replaced_by_float(quant_tab, other)) d.reset();
    }
    if (d && is_narrow_int_dtype(*d)) {
      set_text(par, qkey::qmode, qval::replace);
      set_text(par, qkey::qmode_dtype, "float32");
    }
  }
}

// Running after the other passes, this overwrites a qmode they set on the same tensor. A tensor
// that is the second operand of several products keeps the name of the node visited last.
void mark_symmetric(const IRGraph& ir, QuantTab& quant_tab) {
  for (const onnx::NodeProto& node : ir.node()) {
    if (!qmath_detail::is_tensor_product(ir, node)) continue;
    const std::string &a = node.input(0), &b = node.input(1);
    if (!quant_tab.contains(a) || !quant_tab.contains(b)) continue;
    QuantRecord& par = quant_tab.at(b);
    set_text(par, qkey::qmode, qval::symmetric);
    set_text(par, qkey::qmode_op_name, node.name());
  }
}

}  // namespace

const onnx::NodeProto* qmath_detail::fused_consumer(const IRGraph& ir, const onnx::NodeProto& node) {
  if (node.output_size() != 1) return nullptr;
  const std::vector<const onnx::NodeProto*> next = ir.next_nodes(node.output(0));
  // The size test guards next[0]. A result with no reader, or with more than one, gives null.
  return next.size() == 1 && ir.can_fuse(node, *next[0]) ? next[0] : nullptr;
}

bool qmath_detail::is_tensor_product(const IRGraph& ir, const onnx::NodeProto& node) {
  // Both operands must be computed tensors; a product with a constant on either side does not
  // count.
  return (node.op_type() == "MatMul" || node.op_type() == "uxMatMul") && node.input_size() >= 2 &&
         !ir.is_const(node.input(0)) && !ir.is_const(node.input(1));
}

// Approximates value as multiplier / 2^shift, with the shift chosen so that the magnitude of the
// multiplier fills bits - 1 bits. For 0.5 and 16 bits, e is -1, the shift is 15 and the multiplier
// is 16384.
QuantMultiplier _quant_multiplier(double value, int64_t bits) {
  // Zero has no log2 to take an exponent from, so it leaves early with a shift of 0.
  if (std::fabs(value) == 0.0) return {0.0, 0};
  if (!std::isfinite(value)) fail("_quant_multiplier: {} has no fixed-point form", value);
  const auto e = static_cast<int64_t>(std::floor(std::log2(std::fabs(value))));
  int64_t shift = bits - 2 - e;
  if (shift < 0) fail("_quant_multiplier: {} needs a negative shift count for {} bits", value, bits);
  double m = std::nearbyint(std::ldexp(value, static_cast<int>(std::min<int64_t>(shift, 2000))));
  const double top = std::ldexp(1.0, static_cast<int>(bits - 1));
  // Rounding can push the multiplier up to 2^(bits-1), one above the signed maximum. With 16 bits,
  // 0.99999 x 32768 rounds to 32768, which becomes 16384 with shift 14. The negative end, -32768,
  // still fits and is kept.
  if (m == top || m < -top) {
    --shift;
    m = std::floor(m / 2);  // an arithmetic shift right by one
  }
  return {m, shift};
}

// Rewrites (x - mean) / std / scale + zero_point as x * factor + offset, with factor = 1 / (std *
// scale). Only the first scale and zero point are used, and the length of std sets the channel
// count. With mean and std 127.5, scale 1/128 and zero point 0, the multiplier is 16448, the shift
// 14 and the offset -128.
void fold_mean_std(QuantRecord& par, const std::string& name, const std::vector<double>& mean,
                   const std::vector<double>& std) {
  const std::vector<double> scale = get_reals(par, qkey::scale), zps = get_reals(par, qkey::zero_point);
  if (scale.empty() || zps.empty()) fail("quant_tab['{}'] has no scale or zero point to fold mean/std in", name);
  const double s = scale[0], z = zps[0];
  if (mean.size() < std.size())
    fail("The input '{}' has {} mean values for {} std values", name, mean.size(), std.size());
  std::vector<double> multipliers, offsets;
  std::vector<int64_t> shifts;
  for (size_t i = 0; i < std.size(); ++i) {
    const double p = std[i] * s;
    if (p == 0.0) fail(logged, "Can not fold mean/std into '{}': std[{}] x scale is 0!", name, i);
    const double factor = 1.0 / p;
    // At 32768 the exponent is 15 and the shift would be 16 - 2 - 15 = -1, which _quant_multiplier
    // refuses. Testing here lets the message name the input and the std entry.
    if (!std::isfinite(factor) || std::fabs(factor) >= 32768.0)
      fail(logged, "Can not fold mean/std into '{}': the factor 1 / (std[{}] x scale) = {} is out of the 16-bit range!",
           name, i, factor);
    const QuantMultiplier m = _quant_multiplier(factor, 16);
    multipliers.push_back(m.multiplier);
    shifts.push_back(m.shift);
    offsets.push_back(std::nearbyint(z - mean[i] / p));
  }
  // Writing starts only after the loop has accepted the last channel, so a failure leaves the
  // record as it was.
  set_text(par, qkey::qmode, qval::fuse_mean_std);
  set_reals(par, qkey::qmode_multipliers, multipliers);
  set_ints(par, qkey::qmode_shifts, shifts);
  set_reals(par, qkey::qmode_offsets, offsets);
}

// The reset must precede the passes: replace_fused reads the modes of other records, and a stale
// float32 mark would block a partner operand.
void _add_qmode(const IRGraph& ir, QuantTab& quant_tab, const QuantParam& param) {
  for (auto& [name, par] : quant_tab)
    for (std::string_view key : kResetKeys) erase_key(par, key);
  // This return comes after the reset, so such a graph ends up without the keys of an earlier run.
  if (ir.qat && ir.opt_level < 3) return;
  fuse_mean_std(ir, quant_tab, param);
  replace_fused(ir, quant_tab);
  mark_symmetric(ir, quant_tab);
}

}  // namespace vexa

// Scale and zero point of one channel and of a record, and the report of user-edited ranges.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// 1 / (2^e - 1) as the exact integer divisor converted to double.
double dfp_scale(int64_t e) {
  // A 64-bit one can be shifted by at most 63, hence the second branch. Callers keep e between 1
  // and 1023: 0 would divide by zero, and 1024 would overflow the double.
  if (e <= 63) return 1.0 / static_cast<double>((uint64_t{1} << e) - 1);
  return 1.0 / std::ldexp(1.0, static_cast<int>(e));  // 2^e - 1 rounds to 2^e in double
}

// The shift of a dynamic fixed-point range of magnitude `m` (above 0).
int64_t dfp_shift(double m) { return static_cast<int64_t>(std::trunc(std::log2(m) + 1.0)); }

}  // namespace

// Returns the step, the zero point and the range actually covered, which can be wider than the one
// passed in. For int8 and 'sym', (-1, 3) gives a step of 3/127, zero point 0 and the range (-3,
// 3).
ScaleZp _cal_scale_zp_min_max(double min_val, double max_val, std::string_view dtype, std::string_view qtype,
                              bool narrow_range) {
  auto [d_min, d_max] = get_dtype_min_max(dtype);
  // Dropping the lowest code makes int8 run from -127 to 127, so the width is 254 instead of 255.
  if (narrow_range) ++d_min;
  if (!std::isfinite(min_val) || !std::isfinite(max_val))
    fail("Can not quantize the range ({}, {}): its bounds must be finite", min_val, max_val);
  // The exact width as an unsigned integer (int64's does not fit a signed one).
  const uint64_t width = static_cast<uint64_t>(d_max) - static_cast<uint64_t>(d_min);
  // The range is stretched to contain 0, so that real zero falls on a code of the dtype: (2, 6) is
  // treated as (0, 6).
  max_val = std::max(max_val, 0.0);
  min_val = std::min(min_val, 0.0);

  if (qtype == qval::asym) {
    double scale = (max_val - min_val) / static_cast<double>(width);
    // A range of (0, 0) has no step of its own and would divide by zero below. It takes the step
    // of a range of width 2, for int8 2/255, while the returned bounds stay 0.
    if (scale == 0.0) return {2.0 / static_cast<double>(width), 0, min_val, max_val};
    const double lo = static_cast<double>(d_min), hi = static_cast<double>(d_max);
    // For int8 and (-1, 3) the step is 4/255, and -128 + 63.75 = -64.25 rounds to a zero point of
    // -64.
    const double zp = std::clamp(std::nearbyint(lo - min_val / scale), lo, hi);
    // hi may be 2^63 in double (int64): the clamp keeps the conversion defined.
    const int64_t z = zp >= 9223372036854775807.0 ? d_max : static_cast<int64_t>(zp);
    return {scale, z, min_val, max_val};
  }
  const double m = std::max(std::fabs(max_val), std::fabs(min_val));
  if (qtype == qval::sym) {
    // The integer division gives 127 for int8 with and without narrow_range, since both 255 / 2
    // and 254 / 2 come to 127.
    const double k = static_cast<double>(width / 2);
    // Only this branch rounds the step to float32. The rounding can also turn a tiny step into 0,
    // so the fallback below, the step of magnitude 1, serves more than the all-zero range.
    double scale = static_cast<double>(static_cast<float>(m / k));
    if (scale == 0.0) scale = static_cast<double>(static_cast<float>(1.0 / k));
    return {scale, 0, -m, m};
  }
  if (qtype == qval::dfp) {
    // An all-zero range is treated as magnitude 1, because log2(0) is not finite. The returned
    // bounds are then (-1, 1), not (0, 0).
    const double mm = m == 0.0 ? 1.0 : m;
    // The step depends on the magnitude alone, not on dtype or narrow_range. Magnitude 6 gives
    // trunc(2.58 + 1) = 3 and a step of 1 / (2^12 - 1) = 1/4095. Magnitude 16384 gives 15 and is
    // refused, since no bit would be left for the divisor.
    const int64_t shift = dfp_shift(mm);
    if (shift >= 15)
      fail("Can not quantize the range ({}, {}) as 'dfp': its magnitude needs the shift {}, at most 14 is possible",
           -mm, mm, shift);
    if (15 - shift > 1023)
      fail("Can not quantize the range ({}, {}) as 'dfp': the divisor 2^{} - 1 of its shift {} exceeds a double", -mm,
           mm, 15 - shift, shift);
    return {dfp_scale(15 - shift), 0, -mm, mm};
  }
  fail("Unsupported qtype '{}': expected 'asym', 'sym' or 'dfp'", qtype);
}

// Repeats the step computation of _cal_scale_zp_min_max but reports a problem as text instead of
// failing; an empty string means none was found. The formulas of the two must change together, or
// this check will judge a step that is not the one used.
std::string range_fault(double min_val, double max_val, std::string_view dtype, std::string_view qtype,
                        bool narrow_range) {
  if (!std::isfinite(min_val) || !std::isfinite(max_val)) return "a quantiser takes finite bounds";
  if (!(max_val > min_val)) return "a quantiser takes a max above the min";
  // A dtype that is not quantised has no step, so finite and ordered bounds are enough.
  if (!is_quant_dtype(dtype)) return "";
  auto [d_min, d_max] = get_dtype_min_max(dtype);
  if (narrow_range) ++d_min;
  const double width = static_cast<double>(static_cast<uint64_t>(d_max) - static_cast<uint64_t>(d_min));
  // With max above min, at least one of these is non-zero even after the stretch to 0. That keeps
  // m above 0, as dfp_shift needs.
  const double lo = std::min(min_val, 0.0), hi = std::max(max_val, 0.0);
  const double m = std::max(std::fabs(lo), std::fabs(hi));
  // The step before any fallback: a range too narrow for one gets no substitute here.
  double step = 0;
  if (qtype == qval::asym) {
    step = (hi - lo) / width;
  } else if (qtype == qval::sym) {
    step = m / std::floor(width / 2);
  } else if (qtype == qval::dfp) {
    const int64_t shift = dfp_shift(m);
    if (shift >= 15)
      return fmt::format(
          "as 'dfp' its magnitude {} needs the shift {}, at most 14 is possible (a magnitude below 16384)",
          float_repr(m), shift);
    // A step of 0 stands for the tiny magnitudes that the computation refuses, and the float32
    // test below then reports them as too small.
    step = 15 - shift > 1023 ? 0.0 : dfp_scale(15 - shift);
  } else {
    return "";  // the parameter computation names the qtype
  }
  const float held = static_cast<float>(step);
  if (std::isinf(held))
    return fmt::format("its {} step {} is above the largest float32 ({}), which holds the device model's scales", dtype,
                       float_repr(step), float_repr(std::numeric_limits<float>::max()));
  // Zero and subnormal values both fail isnormal. An int8 'asym' range of (0, 1e-36) has a step of
  // about 3.9e-39, below the limit of about 1.18e-38. Infinity also fails it, so it has to be
  // handled first.
  if (!std::isnormal(held))
    return fmt::format(
        "its {} step {} is below the smallest normal float32 ({}), which holds the device model's scales", dtype,
        float_repr(step), float_repr(std::numeric_limits<float>::min()));
  return "";
}

namespace {

// An Add, Mul or Where whose float constant holds an element below -3e38 and no NaN: the
// constant that optimization_level=3 corrects to -10000.
bool holds_corrected_fill(const IRGraph& ir, const onnx::NodeProto& node) {
  constexpr std::string_view kFillOps[] = {"Add", "Mul", "Where"};
  if (std::find(std::begin(kFillOps), std::end(kFillOps), node.op_type()) == std::end(kFillOps)) return false;
  for (const std::string& inp : node.input()) {
    // An empty name marks an omitted optional input in ONNX and has no constant to look up.
    if (inp.empty() || !ir.is_const(inp)) continue;
    const std::optional<Array> c = ir.get_const(inp);
    if (!c || !is_float_dtype(c->dtype())) continue;
    const std::vector<double> v = c->to_vector<double>();
    // A NaN rules out only the constant that holds it; the next input is still examined. Both -inf
    // and the lowest float32, about -3.4e38, are below the limit, while a fill of -1e9 is not.
    if (std::none_of(v.begin(), v.end(), [](double x) { return std::isnan(x); }) &&
        std::any_of(v.begin(), v.end(), [](double x) { return x < -3e38; }))
      return true;
  }
  return false;
}

}  // namespace

// Gives a sentence to append to an error message, or nothing if the advice would not help. The
// text begins with a space for that reason, and the view stays valid after return because it
// refers to a string literal.
std::string_view infinite_fill_remedy(const IRGraph& ir, const std::string& tensor) {
  if (ir.opt_level >= 3) return "";
  constexpr std::string_view kRemedy =
      " Set optimization_level=3, which corrects the fills below -3e+38 (-inf among them) of Add, Mul and Where "
      "constants to -10000.";
  // The tensor is such a fill, or is computed from one: the correction reaches it.
  if (ir.is_const(tensor)) {
    for (const onnx::NodeProto* n : ir.next_nodes(tensor))
      if (holds_corrected_fill(ir, *n)) return kRemedy;
    return "";
  }
  // Walks backwards from the tensor through its producers. The seen set keeps shared ancestors
  // from being expanded twice. Constant inputs are not pushed, because holds_corrected_fill
  // already looks at them from the node that uses them.
  std::vector<std::string> stack = {tensor};
  std::unordered_set<std::string> seen = {tensor};
  while (!stack.empty()) {
    // The name is moved out before the pop, and not held by reference, since the pushes below can
    // reallocate the stack.
    const std::string name = std::move(stack.back());
    stack.pop_back();
    for (const onnx::NodeProto* n : ir.pre_nodes(name)) {
      if (holds_corrected_fill(ir, *n)) return kRemedy;
      for (const std::string& inp : n->input())
        if (!inp.empty() && !ir.is_const(inp) && seen.insert(inp).second) stack.push_back(inp);
    }
  }
  return "";
}

// Turns the min and max of a record into scale and zero point, then does the same for the integer
// entries under its fake_convert. The stored min and max are replaced by the range the quantiser
// covers, so a 'sym' record with (-1, 3) ends up with (-3, 3).
void cal_scale_zp(const IRGraph& ir, QuantRecord& par) {
  const bool narrow_range = get_flag(par, qkey::narrow_range);
  const std::vector<double> mins = get_reals(par, qkey::min);
  const std::vector<double> maxs = get_reals(par, qkey::max);
  const size_t channels = std::min(mins.size(), maxs.size());

  // Every refusal comes before the first write.
  std::vector<QuantRecord*> int_subs;
  if (const Value* cvt = find_key(par, qkey::fake_convert)) {
    if (!cvt->is_map()) fail("quant_tab['{}']['fake_convert'] must be a dict, not {}", record_label(par), repr(*cvt));
    for (auto& [node, sub] : get_map(par, qkey::fake_convert)) {
      if (!sub.is_map())
        fail("quant_tab['{}']['fake_convert']['{}'] must be a dict, not {}", record_label(par), node, repr(sub));
      if (is_quant_dtype(get_text(sub.as_map(), qkey::dtype, sub_record_label(par, node))))
        int_subs.push_back(&sub.as_map());
    }
  }
  // The entries take their step from a single range, so an empty min or max is refused here just
  // like a per-channel one.
  if (!int_subs.empty() && (mins.size() != 1 || maxs.size() != 1))
    fail(logged, "The 'min/max' of '{}' has {} channels: its fake_convert entries need one range!", record_label(par),
         std::max(mins.size(), maxs.size()));
  std::string dtype;
  if (channels > 0) dtype = get_text(par, qkey::dtype);
  const bool quantized = channels > 0 && is_quant_dtype(dtype);
  // The qtype is read only if something will be quantised, so a float record without integer
  // entries does not need one.
  const std::string qtype = quantized || !int_subs.empty() ? get_text(par, qkey::qtype) : std::string();
  for (size_t c = 0; c < channels; ++c) {
    // Float records pass through this check too, not only quantised ones.
    if (!std::isfinite(mins[c]) || !std::isfinite(maxs[c]))
      fail(logged, "The 'min/max' of '{}' is not finite: ({}, {})!{}", record_label(par), mins[c], maxs[c],
           infinite_fill_remedy(ir, record_label(par)));
    // A 16-bit dynamic fixed-point range needs a shift below 15: magnitudes under 2^14.
    if (quantized && dtype == "int16" && qtype == qval::dfp &&
        std::max(std::fabs(mins[c]), std::fabs(maxs[c])) >= 16384)
      fail(logged,
           "The 'min/max' of '{}' is too large for 'w16a16i_dfp'! Please try other quantized_dtype: "
           "quantized_dtype='w16a16i' scales its 16 bits to the range, of any size",
           record_label(par));
  }

  std::vector<double> v_s, v_min, v_max;
  std::vector<int64_t> v_zp;
  if (quantized) {
    std::optional<double> s_max;
    for (size_t c = 0; c < channels; ++c) {
      const ScaleZp r = _cal_scale_zp_min_max(mins[c], maxs[c], dtype, qtype, narrow_range);
      v_s.push_back(r.scale);
      v_zp.push_back(r.zero_point);
      v_min.push_back(r.min);
      v_max.push_back(r.max);
      // An 'asym' or 'sym' channel with the range (0, 0) carries a substitute step, which could
      // exceed the real ones and raise the floor for the other channels. If no channel counts,
      // s_max stays empty and the substitutes are kept.
      if (!(r.min == 0.0 && r.max == 0.0) && (!s_max || r.scale > *s_max)) s_max = r.scale;
    }
    // No channel's scale below 1/16384 (1/1024 on lite) of the largest non-zero-range one.
    if (v_s.size() >= 2 && s_max && *s_max != 0.0) {
      // With a largest step of 0.5, the floor is about 3.1e-5, or about 4.9e-4 on lite. Channels
      // with the range (0, 0) are set to it even if their substitute step was larger.
      const double s_min = *s_max / (ir.npu_target == NpuTarget::lite ? 1024.0 : 16384.0);
      for (size_t i = 0; i < v_s.size(); ++i)
        if ((v_min[i] == 0.0 && v_max[i] == 0.0) || v_s[i] < s_min) v_s[i] = s_min;
    }
    set_reals(par, qkey::scale, v_s);
    set_ints(par, qkey::zero_point, v_zp);
    set_reals(par, qkey::min, v_min);
    set_reals(par, qkey::max, v_max);
  }

  for (QuantRecord* sub : int_subs) {
    // The range is read from the record again, so a quantised parent passes on its widened bounds
    // and a float parent its original ones. The qtype comes from the parent, the dtype from the
    // entry.
    const ScaleZp r = _cal_scale_zp_min_max(get_reals(par, qkey::min).at(0), get_reals(par, qkey::max).at(0),
                                            get_text(*sub, qkey::dtype), qtype, narrow_range);
    set_reals(*sub, qkey::scale, {r.scale});
    set_ints(*sub, qkey::zero_point, {r.zero_point});
  }
}

// Only logs and changes nothing in the table. For a record with a 'custom' entry it compares three
// ranges: the one before the edit, the one asked for and the one now stored.
void _custom_tips(const QuantTab& quant_tab, const EditNotes* notes) {
  for (const auto& [k, par] : quant_tab) {
    const Value* cv = find_key(par, qkey::custom);
    if (!cv) continue;
    const Map& custom = get_map(par, qkey::custom, k);
    // This helper and the two below return references into the table, so nothing is copied.
    auto entry = [&](std::string_view key) -> const Value& {
      const Value& v = get_value(custom, key, k);
      if (!v.is_list()) fail("quant_tab['{}']['custom']['{}'] must be a list, not {}", k, key, repr(v));
      return v;
    };
    auto first = [&](const Value& list, std::string_view key) -> const Value& {
      if (list.as_list().empty()) fail("quant_tab['{}']['{}'] is empty", k, key);
      return list.as_list().front();
    };
    auto list_of = [&](std::string_view key) -> const Value& {
      const Value& v = get_value(par, key, k);
      if (!v.is_list()) fail("quant_tab['{}']['{}'] must be a list, not {}", k, key, repr(v));
      return v;
    };
    const Value& min = list_of(qkey::min);
    const Value& max = list_of(qkey::max);
    const bool single = min.as_list().size() < 2;
    // Single numbers for a per-layer record, whole lists otherwise.
    auto pair = [&](const Value& lo, std::string_view lo_key, const Value& hi, std::string_view hi_key) {
      return single ? fmt::format("({}, {})", repr(first(lo, lo_key)), repr(first(hi, hi_key)))
                    : fmt::format("({}, {})", repr(lo), repr(hi));
    };
    // The four lists are fetched before the first warning, so a missing or malformed one fails
    // before part of the report is printed.
    const Value& min_from = entry(qkey::min_from);
    const Value& max_from = entry(qkey::max_from);
    const Value& min_to = entry(qkey::min_to);
    const Value& max_to = entry(qkey::max_to);
    VEXALog::w(fmt::format("The (min, max) of quantize_parameters['{}'] were changed:", k));
    VEXALog::w(fmt::format("    from: {}", pair(min_from, qkey::min_from, max_from, qkey::max_from)));
    VEXALog::w(fmt::format("    to  : {}", pair(min_to, qkey::min_to, max_to, qkey::max_to)));
    const Value& ori_min = list_of(qkey::ori_min);
    const Value& ori_max = list_of(qkey::ori_max);
    // Only the first entries are compared with the original range, also for a per-channel record.
    // A min moved from -5 to -8 is reported, one moved to -4 is not.
    const Value& to0 = first(min_to, qkey::min_to);
    const Value& ori0 = first(ori_min, qkey::ori_min);
    if (to0.as_number() < ori0.as_number())
      VEXALog::w(fmt::format("        min = {} < {}, may reduce the accuracy!", repr(to0), repr(ori0)));
    const Value& tomax0 = first(max_to, qkey::max_to);
    const Value& orimax0 = first(ori_max, qkey::ori_max);
    if (tomax0.as_number() > orimax0.as_number())
      VEXALog::w(fmt::format("        max = {} > {}, may reduce the accuracy!", repr(tomax0), repr(orimax0)));
    // A stored range still equal to the old one means the edit had no effect; one that differs
    // from the request was changed afterwards, for example (-1, 3) widened to (-3, 3) by 'sym'. An
    // edit stored exactly as asked goes to the continue and gets no note.
    if (min == min_from && max == max_from)
      VEXALog::w("    BUT IT IS INVALID!");
    else if (!(min == min_to) || !(max == max_to))
      VEXALog::w(fmt::format("    But final to {}!", pair(min, qkey::min, max, qkey::max)));
    else
      continue;
    if (!notes) continue;
    if (const auto note = notes->find(k); note != notes->end()) VEXALog::w(note->second);
  }
}

}  // namespace vexa

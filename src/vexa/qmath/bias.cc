// Bias quantisation parameters of convolution, Gemm and recurrent nodes, with the weight
// and bias scale adjustments they need.
#include <algorithm>
#include <cmath>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/internal.h"
#include "vexa/qmath/qmath.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

using qmath_detail::is_recurrent_op;

// Only these three signed names have a width here; any other dtype, unsigned ones included, ends
// in the failure below.
int bits_of(std::string_view dtype) {
  if (dtype == "int4") return 4;
  if (dtype == "int8") return 8;
  if (dtype == "int16") return 16;
  fail("_get_dtype_qscale: no step factor for '{}'", dtype);
}

// Returns a reference into the table, so callers edit the record itself. A missing name fails
// instead of gaining an empty record.
QuantRecord& record_of(QuantTab& tab, const std::string& name, const onnx::NodeProto& node) {
  auto it = tab.find(name);
  if (it == tab.end()) fail("quant_tab has no record of '{}', an input of '{}'", name, node.name());
  return it->second;
}

// a * b element by element, a single entry of b applying to all (numpy broadcasting).
std::vector<double> times(std::vector<double> a, const std::vector<double>& b, std::string_view what) {
  // The lengths are checked before the loop, which indexes b by a's positions unless b holds a
  // single entry.
  if (b.size() != 1 && b.size() != a.size())
    fail("operands could not be broadcast together: {} has {} entries for {}", what, b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] *= b.size() == 1 ? b[0] : b[i];
  return a;
}

// `v` as `rows` rows of equal length.
size_t row_length(const std::vector<double>& v, int64_t rows, std::string_view what) {
  // Testing rows first keeps the modulo from dividing by zero. 12 entries in 2 rows give a length
  // of 6; 13 entries fail.
  if (rows <= 0 || v.size() % static_cast<size_t>(rows) != 0)
    fail("cannot reshape the {} entries of {} into {} rows", v.size(), what, rows);
  return v.size() / static_cast<size_t>(rows);
}

// The largest entry of powers[r * len + c] for columns [c0, c1) of every row; 0 over none.
int64_t max_power(const std::vector<int64_t>& powers, size_t rows, size_t len, size_t c0, size_t c1) {
  int64_t best = 0;
  bool any = false;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = c0; c < std::min(c1, len); ++c) {
      const int64_t p = powers[r * len + c];
      // The first entry seen replaces the initial 0 instead of competing with it, so the result is
      // a true maximum even if every power were negative.
      best = any ? std::max(best, p) : p;
      any = true;
    }
  return best;
}

double at(const std::vector<double>& v, int64_t i, const QuantRecord& par, std::string_view key) {
  if (i < 0 || static_cast<size_t>(i) >= v.size())
    fail("index {} is out of range for quant_tab['{}']['{}'] of {} entries", i, record_label(par), key, v.size());
  return v[static_cast<size_t>(i)];
}

}  // namespace

// The factor is 2 to the difference in width: from int8 to int16 it is 2^(16-8) = 256, from int16
// to int8 1/256, and 1 for equal widths.
double _get_dtype_qscale(std::string_view dtype, std::string_view dtype_to) {
  return std::ldexp(1.0, bits_of(dtype_to) - bits_of(dtype));
}

namespace {

// A weight record's per-channel lists and a bias record's, read once for _adjust_w_scale.
struct ScaleLists {
  std::vector<double> w_scale, w_min, w_max, b_min, b_max, b_scale;
  bool usable = false;  // the bias lists have the weight scale's length
};

// Reads the lists of both records. When the lengths differ, usable stays false and w_min and w_max
// stay empty, so callers must test usable before calling adjust_w_scale.
ScaleLists scale_lists(const QuantRecord& w_par, const QuantRecord& b_par) {
  ScaleLists l;
  l.w_scale = get_reals(w_par, qkey::scale);
  l.b_min = get_reals(b_par, qkey::min), l.b_max = get_reals(b_par, qkey::max),
  l.b_scale = get_reals(b_par, qkey::scale);
  const size_t n = l.w_scale.size();
  l.usable = l.b_min.size() == n && l.b_max.size() == n && l.b_scale.size() == n;
  if (!l.usable) return l;
  l.w_min = get_reals(w_par, qkey::min), l.w_max = get_reals(w_par, qkey::max);
  return l;
}

// _adjust_w_scale on the lists: true when the weight scale changed.
bool adjust_w_scale(ScaleLists& l, const QuantRecord& w_par, int64_t w_i, const QuantRecord& b_par, int64_t b_i,
                    const std::vector<double>& i_scale, double qscale) {
  // Only a channel whose weight range is exactly [0, 0] goes on. Zero divided by any scale is
  // still zero, so its scale can grow without costing the weights precision.
  if (at(l.w_min, w_i, w_par, qkey::min) != 0.0 || at(l.w_max, w_i, w_par, qkey::max) != 0.0) return false;
  // A bias entry that is zero as well gains nothing from a larger scale.
  if (at(l.b_min, b_i, b_par, qkey::min) == 0.0 && at(l.b_max, b_i, b_par, qkey::max) == 0.0) return false;
  if (i_scale.empty()) fail("The data scale of the bias '{}' is empty", record_label(b_par));
  // The bias scale is later formed as weight scale x qscale x data scale, so dividing the bias's
  // own scale by the data scale gives the weight scale times qscale that it needs. Just the first
  // data scale is used.
  const double w_scale_new = at(l.b_scale, b_i, b_par, qkey::scale) / i_scale[0];
  double& w = l.w_scale[static_cast<size_t>(w_i)];
  // The scale is raised, never lowered. With bias scale 0.02, data scale 0.1 and qscale 1, the
  // need is 0.2: a weight scale of 0.001 becomes 0.2, while one of 0.3 stays.
  if (w_scale_new <= w * qscale) return false;
  w = w_scale_new / qscale;
  return true;
}

}  // namespace

// Single-entry form: it reads the lists afresh on each call and writes the weight scale back only
// if it changed, so a later call sees what an earlier one stored.
void _adjust_w_scale(QuantRecord& w_par, int64_t w_i, const QuantRecord& b_par, int64_t b_i,
                     const std::vector<double>& i_scale, double qscale) {
  ScaleLists l = scale_lists(w_par, b_par);
  if (l.usable && adjust_w_scale(l, w_par, w_i, b_par, b_i, i_scale, qscale)) set_reals(w_par, qkey::scale, l.w_scale);
}

// Stores new_scale as the bias scale, first enlarging it by powers of two where it is finer than
// the scale the bias had originally. The caller's vector is changed in place too, but keeps its
// length.
void _set_b_scale(QuantRecord& b_par, std::vector<double>& new_scale, bool is_lstm, int64_t n_directions) {
  // The scale found on the first call is kept under its own key. Later calls compare with that one
  // and not with a scale already replaced at the end of this method.
  if (!has_key(b_par, qkey::ori_scale)) set_reals(b_par, qkey::ori_scale, get_reals(b_par, qkey::scale));
  const std::vector<double> ori = get_reals(b_par, qkey::ori_scale);
  if (!ori.empty()) {
    const std::vector<double> b_min = get_reals(b_par, qkey::min), b_max = get_reals(b_par, qkey::max);
    std::vector<int64_t> powers(new_scale.size(), 0);
    for (size_t i = 0; i < new_scale.size(); ++i) {
      const auto ii = static_cast<int64_t>(i);
      // An entry with range [0, 0] holds nothing that could overflow, so it asks for no power.
      if (at(b_min, ii, b_par, qkey::min) == 0.0 && at(b_max, ii, b_par, qkey::max) == 0.0) continue;
      const double s = new_scale[i];
      const double s_ori = at(ori, ii, b_par, qkey::ori_scale);
      // The tolerance absorbs floating-point noise. Without it a ratio just above 1 would have a
      // tiny positive logarithm, which ceil turns into 1, doubling the scale for nothing.
      const bool close = std::fabs(s - s_ori) <= 1e-13 + 1e-7 * std::fabs(s_ori);
      // The smallest power of two that brings s up to s_ori: for s = 0.01 and s_ori = 0.05 the
      // ratio is 5, its log2 about 2.32, the power 3, and the scale becomes 0.08.
      if (s < s_ori && !close) powers[i] = static_cast<int64_t>(std::ceil(std::log(s_ori / s) / std::log(2.0)));
    }
    if (!is_lstm) {
      // One power for the whole bias: the largest any entry needs (0 over no entries).
      const int64_t power = max_power(powers, 1, powers.size(), 0, powers.size());
      if (power != 0) {
        VEXALog::w(fmt::format("Adjust scale of bias '{}'!", get_text(b_par, qkey::name)));
        for (double& s : new_scale) s = std::ldexp(s, static_cast<int>(power));
      }
    } else if (get_text(b_par, qkey::qmethod) == qval::channel) {
      // One power for the W parts and one for the R parts of all directions.
      const size_t len = row_length(new_scale, n_directions, "the bias scale");
      // Half of one direction's entries, taken from the scale still in the record. 16 entries over
      // 2 directions give dim 4, so columns 0 to 3 of each row are W and the rest R.
      const auto dim = static_cast<size_t>(static_cast<double>(get_reals(b_par, qkey::scale).size()) /
                                           static_cast<double>(n_directions) / 2.0);
      const auto rows = static_cast<size_t>(n_directions);
      const int64_t power0 = max_power(powers, rows, len, 0, dim);
      const int64_t power1 = max_power(powers, rows, len, dim, len);
      if (power0 != 0 || power1 != 0) {
        VEXALog::w(fmt::format("Adjust scale of bias '{}'!", get_text(b_par, qkey::name)));
        std::vector<double> scaled = new_scale;
        for (size_t r = 0; r < rows; ++r)
          for (size_t c = 0; c < len; ++c)
            scaled[r * len + c] = std::ldexp(scaled[r * len + c], static_cast<int>(c < dim ? power0 : power1));
        new_scale = std::move(scaled);
      }
    } else {
      // Per-tensor recurrent bias: the W and the R entry each keep their own power.
      if (new_scale.size() < 2) fail("The bias scale of '{}' needs a W and an R entry", get_text(b_par, qkey::name));
      // Entry 0 belongs to W and entry 1 to R, the order in which cal_bias appends them. A power
      // of 0 leaves the entry as it is.
      for (size_t i = 0; i < 2; ++i) new_scale[i] = std::ldexp(new_scale[i], static_cast<int>(powers[i]));
    }
  }
  // Reached on every path that does not fail, so the new scale is stored even when the original
  // list is empty and nothing was compared.
  set_reals(b_par, qkey::scale, new_scale);
}

// ParamLinks uses this test as well to decide which records belong together, so an operator added
// here also changes the grouping.
bool qmath_detail::has_bias_input(std::string_view op) {
  return op == "Conv" || op == "ConvTranspose" || op == "Gemm" || is_recurrent_op(op);
}

// Other operators also get 2, so the index alone does not show that a node has a bias.
int qmath_detail::bias_input(std::string_view op) { return is_recurrent_op(op) ? 3 : 2; }

// Derives the bias scale from the data and weight scales, which must already be computed, and sets
// its zero points to 0. It may also change the weight scale. Nodes without a usable bias record,
// or whose data is not a narrow integer type, are left alone.
void cal_bias(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& quant_tab) {
  const std::string& op = node.op_type();
  const bool recurrent = is_recurrent_op(op);
  if (!qmath_detail::has_bias_input(op)) return;
  if (node.input_size() < 2) return;
  int data = 0, weight = 1;
  // Either operand of Gemm may be the weight, so the constant one is taken as such. Two computed
  // operands leave the bias untouched; two constant ones are an error.
  if (op == "Gemm") {
    const bool a_const = ir.is_const(node.input(0)), b_const = ir.is_const(node.input(1));
    if (a_const && !b_const) {
      data = 1;
      weight = 0;
    } else if (a_const == b_const) {
      if (a_const) fail(logged, "The input A/B of 'Gemm' are both const!");
      return;
    }
  }
  QuantRecord& i_par = record_of(quant_tab, node.input(data), node);
  QuantRecord& w_par = record_of(quant_tab, node.input(weight), node);
  QuantRecord* r_par = nullptr;
  const int b_idx = qmath_detail::bias_input(op);
  if (recurrent) {
    if (node.input_size() < 3) return;
    r_par = &record_of(quant_tab, node.input(2), node);
  }
  if (node.input_size() <= b_idx) return;
  auto bit = quant_tab.find(node.input(b_idx));
  // Unlike the data and weight records, a missing or empty bias record is no error; the node is
  // simply skipped.
  if (bit == quant_tab.end() || bit->second.empty()) return;
  QuantRecord& b_par = bit->second;

  std::string i_dtype = get_text(i_par, qkey::dtype);
  const std::string w_dtype = get_text(w_par, qkey::dtype);
  std::vector<double> i_scale = get_reals(i_par, qkey::scale);
  // If the data record holds a non-empty conversion entry for this node, its dtype and scale
  // replace the record's own, since they describe what this node receives.
  if (const QuantRecord* cvt = _get_fake_cvt(&i_par, node.name()); cvt && !cvt->empty()) {
    const std::string label = sub_record_label(i_par, node.name(), node.input(data));
    i_dtype = get_text(*cvt, qkey::dtype, label);
    i_scale = get_reals(*cvt, qkey::scale, label);
  }
  // The order matters: data of another type ends the work quietly, while narrow integer data with
  // a weight of another type is an error.
  if (!is_narrow_int_dtype(i_dtype)) return;
  if (!is_narrow_int_dtype(w_dtype)) fail(logged, "Invalid w_par['dtype'] = {} for {}!", w_dtype, node.input(1));
  if (get_text(b_par, qkey::dtype) != "int32") return;
  const double qscale = _get_dtype_qscale(w_dtype, i_dtype);

  std::vector<double> b_scale_new;
  if (!recurrent) {
    // _adjust_w_scale of every channel, the lists read once.
    if (!get_reals(w_par, qkey::scale).empty()) {
      ScaleLists l = scale_lists(w_par, b_par);
      bool changed = false;
      // Channel k of the weight pairs with entry k of the bias. All channels work on one copy of
      // the lists, written back once after the loop.
      for (size_t k = 0; l.usable && k < l.w_scale.size(); ++k)
        changed |= adjust_w_scale(l, w_par, static_cast<int64_t>(k), b_par, static_cast<int64_t>(k), i_scale, qscale);
      if (changed) set_reals(w_par, qkey::scale, l.w_scale);
    }
    std::vector<double> ws = get_reals(w_par, qkey::scale);
    for (double& s : ws) s *= qscale;  // weight scale x qscale first, then x the data scale
    b_scale_new = times(std::move(ws), i_scale, "the data scale");
    _set_b_scale(b_par, b_scale_new, false);
  } else {
    if (qscale != 1.0) fail(logged, "Not support qscale = {} for LSTM bias!", float_repr(qscale));
    const int64_t n_directions = qmath_detail::n_directions(ir, node);
    const std::string& w_method = get_text(w_par, qkey::qmethod);
    // The three records must agree because the weight's method alone selects the list layout used
    // for all of them below.
    if (w_method != get_text(*r_par, qkey::qmethod) || w_method != get_text(b_par, qkey::qmethod))
      fail(logged, "The 'qmethod' of W/R/B of '{}' is inconsistent!", node.name());

    // The hidden state's scale: from input 5 when the node gives one, else [-1, 1] symmetric.
    double h_min = -1.0, h_max = 1.0;
    std::string h_dtype = get_text(i_par, qkey::dtype), h_qtype(qval::sym);
    // An optional input can be present with an empty name, which means it was left out, so both
    // the count and the name are tested.
    if (node.input_size() >= 6 && !node.input(5).empty()) {
      const QuantRecord& h_par = record_of(quant_tab, node.input(5), node);
      auto single = [&](std::string_view key) {
        const std::vector<double> v = get_reals(h_par, key);
        if (v.size() != 1)
          fail("quant_tab['{}']['{}'] must hold one value, not {}", record_label(h_par, node.input(5)), key, v.size());
        return v[0];
      };
      h_min = single(qkey::min);
      h_max = single(qkey::max);
      h_dtype = get_text(h_par, qkey::dtype);
      h_qtype = get_text(h_par, qkey::qtype);
    }
    const std::vector<double> i_scale_r = {_cal_scale_zp_min_max(h_min, h_max, h_dtype, h_qtype).scale};

    if (w_method == qval::channel) {
      const std::vector<double> w_scale0 = get_reals(w_par, qkey::scale);
      // Entries per direction. The bias row holds the W entries followed by the R entries, so with
      // n_w = 4 and n_b = 8, direction 1 and j = 2 address weight entry 6 and bias entries 10 and
      // 14.
      const int64_t n_w = static_cast<int64_t>(w_scale0.size()) / n_directions;
      const int64_t n_b = static_cast<int64_t>(get_reals(b_par, qkey::scale).size()) / n_directions;
      for (int64_t i = 0; i < n_directions; ++i)
        for (int64_t j = 0; j < n_w; ++j) {
          const int64_t w_i = i * n_w + j;
          _adjust_w_scale(w_par, w_i, b_par, i * n_b + j, i_scale);
          _adjust_w_scale(*r_par, w_i, b_par, i * n_b + n_w + j, i_scale_r);
        }
      // The scales are read from the records again here because the calls above work on the
      // records, not on w_scale0.
      const std::vector<double> bw = times(get_reals(w_par, qkey::scale), i_scale, "the data scale");
      const std::vector<double> br = times(get_reals(*r_par, qkey::scale), i_scale_r, "the hidden scale");
      const size_t lw = row_length(bw, n_directions, "the weight scale");
      const size_t lr = row_length(br, n_directions, "the recurrent weight scale");
      // Lays the rows out as W then R of direction 0, then W then R of direction 1. _set_b_scale
      // relies on this when it splits each row in the middle.
      for (int64_t i = 0; i < n_directions; ++i) {
        const auto iw = static_cast<size_t>(i);
        b_scale_new.insert(b_scale_new.end(), bw.begin() + static_cast<ptrdiff_t>(iw * lw),
                           bw.begin() + static_cast<ptrdiff_t>((iw + 1) * lw));
        b_scale_new.insert(b_scale_new.end(), br.begin() + static_cast<ptrdiff_t>(iw * lr),
                           br.begin() + static_cast<ptrdiff_t>((iw + 1) * lr));
      }
    } else {
      _adjust_w_scale(w_par, 0, b_par, 0, i_scale);
      _adjust_w_scale(*r_par, 0, b_par, 1, i_scale_r);
      b_scale_new = times(get_reals(w_par, qkey::scale), i_scale, "the data scale");
      const std::vector<double> br = times(get_reals(*r_par, qkey::scale), i_scale_r, "the hidden scale");
      b_scale_new.insert(b_scale_new.end(), br.begin(), br.end());
    }
    _set_b_scale(b_par, b_scale_new, true, n_directions);
  }
  // One zero per scale entry keeps both lists the same length.
  set_ints(b_par, qkey::zero_point, std::vector<int64_t>(b_scale_new.size(), 0));
}

}  // namespace vexa

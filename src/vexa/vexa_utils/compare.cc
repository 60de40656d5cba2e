#include "vexa/vexa_utils/compare.h"

#include <algorithm>
#include <cmath>

#include "support/format.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

void check_lengths(const std::vector<float>& u, const std::vector<float>& v) {
  if (u.size() != v.size())
    fail("cannot compare an output of {} elements with a reference of {} elements", u.size(), v.size());
}

template <class T>
const T& entry(const std::vector<T>& list, size_t j, std::string_view what) {
  if (j >= list.size()) fail("print_check_results: {} has no entry at position {}", what, j);
  return list[j];
}

// Markers found in a vector, in the order inf, -inf, nan.
std::vector<std::string> markers(const std::vector<float>& v) {
  bool pos = false, neg = false, nan = false;
  for (float x : v) {
    pos |= x == INFINITY;
    neg |= x == -INFINITY;
    nan |= std::isnan(x);
  }
  std::vector<std::string> out;
  if (pos) out.emplace_back("inf");
  if (neg) out.emplace_back("-inf");
  if (nan) out.emplace_back("nan");
  return out;
}

bool has_nan(const Array& a) {
  if (!is_float_dtype(a.dtype())) return false;
  for (double x : a.to_vector<double>())
    if (std::isnan(x)) return true;
  return false;
}

std::vector<float> affine(const std::vector<float>& q, double scale, int64_t zp) {
  std::vector<float> out(q.size());
  const auto s = static_cast<float>(scale);
  const auto z = static_cast<float>(zp);
  for (size_t i = 0; i < q.size(); ++i) out[i] = (q[i] - z) * s;
  return out;
}

}  // namespace

double cosine_similarity(const std::vector<float>& u, const std::vector<float>& v) {
  check_lengths(u, v);
  double uv = 0, uu = 0, vv = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    uv += static_cast<double>(u[i]) * v[i];
    uu += static_cast<double>(u[i]) * u[i];
    vv += static_cast<double>(v[i]) * v[i];
  }
  // As 1 minus the cosine distance, which is clipped to [0, 2]: never above 1 by rounding.
  const double dist = std::clamp(1.0 - uv / std::sqrt(uu * vv), 0.0, 2.0);
  return 1.0 - dist;
}

double euclidean_distance(const std::vector<float>& u, const std::vector<float>& v) {
  check_lengths(u, v);
  double s = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    const double d = static_cast<double>(u[i]) - v[i];
    s += d * d;
  }
  return std::sqrt(s);
}

bool print_check_results(std::string_view prefix, const std::vector<std::string>& names,
                         const std::vector<std::optional<Array>>& outs_truth,
                         const std::vector<std::optional<Array>>& outs,
                         const std::optional<std::vector<QuantizedTensor>>& torch_outputs,
                         const std::optional<std::vector<std::pair<double, int64_t>>>& quant_params,
                         double cos_threshold) {
  VEXALog::d(fmt::format("{} check results:", prefix));
  bool check_flag = true;
  for (size_t j = 0; j < outs_truth.size(); ++j) {
    const std::optional<Array>& o_truth = outs_truth[j];
    const std::string& name = entry(names, j, "names");
    const std::optional<Array>& o = entry(outs, j, "outs");
    if (!o_truth || !o) continue;
    const std::string head = fmt::format("    \"{}\"", name);
    if (o_truth->size() == 0 || o->size() == 0) {
      VEXALog::w(head + ": array size = 0, maybe it is a dynamic graph!", false);
      continue;
    }
    if (has_nan(*o) && !has_nan(*o_truth)) {
      check_flag = false;
      VEXALog::w(fmt::format(
          "NAN should not be in {}th output, check will be ignored, which may result in a loss in accuracy!", j));
      break;
    }
    // A reference of NaN (a source framework that cannot run a layer) compares with nothing.
    if (has_nan(*o_truth) && !has_nan(*o)) {
      check_flag = false;
      VEXALog::w(fmt::format(
          "NAN should not be in {}th output of the {} reference, check will be ignored, which may result in a loss in "
          "accuracy!",
          j, prefix));
      break;
    }

    std::vector<float> o_truth_f = o_truth->to_vector<float>();
    std::vector<float> o_f = o->to_vector<float>();
    const bool quantised = (torch_outputs || quant_params) && o_truth->dtype() == DType::uint8;
    std::vector<float> o_truth_u8, o_u8;
    if (quantised) {
      o_truth_u8 = o_truth_f;
      o_u8 = o_f;
      if (torch_outputs) {
        const QuantizedTensor& t = entry(*torch_outputs, j, "torch_outputs");
        o_truth_f = affine(t.int_repr.to_vector<float>(), t.scale, t.zero_point);
        o_f = affine(o_u8, t.scale, t.zero_point);
      } else {
        const auto& [scale, zp] = entry(*quant_params, j, "quant_params");
        o_truth_f = affine(o_truth_u8, scale, zp);
        o_f = affine(o_u8, scale, zp);
      }
    }

    std::string tips;
    for (const auto& [key, vec] :
         {std::pair<const char*, const std::vector<float>*>{"truth", &o_truth_f}, {"out", &o_f}}) {
      const std::vector<std::string> found = markers(*vec);
      if (found.empty()) continue;
      tips += tips.empty() ? "  (" : ", ";
      tips += std::string(key) + ": ";
      for (size_t k = 0; k < found.size(); ++k) tips += (k ? "/" : "") + found[k];
    }
    if (!tips.empty()) tips += ")";

    const double cos = cosine_similarity(o_f, o_truth_f);
    const bool found = !tips.empty();
    const double euc = found ? NAN : euclidean_distance(o_f, o_truth_f);
    const std::string cos_text = float_repr(cos);
    const std::string euc_text = found ? "nan" : float_repr(euc);

    if (quantised) {
      const double cos_u8 = cosine_similarity(o_u8, o_truth_u8);
      const double euc_u8 = euclidean_distance(o_u8, o_truth_u8);
      const std::string line = fmt::format("{}: cosine = {},  euclidean = {}, cosine_f = {},  euclidean_f = {}", head,
                                           float_repr(cos_u8), float_repr(euc_u8), cos_text, euc_text);
      if (cos < cos_threshold || found)
        VEXALog::w(line + tips, false);
      else
        VEXALog::d(line);
      continue;
    }
    const std::string line = fmt::format("{}: cosine = {},  euclidean = {}", head, cos_text, euc_text);
    if ((cos > 1.0 || std::isnan(cos)) && !found && euc == 0.0)
      VEXALog::w(line + "  (array maybe all zeros)", false);
    else if (cos < cos_threshold || found)
      VEXALog::w(line + tips, false);
    else
      VEXALog::d(line);
  }
  return check_flag;
}

}  // namespace vexa

#include "vexa/simulator/error_measures.h"

#include <algorithm>
#include <cmath>

#include "support/error.h"

namespace vexa {

namespace {

// The value flattened and read as float32 (a float64 beyond the range becomes infinite).
std::vector<float> as_f32(const Array& a) {
  const Array f = a.dtype() == DType::float32 ? a : a.astype(DType::float32);
  const auto v = f.values<float>();
  return std::vector<float>(v.begin(), v.end());
}

std::string state_of(const std::vector<float>& v) {
  bool zero = true, nan = false, inf = false;
  for (float x : v) {
    zero = zero && x == 0.0f;
    nan = nan || std::isnan(x);
    inf = inf || std::isinf(x);
  }
  if (zero) return "zero";
  if (nan) return "nan";
  if (inf) return "inf";
  return "unknow";
}

double cosine_of(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) fail("The vectors to compare have {} and {} elements", a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  const double denom = std::sqrt(aa * bb);
  if (!(denom > 0) || !std::isfinite(denom) || !std::isfinite(ab)) return std::nan("");
  // Rounding can take the quotient a hair beyond 1.
  return std::clamp(ab / denom, -1.0, 1.0);
}

double euclidean_of(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) fail("The vectors to compare have {} and {} elements", a.size(), b.size());
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    s += d * d;
  }
  return std::sqrt(s);
}

const Array& at(const FeatureMap& map, const std::string& name, const char* which) {
  const auto it = map.find(name);
  if (it == map.end()) fail("The {} feature map holds no tensor '{}'", which, name);
  return it->second;
}

}  // namespace

std::string tensor_state(const Array& t) { return state_of(as_f32(t)); }

double cosine_similarity(const Array& a, const Array& b) { return cosine_of(as_f32(a), as_f32(b)); }

double euclidean_distance(const Array& a, const Array& b) { return euclidean_of(as_f32(a), as_f32(b)); }

void _calc_err(const std::string& name, const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
               const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict) {
  const std::vector<float> f = as_f32(at(f_feature_map, name, "float"));
  const std::vector<float> sims[2] = {as_f32(at(fake_feature_map, name, "simulated")),
                                      as_f32(at(fake_feature_map_f_in, name, "float-fed simulated"))};
  std::optional<Value> cos[2], euc[2];
  for (int i = 0; i < 2; ++i) {
    const double c = cosine_of(f, sims[i]);
    if (std::isnan(c)) continue;
    cos[i] = Value(c);
    euc[i] = Value(euclidean_of(f, sims[i]));
  }
  if (!cos[0] || !cos[1]) {
    const std::string s = state_of(f);
    if (s != "unknow") {
      for (int i = 0; i < 2; ++i) cos[i] = euc[i] = Value("f_" + s);
    } else {
      for (int i = 0; i < 2; ++i) {
        const std::string si = state_of(sims[i]);
        if (si != "unknow" || !cos[i]) cos[i] = euc[i] = Value("q_" + si);
      }
    }
  }
  const auto entry = err_dict.find(name);
  if (entry == err_dict.end()) fail("The analysis record holds no entry for '{}'", name);
  entry->second.insert_or_assign("entire", Map{{"cos", *cos[0]}, {"euc", *euc[0]}});
  entry->second.insert_or_assign("single", Map{{"cos", *cos[1]}, {"euc", *euc[1]}});
}

}  // namespace vexa

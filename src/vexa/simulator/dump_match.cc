/*
 * Pairs the board's dump files with the simulator's tensors by parsing the file names, then
 * measures each pair by cosine similarity and Euclidean distance. _calc_err_runtime drives the
 * rest: it filters the list of unused files by name and operator, tries them in dump order, and
 * stores the measures of the first that fits. The caller's file list and board-fed map are shared
 * state between calls: a used file leaves the list, and the board's values replace the map entry.
 * A measure that can not be computed becomes a text marker instead of a number.
 */
#include "vexa/simulator/dump_match.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"
#include "support/npy.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

// The underscore is left out because it ends the operator segment.
bool op_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ';'; }

// "<digits>_<op>_<tensor>_shape<tail>": the operator segment and the tensor part (up to the
// last "_shape"), or none when the name does not start so.
struct DumpName {
  // Views into the parsed name, so that string must outlive them.
  std::string_view op, tensor, tail;
};
// "12_Conv_a_b_shape_1_3_float.npy" gives op "Conv", tensor "a_b" and tail "_1_3_float.npy".
std::optional<DumpName> parse_dump_name(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  if (i == 0 || i >= f.size() || f[i] != '_') return std::nullopt;
  const size_t op_begin = ++i;
  while (i < f.size() && op_char(f[i])) ++i;
  if (i == op_begin || i >= f.size() || f[i] != '_') return std::nullopt;
  const std::string_view rest = f.substr(i + 1);
  // The last "_shape" is the separator, so a tensor may have "_shape" in its own name:
  // "3_Add_x_shape_shape_2_float.npy" belongs to "x_shape".
  const size_t shape = rest.rfind("_shape");
  if (shape == std::string_view::npos) return std::nullopt;
  return DumpName{f.substr(op_begin, i - op_begin), rest.substr(0, shape), rest.substr(shape + 6)};
}

std::vector<double> as_f64(const Array& a) { return a.to_vector<double>(); }

bool any_nan(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

// Similarity in double; NaN for an operand NaN, none when it cannot be computed.
std::optional<double> cosine_or_none(const std::vector<double>& u, const std::vector<double>& v) {
  if (u.size() != v.size()) fail("The vectors to compare have {} and {} elements", u.size(), v.size());
  if (any_nan(u) || any_nan(v)) return std::numeric_limits<double>::quiet_NaN();
  double uv = 0, uu = 0, vv = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    uv += u[i] * v[i];
    uu += u[i] * u[i];
    vv += v[i] * v[i];
  }
  // The roots are taken before multiplying, because uu * vv could overflow where this product does
  // not. For (3, 4) and (4, 3) the sum uv is 24 and denom 25, so the result is 0.96.
  const double denom = std::sqrt(uu) * std::sqrt(vv);
  // A vector of zeros has no direction, so there is no similarity to report. The negated
  // comparison also catches a NaN denom.
  if (!(denom > 0) || !std::isfinite(denom) || !std::isfinite(uv)) return std::nullopt;
  // Rounding can take the quotient a hair beyond 1.
  return std::clamp(uv / denom, -1.0, 1.0);
}

std::optional<double> euclidean_or_none(const std::vector<double>& u, const std::vector<double>& v) {
  if (u.size() != v.size()) fail("The vectors to compare have {} and {} elements", u.size(), v.size());
  double s = 0;
  for (size_t i = 0; i < u.size(); ++i) s += (u[i] - v[i]) * (u[i] - v[i]);
  const double d = std::sqrt(s);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// One pair's (cos, euc): numbers, or the pair's marker where they cannot be computed.
std::pair<Value, Value> measure_pair(const Array& host, const Array& rt) {
  const std::vector<double> u = as_f64(host), v = as_f64(rt);
  const std::optional<double> c = cosine_or_none(u, v);
  const std::optional<double> d = euclidean_or_none(u, v);
  // The distance decides for the pair: with a NaN operand the cosine is a NaN number but the
  // distance has no value, so both members become the marker.
  if (!d) {
    const std::string m = _handle_nan_values(host, rt).first;
    return {Value(m), Value(m)};
  }
  // With a finite distance the cosine alone can fail: zeros against (3, 4) give the marker and the
  // distance 5.
  return {c ? Value(*c) : Value(_handle_nan_values(host, rt).first), Value(*d)};
}

// Looks up without inserting and fails on an unknown name; `which` only words the message.
const Array& entry_of(const FeatureMap& map, const std::string& name, const char* which) {
  const auto it = map.find(name);
  if (it == map.end()) fail("The {} feature map holds no tensor '{}'", which, name);
  return it->second;
}

}  // namespace

std::vector<std::string> list_dump_npys(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) fail("Can not list the board dump folder '{}': {}", folder, ec.message());
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.ends_with("_float.npy") || n.ends_with("_int64.npy")) names.push_back(std::move(n));
  }
  // A failed increment turns the iterator into the end iterator and so ends the loop. Without this
  // second check a partial list would pass for the whole folder.
  if (ec) fail("Can not list the board dump folder '{}': {}", folder, ec.message());
  return names;
}

bool _onnx_rt_match_func(std::string_view simulator_f, std::string_view runtime_f) {
  // Without ".npy" in the name, find gives npos and the whole name is kept.
  const std::string_view want = simulator_f.substr(0, simulator_f.find(".npy"));
  const std::optional<DumpName> d = parse_dump_name(runtime_f);
  if (!d) return false;
  // A name holding "InputOperator_" anywhere is only read as a model input's dump.
  if (runtime_f.find("InputOperator_") != std::string_view::npos && d->op != "InputOperator") return false;
  return d->tensor == want;
}

std::optional<int64_t> dump_index(std::string_view file) {
  int64_t v = 0;
  const auto r = std::from_chars(file.data(), file.data() + file.size(), v);
  // The error test comes first so that front() is not called on an empty name. from_chars would
  // accept a minus sign, hence the explicit test; a number too large for int64_t gives none as
  // well.
  if (r.ec != std::errc() || r.ptr == file.data() || file.front() == '-' || file.front() == '+') return std::nullopt;
  return v;
}

std::vector<std::string> in_dump_order(std::vector<std::string> files) {
  std::stable_sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    const std::optional<int64_t> ia = dump_index(a), ib = dump_index(b);
    // An indexed name sorts before one without an index, and two without are equal, which keeps
    // the ordering consistent. Comparing numbers puts "9_" before "10_", which a text sort would
    // not.
    if (!ia || !ib) return ia.has_value() && !ib.has_value();
    return *ia < *ib;
  });
  return files;
}

std::optional<std::string> dump_tensor_name(std::string_view file) {
  const std::string_view suffix = file.find("_int64") != std::string_view::npos ? "_int64.npy" : "_float.npy";
  const std::optional<DumpName> d = parse_dump_name(file);
  if (!d || !d->tail.ends_with(suffix)) return std::nullopt;
  return std::string(d->tensor);
}

std::pair<std::string, std::string> _handle_nan_values(const Array& npy_sim, const Array& npy_rt) {
  const std::string s = tensor_state(npy_sim);
  const std::string r = tensor_state(npy_rt);
  // The board's state takes precedence, so when both arrays are special the host's is not
  // reported.
  const std::string m = r != "unknow" ? "rt_" + r : s != "unknow" ? "s_" + s : "unknow";
  return {m, m};
}

Value _safe_cosine_distance(const Array& npy_sim, const Array& npy_rt) {
  const std::optional<double> c = cosine_or_none(as_f64(npy_sim), as_f64(npy_rt));
  return c ? Value(*c) : Value(_handle_nan_values(npy_sim, npy_rt).first);
}

SimilarityDistance _calculate_similarity_distance(const Array& npy_sim, const Array& npy_sim_fake, const Array& npy_rt,
                                                  const Array* npy_f) {
  SimilarityDistance r;
  std::tie(r.cos, r.euc) = measure_pair(npy_sim, npy_rt);
  std::tie(r.cos_3, r.euc_3) = measure_pair(npy_sim_fake, npy_rt);
  r.cos_2 = r.euc_2 = Value(int64_t{0});
  if (npy_f) std::tie(r.cos_2, r.euc_2) = measure_pair(*npy_f, npy_rt);
  return r;
}

void _calc_err_runtime(const std::string& name, std::vector<std::string>& rt_float_npys, const std::string& rt_npy_path,
                       const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
                       FeatureMap& fake_feature_map_rt_in, ErrDict& err_dict, bool check_shape,
                       std::string_view board_name) {
  const std::string safe = file_name(board_name.empty() ? std::string_view(name) : board_name);
  // A graph input's dump comes from the board's InputOperator, every other one from a layer.
  std::optional<bool> is_input;
  // is_input stays empty when the record has no entry or no textual op_type; dumps of both kinds
  // are then accepted.
  if (const auto entry = err_dict.find(name); entry != err_dict.end())
    if (const auto op = entry->second.find("op_type"); op != entry->second.end() && op->second.is_text())
      is_input = op->second.as_text() == "Input";
  std::vector<std::string> candidates;
  for (const std::string& f : rt_float_npys) {
    if (!_onnx_rt_match_func(safe, f)) continue;
    // Dereferencing the parsed name is valid here, because _onnx_rt_match_func has just returned
    // true and does so only for names that parse.
    if (is_input && (parse_dump_name(f)->op == "InputOperator") != *is_input) continue;
    candidates.push_back(f);
  }
  for (const std::string& candidate : in_dump_order(std::move(candidates))) {
    // The candidates are copies, so the file is looked up again in the caller's list; the iterator
    // is needed for the erase at the end.
    const auto file = std::find(rt_float_npys.begin(), rt_float_npys.end(), candidate);
    const Array rt = load_npy(path_join(rt_npy_path, *file)).astype(DType::float32);
    const Array& sim = entry_of(fake_feature_map, name, "simulated");
    // With simulated shape (1, 8) and dump shape (8) the element counts agree, so the file is
    // refused only under check_shape.
    if (sim.size() != rt.size() || (check_shape && sim.shape() != rt.shape())) {
      VEXALog::w(fmt::format("{} size or shape not match, skip", safe));
      continue;
    }
    // Refers to the map entry that is replaced further down, so the measures must be taken before
    // that.
    const Array& single = entry_of(fake_feature_map_rt_in, name, "board-fed simulated");
    const Array* f = f_feature_map.empty() ? nullptr : &entry_of(f_feature_map, name, "float");
    const auto entry = err_dict.find(name);
    if (entry == err_dict.end()) fail("The analysis record holds no entry for '{}'", name);
    const Shape flat{sim.size()};
    const Array f_flat = f ? f->reshape({f->size()}) : Array();
    const SimilarityDistance m = _calculate_similarity_distance(sim.reshape(flat), single.reshape({single.size()}),
                                                                rt.reshape(flat), f ? &f_flat : nullptr);
    Map runtime;
    runtime.insert_or_assign("entire_sim", Map{{"cos", m.cos}, {"euc", m.euc}});
    if (f) runtime.insert_or_assign("entire", Map{{"cos", m.cos_2}, {"euc", m.euc_2}});
    runtime.insert_or_assign("single_sim", Map{{"cos", m.cos_3}, {"euc", m.euc_3}});
    // Converted before the first change to the caller's data, like the loads and lookups above, so
    // an error in any of them leaves record, map and list as they were.
    Array board = rt.reshape(sim.shape()).astype(sim.dtype());
    entry->second.insert_or_assign("runtime", std::move(runtime));
    fake_feature_map_rt_in.insert_or_assign(name, std::move(board));
    // Each dump serves one tensor: a later call whose name maps to the same tensor part gets the
    // next file in dump order.
    rt_float_npys.erase(file);
    return;
  }
}

}  // namespace vexa

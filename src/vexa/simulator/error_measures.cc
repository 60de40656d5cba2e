/*
 * Scores how far simulated tensors drift from the float ones and turns the scores into a report.
 * Both measuring entry points flatten three versions of a tensor to float32 (float, chained
 * simulation, simulation fed from float) and store two cosine and distance pairs in a record entry
 * that must already exist. Where no cosine can be computed, a text marker naming the cause takes
 * the place of both numbers. The report writer comes last: it reads the filled record, builds each
 * row in a plain and a coloured form, prints the table and writes two text files.
 */
#include "vexa/simulator/error_measures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"
#include "support/format.h"
#include "vexa/simulator/snapshot.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_utils/small_utils.h"

namespace vexa {

namespace {

// The value flattened and read as float32 (a float64 beyond the range becomes infinite).
std::vector<float> as_f32(const Array& a) {
  const Array f = a.dtype() == DType::float32 ? a : a.astype(DType::float32);
  const auto v = f.values<float>();
  // The span reads the storage of the local array, so the values are copied into a vector that can
  // outlive it.
  return std::vector<float>(v.begin(), v.end());
}

// The three flags are gathered over the whole vector because their priority differs from the order
// of discovery: {inf, nan} gives "nan". A NaN fails the comparison with 0 and so clears `zero`,
// negative zero passes it, and an empty vector stays "zero".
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

// One pass gathers the dot product and both squared norms in double, where squares of finite
// float32 values neither overflow nor vanish. NaN as the result is a signal, not an error:
// measure_pairs reads it as "no similarity" and looks for the cause with state_of.
double cosine_of(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) fail("The vectors to compare have {} and {} elements", a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  const double denom = std::sqrt(aa * bb);
  // The negated comparison also catches a NaN denominator, which `denom <= 0` would let through.
  // An all-zero or empty vector gives 0 here, and an infinite element gives an infinite or NaN
  // sum.
  if (!(denom > 0) || !std::isfinite(denom) || !std::isfinite(ab)) return std::nan("");
  // Rounding can take the quotient a hair beyond 1.
  return std::clamp(ab / denom, -1.0, 1.0);
}

// Unlike the cosine this has no guard for NaN or infinite elements, which pass into the result;
// measure_pairs calls it only once the cosine has proved to be a number.
double euclidean_of(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) fail("The vectors to compare have {} and {} elements", a.size(), b.size());
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    s += d * d;
  }
  return std::sqrt(s);
}

// The reference points into `map`, so it holds only as long as that entry does. `which` serves the
// error text alone, telling the three feature maps apart.
const Array& at(const FeatureMap& map, const std::string& name, const char* which) {
  const auto it = map.find(name);
  if (it == map.end()) fail("The {} feature map holds no tensor '{}'", which, name);
  return it->second;
}

}  // namespace

std::string tensor_state(const Array& t) { return state_of(as_f32(t)); }

double cosine_similarity(const Array& a, const Array& b) { return cosine_of(as_f32(a), as_f32(b)); }

double euclidean_distance(const Array& a, const Array& b) { return euclidean_of(as_f32(a), as_f32(b)); }

namespace {

// The "entire" and "single" measures of float `f` against the chained and the float-fed
// simulated values, into the entry `key`.
void measure_pairs(const std::vector<float>& f, const std::vector<float> (&sims)[2], const std::string& key,
                   ErrDict& err_dict) {
  // Index 0 is the chained simulation, stored as "entire", and index 1 the float-fed one, stored
  // as "single". An empty optional means that the cosine could not be computed; the branches below
  // fill each one before it is dereferenced.
  std::optional<Value> cos[2], euc[2];
  for (int i = 0; i < 2; ++i) {
    const double c = cosine_of(f, sims[i]);
    if (std::isnan(c)) continue;
    cos[i] = Value(c);
    euc[i] = Value(euclidean_of(f, sims[i]));
  }
  // The float tensor is examined first, since its fault spoils both comparisons: an all-zero float
  // tensor marks both pairs "f_zero", whatever the simulated values are.
  if (!cos[0] || !cos[1]) {
    const std::string s = state_of(f);
    if (s != "unknow") {
      for (int i = 0; i < 2; ++i) cos[i] = euc[i] = Value("f_" + s);
    } else {
      // The float values are sound here, so the cause lies in a simulated tensor, and each is
      // judged on its own. With a NaN in the chained values only, "entire" becomes "q_nan" in both
      // fields while "single" keeps its numbers.
      for (int i = 0; i < 2; ++i) {
        const std::string si = state_of(sims[i]);
        if (si != "unknow" || !cos[i]) cos[i] = euc[i] = Value("q_" + si);
      }
    }
  }
  // The entry is looked up, not created, because it already carries keys such as "op_type" that
  // the report requires.
  const auto entry = err_dict.find(key);
  if (entry == err_dict.end()) fail("The analysis record holds no entry for '{}'", key);
  entry->second.insert_or_assign("entire", Map{{"cos", *cos[0]}, {"euc", *euc[0]}});
  entry->second.insert_or_assign("single", Map{{"cos", *cos[1]}, {"euc", *euc[1]}});
}

// Gathers values in the order of `positions`, repeats included. No positions give an empty vector,
// whose cosine is NaN and whose state is "zero", so such a part ends up marked "f_zero".
std::vector<float> picked(const std::vector<float>& v, const std::vector<int64_t>& positions) {
  std::vector<float> out;
  out.reserve(positions.size());
  for (int64_t p : positions) {
    if (p < 0 || static_cast<size_t>(p) >= v.size())
      fail("The part's position {} is outside the tensor's {} values", p, v.size());
    out.push_back(v[static_cast<size_t>(p)]);
  }
  return out;
}

}  // namespace

void _calc_err(const std::string& name, const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
               const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict) {
  const std::vector<float> f = as_f32(at(f_feature_map, name, "float"));
  // The order matters: measure_pairs takes element 0 for "entire" and element 1 for "single".
  const std::vector<float> sims[2] = {as_f32(at(fake_feature_map, name, "simulated")),
                                      as_f32(at(fake_feature_map_f_in, name, "float-fed simulated"))};
  measure_pairs(f, sims, name, err_dict);
}

void _calc_err_at(const std::string& name, const std::vector<int64_t>& positions, const std::string& key,
                  const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
                  const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict) {
  // The same positions are applied to all three tensors, which keeps the elements aligned for the
  // comparison. The result goes to `key`, so several parts of one tensor can each have an entry.
  const std::vector<float> f = picked(as_f32(at(f_feature_map, name, "float")), positions);
  const std::vector<float> sims[2] = {
      picked(as_f32(at(fake_feature_map, name, "simulated")), positions),
      picked(as_f32(at(fake_feature_map_f_in, name, "float-fed simulated")), positions)};
  measure_pairs(f, sims, key, err_dict);
}

// ---- report cells ----------------------------------------------------------------------

namespace {

// The two colour marks have the same length, 7 bytes, and the reset has 4; cos_euc relies on this
// when it widens a coloured cell.
constexpr std::string_view kColorErr = "\x1b[1;31m";
constexpr std::string_view kColorWarn = "\x1b[1;33m";
constexpr std::string_view kColorEnd = "\x1b[0m";

// Counts bytes, escape sequences included, which is why cos_euc passes a larger width for coloured
// text. Text already wide enough is returned whole.
std::string pad_to(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Callers deal with state texts first, so a value that is not a number here is a malformed record
// and throws.
double number_of(const Value& v, const char* what) {
  if (!v.is_number()) fail("The measure '{}' is neither a number nor a state text: {}", what, repr(v));
  return v.as_number();
}

}  // namespace

std::string center(std::string_view text, size_t width) {
  if (text.size() >= width) return std::string(text);
  const size_t pad = width - text.size();
  // The extra blank goes left only when both the surplus and the width are odd. "f_zero" in width
  // 7 has one surplus blank and becomes " f_zero"; "f_nan" in width 6 also has one, but it goes
  // right: "f_nan ".
  const size_t left = pad / 2 + (pad & width & 1);
  return std::string(left, ' ') + std::string(text) + std::string(pad - left, ' ');
}

std::string f2s(const Value& f, int max_len) {
  // For max_len 6 the limit is 999999, so 1234567 shows as "999999". Cutting its text instead
  // would show "123456", a plausible but wrong figure.
  const double max_f = std::pow(10.0, max_len) - 1;
  if (f.is_int()) {
    if (static_cast<double>(f.as_int()) > max_f) return fmt::format("{}", static_cast<int64_t>(max_f));
    return std::to_string(f.as_int()).substr(0, static_cast<size_t>(max_len));
  }
  const double v = number_of(f, "euc");
  if (v > max_f) return fmt::format("{}", static_cast<int64_t>(max_f));
  // Below 0.001 the cut text keeps at most one significant digit, or none of the exponent
  // (7.0819e-05 would read "7.0819"): such values show in exponent form with three digits.
  if (v != 0 && std::abs(v) < 1e-3) return fmt::format("{:.2e}", v);
  // Cutting cannot lose integer digits at this point, since larger values were replaced above:
  // 12345.678 becomes "12345.".
  return float_repr(v).substr(0, static_cast<size_t>(max_len));
}

std::pair<std::string, std::string> cos_euc(const Map& d_val, size_t align, bool single, bool runtime) {
  const auto get = [&](const char* key) -> const Value& {
    const auto it = d_val.find(key);
    if (it == d_val.end()) fail("The measure pair has no '{}'", key);
    return it->second;
  };
  const Value& cos = get("cos");
  const Value euc = get("euc").is_none() ? Value(int64_t{0}) : get("euc");
  // The limits tighten as less error can accumulate: a cosine of 0.998 passes in an "entire" cell
  // but is yellow in a "single" one, and 0.9995 passes in a simulator "single" cell but not in a
  // board one.
  const double cos_warn = single && runtime ? 0.9999 : single ? 0.999 : 0.96;
  const double euc_warn = single && runtime ? 5 : single ? 20 : 100;
  size_t align_add = 0;
  auto marked = [&](std::string_view colour, const std::string& s) {
    // Each mark adds 7 + 4 = 11 bytes that take no room on a terminal. The sum widens the coloured
    // cell's padding, so with both values marked an align of 20 pads to 42 bytes and still shows
    // 20 columns.
    align_add += kColorErr.size() + kColorEnd.size();
    return std::string(colour) + s + std::string(kColorEnd);
  };
  std::string cos_str, cos_color, euc_str, euc_color;
  if (cos.is_text()) {
    cos_str = center(cos.as_text(), 7);
    cos_color = marked(kColorErr, cos_str);
  } else {
    const double c = number_of(cos, "cos");
    cos_str = fmt::format("{:.5f}", c);
    cos_color = c < cos_warn ? marked(kColorWarn, cos_str) : cos_str;
  }
  if (euc.is_text()) {
    euc_str = center(euc.as_text(), 6);
    euc_color = marked(kColorErr, euc_str);
  } else {
    euc_str = f2s(euc, 6);
    euc_color = number_of(euc, "euc") > euc_warn ? marked(kColorWarn, euc_str) : euc_str;
  }
  return {pad_to(cos_str + " | " + euc_str, align), pad_to(cos_color + " | " + euc_color, align + align_add)};
}

// ---- report files ----------------------------------------------------------------------

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
// once and names outside ASCII keep the columns aligned.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string ljust(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = chars(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

const Map& pair_of(const Map& entry, const char* key, const std::string& tensor) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->second.is_map())
    fail("The analysis entry of '{}' has no measure pair '{}'", tensor, key);
  return it->second.as_map();
}

// A line of the table on standard output (its colours only on a terminal).
void print_line(std::string_view s) { VEXALog::p(s); }

}  // namespace

void _save_analysis_results(const ErrDict& err_dict, const std::optional<std::string>& output_dir,
                            TensorFileNames* names) {
  // The first column is sized from the escaped texts, as these are what the rows show. This pass
  // also proves that each entry has a text "op_type", which the row loop then reads unchecked, and
  // it does so before any directory or file is made.
  size_t name_len = 0;
  for (const auto& [name, entry] : err_dict) {
    const auto op = entry.find("op_type");
    if (op == entry.end() || !op->second.is_text()) fail("The analysis entry of '{}' has no op_type", name);
    name_len = std::max(name_len, chars(shown_text(name)) + chars(shown_text(op->second.as_text())));
  }
  // The row's "[op] name" form takes 3 of these 8 characters, leaving at least 5 blanks before the
  // first cell.
  name_len += 8;
  const std::string dir = output_dir.value_or("./snapshot");
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directory(dir, ec);
  const std::string error_analysis_path = dir + "/error_analysis.txt";

  // `is_qat` here means that no entry visited has an "entire" measure; it drops the simulator
  // columns and renames the board's "entire" to "entire_sim". "entire" is tested before "runtime"
  // ends the loop, so an entry with both still clears the flag.
  bool is_qat = true, board = false;
  for (const auto& [name, entry] : err_dict) {
    if (entry.contains("entire")) is_qat = false;
    if (entry.contains("runtime")) {
      board = true;
      break;
    }
  }
  print_line("");
  std::string lines;
  if (!is_qat)
    lines +=
        "# simulator_error: calculate the output error of each layer of the simulator (compared to the 'golden' "
        "value).\n"
        "#              entire: output error of each layer between 'golden' and 'simulator', these errors will "
        "accumulate layer by layer.\n"
        "#              single: single-layer output error between 'golden' and 'simulator', can better reflect the "
        "single-layer accuracy of the simulator.\n";
  if (board) {
    lines += "# runtime_error: calculate the output error of each layer of the runtime.\n";
    lines += is_qat ? "#              entire_sim: output error of each layer between 'simulator' and 'runtime', these "
                      "errors will accumulate layer by layer.\n"
                    : "#              entire: output error of each layer between 'golden' and 'runtime', these errors "
                      "will accumulate layer by layer.\n";
    lines +=
        "#              single_sim: single-layer output error between 'simulator' and 'runtime', can better reflect "
        "the single-layer accuracy of runtime.\n";
  }
  lines += "\n";
  // Each group of columns is 44 wide, a 20-wide cell and a 24-wide one, matching the widths given
  // to cos_euc below. The blank name column is added once per header line, by whichever group
  // comes first.
  const std::string blank(name_len, ' '), units = "  cos      euc";
  lines += ljust("layer_name", name_len);
  if (!is_qat) lines += ljust("         simulator_error", 44);
  if (board) lines += ljust("         runtime_error", 44);
  lines += "\n";
  if (!is_qat) lines += blank + ljust("     entire", 20) + ljust("     single", 24);
  if (board)
    lines += (is_qat ? blank + ljust("   entire_sim", 20) : ljust("     entire", 20)) + ljust("  single_sim", 24);
  lines += "\n";
  if (!is_qat) lines += blank + ljust(units, 20) + ljust(units, 24);
  if (board) lines += (is_qat ? blank : std::string()) + ljust(units, 20) + ljust(units, 24);
  lines += "\n";
  lines += std::string(name_len + 40 + (board ? 40 : 0), '-');
  print_line(lines);
  std::string report = lines + "\n";

  for (const auto& [name, entry] : err_dict) {
    // Names are shown with their control characters escaped: a line feed would split the row.
    std::string line =
        ljust(fmt::format("[{}] {}", shown_text(entry.at("op_type").as_text()), shown_text(name)), name_len);
    // From here the row exists twice: `line` goes to the report file, and `line_color` with its
    // escape sequences goes to standard output.
    std::string line_color = line;
    // These rows end before the cells are built, so their entries need no "entire" or "single"
    // pair, which pair_of would otherwise demand.
    if (const auto ns = entry.find("no_show"); ns != entry.end() && ns->second.truthy()) {
      // The figures of this tensor are those of the activation that follows it, whose
      // quantised range is this tensor's own: said in the row instead of blank cells.
      if (const auto with = entry.find("shown_with"); with != entry.end() && with->second.is_text()) {
        const auto next = err_dict.find(with->second.as_text());
        const std::string op =
            next != err_dict.end() && next->second.contains("op_type") ? next->second.at("op_type").as_text() : "layer";
        line += fmt::format("(in the row of {}: the {} after it keeps this range)", shown_text(with->second.as_text()),
                            shown_text(op));
      }
      print_line(line);
      report += line + "\n";
      continue;
    }
    auto add = [&](const std::pair<std::string, std::string>& cell) {
      line += cell.first;
      line_color += cell.second;
    };
    if (!is_qat) {
      add(cos_euc(pair_of(entry, "entire", name), 20));
      add(cos_euc(pair_of(entry, "single", name), 24, true));
    }
    // Board measures are optional per entry: a row without them just ends after the simulator
    // cells, even when the table has board columns.
    if (const auto rt = entry.find("runtime"); rt != entry.end()) {
      if (!rt->second.is_map()) fail("The analysis entry of '{}' holds no map of board measures", name);
      const Map& r = rt->second.as_map();
      add(cos_euc(pair_of(r, is_qat ? "entire_sim" : "entire", name), 20, false, true));
      add(cos_euc(pair_of(r, "single_sim", name), 24, true, true));
    }
    print_line(line_color);
    report += line + "\n";
  }
  // The figure that decides: the lowest entire cosine of the judged entries (a state marker,
  // which is no similarity, lowest of all).
  const std::string* lowest = nullptr;
  // Cosines lie in [-1, 1], so 2 is above each of them and -2, given to a marker below, is under
  // each. The strict comparison keeps the first entry on a tie.
  double lowest_cos = 2;
  size_t judged_rows = 0;
  for (const auto& [name, entry] : err_dict) {
    const auto judged = entry.find("judged");
    const auto entire = entry.find("entire");
    if (judged == entry.end() || !judged->second.truthy() || entire == entry.end() || !entire->second.is_map())
      continue;
    const auto cos = entire->second.as_map().find("cos");
    if (cos == entire->second.as_map().end()) continue;
    ++judged_rows;
    const double c = cos->second.is_number() ? cos->second.as_number() : -2;
    if (c < lowest_cos) lowest_cos = c, lowest = &name;
  }
  // With a single judged row the line would only repeat that row's figure.
  if (lowest && judged_rows > 1) {
    const Value& cos = err_dict.at(*lowest).at("entire").as_map().at("cos");
    // Spells out a marker: "q_nan" reads as quantised values that are partly NaN, "f_zero" as
    // float values that are all 0.
    const auto said = [](const std::string& marker) {
      const std::string side = marker.starts_with("q_") ? "quantised" : "float";
      const std::string what = marker.ends_with("zero") ? "all 0" : marker.ends_with("nan") ? "NaN" : "infinite";
      return fmt::format("{} (no similarity: the {} values are {})", marker, side,
                         what == "all 0" ? what : "partly " + what);
    };
    const std::string line = fmt::format("The lowest cosine of the outputs (entire): {} in the row of {}",
                                         cos.is_number() ? fmt::format("{:.5f}", cos.as_number()) : said(cos.as_text()),
                                         shown_text(*lowest));
    print_line(line);
    report += line + "\n";
  }
  write_file_atomic(error_analysis_path, report, {.sync = false});
  VEXALog::i(fmt::format("The error analysis results save to: {}", error_analysis_path));

  const std::string name_map_path = dir + "/map_name_to_file.txt";
  std::string map = ljust("layer_name", name_len) + ljust("file_name", name_len) + "\n";
  map += std::string(2 * name_len, '-') + "\n";
  for (const auto& [name, entry] : err_dict) {
    if (entry.contains("no_file")) continue;  // a part or another shape set's row: no dumps of its own
    // The stem comes from `names` when given, so that the map agrees with the names this analysis
    // assigned to its dumps.
    map += ljust(shown_text(name), name_len) +
           ljust(shown_text((names ? names->stem(name) : tensor_file_stem(name)) + ".txt"), name_len) + "\n";
  }
  write_file_atomic(name_map_path, map, {.sync = false});
  VEXALog::w(fmt::format("The mapping of layer_name & file_name save to: {}", name_map_path));
}

}  // namespace vexa

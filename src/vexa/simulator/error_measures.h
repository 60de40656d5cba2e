// The per-tensor measures of the accuracy analysis: why a tensor gives no similarity
// (tensor_state) and the float result against the two simulated ones (_calc_err).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

class TensorFileNames;

// The record of one analysis: tensor name -> entry ("op_type", "no_show", "entire",
// "single", "runtime"). A measure pair is a map {"cos", "euc"} of numbers or state markers.
using ErrDict = OrderedMap<std::string, Map>;

// "zero" when every element is 0 (also for no element), else "nan" when one is NaN, else
// "inf" when one is infinite, else "unknow".
std::string tensor_state(const Array& t);

// Cosine similarity and Euclidean distance of two vectors of one length, accumulated in
// double; the similarity is NaN for a zero norm or a NaN or infinite sum. Different lengths
// throw ValueError.
double cosine_similarity(const Array& a, const Array& b);
double euclidean_distance(const Array& a, const Array& b);

// The measures of tensor `name`: float against the chained simulated value ("entire") and
// against the value simulated from float inputs ("single"), each {"cos", "euc"}; what cannot
// be computed becomes "f_<state>" (the float tensor's fault) or "q_<state>". The entry of
// `name` must exist in `err_dict`; only its "entire" and "single" are replaced.
void _calc_err(const std::string& name, const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
               const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict);
// The same measures of the values of `name` at `positions` (a part of a graph output), into
// the entry `key`, which must exist.
void _calc_err_at(const std::string& name, const std::vector<int64_t>& positions, const std::string& key,
                  const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
                  const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict);

// ---- report cells ----------------------------------------------------------------------

// `text` centred in `width` as Python's str.center (an odd surplus blank goes left for an odd
// width, right for an even one); a text at least as wide stays whole.
std::string center(std::string_view text, size_t width);

// A number in at most `max_len` characters: the digits of 10^max_len - 1 above that, else
// its Python text (repr of a float) cut to `max_len` characters; a float below 0.001 other
// than 0 in exponent form with three significant digits instead ("7.08e-05", 8 characters),
// which the cells' widths hold.
std::string f2s(const Value& f, int max_len);

// One table cell of a measure pair {"cos", "euc"} (a none "euc" counts as 0): the plain text
// padded to `align`, and the console text with red state markers and yellow values beyond
// the thresholds (cos below 0.96 / 0.999 single / 0.9999 single on the board; euc above
// 100 / 20 / 5), padded so that both show the same width.
std::pair<std::string, std::string> cos_euc(const Map& d_val, size_t align, bool single = false, bool runtime = false);

// ---- report files ----------------------------------------------------------------------

// Writes "error_analysis.txt" (the table of every entry: simulator measures unless the
// record has none, board measures when an entry has "runtime"; then, where two entries or more
// are marked "judged" (the graph outputs, each part of an output judged apart, each shape set's),
// a line naming the lowest "entire" cosine among them) and "map_name_to_file.txt" (tensor
// name -> the file name of its dumps, for the entries of a tensor of their own) into
// `output_dir` ("./snapshot" when none; created one level deep), each through a temporary
// file and a rename; prints the table with colour marks on standard output and logs both
// paths. Names and file names show their
// control characters escaped (shown_text). `names`: the analysis's file stems, so that the
// map names the snapshot files (tensor_file_stem when null).
void _save_analysis_results(const ErrDict& err_dict, const std::optional<std::string>& output_dir,
                            TensorFileNames* names = nullptr);

}  // namespace vexa

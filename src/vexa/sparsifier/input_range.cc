// The start record of the pass: the element types the dataset list's first sample gives the
// graph inputs, then each input's bounds normalised by its mean and standard deviation.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include "support/files.h"
#include "support/format.h"
#include "support/npy.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/sparsifier/range_math.h"
#include "vexa/sparsifier/sparsifier.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Per graph input, whether the dataset's first sample gives it 8-bit unsigned data; empty when
// there is no dataset list.
std::vector<bool> probe_dataset(const IRGraph& ir, const Map& inputs_meta) {
  // The key itself is required, but its value may be none: that, like a path that does not exist,
  // gives an empty result, and the caller then treats each input as unbounded.
  const auto key = inputs_meta.find("dataset");
  if (key == inputs_meta.end()) fail("inputs_meta has no 'dataset'!");
  std::vector<bool> uint8;
  if (key->second.is_none()) return uint8;
  if (!key->second.is_text()) fail("inputs_meta['dataset'] must be a str, not {}!", repr(key->second));
  const std::string& dataset = key->second.as_text();
  std::error_code ec;
  if (dataset.empty() || !std::filesystem::exists(dataset, ec)) return uint8;
  if (std::filesystem::is_directory(dataset, ec)) fail("The dataset '{}' is a folder, not a list file!", dataset);
  // The first sample of the list, read as calibration reads it (blank lines skipped).
  std::vector<int64_t> line_nos;
  const std::vector<DatasetSample> samples = get_input_paths(dataset, &line_nos);
  if (samples.empty()) fail(logged, "{}", dataset_without_samples(dataset));
  const DatasetSample& files = samples.front();
  // One file per graph input, in the same order, is what lets the caller read uint8[i] for
  // ir.inputs[i].
  if (files.size() != ir.inputs.size())
    fail(logged, "{}", dataset_line_mismatch(line_nos.front(), dataset, files.size(), ir.inputs));
  for (const std::string& path : files) {
    std::string ext = path_splitext(path_basename(path)).second;
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".png") {
      uint8.push_back(true);
    } else if (ext == ".npy") {
      // Images count as 8-bit by their extension alone, while an array file has to be loaded to
      // learn its element type.
      uint8.push_back(load_npy(path).dtype() == DType::uint8);
    } else {
      fail(logged, "Unsupport file {}!", path_basename(path));
    }
  }
  return uint8;
}

// Brings a number, an array or a list of numbers to one vector; a lone number becomes one element,
// which later stands for all channels.
std::vector<float> numbers_of(const Map& rec, const std::string& input, const char* key) {
  const auto it = rec.find(key);
  if (it == rec.end()) fail("inputs_meta['attrs']['{}'] has no '{}'!", input, key);
  const Value& v = it->second;
  if (v.is_number()) return {static_cast<float>(v.as_number())};
  if (v.is_array()) return float_values(v.as_array());
  if (v.is_list() || v.is_tuple()) {
    const std::vector<Value>& items = v.is_list() ? v.as_list() : v.as_tuple();
    std::vector<float> out;
    for (const Value& x : items)
      if (x.is_number()) out.push_back(static_cast<float>(x.as_number()));
    // Items that are not numbers were skipped above, so a shorter result reveals a mixed list and
    // falls through to the failure.
    if (out.size() == items.size()) return out;
  }
  fail("inputs_meta['attrs']['{}']['{}'] must be a number or a list of numbers, not {}!", input, key, repr(v));
}

}  // namespace

Ranges _range_input(const IRGraph& ir, const Map& inputs_meta) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Probing comes before the check for a graph without inputs, so a bad dataset entry is reported
  // there too.
  const std::vector<bool> uint8 = probe_dataset(ir, inputs_meta);
  Ranges in_ranges;
  if (ir.inputs.empty()) return in_ranges;
  const auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) fail("inputs_meta has no 'attrs'!");
  for (size_t i = 0; i < ir.inputs.size(); ++i) {
    const std::string& inp = ir.inputs[i];
    const bool u8 = !uint8.empty() && uint8[i];
    const float lo = u8 ? 0.0f : -inf, hi = u8 ? 255.0f : inf;
    // This is 1 when dimension 1 is not fixed; a mean or std of several values then passes only
    // with the "nhwc" layout.
    const size_t ch = range_channels(ir, inp);
    const auto rec = attrs->second.as_map().find(inp);
    if (rec == attrs->second.as_map().end() || !rec->second.is_map())
      fail("inputs_meta['attrs'] has no record of the input '{}'!", inp);
    const Map& attr = rec->second.as_map();
    const std::vector<float> mean = numbers_of(attr, inp, "mean"), std = numbers_of(attr, inp, "std");
    const auto layout = attr.find("layout");
    const bool channels_last = layout != attr.end() && layout->second == Value("nhwc");
    // With channels last, ch is the size of dimension 1, not the channel count: a {1, 224, 224, 3}
    // input has ch 224 but may carry 3 means, so the length test is waived.
    for (const auto* v : {&mean, &std})
      if (v->empty() || (v->size() != 1 && v->size() != ch && !channels_last))
        fail("The {} of the input '{}' holds {} values, not 1 or {}!", v == &mean ? "mean" : "std", inp, v->size(), ch);
    const auto at = [](const std::vector<float>& v, size_t c) { return v[v.size() == 1 ? 0 : c]; };
    RangeSide lower(ch, lo), upper(ch, hi);
    // With a single mean and a single std each position gets the same bounds, so the layout makes
    // no difference.
    if (!channels_last || (mean.size() == 1 && std.size() == 1)) {
      for (size_t c = 0; c < ch; ++c) {
        // For 8-bit data with mean 127.5 and std 127.5, the bounds 0 and 255 become -1 and 1.
        lower[c] = (lower[c] - at(mean, c)) / at(std, c);
        upper[c] = (upper[c] - at(mean, c)) / at(std, c);
      }
    } else {
      // Channels last: dimension 1 is no channel axis, so each of its positions holds values
      // of every channel.
      const size_t n = std::max(mean.size(), std.size());
      // Starts as an inverted interval so that the first bound replaces both ends. Both lo and hi
      // are tried for each channel because a negative std swaps them. With 0 to 255, means {0,
      // 100} and stds of 1, the channels give 0 to 255 and -100 to 155, hence -100 to 255 overall.
      float l = inf, h = -inf;
      for (size_t c = 0; c < n; ++c)
        for (const float b : {(lo - at(mean, c)) / at(std, c), (hi - at(mean, c)) / at(std, c)}) {
          l = np_min(l, b);
          h = np_max(h, b);
        }
      // np_min and np_max keep a NaN once met, such as 0 / 0 from a zero std, so one undefined
      // channel makes the whole input unbounded.
      if (std::isnan(l) || std::isnan(h)) l = -inf, h = inf;
      std::fill(lower.data(), lower.data() + ch, l);
      std::fill(upper.data(), upper.data() + ch, h);
    }
    in_ranges.insert_or_assign(inp, make_range(std::move(lower), std::move(upper)));
  }
  return in_ranges;
}

}  // namespace vexa

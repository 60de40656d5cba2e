// Reading model inputs from their records in inputs_meta.
#include <fmt/format.h>

#include "support/error.h"
#include "support/format.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/quantizer/internal.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::quantizer_detail {

namespace {

// Looks one field up for the functions below and names both the input and the key in the error
// when it is absent. The reference it returns points into the record, so it lives no longer than
// the caller's map.
const Value& input_key(const Map& rec, const std::string& input, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) fail(logged, "inputs_meta['attrs']['{}'] has no '{}'!", input, key);
  return it->second;
}

// Turns an array, a list or a tuple into doubles. An array is converted whole; the elements of a
// list or tuple are checked one by one, and a single element that is not a number refuses the
// whole value, which the message shows in full.
std::vector<double> numbers_of(const Value& v, const std::string& input, const char* key) {
  std::vector<double> out;
  if (v.is_array()) return v.as_array().to_vector<double>();
  if (!v.is_list() && !v.is_tuple())
    fail(logged, "inputs_meta['attrs']['{}']['{}'] must be a list of numbers, not {}!", input, key, repr(v));
  for (const Value& x : v.is_list() ? v.as_list() : v.as_tuple()) {
    if (!x.is_number())
      fail(logged, "inputs_meta['attrs']['{}']['{}'] must be a list of numbers, not {}!", input, key, repr(v));
    out.push_back(x.as_number());
  }
  return out;
}

// Both levels must be maps: a text or a list under 'attrs' or under the input's name fails here
// just as a missing one does.
const Map& input_record(const Map& inputs_meta, const std::string& input) {
  auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) fail(logged, "inputs_meta has no 'attrs'!");
  auto it = attrs->second.as_map().find(input);
  if (it == attrs->second.as_map().end() || !it->second.is_map())
    fail(logged, "inputs_meta['attrs'] has no record of the input '{}'!", input);
  return it->second.as_map();
}

}  // namespace

InputReader input_reader(const Map& inputs_meta, const std::string& input) {
  const Map& rec = input_record(inputs_meta, input);
  InputReader r;
  const Value& idx = input_key(rec, input, "idx");
  if (!idx.is_int()) fail(logged, "inputs_meta['attrs']['{}']['idx'] must be an int, not {}!", input, repr(idx));
  // Only the type of idx is checked here; DatasetInputs::read holds it against the number of files
  // on a line, which is not known yet.
  r.idx = idx.as_int();
  const Value& layout = input_key(rec, input, "layout");
  if (!layout.is_text())
    fail(logged, "inputs_meta['attrs']['{}']['layout'] must be a str, not {}!", input, repr(layout));
  r.layout = layout.as_text();
  // The key must be present, but its value is taken by its truth value, so another type is not
  // refused as it is for idx, layout and dtype.
  r.rgb2bgr = input_key(rec, input, "rgb2bgr").truthy();
  r.mean = numbers_of(input_key(rec, input, "mean"), input, "mean");
  r.std = numbers_of(input_key(rec, input, "std"), input, "std");
  const Value& dtype = input_key(rec, input, "dtype");
  if (!dtype.is_text()) fail(logged, "inputs_meta['attrs']['{}']['dtype'] must be a str, not {}!", input, repr(dtype));
  r.dtype = dtype.as_text();
  return r;
}

Shape input_shape(const Map& inputs_meta, const std::string& input) {
  const Value& v = input_key(input_record(inputs_meta, input), input, "shape");
  Shape shape;
  for (double d : numbers_of(v, input, "shape")) {
    // Sizes arrive as doubles, so the cast there and back finds fractions: 2.5 becomes 2 and is
    // refused, while 224.0 and 0 pass.
    if (d < 0 || d != static_cast<double>(static_cast<int64_t>(d)))
      fail(logged, "inputs_meta['attrs']['{}']['shape'] must be a list of sizes, not {}!", input, repr(v));
    shape.push_back(static_cast<int64_t>(d));
  }
  return shape;
}

Shape required_shape(const session::TensorDesc& inp) {
  Shape out;
  for (const Dim& d : inp.shape) {
    if (!d.has_value())
      fail(logged, "The input '{}' has a dimension without a size; calibration needs fixed shapes!", inp.name);
    out.push_back(d.value());
  }
  return out;
}

// Keeps a reference to inputs_meta, not a copy, because read looks the records up later; the
// caller's map must outlive this object.
DatasetInputs::DatasetInputs(const Map& inputs_meta) : inputs_meta_(inputs_meta) {
  auto ds = inputs_meta.find("dataset");
  if (ds == inputs_meta.end() || !ds->second.is_text())
    fail(logged, "The calibration needs a dataset file, but inputs_meta['dataset'] is not set!");
  dataset_ = ds->second.as_text();
  input_paths_ = get_input_paths(dataset_, &line_nos_);
  if (input_paths_.empty()) fail(logged, "{}", dataset_without_samples(dataset_));
  // One file per model input on every line: a file more would be left unread.
  if (const std::vector<std::string> model_inputs = described_inputs(inputs_meta); !model_inputs.empty())
    for (size_t k = 0; k < input_paths_.size(); ++k)
      if (input_paths_[k].size() != model_inputs.size())
        fail(logged, "{}", dataset_line_mismatch(line_nos_[k], dataset_, input_paths_[k].size(), model_inputs));
}

Array DatasetInputs::read(const session::TensorDesc& inp, int64_t n) {
  auto it = readers_.find(inp.name);
  // An input's record is checked on its first read and kept by name for later samples, so a bad
  // record fails at that read and not in the constructor. This writes to readers_, so calls from
  // several threads need a lock around them.
  if (it == readers_.end()) it = readers_.emplace(inp.name, input_reader(inputs_meta_, inp.name)).first;
  const InputReader& r = it->second;
  const std::vector<std::string>& line = input_paths_.at(static_cast<size_t>(n));
  // A line of 2 files takes idx 0 or 1. The test comes before the cast to size_t below, which
  // would turn -1 into a huge index.
  if (r.idx < 0 || r.idx >= static_cast<int64_t>(line.size()))
    fail(logged, "Line {} of the dataset file '{}' lists {} file(s), but the input '{}' takes the file at idx {}!",
         line_nos_[static_cast<size_t>(n)], dataset_, line.size(), inp.name, r.idx);
  const Array img =
      get_input_img(Value(line[static_cast<size_t>(r.idx)]), "nchw", required_shape(inp), r.layout, r.rgb2bgr);
  return preprocess_input(img, r.layout, r.mean, r.std, r.dtype);
}

}  // namespace vexa::quantizer_detail

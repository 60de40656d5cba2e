// The calibration list checked before a build's stages run.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/files.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/vexa_base/runtime_io.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa {

namespace {

// The record's shape when each dimension is a size (none otherwise: not checked).
std::optional<Shape> record_shape(const Map& rec) {
  const auto shape = rec.find("shape");
  if (shape == rec.end() || !shape->second.is_list()) return std::nullopt;
  Shape out;
  // One dimension that is not a plain size discards the whole shape: [1, 3, -1, 224] gives none,
  // while a 0 is accepted.
  for (const Value& d : shape->second.as_list()) {
    if (!d.is_int() || d.as_int() < 0) return std::nullopt;
    out.push_back(d.as_int());
  }
  return out;
}

}  // namespace

// Describes each model input as a DatasetInput, in the order described_inputs gives, and leaves
// reading and judging the list to check_dataset_files.
std::vector<DatasetSample> VEXABase::_check_dataset_files(const std::string& dataset) const {
  std::vector<DatasetInput> inputs;
  const auto attrs = inputs_meta.find("attrs");
  const bool sets = !engine_sets(*this).empty();
  for (const std::string& name : described_inputs(inputs_meta)) {
    // Each name has to have a map as its record under "attrs"; at() throws for a name without one.
    const Map& rec = attrs->second.as_map().at(name).as_map();
    DatasetInput in{name, picture_channels(rec)};
    in.shape = record_shape(rec);
    if (const auto layout = rec.find("layout"); layout != rec.end() && layout->second.is_text())
      in.layout = layout->second.as_text();
    // The note is added only when the engine carries shape sets and this input was dynamic
    // originally; a fixed input beside it gets none.
    if (const auto dynamic = rec.find("origin_dynamic"); sets && dynamic != rec.end() && dynamic->second.truthy())
      in.shape_note = " (the shape of the largest set of dynamic_input)";
    in.any_batch = ir && ir->expand_batch_size > 1;
    inputs.push_back(std::move(in));
  }
  return check_dataset_files(dataset, inputs);
}

// Records the list file first and then the files of each sample, in sample order, in a single
// add_source_files call.
void VEXABase::add_dataset_sources(const std::string& dataset, const std::vector<DatasetSample>& samples) {
  std::vector<SourceFile> read{{"the calibration list", dataset}};
  for (const DatasetSample& sample : samples)
    for (const std::string& file : sample) {
      std::string ext = path_splitext(path_basename(file)).second;
      // The extension is lowered first, so "X.NPY" counts as an array too. The unsigned char
      // parameter matters, because tolower is undefined for negative values.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      read.push_back({ext == ".npy" ? "the calibration array" : "the calibration picture", file});
    }
  add_source_files(std::move(read));
}

}  // namespace vexa

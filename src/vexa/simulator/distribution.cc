/*
 * Both overloads flatten tensors to one dimension and pass them to _image_drawing, one for a
 * single named weight, the other for the selected entries of a feature map.
 */
#include "vexa/simulator/distribution.h"

#include <algorithm>

#include "support/error.h"
#include "support/interrupt.h"

#include "vexa/simulator/charts.h"
#include "vexa/simulator/snapshot.h"

namespace vexa {

void _save_data_distribution(const std::string& output_dir, const Array& data, const std::string& weight_name,
                             int64_t num_bin, const std::string& stem) {
  // The name is needed for the chart's title even when a stem is given.
  if (weight_name.empty()) fail("The distribution of a weight needs the weight's name");
  _image_drawing(data.reshape({data.size()}), weight_name, num_bin, output_dir, stem);
}

void _save_data_distribution(const std::string& output_dir, const FeatureMap& data, const DistributeSelection& act_name,
                             TensorFileNames* names, int64_t num_bin) {
  const auto* list = std::get_if<std::vector<std::string>>(&act_name);
  for (const auto& [name, array] : data) {
    // Names in the list that the map does not hold are passed over silently.
    if (list && !list->empty() && std::find(list->begin(), list->end(), name) == list->end()) continue;
    check_interrupt_often();  // one chart per tensor the maps hold
    // An empty stem lets _image_drawing derive the file name from the tensor's name.
    _image_drawing(array.reshape({array.size()}), name, num_bin, output_dir, names ? names->stem(name) : std::string());
  }
}

}  // namespace vexa

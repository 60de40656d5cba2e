// What the layer walk and the joined graph run share: the records they resolve and the steps
// they take on a value (the simulator's own; not for callers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/array.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

class IRGraph;

namespace run_detail {

const QuantRecord* record_of(const QuantTab& quant_tab, const std::string& name);
bool listed(const std::vector<std::string>& names, const std::string& name);
// Sample `i` of a batch-first array: the array without its first axis, as a view.
Array sample_of(const Array& a, int64_t i);
// The results of `once` over each of the `n` samples of the batch-first `inputs`, put back
// together along a new first axis; `what` names the run in errors.
std::vector<Array> sample_by_sample(int64_t n, const std::vector<Array>& inputs,
                                    const std::function<std::vector<Array>(const std::vector<Array>&)>& once,
                                    const std::string& what);
// How an output is stored (its record unless `fake` is off or the name is skipped), and the
// symmetric record of an input (none otherwise), its range in float32 as the device model
// holds it.
LayerPlan::Output plan_output(const IRGraph& ir, const QuantTab& quant_tab, const std::string& name, bool fake,
                              const std::vector<std::string>& skip_fake);
// The NaNs of a quotient (0 / 0) as 0, in the float32 values' own storage.
void zero_undefined_quotients(std::span<float> values);
LayerPlan::Record input_record(const QuantTab& quant_tab, const std::string& name, bool fake);
// A new output as it is stored: fake-quantised by its plan; `dumping`: fake quantisation
// saves it. `watch`, when given, is told of a float16 rounding of the layer at `position`.
void store_form(Array& value, const LayerPlan::Output& o, const std::string& name, const IRGraph& ir, bool dumping,
                Float16Watch* watch = nullptr, int64_t position = 0);

}  // namespace run_detail
}  // namespace vexa

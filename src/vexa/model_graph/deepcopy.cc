// Independent copies of a graph.
#include "support/error.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"

namespace vexa {

std::unique_ptr<IRGraph> IRGraph::deepcopy(const DeepcopyOptions& options) const {
  const auto& [share_initializer_dat, edit_par, keep_dynamic, hold_weights, typed] = options;
  IRGraphOptions o{.settings = settings(), .edit_par = edit_par, .weights_missing = weights_missing, .typed = typed};
  if (keep_dynamic) {
    o.dynamic_shapes = dynamic_shapes;
    if (dynamic_diff) {
      DynamicDiff diff;
      for (const auto& [name, slots] : *dynamic_diff) {
        ArraySets copies;
        for (const auto& a : slots) copies.push_back(a ? std::optional<Array>(a->copy()) : std::nullopt);
        diff.insert_or_assign(name, std::move(copies));
      }
      o.dynamic_diff = std::move(diff);
    }
  }
  // A map of its own holding the same read-only arrays.
  if (initializer_dat && share_initializer_dat) o.initializer_dat = std::make_shared<WeightStore>(*initializer_dat);
  if (!initializer_dat && hold_weights) o.initializer_dat = std::make_shared<WeightStore>();
  // A copy without a weight store of its own carries the held-apart data in its model:
  // without it its constants could not be read, nor the model checked.
  onnx::ModelProto m = model;
  if (initializer_dat && !share_initializer_dat) put_back_weights(*m.mutable_graph(), *initializer_dat);
  // Test data stands in for the same weights in the copy (weights_missing above).
  return std::make_unique<IRGraph>(std::move(m), std::move(o));
}

}  // namespace vexa

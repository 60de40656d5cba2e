// The equalisers' calibration pass: the dataset runs through the graph one layer at a time
// in batches bounded by the memory budget, and every float32 layer output gets its
// per-channel peak magnitude per sample and, from the first batch, its distribution score.
#include <unordered_map>
#include <unordered_set>

#include "evaluator/ir/ir_session.h"
#include "support/array_math.h"
#include "support/error.h"
#include "vexa/quantizer/internal.h"
#include "vexa/quantizer/quantizer.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/weight_balancer/equalization.h"

namespace vexa {

namespace {

// [C, N]: the largest magnitude of channel c (axis 1 of a sample) in sample n.
Array channel_peaks(const std::string& name, const std::vector<Array>& samples) {
  const Shape& s0 = samples[0].shape();
  const int64_t d0 = s0[0], c = s0[1];
  int64_t inner = 1;
  for (size_t d = 2; d < s0.size(); ++d) inner *= s0[d];
  const auto n = static_cast<int64_t>(samples.size());
  Array out(DType::float32, {c, n});
  float* o = out.mutable_data<float>();
  for (int64_t si = 0; si < n; ++si) {
    const Array& a = samples[static_cast<size_t>(si)];
    if (a.shape() != s0)
      fail("The samples of '{}' differ in shape: {} and {}", name, shape_str(s0), shape_str(a.shape()));
    const float* p = a.data<float>();
    for (int64_t ch = 0; ch < c; ++ch) {
      float m = 0;
      bool nan = false;
      for (int64_t b = 0; b < d0; ++b)
        for (int64_t k = 0; k < inner; ++k) {
          const float v = std::fabs(p[(b * c + ch) * inner + k]);
          nan |= std::isnan(v);
          m = std::max(m, v);
        }
      o[ch * n + si] = nan ? std::numeric_limits<float>::quiet_NaN() : m;
    }
  }
  return out;
}

}  // namespace

int ChannelBalancer::get_layer_range() {
  quantizer_detail::DatasetInputs dataset(param.inputs_meta);
  const int64_t n_lines = dataset.size();

  // The batches the calibrator of the settings' algorithm asks for (settings without one:
  // by the memory budget).
  const bool whole = param.qalgorithm && make_calibrator(*param.qalgorithm, param)->whole_dataset();
  int64_t max_feature_size = 0;
  if (!whole)
    for (const std::vector<std::string>& frees : ir.can_frees)
      for (const std::string& name : frees)
        max_feature_size = std::max(max_feature_size, ir.get_size(name).value_or(0));
  const CalibBatches plan = calib_batches(n_lines, max_feature_size, whole, calib_budget_bytes);

  IRLayers layers = ir.create_ir_layers();
  if (layers.ir_layers.size() > ir.can_frees.size())
    fail("The graph has {} free lists for {} layers!", ir.can_frees.size(), layers.ir_layers.size());
  const std::unordered_set<std::string> graph_inputs(ir.inputs.begin(), ir.inputs.end());

  for (int64_t b = 0; b < plan.n_batchs; ++b) {
    std::unordered_map<std::string, std::vector<Array>> inputs_data;
    ProgressBar bar(plan.description(b), static_cast<int64_t>(layers.ir_layers.size()), 100);
    for (size_t i = 0; i < layers.ir_layers.size(); ++i) {
      const Session sess(ir, layers.ir_layers[i]);
      const int64_t first = b * plan.run_batch_size;
      for (int64_t si = 0; si < plan.size(b); ++si) {
        SessionFeed input_feed;
        for (const session::TensorDesc& inp : sess.get_inputs()) {
          std::vector<Array>& list = inputs_data[inp.name];
          if (graph_inputs.count(inp.name) && static_cast<int64_t>(list.size()) < si + 1)
            list.push_back(dataset.read(inp, first + si));
          if (static_cast<int64_t>(list.size()) <= si)
            fail("The input '{}' of layer '{}' has not been computed for sample {}", inp.name, sess.get_node0_name(),
                 first + si);
          input_feed.insert_or_assign(inp.name, list[static_cast<size_t>(si)]);
        }
        std::vector<Array> out = sess.run(input_feed);
        const auto& descs = sess.get_outputs();
        for (size_t j = 0; j < out.size() && j < descs.size(); ++j)
          inputs_data[descs[j].name].push_back(std::move(out[j]));
      }
      for (const session::TensorDesc& o : sess.get_outputs()) {
        auto it = inputs_data.find(o.name);
        // Outputs without a channel axis (a scalar constant) have no channel statistics.
        if (it == inputs_data.end() || it->second.empty() || it->second[0].dtype() != DType::float32 ||
            it->second[0].ndim() < 2)
          continue;
        act.insert_or_assign(o.name, channel_peaks(o.name, it->second));
        if (entropy && b == 0) {
          const std::vector<Array> five(
              it->second.begin(),
              it->second.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(it->second.size(), 5)));
          entropy->insert_or_assign(o.name, cal_entropy(five));
        }
      }
      for (const std::string& name : ir.can_frees[i]) inputs_data.erase(name);
      bar.update();
    }
  }
  return 0;
}

}  // namespace vexa

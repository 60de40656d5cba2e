// The MMSE search object: the worker thread, the skip test and the similarity measures.
#include "vexa/quantizer/mmse_search.h"

#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/native_bridge/native_bridge.h"
#include "vexa/quant_tuner/quant_tuner.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

MmseQaunt2::MmseQaunt2(const IRGraph& ir, const QuantParam& param, QuantTab& quant_tab)
    : ir(ir.deepcopy()), param(param), quant_tab(quant_tab) {}

double MmseQaunt2::_fast_cosine(const Array& u, const Array& v) const {
  if (mmse_search::use_nativeops) return nativeops2::cosine(u, v);
  const std::vector<double> a = u.to_vector<double>(), b = v.to_vector<double>();
  if (a.size() != b.size())
    fail("operands could not be broadcast together with shapes ({},) ({},)", a.size(), b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);  // 0 / 0 for a zero vector
}

double MmseQaunt2::_calc_mse(const Array& u, const Array& v) const {
  // Arrays are row-major contiguous (views included): the kernel reads them in place.
  if (mmse_search::use_nativeops) return nativeops2::mean_squared_error(u, v);
  const std::vector<double> a = u.to_vector<double>(), b = v.to_vector<double>();
  if (a.size() != b.size())
    fail("Found input variables with inconsistent numbers of samples: [{}, {}]", a.size(), b.size());
  for (const std::vector<double>* x : {&a, &b})
    for (double e : *x) {
      if (std::isnan(e)) fail("Input contains NaN.");
      if (std::isinf(e)) fail("Input contains infinity or a value too large for dtype('float64').");
    }
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

bool MmseQaunt2::_can_skip(const std::string& i_name, const std::vector<const Session*>& sesses,
                           const std::vector<int64_t>& sesses_id, const std::vector<onnx::ModelProto>& ir_layers,
                           const OrderedMap<std::string, std::vector<int64_t>>& next_ids) const {
  if (std::find(ir->inputs.begin(), ir->inputs.end(), i_name) != ir->inputs.end()) return true;
  const auto it = next_ids.find(i_name);
  if (it == next_ids.end()) fail("'{}' is no graph input and has no consumer list", i_name);
  if (sesses.size() != it->second.size()) return true;
  for (const Session* s : sesses)
    if (s->get_inputs().size() > 1) return true;
  for (size_t k = 0; k < sesses.size(); ++k) {
    if (k >= sesses_id.size()) fail("No layer id for consumer session {} of '{}'", k, i_name);
    const int64_t id = sesses_id[k];
    if (id < 0 || id >= static_cast<int64_t>(ir_layers.size()))
      fail("Layer id {} of '{}' is out of the {} layers", id, i_name, ir_layers.size());
    const onnx::GraphProto& g = ir_layers[static_cast<size_t>(id)].graph();
    if (g.node_size() == 0) fail("Layer {} has no node", id);
    if (!in_ops(no_change_node, g.node(0).op_type())) return false;
  }
  return true;
}

void MmseQaunt2::_run() { fail("The MMSE search loop (MmseQaunt2._run) is not available in this build!"); }

void MmseQaunt2::run() {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      _run();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    VEXALog::e(fmt::format("The MMSE search failed: {}", e.what()), false);
  }
  std::rethrow_exception(error);
}

}  // namespace vexa

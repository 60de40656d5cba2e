// The float16 operator lists.
#include "vexa/qmath/fp16_ops.h"

#include <algorithm>
#include <string_view>

#include "vexa/model_graph/ir_graph.h"

namespace vexa {

// Starts from two fixed lists and only removes names, by the QAT flag and then the NPU target, so
// the order of what remains never changes.
std::pair<std::vector<std::string>, std::vector<std::string>> get_want_need_fp16(const IRGraph& ir) {
  std::vector<std::string> want_fp16 = {"Softmax", "uxSoftmaxV13", "uxProposal"};
  std::vector<std::string> need_fp16 = {"GRU", "uxGRU", "uxLayerNorm", "uxMeanVarianceNormalization"};
  const auto drop = [](std::vector<std::string>& list, std::string_view op) {
    if (auto it = std::find(list.begin(), list.end(), op); it != list.end()) list.erase(it);
  };
  // The w1 step below may then look for names already gone, which drop ignores.
  if (ir.qat) want_fp16.clear();
  if (integer_layers_only(ir.npu_target))
    for (std::string_view op : {"GRU", "uxGRU"}) drop(need_fp16, op);
  // Without QAT this leaves only uxProposal wanting float16.
  if (ir.npu_target == NpuTarget::w1)
    for (std::string_view op : {"Softmax", "uxSoftmaxV13"}) drop(want_fp16, op);
  return {std::move(want_fp16), std::move(need_fp16)};
}

}  // namespace vexa

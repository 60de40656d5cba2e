// The MMSE range search object: its own copy of the graph, the quantiser's settings and
// table (shared, edited in place), the module's switches, the worker thread of run, the
// skip test and the output similarity measures. The layer search loop itself (_run) and
// the weight-range search come with the search loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "platform/session/ir/ir_session.h"
#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/qmath/quant_tab.h"

namespace vexa {

// Switches of the search, one set per process. `use_nativeops` picks the kernel library's
// similarity measures over the library forms of our own. `DEBUG_MMSE_SKIP` is off and
// stays off until the search loop gives it a JSON file of an explicit location.
namespace mmse_search {
inline std::atomic<bool> use_nativeops{true};
inline std::atomic<bool> DEBUG_MMSE_SKIP{false};
inline std::atomic<bool> DEBUG_TQDM_MORE{true};
}  // namespace mmse_search

class MmseQaunt2 {
 public:
  // A deep copy of `ir`; `param` and `quant_tab` are borrowed for the object's lifetime.
  MmseQaunt2(const IRGraph& ir, const QuantParam& param, QuantTab& quant_tab);

  std::unique_ptr<IRGraph> ir;
  const QuantParam& param;
  QuantTab& quant_tab;
  int64_t n_iter_a = 50;
  int64_t n_iter_w = 50;
  // Samples of the batched layer runs (0: one run over the whole feed).
  int64_t batch_size = 0;

  // Cosine similarity of the two arrays (NaN for a zero vector in the library form).
  double _fast_cosine(const Array& u, const Array& v) const;
  // Mean of the squared element differences; the library form refuses unequal element
  // counts, NaN and infinity.
  double _calc_mse(const Array& u, const Array& v) const;

  // Whether the search leaves tensor `i_name` alone: a graph input; a tensor whose readers
  // are not all ready (`sesses` short of its consumer list in `next_ids`); a reader with
  // more than one input; or readers that all begin with a range-keeping op.
  bool _can_skip(const std::string& i_name, const std::vector<const Session*>& sesses,
                 const std::vector<int64_t>& sesses_id, const std::vector<onnx::ModelProto>& ir_layers,
                 const OrderedMap<std::string, std::vector<int64_t>>& next_ids) const;

  // The layer search loop.
  void _run();
  // Runs _run on one worker thread and waits for it; an error of the search is logged and
  // raised again here, so the caller never goes on with a half-refined table.
  void run();
};

}  // namespace vexa

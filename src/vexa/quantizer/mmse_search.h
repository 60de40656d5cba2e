// The MMSE range search object: its own copy of the graph, the quantiser's settings and
// table (shared, edited in place), the module's switches, the worker thread of run, the
// skip test, the output similarity measures, layer weights and record edits, the batched
// layer runs and the float and quantised input stores. The layer search loop itself
// (_run) walks the one-layer models with the activation and weight range searches.
//
// Sample-stacked arrays: every value kept between layer runs holds all calibration samples
// along a leading axis. With batch_size not 0 element i is sample i's whole value (its own
// batch axis included); with batch_size 0 the samples sit in the model's batch axis.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "evaluator/ir/ir_session.h"
#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/host_utils/dataset.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

// Switches of the search, one set per process. `use_nativeops` picks the kernel library's
// similarity measures over the library forms of our own. `DEBUG_MMSE_SKIP` (off) with a
// cache file set: a search that finds the file loads the whole table from it instead of
// searching, and one that searches writes its table there. `DEBUG_TQDM_MORE` shows the
// candidates' percentages in the progress bar; a search started while DEBUG_ACCURACY_TEST
// is "1" turns it off for the rest of the process.
namespace mmse_search {
inline std::atomic<bool> use_nativeops{true};
inline std::atomic<bool> DEBUG_MMSE_SKIP{false};
inline std::atomic<bool> DEBUG_TQDM_MORE{true};
// The debug cache file (JSON); none (the default): no cache even with DEBUG_MMSE_SKIP.
void set_debug_cache(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> debug_cache();

// Candidate factor k of n on the quantisation step: 0.5 + (1.5 / (n - 1)) * k, in double.
double factor(int64_t k, int64_t n);
// The percentage the progress text shows for candidate k of n: trunc(k / n * 100).
int64_t percent(int64_t k, int64_t n);
// The dtype that decides a record's search: `qmode_dtype` for qmode "replace", else `dtype`.
const std::string& decisive_dtype(const QuantRecord& par);
// Mean squared error per channel along `axis`, in double; NaN stays NaN.
std::vector<double> channel_mse(const Array& u, const Array& v, int64_t axis);
// The double lanes a register the search's error sums take: 8 where the kernels take AVX-512
// (not emulated), 4 where they take AVX2, else 2 (VEXA_MAX_ISA caps them). Every width gives
// the same bits. Apart from the sums' code: the emulated build's intrinsics would replace theirs.
int error_sum_lanes();
}  // namespace mmse_search

// The layer loop's state that the activation range search shares: the one-layer models,
// the tensors each layer frees, the layers that read each tensor, the float reference and
// quantised-path stores (sample-stacked, same keys), the layers whose quantised outputs are
// final, the tensors already handled, the tensors whose ranges no search changes (the
// softmax probabilities, which keep the largest values the calibration saw), and the
// progress bar.
struct MmseRun {
  std::vector<onnx::ModelProto> ir_layers;
  std::vector<std::vector<std::string>> can_frees;
  OrderedMap<std::string, std::vector<int64_t>> next_ids;
  SessionFeed inputs_data_f, inputs_data_q;
  std::vector<char> visited;
  OrderedMap<std::string, bool> adjusted;
  std::set<std::string, std::less<>> kept;
  ProgressBar* pbar = nullptr;
};

// A constant input of a one-layer model: its message (a copy), its values (the graph's own
// stored array where it holds the data apart: read only) and its name.
struct LayerConst {
  onnx::TensorProto tensor;
  Array values;
  std::string name;
};

// Weight (node input 1, or input 0) and bias (input 2) of a one-layer model; absent parts
// are none.
struct LayerWB {
  std::optional<LayerConst> w;
  std::optional<LayerConst> b;
};

// Element `i` of `a` along its first axis, as a view of a's buffer; an array without that
// element fails naming `what`.
Array sample_view(const Array& a, int64_t i, std::string_view what);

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
  // The weights (and biases) of the candidates a weight search scores together, at most: the
  // group's samples are run one after another, each sample's reference read once for it.
  int64_t candidate_group_bytes = int64_t{64} << 20;
  // Candidates of an activation whose held readers read few of its pixels are faked at
  // those pixels alone (the same scores); false: whole.
  bool fake_read_pixels = true;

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

  // ---- layer weights and parameter records ----
  // Copies of the records of the node's inputs that the table holds (records are values:
  // editing a copy never reaches the table).
  QuantTab _copy_node_tab(const onnx::NodeProto& node) const;
  // Weight and bias of the layer model's first node; a model without a node, or initializers
  // beside a first node of fewer than two inputs, fail.
  LayerWB _get_w_b(const onnx::ModelProto& model) const;
  // Applies best['s'] to the record: a number scales every channel (in single precision), a
  // list one multiplier per channel (1.0, 0 and channels whose min equals max are left alone);
  // min and max follow from the type's limits and the unchanged zero point. A float dtype, a
  // list longer than the record's channels or a missing 's' fail before anything changes.
  // `limits_dtype` (empty: the record's dtype) gives the integer limits.
  void _update_par(const Map& best, QuantRecord& par, std::string_view limits_dtype = {}) const;

  // ---- batched layer runs ----
  // Runs the layer session over the feed: with `quant`, entries with a record are first
  // replaced (in `inputs`) by their symmetric simulation. batch_size 0: one run on the feed
  // as it stands. Otherwise one run per sample, every entry but those in `wb_names` taken as
  // its element i (a view); the results are sample-stacked, allocated at sample 0.
  std::vector<Array> _sess_run(const Session& sess, SessionFeed& inputs, const std::vector<std::string>& wb_names = {},
                               bool quant = true) const;
  // The replacement of _sess_run with `quant`: the entries with a record by their symmetric
  // simulation, in `inputs`.
  void _simulate_symmetric(const Session& sess, SessionFeed& inputs) const;

  // A reader layer run on its one value input channels-last, the form its convolution reads,
  // so that candidates keep that form instead of each run converting its input: the layer
  // with the constants the runs feed made inputs of a session of its own.
  struct HeldLayer {
    std::unique_ptr<Session> sess;
    std::string input;  // the value input, given channels-last
  };
  // The held form of `layer` (whose session is `sess`, its constants `fed` fed by the runs) for
  // the sample-stacked input `x`; none where the runs keep the plain form: not a lone Conv,
  // another input than one, a sample of rank under 3 or not float32, an input simulated
  // symmetrically for the layer, or runs without samples (batch_size 0).
  // With `cl_outputs` its runs give the convolution's outputs channels-last, as it makes them.
  std::optional<HeldLayer> held_layer(const onnx::ModelProto& layer, const Session& sess,
                                      const std::vector<std::string>& fed, const Array& x,
                                      bool cl_outputs = false) const;
  // The pixels of one sample of the Conv input of `layer` that its windows read, in plain
  // order over the spatial axes `plane` (every channel of a pixel alike): along each axis
  // output o reads o * stride - pad_begin + t * dilation for t < kernel, where that lies
  // within the input. None where the attributes describe no windows over `plane` (not a
  // Conv, an auto_pad other than NOTSET or VALID, lists of another length, no kernel size).
  static std::optional<std::vector<char>> conv_read_pixels(const onnx::ModelProto& layer, const Shape& plane);
  // The runs of elements ([begin, end) in plain order) of one channels-last sample of shape
  // `row` (images, D..., C) that the windows of the Conv layers `readers` read: the union of
  // their pixels, runs closer than a call's cost joined. None where that saves little (the
  // runs' fake would cost 3/4 of the whole one or more) or some reader's windows are unknown.
  static std::vector<std::pair<int64_t, int64_t>> read_runs(const std::vector<const onnx::ModelProto*>& readers,
                                                            const Shape& row);
  // Each sample of a stacked array channels-last ((N, C, D...) as (N, D..., C)), and back, in
  // storage from the stacked arrays' buffers. With `fake`, a float32 sample is faked with it
  // on the way (the fake is per element: the values of faking the plain form first).
  Array stacked_cl(const Array& plain, const FakeScalar* fake = nullptr) const;
  Array stacked_plain(const Array& cl) const;
  // _sess_run of a held layer on its stacked channels-last input `x_cl`, the constants whole
  // from `consts`: the same outputs, sample-stacked and plain.
  std::vector<Array> _held_run(const HeldLayer& h, const Array& x_cl, const SessionFeed& consts) const;
  // The runs of _sess_run (batch_size not 0) one sample at a time, the feed prepared once:
  // run(i) gives sample i's outputs, plain. And those of _held_run.
  using SampleRun = std::function<std::vector<Array>(int64_t i)>;
  SampleRun _sample_runs(const Session& sess, SessionFeed inputs, const std::vector<std::string>& wb_names) const;
  SampleRun _held_sample_runs(const HeldLayer& h, const Array& x_cl, const SessionFeed& consts) const;
  // The same giving the outputs as the held session makes them (channels-last where it holds
  // them so).
  using HeldSampleRun = std::function<std::vector<session::HeldValue>(int64_t i)>;
  // Outputs of a held run, each plain.
  static std::vector<Array> plain_outputs(std::vector<session::HeldValue> outs);
  HeldSampleRun _held_sample_runs_as_made(const HeldLayer& h, const Array& x_cl, const SessionFeed& consts) const;

  // ---- layer input stores ----
  // Makes the session's inputs ready in the float store `inputs_data_f` (graph inputs read
  // from `input_paths` once, normalised; the quantised store `inputs_data_q` gets the values
  // of the quantised path, the reader's raw values for "fuse_mean_std"/"use_mean_std"), runs
  // the session in float and stores its outputs in the float store. False, without a run,
  // when an input is neither stored nor a graph input.
  bool _update_inputs_data(const Session& sess, SessionFeed& inputs_data_f, SessionFeed& inputs_data_q,
                           const std::vector<DatasetSample>& input_paths) const;

  // ---- range searches ----
  // The weight range search of a Conv, ConvTranspose or Gemm layer: 50 widths of the weight
  // step scored by the mean squared error of the session's first output against the float
  // store, per output channel where the record and an output of at least 196 elements per
  // channel plane allow it. The winner goes into the weight record, the bias record is
  // derived again; returns the weight and bias fake-quantised with the final records. The
  // input `i_name` (none: the session is fed from the quantised store as it stands) is
  // fake-quantised with `i_par`. Without a session nothing is searched nor derived.
  SessionFeed _gen_best_wb(const onnx::ModelProto& layer, const Session* sess, const SessionFeed& inputs_data_f,
                           const SessionFeed& inputs_data_q, const std::optional<std::string>& i_name,
                           const QuantRecord* i_par, ProgressBar* pbar) const;
  // The activation range search of a tensor that one layer (and the readers prepared beside
  // it in `sesses`) reads: the readers' weights first, then 50 widths around the current
  // range and, when that is at most 0.9 of the first-measured range, 50 around the latter,
  // scored on the readers' outputs. The winner's record, data and outputs are kept and the
  // readers marked visited; a skipped tensor, a kept one (MmseRun::kept) or one whose every
  // score is NaN is left.
  void _search_input(MmseRun& st, const std::string& i_name, const std::vector<const Session*>& sesses,
                     const std::vector<int64_t>& sesses_id) const;
  // The cheaper search of a layer with several unhandled inputs: each int8/int16 input that
  // is not kept, by the error of the tensor itself; the layer is then run again by the
  // propagation.
  void _search_inputs(MmseRun& st, int64_t il, const std::vector<std::string>& inputs) const;

  // The layer search loop; the table's scale and zero-point lists are empty afterwards.
  int _run();
  // Runs _run on one worker thread and waits for it; an error of the search is logged and
  // raised again here, so the caller never goes on with a half-refined table.
  void run();

 private:
  // A new sample-stacked array for `n` samples of rows shaped like `row`, without values.
  // Its storage is a buffer that an earlier stacked array of the same size no longer uses
  // when one is at hand: its pages are then already mapped (a fresh mapping of a layer's
  // stacked outputs costs more in page faults than the runs' copies). Unused buffers are
  // kept while the buffers in all hold no more bytes than the stacked arrays ever held at
  // once, the least recently taken dropped first.
  Array stacked(int64_t n, const Shape& row, DType dtype) const;
  // stacked() of `x`'s shape holding x faked with `fake` (x float32).
  Array stacked_fake(const Array& x, const FakeScalar& fake) const;
  // The outputs of `run` for samples 0 .. batch_size - 1, sample-stacked (allocated at sample 0).
  std::vector<Array> stack_runs(const SampleRun& run, const Session& sess) const;
  mutable std::vector<std::shared_ptr<Buffer>> buffers_;  // storage of the stacked arrays made
  mutable size_t high_water_ = 0;                         // the most bytes they held at once
};

// ---- shared with the bias correction ----

// The skip test of MmseQaunt2::_can_skip on the graph `ir`; without `multi_input_skips` a
// reader with more than one input does not make the tensor skipped.
bool readers_can_skip(const IRGraph& ir, const std::string& i_name, const std::vector<const Session*>& sesses,
                      const std::vector<int64_t>& sesses_id, const std::vector<onnx::ModelProto>& ir_layers,
                      const OrderedMap<std::string, std::vector<int64_t>>& next_ids, bool multi_input_skips);
// Runs `work` on one worker thread and waits for it (run_on_thread: a stop asked for meanwhile
// stops the work at its next check); an error is logged as "<what> failed: <message>" and
// raised again here.
void run_on_worker(const std::function<void()>& work, std::string_view what);

}  // namespace vexa

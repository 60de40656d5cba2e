// The calibration driver: the quantiser fills the quantisation table of one graph from
// its settings, in one of three ways (calibration on a dataset, a float table, the
// records of a quantisation-aware-trained model), and ends every fill with the parameter
// computation. The table of unquantised operator inputs (tab_input_no_quant,
// skip_no_quant) is part of this module's surface; it lives in the quantisation
// vocabulary so that rules may read it too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/fp16_ops.h"          // get_want_need_fp16
#include "vexa/qmath/qmath.h"             // QuantParam, compute_param
#include "vexa/quant_queries/no_quant.h"  // tab_input_no_quant, input_no_quant, skip_no_quant
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quantizer/calibrator.h"
#include "vexa/quantizer/compiler_queries.h"
#include "vexa/quantizer/kl_search.h"

namespace vexa {

struct HybridCfgOptions;

// ---- the settings in a package ----------------------------------------------------------

// The settings as the map the intermediate-graph package stores under "quantizer.param"
// (keys dtype_w, dtype_a, qtype, qmethod, [qalgorithm, qnbins,] inputs_meta, sparse_infer).
Map quant_param_map(const QuantParam& param);
// The settings from such a map. Missing text keys read as empty, a missing inputs_meta as
// an empty map, a missing sparse_infer as false; a value of another kind throws ValueError
// naming the key.
QuantParam quant_param_from_map(const Map& map);

// ---- calibration batches ------------------------------------------------------------------

// The memory budget of one calibration batch: float32 copies of the largest freeable tensor.
inline constexpr int64_t kCalibBudgetBytes = 0x20000000;  // 512 MiB

// Samples per calibration batch: whole (one batch of every sample) when the calibrator
// asks for the whole dataset; otherwise as many samples as fit float32 copies of
// the largest freeable tensor (`max_feature_size` elements) into `budget_bytes`, at least
// 1. A graph without a freeable tensor of positive size takes every sample in one batch.
struct CalibBatches {
  int64_t n_lines = 0;
  int64_t run_batch_size = 0;
  int64_t n_batchs = 0;
  // Samples of batch `b` (the last one may be shorter).
  int64_t size(int64_t b) const;
  // The progress bar's description of batch `b`: "I Quantizating 2/3", or
  // "I Quantizating " for a single batch.
  std::string description(int64_t b) const;
};
// Refuses n_lines below 1 (ValueError).
CalibBatches calib_batches(int64_t n_lines, int64_t max_feature_size, bool whole_dataset,
                           int64_t budget_bytes = kCalibBudgetBytes);

// ---- casts of quantised tensors to integers ------------------------------------------------

// A Cast to an integer type (not bool) that reads a float tensor quantised to int4, int8 or
// int16: its truncation may put a value held a step below a whole number one lower.
struct QuantisedIntegerCast {
  std::string cast, tensor, dtype, to;  // the Cast node, its input, the input's format, `to`
  // The quantised tensors the Cast's input is computed from back to the model's inputs, the
  // input among them, in graph order; empty when there are more than a warning lists.
  std::vector<std::string> chain;
  // The quantised tensors taken with the integers it makes (a lookup's output), reached
  // through integer tensors, in graph order; empty when there are more than a warning lists.
  std::vector<std::string> taken;
};
std::vector<QuantisedIntegerCast> quantised_integer_casts(const IRGraph& ir, const QuantTab& quant_tab);
// A range about the record's (asym or sym) whose int16 step is a power of two no larger
// than 1, so that its grid holds every whole number in it exactly; none where the range is
// too wide for one or the record's qtype sets the step by the magnitude alone (dfp).
std::optional<std::pair<double, double>> whole_number_range(const QuantRecord& rec);
// One warning for each, naming the Cast, the tensor and the way around.
void warn_quantised_integer_casts(const IRGraph& ir, const QuantTab& quant_tab);

// A graph output that Concats join, through operators that move values, from tensors of very
// different ranges (their records' spans in two range classes or more) while an integer range
// on the way holds them all: the narrowest class keeps a few of that range's steps.
struct JoinedRangeLoss {
  std::string output, concat;       // the output, and the Concat nearest it
  std::vector<std::string> narrow;  // the narrowest class's joined tensors
  double narrow_lo = 0, narrow_hi = 0;
  std::string joined, dtype;  // the widest integer record on the way, and its format
  double joined_lo = 0, joined_hi = 0;
  double steps = 0, codes = 0;     // the narrow span in that range's steps, and its steps
  std::vector<std::string> raise;  // the tensors with integer records from the joined ones to the output
};
std::vector<JoinedRangeLoss> joined_range_losses(const IRGraph& ir, const QuantTab& quant_tab);
// One warning for each, naming the output, the Concat, the ranges and the way out (the joined
// tensor up to the output in float16, in int16 on the generations without float16 layers); the
// proposal is offered too where it takes the model (`param` w8a8, a generation with float16 layers).
void warn_joined_ranges(const IRGraph& ir, const QuantTab& quant_tab, const std::optional<QuantParam>& param);

// ---- the quantiser ------------------------------------------------------------------------

namespace quantizer_detail {
class DatasetInputs;
}

// Calibration values of tensors by name, one array per batch or sample (_opt_two_conv).
using TensorValues = OrderedMap<std::string, std::vector<Array>>;

class Quantizer {
 public:
  // `ir` is borrowed (shared with the engine; may be null for a quantiser that only carries
  // a loaded table); `param` may be absent for the same reason. With `cal_entropy` the
  // entropy maps exist.
  explicit Quantizer(IRGraph* ir, std::optional<QuantParam> param = std::nullopt, bool cal_entropy = false);

  // ---- state --------------------------------------------------------------------------
  IRGraph* ir() const { return ir_; }
  const std::optional<QuantParam>& param() const { return param_; }
  // The table; later stages of a build (fusion, parameter computation, the simulator) edit
  // it in place through the mutable form.
  const QuantTab& quant_tab() const { return quant_tab_; }
  QuantTab& quant_tab() { return quant_tab_; }
  // Replaces the table (a loaded package's, a reloaded annotation's).
  void set_quant_tab(QuantTab tab) { quant_tab_ = std::move(tab); }
  // Activation tensor -> entropy score; Conv output -> entropy score of its weight (when the
  // quantiser was made with `cal_entropy`).
  const std::optional<OrderedMap<std::string, double>>& entropy() const { return entropy_; }
  const std::optional<OrderedMap<std::string, double>>& entropy_w() const { return entropy_w_; }
  std::optional<OrderedMap<std::string, double>>& entropy() { return entropy_; }
  std::optional<OrderedMap<std::string, double>>& entropy_w() { return entropy_w_; }
  // The batch budget of the activation range collection (the system's 512 MiB).
  void set_calib_budget(int64_t bytes) { calib_budget_bytes_ = bytes; }
  // The folder of the build's temporary files: the entropy keys of a tensor beyond half the
  // budget are spilled there (EntropyKeys::spill_to); none keeps them in memory.
  void set_temp_folder(std::string folder) { temp_folder_ = std::move(folder); }
  // The calibrator that ranges the activations; none (the default) takes the one of the
  // settings' algorithm at each calibration.
  void set_calibrator(std::shared_ptr<const Calibrator> calibrator) { calibrator_ = std::move(calibrator); }
  // The compiler library's answers (the sparse check of convolution weights).
  void set_compiler(std::shared_ptr<const CompilerQueries> compiler) { compiler_ = std::move(compiler); }

  // Calibration (both dtypes float: the float table). Starts a new table; returns 0.
  // `refine` false keeps the ranges of the calibrator's first pass (hybrid step 1 leaves the
  // second to step 2).
  struct RunOptions {
    bool refine = true;
  };
  int run(const Map& input_meta, RunOptions options);
  int run(const Map& input_meta) { return run(input_meta, {}); }
  // The table of a quantisation-aware-trained model from its QAT entries; the entries that
  // become records leave `qat_inf`. Starts a new table; returns 0.
  int load_qat_inf(QuantTab& qat_inf, const Map& input_meta);

  // ---- the stages -------------------------------------------------------------------------
  int _gen_float_tab();
  // Activation records: ranges from the dataset for int4/int8/int16 activations, else
  // empty float records without reading any data.
  int _get_layer_range();
  // Folds the range of one batch of tensor `name` (one array, or one per sample) into its
  // record, created when missing; a list of a softmax's probabilities gives its extremes.
  void _update_quant_tab(QuantTab& tab, const std::string& name, const Array& tensor);
  void _update_quant_tab(QuantTab& tab, const std::string& name, const std::vector<Array>& tensors);
  // Records of the quantised constants, in graph order of first quantised use.
  int _get_const_range(bool calc_range = true);
  // Names the internal tensors of custom operators ("q_" attributes).
  int _init_op_qattr();
  // _get_layer_range, with the products of the uxMatMul nodes that add an attention mask
  // (masked_products) measured before their masks, for the range rules
  // (product_ranges()); those measures leave no record in the table.
  int _get_layer_range_and_products();
  const OrderedMap<std::string, std::pair<double, double>>& product_ranges() const { return product_ranges_; }
  int _gen_quant_tab(QuantTab& qat_inf);
  // Range alignment, "float16" for undecided dtypes, the record check of check mode.
  int _optimize_param();
  // The float16 steps: uxDtypeCast conversions at the float32 model inputs and outputs,
  // float16 islands (get_want_need_fp16) applied through apply_hybrid_cfg, then float32
  // border sides of those conversions. Returns 0.
  int _set_fp16_hybrid(const Map& input_meta);
  // A float16 proposal from the entropy scores (tensor -> "float16", in selection order):
  // activations scoring 0.51 or more that have a producer, with the first outputs of their
  // readers that have records; Conv outputs whose weights score 0.6 or more. Empty without
  // score collection. Not called by the build.
  Map _hybrid_default() const;
  // ---- the hybrid quantisation configuration file (hybrid_file.h) ------------------------
  // Writes the configuration of the table (every record not per-channel) to `path`, through
  // a temporary file and a rename; `custom_quantize_layers` from `custom_hybrid` (pairs of
  // [input tensor, output tensor]) when non-empty, or with `proposal` from the automatic
  // mixed-precision proposal over `proposal_dataset_size` samples (its similarities written
  // as comments). Returns the map.
  Map save_hybrid_cfg(const std::string& path, bool proposal = false, int64_t proposal_dataset_size = 1,
                      const List& custom_hybrid = {});
  // What save_hybrid_cfg writes to `path`: the map and the file's text, nothing written. A
  // proposal's figures are also given against `loaded` (HybridProposal::loaded). With a
  // calibrator that refines, the table is its first pass and the proposal measures what the
  // search makes of it (searched_model, on copies), as the second step builds it.
  std::pair<Map, std::string> hybrid_cfg_file(const std::string& path, bool proposal = false,
                                              int64_t proposal_dataset_size = 1, const List& custom_hybrid = {},
                                              IRGraph* loaded = nullptr);
  // Applies a configuration (a file path, or a map used as is) to the graph and the table,
  // then recomputes the parameters. A calibrator that refines searches the ranges of the
  // configuration with no layer raised (searched_model), then its layers are raised on the
  // searched table, its ranges kept (what the layers refuse is refused before the search);
  // with `searched` the table is already the searched one (a build's): the layers alone are
  // raised, and a configuration that lists none leaves graph and table as they are.
  // Range edits are taken only when the calibrator keeps them; settings without an
  // algorithm fail ("Unsupport quantized_algorithm None") after the configuration is
  // applied. A configuration of another kind fails with "Meet unexpected error".
  void load_hybrid_cfg(const Value& cfg, bool searched = false);
  // What load_hybrid_cfg makes of a graph and a table before a refining calibrator searches
  // again, on this quantiser's own or on copies of them: `cfg` applied with `options`, the
  // ranges aligned (with the products `products` measured, none: without), the parameters
  // computed. `log` false keeps the alignment's lines and warnings back.
  void hybrid_model(IRGraph& g, QuantTab& tab, const Map& cfg, const HybridCfgOptions& options,
                    const OrderedMap<std::string, std::pair<double, double>>* products, bool log = true) const;
  // The table a calibrator that refines makes of `g` and `tab` (the first pass's) for the
  // configuration `cfg` before its layers are raised: `cfg` with no layer listed applied
  // (hybrid_model), the calibrator's search, the ranges aligned and the parameters computed
  // again, as load_hybrid_cfg makes it.
  void searched_model(IRGraph& g, QuantTab& tab, const Map& cfg, const HybridCfgOptions& options,
                      const OrderedMap<std::string, std::pair<double, double>>* products, bool log);
  // The making of the model that a proposal's candidate builds: as the second hybrid step
  // makes it from the configuration file (`as_step_two`: its quantiser has measured no
  // products), or as a build that applies the proposal does. With a calibrator that refines,
  // the table it starts from is the searched one, whose ranges it keeps.
  std::function<void(IRGraph&, QuantTab&, const Map&)> proposal_model(bool as_step_two);
  // For each edited record of the swept table whose range is not the one asked for, the
  // tensor whose range it follows (range_follows over `edited`, the table before the sweeps),
  // as the line the edit report adds.
  EditNotes edit_notes(const QuantTab& edited) const;
  // The tensors between each [input, output] pair of `custom_hybrid` with records ->
  // "int16" (t3, w1) or "float16". `path` is the configuration file (for the messages).
  Map _hybrid_custom(const std::string& path, const List& custom_hybrid) const;
  // Per-channel rebalancing of the input of a convolution between the convolution that
  // makes it and those that read it (per-channel quantisation only).
  void _opt_two_conv(onnx::NodeProto& node, const TensorValues& inputs_data);

  // ---- KL-divergence threshold searches and the entropy score (kl_search.h) -------------
  // The calibration's search through the kernel library; with `tesor_can_write` the
  // magnitudes are written into `tensor`'s buffer.
  std::pair<double, double> _threshold_distribution_opt(Array tensor, double t_min, double t_max, int64_t nbins = 2048,
                                                        int64_t bit_width = 8, bool tesor_can_write = false) const;
  double _cal_entropy(const Array& tensor) const;
  double _cal_entropy(std::span<const Array> tensors) const;
  KlRange compute_kl_divergence(const Array& tensor, int64_t nbins = 2048, int64_t bit_width = 8,
                                double threshold = 0.1, const std::optional<std::string>& name = std::nullopt) const;
  std::pair<double, double> _threshold_distribution(const Array& tensor, int64_t nbins = 2048,
                                                    int64_t bit_width = 8) const;
  Array _smooth_distribution(const Array& p, double eps = 0.0001) const;

 private:
  const QuantParam& settings() const;
  IRGraph& graph() const;
  // Whether the calibrator in force searches the ranges again after the first pass.
  bool refines_ranges();
  // The options of a proposal's configuration: range edits as the calibrator takes them.
  HybridCfgOptions hybrid_options();
  // `cfg` applied with `options` to copies of the graph and the table: what it refuses is
  // refused here.
  void check_hybrid_cfg(const Map& cfg, HybridCfgOptions options) const;
  QuantRecord gen_par_from_qat(QuantTab& qat_inf, const std::string& k, QuantRecord* par);
  // Folds one batch's range into the record of `name`, created when missing.
  void merge_range(QuantTab& tab, const std::string& name, const CalibRange& range);
  // _get_layer_range for a calibrator that takes extremes: the whole graph runs once per
  // sample and each value is reduced as it is made; the records are those, in the order,
  // of the layer-wise collection.
  void layer_range_by_extremes(quantizer_detail::DatasetInputs& dataset, const CalibBatches& plan);
  // The same for a calibrator that takes extremes or counts (Calibrator::counts_magnitudes),
  // with entropy scores: the whole graph runs node by node, the values as the layer-wise
  // collection sees them; a counting calibrator runs each batch a second time, once the
  // extremes are known.
  void layer_range_by_values(quantizer_detail::DatasetInputs& dataset, const CalibBatches& plan);
  // The layer-wise collection: each layer runs over the batch's samples, which are kept until
  // their last reader has run; with `set`, the layers and samples of that shape set
  // (set_sample), whose ranges join those of the sets before.
  void layer_range_by_layers(quantizer_detail::DatasetInputs& dataset, const CalibBatches& plan,
                             std::optional<int64_t> set);
  // The layer-wise collection for each shape set after the first, in a graph in per-set mode:
  // one record holds every set's values, so that a smaller set's (the mean of fewer elements)
  // is not clipped.
  void layer_range_of_sets(quantizer_detail::DatasetInputs& dataset, const CalibBatches& plan);
  // The calibrator in force: the one set, else the one of the settings' algorithm (made
  // once; settings without an algorithm fail).
  const Calibrator& calibrator();

  IRGraph* ir_;
  std::optional<QuantParam> param_;
  QuantTab quant_tab_;
  OrderedMap<std::string, std::pair<double, double>> product_ranges_;  // uxMatMul output -> product range
  std::optional<OrderedMap<std::string, double>> entropy_;
  std::optional<OrderedMap<std::string, double>> entropy_w_;
  int64_t calib_budget_bytes_ = kCalibBudgetBytes;
  std::optional<std::string> temp_folder_;
  // The calibration's softmax probabilities (probability_tensors): each keeps the extremes
  // of its values (range_of_extremes), whatever range the calibrator would search.
  std::set<std::string, std::less<>> probabilities_;
  std::shared_ptr<const Calibrator> calibrator_;
  bool own_calibrator_ = false;  // made from the settings at the current calibration
  std::shared_ptr<const CompilerQueries> compiler_;
};

}  // namespace vexa

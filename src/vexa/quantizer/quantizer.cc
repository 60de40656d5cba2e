// The quantiser object, its three fills of the table, and its settings as a package map.
#include "vexa/quantizer/quantizer.h"

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/quantizer/internal.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace quantizer_detail {

void skipped(std::string_view what) { VEXALog::d(fmt::format("{} skipped: not available in this build.", what)); }

}  // namespace quantizer_detail

using quantizer_detail::skipped;

namespace {

// The result refers into the map or to the fallback itself, so both must outlive it. That is why
// setting_of passes a static empty string and not a temporary.
const std::string& text_of(const Map& map, const char* key, const std::string& fallback) {
  auto it = map.find(key);
  if (it == map.end() || it->second.is_none()) return fallback;
  if (!it->second.is_text()) fail("quantizer.param['{}'] must be a str, not {}", key, repr(it->second));
  return it->second.as_text();
}

// A setting of the package: a missing key or an empty text is unset; any other text must
// be one of the setting's values.
template <TextEnum E>
std::optional<E> setting_of(const Map& map, const char* key) {
  static const std::string kEmpty;
  const std::string& text = text_of(map, key, kEmpty);
  if (text.empty()) return std::nullopt;
  if (auto e = parse_enum<E>(std::string_view(text))) return e;
  fail("quantizer.param['{}'] must be one of {}, not {}", key, repr(Value(enum_texts<E>())), repr(Value(text)));
}

}  // namespace

// ---- settings ---------------------------------------------------------------------------

Map quant_param_map(const QuantParam& p) {
  // The algorithm and the bin count are written only when set; quant_param_from_map reads a
  // missing key as unset, so their absence survives a round trip.
  Map m;
  m.insert_or_assign("dtype_w", setting_text(p.dtype_w));
  m.insert_or_assign("dtype_a", setting_text(p.dtype_a));
  m.insert_or_assign("qtype", setting_text(p.qtype));
  m.insert_or_assign("qmethod", setting_text(p.qmethod));
  if (p.qalgorithm) m.insert_or_assign("qalgorithm", enum_text(*p.qalgorithm));
  if (p.qnbins) m.insert_or_assign("qnbins", *p.qnbins);
  m.insert_or_assign("inputs_meta", p.inputs_meta);
  m.insert_or_assign("sparse_infer", p.sparse_infer);
  return m;
}

// A none value counts as a missing key and leaves the default. A value of the wrong kind fails
// with its key named instead of being converted.
QuantParam quant_param_from_map(const Map& m) {
  QuantParam p;
  p.dtype_w = setting_of<QDtype>(m, "dtype_w");
  p.dtype_a = setting_of<QDtype>(m, "dtype_a");
  p.qtype = setting_of<QType>(m, "qtype");
  p.qmethod = setting_of<QuantMethod>(m, "qmethod");
  p.qalgorithm = setting_of<QuantAlgorithm>(m, "qalgorithm");
  if (auto it = m.find("qnbins"); it != m.end() && !it->second.is_none()) {
    if (!it->second.is_int()) fail("quantizer.param['qnbins'] must be an int, not {}", repr(it->second));
    p.qnbins = it->second.as_int();
  }
  if (auto it = m.find("inputs_meta"); it != m.end() && !it->second.is_none()) {
    if (!it->second.is_map()) fail("quantizer.param['inputs_meta'] must be a dict, not {}", repr(it->second));
    p.inputs_meta = it->second.as_map();
  }
  if (auto it = m.find("sparse_infer"); it != m.end() && !it->second.is_none()) {
    // Looser than the check on qnbins: a number passes too and is read by its truth, so a numeric
    // 0 gives false.
    if (!it->second.is_number()) fail("quantizer.param['sparse_infer'] must be a bool, not {}", repr(it->second));
    p.sparse_infer = it->second.truthy();
  }
  return p;
}

// ---- batches ----------------------------------------------------------------------------

CalibBatches calib_batches(int64_t n_lines, int64_t max_feature_size, bool whole_dataset, int64_t budget_bytes) {
  // Zero samples would also make run_batch_size zero, and the batch count below divides by it.
  if (n_lines < 1) fail("A calibration needs at least one sample, not {}", n_lines);
  // The start value stands for a whole dataset or when no tensor size is known. Otherwise,
  // 536870912 bytes and 1000000 elements allow 134 samples, so 300 samples make batches of 134,
  // 134 and 32. A tensor larger than the budget still runs one sample at a time.
  int64_t max_run_batch_size = n_lines;
  // floor(budget / (4 x size)) without the product overflowing (the budget is whole float32s).
  if (!whole_dataset && max_feature_size > 0)
    max_run_batch_size = std::max<int64_t>(budget_bytes / 4 / max_feature_size, 1);
  CalibBatches b;
  b.n_lines = n_lines;
  b.run_batch_size = std::min(max_run_batch_size, n_lines);
  b.n_batchs = (n_lines + b.run_batch_size - 1) / b.run_batch_size;
  return b;
}

// b counts from 0 and must stay below n_batchs; past the end the remainder is no longer positive.
int64_t CalibBatches::size(int64_t b) const { return std::min(run_batch_size, n_lines - b * run_batch_size); }

std::string CalibBatches::description(int64_t b) const {
  return fmt::format("I Quantizating {}", n_batchs > 1 ? fmt::format("{}/{}", b + 1, n_batchs) : std::string());
}

// ---- the quantiser ------------------------------------------------------------------------

Quantizer::Quantizer(IRGraph* ir, std::optional<QuantParam> param, bool cal_entropy)
    : ir_(ir), param_(std::move(param)) {
  // Whether the maps exist is itself the switch for score collection: an empty map means
  // collecting, an absent one means not.
  if (cal_entropy) {
    entropy_.emplace();
    entropy_w_.emplace();
  }
}

// The constructor accepts absent settings, so the failure comes at first use. A quantiser that
// only carries a loaded table never gets here.
const QuantParam& Quantizer::settings() const {
  if (!param_) fail("The quantiser holds no quantisation settings (quantizer.param)!");
  return *param_;
}

// The graph is borrowed, so even a const quantiser hands it out as mutable.
IRGraph& Quantizer::graph() const {
  if (!ir_) fail("The quantiser holds no graph!");
  return *ir_;
}

// Returns the calibrator in force, making it from the settings on first need. own_calibrator_
// marks one made here, and run drops it before the next calibration so that it is made again from
// the settings.
const Calibrator& Quantizer::calibrator() {
  if (!calibrator_) {
    const std::optional<QuantAlgorithm>& alg = settings().qalgorithm;
    if (!alg) fail(logged, "The quantisation settings name no 'qalgorithm' for the calibration!");
    calibrator_ = make_calibrator(*alg, settings());
    own_calibrator_ = true;
  }
  return *calibrator_;
}

int Quantizer::run(const Map& input_meta, RunOptions options) {
  // Read before the table is cleared, so that missing settings fail with the old table intact.
  const QuantParam& p = settings();
  quant_tab_ = QuantTab();
  // _optimize_param passes these ranges to the alignment, so those of an earlier run must not
  // remain.
  product_ranges_.clear();
  const auto is_float_type = [](const std::optional<QDtype>& d) { return d && is_float(*d); };
  // Only when both types are float is calibration skipped; this path returns before a calibrator
  // is needed, so it works without a qalgorithm. One float type alone still takes the full path.
  if (is_float_type(p.dtype_a) && is_float_type(p.dtype_w)) {
    _gen_float_tab();
    return 0;
  }
  // The settings' calibrator is made before any work, so that an algorithm this build
  // cannot run is refused rather than failing after a calibration.
  if (own_calibrator_) {
    calibrator_.reset();
    own_calibrator_ = false;
  }
  // Guarded because calibrator() fails when it has neither a calibrator nor an algorithm to make
  // one from.
  if (p.qalgorithm) calibrator();
  _init_op_qattr();
  _get_layer_range_and_products();
  _get_const_range();
  _set_fp16_hybrid(input_meta);
  _optimize_param();
  compute_param(graph(), quant_tab_, p);
  // The refinement starts from a table whose parameters are already computed. When it returns
  // true, alignment and parameters are done again on the refined table.
  if (options.refine && calibrator_ && calibrator_->refines() && calibrator_->refine(graph(), p, quant_tab_)) {
    _optimize_param();
    compute_param(graph(), quant_tab_, p);
  }
  return 0;
}

// Fills the table without a dataset or a calibrator.
int Quantizer::load_qat_inf(QuantTab& qat_inf, const Map& input_meta) {
  const QuantParam& p = settings();
  quant_tab_ = QuantTab();
  _gen_quant_tab(qat_inf);
  quantizer_detail::qat_bias_ranges(graph(), quant_tab_);
  // Runs on both sides of the float16 stage: the first pass leaves no dtype empty for that stage,
  // the second aligns the table after its conversions and islands.
  _optimize_param();
  _set_fp16_hybrid(input_meta);
  _optimize_param();
  compute_param(graph(), quant_tab_, p);
  return 0;
}

// No ranges are needed for float types, so constants are recorded with range calculation off, and
// the alignment and float16 stages are left out.
int Quantizer::_gen_float_tab() {
  _get_layer_range();
  _get_const_range(false);
  compute_param(graph(), quant_tab_, settings());
  return 0;
}

std::pair<double, double> Quantizer::_threshold_distribution_opt(Array tensor, double t_min, double t_max,
                                                                 int64_t nbins, int64_t bit_width,
                                                                 bool tesor_can_write) const {
  return threshold_distribution_opt(std::move(tensor), t_min, t_max, nbins, bit_width, tesor_can_write, native_calc_kl);
}

// Views the one tensor as a span of length 1, without copying it, so both overloads share one
// implementation.
double Quantizer::_cal_entropy(const Array& tensor) const { return cal_entropy(std::span(&tensor, 1)); }
double Quantizer::_cal_entropy(std::span<const Array> tensors) const { return cal_entropy(tensors); }

KlRange Quantizer::compute_kl_divergence(const Array& tensor, int64_t nbins, int64_t bit_width, double threshold,
                                         const std::optional<std::string>& name) const {
  // The qualification is required: unqualified, the name would find this member first, and the
  // call would recurse without end.
  return vexa::compute_kl_divergence(tensor, nbins, bit_width, threshold, name);
}

std::pair<double, double> Quantizer::_threshold_distribution(const Array& tensor, int64_t nbins,
                                                             int64_t bit_width) const {
  return threshold_distribution(tensor, nbins, bit_width);
}

Array Quantizer::_smooth_distribution(const Array& p, double eps) const { return smooth_distribution(p, eps); }

}  // namespace vexa

// Quantisation parameter arithmetic: scale and zero point from ranges, dtype legalisation
// for the NPU, bias parameters, requantisation modes and the parameter computation of a
// whole table. Every step edits the records in place and catches nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/array_math.h"
#include "support/value.h"
#include "vexa/quant_queries/const_range.h"
#include "vexa/quant_vocab/dtypes.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/quant_vocab/settings.h"

namespace vexa {

class IRGraph;

// The quantisation settings the quantiser holds; the parameter computation reads only
// `inputs_meta` (its "attrs": input name -> {"shape", "mean", "std", ...}). `qalgorithm`
// and `qnbins` are set only when the build quantises; `qtype` and `qmethod` are unset
// (written as empty texts) on the float path.
struct QuantParam {
  std::optional<QDtype> dtype_w;
  std::optional<QDtype> dtype_a;
  std::optional<QType> qtype;
  std::optional<QuantMethod> qmethod;
  std::optional<QuantAlgorithm> qalgorithm;
  std::optional<int64_t> qnbins;
  Map inputs_meta;
  bool sparse_infer = false;
  friend bool operator==(const QuantParam&, const QuantParam&) = default;
};

// ---- scale and zero point -------------------------------------------------------------

struct ScaleZp {
  double scale = 0;
  int64_t zero_point = 0;
  double min = 0;  // the range the parameters stand for
  double max = 0;
};

// One channel: the range widened to contain 0, then for qtype "asym" scale (max - min) /
// width and zero point rint(d_min - min / scale) clamped; "sym" scale m / half width
// rounded to float32, zero point 0, range [-m, m]; "dfp" scale 1 / (2^(15 - shift) - 1)
// with shift = trunc(log2(m) + 1), range [-m, m]. Throws ValueError for another qtype, a
// dtype without an integer range, non-finite bounds, or a "dfp" shift of 15 or more or
// whose divisor leaves the double range.
ScaleZp _cal_scale_zp_min_max(double min_val, double max_val, std::string_view dtype, std::string_view qtype,
                              bool narrow_range = false);

// A record: per channel of `min`/`max` (int4/8/16/32 records), scale, zero point and the
// widened range, with the scale floor of the NPU generations on records of several
// channels; then one scale and zero point for each integer `fake_convert` sub-record from
// the record's range. Refused before anything is written: an int16 "dfp" range of
// magnitude 16384 or more, non-finite bounds, and a record of several channels with an
// integer sub-record.
void cal_scale_zp(const IRGraph& ir, QuantRecord& par);

// Why a quantiser of `dtype` and `qtype` cannot take the range [min_val, max_val] as the
// device model holds it (its scales in float32): bounds that are not finite, a max not above
// the min, and for an integer dtype a step (scale) that float32 holds as no normal number, or
// a "dfp" magnitude that needs a shift of 15 or more. Empty when it can.
std::string range_fault(double min_val, double max_val, std::string_view dtype, std::string_view qtype,
                        bool narrow_range = false);

// What the refusal of the infinite range of `tensor` says below optimization_level=3: the
// level that corrects the fills, where `tensor` is such a fill or is computed from one (a mask
// filled with -inf, or with the sum of two finfo(float32).min fills); empty at level 3, and
// where the infinity comes from elsewhere (a Log of zeros, say), which the level leaves.
std::string_view infinite_fill_remedy(const IRGraph& ir, const std::string& tensor);

// Lines that say why an edited range did not take effect, by tensor name: each is logged
// after the closing line of that tensor's report.
using EditNotes = std::unordered_map<std::string, std::string>;

// Warnings about every record whose range the user edited (`custom`), with `notes` for the
// edits that did not take effect.
void _custom_tips(const QuantTab& quant_tab, const EditNotes* notes = nullptr);

// ---- dtype legalisation ---------------------------------------------------------------

// Biases, element-wise constants, recurrent hidden states, the normalisation operator's
// internal tensors and graph inputs get the dtypes and qtypes the NPU executes. With
// `only_adjust_feature` the constant inputs are left alone. Returns 0.
int _adjust_npu_dtype(const IRGraph& ir, QuantTab& quant_tab, bool only_adjust_feature = false);

// ---- bias parameters ------------------------------------------------------------------

// 2^(bits of dtype_to - bits of dtype) for int4, int8 and int16.
double _get_dtype_qscale(std::string_view dtype, std::string_view dtype_to);
// Raises the scale of weight channel w_i whose range is [0, 0] while its bias entry's is not,
// up to the bias scale / data scale / qscale.
void _adjust_w_scale(QuantRecord& w_par, int64_t w_i, const QuantRecord& b_par, int64_t b_i,
                     const std::vector<double>& i_scale, double qscale = 1.0);
// Installs `new_scale` as the bias scale, first keeping the scale before the first call as
// `ori_scale` and raising entries finer than it by powers of two.
void _set_b_scale(QuantRecord& b_par, std::vector<double>& new_scale, bool is_lstm = false, int64_t n_directions = 1);
// The int32 bias of a Conv, ConvTranspose, Gemm or recurrent node: per channel weight
// scale x step factor x data scale, zero point 0.
void cal_bias(const IRGraph& ir, const onnx::NodeProto& node, QuantTab& quant_tab);

// ---- requantisation modes -------------------------------------------------------------

struct QuantMultiplier {
  double multiplier = 0;  // integral
  int64_t shift = 0;      // value ~ multiplier * 2^-shift
};
// Fixed-point form of a factor for a signed integer of `bits` bits.
QuantMultiplier _quant_multiplier(double value, int64_t bits);
// Rebuilds the qmode keys of every record: "fuse_mean_std" on graph inputs, "replace" on
// the outputs of fused pairs, "symmetric" on the second operand of matrix products.
void _add_qmode(const IRGraph& ir, QuantTab& quant_tab, const QuantParam& param);
// The normalisation (x - mean) / std of input `name` folded into its record: qmode
// "fuse_mean_std" with, per entry of `std`, the 16-bit multiplier, shift and offset of the
// record's first scale and zero point. ValueError without a scale or zero point, with fewer
// means than deviations, or for a factor out of the 16-bit range.
void fold_mean_std(QuantRecord& par, const std::string& name, const std::vector<double>& mean,
                   const std::vector<double>& std);

// ---- per-channel layouts ------------------------------------------------------------

struct ScaleZpLayout {
  Array scale, zp;
  bool use_nativeops = true;  // the kernel library's fake quantisation takes this layout
};
// The record's scale and zero-point arrays (1-D, record order) shaped to broadcast against
// `tensor` (input `name` of `node`) along the operator's output channels.
ScaleZpLayout _adjust_scale_zp(const Array& scale, const Array& zp, const QuantRecord& par, std::string_view name,
                               const Array* tensor = nullptr, const onnx::NodeProto* node = nullptr,
                               const IRGraph* ir = nullptr);

// ---- weights ----------------------------------------------------------------------------

// The float direction turns the grid values of constants marked qcoeff "1" back into real
// float32 values and drops the mark; the quantising direction stores each integer-typed
// constant's codes (as float32) and marks its record. The mark follows the values, so a
// constant shared by nodes, listed twice or met in a second pass is converted once.
void set_weight(IRGraph& ir, QuantTab& quant_tab, const onnx::NodeProto& node, bool to_float = true);
// set_weight's quantising direction over every node, with the table and the nodes listed
// on standard output first when asked; returns the graph.
IRGraph& qcoeff_weight(IRGraph& ir, QuantTab& quant_tab, bool is_print = false);

// ---- fake quantisation and conversions --------------------------------------------------

// The tensor passed through its record's format: integer formats quantised and dequantised
// (float32 results), float16/bfloat16/tfloat32 through the kernel library, float32 as a
// copy; none for a format no branch names. `a` scales the integer step. With `can_dump`, the
// converted tensor is also saved under dump_q/simulator/ when the dump switch `dump` is on
// (none: when DUMP_Q is exactly "1").
std::optional<Array> fake_tensor(const Array& tensor, const QuantRecord* par, const onnx::NodeProto* node = nullptr,
                                 const IRGraph* ir = nullptr, double a = 1.0, bool can_dump = false,
                                 std::optional<bool> dump = std::nullopt);
// fake_tensor's result left in `tensor`: written over its own storage when it is float32,
// writable and held by no other array (an integer format on the kernel library's path or the
// one-pass folded normalisation, "use_mean_std", float16/bfloat16/tfloat32), kept with no
// copy when a float32 record leaves a float32 tensor as it is, otherwise replaced by the new
// array. An array that shares the storage is never changed. False (and `tensor` unchanged)
// for a format no branch names.
bool fake_tensor_in_place(Array& tensor, const QuantRecord* par, const onnx::NodeProto* node = nullptr,
                          const IRGraph* ir = nullptr, double a = 1.0, bool can_dump = false,
                          std::optional<bool> dump = std::nullopt);
// The same for a tensor no node places, `seen` taking the extremes of the value before a
// float16 record's rounding (NaN flagged; left as it is for another format or no values) in
// place of the range warning: the run that watches them says once what float16 left.
bool fake_tensor_in_place(Array& tensor, const QuantRecord* par, std::optional<FloatExtremes>& seen, const IRGraph* ir,
                          bool can_dump, std::optional<bool> dump);
// An integer record's one scale (times `a`) and zero point with its code range, resolved
// once: what fake_tensor applies to a tensor no node places when nothing is dumped. None
// when the record takes another path (the normalisation modes, per channel, several
// values, float formats, a missing key: fake_tensor then gives the value or the error).
struct FakeScalar {
  float scale = 1, zero_point = 0;
  int64_t d_min = 0, d_max = 0;
};
std::optional<FakeScalar> fake_scalar(const QuantRecord& par, double a = 1.0);
// fake_tensor_in_place with such parameters (a tensor of another type, or shared, is
// replaced by a new float32 array).
void fake_scalar_in_place(Array& tensor, const FakeScalar& p);
// The same written over a writable float32 tensor's storage, whatever else holds it (a view
// of a part of a larger value).
void fake_scalar_over(Array& tensor, const FakeScalar& p);
// The same values from the float32 `src` into `out`, a writable float32 array of src's shape
// whose storage lies apart from src's (src stays as it is).
void fake_scalar_to(const Array& src, Array& out, const FakeScalar& p);
// The same on runs of the elements alone ([begin, end) offsets in plain order, apart from
// each other): the other elements of `out` stay as they are.
void fake_scalar_runs_to(const Array& src, Array& out, const FakeScalar& p,
                         std::span<const std::pair<int64_t, int64_t>> runs);
// fake_tensor_in_place of a float16 record on a float32 value that is taken by runs of its
// storage (any runs, in any order, on any threads: `run`) and then once whole (`finish`): the
// same values and the same range warning. A value the rounding takes to zero is left to
// `finish`, so that the warning's zero extreme is that of the first zero in plain order.
// `takes`: the record goes the kernel library's float16 way and the machine converts with F16C.
class Float16ByRuns {
 public:
  static bool takes(const QuantRecord& par);
  explicit Float16ByRuns(const QuantRecord& par) : par_(&par) {}
  void run(Array& run);
  // `value` is the whole value the runs were of, held channels-last (N, D..., C) or plain.
  void finish(Array& value, bool channels_last) const;

 private:
  const QuantRecord* par_;
  std::atomic<float> lo_{std::numeric_limits<float>::infinity()}, hi_{-std::numeric_limits<float>::infinity()};
  std::atomic<bool> nan_{false}, left_{false};
};
// A "fuse_mean_std" record's folded normalisation (per channel multiplier, shift and offset)
// with its one scale and zero point and code range, resolved once: what fake_tensor applies
// to a float32 tensor of rank 3 or more that no node places, when nothing is dumped. None when
// the record takes another path (fake_tensor then gives the value or the error).
struct FoldedScalar {
  std::vector<float> m, inv, o;  // per channel (third axis from the end), or one for all
  float lo = 0, hi = 0, zero_point = 0, scale = 1;
};
std::optional<FoldedScalar> folded_scalar(const QuantRecord& par);
// fake_tensor_in_place with such parameters; false (and `tensor` unchanged) for a tensor they
// do not fit (not float32, rank under 3, another channel count).
bool folded_scalar_in_place(Array& tensor, const FoldedScalar& p);
// The same values as a new array of nchw `shape` from raw float32 `data` in that shape or, with
// `channels_last`, laid out as n, h, w, c. None where the parameters do not fit.
std::optional<Array> folded_scalar_from(const void* data, const Shape& shape, bool channels_last,
                                        const FoldedScalar& p);
// "dump_q/simulator/<tensor_file_stem(name)>.npy" in the working directory, the folders created.
std::string _get_dump_q_path(std::string_view name);

// Real values to the stored form a board expects: "int8", "int16", "uint8", "uint16" codes
// (along the tensor's last axis per channel) or a "float16"/"float32" copy.
Array quant_tensor(const Array& f_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                   const std::optional<std::string>& d_layout = std::nullopt);
// int8/int16 codes (or uint8 data holding int8 codes + 128) back to "float16"/"float32".
Array dequant_tensor(const Array& q_tensor, const QuantRecord& s_par, std::string_view d_dtype,
                     std::string_view ori_dtype);

// The tensor fake-quantised symmetrically when its record is marked "symmetric" for the
// node that `node0_name()` names (asked only then), else the tensor itself.
Array simu_symmetric(const Array& q_tensor, const IRGraph& ir, const QuantRecord* par,
                     const std::function<std::string()>& node0_name);
// The same with a layer session (its get_node0_name()).
template <class Sess>
requires requires(const Sess& s) { s.get_node0_name(); }
Array simu_symmetric(const Array& q_tensor, const IRGraph& ir, const QuantRecord* par, const Sess& sess) {
  return simu_symmetric(q_tensor, ir, par,
                        std::function<std::string()>([&] { return std::string(sess.get_node0_name()); }));
}

// ---- the driver -----------------------------------------------------------------------

// Legalisation, scales, biases, requantisation modes and the user-edit report (with
// `notes`), in that order, on the table in place; returns the table itself.
QuantTab& compute_param(const IRGraph& ir, QuantTab& quant_tab, const QuantParam& param,
                        const EditNotes* notes = nullptr);

// The records of a table whose parameters compute_param makes from one another's, beyond each
// record's own fields: the inputs of a node with a bias (Conv, ConvTranspose, Gemm, the
// recurrent family: data, weights, bias and hidden state), the operands of the element-wise
// node that ends a fused pair, and the two operands of a product of two tensors. Linked
// directly or through others, they form groups; found once from the graph and the table's names.
class ParamLinks {
 public:
  // Reads the names of `quant_tab`, which must outlive it.
  ParamLinks(const IRGraph& ir, const QuantTab& quant_tab);
  // The records of the groups of `names` (the table's names; others are skipped), in table order.
  std::vector<std::string> reach(const std::vector<std::string>& names) const;

 private:
  std::vector<const std::string*> names_;               // the table's, in its order
  std::unordered_map<std::string_view, size_t> index_;  // name -> position
  std::vector<size_t> group_;                           // position -> its group
  std::vector<std::vector<size_t>> members_;            // group -> positions, ascending
};

// compute_param on `part`: records of the table `whole`, in its order, with every record of
// their ParamLinks groups. Each ends as compute_param over `whole` holding it would make it,
// with the warnings that computation logs for it (the other records' groups read nothing of
// `part`; `whole` tells only which records exist). Returns `part`.
QuantTab& compute_param_groups(const IRGraph& ir, QuantTab& part, const QuantTab& whole, const QuantParam& param);

}  // namespace vexa

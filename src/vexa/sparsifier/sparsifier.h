// Weight sparsification: per-channel value intervals carried from the graph inputs through
// the graph, node by node, in up to three walks; the weights of channels that carry a single
// value are zeroed and what they contributed is folded into the biases, so the model's
// results stay the same up to the tolerance of the single-value test.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"

namespace vexa {

class IRGraph;

// ---- channel ranges ------------------------------------------------------------------

// One side of a channel range: float32 values, one per channel (one value stands for every
// channel of a tensor whose channel count is unknown). A side is a view (offset, length)
// into a shared buffer: copies of a side, and views made from it, write into the same
// values; copy() makes a side of its own.
class RangeSide {
 public:
  RangeSide() = default;
  explicit RangeSide(size_t n, float value = 0.0f);
  explicit RangeSide(std::vector<float> values);

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  float* data() { return buf_ ? buf_->data() + off_ : nullptr; }
  const float* data() const { return buf_ ? buf_->data() + off_ : nullptr; }
  float& operator[](size_t i) { return data()[i]; }
  float operator[](size_t i) const { return data()[i]; }
  std::span<float> values() { return {data(), len_}; }
  std::span<const float> values() const { return {data(), len_}; }
  std::vector<float> to_vector() const { return {values().begin(), values().end()}; }

  // Values [off, off + len) of this side, sharing its storage.
  RangeSide view(size_t off, size_t len) const;
  RangeSide copy() const;
  // The very same array: one buffer, offset and length.
  bool is(const RangeSide& o) const { return buf_ == o.buf_ && off_ == o.off_ && len_ == o.len_; }

 private:
  std::shared_ptr<std::vector<float>> buf_;
  size_t off_ = 0, len_ = 0;
};

// A channel range: the lower side, then the upper side. Held through a shared pointer: two
// tensor names may hold one pair, and a write into its sides is seen under both.
struct RangePair {
  RangeSide min, max;
};
using ChannelRange = std::shared_ptr<RangePair>;
ChannelRange make_range(RangeSide min, RangeSide max);
// `n` channels from `lo` to `hi`.
ChannelRange make_range(size_t n, float lo, float hi);
// A new pair with sides of its own.
ChannelRange deep_copy(const ChannelRange& r);

// Tensor name -> channel range (the range record), in insertion order.
using Ranges = OrderedMap<std::string, ChannelRange>;

// ---- comparisons ---------------------------------------------------------------------

// |a - b| <= 1e-8 + 1e-6 * |b| in double precision: the tolerance follows the second value,
// so the lower bound goes first. Infinities of one sign are close; NaN is close to nothing.
bool _isclose(double a, double b);
// Per value of `a` against `b`.
std::vector<bool> _isclose(std::span<const float> a, double b);
// Both sides equal value by value, exactly (a one-value side against every value of the
// other); sides of other lengths are not the same.
bool _same_range(const ChannelRange& a_range, const ChannelRange& b_range);

// ---- range steps ---------------------------------------------------------------------

// The channel count a range of `tensor` holds: dimension 1 of its shape, 1 for fewer than two
// dimensions, and 1 (one value for every channel) when the graph knows no fixed count.
size_t range_channels(const IRGraph& ir, const std::string& tensor);

// Every output of `node` without a range gets -inf .. +inf in each channel.
void _range_default(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges);
// LeakyRelu: the image of the input's range under the activation.
void _range_leakyrelu(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges);
// The range of operand `idx` of an element-wise node: its own entry, else one derived from
// the constant's values and shaped after the other operand's entry; none otherwise.
std::optional<ChannelRange> _get_eltwise_range(const IRGraph& ir, const onnx::NodeProto& node, const Ranges& ranges,
                                               int idx);
// Add: the operands' ranges summed channel by channel.
void _range_add(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges);
// Concat on the channel axis: the inputs' ranges joined in input order.
void _range_concat(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges);
// BatchNormalization: narrows the output's range to the image of the input's, and marks
// input channels whose values no longer matter; true when it marked one (or first made the
// output's entry).
bool _range_bn(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges);
// Relu and Clip: the input's range clipped to the bounds; a node that is its input's only
// reader narrows that input to what it lets through and shares its pair. True when the
// input's range changed.
bool _range_act(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges);

// What the weight step reports: weights changed, bias changed, input range changed.
struct ChannelFlags {
  bool w_updated = false, b_updated = false, in_updated = false;
  friend bool operator==(const ChannelFlags&, const ChannelFlags&) = default;
};

// The range step of one weight tensor (float32, writable, output channels on axis 0) with
// one bias value per output channel: narrows `o_range` in place to what the weights, the
// bias and `i_range` allow, and zeroes the weights of output channels and (for four axes,
// without `depth`) of input channels whose range is a single value, folding them into `bias`.
// With `depth` every output channel reads one input channel; then, unless
// `disable_in_update`, an erased channel's input range becomes [0, 0]. With `has_pads` the
// padding zeros join the input range and a constant input other than 0 is not folded.
// An input lower bound above its upper bound is an error naming `name`.
ChannelFlags _range_channel(Array& weight, Array& bias, const ChannelRange& i_range, const ChannelRange& o_range,
                            bool depth = false, bool has_pads = false, const std::optional<std::string>& name = {},
                            bool disable_in_update = false);

// What the Conv and Gemm/MatMul steps report to the driver.
struct WeightedFlags {
  bool wb_updated = false;  // wrote a weight or a bias into the graph
  bool in_updated = false;  // asks for another walk
  bool w_is_zero = false;   // Conv only: the weight written back is all zero
  friend bool operator==(const WeightedFlags&, const WeightedFlags&) = default;
};
// Snapshots of the ranges the Conv and Gemm/MatMul steps last worked from.
using RangeSnapshots = OrderedMap<std::string, ChannelRange>;

WeightedFlags _range_conv(IRGraph& ir, onnx::NodeProto& node, Ranges& ranges, RangeSnapshots& ranges_lst);
// Gemm and MatMul (w_is_zero stays false). A MatMul that gains a bias becomes a Gemm.
WeightedFlags _range_gemm(IRGraph& ir, onnx::NodeProto& node, Ranges& ranges, RangeSnapshots& ranges_lst);

// The start record: one range per graph input, from the element types of the dataset list's
// first sample, its first non-blank line (uint8 images and uint8 arrays: 0 .. 255, else
// unbounded), and each input's mean and standard deviation in inputs_meta["attrs"]. An
// unsupported item ("Unsupport file {}!"), a list without samples and a first sample naming
// another number of files than the graph has inputs are errors, as calibration gives them.
Ranges _range_input(const IRGraph& ir, const Map& inputs_meta);

// ---- the pass ------------------------------------------------------------------------

struct SparsifierResult {
  bool ret = false;         // some weight or bias was rewritten
  bool fold_const = false;  // some convolution's weight became all zero
};
// The start record from _range_input, then the walks of _walk_ranges; rewrites the
// constants in place.
SparsifierResult sparsifier(IRGraph& ir, const Map& inputs_meta);

struct WalkResult {
  SparsifierResult result;
  int walks = 0;
};
// Walks the node list at most three times, again only while a step changed an input's
// range; from the second walk every output's range is clamped to [-1e10, 1e10] after its
// node's step.
WalkResult _walk_ranges(IRGraph& ir, Ranges& ranges, RangeSnapshots& ranges_lst);

}  // namespace vexa

// What the forward and the backward pass share: the pass state with its counted writes.
#pragma once

#include <string_view>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/pruner/zero_chs.h"

namespace vexa::pruner_detail {

struct Pass {
  const IRGraph& ir;
  ZeroChs& z;
  PassMode mode;
  bool group_narrow_enable;
  bool updated = false;

  // A counted write.
  void set(std::string_view name, const ZeroEntry& chs) { updated = _set_zero_chs(z, name, chs) || updated; }
  void set_none(const onnx::NodeProto& nod) { updated = _set_none(nod, z) || updated; }
  // An uncounted write.
  void store(std::string_view name, const ZeroEntry& chs) { z.insert_or_assign(std::string(name), chs); }
  bool expand() const { return mode == PassMode::expand; }
  bool single_consumer(std::string_view name) const { return ir.next_nodes(name).size() == 1; }
  // Grows (expand) or shrinks (narrow) an entry towards `cand`.
  void grow(std::string_view name, const ZeroEntry& cand) {
    if (_list_large(cand, entry_of(z, name))) set(name, cand);
  }
  void shrink(std::string_view name, const ZeroEntry& cand) {
    if (auto n = _list_narrow(entry_of(z, name), cand)) set(name, *n);
  }
  // The output update: a first entry, then the mode's growing or shrinking; in narrow mode
  // with `align` > 0 the candidate first loses its last (length mod align) channels.
  void output_update(std::string_view name, ZeroEntry cand, int64_t align = 0) {
    if (!z.contains(name)) set(name, cand);
    if (expand()) {
      grow(name, cand);
      return;
    }
    if (align > 0 && cand) cand->resize(cand->size() - cand->size() % static_cast<size_t>(align));
    shrink(name, cand);
  }
};

// How a binary element-wise op lets zero channels through: zero where either operand is
// (Mul, And), zero only where both are (Add, Sub, Max, Min, Or, Xor, Greater, Less), or
// never known zero (Div, Pow and the comparisons that hold for equal operands).
enum class ZeroLaw { either, both, never };
ZeroLaw zero_law(std::string_view op_type);

// Input channels per group and output channels per group of a grouped convolution, from
// its weight layout.
std::pair<int64_t, int64_t> group_sizes(const std::vector<int64_t>& w_shape, int64_t group, bool is_conv);

// The axis of an element-wise constant that lines up with the other operand's channel
// axis (1 when the constant has at least the other's rank, else 0); none when the constant
// is broadcast along the channels (`idx` 1) or has no such axis.
std::optional<int64_t> const_channel_axis(int idx, size_t c_rank, size_t v_rank);

// `group` equals the channel count of both the input and the output (one channel per group).
bool depthwise(const IRGraph& ir, const std::string& i_name, const std::string& o_name, int64_t group);

// A Concat's or Split's axis: only 1 counts as the channel axis.
bool on_channels(const IRGraph& ir, const onnx::NodeProto& nod);

// The slice [add, add + n) of a list, lowered by `add`.
ChannelList slice_of(const ChannelList& l, int64_t add, int64_t n);

// Writes cut constants. A constant that other nodes read too is first copied under a new
// name for the node being cut, so that each reader keeps the channels it has.
class ConstCutter {
 public:
  explicit ConstCutter(IRGraph& ir) : ir_(ir) {}
  // Input `idx` of `nod` as a constant that only this node reads; returns its name.
  std::string own(onnx::NodeProto& nod, int idx);
  // Stores `arr` as input `idx` of `nod`; an array without elements is refused.
  void store(onnx::NodeProto& nod, int idx, const Array& arr);
  // The value of constant input `idx` of `nod`; an error when it is computed.
  Array value(const onnx::NodeProto& nod, int idx) const;

 private:
  IRGraph& ir_;
};

}  // namespace vexa::pruner_detail

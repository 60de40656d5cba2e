// The pruner's zero-channel table and what its propagation passes share: the set algebra
// of channel lists, the op classes, the broadcast analysis and the debug tracing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/dim.h"
#include "support/ordered_map.h"

namespace vexa {

class IRGraph;

// Ascending channel indices (positions on axis 1), each once.
using ChannelList = std::vector<int64_t>;
// A tensor's entry: the channels known to be zero (or never read), which may be removed;
// none: every channel of the tensor stays. A list is never changed in place.
using ZeroEntry = std::optional<ChannelList>;
// Tensor name -> entry, in insertion order; a name without an entry is not reached yet.
using ZeroChs = OrderedMap<std::string, ZeroEntry>;

// ---- debug tracing -------------------------------------------------------------------

// The developer switches of the pruner, both off; while on, the trace lines go to stdout.
struct PrunerDebug {
  bool chs_change = false;                 // print every change of an entry and the phase banners
  std::vector<std::string> show_oper_chs;  // tensors whose entries are shown after each phase
};
PrunerDebug& pruner_debug();

// Prints one change of an entry while tracing; a change that both adds and removes
// channels is an error naming the tensor.
void _debug_chs_change(std::string_view oper, const ZeroEntry& chs, const ZeroEntry& chs_new);
// Prints the watched tensors' entries, each line led by the phase label `step`.
void _debug_show_oper_chs(std::string_view step, const ZeroChs& zero_chs);
// A plain line on stdout while `chs_change` is on.
void _debug_line(std::string_view text);
// "[1, 2]", "[]" or "None".
std::string entry_str(const ZeroEntry& chs);

// ---- set algebra ---------------------------------------------------------------------

// The common channels; none when either side is none.
ZeroEntry _list_same(const ZeroEntry& l1, const ZeroEntry& l2);
// The channels of either side (none counts as empty); never none.
ChannelList _list_merge(const ZeroEntry& l1, const ZeroEntry& l2);
// l1 holds strictly more zero channels than l2 (none ranks below every list). Two lists
// of which neither holds the other compare false.
bool _list_large(const ZeroEntry& l1, const ZeroEntry& l2);
// What a narrowing write of `cand` over the entry `cur` stores: `cand` when `cur` strictly
// holds it, the common channels when neither holds the other, nothing otherwise.
std::optional<ZeroEntry> _list_narrow(const ZeroEntry& cur, const ZeroEntry& cand);
// The input and output channels of the groups of a grouped convolution whose input and
// output blocks are both wholly listed; (none, none) when either list is none.
std::pair<ZeroEntry, ZeroEntry> _list_same_group(const ZeroEntry& i_chs, const ZeroEntry& o_chs, int64_t group,
                                                 const std::vector<int64_t>& w_shape, bool is_conv = true);
// Writes one entry; false (nothing written) when the entry is none or equal to `chs_new`.
bool _set_zero_chs(ZeroChs& zero_chs, std::string_view name, const ZeroEntry& chs_new);
// The entry of `name`, which must exist.
const ZeroEntry& entry_of(const ZeroChs& zero_chs, std::string_view name);
// The entry of `name`, none when it has none.
ZeroEntry entry_or_none(const ZeroChs& zero_chs, std::string_view name);

// ---- op classes and broadcast analysis -----------------------------------------------

enum class OpClass {
  other,
  broadcast,        // zero channels cross forwards and backwards
  broadcast_back,   // they cross backwards only
  broadcast_limit,  // they cross when the node keeps the channel axis in place
  pointwise,        // two-operand element-wise
};
// The class of an op type.
OpClass op_class(std::string_view op_type);
// The four lists, in their stored order.
std::vector<std::string_view> broadcast_op();
std::vector<std::string_view> broadcast_op_back();
std::vector<std::string_view> broadcast_op_limit();
std::vector<std::string_view> pointwise_op();

// Which operand of two is broadcast along the channel axis: 0 neither, 1 the first, 2 the
// second.
int _which_broadcast(const DimList& shape_1, const DimList& shape_2);
// Whether a node of the limited class keeps axis 1 of its first input as axis 1 of its
// first output (true for every other op type).
bool _can_broadcast(const IRGraph& ir, const onnx::NodeProto& nod);
// Marks every input and output of the node none; true when the table changed.
bool _set_none(const onnx::NodeProto& nod, ZeroChs& zero_chs);

// ---- the passes ----------------------------------------------------------------------

enum class PassMode { expand, narrow };

// One forward and one backward pass over the node list; each returns whether a counted
// write changed the table.
bool _forwards(const IRGraph& ir, ZeroChs& zero_chs, PassMode mode = PassMode::narrow,
               bool group_narrow_enable = false);
bool _backwards(const IRGraph& ir, ZeroChs& zero_chs, PassMode mode = PassMode::narrow,
                bool group_narrow_enable = false);

// Shape helpers of the passes: the shape (an error naming the tensor when unknown) and
// its channel count.
DimList shape_of(const IRGraph& ir, std::string_view name);
int64_t channels_of(const IRGraph& ir, std::string_view name);
// The positions along `axis` whose slice of `a` is all zero: every element within 1e-08 of
// 0, NaN never.
ChannelList zero_slices(const Array& a, int64_t axis);

}  // namespace vexa

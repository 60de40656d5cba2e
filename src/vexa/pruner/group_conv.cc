// Group convolution reconciliation: grouped convolutions become dense or get lists that
// cover whole groups.
#include <cstring>

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/pruner/passes.h"
#include "vexa/pruner/pruner.h"

namespace vexa {

namespace {

using namespace pruner_detail;

// Settles grouped convolutions between the zero-channel analysis and the removal, since cutting a
// grouped weight only works in whole groups. Each grouped node either becomes an ordinary
// convolution with a block-diagonal weight, which leaves its input and output lists independent,
// or has both lists reduced to what its groups allow. The choice weighs the growth of the weight
// against the share that pruning removes. Changed lists may no longer fit the neighbouring nodes,
// so narrow sweeps in both directions follow until the table is stable.
int64_t product(const std::vector<int64_t>& s) {
  int64_t n = 1;
  for (int64_t d : s) n *= d;
  return n;
}

// A tensor that must stay whole is costed like one that loses no channel.
size_t count(const ZeroEntry& e) { return e ? e->size() : 0; }

// Block-diagonal dense weight: output block g reads input block g only.
void make_dense(IRGraph& ir, onnx::NodeProto& nod, const Array& w, int64_t group) {
  const std::vector<int64_t>& w_shape = w.shape();
  std::vector<int64_t> dense = w_shape;
  dense[1] *= group;
  // Only the diagonal blocks are copied below, so the result relies on this constructor delivering
  // zeros everywhere else.
  Array w_new(w.dtype(), dense);
  const int64_t kernel = product({w_shape.begin() + 2, w_shape.end()});
  const size_t item = w.itemsize();
  const int64_t oc_per_group = w_shape[0] / group;
  const auto* src = static_cast<const std::byte*>(w.raw());
  auto* dst = static_cast<std::byte*>(w_new.mutable_raw());
  for (int64_t idx = 0; idx < group; ++idx)
    for (int64_t oc = 0; oc < oc_per_group; ++oc) {
      const int64_t o = oc + idx * oc_per_group;
      // For weight [4, 2, 1, 1] and group 2 the dense shape is [4, 4, 1, 1]. Output 2 belongs to
      // block 1, so its two values move from source element 4 to element 2 * 4 + 1 * 2 = 10, which
      // is input channel 2 of that row.
      std::memcpy(dst + static_cast<size_t>((o * dense[1] + idx * w_shape[1]) * kernel) * item,
                  src + static_cast<size_t>(o * w_shape[1] * kernel) * item,
                  static_cast<size_t>(w_shape[1] * kernel) * item);
    }
  // Storing through `ConstCutter` leaves the grouped weight intact for other nodes that read it.
  // The `group` attribute has to change along with it, as the new shape is valid for group 1 only.
  ConstCutter(ir).store(nod, 1, w_new);
  ir.set_attr(nod, "group", int64_t{1});
  _debug_line(
      fmt::format("{}: convert from [{}] to [{}]!", nod.input(1), fmt::join(w_shape, ", "), fmt::join(dense, ", ")));
}

}  // namespace

void _group_conv(IRGraph& ir, ZeroChs& zero_chs) {
  _debug_line("--------------- _group_conv -> _forwards --------------- ");
  bool updated = false;
  auto set = [&](const std::string& name, const ZeroEntry& chs) {
    updated = _set_zero_chs(zero_chs, name, chs) || updated;
  };
  for (int k = 0; k < ir.node().size(); ++k) {
    onnx::NodeProto& nod = *ir.node().Mutable(k);
    if (nod.input_size() < 2 || nod.output_size() == 0) continue;
    const std::string& i_name = nod.input(0);
    const std::string& o_name = nod.output(0);
    if (nod.op_type() != "Conv" && nod.op_type() != "ConvTranspose") continue;
    const int64_t group = ir.get_attr_int(nod, "group");
    if (group == 1) continue;
    const bool is_conv = nod.op_type() == "Conv";
    const std::string& w_name = nod.input(1);
    const std::vector<int64_t> w_shape = int_dims(shape_of(ir, w_name), w_name);
    const auto [in_per_group, out_per_group] = group_sizes(w_shape, group, is_conv);
    if (!is_conv && in_per_group != out_per_group) {
      // Channel removal cuts whole groups through the output list alone, which needs equal
      // counts on both sides: such a transposed convolution keeps its channels.
      set(i_name, std::nullopt);
      set(o_name, std::nullopt);
      continue;
    }
    const ZeroEntry i_chs = entry_of(zero_chs, i_name);
    const ZeroEntry o_chs = entry_of(zero_chs, o_name);
    const int64_t ic = channels_of(ir, i_name), oc = channels_of(ir, o_name);
    const auto i_n = static_cast<int64_t>(count(i_chs)), o_n = static_cast<int64_t>(count(o_chs));
    // The weight's shape if it were made dense and then pruned. For Conv [8, 2, 3, 3] with group 4
    // and four channels listed on each side, it is [4, 4, 3, 3]: 144 elements both before and
    // after, so the growth is 0.
    std::vector<int64_t> w_shape_new2 = w_shape;
    w_shape_new2[1] = w_shape_new2[1] * group - (is_conv ? i_n : o_n);
    w_shape_new2[0] -= is_conv ? o_n : i_n;
    const int64_t w_size_inc = (product(w_shape_new2) - product(w_shape)) * 4;
    // The share of input-output channel pairs that disappears. Half of each side gives 1 - 0.5 *
    // 0.5 = 0.75, above the 0.25 needed for a conversion.
    const double prune_ratio = 1.0 - (1.0 - static_cast<double>(i_n) / static_cast<double>(ic)) *
                                         (1.0 - static_cast<double>(o_n) / static_cast<double>(oc));
    const std::optional<Array> w = ir.get_const(w_name);
    const bool can_convert = w_size_inc < 16384 && prune_ratio > 0.25 && is_conv && w && w->ndim() == 4;
    if (group == ic && group == oc) {
      // Equal lists already remove whole groups when each group has one channel, so the node can
      // stay as it is.
      if (i_chs == o_chs) continue;
      if (can_convert) {
        make_dense(ir, nod, *w, group);
        continue;
      }
      const ZeroEntry chs_new = _list_same(i_chs, o_chs);
      set(i_name, chs_new);
      set(o_name, chs_new);
    } else if (can_convert) {
      make_dense(ir, nod, *w, group);
    } else {
      const auto [i_new, o_new] = _list_same_group(i_chs, o_chs, group, w_shape, is_conv);
      set(i_name, i_new);
      set(o_name, o_new);
    }
  }
  _debug_show_oper_chs("3", zero_chs);
  // Runs only if a list changed above, as a conversion by itself leaves the table untouched.
  while (updated) {
    _debug_line("--------------- _group_conv -> _forwards narrow --------------- ");
    updated = _forwards(ir, zero_chs, PassMode::narrow, true);
    _debug_line("--------------- _group_conv -> _backwards narrow --------------- ");
    // The backward sweep is called on its own rather than behind a short-circuit, so it runs even
    // when the forward sweep has already reported a change.
    if (_backwards(ir, zero_chs, PassMode::narrow, true)) updated = true;
  }
  _debug_show_oper_chs("4", zero_chs);
}

}  // namespace vexa

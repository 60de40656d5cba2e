// Channel removal: the listed channels leave the constants of convolutions, element-wise
// ops, PRelu, Concat and BatchNormalization and the sizes of Split; single-input Concats go.
#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "support/error.h"
#include "support/thread_pool.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/pruner/passes.h"
#include "vexa/pruner/pruner.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace pruner_detail {

// Takes the listed channels out of the constants and attributes of the graph, then rebuilds it
// with the smaller shapes. The main walk picks a rule per operator. Most rules read a constant,
// copy its kept slices into a new array and store that, giving the node its own copy first when
// other nodes share the constant. Computed tensors need no edit, as their sizes follow from the
// constants and attributes. Concats left with a single input are noted during the walk and
// unlinked after it, before the rebuild.
std::string ConstCutter::own(onnx::NodeProto& nod, int idx) {
  const std::string name = nod.input(idx);
  if (ir_.const_readers(name) <= 1) return name;
  const std::string copy = node_name_join(ir_, name, "_pruned");
  // The value has to be read while the input still carries the old name, so the rename comes last.
  ir_.set_const(copy, value(nod, idx));
  ir_.set_input(nod, idx, copy);
  return copy;
}

// An empty array arises when every channel of an axis is listed. It is refused before anything is
// written, so the graph keeps its old constant.
void ConstCutter::store(onnx::NodeProto& nod, int idx, const Array& arr) {
  if (arr.size() <= 0)
    fail(logged,
         "The new const shape {} of '{}' is invalid!\n                   Please confirm the correctness of the model, "
         "or "
         "turn off the pruner function!",
         shape_str(arr.shape()), nod.input(idx));
  ir_.set_const(own(nod, idx), arr);
}

// An index past the last input and an omitted optional input both end as an empty name, and so in
// the same error as a computed input.
Array ConstCutter::value(const onnx::NodeProto& nod, int idx) const {
  const std::string name = idx < nod.input_size() ? nod.input(idx) : "";
  std::optional<Array> a = name.empty() ? std::nullopt : ir_.get_const(name);
  if (!a)
    fail(logged, "{}('{}'): input {} '{}' must be a constant for its channels to be pruned!", nod.op_type(), nod.name(),
         idx, name);
  return std::move(*a);
}

}  // namespace pruner_detail

namespace {

// The kept positions of one cut axis, as runs of consecutive channels.
struct KeptRuns {
  std::vector<std::pair<int64_t, int64_t>> runs;  // (first, count)
  std::vector<int64_t> kept;                      // every kept position, in order
};

// With 6 channels and the list {1, 4} the kept positions are 0, 2, 3 and 5, and the runs are (0,
// 1), (2, 2) and (5, 1). Going through flags makes the order of the list and repeated channels
// irrelevant. A bad axis or channel is an error before any data is copied.
KeptRuns kept_runs(const Array& a, const ChannelList& chs, int64_t axis, std::string_view tensor) {
  if (axis < 0 || axis >= a.ndim())
    fail(logged, "The pruner can not cut channels of '{}' along axis {}: its shape is {}!", tensor, axis,
         shape_str(a.shape()));
  const int64_t n = a.shape()[static_cast<size_t>(axis)];
  std::vector<bool> drop(static_cast<size_t>(n), false);
  for (int64_t c : chs) {
    if (c < 0 || c >= n)
      fail(logged, "The pruner's channel list of '{}' names channel {}, beyond its {} channels on axis {}!", tensor, c,
           n, axis);
    drop[static_cast<size_t>(c)] = true;
  }
  KeptRuns k;
  for (int64_t c = 0; c < n; ++c) {
    if (drop[static_cast<size_t>(c)]) continue;
    if (!k.runs.empty() && k.runs.back().first + k.runs.back().second == c)
      ++k.runs.back().second;
    else
      k.runs.emplace_back(c, 1);
    k.kept.push_back(c);
  }
  return k;
}

// Bytes copied by one chunk of the pool at least: below it the pool is not worth waking.
constexpr int64_t kCopyGrainBytes = 256 << 10;

// Below 512 KiB a single memcpy does the work, and larger blocks are shared out over the pool. The
// two ranges must not overlap.
void copy_bytes(std::byte* dst, const std::byte* src, int64_t n) {
  if (n < 2 * kCopyGrainBytes) {
    std::memcpy(dst, src, static_cast<size_t>(n));
    return;
  }
  parallel_for(n, kCopyGrainBytes, [&](int64_t b, int64_t e) {
    std::memcpy(dst + b, src + b, static_cast<size_t>(e - b));
  });
}

}  // namespace

Array delete_channels(const Array& a, const std::vector<ChannelCut>& cuts, std::string_view tensor) {
  // Each cut axis as its kept runs; the copy walks the kept positions of every cut axis
  // but the last and copies whole runs of the last one.
  std::vector<std::optional<KeptRuns>> axes(static_cast<size_t>(a.ndim()));
  int64_t last = -1;
  for (const ChannelCut& c : cuts) {
    // `kept_runs` checks the axis, so it must run before the axis is used as an index into `axes`.
    KeptRuns k = kept_runs(a, c.chs, c.axis, tensor);
    if (axes[static_cast<size_t>(c.axis)])
      fail("The pruner cuts axis {} of '{}' twice!", c.axis, tensor);
    axes[static_cast<size_t>(c.axis)] = std::move(k);
    last = std::max(last, c.axis);
  }
  // Without cuts there is no last cut axis to build rows from, so the caller just gets a copy.
  if (last < 0) return a.copy();
  Shape shape = a.shape();
  for (size_t d = 0; d < axes.size(); ++d)
    if (axes[d]) shape[d] = static_cast<int64_t>(axes[d]->kept.size());
  Array out = Array::uninitialized(a.dtype(), shape);
  // Leaving here for an empty result also keeps `row` and the outer sizes above zero, which the
  // divisions below depend on.
  if (out.size() == 0) return out;
  // Source strides in bytes; `block` is one position of the last cut axis.
  std::vector<int64_t> stride(static_cast<size_t>(a.ndim()));
  int64_t step = static_cast<int64_t>(a.itemsize());
  for (int64_t d = a.ndim() - 1; d >= 0; --d) {
    stride[static_cast<size_t>(d)] = step;
    step *= a.shape()[static_cast<size_t>(d)];
  }
  // Axes behind the last cut one stay whole, so they move as part of one contiguous block. For
  // 4-byte items of shape [4, 6, 3, 3] cut on axes 0 and 1, a block is 3 * 3 * 4 = 36 bytes.
  const int64_t block = stride[static_cast<size_t>(last)];
  const std::vector<std::pair<int64_t, int64_t>>& runs = axes[static_cast<size_t>(last)]->runs;
  // Continuing with two of the six channels dropped on axis 1, a row holds 4 * 36 = 144 bytes.
  const int64_t row = shape[static_cast<size_t>(last)] * block;  // bytes written per outer index
  int64_t rows = 1;
  for (int64_t d = 0; d < last; ++d) rows *= shape[static_cast<size_t>(d)];
  const auto* src = static_cast<const std::byte*>(a.raw());
  auto* dst = static_cast<std::byte*>(out.mutable_raw());
  // Rows are independent: a chunk of them per thread (a single row splits its copies).
  parallel_for(rows, std::max<int64_t>(1, kCopyGrainBytes / row), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // The row number is split into one output position per outer axis, the innermost first, and
      // each is mapped back to its source position. If axis 0 keeps 0, 1 and 3, row 2 comes from
      // source index 3, so `from` is 3 * 216 = 648.
      int64_t from = 0, rest = r;
      for (int64_t d = last - 1; d >= 0; --d) {
        const int64_t n = shape[static_cast<size_t>(d)];
        const int64_t i = rest % n;
        rest /= n;
        from += (axes[static_cast<size_t>(d)] ? axes[static_cast<size_t>(d)]->kept[static_cast<size_t>(i)] : i) *
                stride[static_cast<size_t>(d)];
      }
      // The target depends on the row number alone, so threads write to separate ranges without
      // coordination.
      std::byte* to = dst + r * row;
      for (const auto& [first, count] : runs) {
        copy_bytes(to, src + from + first * block, count * block);
        to += count * block;
      }
    }
  });
  return out;
}

Array delete_channels(const Array& a, const ChannelList& chs, int64_t axis, std::string_view tensor) {
  return delete_channels(a, {ChannelCut{axis, chs}}, tensor);
}

namespace {

using namespace pruner_detail;

// None and an empty list are alike here: neither has anything to cut.
bool listed(const ZeroEntry& e) { return e && !e->empty(); }

// Carries the state of one removal walk. `cut` is initialised from `ir` and therefore has to be
// declared after it. `pruned` decides whether the graph is rebuilt, and `nodes_rm` collects the
// Concats to unlink afterwards.
struct Removal {
  IRGraph& ir;
  const ZeroChs& z;
  ConstCutter cut{ir};
  bool pruned = false;
  std::vector<onnx::NodeProto*> nodes_rm;

  // Input `idx` of `nod` without the channels `chs` along `axis`.
  void cut_input(onnx::NodeProto& nod, int idx, const ChannelList& chs, int64_t axis) {
    cut.store(nod, idx, delete_channels(cut.value(nod, idx), chs, axis, nod.input(idx)));
    pruned = true;
  }

  // Three layouts are handled: an ordinary convolution, where each side is cut on its own; one
  // channel per group, where both lists must be equal; and larger groups, where whole groups go.
  void conv(onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
    if (nod.input_size() < 2) return;
    const int64_t group = ir.get_attr_int(nod, "group");
    const bool is_conv = nod.op_type() == "Conv";
    const bool has_bias = nod.input_size() > 2 && !nod.input(2).empty();
    const ZeroEntry& i_chs = entry_of(z, i_name);
    const ZeroEntry& o_chs = entry_of(z, o_name);
    if (group == 1) {
      // Input and output channels leave the weight in one copy.
      std::vector<ChannelCut> cuts;
      // Conv keeps its input channels on axis 1 and its output channels on axis 0, and
      // ConvTranspose the other way round. The bias follows the output channels in both.
      if (listed(i_chs)) cuts.push_back({is_conv ? 1 : 0, *i_chs});
      if (listed(o_chs)) {
        cuts.push_back({is_conv ? 0 : 1, *o_chs});
        if (has_bias) cut_input(nod, 2, *o_chs, 0);
      }
      if (!cuts.empty()) {
        cut.store(nod, 1, delete_channels(cut.value(nod, 1), cuts, nod.input(1)));
        pruned = true;
      }
      return;
    }
    if (depthwise(ir, i_name, o_name, group)) {
      // With different lists no set of whole groups matches both sides, so the node is left alone.
      if (!listed(i_chs) || i_chs != o_chs) return;
      const Array w_new = delete_channels(cut.value(nod, 1), *o_chs, 0, nod.input(1));
      cut.store(nod, 1, w_new);
      if (has_bias) cut_input(nod, 2, *o_chs, 0);
      // One channel per group means the remaining channel count is also the new group count.
      ir.set_attr(nod, "group", w_new.shape()[0]);
      pruned = true;
      return;
    }
    if (!listed(i_chs) || !listed(o_chs)) return;
    const Array w = cut.value(nod, 1);
    // Axis 0 alone is cut, because axis 1 holds a per-group count that does not change when whole
    // groups go.
    cut_input(nod, 1, *o_chs, 0);
    if (has_bias) cut_input(nod, 2, *o_chs, 0);
    // Listed input channels divided by channels per group give the number of groups removed. For
    // weight [8, 2, 3, 3], group 4 and lists {2, 3} on both sides, `t` is 2 / 2 = 1, the weight
    // becomes [6, 2, 3, 3] and three groups remain.
    const auto t = static_cast<int64_t>(static_cast<double>(i_chs->size()) / static_cast<double>(w.shape()[1]));
    if (group - t != group) ir.set_attr(nod, "group", group - t);
  }

  // Just a constant operand needs cutting, since a computed one shrinks with its producer. With
  // two computed inputs there is nothing to do.
  void pointwise(onnx::NodeProto& nod, const std::string& i_name, const std::string& o_name) {
    if (nod.input_size() < 2) return;
    const std::string& i2_name = nod.input(1);
    int c_idx = -1;
    if (ir.is_const(i_name))
      c_idx = 0;
    else if (ir.is_const(i2_name))
      c_idx = 1;
    const ZeroEntry& o_chs = entry_of(z, o_name);
    if (c_idx < 0 || !listed(o_chs)) return;
    const std::string& c_name = nod.input(c_idx);
    const std::string& v_name = nod.input(1 - c_idx);
    const DimList c_shape = shape_of(ir, c_name), v_shape = shape_of(ir, v_name);
    // The axis comes from the same helper as in the forward pass, so the cut hits the slices the
    // analysis looked at. A constant broadcast along the channels has no such axis and stays
    // whole.
    const auto axis = const_channel_axis(_which_broadcast(c_shape, v_shape), c_shape.size(), v_shape.size());
    if (axis) cut_input(nod, c_idx, *o_chs, *axis);
  }

  void prelu(onnx::NodeProto& nod, const std::string& i_name) {
    if (nod.input_size() < 2) return;
    const ZeroEntry& i_chs = entry_of(z, i_name);
    if (!i_chs || !ir.is_const(nod.input(1))) return;
    const Array slope = cut.value(nod, 1);
    const DimList i_shape = shape_of(ir, i_name);
    // A slope shared by all channels fits any channel count, so it is kept.
    if (_which_broadcast(to_dims(slope.shape()), i_shape) == 1) return;
    cut_input(nod, 1, *i_chs, slope.ndim() >= static_cast<int64_t>(i_shape.size()) ? 1 : 0);
  }

  // Constant inputs lose their channels on axis 1. A Concat with one input is only noted here,
  // because removing nodes would shift the indices the caller is walking by.
  void concat(onnx::NodeProto& nod) {
    for (int k = 0; k < nod.input_size(); ++k) {
      const ZeroEntry chs = entry_or_none(z, nod.input(k));
      if (listed(chs) && ir.is_const(nod.input(k))) cut_input(nod, k, *chs, 1);
    }
    if (nod.input_size() == 1) nodes_rm.push_back(&nod);
  }

  // Each output size drops by the length of its list: sizes {4, 4} with lists {1} and {0, 2}
  // become {3, 2}. Sizes that are unavailable or do not match the number of outputs leave the node
  // unchanged.
  void split(onnx::NodeProto& nod) {
    std::optional<std::vector<int64_t>> sizes = get_split_split(ir, nod, true);
    if (!sizes || static_cast<int>(sizes->size()) != nod.output_size()) return;
    bool changed = false;
    for (int i = 0; i < nod.output_size(); ++i)
      if (const ZeroEntry& chs = entry_of(z, nod.output(i)); listed(chs)) {
        (*sizes)[static_cast<size_t>(i)] -= static_cast<int64_t>(chs->size());
        changed = true;
      }
    if (!changed) return;
    // When the sizes come from a constant input, the node takes its own copy first, so other
    // readers of that constant keep their sizes.
    if (nod.input_size() > 1 && ir.is_const(nod.input(1))) cut.own(nod, 1);
    set_split_split(ir, nod, *sizes);
    pruned = true;
  }

  void batch_norm(onnx::NodeProto& nod, const std::string& o_name) {
    const ZeroEntry& o_chs = entry_of(z, o_name);
    if (!listed(o_chs) || nod.input_size() < 5) return;
    std::vector<Array> cuts;
    // Scale, bias, mean and variance are all cut before any of them is stored. If one constant
    // served two of these inputs, a store in between could shorten it before its second read.
    for (int k = 1; k <= 4; ++k) cuts.push_back(delete_channels(cut.value(nod, k), *o_chs, 0, nod.input(k)));
    for (int k = 1; k <= 4; ++k) cut.store(nod, k, cuts[static_cast<size_t>(k - 1)]);
    pruned = true;
  }

  // A single-input Concat leaves the graph when its neighbours can be joined: its readers
  // read its input, or (when its output is a graph output or read by nobody) the producer
  // of its input writes its output, provided nothing else reads that input.
  void remove_single_concats() {
    std::vector<onnx::NodeProto*> nodes_rm2;
    for (onnx::NodeProto* nod : nodes_rm) {
      // Names are read when the node's turn comes, so in a chain of single-input Concats the
      // second one already sees the input that the first one passed on.
      const std::string in0 = nod->input(0), out0 = nod->output(0);
      bool re_link = false;
      // The name of a graph output must survive, so its readers are not redirected and the
      // producer side is tried instead.
      if (!ir.is_graph_output(out0))
        for (onnx::NodeProto* nod2 : ir.next_nodes(out0))
          for (int k = 0; k < nod2->input_size(); ++k)
            if (nod2->input(k) == out0) {
              ir.set_input(*nod2, k, in0);
              re_link = true;
            }
      if (!re_link && !ir.is_graph_output(in0)) {
        bool alone = true;
        // Renaming the producer's output would cut off any other reader of the old name, hence
        // this check.
        for (const onnx::NodeProto* r : ir.next_nodes(in0)) alone = alone && r == nod;
        if (alone)
          for (onnx::NodeProto* nod2 : ir.pre_nodes(in0))
            for (int k = 0; k < nod2->output_size(); ++k)
              if (nod2->output(k) == in0) {
                ir.set_output(*nod2, k, out0);
                re_link = true;
              }
      }
      // A Concat that could not be joined on either side stays in the graph, as removing it would
      // leave its output without a producer.
      if (re_link) nodes_rm2.push_back(nod);
    }
    for (onnx::NodeProto* nod : nodes_rm2) ir.remove_node(*nod);
  }
};

}  // namespace

bool _pruning(IRGraph& ir, const ZeroChs& zero_chs) {
  Removal r{ir, zero_chs};
  for (int k = 0; k < ir.node().size(); ++k) {
    onnx::NodeProto& nod = *ir.node().Mutable(k);
    if (nod.input_size() == 0 || nod.output_size() == 0) continue;
    // The names are copied because a rule may rename the node's inputs while it is still using
    // them, for example when a shared constant is the first operand.
    const std::string i_name = nod.input(0), o_name = nod.output(0);
    const std::string& op = nod.op_type();
    if (op == "Conv" || op == "ConvTranspose")
      r.conv(nod, i_name, o_name);
    else if (op_class(op) == OpClass::pointwise)
      r.pointwise(nod, i_name, o_name);
    else if (op == "PRelu")
      r.prelu(nod, i_name);
    else if (op == "Concat")
      r.concat(nod);
    else if (op == "Split")
      r.split(nod);
    else if (op == "BatchNormalization")
      r.batch_norm(nod, o_name);
  }
  // When nothing was cut the graph is left as it is, including any single-input Concats that were
  // noted.
  if (!r.pruned) return false;
  r.remove_single_concats();
  // Rebuilding comes last: the rules above still need the shapes from before the cut to match
  // operands and find channel axes.
  ir.rebuild({.clean_shape = true});
  return true;
}

}  // namespace vexa

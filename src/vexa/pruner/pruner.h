// Structured channel pruning: the channels of tensors that are zero whatever the model's
// input (found from the constant weights, carried through the graph until stable) leave
// the weights, biases, slopes, normalisation parameters and element-wise constants, and
// the graph is rebuilt with the smaller shapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/pruner/zero_chs.h"

namespace vexa {

// Prunes the graph in place; true when channels were removed and the graph rebuilt. The
// change in weight and compute is logged at debug level.
bool pruner(IRGraph& ir);

// The zero-channel table of the whole graph: interface tensors none, one expand sweep, then
// narrow sweeps until nothing changes.
ZeroChs _create_zero_chs(const IRGraph& ir);
// Brings the lists around grouped convolutions into line with their groups, making some of
// them dense.
void _group_conv(IRGraph& ir, ZeroChs& zero_chs);
// Deletes the listed channels from the constants and rebuilds the graph; true when it did.
bool _pruning(IRGraph& ir, const ZeroChs& zero_chs);

// `a` without the slices `chs` along `axis`; a channel beyond the axis is an error naming
// `tensor`.
Array delete_channels(const Array& a, const ChannelList& chs, int64_t axis, std::string_view tensor);
// The slices of each cut leave `a` together, in one copy (each axis cut at most once).
struct ChannelCut {
  int64_t axis;
  ChannelList chs;
};
Array delete_channels(const Array& a, const std::vector<ChannelCut>& cuts, std::string_view tensor);

// The three report lines for weight (MB) and compute (tera-operations) before and after.
std::vector<std::string> pruner_report(double params, double tflops, double params_2, double tflops_2);

}  // namespace vexa

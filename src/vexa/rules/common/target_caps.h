// What an NPU generation can do, as the rules need it: one row per generation, so that a
// rule asks the capability and never compares generations, and adding a generation is
// adding its row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vexa/model_graph/npu_target.h"

namespace vexa {

struct TargetCaps {
  NpuTarget target = NpuTarget::lite;
  // Width of the weight bus in bits; filter channels are counted in units of bus_bits / 8.
  int64_t bus_bits = 128;
  // Bytes the weights of one filter may take in the weight buffer.
  int64_t filter_bytes = 14336;
  // Channel alignment of the inputs of a Concat that Reshapes feed.
  int64_t concat_channel_align = 8;
  // Most input channels a packing Conv of an unaligned Concat is made for; none: no limit.
  std::optional<int64_t> packing_conv_channels;
  // Runs ConvTranspose as it is; without, it becomes a uxConvTransposePad and a Conv.
  bool runs_conv_transpose = true;
  // The strides (each the kernel too) its ConvTranspose takes; empty: any.
  std::span<const int64_t> conv_transpose_strides;
  // Runs Where as it is; without, a Where becomes arithmetic on its condition.
  bool runs_where = false;
  // Runs Softmax along axis 3 as it is.
  bool runs_softmax_axis_3 = false;
  // Has the masked softmax (uxSoftmaxMask).
  bool masked_softmax = true;
  // Has the attention operator.
  bool fuses_attention = false;
  // Keeps a uxLayerNorm of rank 4 or more in its form (no Reshape to [Q, P, 1, 1]).
  bool keeps_uxlayernorm = false;
  // A layer-mode uxNorm carries the names of its intermediates (q_xu, q_recip, q_y).
  bool names_norm_intermediates = false;
  // A single-channel Mul becomes a Reshape whatever the map size (else below 4096 pixels).
  bool mul_reshape_any_map = false;
  // Every AveragePool becomes a depthwise Conv, whatever its window.
  bool avgpool_as_conv = false;
  // ... and so does every one of a float16 build.
  bool fp16_avgpool_as_conv = false;
  // Most elements (M K) of a Gemm input that the compiler's layout Transposes wrap; none:
  // no limit.
  std::optional<int64_t> layout_transpose_elems;
};

// The row of `target`.
const TargetCaps& target_caps(NpuTarget target);
// Every row, in the order of NpuTarget.
std::span<const TargetCaps> target_caps_table();

}  // namespace vexa

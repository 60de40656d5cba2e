// The YUV input block: an RGB graph input replaced by an NV12 or NV21 luma plane and
// chroma plane, a block of convolutions in front of the model that rebuilds the RGB tensor
// (tiling, BT.601 limited-range conversion, inverse tiling with colour-order swap, mean and
// standard deviation), its quantisation records and the new inputs' descriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/dim.h"
#include "support/value.h"
#include "vexa/quant_queries/const_range.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// The quantisation arithmetic the block's records need, with qmath's signatures. The graph
// tools sit below the quantisation layer, so the caller hands it in:
// YuvQuantMath{get_const_min_max, cal_scale_zp, cal_bias}.
struct YuvQuantMath {
  // Range of constant input `inp` of `node` for a qmethod ("layer" here).
  std::function<ConstRange(const IRGraph&, const onnx::NodeProto&, const std::string&, std::string_view,
                           const std::optional<Array>&)>
      get_const_min_max;
  // Scale and zero point of one record, in place.
  std::function<void(const IRGraph&, QuantRecord&)> cal_scale_zp;
  // The bias record of a convolution from its input's and weight's records in the table.
  std::function<void(const IRGraph&, const onnx::NodeProto&, QuantTab&)> cal_bias;
};

// For every input whose record in `inputs_meta` holds a YUV front end (its "yuv" entry, made
// at load: input_record.h), replaces the input X [1, 3, H, W] by the inputs X_y_channel
// [1, 1, H, W] and X_uv_channel [1, 1, H/2, W] and puts the block in front of X's consumers;
// its last node writes X. The front end's means and standard deviations and the record's
// rgb2bgr (any true value swaps) act inside the block. Edits `ir`, `quant_tab` and
// `inputs_meta` in place, then reports the inputs before and after as warnings. Returns at
// once, changing and logging nothing, when no record holds the key (no inputs_yuv_fmt
// configured).
//
// Every front end is checked before anything is edited: one of an input the graph lacks, an
// input that is not [1, 3, H, W] with H and W multiples of 4, a standard deviation of 0,
// fewer than three values, and missing descriptions or records are refused with the graph,
// the table and `inputs_meta` unchanged.
void insert_yuv_preprocess(IRGraph& ir, QuantTab& quant_tab, Map& inputs_meta, const YuvQuantMath& qmath);

// Whether `node` is a block's conversion from YUV to RGB: its outputs stand for pixels, which
// the device's 8-bit codes hold in [0, 255].
bool is_yuv_conversion(const onnx::NodeProto& node);

namespace yuv {

inline constexpr int64_t TILING_HW = 4;

// 16 * ceil(channel_in / 16): 0 -> 0, 3 -> 16, 17 -> 32, 8.0 -> 16, -5.5 -> 0.
int64_t Up_to_til(double channel_in);

// The colour conversion's output channels: `basic_cout` (48) carry the colours of one 4x4
// block; `real_cout` is that or a wider multiple of 16 chosen for memory reuse on the target.
struct ChannelWidth {
  int64_t basic_cout = 0;
  int64_t real_cout = 0;
};
// The width for the input `rgb_in_name` of shape `i_shape` ([N, C, H, W], N, H and W
// positive) whose consumers are `next_layers`; logs a debug line when the width is widened
// against the consumers' memory.
ChannelWidth channel_width(const IRGraph& ir, const Shape& i_shape, std::vector<const onnx::NodeProto*> next_layers,
                           std::string_view rgb_in_name);

// A report cell: `a` cut to 17 characters and "...", or filled with blanks to 20.
std::string _fpad(std::string_view a);
// A report line: a blank, then the four cells one blank apart.
std::string _translate(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

}  // namespace yuv

}  // namespace vexa

// Where float16 leaves its range: the constants a float16 layer takes as inf, the warning for
// a run whose outputs hold inf or NaN that float16 made, and the one for a run in which float16
// flushed a layer output to zero (or kept few of its digits), each naming the first layer
// output it met and the ways out.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

class IRGraph;

// A constant whose float16 form is inf: its name and its finite value of the largest
// magnitude, with its sign (its own infinities, a mask fill, are none of float16's).
struct Float16Constant {
  std::string name;
  double value = 0;
};

// The constant inputs of `node` that a float16 record takes beyond the range (the rounding
// makes them inf).
std::vector<Float16Constant> float16_overflowing_constants(const IRGraph& ir, const QuantTab& quant_tab,
                                                           const onnx::NodeProto& node);

// Whether the infinities that the float16 layer `node` makes of its constants end at its
// readers: it moves data alone (NO_CHANGE_NODE: its output holds the infinities, no NaN), its
// outputs are no graph outputs and only conversions to integers read them, which clip an
// infinity to their range.
bool float16_infinity_clipped(const IRGraph& ir, const onnx::NodeProto& node);

// The ways out for a float16 layer whose output `tensor` leaves the range, as a sentence, each
// one that mends it: in a float build (no integer record in `quant_tab`) float_dtype='bfloat16'
// where bfloat16 holds `value` (the value that leaves the range) and that layer in int16
// between the hybrid steps; in a quantised build (which computes its float layers in float16
// whatever float_dtype says) that layer in int16 where hybrid step 2 takes the entry, else,
// where the build's activations are all float16 and so have no ranges, quantized_dtype='w8a8';
// for the conversion of a model input, the input fed within the range. Empty where none is
// known.
std::string float16_ways_out(const IRGraph& ir, const QuantTab& quant_tab, const std::string& tensor, double value = 0);

// The warning for a run whose `outputs` (name, float values as stored) hold inf or NaN, when
// `watch` saw float16 make them: a layer output that its rounding took from finite to inf,
// or one that was inf or NaN before it where a constant of its layer left the range. None
// when the outputs are finite or float16 made none of it.
std::optional<std::string> float16_escape_warning(const IRGraph& ir, const QuantTab& quant_tab,
                                                  const Float16Watch& watch,
                                                  const std::vector<std::pair<std::string, const Array*>>& outputs);

// The warning for a run whose `outputs` are finite although `watch` saw float16's rounding
// take a layer output from finite to inf and a later layer, computed from it, hold inf or
// NaN: the outputs come from those values (a mean, a difference or a normalisation of an
// infinity), not from what the model computes. None where no layer computed on that inf.
std::optional<std::string> float16_spread_warning(const IRGraph& ir, const QuantTab& quant_tab,
                                                  const Float16Watch& watch,
                                                  const std::vector<std::pair<std::string, const Array*>>& outputs);

// The constant inputs of `node`, not all zero, that a float16 record takes as zeros (every
// magnitude at most half of float16's smallest step), each with its largest magnitude.
std::vector<Float16Constant> float16_flushed_constants(const IRGraph& ir, const QuantTab& quant_tab,
                                                       const onnx::NodeProto& node);

// The warning for a run in which `watch` saw float16 flush a layer output to zero or keep it
// with most of its digits lost (its values all below 2^-19), or a layer give zeros because
// float16 takes its constants as zeros, naming the first such output and the ways out; none
// when no layer output was so.
std::optional<std::string> float16_fade_warning(const IRGraph& ir, const QuantTab& quant_tab,
                                                const Float16Watch& watch);

}  // namespace vexa

// The board path of inference: each input brought into the layout of the runtime's input,
// and the fetched outputs given the model's output shapes and stored element types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

// The dynamic shape sets per tensor, one shape per set (none for a set without one).
using SetShapes = OrderedMap<std::string, std::vector<std::optional<Shape>>>;

class VEXABase;

// The engine's dynamic shape sets: the graph's, or without a graph those of the loaded
// device model's description; empty for a model without sets.
SetShapes engine_sets(const VEXABase& e);

// The extents of a shape given as a list (or tuple) of integers; none for anything else.
std::optional<Shape> whole_extents(const Value& v);

// The runtime's view of one input: its name, layout ("nchw", "nhwc", "nc1hwc2",
// "undefined") and extents in that layout.
struct RuntimeInput {
  std::string name;
  std::string format;
  Shape dims;
};

// Input `a` given in `caller_format` for the runtime input `rt`: transposed (or, for a model
// whose border reshapes were removed, reshaped) where the layouts ask for it; the format to
// hand over is written back into `caller_format`. `described_rank` is set for a model with
// removed border reshapes: the rank of the input as the model description gives it.
Array adapt_input_layout(const Array& a, std::string& caller_format, const RuntimeInput& rt,
                         std::optional<size_t> described_rank);

// An array fed for a model input of `shape` in `model_layout` (batch `batch` when above 1),
// read as the simulator reads it: its rank, batch and layout checked, with the simulator's
// refusals and warnings (which name the array's own shape), missing leading dimensions and
// the batch added, an RGB picture for a one-channel NHWC input made grey. It stays in the
// caller's layout `layout`. The shape errors name it by `input` (input_label).
Array board_feed(const Array& a, const std::string& layout, const Shape& shape, const std::string& model_layout,
                 int64_t batch, std::string_view input);

// An output's described shape at the batch `bs` the model is built for: a first dimension of
// 1 becomes `bs`, another shape takes `bs` before it (bs of 1: as it is).
Shape batched_output_shape(Shape shape, int64_t bs);

// The fetched outputs (float32, runtime shapes) in place: each with a quantisation record
// reshaped to its described shape (that of set `dynamic_idx`, with the batch `bs`) and
// converted to its described element type. Without "attrs" in `inputs_meta` nothing changes.
void adapt_outputs(std::vector<Array>& outputs, const Map& inputs_meta, const QuantTab& quant_tab,
                   const SetShapes& sets, std::optional<int64_t> dynamic_idx, int64_t bs);

}  // namespace vexa

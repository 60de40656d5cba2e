// The per-input steps of IR creation: shape sets, element type, layouts and normalisation
// values, colour order, YUV checks and check data of one input record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/vexa_base/vexa_base.h"

namespace vexa::ir_create {

// What the per-input steps read besides the record and the configuration.
struct InputContext {
  const std::string& name;
  int64_t idx;
  bool origin_dynamic;
  bool input_is_nhwc;
  bool ori_input_is_nhwc;
  const std::optional<std::string>& ori_model_path;
  size_t n_graph_inputs;
};

// Matches the configured shape sets against the input, rewriting its entries of
// args.dynamic_input in place; a dynamic input takes the first set's shape (and arrays as
// its "values").
void match_shape_sets(ConfigArgs& args, Map& rec, const InputContext& in);
// "dtype", "layout", "layout_ori", "mean" and "std".
void type_layout_and_normalisation(const ConfigArgs& args, const IRGraph& ir, Map& rec, const InputContext& in);
// "rgb2bgr", the YUV input checks with the front end ("yuv", when inputs_yuv_fmt is
// configured) and "check_data".
void colour_yuv_and_check_data(const ConfigArgs& args, Map& rec, const InputContext& in);
// The record's front-end entry of the input at position `idx` under the configuration (none
// for an input without a format).
Value front_end_entry(const ConfigArgs& args, int64_t idx);

}  // namespace vexa::ir_create

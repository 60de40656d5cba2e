/*
 * Supplies a fixed table of op-type names as a read-only view, with no state to set up.
 */
#include "vexa/opt_engine/quant_stand_ins.h"

namespace vexa::opt_detail {

std::span<const std::string_view> no_change_node() {
  // Static storage keeps the array alive for the whole program, so the returned span stays valid
  // after the call.
  static constexpr std::string_view kOps[] = {"Dropout",   "MaxPool",      "GlobalMaxPool", "Reshape",
                                              "Flatten",   "Resize",       "Pad",           "Slice",
                                              "ScatterND", "GatherND",     "Transpose",     "Squeeze",
                                              "Unsqueeze", "SpaceToDepth", "DepthToSpace",  "MaxRoiPool",
                                              "Identity",  "Gather",       "Tile",          "uxConvTransposePad",
                                              "Expand"};
  return kOps;
}

}  // namespace vexa::opt_detail

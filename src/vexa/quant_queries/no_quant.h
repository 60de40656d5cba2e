// Operator inputs that stay unquantised: the table of input positions per op type and the
// test of one input of a node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <onnx/onnx_pb.h>

#include "support/dim.h"
#include "support/dtype.h"

namespace vexa {

class IRGraph;

// One row of tab_input_no_quant: an empty position list means every input.
struct NoQuantRow {
  std::string_view op_type;
  std::span<const int64_t> positions;  // ascending
};

// The table, in its fixed order (88 ONNX op types, then uxProposal, uxGRU, uxLSTM).
std::span<const NoQuantRow> tab_input_no_quant();
// The row of `op_type` (matched exactly), none when the op type has no row.
std::optional<NoQuantRow> input_no_quant(std::string_view op_type);

// True when input `i` of `node` stays unquantised: its element type is not float32 (an
// unknown tensor or the empty name included), its shape is [] or [0], or the op type's
// row is empty or lists `i`. An `i` outside the node's inputs throws ValueError.
bool skip_no_quant(const IRGraph& ir, const onnx::NodeProto& node, int64_t i);
// The same test of a value of element type `dtype` and dimensions `shape` (none: unknown)
// at input `i` of a node of `op_type`, whether or not the graph holds it yet.
bool skip_no_quant(std::string_view op_type, int64_t i, std::optional<DType> dtype,
                   const std::optional<DimList>& shape);

}  // namespace vexa

// The swap rule module: a Reshape exchanged with the node next to it (the engine and one
// handler per op family), the rewiring of an exchanged pair, and the module's tables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/rule_table/rule.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/swap/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups swap_rules();

// ---- the Reshape swap engine ------------------------------------------------------------

// A pair [Reshape, op] or [op, Reshape] as the handlers see it. `i_shape` is the Reshape's
// end away from the neighbour (the neighbour works on it after the exchange), `m_shape` the
// tensor between the two now, `o_shape` the neighbour's end away from the Reshape.
struct SwapFrame {
  int rs_idx = 0;  // 0: the Reshape comes first
  Shape i_shape, m_shape, o_shape;
};

// A handler's answer: refused (`ok` false), or accepted with the new middle shape (empty:
// none known, allowed only when the Reshape comes first).
struct SwapShape {
  bool ok = false;
  Shape m_shape;
};
inline SwapShape swap_refused() { return {}; }

// New values of constants by name, which the engine puts into the patch once the exchange is
// decided (a constant the neighbour reads through rewrite_const).
using ConstsNew = OrderedMap<std::string, Array>;

// A handler gets the patch of the exchange (the graph to read and the names to make), the
// engine's copy of the neighbour (it may change the copy's attributes and inputs) and the
// map of new constants.
using SwapHandler = std::function<SwapShape(Patch& p, onnx::NodeProto& op, const SwapFrame& f, ConstsNew& consts_new)>;

// The engine with a handler of the caller's (tests); `_p_swap_reshape` passes
// `reshape_swap_handler`.
RuleResult swap_reshape_with(const IRGraph& ir, const MatchedNodes& nodes, QuantTab& quant_tab,
                             const SwapHandler& handler);
// The handler of the copy's op type (none for the shape-keeping activations: accepted with
// `i_shape`).
SwapShape reshape_swap_handler(Patch& p, onnx::NodeProto& op, const SwapFrame& f, ConstsNew& consts_new);

// Rewires the copies of an exchanged pair A -> B, given as [B', A']: B' reads `inp` and
// writes a new middle tensor (named from `mid` and "_sw"), A' reads it and writes `out`.
// Returns the new middle name.
std::string _link_swap_nodes(Patch& p, std::vector<onnx::NodeProto>& nodes, const std::string& inp,
                             const std::string& mid, const std::string& out);

// ---- the handlers -----------------------------------------------------------------------

// Add, Sub, Mul, Div, PRelu: the constant operand re-cut to broadcast against `i_shape`.
SwapShape _swap_reshape_pointwise(const IRGraph& ir, const onnx::NodeProto& op, const Shape& i_shape,
                                  const Shape& m_shape, const Shape& o_shape, ConstsNew& consts_new);
// BatchNormalization: the Reshape keeps axes 0 and 1.
SwapShape _swap_reshape_bn(const Shape& i_shape, const Shape& m_shape);
// Softmax, uxSoftmaxV13, LogSoftmax, LpNormalization: the axis passes the Reshape alone.
SwapShape _swap_reshape_softmax(const IRGraph& ir, onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape);
// Gather with constant one-dimensional indices, widened where the gathered axis is merged.
SwapShape _swap_reshape_gather(const IRGraph& ir, onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                               const Shape& m_shape, const Shape& o_shape, ConstsNew& consts_new);
// Slice whose axes (constant) pass the Reshape whole.
SwapShape _swap_reshape_slice(Patch& p, onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape,
                              const Shape& o_shape, ConstsNew& consts_new);
// Pad with constant, non-negative pads on axes that pass the Reshape whole.
SwapShape _swap_reshape_pad(const IRGraph& ir, const onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape,
                            const Shape& o_shape, ConstsNew& consts_new);
// uxDtypeCast: never off an int4/8/16 tensor onto another type; 4-D on both sides.
SwapShape _swap_reshape_uxdtypecast(const IRGraph& ir, const onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                                    const Shape& m_shape);
// Cast: onto the float32 side only; more than three dimensions.
SwapShape _swap_reshape_cast(const IRGraph& ir, const onnx::NodeProto& op, int rs_idx, const Shape& i_shape);
// Pointwise Conv (1x1, unit strides, no pads) and a Reshape of the spatial axes only.
SwapShape _swap_reshape_conv(const IRGraph& ir, const onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                             const Shape& m_shape);
// uxGlu: its axis leads its group; the middle size halved or doubled.
SwapShape _swap_reshape_glu(const IRGraph& ir, onnx::NodeProto& op, int rs_idx, const Shape& i_shape,
                            const Shape& m_shape);
// uxNorm: 4-D, batch and channels kept.
SwapShape _swap_reshape_norm(const Shape& i_shape, const Shape& m_shape);

}  // namespace vexa::rules

// The swap rule module: a Reshape or a Transpose exchanged with the node next to it (an
// engine and one handler or adjustment per op family each), Expand exchanged with Cast, the
// rewiring of an exchanged pair, and the module's tables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "vexa/rules/common/rule.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/swap/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups swap_rules();

// The two-op swap (`_p_swap_two_op`, in no table) called without a quantisation table: the
// body gets an empty one of its own.
RuleResult _p_swap_two_op(const IRGraph& ir, const MatchedNodes& nodes);

// ---- the Reshape swap engine ------------------------------------------------------------

// A pair [Reshape, op] or [op, Reshape] as the handlers see it. `i_shape` is the Reshape's
// end away from the neighbour (the neighbour works on it after the exchange), `m_shape` the
// tensor between the two now, `o_shape` the neighbour's end away from the Reshape.
struct SwapFrame {
  int rs_idx = 0;  // 0: the Reshape comes first
  Shape i_shape, m_shape, o_shape;
};

// A handler's answer: refused (`ok` false) with why the neighbour cannot take the Reshape
// across ("its axes '{}' are computed, so they cannot be renumbered for the new shape"), or
// accepted with the new middle shape (empty: none known, allowed only when the Reshape comes
// first).
struct SwapShape {
  bool ok = false;
  Shape m_shape;
  std::string why;
};
inline SwapShape swap_refused(std::string why) { return {.why = std::move(why)}; }

// New values of constants by name, which the engine puts into the patch once the exchange is
// decided (a constant the neighbour reads through rewrite_const).
using ConstsNew = OrderedMap<std::string, Array>;

// A handler gets the patch of the exchange (the graph to read and the names to make), the
// engine's copy of the neighbour (it may change the copy's attributes and inputs) and the
// map of new constants.
using SwapHandler = std::function<SwapShape(Patch& p, onnx::NodeProto& op, const SwapFrame& f, ConstsNew& consts_new)>;

// The engine with a handler of the caller's (tests); `_p_swap_reshape` passes
// `reshape_swap_handler`.
RuleResult swap_reshape_with(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx,
                             const SwapHandler& handler);
// The handler of the copy's op type (none for the shape-keeping activations: accepted with
// `i_shape`).
SwapShape reshape_swap_handler(Patch& p, onnx::NodeProto& op, const SwapFrame& f, ConstsNew& consts_new);

// Puts the new values of constants into the patch once an exchange is decided: a constant
// the copy `op_new` reads through rewrite_const (a new name when another node reads it too,
// which the copy then reads), any other one as given.
void write_swap_consts(Patch& p, onnx::NodeProto& op_new, const ConstsNew& consts_new);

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
SwapShape _swap_reshape_norm(const IRGraph& ir, const onnx::NodeProto& op, const Shape& i_shape, const Shape& m_shape);

// ---- the Transpose swap engine ----------------------------------------------------------

// A pair [Transpose, op] or [op, Transpose] as the adjustments see it. `op_perm`[j] is the
// axis of the neighbour's layout before the exchange that becomes axis j after it: the
// Transpose's perm when it comes second, its inverse when it comes first. A constant c of
// the neighbour becomes transpose(c, op_perm), an axis a the position of a in op_perm.
struct TransposeFrame {
  int tp_idx = 0;      // 0: the Transpose comes first
  int op_inp_idx = 0;  // the neighbour's one computed input
  Ints op_perm;
  std::string mid;           // the tensor between the two now
  Shape mid_shape, o_shape;  // o_shape: the neighbour's end away from the Transpose
};

// An adjustment's answer: accepted, or refused with the reason.
struct Verdict {
  bool ok = true;
  std::string why;
  explicit operator bool() const { return ok; }
};
inline Verdict refuse(std::string why) { return {.ok = false, .why = std::move(why)}; }
inline const Verdict accept{};

// The adjustment of the copy's op type: accepted when the exchange may go on. It may change the
// copies of the neighbour `op` and of the Transpose `tp` (uxMatMul: its perm), `f.op_perm`
// (uxMatMul) and name the constants' new values in `consts_new`, which the engine writes
// once the exchange is decided. Op types without an adjustment are accepted.
Verdict transpose_swap_adjust(Patch& p, onnx::NodeProto& op, onnx::NodeProto& tp, TransposeFrame& f,
                              ConstsNew& consts_new);

// ---- the adjustments --------------------------------------------------------------------

// Add, Sub, Mul, Div, PRelu: the constant operand (PRelu: the slope) filled up to the rank
// and transposed by op_perm.
Verdict _swap_transpose_pointwise(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm,
                                  ConstsNew& consts_new);
// BatchNormalization: the channel axis stays.
Verdict _swap_transpose_bn(const Ints& op_perm);
// uxDtypeCast: never off int4/8/16 data onto another type.
Verdict _swap_transpose_uxdtypecast(const IRGraph& ir, const onnx::NodeProto& op, int tp_idx);
// Cast (and Expand's Cast guard): the moving node onto float32 data, or off data of
// another type.
Verdict _swap_transpose_cast(const IRGraph& ir, const onnx::NodeProto& op, int tp_idx);
// Softmax, uxSoftmaxV13, LogSoftmax, LpNormalization: the axis renumbered (Softmax and
// LogSoftmax from opset 13 only).
Verdict _swap_transpose_softmax(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm);
// Gather with indices that keep the rank: the axis renumbered.
Verdict _swap_transpose_gather(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm, const Shape& m_shape,
                               const Shape& o_shape);
// Pad with constant, non-negative pads on every axis: begins and ends permuted.
Verdict _swap_transpose_pad(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm, ConstsNew& consts_new);
// Concat: the constant inputs transposed, the axis renumbered.
Verdict _swap_transpose_concat(const IRGraph& ir, onnx::NodeProto& op, const Ints& op_perm, int op_inp_idx,
                               ConstsNew& consts_new);
// Slice with constant axes: the axes renumbered (a new axes constant when it had none).
Verdict _swap_transpose_slice(Patch& p, onnx::NodeProto& op, const Ints& op_perm, ConstsNew& consts_new);
// 1x1 Conv with unit strides and no pads, the channel axis kept.
Verdict _swap_transpose_conv(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm);
// uxNorm: 4-D, the channel axis and the normalised axes kept; weight and bias transposed.
Verdict _swap_transpose_uxnorm(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm,
                               ConstsNew& consts_new);
// uxGlu: 4-D, halving the kept channel axis.
Verdict _swap_transpose_glu(const IRGraph& ir, const onnx::NodeProto& op, const Ints& op_perm);
// uxMatMul: an exchange of the batch axis with axis 1 or 3 of the operand on the
// Transpose's side; the Transpose's perm and a constant third input follow.
Verdict _swap_transpose_uxmatmul(const IRGraph& ir, const onnx::NodeProto& op, onnx::NodeProto& tp, TransposeFrame& f,
                                 ConstsNew& consts_new);

}  // namespace vexa::rules

// The norm rule module: its tables, the one builder of every uxNorm node, and the rules that
// turn LayerNormalization and InstanceNormalization into uxNorm.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "vexa/rules/common/rule.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/norm/rule_decls.h"

namespace vexa::rules {

// The module's tables.
RuleGroups norm_rules();

// Pow(x, 2), ReduceMean, Add eps, Sqrt, Div(1, root), Mul(x, recip), Mul(w): the RMS chain
// (values "x", "eps", "w"; nodes "pow" to "mul_w") that both RMS recognisers match.
const Pattern& rms_chain();

// TensorFlow's mean-variance chain, f = Reciprocal(Sqrt(ReduceMean((x - m)^2) + eps)) * scale,
// y = x * f + (bias - m * f): `tail` orders the products "px" (x * f) and "pm" (m * f) and
// the offset "shift" as the graph lists them; the sum is "out".
Pattern tf_mean_var(std::initializer_list<const char*> tail);

// Both means of a moments chain (pattern nodes "mean" and "var" over value "x") keep the
// reduced axes, so that they broadcast back over the data: none when they do, else which
// one does not.
std::optional<std::string> dropped_axes(const IRGraph& ir, const Match& m);

// A normalisation of `i_name` (shape `i_shape`) over `axes` as one uxNorm on the 4-D layout
// [outer, normalised, 1, rest] (axes [1]), with at most a Transpose and a Reshape before it
// and a Reshape and a Transpose after it, added to the patch; the last node writes `o_name`
// and the uxNorm is named `name`. The constants of `scale_bias` (weight, bias; the patch's
// values where it writes them) take that layout through rewrite_const: under their own
// names when the replaced node is their only reader, else as copies the uxNorm reads. With
// `named_intermediates` (the generation's TargetCaps::names_norm_intermediates) a layer-mode
// uxNorm names its intermediates in q_xu, q_recip and q_y. A constant that fills part of a
// merged group of axes is broadcast over the group. Adds nothing and gives the reason when
// the axes are not distinct axes of the data or a constant does not broadcast to the data's
// shape (a higher rank, or an extent other than 1 or the data's).
[[nodiscard]] std::optional<std::string> _make_tp_rs_uxnorm(Patch& p, const std::string& name,
                                                            const std::string& i_name, const std::string& o_name,
                                                            const std::vector<int64_t>& i_shape,
                                                            const std::vector<int64_t>& axes, double eps,
                                                            const std::vector<std::string>& scale_bias,
                                                            const std::string& mode, bool named_intermediates = false);

}  // namespace vexa::rules

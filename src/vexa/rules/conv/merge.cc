// Convolutions merged: a 1x1 pair that gives its input back, and parallel convolutions of
// one tensor stacked into one convolution and a Split.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/array_math.h"
#include "support/format.h"
#include "vexa/rules/conv/conv_internal.h"
#include "vexa/rules/conv/conv_rules.h"

namespace vexa::rules {

using namespace conv_detail;

// Conv1x1(Conv1x1(x, W0), W1) with W1 = W0ᵀ and W0ᵀ·W0 = I (within the weights' rounding)
//   ->  Reshape(x, shape of x): per pixel the pair computes W0ᵀ·W0·x.
const Pattern _pat_fuse_two_1x1_conv = {{"c0", "Conv", {"x", Const::any().as("w0")}},
                                        {"c1", "Conv", {"c0", Const::any().as("w1")}}};
// Checks run from cheap to costly: shapes and attributes, then the weights entry by entry, then
// the full product of c0n * c0n * c1n steps. A failed check returns before a Patch is built.
RuleResult _p_fuse_two_1x1_conv(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
  const Match& m = cx.match();
  const onnx::NodeProto& c0 = m.node("c0");
  const onnx::NodeProto& c1 = m.node("c1");
  const auto i_shape = known_dims(ir, m.value("x")), o_shape = known_dims(ir, c1.output(0));
  if (!i_shape || i_shape->size() != 4)
    return decline(
        Cond("rank"),
        "the input '{}' is not of a known four-dimensional shape, so the pair cannot be checked to give it back",
        m.value("x"));
  if (!o_shape)
    return decline(Cond("shape"),
                   "the shape of '{}' is not known, so the pair cannot be checked to give the input back",
                   c1.output(0));
  // Both optionals hold a value by now, so this compares the dimensions themselves; the Reshape
  // emitted below targets the input's shape and may stand in for the pair only if that is also the
  // output's shape.
  if (o_shape != i_shape)
    return decline(Cond("identity_shape"), "the pair gives {}, not the input's shape {} back, so it is no identity",
                   *o_shape, *i_shape);
  if (!ir.same_attr(c0, c1))
    return decline(Cond("attrs"), "the attributes of '{}' and '{}' differ, so the pair is no transform and its inverse",
                   c0.name(), c1.name());
  // An attribute that yields no value compares unequal to the wanted list, so it declines the
  // rule. Testing c0 is enough, because same_attr has already tied c1 to it.
  const auto one = [&](const char* name, const Ints& want) { return attr<Ints>(ir, c0, name) == want; };
  if (!one("dilations", {1, 1}) || !one("kernel_shape", {1, 1}) || !one("pads", {0, 0, 0, 0}) ||
      !one("strides", {1, 1}))
    return decline(
        Cond("attrs_1x1"),
        "the Convs are not 1x1 ones of unit strides and dilations without pads, so their weights alone do not give the "
        "product");
  const Array w0 = m.array("w0"), w1 = m.array("w1");
  // The exchanged channels also rule out grouped Convs: with group g the second weight has
  // w0.dim(0) / g input channels, which equals w0.dim(0) only for g = 1. That is why no separate
  // group check is needed.
  if (w0.ndim() != 4 || w1.ndim() != 4 || w0.dim(2) != 1 || w0.dim(3) != 1 || w1.dim(2) != 1 || w1.dim(3) != 1 ||
      w0.dim(0) != w1.dim(1) || w0.dim(1) != w1.dim(0))
    return decline(
        Cond("weights"),
        "the weights {} and {} are not 1x1 ones of exchanged channels, so the pair cannot be an orthogonal transform "
        "and its inverse",
        w0.shape(), w1.shape());
  // Both weights are flat and row-major from here on: entry [o, i] of w0 sits at o * c0n + i and
  // its counterpart [i, o] of w1 at i * c1n + o. With c1n = 4 and c0n = 3, entry [2, 1] is a[7]
  // and t[6].
  const int64_t c1n = w0.dim(0), c0n = w0.dim(1);
  const std::vector<double> a = w0.to_vector<double>(), t = w1.to_vector<double>();
  // The comparison is exact, with no tolerance, so the product below can be computed from w0
  // alone. A NaN is unequal even to itself and declines here; it would slip through the later
  // test, where NaN > tol is false.
  for (int64_t o = 0; o < c1n; ++o)
    for (int64_t i = 0; i < c0n; ++i)
      if (a[static_cast<size_t>(o * c0n + i)] != t[static_cast<size_t>(i * c1n + o)])
        return decline(
            Cond("transposition"),
            "the weight of '{}' is not the transposition of the weight of '{}', so the pair is not known to cancel",
            c1.name(), c0.name());
  // W0ᵀ·W0 must be the identity: otherwise the pair changes its input.
  const double eps = w0.dtype() == DType::float16 ? 9.77e-4 : w0.dtype() == DType::float64 ? 2.3e-16 : 1.2e-7;
  // Rounding error grows with the number of summed products, hence the factor c1n. For a float32
  // weight with 64 output channels the tolerance is 4 * 64 * 1.2e-7, about 3.1e-5.
  const double tol = 4.0 * static_cast<double>(c1n) * eps;
  for (int64_t i = 0; i < c0n; ++i)
    for (int64_t j = 0; j < c0n; ++j) {
      // s is the dot product of columns i and j of W0, so the columns must be orthonormal. That
      // cannot hold when c0n > c1n: three columns of length two are never mutually orthogonal unit
      // vectors, so a pair that narrows the channels is declined.
      double s = 0;
      for (int64_t o = 0; o < c1n; ++o) s += a[static_cast<size_t>(o * c0n + i)] * a[static_cast<size_t>(o * c0n + j)];
      if (std::abs(s - (i == j ? 1.0 : 0.0)) > tol)
        return decline(
            Cond("identity"),
            "the pair's product is {} at [{}, {}], not the identity within {}, so the pair changes its input", s, i, j,
            tol);
    }

  Patch p(ir);
  // The Reshape takes over the output name of c1, so readers of the pair's result need no
  // rewiring.
  p.op("Reshape", {m.value("x"), Ints(i_shape->begin(), i_shape->end())},
       {.outputs = c1.output(0), .name = p.node_name(c0.name(), "_2reshape")});
  p.remove(m.nodes());
  return p;
}

// Conv_k(x, W_k, b_k) for the one-group Convs of equal attributes that read x
//   ->  Split(Conv(x, [W_1; W_2; ...], [b_1; b_2; ...]), sizes) on the channels: the
// stacked weight's output blocks are the members' outputs (a member without bias adds zeros).
// Matched by hand: the members are the readers of x, of any count among others, whose attributes equal the first's.
RuleResult _p_fuse_parallel_conv(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const onnx::NodeProto& conv_1 = *nodes[0];
  if (conv_1.op_type() != "Conv")
    return decline(Cond("op_type"), "'{}' is a {}, not a Conv, so there is no weight to stack", conv_1.name(),
                   conv_1.op_type());
  // Defines membership relative to conv_1. An absent bias is accepted, a computed one is not,
  // because the stacked bias has to be built here as a constant.
  const auto qualifies = [&](const onnx::NodeProto& n) {
    return n.op_type() == "Conv" && n.input_size() >= 2 && n.input(0) == conv_1.input(0) && ir.is_const(n.input(1)) &&
           (!has_input(n, 2) || ir.is_const(n.input(2))) && ir.same_attr(n, conv_1);
  };
  if (conv_1.input_size() < 2 || !ir.is_const(conv_1.input(1)))
    return decline(Cond("weight_computed"), "the weight of '{}' is computed, so it cannot be stacked", conv_1.name());
  // With the type and the weight checked above, and conv_1 trivially sharing its own input and
  // attributes, the bias is the one condition left to fail. Input 2 therefore exists when the
  // message reads it.
  if (!qualifies(conv_1))
    return decline(Cond("bias_computed"), "the bias '{}' is computed, so it cannot be stacked", conv_1.input(2));
  // Checking conv_1 covers the other members too, since qualifies demands equal attributes.
  if (group_of(ir, conv_1) != 1)
    return decline(Cond("group"), "'{}' is grouped (group {}), and a stacked weight would mix the groups",
                   conv_1.name(), group_of(ir, conv_1));
  // This list fixes one order for the weights, biases, sizes and Split outputs. conv_1 need not
  // come first in it, and it counts as a member itself, hence the minimum of two.
  std::vector<const onnx::NodeProto*> members;
  for (const onnx::NodeProto* n : ir.next_nodes(conv_1.input(0)))
    if (qualifies(*n)) members.push_back(n);
  if (members.size() < 2)
    return decline(Cond("no_sibling"),
                   "no other Conv reads '{}' with the same attributes, so there is nothing to merge with",
                   conv_1.input(0));
  std::vector<Array> weights, biases;
  bool any_bias = false;
  // any_bias has to be settled over the whole list before biases are built: a member without bias
  // that precedes the first one with a bias still needs its block of zeros.
  for (const onnx::NodeProto* n : members) {
    weights.push_back(*ir.const_input(*n, 1));
    any_bias = any_bias || has_input(*n, 2);
  }
  const Shape& first = weights[0].shape();
  // Dimension 0 is skipped because it is the one being stacked: [8, 3, 3, 3] and [16, 3, 3, 3]
  // give [24, 3, 3, 3]. The four-iterator std::equal also returns false for weights of different
  // rank.
  for (size_t k = 1; k < weights.size(); ++k)
    if (!std::equal(first.begin() + 1, first.end(), weights[k].shape().begin() + 1, weights[k].shape().end()) ||
        weights[k].dtype() != weights[0].dtype())
      return decline(Cond("weights"), "the weights of '{}' and '{}' differ beyond the output channels",
                     members[0]->name(), members[k]->name());

  std::string w_names, b_names, out_names;
  Ints sizes;
  for (size_t k = 0; k < members.size(); ++k) {
    const onnx::NodeProto& n = *members[k];
    const std::string sep = k ? "_" : "";
    w_names += sep + n.input(1);
    b_names += sep + (has_input(n, 2) ? n.input(2) : n.name() + "_bias");
    out_names += sep + n.output(0);
    sizes.push_back(weights[k].dim(0));
    // Biases are flattened to one entry per output channel and cast to the weight's type, so the
    // concatenation sees a single type and rank.
    if (any_bias)
      biases.push_back(has_input(n, 2) ? ir.const_input(n, 2)->reshape({weights[k].dim(0)}).astype(weights[0].dtype())
                                       : Array(weights[0].dtype(), Shape{weights[k].dim(0)}));
  }
  Patch p(ir);
  // A copy of conv_1 carries over the attributes shared by the members, so it makes no difference
  // which member is copied. Being a copy, it also outlives the removal of conv_1 below.
  onnx::NodeProto merged = conv_1;
  const std::string w_name = p.fresh("concat_" + w_names);
  p.set_const(w_name, concat(weights, 0));
  merged.set_input(1, w_name);
  if (any_bias) {
    // conv_1 may have just two inputs while a sibling brings the bias. The protobuf setter needs
    // an existing index, so the helper function sets this slot instead of the node's own
    // set_input.
    const std::string b_name = p.fresh("concat_" + b_names);
    p.set_const(b_name, concat(biases, 0));
    set_input(merged, 2, b_name);
  }
  const std::string out = p.fresh("concat_" + out_names);
  merged.set_output(0, out);
  p.remove(members);
  p.add(std::move(merged));
  const std::string split_name = p.fresh(w_name + "_split_num");
  // The sizes are the members' output channel counts in stacking order, for instance [8, 16] for
  // the 24-channel result.
  p.set_const(split_name, Array::from_vector(sizes));
  std::vector<std::string> outs;
  // The Split produces the members' old output names, in the same order as the sizes; another
  // order would hand a reader the channels of a different member.
  for (const onnx::NodeProto* n : members) outs.push_back(n->output(0));
  p.op("Split", {out, split_name}, {.outputs = outs, .name = out, .attrs = {{"axis", int64_t{1}}}});
  return p;
}

}  // namespace vexa::rules

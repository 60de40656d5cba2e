// The one builder of uxNorm nodes: any rank and any normalised axes laid out as
// [outer, normalised, 1, rest], normalised over axis 1.
#include <algorithm>
#include <numeric>

#include "support/array_math.h"
#include "support/error.h"
#include "support/format.h"
#include "vexa/rules/norm/norm_rules.h"
#include "vexa/vexa_utils/array_ops.h"

namespace vexa::rules {

namespace {

using Ints = std::vector<int64_t>;

// The product over no axes is 1, so an empty group of axes counts as one merged extent of 1.
int64_t extent(const Ints& shape, const Ints& dims) {
  int64_t e = 1;
  for (int64_t d : dims) e *= shape[static_cast<size_t>(d)];
  return e;
}

}  // namespace

// Returns none once the nodes are added, else the reason for refusing. Each returned refusal comes
// before the first rewrite_const or op, so a refused call has added nothing to the patch; a new
// check belongs above that point too. A scale or bias that is no constant goes to fail instead.
std::optional<std::string> _make_tp_rs_uxnorm(Patch& p, const std::string& name, const std::string& i_name,
                                              const std::string& o_name, const Ints& i_shape, const Ints& axes,
                                              double eps, const std::vector<std::string>& scale_bias,
                                              const std::string& mode, bool named_intermediates) {
  const IRGraph& ir = p.ir();
  const int64_t n = static_cast<int64_t>(i_shape.size());
  // Axes have to be non-negative already: -1 is refused here, not wrapped. A repeated axis would
  // stand twice in perm, which is then no permutation.
  for (size_t k = 0; k < axes.size(); ++k)
    if (axes[k] < 0 || axes[k] >= n || contains(Ints(axes.begin(), axes.begin() + static_cast<long>(k)), axes[k]))
      return fmt::format("the normalised axes {} are not distinct axes of rank {}", axes, n);
  Ints outer, rest;
  for (int64_t d = 0; d < n; ++d)
    if (!contains(axes, d)) {
      rest.push_back(d);
      if (d > 0) outer.push_back(d);
    }
  Ints shape4, perm;
  std::vector<Ints> groups;  // the axes of x that each dimension of the 4-D layout merges
  // With dynamic shapes, outer extents of 1 do not move axis 0 out of the lead. Without them, x
  // [8, 16, 1, 1] over axis 1 becomes [1, 16, 1, 8].
  const bool dynamic = ir.dynamic_shapes && !ir.dynamic_shapes->empty();
  if (static_cast<int64_t>(axes.size()) >= n) {
    shape4 = {1, extent(i_shape, axes), 1, 1};
    perm = axes;
    groups = {axes};
  } else if ((extent(i_shape, outer) == 1 && !dynamic) || contains(axes, 0)) {
    // A normalised axis 0 cannot lead the layout as well.
    shape4 = {1, extent(i_shape, axes), 1, extent(i_shape, rest)};
    perm = axes;
    perm.insert(perm.end(), rest.begin(), rest.end());
    groups = {axes, rest};
  } else {
    // Axis 0 keeps its place in front: x [2, 3, 4, 5] over axis 3 gives shape4 [2, 5, 1, 12] and
    // perm [0, 3, 1, 2].
    shape4 = {i_shape[0], extent(i_shape, axes), 1, extent(i_shape, outer)};
    perm = {0};
    perm.insert(perm.end(), axes.begin(), axes.end());
    perm.insert(perm.end(), outer.begin(), outer.end());
    groups = {Ints{0}, axes, outer};
  }
  // tp_shape is the shape between the Transpose and the Reshape, which the Reshape back has to
  // restore before inv_perm can undo perm.
  Ints tp_shape, inv_perm(perm.size());
  for (size_t j = 0; j < perm.size(); ++j) {
    tp_shape.push_back(i_shape[static_cast<size_t>(perm[j])]);
    inv_perm[static_cast<size_t>(perm[j])] = static_cast<int64_t>(j);
  }
  Ints identity(perm.size());
  std::iota(identity.begin(), identity.end(), 0);
  // x [2, 3, 1, 20] over axis 1 needs neither step, so the uxNorm alone reads x and writes the
  // result.
  const bool tp_flag = perm != identity, rs_flag = shape4 != tp_shape;

  // The constants in the same layout: rank n (leading ones), broadcast over each merged
  // group of axes that they neither fill nor leave at 1, the permutation, then 4-D.
  std::vector<Array> values;
  for (const std::string& s : scale_bias) {
    const std::optional<Array> value = p.get_const(s);
    if (!value) fail("uxNorm builder: '{}' is no constant", s);
    const Array& c = *value;
    if (c.ndim() > n)
      return fmt::format("the constant '{}' of shape {} has a rank above {}, the rank of '{}', and widens the result",
                         s, c.shape(), n, i_name);
    Shape full(static_cast<size_t>(n - c.ndim()), 1);
    full.insert(full.end(), c.shape().begin(), c.shape().end());
    for (int64_t d = 0; d < n; ++d) {
      const int64_t e = full[static_cast<size_t>(d)];
      if (e != 1 && e != i_shape[static_cast<size_t>(d)])
        return fmt::format("the constant '{}' of shape {} does not broadcast to the shape {} of '{}'", s, c.shape(),
                           i_shape, i_name);
    }
    // For x [2, 3, 4, 5] over axis 1, a constant [1, 3, 4, 1] holds 4 of the 20 values of the
    // merged axes 2 and 3. It is repeated 5 times along axis 3, since an extent of 4 would not
    // broadcast against 20.
    Ints reps(static_cast<size_t>(n), 1);
    for (const Ints& g : groups)
      if (extent(full, g) != 1 && extent(full, g) != extent(i_shape, g))
        for (int64_t d : g)
          reps[static_cast<size_t>(d)] = i_shape[static_cast<size_t>(d)] / full[static_cast<size_t>(d)];
    values.push_back(c.ndim() == 0 ? c : tile_array(c.reshape(full), reps));
  }
  std::vector<std::string> consts;
  for (size_t k = 0; k < scale_bias.size(); ++k) {
    const std::string& s = scale_bias[k];
    const Array& c = values[k];
    if (c.ndim() == 0) {
      consts.push_back(p.rewrite_const(s, c, "_norm"));
      continue;
    }
    const Shape& full = c.shape();
    const Array t = transpose(c, perm);
    // Where axis 0 is merged into another dimension the lead is 1, and its extent is counted in
    // mid or in the last dimension.
    const int64_t lead = shape4[0] == 1 ? 1 : full[0];
    const int64_t mid = extent(full, axes);
    consts.push_back(p.rewrite_const(s, t.reshape({lead, mid, 1, t.size() / (lead * mid)}), "_norm"));
  }

  Graph g(p);
  std::string cur = i_name;
  if (tp_flag) cur = g.op("Transpose", {cur}, {.attrs = {{"perm", perm}}});
  if (rs_flag) cur = g.op("Reshape", {cur, shape4});
  std::vector<Input> in = {cur};
  for (const std::string& s : consts) in.emplace_back(s);
  OpArgs args{.name = name, .attrs = {{"mode", mode}, {"eps", eps}, {"axes", Ints{1}}}};
  // Whichever node comes last writes o_name: the uxNorm here, else the Reshape back, else the
  // closing Transpose.
  if (!tp_flag && !rs_flag) args.outputs = o_name;
  cur = g.op("uxNorm", std::move(in), std::move(args));
  if (named_intermediates && mode == "layer") {
    // p.added().back() has to be the uxNorm still, so this runs before the Reshape back is added.
    for (const char* q : {"q_xu", "q_recip", "q_y"}) {
      const std::string made = p.name_join(p.added().back().name(), std::string("_") + q);
      set_attr(p.added().back(), q, made);
    }
  }
  if (rs_flag) {
    OpArgs back;
    if (!tp_flag) back.outputs = o_name;
    cur = g.op("Reshape", {cur, tp_shape}, std::move(back));
  }
  if (tp_flag) g.op("Transpose", {cur}, {.outputs = o_name, .attrs = {{"perm", inv_perm}}});
  return std::nullopt;
}

}  // namespace vexa::rules

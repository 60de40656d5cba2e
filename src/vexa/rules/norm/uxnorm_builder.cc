// The one builder of uxNorm nodes: any rank and any normalised axes laid out as
// [outer, normalised, 1, rest], normalised over axis 1.
#include <algorithm>
#include <numeric>

#include "support/array_math.h"
#include "support/error.h"
#include "vexa/rules/norm/norm_rules.h"

namespace vexa::rules {

namespace {

using Ints = std::vector<int64_t>;

int64_t extent(const Ints& shape, const Ints& dims) {
  int64_t e = 1;
  for (int64_t d : dims) e *= shape[static_cast<size_t>(d)];
  return e;
}

}  // namespace

void _make_tp_rs_uxnorm(Patch& p, const std::string& name, const std::string& i_name, const std::string& o_name,
                        const Ints& i_shape, const Ints& axes, double eps, const std::vector<std::string>& scale_bias,
                        const std::string& mode, bool named_intermediates) {
  const IRGraph& ir = p.ir();
  const int64_t n = static_cast<int64_t>(i_shape.size());
  Ints outer, rest;
  for (int64_t d = 0; d < n; ++d)
    if (!contains(axes, d)) {
      rest.push_back(d);
      if (d > 0) outer.push_back(d);
    }
  Ints shape4, perm;
  const bool dynamic = ir.dynamic_shapes && !ir.dynamic_shapes->empty();
  if (static_cast<int64_t>(axes.size()) >= n) {
    shape4 = {1, extent(i_shape, axes), 1, 1};
    perm = axes;
  } else if (extent(i_shape, outer) == 1 && !dynamic) {
    shape4 = {1, extent(i_shape, axes), 1, extent(i_shape, rest)};
    perm = axes;
    perm.insert(perm.end(), rest.begin(), rest.end());
  } else {
    shape4 = {i_shape[0], extent(i_shape, axes), 1, extent(i_shape, outer)};
    perm = {0};
    perm.insert(perm.end(), axes.begin(), axes.end());
    perm.insert(perm.end(), outer.begin(), outer.end());
  }
  Ints tp_shape, inv_perm(perm.size());
  for (size_t j = 0; j < perm.size(); ++j) {
    tp_shape.push_back(i_shape[static_cast<size_t>(perm[j])]);
    inv_perm[static_cast<size_t>(perm[j])] = static_cast<int64_t>(j);
  }
  Ints identity(perm.size());
  std::iota(identity.begin(), identity.end(), 0);
  const bool tp_flag = perm != identity, rs_flag = shape4 != tp_shape;

  // The constants in the same layout: rank n (leading ones), the permutation, then 4-D.
  std::vector<std::string> consts;
  for (const std::string& s : scale_bias) {
    const std::optional<Array> value = p.get_const(s);
    if (!value) fail("uxNorm builder: '{}' is no constant", s);
    const Array& c = *value;
    if (c.ndim() == 0) {
      consts.push_back(p.rewrite_const(s, c, "_norm"));
      continue;
    }
    Shape full(static_cast<size_t>(std::max<int64_t>(0, n - c.ndim())), 1);
    full.insert(full.end(), c.shape().begin(), c.shape().end());
    const Array t = transpose(c.reshape(full), perm);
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
  if (!tp_flag && !rs_flag) args.outputs = o_name;
  cur = g.op("uxNorm", std::move(in), std::move(args));
  if (named_intermediates && mode == "layer") {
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
}

}  // namespace vexa::rules

// Slice parameters in one normal form: non-negative axes, starts and ends clamped to the
// extent (and made non-negative for positive steps), whole-dimension entries dropped and
// the rest in ascending axis order.
#include <algorithm>
#include <tuple>

#include "vexa/opt_engine/correct_internal.h"

namespace vexa::correct_detail {

namespace {

// A start or end of an entry with extent d and step s, clamped to [-(d + 1), d]; from -d
// to -1 it becomes v + d when the step is positive.
int64_t clamp_bound(int64_t v, int64_t d, int64_t s) {
  if (v > d) return d;
  if (v < -(d + 1)) return -(d + 1);
  if (v < 0 && v > -(d + 1) && s > 0) return v + d;
  return v;
}

// Writes `values` under a new name "<input name><post>" and points input `idx` at it.
void rewrite_input(Correction& c, const onnx::NodeProto& node, int idx, std::string_view post,
                   const std::vector<int64_t>& values) {
  const std::string name = c.patch.node_name(c.now(node).input(idx), post);
  c.edit(node).set_input(idx, name);
  c.patch.set_const(name, Array::from_vector(values));
}

// Input `idx` receives `values`: under its own name when it names a constant, else (no
// input there, an empty name, a computed tensor) under a new "<node><post>".
void write_param(Correction& c, const onnx::NodeProto& node, int idx, std::string_view post,
                 const std::vector<int64_t>& values) {
  const onnx::NodeProto& now = c.now(node);
  if (idx < now.input_size() && c.patch.is_const(now.input(idx))) {
    c.patch.set_const(now.input(idx), Array::from_vector(values));
    return;
  }
  const std::string name = c.patch.node_name(node.name(), post);
  onnx::NodeProto& e = c.edit(node);
  while (e.input_size() < idx) e.add_input("");
  if (e.input_size() == idx)
    e.add_input(name);
  else
    e.set_input(idx, name);
  c.patch.set_const(name, Array::from_vector(values));
}

}  // namespace

Correction correct_slice(const Step& s) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  const auto input_shape = known_sizes(ir, input_or_empty(node, 0));
  const auto starts_c = ir.get_const(input_or_empty(node, 1), {.ref = false});
  const auto ends_c = ir.get_const(input_or_empty(node, 2), {.ref = false});
  if (!input_shape || !starts_c || !ends_c) return c;
  std::vector<int64_t> starts = starts_c->to_vector<int64_t>(), ends = ends_c->to_vector<int64_t>();
  std::vector<int64_t> axes = ir.get_const_optional(node, 3)->to_vector<int64_t>();
  std::vector<int64_t> steps = ir.get_const_optional(node, 4)->to_vector<int64_t>();
  const int64_t rank = static_cast<int64_t>(input_shape->size());
  const size_t m = starts.size();
  if (m == 0 || ends.size() != m || axes.size() != m || steps.size() != m) return c;
  for (int64_t a : axes)
    if (a < -rank || a >= rank) return c;

  const std::string suffix = fmt::format("_{}", s.i_n);
  bool modified = false;
  for (size_t n = 0; n < m; ++n) {
    if (axes[n] < 0) {
      axes[n] += rank;
      rewrite_input(c, node, 3, "_0" + suffix, axes);
      modified = true;
    }
    const int64_t d = (*input_shape)[static_cast<size_t>(axes[n])];
    const int64_t start = clamp_bound(starts[n], d, steps[n]);
    if (start != starts[n]) {
      starts[n] = start;
      rewrite_input(c, node, 1, "_1" + suffix, starts);
      modified = true;
    }
    const int64_t end = clamp_bound(ends[n], d, steps[n]);
    if (end != ends[n]) {
      ends[n] = end;
      rewrite_input(c, node, 2, "_2" + suffix, ends);
      modified = true;
    }
  }

  std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> group;
  for (size_t k = 0; k < m; ++k) group.emplace_back(axes[k], starts[k], ends[k], steps[k]);
  std::sort(group.begin(), group.end());
  // Entries that take their whole dimension with step 1 go; the last one always stays.
  std::vector<int64_t> axes_, starts_, ends_, steps_;
  size_t kept = m;
  bool removed = false, scanning = true;
  for (const auto& [a, s, e, st] : group) {
    if (scanning && e - s == (*input_shape)[static_cast<size_t>(a)] && st == 1) {
      if (kept == 1) {
        scanning = false;
      } else {
        --kept;
        removed = true;
        continue;
      }
    }
    axes_.push_back(a);
    starts_.push_back(s);
    ends_.push_back(e);
    steps_.push_back(st);
  }
  if (removed) {
    c.patch.set_const(c.now(node).input(1), Array::from_vector(starts_));
    c.patch.set_const(c.now(node).input(2), Array::from_vector(ends_));
    write_param(c, node, 3, "_axes", axes_);
    write_param(c, node, 4, "_steps", steps_);
  }
  if (removed || modified) c.log(node, "correct starts/ends/axes param");
  return c;
}

}  // namespace vexa::correct_detail

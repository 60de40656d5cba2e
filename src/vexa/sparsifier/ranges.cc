// Channel ranges, their comparisons, and the range steps that write no constant: the
// unbounded default, LeakyRelu, element-wise operands and Add, Concat, BatchNormalization,
// Relu and Clip.
#include <algorithm>
#include <cmath>
#include <limits>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/sparsifier/range_math.h"
#include "vexa/sparsifier/sparsifier.h"

namespace vexa {

// ---- channel ranges ------------------------------------------------------------------

RangeSide::RangeSide(size_t n, float value) : buf_(std::make_shared<std::vector<float>>(n, value)), off_(0), len_(n) {}

// The length is taken in the initialiser list and the vector is moved only in the body; moving it
// in the list could empty it before its size is read.
RangeSide::RangeSide(std::vector<float> values) : off_(0), len_(values.size()) {
  buf_ = std::make_shared<std::vector<float>>(std::move(values));
}

// The view holds the same buffer, so writes through it reach the original side. Offsets add up:
// view(4, 4).view(1, 2) starts at value 5 of the first side.
RangeSide RangeSide::view(size_t off, size_t len) const {
  if (off + len > len_) fail("A range view [{}, {}) lies beyond the {} values of its side!", off, off + len, len_);
  RangeSide v = *this;
  v.off_ = off_ + off;
  v.len_ = len;
  return v;
}

// Going through the vector constructor gives the result a buffer of its own, so writes to it leave
// this side alone.
RangeSide RangeSide::copy() const { return RangeSide(to_vector()); }

// The pair is held by a shared handle: copying a ChannelRange copies the handle, and a write
// through one holder is seen by all others.
ChannelRange make_range(RangeSide min, RangeSide max) {
  return std::make_shared<RangePair>(RangePair{std::move(min), std::move(max)});
}

ChannelRange make_range(size_t n, float lo, float hi) { return make_range(RangeSide(n, lo), RangeSide(n, hi)); }

// Both sides are copied one by one because copying the pair alone would still share their buffers.
ChannelRange deep_copy(const ChannelRange& r) { return make_range(r->min.copy(), r->max.copy()); }

// ---- comparisons ---------------------------------------------------------------------

bool _isclose(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  // Infinities need their own test: the tolerance below would be infinite for an infinite b and
  // would call any finite a close to it.
  if (std::isinf(a) || std::isinf(b)) return a == b;
  // The tolerance scales with b only, so the order of arguments can matter near the limit. Around
  // b = 1 it is about 1.01e-6, and at b = 0 just 1e-8.
  return std::fabs(a - b) <= 1e-8 + 1e-6 * std::fabs(b);
}

std::vector<bool> _isclose(std::span<const float> a, double b) {
  std::vector<bool> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = _isclose(a[i], b);
  return out;
}

namespace {

// Exact equality of two sides, a one-value side standing for every value of the other.
bool same_side(const RangeSide& a, const RangeSide& b) {
  const size_t n = std::max(a.size(), b.size());
  // Sizes 3 and 1 can be compared, sizes 3 and 2 are unequal at once.
  if (a.size() != b.size() && a.size() != 1 && b.size() != 1) return false;
  // Two empty sides are equal, and so is an empty side against a one-value side; returning here
  // also keeps the loop from reading value 0 of an empty side.
  if (a.size() == 0 || b.size() == 0) return true;
  // Written as a negated equality, so a NaN makes the sides differ even from themselves.
  for (size_t i = 0; i < n; ++i)
    if (!(a[a.size() == 1 ? 0 : i] == b[b.size() == 1 ? 0 : i])) return false;
  return true;
}

}  // namespace

bool _same_range(const ChannelRange& a_range, const ChannelRange& b_range) {
  return same_side(a_range->min, b_range->min) && same_side(a_range->max, b_range->max);
}

// ---- shared helpers ------------------------------------------------------------------

std::optional<int64_t> known_channels(const IRGraph& ir, const std::string& tensor) {
  const std::optional<DimList> shape = ir.get_shape(tensor);
  if (!shape) return std::nullopt;
  if (shape->size() < 2) return 1;
  const Dim& d = (*shape)[1];
  // A symbolic or negative dimension is reported as unknown, which differs from the 1 given to
  // tensors of fewer than two dimensions.
  if (!d.has_value() || d.value() < 0) return std::nullopt;
  return d.value();
}

// An unknown count becomes 1 here, so callers cannot tell it from a real single channel;
// _range_concat needs that difference and asks known_channels instead.
size_t range_channels(const IRGraph& ir, const std::string& tensor) {
  return static_cast<size_t>(known_channels(ir, tensor).value_or(1));
}

std::vector<float> float_values(const Array& a) {
  return a.dtype() == DType::float32 ? a.to_vector<float>() : a.astype(DType::float32).to_vector<float>();
}

// ---- default and LeakyRelu -----------------------------------------------------------

void _range_default(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  for (const std::string& out : node.output()) {
    // An empty name is ONNX's mark for an omitted optional output. A range that is already present
    // is kept, so this fallback never widens an earlier result.
    if (out.empty() || ranges.contains(out)) continue;
    ranges.insert_or_assign(out, make_range(range_channels(ir, out), -inf, inf));
  }
}

void _range_leakyrelu(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  const auto it = ranges.find(node.input(0));
  if (it == ranges.end()) return _range_default(ir, node, ranges);
  // Copies, because the scaling below works in place and must not change the input's own range.
  RangeSide lo = it->second->min.copy(), hi = it->second->max.copy();
  const float alpha = static_cast<float>(ir.get_attr_float(node, "alpha"));
  if (alpha < 0) {
    // A negative slope maps negative inputs to positive outputs: the interval's true image.
    for (size_t c = 0; c < lo.size() && c < hi.size(); ++c) {
      const float l = lo[c], h = hi[c];
      if (std::isnan(l) || std::isnan(h)) continue;
      // With alpha -0.5, the interval -6 to 2 bends at zero: its ends map to 3 and 2 and its
      // lowest output is 0, giving 0 to 3. The wholly negative interval -6 to -2 gives 1 to 3,
      // with its ends swapped.
      lo[c] = l >= 0 ? l : (h <= 0 ? alpha * h : 0.0f);
      hi[c] = h <= 0 ? alpha * l : (l < 0 ? std::max(h, alpha * l) : h);
    }
  } else {
    // A slope that is not negative keeps the order of values, so each bound maps on its own: alpha
    // 0.1 turns -10 to 5 into -1 to 5.
    for (float& v : lo.values())
      if (v < 0) v *= alpha;
    for (float& v : hi.values())
      if (v < 0) v *= alpha;
  }
  ranges.insert_or_assign(node.output(0), make_range(std::move(lo), std::move(hi)));
}

// ---- element-wise operands and Add ---------------------------------------------------

std::optional<ChannelRange> _get_eltwise_range(const IRGraph& ir, const onnx::NodeProto& node, const Ranges& ranges,
                                               int idx) {
  const std::string& c_name = node.input(idx);
  // A tensor with a known range returns its shared handle, not a copy, so callers should only read
  // from it. An empty result means that no interval could be derived.
  if (const auto it = ranges.find(c_name); it != ranges.end()) return it->second;
  const std::optional<Array> c = ir.get_const(c_name);
  // An empty constant must stop here, since minmax_element would return the end iterator and there
  // would be nothing to read.
  if (!c || c->size() == 0) return std::nullopt;
  // The constant takes its channel count from the other operand, so two operands without ranges
  // give no result.
  const auto v = ranges.find(node.input(1 - idx));
  if (v == ranges.end()) return std::nullopt;
  const size_t s = v->second->min.size();
  const std::vector<float> vals = float_values(*c);
  const auto [mn, mx] = std::minmax_element(vals.begin(), vals.end());
  // The rank the operands broadcast to, which places the constant's channel axis.
  std::optional<size_t> rank;
  // The output's shape is preferred; failing that, the rank is the larger of the two operand
  // ranks, as broadcasting defines it.
  if (const auto o = ir.get_shape(node.output(0)))
    rank = o->size();
  else if (const auto p = ir.get_shape(node.input(1 - idx)))
    rank = std::max(p->size(), static_cast<size_t>(c->ndim()));
  const int64_t nd = c->ndim();
  if (nd == 0) return make_range(s, vals[0], vals[0]);
  if (nd <= 2) {
    // A 1-D constant lies on the channel axis only of a 2-D result; on more axes it lies on
    // the last one and every channel meets all of its values.
    if (nd == 1 && static_cast<size_t>(c->size()) == s && rank && *rank <= 2)
      return make_range(RangeSide(vals), RangeSide(vals));
    return make_range(s, *mn, *mx);
  }
  // Broadcasting aligns shapes at their last axes, so axis 1 of the result is axis nd - rank + 1
  // of the constant. In a rank 4 result, a {3, 1, 1} constant has its channels on axis 0 and a {1,
  // 3, 1, 1} constant on axis 1. A {3, 1, 1} constant in a rank 5 result gives -1: it does not
  // reach the channel axis.
  const int64_t k = rank ? nd - static_cast<int64_t>(*rank) + 1 : -1;
  if (k < 0 || k >= nd) return make_range(1, *mn, *mx);
  const Shape& sh = c->shape();
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < k; ++d) outer *= sh[static_cast<size_t>(d)];
  for (int64_t d = k + 1; d < nd; ++d) inner *= sh[static_cast<size_t>(d)];
  const int64_t n = sh[static_cast<size_t>(k)];
  // Inverted infinite bounds let the first value of each channel replace both.
  RangeSide lo(static_cast<size_t>(n), std::numeric_limits<float>::infinity());
  RangeSide hi(static_cast<size_t>(n), -std::numeric_limits<float>::infinity());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < inner; ++j) {
        // Row-major position with the axes before k merged into o and those after it into j. For
        // shape {2, 3, 4} and k = 1, the indices 1, 2, 3 give (1 * 3 + 2) * 4 + 3 = 23, the last
        // value.
        const float x = vals[static_cast<size_t>((o * n + i) * inner + j)];
        lo[static_cast<size_t>(i)] = np_min(lo[static_cast<size_t>(i)], x);
        hi[static_cast<size_t>(i)] = np_max(hi[static_cast<size_t>(i)], x);
      }
  return make_range(std::move(lo), std::move(hi));
}

void _range_add(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  if (node.input_size() < 2) return _range_default(ir, node, ranges);
  const std::optional<ChannelRange> a = _get_eltwise_range(ir, node, ranges, 0);
  const std::optional<ChannelRange> b = _get_eltwise_range(ir, node, ranges, 1);
  // One-value ranges are not spread over channels here: operands with different counts, or sides
  // of unequal length, fall back to the unbounded default.
  if (!a || !b || (*a)->min.size() != (*b)->min.size() || (*a)->max.size() != (*a)->min.size() ||
      (*b)->max.size() != (*b)->min.size())
    return _range_default(ir, node, ranges);
  const size_t n = (*a)->min.size();
  RangeSide lo(n), hi(n);
  for (size_t c = 0; c < n; ++c) {
    // Lower bounds add to the lower bound and upper to the upper: -1 to 2 plus 3 to 5 gives 2 to
    // 7.
    lo[c] = (*a)->min[c] + (*b)->min[c];
    hi[c] = (*a)->max[c] + (*b)->max[c];
  }
  ranges.insert_or_assign(node.output(0), make_range(std::move(lo), std::move(hi)));
}

// ---- Concat --------------------------------------------------------------------------

void _range_concat(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  const auto axis = std::find_if(node.attribute().begin(), node.attribute().end(),
                                 [](const onnx::AttributeProto& a) { return a.name() == "axis"; });
  // Only an axis stored as 1 is followed channel by channel; a negative axis takes the default
  // even where it names the same dimension.
  if (axis == node.attribute().end() || axis->type() != onnx::AttributeProto::INT || axis->i() != 1 ||
      node.input_size() == 0)
    return _range_default(ir, node, ranges);
  // Channels are appended in input order, which is their order in the output. Any input that
  // cannot be resolved abandons the whole result, since a gap would shift all later channels.
  std::vector<float> lo, hi;
  for (const std::string& inp : node.input()) {
    if (const auto it = ranges.find(inp); it != ranges.end()) {
      // Each input adds as many channels as it has: a one-value range stands for all of them.
      const std::optional<int64_t> ch = known_channels(ir, inp);
      const RangePair& r = *it->second;
      if (!ch || r.min.size() != r.max.size() || (r.min.size() != static_cast<size_t>(*ch) && r.min.size() != 1))
        return _range_default(ir, node, ranges);
      // An input of 2 channels with the single range -1 to 1 adds that pair twice, so a following
      // 3-channel input starts at output channel 2.
      for (int64_t c = 0; c < *ch; ++c) {
        lo.push_back(r.min[r.min.size() == 1 ? 0 : static_cast<size_t>(c)]);
        hi.push_back(r.max[r.max.size() == 1 ? 0 : static_cast<size_t>(c)]);
      }
      continue;
    }
    const std::optional<Array> c = ir.get_const(inp);
    if (!c || c->ndim() < 2) return _range_default(ir, node, ranges);
    const std::vector<float> vals = float_values(*c);
    const Shape& sh = c->shape();
    // A channel axis of length zero adds nothing, and the test avoids dividing by it.
    const int64_t n = sh[1], inner = n ? c->size() / (sh[0] * n) : 0;
    for (int64_t i = 0; i < n; ++i) {
      float mn = std::numeric_limits<float>::infinity(), mx = -mn;
      for (int64_t o = 0; o < sh[0]; ++o)
        for (int64_t j = 0; j < inner; ++j) {
          const float x = vals[static_cast<size_t>((o * n + i) * inner + j)];
          mn = np_min(mn, x);
          mx = np_max(mx, x);
        }
      lo.push_back(mn);
      hi.push_back(mx);
    }
  }
  ranges.insert_or_assign(node.output(0), make_range(RangeSide(std::move(lo)), RangeSide(std::move(hi))));
}

// ---- BatchNormalization --------------------------------------------------------------

bool _range_bn(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  // Returns true when the output receives its first range or the input's range is rewritten;
  // narrowing only the output returns false. The first visit just stores the unbounded default,
  // and the bounds are computed on a later call that finds it.
  const std::string& i_name = node.input(0);
  const std::string& o_name = node.output(0);
  if (!ranges.contains(o_name)) {
    _range_default(ir, node, ranges);
    return true;
  }
  const auto in = ranges.find(i_name);
  if (in == ranges.end() || node.input_size() < 5) return false;
  std::vector<std::vector<float>> p;
  // Inputs 1 to 4 are scale, bias, mean and variance. All four must be constants, or the ranges
  // stay as they are.
  for (int k = 1; k <= 4; ++k) {
    const std::optional<Array> c = ir.get_const(node.input(k));
    if (!c) return false;
    p.push_back(float_values(*c));
  }
  const size_t n = std::max({p[0].size(), p[1].size(), p[2].size(), p[3].size()});
  for (const auto& v : p)
    if (v.size() != n && v.size() != 1) return false;
  // These refer into the shared pairs, so the assignments below change the stored ranges directly.
  RangeSide& i_min = in->second->min;
  RangeSide& i_max = in->second->max;
  RangePair& o = *ranges.at(o_name);
  // Unlike the parameters, range sides are not expanded from one value: each must already hold n
  // values.
  if (i_min.size() != n || i_max.size() != n || o.min.size() != n || o.max.size() != n) return false;
  const float eps = static_cast<float>(ir.get_attr_float(node, "epsilon"));
  const auto at = [n](const std::vector<float>& v, size_t i) { return v[v.size() == n ? i : 0]; };
  // The input may be rewritten only if this node is its sole reader and it is no graph output;
  // otherwise another consumer would see the changed value.
  const bool marks = ir.next_nodes(i_name).size() == 1 && !ir.is_graph_output(i_name);
  bool in_updated = false;
  for (size_t i = 0; i < n; ++i) {
    // Normalization is reduced to w * x + b. With scale 2, variance 4, mean 3, bias 1 and a
    // negligible epsilon, w is 1 and b is -2, so inputs from 0 to 5 give -2 to 3.
    const float w = at(p[0], i) / std::sqrt(at(p[3], i) + eps);
    const float b = at(p[1], i) - at(p[2], i) * w;
    // A negative w reverses the order, so the upper output then comes from the lower input.
    const float r_max = w * (w >= 0 ? i_max[i] : i_min[i]) + b;
    const float r_min = w * (w >= 0 ? i_min[i] : i_max[i]) + b;
    // The old bounds are saved first because o.max is overwritten before o.min is clipped against
    // both.
    const float o_min = o.min[i], o_max = o.max[i];
    o.max[i] = np_clip(r_max, o_min, o_max);
    o.min[i] = np_clip(r_min, o_min, o_max);
    if (!marks) continue;
    if (_isclose(o.min[i], o.max[i])) {
      // The channel's value no longer matters downstream. The input may be set to 0 only
      // when the output for 0 (the bias) is one of the values the input already gave.
      if (w != 0 && i_min[i] <= 0 && 0 <= i_max[i]) {
        i_min[i] = 0;
        i_max[i] = 0;
        in_updated = true;
      }
    } else if (_isclose(i_min[i], i_max[i]) && i_min[i] != 0) {
      // The constant input is moved into the output's value, which must be computed before the
      // input is zeroed. With w = 2, b = 1 and an input of 3, the output is pinned to 7 and the
      // input becomes 0.
      const float b_ = b + w * i_min[i];
      i_min[i] = 0;
      i_max[i] = 0;
      o.min[i] = o.max[i] = b_;
      in_updated = true;
    }
  }
  return in_updated;
}

// ---- Relu and Clip -------------------------------------------------------------------

bool _range_act(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::string& i_name = node.input(0);
  const std::string& o_name = node.output(0);
  const size_t ch = range_channels(ir, o_name);
  // These are Relu's bounds, and they apply to any node type other than Clip.
  std::vector<float> lo_b{0.0f}, hi_b{inf};
  if (node.op_type() == "Clip") {
    lo_b = {-inf};
    const auto bound = [&](int k, std::vector<float>& into) {
      // A bound that is omitted, not constant, or neither one value nor one per channel leaves
      // that side unlimited.
      if (node.input_size() <= k || node.input(k).empty()) return;
      const std::optional<Array> c = ir.get_const(node.input(k));
      if (c && (c->size() == 1 || static_cast<size_t>(c->size()) == ch)) into = float_values(*c);
    };
    bound(1, lo_b);
    bound(2, hi_b);
  }
  const auto b_at = [](const std::vector<float>& v, size_t i) { return v[v.size() == 1 ? 0 : i]; };
  const auto in = ranges.find(i_name);
  if (in == ranges.end()) {
    _range_default(ir, node, ranges);
    return false;
  }
  // Holding the handle by value keeps the pair alive, and the references into it valid, while
  // entries of the map are replaced below.
  const ChannelRange i_range = in->second;
  RangeSide& i_min = i_range->min;
  RangeSide& i_max = i_range->max;
  const size_t m = i_min.size();
  // The two counts must agree unless one of them is 1, in which case the single value is spread
  // over the other's channels.
  if (i_max.size() != m || (m != ch && m != 1 && ch != 1)) {
    _range_default(ir, node, ranges);
    return false;
  }
  const size_t n = std::max(m, ch);
  const auto i_at = [m](const RangeSide& s, size_t i) { return s[m == 1 ? 0 : i]; };
  if (!ranges.contains(o_name)) {
    RangeSide lo(n), hi(n);
    for (size_t c = 0; c < n; ++c) {
      // With bounds 0 and 6, an input of -3 to 10 gives 0 to 6, while 7 to 9 collapses to the
      // single value 6.
      lo[c] = np_clip(i_at(i_min, c), b_at(lo_b, c), b_at(hi_b, c));
      hi[c] = np_clip(i_at(i_max, c), b_at(lo_b, c), b_at(hi_b, c));
    }
    ranges.insert_or_assign(o_name, make_range(std::move(lo), std::move(hi)));
  }
  // From here on knowledge flows backwards, from output to input, so the input must have no other
  // reader.
  if (ir.next_nodes(i_name).size() != 1 || ir.is_graph_output(i_name)) return false;
  const ChannelRange o_range = ranges.at(o_name);
  // A one-value input range cannot take separate bounds for several output channels, so it is left
  // alone.
  if (o_range->min.size() != m || o_range->max.size() != m || n != m) return false;
  bool in_updated = false;
  if (!i_min.is(o_range->min) || !i_max.is(o_range->max)) {
    // If the output is already known to lie in 0 to 4, an input of -3 to 10 shrinks to 0 to 4.
    for (size_t c = 0; c < m; ++c) i_min[c] = np_clip(i_min[c], o_range->min[c], o_range->max[c]);
    for (size_t c = 0; c < m; ++c) i_max[c] = np_clip(i_max[c], o_range->min[c], o_range->max[c]);
    // Both names now map to one pair, so a later write to either range changes both.
    ranges.insert_or_assign(o_name, i_range);
    in_updated = true;
  }
  bool differs = false;
  // The clipped bounds are collected first and compared, so that the return value reports a change
  // only when some bound differs. This also runs for sides that were already shared, where a later
  // step may have stored values outside the activation's bounds.
  std::vector<float> lo(m), hi(m);
  for (size_t c = 0; c < m; ++c) {
    lo[c] = np_clip(i_min[c], b_at(lo_b, c), b_at(hi_b, c));
    hi[c] = np_clip(i_max[c], b_at(lo_b, c), b_at(hi_b, c));
    differs = differs || !(lo[c] == i_min[c]) || !(hi[c] == i_max[c]);
  }
  if (!differs) return in_updated;
  // Written in place and not as a new pair, so every holder of this range sees the narrower
  // bounds.
  std::copy(lo.begin(), lo.end(), i_min.data());
  std::copy(hi.begin(), hi.end(), i_max.data());
  return true;
}

}  // namespace vexa

// Kernels that reshape or rearrange whole tensors: reshape and its relatives, transpose,
// expand, tile, depth/space moves, shape queries.
#include <algorithm>
#include <limits>

#include "evaluator/tensor_kernels.h"
#include "evaluator/tensor_util.h"

namespace vexa::session::tensor {
namespace {

// The target of a reshape: 0 copies the input dimension (unless allowzero), one -1 is
// inferred from the size.
Shape reshape_target(const KernelContext& ctx, const Array& in, const std::vector<int64_t>& spec, bool allowzero) {
  Shape out(spec.size());
  // Position of the -1 entry, or -1 while none has been seen.
  int infer = -1;
  bool has_zero = false;
  // Product of the entries other than -1. For an input (2, 3, 4) and the spec {0, -1, 2}, the 0
  // copies 2, so known becomes 2 * 2 = 4 and the -1 resolves to 24 / 4 = 6, giving (2, 6, 2).
  int64_t known = 1;
  for (size_t i = 0; i < spec.size(); ++i) {
    int64_t v = spec[i];
    if (v == 0 && !allowzero) {
      if (static_cast<int64_t>(i) >= in.ndim()) ctx.fail("shape entry {} is 0 but the input has rank {}", i, in.ndim());
      v = in.shape()[i];
    } else if (v == -1) {
      if (infer >= 0) ctx.fail("shape {} has more than one -1", shape_str(spec));
      infer = static_cast<int>(i);
      continue;
    } else if (v < -1) {
      ctx.fail("invalid shape entry {} in {}", v, shape_str(spec));
    }
    if (v == 0) has_zero = true;
    // The bound is tested by division before the multiplication, because signed overflow in known
    // *= v would be undefined. v is not negative here, and the v != 0 test keeps the division
    // valid.
    if (v != 0 && known > std::numeric_limits<int64_t>::max() / v) ctx.fail("shape {} is too large", shape_str(spec));
    known *= v;
    out[i] = v;
  }
  if (infer >= 0) {
    if (allowzero && has_zero) ctx.fail("shape {} has both 0 and -1 with allowzero", shape_str(spec));
    // With a zero product no single value can be inferred for the -1. Testing it first also keeps
    // the modulo from dividing by zero.
    if (known == 0 || in.size() % known != 0)
      ctx.fail("cannot reshape {} into {}", shape_str(in.shape()), shape_str(spec));
    out[static_cast<size_t>(infer)] = in.size() / known;
  } else if (known != in.size()) {
    ctx.fail("cannot reshape {} into {}", shape_str(in.shape()), shape_str(out));
  }
  return out;
}

// Missing axes and an empty list mean the same: drop each dimension of size 1. For (1, 3, 1, 5),
// axes {0} give (3, 1, 5) and no axes give (3, 5). Named axes must have size 1, so the element
// count is unchanged and a reshape is enough.
void squeeze_impl(KernelContext& ctx, std::optional<std::vector<int64_t>> axes) {
  const Array& in = ctx.input(0);
  std::vector<bool> drop(static_cast<size_t>(in.ndim()), false);
  if (axes && !axes->empty()) {
    for (int64_t a : norm_axes(ctx, *axes, in.ndim())) {
      if (in.shape()[static_cast<size_t>(a)] != 1)
        ctx.fail("cannot squeeze axis {} of size {}", a, in.shape()[static_cast<size_t>(a)]);
      drop[static_cast<size_t>(a)] = true;
    }
  } else {
    for (size_t d = 0; d < drop.size(); ++d) drop[d] = in.shape()[d] == 1;
  }
  Shape shape;
  for (size_t d = 0; d < drop.size(); ++d)
    if (!drop[d]) shape.push_back(in.shape()[d]);
  ctx.outputs = {in.reshape(shape)};
}

// The axes are positions in the output, not in the input, so they are normalized against the
// enlarged rank. An input (3, 4) with axes {0, 3} has output rank 4 and becomes (1, 3, 4, 1).
void unsqueeze_impl(KernelContext& ctx, const std::vector<int64_t>& axes) {
  const Array& in = ctx.input(0);
  const int64_t rank = in.ndim() + static_cast<int64_t>(axes.size());
  std::vector<bool> inserted(static_cast<size_t>(rank), false);
  for (int64_t a : norm_axes(ctx, axes, rank)) inserted[static_cast<size_t>(a)] = true;
  Shape shape;
  size_t j = 0;
  // j advances only at positions that were not inserted. It stays within the input shape as long
  // as the normalized axes are distinct, since then exactly in.ndim() positions are left unmarked.
  for (int64_t d = 0; d < rank; ++d) shape.push_back(inserted[static_cast<size_t>(d)] ? 1 : in.shape()[j++]);
  ctx.outputs = {in.reshape(shape)};
}

// Both directions split axes into block factors with a reshape, permute the six axes, then merge
// neighbours with a second reshape. The permutation must therefore leave the axes to be merged
// next to each other, in outer-to-inner order.
void depth_space(KernelContext& ctx, bool to_space) {
  const Array& in = ctx.input(0);
  // The default of 0 fails the check below, so the attribute is in effect required.
  const int64_t b = ctx.attr_int("blocksize", 0);
  if (in.ndim() != 4) ctx.fail("input must have rank 4, not {}", in.ndim());
  if (b <= 0) ctx.fail("blocksize must be positive, not {}", b);
  const int64_t n = in.shape()[0], c = in.shape()[1], h = in.shape()[2], w = in.shape()[3];
  // Products with the blocksize, failing where an empty input would let them overflow.
  auto times = [&](int64_t x, int64_t y) {
    int64_t r = 0;
    if (__builtin_mul_overflow(x, y, &r)) ctx.fail("blocksize {} is too large for shape {}", b, shape_str(in.shape()));
    return r;
  };
  const int64_t bb = times(b, b);
  Shape view, out_shape;
  std::vector<int64_t> perm;
  if (to_space) {
    if (c % bb != 0) ctx.fail("channels {} are not a multiple of blocksize^2 = {}", c, bb);
    const int64_t cc = c / bb;
    if (ctx.attr_string("mode", "DCR") == "DCR") {
      // The block offsets are the outer part of the channel index: output channel k at offset (y,
      // x) in a block reads input channel (y * b + x) * cc + k. With b = 2 and cc = 2, k = 1 at
      // offset (1, 0) reads channel 5. An input (1, 8, 2, 3) becomes (1, 2, 4, 6).
      view = {n, b, b, cc, h, w};
      perm = {0, 3, 4, 1, 5, 2};
    } else if (ctx.attr_string("mode", "DCR") == "CRD") {
      // Here the block offsets are the inner part, so the source channel is k * b * b + y * b + x.
      // The same k = 1 at offset (1, 0) with b = 2 reads channel 6.
      view = {n, cc, b, b, h, w};
      perm = {0, 1, 4, 2, 5, 3};
    } else {
      ctx.fail("unknown mode '{}'", ctx.attr_string("mode", "DCR"));
    }
    out_shape = {n, cc, times(h, b), times(w, b)};
  } else {
    if (h % b != 0 || w % b != 0) ctx.fail("spatial size {}x{} is not a multiple of blocksize {}", h, w, b);
    // The inverse of the DCR arrangement: the offsets within a block move ahead of the channels,
    // so input channel k at offset (y, x) lands in output channel (y * b + x) * c + k. The mode
    // attribute is not read in this direction.
    view = {n, c, h / b, b, w / b, b};
    perm = {0, 3, 5, 1, 2, 4};
    out_shape = {n, times(c, bb), h / b, w / b};
  }
  ctx.outputs = {transpose(in.reshape(view), perm, kPool).reshape(out_shape)};
}

// Output shape of a bidirectional broadcast; fails on incompatible dimensions.
Shape broadcast_shape(const KernelContext& ctx, const Shape& a, const Shape& b) {
  const size_t r = std::max(a.size(), b.size());
  Shape out(r);
  for (size_t i = 0; i < r; ++i) {
    // Shapes are aligned at their last axis, and leading axes that the shorter one lacks count as
    // 1. Thus (3, 1) and (2, 1, 4) give (2, 3, 4).
    const int64_t x = i < r - a.size() ? 1 : a[i - (r - a.size())];
    const int64_t y = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (x != y && x != 1 && y != 1) ctx.fail("shapes {} and {} cannot be broadcast", shape_str(a), shape_str(b));
    // Taking the other side when x is 1, rather than the larger value, lets a 1 broadcast against
    // 0 and yield 0.
    out[i] = x == 1 ? y : x;
  }
  return out;
}

}  // namespace

// The shape comes from an attribute, and a 0 in it copies the input dimension.
void reshape_v1(KernelContext& ctx) {
  ctx.outputs = {ctx.input(0).reshape(reshape_target(ctx, ctx.input(0), ctx.attr_ints("shape"), false))};
}

// The shape comes from input 1, and allowzero makes a 0 stand for a real empty dimension.
void reshape_v5(KernelContext& ctx) {
  const bool allowzero = ctx.attr_int("allowzero", 0) != 0;
  ctx.outputs = {ctx.input(0).reshape(reshape_target(ctx, ctx.input(0), int_input(ctx, 1, "shape"), allowzero))};
}

void squeeze_v1(KernelContext& ctx) {
  squeeze_impl(ctx, ctx.has_attr("axes") ? std::optional(ctx.attr_ints("axes")) : std::nullopt);
}

void squeeze_v13(KernelContext& ctx) {
  squeeze_impl(ctx, ctx.has_input(1) ? std::optional(int_input(ctx, 1, "axes")) : std::nullopt);
}

void unsqueeze_v1(KernelContext& ctx) { unsqueeze_impl(ctx, ctx.attr_ints("axes")); }

void unsqueeze_v13(KernelContext& ctx) { unsqueeze_impl(ctx, int_input(ctx, 1, "axes")); }

void flatten(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  int64_t axis = ctx.attr_int("axis", 1);
  // An axis equal to the rank is accepted, since it is a split point between axes and not an
  // index. For (2, 3, 4), axis -1 becomes 2 and the result is (6, 4).
  if (axis < -in.ndim() || axis > in.ndim()) ctx.fail("axis {} is out of range for rank {}", axis, in.ndim());
  if (axis < 0) axis += in.ndim();
  const auto a = static_cast<size_t>(axis);
  ctx.outputs = {in.reshape({prod(in.shape(), 0, a), prod(in.shape(), a, in.shape().size())})};
}

void shape_op(KernelContext& ctx) {
  const Shape s = ctx.input_shape(0);  // a channels-last input is not converted
  const auto rank = static_cast<int64_t>(s.size());
  // Negative bounds count from the end, and whatever is still outside is clamped instead of
  // failing. At rank 4, -2 becomes 2, 10 becomes 4 and -9 becomes 0. A start at or past the end
  // gives an empty result.
  auto clamp = [&](int64_t v) { return std::clamp(v < 0 ? v + rank : v, int64_t{0}, rank); };
  const int64_t start = clamp(ctx.attr_int("start", 0));
  const int64_t end = clamp(ctx.attr_int("end", rank));
  std::vector<int64_t> dims;
  for (int64_t i = start; i < end; ++i) dims.push_back(s[static_cast<size_t>(i)]);
  ctx.outputs = {Array::from_vector(dims)};
}

void size_op(KernelContext& ctx) { ctx.outputs = {Array::scalar<int64_t>(ctx.input(0).size())}; }

void transpose_op(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  const auto rank = static_cast<size_t>(in.ndim());
  std::vector<int64_t> perm = ctx.attr_ints("perm");
  // A missing perm reverses the axes. A perm that is present but empty is not replaced, and so
  // passes the next check only for rank 0.
  if (!ctx.has_attr("perm"))
    for (size_t i = 0; i < rank; ++i) perm.push_back(static_cast<int64_t>(rank - 1 - i));
  if (perm.size() != rank) ctx.fail("perm {} does not match rank {}", shape_str(perm), rank);
  std::vector<bool> seen(rank, false);
  for (int64_t p : perm) {
    // The range test must come before seen is indexed. With the length already equal to the rank,
    // the absence of duplicates proves that each axis occurs once.
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[static_cast<size_t>(p)])
      ctx.fail("perm {} is not a permutation of the axes", shape_str(perm));
    seen[static_cast<size_t>(p)] = true;
  }
  // Axes of more than one element kept in their order (only unit axes move): the same
  // elements in the same order, so the input's buffer under the new shape.
  Shape shape(rank);
  // Input axis of the latest non-unit dimension. For (2, 1, 3), perm {1, 0, 2} visits axes 0 and 2
  // in rising order and needs only a reshape, while {2, 1, 0} visits 2 before 0 and needs the real
  // transpose.
  int64_t last = -1;
  bool in_order = true;
  for (size_t i = 0; i < rank; ++i) {
    shape[i] = in.shape()[static_cast<size_t>(perm[i])];
    if (shape[i] == 1) continue;
    in_order = in_order && perm[i] > last;
    last = perm[i];
  }
  if (in_order) {
    ctx.outputs = {in.reshape(shape)};
    return;
  }
  ctx.outputs = {transpose(in, perm, kPool)};
}

void expand(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  const Shape target = int_input(ctx, 1, "shape");
  for (int64_t d : target)
    if (d < 0) ctx.fail("shape {} has a negative dimension", shape_str(target));
  // Broadcasting works both ways, so a 1 in the target keeps a larger input dimension, and the
  // target may have fewer axes than the input.
  const Shape out_shape = broadcast_shape(ctx, in.shape(), target);
  Array out = new_output(ctx, in.dtype(), out_shape);
  const std::vector<int64_t> in_strides = strides_of(in.shape());
  // Stride 0 rereads the same input elements along an axis. New leading axes keep it, and input
  // axes of size 1 get it below. Expanding (3, 1) to (2, 3, 4) uses {0, s, 0}, with s the input's
  // stride on its first axis.
  std::vector<int64_t> strides(out_shape.size(), 0);
  const size_t lead = out_shape.size() - in.shape().size();
  for (size_t d = 0; d < in.shape().size(); ++d) strides[lead + d] = in.shape()[d] == 1 ? 0 : in_strides[d];
  strided_copy(in, 0, strides, out, kPool);
  ctx.outputs = {std::move(out)};
}

// Each axis is written as a pair (repeat, size) in which the repeat has stride 0, and the pairs
// are merged at the end. An input (2, 3) with repeats {2, 1} is filled through the view (2, 2, 1,
// 3) and returned as (4, 3).
void tile_impl(KernelContext& ctx, const std::vector<int64_t>& repeats) {
  const Array& in = ctx.input(0);
  if (static_cast<int64_t>(repeats.size()) != in.ndim())
    ctx.fail("{} repeats for an input of rank {}", repeats.size(), in.ndim());
  Shape out_shape, view;
  std::vector<int64_t> strides;
  const std::vector<int64_t> in_strides = strides_of(in.shape());
  for (size_t d = 0; d < repeats.size(); ++d) {
    if (repeats[d] < 0) ctx.fail("repeat {} of axis {} is negative", repeats[d], d);
    const int64_t n = in.shape()[d];
    if (n != 0 && repeats[d] > std::numeric_limits<int64_t>::max() / n) ctx.fail("tiled shape is too large");
    out_shape.push_back(repeats[d] * n);
    view.insert(view.end(), {repeats[d], n});
    strides.insert(strides.end(), {0, in_strides[d]});
  }
  // Checked before the allocation, on the merged shape, which holds as many elements as the view.
  check_output(ctx, in.dtype(), out_shape);
  Array out(in.dtype(), view);
  strided_copy(in, 0, strides, out, kPool);
  ctx.outputs = {out.reshape(out_shape)};
}

// Repeats a single axis: the others get a repeat of 1. For (2, 3), tiles 4 on axis 1 gives repeats
// {1, 4} and the shape (2, 12).
void tile_v1(KernelContext& ctx) {
  const int64_t tiles = int_scalar(ctx, 1, "tiles");
  const int64_t axis = norm_axis(ctx, int_scalar(ctx, 2, "axis"), ctx.input(0).ndim());
  std::vector<int64_t> repeats(static_cast<size_t>(ctx.input(0).ndim()), 1);
  repeats[static_cast<size_t>(axis)] = tiles;
  tile_impl(ctx, repeats);
}

void tile_v6(KernelContext& ctx) { tile_impl(ctx, int_input(ctx, 1, "repeats")); }

void depth_to_space(KernelContext& ctx) { depth_space(ctx, true); }

void space_to_depth(KernelContext& ctx) { depth_space(ctx, false); }

}  // namespace vexa::session::tensor

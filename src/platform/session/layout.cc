/*
 * Converts arrays between the plain layout, with channels at axis 1, and channels-last, and joins
 * inputs along the channels directly in channels-last form. The two conversions are inverse
 * transposes run on the thread pool. The concatenation is an optional path: it returns false
 * before any output is set when a condition fails, and otherwise stores output 0 in channels-last
 * form and returns true.
 */
#include "platform/session/layout.h"

#include <cstring>

#include "platform/session/kernel_util.h"
#include "platform/session/parallel.h"
#include "platform/session/tensor_util.h"

namespace vexa::session {

namespace {

std::vector<int64_t> identity_perm(size_t r) {
  std::vector<int64_t> p(r);
  for (size_t i = 0; i < r; ++i) p[i] = static_cast<int64_t>(i);
  return p;
}

void check_rank(const Array& a, const char* what) {
  if (a.ndim() < 3) fail("{}: a channels-last value needs rank 3 or more, got shape {}", what, shape_str(a.shape()));
}

}  // namespace

Array to_channels_last(const Array& plain) {
  check_rank(plain, "to_channels_last");
  // For rank 4, [0, 1, 2, 3] becomes [0, 2, 3, 1]: axis 1 goes last and the others keep their
  // order.
  std::vector<int64_t> perm = identity_perm(plain.shape().size());
  perm.erase(perm.begin() + 1);
  perm.push_back(1);
  return transpose(plain, perm, kPool);
}

Array from_channels_last(const Array& cl) {
  check_rank(cl, "from_channels_last");
  std::vector<int64_t> perm = identity_perm(cl.shape().size());
  perm.pop_back();
  // For rank 4 this gives [0, 3, 1, 2], which undoes the permutation of to_channels_last.
  perm.insert(perm.begin() + 1, cl.ndim() - 1);
  return transpose(cl, perm, kPool);
}

// Maps [2, 4, 5, 3] to [2, 3, 4, 5]. The rank is not checked here, so cl needs at least two axes.
Shape plain_shape_of_cl(const Shape& cl) {
  Shape s = cl;
  s.pop_back();
  s.insert(s.begin() + 1, cl.back());
  return s;
}

bool concat_channels_last(KernelContext& ctx) {
  const size_t n_in = ctx.num_inputs();
  if (n_in == 0 || !ctx.output_prefers_cl(0) || !ctx.has_attr("axis")) return false;
  bool any_cl = false;
  for (size_t i = 0; i < n_in; ++i) {
    if (!ctx.has_input(i)) return false;
    any_cl = any_cl || ctx.input_is_cl(i);
  }
  if (!any_cl) return false;
  auto logical = [&](size_t i) {
    return ctx.input_is_cl(i) ? plain_shape_of_cl(ctx.input_cl(i).shape()) : ctx.input(i).shape();
  };
  const Shape first = logical(0);
  const int64_t rank = static_cast<int64_t>(first.size());
  if (rank < 3) return false;
  const int64_t axis = ctx.attr_int("axis", 1);
  // Only the channel axis qualifies; for rank 4 that is 1 or -3.
  if (axis != 1 && axis != 1 - rank) return false;
  const DType dtype = (ctx.input_is_cl(0) ? ctx.input_cl(0) : ctx.input(0)).dtype();
  Shape out = first;
  out[1] = 0;
  std::vector<int64_t> channels;
  for (size_t i = 0; i < n_in; ++i) {
    const Shape s = logical(i);
    const DType t = (ctx.input_is_cl(i) ? ctx.input_cl(i) : ctx.input(i)).dtype();
    if (t != dtype || s.size() != first.size()) return false;
    for (size_t d = 0; d < s.size(); ++d)
      if (d != 1 && s[d] != first[d]) return false;
    channels.push_back(s[1]);
    out[1] += s[1];
  }
  check_output(ctx, dtype, out);
  Shape out_cl(out.begin(), out.end());
  out_cl.erase(out_cl.begin() + 1);
  out_cl.push_back(out[1]);
  Array y = Array::uninitialized(dtype, out_cl);
  const size_t item = y.itemsize();
  // Inputs of plain shape [2, 3, 4, 5] and [2, 1, 4, 5] give out_cl [2, 4, 5, 4] and 160 / 4 = 40
  // pixels. With zero channels the divisor is 1 and pixels is 0, so nothing is copied.
  const int64_t pixels = shape_size(out_cl) / std::max<int64_t>(out[1], 1);
  std::vector<const std::byte*> src;
  for (size_t i = 0; i < n_in; ++i) src.push_back(static_cast<const std::byte*>(ctx.input_cl(i).raw()));
  auto* dst = static_cast<std::byte*>(y.mutable_raw());
  const size_t row = static_cast<size_t>(out[1]) * item;
  parallel_for(pixels, grain_for(out[1]), [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      std::byte* o = dst + static_cast<size_t>(p) * row;
      // Channels are innermost, so a pixel's output row is the inputs' channel runs laid end to
      // end in input order.
      for (size_t i = 0; i < n_in; ++i) {
        const size_t bytes = static_cast<size_t>(channels[i]) * item;
        std::memcpy(o, src[i] + static_cast<size_t>(p) * bytes, bytes);
        o += bytes;
      }
    }
  });
  ctx.set_output_cl(0, std::move(y));
  return true;
}

}  // namespace vexa::session

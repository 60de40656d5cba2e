#include "evaluator/layout.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "evaluator/kernel_util.h"
#include "evaluator/nn_pool.h"
#include "evaluator/parallel.h"
#include "evaluator/tensor_util.h"
#include "support/onnx_node.h"
#include "support/vec_math.h"

namespace vexa::session {

namespace {

void check_rank(const Array& a, const char* what) {
  if (a.ndim() < 3) fail("{}: a channels-last value needs rank 3 or more, got shape {}", what, shape_str(a.shape()));
}

}  // namespace

namespace {

// GCC's vector extension: the types never cross a call, so their ABI does not matter (the
// warning comes at the end of the file, so it stays off for the whole file).
#pragma GCC diagnostic ignored "-Wpsabi"
using v8 = vmath::f32x8;
using vmath::load_f32x8;
using vmath::store_f32x8;

// Rows [r0, r1) and columns [c0, c1) of a rows x cols matrix of floats into the transposed
// cols x rows one: 8 x 8 blocks in registers, the edges element by element.
[[gnu::target_clones("avx2", "default")]] void transpose_block(const float* src, float* dst, int64_t rows, int64_t cols,
                                                               int64_t r0, int64_t r1, int64_t c0, int64_t c1) {
  int64_t r = r0;
  for (; r + 8 <= r1; r += 8) {
    int64_t c = c0;
    for (; c + 8 <= c1; c += 8) vmath::transpose8(src + r * cols + c, cols, dst + c * rows + r, rows);
    for (; c < c1; ++c)
      for (int64_t k = r; k < r + 8; ++k) dst[c * rows + k] = src[k * cols + c];
  }
  if (r < r1)
    for (int64_t c = c0; c < c1; ++c)
      for (int64_t k = r; k < r1; ++k) dst[c * rows + k] = src[k * cols + c];
}

// A matrix with fewer than eight rows or columns: the short side a constant, so that the
// loop over the long side (columns [l0, l1) of an R x long matrix, or rows of a long x R
// one) keeps every row in flight at once.
template <int R, class U>
VEXA_AVX2_CLONES void thin_rows(const U* src, U* dst, int64_t cols, int64_t l0, int64_t l1) {
  int64_t c = l0;
  if constexpr (R == 3 && sizeof(U) == sizeof(float)) {
    const auto* f = reinterpret_cast<const float*>(src);
    for (; c + 8 <= l1; c += 8)
      vmath::interleave3(load_f32x8(f + c), load_f32x8(f + cols + c), load_f32x8(f + 2 * cols + c),
                         reinterpret_cast<float*>(dst + c * 3));
  }
  for (; c < l1; ++c)
    for (int k = 0; k < R; ++k) dst[c * R + k] = src[k * cols + c];
}
template <int R, class U>
VEXA_AVX2_CLONES void thin_cols(const U* src, U* dst, int64_t rows, int64_t l0, int64_t l1) {
  int64_t r = l0;
  if constexpr (R == 3 && sizeof(U) == sizeof(float)) {
    auto* f = reinterpret_cast<float*>(dst);
    for (; r + 8 <= l1; r += 8) {
      v8 a, b, d;
      vmath::deinterleave3(reinterpret_cast<const float*>(src + r * 3), a, b, d);
      store_f32x8(f + r, a);
      store_f32x8(f + rows + r, b);
      store_f32x8(f + 2 * rows + r, d);
    }
  }
  for (; r < l1; ++r)
    for (int k = 0; k < R; ++k) dst[k * rows + r] = src[r * R + k];
}

// The thin transpose of a rows x cols matrix whose short side is 1..7, over [l0, l1) of
// its long side.
template <class U>
void thin_transpose(const U* src, U* dst, int64_t rows, int64_t cols, int64_t l0, int64_t l1) {
  const bool few_rows = rows < 8;
  auto run = [&]<int R>() {
    if (few_rows)
      thin_rows<R>(src, dst, cols, l0, l1);
    else
      thin_cols<R>(src, dst, rows, l0, l1);
  };
  switch (few_rows ? rows : cols) {
    case 1: run.template operator()<1>(); break;
    case 2: run.template operator()<2>(); break;
    case 3: run.template operator()<3>(); break;
    case 4: run.template operator()<4>(); break;
    case 5: run.template operator()<5>(); break;
    case 6: run.template operator()<6>(); break;
    default: run.template operator()<7>(); break;
  }
}

// out[c][r] = in[r][c] for each of `count` matrices of rows x cols, in tiles split across
// the pool. A tile's cost is the elements it holds; a matrix with a side shorter than eight
// (an image of three channels) is cut along its long side instead, and the loop stays on
// the caller unless it is worth sharing.
template <class U>
void transpose_matrices(const U* in, U* out, int64_t count, int64_t rows, int64_t cols) {
  if ((rows < 8 || cols < 8) && rows > 0 && cols > 0) {
    constexpr int64_t kPiece = 1024;  // of the long side
    const int64_t side = rows < 8 ? cols : rows, small = rows < 8 ? rows : cols;
    const int64_t pieces = (side + kPiece - 1) / kPiece;
    parallel_for(count * pieces, grain_for(std::min(side, kPiece) * small), [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        const int64_t m = p / pieces, l0 = p % pieces * kPiece;
        thin_transpose(in + m * rows * cols, out + m * rows * cols, rows, cols, l0, std::min(side, l0 + kPiece));
      }
    });
    return;
  }
  constexpr int64_t kTile = 64;
  const int64_t row_tiles = (rows + kTile - 1) / kTile, col_tiles = (cols + kTile - 1) / kTile;
  const int64_t tiles = row_tiles * col_tiles;
  const int64_t tile_items = std::min(rows, kTile) * std::min(cols, kTile);
  parallel_for(count * tiles, grain_for(tile_items), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t m = t / tiles, rt = t % tiles / col_tiles, ct = t % col_tiles;
      const int64_t r0 = rt * kTile, r1 = std::min(rows, r0 + kTile), c0 = ct * kTile, c1 = std::min(cols, c0 + kTile);
      const U* src = in + m * rows * cols;
      U* dst = out + m * rows * cols;
      if constexpr (sizeof(U) == sizeof(float)) {
        transpose_block(reinterpret_cast<const float*>(src), reinterpret_cast<float*>(dst), rows, cols, r0, r1, c0, c1);
      } else {
        for (int64_t c = c0; c < c1; ++c)
          for (int64_t r = r0; r < r1; ++r) dst[c * rows + r] = src[r * cols + c];
      }
    }
  });
}

std::atomic<int64_t> g_conversions{0};

// Each of n images of a (C, S) matrix at `data` to (S, C) in `out`, or back (`to_last` false).
void swap_channels_into(const void* data, Array& out, int64_t n, int64_t c, int64_t s, bool to_last) {
  g_conversions.fetch_add(1, std::memory_order_relaxed);
  visit_itemsize(out.itemsize(), [&]<class U>() {
    const U* in = static_cast<const U*>(data);
    U* o = static_cast<U*>(out.mutable_raw());
    if (to_last)
      transpose_matrices(in, o, n, c, s);
    else
      transpose_matrices(in, o, n, s, c);
  });
}

Array swap_channels(DType dtype, const void* data, Shape out_shape, int64_t n, int64_t c, int64_t s, bool to_last) {
  Array out = Array::uninitialized(dtype, std::move(out_shape));
  swap_channels_into(data, out, n, c, s, to_last);
  return out;
}

// `out` fits a conversion of `in`: the same dtype and element count, writable.
void check_into(const Array& in, const Array& out, const char* what) {
  if (out.dtype() != in.dtype() || out.size() != in.size())
    fail("{}: the output of shape {} ({}) cannot hold the values of shape {} ({})", what, shape_str(out.shape()),
         dtype_name(out.dtype()), shape_str(in.shape()), dtype_name(in.dtype()));
}

}  // namespace

int64_t layout_conversions() { return g_conversions.load(std::memory_order_relaxed); }

void pixels_to_channels_last(const float* image, int64_t c, int64_t s, int64_t p0, int64_t p1, float* out) {
  if (c < 1 || c >= 8) fail("pixels_to_channels_last takes 1 to 7 channels, not {}", c);
  thin_transpose(image + p0, out, c, s, 0, p1 - p0);
}

Array to_channels_last(const Array& plain) {
  check_rank(plain, "to_channels_last");
  const Shape& p = plain.shape();
  Shape out(p.begin(), p.end());
  out.erase(out.begin() + 1);
  out.push_back(p[1]);
  return swap_channels(plain.dtype(), plain.raw(), out, p[0], p[1], prod(p, 2, p.size()), true);
}

void to_channels_last(const Array& plain, Array& out) {
  check_rank(plain, "to_channels_last");
  check_into(plain, out, "to_channels_last");
  const Shape& p = plain.shape();
  swap_channels_into(plain.raw(), out, p[0], p[1], prod(p, 2, p.size()), true);
}

void from_channels_last(const Array& cl, Array& out) {
  check_rank(cl, "from_channels_last");
  check_into(cl, out, "from_channels_last");
  const Shape& s = cl.shape();
  swap_channels_into(cl.raw(), out, s[0], s.back(), prod(s, 1, s.size() - 1), false);
}

Array from_channels_last(const Array& cl) {
  check_rank(cl, "from_channels_last");
  return from_channels_last(cl.dtype(), cl.shape(), cl.raw());
}

Array from_channels_last(DType dtype, const Shape& cl, const void* data) {
  if (cl.size() < 3)
    fail("from_channels_last: a channels-last value needs rank 3 or more, got shape {}", shape_str(cl));
  return swap_channels(dtype, data, plain_shape_of_cl(cl), cl[0], cl.back(), prod(cl, 1, cl.size() - 1), false);
}

Shape plain_shape_of_cl(const Shape& cl) {
  Shape s = cl;
  s.pop_back();
  s.insert(s.begin() + 1, cl.back());
  return s;
}

// The bytes of output one share of a channels-last Concat copies at least.
constexpr int64_t kConcatShare = 64 * 1024;

// The bytes of output one share of a channel shuffle or a channels-last Slice copies at least:
// their inputs were just made by every thread, and each share reads from the caches of the
// threads that made its part (ShuffleNetV2 on fifteen AVX2 threads, five alternating rounds:
// its 16 shuffles 420-480 -> 280-400 us in all against 64 kB shares).
constexpr int64_t kSliceShare = 16 * 1024;

namespace {

// Whether a Reshape's shape input `spec` gives `want` from an input of shape `in`: each entry
// as it is, 0 for the input's own dimension (without allowzero), or one -1 (the sizes agree).
bool reshapes_to(const FusedStep& step, const Shape& in, const Shape& want) {
  const Array* spec = step.inputs.size() == 2 ? step.inputs[1] : nullptr;
  if (!spec || spec->dtype() != DType::int64 || spec->ndim() != 1 || spec->size() != static_cast<int64_t>(want.size()))
    return false;
  const bool allowzero = attr_int(*step.node, "allowzero").value_or(0) != 0;
  const int64_t* v = spec->data<int64_t>();
  int inferred = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (v[i] == want[i]) continue;
    if (v[i] == 0 && !allowzero && i < in.size() && in[i] == want[i]) continue;
    if (v[i] != -1 || ++inferred > 1) return false;
  }
  return true;
}

// The groups of the channel shuffle that the fused steps make of the Concat's output `cat`
// (plain shape): Reshape to (N, g, C / g, D...), Transpose of axes 1 and 2, Reshape to the
// shape of `cat`; 0 when they are not one.
int64_t shuffle_groups(const std::vector<FusedStep>& steps, const Shape& cat) {
  if (steps.size() != 3 || steps[0].node->op_type() != "Reshape" || steps[1].node->op_type() != "Transpose" ||
      steps[2].node->op_type() != "Reshape" || cat.size() < 3)
    return 0;
  const Array* spec = steps[0].inputs.size() == 2 ? steps[0].inputs[1] : nullptr;
  if (!spec || spec->dtype() != DType::int64 || spec->ndim() != 1 ||
      spec->size() != static_cast<int64_t>(cat.size()) + 1)
    return 0;
  const int64_t c = cat[1], given = spec->data<int64_t>()[1], per = spec->data<int64_t>()[2];
  const int64_t groups = given > 0 ? given : per > 0 && c % per == 0 ? c / per : 0;
  if (groups < 1 || c % groups != 0) return 0;
  Shape split{cat[0], groups, c / groups}, swapped{cat[0], c / groups, groups};
  for (size_t d = 2; d < cat.size(); ++d) {
    split.push_back(cat[d]);
    swapped.push_back(cat[d]);
  }
  return reshapes_to(steps[0], cat, split) && reshapes_to(steps[2], swapped, cat) ? groups : 0;
}

// out[2i] = a[i], out[2i + 1] = b[i] for i < n.
[[gnu::target_clones("avx2", "default")]] void interleave2(const float* __restrict a, const float* __restrict b,
                                                           int64_t n, float* __restrict out) {
  for (int64_t i = 0; i < n; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

// The channel shuffle of the concatenation of channels-last parts `src` (channels[i] each) in
// `groups` groups, pixel by pixel into `dst`: channel k * (C / g) + i of the concatenation
// goes to channel i * g + k.
void shuffle_pixels(const std::vector<const std::byte*>& src, const std::vector<int64_t>& channels, int64_t groups,
                    int64_t pixels, size_t item, std::byte* dst, int64_t grain) {
  int64_t c = 0;
  for (int64_t ch : channels) c += ch;
  const int64_t per = c / groups;
  // Where each group's channels lie within one part: that part and the group's first channel.
  struct Run {
    size_t part;
    int64_t first;
  };
  std::vector<Run> runs;
  for (size_t i = 0, start = 0; i < channels.size(); start += static_cast<size_t>(channels[i]), ++i)
    for (int64_t k = 0; k * per < channels[i] && channels[i] % per == 0 && start % static_cast<size_t>(per) == 0; ++k)
      runs.push_back({i, k * per});
  const bool by_runs = static_cast<int64_t>(runs.size()) == groups;
  std::vector<int64_t> to;
  if (!by_runs)
    for (int64_t s = 0; s < c; ++s) to.push_back(s % per * groups + s / per);
  visit_itemsize(item, [&]<class U>() {
    U* o = reinterpret_cast<U*>(dst);
    const auto part = [&](size_t i, int64_t p) { return reinterpret_cast<const U*>(src[i]) + p * channels[i]; };
    parallel_for(pixels, grain, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        U* po = o + p * c;
        if constexpr (sizeof(U) == sizeof(float)) {
          if (by_runs && groups == 2) {
            interleave2(reinterpret_cast<const float*>(part(runs[0].part, p) + runs[0].first),
                        reinterpret_cast<const float*>(part(runs[1].part, p) + runs[1].first), per,
                        reinterpret_cast<float*>(po));
            continue;
          }
        }
        if (by_runs) {
          for (int64_t k = 0; k < groups; ++k) {
            const U* pi = part(runs[static_cast<size_t>(k)].part, p) + runs[static_cast<size_t>(k)].first;
            for (int64_t i = 0; i < per; ++i) po[i * groups + k] = pi[i];
          }
          continue;
        }
        const int64_t* t = to.data();
        for (size_t i = 0; i < channels.size(); ++i) {
          const U* pi = part(i, p);
          for (int64_t ch = 0; ch < channels[i]; ++ch) po[t[ch]] = pi[ch];
          t += channels[i];
        }
      }
    });
  });
}

}  // namespace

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
  if (dtype == DType::float32 && !ctx.fused_steps().empty()) {
    std::vector<const float*> parts;
    for (size_t i = 0; i < n_in; ++i) parts.push_back(ctx.input_cl(i).data<float>());
    if (nn::max_pool_of_concat(ctx, out, parts, channels)) return true;
  }
  const int64_t groups = shuffle_groups(ctx.fused_steps(), out);
  Shape out_cl(out.begin(), out.end());
  out_cl.erase(out_cl.begin() + 1);
  out_cl.push_back(out[1]);
  Array y = Array::uninitialized(dtype, out_cl);
  const size_t item = y.itemsize();
  const int64_t pixels = shape_size(out_cl) / std::max<int64_t>(out[1], 1);
  std::vector<const std::byte*> src;
  for (size_t i = 0; i < n_in; ++i) src.push_back(static_cast<const std::byte*>(ctx.input_cl(i).raw()));
  auto* dst = static_cast<std::byte*>(y.mutable_raw());
  const size_t row = static_cast<size_t>(out[1]) * item;
  if (groups > 0) {
    shuffle_pixels(src, channels, groups, pixels, item, dst, grain_for(static_cast<int64_t>(row), kSliceShare));
    ctx.fused_done = true;
    ctx.set_output_cl(0, std::move(y));
    return true;
  }
  // Shares of at least kConcatShare bytes: a small copy stays on one thread.
  parallel_for(pixels, grain_for(static_cast<int64_t>(row), kConcatShare), [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      std::byte* o = dst + static_cast<size_t>(p) * row;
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

bool slice_channels_last(KernelContext& ctx, const std::vector<int64_t>& starts, const std::vector<int64_t>& ends,
                         const std::vector<int64_t>& axes, const std::vector<int64_t>& steps) {
  if (!ctx.input_is_cl(0) || !ctx.output_prefers_cl(0)) return false;
  const Array& in = ctx.input_cl(0);
  if (in.ndim() < 3 || starts.size() != 1 || axes.size() != 1 || steps.size() != 1 || axes[0] != 1 || steps[0] != 1)
    return false;
  const int64_t c = in.shape().back();
  const auto clamped = [&](int64_t v) { return std::clamp(v < 0 ? v + c : v, int64_t{0}, c); };
  const int64_t begin = clamped(starts[0]), len = clamped(ends[0]) - begin;
  if (len <= 0) return false;
  Shape out_cl = in.shape();
  out_cl.back() = len;
  Array y = Array::uninitialized(in.dtype(), out_cl);
  const size_t item = y.itemsize(), bytes = static_cast<size_t>(len) * item, from = static_cast<size_t>(c) * item;
  const auto* s = static_cast<const std::byte*>(in.raw()) + static_cast<size_t>(begin) * item;
  auto* d = static_cast<std::byte*>(y.mutable_raw());
  parallel_for(shape_size(out_cl) / len, grain_for(static_cast<int64_t>(bytes), kSliceShare),
               [&](int64_t p0, int64_t p1) {
                 for (int64_t p = p0; p < p1; ++p)
                   std::memcpy(d + static_cast<size_t>(p) * bytes, s + static_cast<size_t>(p) * from, bytes);
               });
  ctx.set_output_cl(0, std::move(y));
  return true;
}

}  // namespace vexa::session

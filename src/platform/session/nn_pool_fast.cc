// MaxPool and AveragePool in float32 on oneDNN, channels-last, and the global poolings over
// channels-last inputs. Like the convolutions, a plan per input shape splits the work into
// row ranges of each image (one contiguous block each) with one primitive per distinct range.
#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "platform/session/layout.h"
#include "platform/session/nn_pool.h"
#include "platform/session/onednn.h"
#include "platform/session/parallel.h"

namespace vexa::session::nn {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;

// Below this many window reads a pooling runs as one call.
constexpr int64_t kSplitWork = int64_t{1} << 18;

// One execution of a primitive: it reads input rows [rows.a, rows.b) and fills output rows [o0,
// o1). prim is an index into Plan::prims rather than a pointer, since that vector still grows
// while items are being assigned.
struct Item {
  int64_t n = 0, o0 = 0, o1 = 0;  // image (-1: the whole batch), output rows
  size_t prim = 0;
  RowRange rows{};
};

// The descriptors stay beside the primitive because pool_fast has to wrap raw pointers with the
// same src and dst layouts the primitive was built for.
struct Prim {
  memory::desc src, dst, scratch;
  dnnl::primitive p;
};

// Built once by make_plan and only read afterwards, so chunks on several threads share it without
// a lock. x_shape, threads and kind say which calls it fits; the in_ and out_ sizes are strides
// counted in floats, not bytes.
struct Plan {
  Shape x_shape;
  int64_t threads = 0;
  PoolKind kind{};
  std::vector<Prim> prims;
  std::vector<Item> items;
  Shape y_cl;
  int64_t in_image = 0, out_image = 0, in_row = 0, out_row = 0;
};

// A null result means the node is not covered, and pool_fast turns it into false. x is the logical
// shape (batch, channels, spatial axes) even when the data is held channels-last.
std::shared_ptr<const Plan> make_plan(const Shape& x, const Window& w, PoolKind kind, bool include_pad,
                                      int64_t threads) {
  const size_t nd = w.nd();
  auto plan = std::make_shared<Plan>();
  plan->x_shape = x;
  plan->threads = threads;
  plan->kind = kind;
  const int64_t n = x[0], c = x[1];
  plan->y_cl = {n};
  plan->y_cl.insert(plan->y_cl.end(), w.out.begin(), w.out.end());
  plan->y_cl.push_back(c);
  plan->in_image = c * prod(w.in, 0, nd);
  plan->out_image = c * prod(w.out, 0, nd);
  // A row is one index of the first spatial axis with everything inside it. For x = {2, 3, 8, 10}
  // an input row is 3 * 10 = 30 floats and an image 240.
  plan->in_row = c * prod(w.in, 1, nd);
  plan->out_row = c * prod(w.out, 1, nd);
  // oneDNN's right padding for the output size: ceil mode may ask for more than pad_end; a
  // window that leaves trailing input unread needs none.
  std::vector<int64_t> pad_r(nd);
  for (size_t i = 0; i < nd; ++i) {
    // With input 6, kernel 3, stride 2 and no padding, a ceil-mode output of 3 needs (3 - 1) * 2 +
    // 3 - 6 = 1 on the right. The floor output of 2 gives -1, which is clamped to 0.
    pad_r[i] = std::max<int64_t>(0, (w.out[i] - 1) * w.stride[i] + w.extent(i) - w.in[i] - w.pad_begin[i]);
    // An average that counts padding counts only the padding ONNX declares.
    if (kind == PoolKind::average && include_pad && pad_r[i] > w.pad_end[i]) return nullptr;
  }
  const int64_t rows = w.out[0];
  const int64_t work = n * c * prod(w.out, 0, nd) * prod(w.kernel, 0, nd);
  int64_t per_slab = rows;
  // With at least as many images as threads, whole images are enough to share out. Otherwise each
  // is cut into about threads / n slabs, rounded up: 8 threads, 3 images and 10 rows give 3 slabs
  // of at most 4 rows, so 0-4, 4-8 and 8-10.
  if (threads > 1 && work >= kSplitWork && n < threads) {
    const int64_t slabs = std::min(rows, (threads + n - 1) / n);
    per_slab = (rows + slabs - 1) / slabs;
  }
  if (threads <= 1 || work < kSplitWork) {
    plan->items.push_back({-1, 0, rows});
  } else {
    for (int64_t i = 0; i < n; ++i)
      for (int64_t o = 0; o < rows; o += per_slab) plan->items.push_back({i, o, std::min(rows, o + per_slab)});
  }
  const dnnl::algorithm alg = kind == PoolKind::max ? dnnl::algorithm::pooling_max
                              : include_pad         ? dnnl::algorithm::pooling_avg_include_padding
                                                    : dnnl::algorithm::pooling_avg_exclude_padding;
  memory::dims strides = fast::dims_of(w.stride), kernel = fast::dims_of(w.kernel), dil;
  // ONNX writes a dense kernel as dilation 1, oneDNN as 0.
  for (int64_t d : w.dilation) dil.push_back(d - 1);
  // The key holds just what can differ between items: batch size, input rows, both row paddings
  // and output rows. Interior slabs of equal height therefore share one primitive, while those
  // touching the padded edges get their own.
  std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>, size_t> prim_of;
  fast::OneThread one;
  for (Item& it : plan->items) {
    const int64_t n_sub = it.n < 0 ? n : 1;
    // rows_for reads the window's full extent, ceil-mode excess included.
    it.rows = it.n < 0 ? RowRange{0, w.in[0], w.pad_begin[0], pad_r[0]} : rows_for(w, it.o0, it.o1);
    // A slab whose windows lie wholly in padding has no input rows to hand to oneDNN, so the whole
    // plan is given up.
    if (it.rows.b <= it.rows.a) return nullptr;
    const auto key = std::make_tuple(n_sub, it.rows.b - it.rows.a, it.rows.pad_l, it.rows.pad_r, it.o1 - it.o0);
    auto found = prim_of.find(key);
    if (found == prim_of.end()) {
      // Dimensions are given in logical order, channels second; the format tag alone says that
      // memory is channels-last.
      memory::dims src{n_sub, c, it.rows.b - it.rows.a}, dst{n_sub, c, it.o1 - it.o0};
      for (size_t i = 1; i < nd; ++i) {
        src.push_back(w.in[i]);
        dst.push_back(w.out[i]);
      }
      // Slabs cut the first spatial axis only, so just its padding comes from the item; the other
      // axes keep the window's.
      memory::dims pl{it.rows.pad_l}, pr{it.rows.pad_r};
      for (size_t i = 1; i < nd; ++i) {
        pl.push_back(w.pad_begin[i]);
        pr.push_back(pad_r[i]);
      }
      Prim p;
      p.src = memory::desc(src, memory::data_type::f32, fast::channels_last_tag(nd));
      p.dst = memory::desc(dst, memory::data_type::f32, fast::channels_last_tag(nd));
      const dnnl::pooling_v2_forward::desc desc(dnnl::prop_kind::forward_inference, alg, p.src, p.dst, strides, kernel,
                                                dil, pl, pr);
      const dnnl::pooling_v2_forward::primitive_desc pd(desc, fast::attributes(), fast::engine());
      if (!fast::optimised(pd.impl_info_str())) return nullptr;
      p.scratch = pd.scratchpad_desc();
      p.p = dnnl::pooling_v2_forward(pd);
      // The size is read before the push_back below, so it is the index the new primitive is about
      // to get.
      found = prim_of.emplace(key, plan->prims.size()).first;
      plan->prims.push_back(std::move(p));
    }
    it.prim = found->second;
  }
  return plan;
}

}  // namespace

// Each return of false comes before an output is set, so the caller can still run another kernel
// on the same context.
bool pool_fast(KernelContext& ctx, PoolKind kind) {
  if (!fast::enabled() || !ctx.has_input(0) || ctx.output_wanted(1)) return false;
  const bool x_cl = ctx.input_is_cl(0);
  const Array& any = x_cl ? ctx.input_cl(0) : ctx.input(0);
  if (any.dtype() != DType::float32) return false;
  const Shape x = x_cl ? plain_shape_of_cl(any.shape()) : any.shape();
  if (x.size() < 3 || x.size() > 5) return false;
  // storage_order only changes how indices are numbered, and none are wanted here, so both legal
  // values give the same result.
  if (kind == PoolKind::max) {
    const int64_t order = ctx.attr_int("storage_order", 0);
    if (order != 0 && order != 1) return false;
  }
  const Window w = pool_window(ctx, x, DType::float32, kind == PoolKind::max, true);
  if (shape_size(x) == 0 || prod(w.out, 0, w.nd()) == 0) return false;
  const bool include_pad = kind == PoolKind::average && ctx.attr_int("count_include_pad", 0) != 0;
  const int64_t threads = parallel_threads();
  // The thread count is part of the match because it decides how the rows were cut into items.
  auto plan = fast::node_plan<Plan>(
      ctx, [&](const Plan& p) { return p.x_shape == x && p.threads == threads && p.kind == kind; },
      [&]() -> std::shared_ptr<const Plan> {
        try {
          // A oneDNN error while building means that the node is declined, not that the run fails.
          return make_plan(x, w, kind, include_pad, threads);
        } catch (const dnnl::error&) {
          return nullptr;
        }
      });
  if (!plan) return false;
  const float* px = ctx.input_cl(0).data<float>();
  // Uninitialized memory is enough because the items together cover each output row of each image
  // once.
  Array y = Array::uninitialized(DType::float32, plan->y_cl);
  float* py = y.mutable_data<float>();
  // Items write disjoint row ranges, so they may run in any order and on any thread.
  parallel_for(static_cast<int64_t>(plan->items.size()), 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const Item& it = plan->items[static_cast<size_t>(i)];
      const Prim& p = plan->prims[it.prim];
      const int64_t n0 = it.n < 0 ? 0 : it.n;
      fast::execute(p.p, p.scratch,
                    {{DNNL_ARG_SRC, fast::wrap(p.src, px + n0 * plan->in_image + it.rows.a * plan->in_row)},
                     {DNNL_ARG_DST, fast::wrap(p.dst, py + n0 * plan->out_image + it.o0 * plan->out_row)}});
    }
  });
  fast::note_taken();
  if (ctx.output_prefers_cl(0))
    ctx.set_output_cl(0, std::move(y));
  else
    set_output(ctx, 0, from_channels_last(y));
  return true;
}

bool global_pool_fast(KernelContext& ctx, bool max) {
  if (!fast::enabled() || !ctx.input_is_cl(0)) return false;
  const Array& x = ctx.input_cl(0);
  if (x.dtype() != DType::float32 || x.ndim() < 3) return false;
  const int64_t n = x.dim(0), c = x.dim(-1), size = prod(x.shape(), 1, x.shape().size() - 1);
  if (size == 0) return false;
  // With all spatial axes 1, plain and channels-last order hold the same sequence of floats, so y
  // can be set as a plain output without conversion.
  Shape out{n, c};
  out.resize(x.shape().size(), 1);
  Array y = Array::uninitialized(DType::float32, out);
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  // Channel blocks of each image: the pixels' rows summed into one row of the block.
  constexpr int64_t kBlock = 64;
  // For c = 100 there are 2 blocks, channels 0-64 and 64-100. Each block fills its own slice of y,
  // which lets even a single image be split.
  const int64_t blocks = (c + kBlock - 1) / kBlock;
  const float scale = 1.0f / static_cast<float>(size);
  parallel_for(n * blocks, grain_for(size * kBlock), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t img = b / blocks, c0 = (b % blocks) * kBlock, c1 = std::min(c, c0 + kBlock);
      float acc[kBlock];
      const float* src = px + img * size * c;
      // Starting from the first pixel spares a start value that would have to differ between max
      // and average; the loop below begins at pixel 1 for that reason.
      for (int64_t k = c0; k < c1; ++k) acc[k - c0] = src[k];
      for (int64_t s = 1; s < size; ++s) {
        const float* row = src + s * c;
        if (max)
          for (int64_t k = c0; k < c1; ++k) acc[k - c0] = std::max(acc[k - c0], row[k]);
        else
          for (int64_t k = c0; k < c1; ++k) acc[k - c0] += row[k];
      }
      for (int64_t k = c0; k < c1; ++k) py[img * c + k] = max ? acc[k - c0] : acc[k - c0] * scale;
    }
  });
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

}  // namespace vexa::session::nn

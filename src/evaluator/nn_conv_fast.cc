// Conv and ConvTranspose in float32 on oneDNN, channels-last. Per input shape a plan is made
// once and kept for the node: the work split into sub-problems (ranges of output rows of one
// image; output channel ranges when the rows are too few), one compiled primitive per
// distinct sub-problem, the weights reordered into the primitives' layout. A row range of a
// channels-last image is one contiguous block, so sub-problems read and write the tensors in
// place; only a channel range writes through a small buffer of its own. 3x3 stride-1
// convolutions with enough output tiles run as Winograd F(2x2, 3x3) instead.
//
// Which kernel runs a node, and so how its outputs round, follows from the node's shapes,
// attributes and the vector width alone, never from the thread count. The split into
// sub-problems follows the thread count only where oneDNN's kernel gives every output the same
// value whatever sub-problem holds it (see split_keeps_values); elsewhere it is made as for
// kSplitThreads threads at every thread count.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <tuple>

#include "evaluator/avx2_fma.h"
#include "evaluator/fusion.h"
#include "evaluator/layout.h"
#include "evaluator/nn_conv.h"
#include "evaluator/nn_conv_depthwise.h"
#include "evaluator/nn_conv_grouped.h"
#include "evaluator/nn_conv_parts.h"
#include "evaluator/nn_conv_pixel.h"
#include "evaluator/nn_conv_plain.h"
#include "evaluator/nn_conv_taps.h"
#include "evaluator/nn_conv_winograd.h"
#include "evaluator/nn_gemm.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"
#include "support/array_math.h"

namespace vexa::session::nn {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;

// The least work worth a sub-problem of its own (multiply-adds): well above the cost of
// handing it to another thread. The small 1x1 layers of MobileNetV2 and SqueezeNet (3 to 11
// million multiply-adds) share out over more threads at 2^17 than at 2^19 (15 AVX2 threads,
// alternating rounds, per node: SqueezeNet's 16-to-64 expand at 55x55 63 -> 37 us, its
// squeezes 39-43 -> 29-30; MobileNetV2's 14x14 projections 48-54 -> 38-40, its 14x14
// expansions 51-55 -> 42-46; 2^16 no faster).
constexpr int64_t kItemWork = int64_t{1} << 17;
constexpr int64_t kDepthwiseCost = 4;
// The split's time model: multiply-adds a core does in the time it reads a byte from a
// shared cache, and a call's own cost in bytes.
constexpr double kMacsPerByte = 4;
constexpr double kCallBytes = 16384;
// Sub-problems of one shape (rows and channels) share one primitive, where a split with a
// shorter last slab or range makes two: such a split is taken while its estimated time is
// within this factor of the best split's. A primitive holds 10-20 kB (15 AVX2 threads:
// MobileNetV3-small's 1x1 layers 33 primitives -> 24, its peak 0.28 MB lower, MobileNetV2's
// 0.27, ShuffleNetV2's 0.18, as fast).
constexpr double kOneShapeSlack = 1.5;
// A plain input of few channels is made channels-last a band of rows at a time, each
// sub-problem its own band, of about this many bytes at most. The bands in use at once are
// at most one per thread: small bands keep them well under a copy of the whole input (at
// 64 kB, a 224x224 image on 15 threads had as many sub-problems as threads, whose bands held
// the whole input again), and they stay in the core's cache between conversion and call.
constexpr int64_t kBandBytes = int64_t{16} << 10;
// The threads a split is made for where the sub-problems' shapes change their values.
constexpr int64_t kSplitThreads = 30;
// Output bytes of a sub-problem at most where an activation runs over them after its call, for
// images of more than kAfterWhole bytes of output: ESPCN's first layer (19.7 MB, 64 channels
// at 240x320, Tanh) at one thread 7.9 -> 2.9 ms with sixteen-float vectors. Smaller outputs
// stay whole (EfficientNet-B0's SiLU layers of 0.2 to 4.8 MB lost 5 % in slabs: more calls).
constexpr int64_t kAfterBytes = int64_t{256} << 10;
constexpr int64_t kAfterWhole = int64_t{8} << 20;

Tag weight_tag(size_t nd, bool grouped) {
  if (grouped) return nd == 1 ? Tag::goiw : nd == 2 ? Tag::goihw : Tag::goidhw;
  return nd == 1 ? Tag::oiw : nd == 2 ? Tag::oihw : Tag::oidhw;
}

// One sub-problem: image n (or the whole batch when n < 0), output rows [o0, o1) of the
// outer spatial axis, output channels [m0, m1).
struct Item {
  int64_t n = 0, o0 = 0, o1 = 0, m0 = 0, m1 = 0;
  size_t prim = 0;       // index into Plan::prims
  size_t weights = 0;    // index into Plan::weights
  bool scatter = false;  // writes through its own buffer (a channel range)
};

// A primitive and the layouts of its arguments, the others than the weights' read from its
// own descriptor (a plan on many threads has many primitives).
struct Prim {
  dnnl::primitive p;
  memory::desc weights;
  const dnnl_memory_desc_t *src = nullptr, *dst = nullptr, *bias = nullptr, *scratch = nullptr;
};

struct Plan {
  Shape x_shape;  // logical
  int64_t threads = 0;
  const void* weights_key = nullptr;  // the constant weights the plan holds, or nullptr
  std::string post_key;
  std::vector<Prim> prims;
  std::vector<Array> weights;          // per channel range, reordered (held when constant)
  std::vector<memory::desc> users;     // W's layouts of the prepared sets' channel counts
  std::vector<size_t> weight_user;     // per prepared set: index into users
  std::vector<int64_t> weight_offset;  // per prepared set: element offset in W
  std::vector<int64_t> weight_m0;      // per prepared set: first output channel
  std::vector<size_t> weight_prim;     // per prepared set: the primitive whose layout it has
  std::vector<Item> items;
  std::vector<std::string> impls;       // per primitive: oneDNN's implementation
  Shape y_cl;                           // channels-last output shape
  bool outside = false;                 // no optimised primitive: the node runs elsewhere
  bool bands = false;                   // slabs of rows that convert a plain input as they go
  bool every_tap = false;               // a primitive multiplies every tap's patches, padding included
  int64_t in_image = 0, out_image = 0;  // elements per image
  int64_t in_row = 0, out_row = 0;      // elements per row of the outer spatial axis
};

// oneDNN's weight dimensions for m output channels: (m, C, k...) or (group, M/group, C/group, k...).
memory::dims weight_dims(const ConvDims& d, int64_t m) {
  memory::dims wd = d.group > 1 ? memory::dims{d.group, d.mg, d.cg} : memory::dims{m, d.c};
  for (int64_t k : d.w.kernel) wd.push_back(k);
  return wd;
}

// W as ONNX stores it, seen in oneDNN's dimensions: Conv's (M, C/group, k...) is oihw or
// goihw as it stands; ConvTranspose's (C, M/group, k...) has its two channel axes swapped.
memory::desc user_weights(const ConvDims& d, int64_t m, bool transpose) {
  const memory::dims wd = weight_dims(d, m);
  const size_t nd = d.w.nd();
  if (!transpose) return memory::desc(wd, memory::data_type::f32, weight_tag(nd, d.group > 1));
  const int64_t k = prod(d.w.kernel, 0, nd);
  memory::dims st = d.group > 1 ? memory::dims{d.cg * d.mg * k, k, d.mg * k} : memory::dims{k, d.mg * k};
  std::vector<int64_t> ks(nd);
  for (size_t i = nd, acc = 1; i-- > 0;) {
    ks[i] = static_cast<int64_t>(acc);
    acc *= static_cast<size_t>(d.w.kernel[i]);
  }
  st.insert(st.end(), ks.begin(), ks.end());
  return memory::desc(wd, memory::data_type::f32, st);
}

// The fused steps as a plan's key: the sum, then each activation's algorithm and bounds as
// they are held (compared only for equality).
std::string post_key(const std::optional<ChainPostOps>& c) {
  if (!c) return "";
  std::string k = c->add_step ? "s" : "-";
  for (const auto& e : c->eltwise) {
    const int alg = static_cast<int>(e.alg);
    k.append(reinterpret_cast<const char*>(&alg), sizeof alg);
    k.append(reinterpret_cast<const char*>(&e.alpha), sizeof e.alpha);
    k.append(reinterpret_cast<const char*>(&e.beta), sizeof e.beta);
  }
  return k;
}

// How a plan splits the work: slabs of one height only (which share one primitive); ranges of
// 128 and more output channels in multiples of `block` channels; slabs of at most
// `band_rows` rows (none when 0), whatever the thread count; `slab_rows` the same for an
// activation run over each sub-problem's output after its call. `packed_takes`: the packed
// product takes the node when oneDNN would multiply every tap's patches of a dilated kernel
// over padding (the plan then holds no weights).
struct SplitForm {
  bool equal_slabs = false;
  int64_t block = 64;
  int64_t band_rows = 0;
  int64_t slab_rows = 0;  // slabs of at most this many rows (none when 0)
  bool packed_takes = false;
};

// Windows of at most this many input values (channels a group times taps) that oneDNN's brgemm
// kernel sums in one order whatever the sub-problem (below).
constexpr int64_t kWholeWindow = 1728;

// Whether oneDNN's kernel `impl` gives each output of `d` the same value whatever sub-problem of
// rows, images and output channels holds it. Its direct kernels sum each output's taps and
// input channels in one order (the 1x1 ones: the channels in order) whatever their blocking of
// rows and channels. Its brgemm kernel of larger windows does so for windows of up to
// kWholeWindow values; above, it blocks the input channels by the sub-problem's shape (on a
// 1 MB second-level cache every row slab and channel range of 3x3 windows of 64 to 192
// channels, 5x5 of 16 to 64 and 7x7 of 3 to 32 gave the one-call values; from 1960 values on
// some do not: 256 channels at 3x3 in ranges of 64 output channels, 40 at 7x7 in slabs of
// rows). A 1-D window is split along its own axis, into sub-problems of other pads, where the
// brgemm kernel sums a dilated window over padding otherwise (dilations 3 to 48 over 200 to 300
// columns gave other values at 2 to 15 threads; dilation 2 did not, nor any undilated window):
// those it runs dilated over padding do not keep them. Nor do rows of one tap height dilated
// and padded along the row (a 1-D convolution made 2-D), which are split into channel ranges:
// 256 channels of 1x3 at dilation 4 over 500 columns and 512 at dilation 2 over 250 gave other
// values at 2 to 15 threads. The products of patches block their sums by the sub-problem's
// size. Those are split as for kSplitThreads threads at every thread count.
bool dilated(const Window& win) {
  return std::ranges::any_of(win.dilation, [](int64_t v) { return v > 1; });
}

// Whether the window's taps lie along its last axis alone (a 1-D window, or rows of one tap
// height), dilated and padded along it.
bool row_dilated_over_padding(const Window& win) {
  const size_t last = win.nd() - 1;
  for (size_t i = 0; i < last; ++i)
    if (win.kernel[i] != 1) return false;
  return win.dilation[last] > 1 && (win.pad_begin[last] > 0 || win.pad_end[last] > 0);
}

// A dilated 2-D window above kWholeWindow values runs on oneDNN's direct kernel where it has
// one, else on the packed product (which leaves out the taps that read padding alone): both
// may be split as the thread count asks, where the brgemm kernel's split would be the same at
// every count. DeepLabV3's 14x14 960-to-256-channel layers of dilations 12, 24 and 36 took
// 1.26, 1.51 and 1.51 ms on the brgemm kernel's fixed split at one thread (1.26, 0.48 and 0.50
// in one call); on the direct kernel and the packed product 1.26, 0.53 and 0.53.
bool wants_direct(std::string_view impl, const ConvDims& d) {
  return d.w.nd() == 2 && dilated(d.w) && d.cg * prod(d.w.kernel, 0, d.w.nd()) > kWholeWindow &&
         impl.starts_with("brgconv:");
}

bool split_keeps_values(const std::string& impl, const ConvDims& d) {
  for (const char* kind : {"jit:", "jit_1x1:", "jit_dw:", "brgconv_1x1:"})
    if (impl.starts_with(kind)) return true;
  if (row_dilated_over_padding(d.w)) return false;
  return impl.starts_with("brgconv:") && d.cg * prod(d.w.kernel, 0, d.w.nd()) <= kWholeWindow;
}

// Splits the work: rows of each image, then channel ranges when rows and images are too few.
std::vector<Item> split(const ConvDims& d, bool transpose, int64_t threads, int64_t work, const SplitForm& form) {
  const bool equal_slabs = form.equal_slabs;
  const int64_t block = form.block;
  const int64_t rows = transpose ? d.w.in[0] : d.w.out[0];
  const bool depthwise = d.group > 1 && d.cg == 1 && d.mg == 1;
  // As many sub-problems as threads, none below kItemWork multiply-adds; a depthwise one
  // reads and writes a value per few multiply-adds and costs kDepthwiseCost times as much.
  const int64_t target = std::min(threads, work * (depthwise ? kDepthwiseCost : 1) / kItemWork);
  std::vector<Item> items;
  if (target <= 1 && form.band_rows == 0 && form.slab_rows == 0) {
    items.push_back({-1, 0, rows, 0, d.m});
    return items;
  }
  const bool channel_ranges = d.group == 1 && !depthwise && d.m >= 16;
  int64_t per_slab = rows, per_range = d.m;
  if (!transpose && d.n < target) {
    // Slabs of rows and channel ranges, their counts chosen by the estimated time of the
    // loop: waves of items, each item's multiply-adds and the bytes it reads and writes.
    // A slab reads its rows of the image and all the weights of its range, so late layers
    // (few rows, large weights) split the channels and early ones the rows.
    const int64_t per_image = (target + d.n - 1) / d.n;
    const size_t nd = d.w.nd();
    const double in_row = 4.0 * static_cast<double>(d.c * prod(d.w.in, 1, nd));
    const double out_row = 4.0 * static_cast<double>(d.m * prod(d.w.out, 1, nd));
    const double w_bytes = 4.0 * static_cast<double>(d.m * d.cg * prod(d.w.kernel, 0, nd));
    // Channel ranges in whole blocks of oneDNN's weight layouts (16 to 64 output channels),
    // which pad a range to their block: a range of another width holds a padded copy.
    const int64_t unit = d.m >= 128 ? block : 16;
    const double macs_per_row_channel = static_cast<double>(work) / static_cast<double>(d.n * rows * d.m);
    double best = 0, best_one_shape = 0;
    int64_t one_shape_slab = 0, one_shape_range = 0;
    for (int64_t s = 1; s <= std::min(rows, per_image); ++s) {
      // `equal_slabs`: slabs of one height only, which share one primitive.
      if (equal_slabs && rows % s != 0) continue;
      const int64_t per_slab_s = (rows + s - 1) / s, s_real = (rows + per_slab_s - 1) / per_slab_s;
      const int64_t in_rows = std::min(d.w.in[0], (per_slab_s - 1) * d.w.stride[0] + d.w.extent(0));
      for (int64_t q = 1; q <= (channel_ranges ? std::min(per_image / s, d.m / unit) : 1); ++q) {
        const int64_t per_range_q = (d.m / q + unit - 1) / unit * unit, q_real = (d.m + per_range_q - 1) / per_range_q;
        const double share = static_cast<double>(per_range_q) / static_cast<double>(d.m);
        const int64_t items = d.n * s_real * q_real, waves = (items + threads - 1) / threads;
        const double bytes = static_cast<double>(in_rows) * in_row + w_bytes * share +
                             out_row * static_cast<double>(per_slab_s) * share * (q_real > 1 ? 2 : 1);
        const double macs = macs_per_row_channel * static_cast<double>(per_slab_s * per_range_q);
        const double cost = static_cast<double>(waves) * (macs / kMacsPerByte + bytes + kCallBytes);
        if (best == 0 || cost < best) {
          best = cost;
          per_slab = per_slab_s;
          per_range = per_range_q;
        }
        if (rows % per_slab_s == 0 && (q_real == 1 || d.m % per_range_q == 0) &&
            (best_one_shape == 0 || cost < best_one_shape)) {
          best_one_shape = cost;
          one_shape_slab = per_slab_s;
          one_shape_range = per_range_q;
        }
      }
    }
    if (best_one_shape > 0 && best_one_shape <= best * kOneShapeSlack) {
      per_slab = one_shape_slab;
      per_range = one_shape_range;
    }
  } else if (d.n * 2 <= target && channel_ranges) {
    per_range = (d.m / std::min(target / d.n, d.m / 8) + 7) / 8 * 8;
  }
  if (form.band_rows > 0 && !transpose && per_slab > form.band_rows) {
    // Of one height: the largest divisor of the rows up to the band, unless it is much lower.
    int64_t h = form.band_rows;
    if (equal_slabs)
      while (rows % h != 0) --h;
    if (2 * h >= form.band_rows) per_slab = h;
  }
  if (form.slab_rows > 0 && !transpose && per_slab > form.slab_rows) {
    int64_t h = form.slab_rows;
    if (equal_slabs)
      while (rows % h != 0) --h;
    per_slab = h;
  }
  const bool ranges = per_range < d.m;
  for (int64_t n = 0; n < d.n; ++n)
    for (int64_t o = 0; o < rows; o += per_slab)
      for (int64_t m = 0; m < d.m; m += per_range)
        items.push_back({n, o, std::min(rows, o + per_slab), m, std::min(d.m, m + per_range), 0, 0, ranges});
  return items;
}

// The plain-layout geometry of a 1-D or 2-D convolution.
PlainConv plain_geometry(const ConvDims& d) {
  const Window& w = d.w;
  const size_t last = w.nd() - 1;
  PlainConv g{d.n, d.c, d.m, d.group};
  g.w = w.in[last];
  g.ow = w.out[last];
  g.kw = w.kernel[last];
  g.sw = w.stride[last];
  g.dw = w.dilation[last];
  g.pad_l = w.pad_begin[last];
  if (w.nd() == 2) {
    g.h = w.in[0];
    g.oh = w.out[0];
    g.kh = w.kernel[0];
    g.sh = w.stride[0];
    g.dh = w.dilation[0];
    g.pad_t = w.pad_begin[0];
  }
  return g;
}

// A lone Relu, LeakyRelu, Clip or HardSigmoid or a SiLU fused after the convolution as the
// few-channel kernel's activation; none when the steps are another kind (they are then left
// to the evaluator).
std::optional<PlainAct> plain_act(const KernelContext& ctx, const std::optional<ChainPostOps>& chain) {
  if (ctx.fused_steps().empty()) return PlainAct{};
  if (!chain || chain->add_step || chain->eltwise.size() != 1) return std::nullopt;
  const ChainPostOps::Eltwise& e = chain->eltwise.front();
  if (e.alg == dnnl::algorithm::eltwise_swish && ctx.fused_steps().size() == 2) return PlainAct{PlainAct::kSilu};
  if (ctx.fused_steps().size() != 1) return std::nullopt;
  const std::string& op = ctx.fused_steps().front().node->op_type();
  if (op == "Relu") return PlainAct{PlainAct::kRelu};
  if (op == "LeakyRelu") return PlainAct{PlainAct::kLeakyRelu, e.alpha};
  if (op == "Clip") return PlainAct{PlainAct::kClip, 0.0f, e.alpha, e.beta};
  if (e.hard_sigmoid) return PlainAct{.kind = PlainAct::kHardSigmoid, .alpha = e.alpha, .beta = e.beta};
  return std::nullopt;
}

// Few-channel convolutions, where the channels-last kernels are least efficient, run on the
// few-channel kernel in any layout: a one-node layer's (plain input and output) then needs no
// conversion either way, and a whole graph gives the values of its layers run one by one, bit
// for bit. A fused activation is applied as its node computes it; other fused steps are left
// to the evaluator (the output then stays plain for them). False when the kernel does not
// take the node.
bool conv_plain(KernelContext& ctx, const ConvDims& d, const Array* b, const Shape& y_shape,
                const std::optional<ChainPostOps>& chain) {
  if (d.w.nd() > 2) return false;
  const PlainConv g = plain_geometry(d);
  switch (fast::plain_layout()) {
    case fast::PlainLayout::never: return false;
    case fast::PlainLayout::always:
      if (!plain_conv_runs(g)) return false;
      break;
    case fast::PlainLayout::by_shape:
      if (!plain_conv_suits(g)) return false;
      break;
  }
  const std::optional<PlainAct> act = plain_act(ctx, chain);
  const bool x_cl = ctx.input_is_cl(0), y_cl = (act || ctx.fused_steps().empty()) && ctx.output_prefers_cl(0);
  Shape held = y_shape;  // channels-last: (N, spatial..., M)
  if (y_cl) {
    held.erase(held.begin() + 1);
    held.push_back(g.m);
  }
  Array y = Array::uninitialized(DType::float32, held);
  plain_conv(g, (x_cl ? ctx.input_cl(0) : ctx.input(0)).data<float>(), x_cl, ctx.input(1).data<float>(),
             b ? b->data<float>() : nullptr, act.value_or(PlainAct{}), y.mutable_data<float>(), y_cl);
  fast::note_taken();
  ctx.fused_done = act && !ctx.fused_steps().empty();
  if (y_cl)
    ctx.set_output_cl(0, std::move(y));
  else
    set_output(ctx, 0, std::move(y));
  return true;
}

// Whether no value of a float32 array is an infinity or a NaN, read on the pool.
bool all_finite(const Array& a) {
  if (a.size() == 0) return true;
  const FloatExtremes e = float_extremes(a.data<float>(), a.size(), kPool);
  return !e.nan && std::isfinite(e.min) && std::isfinite(e.max);
}

// Every prepared weight set of a plan, reordered from W: the sets side by side on the pool (a
// reorder runs on one thread), each into storage made on the calling thread as its scope
// gives it (long-lived where the plan keeps them).
std::vector<Array> prepare_weights(const Plan& plan, const Array& w) {
  const size_t n = plan.weight_user.size();
  std::vector<Array> out;
  out.reserve(n);
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t size = plan.prims[plan.weight_prim[i]].weights.get_size();
    bytes += size;
    out.push_back(Array::uninitialized(DType::uint8, {static_cast<int64_t>(std::max<size_t>(size, 1))}));
  }
  const int64_t set_bytes = n ? static_cast<int64_t>(bytes / n) : 0;
  parallel_for(static_cast<int64_t>(n), grain_for(set_bytes, int64_t{1} << 18), [&](int64_t i0, int64_t i1) {
    for (auto i = static_cast<size_t>(i0); i < static_cast<size_t>(i1); ++i)
      fast::reorder_into(plan.users[plan.weight_user[i]], w.data<float>() + plan.weight_offset[i],
                         plan.prims[plan.weight_prim[i]].weights, out[i].mutable_raw());
  });
  return out;
}

// W made again from the prepared sets (for a plan that took the constant weights over).
Array restore_weights(const Plan& plan, const Shape& w_shape) {
  Array w = Array::uninitialized(DType::float32, w_shape);
  std::vector<int64_t> done;
  for (size_t i = 0; i < plan.weight_user.size(); ++i) {
    if (std::find(done.begin(), done.end(), plan.weight_m0[i]) != done.end()) continue;
    done.push_back(plan.weight_m0[i]);
    fast::reorder_into(plan.prims[plan.weight_prim[i]].weights, plan.weights[i].raw(), plan.users[plan.weight_user[i]],
                       w.mutable_data<float>() + plan.weight_offset[i]);
  }
  return w;
}

// The input rows of item `it` along the outer spatial axis, with the padding rows above and
// below them: those its outputs read, or all of them (ConvTranspose: always all).
RowRange item_rows(const ConvDims& d, bool transpose, const Item& it) {
  if (!transpose && (it.o0 != 0 || it.o1 != d.w.out[0])) return rows_for(d.w, it.o0, it.o1);
  return {0, (transpose ? d.w.out : d.w.in)[0], d.w.pad_begin[0], d.w.pad_end[0]};
}

// The rows of a band over `r`, its padding rows included.
int64_t band_height(const RowRange& r) { return r.pad_l + r.b - r.a + r.pad_r; }

// Whether some output's window lies wholly in the padding along an axis (pads wider than the
// kernel's reach): every tap of it reads a zero, so it holds the bias alone.
bool reads_padding_only(const Window& win) {
  for (size_t i = 0; i < win.nd(); ++i)
    for (int64_t o = 0; o < win.out[i]; ++o) {
      bool image = false;
      for (int64_t k = 0; k < win.kernel[i] && !image; ++k) {
        const int64_t at = o * win.stride[i] - win.pad_begin[i] + k * win.dilation[i];
        image = at >= 0 && at < win.in[i];
      }
      if (!image) return true;
    }
  return false;
}

// `w` gives W's data when the plan holds constant weights (`weights_key`). `dry`: the split
// and its primitives' descriptors only (their implementations), no primitive made.
std::shared_ptr<Plan> make_plan(const ConvDims& d, bool transpose, const Shape& x_shape,
                                const std::function<const Array&()>& w, const void* weights_key, const Array* b,
                                const std::optional<ChainPostOps>& chain, int64_t threads, const SplitForm& form,
                                bool dry = false) {
  const bool equal_slabs = form.equal_slabs;
  const int64_t block = form.block;
  const size_t nd = d.w.nd();
  const Window& win = d.w;
  // For ConvTranspose `win.in` is the output and `win.out` the input.
  const std::vector<int64_t>& xs = transpose ? win.out : win.in;
  const std::vector<int64_t>& ys = transpose ? win.in : win.out;
  auto plan = std::make_shared<Plan>();
  plan->x_shape = x_shape;
  plan->threads = threads;
  plan->post_key = post_key(chain);
  plan->y_cl = {d.n};
  plan->y_cl.insert(plan->y_cl.end(), ys.begin(), ys.end());
  plan->y_cl.push_back(d.m);
  plan->in_image = d.c * prod(xs, 0, nd);
  plan->out_image = d.m * prod(ys, 0, nd);
  plan->in_row = d.c * prod(xs, 1, nd);
  plan->out_row = d.m * prod(ys, 1, nd);
  const int64_t work = d.n * d.m * prod(ys, 0, nd) * d.cg * prod(win.kernel, 0, nd);
  plan->items = split(d, transpose, threads, work, form);
  plan->bands = form.band_rows > 0 && std::ranges::none_of(plan->items, [](const Item& it) { return it.scatter; });

  memory::dims strides = fast::dims_of(win.stride), dil, pad_l, pad_r;
  for (size_t i = 0; i < nd; ++i) dil.push_back(win.dilation[i] - 1);
  // oneDNN's brgemm convolution (AVX-512) with a fused sum gives outputs whose window lies
  // wholly in the padding the sum alone, without the bias, and with a Relu after the sum it
  // crashed at times: such a sum is left to the evaluator (no plan here), at either width.
  if (chain && chain->add_step && !transpose && reads_padding_only(win)) return nullptr;
  const dnnl::post_ops ops = chain ? to_post_ops(*chain, true) : dnnl::post_ops();
  std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>, size_t> prim_of;
  // The primitives are made once the plan is taken: oneDNN keeps every primitive made in its
  // cache, and those of a split given up for another would stay there.
  std::vector<dnnl::primitive_desc_base> pds;
  fast::OneThread one;
  for (Item& it : plan->items) {
    const int64_t n_sub = it.n < 0 ? d.n : 1, m_sub = it.m1 - it.m0;
    memory::dims src{n_sub, d.c}, dst{n_sub, m_sub};
    const RowRange r = item_rows(d, transpose, it);
    if (plan->bands) {
      // A band holds the padding written out: every slab of one height is one problem.
      src.insert(src.end(), {band_height(r), xs[1] + win.pad_begin[1] + win.pad_end[1]});
      dst.insert(dst.end(), {it.o1 - it.o0, ys[1]});
      pad_l = {0, 0};
      pad_r = {0, 0};
    } else {
      src.push_back(r.b - r.a);
      dst.push_back(it.o1 - it.o0);
      for (size_t i = 1; i < nd; ++i) {
        src.push_back(xs[i]);
        dst.push_back(ys[i]);
      }
      pad_l = {r.pad_l};
      pad_r = {r.pad_r};
      for (size_t i = 1; i < nd; ++i) {
        pad_l.push_back(win.pad_begin[i]);
        pad_r.push_back(win.pad_end[i]);
      }
    }
    if (transpose) {
      // oneDNN's right padding for the output size asked for (output_padding folded in).
      for (size_t i = 0; i < nd; ++i) pad_r[i] = (xs[i] - 1) * win.stride[i] + win.extent(i) - win.pad_begin[i] - ys[i];
    }
    for (int64_t p : pad_l)
      if (p < 0) return nullptr;
    for (int64_t p : pad_r)
      if (p < 0) return nullptr;
    const auto key = std::make_tuple(n_sub, src[2], pad_l[0], pad_r[0], dst[2], m_sub);
    auto found = prim_of.find(key);
    if (found == prim_of.end()) {
      Prim p;
      const memory::desc src_md(src, memory::data_type::f32, fast::channels_last_tag(nd));
      const memory::desc dst_md(dst, memory::data_type::f32, fast::channels_last_tag(nd));
      const memory::dims wd = weight_dims(d, m_sub);
      const memory::desc w_any(wd, memory::data_type::f32, Tag::any);
      const memory::desc bias_md = b ? memory::desc({m_sub}, memory::data_type::f32, Tag::x) : memory::desc();
      // Every sub-problem in the first one's weight layout, so that they share the weights.
      const bool same = !plan->prims.empty() && plan->prims.front().weights.dims() == wd;
      const memory::desc& w_md = same ? plan->prims.front().weights : w_any;
      auto create = [&](const memory::desc& wm) -> dnnl::primitive_desc_base {
        const dnnl::primitive_attr attr = fast::attributes(ops);
        if (transpose) {
          auto desc = b ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                            dnnl::algorithm::deconvolution_direct, src_md, wm, bias_md,
                                                            dst_md, strides, dil, pad_l, pad_r)
                        : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                            dnnl::algorithm::deconvolution_direct, src_md, wm, dst_md,
                                                            strides, dil, pad_l, pad_r);
          return dnnl::deconvolution_forward::primitive_desc(desc, attr, fast::engine());
        }
        auto desc =
            b ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                src_md, wm, bias_md, dst_md, strides, dil, pad_l, pad_r)
              : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                src_md, wm, dst_md, strides, dil, pad_l, pad_r);
        dnnl::convolution_forward::primitive_desc pd(desc, attr, fast::engine());
        if (wants_direct(pd.impl_info_str(), d)) {
          while (pd.next_impl())
            if (std::string_view(pd.impl_info_str()).starts_with("jit:")) return pd;
          return dnnl::primitive_desc_base();
        }
        return pd;
      };
      // A sub-problem that has an optimised kernel only in a weight layout of its own (a slab
      // of other height): no plan when the slabs may differ (the caller asks for slabs of one
      // height then), else that layout and a copy of the weights of its own.
      dnnl::primitive_desc_base pd = [&] {
        try {
          dnnl::primitive_desc_base made = create(w_md);
          if (!same || fast::optimised(made.impl_info_str())) return made;
        } catch (const dnnl::error&) {
          if (!same) throw;
        }
        return equal_slabs ? create(w_any) : dnnl::primitive_desc_base();
      }();
      if (!pd || !fast::optimised(pd.impl_info_str())) return nullptr;
      plan->every_tap = plan->every_tap || std::strstr(pd.impl_info_str(), "gemm") != nullptr;
      plan->impls.emplace_back(pd.impl_info_str());
      p.weights = pd.weights_desc(0);
      found = prim_of.emplace(key, plan->prims.size()).first;
      plan->prims.push_back(std::move(p));
      pds.push_back(std::move(pd));
    }
    it.prim = found->second;
    // Weights of this channel range, in the layout of the item's primitive.
    const memory::desc& layout = plan->prims[it.prim].weights;
    size_t wi = 0;
    while (wi < plan->weight_user.size() &&
           !(plan->weight_m0[wi] == it.m0 && plan->prims[plan->weight_prim[wi]].weights == layout))
      ++wi;
    if (wi == plan->weight_user.size()) {
      const memory::desc user = user_weights(d, it.m1 - it.m0, transpose);
      size_t ui = 0;
      while (ui < plan->users.size() && plan->users[ui] != user) ++ui;
      if (ui == plan->users.size()) plan->users.push_back(user);
      plan->weight_user.push_back(ui);
      plan->weight_offset.push_back(it.m0 * (transpose ? 1 : d.cg) * prod(win.kernel, 0, nd));
      plan->weight_m0.push_back(it.m0);
      plan->weight_prim.push_back(it.prim);
    }
    it.weights = wi;
  }
  if (form.packed_takes && plan->every_tap && dilated(win) && win.padded()) {
    plan->outside = true;
    plan->weights_key = weights_key;
    return plan;
  }
  // Ranges cut finer than 64 channels only where no weight layout pads them (the layouts'
  // blocks are oneDNN's choice per shape): else the split is made again in 64-channel blocks.
  if (block < 64 && d.m >= 128) {
    size_t held = 0;
    for (const size_t p : plan->weight_prim) held += plan->prims[p].weights.get_size();
    if (held > sizeof(float) * static_cast<size_t>(d.m * d.cg * prod(win.kernel, 0, nd))) return nullptr;
  }
  if (dry) return plan;
  for (size_t i = 0; i < pds.size(); ++i) {
    Prim& p = plan->prims[i];
    p.p = dnnl::primitive(pds[i].get());
    p.src = &fast::primitive_md(p.p, dnnl_query_src_md);
    p.dst = &fast::primitive_md(p.p, dnnl_query_dst_md);
    p.bias = &fast::primitive_md(p.p, dnnl_query_weights_md, 1);
    p.scratch = &fast::primitive_md(p.p, dnnl_query_scratchpad_md);
  }
  fast::note_primitives_made(static_cast<int64_t>(pds.size()));
  if (weights_key) {
    plan->weights_key = weights_key;
    const LongLivedBuffers long_lived;
    plan->weights = prepare_weights(*plan, w());
  }
  return plan;
}

// The output and the operand of a fused Add: the operand's channels-last form is taken over
// as the output when this is its last reader (`in_place`), else read from `sum`.
struct Output {
  std::optional<Array> y, converted;
  const Array* sum = nullptr;
  bool in_place = false;
};

Output prepare_output(const KernelContext& ctx, const std::optional<ChainPostOps>& chain, const Shape& y_cl) {
  Output out;
  if (chain && chain->add_step) {
    const FusedStep& s = ctx.fused_steps()[*chain->add_step];
    const size_t o = chain->add_operand;
    if (s.inputs_cl[o] && s.last_use[o] && s.inputs_cl[o]->writable_alone()) {
      out.y = *s.inputs_cl[o];
      out.in_place = true;
    } else if (!s.inputs_cl[o]) {
      out.converted = to_channels_last(*s.inputs[o]);  // a plain operand
      out.sum = &*out.converted;
    } else {
      out.sum = s.inputs_cl[o];
    }
  }
  if (!out.y) out.y = Array::uninitialized(DType::float32, y_cl);
  return out;
}

// An exact Add (KernelContext::exact_add) fused alone: the convolution runs as it does on its
// own, and its kernel adds the Add's other operand (channels-last) to the finished outputs.
struct LateSum {
  std::optional<Array> converted;
  const float* sum = nullptr;
  explicit operator bool() const { return sum != nullptr; }
};

LateSum late_sum(const KernelContext& ctx, const ChainPostOps& chain) {
  LateSum late;
  const FusedStep& s = ctx.fused_steps()[*chain.add_step];
  const size_t o = chain.add_operand;
  if (s.inputs_cl[o]) {
    late.sum = s.inputs_cl[o]->data<float>();
  } else {
    late.converted = to_channels_last(*s.inputs[o]);
    late.sum = late.converted->data<float>();
  }
  return late;
}

// The fused steps as our kernels' activation: those of set_activation, and a lone Tanh (tanh8's
// values; oneDNN's own Tanh with eight-float vectors took 2 ns a value, ESPCN's first layer
// 2.4 -> 13.3 ms).
bool conv_activation(const ChainPostOps& chain, Activation& a) {
  if (set_activation(chain, a)) return true;
  if (chain.eltwise.size() != 1 || chain.eltwise.front().alg != dnnl::algorithm::eltwise_tanh) return false;
  a = Activation{Activation::kTanh};
  return true;
}

// The packed products' epilogue over the output `out` (its floats at y) of `m` channels a
// pixel: the chain's activation, the bias, and the fused sum (in place, apart, or late).
GemmEpilogue product_epilogue(const Output& out, float* y, const Array* b, const std::optional<ChainPostOps>& chain,
                              const LateSum& late, int64_t m) {
  GemmEpilogue e;
  if (chain) conv_activation(*chain, e.act);
  e.bias = b ? b->data<float>() : nullptr;
  e.sum = out.in_place ? y : out.sum ? out.sum->data<float>() : late.sum;
  e.sum_last = static_cast<bool>(late);
  e.ld_sum = m;
  return e;
}

VEXA_AVX2_FMA_BEGIN

void add_late_avx2(float* y, const float* sum, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(sum + i)));
  for (; i < n; ++i) y[i] += sum[i];
}

VEXA_AVX2_FMA_END

// y[i] += sum[i] for i in [begin, begin + n), as the Add node computes it.
void add_late(float* y, const float* sum, int64_t begin, int64_t n) {
  if (has_avx2_fma()) return add_late_avx2(y + begin, sum + begin, n);
  for (int64_t i = begin; i < begin + n; ++i) y[i] += sum[i];
}

void set_result(KernelContext& ctx, bool fused, Array y) {
  ctx.fused_done = fused;
  fast::note_taken();
  if (ctx.output_prefers_cl(0))
    ctx.set_output_cl(0, std::move(y));
  else
    set_output(ctx, 0, from_channels_last(y));
}

// The fused steps as the Winograd kernel's activation, when they fit it.
std::optional<WinogradAct> winograd_act(const std::optional<ChainPostOps>& chain) {
  WinogradAct act;
  if (chain && !conv_activation(*chain, act)) return std::nullopt;
  if (act.kind == Activation::kGelu) return std::nullopt;
  return act;
}

// The constant weights a Winograd node found in range.
struct CheckedWeights {
  const void* key = nullptr;
  Array u;  // the transformed weights, for a shape whose runs use them whole
};

// A Winograd kernel's run into the node's channels-last output of shape `y_cl`: `run` writes
// it, given the fused sum to add after the bias (a late sum as the Add node adds it) and the
// evaluator's step on each run of final values (or none); false where the values were out of
// its range.
using WinogradRun = std::function<bool(float* y, const float* sum, const WinogradDone& done)>;
bool run_winograd(KernelContext& ctx, const std::optional<ChainPostOps>& chain, const LateSum& late, const Shape& y_cl,
                  const WinogradRun& run) {
  Output out = prepare_output(ctx, chain, y_cl);
  float* py = out.y->mutable_data<float>();
  const float* psum = out.in_place ? py : out.sum ? out.sum->data<float>() : late.sum;
  const bool stepped = (chain || late || ctx.fused_steps().empty()) && ctx.has_output_step();
  WinogradDone done;
  if (stepped) done = [&](int64_t begin, int64_t n) { ctx.output_step(*out.y, begin, n); };
  if (!run(py, psum, done)) return false;
  ctx.output_step_done = stepped;
  set_result(ctx, chain.has_value() || late, std::move(*out.y));
  return true;
}

// Conv as Winograd F(2x2, 3x3) when the node is a plain 3x3 stride-1 convolution with enough
// tiles; nullopt when it is not, false when the values are out of the kernel's range (the
// reference then runs), true when done.
std::optional<bool> conv_winograd(KernelContext& ctx, const ConvDims& d, const Array* b,
                                  const std::optional<ChainPostOps>& chain, const LateSum& late) {
  const Window& win = d.w;
  if (win.nd() != 2 || d.group != 1 || ctx.input_held(1)) return std::nullopt;
  for (size_t i = 0; i < 2; ++i)
    if (win.kernel[i] != 3 || win.stride[i] != 1 || win.dilation[i] != 1) return std::nullopt;
  const std::optional<WinogradAct> act = winograd_act(chain);
  if (!act) return std::nullopt;
  const WinogradConv g{d.n, win.in[0], win.in[1], d.c, d.m, win.out[0], win.out[1], win.pad_begin[0], win.pad_begin[1]};
  if (!winograd_suits(g)) return std::nullopt;
  const Array& x = ctx.input_cl(0);
  const float* pw = ctx.input(1).data<float>();
  // Constant weights are checked once: the node keeps a note that they are in range, and the
  // weights transformed where its runs use them whole (they cost 16/9 of the weights, and
  // transforming them every run does not share well across threads).
  std::shared_ptr<const CheckedWeights> kept;
  if (const void* key = ctx.constant_key(1)) {
    const int64_t u_floats = winograd_kept_weights_floats(g);
    auto match = [&](const CheckedWeights& c) { return c.key == key && c.u.size() == u_floats; };
    kept = fast::node_plan<CheckedWeights>(ctx, match, [&]() -> std::shared_ptr<const CheckedWeights> {
      if (!winograd_weights_in_range(g, pw)) return nullptr;
      auto c = std::make_shared<CheckedWeights>(CheckedWeights{key, Array()});
      if (u_floats > 0) {
        const LongLivedBuffers long_lived;
        c->u = Array::uninitialized(DType::float32, {u_floats});
        winograd_transform_weights(g, pw, c->u.mutable_data<float>());
      }
      return c;
    });
  }
  const float* kept_u = kept && kept->u.size() > 0 ? kept->u.data<float>() : nullptr;
  return run_winograd(ctx, chain, late, {d.n, g.oh, g.ow, d.m},
                      [&](float* y, const float* sum, const WinogradDone& done) {
                        return winograd_conv(g, x.data<float>(), pw, b ? b->data<float>() : nullptr, sum, *act, y,
                                             kept != nullptr, kept_u, done);
                      });
}

// A depthwise convolution's weights in its kernel's layout, kept for constant weights.
struct DepthwiseWeights {
  const void* key = nullptr;
  Array w;
};

// A 2-D window's sizes, strides, dilations and leading pads in the order the depthwise and
// grouped-by-8 kernels' geometries take them.
template <class G>
G window_geometry(const ConvDims& d) {
  const Window& w = d.w;
  return G{d.n,         w.in[0],     w.in[1],     d.c,           w.out[0],      w.out[1],       w.kernel[0],
           w.kernel[1], w.stride[0], w.stride[1], w.dilation[0], w.dilation[1], w.pad_begin[0], w.pad_begin[1]};
}

// Conv as a 2-D depthwise convolution (one input channel to each output channel) whose fused
// steps fit the kernel's activation, on the kernel of its own at every thread count; nullopt
// when the node is not one (oneDNN then takes it).
std::optional<bool> conv_depthwise(KernelContext& ctx, const ConvDims& d, const Array* b,
                                   const std::optional<ChainPostOps>& chain, const LateSum& late) {
  const Window& win = d.w;
  if (!depthwise_available() || (win.nd() != 1 && win.nd() != 2) || d.group != d.c || d.cg != 1 || d.mg != 1)
    return std::nullopt;
  Activation act;
  if (chain && (chain->add_step || !conv_activation(*chain, act))) return std::nullopt;
  // A 1-D convolution as a 2-D one over images of one row: the same values in the same places.
  ConvDims rows = d;
  if (win.nd() == 1)
    rows.w = Window{{1, win.in[0]},        {1, win.kernel[0]},  {1, win.stride[0]}, {1, win.dilation[0]},
                    {0, win.pad_begin[0]}, {0, win.pad_end[0]}, {1, win.out[0]}};
  const auto g = window_geometry<DepthwiseConv>(rows);
  const int64_t size = g.kh * g.kw * g.c;
  auto pack = [&] {
    Array w = Array::uninitialized(DType::float32, {size});
    pack_depthwise_weights(g, ctx.input(1).data<float>(), w.mutable_data<float>());
    return w;
  };
  std::shared_ptr<const DepthwiseWeights> kept;
  std::optional<Array> run_w;
  if (const void* key = ctx.constant_key(1)) {
    bool made = false;
    kept = fast::node_plan<DepthwiseWeights>(
        ctx, [&](const DepthwiseWeights& p) { return p.key == key; },
        [&] {
          made = true;
          const LongLivedBuffers long_lived;
          return std::make_shared<const DepthwiseWeights>(DepthwiseWeights{key, pack()});
        });
    // The node keeps the weights in its own layout only; W is made again on demand.
    if (made)
      ctx.hold_constant(1, [kept, g, shape = ctx.input_shape(1)] {
        Array w = Array::uninitialized(DType::float32, shape);
        unpack_depthwise_weights(g, kept->w.data<float>(), w.mutable_data<float>());
        return w;
      });
  } else {
    run_w = pack();
  }
  const Array& x = ctx.input_cl(0);
  Array y = Array::uninitialized(DType::float32, win.nd() == 1 ? Shape{d.n, g.ow, d.m} : Shape{d.n, g.oh, g.ow, d.m});
  // The evaluator's step on the result (and a late sum before it), row by row as the rows are
  // made.
  const bool stepped = (chain || late || ctx.fused_steps().empty()) && ctx.has_output_step();
  RowsDone done;
  if (stepped || late)
    done = [&](int64_t begin, int64_t n) {
      if (late) add_late(y.mutable_data<float>(), late.sum, begin, n);
      if (stepped) ctx.output_step(y, begin, n);
    };
  depthwise_conv(g, x.data<float>(), (kept ? kept->w : *run_w).data<float>(), b ? b->data<float>() : nullptr, act,
                 y.mutable_data<float>(), done);
  ctx.output_step_done = stepped;
  set_result(ctx, chain.has_value() || late, std::move(y));
  return true;
}

// Constant weights in a kernel's own layout; none when the kernel may not take them.
struct KeptWeights {
  const void* key = nullptr;
  std::optional<Array> w;
};

// The node's weights (input 1, constant under `key`) packed once into `floats` floats by
// `pack`, where `usable` holds for them; the node then keeps them in that layout only, and W
// is made again on demand by `unpack`.
using PackFn = std::function<void(const float* from, float* to)>;
std::shared_ptr<const KeptWeights> kept_weights(KernelContext& ctx, const void* key, int64_t floats,
                                                const std::function<bool(const Array&)>& usable, const PackFn& pack,
                                                PackFn unpack) {
  bool made = false;
  std::shared_ptr<const KeptWeights> kept = fast::node_plan<KeptWeights>(
      ctx, [&](const KeptWeights& p) { return p.key == key; },
      [&] {
        auto p = std::make_shared<KeptWeights>(KeptWeights{key, std::nullopt});
        const Array& w = ctx.input(1);
        if (!usable(w)) return std::shared_ptr<const KeptWeights>(p);
        made = true;
        const LongLivedBuffers long_lived;
        p->w = Array::uninitialized(DType::float32, {floats});
        pack(w.data<float>(), p->w->mutable_data<float>());
        return std::shared_ptr<const KeptWeights>(p);
      });
  if (made)
    ctx.hold_constant(1, [kept, unpack = std::move(unpack), shape = ctx.input_shape(1)] {
      Array w = Array::uninitialized(DType::float32, shape);
      unpack(kept->w->data<float>(), w.mutable_data<float>());
      return w;
    });
  return kept;
}

// Conv as Winograd F(4, 3) when the node is a 1-D convolution of three taps and stride 1 (any
// dilation) that suits it; nullopt when it is not, false when the values are out of the
// kernel's range (the reference then runs), true when done. Against oneDNN's kernels at one
// thread, the audio network's layers (eight-float, then sixteen-float vectors): 256 channels
// over 500 frames at dilation 2 1.62 -> 0.96 ms, 0.82 -> 0.55; at dilation 4 (where oneDNN's
// direct kernel of eight floats gives way to its product of patches) 3.55 -> 1.00, 0.83 ->
// 0.58; 512 channels over 250 at dilation 2 3.29 -> 2.04, 1.68 -> 1.19.
std::optional<bool> conv_winograd1d(KernelContext& ctx, const ConvDims& d, const Array* b,
                                    const std::optional<ChainPostOps>& chain, const LateSum& late) {
  const Window& win = d.w;
  if (win.nd() != 1 || d.group != 1 || win.kernel[0] != 3 || win.stride[0] != 1) return std::nullopt;
  const std::optional<WinogradAct> act = winograd_act(chain);
  if (!act) return std::nullopt;
  const Winograd1dConv g{d.n, win.in[0], d.c, d.m, win.out[0], win.dilation[0], win.pad_begin[0]};
  if (!winograd1d_suits(g)) return std::nullopt;
  // Constant weights in range are packed once (the node then keeps them in that layout only);
  // others are packed for this run.
  std::shared_ptr<const KeptWeights> kept;
  std::optional<Array> run_w;
  if (const void* key = ctx.constant_key(1)) {
    kept = kept_weights(
        ctx, key, winograd1d_packed_floats(g),
        [&](const Array& w) { return winograd1d_weights_in_range(g, w.data<float>()); },
        [g](const float* w, float* to) { winograd1d_pack_weights(g, w, to); },
        [g](const float* p, float* w) { winograd1d_unpack_weights(g, p, w); });
    if (!kept->w) return std::nullopt;
  } else {
    run_w = Array::uninitialized(DType::float32, {winograd1d_packed_floats(g)});
    winograd1d_pack_weights(g, ctx.input(1).data<float>(), run_w->mutable_data<float>());
  }
  const float* pw = (kept ? *kept->w : *run_w).data<float>();
  const Array& x = ctx.input_cl(0);
  return run_winograd(ctx, chain, late, {d.n, g.ow, d.m}, [&](float* y, const float* sum, const WinogradDone& done) {
    return winograd1d_conv(g, x.data<float>(), pw, b ? b->data<float>() : nullptr, sum, *act, y, kept != nullptr, done);
  });
}

// Conv as a 2-D grouped convolution of eight input and eight output channels a group with
// constant weights and fused steps that fit the kernel's activation, where the kernel takes
// the shape (before the few-channel kernel, which it outruns there); nullopt when it does not
// (the few-channel kernel or oneDNN then takes it). A tap over the padding is left out only
// where the weights are finite (zero times an infinity is NaN, as the reference computes it).
std::optional<bool> conv_grouped8(KernelContext& ctx, const ConvDims& d, const Array* b,
                                  const std::optional<ChainPostOps>& chain, const LateSum& late) {
  const Window& win = d.w;
  const void* key = ctx.constant_key(1);
  if (!key || win.nd() != 2 || d.group < 2 || d.cg != 8 || d.mg != 8) return std::nullopt;
  Activation act;
  if (chain && (chain->add_step || !conv_activation(*chain, act))) return std::nullopt;
  const auto g = window_geometry<Grouped8Conv>(d);
  if (!grouped8_suits(g)) return std::nullopt;
  const std::shared_ptr<const KeptWeights> kept = kept_weights(
      ctx, key, g.c * 8 * g.kh * g.kw,
      [&](const Array& w) {
        return !win.padded() || std::ranges::all_of(w.values<float>(), [](float v) { return std::isfinite(v); });
      },
      [g](const float* w, float* to) { pack_grouped8_weights(g, w, to); },
      [g](const float* p, float* w) { unpack_grouped8_weights(g, p, w); });
  if (!kept->w) return std::nullopt;
  const Array& x = ctx.input_cl(0);
  Array y = Array::uninitialized(DType::float32, win.nd() == 1 ? Shape{d.n, g.ow, d.m} : Shape{d.n, g.oh, g.ow, d.m});
  grouped8_conv(g, x.data<float>(), kept->w->data<float>(), b ? b->data<float>() : nullptr, act,
                y.mutable_data<float>());
  if (late)
    parallel_for(y.size(), grain_for(1),
                 [&](int64_t i0, int64_t i1) { add_late(y.mutable_data<float>(), late.sum, i0, i1 - i0); });
  set_result(ctx, chain.has_value() || late, std::move(y));
  return true;
}

// Conv as a 1x1 convolution of constant weights over images of one pixel (a product of the
// weights and each image's channels), its fused steps a lone activation the kernel applies
// or a Sigmoid; nullopt when it is not one. The input is read and the output stored in
// whichever form the graph holds or prefers: for one pixel both are the same values. Measured
// on eight-float vectors in RegNetY-400MF at one thread, per node against oneDNN's kernel and
// its conversions: the squeeze-and-excitation blocks' 32 such convolutions 680 -> 310-350 us
// in all (440 to 110 channels 26 -> 19-21 us each, 110 to 440 26 -> 15-17, 104 to 26 20 -> 5-7).
std::optional<bool> conv_pixel(KernelContext& ctx, const ConvDims& d, const Array* b,
                               const std::optional<ChainPostOps>& chain, const LateSum& late) {
  const Window& win = d.w;
  const void* key = ctx.constant_key(1);
  if (!key || win.nd() != 2 || d.group != 1) return std::nullopt;
  for (size_t i = 0; i < 2; ++i)
    if (win.in[i] != 1 || win.out[i] != 1 || win.kernel[i] != 1) return std::nullopt;
  PixelAct act;
  if (chain && chain->add_step) return std::nullopt;
  if (chain && chain->eltwise.size() == 1 && chain->eltwise.front().alg == dnnl::algorithm::eltwise_logistic)
    act.sigmoid = true;
  else if (chain && !conv_activation(*chain, act.act))
    return std::nullopt;
  const PixelConv g{d.n, d.c, d.m};
  if (!pixel_conv_suits(g)) return std::nullopt;
  const std::shared_ptr<const KeptWeights> kept = kept_weights(
      ctx, key, pixel_packed_floats(g), [](const Array&) { return true; },
      [g](const float* w, float* to) { pack_pixel_weights(g, w, to); },
      [g](const float* p, float* w) { unpack_pixel_weights(g, p, w); });
  const Array& x = ctx.input_is_cl(0) ? ctx.input_cl(0) : ctx.input(0);
  const bool y_cl = ctx.output_prefers_cl(0);
  Array y = Array::uninitialized(DType::float32, y_cl ? Shape{d.n, 1, 1, d.m} : Shape{d.n, d.m, 1, 1});
  // The evaluator's step on the result (and a late sum before it), on each run of outputs as
  // it is made: one pixel's outputs are in the same order in either form.
  const bool stepped = (chain || late || ctx.fused_steps().empty()) && ctx.has_output_step();
  std::function<void(int64_t, int64_t)> done;
  if (stepped || late)
    done = [&](int64_t begin, int64_t n) {
      if (late) add_late(y.mutable_data<float>(), late.sum, begin, n);
      if (stepped) ctx.output_step(y, begin, n);
    };
  pixel_conv(g, x.data<float>(), kept->w->data<float>(), b ? b->data<float>() : nullptr, act, y.mutable_data<float>(),
             done);
  ctx.output_step_done = stepped;
  ctx.fused_done = chain.has_value() || late;
  fast::note_taken();
  if (y_cl)
    ctx.set_output_cl(0, std::move(y));
  else
    set_output(ctx, 0, std::move(y));
  return true;
}

// The channels-last image x seen through a 2-D convolution's window.
Patches patches_of(const Array& x, const ConvDims& d) {
  const Window& w = d.w;
  return {x.data<float>(), d.n,         w.in[0],     w.in[1],       d.c,           w.kernel[0],
          w.kernel[1],     w.stride[0], w.stride[1], w.dilation[0], w.dilation[1], w.pad_begin[0],
          w.pad_begin[1],  w.out[0],    w.out[1]};
}

// Whether a 2-D convolution's patches do not overlap (stride equal to the kernel, columns not
// dilated): each kernel row of a patch is one run of the image.
bool patches_apart(const Window& win) {
  return win.nd() == 2 && win.stride[0] == win.kernel[0] && win.stride[1] == win.kernel[1] && win.dilation[1] == 1;
}

// Where, with eight-float vectors, the packed product runs a kernel faster than oneDNN's
// kernel of channels-last values. On one thread: strided kernels of more than one tap
// (ResNet-50's stride-2 3x3 layers 3.3-3.9 ms -> 2.8-3.0 ms each, fastest of 50 runs; strided
// 1x1 kernels run as fast on either), and 3x3 stride-1 kernels of 128 input channels and more
// that the Winograd kernel leaves (images of few tiles: 512 channels at 7x7 4.6 -> 3.5 ms, 192
// to 384 0.88 -> 0.77 ms; fewer channels and 5x5 kernels are as fast or faster on oneDNN). On
// more threads the same, and strided 1x1 kernels too, whose product splits over the cores
// better than oneDNN's sub-problems (15 threads, 10th percentile of 120 runs: ResNet's 3x3
// stride-2 layers 64 to 128 channels at 56x56 740 -> 614 us, 256 to 512 at 14x14 967 -> 682;
// 1x1 stride-2 256 to 512 at 14x14 159 -> 99, 128 to 256 at 28x28 167 -> 133; 512 channels
// at 7x7 1886 -> 1357). The two round otherwise, so the choice is the same at every thread
// count: strided 1x1 kernels on the packed product.
bool packed_first(const ConvDims& d) {
  const Window& win = d.w;
  if (win.nd() != 2) return false;
  const bool strided = win.stride[0] * win.stride[1] > 1;
  if (win.kernel[0] * win.kernel[1] == 1) return strided;
  if (strided) return true;
  return win.kernel[0] == 3 && win.kernel[1] == 3 && !dilated(win) && d.c >= 128;
}

// Whether the packed product takes the node: a 2-D ungrouped convolution with constant
// weights whose fused steps fit the epilogue. Plain 1x1 convolutions (short products,
// oneDNN's own kernel is faster) and images of few channels (patches of short runs) are left
// to oneDNN, but for non-overlapping patches (stride equal to the kernel), whose kernel rows
// are whole runs.
bool packed_suits(const KernelContext& ctx, const ConvDims& d, const std::optional<ChainPostOps>& chain) {
  const Window& win = d.w;
  if (!gemm_available() || win.nd() != 2 || d.group != 1 || !ctx.constant_key(1) || d.m < 16) return false;
  const bool patchify = patches_apart(win) && win.kernel[1] * d.c >= 8;
  if (d.c < 8 && !patchify) return false;
  if (win.kernel[0] * win.kernel[1] == 1 && win.stride[0] * win.stride[1] == 1) return false;
  Activation act;
  return !chain || conv_activation(*chain, act);
}

// Whether a packed form of constant weights holds finite values only (`of` kept alive).
struct FinitePacked {
  const PackedConstant* of = nullptr;
  std::shared_ptr<const PackedConstant> hold;
  bool finite = false;
};

// A dilated convolution's constant weights as one packed matrix per tap; `finite` where all
// their values are (the product per tap leaves the padding's taps out).
struct TapWeights {
  const void* key = nullptr;
  std::vector<PackedMatrix> taps;
  bool finite = false;
};

// Conv as one product per tap over the outputs whose input under it lies inside the image
// (taps_suit); nullopt when that product does not take the node.
std::optional<bool> conv_taps(KernelContext& ctx, const ConvDims& d, const Array* b,
                              const std::optional<ChainPostOps>& chain, const LateSum& late) {
  const Window& win = d.w;
  const void* key = ctx.constant_key(1);
  if (!key || !win.padded()) return std::nullopt;
  const Array& x = ctx.input_cl(0);
  const Patches patches = patches_of(x, d);
  if (!taps_suit(patches)) return std::nullopt;
  bool made = false;
  const std::shared_ptr<const TapWeights> kept = fast::node_plan<TapWeights>(
      ctx, [&](const TapWeights& t) { return t.key == key; },
      [&] {
        made = true;
        auto t = std::make_shared<TapWeights>();
        t->key = key;
        t->taps = pack_tap_weights(ctx.input(1).data<float>(), d.m, d.c, win.kernel[0] * win.kernel[1]);
        t->finite = std::ranges::all_of(t->taps, [](const PackedMatrix& p) { return packed_finite(p); });
        return std::shared_ptr<const TapWeights>(std::move(t));
      });
  if (!kept->finite) return std::nullopt;  // the plain weights stay with the evaluator
  if (made)
    ctx.hold_constant(1, [kept, shape = ctx.input_shape(1), c = d.c] {
      Array out = Array::uninitialized(DType::float32, shape);
      unpack_tap_weights(kept->taps, c, out.mutable_data<float>());
      return out;
    });
  Output out = prepare_output(ctx, chain, {d.n, win.out[0], win.out[1], d.m});
  float* py = out.y->mutable_data<float>();
  const GemmEpilogue e = product_epilogue(out, py, b, chain, late, d.m);
  tap_product(patches, kept->taps, e, py, d.m);
  ctx.output_step_done = false;  // the evaluator's step runs on the whole result
  set_result(ctx, chain.has_value() || late, std::move(*out.y));
  return true;
}

// Conv as a product of the image's patches and the packed weights; nullopt when the node is
// not one the packed product takes.
std::optional<bool> conv_packed(KernelContext& ctx, const ConvDims& d, const Array* b,
                                const std::optional<ChainPostOps>& chain, const LateSum& late) {
  const Window& win = d.w;
  if (!packed_suits(ctx, d, chain)) return std::nullopt;
  if (const std::optional<bool> done = conv_taps(ctx, d, b, chain, late)) return done;
  const int64_t taps = win.kernel[0] * win.kernel[1];
  const std::shared_ptr<const PackedConstant> plan = packed_constant(
      ctx, 1, [&](const Array& w) { return pack_conv_weights(w.data<float>(), d.m, d.c, taps); },
      [c = d.c, taps](const PackedMatrix& p, Array& w) { unpack_conv_weights(p, c, taps, w.mutable_data<float>()); });
  if (!plan) return std::nullopt;
  // Taps over the padding are left out where the weights are finite (checked once per
  // packed form): a zero times an infinity would be NaN, as the reference computes it.
  bool skip = false;
  if (win.padded()) {
    const PackedConstant* of = plan.get();
    skip = fast::node_plan<FinitePacked>(
               ctx, [&](const FinitePacked& f) { return f.of == of; },
               [&] {
                 return std::make_shared<const FinitePacked>(FinitePacked{of, plan, packed_finite(plan->b)});
               })
               ->finite;
  }
  const Array& x = ctx.input_cl(0);
  Output out = prepare_output(ctx, chain, {d.n, win.out[0], win.out[1], d.m});
  float* py = out.y->mutable_data<float>();
  GemmEpilogue e = product_epilogue(out, py, b, chain, late, d.m);
  Patches patches = patches_of(x, d);
  patches.skip_padding = skip;
  // The evaluator's step on the result, on each block of whole rows as it is made.
  const bool stepped = (chain || late || ctx.fused_steps().empty()) && ctx.has_output_step();
  if (stepped) e.rows_done = [&](int64_t r0, int64_t rows) { ctx.output_step(*out.y, r0 * d.m, rows * d.m); };
  // Few output pixels: jobs by panels and parts of the inner blocks (the step then left to
  // the evaluator, on the whole result).
  if (parts_suit(patches, plan->b)) {
    parts_product(patches, plan->b, e, py, d.m);
    ctx.output_step_done = false;
  } else {
    ctx.output_step_done = gemm(patches, plan->b, e, py, d.m) && stepped;
  }
  set_result(ctx, chain.has_value() || late, std::move(*out.y));
  return true;
}

// The output rows of a slab whose input rows take about kBandBytes (one at least).
int64_t band_rows_of(const ConvDims& d) {
  const Window& w = d.w;
  const int64_t row_bytes = 4 * d.c * w.in[1];
  const int64_t in_rows = std::max(w.extent(0), kBandBytes / std::max<int64_t>(row_bytes, 1));
  return std::max<int64_t>(1, (in_rows - w.extent(0)) / w.stride[0] + 1);
}

// A node's geometry for one pair of input shapes: its attributes are read and checked once.
struct KeptDims {
  Shape x, w;
  bool transpose = false;
  ConvDims d;
};

const ConvDims& kept_dims(const KernelContext& ctx, bool transpose, const Shape& x, const Shape& w,
                          std::shared_ptr<const KeptDims>& hold) {
  hold = fast::node_plan<KeptDims>(
      ctx, [&](const KeptDims& k) { return k.transpose == transpose && k.x == x && k.w == w; },
      [&] {
        return std::make_shared<const KeptDims>(
            KeptDims{x, w, transpose, transpose ? conv_transpose_dims(ctx, x, w) : conv_dims(ctx, x, w)});
      });
  return hold->d;
}

}  // namespace

bool conv_fast(KernelContext& ctx, bool transpose) {
  if (!fast::enabled() || !ctx.has_input(0) || !ctx.has_input(1)) return false;
  const Shape w_shape = ctx.input_shape(1);
  const bool x_cl = ctx.input_is_cl(0);
  const Shape x_shape = x_cl ? plain_shape_of_cl(ctx.input_cl(0).shape()) : ctx.input(0).shape();
  const DType x_type = x_cl ? ctx.input_cl(0).dtype() : ctx.input(0).dtype();
  if (x_type != DType::float32 || ctx.input_dtype(1) != DType::float32 || x_shape.size() < 3 || x_shape.size() > 5 ||
      w_shape.size() != x_shape.size())
    return false;
  const Array* b = ctx.has_input(2) ? &ctx.input(2) : nullptr;
  if (b && b->dtype() != DType::float32) return false;
  std::shared_ptr<const KeptDims> kept;
  const ConvDims& d = kept_dims(ctx, transpose, x_shape, w_shape, kept);
  if (b) check_bias(ctx, *b, d.m);
  const std::vector<int64_t>& ys = transpose ? d.w.in : d.w.out;
  const Shape y_shape = out_shape(d, ys);
  check_output(ctx, DType::float32, y_shape);
  if (shape_size(y_shape) == 0 || shape_size(x_shape) == 0 || d.cg == 0) return false;

  std::optional<ChainPostOps> chain;
  if (!ctx.fused_steps().empty() && !transpose)
    chain = chain_post_ops(ctx.fused_steps(), ctx.node().output(0), y_shape, false);
  // An exact Add: the convolution takes the kernel it takes on its own, which adds the
  // operand to its finished outputs (the few-channel kernel leaves the Add to the evaluator);
  // an Add with more steps after it is left to the evaluator.
  LateSum late;
  if (chain && chain->add_step && ctx.exact_add()) {
    if (!chain->bias_step && chain->eltwise.empty()) late = late_sum(ctx, *chain);
    chain.reset();
  }

  if (!transpose) {
    if (const std::optional<bool> done = conv_grouped8(ctx, d, b, chain, late)) return *done;
    if (const std::optional<bool> done = conv_pixel(ctx, d, b, chain, late)) return *done;
  }
  if (!transpose && conv_plain(ctx, d, b, y_shape, chain)) return true;
  if (!transpose) {
    if (const std::optional<bool> done = conv_depthwise(ctx, d, b, chain, late)) return *done;
    if (const std::optional<bool> done = conv_winograd(ctx, d, b, chain, late)) return *done;
    if (const std::optional<bool> done = conv_winograd1d(ctx, d, b, chain, late)) return *done;
    if (patches_apart(d.w) || (!has_avx512f() && packed_first(d)))
      if (const std::optional<bool> done = conv_packed(ctx, d, b, chain, late)) return *done;
  }
  // A SiLU, a GELU, a HardSigmoid or a Tanh at the chain's end runs on our own kernel over each
  // sub-problem's output once made, as the nodes' kernels (and the packed products) compute it
  // (oneDNN's swish and GELU round otherwise, it has no HardSigmoid, and its Tanh takes 2 ns a
  // value with eight-float vectors; a Tanh as our other kernels compute it). `whole_chain` keeps
  // the chain as given then, for the packed product below.
  Activation after;
  std::optional<ChainPostOps> whole_chain;
  if (chain && !chain->eltwise.empty() &&
      (chain->eltwise.back().alg == dnnl::algorithm::eltwise_swish ||
       chain->eltwise.back().alg == dnnl::algorithm::eltwise_gelu_erf ||
       chain->eltwise.back().alg == dnnl::algorithm::eltwise_tanh || chain->eltwise.back().hard_sigmoid)) {
    whole_chain = chain;
    ChainPostOps last;
    last.eltwise = {chain->eltwise.back()};
    if (has_avx2_fma() && conv_activation(last, after)) {
      chain->eltwise.pop_back();
    } else {
      chain.reset();  // the steps left to the evaluator
    }
  }
  // Constant weights are prepared once and taken over from the evaluator. A plan is made per
  // thread count (its split), each giving the same values.
  const int64_t threads = parallel_threads();
  const void* weights_key = ctx.constant_key(1);
  const std::function<const Array&()> w = [&]() -> const Array& { return ctx.input(1); };
  bool made = false;
  std::string pkey = post_key(chain);
  // On more than one thread, a plain input of few channels is made channels-last by each slab
  // of rows as it runs, a band at a time, instead of whole before the loop (on one thread the
  // slabs cost more than the conversion saves: GoogLeNet's 7x7 stride-2 layer 1.73 -> 2.06 ms).
  // A band holds the padding written out, whose zeros add nothing to a sum: the values are the
  // same either way.
  const int64_t band_rows = transpose || x_cl || d.w.nd() != 2 || d.group != 1 || d.c >= 8 ? 0 : band_rows_of(d);
  const bool packed_takes = !transpose && packed_suits(ctx, d, whole_chain ? whole_chain : chain);
  // An activation after the calls over a large output runs over each sub-problem's part while
  // it is in cache: slabs of at most kAfterBytes of output.
  const int64_t out_row_bytes = 4 * d.m * prod(d.w.out, 1, d.w.nd());
  const int64_t slab_rows = after.kind == Activation::kNone || transpose || out_row_bytes * d.w.out[0] <= kAfterWhole
                                ? 0
                                : std::max<int64_t>(1, kAfterBytes / out_row_bytes);
  auto attempt = [&](int64_t split, SplitForm form, bool dry) -> std::shared_ptr<Plan> {
    try {
      made = true;
      form.packed_takes = packed_takes;
      form.slab_rows = slab_rows;
      return make_plan(d, transpose, x_shape, w, weights_key, b, chain, split, form, dry);
    } catch (const dnnl::error&) {
      return nullptr;
    }
  };
  // The plan of a split made for `split` threads: bands where they are asked for (on more than
  // one thread), else none; channel ranges cut finely where their weight layouts allow it, else
  // in 64-channel blocks.
  auto plan_for = [&](int64_t split, bool dry) -> std::shared_ptr<Plan> {
    std::shared_ptr<Plan> p;
    for (const int64_t band : {split > 1 ? band_rows : 0, int64_t{0}}) {
      for (const int64_t block : {int64_t{16}, int64_t{64}}) {
        if (block < 64 && d.m < 128) continue;
        p = attempt(split, {false, block, band}, dry);
        if (!p) p = attempt(split, {true, block, band}, dry);
        if (p) return p;
      }
      if (band == 0) break;
    }
    return p;
  };
  auto try_make = [&]() -> std::shared_ptr<const Plan> {
    // A padded convolution whose constant weights hold an infinity or a NaN stays outside:
    // the padding's zeros times it give NaN in the reference and in the packed product's
    // patches, where oneDNN leaves padded taps out.
    std::shared_ptr<Plan> p;
    if (transpose || !weights_key || !d.w.padded() || all_finite(w())) {
      // The one-thread plan decides whether oneDNN takes the node and how it may be split.
      const std::shared_ptr<Plan> one = plan_for(1, true);
      if (one && one->outside) {
        p = one;
      } else if (one && std::ranges::all_of(one->impls, [&](const std::string& i) { return i == one->impls[0]; }) &&
                 split_keeps_values(one->impls[0], d)) {
        // The split of this thread count where its sub-problems run the same kernel, else that
        // of fewer threads: each gives every output the one-thread plan's value.
        for (int64_t t = threads; !p; t = t > 2 ? (t + 1) / 2 : 1) {
          if (t > 1) {
            const std::shared_ptr<Plan> dry = plan_for(t, true);
            if (!dry || dry->outside ||
                !std::ranges::all_of(dry->impls, [&](const std::string& i) { return i == one->impls[0]; }))
              continue;
          }
          p = plan_for(t, false);
          if (t == 1) break;
        }
      } else if (one) {
        // The same split at every thread count; the problem as one where a sub-problem of it
        // has no optimised kernel.
        p = plan_for(kSplitThreads, false);
        if (!p) p = attempt(1, {true, 64, 0}, false);
      }
    }
    if (!p) {
      // Kept as outside the fast path, so that later runs do not make the primitives again.
      p = std::make_shared<Plan>();
      p->x_shape = x_shape;
      p->weights_key = weights_key;
      p->outside = true;
    }
    p->threads = threads;
    p->post_key = pkey;
    return p;
  };
  auto match = [&](const Plan& p) {
    return p.x_shape == x_shape && p.threads == threads && p.post_key == pkey && p.weights_key == weights_key;
  };
  std::shared_ptr<const Plan> plan = fast::node_plan<Plan>(ctx, match, try_make);
  // oneDNN's kernels run the other convolutions faster than the packed product (but for the
  // strided ones taken above with eight-float vectors), which takes
  // those whose fused steps oneDNN cannot, and the dilated ones over padding that oneDNN
  // runs as a product of every tap's patches (their plans are outside then): the packed
  // product leaves out the taps that read padding only (most of them where the dilation is
  // large against the image).
  if (plan->outside && !transpose)
    if (const std::optional<bool> done = conv_packed(ctx, d, b, whole_chain ? whole_chain : chain, late)) return *done;
  if (plan->outside && chain) {
    // The fused steps did not fit a primitive: the convolution alone, steps left undone.
    chain.reset();
    after = Activation{};
    pkey.clear();
    plan = fast::node_plan<Plan>(ctx, match, try_make);
  }
  if (plan->outside) return false;

  const bool banded = plan->bands, from_plain = banded && !x_cl;
  const Array& x = from_plain ? ctx.input(0) : ctx.input_cl(0);
  const float* px = x.data<float>();
  // Bands of the input with their padding, one per thread at work (in one piece from the run's
  // storage), each taken by a sub-problem for its call.
  const int64_t band_row = banded ? (d.w.in[1] + d.w.pad_begin[1] + d.w.pad_end[1]) * d.c : 0;
  int64_t band_floats = 0, bands = 0;
  if (banded) {
    for (const Item& it : plan->items)
      band_floats = std::max(band_floats, band_height(item_rows(d, transpose, it)) * band_row);
    bands = std::min<int64_t>({static_cast<int64_t>(plan->items.size()), parallel_threads(), 64});
  }
  // The band of image n over input rows r (padding rows and columns zero), from either form.
  auto fill_band = [&](int64_t n, const RowRange& r, float* to) {
    const int64_t h = d.w.in[0], w = d.w.in[1], c = d.c, left = d.w.pad_begin[1] * c, run = w * c;
    const float* image = px + n * plan->in_image;
    for (int64_t j = 0, rows = band_height(r); j < rows; ++j, to += band_row) {
      const int64_t iy = r.a - r.pad_l + j;
      if (iy < 0 || iy >= h) {
        std::fill(to, to + band_row, 0.0f);
        continue;
      }
      std::fill(to, to + left, 0.0f);
      std::fill(to + left + run, to + band_row, 0.0f);
      if (from_plain)
        pixels_to_channels_last(image, c, h * w, iy * w, (iy + 1) * w, to + left);
      else
        std::memcpy(to + left, image + iy * run, static_cast<size_t>(run) * sizeof(float));
    }
  };
  Array band_space = Array::uninitialized(DType::float32, {bands * band_floats});
  std::atomic<uint64_t> free_bands{bands == 64 ? ~uint64_t{0} : (uint64_t{1} << bands) - 1};
  auto take_band = [&]() -> int {
    for (;;) {
      uint64_t f = free_bands.load(std::memory_order_acquire);
      while (f != 0)
        if (free_bands.compare_exchange_weak(f, f & (f - 1), std::memory_order_acq_rel)) return std::countr_zero(f);
      std::this_thread::yield();  // more threads at work than bands: one ends soon
    }
  };
  // Weights that are no constant are reordered for this run only.
  if (made && plan->weights_key) ctx.hold_constant(1, [plan, w_shape] { return restore_weights(*plan, w_shape); });
  const std::vector<Array> run_weights = plan->weights_key ? std::vector<Array>{} : prepare_weights(*plan, w());
  const std::vector<Array>& weights = plan->weights_key ? plan->weights : run_weights;

  Output out = prepare_output(ctx, chain, plan->y_cl);
  std::optional<Array>& y = out.y;
  const Array* sum = out.sum;
  float* py = y->mutable_data<float>();
  // An output taken over from the operand already holds it; a channel range still copies its
  // part into its own buffer first.
  const bool in_place = chain && chain->add_step && !sum;
  const float* psum = sum ? sum->data<float>() : nullptr;
  const float* pb = b ? b->data<float>() : nullptr;
  const int64_t m_all = d.m;
  const int64_t pix_row = plan->out_row / m_all;  // output pixels per row
  auto pixels_of = [&](const Item& it) {
    return it.n < 0 ? d.n * (plan->out_image / m_all) : (it.o1 - it.o0) * pix_row;
  };
  // Channel ranges write through buffers of their own, made here in one piece from the run's
  // storage, so that no worker keeps one after the loop.
  std::vector<int64_t> scatter_at(plan->items.size(), 0);
  int64_t scatter_floats = 0;
  for (size_t i = 0; i < plan->items.size(); ++i)
    if (plan->items[i].scatter) {
      scatter_at[i] = scatter_floats;
      scatter_floats += pixels_of(plan->items[i]) * (plan->items[i].m1 - plan->items[i].m0);
    }
  Array scatter_space = Array::uninitialized(DType::float32, {scatter_floats});
  float* const scatter = scatter_space.mutable_data<float>();

  // The evaluator's step on the result, on each item's rows as they are made (a channel
  // range's in its own buffer, before they go to their places); a late sum before it. A step
  // that reads values at its places is left undone where channel ranges are.
  const bool stepped = (chain || late || ctx.fused_steps().empty()) && ctx.has_output_step() &&
                       !(ctx.output_step_placed() && scatter_floats > 0);
  parallel_for(static_cast<int64_t>(plan->items.size()), 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const Item& it = plan->items[static_cast<size_t>(i)];
      const Prim& p = plan->prims[it.prim];
      const int64_t n0 = it.n < 0 ? 0 : it.n;
      const RowRange r = item_rows(d, transpose, it);
      const float* src = px + n0 * plan->in_image + r.a * plan->in_row;
      int band = -1;
      if (banded) {
        band = take_band();
        float* to = band_space.mutable_data<float>() + band * band_floats;
        fill_band(n0, r, to);
        src = to;
      }
      float* dst = py + n0 * plan->out_image + it.o0 * plan->out_row;
      const int64_t pixels = pixels_of(it);
      const int64_t m_sub = it.m1 - it.m0;
      float* out = dst;
      if (it.scatter) {
        out = scatter + scatter_at[static_cast<size_t>(i)];
        if (psum || in_place) {
          const float* s = (psum ? psum : py) + (dst - py) + it.m0;
          for (int64_t q = 0; q < pixels; ++q)
            std::memcpy(out + q * m_sub, s + q * m_all, static_cast<size_t>(m_sub) * sizeof(float));
        }
      } else if (psum) {
        std::memcpy(out, psum + (dst - py), static_cast<size_t>(pixels * m_all) * sizeof(float));
      }
      fast::CallArgs args;
      args.add(DNNL_ARG_SRC, *p.src, src).add(DNNL_ARG_WEIGHTS, p.weights, weights[it.weights].raw());
      args.add(DNNL_ARG_DST, *p.dst, out);
      if (pb) args.add(DNNL_ARG_BIAS, *p.bias, pb + it.m0);
      fast::execute(p.p, *p.scratch, args);
      if (band >= 0) free_bands.fetch_or(uint64_t{1} << band, std::memory_order_release);
      if (late && it.scatter) {
        const float* s = late.sum + (dst - py) + it.m0;
        for (int64_t q = 0; q < pixels; ++q) add_late(out + q * m_sub, s + q * m_all, 0, m_sub);
      } else if (late) {
        add_late(out, late.sum + (dst - py), 0, pixels * m_all);
      }
      if (after.kind != Activation::kNone) activate_span(out, pixels * (it.scatter ? m_sub : m_all), after);
      if (stepped && it.scatter)
        ctx.output_step(scatter_space, scatter_at[static_cast<size_t>(i)], pixels * m_sub);
      else if (stepped)
        ctx.output_step(*y, dst - py, pixels * m_all);
      if (it.scatter) {
        float* o = dst + it.m0;
        for (int64_t q = 0; q < pixels; ++q)
          std::memcpy(o + q * m_all, out + q * m_sub, static_cast<size_t>(m_sub) * sizeof(float));
      }
    }
  });

  ctx.output_step_done = stepped;
  set_result(ctx, chain.has_value() || late, std::move(*y));
  return true;
}

}  // namespace vexa::session::nn

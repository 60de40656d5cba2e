// Softmax and LayerNormalization in float32 over rows of the contiguous last dimensions:
// the rows split into ranges on the pool. Softmax runs on an AVX2/FMA row kernel of our own
// where the machine has it; otherwise, and for LayerNormalization, oneDNN runs the ranges,
// one primitive per distinct range size, in a plan that the nodes of one configuration share.
// BatchNormalization of channels-last values runs on a vector kernel of its own, pixel by pixel.
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "evaluator/avx2_fma.h"
#include "evaluator/fusion.h"
#include "evaluator/layer_norm.h"
#include "evaluator/layout.h"
#include "evaluator/nn_activation.h"
#include "evaluator/nn_common.h"
#include "evaluator/nn_norm.h"
#include "evaluator/onednn.h"
#include "evaluator/parallel.h"

namespace vexa::session::nn {

namespace {

using dnnl::memory;

// The least work worth a row range of its own (elements).
constexpr int64_t kItemWork = int64_t{1} << 15;

struct Prim {
  memory::desc data, scratch;
  dnnl::primitive p;
};

struct Plan {
  int64_t rows = 0, cols = 0, threads = 0;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::vector<size_t> prim;  // per range
  std::vector<Prim> prims;
};

// One primitive per distinct range size, made by make(rows) (a primitive descriptor).
template <class Make>
std::shared_ptr<const Plan> make_plan(int64_t rows, int64_t cols, int64_t threads, Make&& make) {
  auto plan = std::make_shared<Plan>();
  plan->rows = rows;
  plan->cols = cols;
  plan->threads = threads;
  plan->ranges = fast::row_ranges(rows, cols, threads, kItemWork);
  std::map<int64_t, size_t> of;
  fast::OneThread one;
  for (const auto& [r0, r1] : plan->ranges) {
    auto found = of.find(r1 - r0);
    if (found == of.end()) {
      Prim p;
      p.data = memory::desc({r1 - r0, cols}, memory::data_type::f32, memory::format_tag::ab);
      const auto pd = make(p.data);
      if (!fast::optimised(pd.impl_info_str())) return nullptr;
      p.scratch = pd.scratchpad_desc();
      p.p = dnnl::primitive(pd);
      found = of.emplace(r1 - r0, plan->prims.size()).first;
      plan->prims.push_back(std::move(p));
    }
    plan->prim.push_back(found->second);
  }
  return plan;
}

// What makes two nodes' plans the same: the operator, its settings (Softmax: none;
// LayerNormalization: epsilon's bits) and the rows, columns and threads.
struct PlanKey {
  int op = 0;
  uint32_t settings = 0;
  int64_t rows = 0, cols = 0, threads = 0;
  auto operator<=>(const PlanKey&) const = default;
};

// The plans alive, by key: nodes of one configuration (the layers of a transformer) share one
// plan and its primitives rather than each holding its own.
std::shared_ptr<const Plan> shared_plan(const PlanKey& key, const std::function<std::shared_ptr<const Plan>()>& make) {
  static std::mutex mu;
  static std::map<PlanKey, std::weak_ptr<const Plan>> alive;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = alive.find(key); it != alive.end())
    if (std::shared_ptr<const Plan> p = it->second.lock()) return p;
  std::shared_ptr<const Plan> plan = make();
  if (!plan) return nullptr;
  std::erase_if(alive, [](const auto& e) { return e.second.expired(); });
  alive[key] = plan;
  return plan;
}

// The ranges follow the thread count; the values do not: oneDNN normalises each row on its
// own, so a row gives the same values in a range of any size at any offset (the thread-count
// table checks it).
template <class Make>
std::shared_ptr<const Plan> cached(const KernelContext& ctx, PlanKey key, Make&& make) {
  key.threads = parallel_threads();
  return fast::node_plan<Plan>(
      ctx, [&](const Plan& p) { return p.rows == key.rows && p.cols == key.cols && p.threads == key.threads; },
      [&]() -> std::shared_ptr<const Plan> {
        return shared_plan(key, [&]() -> std::shared_ptr<const Plan> {
          try {
            return make_plan(key.rows, key.cols, key.threads, make);
          } catch (const dnnl::error&) {
            return nullptr;
          }
        });
      });
}

// Runs the plan's primitives over the ranges; `args(r0, prim)` gives each call's arguments.
template <class Args>
void run(const Plan& plan, Args&& args) {
  parallel_for(static_cast<int64_t>(plan.ranges.size()), 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const Prim& p = plan.prims[plan.prim[static_cast<size_t>(i)]];
      fast::execute(p.p, p.scratch, args(plan.ranges[static_cast<size_t>(i)].first, p));
    }
  });
}

// Everything from here to VEXA_AVX2_FMA_END runs only once has_avx2_fma() holds.
VEXA_AVX2_FMA_BEGIN

float lanes_max(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_movehdup_ps(m));
  return _mm_cvtss_f32(m);
}

float lanes_sum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Softmax of rows [r0, r1), `cols` floats each: e^(x - max) / sum as the reference computes it,
// the division a product with 1 / sum (a NaN or an infinity in a row makes the row NaN too).
void softmax_rows(const float* x, float* y, int64_t r0, int64_t r1, int64_t cols) {
  const int64_t full = cols / 8 * 8, rest = cols - full;
  const __m256i mask =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rest)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 minus_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (int64_t r = r0; r < r1; ++r) {
    const float* src = x + r * cols;
    float* dst = y + r * cols;
    // The tail's missing lanes read as -inf: they change neither the maximum nor the sum.
    const __m256 tail = _mm256_blendv_ps(minus_inf, _mm256_maskload_ps(src + full, mask), _mm256_castsi256_ps(mask));
    __m256 m = _mm256_set1_ps(src[0]);
    for (int64_t i = 0; i < full; i += 8) m = _mm256_max_ps(_mm256_loadu_ps(src + i), m);
    const __m256 top = _mm256_set1_ps(lanes_max(_mm256_max_ps(tail, m)));
    __m256 sum = _mm256_setzero_ps();
    for (int64_t i = 0; i < full; i += 8) {
      const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(src + i), top));
      _mm256_storeu_ps(dst + i, e);
      sum = _mm256_add_ps(sum, e);
    }
    __m256 e_tail = _mm256_setzero_ps();
    if (rest) {
      e_tail = exp_nonpositive(_mm256_sub_ps(tail, top));
      sum = _mm256_add_ps(sum, e_tail);
    }
    const __m256 inv = _mm256_set1_ps(1.0f / lanes_sum(sum));
    for (int64_t i = 0; i < full; i += 8) _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_loadu_ps(dst + i), inv));
    if (rest) _mm256_maskstore_ps(dst + full, mask, _mm256_mul_ps(e_tail, inv));
  }
}

VEXA_AVX2_FMA_END

}  // namespace

bool softmax_fast(KernelContext& ctx, bool single_axis) {
  if (!fast::enabled() || !ctx.has_input(0)) return false;
  const Array& x = ctx.input(0);
  const int64_t rank = x.ndim();
  if (x.dtype() != DType::float32 || rank == 0 || x.size() == 0) return false;
  const int64_t axis = norm_axis(ctx, ctx.attr_int("axis", single_axis ? -1 : 1), rank);
  if (single_axis && axis != rank - 1) return false;
  const int64_t rows = prod(x.shape(), 0, static_cast<size_t>(axis)), cols = x.size() / rows;
  if (has_avx2_fma()) {
    Array y = Array::uninitialized(DType::float32, x.shape());
    const float* px = x.data<float>();
    float* py = y.mutable_data<float>();
    parallel_for(rows, grain_for(cols * 8), [&](int64_t r0, int64_t r1) { softmax_rows(px, py, r0, r1, cols); });
    fast::note_taken();
    set_output(ctx, 0, std::move(y));
    return true;
  }
  const auto plan = cached(ctx, {.op = 0, .rows = rows, .cols = cols}, [&](const memory::desc& md) {
    const dnnl::softmax_v2_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::softmax_accurate, md,
                                           md, 1);
    return dnnl::softmax_v2_forward::primitive_desc(d, fast::attributes(), fast::engine());
  });
  if (!plan) return false;
  Array y = Array::uninitialized(DType::float32, x.shape());
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  run(*plan, [&](int64_t r0, const Prim& p) {
    return fast::CallArgs().add(DNNL_ARG_SRC, p.data, px + r0 * cols).add(DNNL_ARG_DST, p.data, py + r0 * cols);
  });
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

bool layer_norm_fast(KernelContext& ctx) {
  if (!fast::enabled() || !ctx.has_input(0) || !ctx.has_input(1)) return false;
  if (ctx.output_wanted(1) || ctx.output_wanted(2) || ctx.attr_int("stash_type", 1) != 1) return false;
  const Array& x = ctx.input(0);
  const int64_t rank = x.ndim();
  if (x.dtype() != DType::float32 || rank == 0 || x.size() == 0) return false;
  int64_t axis = ctx.attr_int("axis", -1);
  if (axis < -rank || axis >= rank) return false;
  if (axis < 0) axis += rank;
  const int64_t rows = prod(x.shape(), 0, static_cast<size_t>(axis)), cols = x.size() / rows;
  // Scale and B must hold exactly the normalised block (no broadcasting).
  const Array& scale = ctx.input(1);
  const Array* bias = ctx.has_input(2) ? &ctx.input(2) : nullptr;
  if (scale.dtype() != DType::float32 || scale.size() != cols ||
      (bias && (bias->dtype() != DType::float32 || bias->size() != cols)))
    return false;
  const float eps = ctx.attr_float("epsilon", 1e-5f);
  const auto flags = bias ? dnnl::normalization_flags::use_scale | dnnl::normalization_flags::use_shift
                          : dnnl::normalization_flags::use_scale;
  uint32_t eps_bits;
  std::memcpy(&eps_bits, &eps, sizeof eps_bits);
  const PlanKey key{.op = bias ? 2 : 1, .settings = eps_bits, .rows = rows, .cols = cols};
  const auto plan = cached(ctx, key, [&](const memory::desc& md) {
    const dnnl::layer_normalization_forward::desc d(dnnl::prop_kind::forward_inference, md, eps, flags);
    return dnnl::layer_normalization_forward::primitive_desc(d, fast::attributes(), fast::engine());
  });
  if (!plan) return false;
  Array y = Array::uninitialized(DType::float32, x.shape());
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  const memory::desc vec({cols}, memory::data_type::f32, memory::format_tag::x);
  run(*plan, [&](int64_t r0, const Prim& p) {
    fast::CallArgs args;
    args.add(DNNL_ARG_SRC, p.data, px + r0 * cols).add(DNNL_ARG_DST, p.data, py + r0 * cols);
    args.add(DNNL_ARG_SCALE, vec, scale.raw());
    if (bias) args.add(DNNL_ARG_SHIFT, vec, bias->raw());
    return args;
  });
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

bool decomposed_layer_norm_fast(KernelContext& ctx) {
  if (!fast::enabled() || ctx.fused_steps().empty() || !ctx.has_input(0) || ctx.input_is_cl(0)) return false;
  const Array& x = ctx.input(0);
  if (x.dtype() != DType::float32 || x.ndim() == 0 || x.size() == 0) return false;
  const int64_t cols = x.shape().back();
  const std::optional<DecomposedLayerNorm> ln = decomposed_layer_norm(ctx.node(), ctx.fused_steps(), x.ndim(), cols);
  if (!ln) return false;
  Array y = Array::uninitialized(DType::float32, x.shape());
  layer_norm_steps(x.data<float>(), x.size() / cols, cols, ln->eps, ln->scale ? ln->scale->data<float>() : nullptr,
                   ln->bias ? ln->bias->data<float>() : nullptr, y.mutable_data<float>());
  ctx.fused_done = true;
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

namespace {

VEXA_AVX2_FMA_BEGIN

// Pixels [p0, p1) of `c` channels: (x - mean) * mul + bias per channel in the reference's
// roundings (a difference, a product and a sum, never contracted into a fused multiply-add),
// then the Relu when `relu` (x <= 0 ? +0 : x, as the Relu kernel gives it: NaN stays).
void batch_norm_pixels(const float* x, float* y, int64_t p0, int64_t p1, int64_t c, const float* mean, const float* mul,
                       const float* bias, bool relu) {
  const __m256i tail =
      _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(c % 8)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256 zero = _mm256_setzero_ps();
  auto one = [&](__m256 v, __m256 m, __m256 k, __m256 b) {
    __m256 t = _mm256_mul_ps(_mm256_sub_ps(v, m), k);
    asm("" : "+x"(t));  // the product rounded apart
    t = _mm256_add_ps(t, b);
    return relu ? _mm256_and_ps(t, _mm256_cmp_ps(t, zero, _CMP_NLE_UQ)) : t;
  };
  const int64_t full = c / 8 * 8;
  for (int64_t p = p0; p < p1; ++p) {
    const float* px = x + p * c;
    float* py = y + p * c;
    for (int64_t i = 0; i < full; i += 8)
      _mm256_storeu_ps(py + i, one(_mm256_loadu_ps(px + i), _mm256_loadu_ps(mean + i), _mm256_loadu_ps(mul + i),
                                   _mm256_loadu_ps(bias + i)));
    if (full < c)
      _mm256_maskstore_ps(py + full, tail,
                          one(_mm256_maskload_ps(px + full, tail), _mm256_maskload_ps(mean + full, tail),
                              _mm256_maskload_ps(mul + full, tail), _mm256_maskload_ps(bias + full, tail)));
  }
}

VEXA_AVX2_FMA_END

}  // namespace

namespace {

// Elements of a plane taken together by the statistics and the output pass: the sums' order
// does not depend on the threads.
constexpr int64_t kPlaneChunk = 8192;

VEXA_AVX2_FMA_BEGIN

// sum (x[i] - shift) over n floats (squared with `square`), in double on four accumulators
// of four lanes.
double plane_sum(const float* x, int64_t n, double shift, bool square) {
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  const __m256d s = _mm256_set1_pd(shift);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int q = 0; q < 4; ++q) {
      const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i + 4 * q)), s);
      acc[q] = square ? _mm256_fmadd_pd(d, d, acc[q]) : _mm256_add_pd(acc[q], d);
    }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3])));
  double total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; ++i) {
    const double d = static_cast<double>(x[i]) - shift;
    total += square ? d * d : d;
  }
  return total;
}

// plane_sum over the n pixels from x of channels [c0, c1) of a channels-last image (`c`
// channels a pixel) at once, into out[ch - c0]: each channel's values go to the accumulator
// lane plane_sum gives them and are summed in its order, so the sums are its own bit for bit.
void pixel_sums(const float* x, int64_t n, int64_t c, int64_t c0, int64_t c1, const double* shift, bool square,
                double* out) {
  const int64_t w = c1 - c0;
  // acc[s * w + j]: the values of pixels i = s (mod 16) of channel c0 + j.
  std::vector<double> acc(static_cast<size_t>(16 * w), 0.0);
  const int64_t groups = n / 16 * 16;
  for (int64_t i = 0; i < groups; ++i) {
    const float* px = x + i * c + c0;
    double* a = acc.data() + (i % 16) * w;
    int64_t j = 0;
    for (; j + 4 <= w; j += 4) {
      const __m256d d = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(px + j)), _mm256_loadu_pd(shift + j));
      const __m256d v = _mm256_loadu_pd(a + j);
      _mm256_storeu_pd(a + j, square ? _mm256_fmadd_pd(d, d, v) : _mm256_add_pd(v, d));
    }
    for (; j < w; ++j) {
      const double d = static_cast<double>(px[j]) - shift[j];
      a[j] = square ? std::fma(d, d, a[j]) : a[j] + d;
    }
  }
  for (int64_t j = 0; j < w; ++j) {
    // Accumulator q of plane_sum holds lanes l = 0..3: pixel slot 4q + l.
    double lane[4];
    for (int l = 0; l < 4; ++l) {
      auto at = [&](int q) { return acc[static_cast<size_t>((4 * q + l) * w + j)]; };
      lane[l] = (at(0) + at(1)) + (at(2) + at(3));
    }
    double total = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    for (int64_t i = groups; i < n; ++i) {
      const double d = static_cast<double>(x[i * c + c0 + j]) - shift[j];
      total += square ? d * d : d;
    }
    out[j] = total;
  }
}

VEXA_AVX2_FMA_END

// The values of a constant operand that broadcasts one value per channel (axis 1) of `out`,
// or one value for all: per channel; none otherwise.
std::optional<std::vector<float>> channel_values(const Array* a, const Shape& out) {
  if (!a || a->dtype() != DType::float32 || a->ndim() > static_cast<int64_t>(out.size())) return std::nullopt;
  const int64_t channels = out[1], lead = static_cast<int64_t>(out.size()) - a->ndim();
  for (int64_t d = 0; d < a->ndim(); ++d)
    if (a->dim(d) != 1 && !(d + lead == 1 && a->dim(d) == channels)) return std::nullopt;
  const float* v = a->data<float>();
  std::vector<float> out_v(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) out_v[static_cast<size_t>(c)] = v[a->size() == 1 ? 0 : c];
  return out_v;
}

// The steps fused after an InstanceNormalization of input shape x: a Reshape keeping the
// planes whole (GroupNorm as exporters write it, the groups' planes back into channels), a
// per-channel Mul and Add, then Relu or SiLU, each optional in that order.
struct NormTail {
  Shape out;
  std::optional<std::vector<float>> scale, shift;
  Activation act;
};

std::optional<NormTail> norm_tail(const KernelContext& ctx, const Shape& x) {
  const std::vector<FusedStep>& steps = ctx.fused_steps();
  NormTail t;
  t.out = x;
  std::string chain = ctx.node().output(0);
  size_t k = 0;
  auto op = [&](std::string_view name) { return k < steps.size() && steps[k].node->op_type() == name; };
  auto other = [&](const FusedStep& s) { return s.node->input(0) == chain ? size_t{1} : size_t{0}; };
  if (op("Reshape")) {
    const FusedStep& s = steps[k];
    const onnx::NodeProto& n = *s.node;
    for (const auto& a : n.attribute())
      if (a.name() == "allowzero" && a.i() != 0) return std::nullopt;
    if (n.input_size() != 2 || n.input(0) != chain || !s.inputs[1] || s.inputs[1]->dtype() != DType::int64 ||
        s.inputs[1]->ndim() != 1)
      return std::nullopt;
    const std::vector<int64_t> dims = s.inputs[1]->to_vector<int64_t>();
    Shape out;
    int64_t known = 1, infer = -1;
    for (size_t d = 0; d < dims.size(); ++d) {
      int64_t v = dims[d];
      if (v == 0 && d < x.size()) v = x[d];
      if (v == -1 && infer < 0) {
        infer = static_cast<int64_t>(d);
        out.push_back(1);
        continue;
      }
      if (v <= 0) return std::nullopt;
      out.push_back(v);
      known *= v;
    }
    const int64_t total = shape_size(x);
    if (infer >= 0) {
      if (known == 0 || total % known != 0) return std::nullopt;
      out[static_cast<size_t>(infer)] = total / known;
    }
    // Each plane (image n, channel g of x) whole channels of the new shape, in order.
    if (shape_size(out) != total || out.size() < 2 || out[0] != x[0] || out[1] % x[1] != 0) return std::nullopt;
    t.out = out;
    chain = n.output(0);
    ++k;
  }
  if (op("Mul") && steps[k].node->input_size() == 2) {
    t.scale = channel_values(steps[k].inputs[other(steps[k])], t.out);
    if (!t.scale) return std::nullopt;
    chain = steps[k++].node->output(0);
  }
  if (op("Add") && steps[k].node->input_size() == 2) {
    t.shift = channel_values(steps[k].inputs[other(steps[k])], t.out);
    if (!t.shift) return std::nullopt;
    chain = steps[k++].node->output(0);
  }
  if (op("Relu")) {
    t.act.kind = Activation::kRelu;
    ++k;
  } else if (op("Sigmoid") && k + 1 < steps.size() && steps[k + 1].node->op_type() == "Mul") {
    t.act.kind = Activation::kSilu;
    k += 2;
  }
  if (k != steps.size()) return std::nullopt;
  return t;
}

}  // namespace

namespace {

// The normalisation of a channels-last input (N, S..., C) into a channels-last output, the
// tail's per-channel steps and activation included, in the values of the plain path: each
// plane's statistics summed in its order, the same roundings after.
void instance_norm_cl(const Array& x, int64_t c, int64_t inner, const float* ps, const float* pb, float eps,
                      const std::optional<NormTail>& tail, Array& y) {
  constexpr int64_t kBlock = 32;  // channels an item sums
  const int64_t images = x.dim(0), chunks = (inner + kPlaneChunk - 1) / kPlaneChunk;
  const int64_t blocks = (c + kBlock - 1) / kBlock, items = images * chunks * blocks, planes = images * c;
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  // part[plane * chunks + chunk], plane = image * c + channel, as the plain path orders them.
  std::vector<double> part(static_cast<size_t>(planes * chunks)), mean(static_cast<size_t>(planes), 0.0);
  const int64_t grain = std::max<int64_t>(1, kItemWork / (std::min(inner, kPlaneChunk) * std::min(c, kBlock)));
  auto sums = [&](bool square) {
    parallel_for(items, grain, [&](int64_t i0, int64_t i1) {
      double out[kBlock];
      for (int64_t i = i0; i < i1; ++i) {
        const int64_t img = i / (chunks * blocks), k = i / blocks % chunks, b = i % blocks;
        const int64_t c0 = b * kBlock, c1 = std::min(c, c0 + kBlock), at = k * kPlaneChunk;
        pixel_sums(px + (img * inner + at) * c, std::min(kPlaneChunk, inner - at), c, c0, c1,
                   mean.data() + img * c + c0, square, out);
        for (int64_t ch = c0; ch < c1; ++ch) part[static_cast<size_t>((img * c + ch) * chunks + k)] = out[ch - c0];
      }
    });
  };
  auto plane_total = [&](int64_t p) {
    double sum = 0.0;
    for (int64_t q = 0; q < chunks; ++q) sum += part[static_cast<size_t>(p * chunks + q)];
    return sum / static_cast<double>(inner);
  };
  sums(false);
  std::vector<double> means(static_cast<size_t>(planes));
  for (int64_t p = 0; p < planes; ++p) means[static_cast<size_t>(p)] = plane_total(p);
  mean = std::move(means);
  sums(true);
  std::vector<float> mc(static_cast<size_t>(planes)), mul(static_cast<size_t>(planes)),
      add(static_cast<size_t>(planes));
  for (int64_t p = 0; p < planes; ++p) {
    mc[static_cast<size_t>(p)] = static_cast<float>(mean[static_cast<size_t>(p)]);
    mul[static_cast<size_t>(p)] = ps[p % c] / std::sqrt(static_cast<float>(plane_total(p)) + eps);
    add[static_cast<size_t>(p)] = pb[p % c];
  }
  const float* tail_scale = tail && tail->scale ? tail->scale->data() : nullptr;
  const float* tail_shift = tail && tail->shift ? tail->shift->data() : nullptr;
  const Activation act = tail ? tail->act : Activation{};
  constexpr int64_t kPixels = 256;  // pixels an item of the output pass writes
  const int64_t runs = (inner + kPixels - 1) / kPixels;
  parallel_for(images * runs, std::max<int64_t>(1, kItemWork / (kPixels * c)), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t img = i / runs, p0 = i % runs * kPixels, n = std::min(kPixels, inner - p0);
      const float* m = mc.data() + img * c;
      const float* k = mul.data() + img * c;
      const float* b = add.data() + img * c;
      for (int64_t q = 0; q < n; ++q) {
        const float* src = px + (img * inner + p0 + q) * c;
        float* dst = py + (img * inner + p0 + q) * c;
        for (int64_t ch = 0; ch < c; ++ch) dst[ch] = (src[ch] - m[ch]) * k[ch] + b[ch];
        if (tail_scale)
          for (int64_t ch = 0; ch < c; ++ch) dst[ch] = dst[ch] * tail_scale[ch];
        if (tail_shift)
          for (int64_t ch = 0; ch < c; ++ch) dst[ch] = dst[ch] + tail_shift[ch];
      }
      activate_span(py + (img * inner + p0) * c, n * c, act);
    }
  });
}

}  // namespace

bool instance_norm_fast(KernelContext& ctx) {
  if (!fast::enabled() || !has_avx2_fma() || ctx.num_inputs() != 3) return false;
  const Shape x_shape = ctx.input_shape(0);
  const Array& scale = ctx.input(1);
  const Array& bias = ctx.input(2);
  if (ctx.input_dtype(0) != DType::float32 || scale.dtype() != DType::float32 || bias.dtype() != DType::float32 ||
      x_shape.size() < 3)
    return false;
  const int64_t c = x_shape[1], planes = x_shape[0] * c, inner = prod(x_shape, 2, x_shape.size());
  if (scale.size() != c || bias.size() != c || planes == 0 || inner == 0) return false;
  std::optional<NormTail> tail;
  if (!ctx.fused_steps().empty()) tail = norm_tail(ctx, x_shape);
  const Shape out = tail ? tail->out : x_shape;
  check_output(ctx, DType::float32, out);
  const float eps = ctx.attr_float("epsilon", 1e-5f);
  // A channels-last input whose output keeps its shape (no Reshape after it) stays so.
  if (ctx.input_is_cl(0) && out == x_shape) {
    const Array& x = ctx.input_cl(0);
    Array y = Array::uninitialized(DType::float32, x.shape());
    instance_norm_cl(x, c, inner, scale.data<float>(), bias.data<float>(), eps, tail, y);
    ctx.fused_done = tail.has_value();
    fast::note_taken();
    if (ctx.output_prefers_cl(0))
      ctx.set_output_cl(0, std::move(y));
    else
      set_output(ctx, 0, from_channels_last(y));
    return true;
  }
  const Array& x = ctx.input(0);
  const float* px = x.data<float>();
  const float* ps = scale.data<float>();
  const float* pb = bias.data<float>();
  Array y = Array::uninitialized(DType::float32, out);
  float* py = y.mutable_data<float>();
  const int64_t chunks = (inner + kPlaneChunk - 1) / kPlaneChunk, items = planes * chunks;
  const int64_t grain = std::max<int64_t>(1, kItemWork / std::min(inner, kPlaneChunk));
  // Mean, then the centred squares, each summed chunk by chunk and the chunks in order.
  std::vector<double> part(static_cast<size_t>(items)), mean(static_cast<size_t>(planes));
  auto sums = [&](bool square) {
    parallel_for(items, grain, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) {
        const int64_t p = i / chunks, at = i % chunks * kPlaneChunk;
        part[static_cast<size_t>(i)] = plane_sum(px + p * inner + at, std::min(kPlaneChunk, inner - at),
                                                 square ? mean[static_cast<size_t>(p)] : 0.0, square);
      }
    });
  };
  auto plane_total = [&](int64_t p) {
    double s = 0.0;
    for (int64_t q = 0; q < chunks; ++q) s += part[static_cast<size_t>(p * chunks + q)];
    return s / static_cast<double>(inner);
  };
  sums(false);
  for (int64_t p = 0; p < planes; ++p) mean[static_cast<size_t>(p)] = plane_total(p);
  sums(true);
  // The reference's roundings: (x - mean) * k + b in floats, k = scale / sqrt(var + eps).
  std::vector<float> mul(static_cast<size_t>(planes)), add(static_cast<size_t>(planes)),
      mc(static_cast<size_t>(planes));
  for (int64_t p = 0; p < planes; ++p) {
    mc[static_cast<size_t>(p)] = static_cast<float>(mean[static_cast<size_t>(p)]);
    mul[static_cast<size_t>(p)] = ps[p % c] / std::sqrt(static_cast<float>(plane_total(p)) + eps);
    add[static_cast<size_t>(p)] = pb[p % c];
  }
  // The tail's channels: each plane holds per_plane of them, `run` values each.
  const int64_t per_plane = tail ? out[1] / c : 1, run = inner / per_plane;
  const float* tail_scale = tail && tail->scale ? tail->scale->data() : nullptr;
  const float* tail_shift = tail && tail->shift ? tail->shift->data() : nullptr;
  const Activation act = tail ? tail->act : Activation{};
  parallel_for(items, grain, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t p = i / chunks, at = i % chunks * kPlaneChunk, n = std::min(kPlaneChunk, inner - at);
      const size_t pi = static_cast<size_t>(p);
      const float m = mc[pi], k = mul[pi], b = add[pi];
      const float* src = px + p * inner + at;
      float* dst = py + p * inner + at;
      for (int64_t j = 0; j < n; ++j) dst[j] = (src[j] - m) * k + b;
      if (tail_scale || tail_shift)
        for (int64_t j0 = 0; j0 < n;) {
          // The values of one channel of the tail's shape.
          const int64_t r = (at + j0) / run, ch = (p % c) * per_plane + r, j1 = std::min(n, (r + 1) * run - at);
          const float sc = tail_scale ? tail_scale[ch] : 1.0f;
          const float sh = tail_shift ? tail_shift[ch] : 0.0f;
          if (tail_scale)
            for (int64_t j = j0; j < j1; ++j) dst[j] = dst[j] * sc;
          if (tail_shift)
            for (int64_t j = j0; j < j1; ++j) dst[j] = dst[j] + sh;
          j0 = j1;
        }
      activate_span(dst, n, act);
    }
  });
  ctx.fused_done = tail.has_value();
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

bool batch_norm_fast(KernelContext& ctx, const std::vector<float>& mul) {
  if (!fast::enabled() || !has_avx2_fma() || !ctx.input_is_cl(0)) return false;
  for (size_t i = 1; i < 5; ++i)
    if (ctx.input_dtype(i) != DType::float32) return false;
  // A lone Relu after it is applied on the way out; other steps are left to the evaluator.
  const std::vector<FusedStep>& steps = ctx.fused_steps();
  const bool relu = steps.size() == 1 && steps.front().node->op_type() == "Relu";
  const Array& x = ctx.input_cl(0);
  const int64_t c = x.shape().back(), pixels = x.size() / std::max<int64_t>(c, 1);
  const std::vector<float> mean = ctx.input(3).to_vector<float>(), bias = ctx.input(2).to_vector<float>();
  std::optional<Array> reused = ctx.reuse_input_cl(0);
  Array y = reused ? *reused : Array::uninitialized(DType::float32, x.shape());
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  parallel_for(pixels, grain_for(c), [&](int64_t p0, int64_t p1) {
    batch_norm_pixels(px, py, p0, p1, c, mean.data(), mul.data(), bias.data(), relu);
  });
  fast::note_taken();
  ctx.fused_done = relu;
  if (ctx.output_prefers_cl(0))
    ctx.set_output_cl(0, std::move(y));
  else
    set_output(ctx, 0, from_channels_last(y));
  return true;
}

}  // namespace vexa::session::nn

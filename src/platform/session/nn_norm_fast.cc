// Softmax and LayerNormalization in float32 on oneDNN, over rows of the
// contiguous last dimensions: the rows split into ranges on the pool, one primitive per
// distinct range size.
#include <map>

#include "platform/session/nn_common.h"
#include "platform/session/nn_norm.h"
#include "platform/session/onednn.h"
#include "platform/session/parallel.h"

namespace vexa::session::nn {

namespace {

using dnnl::memory;

// The least work worth a row range of its own (elements).
constexpr int64_t kItemWork = int64_t{1} << 15;

// What one range size needs: data describes the rows-by-cols block used for both source and
// destination, scratch the working memory that the primitive expects its caller to supply.
struct Prim {
  memory::desc data, scratch;
  dnnl::primitive p;
};

// rows, cols and threads are what a cached plan must match to be reused. ranges holds half-open
// row intervals, and prim[i] is the index in prims of the primitive that handles ranges[i].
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
  // Maps a row count to its index in prims. Ranges of 4, 3 and 3 rows would give two primitives
  // and prim = {0, 1, 1}.
  std::map<int64_t, size_t> of;
  fast::OneThread one;
  for (const auto& [r0, r1] : plan->ranges) {
    auto found = of.find(r1 - r0);
    if (found == of.end()) {
      Prim p;
      p.data = memory::desc({r1 - r0, cols}, memory::data_type::f32, memory::format_tag::ab);
      const auto pd = make(p.data);
      // A single implementation that fast::optimised rejects drops the whole plan, and the kernel
      // then returns false.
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

// Reuses a plan while rows, cols and the thread count match, else builds one. Nothing else is
// compared here, so whatever make captures, such as epsilon or the flags, must stay the same for a
// node. A oneDNN error while building becomes a null plan, which callers treat as "not handled".
template <class Make>
std::shared_ptr<const Plan> cached(const KernelContext& ctx, int64_t rows, int64_t cols, Make&& make) {
  const int64_t threads = parallel_threads();
  return fast::node_plan<Plan>(
      ctx, [&](const Plan& p) { return p.rows == rows && p.cols == cols && p.threads == threads; },
      [&]() -> std::shared_ptr<const Plan> {
        try {
          return make_plan(rows, cols, threads, make);
        } catch (const dnnl::error&) {
          return nullptr;
        }
      });
}

// Runs the plan's primitives over the ranges; `args(r0, prim)` gives each call's arguments.
template <class Args>
void run(const Plan& plan, Args&& args) {
  // The grain is 1 because the ranges are already sized as units of work. args may be called from
  // several threads at once, so it must only read what they share.
  parallel_for(static_cast<int64_t>(plan.ranges.size()), 1, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const Prim& p = plan.prims[plan.prim[static_cast<size_t>(i)]];
      fast::execute(p.p, p.scratch, args(plan.ranges[static_cast<size_t>(i)].first, p));
    }
  });
}

}  // namespace

// With single_axis the softmax runs over one axis, which must be the last; without it, all
// dimensions from axis on are flattened into one row, as ONNX defined it before opset 13. A false
// return leaves the output unset.
bool softmax_fast(KernelContext& ctx, bool single_axis) {
  if (!fast::enabled() || !ctx.has_input(0)) return false;
  const Array& x = ctx.input(0);
  const int64_t rank = x.ndim();
  if (x.dtype() != DType::float32 || rank == 0 || x.size() == 0) return false;
  const int64_t axis = norm_axis(ctx, ctx.attr_int("axis", single_axis ? -1 : 1), rank);
  if (single_axis && axis != rank - 1) return false;
  // Shape [2, 3, 4] with axis 1 gives 2 rows of 12. Empty inputs have returned above, so rows is
  // not zero.
  const int64_t rows = prod(x.shape(), 0, static_cast<size_t>(axis)), cols = x.size() / rows;
  const auto plan = cached(ctx, rows, cols, [&](const memory::desc& md) {
    // The final 1 is the cols axis of the two-dimensional block, whatever axis the node names.
    const dnnl::softmax_v2_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::softmax_accurate, md,
                                           md, 1);
    return dnnl::softmax_v2_forward::primitive_desc(d, fast::attributes(), fast::engine());
  });
  if (!plan) return false;
  Array y = Array::uninitialized(DType::float32, x.shape());
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  run(*plan, [&](int64_t r0, const Prim& p) {
    return std::unordered_map<int, memory>{{DNNL_ARG_SRC, fast::wrap(p.data, px + r0 * cols)},
                                           {DNNL_ARG_DST, fast::wrap(p.data, py + r0 * cols)}};
  });
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

// Normalises each row of the flattened trailing dimensions with one scale and an optional bias.
// Each check that fails returns false before the output is allocated.
bool layer_norm_fast(KernelContext& ctx) {
  if (!fast::enabled() || !ctx.has_input(0) || !ctx.has_input(1)) return false;
  // Only the normalised result is computed here, so a node that also wants the mean or the inverse
  // deviation (outputs 1 and 2) is declined.
  if (ctx.output_wanted(1) || ctx.output_wanted(2) || ctx.attr_int("stash_type", 1) != 1) return false;
  const Array& x = ctx.input(0);
  const int64_t rank = x.ndim();
  if (x.dtype() != DType::float32 || rank == 0 || x.size() == 0) return false;
  int64_t axis = ctx.attr_int("axis", -1);
  if (axis < -rank || axis >= rank) return false;
  if (axis < 0) axis += rank;
  // Shape [2, 3, 4] with axis -1 gives 6 rows of 4. Scale and bias then need 4 elements each; only
  // the count is compared, so a scale of shape [1, 4] passes too.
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
  const auto plan = cached(ctx, rows, cols, [&](const memory::desc& md) {
    const dnnl::layer_normalization_forward::desc d(dnnl::prop_kind::forward_inference, md, eps, flags);
    return dnnl::layer_normalization_forward::primitive_desc(d, fast::attributes(), fast::engine());
  });
  if (!plan) return false;
  Array y = Array::uninitialized(DType::float32, x.shape());
  const float* px = x.data<float>();
  float* py = y.mutable_data<float>();
  // Scale and bias hold one value per column, so each range reads the whole vectors, without the
  // r0 offset that source and destination take.
  const memory::desc vec({cols}, memory::data_type::f32, memory::format_tag::x);
  run(*plan, [&](int64_t r0, const Prim& p) {
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, fast::wrap(p.data, px + r0 * cols)},
                                         {DNNL_ARG_DST, fast::wrap(p.data, py + r0 * cols)},
                                         {DNNL_ARG_SCALE, fast::wrap(vec, scale.raw())}};
    // The shift argument goes with the use_shift flag: both depend on bias being present.
    if (bias) args.emplace(DNNL_ARG_SHIFT, fast::wrap(vec, bias->raw()));
    return args;
  });
  fast::note_taken();
  set_output(ctx, 0, std::move(y));
  return true;
}

}  // namespace vexa::session::nn

// Loss kernels: NegativeLogLikelihoodLoss and SoftmaxCrossEntropyLoss (log-softmax over
// the class axis, then the negative log-likelihood).
#include <cmath>
#include <optional>

#include "evaluator/elementwise.h"
#include "evaluator/kernel.h"
#include "evaluator/nn_common.h"

namespace vexa::session {

namespace {

using ew::from_compute;
using ew::to_compute;

// Class axis 1 of an (N, C, d1, ..., dk) input, seen as (N, C, D).
struct Layout {
  int64_t n = 0, c = 0, d = 1;
};

Layout layout_of(const KernelContext& ctx, const Array& x, const Array& target) {
  if (x.ndim() < 2) ctx.fail("input must have at least 2 dimensions, not shape {}", shape_str(x.shape()));
  Shape want = x.shape();
  want.erase(want.begin() + 1);
  if (target.shape() != want)
    ctx.fail("target of shape {} does not match input of shape {}", shape_str(target.shape()), shape_str(x.shape()));
  Layout l{x.shape()[0], x.shape()[1], 1};
  for (size_t i = 2; i < x.shape().size(); ++i) l.d *= x.shape()[i];
  return l;
}

// loss[n, d] = -logp[n, t, d] * w[t] with t = target[n, d]; ignored targets give 0 and
// weigh 0. "mean" divides the sum by the total weight (by the element count when the
// node has neither weights nor ignore_index).
template <class T, class I>
Array nll(const KernelContext& ctx, const T* logp, const Layout& l, const I* target, const Shape& target_shape,
          const T* weight) {
  const std::string reduction = ctx.attr_string("reduction", "mean");
  if (reduction != "none" && reduction != "sum" && reduction != "mean")
    ctx.fail("reduction must be \"none\", \"sum\" or \"mean\", not \"{}\"", reduction);
  const bool has_ignore = ctx.has_attr("ignore_index");
  const int64_t ignore = ctx.attr_int("ignore_index", 0);
  Array per(dtype_v<T>, target_shape);
  T* out = per.mutable_data<T>();
  double total = 0, total_weight = 0;
  for (int64_t n = 0; n < l.n; ++n)
    for (int64_t d = 0; d < l.d; ++d) {
      const int64_t k = n * l.d + d;
      const int64_t t = static_cast<int64_t>(target[k]);
      if (has_ignore && t == ignore) {
        out[k] = T(0);
        continue;
      }
      if (t < 0 || t >= l.c) ctx.fail("target {} is outside the {} classes", t, l.c);
      const T w = weight ? weight[t] : T(1);
      out[k] = -logp[(n * l.c + t) * l.d + d] * w;
      total += static_cast<double>(out[k]);
      total_weight += static_cast<double>(w);
    }
  if (reduction == "none") return per;
  const double denom = reduction == "sum"       ? 1.0
                       : (weight || has_ignore) ? total_weight
                                                : static_cast<double>(l.n * l.d);
  return Array::scalar(static_cast<T>(total / denom));
}

template <class F>
void visit_index(const KernelContext& ctx, DType d, F&& f) {
  if (!in_mask(kIndexTypes, d)) ctx.fail("target must be int32 or int64, not {}", dtype_name(d));
  visit_dtype<kIndexTypes>(d, std::forward<F>(f));
}

// Weights: one per class, of the input's element type.
const Array* class_weights(const KernelContext& ctx, size_t i, const Array& x, int64_t classes) {
  if (!ctx.has_input(i)) return nullptr;
  const Array& w = ctx.input(i);
  if (w.dtype() != x.dtype() || w.shape() != Shape{classes})
    ctx.fail("weights must be {} of shape ({},), not {} {}", dtype_name(x.dtype()), classes, dtype_name(w.dtype()),
             shape_str(w.shape()));
  return &w;
}

// The loss of `logp` (compute type T) against input 1, weighted by input 2 when given.
template <class T>
Array loss_of(const KernelContext& ctx, const T* logp, const Layout& l, const Array& target, const Array& x) {
  const Array* w = class_weights(ctx, 2, x, l.c);
  const std::optional<Array> wc = w ? std::optional(to_compute(*w)) : std::nullopt;
  Array loss;
  visit_index(ctx, target.dtype(), [&]<class I>() {
    loss = nll<T>(ctx, logp, l, target.data<I>(), target.shape(), wc ? wc->data<T>() : nullptr);
  });
  return from_compute(std::move(loss), x.dtype());
}

void negative_log_likelihood_loss(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const Array& target = ctx.input(1);
  const Layout l = layout_of(ctx, x, target);
  visit_dtype<kFloatTypes | kHalfAsFloat>(x.dtype(), [&]<class T>() {
    const Array xc = to_compute(x);
    ctx.outputs = {loss_of(ctx, xc.data<T>(), l, target, x)};
  });
}

void softmax_cross_entropy_loss(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  const Array& labels = ctx.input(1);
  const Layout l = layout_of(ctx, x, labels);
  visit_dtype<kFloatTypes | kHalfAsFloat>(x.dtype(), [&]<class T>() {
    const Array xc = to_compute(x);
    Array logp(dtype_v<T>, x.shape());
    nn::soft_lanes(nn::Soft::log_softmax, xc.data<T>(), logp.mutable_data<T>(), l.n, l.c, l.d);
    ctx.outputs = {loss_of(ctx, logp.data<T>(), l, labels, x)};
    if (ctx.output_wanted(1)) ctx.outputs.push_back(from_compute(std::move(logp), x.dtype()));
  });
}

// Versions 12 and 13 differ only in the element types they list.
constexpr KernelEntry kLossKernels[] = {
    {"NegativeLogLikelihoodLoss", 12, negative_log_likelihood_loss},
    {"SoftmaxCrossEntropyLoss", 12, softmax_cross_entropy_loss},
};

}  // namespace

std::span<const KernelEntry> loss_kernels() { return kLossKernels; }

}  // namespace vexa::session

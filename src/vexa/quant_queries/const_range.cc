// The range of a constant input, per layer or per output channel of its node.
#include <algorithm>
#include <cmath>
#include <limits>

#include "support/array_math.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_queries/const_range.h"
#include "vexa/quant_queries/node_attrs.h"
#include "vexa/quant_vocab/record.h"

namespace vexa {

namespace {

using qmath_detail::int_attr;
using qmath_detail::is_recurrent_op;
using qmath_detail::n_directions;

// Minimum and maximum over blocks of a constant: `n` runs of `len` elements, the first at
// `begin`, each `stride` after the last. NaN propagates, as numpy's min and max.
class Blocks {
 public:
  Blocks(const Array& a, std::string name) : a_(a), name_(std::move(name)) {}

  int64_t dim(size_t i) const {
    if (i >= a_.shape().size()) fail("The constant '{}' of shape {} has no axis {}", name_, shape_str(a_.shape()), i);
    return a_.shape()[i];
  }
  // Elements per index of axis `i` (the product of the later extents).
  int64_t inner(size_t i) const {
    int64_t n = 1;
    for (size_t k = i + 1; k < a_.shape().size(); ++k) n *= a_.shape()[k];
    return n;
  }
  void index_check(int64_t idx, size_t axis) const {
    if (idx >= dim(axis))
      fail("index {} is out of bounds for axis {} of the constant '{}' of shape {}", idx, axis, name_,
           shape_str(a_.shape()));
  }

  void add(ConstRange& r, int64_t begin, int64_t len, int64_t n = 1, int64_t stride = 0) const {
    if (len <= 0 || n <= 0) fail("The range of an empty block of the constant '{}' is undefined", name_);
    if (begin < 0 || begin + (n - 1) * stride + len > a_.size())
      fail("A block of the constant '{}' lies outside its {} elements", name_, a_.size());
    if (a_.dtype() == DType::float32) {
      add_floats(r, begin, len, n, stride);
      return;
    }
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool nan = false;
    visit_dtype(a_.dtype(), [&]<class T>() {
      const T* p = a_.data<T>();
      for (int64_t k = 0; k < n; ++k)
        for (int64_t i = begin + k * stride, e = i + len; i < e; ++i) {
          const double v = cast_value<double>(p[i]);
          nan |= std::isnan(v);
          lo = v < lo ? v : lo;
          hi = v > hi ? v : hi;
        }
    });
    r.min.push_back(nan ? std::nan("") : lo);
    r.max.push_back(nan ? std::nan("") : hi);
  }

 private:
  // add's extremes of float32 blocks, eight lanes at a time: the same values, a zero extreme
  // signed by the first zero of the blocks in order, as the element-wise scan keeps it.
  void add_floats(ConstRange& r, int64_t begin, int64_t len, int64_t n, int64_t stride) const {
    const float* p = a_.data<float>();
    FloatExtremes e = float_extremes(p + begin, len);
    for (int64_t k = 1; k < n; ++k) {
      const FloatExtremes x = float_extremes(p + begin + k * stride, len);
      e.min = x.min < e.min ? x.min : e.min;
      e.max = x.max > e.max ? x.max : e.max;
      e.nan |= x.nan;
    }
    if (e.nan) {
      r.min.push_back(std::nan(""));
      r.max.push_back(std::nan(""));
      return;
    }
    if (e.min == 0 || e.max == 0)
      for (int64_t k = 0; k < n; ++k) {
        const float* b = p + begin + k * stride;
        if (const float* z = std::find(b, b + len, 0.0f); z != b + len) {
          if (e.min == 0) e.min = *z;
          if (e.max == 0) e.max = *z;
          break;
        }
      }
    r.min.push_back(e.min);
    r.max.push_back(e.max);
  }

  const Array& a_;
  std::string name_;
};

int64_t graph_dim(const Shape& shape, int64_t i, const std::string& name) {
  const int64_t r = static_cast<int64_t>(shape.size());
  const int64_t j = i < 0 ? i + r : i;
  if (j < 0 || j >= r) fail("The shape {} of the constant '{}' has no axis {}", shape_str(shape), name, i);
  return shape[static_cast<size_t>(j)];
}

}  // namespace

ConstRange get_const_min_max(const IRGraph& ir, const onnx::NodeProto& node, const std::string& inp,
                             std::string_view qmethod, const std::optional<Array>& const_val) {
  ConstRange r;
  r.qmethod = std::string(qmethod);
  const std::optional<Array> graph_const = const_val ? std::nullopt : ir.get_const(inp);
  if (!const_val && !graph_const) fail("'{}' is no constant of the graph", inp);
  const Array& c = const_val ? *const_val : *graph_const;
  // The constant's own data gives its shape: the graph's record of a constant that folding
  // made from computed values, or that a rewrite reshaped, may still hold the old extents.
  const Shape shape = c.shape();
  const Blocks b(c, inp);
  const std::string& op = node.op_type();
  auto input_is = [&](int i) { return node.input_size() > i && node.input(i) == inp; };
  auto is_const = [&](int i) {
    return node.input_size() > i && std::find(ir.consts.begin(), ir.consts.end(), node.input(i)) != ir.consts.end();
  };
  // Range k: element k of a one-axis bias.
  auto per_element = [&](int64_t count) {
    for (int64_t k = 0; k < count; ++k) {
      b.index_check(k, 0);
      b.add(r, k * b.inner(0), b.inner(0));
    }
  };

  if (qmethod == qval::channel) {
    if (op == "Conv" || op == "ConvTranspose") {
      if (input_is(1)) {
        if (op == "Conv") {
          for (int64_t k = 0; k < graph_dim(shape, 0, inp); ++k) {
            b.index_check(k, 0);
            b.add(r, k * b.inner(0), b.inner(0));
          }
        } else {
          // Group by group: the rows of a group on axis 0, one output channel on axis 1.
          const int64_t group = int_attr(ir, node, "group");
          if (group <= 0) fail("ConvTranspose('{}'): group {} is not positive", node.name(), group);
          const int64_t cnt0 = graph_dim(shape, 0, inp) / group;
          for (int64_t g = 0; g < group; ++g)
            for (int64_t k = 0; k < graph_dim(shape, 1, inp); ++k) {
              b.index_check(k, 1);
              b.index_check((g + 1) * cnt0 - 1, 0);
              b.add(r, (g * cnt0 * b.dim(1) + k) * b.inner(1), b.inner(1), cnt0, b.dim(1) * b.inner(1));
            }
        }
      }
      if (node.input_size() > 2 && input_is(2) && is_const(1)) per_element(graph_dim(shape, 0, inp));
    } else if (op == "Gemm") {
      if (input_is(0) || input_is(1)) {
        const bool b_const = input_is(1);
        const int64_t trans = int_attr(ir, node, b_const ? "transB" : "transA");
        if (trans == static_cast<int64_t>(b_const)) {
          for (int64_t k = 0; k < graph_dim(shape, 0, inp); ++k) {
            b.index_check(k, 0);
            b.add(r, k * b.inner(0), b.inner(0));
          }
        } else {
          for (int64_t k = 0; k < graph_dim(shape, 1, inp); ++k) {
            b.index_check(k, 1);
            b.add(r, k * b.inner(1), b.inner(1), b.dim(0), b.dim(1) * b.inner(1));
          }
        }
      }
      if (node.input_size() > 2 && input_is(2) && (is_const(0) || is_const(1))) {
        const int64_t n = graph_dim(shape, -1, inp);
        if (shape.size() == 1) {
          per_element(n);
        } else {
          for (int64_t k = 0; k < n; ++k) {
            b.index_check(k, 1);
            b.add(r, k * b.inner(1), b.inner(1), b.dim(0), b.dim(1) * b.inner(1));
          }
        }
      }
    } else if (is_recurrent_op(op)) {
      const int n_in = node.input_size();
      if (input_is(1) || input_is(2) || (n_in > 3 && input_is(3)) || (n_in > 7 && input_is(7)) ||
          (n_in > 8 && input_is(8))) {
        const int64_t d0 = graph_dim(shape, 0, inp), d1 = graph_dim(shape, 1, inp);
        for (int64_t d = 0; d < d0; ++d)
          for (int64_t k = 0; k < d1; ++k) {
            b.index_check(d, 0);
            b.index_check(k, 1);
            b.add(r, (d * b.dim(1) + k) * b.inner(1), b.inner(1));
          }
      }
    }
  } else if (is_recurrent_op(op) && node.input_size() > 3 && node.input(3) == inp) {
    // [directions, 2, rest]: the input biases of all directions, then the recurrence biases.
    const int64_t d0 = b.dim(0);
    if (d0 == 0 || c.size() % (d0 * 2) != 0)
      fail("cannot reshape the constant '{}' of shape {} into two halves per direction", inp, shape_str(c.shape()));
    const int64_t rest = c.size() / (d0 * 2);
    for (int64_t h = 0; h < 2; ++h) b.add(r, h * rest, rest, d0, 2 * rest);
  }

  if (r.min.empty() || r.max.empty()) {
    r = ConstRange{{}, {}, std::string(qval::layer)};
    b.add(r, 0, c.size());
  }
  return r;
}

}  // namespace vexa

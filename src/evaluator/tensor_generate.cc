// Kernels that create tensors: constants, ranges, eye and triangle masks, random values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "evaluator/tensor_kernels.h"
#include "evaluator/tensor_util.h"
#include "support/tensor_proto.h"

namespace vexa::session::tensor {
namespace {

// Dense form of a sparse tensor attribute: values scattered at their indices (flat, or
// one coordinate tuple per value).
Array densify(const KernelContext& ctx, const onnx::SparseTensorProto& sparse) {
  // The value and index arrays are decoded first, since the number of values sets which index
  // shapes are valid.
  const Array values = to_array(sparse.values());
  const Array index_array = to_array(sparse.indices());
  const std::vector<int64_t> indices = int_values(ctx, index_array, "sparse indices");
  const Shape shape(sparse.dims().begin(), sparse.dims().end());
  // Only positions named by an index are written below, so every other element keeps what
  // new_output put there.
  Array out = new_output(ctx, values.dtype(), shape, "sparse_value");
  const int64_t nnz = values.size();
  const auto rank = static_cast<int64_t>(shape.size());
  // Indices of shape [nnz] are flat positions, of shape [nnz, rank] coordinates.
  const bool tuples = index_array.ndim() == 2;
  // Three values in a [4, 5] tensor need indices of shape [3] or [3, 2]. The loops below index by
  // e and by e * rank + d without further length checks, so they depend on this test.
  if (index_array.shape() != (tuples ? Shape{nnz, rank} : Shape{nnz}))
    ctx.fail("sparse_value has indices of shape {} for {} values of rank {}", shape_str(index_array.shape()), nnz,
             rank);
  const std::vector<int64_t> st = strides_of(shape);
  // Elements are moved as raw units of their byte size, so one loop serves all element types of
  // equal width and no value is converted.
  visit_itemsize(values.itemsize(), [&]<class U>() {
    const U* src = raw_as<U>(values);
    U* dst = mutable_raw_as<U>(out);
    for (int64_t e = 0; e < nnz; ++e) {
      int64_t off = 0;
      if (tuples) {
        for (int64_t d = 0; d < rank; ++d) {
          const int64_t x = indices[static_cast<size_t>(e * rank + d)];
          // Each coordinate is checked against its own axis because the sum alone can't tell: in
          // shape [4, 5], the tuple (0, 7) would give offset 7, which belongs to (1, 2).
          if (x < 0 || x >= shape[static_cast<size_t>(d)])
            ctx.fail("sparse index {} is out of range for axis {} of size {}", x, d, shape[static_cast<size_t>(d)]);
          off += x * st[static_cast<size_t>(d)];
        }
      } else {
        off = indices[static_cast<size_t>(e)];
        if (off < 0 || off >= out.size()) ctx.fail("sparse index {} is out of range for {} elements", off, out.size());
      }
      // Duplicate indices are accepted, and the later value overwrites the earlier one.
      dst[off] = src[e];
    }
  });
  return out;
}

// Builds the range for one element type: the count is fixed and checked against the size limit
// before the output is allocated, then each element is computed from its index. The callers'
// arrays must hold one element each of type T, which range_op checks.
template <class T>
Array range_typed(const KernelContext& ctx, const Array& start_a, const Array& limit_a, const Array& delta_a) {
  const T start = start_a.data<T>()[0], limit = limit_a.data<T>()[0], delta = delta_a.data<T>()[0];
  int64_t count = 0;
  const int64_t cap = kMaxOutputBytes / static_cast<int64_t>(sizeof(T));
  if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>) {
    const auto s = cast_value<double>(start), l = cast_value<double>(limit), d = cast_value<double>(delta);
    // Past this test the division below has a finite, nonzero divisor, and the count can't be NaN.
    if (d == 0 || !std::isfinite(s) || !std::isfinite(l) || !std::isfinite(d))
      ctx.fail("start {}, limit {} and delta {} give no finite range", s, l, d);
    // Rounding up keeps the last partial step: start 1, limit 2, delta 0.3 gives 3.33, so 4
    // elements, 1, 1.3, 1.6 and 1.9. A limit on the wrong side of start gives a negative n and an
    // empty output.
    const double n = std::ceil((l - s) / d);
    // The limit is tested while n is still a double, as converting a double beyond the int64_t
    // range is undefined.
    if (n > static_cast<double>(cap)) ctx.fail("range of {} elements is too large", n);
    count = n > 0 ? static_cast<int64_t>(n) : 0;
    Array out(dtype_v<T>, {count});
    T* y = out.mutable_data<T>();
    // Multiplying by i rather than adding d repeatedly keeps rounding errors from building up
    // along the range.
    for (int64_t i = 0; i < count; ++i) y[i] = cast_value<T>(s + static_cast<double>(i) * d);
    return out;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    const auto s = static_cast<int64_t>(start), l = static_cast<int64_t>(limit), d = static_cast<int64_t>(delta);
    if (d == 0) ctx.fail("delta is 0");
    // |limit - start| and |delta| as unsigned values: no overflow at the type's extremes.
    uint64_t span = 0, step = 0;
    // When delta points away from limit, or start equals limit, neither branch runs. The step then
    // stays 0, which the count below reads as an empty range.
    if (d > 0 && l > s) {
      span = static_cast<uint64_t>(l) - static_cast<uint64_t>(s);
      step = static_cast<uint64_t>(d);
    } else if (d < 0 && l < s) {
      span = static_cast<uint64_t>(s) - static_cast<uint64_t>(l);
      // Subtracting from unsigned zero gives the magnitude of a negative delta, even for the
      // lowest int64_t, whose negation would overflow as a signed value.
      step = uint64_t{0} - static_cast<uint64_t>(d);
    }
    // This is a ceiling division that can't overflow, unlike adding step - 1 first. Start 10,
    // limit 3, delta -3 has span 7 and step 3, so 2 + 1 = 3 elements: 10, 7 and 4.
    const uint64_t n = step ? span / step + (span % step != 0) : 0;
    if (n > static_cast<uint64_t>(cap)) ctx.fail("range of {} elements is too large", n);
    count = static_cast<int64_t>(n);
    Array out(dtype_v<T>, {count});
    T* y = out.mutable_data<T>();
    for (int64_t i = 0; i < count; ++i)
      y[i] = static_cast<T>(static_cast<uint64_t>(s) + static_cast<uint64_t>(i) * static_cast<uint64_t>(d));
    return out;
  } else {
    ctx.fail("does not make ranges of {}", dtype_name(dtype_v<T>));
  }
}

// Seeded from the `seed` attribute when present, else from the system.
std::mt19937_64 make_rng(const KernelContext& ctx) {
  // A new engine is made per call, so a node with a seed repeats the same sequence on each run.
  if (ctx.has_attr("seed")) {
    const float seed = ctx.attr_float("seed", 0.0f);
    uint32_t bits = 0;
    // The float's bit pattern becomes the seed, so fractions stay distinct: 0.25 and 0.5 would
    // both turn into 0 if converted to an integer.
    std::memcpy(&bits, &seed, sizeof(bits));
    return std::mt19937_64(bits);
  }
  return std::mt19937_64(std::random_device{}());
}

// The kernel's own default applies only when the attribute is absent; a dtype that is present wins
// over the input's type in the "like" kernels.
DType dtype_attr(const KernelContext& ctx, DType dflt) {
  return ctx.has_attr("dtype") ? dtype_from_onnx(static_cast<int32_t>(ctx.attr_int("dtype", 1))) : dflt;
}

// Draws one double per element in storage order and casts it to the output type. The distribution
// is taken by value, so any state it keeps between draws starts afresh with each call.
template <class Dist>
Array random_fill(const KernelContext& ctx, DType dtype, const Shape& shape, Dist dist) {
  Array out = new_output(ctx, dtype, shape);
  std::mt19937_64 rng = make_rng(ctx);
  visit_dtype(dtype, [&]<class T>() {
    T* y = out.mutable_data<T>();
    for (int64_t i = 0; i < out.size(); ++i) y[i] = cast_value<T>(dist(rng));
  });
  return out;
}

void random_normal_impl(KernelContext& ctx, DType dtype, const Shape& shape) {
  const double mean = ctx.attr_float("mean", 0.0f), scale = ctx.attr_float("scale", 1.0f);
  // The negated comparison also rejects a NaN scale, which scale < 0 would let through.
  if (!(scale >= 0)) ctx.fail("scale {} is negative", scale);
  ctx.outputs = {random_fill(ctx, dtype, shape, std::normal_distribution<double>(mean, scale))};
}

void random_uniform_impl(KernelContext& ctx, DType dtype, const Shape& shape) {
  const double low = ctx.attr_float("low", 0.0f), high = ctx.attr_float("high", 1.0f);
  // Equal bounds are accepted, while a NaN in either bound fails the comparison and is rejected.
  if (!(low <= high)) ctx.fail("low {} is above high {}", low, high);
  ctx.outputs = {random_fill(ctx, dtype, shape, std::uniform_real_distribution<double>(low, high))};
}

// The value of a Constant node.
Array constant_value(const KernelContext& ctx) {
  static const char* const kinds[] = {"value",     "sparse_value", "value_float",  "value_floats",
                                      "value_int", "value_ints",   "value_string", "value_strings"};
  int present = 0;
  // The string kinds are counted too, so a node that holds one reaches the specific message at the
  // end instead of being told it has no value.
  for (const char* k : kinds) present += ctx.has_attr(k) ? 1 : 0;
  if (present != 1) ctx.fail("needs exactly one value attribute, has {}", present);
  if (ctx.has_attr("value")) return *ctx.attr_tensor("value");
  if (ctx.has_attr("sparse_value")) {
    const onnx::AttributeProto* a = ctx.attr("sparse_value");
    if (a->type() != onnx::AttributeProto::SPARSE_TENSOR) ctx.fail("sparse_value is not a sparse tensor");
    return densify(ctx, a->sparse_tensor());
  }
  if (ctx.has_attr("value_float")) return Array::scalar<float>(ctx.attr_float("value_float", 0.0f));
  if (ctx.has_attr("value_floats")) return Array::from_vector(ctx.attr_floats("value_floats"));
  if (ctx.has_attr("value_int")) return Array::scalar<int64_t>(ctx.attr_int("value_int", 0));
  if (ctx.has_attr("value_ints")) return Array::from_vector(ctx.attr_ints("value_ints"));
  // The function ends here without a return value, so it depends on fail not returning.
  ctx.fail("string constants are not supported");
}

// A Constant node's value kept for the node's later runs, read-only (no reader writes it in
// place); large values are made again each run instead of held twice beside the model's.
struct KeptConstant : NodeState {
  Array value;
};
// The limit is inclusive and equals 65536 bytes: 16384 float32 elements are kept, 16385 are
// rebuilt on each run.
constexpr size_t kKeptConstantBytes = size_t{64} << 10;

}  // namespace

// Looks for a kept value, otherwise builds one and stores it if it is small enough. The lock isn't
// held while building, so concurrent first runs may each build the value, and the last one stored
// stays.
void constant(KernelContext& ctx) {
  NodeCache* cache = ctx.cache();
  if (cache) {
    std::lock_guard<std::mutex> lock(cache->mu);
    // The cast gives null both for an empty state and for a state of another type, and either way
    // the value is built below. The lock is held until the output is assigned, so another run
    // can't replace the state while it is being read.
    if (const auto* kept = dynamic_cast<const KeptConstant*>(cache->state.get())) {
      ctx.outputs.assign(1, kept->value);
      return;
    }
  }
  // The lambda bounds the lifetime of the scope object, so the buffer source is switched for
  // building the value and for nothing after it.
  Array value = [&] {
    const BufferSourceScope heap(nullptr);  // a kept value stays out of the run's storage
    return constant_value(ctx);
  }();
  if (cache && value.nbytes() <= kKeptConstantBytes) {
    // The flag is set before the value reaches the cache or the outputs, so no other run can see
    // it while it is still writable.
    value.set_readonly();
    auto kept = std::make_shared<KeptConstant>();
    kept->value = value;
    std::lock_guard<std::mutex> lock(cache->mu);
    cache->state = std::move(kept);
  }
  ctx.outputs = {std::move(value)};
}

// Without a value attribute the fill is a float32 zero; with one, it sets both the element type
// and the contents of the output.
void constant_of_shape(KernelContext& ctx) {
  const Shape shape = int_input(ctx, 0, "shape");
  Array value = Array::scalar<float>(0.0f);
  if (auto v = ctx.attr_tensor("value")) {
    // The test is on the element count, so a scalar and a tensor of shape [1] or [1, 1] are
    // equally accepted.
    if (v->size() != 1) ctx.fail("value must hold one element, not shape {}", shape_str(v->shape()));
    value = *v;
  }
  Array out = new_output(ctx, value.dtype(), shape);
  visit_itemsize(value.itemsize(), [&]<class U>() {
    U* y = mutable_raw_as<U>(out);
    std::fill(y, y + out.size(), raw_as<U>(value)[0]);
  });
  ctx.outputs = {std::move(out)};
}

// Checks that the inputs have one element and a common type before range_typed reads all three as
// the type T chosen from start.
void range_op(KernelContext& ctx) {
  const Array& start = ctx.input(0);
  const Array& limit = ctx.input(1);
  const Array& delta = ctx.input(2);
  for (const Array* a : {&start, &limit, &delta}) {
    if (a->size() != 1) ctx.fail("start, limit and delta must be scalars, not shape {}", shape_str(a->shape()));
    if (a->dtype() != start.dtype()) ctx.fail("start, limit and delta differ in type");
  }
  visit_dtype(start.dtype(), [&]<class T>() { ctx.outputs = {range_typed<T>(ctx, start, limit, delta)}; });
}

// Sets ones on the diagonal shifted by k and writes nothing else, so the zeros must come from the
// Array constructor. With 3 rows, 4 columns and k = 1, the ones are at (0, 1), (1, 2) and (2, 3).
void eye_like(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  if (in.ndim() != 2) ctx.fail("input must have rank 2, not {}", in.ndim());
  const int64_t k = ctx.attr_int("k", 0);
  Array out(dtype_attr(ctx, in.dtype()), in.shape());
  const int64_t rows = in.shape()[0], cols = in.shape()[1];
  visit_dtype(out.dtype(), [&]<class T>() {
    T* y = out.mutable_data<T>();
    for (int64_t i = 0; i < rows; ++i) {
      // A diagonal wholly outside the matrix ends the loop before i + k is computed, which could
      // overflow for a very large k.
      if (k >= cols || k <= -rows) break;
      const int64_t j = i + k;
      if (j >= 0 && j < cols) y[i * cols + j] = cast_value<T>(1);
    }
  });
  ctx.outputs = {std::move(out)};
}

void trilu(KernelContext& ctx) {
  const Array& in = ctx.input(0);
  if (in.ndim() < 2) ctx.fail("input must have rank >= 2, not {}", in.ndim());
  const bool upper = ctx.attr_int("upper", 1) != 0;
  const int64_t rows = in.dim(-2), cols = in.dim(-1);
  const int64_t bound = rows + cols;
  // Any k beyond the matrix has the same effect as the bound, so clamping leaves the result
  // unchanged and keeps i + k below from overflowing.
  const int64_t k = std::clamp(ctx.has_input(1) ? int_scalar(ctx, 1, "k") : int64_t{0}, -bound, bound);
  Array out = in.copy();
  // An empty matrix gives 0 here, which avoids dividing by zero and skips the loops.
  const int64_t mats = rows * cols > 0 ? in.size() / (rows * cols) : 0;
  visit_itemsize(in.itemsize(), [&]<class U>() {
    U* y = mutable_raw_as<U>(out);
    for (int64_t m = 0; m < mats; ++m)
      for (int64_t i = 0; i < rows; ++i) {
        // With 3 columns and k = 1, upper clears column 0 of row 0 and columns 0 and 1 of row 1.
        // The clamps below keep the cleared part inside the row when the edge falls to either side
        // of it.
        U* row = y + (m * rows + i) * cols;
        // upper keeps j >= i + k, lower keeps j <= i + k.
        const int64_t edge = i + k;
        if (upper)
          std::fill(row, row + std::clamp(edge, int64_t{0}, cols), U{0});
        else
          std::fill(row + std::clamp(edge + 1, int64_t{0}, cols), row + cols, U{0});
      }
  });
  ctx.outputs = {std::move(out)};
}

void random_normal(KernelContext& ctx) {
  random_normal_impl(ctx, dtype_attr(ctx, DType::float32), ctx.attr_ints("shape"));
}

// Takes the shape, and by default the element type, from the input; the input's values aren't
// read.
void random_normal_like(KernelContext& ctx) {
  random_normal_impl(ctx, dtype_attr(ctx, ctx.input(0).dtype()), ctx.input(0).shape());
}

void random_uniform(KernelContext& ctx) {
  random_uniform_impl(ctx, dtype_attr(ctx, DType::float32), ctx.attr_ints("shape"));
}

void random_uniform_like(KernelContext& ctx) {
  random_uniform_impl(ctx, dtype_attr(ctx, ctx.input(0).dtype()), ctx.input(0).shape());
}

// Compares one uniform draw per element with its probability. Draws lie in [0, 1), so probability
// 0 gives 0 and probability 1 gives 1.
void bernoulli(KernelContext& ctx) {
  const Array& p = ctx.input(0);
  Array out(dtype_attr(ctx, p.dtype()), p.shape());
  const std::vector<double> prob = p.to_vector<double>();
  std::mt19937_64 rng = make_rng(ctx);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  visit_dtype(out.dtype(), [&]<class T>() {
    T* y = out.mutable_data<T>();
    for (size_t i = 0; i < prob.size(); ++i) {
      // Written as a negated range test so that NaN is rejected as well.
      if (!(prob[i] >= 0 && prob[i] <= 1)) ctx.fail("probability {} is outside [0, 1]", prob[i]);
      y[i] = cast_value<T>(u(rng) < prob[i] ? 1 : 0);
    }
  });
  ctx.outputs = {std::move(out)};
}

// Each row of the input holds unnormalised log-probabilities of the classes; each output
// row holds `sample_size` class indices drawn from that distribution.
void multinomial(KernelContext& ctx) {
  const Array& x = ctx.input(0);
  if (x.ndim() != 2) ctx.fail("input must be (batch_size, class_size), got {}", shape_str(x.shape()));
  const int64_t batch = x.dim(0), classes = x.dim(1);
  const int64_t samples = ctx.attr_int("sample_size", 1);
  if (samples < 1) ctx.fail("sample_size {} is below 1", samples);
  const DType dtype = dtype_attr(ctx, DType::int32);
  if (dtype != DType::int32 && dtype != DType::int64)
    ctx.fail("dtype must be int32 or int64, got {}", dtype_name(dtype));
  // The maximum of a row is dereferenced below, so a row must have at least one class; an empty
  // batch has no rows and passes.
  if (classes == 0 && batch > 0) ctx.fail("input has no classes to draw from");
  Array out = new_output(ctx, dtype, {batch, samples});
  const std::vector<double> logits = x.to_vector<double>();
  std::mt19937_64 rng = make_rng(ctx);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> cdf(static_cast<size_t>(classes));
  visit_dtype(dtype, [&]<class T>() {
    T* y = out.mutable_data<T>();
    for (int64_t b = 0; b < batch; ++b) {
      const double* row = logits.data() + b * classes;
      const double top = *std::max_element(row, row + classes);
      if (std::isnan(top)) ctx.fail("row {} of the input holds NaN", b);
      double total = 0;
      // Subtracting the row's maximum scales all weights alike and keeps exp from overflowing:
      // logits 1000 and 1000 become weights 1 and 1, with running sums 1 and 2. The sums stay
      // unnormalised.
      for (int64_t c = 0; c < classes; ++c) cdf[static_cast<size_t>(c)] = total += std::exp(row[c] - top);
      for (int64_t s = 0; s < samples; ++s) {
        const double r = u(rng) * total;
        // Finds the first running sum above r: with sums 1 and 2, a draw of 0.75 gives r = 1.5 and
        // class 1. A class of weight 0 repeats the sum before it and so is passed over.
        const auto it = std::upper_bound(cdf.begin(), cdf.end(), r);
        // If rounding makes r equal to the total, the search runs off the end, and the last class
        // is taken instead.
        const int64_t c = std::min<int64_t>(it - cdf.begin(), classes - 1);
        y[b * samples + s] = static_cast<T>(c);
      }
    }
  });
  ctx.outputs = {std::move(out)};
}

}  // namespace vexa::session::tensor

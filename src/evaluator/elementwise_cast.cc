// Element-type conversions and Identity.
#include <cmath>
#include <cstring>

#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"

namespace vexa::session::ew {

namespace {

// double -> float rounded to odd: correctly rounded when the float is rounded once more
// to a format of at most 22 significand bits (float16, bfloat16).
float to_float_round_odd(double d) {
  float f = static_cast<float>(d);
  if (!std::isfinite(f) || static_cast<double>(f) == d) return f;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  if (!(bits & 1u)) {
    // f is even and inexact: step one unit toward d.
    if ((std::fabs(static_cast<double>(f)) > std::fabs(d)))
      --bits;
    else
      ++bits;
  }
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

template <class To, class From>
To convert(From x) {
  if constexpr (std::is_same_v<From, double> && (std::is_same_v<To, float16_t> || std::is_same_v<To, bfloat16_t>))
    return To(to_float_round_odd(x));
  else
    return cast_value<To>(x);
}

// Float-to-integer conversions of NaN and out-of-range values saturate (NaN gives 0).
Array cast_to(const KernelContext& ctx, const Array& x, DType to) {
  if (x.dtype() == to) return x;
  if (!is_array_dtype(to)) ctx.fail("cannot cast to element type {}", dtype_name(to));
  Array out(to, x.shape());
  visit_dtype(x.dtype(), [&]<class From>() {
    visit_dtype(to, [&]<class To>() {
      map_elements(
          x.data<From>(), out.mutable_data<To>(), x.size(), [](From v) { return convert<To>(v); }, kPool);
    });
  });
  return out;
}

DType target_type(const KernelContext& ctx) {
  if (!ctx.has_attr("to")) ctx.fail("attribute 'to' is required");
  const onnx::AttributeProto* a = ctx.attr("to");
  // Opset 1 names the type as a string ("FLOAT", ...).
  if (a->type() == onnx::AttributeProto::STRING) {
    onnx::TensorProto::DataType t;
    if (!onnx::TensorProto::DataType_Parse(a->s(), &t)) ctx.fail("unknown element type \"{}\"", a->s());
    return static_cast<DType>(t);
  }
  const int64_t code = ctx.attr_int("to", 0);
  if (code < 0 || code > 1000) ctx.fail("unknown element type code {}", code);
  try {
    return dtype_from_onnx(static_cast<int32_t>(code));
  } catch (const ValueError& e) {
    ctx.fail("{}", e.what());
  }
}

}  // namespace

void cast(KernelContext& ctx) { ctx.outputs = {cast_to(ctx, ctx.input(0), target_type(ctx))}; }

void cast_like(KernelContext& ctx) { ctx.outputs = {cast_to(ctx, ctx.input(0), ctx.input(1).dtype())}; }

void identity(KernelContext& ctx) { ctx.outputs = {ctx.input(0)}; }

}  // namespace vexa::session::ew

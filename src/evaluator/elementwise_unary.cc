// Unary math, logic and bit kernels.
#include <cmath>

#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"

namespace vexa::session::ew {

void abs(KernelContext& ctx) {
  unary<kNumericTypes>(ctx, []<class T>(T x) -> T {
    // fabs also turns -0 into +0, which a test for x < 0 would miss. Signed integers go through
    // wrap_neg because plain negation of the most negative int32 is undefined.
    if constexpr (std::is_floating_point_v<T>)
      return std::fabs(x);
    else if constexpr (std::is_unsigned_v<T>)
      return x;
    else
      return x < 0 ? wrap_neg(x) : x;
  });
}

void neg(KernelContext& ctx) {
  // Unsigned types are left out of the mask, unlike in abs, where they pass through unchanged.
  unary<kFloatTypes | kSignedTypes>(ctx, []<class T>(T x) -> T { return wrap_neg(x); });
}

void sign(KernelContext& ctx) {
  unary<kNumericTypes>(ctx, []<class T>(T x) -> T {
    // Without this, NaN would come out as 0, since both comparisons below are false for it.
    if constexpr (std::is_floating_point_v<T>)
      if (std::isnan(x)) return x;
    // The difference of two bools: -3 gives 0 - 1 = -1, 5 gives 1 - 0 = 1, and either zero gives
    // 0.
    return static_cast<T>((T(0) < x) - (x < T(0)));
  });
}

void exp(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::exp(x); });
}
void log(KernelContext& ctx) {
  // Zero gives minus infinity and negative values give NaN; no element raises an error.
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::log(x); });
}
void sqrt(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::sqrt(x); });
}
void reciprocal(KernelContext& ctx) {
  // A zero gives an infinity of the same sign; integers, which could not express that, are not in
  // the mask.
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return T(1) / x; });
}
void floor(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::floor(x); });
}
void ceil(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::ceil(x); });
}
// Halves go to the even neighbour (the default rounding mode).
void round(KernelContext& ctx) {
  // std::round would not do: it sends 2.5 to 3, where this gives 2.
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return round_half_even(x); });
}

void sin(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::sin(x); });
}
void cos(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::cos(x); });
}
void tan(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::tan(x); });
}
void asin(KernelContext& ctx) {
  // Inputs outside [-1, 1] give NaN, here and in acos.
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::asin(x); });
}
void acos(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::acos(x); });
}
void atan(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::atan(x); });
}
void sinh(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::sinh(x); });
}
void cosh(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::cosh(x); });
}
void tanh(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::tanh(x); });
}
void asinh(KernelContext& ctx) {
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::asinh(x); });
}
void acosh(KernelContext& ctx) {
  // Inputs below 1 give NaN.
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::acosh(x); });
}
void atanh(KernelContext& ctx) {
  // -1 and 1 give infinities, and anything beyond them NaN.
  unary<kFloatTypes>(ctx, []<class T>(T x) -> T { return std::atanh(x); });
}

// Integer inputs are mapped through the float function and converted back. An erf costs
// about twenty simple operations: a ViT's 197x1536 GELU input splits into that many more
// chunks for the pool.
void erf(KernelContext& ctx) {
  unary<kNumericTypes>(
      ctx,
      []<class T>(T x) -> T {
        // double holds 32-bit integers exactly. Large int64 values may round on the way in, which
        // changes nothing, as erf has long since reached -1 or 1 there.
        if constexpr (std::is_floating_point_v<T>)
          return std::erf(x);
        else
          return cast_value<T>(std::erf(static_cast<double>(x)));
      },
      20);
}

void is_nan(KernelContext& ctx) {
  // The lambda returns bool, not T, as the result is a truth value whatever the input type.
  unary<kFloatTypes>(ctx, []<class T>(T x) -> bool { return std::isnan(x); });
}

void is_inf(KernelContext& ctx) {
  const bool neg = ctx.attr_int("detect_negative", 1) != 0;
  const bool pos = ctx.attr_int("detect_positive", 1) != 0;
  // The sign picks the flag only once x is known to be infinite. With detect_negative = 0, minus
  // infinity gives false and plus infinity still gives true; with both flags 0 every element is
  // false.
  unary<kFloatTypes>(ctx, [=]<class T>(T x) -> bool { return std::isinf(x) && (x > 0 ? pos : neg); });
}

void not_op(KernelContext& ctx) {
  unary<kBoolType>(ctx, [](bool x) -> bool { return !x; });
}

// Shifts by the bit width or more give 0.
void bit_shift(KernelContext& ctx) {
  const std::string dir = ctx.attr_string("direction", "");
  // The match is exact, so lower-case "left" fails too.
  if (dir != "LEFT" && dir != "RIGHT") ctx.fail("direction must be \"LEFT\" or \"RIGHT\", not \"{}\"", dir);
  const bool left = dir == "LEFT";
  binary<kUnsignedTypes>(ctx, [left]<class T>(T x, T s) -> T {
    // Must come before the shift: in C++ a count at or above the operand's width is undefined, not
    // zero.
    if (s >= sizeof(T) * 8) return T(0);
    using P = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, T>;
    // Types narrower than unsigned would promote to signed int, so they are widened to unsigned
    // first. The cast back drops the high bits: uint8 200 shifted left by 1 is 400, stored as 144.
    return static_cast<T>(left ? static_cast<P>(x) << s : static_cast<P>(x) >> s);
  });
}

}  // namespace vexa::session::ew

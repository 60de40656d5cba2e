// Logic and comparison kernels: And, Or, Xor, Equal, Less, LessOrEqual, Greater, GreaterOrEqual.
#include "evaluator/elementwise.h"
#include "evaluator/elementwise_kernels.h"

namespace vexa::session::ew {
// A plain bool lambda is enough because the mask admits no other element type; the comparisons
// below need a template.
void and_op(KernelContext& ctx) {
  binary<kBoolType>(ctx, [](bool a, bool b) -> bool { return a && b; });
}
void or_op(KernelContext& ctx) {
  binary<kBoolType>(ctx, [](bool a, bool b) -> bool { return a || b; });
}
void xor_op(KernelContext& ctx) {
  binary<kBoolType>(ctx, [](bool a, bool b) -> bool { return a != b; });
}

void equal(KernelContext& ctx) {
  // Exact comparison with no tolerance: NaN equals nothing, itself included, and -0 equals +0.
  binary<kNumericTypes | kBoolType>(ctx, []<class T>(T a, T b) -> bool { return a == b; });
}
void less(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a < b; });
}
void less_or_equal(KernelContext& ctx) {
  // Not to be replaced by the negation of greater: NaN <= 1 is false, but !(NaN > 1) is true.
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a <= b; });
}
void greater(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a > b; });
}
void greater_or_equal(KernelContext& ctx) {
  binary<kNumericTypes>(ctx, []<class T>(T a, T b) -> bool { return a >= b; });
}

}  // namespace vexa::session::ew

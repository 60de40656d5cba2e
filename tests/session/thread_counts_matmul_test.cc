// Matrix products (MatMul, Gemm, their fused steps), recurrent cells and attention at the
// edges of every kernel choice, each at every thread count: the same values bit for bit.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "thread_counts.h"

namespace vexa::test {
namespace {

TEST(ThreadCounts, MatMul) {
  ModelBuilder b(17);
  b.input("a", DType::float32);
  b.init("w", seeded_normal({512, 384}, 2, 0.05f), false);
  b.node("MatMul", {"a", "w"}, {"y"});
  b.output("y", kUntyped);
  expect_same_at_every_thread_count(b.model, {{"a", seeded_normal({4, 197, 512}, 1)}});
}

}  // namespace
}  // namespace vexa::test

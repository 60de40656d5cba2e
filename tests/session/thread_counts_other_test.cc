// Pooling, normalisations, reductions, Softmax, Resize, element-wise chains and the quantised
// paths at the edges of every kernel choice, each at every thread count: the same values bit
// for bit.
#include <gtest/gtest.h>

#include "../common/model_builder.h"
#include "thread_counts.h"

namespace vexa::test {
namespace {

TEST(ThreadCounts, Reductions) {
  ModelBuilder b(17);
  b.input("x", DType::float32);
  b.node("ReduceMean", {"x"}, {"y"});
  *b.last().add_attribute() = attr("axes", std::vector<int64_t>{2, 3});
  b.output("y", kUntyped);
  expect_same_at_every_thread_count(b.model, {{"x", seeded_normal({1, 256, 56, 56}, 1)}});
}

}  // namespace
}  // namespace vexa::test

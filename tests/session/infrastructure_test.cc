// The pieces kernels stand on: the joined registry (coverage of ONNX's operator set), the
// broadcasting driver against a plain reference.
#include <gtest/gtest.h>

#include <onnx/defs/schema.h>

#include <set>

#include "coverage.h"
#include "evaluator/broadcast.h"
#include "evaluator/registry.h"

namespace vexa::test {
using namespace session;
namespace {

TEST(Registry, EveryRowResolvesToItself) {
  for (const KernelEntry& e : all_kernels()) {
    SCOPED_TRACE(std::string(e.op_type) + " " + std::to_string(e.since));
    EXPECT_EQ(find_kernel(e.op_type, e.since), e.fn);
  }
  EXPECT_EQ(find_kernel("Relu", 0), nullptr);
  EXPECT_EQ(find_kernel("NoSuchOperator", 17), nullptr);
}

// Every version of every default-domain operator up to opset 17 has a kernel, except the
// families left out.
TEST(Registry, ServesEveryOperatorVersionUpToOpset17) {
  for (const onnx::OpSchema& s : onnx::OpSchemaRegistry::get_all_schemas_with_history()) {
    if (!s.domain().empty() || s.since_version() > kMaxOpset) continue;
    if (kLeftOut.count(s.Name())) continue;
    EXPECT_NE(find_kernel(s.Name(), s.since_version()), nullptr) << s.Name() << " at opset " << s.since_version();
  }
}

// Plain reference: out[i] = f(a[ia], b[ib]) with the indices computed per element.
std::vector<int64_t> reference(const Shape& as, const Shape& bs, const Shape& os) {
  const size_t r = os.size();
  std::vector<int64_t> out(static_cast<size_t>(shape_size(os)));
  std::vector<int64_t> idx(r, 0);
  for (size_t flat = 0; flat < out.size(); ++flat) {
    int64_t rem = static_cast<int64_t>(flat);
    for (size_t d = r; d-- > 0;) {
      idx[d] = rem % os[d];
      rem /= os[d];
    }
    auto offset = [&](const Shape& s) {
      int64_t off = 0;
      for (size_t d = 0; d < s.size(); ++d) {
        const int64_t i = s[d] == 1 ? 0 : idx[r - s.size() + d];
        off = off * s[d] + i;
      }
      return off;
    };
    out[flat] = offset(as) * 100000 + offset(bs);
  }
  return out;
}

TEST(Broadcast, MatchesTheReference) {
  const std::vector<std::pair<Shape, Shape>> cases = {
      {{}, {}},
      {{3}, {}},
      {{}, {4}},
      {{2, 3}, {2, 3}},
      {{2, 3}, {3}},
      {{2, 1}, {1, 3}},
      {{4, 1, 5}, {3, 1}},
      {{2, 3, 4, 5}, {1, 3, 1, 1}},
      {{1, 1, 7}, {6, 1, 1}},
      {{0, 3}, {3}},
      {{3, 0}, {1, 1}},
      {{257, 3, 129}, {3, 1}},  // several chunks, rows split mid-dimension
      {{4096, 1}, {1, 40}},
      {{33, 64, 64}, {33, 64, 64}},
  };
  for (const auto& [as, bs] : cases) {
    SCOPED_TRACE(shape_str(as) + " with " + shape_str(bs));
    const Shape* both[] = {&as, &bs};
    const std::optional<Shape> os = broadcast_shapes(both);
    ASSERT_TRUE(os);
    std::vector<int64_t> a(static_cast<size_t>(shape_size(as))), b(static_cast<size_t>(shape_size(bs)));
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int64_t>(i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int64_t>(i);
    std::vector<int64_t> out(static_cast<size_t>(shape_size(*os)), -1);
    broadcast_binary(a.data(), as, b.data(), bs, out.data(), *os, [](int64_t x, int64_t y) { return x * 100000 + y; });
    EXPECT_EQ(out, reference(as, bs, *os));
  }
  const Shape x{2, 3}, y{4};
  const Shape* bad[] = {&x, &y};
  EXPECT_FALSE(broadcast_shapes(bad));
}

}  // namespace
}  // namespace vexa::test

// The pieces kernels stand on: the joined registry (coverage of ONNX's operator set), the
// broadcasting driver against a plain reference, the cap of the kernels' instruction set.
#include <gtest/gtest.h>

#include <onnx/defs/schema.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "coverage.h"
#include "evaluator/avx2_fma.h"
#include "evaluator/broadcast.h"
#include "evaluator/parallel.h"
#include "evaluator/registry.h"
#include "evaluator/session.h"

namespace vexa::test {
using namespace session;
namespace {

TEST(Registry, EveryRowResolvesToItself) {
  for (const KernelEntry* e : all_kernels()) {
    SCOPED_TRACE(std::string(e->op_type) + " " + std::to_string(e->since));
    EXPECT_EQ(find_kernel(e->op_type, e->since), e->fn);
  }
  EXPECT_EQ(find_kernel("Relu", 0), nullptr);
  EXPECT_EQ(find_kernel("NoSuchOperator", 17), nullptr);
}

// Per operator, the versions are its rows' sinces in ascending order, and each opset finds the
// row of the largest since not above it (none below the first).
TEST(Registry, EachOpsetFindsItsOperatorsLatestRow) {
  std::map<std::string, std::vector<const KernelEntry*>> rows;
  for (const KernelEntry* e : all_kernels()) rows[std::string(e->op_type)].push_back(e);
  for (auto& [op, list] : rows) {
    SCOPED_TRACE(op);
    std::sort(list.begin(), list.end(), [](const KernelEntry* a, const KernelEntry* b) { return a->since < b->since; });
    std::vector<int> sinces;
    for (const KernelEntry* e : list) sinces.push_back(e->since);
    EXPECT_EQ(kernel_versions(op), sinces);
    for (int opset = 0; opset <= kMaxOpset; ++opset) {
      const KernelEntry* want = nullptr;
      for (const KernelEntry* e : list)
        if (e->since <= opset) want = e;
      EXPECT_EQ(find_entry(op, opset), want) << "opset " << opset;
    }
  }
  // Names that begin or extend a registered one find nothing.
  for (const char* name : {"NoSuchOperator", "Rel", "Relux", "", "relu"}) {
    EXPECT_EQ(find_entry(name, kMaxOpset), nullptr) << name;
    EXPECT_TRUE(kernel_versions(name).empty()) << name;
  }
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

// Each input's flat indices as its elements, and the broadcast of the two: the output the
// reference gives, -1 where nothing was written.
struct Indexed {
  std::vector<int64_t> a, b, out;
  Shape out_shape;
};
Indexed indexed(const Shape& as, const Shape& bs) {
  const Shape* both[] = {&as, &bs};
  const std::optional<Shape> os = broadcast_shapes(both);
  if (!os) ADD_FAILURE() << "the shapes do not broadcast";
  Indexed x{.out_shape = os.value_or(Shape{})};
  x.a.resize(static_cast<size_t>(shape_size(as)));
  x.b.resize(static_cast<size_t>(shape_size(bs)));
  for (size_t i = 0; i < x.a.size(); ++i) x.a[i] = static_cast<int64_t>(i);
  for (size_t i = 0; i < x.b.size(); ++i) x.b[i] = static_cast<int64_t>(i);
  x.out.assign(static_cast<size_t>(shape_size(x.out_shape)), -1);
  return x;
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
    Indexed x = indexed(as, bs);
    broadcast_binary(x.a.data(), as, x.b.data(), bs, x.out.data(), x.out_shape,
                     [](int64_t p, int64_t q) { return p * 100000 + q; });
    EXPECT_EQ(x.out, reference(as, bs, x.out_shape));
  }
  const Shape x{2, 3}, y{4};
  const Shape* bad[] = {&x, &y};
  EXPECT_FALSE(broadcast_shapes(bad));
}

// Through the pool, rows longer than a piece come in pieces: every element is still made from
// its own operands (inputs broadcast along the row included), and the ranges handed to `done`
// cover the output once each.
TEST(Broadcast, LongRowsSplitOnThePool) {
  const int64_t threads = parallel_threads();
  parallel_set_threads(4);
  const std::vector<std::pair<Shape, Shape>> cases = {
      {{70000}, {}},                // one row, the second input one value
      {{}, {65537}},                // the first input one value
      {{3, 40000}, {40000}},        // rows of two pieces, split mid-row between shares
      {{2, 1, 33000}, {1, 3, 1}},   // the second input constant along each row
      {{2, 1}, {2, 40000}},         // the first input constant along each row
      {{2, 40000}, {2, 40000}},     // merged into one row of three pieces
      {{1, 32768}, {32768}},        // exactly one piece
      {{257, 3, 129}, {3, 1}},      // short rows as before
  };
  for (const auto& [as, bs] : cases) {
    SCOPED_TRACE(shape_str(as) + " with " + shape_str(bs));
    Indexed x = indexed(as, bs);
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    const RangeDone done = [&](int64_t begin, int64_t n) {
      std::lock_guard<std::mutex> lock(mu);
      ranges.emplace_back(begin, n);
    };
    broadcast_binary(
        x.a.data(), as, x.b.data(), bs, x.out.data(), x.out_shape, [](int64_t p, int64_t q) { return p * 100000 + q; },
        kPool, &done);
    EXPECT_EQ(x.out, reference(as, bs, x.out_shape));
    std::sort(ranges.begin(), ranges.end());
    int64_t next = 0;
    for (const auto& [begin, n] : ranges) {
      EXPECT_EQ(begin, next);
      EXPECT_GT(n, 0);
      next = begin + n;
    }
    EXPECT_EQ(next, shape_size(x.out_shape));
  }
  parallel_set_threads(threads);
}

// VEXA_MAX_ISA's values: unset and empty cap nothing, the two widths in any letter case cap,
// anything else is an error that quotes it.
TEST(CpuIsa, ASettingCapsOrNamesItsValue) {
  struct Case {
    const char* text;
    std::optional<Isa> cap;
    bool error = false;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},       {"", std::nullopt},
      {"avx2", Isa::avx2},           {"AVX2", Isa::avx2},
      {"avx512", Isa::avx512},       {"Avx512", Isa::avx512},
      {"avx", std::nullopt, true},   {"sse41", std::nullopt, true},
      {"avx2 ", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    const IsaSetting s = read_isa_setting(c.text);
    EXPECT_EQ(s.cap, c.cap);
    const std::string error =
        c.error ? fmt::format("VEXA_MAX_ISA is '{}': it caps the kernels at avx2 or avx512", c.text) : "";
    EXPECT_EQ(s.error, error);
  }
}

// This process's cap (scripts/test runs the evaluator's tests again under VEXA_MAX_ISA=avx2
// where the machine has AVX-512): the kernels take the machine's widest set within it, and so
// does oneDNN.
TEST(CpuIsa, TheProcessCapHoldsForTheKernelsAndOneDnn) {
  const IsaSetting s = read_isa_setting(std::getenv("VEXA_MAX_ISA"));
  ASSERT_EQ(s.error, "");
  const Isa want = s.cap && *s.cap < machine_isa() ? *s.cap : machine_isa();
  EXPECT_EQ(kernel_isa(), want) << "machine " << isa_name(machine_isa());
  EXPECT_EQ(has_avx2_fma(), want >= Isa::avx2);
  EXPECT_EQ(has_avx512f(), want == Isa::avx512);
  // oneDNN's sets are bit masks, each a superset of the narrower ones.
  const auto onednn = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
  const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
  if (!std::getenv("ONEDNN_MAX_CPU_ISA") && !kEmulatedAvx512) {
    EXPECT_EQ((onednn & avx512) == avx512, want == Isa::avx512);
  }
  // The setting holds no error: evaluators are made.
  EXPECT_NO_THROW(Evaluator(onnx::ModelProto()));
}

}  // namespace
}  // namespace vexa::test

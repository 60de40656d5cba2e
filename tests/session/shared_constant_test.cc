// Constants read by several nodes: an Identity of an initializer is folded into a constant on
// the same buffer, the readers that pack it the same way share one packed form, and the
// plain weights are dropped once every reader holds its form; a replaced initializer reaches
// the Identity's readers. The shared forms themselves: one per tag while a reader holds it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../common/model_builder.h"
#include "evaluator/avx2_fma.h"
#include "evaluator/kernel.h"
#include "evaluator/onednn.h"
#include "evaluator/session.h"

namespace vexa::test {
using namespace session;
namespace {

TEST(SharedConstant, FormsAreSharedByTagWhileHeld) {
  ConstantForms forms;
  int made = 0;
  auto make = [&made](int v) {
    return [&made, v]() -> std::shared_ptr<const void> {
      ++made;
      return std::make_shared<const int>(v);
    };
  };
  std::shared_ptr<const void> a = forms.get("matrix 64 48", make(1));
  std::shared_ptr<const void> b = forms.get("matrix 64 48", make(2));
  std::shared_ptr<const void> c = forms.get("matrix 48 64", make(3));
  EXPECT_EQ(a, b) << "the same tag packs again";
  EXPECT_NE(a, c) << "another tag takes the first one's form";
  EXPECT_EQ(made, 2);
  EXPECT_EQ(*static_cast<const int*>(c.get()), 3);
  const std::weak_ptr<const void> gone = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(gone.expired()) << "the list keeps a form no reader holds";
  std::shared_ptr<const void> again = forms.get("matrix 64 48", make(4));
  EXPECT_EQ(*static_cast<const int*>(again.get()), 4);
  EXPECT_EQ(made, 3);
}

// x (4 x 64) -> MatMul w -> Relu -> MatMul w2 -> y, w2 = w or Identity(w) (an empty
// `first_reads` leaves the first product out); a third reader of w (an Add) keeps it plain
// when asked.
onnx::ModelProto two_readers(bool identity, bool plain_reader, bool held_apart, const std::string& first_reads = "w") {
  ModelBuilder b(14);
  b.input("x", std::nullopt);
  if (held_apart)
    b.init_held_apart("w", DType::float32, {64, 64});
  else
    b.init("w", random_array({64, 64}, 2, -0.3f, 0.3f), false);
  if (identity) b.node("Identity", {"w"}, {"w2"}, "same");
  if (first_reads.empty()) {
    b.node("Relu", {"x"}, {"r"}, "act");
  } else {
    b.node("MatMul", {"x", first_reads}, {"h"}, "first");
    b.node("Relu", {"h"}, {"r"}, "act");
  }
  b.node("MatMul", {"r", identity ? "w2" : "w"}, {"y"}, "second");
  b.output("y");
  if (plain_reader) {
    b.node("Add", {"w", "w"}, {"twice"}, "plain");
    b.output("twice");
  }
  return b.model;
}

TEST(SharedConstant, IdentityOfWeightsIsPackedOnceAndReadRight) {
  if (!has_avx2_fma()) GTEST_SKIP() << "no AVX2 with FMA";
  const Array w = random_array({64, 64}, 2, -0.3f, 0.3f);
  Feed feed{{"x", random_array({4, 64}, 1)}};
  struct Case {
    std::string name;
    bool plain_reader;
    std::string first_reads;
    long holders_after;  // of w's buffer: the test's own copy, and the evaluator's while it keeps it plain
  };
  const std::vector<Case> cases = {{"two packed readers", false, "w", 1},
                                   {"and a plain reader", true, "w", 2},
                                   {"the Identity's reader alone", false, "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fast::set_enabled(false);
    const std::vector<Array> ref = Evaluator{two_readers(false, false, false, c.first_reads)}.run(feed);
    fast::set_enabled(true);
    const std::vector<Array> direct = Evaluator{two_readers(false, false, false, c.first_reads)}.run(feed);
    Array store = random_array({64, 64}, 2, -0.3f, 0.3f);  // w's values in a buffer of their own
    EvaluatorOptions options;
    options.weight_lookup = [&store](const std::string& name) -> std::optional<Array> {
      if (name == "w") return store;
      return std::nullopt;
    };
    const Evaluator e{two_readers(true, c.plain_reader, true, c.first_reads), options};
    const std::vector<Array> first = e.run(feed);
    EXPECT_EQ(store.buffer().use_count(), c.holders_after) << "who holds the plain weights";
    const std::vector<Array> again = e.run(feed);
    // Off the fast path the kernels read w again: made back from the shared packed form.
    fast::set_enabled(false);
    const std::vector<Array> restored = e.run(feed);
    fast::set_enabled(true);
    EXPECT_EQ(first[0].to_vector<float>(), direct[0].to_vector<float>()) << "the Identity's reader packs otherwise";
    EXPECT_EQ(again[0].to_vector<float>(), direct[0].to_vector<float>());
    EXPECT_EQ(restored[0].to_vector<float>(), ref[0].to_vector<float>());
    if (c.plain_reader) {
      const std::vector<float> wv = w.to_vector<float>(), twice = again[1].to_vector<float>();
      for (size_t i = 0; i < wv.size(); ++i) ASSERT_EQ(twice[i], wv[i] + wv[i]) << "at " << i;
    }
  }
}

TEST(SharedConstant, ReplacedInitializerReachesTheIdentitysReaders) {
  const onnx::ModelProto model = two_readers(true, false, false);
  const Array other = random_array({64, 64}, 9, -0.3f, 0.3f), x = random_array({4, 64}, 1);
  for (bool fast_on : {false, true}) {
    SCOPED_TRACE(fast_on ? "fast" : "reference");
    fast::set_enabled(fast_on);
    ModelBuilder b(14);
    b.input("x", std::nullopt);
    b.init("w", other, false);
    b.node("Identity", {"w"}, {"w2"}, "same");
    b.node("MatMul", {"x", "w"}, {"h"}, "first");
    b.node("Relu", {"h"}, {"r"}, "act");
    b.node("MatMul", {"r", "w2"}, {"y"}, "second");
    b.output("y");
    const std::vector<Array> want = Evaluator{b.model}.run({{"x", x}});
    const Evaluator e{onnx::ModelProto(model)};
    e.run({{"x", x}});  // the model's own weights packed and taken over first
    EXPECT_EQ(e.run({{"x", x}, {"w", other}})[0].to_vector<float>(), want[0].to_vector<float>());
    EXPECT_THROW(e.run({{"x", x}, {"w2", other}}), ValueError) << "the Identity's output is no initializer";
  }
  fast::set_enabled(true);
}

}  // namespace
}  // namespace vexa::test

// The MMSE search object: its fields, the worker thread's error reaching run's caller, the
// skip test and both forms of the similarity measures.
#include <cmath>

#include "kit.h"
#include "support/array_math.h"
#include "vexa/quantizer/mmse_search.h"

namespace vexa {
namespace {

using namespace qztest;
using ::testing::HasSubstr;

// x -> MaxPool -> a; a -> Reshape (shape constant) -> r; a -> Conv -> c; Add(c, c) -> s
onnx::ModelProto reader_model() {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 2, 4, 4})
      .init("shape", Array::from_vector(std::vector<int64_t>{1, 32}))
      .init("w", uniform({2, 2, 1, 1}, 1))
      .node("MaxPool", {"x"}, {"a"}, "pool", {attr("kernel_shape", std::vector<int64_t>{1, 1})})
      .node("Reshape", {"a", "shape"}, {"r"}, "reshape")
      .node("Conv", {"a", "w"}, {"c"}, "conv")
      .node("Add", {"c", "c"}, {"s"}, "add")
      .output("r", std::vector<int64_t>{1, 32})
      .output("s", std::vector<int64_t>{1, 2, 4, 4})
      .build();
}

TEST(Mmse, TheObjectKeepsItsOwnGraphAndTheCallersTable) {
  auto ir = graph_of(reader_model());
  QuantTab tab;
  tab.insert_or_assign("a", QuantRecord{{"name", "a"}});
  const QuantParam p = int8_param({}, "layer", "mmse");
  MmseQaunt2 m(*ir, p, tab);
  EXPECT_EQ(m.n_iter_a, 50);
  EXPECT_EQ(m.n_iter_w, 50);
  EXPECT_EQ(m.batch_size, 0);
  EXPECT_NE(m.ir.get(), ir.get());
  EXPECT_EQ(m.ir->node().size(), ir->node().size());
  EXPECT_EQ(&m.quant_tab, &tab);
  EXPECT_EQ(&m.param, &p);

  // An error of the worker reaches run's caller, logged once.
  test::LogCapture log;
  EXPECT_THAT(error_of([&] { m.run(); }), HasSubstr("The MMSE search loop (MmseQaunt2._run) is not available"));
  EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("The MMSE search failed: ")));
}

TEST(Mmse, SkipTest) {
  auto ir = graph_of(reader_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  IRLayers layers = m.ir->create_ir_layers();
  std::vector<std::unique_ptr<Session>> sess;
  for (const onnx::ModelProto& layer : layers.ir_layers) sess.push_back(std::make_unique<Session>(*m.ir, layer));
  const auto& next = layers.ir_next_ids;
  ASSERT_EQ(next.at("a"), (std::vector<int64_t>{1, 2}));
  // pool 0, reshape 1, conv 2, add 3
  struct Case {
    const char* what;
    std::string name;
    std::vector<int64_t> ids;
    bool skip;
  };
  const Case cases[] = {
      {"graph input", "x", {}, true},
      {"a reader not ready", "a", {1}, true},
      {"Reshape and Conv", "a", {1, 2}, false},
      {"a reader that changes ranges", "c", {3}, false},  // Add(c, c) lists one input
      {"no reader", "r", {}, true},
      {"a range-keeping reader", "a", {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const Session*> s;
    for (int64_t id : c.ids) s.push_back(sess[static_cast<size_t>(id)].get());
    // The last two cases with a consumer list of their own.
    OrderedMap<std::string, std::vector<int64_t>> ids = next;
    if (c.name == "r" || std::string(c.what) == "a range-keeping reader") ids.insert_or_assign(c.name, c.ids);
    EXPECT_EQ(m._can_skip(c.name, s, c.ids, layers.ir_layers, ids), c.skip);
  }
  // A reader with two inputs: Reshape lists its data only (the shape is a constant), so a
  // two-input reader is made by hand from the Add's layer with a second graph input.
  onnx::ModelProto two = layers.ir_layers[3];
  two.mutable_graph()->mutable_node(0)->set_input(1, "x");
  *two.mutable_graph()->add_input() = two.graph().input(0);
  two.mutable_graph()->mutable_input(1)->set_name("x");
  const Session two_inputs(*m.ir, two);
  ASSERT_EQ(two_inputs.get_inputs().size(), 2u);
  EXPECT_TRUE(m._can_skip("c", {&two_inputs}, {3}, layers.ir_layers, next));
  EXPECT_THAT(error_of([&] { m._can_skip("nothing", {}, {}, layers.ir_layers, next); }),
              HasSubstr("'nothing' is no graph input"));
}

TEST(Mmse, SimilarityMeasuresInBothForms) {
  auto ir = graph_of(reader_model());
  QuantTab tab;
  const QuantParam p = int8_param({});
  MmseQaunt2 m(*ir, p, tab);
  const Array u = uniform({3, 4}, 1), w = uniform({3, 4}, 2);
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "library");
    mmse_search::use_nativeops = native;
    EXPECT_DOUBLE_EQ(m._calc_mse(u, u), 0.0);
    EXPECT_NEAR(m._calc_mse(u, add(u, Array::scalar(1.0f))), 1.0, 1e-6);
    EXPECT_NEAR(m._calc_mse(transpose(u, {1, 0}), transpose(w, {1, 0})), m._calc_mse(u, w), 1e-12);
    EXPECT_NEAR(m._fast_cosine(u, multiply(u, Array::scalar(3.0f))), 1.0, 1e-6);
    EXPECT_NEAR(m._fast_cosine(u, multiply(u, Array::scalar(-1.0f))), -1.0, 1e-6);
    EXPECT_NEAR(
        m._fast_cosine(Array::from_vector(std::vector<float>{1, 0}), Array::from_vector(std::vector<float>{0, 2})), 0.0,
        1e-12);
  }
  mmse_search::use_nativeops = false;
  EXPECT_TRUE(std::isnan(m._fast_cosine(Array(DType::float32, {3}), Array::from_vector(std::vector<float>{1, 2, 3}))));
  EXPECT_EQ(error_of([&] { m._calc_mse(u, uniform({5}, 3)); }),
            "Found input variables with inconsistent numbers of samples: [12, 5]");
  EXPECT_EQ(
      error_of([&] { m._calc_mse(Array::from_vector(std::vector<float>{NAN}), Array::scalar(1.0f).reshape({1})); }),
      "Input contains NaN.");
  mmse_search::use_nativeops = true;
}

}  // namespace
}  // namespace vexa

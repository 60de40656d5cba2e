// User operator registration on the engine: the registry entry and the engine's list, the
// ignored names with their warning, the refused objects, and a quantised build of a model
// holding the user's type that the compiler input names and the simulator runs through the
// user's compute; a release from another thread while that compute runs in a call waits for
// the call, and one from within the compute is refused. One type registered from several
// threads at once is registered once, the others told it is registered already.
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../common/engine_fixture.h"
#include "../common/quant_fixture.h"
#include "evaluator/ir/ir_session.h"
#include "support/array_math.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/op_extensions/plugin_op.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kWarning =
    "The op_type = '{}' is invalid, Ignore this call!\n"
    "                 If you only need to overwrite the runtime implementation of the existing ONNX OP,\n"
    "                 Please directly call the runtime interface to implement it.";

// A type a user registered already is said to be so.
const std::string kRegistered =
    "The op_type = '{}' is registered already, Ignore this call!\n"
    "                 Its first registration serves every engine of this process until it ends.";

std::string warning_for(const std::string& op_type, bool registered = false) {
  std::string w = registered ? kRegistered : kWarning;
  w.replace(w.find("{}"), 2, op_type);
  return w;
}

// Scales its input by the node's attribute "scale"; counts its computations.
class Scale : public PluginOp {
 public:
  explicit Scale(std::string op_type, bool well_formed = true) : op_type_(std::move(op_type)), ok_(well_formed) {}
  std::string op_type() const override { return op_type_; }
  bool well_formed() const override { return ok_; }
  ShapeInferResult shape_infer(const onnx::NodeProto&, const std::vector<DimList>& in_shapes,
                               const std::vector<std::optional<DType>>& in_dtypes) override {
    return {in_shapes, in_dtypes};
  }
  std::vector<Array> compute(const onnx::NodeProto& node, const std::vector<Array>& inputs) override {
    ++computed;
    if (on_compute) on_compute();
    const double s = std::get<double>(get_node_attr(node, "scale"));
    return {multiply(inputs.at(0), Array::scalar(static_cast<float>(s)))};
  }
  std::atomic<int> computed = 0;
  std::function<void()> on_compute;  // set before any call computes

 private:
  std::string op_type_;
  bool ok_;
};

TEST(RegPluginOp, RegistersOnceAndIgnoresReservedNames) {
  LogRecorder log(LogRecorder::kWarnings);
  VEXA vexa;
  auto op = std::make_shared<Scale>("cstScaleReg");
  EXPECT_EQ(vexa.reg_plugin_op(op), 0);
  ASSERT_NE(find_op_extension("cstScaleReg"), nullptr);
  EXPECT_EQ(std::prev(op_extensions().end())->first, "cstScaleReg");
  EXPECT_THAT(vexa.base().plugin_op, ElementsAre("cstScaleReg"));
  EXPECT_THAT(log.messages(), IsEmpty());

  // Again on this engine, and on another one: ignored; the other engine's list stays empty.
  VEXA other;
  const size_t registered = op_extensions().size();
  for (const std::string type : {"cstScaleReg", "Softmax", "uxLayerNorm", "Reshape_"}) {
    SCOPED_TRACE(type);
    LogRecorder one(LogRecorder::kWarnings);
    EXPECT_EQ(vexa.reg_plugin_op(std::make_shared<Scale>(type)), 0);
    EXPECT_EQ(other.reg_plugin_op(std::make_shared<Scale>(type)), 0);
    const bool user = type == "cstScaleReg";
    EXPECT_THAT(one.messages(), ElementsAre(warning_for(type, user), warning_for(type, user)));
  }
  EXPECT_EQ(op_extensions().size(), registered);
  EXPECT_THAT(vexa.base().plugin_op, ElementsAre("cstScaleReg"));
  EXPECT_THAT(other.base().plugin_op, IsEmpty());
  // The registry's entry calls the object registered first.
  IRGraph ir(ModelBuilder().input("x", {{2}}).node("cstScaleReg", {"x"}, {"y"}, "s").output("y").build());
  EXPECT_EQ(ir.operands.at("y").shape, (DimList{2}));
}

// Holds every registering thread in its check until all of them have passed the look-up of
// the registry that comes before it.
class Racing : public Scale {
 public:
  Racing(std::string op_type, std::latch& all_checked) : Scale(std::move(op_type)), all_checked_(all_checked) {}
  bool well_formed() const override {
    all_checked_.arrive_and_wait();
    return true;
  }

 private:
  std::latch& all_checked_;
};

TEST(RegPluginOp, OneTypeFromEightThreadsAtOnceIsRegisteredOnce) {
  // As one after the other: one engine lists the type, the seven others are told it is
  // registered already.
  constexpr int kThreads = 8;
  LogRecorder log(LogRecorder::kWarnings);
  std::latch all_checked(kThreads);
  std::vector<std::unique_ptr<VEXA>> engines;
  for (int i = 0; i < kThreads; ++i) engines.push_back(std::make_unique<VEXA>());
  std::vector<int> results(kThreads, -2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(
        [&, i] { results[i] = engines[i]->reg_plugin_op(std::make_shared<Racing>("cstScaleRace", all_checked)); });
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(results, ::testing::Each(0));
  int listing = 0;
  for (const auto& e : engines) {
    if (e->base().plugin_op.empty()) continue;
    EXPECT_THAT(e->base().plugin_op, ElementsAre("cstScaleRace"));
    ++listing;
  }
  EXPECT_EQ(listing, 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>(kThreads - 1, warning_for("cstScaleRace", true)));
  EXPECT_NE(find_op_extension("cstScaleRace"), nullptr);
}

TEST(RegPluginOp, RefusesObjectsWithoutAUsableTypeOrFunctions) {
  const size_t before = op_extensions().size();
  VEXA vexa;
  struct Case {
    const char* name;
    std::shared_ptr<PluginOp> op;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"empty op type", std::make_shared<Scale>("")},
      {"ill-formed", std::make_shared<Scale>("cstScaleIll", false)},
      // A reserved name does not excuse an empty type.
      {"ill-formed and reserved", std::make_shared<Scale>("", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log(LogRecorder::kWarnings);
    const std::string err = error_of([&] { vexa.reg_plugin_op(c.op); });
    EXPECT_THAT(err, ::testing::StartsWith("The 'plugin_op' parameter of vexa.reg_plugin_op is incorrect, needs to be "
                                           "a class similar to the following cases:\n    import numpy as np\n"));
    EXPECT_THAT(err, ::testing::EndsWith("and 'compute' functions need to be implemented.\n"));
    for (const std::string& l : log.lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("Ignore this call")));
  }
  EXPECT_EQ(op_extensions().size(), before);
  EXPECT_THAT(vexa.base().plugin_op, IsEmpty());

  // A type in this engine's list that the registry lacks: the repeated-registration error.
  vexa.base().plugin_op.push_back("cstScaleListed");
  EXPECT_EQ(error_of([&] { vexa.reg_plugin_op(std::make_shared<Scale>("cstScaleListed")); }),
            "Custom OP 'cstScaleListed' has already registered, please do not register again!");
  EXPECT_EQ(find_op_extension("cstScaleListed"), nullptr);
  EXPECT_THAT(vexa.base().plugin_op, ElementsAre("cstScaleListed"));
}

// x [1, 3, 8, 8] -> Conv 3x3 (4) -> cstScale (0.5) -> Relu -> y
onnx::ModelProto scaled_conv(const std::string& scale_type = "cstScale") {
  using test_common::attr;
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, 8, 8})
      .init("w", random_array({4, 3, 3, 3}, 1, -0.5f, 0.5f), false)
      .init("b", random_array({4}, 2, -0.1f, 0.1f), false)
      .node("Conv", {"x", "w", "b"}, {"c"}, "conv", {attr("pads", std::vector<int64_t>{1, 1, 1, 1})})
      .node(scale_type, {"c"}, {"s"}, "scale", {attr("scale", 0.5f)})
      .node("Relu", {"s"}, {"y"}, "relu")
      .output("y", std::vector<int64_t>{1, 4, 8, 8})
      .build();
}

TEST(RegPluginOp, QuantisedBuildNamesTheTypeAndTheSimulatorRunsTheUsersCompute) {
  TempDir dir;
  LogRecorder log;
  auto op = std::make_shared<Scale>("cstScale");
  VEXABase e("", false);
  ASSERT_EQ(e.reg_plugin_op(op), 0);
  const onnx::ModelProto model = scaled_conv();
  std::vector<Array> raws;
  for (uint32_t s = 0; s < 6; ++s) raws.push_back(random_array({1, 3, 8, 8}, 700 + s, 0, 1));
  ASSERT_EQ(e.config(make_args({{"target_platform", "qz0400"}})), 0);
  ASSERT_EQ(e.load_onnx(save_model(dir, "scaled.onnx", model)), 0);
  e.check = true;
  e.check_dir = dir.path();
  ASSERT_EQ(e.build(true, npy_dataset(dir, "cal", raws)).code, 0);
  EXPECT_GT(op->computed, 0);  // calibration ran the user's compute

  onnx::ModelProto compiled;
  ASSERT_TRUE(compiled.ParseFromString(read_file(dir.file("check.onnx"))));
  std::string plugins;
  for (const auto& p : compiled.metadata_props())
    if (p.key() == "plugin_op") plugins = p.value();
  EXPECT_EQ(plugins, "cstScale");

  IRGraph ref(model, IRGraphOptions{});
  SessionFeed feed;
  feed.insert_or_assign("x", random_array({1, 3, 8, 8}, 11, 0, 1));
  const std::vector<Array> want = Session(ref).run(feed);
  ASSERT_EQ(e.init_runtime(std::nullopt, std::nullopt, false, false, false, 0, std::nullopt), 0);
  const int before = op->computed;
  const auto got = e.inference(List{Value(feed.at("x"))}, Value("nchw"));
  ASSERT_TRUE(got);
  EXPECT_EQ(op->computed, before + 1);
  ASSERT_EQ(got->outputs.size(), 1u);
  EXPECT_GE(cosine(got->outputs[0], want[0]), 0.999);
  e.release();
}

// A call that runs the user's compute on another thread (build, accuracy_analysis): the main
// thread's release, made once the compute has run, waits for the call, which ends as it would
// alone; the release the compute itself makes, from within the call, is refused.
TEST(RegPluginOp, ReleaseWaitsForTheCallThatRunsTheUsersCompute) {
  TempDir dir;
  LogRecorder log;
  auto op = std::make_shared<Scale>("cstScaleHeld");
  VEXA vexa;
  ASSERT_EQ(vexa.reg_plugin_op(op), 0);
  std::vector<Array> raws;
  for (uint32_t s = 0; s < 6; ++s) raws.push_back(random_array({1, 3, 8, 8}, 900 + s, 0, 1));
  const std::string model = save_model(dir, "held.onnx", scaled_conv("cstScaleHeld")),
                    dataset = npy_dataset(dir, "cal", raws);
  const auto load = [&] {
    ASSERT_EQ(vexa.config({{"target_platform", "qz0400"}}), 0);
    ASSERT_EQ(vexa.load_onnx(model), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> before;  // on the main thread
    std::function<int()> call;     // on a thread of its own
  };
  const Case cases[] = {
      {"build", load, [&] { return static_cast<int>(vexa.build(true, dataset).code); }},
      {"accuracy_analysis",
       [&] {
         load();
         ASSERT_EQ(vexa.build(true, dataset).code, 0);
       },
       [&] { return vexa.accuracy_analysis(List{Value(raws[0])}, dir.file("analysis")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::atomic<bool> computing = false;
    std::mutex mu;
    std::vector<std::string> refusals;
    op->on_compute = [&] {
      const std::string err = error_of([&] { vexa.release(); });
      const std::lock_guard lock(mu);
      refusals.push_back(err);
      computing = true;
    };
    int result = -2;
    std::thread running([&] {
      result = c.call();
      computing = true;  // a call that never computed ends the wait too
    });
    while (!computing) std::this_thread::yield();
    vexa.release();
    running.join();
    op->on_compute = nullptr;
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(vexa.base().ir);
    ASSERT_FALSE(refusals.empty());
    for (const std::string& r : refusals) EXPECT_THAT(r, HasSubstr("Call release once"));
    EXPECT_THAT(refusals[0], HasSubstr(fmt::format("from within its running {}, on the same thread", c.name)));
  }
}

}  // namespace
}  // namespace vexa

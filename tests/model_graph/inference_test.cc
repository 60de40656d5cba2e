// Shape inference: the silenced error stream, the retry without output shapes, and when
// the ONNX checker runs.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/graph_fixtures.h"
#include "../common/log_recorder.h"
#include "../common/model_builder.h"
#include "support/files.h"
#include "vexa/model_graph/custom_ops.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"

namespace vexa {
namespace {

using namespace test;

void write_fd2(std::string_view text) {
  ASSERT_EQ(::write(2, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

size_t open_fds() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Points descriptor 2 at a file while alive.
class CapturedFd2 {
 public:
  explicit CapturedFd2(const std::string& path) : path_(path) {
    file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~CapturedFd2() { release(); }
  // Restores descriptor 2 and returns what reached the file.
  std::string release() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      ::close(file_);
      saved_ = -1;
    }
    return read_file(path_);
  }

 private:
  std::string path_;
  int file_ = -1, saved_ = -1;
};

// Installs custom-operator hooks for one test and puts the previous ones back.
class ScopedHooks {
 public:
  explicit ScopedHooks(CustomOpHooks hooks) : saved_(custom_op_hooks()) { set_custom_op_hooks(std::move(hooks)); }
  ~ScopedHooks() { set_custom_op_hooks(saved_); }

 private:
  CustomOpHooks saved_;
};

TEST(ShapeInference, ErrorStreamIsSilencedAndRestoredOnEveryPath) {
  TempDir dir;
  for (const bool pass_fails : {false, true}) {
    SCOPED_TRACE(pass_fails ? "the custom-operator pass fails" : "inference succeeds");
    IRGraph ir(conv_model());
    ScopedHooks hooks(CustomOpHooks{nullptr, [&](IRGraph&, onnx::ModelProto&, bool) -> bool {
                                      write_fd2("inside\n");
                                      if (pass_fails) throw ValueError("the pass failed");
                                      return false;
                                    }});
    onnx::ModelProto m = conv_model();
    const size_t fds = open_fds();
    CapturedFd2 captured(dir.file("fd2.txt"));
    write_fd2("before\n");
    if (pass_fails) {
      EXPECT_THROW(ir.infer_shapes(m), ValueError);
    } else {
      ir.infer_shapes(m);
    }
    write_fd2("after\n");
    EXPECT_EQ(captured.release(), "before\nafter\n");
    EXPECT_EQ(open_fds(), fds);
  }
}

TEST(ShapeInference, InferencesInSeveralThreadsLeaveTheErrorStreamAsItWas) {
  // Each silencing must end before the next begins: otherwise one thread restores the
  // stream while another is still inside (its write shows) or restores it to the null device.
  TempDir dir;
  ScopedHooks hooks(CustomOpHooks{nullptr, [](IRGraph&, onnx::ModelProto&, bool) -> bool {
                                    write_fd2("inside\n");
                                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                                    return false;
                                  }});
  CapturedFd2 captured(dir.file("fd2.txt"));
  write_fd2("before\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      IRGraph ir(conv_model());
      for (int i = 0; i < 10; ++i) {
        onnx::ModelProto m = conv_model();
        ir.infer_shapes(m);
      }
    });
  for (auto& t : threads) t.join();
  write_fd2("after\n");
  EXPECT_EQ(captured.release(), "before\nafter\n");
}

TEST(ShapeInference, RetryWithoutTheOutputShapes) {
  struct Case {
    const char* name;
    int32_t declared_type;
    std::optional<DimList> output_shape;  // after inference
  };
  const std::vector<Case> cases = {
      // The declared [2, 5] contradicts Relu's [1, 3]: inferred again without it.
      {"contradicting shape", kF, DimList{1, 3}},
      // The element type contradicts too: both attempts fail, the model goes on without the
      // output's shape, and nothing is raised.
      {"contradicting type", kI64, std::nullopt},
  };
  IRGraph ir(conv_model(), with_store());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ModelBuilder()
                 .input("x", {{1, 3}})
                 .node("Relu", {"x"}, {"y"}, "r")
                 .output("y", {{2, 5}}, c.declared_type)
                 .build();
    ir.infer_shapes(m);
    EXPECT_EQ(inf_shape(m.graph().output(0)), c.output_shape);
    EXPECT_EQ(m.graph().output(0).type().tensor_type().elem_type(), c.declared_type);
  }
}

TEST(ShapeInference, AValueInfoWithoutAUsableTypeDropsTheRecordedShapes) {
  // Only the recorded value info gives "u" (between operators the inference does not know)
  // a type, and a clean-up of the shapes drops it; "b" and "c" (when present) have no
  // type, and the warning names the first.
  for (const bool untyped : {false, true}) {
    SCOPED_TRACE(untyped);
    auto m = ModelBuilder()
                 .input("x", {{1, 3}})
                 .value_info("u", {{1, 3}})
                 .node("Relu", {"x"}, {"b"}, "r0")
                 .node("Relu", {"b"}, {"c"}, "r1")
                 .node("uxUnknown", {"c"}, {"u"}, "u0")
                 .node("uxUnknown", {"u"}, {"y"}, "u1")
                 .output("y")
                 .build();
    if (untyped)
      for (const char* name : {"b", "c"}) m.mutable_graph()->add_value_info()->set_name(name);
    LogRecorder log(LogRecorder::kWarnings);
    IRGraph ir(m);
    EXPECT_EQ(ir.get_shape("u"), (untyped ? std::nullopt : std::optional<DimList>(DimList{1, 3})));
    EXPECT_EQ(log.lines(), untyped ? std::vector<std::string>{"W rebuild: The type of 'b' is wrong! Try clean it!"}
                                   : std::vector<std::string>{});
  }
}

TEST(ShapeInference, AFailedInferenceLeavesTheTypesAsTheyWere) {
  // The inference types "a" (declared without a shape) and "b" before it meets the output's
  // contradicting type and fails.
  const auto m = ModelBuilder()
                     .input("x", {{1, 3}})
                     .value_info("a", std::nullopt)
                     .node("Relu", {"x"}, {"a"}, "r0")
                     .node("Relu", {"a"}, {"b"}, "r1")
                     .node("Relu", {"b"}, {"y"}, "r2")
                     .output("y", {{1, 3}}, kI64)
                     .build();
  onnx::ModelProto inferred = m;
  std::string error;
  EXPECT_FALSE(onnx_infer_shapes(inferred, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(inferred, m)) << inferred.graph().DebugString();
}

TEST(ShapeInference, AFailedInferencePutsBackWhatItWroteBeforeFailing) {
  // Each model's inference writes into its types before a later node fails; afterwards the
  // model is byte for byte as it was.
  auto denote = [](onnx::ValueInfoProto* vi, int dim, const char* what) {
    vi->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(dim)->set_denotation(what);
  };
  auto chain = [](ModelBuilder b) {
    return b.node("Identity", {"x"}, {"a"}, "i").node("Relu", {"a"}, {"b"}, "r").node("Neg", {"b"}, {"y"}, "n");
  };
  struct Case {
    const char* name;
    onnx::ModelProto model;
  };
  std::vector<Case> cases;
  // No value infos: those the inference appends for "a" and "b" go.
  cases.push_back({"appended", chain(ModelBuilder().input("x", {{1, 3}})).output("y", {{2, 5}}).build()});
  // Element type only, an open and a symbolic dimension, a name alone, dimensions alone:
  // filled, then put back.
  cases.push_back(
      {"partly described",
       chain(ModelBuilder().input("x", {{1, 3}}).value_info("a", std::nullopt).value_info("b", {{std::nullopt, "W"}}))
           .output("y", {{1, 3}}, kI64)
           .build()});
  cases.push_back({"no element type", chain(ModelBuilder()
                                                .input("x", {{1, 3}})
                                                .value_info("a", std::nullopt, kUntyped)
                                                .value_info("b", {{1, 3}}, kUntyped))
                                          .output("y", {{1, 3}}, kI64)
                                          .build()});
  {
    // Fully described entries take the input's dimension denotation from the inference; one
    // with a denotation of its own loses it to the inferred dimension.
    auto m = chain(ModelBuilder().input("x", {{1, 3}}).value_info("a", {{1, 3}}).value_info("b", {{1, 3}}))
                 .output("y", {{1, 4}})
                 .build();
    denote(m.mutable_graph()->mutable_input(0), 1, "CHANNEL");
    denote(m.mutable_graph()->mutable_value_info(1), 0, "BATCH");
    cases.push_back({"denotations", m});
  }
  // An untyped output is assigned its type before the second output contradicts.
  cases.push_back({"untyped output", ModelBuilder()
                                         .input("x", {{1, 3}})
                                         .node("Relu", {"x"}, {"u"}, "r0")
                                         .node("Neg", {"u"}, {"y"}, "n")
                                         .output("u", std::nullopt, kUntyped)
                                         .output("y", {{1, 3}}, kI64)
                                         .build()});
  // A fully described value info of another kind than the inferred one (a sequence).
  cases.push_back({"another kind", ModelBuilder(16)
                                       .input("x", {{1, 3}})
                                       .value_info("s", {{1, 3}})
                                       .node("Relu", {"x"}, {"a"}, "r")
                                       .node("SequenceConstruct", {"a"}, {"s"}, "s")
                                       .build()});
  // A value info contradicting in the middle of the chain.
  cases.push_back({"contradicting value info",
                   chain(ModelBuilder().input("x", {{1, 3}}).value_info("b", {{1, 3}}, kI32)).output("y").build()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The library writes before it fails (what the restore is for).
    onnx::ModelProto direct = c.model;
    EXPECT_THROW(onnx::shape_inference::InferShapes(direct), std::exception);
    EXPECT_NE(direct.SerializeAsString(), c.model.SerializeAsString());
    onnx::ModelProto inferred = c.model;
    std::string error;
    EXPECT_FALSE(onnx_infer_shapes(inferred, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(inferred.SerializeAsString(), c.model.SerializeAsString()) << inferred.graph().DebugString();
  }
}

TEST(ShapeInference, AReshapeLeftUntypedTakesItsDataInputsType) {
  // The output's element type contradicts: both inferences fail, and the clean-up types the
  // Reshape's output from its data input.
  const auto m = ModelBuilder()
                     .input("x", {{1, 3}})
                     .init("s", int64s({3, 1}))
                     .node("Reshape", {"x", "s"}, {"r"}, "reshape")
                     .node("Relu", {"r"}, {"y"}, "relu")
                     .output("y", {{3, 1}}, kI64)
                     .build();
  IRGraph ir(m);
  EXPECT_EQ(ir.operands.at("r").dtype, DType::float32);
}

TEST(ShapeInference, CheckerRunsOnlyOnAQualifyingModel) {
  // "Foo" is no ONNX operator: inference passes over it, the checker refuses it.
  auto model = [](const char* op, bool symbolic_output) {
    auto m = ModelBuilder().input("x", {{1, 3}}).node(op, {"x"}, {"y"}, "n").output("y", {{1, 3}}).build();
    if (symbolic_output)
      m.mutable_graph()
          ->mutable_output(0)
          ->mutable_type()
          ->mutable_tensor_type()
          ->mutable_shape()
          ->mutable_dim(0)
          ->set_dim_param("N");
    return m;
  };
  struct Case {
    const char* name;
    onnx::ModelProto model;
    bool store, check, refused;
  };
  const std::vector<Case> cases = {
      {"qualifying", model("Foo", false), false, true, true},
      {"check off", model("Foo", false), false, false, false},
      {"a weight store, even empty", model("Foo", false), true, true, false},
      {"an output without a fixed size", model("Foo", true), false, true, false},
      {"a custom operator", model("Reshape_", false), false, true, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    IRGraph ir(conv_model(), c.store ? with_store() : IRGraphOptions{});
    if (c.refused) {
      try {
        ir.infer_shapes(c.model, {.check = c.check});
        ADD_FAILURE() << "not checked";
      } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("The ONNX checker rejects the model"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_NO_THROW(ir.infer_shapes(c.model, {.check = c.check}));
    }
  }
}

// Models that this ONNX library's inference or checker cannot take safely are refused before
// either sees them, with what is wrong; what a valid model may hold passes.
TEST(ShapeInference, RefusesWhatTheLibraryCannotTakeSafely) {
  auto lstm = [](int64_t opset, std::vector<int64_t> x) {
    return ModelBuilder(opset)
        .input("x", x)
        .init("W", iota({1, 4, 2}), false)
        .init("R", iota({1, 4, 1}), false)
        .node("LSTM", {"x", "W", "R"}, {"y"}, "lstm", {attr("hidden_size", int64_t{1})})
        .output("y")
        .build();
  };
  auto relu = [] { return ModelBuilder().input("x", {{1, 3}}).node("Relu", {"x"}, {"y"}, "r").output("y"); };
  auto conv = [](std::vector<int64_t> w, std::vector<onnx::AttributeProto> attrs = {}) {
    return ModelBuilder()
        .input("x", {{1, 2, 4, 4}})
        .init("w", iota(Shape(w.begin(), w.end())), false)
        .node("Conv", {"x", "w"}, {"y"}, "conv", std::move(attrs))
        .output("y")
        .build();
  };
  auto gemm = [](int64_t opset, Dims a, Dims b) {
    return ModelBuilder(opset).input("a", a).input("b", b).node("Gemm", {"a", "b"}, {"y"}, "gemm").output("y").build();
  };
  auto stft = [](Dims signal) {
    return ModelBuilder(17)
        .input("s", signal)
        .init("step", Array::from_vector(std::vector<int64_t>{4}, {}), false)
        .node("STFT", {"s", "step"}, {"y"}, "stft")
        .output("y")
        .build();
  };
  auto max_pool = [&](int64_t stride) {
    return relu()
        .node("MaxPool", {"x"}, {"p"}, "pool",
              {attr("kernel_shape", std::vector<int64_t>{1}), attr("strides", std::vector<int64_t>{stride})})
        .build();
  };
  auto raw_slice = [](size_t bytes) {
    // Slice's axes as raw data of `bytes` bytes (int64 elements), which the inference reads.
    auto m = ModelBuilder()
                 .input("x", {{1, 3}})
                 .init("st", int64s({0}), false)
                 .init("en", int64s({1}), false)
                 .init("ax", int64s({1}), false)
                 .node("Slice", {"x", "st", "en", "ax"}, {"y"}, "slice")
                 .output("y")
                 .build();
    m.mutable_graph()->mutable_initializer(2)->set_raw_data(std::string(bytes, '\0'));
    return m;
  };
  auto twice_imported = relu().build();
  *twice_imported.add_opset_import() = twice_imported.opset_import(0);
  auto two_domains = relu().build();
  two_domains.add_opset_import()->set_domain("com.example");
  auto branch_twice = [](const char* second) {
    onnx::GraphProto branch;
    GraphBuilder(&branch, "b").node("Identity", {"x"}, {"t"}, "i0").node("Identity", {"x"}, {second}, "i1").output("t");
    return ModelBuilder(13)
        .input("x", {{2}})
        .input("c", std::vector<int64_t>{}, onnx::TensorProto::BOOL)
        .node("If", {"c"}, {"y"}, "if", {attr("then_branch", branch), attr("else_branch", branch)})
        .output("y")
        .build();
  };
  auto inner_rank = [](std::vector<int64_t> x) {
    // The rank an LSTM of the first version reads, declared outside its branch.
    onnx::GraphProto branch;
    GraphBuilder(&branch, "b")
        .init("W", iota({1, 4, 2}), false)
        .init("R", iota({1, 4, 1}), false)
        .node("LSTM", {"x", "W", "R"}, {"t"}, "lstm", {attr("hidden_size", int64_t{1})})
        .output("t");
    return ModelBuilder(6)
        .input("x", x)
        .input("c", std::vector<int64_t>{}, onnx::TensorProto::BOOL)
        .node("If", {"c"}, {"y"}, "if", {attr("then_branch", branch), attr("else_branch", branch)})
        .output("y")
        .build();
  };
  struct Case {
    const char* name;
    onnx::ModelProto model;
    const char* refusal;  // nullptr: passes
  };
  const std::vector<Case> cases = {
      {"one domain imported twice", twice_imported,
       "The model imports the operator set of the domain 'ai.onnx' more than once!"},
      {"two domains", two_domains, nullptr},
      {"a graph input twice", relu().input("x", {{1, 3}}).build(),
       "The graph 'g' declares the value 'x' twice: as a graph input and as a graph input!"},
      {"an initializer twice", relu().init("k", iota({2}), false).init("k", iota({2}), false).build(),
       "The graph 'g' declares the value 'k' twice: as an initializer and as an initializer!"},
      {"an initializer that is also a graph input", relu().init("k", iota({2})).build(), nullptr},
      {"a node writing a graph input", relu().node("Neg", {"y"}, {"x"}, "neg").build(),
       "The graph 'g' declares the value 'x' twice: as a graph input and as an output of Neg('neg')!"},
      {"a node writing an initializer", relu().init("k", iota({2}), false).node("Neg", {"y"}, {"k"}, "neg").build(),
       "The graph 'g' declares the value 'k' twice: as an initializer and as an output of Neg('neg')!"},
      {"two nodes writing one value", relu().node("Neg", {"x"}, {"y"}, "neg").build(),
       "The graph 'g' declares the value 'y' twice: as an output of Relu('r') and as an output of Neg('neg')!"},
      {"omitted optional outputs",
       relu().node("Dropout", {"y"}, {"d", ""}, "d0").node("Dropout", {"d"}, {"e", ""}, "d1").build(), nullptr},
      {"a value twice in a branch", branch_twice("t"),
       "The graph 'b' declares the value 't' twice: as an output of Identity('i0') and as an output of "
       "Identity('i1')!"},
      {"a branch reading an outer value", branch_twice("u"), nullptr},
      {"LSTM-1 X of rank 1", lstm(6, {2}), "The input 'x' of LSTM('lstm') has rank 1; the operator needs rank 3!"},
      {"LSTM-1 X of rank 4", lstm(1, {2, 1, 2, 1}),
       "The input 'x' of LSTM('lstm') has rank 4; the operator needs rank 3!"},
      {"LSTM-1 X of rank 3", lstm(6, {2, 1, 2}), nullptr},
      {"LSTM-7 checks X itself", lstm(7, {2}), nullptr},
      {"LSTM-1 in a branch, X outside", inner_rank({2, 1}),
       "The input 'x' of LSTM('lstm') has rank 2; the operator needs rank 3!"},
      {"LSTM-1 in a branch, X of rank 3 outside", inner_rank({2, 1, 2}), nullptr},
      {"Gemm-6 B of rank 1", gemm(6, {{2, 3}}, {{3}}),
       "The input 'b' of Gemm('gemm') has rank 1; the operator needs rank 2!"},
      {"Gemm-6 A of rank 0", gemm(6, std::vector<int64_t>{}, {{3, 4}}),
       "The input 'a' of Gemm('gemm') has rank 0; the operator needs rank 2!"},
      {"Gemm-6 of rank 2", gemm(6, {{2, 3}}, {{3, 4}}), nullptr},
      {"Gemm-7 checks the ranks itself", gemm(7, {{2, 3}}, {{3}}), nullptr},
      {"STFT signal of rank 1", stft({{16}}), "The input 's' of STFT('stft') has rank 1; the operator needs rank 3!"},
      {"STFT signal of rank 3", stft({{1, 16, 1}}), nullptr},
      {"Conv with a stride of 0", conv({3, 2, 3, 3}, {attr("strides", std::vector<int64_t>{1, 0})}),
       "The attribute 'strides' of Conv('conv') holds a 0!"},
      {"MaxPool with a stride of 0", max_pool(0), "The attribute 'strides' of MaxPool('pool') holds a 0!"},
      {"MaxPool with a stride of 2", max_pool(2), nullptr},
      {"MaxRoiPool with one pooled size",
       relu().node("MaxRoiPool", {"x", "x"}, {"p"}, "roi", {attr("pooled_shape", std::vector<int64_t>{2})}).build(),
       "The attribute 'pooled_shape' of MaxRoiPool('roi') has 1 entries; the operator needs 2!"},
      {"raw data of no whole number of elements", raw_slice(2),
       "The initializer 'ax' holds 2 bytes of raw data, not a whole number of 8-byte elements!"},
      {"raw data of one element", raw_slice(8), nullptr},
      {"Split without outputs", relu().node("Split", {"y"}, {}, "split").build(),
       "Split('split') has 0 outputs; the operator needs at least 1!"},
      {"Split with one output", relu().node("Split", {"y"}, {"s"}, "split").build(), nullptr},
      {"Conv weight of the input's rank", conv({3, 2, 3, 3}), nullptr},
      {"Conv weight of rank 1", conv({3}),
       "The weight 'w' of Conv('conv') has rank 1, which does not fit its input 'x' of rank 4!"},
      {"Conv weight of rank 3 without a kernel shape", conv({3, 2, 3}),
       "The weight 'w' of Conv('conv') has rank 3, which does not fit its input 'x' of rank 4!"},
      {"Conv weight of rank 3 with a kernel shape", conv({3, 2, 3}, {attr("kernel_shape", std::vector<int64_t>{3, 3})}),
       nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("m.onnx");
    write_file_atomic(path, c.model.SerializeAsString());
    if (!c.refusal) {
      EXPECT_NO_THROW(check_inference_input(c.model));
      EXPECT_NO_THROW(read_onnx_model(path));
      continue;
    }
    for (const bool file : {true, false}) {
      try {
        if (file)
          read_onnx_model(path);
        else
          check_inference_input(c.model);
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.refusal);
      }
    }
    // The graph's own inference refuses raw data it cannot read and takes the rest guarded.
    if (std::string_view(c.refusal).find("raw data") != std::string_view::npos) {
      onnx::ModelProto inferred = c.model;
      std::string error;
      EXPECT_FALSE(onnx_infer_shapes(inferred, &error));
      EXPECT_EQ(error, c.refusal);
    }
    // The graph's own edits may pass through such states: the guarded inference takes them.
    try {
      IRGraph ir(c.model);
    } catch (const ValueError&) {
    }
  }
}

TEST(ShapeInference, ARankOnlyTheInferenceKnowsFailsThatNode) {
  // X's rank comes from the Relu's inference, not from a declaration: the LSTM's inference
  // fails (instead of reading past X's dimensions) and the rest is inferred.
  const auto m = ModelBuilder(6)
                     .input("x", {{2}})
                     .init("W", iota({1, 4, 2}), false)
                     .init("R", iota({1, 4, 1}), false)
                     .node("Relu", {"x"}, {"r"}, "relu")
                     .node("LSTM", {"r", "W", "R"}, {"y"}, "lstm", {attr("hidden_size", int64_t{1})})
                     .output("y")
                     .build();
  EXPECT_NO_THROW(check_inference_input(m));
  onnx::ModelProto inferred = m;
  EXPECT_TRUE(onnx_infer_shapes(inferred));
  ASSERT_EQ(inferred.graph().value_info_size(), 1);
  EXPECT_EQ(inferred.graph().value_info(0).name(), "r");
}

TEST(ShapeInference, EinsumOutputsTakeTheSizesOfTheirSubscripts) {
  // The library gives an Einsum's rank alone; a dimension left open (none here) is one that
  // the inputs do not fix.
  struct Case {
    const char* equation;
    std::vector<DimList> inputs;
    DimList output;
  };
  const Case cases[] = {
      {"btd,de->bte", {{1, 16, 8}, {8, 4}}, {1, 16, 4}},
      {"abc,b->ac", {{1, 32, 8}, {32}}, {1, 8}},  // a ReduceMean over b as a product
      {"btd,de->bte", {{1, "t", 8}, {8, 4}}, {1, "t", 4}},
      {"ij,jk", {{2, 3}, {3, 4}}, {2, 4}},  // the implicit output: the subscripts once, sorted
      {"ji,jk", {{3, 2}, {3, 4}}, {2, 4}},
      {"ij, jk -> ik", {{2, 3}, {3, 4}}, {2, 4}},
      {"ii->i", {{3, 3}}, {3}},
      {"bij,bjk->bik", {{1, 3, 4}, {4, 4, 5}}, {4, 3, 5}},  // b of size 1 broadcasts
      {"...ij,jk->...ik", {{5, 2, 3}, {3, 4}}, {5, 2, 4}},
      {"...ij,...jk->...ik", {{2, 1, 3, 4}, {1, 5, 4, 6}}, {2, 5, 3, 6}},
      {"...i,...i", {{2, 3}, {1, 3}}, {2}},                           // the implicit output: the ellipsis alone
      {"ij,jk->ik", {{2, 3}, {4, 5}}, {std::nullopt, std::nullopt}},  // j: 3 and 4
      {"ij,jk->ik", {{"n", 3}, {3, "m"}}, {"n", "m"}},
      {"bij,bjk->bik", {{1, 3, 4}, {"b", 4, 5}}, {"b", 3, 5}},  // a name beside a 1
      {"bij,bjk->bik", {{"b", 3, 4}, {1, 4, 5}}, {"b", 3, 5}},
      {"bij,bjk->bik", {{"b", 3, 4}, {2, 4, 5}}, {2, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    ModelBuilder b(13);
    std::vector<std::string> names;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      names.push_back("x" + std::to_string(i));
      b.input(names.back(), c.inputs[i]);
    }
    auto m = b.node("Einsum", names, {"e"}, "einsum", {attr("equation", std::string(c.equation))})
                 .node("Identity", {"e"}, {"y"}, "id")
                 .output("y")
                 .build();
    ASSERT_TRUE(onnx_infer_shapes(m));
    ASSERT_EQ(m.graph().value_info_size(), 1);
    std::optional<DimList> got = inf_shape(m.graph().value_info(0));
    ASSERT_TRUE(got);
    for (Dim& d : *got)  // the names the library gives open dimensions
      if (d.is_symbol() && d.symbol().starts_with("unk__")) d = Dim();
    EXPECT_EQ(dims_str(*got), dims_str(c.output));
  }
}

TEST(ShapeInference, TheFuzzedLstmModelIsRefusedWhenRead) {
  const std::string path = std::string(VEXA_SOURCE_DIR) + "/tests/fuzz/cases/onnx/lstm_opset6_rank";
  try {
    read_onnx_model(path);
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "The model imports the operator set of the domain 'ai.onnx' more than once!");
  }
  // Handed to the graph as a message, its inference no longer crashes.
  onnx::ModelProto m;
  ASSERT_TRUE(m.ParseFromString(read_file(path)));
  try {
    IRGraph ir(m);
  } catch (const ValueError&) {
  }
}

}  // namespace
}  // namespace vexa

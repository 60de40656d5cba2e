// The PyTorch loader and check on TorchScript fixtures made by Debian's PyTorch: float,
// nested, quantised and QAT modules, token ids and list and dict outputs checked against
// PyTorch, the path and shape checks and the refusals of what a module takes or gives, the
// converter's failures and second attempt, and the placeholder bypass.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "torch_fixtures.h"
#include "vexa/import_verifier/load_check.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/vexa_base/loaders.h"

namespace vexa {
namespace {

using namespace test;
using ::testing::HasSubstr;

using TorchLoader = CheckedEngine;

TEST_F(TorchLoader, FixturesAgreeWithPyTorch) {
  struct Case {
    const char* file;
    List shapes;
    size_t outputs;
    bool qat;
    bool near = true;                  // every output within a cosine of 0.9999 of PyTorch's
    DType input = DType::float32;      // the element type of the first input
    std::vector<std::string> names{};  // the graph's outputs, where the model names them
  };
  const std::vector<Case> cases = {
      {"cnn.pt", List{ints({1, 3, 32, 32})}, 1, false},
      {"nested.pt", List{ints({1, 3, 8, 8}), ints({1, 3, 8, 8})}, 3, false},
      {"quant.pt", List{ints({1, 3, 8, 8})}, 1, true, false},  // its export holds Q/DQ too
      {"qat.pt", List{ints({1, 3, 8, 8})}, 1, true, false},
      // torch's default QAT setting: its fused observer and fake quantisation
      {"qat_default.pt", List{ints({1, 3, 8, 8})}, 1, true},
      // token ids, typed by the Embedding that reads them
      {"text.pt", List{ints({1, 7})}, 1, false, true, DType::int64},
      {"text_scripted.pt", List{ints({1, 7})}, 1, false, true, DType::int64},
      // a list output: its tensors in order; a dict output: its values, named by their keys
      {"heads_list.pt", List{ints({1, 3, 8, 8})}, 2, false},
      {"heads_dict.pt", List{ints({1, 3, 8, 8})}, 2, false, true, DType::float32, {"out", "aux"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    engine.check = true;
    LogRecorder log;
    ASSERT_EQ(engine.load_pytorch(torch_fixture(c.file), c.shapes), 0);
    EXPECT_TRUE(engine.check);  // the verdict
    EXPECT_EQ(engine.ir->qat, c.qat);
    EXPECT_EQ(engine.ori_model_path, torch_fixture(c.file));
    ASSERT_TRUE(engine.ori_outputs);
    EXPECT_EQ(engine.ori_outputs->size(), c.outputs);
    EXPECT_EQ(engine.ori_inputs->size(), c.shapes.size());
    EXPECT_EQ(engine.input_feed->begin()->second.dtype(), c.input);
    if (!c.names.empty()) EXPECT_EQ(engine.ir->outputs, c.names);
    EXPECT_TRUE(log.has("torch check ..."));
    const std::vector<double> cosines = reference_cosines(engine);
    if (c.near) {
      for (double cos : cosines) EXPECT_GE(cos, 0.9999);
    }
  }
}

bool holds_op(const IRGraph& ir, const std::string& op) {
  for (const auto& n : ir.graph().node())
    if (n.op_type() == op) return true;
  return false;
}

TEST_F(TorchLoader, QatExportHoldsQuantizeDequantize) {
  ASSERT_EQ(engine.load_pytorch(torch_fixture("qat.pt"), List{ints({1, 3, 8, 8})}), 0);
  EXPECT_TRUE(engine.ir->qat);
  EXPECT_TRUE(holds_op(*engine.ir, "QuantizeLinear"));
  EXPECT_TRUE(holds_op(*engine.ir, "DequantizeLinear"));
  EXPECT_TRUE(engine.qat_inf.empty());  // the Q/DQ nodes carry the parameters
}

TEST_F(TorchLoader, PathAndShapeChecks) {
  const std::string cnn = torch_fixture("cnn.pt");
  const std::string pth = dir.file("m.pth"), upper = dir.file("m.PT");
  std::filesystem::copy_file(cnn, pth);
  std::filesystem::copy_file(cnn, upper);
  const List good{ints({1, 3, 32, 32})};
  struct Case {
    const char* name;
    Value model, sizes;
    std::string error;  // raised; empty: -1 with the logged error
  };
  const std::vector<Case> cases = {
      {"missing file", dir.file("none.pt"), Tuple{}, "Model file " + dir.file("none.pt") + " does not exists!"},
      {".pth", pth, good,
       "The '.pth' suffix is not supported, please use 'torch.jit.trace' to save the model, and with '.pt' as the "
       "suffix name!"},
      {"extension in capitals", upper, good,
       "The extension of 'm.PT' is not '.pt' or '.torchscript', please check if the model is correct!"},
      {"tuple entry", cnn, List{Tuple{1, 3, 32, 32}}, ""},
      {"tuple of lists", cnn, Tuple{ints({1, 3, 32, 32})}, ""},
      // what the module takes and gives, refused before any export
      {"one shape for two inputs", torch_fixture("nested.pt"), List{ints({1, 3, 8, 8})},
       "The model '" + torch_fixture("nested.pt") +
           "' takes 2 inputs (x, y), but input_size_list holds 1 shape: give one shape per input, in the order of "
           "the module's forward!"},
      {"a list of ints", torch_fixture("sizes.pt"), List{ints({1, 3, 8, 8})},
       "The output of '" + torch_fixture("sizes.pt") +
           "' holds a value of the type int (at output[i]), not a tensor: a list or dict output is taken as its "
           "tensors in order. Wrap the module in one whose forward returns its tensors alone as a tuple, trace that "
           "with torch.jit.trace(wrapper.eval(), example_inputs) and save it!"},
      {"ids whose type no use tells", torch_fixture("untyped.pt"), List{ints({1, 7})},
       "The input 'ids' of '" + torch_fixture("untyped.pt") +
           "' has no element type that its TorchScript graph tells, so it was given as float32, which the module "
           "refuses (RuntimeError: Expected tensor for argument #1 'indices' to have one of the following scalar "
           "types: Long, Int; but got torch.FloatTensor instead (while checking arguments for embedding)). Export "
           "the model with torch.onnx.export(model, example_inputs, 'model.onnx') on inputs of their types and load "
           "that with load_onnx!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    if (!c.error.empty()) {
      // The one error line alone: the report's banner counts the warnings of earlier tests, none of this load.
      const int64_t before = VEXALog::n_warn();
      EXPECT_THAT(error_of([&] { engine.load_pytorch(c.model, c.sizes); }), HasSubstr(c.error));
      const std::vector<std::string> banner{
          fmt::format("===================== WARN({}) =====================", before)};
      EXPECT_EQ(log.warnings(), before == 0 ? std::vector<std::string>{} : banner);
      continue;
    }
    EXPECT_EQ(engine.load_pytorch(c.model, c.sizes), -1);
    EXPECT_TRUE(log.has("The input_size_list " + repr(c.sizes) + " must be a list of list!"));
  }
}

// One error says what PyTorch found and what to check; its traceback goes to the debug log.
TEST_F(TorchLoader, UnloadableFileIsOneClearError) {
  LogRecorder shown(LogRecorder::kWarnings), debug;
  EXPECT_THAT(error_of([&] {
                engine.load_pytorch(torch_fixture("broken.pt"), List{ints({1, 3, 32, 32})});
              }),
              HasSubstr("PyTorch cannot load '" + torch_fixture("broken.pt") +
                        "' as TorchScript (torch.jit.load): RuntimeError: PytorchStreamReader failed reading zip "
                        "archive: failed finding central directory. Make sure that it is a TorchScript file"));
  EXPECT_FALSE(shown.has("Traceback"));
  EXPECT_TRUE(debug.has("Traceback"));
  EXPECT_FALSE(engine.ir);
}

TEST_F(TorchLoader, RaisingConverter) {
  engine.torch_converter_dir = torch_double("raising");
  const std::string tmp = engine.temp_dir->path() + "/tmp.onnx";
  {  // a float module: the second attempt, at opset 14 for a higher engine opset
    engine.ir_opset = 19;
    LogRecorder log;
    ASSERT_EQ(engine.load_pytorch(torch_fixture("cnn.pt"), List{ints({1, 3, 32, 32})}), 0);
    EXPECT_TRUE(log.has("Catch exception when loading pytorch model: RuntimeError('converter double refuses')"));
    EXPECT_TRUE(log.has("Load_pytorch exception! Try another methed!"));
    const onnx::ModelProto written = read_onnx_model(tmp);
    EXPECT_EQ(written.opset_import(0).version(), 14);
    for (double cos : reference_cosines(engine)) EXPECT_GE(cos, 0.9999);
  }
  std::filesystem::remove(tmp);
  {  // a QAT module: -1 without a file
    engine.ir_opset = 17;
    LogRecorder log;
    EXPECT_EQ(engine.load_pytorch(torch_fixture("qat.pt"), List{ints({1, 3, 8, 8})}), -1);
    EXPECT_TRUE(log.has("Load_pytorch exception!"));
    EXPECT_FALSE(log.has("Try another methed!"));
    EXPECT_TRUE(log.has("is consistent with the installed torch version"));
    EXPECT_TRUE(log.has("The QAT module '" + torch_fixture("qat.pt") +
                        "' cannot be converted to ONNX: RuntimeError: converter double refuses!"));
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

TEST_F(TorchLoader, ConverterDoubles) {
  const List shapes{ints({1, 3, 32, 32})};
  {  // no model: the second attempt without a warning; the QAT information is kept
    engine.torch_converter_dir = torch_double("no_model");
    LogRecorder log(LogRecorder::kWarnings);
    ASSERT_EQ(engine.load_pytorch(torch_fixture("cnn.pt"), shapes), 0);
    EXPECT_FALSE(log.has("Load_pytorch exception!"));
    ASSERT_TRUE(engine.qat_inf.contains("w"));
    EXPECT_EQ(engine.qat_inf.at("w").at("dtype"), Value("int8"));
  }
  {  // two values: a failed conversion step, then the second attempt
    engine.torch_converter_dir = torch_double("two_values");
    LogRecorder log;
    ASSERT_EQ(engine.load_pytorch(torch_fixture("cnn.pt"), shapes), 0);
    EXPECT_TRUE(log.has("Catch exception when loading pytorch model: ValueError("));
  }
  {  // a NaN output: the verdict switches the checks off
    engine.torch_converter_dir = torch_double("nan_model");
    ASSERT_EQ(engine.load_pytorch(torch_fixture("cnn.pt"), shapes), 0);
    EXPECT_FALSE(engine.check);
    EXPECT_FALSE(engine.ir->check);
  }
}

// The torch side of the check alone, on hand-made graphs of the fixtures' outputs.
class TorchCheck : public CheckedEngine {
 protected:
  // Loads `model` (no check) for its graph and input records.
  void load(const onnx::ModelProto& model) {
    engine.check = false;
    ASSERT_EQ(engine.load_onnx(save_model(dir, "m.onnx", model)), 0);
  }
  TorchCheckResult check(const std::string& fixture) {
    return torch_check(*engine.ir, TorchModel{torch_fixture(fixture), std::nullopt, torch_scripts_dir()},
                       engine.inputs_meta, {}, dir.path());
  }
};

TEST_F(TorchCheck, ComplexOutputAsRealAndImaginary) {
  // torch.complex(x, y) as [2, 4, 5]: the real parts, then the imaginary ones.
  load(ModelBuilder(13)
           .input("x", {4, 5})
           .input("y", {4, 5})
           .node("Unsqueeze", {"x", "axes"}, {"xu"}, "ux")
           .node("Unsqueeze", {"y", "axes"}, {"yu"}, "uy")
           .node("Concat", {"xu", "yu"}, {"z"}, "cat", {attr("axis", int64_t{0})})
           .init("axes", Array::from_vector(std::vector<int64_t>{0}), false)
           .output("z", {2, 4, 5})
           .build());
  const TorchCheckResult r = check("complex.pt");
  EXPECT_TRUE(r.check_flag);
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.outputs[0].dtype(), DType::float32);
  EXPECT_EQ(r.outputs[0].shape(), (Shape{2, 4, 5}));
  EXPECT_TRUE(r.outputs[0].equals(Session(*engine.ir).run(r.onnx_inputs)[0]));
}

TEST_F(TorchCheck, OtherQuantisedTypeNamesTheOutput) {
  load(ModelBuilder(13).input("x", {2, 3}).node("Relu", {"x"}, {"y"}, "relu").output("y", {2, 3}).build());
  EXPECT_THAT(error_of([&] { check("qint8.pt"); }),
              HasSubstr("The output 0 of the PyTorch model has the quantised type torch.qint8"));
}

TEST(PlaceholderBypass, ReadersTakeItsInput) {
  const auto graph_of = [](const std::vector<std::string>& ops) {
    // n0 -> n1 -> ... in a chain from "x"; the last writes "y".
    onnx::GraphProto g;
    for (size_t i = 0; i < ops.size(); ++i) {
      onnx::NodeProto& n = *g.add_node();
      n.set_op_type(ops[i]);
      n.set_name("n" + std::to_string(i));
      n.add_input(i == 0 ? "x" : "t" + std::to_string(i - 1));
      n.add_output(i + 1 == ops.size() ? "y" : "t" + std::to_string(i));
    }
    g.add_output()->set_name("y");
    return g;
  };
  const auto names = [](const onnx::GraphProto& g) {
    std::string out;
    for (const auto& n : g.node()) out += n.name() + "(" + n.input(0) + ") ";
    return out;
  };
  const std::string P = "adaptive_avg_pool2d";
  {  // positions 2 and 4: the first goes, its reader reads its input; the second stays
    onnx::GraphProto g = graph_of({"Relu", "Relu", P, "Relu", P, "Relu"});
    EXPECT_TRUE(bypass_pytorch_placeholder(g));
    EXPECT_EQ(names(g), "n0(x) n1(t0) n3(t1) n4(t3) n5(t4) ");
  }
  {  // position 0
    onnx::GraphProto g = graph_of({P, "Relu", "Relu"});
    EXPECT_TRUE(bypass_pytorch_placeholder(g));
    EXPECT_EQ(names(g), "n1(x) n2(t1) ");
  }
  {  // the last node writes the graph output: it stays
    onnx::GraphProto g = graph_of({"Relu", "Relu", P});
    EXPECT_FALSE(bypass_pytorch_placeholder(g));
    EXPECT_EQ(g.node_size(), 3);
  }
  {  // every reader is re-pointed, not only the node after it
    onnx::GraphProto g = graph_of({"Relu", P, "Relu", "Relu"});
    g.mutable_node(3)->add_input("t1");
    EXPECT_TRUE(bypass_pytorch_placeholder(g));
    EXPECT_EQ(g.node(2).input(1), "t0");
  }
}

}  // namespace
}  // namespace vexa

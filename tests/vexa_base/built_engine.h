// Engines that hold a built device model: configured, a small model loaded, the compiler
// input saved and compiled by the compile step.
#pragma once

#include <memory>
#include <string>

#include "../common/engine_fixture.h"
#include "vexa/fbs/device_model.h"

namespace vexa::test {

// x [1, 3, 8, 8] -> Conv (4 1x1 filters) -> Relu -> y
inline onnx::ModelProto conv_relu_model(int64_t side = 8) {
  return ModelBuilder(13)
      .input("x", std::vector<int64_t>{1, 3, side, side})
      .init("w", iota({4, 3, 1, 1}))
      .node("Conv", {"x", "w"}, {"c"}, "conv")
      .node("Relu", {"c"}, {"y"}, "relu")
      .output("y", std::vector<int64_t>{1, 4, side, side})
      .build();
}

// The settings a float build hands the quantiser.
inline QuantParam float_param() {
  return QuantParam{.dtype_w = QDtype::float16,
                    .dtype_a = QDtype::float16,
                    .qtype = QType::asym,
                    .qmethod = QuantMethod::channel,
                    .qalgorithm = QuantAlgorithm::normal,
                    .qnbins = 1024,
                    .sparse_infer = false};
}

class BuiltEngine : public ::testing::Test {
 protected:
  // Configures `e` for `target`, loads the model, gives it a quantiser and compiles.
  void build(VEXABase& e, const Map& keys = {}, const onnx::ModelProto& model = conv_relu_model()) {
    ASSERT_EQ(e.config(make_args(keys)), 0);
    ASSERT_EQ(e.load_onnx(save_model(dir, "m.onnx", model)), 0);
    e.quantizer = std::make_unique<Quantizer>(e.ir.get(), float_param());
    e.ir->save_onnx(e.temp_dir->file("check.onnx"));
    ASSERT_EQ(e._build_vexa(*e.ir, e.quantizer->quant_tab()), std::optional<int64_t>(0));
  }
  // The device model the engine holds, and its root table.
  std::string device_model(const VEXABase& e) const { return read_file(*e.check_vexa_path); }
  static const fbs::Model& root(const std::string& bytes) {
    return device_model::model_root(bytes, device_model::read_header(bytes));
  }

  TempDir dir;
  LogRecorder log;
};

}  // namespace vexa::test

// The seams through which the TensorFlow, TensorFlow Lite and MXNet loaders and load checks
// reach their frameworks: a probe of TensorFlow in the framework interpreter, the converter
// calls with their keywords, and the source runs of the checks (with the Lite interpreter's
// detail records). None of these frameworks is installed with the toolkit: the probe asks
// the interpreter, and the converters and runs raise a clear error naming what is missing.
// Tests put doubles in place of the seams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"

namespace vexa::frameworks {

// The interpreter that would host TensorFlow and MXNet.
inline constexpr std::string_view kPython = "/usr/bin/python3";

// What the framework interpreter says of TensorFlow.
struct TfProbe {
  bool importable = false;
  std::string version;              // tensorflow.__version__ (also version.VERSION)
  std::optional<int> python_minor;  // the interpreter's minor version number
  std::string error;                // why the import failed
};

// from_graph_def(graph, input_names=..., output_names=..., opset=..., shape_override=...,
// inputs_as_nchw=...): the serialised GraphDef and the keywords.
struct GraphDefConvert {
  std::string graph_def;
  std::vector<std::string> input_names, output_names;
  int64_t opset = 0;
  OrderedMap<std::string, Value> shape_override;
  std::optional<std::vector<std::string>> inputs_as_nchw;
};

// _convert_common(frozen_graph=None, tflite_path=..., input_names=..., output_names=...,
// opset=..., dequantize=False, inputs_as_nchw=...).
struct TfliteConvert {
  std::optional<std::string> frozen_graph;
  std::string tflite_path;
  std::vector<std::string> input_names, output_names;
  int64_t opset = 0;
  bool dequantize = false;
  std::optional<std::vector<std::string>> inputs_as_nchw;
};

// One tensor detail record of the Lite interpreter: "index", "name" and, where the record
// has them, "quantization" (scale, zero point) and "quantization_parameters" ("scales",
// "zero_points").
struct TensorDetail {
  int64_t index = 0;
  std::string name;
  std::optional<std::pair<double, int64_t>> quantization;
  std::optional<std::pair<std::vector<double>, std::vector<int64_t>>> quantization_parameters;
};

// The Lite interpreter opened on a model file with its tensors allocated.
class LiteInterpreter {
 public:
  virtual ~LiteInterpreter() = default;
  virtual std::vector<TensorDetail> get_input_details() = 0;
  virtual std::vector<TensorDetail> get_output_details() = 0;
  virtual std::vector<TensorDetail> get_tensor_details() = 0;
  virtual void set_tensor(int64_t index, const Array& value) = 0;
  virtual void invoke() = 0;
  virtual Array get_tensor(int64_t index) = 0;
};

struct Seams {
  std::function<TfProbe()> tf_probe;
  // The converted model (the first element of the converter's pair).
  std::function<onnx::ModelProto(const GraphDefConvert&)> from_graph_def;
  std::function<onnx::ModelProto(const TfliteConvert&)> convert_tflite;
  // Interpreter(model_path=..., experimental_preserve_all_tensors=...), allocated.
  std::function<std::unique_ptr<LiteInterpreter>(const std::string& model_path, bool preserve_all_tensors)>
      open_lite_interpreter;
  // The frozen graph in `pb_file` run in a fresh graph for `outputs_name`, fed by tensor name.
  std::function<std::vector<Array>(const std::string& pb_file, const std::vector<std::string>& outputs_name,
                                   const OrderedMap<std::string, Array>& feed)>
      infer_pb;
  // export_model(symbol, params, input_shapes, float32, onnx_path): leaves the model there.
  std::function<void(const std::string& symbol, const std::string& params, const std::vector<Shape>& input_shapes,
                     DType input_type, const std::string& onnx_path)>
      mxnet_export_model;
  // SymbolBlock.imports(symbol, input_names, param_file=params) called on one array.
  std::function<Array(const std::string& symbol, const std::vector<std::string>& input_names, const std::string& params,
                      const Array& input)>
      mxnet_run;
};

// The seams in use: the host's (probe by the interpreter, everything else refused) unless a
// test replaced them.
Seams& seams();
// The host's seams.
Seams host_seams();

// The highest supported TensorFlow release for an interpreter minor version: "2.8.1" for 7,
// "2.16.0rc0" for 12, else "2.14.0".
std::string tf_highest_for_python_minor(std::optional<int> minor);

// Puts `replacement` in place of the seams for its lifetime.
class ScopedSeams {
 public:
  explicit ScopedSeams(Seams replacement) : saved_(std::move(seams())) { seams() = std::move(replacement); }
  ~ScopedSeams() { seams() = std::move(saved_); }
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  Seams saved_;
};

}  // namespace vexa::frameworks

// The PyTorch converter and PyTorch runs of the load check, in a child process: Debian's
// Python interpreter on our scripts (torch_child.py and the converter module pytorch.py),
// started from an argument vector with a time limit. Requests and results pass as JSON
// files, arrays as .npy files and models as ONNX files; nothing is pickled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/value.h"

namespace vexa::torch2onnx {

// The interpreter that runs PyTorch.
inline constexpr std::string_view kPython = "/usr/bin/python3";
// Seconds a child may run.
inline constexpr double kChildTimeout = 3600;

// An error raised in the child: Python's repr of it, its message, its traceback text and
// its one line for the user ("Kind: message"; of an error the TorchScript interpreter
// raised, the last line, after that interpreter's own traceback).
struct ChildError {
  std::string repr, message, traceback, brief;
};

struct ConvertRequest {
  std::string scripts_dir;    // holds torch_child.py
  std::string converter_dir;  // holds the converter module pytorch.py
  std::string model;          // the TorchScript file
  Value input_shapes;         // one shape per input, as the caller gave them
  int64_t opset = 17;         // the converter's opset; the second attempt's is at most 14
  bool check = false;         // check mode: the quantised engine "qnnpack" and a second load
  std::string tmp_onnx;       // the file of the second attempt
};

// What the conversion did, step by step. A step that failed holds its error and ends the
// road there, except the conversion itself, after which the converter's QAT answer and, for
// a float module, the second attempt follow.
struct ConvertReport {
  std::optional<std::string> torch_version;  // none when PyTorch could not be imported
  std::optional<ChildError> load_error;      // loading the module (or PyTorch)
  bool load_out_of_memory = false;           // with load_error: an allocation failed
  // With load_error, what torch.save wrote into the file instead of a TorchScript archive:
  // "state_dict" (weights only) or "pickled" (another object, such as a whole module).
  std::optional<std::string> saved_form;
  // A module refused for what it takes or gives (the number of its inputs, an input whose
  // type its graph does not tell, a list or dict output holding no tensors): no other
  // export is tried.
  std::optional<ChildError> refusal;
  std::optional<ChildError> import_error;   // loading the converter module
  std::optional<Value> qat_inf;             // the converter's QAT information, once it returned
  std::optional<ChildError> convert_error;  // the conversion step
  std::optional<ChildError> is_quantized_error;
  bool qat = false;                                // the QAT flag
  std::optional<std::string> quantized_engine;     // set in check mode before the second load
  std::optional<onnx::ModelProto> model;           // the converter's model, or the second attempt's
  bool second_attempt = false;                     // the model is the second attempt's
  std::optional<ChildError> second_attempt_error;  // the second attempt failed
  std::string log;                                 // what the child wrote to stderr
};

ConvertReport convert(const ConvertRequest& request);

// One output of a forward pass: its array and, for a quint8 output (whose array holds the
// stored integers), its scale and zero point.
struct ForwardOutput {
  Array array;
  std::optional<std::pair<double, int64_t>> quant;
};

struct ForwardReport {
  std::vector<ForwardOutput> outputs;
  std::optional<ChildError> error;  // the module could not be loaded or run
  std::string log;                  // what the child wrote to stderr
};

// Runs the TorchScript module `model` in evaluation mode on `inputs` (positional), with the
// quantised engine set first when one is given; the outputs flattened depth-first.
ForwardReport forward(const std::string& scripts_dir, const std::string& model,
                      const std::optional<std::string>& quantized_engine, const std::vector<Array>& inputs);

}  // namespace vexa::torch2onnx

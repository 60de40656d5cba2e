// The source-framework load check: check inputs for every model input, the converted graph
// run beside the source framework (PyTorch in a child process, Caffe and Darknet through
// OpenCV's dnn module) or, for ONNX, on its own, the comparison of the outputs, and the
// check data files that the debug conversion skip reloads.
//
// The checks catch nothing: a failure of input generation, of the session or of the source
// framework ends the check with its error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/import_verifier/random_data.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;
class Session;

using ArrayMap = OrderedMap<std::string, Array>;

// Check data files, by name in the check folder.
inline constexpr std::string_view kCheckOnnxInputs = "check_onnx_inputs.vxval";
inline constexpr std::string_view kCheckOriOutputs = "check_ori_outputs.vxval";
inline constexpr std::string_view kCheckOriInputs = "check_ori_inputs.vxval";
inline constexpr std::string_view kCheckQatInf = "check_qat_inf.vxval";
inline constexpr std::string_view kCheckBaseOptimize = "check0_base_optimize.onnx";
// The dataset list of the dataset export.
inline constexpr std::string_view kCheckDatasetList = "dataset_d.txt";

// ---- settings -------------------------------------------------------------------------

// The dataset export of the check data capture: off as delivered.
inline constexpr bool GEN_DATASET = false;

// The module's settings, made once on first use: whether the Caffe check runs the maker's
// Caffe build (the environment variable USE_QZ_CAFFE held exactly "1" then) and whether the
// capture exports the check inputs as a dataset (GEN_DATASET; tests switch it here).
struct LoadCheckSettings {
  bool use_qz_caffe = false;
  bool gen_dataset = GEN_DATASET;
};
LoadCheckSettings& load_check_settings();
// What an environment value of USE_QZ_CAFFE (null: unset) selects.
bool use_qz_caffe_of(const char* env_value);

// ---- results --------------------------------------------------------------------------

struct OnnxCheckResult {
  ArrayMap onnx_inputs;
  std::vector<Array> outputs;
  ArrayMap ori_inputs;
};

struct TorchCheckResult {
  ArrayMap onnx_inputs;
  std::vector<Array> outputs;  // the PyTorch outputs, flattened depth-first
  ArrayMap ori_inputs;
  bool check_flag = true;  // false when an output held NaN
};

// The Caffe and Darknet checks: the check inputs and the reference outputs.
struct CheckResult {
  ArrayMap onnx_inputs;
  std::vector<Array> outputs;
};

// A TorchScript module as the PyTorch check runs it: its file, the quantised engine set
// before it is loaded (none: PyTorch's default) and the folder of the child's scripts.
struct TorchModel {
  std::string path;
  std::optional<std::string> quantized_engine;
  std::string scripts_dir;
};

// ---- checks ---------------------------------------------------------------------------
// Each writes its check data files into `dir` (empty: the current working directory).

// Runs the graph once on generated inputs: its outputs are the reference.
OnnxCheckResult onnx_check(IRGraph& ir, const Map& inputs_meta, const std::string& dir = "");

// Runs the module in PyTorch and then the graph, compares them under "torch" by position
// (complex64 outputs as [2, ...] float32; quint8 outputs by their stored integers,
// dequantised with their own scale and zero point) and captures the data with `qat_inf`.
// A graph with fewer outputs than the module, another quantised output type and any
// PyTorch error are errors.
TorchCheckResult torch_check(IRGraph& ir, const TorchModel& torch_model, const Map& inputs_meta,
                             const QuantTab& qat_inf, const std::string& dir = "");

// Runs the graph and then, with both files given, the Caffe network in the backend that
// USE_QZ_CAFFE selects (the maker's Caffe build, else OpenCV) when its flag allows it (else
// a warning), comparing under "caffe". The reference outputs are the network's, or the
// graph's own when no backend ran. `output_blobs` names the blob of each graph output that
// the converter made (a graph output it does not name: the name up to its first "#").
CheckResult caffe_check(IRGraph& ir, const std::optional<std::string>& prototxt,
                        const std::optional<std::string>& caffeModel, const Map& inputs_meta, bool infer_by_qzcaffe,
                        bool infer_by_opencv, const std::string& dir = "",
                        const OrderedMap<std::string, std::string>& output_blobs = {});

// Runs the graph and then the Darknet network in OpenCV (for an output Region layer, the
// layer two before it), comparing under "darknet" by position; differing output counts
// are an error naming both.
CheckResult darknet_check(IRGraph& ir, const std::string& darknet_model, const std::string& darknet_weight,
                          const Map& inputs_meta, const std::string& dir = "");

// The TensorFlow Lite check: the reference output of each converted-graph output position
// (none where the interpreter has no tensor of its name) with the quantisation parameters
// of an 8-bit unsigned one (none elsewhere).
struct TfliteCheckResult {
  ArrayMap onnx_inputs;
  std::vector<std::optional<Array>> outputs;
  ArrayMap ori_inputs;
  std::vector<std::optional<std::pair<double, int64_t>>> quant_params;
};

// Runs the frozen graph in `pb_file` for `outputs_name` (inputs dequantised by their scale
// and zero point, then transposed to NHWC where the source takes it) and then the graph,
// comparing under "pb" by position.
OnnxCheckResult pb_check(IRGraph& ir, const std::string& pb_file, const Map& inputs_meta,
                         const std::vector<std::string>& outputs_name, const QuantTab& qat_inf,
                         const std::string& dir = "");
// Runs the graph and then the Lite model (inputs transposed to NHWC where the source takes
// it), pairing each graph output with the interpreter tensor of its name (output records,
// then with `debug_new_output` every tensor), comparing under "tflite"; with DUMP_Q=1 every
// interpreter tensor goes to dump_q/tflite as .npy and .txt (uint8 as int32 minus 128).
TfliteCheckResult tflite_check(IRGraph& ir, const std::string& tflite_file, const Map& inputs_meta,
                               const QuantTab& qat_inf, bool debug_new_output = false, const std::string& dir = "");
// Runs the graph and then the MXNet network (its one input named "data"); a second input
// is the error "MXNet model currently only support single input model! ".
CheckResult mxnet_check(IRGraph& ir, const std::string& symbol, const std::string& params, const Map& inputs_meta,
                        const std::string& dir = "");
// The reference outputs as arrays: an absent one as an empty float32 array.
std::vector<Array> reference_arrays(const std::vector<std::optional<Array>>& outputs);

// ---- capture --------------------------------------------------------------------------

// The check data files: the feed and the outputs always, the raw inputs and the QAT
// information when not empty; with the dataset export on, first one .npy file per raw
// input (named by file_name of the input) and the one-line dataset list naming them.
void _save_inputs_and_outputs(const ArrayMap& onnx_inputs, const std::vector<Array>& ori_outputs,
                              const ArrayMap& ori_inputs = {}, const QuantTab& qat_inf = {},
                              const std::string& dir = "");

// ---- shared by the checks -------------------------------------------------------------

// (feed values, raw values) of every input record of inputs_meta["attrs"], in its order.
std::pair<ArrayMap, ArrayMap> check_inputs(const Map& inputs_meta);
// The names of the session's first `n` outputs; a graph with fewer is an error naming
// `source`, the side that has more.
std::vector<std::string> session_output_names(const Session& sess, size_t n, std::string_view source);
std::vector<std::optional<Array>> optional_arrays(const std::vector<Array>& arrays);

// The folder of the PyTorch child's scripts and of the packaged converter module.
std::string torch_scripts_dir();
// Logs each non-empty line a child process wrote as a debug line.
void log_child_output(std::string_view text);

// Between the maps of arrays and the Values the data files hold.
Value to_value(const ArrayMap& m);
Value to_value(const std::vector<Array>& l);
ArrayMap array_map_of(const Value& v, std::string_view what);
std::vector<Array> array_list_of(const Value& v, std::string_view what);

}  // namespace vexa

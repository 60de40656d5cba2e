// Helpers of the framework loaders that are tested on their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/tensorflow/graph.pb.h"

#include "support/value.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

// The PyTorch loader's placeholder bypass: the first node of type "adaptive_avg_pool2d"
// goes, and every node that read its output reads its input 0 instead. A placeholder
// without an input 0, one that writes a graph output and one whose further outputs are read
// stay. True when a node was removed.
bool bypass_pytorch_placeholder(onnx::GraphProto& graph);

// The absolute, lexically normal form of a path (against the current directory), with
// forward slashes and no trailing separator.
std::string absolute_normal_path(const std::string& path);

// The model path checks of the loaders: an entry must exist at `path` (else the error
// `missing`, formatted with the path as passed) and its text must end in `extension` (else
// the extension error naming the path's last component). Returns the path.
std::string checked_model_path(const Value& path, std::string_view missing, std::string_view extension);
// The error line of a TensorFlow loader (`call`) on a host whose interpreter cannot import
// TensorFlow: what is missing and `way`, the command that converts the model to ONNX.
std::string tensorflow_missing(std::string_view call, const std::string& import_error, std::string_view way);
// The two warnings of a TensorFlow load that failed (`kind` "tensorflow" or "tflite") and
// the trace of the failure.
void warn_tf_load_failure(std::string_view kind, const std::string& path, const std::string& tf_version,
                          const std::string& trace);

// True for a list whose elements are all lists (a tuple is no list).
bool is_list_of_lists(const Value& v);
// The shapes of a list of lists of integers; another element is an error naming the list.
std::vector<Shape> shapes_of(const Value& input_size_list);

// The TensorFlow loader's QAT reading: whether the graph holds a FakeQuantWithMinMaxVars
// node, and a record {min, max, dtype "int<num_bits>", narrow_range} for each such node
// that feeds a Conv2D or DepthwiseConv2dNative node and reads an Identity or Mul producer
// (or a name no node has), keyed by its name when that holds "weights_quant", else by its
// first input. A min or max constant found under no node name is an error naming both.
std::pair<bool, QuantTab> gen_qat_conv_weight_inf(const tensorflow::GraphDef& pb_graph);
// Rebuilds the graph's inputs (or outputs) as the entries named by `name_list`, in its
// order: every entry of a name, for each occurrence of the name; unnamed entries go.
void reorder_io(onnx::ModelProto& model, const std::vector<std::string>& name_list, bool is_input = true);
// Moves each record onto the weight tensor of the Conv node whose weight name holds the
// record's key (the first such key in the map's order); a Conv weight that holds no key is
// the error "The <weight> dismatch name in QAT information !".
void update_weight_quant_info(const onnx::ModelProto& onnx_model, QuantTab& qat_inf);

}  // namespace vexa

// The model description the compiler reads beside the graph: the model's metadata list,
// the graph description, and the weights (back in the model or in weight files beside
// it); single metadata updates; the weights all dynamic-shape sets share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// What the model-information writer reads of the engine, and the one engine list it extends.
struct ModelInfoContext {
  std::optional<std::string> ori_model_path;  // the source model's path
  std::string toolkit_version;
  // The configuration.
  std::string target_platform;
  bool remove_weight = false;
  std::optional<std::string> custom_string;
  std::optional<OrderedMap<std::string, std::string>> op_target;
  bool sparse_infer = false;
  // The engine's plugin operator types: read, and control-flow types found are appended.
  std::vector<std::string>* plugin_op = nullptr;
  // The per-tensor description's "attrs" (nullptr: none) and the quantiser's table
  // (nullptr: no quantiser) that the graph description copies records from.
  const Map* attrs = nullptr;
  const QuantTab* engine_quant_tab = nullptr;
  // The user's name of each tensor name of the graph that the device model's length limit
  // changed (device name -> user's name; nullptr: none changed). The graph description
  // keeps those of the graph's inputs and outputs, so that a loaded device model is
  // described by the user's names.
  const OrderedMap<std::string, std::string>* user_names = nullptr;
  // weights_for_align of the engine's graph.
  std::vector<std::string> weights_for_align;
  // Folder of the weight files (created when weights go there); the engine's private
  // temporary directory's "check_external_data".
  std::string weight_dir;
};

struct ModelInfoOptions {
  bool restore_initializer = false;  // the weights go back into the model whatever their size
  int64_t max_onnx_weight = vexa::max_onnx_weight;
  // The weights that go back into the model stay in the graph's weights table instead, which
  // a save of the graph writes into the model file as they would stand there (no copy of them
  // is made in the model).
  bool leave_in_table = false;
  // Where given, each weight written to a file goes there too (under the graph's name), as a
  // read-only view of the file's pages.
  std::unordered_map<std::string, Array>* file_views = nullptr;
};

// Framework name and layout of a source model path by its extension (".onnx" -> ONNX,
// NCHW; ".pb" -> TensorFlow, NHWC; ...); an extension outside the table throws ValueError
// naming it.
std::pair<std::string, std::string> framework_of(const std::string& model_path);

// Writes the metadata list anew (framework_name, framework_layout, toolkit_version,
// target_platform, remove_weight, input_info, output_info, batch_size, custom_string,
// op_target, sparse_infer, plugin_op, weights_for_align, share_weights, external_data, as
// they apply), the graph description (attrs, quant_tab and dynamic_shapes of the graph's
// inputs and outputs as a Python literal, with user_names for those `base` names) and,
// when the graph holds a weights table, the weights: back into the model below
// `max_onnx_weight` bytes (or with `restore_initializer`), else each into a .npy file of
// its own under `weight_dir`, named by the external_data entry. The graph gives up its
// weights table, unless `leave_in_table` keeps it for the weights that go back.
void add_fw_inf_to_ir(ModelInfoContext& base, IRGraph& ir, const QuantTab& quant_tab,
                      const ModelInfoOptions& options = {});

// A metadata value for update_fw_inf_to_ir: a text, or a list of names written joined by ","
// (an empty list writes nothing).
using MetaValue = std::variant<std::string, std::vector<std::string>>;

// Sets each key's value in place (the first entry of that key) or appends a new entry; no
// other entry changes.
void update_fw_inf_to_ir(IRGraph& ir, const OrderedMap<std::string, MetaValue>& attr);

// The weight constants every dynamic-shape set shares (Conv and ConvTranspose weights,
// their biases in a QAT model, LSTM weights and states, other constants of more than 64
// bytes), without the per-set constants and weights_for_align, into ir.share_weights.
void add_share_weight_inf_to_ir(IRGraph& ir);

}  // namespace vexa

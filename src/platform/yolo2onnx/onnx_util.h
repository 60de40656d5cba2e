// The Darknet converter: a Darknet configuration (.cfg) and its weights file become an ONNX
// model. Sections: [net], [convolutional] (batch_normalize, groups; linear, relu, leaky,
// logistic, tanh, swish and mish activations), [maxpool], [avgpool], [route] (with groups),
// [shortcut], [upsample], [connected], [softmax], [dropout], and [region] and [yolo], which
// are not converted: the input of each, the head's raw map that it would decode, becomes a
// graph output. The graph outputs are the outputs of the layers no later layer reads, in
// layer order.
//
// Weights come in Darknet's layout: a header of three int32 version numbers and the count
// of seen images (uint64 from version 0.2 on, else int32), then per [convolutional] its
// biases, with batch_normalize its scales, rolling means and variances, then its weights
// [filters, channels / groups, size, size]; per [connected] its biases, its weights
// [output, inputs], then with batch_normalize its scales, means and variances; all float32.
// The file must hold exactly what the configuration needs.
#pragma once

#include <string>

#include <onnx/onnx_pb.h>

#include "support/ordered_map.h"

namespace vexa::yolo2onnx {

// One section of a configuration: its type (the name in brackets), the line of its header,
// and its options in file order with the line of each (white space around a key, a value and
// a list's items removed; within them it stays).
struct LayerConfig {
  std::string type;
  int line = 0;
  OrderedMap<std::string, std::string> options;
  OrderedMap<std::string, int> option_lines;
};

// The sections by layer name, in file order: "000_net", then "001_<type>", "002_<type>", ...
using LayerConfigs = OrderedMap<std::string, LayerConfig>;

class DarkNetParser {
 public:
  // A file that cannot be read, a line that is neither a section header nor key=value, a
  // first section other than [net] and an unsupported section throw ValueError naming the
  // file and the line. (An option that is no number where one is read, or a number beyond a
  // 32-bit integer, is refused when the graph is built, naming its layer, key and line.)
  LayerConfigs parse_cfg_file(const std::string& cfg_path) const;
};

class GraphBuilderONNX {
 public:
  // The model (opset 13) with the input "000_net" of [1, channels, height, width] and the
  // layers' weights as initializers. A layer option out of range, a layer reference
  // outside the network, shapes that do not fit and a weights file of another length than
  // the configuration needs throw ValueError naming the layer.
  onnx::ModelProto build_onnx_graph(const LayerConfigs& layer_configs, const std::string& weights_path);

  // Whether the model holds operators outside the standard ONNX domain (none of the
  // supported sections needs one).
  bool has_custom_node = false;
};

}  // namespace vexa::yolo2onnx

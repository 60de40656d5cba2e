// The Caffe-to-ONNX converter: walks the fixed-up layers of a Caffe network with their
// shapes, hands each to its layer converter by a table of layer types, and assembles the
// ONNX model from the node records, the weights of the caffemodel copied by layer name
// (seeded random weights when none come) and the graph inputs and outputs.
//
//   CaffeModel m = loadcaffemodel(prototxt, caffemodel, temp_dir);     (caffe_io.h)
//   Caffe2Onnx c(std::move(m.net), std::move(m.model), "tmp.onnx", {.inputname = names});
//   onnx::ModelProto model = c.createOnnxModel();
//   c.infer_by_opencv, c.infer_by_qzcaffe: whether the reference runs can take the network.
//
// Nodes are named after their layers (a layer that becomes several nodes gives its name to
// the last); a tensor is named after its blob, and a blob written again (an in-place layer)
// becomes "<blob>#<layer>". Parameter tensors are named "<node><suffix>" by op_pname and
// typed by op_ptype (layer_catalog.h). The names the network writes stay the user's: the
// converter's own names step aside ("_1", "_2", ...) where the network holds them. A layer type without a converter, a
// blob no layer writes, or weights whose sizes do not fit the layer's shapes are errors naming the layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/ordered_map.h"
#include "vexa/caffe/caffe.pb.h"

namespace vexa {

struct Caffe2OnnxOptions {
  // The network's inputs in the order the graph takes them (each named once); none: the
  // order the network declares them in.
  std::optional<std::vector<std::string>> inputname;
  // Seed of the random weights made when the model comes without a caffemodel.
  uint64_t seed = 0;
  // Bound of the elements of any one tensor, weight or activation.
  int64_t max_elements = int64_t{1} << 31;
  int64_t opset = 17;
};

class Caffe2Onnx {
 public:
  // `net`: the fixed-up description; `model`: the weights or none (taken over: their data
  // moves into the ONNX model); `onnxname`: the graph's name when the network has none.
  Caffe2Onnx(caffe::NetParameter net, std::optional<caffe::NetParameter> model, std::string onnxname,
             Caffe2OnnxOptions options = {});
  ~Caffe2Onnx();
  Caffe2Onnx(const Caffe2Onnx&) = delete;
  Caffe2Onnx& operator=(const Caffe2Onnx&) = delete;

  // The ONNX model (once: a second call is an error). Sets the two flags below.
  onnx::ModelProto createOnnxModel();

  // The maker's Caffe build can run every layer of the network (its stand-in reads through
  // OpenCV, so the same table decides).
  bool infer_by_qzcaffe = false;
  // OpenCV 4.6's dnn module can run every layer of the network.
  bool infer_by_opencv = false;
  // The blob of each graph output (set by createOnnxModel).
  OrderedMap<std::string, std::string> output_blobs;

 private:
  caffe::NetParameter net_;
  std::optional<caffe::NetParameter> model_;
  std::string onnxname_;
  Caffe2OnnxOptions options_;
  bool done_ = false;
};

// A layer type the converter takes (after the fix-ups), and whether OpenCV 4.6's Caffe
// reader runs it.
struct CaffeLayerType {
  std::string_view type;
  bool by_opencv;
};
std::span<const CaffeLayerType> caffe_layer_types();

}  // namespace vexa

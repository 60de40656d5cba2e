// The state of one Caffe-to-ONNX conversion: the tensors that stand for the network's blobs
// with their shapes, the weights by layer name, the unique node and tensor names, and the
// graph under construction.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/ordered_map.h"
#include "vexa/caffe/c2o_object.h"
#include "vexa/caffe/caffe2onnx.h"

namespace vexa::c2o {

struct Tensor {
  std::string name;
  CaffeShape shape;
  int32_t dtype = onnx::TensorProto::FLOAT;
};

// Values of random weights: uniform in [lo, hi).
struct Fill {
  float lo = -1.0f;
  float hi = 1.0f;
};

class Assembly {
 public:
  Assembly(std::vector<caffe::LayerParameter> layers, std::optional<caffe::NetParameter> model,
           const Caffe2OnnxOptions& options);

  // The layers in conversion order, and the position of the one being converted.
  std::vector<caffe::LayerParameter> layers;
  size_t at = 0;
  // Positions of layers an earlier layer's conversion has taken in (a Scale after a BatchNorm).
  std::set<size_t> taken;

  // ---- blobs ----
  // The tensor blob `i` of `layer` reads; a blob no layer has written is an error.
  Tensor bottom(const caffe::LayerParameter& layer, int i) const;
  std::vector<Tensor> bottoms(const caffe::LayerParameter& layer, int at_least = 1) const;
  // Fresh tensor names for the layer's tops, bound to the blobs from now on.
  Names tops(const caffe::LayerParameter& layer);
  // Whether a layer before, or an input, writes the blob `blob`.
  bool holds(const std::string& blob) const { return blob_tensor_.contains(blob); }
  // Blob `blob` now stands for the existing tensor `tensor` (a Split's tops).
  void alias(const std::string& blob, const std::string& tensor);
  // `tensor` is read by a layer although no node takes it (a Crop's reference): no graph output.
  void reads(const std::string& tensor) { read_.insert(tensor); }
  // A graph input for blob `blob`.
  void input(const caffe::LayerParameter* layer, const std::string& blob, const CaffeShape& shape);
  const Tensor& tensor(const std::string& name) const;

  // ---- names ----
  // The names the network writes (its layers' and its blobs') are the user's: a layer's node
  // and a blob's first tensor take them as written. The converter's own names (in-place
  // results "<blob>#<layer>", parameters "<layer>_W", steps "<layer>_<what>") are free names
  // made from a base: the base, or the base and "_1", "_2", ..., never a name of the network.
  // The node of `layer`: its name, or a free name made from it when taken.
  std::string layer_node(const caffe::LayerParameter& layer);
  std::string node_name(const std::string& base);
  std::string tensor_name(const std::string& base);

  // ---- parameters ----
  // A constant of `dims` named `<base><suffix>`; returns its name.
  std::string constant(const std::string& base, const std::string& suffix, const CaffeShape& dims,
                       std::vector<float> values);
  std::string constant(const std::string& base, const std::string& suffix, const CaffeShape& dims,
                       std::vector<int64_t> values);
  // Blob `index` of the layer's weights as a float constant of `dims` named `<base><suffix>`,
  // or seeded random values of `fill` when the model came without weights. A missing layer
  // or blob, or a blob whose size is not that of `dims`, is an error naming the layer.
  std::string weight(const caffe::LayerParameter& layer, int index, const std::string& base, const std::string& suffix,
                     const CaffeShape& dims, Fill fill);
  // The values of a constant made above (to edit them in place).
  google::protobuf::RepeatedField<float>& values(const std::string& constant);
  // Whether the weights hold blob `index` of the layer (always true without weights).
  bool has_blob(const caffe::LayerParameter& layer, int index);
  // The one value of blob `index`; `none` when the model came without weights or the
  // layer has no such blob. A blob of another size is an error naming the layer.
  float scalar_blob(const caffe::LayerParameter& layer, int index, float none);

  // ---- nodes ----
  // Appends the node; its outputs take the first output shapes (each dimension at least 1,
  // within the element bound) and `dtypes` (float where none is given).
  void emit(const C2oNode& node, const std::vector<int32_t>& dtypes = {});
  // A one-output node `<layer>_<what>` for an intermediate value; returns its tensor.
  Tensor step(const caffe::LayerParameter& layer, const std::string& what, const std::string& op, const Names& inputs,
              const CaffeShape& shape, AttrMap attrs = {});

  // ---- result ----
  onnx::GraphProto graph;
  std::vector<std::string> graph_inputs;
  // The tensors no node reads among the last tensors of each blob, in the order of writing,
  // each with its blob.
  std::vector<std::pair<std::string, std::string>> outputs() const;
  // Element count of `dims`, checked against the bound (`what` names it in the error).
  int64_t elements(const CaffeShape& dims, const std::string& what) const;

 private:
  template <class T>
  std::string add_constant(const std::string& base, const std::string& suffix, const CaffeShape& dims,
                           const std::vector<T>& values);
  const caffe::BlobProto* blob(const caffe::LayerParameter& layer, int index);
  // The caffemodel's blobs of `layer`, matched by its name (none when it has none). Two
  // layers of one name that both read weights are an error naming them.
  google::protobuf::RepeatedPtrField<caffe::BlobProto>* blobs_of(const caffe::LayerParameter& layer);
  size_t position(const caffe::LayerParameter& layer) const;
  std::mt19937_64 rng_for(const std::string& layer, int index) const;

  Caffe2OnnxOptions options_;
  std::optional<caffe::NetParameter> model_;
  OrderedMap<std::string, google::protobuf::RepeatedPtrField<caffe::BlobProto>*> blobs_;  // by layer name
  OrderedMap<std::string, std::string> blob_tensor_;                                      // blob -> tensor
  OrderedMap<std::string, Tensor> tensors_;
  std::set<std::string> node_names_;
  std::set<std::string> layer_names_, blob_names_;  // the user's
  OrderedMap<std::string, size_t> weight_reader_;   // layer name -> the position of the layer that read its weights
  std::set<std::string> read_;
  OrderedMap<std::string, int> constants_;  // name -> initializer position
};

}  // namespace vexa::c2o

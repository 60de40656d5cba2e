// Caffe model input: the prototxt and caffemodel readers, the fix-up passes run over the
// network description before conversion, the layer-list helpers they share, and an ONNX
// save with a full check and an ONNX load.
//
//   CaffeModel m = loadcaffemodel("net.prototxt", "net.caffemodel", temp_dir);
//   Caffe2Onnx c(std::move(m.net), std::move(m.model), "tmp.onnx");   (caffe2onnx.h)
//
// The passes edit the description only; the weights record is read, never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>

#include "vexa/caffe/caffe.pb.h"

namespace vexa {

using CaffeLayers = google::protobuf::RepeatedPtrField<caffe::LayerParameter>;
using CaffeV1Layers = google::protobuf::RepeatedPtrField<caffe::V1LayerParameter>;
// The description's layer list itself (not a copy): `layer`, or the legacy `layers`.
using LayerList = std::variant<CaffeLayers*, CaffeV1Layers*>;

// `layer` when it holds a record, otherwise `layers` (also when both are empty).
LayerList _get_layers(caffe::NetParameter& net);

// Deletes the layers at the positions `node_rm` (each at most once, in range; the others
// keep their order) and returns `layers`; a doubled or missing position is an error.
CaffeLayers& _remove_layers(const std::vector<int>& node_rm, CaffeLayers& layers);
CaffeV1Layers& _remove_layers(const std::vector<int>& node_rm, CaffeV1Layers& layers);

// ---- fix-up passes: each edits `net` in place and logs at most one debug line ----------

// When the first layer's tops and input shapes differ in number: drops the first layer's
// tops that no layer reads and writes the whole description to `tmp_path` + "/tmp.prototxt",
// whose path it returns; otherwise none. No layer, or no `tmp_path` when the file is due,
// is an error. A legacy first layer has no input shapes.
std::optional<std::string> _remove_invalid_top(caffe::NetParameter& net, const std::optional<std::string>& tmp_path);
// Deletes "PriorBox" layers and the later layers that read their first top.
caffe::NetParameter& _remove_invalid_priorbox(caffe::NetParameter& net);
// Deletes "ContinuationIndicator" layers and strikes their first top out of later bottoms.
caffe::NetParameter& _remove_invalid_indicator(caffe::NetParameter& net);
// "Upsample" with two bottoms becomes "MaxUnpool".
caffe::NetParameter& _upsample2maxunpool(caffe::NetParameter& net);
// "BN" right before a "Scale" becomes "BatchNorm"; "BatchNorm" whose first include rule
// names the training phase is deleted.
caffe::NetParameter& _adjust_type_BN(caffe::NetParameter& net);
// "LRN" within the channel becomes "uxLRN".
caffe::NetParameter& _lrn2uxlrn(caffe::NetParameter& net);
// Deletes "Split" layers whose tops are read, later readers taking the Split's input
// instead. Not run by the driver.
caffe::NetParameter& _remove_invalid_split(caffe::NetParameter& net);

// The driver: the passes above in their order (the split removal excepted); returns the
// path of the rewritten description when the first pass wrote one.
std::optional<std::string> _prototxt_optimize(caffe::NetParameter& net,
                                              const std::optional<std::string>& tmp_path = std::nullopt);

// ---- loading ---------------------------------------------------------------------------

// Prototxt text in merge mode (a singular field set twice keeps its last value); text that
// does not parse or names a field the schema lacks is an error carrying the parser's
// message, `source` naming where it came from.
caffe::NetParameter parse_prototxt(std::string_view text, const std::string& source);

// A caffemodel file; none when the path is absent or empty or names nothing. Anything else
// is read whole or refused (ValueError naming the file): what is no regular file or cannot be
// read, as that; bytes that do not parse, with the offset of the innermost field they cannot
// hold ("The blobs file 'x' is damaged at byte 3191 of its 3593: ..."). The file is parsed as
// it is read, never held whole in memory.
std::optional<caffe::NetParameter> read_caffemodel(const std::optional<std::string>& path);

struct CaffeModel {
  caffe::NetParameter net;                   // the description after every fix-up
  std::optional<caffe::NetParameter> model;  // the weights as parsed, or none
  std::optional<std::string> prototxt_path;  // "tmp.prototxt" when the first pass wrote it
};

// Reads the description (its errors propagate, before the weights are touched), then the
// weights (any failure leaves them absent, silently), then runs the fix-up driver.
CaffeModel loadcaffemodel(const std::string& net_path, const std::optional<std::string>& model_path,
                          const std::optional<std::string>& tmp_path = std::nullopt);

// ---- ONNX save and load ----------------------------------------------------------------

// Validates the model (the ONNX checker and strict shape inference) unless it holds the
// system's own operator types, then writes it; a rejected model writes nothing.
void saveonnxmodel(const onnx::ModelProto& onnxmodel, const std::string& onnx_save_path,
                   bool has_op_extensions = false);
// Reads a model, with the tensors it keeps as external data beside the file.
onnx::ModelProto loadonnxmodel(const std::string& onnx_path);

}  // namespace vexa

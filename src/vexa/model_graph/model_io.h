// Reading an ONNX model file; the system's model header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <onnx/onnx_pb.h>

#include "support/array.h"

namespace vexa {

class InputFile;

// Initializers of at least this many bytes of raw data are read apart from the message.
inline constexpr size_t kApartBytes = size_t{64} << 10;

// Parses the ONNX model at `path`; a missing, truncated or non-ONNX file throws ValueError
// naming the path, a model whose graph declares no outputs ValueError naming the path, a model
// that check_inference_input refuses ValueError naming what is wrong,
// and a model on which ONNX's own checks crash or pass their limits in the child process of
// guarded_onnx_check_file ValueError saying so.
// With `apart`, the raw data of the main graph's initializers of kApartBytes and more go
// there instead (name -> read-only array of the tensor's type and shape) and their tensors
// hold no data: the weights are read once, into their arrays. A tensor whose data would not
// make its array as it stands (a type or size that does not fit, a name two initializers
// share) keeps its data.
onnx::ModelProto read_onnx_model(const std::string& path, std::unordered_map<std::string, Array>* apart = nullptr);

// The raw data of one initializer read apart from the model's message: the initializer's
// position in the graph's list and name, where its bytes lie in the file, and the bytes.
struct ApartTensor {
  int64_t index = 0;
  std::string name;
  uint64_t offset = 0;
  size_t size = 0;
  std::shared_ptr<Buffer> data;  // none when only their place was noted
};
using ApartData = std::vector<ApartTensor>;

// The bytes of the model file's message with the raw data of the main graph's initializers of
// at least `min_bytes` left out, into `apart` (an initializer whose data other fields may hold
// or name, typed values or external data, keeps its raw data); none (and `apart` empty) when
// the file's wire form is one the walk does not take apart, which its parse then refuses.
// Without `read_data` only the place of each such raw data is noted (the bytes returned then
// lack them all).
std::optional<std::string> model_bytes_apart(const InputFile& file, size_t min_bytes, ApartData& apart,
                                             bool read_data = true);

// The arrays of the data read apart (model_bytes_apart) into `m`, by name; the data of a
// tensor that would not make its array as it stands (a type or size that does not fit, a
// name two initializers share) goes back into its tensor, whose reads refuse it as they would.
std::unordered_map<std::string, Array> apart_arrays(onnx::ModelProto& m, ApartData& held);

// Hands `sink` the bytes of `model` as it would serialise with the raw data of each graph
// initializer that `store` names set from its array (as to_tensor_proto encodes it), piece by
// piece, the data straight from the arrays. False, with nothing handed on, when such a tensor
// holds raw data itself or the message does not walk (the caller then fills a copy).
// With `align` (at most 64), the raw data of each such tensor begins at a multiple of `align`
// bytes of the output: a doc string of spaces goes before it (a doc string of the tensor's own
// follows, and wins), and the lengths around it may take a byte more than they need.
bool write_model_joined(const onnx::ModelProto& model, const std::unordered_map<std::string, Array>& store,
                        const std::function<void(std::string_view)>& sink, size_t align = 0);
// Gives every initializer of `g` held in `store` its data back, as raw bytes.
void put_back_weights(onnx::GraphProto& g, const std::unordered_map<std::string, Array>& store);

// The doc strings of spaces alone that an aligned write_model_joined put before the weights of
// the graph's initializers, cleared from a model read back: the model as it was written.
void clear_weight_padding(onnx::ModelProto& model);

// The weights of `expected` (name -> array) that the ONNX file at `path` holds as the raw data
// of its graph's initializers of those names, with the same type, shape and size, as read-only
// views of the file's pages mapped into memory (one mapping for all): an array the file holds
// is read from the page cache that every reader of the file shares. The file must not change
// while they live (a file replaced by a rename keeps its old pages).
std::unordered_map<std::string, Array> file_weight_views(const std::string& path,
                                                         const std::unordered_map<std::string, Array>& expected);

// The bytes a number of protobuf type `type` takes on the wire when its width is fixed (4 or
// 8); 0 for a varint and every other type.
size_t wire_fixed_width(google::protobuf::FieldDescriptor::Type type);

// The files in `folder` that the external data of the model's initializers (sub-graphs
// included) name, each once, in first-use order.
std::vector<std::string> external_data_files(const onnx::ModelProto& model, const std::string& folder);

// The file that the external data location `location` of the tensor `tensor` names beside
// the model file `model_path` (empty: in the working folder), its ".." taken as written: the
// location must name a path below the model's folder, relative to it or absolute (the folder
// as its path names it, or with its links resolved). The file it names, links resolved, must
// then lie in that folder (its links resolved) or in the folder of the model file's own real
// path (a model hub's snapshot of links into its blob folder). ValueError when the location
// is empty, holds a NUL byte, as written leaves the folder (through ".." or an absolute path
// elsewhere) or resolves out of both folders, naming it.
std::string external_data_path(const std::string& location, const std::string& model_path, const std::string& tensor);

// A model over a copy of `graph` with the header of every model the system assembles:
// IR version 8, producer "qz", one default-domain opset import of version `opset`.
onnx::ModelProto model_with_header(onnx::GraphProto graph, int64_t opset);

}  // namespace vexa

// The device model file: header, description block and the compiled networks.
//
//   bytes 0..8     "VEXA" and four zero bytes
//   bytes 8..16    version, little-endian u64; above 4096 the mini-runtime form (version - 4096);
//                  from version 3 the Model buffer carries the digest of what the readers read
//   bytes 16..24   size of the description block, little-endian u64 (the full form's block
//                  fills the file after the header)
//   bytes 24..64   reserved (present when the effective version is above 1)
//   full form:  the description block is the FlatBuffers Model buffer (identifier "VEXA").
//   mini form:  the description block is a 64-byte sub-header (u32 length L of the text,
//               60 reserved bytes) and L bytes of base64 JSON {"description", "target_platform"};
//               the Model buffer follows the block at the next multiple of 8.
// An encrypted model begins with "CYPTVEXA" and the bytes 01 00 00 00.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/fbs/vexa_model_generated.h"

namespace vexa::device_model {

inline constexpr std::string_view kMagic{"VEXA\0\0\0\0", 8};
inline constexpr std::string_view kCryptMarker{"CYPTVEXA\x01\0\0\0", 12};
inline constexpr uint64_t kMiniVersionBase = 4096;
// The version the compiler writes.
inline constexpr uint64_t kVersion = 3;
// The first version whose files carry the model's digest (Model.digest).
inline constexpr uint64_t kDigestVersion = 3;

// One input or output as the Model table describes it.
struct TensorDesc {
  std::string name;
  std::string dtype;
  std::string layout;
  Shape shape;
  std::vector<Shape> shape_range;  // one per dynamic shape set; empty for a static model
  std::vector<double> mean, std;   // inputs only
  std::vector<int32_t> channel_order;
};

// A weight held as integer codes (the schema's WeightCodes).
struct WeightCodes {
  std::string name;
  std::string dtype;  // "int8", "uint8", "int16" or "uint16"; "float16" or "bfloat16": values, no parameters
  std::string codes;  // row-major, little-endian
  Shape param_shape;  // of scale and zero_point, broadcast against the weight
  std::vector<float> scale, zero_point;
};

struct Content {
  std::string description;
  std::string target_platform;
  std::string batch_size = "1";
  std::string target;
  std::string request_type;
  std::string model_type = "full";
  std::string optimize_options;
  std::string compiler_version;
  std::vector<TensorDesc> inputs, outputs;
  std::vector<std::string> networks;  // serialised ONNX models, one per shape set
  // Per network (or none), the weights it holds as codes; their initializers hold no data.
  std::vector<std::vector<WeightCodes>> network_weights;
  // Per network (or none), the initializers it holds without data, whose values are those of
  // the first network's initializer of the same name.
  std::vector<std::vector<std::string>> network_shared;
  // The networks stored zlib-compressed: their ONNX models (with the float weights) and the
  // weights' codes.
  bool compressed = false;
};

// The bytes of a device model file holding `content`; `stored_version` is the header's
// version field as written (above 4096: mini form). Version 0 is refused.
std::string write(const Content& content, uint64_t stored_version = kVersion);
// The same bytes written to `path` (through a temporary file and a rename), each weight's codes
// let go as soon as the file's buffer holds them.
void write_file(const std::string& path, Content&& content, uint64_t stored_version = kVersion);

enum class Kind { encrypted, bad_magic, bad_version, full, mini };

struct Header {
  Kind kind = Kind::bad_magic;
  uint64_t version = 0;           // effective version
  uint64_t export_data_size = 0;  // description block size
  size_t offset = 0;              // where the description block starts
};

// The elements of a stored vector, copied byte by byte: the verifier aligns a vector's length
// word to 4 bytes only, so in a crafted file elements of 8 bytes may lie off their alignment.
template <class T>
std::vector<T> stored_values(const flatbuffers::Vector<T>* v) {
  std::vector<T> out(v ? v->size() : 0);
  if (!out.empty()) std::memcpy(out.data(), v->Data(), out.size() * sizeof(T));
  return out;
}

// Classifies a file's bytes, in order: encrypted marker, magic, version.
Header read_header(std::string_view bytes);

struct Description {
  std::string description;
  std::string target_platform;
  std::string batch_size = "1";  // the mini form's from the Model buffer after its block
};

// The description block of a full or mini file; ValueError on a block that is too short (of
// a full file: other than the bytes after the header), bad base64 or JSON, a buffer that
// fails verification or a missing field.
Description read_description(std::string_view bytes, const Header& header);

// The verified Model root of a full or mini file (pointing into `bytes`); ValueError when
// there is none, it fails verification or (a full file) the header's block size is not the
// bytes after the header.
const fbs::Model& model_root(std::string_view bytes, const Header& header);

// ValueError "the device model's <part> does not match its digest" for a file whose model
// digest does not match what it holds, naming the first part that differs; a file of version 3
// or later must carry the digest, one written before passes without it. The networks' own
// fields are their digests' to check (check_network_digest).
void check_model_digest(std::string_view bytes, const Header& header);

// The element values of a weight held as codes, in float32, shaped `dims`; ValueError for codes
// or parameters that do not fit them.
Array weight_values(const WeightCodes& w, const Shape& dims);

// A network's ONNX model as the compiler had it: every weight it holds as codes restored in
// float32, and every initializer it shares taken from `first` (the first network's model as
// this function restored it). ValueError naming the network (`what`) for a network whose
// digest does not match what it holds (damaged), data that does not decompress, bytes that are
// no ONNX model, codes that name no data-less float32 initializer or do not fit it, and a
// shared name without a data-less initializer or whose tensor in `first` (none: not given) is
// missing or of another type or shape.
// `digest_checked`: the caller has checked the digest already (check_network_digest).
// `stand_ins`: a model for ONNX's checks alone, each weight of codes of kStandInBytes and more
// checked as restore would check it but holding its stand-in (weight_stand_in) in place of
// its values.
// `apart`: each weight of codes among the names that apart.wanted gives for the parsed model is
// restored into an array handed to apart.take instead of its initializer, which is left
// without data.
inline constexpr size_t kStandInBytes = size_t{64} << 10;
struct WeightSink {
  std::function<std::unordered_set<std::string>(const onnx::ModelProto& model)> wanted;
  std::function<void(const std::string& name, Array values)> take;
};
onnx::ModelProto network_model(const fbs::Network& network, std::string_view what,
                               const onnx::ModelProto* first = nullptr, bool digest_checked = false,
                               bool stand_ins = false, const WeightSink* apart = nullptr);
// ValueError "<what> is damaged: ..." for a network whose digest does not match what it holds;
// a network written without a digest passes.
void check_network_digest(const fbs::Network& network, std::string_view what);
// The weights a network holds as codes (decompressed); ValueError for codes that do not
// decompress. The digest is network_model's to check.
std::vector<WeightCodes> network_weights(const fbs::Network& network);
// The names of the initializers a network shares with the first network.
std::vector<std::string> network_shared(const fbs::Network& network);
// The SHA-256 the network carries as `digest`, of its fields as stored.
std::string network_digest(const fbs::Network& network);

}  // namespace vexa::device_model

// The intermediate-graph package ("vexair"): the engine's converted state in one file, data
// only, so that loading never runs anything.
//
//   bytes 0..8    "VEXAIRPK"
//   bytes 8..12   format version, little-endian u32 (2; 1 for packages written before the
//                 digests, read as before)
//   bytes 12..16  reserved, 0
//   bytes 16..24  length J of the record, little-endian u64
//   J bytes       the record: UTF-8 JSON {"blobs": [[offset, size], ...], "record": {...},
//                 "digests": {key: hex SHA-256, ...}} (a record file has no digests, and may
//                 add "seal": {...}, a dict beside the record)
//   then          the blobs, back to back; offsets count from the first blob byte, and the
//                 file ends with the last blob.
//
// The record holds the twelve keys model, qat, initializer_dat, vexa, quantizer.param,
// inputs_meta, expand_batch_size, args, quant_tab, npu_target, dynamic_shapes and
// dynamic_diff, in this order; the digest of each (from format 2) is that of a stream of its
// JSON text as written and the bytes of the blobs it names, in their order (DigestStream).
// Values are JSON: null, true/false, integers, floats and texts
// as themselves, lists as arrays; every other kind is an object of one key:
//   {"float": "nan" | "inf" | "-inf"}          a non-finite float
//   {"tuple": [...]}                           a tuple
//   {"map": [[key, value], ...]}               a dict (text keys, order kept)
//   {"bytes": n} / {"text": n}                 bytes, or text that is no valid UTF-8, in blob n
//   {"array": {"dtype": name, "shape": [...], "blob": n}}   array data, little-endian, C order
//   {"onnx": n}                                a serialised ONNX model in blob n (key model)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <onnx/onnx_pb.h>

#include "support/files.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

struct VexairPackage {
  onnx::ModelProto model;
  bool qat = false;
  std::shared_ptr<WeightStore> initializer_dat;  // nullptr: the graph holds no weights apart
  std::optional<std::string> vexa;               // the device model's bytes
  Value quantizer_param;                         // a dict, or none
  Map inputs_meta;
  int64_t expand_batch_size = 1;
  Value args;  // the configuration namespace (a dict), or none
  QuantTab quant_tab;
  Value npu_target;  // text or none
  std::optional<DynamicShapes> dynamic_shapes;
  std::optional<DynamicDiff> dynamic_diff;
};

// Writes the package through a temporary file and a rename.
void write_vexair(const std::string& path, const VexairPackage& pkg);

// Reads a package back. A file that is not a package (wrong magic, another format version),
// or one that is truncated or damaged (of format 2: a member that does not match its digest,
// named, before any value is read), throws ValueError naming the path and what is wrong.
VexairPackage read_vexair(const std::string& path);

// A data-only file of one record (a dict) in the package's layout, under its own 8-byte
// magic and format version, written through a temporary file and a rename. Reading refuses
// another magic or version and a truncated or damaged file (ValueError naming `what`, the
// path and what is wrong).
// A non-empty `seal` (a dict beside the record, "seal" of the JSON text) is written too, and
// read back into `seal` when it is given (a file without one is damaged then).
void write_record_file(const std::string& path, std::string_view magic, uint32_t version, const Map& record,
                       const Map& seal = {});
// The same into `file`, whose commit is left to the caller.
void write_record_file(AtomicFile& file, std::string_view magic, uint32_t version, const Map& record,
                       const Map& seal = {});
Map read_record_file(const std::string& path, std::string_view magic, uint32_t version, std::string_view what,
                     Map* seal = nullptr);
// The record in the file's form, its JSON text and then its blobs: the same bytes for a
// record and for what reading its file gives back.
std::string record_bytes(const Map& record);

// The shape sets and per-set constants as loose values, and back (ValueError on a bad form).
Value dynamic_shapes_value(const DynamicShapes& shapes);
DynamicShapes dynamic_shapes_from(const Value& v);
Value dynamic_diff_value(const DynamicDiff& diff);
DynamicDiff dynamic_diff_from(const Value& v);

}  // namespace vexa

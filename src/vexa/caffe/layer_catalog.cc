/*
 * Keeps one table of the parameter tensors per op and derives two lookup maps from it. Changes
 * belong in entries(): op_pname and op_ptype each copy one column of it on their first call, and
 * pname finds a single suffix by key and position.
 */
#include "vexa/caffe/layer_catalog.h"

#include <onnx/onnx_pb.h>

#include "support/error.h"

namespace vexa {

namespace {

constexpr int32_t F = onnx::TensorProto::FLOAT;
constexpr int32_t I = onnx::TensorProto::INT64;

struct Entry {
  // The two lists run in parallel, so a suffix added to `names` needs its element type at the same
  // position in `types`.
  const char* key;
  std::vector<std::string> names;
  std::vector<int32_t> types;
};

// The bias is "_b" for Conv, Scale and ConvTranspose but "_B" for InnerProduct and Lstm; the
// Clip bounds carry no underscore.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"Conv", {"_W", "_b"}, {F, F}},
      {"BatchNorm", {"_mean", "_var"}, {F, F}},
      {"Scale", {"_scale", "_b"}, {F, F}},
      {"Reshape", {"_shape"}, {I}},
      {"InnerProduct", {"_W", "_B"}, {F, F}},
      {"ConvTranspose", {"_W", "_b"}, {F, F}},
      {"Upsample", {"_Scale"}, {F}},
      {"PRelu", {"_slope"}, {F}},
      {"Normalize", {"_W"}, {F}},
      {"Resize", {"_roi", "_scales", "_sizes"}, {F, F, I}},
      {"MaxUnpool", {"_output_shape"}, {I}},
      {"ReduceSum", {"_axes"}, {I}},
      {"Split", {"_split"}, {I}},
      {"Reverse", {"_sequence_lens"}, {I}},
      {"Lstm", {"_W", "_R", "_B"}, {F, F, F}},
      {"uxProposal", {"_anchors"}, {F}},
      {"Slice", {"_starts", "_ends", "_axes", "_steps"}, {I, I, I, I}},
      {"Tile", {"_repeats"}, {I}},
      {"Clip", {"min", "max"}, {F, F}},
  };
  return all;
}

}  // namespace

const ParamNames& op_pname() {
  // A local static is built once, even with several threads calling, and lives until the program
  // ends. The references handed out by pname rely on that.
  static const ParamNames table = [] {
    ParamNames t;
    for (const Entry& e : entries()) t.insert_or_assign(e.key, e.names);
    return t;
  }();
  return table;
}

const ParamTypes& op_ptype() {
  static const ParamTypes table = [] {
    ParamTypes t;
    for (const Entry& e : entries()) t.insert_or_assign(e.key, e.types);
    return t;
  }();
  return table;
}

const std::string& pname(const std::string& key, size_t position) {
  const auto it = op_pname().find(key);
  // Positions count from 0: "Conv" has 0 and 1, so asking for 2 fails.
  if (it == op_pname().end() || position >= it->second.size())
    fail("The Caffe parameter table has no name of parameter {} of '{}'", position, key);
  return it->second[position];
}

}  // namespace vexa

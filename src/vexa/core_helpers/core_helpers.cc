/*
 * Reads and writes the dimensions of ONNX value infos, translates element types, and pulls input
 * names and channel counts out of description records. Tensor and sequence variants share
 * read_dims and write_dims and differ just in the path to the tensor type. Both directions of the
 * type translation are checked against one table, so they accept the same set. Missing shapes and
 * unusable records come back as empty results, whereas an unlisted element type throws.
 */
#include "vexa/core_helpers/core_helpers.h"

#include <algorithm>
#include <array>

#include "support/error.h"

namespace vexa {

namespace {

DimList read_dims(const onnx::TensorShapeProto& shape, bool none) {
  DimList out;
  out.reserve(static_cast<size_t>(shape.dim_size()));
  for (const auto& d : shape.dim()) {
    if (none) {
      // Dimensions 0, "N" and 8 read here as none, none and 8; without `none` they read as 0, "N"
      // and 8.
      if (d.has_dim_value() && d.dim_value() > 0)
        out.emplace_back(d.dim_value());
      else
        out.emplace_back(std::monostate{});
    } else if (d.has_dim_value()) {
      out.emplace_back(d.dim_value());
    } else {
      // Protobuf returns an empty string when the dimension has no name either.
      out.emplace_back(d.dim_param());
    }
  }
  return out;
}

void write_dims(onnx::TensorShapeProto* shape, const Shape& dims) {
  // Without this the new dimensions would be appended to the old ones. The shape message itself
  // remains present, which separates rank 0 from an unknown rank.
  shape->Clear();
  for (int64_t v : dims) shape->add_dim()->set_dim_value(v);
}

// The element types of ONNX's mapping tables, each with its own code. bfloat16 pairs with
// itself because arrays hold it; int4 and uint4 are added.
constexpr std::array kPairs = {
    DType::float32, DType::uint8,     DType::int8,       DType::uint16,   DType::int16,   DType::int32,
    DType::int64,   DType::string,    DType::bool_,      DType::float16,  DType::float64, DType::uint32,
    DType::uint64,  DType::complex64, DType::complex128, DType::bfloat16, DType::uint4,   DType::int4,
};

bool has_pair(DType d) { return std::find(kPairs.begin(), kPairs.end(), d) != kPairs.end(); }

}  // namespace

std::optional<DimList> inf_shape(const onnx::ValueInfoProto& inf, bool none) {
  // Protobuf getters return a default instance for an unset field, so the chain may be followed
  // before the presence test.
  const auto& t = inf.type().tensor_type();
  if (!inf.type().has_tensor_type() || !t.has_shape()) return std::nullopt;
  return read_dims(t.shape(), none);
}

std::optional<DimList> inf_seq_shape(const onnx::ValueInfoProto& inf, bool none) {
  const auto& t = inf.type().sequence_type().elem_type().tensor_type();
  if (!inf.type().sequence_type().elem_type().has_tensor_type() || !t.has_shape()) return std::nullopt;
  return read_dims(t.shape(), none);
}

void inf_shape_set(onnx::ValueInfoProto& inf, const Shape& shape) {
  // The mutable call selects the tensor member of the type's oneof, which discards a sequence type
  // held there; an existing tensor type keeps its element type.
  write_dims(inf.mutable_type()->mutable_tensor_type()->mutable_shape(), shape);
}

void inf_seq_shape_set(onnx::ValueInfoProto& inf, const Shape& shape) {
  write_dims(inf.mutable_type()->mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type()->mutable_shape(),
             shape);
}

int32_t to_tensor_type(DType type) {
  if (!has_pair(type)) fail("array element type {} has no ONNX element type", static_cast<int32_t>(type));
  return to_onnx(type);
}

DType to_np_type(int32_t type) {
  // The numeric values of DType are taken as ONNX codes, so the table lookup has to follow the
  // cast to reject unlisted ones.
  const DType d = static_cast<DType>(type);
  if (!has_pair(d)) fail("ONNX element type {} has no array element type", type);
  return d;
}

bool is_int(std::string_view dtype) {
  // Compares whole names, so "uint8" and "int64" are not matched.
  for (std::string_view n : {"int4", "int8", "int16", "int32"})
    if (dtype == n) return true;
  return false;
}

bool is_float(std::string_view dtype) {
  for (std::string_view n : {"float16", "bfloat16", "float32", "tfloat32"})
    if (dtype == n) return true;
  return false;
}

List dims_list(const DimList& dims) {
  List out;
  for (const Dim& d : dims) {
    if (const auto* v = std::get_if<int64_t>(&d))
      out.emplace_back(*v);
    else if (const auto* t = std::get_if<std::string>(&d))
      out.emplace_back(*t);
    else
      out.emplace_back();
  }
  return out;
}

std::vector<std::string> described_inputs(const Map& inputs_meta) {
  // The index comes first in the pair so that sorting orders by it; equal indices fall back to the
  // name.
  std::vector<std::pair<int64_t, std::string>> found;
  const auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) return {};
  for (const auto& [name, rec] : attrs->second.as_map()) {
    if (!rec.is_map()) continue;
    const Map& r = rec.as_map();
    const auto out = r.find("is_output");
    const auto idx = r.find("idx");
    // A record without "is_output" is skipped like an output, not assumed to be an input, and so
    // is one whose "idx" is missing or not an integer.
    if (out == r.end() || out->second.truthy() || idx == r.end() || !idx->second.is_int()) continue;
    found.emplace_back(idx->second.as_int(), name);
  }
  // With "data" at idx 1 and "mask" at idx 0 the result is mask, data, whatever the order of the
  // map.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [idx, name] : found) names.push_back(std::move(name));
  return names;
}

std::optional<int64_t> picture_channels(const Map& rec) {
  const auto shape = rec.find("shape");
  const auto layout = rec.find("layout");
  if (shape == rec.end() || !shape->second.is_list()) return std::nullopt;
  const List& dims = shape->second.as_list();
  const bool nhwc = layout != rec.end() && layout->second.is_text() && layout->second.as_text() == "nhwc";
  // [1, 224, 224, 3] marked "nhwc" reads extent 3 and [1, 3, 224, 224] reads extent 1, both giving
  // 3. A rank-3 input uses extent 1 even when marked "nhwc".
  const size_t at = dims.size() == 4 && nhwc ? 3 : 1;
  // The rank test comes first and keeps `at` inside the list; a symbolic extent gives none.
  if (dims.size() < 3 || !dims[at].is_int()) return std::nullopt;
  return dims[at].as_int();
}

}  // namespace vexa

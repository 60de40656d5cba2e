#include "vexa/fbs/device_model.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/error.h"
#include "vexa/fbs/shape_objects.h"

namespace vexa::device_model {

namespace {

constexpr size_t kFullHeader = 64;
constexpr size_t kShortHeader = 24;
constexpr size_t kMiniSubHeader = 64;

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint64_t get_u64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

size_t round_up8(size_t n) { return (n + 7) & ~size_t{7}; }

flatbuffers::Offset<fbs::TensorInfo> pack_tensor(flatbuffers::FlatBufferBuilder& b, const TensorDesc& t) {
  VEXAShape shape;
  shape.dims.emplace(t.shape.begin(), t.shape.end());
  const auto shape_off = shape.Pack(b);
  flatbuffers::Offset<fbs::DimRange> range_off;
  if (!t.shape_range.empty()) {
    VEXADimRange range;
    range.range.emplace();
    for (const Shape& s : t.shape_range) {
      VEXAShape one;
      one.dims.emplace(s.begin(), s.end());
      range.range->push_back(std::move(one));
    }
    range_off = range.Pack(b);
  }
  return fbs::CreateTensorInfo(b, b.CreateString(t.name), b.CreateString(t.dtype), b.CreateString(t.layout), shape_off,
                               range_off, b.CreateVector(t.mean), b.CreateVector(t.std),
                               b.CreateVector(t.channel_order));
}

std::string model_buffer(const Content& c) {
  size_t total = 1024;
  for (const std::string& n : c.networks) total += n.size();
  // FlatBuffers offsets are 32-bit.
  if (total >= (size_t{1} << 31) - 4096) fail("the compiled model ({} bytes) is too large for a device model", total);
  flatbuffers::FlatBufferBuilder b(total);
  std::vector<flatbuffers::Offset<fbs::Network>> networks;
  for (const std::string& n : c.networks)
    networks.push_back(fbs::CreateNetwork(b, b.CreateVector(reinterpret_cast<const uint8_t*>(n.data()), n.size())));
  std::vector<flatbuffers::Offset<fbs::TensorInfo>> inputs, outputs;
  for (const TensorDesc& t : c.inputs) inputs.push_back(pack_tensor(b, t));
  for (const TensorDesc& t : c.outputs) outputs.push_back(pack_tensor(b, t));
  const auto root = fbs::CreateModel(b, b.CreateString(c.description), b.CreateString(c.target_platform),
                                     b.CreateString(c.batch_size), b.CreateString(c.target),
                                     b.CreateString(c.request_type), b.CreateString(c.model_type),
                                     b.CreateString(c.optimize_options), b.CreateString(c.compiler_version),
                                     b.CreateVector(inputs), b.CreateVector(outputs), b.CreateVector(networks));
  fbs::FinishModelBuffer(b, root);
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

const fbs::Model& verified_root(std::string_view bytes, size_t at) {
  if (at >= bytes.size()) fail("the device model holds no description buffer");
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
  flatbuffers::Verifier v(p, bytes.size() - at);
  if (!fbs::VerifyModelBuffer(v)) fail("the description buffer of the device model is damaged");
  return *fbs::GetModel(p);
}

// Where the Model buffer of a mini file starts.
size_t mini_model_offset(std::string_view bytes, const Header& h) {
  if (h.export_data_size > bytes.size() - h.offset) fail("the device model's description block is truncated");
  return round_up8(h.offset + static_cast<size_t>(h.export_data_size));
}

std::string text_of(const flatbuffers::String* s, std::string_view field) {
  if (!s) fail("the device model's description has no {}", field);
  return s->str();
}

}  // namespace

std::string write(const Content& content, uint64_t stored_version) {
  const bool mini = stored_version > kMiniVersionBase;
  const uint64_t version = mini ? stored_version - kMiniVersionBase : stored_version;
  if (version == 0) fail("device model version 0 is invalid");
  const size_t header = version > 1 ? kFullHeader : kShortHeader;
  const std::string model = model_buffer(content);

  std::string block;
  if (mini) {
    nlohmann::ordered_json j;
    j["description"] = content.description;
    j["target_platform"] = content.target_platform;
    const std::string text = base64_encode(j.dump(-1, ' ', false));
    put_u32(block, static_cast<uint32_t>(text.size()));
    block.append(kMiniSubHeader - 4, '\0');
    block += text;
  } else {
    block = model;
  }

  std::string out(kMagic);
  put_u64(out, stored_version);
  put_u64(out, block.size());
  out.resize(header, '\0');
  out += block;
  if (mini) {
    out.resize(round_up8(out.size()), '\0');
    out += model;
  }
  return out;
}

Header read_header(std::string_view bytes) {
  Header h;
  if (bytes.substr(0, kCryptMarker.size()) == kCryptMarker) {
    h.kind = Kind::encrypted;
    return h;
  }
  if (bytes.size() < kShortHeader || bytes.substr(0, kMagic.size()) != kMagic) {
    h.kind = Kind::bad_magic;
    return h;
  }
  uint64_t version = get_u64(bytes, 8);
  h.export_data_size = get_u64(bytes, 16);
  const bool mini = version > kMiniVersionBase;
  if (mini) version -= kMiniVersionBase;
  h.version = version;
  if (version == 0) {
    h.kind = Kind::bad_version;
    return h;
  }
  h.kind = mini ? Kind::mini : Kind::full;
  h.offset = version > 1 ? kFullHeader : kShortHeader;
  return h;
}

Description read_description(std::string_view bytes, const Header& h) {
  Description d;
  if (h.kind == Kind::mini) {
    if (h.offset > bytes.size() || h.export_data_size > bytes.size() - h.offset)
      fail("the device model's description block is truncated");
    const std::string_view block = bytes.substr(h.offset, static_cast<size_t>(h.export_data_size));
    if (block.size() < kMiniSubHeader) fail("the device model's description block is truncated");
    const uint32_t n = get_u32(block, 0);
    if (n > block.size() - kMiniSubHeader) fail("the device model's description text is truncated");
    const nlohmann::json j = nlohmann::json::parse(base64_decode(block.substr(kMiniSubHeader, n)), nullptr, false);
    if (j.is_discarded() || !j.is_object()) fail("the device model's description is no JSON object");
    auto text = [&](const char* key) -> std::string {
      const auto it = j.find(key);
      if (it == j.end()) return "";
      if (!it->is_string()) fail("the device model's description field '{}' is no text", key);
      return it->get<std::string>();
    };
    d.description = text("description");
    d.target_platform = text("target_platform");
    return d;
  }
  if (h.kind != Kind::full) fail("the file is no valid device model");
  const fbs::Model& m = verified_root(bytes, h.offset);
  d.description = text_of(m.description(), "description");
  d.target_platform = text_of(m.target_platform(), "target platform");
  d.batch_size = text_of(m.batch_size(), "batch size");
  return d;
}

const fbs::Model& model_root(std::string_view bytes, const Header& h) {
  if (h.kind == Kind::full) return verified_root(bytes, h.offset);
  if (h.kind == Kind::mini) return verified_root(bytes, mini_model_offset(bytes, h));
  fail("the file is no valid device model");
}

}  // namespace vexa::device_model

/*
 * Writes and reads device model files: a header, then a FlatBuffers Model buffer, with a separate
 * JSON description block between the two in a mini file. On writing, Content goes through
 * model_buffer, which packs and digests the networks one by one, and then through assemble, which
 * adds the head and fills in the model's digest last, because that digest covers the networks'
 * digests. On reading, read_header comes first, and its Header is passed with the same bytes to
 * the functions that find, verify and check the Model buffer; the network functions then work on
 * the tables inside it. Writer and reader must feed the digest streams the same fields in the same
 * order.
 */
#include "vexa/fbs/device_model.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <zlib.h>
#include <nlohmann/json.hpp>

#include "support/base64.h"
#include "support/error.h"
#include "support/files.h"
#include "support/format.h"
#include "support/tensor_proto.h"
#include "support/thread_pool.h"
#include "vexa/fbs/block_digest.h"
#include "vexa/fbs/shape_objects.h"

namespace vexa::device_model {

namespace {

// From version 2 on a header takes 64 bytes, zero after the first 24. Those 24 hold the magic, the
// stored version at byte 8 and the size of the description block at byte 16, and are the whole
// header of version 1.
constexpr size_t kFullHeader = 64;
constexpr size_t kShortHeader = 24;
// A mini file's description block opens with these 64 bytes: the text's length as a u32, then
// zeros. The text itself starts at byte 64 of the block.
constexpr size_t kMiniSubHeader = 64;

// Shifts rather than a memory copy make the bytes little-endian on any host: 0x0102 is appended as
// 02 01 and six zeros.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Goes from the highest byte down, so that each shift makes room for the next lower one. The cast
// to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise set the bits
// above it. The caller must know that eight bytes lie at `at`.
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

// Adding 7 and clearing the low three bits gives 16 for 13 and leaves 16 as it is.
size_t round_up8(size_t n) { return (n + 7) & ~size_t{7}; }

// FlatBuffers cannot build one object inside another, so the shape, the ranges, the strings and
// the vectors are all made before CreateTensorInfo starts the table that refers to them.
flatbuffers::Offset<fbs::TensorInfo> pack_tensor(flatbuffers::FlatBufferBuilder& b, const TensorDesc& t) {
  VEXAShape shape;
  shape.dims.emplace(t.shape.begin(), t.shape.end());
  const auto shape_off = shape.Pack(b);
  // Stays a null offset for a tensor without ranges, which leaves the field out of the table.
  // tensor_infos counts a missing range and an empty one alike, as 0.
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

flatbuffers::Offset<flatbuffers::Vector<uint8_t>> byte_vector(flatbuffers::FlatBufferBuilder& b, std::string_view s) {
  return b.CreateVector(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

constexpr std::string_view kZlib = "zlib";

// The view reads the buffer's own memory and lasts only as long as it. A missing vector and an
// empty one both give an empty view, so a digest does not tell them apart.
template <class T>
std::string_view bytes_of(const flatbuffers::Vector<T>* v) {
  return v ? std::string_view(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(T)) : std::string_view();
}
std::string_view bytes_of(const flatbuffers::String* s) { return s ? std::string_view(s->data(), s->size()) : ""; }
// pack_network hashes vectors in memory through this overload, while network_digest hashes the
// stored ones through the FlatBuffers overload. The two digests agree only if the elements have
// the same width and byte order in both places, and FlatBuffers stores little-endian.
template <class T>
std::string_view bytes_of(const std::vector<T>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// A network's fields as stored, for its digest.
struct StoredWeight {
  // Nothing here is owned: the views read a file's buffer, the caller's weights or a zlib string,
  // which must stay alive until the stream has hashed them.
  std::string_view name, dtype, codes, param_shape, scale, zero_point;
  // The codes' length before compression, 0 where they are stored plain.
  uint64_t codes_size = 0;
};
struct StoredNetwork {
  std::string_view onnx;
  std::vector<StoredWeight> weights;
  std::vector<std::string_view> shared;
  std::string_view compression;
  // The ONNX model's length before compression, 0 where it is stored plain.
  uint64_t onnx_size = 0;
};

// One weight's fields in a network's digest stream; `now`: its codes hashed at once.
void weight_field(DigestStream& s, const StoredWeight& w, bool now = false) {
  for (std::string_view b : {w.name, w.dtype}) s.bytes(b);
  // Only the codes can be hashed at once. The views of the other fields stay in the stream's list
  // until its sha256(), so their owners must last until then even when `now` is set.
  s.bytes(w.codes, now);
  for (std::string_view b : {w.param_shape, w.scale, w.zero_point}) s.bytes(b);
  s.number(w.codes_size);
}

// What follows the weights in a network's digest stream.
void network_tail(DigestStream& s, const StoredNetwork& n) {
  // The count goes before the names so that the stream shows where the names end and the
  // compression begins.
  s.number(n.shared.size());
  for (std::string_view name : n.shared) s.bytes(name);
  s.bytes(n.compression);
  s.number(n.onnx_size);
}

// The digest stream of a network's weights: their count, and per weight its fields as stored.
void weight_fields(DigestStream& s, const std::vector<StoredWeight>& weights) {
  s.number(weights.size());
  for (const StoredWeight& w : weights) weight_field(s, w);
}

// pack_network feeds this same sequence piece by piece: ONNX model, weight count, weights, tail. A
// change of order here must be made there too, or newly written networks would fail
// check_network_digest.
std::string sha256(const StoredNetwork& n) {
  DigestStream s;
  s.bytes(n.onnx);
  weight_fields(s, n.weights);
  network_tail(s, n);
  return s.sha256();
}

// The parts of a file that the model's digest covers, in its order, as its errors name them.
constexpr std::string_view kModelParts[] = {
    "header",
    "description block",
    "description text (inputs_meta and quant_tab)",
    "target and build settings",
    "description of its inputs",
    "description of its outputs",
    "list of networks",
};
// One SHA-256 per part: 7 parts of 32 bytes make 224. Part i lies at byte 32 * i, so the order of
// kModelParts must follow the stream numbers in model_digest.
constexpr size_t kModelDigestSize = 32 * std::size(kModelParts);

void tensor_infos(DigestStream& s, const flatbuffers::Vector<flatbuffers::Offset<fbs::TensorInfo>>* list) {
  // A missing list and an empty one both count as 0 and hash alike.
  s.number(list ? list->size() : 0);
  if (!list) return;
  for (const fbs::TensorInfo* t : *list) {
    for (const flatbuffers::String* text : {t->name(), t->dtype(), t->layout()}) s.bytes(bytes_of(text));
    s.bytes(t->shape() ? bytes_of(t->shape()->dims()) : std::string_view());
    const auto* range = t->shape_range() ? t->shape_range()->range() : nullptr;
    // The number of shapes is hashed before them, because without it a further shape could not be
    // told from the mean that follows.
    s.number(range ? range->size() : 0);
    if (range)
      for (const fbs::Shape* shape : *range) s.bytes(bytes_of(shape->dims()));
    s.bytes(bytes_of(t->mean()));
    s.bytes(bytes_of(t->std()));
    s.bytes(bytes_of(t->channel_order()));
  }
}

// The digests of the model's parts (kModelParts): what its readers read outside the fields of
// the networks, which the networks' own digests cover. `mini_block`: the description block of
// a mini file, of which its size, text length and text are read.
std::string model_digest(const fbs::Model& m, uint64_t stored_version, std::optional<std::string_view> mini_block) {
  // One stream per part instead of one for the whole model lets check_model_digest say which part
  // is damaged.
  std::array<DigestStream, std::size(kModelParts)> s;
  s[0].number(stored_version);
  if (mini_block) {
    // A full file adds no size here, as full_model_offset already holds the header's size against
    // the file's.
    s[0].number(mini_block->size());
    // This also runs on blocks read from a file, so the length is read only where four bytes are
    // there. A length beyond the block's end is cut by substr below, whereas a start beyond the
    // end would throw, hence the check against kMiniSubHeader.
    const uint32_t n = mini_block->size() >= 4 ? get_u32(*mini_block, 0) : 0;
    s[1].bytes(mini_block->substr(0, 4));
    s[1].bytes(mini_block->size() >= kMiniSubHeader ? mini_block->substr(kMiniSubHeader, n) : std::string_view());
  }
  s[2].bytes(bytes_of(m.description()));
  for (const flatbuffers::String* text : {m.target_platform(), m.batch_size(), m.target(), m.request_type(),
                                          m.model_type(), m.optimize_options(), m.compiler_version()})
    s[3].bytes(bytes_of(text));
  tensor_infos(s[4], m.inputs());
  tensor_infos(s[5], m.outputs());
  s[6].number(m.networks() ? m.networks()->size() : 0);
  // Only the stored digest of a network goes in, not its fields. A match here therefore says
  // nothing yet about a network's data, which check_network_digest compares.
  if (m.networks())
    for (const fbs::Network* n : *m.networks()) s[6].bytes(n ? bytes_of(n->digest()) : std::string_view());
  std::string out;
  for (DigestStream& part : s) out += part.sha256();
  return out;
}

// compressBound gives the most that compress2 can need, so the buffer cannot be too small; it is
// then cut to the length really written. The original length is not part of the result, and
// callers must store it for inflated().
std::string deflated(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    fail("the device model's weights could not be compressed");
  out.resize(size);
  return out;
}

// The `size` bytes of the zlib stream `z`, which must end there.
std::string inflated(std::string_view z, uint64_t size, std::string_view what) {
  // Deflate makes no byte more than about 1032: a larger size is no stream of these bytes.
  if (size >= (uint64_t{1} << 31) || size > uint64_t{1040} * z.size() + 64)
    fail("{} names {} bytes before compression, more than its {} bytes of zlib data hold", what, size, z.size());
  // Made only after the size has passed the bound above, so a damaged size cannot ask for more
  // than the data could yield: 100 bytes of zlib data may name at most 1040 * 100 + 64 = 104064
  // bytes.
  std::string out(static_cast<size_t>(size), '\0');
  uLongf got = static_cast<uLongf>(size);
  uLong used = static_cast<uLong>(z.size());
  // A stream that holds more than `size` bytes fills the buffer and ends with Z_BUF_ERROR.
  const int rc =
      uncompress2(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(z.data()), &used);
  // A return of Z_OK is not enough: `got` is smaller than `size` when the stream ends early, and
  // `used` is smaller than the input when further bytes follow the stream's end.
  if (rc != Z_OK || got != size || used != z.size()) fail("{} does not decompress (damaged)", what);
  return out;
}

// `own`: the caller's weights, whose codes go as soon as the buffer holds them (their digest
// made at once).
flatbuffers::Offset<fbs::Network> pack_network(flatbuffers::FlatBufferBuilder& b, const std::string& onnx,
                                               const std::vector<WeightCodes>* weights,
                                               const std::vector<std::string>* shared, bool compressed,
                                               std::vector<WeightCodes>* own) {
  // Its list of weights stays empty here: they go into the digest one at a time in the loop below,
  // so that their codes can be released on the way. Only the ONNX model, the shared names, the
  // compression and the size are kept in it.
  StoredNetwork stored;
  // Lives to the end of the function because `stored.onnx` views it, and both the digest and
  // CreateNetwork read that view at the very end.
  const std::string onnx_z = compressed ? deflated(onnx) : std::string();
  stored.onnx = compressed ? std::string_view(onnx_z) : std::string_view(onnx);
  stored.compression = compressed ? kZlib : std::string_view();
  stored.onnx_size = compressed ? onnx.size() : 0;
  DigestStream digest_of;
  // Only noted here, not hashed: its blocks wait for digest_of.sha256().
  digest_of.bytes(stored.onnx);
  digest_of.number(weights ? weights->size() : 0);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fbs::WeightCodes>>> codes;
  // Without weights the field is left out of the table. network_digest counts a missing list as 0,
  // just as the number hashed above does.
  if (weights && !weights->empty()) {
    std::vector<flatbuffers::Offset<fbs::WeightCodes>> list;
    for (size_t i = 0; i < weights->size(); ++i) {
      const WeightCodes& w = (*weights)[i];
      // Holds one weight's zlib form for one turn of the loop, so the compressed codes of all
      // weights are never in memory at once beside the buffer.
      const std::string codes_z = compressed ? deflated(w.codes) : std::string();
      const StoredWeight sw{w.name,
                            w.dtype,
                            compressed ? std::string_view(codes_z) : std::string_view(w.codes),
                            bytes_of(w.param_shape),
                            bytes_of(w.scale),
                            bytes_of(w.zero_point),
                            compressed ? w.codes.size() : 0};
      // The codes are copied into the buffer first, then hashed, and only then released. `sw`
      // reads the caller's string or `codes_z` in both of the first two steps, so the release must
      // stay last.
      list.push_back(fbs::CreateWeightCodes(b, b.CreateString(w.name), b.CreateString(w.dtype),
                                            byte_vector(b, sw.codes), b.CreateVector(w.param_shape),
                                            b.CreateVector(w.scale), b.CreateVector(w.zero_point), sw.codes_size));
      // Hashed at once where what it views goes next: the caller's codes, or their zlib form.
      weight_field(digest_of, sw, own != nullptr || compressed);
      // The swap hands the memory to a temporary that frees it at once, where clear() could keep
      // the capacity. `own` and `weights` must be the same list, as they are when write_file
      // calls; its name, scales and shape stay, since the digest still views them.
      if (own) std::string().swap((*own)[i].codes);
    }
    codes = b.CreateVector(list);
  }
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> names;
  if (shared && !shared->empty()) {
    names = b.CreateVectorOfStrings(*shared);
    for (const std::string& n : *shared) stored.shared.push_back(n);
  }
  // Must come after the last weight, in the place sha256(const StoredNetwork&) gives it.
  network_tail(digest_of, stored);
  const std::string digest = digest_of.sha256();
  // A plain network leaves its compression out. compressed() reads that as false, and the digest
  // takes it as an empty text on both sides.
  return fbs::CreateNetwork(b, byte_vector(b, stored.onnx), codes, names,
                            compressed ? b.CreateString(kZlib) : flatbuffers::Offset<flatbuffers::String>(),
                            stored.onnx_size, byte_vector(b, digest));
}

// The Model buffer of `c`, its digest left zero; `own`: the content's weights, see pack_network.
std::unique_ptr<flatbuffers::FlatBufferBuilder> model_buffer(const Content& c,
                                                             std::vector<std::vector<WeightCodes>>* own) {
  // An upper estimate from the plain sizes, used for the size limit and as the builder's first
  // allocation. The 8 bytes per scale cover the scale and its zero point, both 4-byte floats. A
  // network of 1000 bytes with one weight of 4096 code bytes, 10 scales and one parameter axis
  // gives 1024 + 1000 + 4096 + 88 + 64 = 6272.
  size_t total = 1024;
  for (const std::string& n : c.networks) total += n.size();
  for (const auto& list : c.network_weights)
    for (const WeightCodes& w : list) total += w.codes.size() + 8 * (w.scale.size() + w.param_shape.size()) + 64;
  // FlatBuffers offsets are 32-bit.
  if (total >= (size_t{1} << 31) - 4096) fail("the compiled model ({} bytes) is too large for a device model", total);
  // Fewer lists than networks are fine: the networks after the last list are packed without
  // weights. More would have no network to go to.
  if (c.network_weights.size() > c.networks.size())
    fail("weight codes for {} networks of a device model of {}", c.network_weights.size(), c.networks.size());
  // Shared weights are taken from the first network when read back, so that one can share none
  // itself; its list may be there but must be empty.
  if (c.network_shared.size() > c.networks.size() || (!c.network_shared.empty() && !c.network_shared[0].empty()))
    fail("shared weights for {} networks of a device model of {}, the first network sharing {}",
         c.network_shared.size(), c.networks.size(), c.network_shared.empty() ? 0 : c.network_shared[0].size());
  auto built = std::make_unique<flatbuffers::FlatBufferBuilder>(total);
  flatbuffers::FlatBufferBuilder& b = *built;
  std::vector<flatbuffers::Offset<fbs::Network>> networks;
  for (size_t i = 0; i < c.networks.size(); ++i) {
    const bool has_weights = i < c.network_weights.size();
    // The pointers to the weights and to the caller's own copy use the same index, since
    // pack_network reads through the one and releases through the other.
    networks.push_back(pack_network(b, c.networks[i], has_weights ? &c.network_weights[i] : nullptr,
                                    i < c.network_shared.size() ? &c.network_shared[i] : nullptr, c.compressed,
                                    own && has_weights ? &(*own)[i] : nullptr));
  }
  std::vector<flatbuffers::Offset<fbs::TensorInfo>> inputs, outputs;
  for (const TensorDesc& t : c.inputs) inputs.push_back(pack_tensor(b, t));
  for (const TensorDesc& t : c.outputs) outputs.push_back(pack_tensor(b, t));
  // The digest can be made only from the finished buffer, which can no longer grow, so its 224
  // bytes are reserved here as zeros.
  const auto root = fbs::CreateModel(b, b.CreateString(c.description), b.CreateString(c.target_platform),
                                     b.CreateString(c.batch_size), b.CreateString(c.target),
                                     b.CreateString(c.request_type), b.CreateString(c.model_type),
                                     b.CreateString(c.optimize_options), b.CreateString(c.compiler_version),
                                     b.CreateVector(inputs), b.CreateVector(outputs), b.CreateVector(networks),
                                     byte_vector(b, std::string(kModelDigestSize, '\0')));  // written by assemble()
  fbs::FinishModelBuffer(b, root);
  return built;
}

// The returned reference points into `bytes`, which must outlive it and all that is reached
// through it.
const fbs::Model& verified_root(std::string_view bytes, size_t at) {
  if (at >= bytes.size()) fail("the device model holds no description buffer");
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
  // FlatBuffers accessors follow the stored offsets without checking them, so a damaged buffer has
  // to be refused before the first field is read.
  flatbuffers::Verifier v(p, bytes.size() - at);
  if (!fbs::VerifyModelBuffer(v)) fail("the description buffer of the device model is damaged");
  return *fbs::GetModel(p);
}

// Where the Model buffer of a full file starts: it is the description block, which fills the
// file after the header as the header's block size says.
size_t full_model_offset(std::string_view bytes, const Header& h) {
  // read_header asks for 24 bytes only, so a file of version 2 may end before its offset of 64;
  // the comparison keeps the subtraction from wrapping. A file of 1064 bytes holds 1000 after the
  // header, and the header must say exactly that.
  const uint64_t held = bytes.size() > h.offset ? bytes.size() - h.offset : 0;
  if (h.export_data_size != held)
    fail("the device model's header gives its description block {} bytes, the file holds {} after its header",
         h.export_data_size, held);
  return h.offset;
}

// Where the Model buffer of a mini file starts.
size_t mini_model_offset(std::string_view bytes, const Header& h) {
  if (h.export_data_size > bytes.size() - h.offset) fail("the device model's description block is truncated");
  // The block's size leaves out the zeros that assemble adds after it. With a header of 64 and a
  // block of 164 bytes the block ends at 228, and the buffer starts at 232.
  return round_up8(h.offset + static_cast<size_t>(h.export_data_size));
}

// Only a missing field is refused; an empty text passes and is returned as such.
std::string text_of(const flatbuffers::String* s, std::string_view field) {
  if (!s) fail("the device model's description has no {}", field);
  return s->str();
}

}  // namespace

namespace {

// A device model file: the bytes before the Model buffer, and the buffer (digest written).
struct Assembled {
  // Kept apart from the buffer so that write_file can write the two in turn without first joining
  // them in a second large string.
  std::string head;
  std::unique_ptr<flatbuffers::FlatBufferBuilder> model;

  // A view of the builder's memory, valid while `model` lives and is not built on further.
  std::string_view buffer() const {
    return {reinterpret_cast<const char*>(model->GetBufferPointer()), static_cast<size_t>(model->GetSize())};
  }
};

Assembled assemble(const Content& content, uint64_t stored_version, std::vector<std::vector<WeightCodes>>* own) {
  // A mini file stores its version on top of kMiniVersionBase: kMiniVersionBase + 2 means a mini
  // file of version 2, with the 64-byte header of that version. Exactly kMiniVersionBase is not
  // above it and counts as a full file's version.
  const bool mini = stored_version > kMiniVersionBase;
  const uint64_t version = mini ? stored_version - kMiniVersionBase : stored_version;
  if (version == 0) fail("device model version 0 is invalid");
  const size_t header = version > 1 ? kFullHeader : kShortHeader;
  Assembled out{.model = model_buffer(content, own)};
  // The finished buffer stays where it is from here on: the digest is written into it through this
  // pointer.
  uint8_t* model = out.model->GetBufferPointer();
  const size_t model_size = out.model->GetSize();

  std::string block;
  if (mini) {
    nlohmann::ordered_json j;
    j["description"] = content.description;
    j["target_platform"] = content.target_platform;
    // The JSON is compact and keeps non-ASCII text as UTF-8 instead of escaping it; dump throws
    // where a text is not valid UTF-8. The ordered type keeps the two keys in the order they are
    // set.
    const std::string text = base64_encode(j.dump(-1, ' ', false));
    // Length, zeros up to byte 64, then the text: 100 characters of base64 make a block of 164
    // bytes.
    put_u32(block, static_cast<uint32_t>(text.size()));
    block.append(kMiniSubHeader - 4, '\0');
    block += text;
  }
  // The digest of what the readers read, in the place the buffer keeps for it.
  const fbs::Model& root = *fbs::GetModel(model);
  // model_digest does not read the digest field itself, so it gives the same result now, with
  // zeros there, as for a reader who finds the field filled.
  const std::string digest =
      model_digest(root, stored_version, mini ? std::optional<std::string_view>(block) : std::nullopt);
  // The accessor's pointer into the buffer becomes an offset, through which the reserved bytes are
  // overwritten in place. Both lengths are kModelDigestSize, so nothing after them is touched.
  const size_t at = static_cast<size_t>(root.digest()->data() - model);
  std::memcpy(model + at, digest.data(), digest.size());

  out.head = std::string(kMagic);
  put_u64(out.head, stored_version);
  // In a mini file this is the block's size without its padding, and the size of the Model buffer
  // is not recorded. In a full file the buffer is the block.
  put_u64(out.head, mini ? block.size() : model_size);
  // Fills a 64-byte header from byte 24 on with zeros and changes nothing in one of 24 bytes.
  out.head.resize(header, '\0');
  if (mini) {
    out.head += block;
    // Rounds header and block together, as mini_model_offset does; the two must agree, or the
    // reader would look for the buffer in the wrong place.
    out.head.resize(round_up8(out.head.size()), '\0');
  }
  return out;
}

}  // namespace

// Passes no weights to release, so `content` is left whole, at the cost of holding the codes in it
// and in the buffer at once.
std::string write(const Content& content, uint64_t stored_version) {
  const Assembled a = assemble(content, stored_version, nullptr);
  std::string out = a.head;
  out += a.buffer();
  return out;
}

// `content` is both read and, through the pointer to its weights, emptied of its codes while the
// buffer grows, so the caller cannot write it again. The buffer is assembled before the file is
// opened, so content that is refused never gets as far as the path.
void write_file(const std::string& path, Content&& content, uint64_t stored_version) {
  const Assembled a = assemble(content, stored_version, &content.network_weights);
  AtomicFile file(path);
  file.write(a.head);
  file.write(a.buffer());
  file.commit();
}

// Does not throw on a foreign or damaged file: the kind says what was found, and the callers
// decide. On input shorter than a marker, substr gives what there is and the comparison fails.
Header read_header(std::string_view bytes) {
  Header h;
  if (bytes.substr(0, kCryptMarker.size()) == kCryptMarker) {
    h.kind = Kind::encrypted;
    return h;
  }
  // The 24 bytes asked for are what the two reads below need. They do not prove that a 64-byte
  // header is complete, so `offset` may lie beyond the end of the bytes.
  if (bytes.size() < kShortHeader || bytes.substr(0, kMagic.size()) != kMagic) {
    h.kind = Kind::bad_magic;
    return h;
  }
  uint64_t version = get_u64(bytes, 8);
  h.export_data_size = get_u64(bytes, 16);
  const bool mini = version > kMiniVersionBase;
  if (mini) version -= kMiniVersionBase;
  // Kept without kMiniVersionBase, so versions of full and mini files compare directly;
  // check_model_digest adds the base back, since the digest covers the stored number.
  h.version = version;
  if (version == 0) {
    h.kind = Kind::bad_version;
    return h;
  }
  h.kind = mini ? Kind::mini : Kind::full;
  // The same choice as in assemble, which must change together with it.
  h.offset = version > 1 ? kFullHeader : kShortHeader;
  return h;
}

Description read_description(std::string_view bytes, const Header& h) {
  Description d;
  if (h.kind == Kind::mini) {
    // The first comparison must come first: it keeps the subtraction in the second from wrapping
    // when the file ends inside its header.
    if (h.offset > bytes.size() || h.export_data_size > bytes.size() - h.offset)
      fail("the device model's description block is truncated");
    const std::string_view block = bytes.substr(h.offset, static_cast<size_t>(h.export_data_size));
    if (block.size() < kMiniSubHeader) fail("the device model's description block is truncated");
    const uint32_t n = get_u32(block, 0);
    // Compared by subtraction, which cannot wrap after the check above. A block of 164 bytes
    // allows a text of at most 100.
    if (n > block.size() - kMiniSubHeader) fail("the device model's description text is truncated");
    // Parsing runs with exceptions off, so bad JSON comes back as a discarded value and is
    // reported in the same way as JSON that is no object.
    const nlohmann::json j = nlohmann::json::parse(base64_decode(block.substr(kMiniSubHeader, n)), nullptr, false);
    if (j.is_discarded() || !j.is_object()) fail("the device model's description is no JSON object");
    // A missing key gives an empty text, while a key with a value of another type is an error.
    auto text = [&](const char* key) -> std::string {
      const auto it = j.find(key);
      if (it == j.end()) return "";
      if (!it->is_string()) fail("the device model's description field '{}' is no text", key);
      return it->get<std::string>();
    };
    d.description = text("description");
    d.target_platform = text("target_platform");
    // The block holds no batch size; the Model buffer after it does (1 when it cannot be read).
    try {
      // Where the buffer is sound but has no such field, d.batch_size keeps the value a
      // Description starts with.
      if (const flatbuffers::String* b = verified_root(bytes, mini_model_offset(bytes, h)).batch_size())
        d.batch_size = b->str();
    } catch (const ValueError&) {
      d.batch_size = "1";
    }
    return d;
  }
  // Encrypted files and those with a bad magic or version end here.
  if (h.kind != Kind::full) fail("the file is no valid device model");
  const fbs::Model& m = verified_root(bytes, full_model_offset(bytes, h));
  d.description = text_of(m.description(), "description");
  d.target_platform = text_of(m.target_platform(), "target platform");
  d.batch_size = text_of(m.batch_size(), "batch size");
  return d;
}

// Finds and verifies the buffer anew on each call, so a caller that needs several fields should
// keep the reference, which points into `bytes`.
const fbs::Model& model_root(std::string_view bytes, const Header& h) {
  if (h.kind == Kind::full) return verified_root(bytes, full_model_offset(bytes, h));
  if (h.kind == Kind::mini) return verified_root(bytes, mini_model_offset(bytes, h));
  fail("the file is no valid device model");
}

void check_model_digest(std::string_view bytes, const Header& h) {
  const fbs::Model& m = model_root(bytes, h);
  // A file older than kDigestVersion may come without a digest and passes. One that carries a
  // digest is checked whatever its version.
  if (!m.digest()) {
    if (h.version >= kDigestVersion) fail("the device model of version {} carries no digest", h.version);
    return;
  }
  // The comparison below cuts the digest at fixed places, so any other length is refused first.
  if (m.digest()->size() != kModelDigestSize)
    fail("the device model's digest holds {} bytes, not {}", m.digest()->size(), kModelDigestSize);
  const bool mini = h.kind == Kind::mini;
  // The cut is the block as assemble hashed it, without the padding after it. model_root has
  // already compared the block's size with the file's.
  const std::optional<std::string_view> block =
      mini ? std::optional(bytes.substr(h.offset, static_cast<size_t>(h.export_data_size))) : std::nullopt;
  const std::string want = model_digest(m, mini ? h.version + kMiniVersionBase : h.version, block);
  const std::string_view held = bytes_of(m.digest());
  // Names the first part that differs. The description of the inputs, for example, is part 4 and
  // lies in bytes 128 to 159.
  for (size_t i = 0; i < std::size(kModelParts); ++i)
    if (held.substr(32 * i, 32) != std::string_view(want).substr(32 * i, 32))
      fail("the device model's {} does not match its digest", kModelParts[i]);
}

namespace {

// The integer types are codes that need scales and zero points; the two float types hold the
// values themselves. A type added here also needs its case in values_into, whose default takes the
// rest as uint16.
DType code_type(const std::string& dtype, std::string_view weight) {
  if (dtype == "int8") return DType::int8;
  if (dtype == "uint8") return DType::uint8;
  if (dtype == "int16") return DType::int16;
  if (dtype == "uint16") return DType::uint16;
  if (dtype == "float16") return DType::float16;
  if (dtype == "bfloat16") return DType::bfloat16;
  fail("the weight '{}' holds codes of type '{}', not one of int8, uint8, int16, uint16, float16 and bfloat16", weight,
       dtype);
}

// Per axis of `dims`, the step through `params` (0 where it broadcasts), numpy's way.
std::vector<int64_t> param_steps(const Shape& params, const Shape& dims, std::string_view weight) {
  if (params.size() > dims.size())
    fail("the parameters of the weight '{}' have shape {}, which does not broadcast to its {}", weight,
         shape_str(params), shape_str(dims));
  // Axes are matched from the last one back. For parameters of shape {3, 1} over {2, 3, 4} the
  // steps become {0, 1, 0}; for {3, 4} they become {0, 4, 1}. Axes that the parameters lack, or
  // have with size 1, keep step 0 and so reuse the same parameter.
  std::vector<int64_t> steps(dims.size(), 0);
  int64_t step = 1;
  for (size_t k = 0; k < params.size(); ++k) {
    const size_t p = params.size() - 1 - k, d = dims.size() - 1 - k;
    if (params[p] != 1 && params[p] != dims[d])
      fail("the parameters of the weight '{}' have shape {}, which does not broadcast to its {}", weight,
           shape_str(params), shape_str(dims));
    if (params[p] != 1) steps[d] = step;
    step *= params[p];
  }
  return steps;
}

}  // namespace

namespace {

// A weight's codes as stored (or inflated) and its parameters.
struct CodesView {
  // `codes` views the file's buffer or a string the caller keeps, which must outlive this view.
  std::string_view name, dtype, codes;
  Shape param_shape;
  std::span<const float> scale, zero_point;
};

// The type of the codes of `w`, refused where they do not hold the elements of `dims`: checked
// before the values' room is made.
DType fitting_codes(const CodesView& w, const Shape& dims) {
  const DType type = code_type(std::string(w.dtype), w.name);
  const int64_t n = shape_size(dims);
  const size_t item = itemsize(type);
  // Dividing the byte count avoids a product that could overflow, and the remainder catches a
  // cut-off element: 7 bytes of int16 divide to 3 elements, but the one byte left over refuses
  // them.
  if (w.codes.size() / item != static_cast<size_t>(n) || w.codes.size() % item != 0)
    fail("the codes of the weight '{}' hold {} bytes, its {} elements of {} take {}", w.name, w.codes.size(), n,
         w.dtype, static_cast<size_t>(n) * item);
  return type;
}

// The steps of the parameters of `w` over `dims` (none for float values), refused where they
// do not fit: float values with scales or zero points, or scales and zero points that are
// not one per parameter of their shape.
std::vector<int64_t> fitting_params(const CodesView& w, DType type, const Shape& dims) {
  if (type == DType::float16 || type == DType::bfloat16) {
    if (!w.param_shape.empty() || !w.scale.empty() || !w.zero_point.empty())
      fail("the weight '{}' holds {} values with scales or zero points", w.name, w.dtype);
    return {};
  }
  const int64_t n_params = shape_size(w.param_shape);
  // Both lists must have exactly one entry per parameter, because values_into indexes them without
  // a check of its own.
  if (w.scale.size() != static_cast<size_t>(n_params) || w.zero_point.size() != static_cast<size_t>(n_params))
    fail("the weight '{}' has {} scales and {} zero points for parameters of shape {}", w.name, w.scale.size(),
         w.zero_point.size(), shape_str(w.param_shape));
  return param_steps(w.param_shape, dims, w.name);
}

// The element values of `w` in float32, shaped `dims`, written to `o`.
void values_into(const CodesView& w, const Shape& dims, float* o) {
  // Both checks run before the first write. `o` must have room for shape_size(dims) floats, and
  // all of them are written.
  const DType type = fitting_codes(w, dims);
  const int64_t n = shape_size(dims);
  const size_t item = itemsize(type);
  const std::vector<int64_t> steps = fitting_params(w, type, dims);
  if (type == DType::float16 || type == DType::bfloat16) {
    // Every float16 value looked up in a table made once; runs of elements on the pool.
    static const std::vector<float> halves = [] {
      std::vector<float> t(65536);
      for (uint32_t b = 0; b < 65536; ++b) t[b] = half_bits_to_float(static_cast<uint16_t>(b));
      return t;
    }();
    const bool half = type == DType::float16;
    parallel_for(n, int64_t{1} << 16, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) {
        uint16_t bits;
        // Copied rather than read through a uint16_t pointer, because the codes are plain bytes
        // with no promised alignment.
        std::memcpy(&bits, w.codes.data() + 2 * static_cast<size_t>(i), 2);
        o[i] = half ? halves[bits] : bfloat16_bits_to_float(bits);
      }
    });
    return;
  }
  const auto values = [&]<class T>() {
    // `at` is the element's index per axis and `p` the index of its parameter, the sum of at[d] *
    // steps[d]. For dims {2, 3} with steps {0, 1}, `p` runs 0, 1, 2 and then 0, 1, 2 again for the
    // second row.
    std::vector<int64_t> at(dims.size(), 0);
    int64_t p = 0;
    for (int64_t i = 0; i < n; ++i) {
      T code;
      std::memcpy(&code, w.codes.data() + static_cast<size_t>(i) * item, item);
      const size_t j = static_cast<size_t>(p);
      // Code 130 with zero point 128 and scale 0.5 gives 1.0. Codes of 8 and 16 bits are exact in
      // float32, so the cast loses nothing.
      o[i] = (static_cast<float>(code) - w.zero_point[j]) * w.scale[j];
      // The next element's index, and its parameter's.
      for (size_t d = dims.size(); d-- > 0;) {
        // Counts like an odometer from the last axis. When an axis is full, its whole run of steps
        // is taken back from `p`, its index returns to 0, and the next axis to the left moves on.
        p += steps[d];
        if (++at[d] < dims[d]) break;
        p -= steps[d] * dims[d];
        at[d] = 0;
      }
    }
  };
  switch (type) {
    case DType::int8: values.operator()<int8_t>(); break;
    case DType::uint8: values.operator()<uint8_t>(); break;
    case DType::int16: values.operator()<int16_t>(); break;
    // Only uint16 is left here: the float types have returned above, and code_type lets no other
    // type through.
    default: values.operator()<uint16_t>(); break;
  }
}

}  // namespace

// Expects the codes uncompressed, as network_weights returns them. The view made for values_into
// lasts only for the call.
Array weight_values(const WeightCodes& w, const Shape& dims) {
  Array out(DType::float32, dims);
  values_into({w.name, w.dtype, w.codes, w.param_shape, w.scale, w.zero_point}, dims, out.mutable_data<float>());
  return out;
}

namespace {

// Whether the network's fields are zlib streams; ValueError for a compression it does not name.
bool compressed(const fbs::Network& network) {
  if (!network.compression() || network.compression()->size() == 0) return false;
  if (network.compression()->str() != kZlib)
    fail("the network is compressed with '{}', which this reader does not know", network.compression()->str());
  return true;
}

// A stored weight's fields as they lie in the file; codes of a zlib network inflated into
// `inflated_codes`, which the view then reads.
CodesView stored_codes(const fbs::WeightCodes* c, bool zlib, std::string& inflated_codes) {
  // A field must be present even when it has nothing to say: pack_network writes empty vectors,
  // not missing ones, for values without scales.
  if (!c || !c->name() || !c->dtype() || !c->codes() || !c->param_shape() || !c->scale() || !c->zero_point())
    fail("a weight of the network holds its codes without a name, type, codes or parameters");
  CodesView w{bytes_of(c->name()),
              bytes_of(c->dtype()),
              bytes_of(c->codes()),
              stored_values(c->param_shape()),
              std::span<const float>(c->scale()->data(), c->scale()->size()),
              std::span<const float>(c->zero_point()->data(), c->zero_point()->size())};
  if (zlib) {
    inflated_codes = inflated(w.codes, c->codes_size(), fmt::format("the codes of the weight '{}'", w.name));
    // The view now reads the caller's string, so that string must stay alive and unchanged for as
    // long as the view is used.
    w.codes = inflated_codes;
  }
  return w;
}

}  // namespace

// Hashes the fields as stored, without inflating them, so damage to a compressed network can be
// found before zlib sees the data. The result must equal what pack_network computed while writing.
std::string network_digest(const fbs::Network& network) {
  StoredNetwork stored;
  stored.onnx = bytes_of(network.onnx_model());
  stored.compression = bytes_of(network.compression());
  stored.onnx_size = network.onnx_model_size();
  if (network.weights())
    for (const fbs::WeightCodes* c : *network.weights())
      if (c)
        stored.weights.push_back({bytes_of(c->name()), bytes_of(c->dtype()), bytes_of(c->codes()),
                                  bytes_of(c->param_shape()), bytes_of(c->scale()), bytes_of(c->zero_point()),
                                  c->codes_size()});
  if (network.shared())
    for (const flatbuffers::String* name : *network.shared()) stored.shared.push_back(bytes_of(name));
  return sha256(stored);
}

// Copies the fields out, so the result does not depend on the file's buffer, and returns the codes
// uncompressed. It does not check the digest; that is left to the caller.
std::vector<WeightCodes> network_weights(const fbs::Network& network) {
  std::vector<WeightCodes> out;
  if (!network.weights()) return out;
  const bool zlib = compressed(network);
  for (const fbs::WeightCodes* c : *network.weights()) {
    std::string codes;
    const CodesView v = stored_codes(c, zlib, codes);
    // For a zlib network the inflated string is moved into the result; for a plain one it is empty
    // and the codes are copied from the buffer.
    out.push_back({std::string(v.name), std::string(v.dtype), zlib ? std::move(codes) : std::string(v.codes),
                   v.param_shape, std::vector<float>(v.scale.begin(), v.scale.end()),
                   std::vector<float>(v.zero_point.begin(), v.zero_point.end())});
  }
  return out;
}

std::vector<std::string> network_shared(const fbs::Network& network) {
  std::vector<std::string> out;
  if (!network.shared()) return out;
  for (const flatbuffers::String* s : *network.shared()) {
    if (!s) fail("a shared weight of the network has no name");
    out.push_back(s->str());
  }
  return out;
}

void check_network_digest(const fbs::Network& network, std::string_view what) {
  // A network without a digest passes.
  if (network.digest() && bytes_of(network.digest()) != network_digest(network))
    fail("{} is damaged: what it holds does not match its digest", what);
}

onnx::ModelProto network_model(const fbs::Network& network, std::string_view what, const onnx::ModelProto* first,
                               bool digest_checked, bool stand_ins, const WeightSink* apart) {
  onnx::ModelProto m;
  // `digest_checked` spares hashing the whole network a second time when the caller has already
  // compared it.
  if (!digest_checked) check_network_digest(network, what);
  if (!network.onnx_model()) fail("{} is no ONNX model", what);
  try {
    if (compressed(network)) {
      const std::string onnx = inflated(bytes_of(network.onnx_model()), network.onnx_model_size(), "its ONNX model");
      if (!m.ParseFromString(onnx)) fail("{} is no ONNX model", what);
    } else if (!m.ParseFromArray(network.onnx_model()->data(), static_cast<int>(network.onnx_model()->size()))) {
      fail("{} is no ONNX model", what);
    }
  } catch (const ValueError& e) {
    fail("{}: {}", what, e.what());
  }
  // With neither codes nor shared names, the parsed model is the whole result.
  if (!network.weights() && !network.shared()) return m;
  try {
    // Maps names to the initializers inside `m`. The pointers hold because no initializer is added
    // to or removed from `m` below. Entries leave the map as they are filled, so what is still in
    // it has not been served yet.
    std::unordered_map<std::string, onnx::TensorProto*> inits;
    for (onnx::TensorProto& t : *m.mutable_graph()->mutable_initializer()) inits.emplace(t.name(), &t);
    if (const std::vector<std::string> shared = network_shared(network); !shared.empty()) {
      // Thrown without the network's name, which the catch at the end puts in front.
      if (!first) fail("it shares weights of the first network, which is not given");
      std::unordered_map<std::string, const onnx::TensorProto*> theirs;
      for (const onnx::TensorProto& t : first->graph().initializer()) theirs.emplace(t.name(), &t);
      for (const std::string& name : shared) {
        const auto it = inits.find(name);
        // A name that was already shared is gone from the map, so listing it twice is refused here
        // as well.
        if (it == inits.end() || holds_data(*it->second))
          fail("it shares '{}', which is none of its initializers without data", name);
        const auto src = theirs.find(name);
        onnx::TensorProto& t = *it->second;
        // The four-iterator form of std::equal also compares the number of axes, so {2, 3} does
        // not match {2, 3, 1}.
        if (src == theirs.end() || src->second->data_type() != t.data_type() ||
            !std::equal(t.dims().begin(), t.dims().end(), src->second->dims().begin(), src->second->dims().end()))
          fail("it shares '{}', which the first network holds of no such type and shape", name);
        // Copies whatever data `first` holds, so its own weights must have been filled in before.
        // The whole tensor is copied; name, type and shape are equal already.
        t.CopyFrom(*src->second);
        // Codes for the same name in the loop below then find no initializer and are refused.
        inits.erase(it);
      }
    }
    // Each weight's values written straight into its initializer (or handed apart), from the
    // codes as stored.
    const bool zlib = network.weights() && compressed(network);
    // Asked once, before any codes are written into the model.
    const std::unordered_set<std::string> apart_names = apart ? apart->wanted(m) : std::unordered_set<std::string>();
    if (network.weights())
      for (const fbs::WeightCodes* c : *network.weights()) {
        // Declared inside the loop so that the inflated codes of one weight are freed before the
        // next is inflated.
        std::string codes;
        const CodesView w = stored_codes(c, zlib, codes);
        const auto it = inits.find(std::string(w.name));
        if (it == inits.end()) fail("it holds codes of '{}', which is none of its initializers", w.name);
        onnx::TensorProto& t = *it->second;
        if (t.data_type() != onnx::TensorProto::FLOAT || holds_data(t))
          fail("it holds codes of '{}', whose initializer is no float32 tensor without data", w.name);
        const Shape dims(t.dims().begin(), t.dims().end());
        // Must come before memory is taken for the values: it ties the initializer's shape to the
        // codes really present, so a damaged shape cannot ask for a huge buffer.
        const DType type = fitting_codes(w, dims);
        const size_t bytes = static_cast<size_t>(shape_size(dims)) * sizeof(float);
        // Large weights get the bytes of weight_stand_in instead of their values, and this comes
        // before `apart`. The parameters are still checked, so a network that would be refused
        // with real values is refused here too.
        if (stand_ins && bytes >= kStandInBytes) {
          (void)fitting_params(w, type, dims);
          t.set_raw_data(weight_stand_in(bytes));
        } else if (apart_names.contains(t.name())) {
          // May start uninitialized because values_into writes all its elements. The initializer
          // in `m` stays without data, as the values go to `apart` only.
          Array values = Array::uninitialized(DType::float32, dims);
          values_into(w, dims, values.mutable_data<float>());
          apart->take(t.name(), std::move(values));
        } else {
          std::string& raw = *t.mutable_raw_data();
          raw.resize(bytes);
          values_into(w, dims, reinterpret_cast<float*>(raw.data()));
        }
        inits.erase(it);  // codes given twice find no data-less initializer the second time
      }
  } catch (const ValueError& e) {
    fail("{}: {}", what, e.what());
  }
  return m;
}

}  // namespace vexa::device_model

// A model's wire form around its large weights: a model file read with the raw data of its
// graph's large initializers kept out of the message, each in a buffer of its own, and a
// model written with the weights of a store joined into it, as the message with them would
// serialise, neither with a second copy of the weights.
#include <cstring>
#include <deque>
#include <limits>

#include "support/error.h"
#include "support/files.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/model_io.h"

namespace vexa {

using graph_detail::raw_of;
using graph_detail::varint_size;

namespace {

// Field numbers and wire types of the three messages walked.
constexpr uint64_t kModelGraph = onnx::ModelProto::kGraphFieldNumber;
constexpr uint64_t kGraphInitializer = onnx::GraphProto::kInitializerFieldNumber;
constexpr uint64_t kTensorDims = onnx::TensorProto::kDimsFieldNumber;
constexpr uint64_t kTensorDataType = onnx::TensorProto::kDataTypeFieldNumber;
constexpr uint64_t kTensorName = onnx::TensorProto::kNameFieldNumber;
constexpr uint64_t kTensorRawData = onnx::TensorProto::kRawDataFieldNumber;
constexpr uint64_t kTensorDocString = onnx::TensorProto::kDocStringFieldNumber;
constexpr uint64_t kWireVarint = 0, kWireFixed64 = 1, kWireLen = 2, kWireFixed32 = 5;

// The walk meets what it does not take apart (a group, a bad tag, a length past the end):
// the file is then read whole, whose parse says what is wrong.
struct Unwalkable {};

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A file's bytes in order, through a buffer; a long run goes straight to its destination.
class FileCursor {
 public:
  explicit FileCursor(const InputFile& file) : file_(file), buf_(size_t{1} << 20, '\0') {}

  uint64_t pos() const { return pos_; }

  uint8_t byte() {
    if (at_ == got_) fill();
    ++pos_;
    return static_cast<uint8_t>(buf_[at_++]);
  }

  // A varint, its bytes as they stand appended to `raw`.
  uint64_t varint(std::string& raw) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      const uint8_t b = byte();
      raw += static_cast<char>(b);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
    throw Unwalkable{};
  }

  void copy(uint64_t n, std::string& out) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    read(out.data() + at, n);
  }

  void skip(uint64_t n) {
    const uint64_t buffered = std::min<uint64_t>(n, got_ - at_);
    at_ += static_cast<size_t>(buffered);
    pos_ += n;
    if (pos_ > file_.size()) throw Unwalkable{};
    if (buffered < n) at_ = got_ = 0;
  }

  void read(void* dst, uint64_t n) {
    auto* p = static_cast<char*>(dst);
    const uint64_t buffered = std::min<uint64_t>(n, got_ - at_);
    std::memcpy(p, buf_.data() + at_, static_cast<size_t>(buffered));
    at_ += static_cast<size_t>(buffered);
    pos_ += buffered;
    if (buffered == n) return;
    const uint64_t rest = n - buffered;
    if (file_.read_at(pos_, p + buffered, static_cast<size_t>(rest)) != rest) throw Unwalkable{};
    pos_ += rest;
  }

 private:
  void fill() {
    got_ = file_.read_at(pos_, buf_.data(), buf_.size());
    at_ = 0;
    if (got_ == 0) throw Unwalkable{};
  }

  const InputFile& file_;
  std::string buf_;
  size_t at_ = 0, got_ = 0;
  uint64_t pos_ = 0;
};

// One field's payload after its tag, appended as it stands; its end must lie within `end`.
void copy_payload(FileCursor& c, uint64_t wire, uint64_t end, std::string& out) {
  uint64_t n = 0;
  switch (wire) {
    case kWireVarint: (void)c.varint(out); return;
    case kWireFixed64: n = 8; break;
    case kWireFixed32: n = 4; break;
    case kWireLen: n = c.varint(out); break;
    default: throw Unwalkable{};
  }
  if (c.pos() > end || n > end - c.pos()) throw Unwalkable{};
  c.copy(n, out);
}

struct ApartWalk {
  FileCursor& c;
  size_t min_bytes;
  ApartData& apart;
  bool read_data = true;     // false: the data's place in the file is noted, its bytes skipped
  int64_t initializers = 0;  // met so far, over every graph field (they merge into one list)

  // A tensor's fields, its raw data of at least min_bytes into a buffer of its own. A tensor
  // with other fields than its dims, type, name and doc string (typed values, a segment,
  // external data) or with raw data before keeps its raw data in the message, put last as
  // the last occurrence of a field wins.
  std::string tensor(uint64_t end) {
    std::string out;
    ApartTensor held{.index = initializers};
    bool apart_now = false, inline_raw = false, keep_in = false;
    while (c.pos() < end) {
      std::string tag_raw;
      const uint64_t tag = c.varint(tag_raw);
      const uint64_t field = tag >> 3, wire = tag & 7;
      if (field == kTensorRawData && wire == kWireLen) {
        std::string len_raw;
        const uint64_t n = c.varint(len_raw);
        if (c.pos() > end || n > end - c.pos()) throw Unwalkable{};
        if (n >= min_bytes) {
          keep_in = keep_in || inline_raw;
          apart_now = true;
          held.offset = c.pos();
          held.size = static_cast<size_t>(n);
          held.data.reset();
          if (!read_data) {
            c.skip(n);
            continue;
          }
          const LongLivedBuffers apart_pages;  // weights live long: their pages are mapped apart
          held.data = std::make_shared<Buffer>(static_cast<size_t>(n), false);
          c.read(held.data->mutable_data(), n);
          continue;
        }
        apart_now = false;
        held.data.reset();
        inline_raw = true;
        out += tag_raw;
        out += len_raw;
        c.copy(n, out);
        continue;
      }
      if (field == kTensorName && wire == kWireLen) {
        std::string len_raw;
        const uint64_t n = c.varint(len_raw);
        if (c.pos() > end || n > end - c.pos()) throw Unwalkable{};
        held.name.clear();
        c.copy(n, held.name);
        out += tag_raw;
        out += len_raw;
        out += held.name;
        continue;
      }
      if (field != kTensorDims && field != kTensorDataType && field != kTensorDocString) keep_in = true;
      out += tag_raw;
      copy_payload(c, wire, end, out);
    }
    if (c.pos() != end) throw Unwalkable{};
    ++initializers;
    if (apart_now && keep_in) {
      if (!read_data) return out;  // the spans of such a tensor are not noted
      put_varint(out, (kTensorRawData << 3) | kWireLen);
      put_varint(out, held.size);
      out.append(reinterpret_cast<const char*>(held.data->data()), held.size);
      return out;
    }
    if (apart_now) apart.push_back(std::move(held));
    return out;
  }

  // The fields up to `end` as they stand, but those of number `field` (messages) as
  // `(this->*nested)` walks them, each with its length anew.
  std::string fields(uint64_t end, uint64_t field, std::string (ApartWalk::*nested)(uint64_t)) {
    std::string out;
    while (c.pos() < end) {
      std::string tag_raw;
      const uint64_t tag = c.varint(tag_raw);
      out += tag_raw;
      if ((tag >> 3) == field && (tag & 7) == kWireLen) {
        std::string len_raw;
        const uint64_t n = c.varint(len_raw);
        if (c.pos() > end || n > end - c.pos()) throw Unwalkable{};
        const std::string inner = (this->*nested)(c.pos() + n);
        put_varint(out, inner.size());
        out += inner;
        continue;
      }
      copy_payload(c, tag & 7, end, out);
    }
    if (c.pos() != end) throw Unwalkable{};
    return out;
  }

  std::string graph(uint64_t end) { return fields(end, kGraphInitializer, &ApartWalk::tensor); }
  std::string model(uint64_t end) { return fields(end, kModelGraph, &ApartWalk::graph); }
};

// ---- joining a store's weights into the wire form -------------------------------------

// Bytes of a serialised message, walked field by field.
struct MemCursor {
  const char* p;
  const char* end;

  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70 && p < end; shift += 7) {
      const auto b = static_cast<uint8_t>(*p++);
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
    throw Unwalkable{};
  }
  // Past the payload of a field of wire type `wire`; for a length-delimited one, where its
  // payload starts.
  const char* skip(uint64_t wire) {
    uint64_t n = 0;
    switch (wire) {
      case kWireVarint: (void)varint(); return p;
      case kWireFixed64: n = 8; break;
      case kWireFixed32: n = 4; break;
      case kWireLen: n = varint(); break;
      default: throw Unwalkable{};
    }
    if (n > static_cast<uint64_t>(end - p)) throw Unwalkable{};
    const char* start = p;
    p += n;
    return start;
  }
};

// `v` as a varint of `width` bytes (at least its own size), the bytes past its own size
// continuation bytes of zero, which every parser reads as the same value.
void put_varint_width(std::string& out, uint64_t v, size_t width) {
  for (size_t i = 1; i < width; ++i, v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
}

// A joined tensor's payload: its fields before the raw data, the raw data (with room before
// it for a padding field), and its fields after.
struct JoinedTensor {
  std::string_view before, raw, after;
  // The padding field before the raw data: none, or a doc string of 2 to 2 + kMaxPadText
  // bytes; a doc string of the tensor's own comes after it, and the last one read wins.
  size_t pad = 0;
  size_t base() const { return before.size() + 1 + varint_size(raw.size()) + raw.size() + after.size(); }
};
constexpr size_t kMaxPadText = 127;  // its length then takes one byte

// The tensor payload [start, end) split around the raw data of its store entry; none when it
// names none. False when a tensor the store names holds raw data of its own (the caller then
// joins it in a copy).
bool tensor_split(const char* start, const char* end, const WeightStore& store, std::deque<std::string>& made,
                  std::optional<JoinedTensor>& out) {
  MemCursor c{start, end};
  std::string_view name;
  const char* insert_at = end;
  uint64_t previous = 0;
  bool has_raw = false;
  while (c.p < end) {
    const char* field_start = c.p;
    const uint64_t tag = c.varint();
    const uint64_t field = tag >> 3;
    // Known fields come in field order and unknown ones after them: raw data goes before
    // the first field above it or the first out of order.
    if (insert_at == end && (field > kTensorRawData || field < previous)) insert_at = field_start;
    previous = field;
    const char* payload = c.skip(tag & 7);
    if (field == kTensorName && (tag & 7) == kWireLen)
      name = std::string_view(payload, static_cast<size_t>(c.p - payload));
    has_raw = has_raw || field == kTensorRawData;
  }
  const auto it = store.find(std::string(name));
  if (it == store.end()) return true;
  if (has_raw) return false;
  out = JoinedTensor{.before = std::string_view(start, static_cast<size_t>(insert_at - start)),
                     .raw = raw_of(it->second, made),
                     .after = std::string_view(insert_at, static_cast<size_t>(end - insert_at))};
  return true;
}

// The padding field's size that moves raw data at `at` to a multiple of `align`.
size_t pad_for(uint64_t at, size_t align) {
  const size_t shift = static_cast<size_t>((align - at % align) % align);
  if (shift == 0) return 0;
  return shift >= 2 ? shift : shift + align;  // a field takes two bytes at least
}

}  // namespace

namespace graph_detail {

size_t varint_size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

std::string_view raw_of(const Array& a, std::deque<std::string>& made) {
  if (a.dtype() == DType::int4 || a.dtype() == DType::uint4)
    return made.emplace_back(to_tensor_proto(a, "").raw_data());
  return {static_cast<const char*>(a.raw()), a.nbytes()};
}

}  // namespace graph_detail

bool write_model_joined(const onnx::ModelProto& model, const WeightStore& store,
                        const std::function<void(std::string_view)>& sink, size_t align) {
  if (model.ByteSizeLong() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  if (align > kMaxPadText / 2 + 1) align = 0;
  std::string bytes;
  if (!model.SerializeToString(&bytes)) return false;
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  try {
    // The graph field (the message serialises it once).
    MemCursor c{begin, end};
    const char *graph_tag = nullptr, *graph_start = nullptr, *graph_end = nullptr;
    while (c.p < end && !graph_tag) {
      const char* field_start = c.p;
      const uint64_t tag = c.varint();
      const char* payload = c.skip(tag & 7);
      if ((tag >> 3) == kModelGraph && (tag & 7) == kWireLen) {
        graph_tag = field_start;
        graph_start = payload;
        graph_end = c.p;
      }
    }
    if (!graph_tag) {
      sink(bytes);
      return true;
    }
    // The graph's bytes between the joined tensors, and the tensors.
    std::deque<std::string> made;
    std::vector<std::string_view> between;
    std::vector<JoinedTensor> tensors;
    MemCursor g{graph_start, graph_end};
    const char* copied = graph_start;  // the bytes up to here are placed
    while (g.p < graph_end) {
      const char* field_start = g.p;
      const uint64_t tag = g.varint();
      const char* payload = g.skip(tag & 7);
      if ((tag >> 3) != kGraphInitializer || (tag & 7) != kWireLen) continue;
      std::optional<JoinedTensor> t;
      if (!tensor_split(payload, g.p, store, made, t)) return false;
      if (!t) continue;
      between.emplace_back(copied, static_cast<size_t>(field_start - copied));
      tensors.push_back(*t);
      copied = g.p;
    }
    between.emplace_back(copied, static_cast<size_t>(graph_end - copied));

    // The length of each tensor and of the graph take the bytes of their largest padded
    // size, so that a padding chosen in order moves nothing before it.
    const size_t max_pad = align ? align + 1 : 0;
    const uint64_t head = (kGraphInitializer << 3) | kWireLen;
    std::vector<size_t> widths;
    uint64_t graph_most = 0;
    for (const std::string_view b : between) graph_most += b.size();
    for (const JoinedTensor& t : tensors) {
      widths.push_back(varint_size(t.base() + max_pad));
      graph_most += varint_size(head) + widths.back() + t.base() + max_pad;
    }
    MemCursor tag_cursor{graph_tag, graph_start};
    (void)tag_cursor.varint();
    const std::string_view graph_tag_bytes(graph_tag, static_cast<size_t>(tag_cursor.p - graph_tag));
    const size_t graph_width = varint_size(graph_most);

    // In order: the place of each raw data in the file, and the padding that aligns it.
    uint64_t at = static_cast<uint64_t>(graph_tag - begin) + graph_tag_bytes.size() + graph_width;
    uint64_t graph_size = 0;
    for (size_t i = 0; i < tensors.size(); ++i) {
      JoinedTensor& t = tensors[i];
      const uint64_t lead = between[i].size() + varint_size(head) + widths[i] + t.before.size();
      if (align) {
        const uint64_t raw_at = at + lead + 1 + varint_size(t.raw.size());  // with no padding
        t.pad = pad_for(raw_at, align);
      }
      const uint64_t size = lead + t.pad + t.base() - t.before.size();
      at += size;
      graph_size += size;
    }
    graph_size += between.back().size();

    std::string graph_head(graph_tag_bytes);
    put_varint_width(graph_head, graph_size, graph_width);
    sink(std::string_view(begin, static_cast<size_t>(graph_tag - begin)));
    sink(graph_head);
    const std::string spaces(kMaxPadText, ' ');
    for (size_t i = 0; i < tensors.size(); ++i) {
      const JoinedTensor& t = tensors[i];
      if (!between[i].empty()) sink(between[i]);
      std::string h;
      put_varint(h, head);
      put_varint_width(h, t.pad + t.base(), widths[i]);
      sink(h);
      if (!t.before.empty()) sink(t.before);
      std::string raw_head;
      if (t.pad) {
        put_varint(raw_head, (kTensorDocString << 3) | kWireLen);
        put_varint(raw_head, t.pad - 2);
        raw_head.append(spaces, 0, t.pad - 2);
      }
      put_varint(raw_head, (kTensorRawData << 3) | kWireLen);
      put_varint(raw_head, t.raw.size());
      sink(raw_head);
      if (!t.raw.empty()) sink(t.raw);
      if (!t.after.empty()) sink(t.after);
    }
    if (!between.back().empty()) sink(between.back());
    sink(std::string_view(graph_end, static_cast<size_t>(end - graph_end)));
    return true;
  } catch (const Unwalkable&) {
    return false;
  }
}

void clear_weight_padding(onnx::ModelProto& model) {
  for (onnx::TensorProto& t : *model.mutable_graph()->mutable_initializer())
    if (t.has_doc_string() && t.doc_string().find_first_not_of(' ') == std::string::npos) t.clear_doc_string();
}

std::optional<std::string> model_bytes_apart(const InputFile& file, size_t min_bytes, ApartData& apart,
                                             bool read_data) {
  apart.clear();
  FileCursor c(file);
  ApartWalk walk{c, min_bytes, apart, read_data};
  try {
    return walk.model(file.size());
  } catch (const Unwalkable&) {
    apart.clear();
    return std::nullopt;
  }
}

}  // namespace vexa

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

namespace {

// Field numbers and wire types of the three messages walked.
constexpr uint64_t kModelGraph = 7;        // ModelProto.graph
constexpr uint64_t kGraphInitializer = 5;  // GraphProto.initializer
constexpr uint64_t kTensorName = 8;        // TensorProto.name
constexpr uint64_t kTensorRawData = 9;     // TensorProto.raw_data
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
      if (field != 1 && field != 2 && field != 12) keep_in = true;  // dims, data_type, doc_string aside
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

// Pieces of the output in order; the texts made on the way live in `made` (a deque: its
// texts stay where they are).
struct Pieces {
  std::deque<std::string>& made;
  std::vector<std::string_view> list;
  uint64_t size = 0;

  void add(std::string_view s) {
    list.push_back(s);
    size += s.size();
  }
  void add_made(std::string s) { add(made.emplace_back(std::move(s))); }
};

// The raw data `a` gives its tensor (as to_tensor_proto encodes it), a view of its own
// bytes where they are the encoding.
std::string_view raw_of(const Array& a, std::deque<std::string>& made) {
  if (a.dtype() == DType::int4 || a.dtype() == DType::uint4)
    return made.emplace_back(to_tensor_proto(a, "").raw_data());
  return {static_cast<const char*>(a.raw()), a.nbytes()};
}

// The tensor payload [start, end) with the raw data of its store entry, or nothing when it
// names none or holds raw data of its own (false: the caller joins it in a copy).
bool tensor_pieces(const char* start, const char* end, const WeightStore& store, Pieces& out, bool& joined) {
  MemCursor c{start, end};
  std::string_view name;
  const char* insert_at = end;
  uint64_t previous = 0;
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
    if (field == kTensorRawData) return false;
  }
  const auto it = store.find(std::string(name));
  joined = it != store.end();
  if (!joined) return true;
  const std::string_view raw = raw_of(it->second, out.made);
  out.add(std::string_view(start, static_cast<size_t>(insert_at - start)));
  std::string head;
  put_varint(head, (kTensorRawData << 3) | kWireLen);
  put_varint(head, raw.size());
  out.add_made(std::move(head));
  out.add(raw);
  out.add(std::string_view(insert_at, static_cast<size_t>(end - insert_at)));
  return true;
}

}  // namespace

bool write_model_joined(const onnx::ModelProto& model, const WeightStore& store,
                        const std::function<void(std::string_view)>& sink) {
  if (model.ByteSizeLong() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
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
    std::deque<std::string> made;
    Pieces graph{made};
    MemCursor g{graph_start, graph_end};
    const char* copied = graph_start;  // the bytes up to here are among the pieces
    while (g.p < graph_end) {
      const char* field_start = g.p;
      const uint64_t tag = g.varint();
      const char* payload = g.skip(tag & 7);
      if ((tag >> 3) != kGraphInitializer || (tag & 7) != kWireLen) continue;
      Pieces tensor{made};
      bool joined = false;
      if (!tensor_pieces(payload, g.p, store, tensor, joined)) return false;
      if (!joined) continue;
      graph.add(std::string_view(copied, static_cast<size_t>(field_start - copied)));
      std::string head;
      put_varint(head, (kGraphInitializer << 3) | kWireLen);
      put_varint(head, tensor.size);
      graph.add_made(std::move(head));
      for (std::string_view piece : tensor.list) graph.add(piece);
      copied = g.p;
    }
    graph.add(std::string_view(copied, static_cast<size_t>(graph_end - copied)));

    std::string head(graph_tag, static_cast<size_t>(graph_start - graph_tag));
    // The graph's tag as it stands, its length anew.
    MemCursor t{graph_tag, graph_start};
    (void)t.varint();
    head.resize(static_cast<size_t>(t.p - graph_tag));
    put_varint(head, graph.size);
    sink(std::string_view(begin, static_cast<size_t>(graph_tag - begin)));
    sink(head);
    for (std::string_view piece : graph.list)
      if (!piece.empty()) sink(piece);
    sink(std::string_view(graph_end, static_cast<size_t>(end - graph_end)));
    return true;
  } catch (const Unwalkable&) {
    return false;
  }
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

#include "vexa/vexa_base/vexair_package.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/format.h"
#include "vexa/fbs/block_digest.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kMagic = "VEXAIRPK";
// Format 2 carries the digests of the record's members; format 1, written before, none.
constexpr uint32_t kFormat = 2;
constexpr uint32_t kFirstFormat = 1;
constexpr size_t kHeader = 24;

// The members of a package's record, in their order, as its damage is named.
struct Part {
  const char* key;
  const char* what;
};
constexpr Part kParts[] = {
    {"model", "the graph"},
    {"qat", "the QAT flag"},
    {"initializer_dat", "the weights"},
    {"vexa", "the device model"},
    {"quantizer.param", "the quantisation settings"},
    {"inputs_meta", "the description of the inputs and outputs"},
    {"expand_batch_size", "the batch size"},
    {"args", "the configuration"},
    {"quant_tab", "the quantisation table"},
    {"npu_target", "the NPU generation"},
    {"dynamic_shapes", "the input-shape sets"},
    {"dynamic_diff", "the constants per shape set"},
};

// The blobs a value of the record names ({"bytes": n}, {"text": n}, {"onnx": n} and an
// array's "blob"), in the order of its JSON text.
void blob_refs(const json& j, std::vector<const json*>& out) {
  if (j.is_array()) {
    for (const json& e : j) blob_refs(e, out);
    return;
  }
  if (!j.is_object()) return;
  if (j.size() == 1) {
    const json::const_iterator it = j.begin();
    if (it.key() == "bytes" || it.key() == "text" || it.key() == "onnx") {
      out.push_back(&it.value());
      return;
    }
    if (it.key() == "array" && it.value().is_object())
      if (const auto b = it.value().find("blob"); b != it.value().end()) {
        out.push_back(&*b);
        return;
      }
  }
  for (const json& e : j) blob_refs(e, out);
}

// The hex SHA-256 of a member of the record: its JSON text and the bytes of the blobs it
// names, in turn (`blob`: a reference's bytes).
template <class Blob>
std::string member_digest(const json& value, const Blob& blob) {
  const std::string text = value.dump();
  std::vector<const json*> refs;
  blob_refs(value, refs);
  DigestStream s;
  s.bytes(text);
  s.number(refs.size());
  for (const json* r : refs) s.bytes(blob(*r));
  const std::string md = s.sha256();
  std::string hex;
  for (const char c : md) hex += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return hex;
}

// Text that JSON can carry as a string (valid UTF-8, by the JSON library's own test).
bool json_text(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// What an error of the JSON library says, without the library's tag ("[json.exception....] ").
std::string json_error_text(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception."))
    if (const size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  return std::string(what);
}

// Where JSON text stops parsing (a second pass over text that failed): the byte the parser
// reached, the token it read last and the keys of the two outer objects on the way there.
class ParseStop : public json::json_sax_t {
 public:
  size_t byte = 0;
  std::string token;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (open_.size() <= 2) open_.back().key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(size_t at, const std::string& last, const json::exception&) override {
    byte = at;
    token = last;
    return false;
  }

  // The key under which the object at `depth` (0 the outermost) leads to the stop, when an
  // object stands there.
  std::optional<std::string> key_at(size_t depth) const {
    if (depth >= open_.size() || !open_[depth].object) return std::nullopt;
    return open_[depth].key;
  }

 private:
  struct Open {
    bool object;
    std::string key;
  };
  bool open(bool object) {
    open_.push_back({object, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<Open> open_;
};

// ---- writing --------------------------------------------------------------------------

class Writer {
 public:
  json value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::none: return nullptr;
      case Value::Kind::bool_: return v.as_bool();
      case Value::Kind::int_: return v.as_int();
      case Value::Kind::float_: {
        const double d = v.as_float();
        if (std::isfinite(d)) return d;
        return json{{"float", std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"}};
      }
      case Value::Kind::text:
        if (json_text(v.as_text())) return v.as_text();
        // Copied: a map's key comes here as a temporary value.
        return json{{"text", owned_blob(v.as_text())}};
      case Value::Kind::bytes: return json{{"bytes", blob(v.as_bytes().data)}};
      case Value::Kind::list: {
        json out = json::array();
        for (const Value& x : v.as_list()) out.push_back(value(x));
        return out;
      }
      case Value::Kind::tuple: {
        json items = json::array();
        for (const Value& x : v.as_tuple()) items.push_back(value(x));
        return json{{"tuple", std::move(items)}};
      }
      case Value::Kind::map: return map(v.as_map());
      case Value::Kind::array: return array(v.as_array());
    }
    return nullptr;
  }

  json map(const Map& m) {
    json entries = json::array();
    for (const auto& [k, x] : m) entries.push_back(json::array({value(Value(k)), value(x)}));
    return json{{"map", std::move(entries)}};
  }

  json array(const Array& a) {
    json shape = json::array();
    for (int64_t d : a.shape()) shape.push_back(d);
    const std::string_view data(static_cast<const char*>(a.raw()), a.nbytes());
    keep_.push_back(a);  // the blob points into the array's buffer
    return json{{"array", {{"dtype", dtype_name(a.dtype())}, {"shape", std::move(shape)}, {"blob", blob(data)}}}};
  }

  // Registers bytes that stay alive until the file is written.
  size_t blob(std::string_view data) {
    blobs_.push_back(data);
    return blobs_.size() - 1;
  }
  size_t owned_blob(std::string data) {
    owned_.push_back(std::make_unique<std::string>(std::move(data)));
    return blob(*owned_.back());
  }

  // A package: its record, and beside it the digest of each of the record's members.
  void write_package(const std::string& path, json record) {
    json digests = json::object();
    for (const Part& p : kParts)
      digests[p.key] = member_digest(record.at(p.key), [&](const json& ref) { return blobs_.at(ref.get<size_t>()); });
    AtomicFile f(path);
    write(f, std::move(record), kMagic, kFormat, nullptr, std::move(digests));
    f.commit();
  }

  void write(AtomicFile& f, json record, std::string_view magic, uint32_t version, json seal = nullptr,
             json digests = nullptr) {
    json table = json::array();
    uint64_t offset = 0;
    for (std::string_view b : blobs_) {
      table.push_back(json::array({offset, b.size()}));
      offset += b.size();
    }
    json top;
    top["blobs"] = std::move(table);
    top["record"] = std::move(record);
    if (!seal.is_null()) top["seal"] = std::move(seal);
    if (!digests.is_null()) top["digests"] = std::move(digests);
    const std::string text = top.dump();

    std::string header(magic);
    auto put = [&](uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(version, 4);
    put(0, 4);
    put(text.size(), 8);

    f.write(header);
    f.write(text);
    for (std::string_view b : blobs_) f.write(b.data(), b.size());
  }

  // The record's JSON text and its blobs, back to back.
  std::string bytes(const json& record) const {
    std::string out = record.dump();
    for (std::string_view b : blobs_) out += b;
    return out;
  }

 private:
  std::vector<std::string_view> blobs_;
  std::vector<std::unique_ptr<std::string>> owned_;
  std::vector<Array> keep_;
};

// ---- reading --------------------------------------------------------------------------

// Levels of JSON arrays and objects a record may nest: the toolkit's records take about a
// dozen (a dict costs three: its object, its entry list and an entry).
constexpr size_t kMaxDepth = 256;

// Where JSON `text` opens a level beyond kMaxDepth, counted by a loop over its bytes (strings
// skipped); none when it stays within.
std::optional<size_t> too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Where a value stands in the record ("record['quant_tab']['x'][0]"; a root with a key names
// another member, "seal"), as a chain of the callers' frames: the text is made only for a
// message.
struct At {
  const At* up = nullptr;
  std::string_view key;
  std::optional<size_t> index;

  std::string str() const {
    if (!up) return key.empty() ? std::string("record") : std::string(key);
    return up->str() + (index ? fmt::format("[{}]", *index) : fmt::format("['{}']", key));
  }
};

class Reader {
 public:
  // Reads a file of a format from `oldest` to `version`.
  Reader(std::string path, std::string bytes, std::string_view magic = kMagic, uint32_t version = kFormat,
         std::string_view what = "intermediate-graph package", uint32_t oldest = kFirstFormat)
      : path_(std::move(path)), bytes_(std::move(bytes)), what_(what), parts_(magic == kMagic) {
    if (bytes_.size() < magic.size() || std::string_view(bytes_).substr(0, magic.size()) != magic)
      fail(logged, "The '{}' is not an {} (wrong magic)!", path_, what_);
    if (bytes_.size() < kHeader) damaged("header truncated");
    format_ = get(8, 4);
    if (format_ < oldest || format_ > version)
      fail(logged, "The '{}' is an {} of format {}, this toolkit reads {}!", path_, what_, format_,
           oldest == version ? fmt::format("format {}", version) : fmt::format("formats {} to {}", oldest, version));
    // The packages with digests check every byte they take, the reserved word too.
    if (magic == kMagic && format_ >= 2 && get(12, 4) != 0) damaged("its reserved header word is not 0");
    const uint64_t n = get(16, 8);
    if (n > bytes_.size() - kHeader) damaged("record truncated");
    const std::string_view text = std::string_view(bytes_).substr(kHeader, static_cast<size_t>(n));
    // The reading of values below recurses once a level.
    if (const std::optional<size_t> at = too_deep(text))
      damaged(fmt::format("nested deeper than {} at byte {}", kMaxDepth, kHeader + *at));
    try {
      top_ = json::parse(text);
    } catch (const json::exception& e) {
      damaged(parse_failure(text, e));
    }
    if (!top_.is_object()) damaged("the record is no JSON object");
    const size_t base = kHeader + static_cast<size_t>(n);
    const json& table = member(top_, "blobs");
    if (!table.is_array()) damaged("no blob table");
    uint64_t end = base;
    for (const json& e : table) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned() || !e[1].is_number_unsigned())
        damaged("bad blob table");
      const uint64_t off = e[0].get<uint64_t>(), size = e[1].get<uint64_t>();
      if (off > bytes_.size() - base || size > bytes_.size() - base - off)
        damaged("truncated (a blob ends past the file)");
      blobs_.emplace_back(base + off, size);
      end = std::max<uint64_t>(end, base + off + size);
    }
    if (end != bytes_.size()) damaged("bytes after the last blob");
  }

  const json& top() const { return top_; }
  uint64_t format() const { return format_; }

  // Refuses a record whose members the reader takes do not match their digests, naming the
  // first that differs.
  void check_digests(const json& record) const {
    const json& digests = member(top_, "digests");
    if (!digests.is_object()) damaged("its digests are no JSON object");
    for (const Part& p : kParts) {
      const auto held = digests.find(p.key);
      if (held == digests.end() || !held->is_string()) damaged(fmt::format("it carries no digest of '{}'", p.key));
      // A reference to no blob hashes as none: the member's text differs from what was written.
      const std::string want = in_part(p.key, [&] {
        return member_digest(member(record, p.key), [&](const json& ref) {
          return ref.is_number_unsigned() && ref.get<uint64_t>() < blobs_.size() ? blob(ref) : std::string_view();
        });
      });
      if (held->get<std::string>() != want)
        damaged(fmt::format("the part '{}' ({}) does not match its digest", p.key, p.what));
    }
  }
  const json& record() {
    const json& r = member(top_, "record");
    if (!r.is_object()) damaged("no record");
    return r;
  }

  [[noreturn]] void damaged(std::string_view what) const {
    fail(logged, "The {} '{}' is damaged: {}!", what_, path_, what);
  }

  // The part of a package that the record's member `key` holds ("the part 'quant_tab' (the
  // quantisation table)"); in other record files, the member of the file ("the seal"). Empty
  // for a key that names no part.
  std::string part_name(std::string_view key) const {
    if (!parts_) return fmt::format("the {}", key);
    for (const Part& p : kParts)
      if (key == p.key) return fmt::format("the part '{}' ({})", p.key, p.what);
    return {};
  }

  // `read()`, in which an error of the JSON library is damage of the member `key`.
  template <class F>
  auto in_part(std::string_view key, F&& read) const -> decltype(read()) {
    try {
      return read();
    } catch (const json::exception& e) {
      damaged(fmt::format("{} in {}", json_error_text(e), part_name(key)));
    }
  }

  const json& member(const json& j, const char* key) const {
    const auto it = j.find(key);
    if (it == j.end()) damaged(fmt::format("no '{}'", key));
    return *it;
  }

  std::string_view blob(const json& index) const {
    if (!index.is_number_unsigned() || index.get<uint64_t>() >= blobs_.size()) damaged("bad blob reference");
    const auto [off, size] = blobs_[static_cast<size_t>(index.get<uint64_t>())];
    return std::string_view(bytes_).substr(static_cast<size_t>(off), static_cast<size_t>(size));
  }

  Value value(const json& j, const At& at = {}) const {
    switch (j.type()) {
      case json::value_t::null: return Value();
      case json::value_t::boolean: return j.get<bool>();
      case json::value_t::number_integer: return j.get<int64_t>();
      case json::value_t::number_unsigned: {
        const uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) damaged_at(at, "integer out of range");
        return static_cast<int64_t>(u);
      }
      case json::value_t::number_float: return j.get<double>();
      case json::value_t::string: return j.get<std::string>();
      case json::value_t::array: {
        List out;
        for (size_t i = 0; i < j.size(); ++i) out.push_back(value(j[i], At{.up = &at, .index = i}));
        return out;
      }
      case json::value_t::object: return tagged(j, at);
      default: damaged_at(at, "unexpected JSON value");
    }
  }

  // The value of the record's key `key`.
  Value value_of(const json& record, const char* key) const {
    static const At root;
    return in_part(key, [&] { return value(member(record, key), At{.up = &root, .key = key}); });
  }

  Array array(const json& a, const At& at = {}) const {
    if (!a.is_object()) damaged_at(at, "bad array");
    const json& dt = member(a, "dtype");
    const json& sh = member(a, "shape");
    if (!dt.is_string() || !sh.is_array()) damaged_at(at, "bad array");
    Shape shape;
    for (const json& d : sh) {
      if (!d.is_number_integer()) damaged_at(at, "bad array shape");
      shape.push_back(d.get<int64_t>());
    }
    DType dtype;
    try {
      dtype = dtype_from_name(dt.get<std::string>());
      const std::string_view data = blob(member(a, "blob"));
      return Array::from_bytes(dtype, shape, data.data(), data.size());
    } catch (const ValueError& e) {
      damaged_at(at, fmt::format("bad array ({})", e.what()));
    }
  }

 private:
  [[noreturn]] void damaged_at(const At& at, std::string_view what) const {
    damaged(fmt::format("{} at {}", what, at.str()));
  }

  Value tagged(const json& j, const At& at) const {
    if (j.size() != 1) damaged_at(at, "bad tagged value");
    // The one member through an iterator that outlives its use (an items() proxy's
    // iterator is its own element and dies with the full expression).
    const json::const_iterator it = j.begin();
    const std::string& tag = it.key();
    const json& body = it.value();
    if (tag == "map") {
      if (!body.is_array()) damaged_at(at, "bad dict");
      Map m;
      for (size_t i = 0; i < body.size(); ++i) {
        const json& e = body[i];
        const At entry{.up = &at, .index = i};
        if (!e.is_array() || e.size() != 2) damaged_at(entry, "bad dict entry");
        const Value k = value(e[0], entry);
        if (!k.is_text()) damaged_at(entry, "dict key that is no text");
        m.insert_or_assign(k.as_text(), value(e[1], At{.up = &at, .key = k.as_text()}));
      }
      return m;
    }
    if (tag == "tuple") {
      if (!body.is_array()) damaged_at(at, "bad tuple");
      std::vector<Value> items;
      for (size_t i = 0; i < body.size(); ++i) items.push_back(value(body[i], At{.up = &at, .index = i}));
      return Tuple(std::move(items));
    }
    if (tag == "float") {
      const std::string s = body.is_string() ? body.get<std::string>() : "";
      if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
      if (s == "inf") return std::numeric_limits<double>::infinity();
      if (s == "-inf") return -std::numeric_limits<double>::infinity();
      damaged_at(at, "bad float");
    }
    if (tag == "bytes") return Bytes(std::string(blob(body)));
    if (tag == "text") return std::string(blob(body));
    if (tag == "array") return array(body, at);
    damaged_at(at, fmt::format("unknown value kind '{}'", tag));
  }

  // Why and where the record's JSON `text` does not parse, with the part of the package
  // whose member holds the place.
  std::string parse_failure(std::string_view text, const json::exception& e) const {
    ParseStop stop;
    (void)json::sax_parse(text, &stop);
    std::string why;
    if (const auto* p = dynamic_cast<const json::parse_error*>(&e)) {
      // p->byte counts from 1, the byte the parser stopped at.
      const std::string what = p->what();
      const size_t colon = what.find(": ", what.find("column"));
      why = fmt::format("the record is no JSON at byte {}: {}", kHeader + std::max<size_t>(p->byte, 1) - 1,
                        colon == std::string::npos ? what : what.substr(colon + 2));
    } else {
      // The parser's other refusal, a number beyond a double's range, named where it starts
      // (the parser stops past its last digit).
      why = fmt::format("{} at byte {}", e.id == 406 ? std::string("a number out of range") : json_error_text(e),
                        kHeader + stop.byte - std::min(stop.token.size(), stop.byte));
      if (e.id == 406) why += fmt::format(" ('{}')", stop.token);
    }
    if (parts_ && stop.key_at(0) == "record")
      if (const std::optional<std::string> key = stop.key_at(1)) {
        const std::string part = part_name(*key);
        if (!part.empty()) why += " in " + part;
      }
    return why;
  }

  uint64_t get(size_t at, int bytes) const {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes_[at + static_cast<size_t>(i)]);
    return v;
  }

  std::string path_;
  std::string bytes_;
  std::string what_;
  bool parts_;  // a package, whose record's members are its parts
  uint64_t format_ = 0;
  json top_;
  std::vector<std::pair<uint64_t, uint64_t>> blobs_;
};

DimList dims_from(const Value& v) {
  DimList out;
  for (const Value& d : v.as_list()) {
    if (d.is_int())
      out.emplace_back(d.as_int());
    else if (d.is_text())
      out.emplace_back(d.as_text());
    else if (d.is_none())
      out.emplace_back(std::monostate{});
    else
      fail("A dimension {} is neither a number nor a name!", d);
  }
  return out;
}

}  // namespace

Value dynamic_shapes_value(const DynamicShapes& shapes) {
  Map out;
  for (const auto& [name, sets] : shapes) {
    List per_set;
    for (const auto& s : sets) per_set.push_back(s ? Value(dims_list(*s)) : Value());
    out.insert_or_assign(name, std::move(per_set));
  }
  return out;
}

DynamicShapes dynamic_shapes_from(const Value& v) {
  DynamicShapes out;
  for (const auto& [name, sets] : v.as_map()) {
    ShapeSets per_set;
    for (const Value& s : sets.as_list()) per_set.push_back(s.is_none() ? std::nullopt : std::optional(dims_from(s)));
    out.insert_or_assign(name, std::move(per_set));
  }
  return out;
}

Value dynamic_diff_value(const DynamicDiff& diff) {
  Map out;
  for (const auto& [name, sets] : diff) {
    List per_set;
    for (const auto& a : sets) per_set.push_back(a ? Value(*a) : Value());
    out.insert_or_assign(name, std::move(per_set));
  }
  return out;
}

DynamicDiff dynamic_diff_from(const Value& v) {
  DynamicDiff out;
  for (const auto& [name, sets] : v.as_map()) {
    ArraySets per_set;
    for (const Value& a : sets.as_list()) per_set.push_back(a.is_none() ? std::nullopt : std::optional(a.as_array()));
    out.insert_or_assign(name, std::move(per_set));
  }
  return out;
}

void write_vexair(const std::string& path, const VexairPackage& pkg) {
  Writer w;
  json r;
  r["model"] = json{{"onnx", w.owned_blob(pkg.model.SerializeAsString())}};
  r["qat"] = pkg.qat;
  if (pkg.initializer_dat) {
    std::vector<std::string> names;
    for (const auto& [name, a] : *pkg.initializer_dat) names.push_back(name);
    std::sort(names.begin(), names.end());
    json entries = json::array();
    for (const std::string& name : names)
      entries.push_back(json::array({w.value(Value(name)), w.array(pkg.initializer_dat->at(name))}));
    r["initializer_dat"] = json{{"map", std::move(entries)}};
  } else {
    r["initializer_dat"] = nullptr;
  }
  r["vexa"] = pkg.vexa ? json{{"bytes", w.blob(*pkg.vexa)}} : json(nullptr);
  r["quantizer.param"] = w.value(pkg.quantizer_param);
  r["inputs_meta"] = w.map(pkg.inputs_meta);
  r["expand_batch_size"] = pkg.expand_batch_size;
  r["args"] = w.value(pkg.args);
  Map tab;
  for (const auto& [name, rec] : pkg.quant_tab) tab.insert_or_assign(name, Map(rec));
  r["quant_tab"] = w.map(tab);
  r["npu_target"] = w.value(pkg.npu_target);
  r["dynamic_shapes"] = pkg.dynamic_shapes ? w.value(dynamic_shapes_value(*pkg.dynamic_shapes)) : json(nullptr);
  r["dynamic_diff"] = pkg.dynamic_diff ? w.value(dynamic_diff_value(*pkg.dynamic_diff)) : json(nullptr);
  w.write_package(path, std::move(r));
}

VexairPackage read_vexair(const std::string& path) {
  Reader rd(path, read_file(path, "the intermediate-graph package"));
  const json& r = rd.record();
  // Every value below is read only once its member is known whole (format 1 carries no
  // digests: it is read as before).
  if (rd.format() >= 2) rd.check_digests(r);
  VexairPackage pkg;
  try {
    rd.in_part("model", [&] {
      const json& model = rd.member(r, "model");
      if (!model.is_object()) rd.damaged("bad model");
      const std::string_view bytes = rd.blob(rd.member(model, "onnx"));
      if (!pkg.model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        rd.damaged("the model is no ONNX model");
    });
    const Value qat = rd.value_of(r, "qat");
    pkg.qat = qat.as_bool();
    const Value weights = rd.value_of(r, "initializer_dat");
    if (!weights.is_none()) {
      pkg.initializer_dat = std::make_shared<WeightStore>();
      for (const auto& [name, a] : weights.as_map()) {
        Array arr = a.as_array();
        arr.set_readonly();
        pkg.initializer_dat->emplace(name, std::move(arr));
      }
    }
    const Value vexa = rd.value_of(r, "vexa");
    if (!vexa.is_none()) pkg.vexa = vexa.as_bytes().data;
    pkg.quantizer_param = rd.value_of(r, "quantizer.param");
    if (!pkg.quantizer_param.is_none()) pkg.quantizer_param.as_map();
    pkg.inputs_meta = rd.value_of(r, "inputs_meta").as_map();
    pkg.expand_batch_size = rd.value_of(r, "expand_batch_size").as_int();
    pkg.args = rd.value_of(r, "args");
    if (!pkg.args.is_none()) pkg.args.as_map();
    const Value tab = rd.value_of(r, "quant_tab");
    for (const auto& [name, rec] : tab.as_map()) pkg.quant_tab.insert_or_assign(name, QuantRecord(rec.as_map()));
    pkg.npu_target = rd.value_of(r, "npu_target");
    if (!pkg.npu_target.is_none()) pkg.npu_target.as_text();
    const Value shapes = rd.value_of(r, "dynamic_shapes");
    if (!shapes.is_none()) pkg.dynamic_shapes = dynamic_shapes_from(shapes);
    const Value diff = rd.value_of(r, "dynamic_diff");
    if (!diff.is_none()) pkg.dynamic_diff = dynamic_diff_from(diff);
  } catch (const ValueError& e) {
    if (std::string_view(e.what()).find("intermediate-graph package") != std::string_view::npos) throw;
    rd.damaged(e.what());
  }
  return pkg;
}

void write_record_file(const std::string& path, std::string_view magic, uint32_t version, const Map& record,
                       const Map& seal) {
  AtomicFile f(path);
  write_record_file(f, magic, version, record, seal);
  f.commit();
}

void write_record_file(AtomicFile& file, std::string_view magic, uint32_t version, const Map& record, const Map& seal) {
  if (magic.size() != kMagic.size()) fail(logged, "A record file's magic must be {} bytes!", kMagic.size());
  Writer w;
  json r = w.map(record);
  json s = seal.empty() ? json(nullptr) : w.map(seal);
  w.write(file, std::move(r), magic, version, std::move(s));
}

Map read_record_file(const std::string& path, std::string_view magic, uint32_t version, std::string_view what,
                     Map* seal) {
  Reader rd(path, read_file(path, fmt::format("the {}", what)), magic, version, what, version);
  const json& r = rd.member(rd.top(), "record");
  const Value v = rd.in_part("record", [&] { return rd.value(r); });
  if (!v.is_map()) rd.damaged("the record is no dict");
  if (seal) {
    const Value s = rd.in_part("seal", [&] { return rd.value(rd.member(rd.top(), "seal"), At{.key = "seal"}); });
    if (!s.is_map()) rd.damaged("the seal is no dict");
    *seal = s.as_map();
  }
  return v.as_map();
}

std::string record_bytes(const Map& record) {
  Writer w;
  const json r = w.map(record);
  return w.bytes(r);
}

}  // namespace vexa

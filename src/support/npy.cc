/*
 * Reads and writes numpy's .npy format, from memory or from files. Reading goes through
 * read_header, which checks the prefix and has HeaderParser read the dict, then data_bytes, which
 * works out how much data must follow; a size mismatch is reported before an array is allocated.
 * Loaded bytes then pass through finish, which brings them to native byte order and C order, while
 * map_npy skips that step and so accepts only files that need none of it. Writing builds a padded
 * header and appends the array's raw bytes.
 */
#include "support/npy.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "support/files.h"
#include "support/value.h"

namespace vexa {

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Given apart from the array because sizeof(kMagic) would also count the terminating NUL.
constexpr size_t kMagicLen = 6;
// Format 2.0 and 3.0 headers state their length in 32 bits, so a damaged file could claim
// gigabytes; the cap is checked before the header text is read.
constexpr size_t kMaxHeader = size_t{1} << 20;

struct Header {
  DType dtype = DType::undefined;
  bool swap = false;  // big-endian data
  bool fortran = false;
  Shape shape;
};

// Strict reader of the header's dict literal:
//   {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class HeaderParser {
 public:
  HeaderParser(std::string_view text, std::string_view what) : s_(text), what_(what) {}

  // Takes the three keys in any order, each exactly once. The spaces and newline that pad a header
  // are skipped after the closing brace, and anything else there is an error.
  Header parse() {
    Header h;
    bool seen_descr = false, seen_fortran = false, seen_shape = false;
    expect('{');
    while (skip_ws(), peek() != '}') {
      const std::string key = string_literal();
      expect(':');
      skip_ws();
      if (key == "descr") {
        once(seen_descr, key);
        // numpy writes a structured type as a list of fields, so the bracket is caught here to
        // give a clearer message than a missing string would.
        if (peek() == '[') bad("structured arrays are not supported");
        parse_descr(string_literal(), h);
      } else if (key == "fortran_order") {
        once(seen_fortran, key);
        h.fortran = bool_literal();
      } else if (key == "shape") {
        once(seen_shape, key);
        h.shape = shape_literal();
      } else {
        bad(fmt::format("unexpected key {} in the header", text_repr(key)));
      }
      skip_ws();
      if (peek() == ',')
        ++pos_;
      else if (peek() != '}')
        bad("expected ',' or '}' in the header");
    }
    ++pos_;
    skip_ws();
    if (pos_ != s_.size()) bad("unexpected text after the header dict");
    if (!seen_descr || !seen_fortran || !seen_shape)
      bad("the header lacks one of 'descr', 'fortran_order' and 'shape'");
    return h;
  }

  // Public because read_header also reports through it, for headers that never get as far as
  // parse().
  [[noreturn]] void bad(const std::string& why) const { fail("{}: bad .npy header: {}", what_, why); }

 private:
  // Past the end this gives '\0', which matches none of the characters the callers look for, so a
  // header that stops early runs into an error and cannot keep the loops turning.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) ++pos_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) bad(fmt::format("expected '{}' at offset {}", c, pos_));
    ++pos_;
  }
  void once(bool& seen, const std::string& key) {
    if (seen) bad(fmt::format("key {} given twice", text_repr(key)));
    seen = true;
  }
  std::string string_literal() {
    skip_ws();
    const char q = peek();
    if (q != '\'' && q != '"') bad(fmt::format("expected a string at offset {}", pos_));
    // The first matching quote ends the string, with no regard for escapes. That is only right for
    // strings without backslashes, so those are refused below.
    const size_t end = s_.find(q, pos_ + 1);
    if (end == std::string_view::npos) bad("unterminated string");
    std::string out(s_.substr(pos_ + 1, end - pos_ - 1));
    if (out.find('\\') != std::string::npos) bad("escapes in strings are not supported");
    pos_ = end + 1;
    return out;
  }
  bool word(std::string_view w) {
    // Does not check what follows the word: 'Truex' passes here and then fails in parse(), which
    // wants ',' or '}' next.
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool bool_literal() {
    if (word("True")) return true;
    if (word("False")) return false;
    bad("'fortran_order' must be True or False");
  }
  Shape shape_literal() {
    expect('(');
    Shape shape;
    bool trailing_comma = false;
    while (skip_ws(), peek() != ')') {
      const size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == start) bad("'shape' must be a tuple of non-negative integers");
      int64_t d = 0;
      for (size_t i = start; i < pos_; ++i) {
        // Tested before the multiplication: with d at most (max - 9) / 10, d * 10 plus a digit up
        // to 9 still fits in int64.
        if (d > (std::numeric_limits<int64_t>::max() - 9) / 10) bad("a dimension is too large");
        d = d * 10 + (s_[i] - '0');
      }
      if (peek() == 'L') ++pos_;  // written by Python 2
      shape.push_back(d);
      skip_ws();
      trailing_comma = peek() == ',';
      if (trailing_comma)
        ++pos_;
      else if (peek() != ')')
        bad("expected ',' or ')' in 'shape'");
    }
    ++pos_;
    // In Python (3) is just the number 3, so a single dimension needs its comma, as in (3,). An
    // empty pair of parentheses is the shape of a scalar.
    if (shape.size() == 1 && !trailing_comma) bad("'shape' is not a tuple");
    return shape;
  }
  void parse_descr(const std::string& d, Header& h) {
    std::string_view t = d;
    char order = '|';
    // The byte order mark is optional. Only '>' leads to a swap; the other marks, or none, take
    // the bytes as they lie, which relies on a little-endian host. One-byte types need no swap
    // even when marked '>'.
    if (!t.empty() && std::string_view("<>|=").find(t.front()) != std::string_view::npos) {
      order = t.front();
      t.remove_prefix(1);
    }
    static constexpr std::pair<std::string_view, DType> kTypes[] = {
        {"b1", DType::bool_},  {"i1", DType::int8},    {"i2", DType::int16},   {"i4", DType::int32},
        {"i8", DType::int64},  {"u1", DType::uint8},   {"u2", DType::uint16},  {"u4", DType::uint32},
        {"u8", DType::uint64}, {"f2", DType::float16}, {"f4", DType::float32}, {"f8", DType::float64},
    };
    for (const auto& [code, dt] : kTypes) {
      if (t == code) {
        h.dtype = dt;
        h.swap = order == '>' && itemsize(dt) > 1;
        return;
      }
    }
    if (!t.empty() && t.front() == 'O')
      fail("{}: object arrays are not supported (they can only be read by unpickling)", what_);
    fail("{}: element type {} is not supported", what_, text_repr(d));
  }

  std::string_view s_;
  std::string_view what_;
  size_t pos_ = 0;
};

// Reads the fixed prefix and the header; returns the header and the offset of the data.
Header read_header(std::string_view start, size_t total, std::string_view what, size_t& data_offset,
                   const std::function<std::string(size_t, size_t)>& read_at) {
  if (start.size() < kMagicLen + 2 || start.substr(0, kMagicLen) != std::string_view(kMagic, kMagicLen))
    fail("{}: not a .npy file", what);
  const int major = static_cast<unsigned char>(start[6]), minor = static_cast<unsigned char>(start[7]);
  if ((major != 1 && major != 2 && major != 3) || minor != 0)
    fail("{}: unsupported .npy format version {}.{}", what, major, minor);
  const size_t len_bytes = major == 1 ? 2 : 4;
  const size_t prefix = kMagicLen + 2 + len_bytes;
  // Both size checks come before a subtraction or a read that depends on them: total - prefix is
  // unsigned and would wrap around for a file shorter than its prefix.
  if (total < prefix) fail("{}: truncated .npy header", what);
  const std::string lenb = read_at(kMagicLen + 2, len_bytes);
  size_t hlen = 0;
  // The length is little-endian, so the loop starts at the last byte: 76 00 in hex gives 0, then
  // 118. With the 10-byte prefix of format 1.0 the data then starts at 128.
  for (size_t i = len_bytes; i-- > 0;) hlen = (hlen << 8) | static_cast<unsigned char>(lenb[i]);
  if (hlen > kMaxHeader) fail("{}: bad .npy header: header length {} is too large", what, hlen);
  if (total - prefix < hlen) fail("{}: truncated .npy header", what);
  const std::string text = read_at(prefix, hlen);
  // Format 1.0 and 2.0 headers are latin-1, 3.0 UTF-8; the grammar allows ASCII only.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    HeaderParser(text, what).bad("non-ASCII characters");
  data_offset = prefix + hlen;
  return HeaderParser(text, what).parse();
}

template <size_t N>
void byteswap_items(std::byte* p, size_t count) {
  for (size_t i = 0; i < count; ++i, p += N) std::reverse(p, p + N);
}

// Fixes the loaded bytes: native byte order, bool bytes 0/1, C order.
Array finish(Array a, const Header& h) {
  auto* p = static_cast<std::byte*>(a.mutable_raw());
  const auto n = static_cast<size_t>(a.size());
  if (h.swap) {
    switch (a.itemsize()) {
      case 2: byteswap_items<2>(p, n); break;
      case 4: byteswap_items<4>(p, n); break;
      case 8: byteswap_items<8>(p, n); break;
      default: break;
    }
  }
  // Any nonzero byte becomes 1, since a C++ bool read from a byte other than 0 or 1 is undefined
  // behaviour.
  if (a.dtype() == DType::bool_)
    for (size_t i = 0; i < n; ++i) p[i] = std::byte{p[i] != std::byte{0}};
  if (!h.fortran || a.ndim() < 2 || n == 0) return a;
  // Fortran order: the first index varies fastest. Walk C order keeping both offsets.
  Array c(a.dtype(), a.shape());
  const size_t item = a.itemsize();
  const auto& shape = a.shape();
  const size_t rank = shape.size();
  std::vector<int64_t> fstride(rank), idx(rank, 0);
  int64_t s = 1;
  // For shape (2, 3) the strides become 1 and 2, so the walk below reads source items 0, 2, 4, 1,
  // 3, 5. When an index reaches its end, its whole contribution is taken off again and the next
  // outer index advances.
  for (size_t k = 0; k < rank; ++k) {
    fstride[k] = s;
    s *= shape[k];
  }
  const std::byte* src = p;
  auto* dst = static_cast<std::byte*>(c.mutable_raw());
  int64_t off = 0;
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(dst + i * item, src + static_cast<size_t>(off) * item, item);
    for (size_t k = rank; k-- > 0;) {
      off += fstride[k];
      if (++idx[k] < shape[k]) break;
      off -= fstride[k] * shape[k];
      idx[k] = 0;
    }
  }
  return c;
}

size_t data_bytes(const Header& h, std::string_view what) {
  int64_t n;
  try {
    n = shape_size(h.shape);
  } catch (const ValueError& e) {
    fail("{}: bad .npy header: {}", what, e.what());
  }
  // The widest type parse_descr accepts has 8 bytes, so under this bound the product below cannot
  // overflow.
  if (n > std::numeric_limits<int64_t>::max() / 8) fail("{}: bad .npy header: shape is too large", what);
  return static_cast<size_t>(n) * itemsize(h.dtype);
}

[[noreturn]] void truncated(std::string_view what, size_t need, size_t have) {
  fail("{}: truncated .npy file: {} bytes of data expected, {} found", what, need, have);
}

std::string header_bytes(const Array& a) {
  const DType d = a.dtype();
  if (d == DType::bfloat16 || d == DType::int4 || d == DType::uint4)
    fail("cannot write a {} array as .npy: numpy has no such element type", dtype_name(d));
  char kind;
  switch (d) {
    case DType::bool_: kind = 'b'; break;
    case DType::float16:
    case DType::float32:
    case DType::float64: kind = 'f'; break;
    case DType::uint8:
    case DType::uint16:
    case DType::uint32:
    case DType::uint64: kind = 'u'; break;
    // Signed integers end up here, and so would a newly added DType without a case of its own.
    default: kind = 'i'; break;
  }
  const char order = a.itemsize() == 1 ? '|' : '<';
  std::string dict = fmt::format("{{'descr': '{}{}{}', 'fortran_order': False, 'shape': {}, }}", order, kind,
                                 a.itemsize(), shape_str(a.shape()));
  // As numpy: room for the first dimension to grow in place.
  if (a.ndim() > 0) {
    // Digits and spaces together make 21 characters: a first dimension of 100 gets 18 spaces.
    const size_t digits = std::to_string(a.shape()[0]).size();
    if (digits < 21) dict.append(21 - digits, ' ');
  }
  // Format 1.0 unless the padded header outgrows its 16-bit length, then 2.0.
  const size_t hlen = dict.size() + 1;
  // Brings the start of the data to a multiple of 64. With hlen 80 and prefix 10, 90 % 64 is 26,
  // so 38 spaces follow and the data starts at 128. The result runs from 1 to 64: an already
  // aligned header gets a full 64 more.
  auto padding = [&](size_t prefix) { return 64 - (prefix + hlen) % 64; };
  const bool v1 = hlen + padding(kMagicLen + 4) <= 0xFFFF;
  const size_t pad = padding(kMagicLen + 2 + (v1 ? 2 : 4));
  const size_t total_len = hlen + pad;
  std::string out(kMagic, kMagicLen);
  out += static_cast<char>(v1 ? 1 : 2);
  out += '\0';
  // The stored length covers dict, padding and newline but not the prefix, matching what
  // read_header adds up.
  for (size_t i = 0; i < (v1 ? 2u : 4u); ++i) out += static_cast<char>((total_len >> (8 * i)) & 0xFF);
  out += dict;
  out.append(pad, ' ');
  out += '\n';
  return out;
}

}  // namespace

// Copies the data, so the array does not depend on `bytes` afterwards. Bytes beyond the expected
// data are ignored.
Array parse_npy(std::string_view bytes, std::string_view what) {
  size_t offset = 0;
  const Header h = read_header(bytes.substr(0, std::min<size_t>(bytes.size(), kMagicLen + 2)), bytes.size(), what,
                               offset, [&](size_t at, size_t n) { return std::string(bytes.substr(at, n)); });
  const size_t need = data_bytes(h, what);
  if (bytes.size() - offset < need) truncated(what, need, bytes.size() - offset);
  Array a(h.dtype, h.shape);
  if (need) std::memcpy(a.mutable_raw(), bytes.data() + offset, need);
  return finish(std::move(a), h);
}

namespace {

// The header of the .npy file `file`, the offset and the size of its data; a file too short
// for its data is an error.
Header file_header(const InputFile& file, const std::string& what, size_t& offset, size_t& need) {
  const auto total = static_cast<size_t>(file.size());
  auto read_at = [&](size_t at, size_t n) { return file.read_at(at, n); };
  const Header h = read_header(read_at(0, kMagicLen + 2), total, what, offset, read_at);
  need = data_bytes(h, what);
  if (total - offset < need) truncated(what, need, total - offset);
  return h;
}

}  // namespace

Array load_npy(const std::string& path) {
  const std::string what = text_repr(path);
  const InputFile file(path, "the npy file");
  size_t offset = 0, need = 0;
  const Header h = file_header(file, what, offset, need);
  Array a(h.dtype, h.shape);
  // The size was checked when the header was read, but the file can shrink before this read, so
  // the count is checked again.
  const size_t got = need ? file.read_at(offset, a.mutable_raw(), need) : 0;
  if (got < need) truncated(what, need, got);
  return finish(std::move(a), h);
}

Array map_npy(const std::string& path) {
  const std::string what = text_repr(path);
  const InputFile file(path, "the npy file");
  size_t offset = 0, need = 0;
  const Header h = file_header(file, what, offset, need);
  // Mapped bytes are used as they lie, so whatever finish would change is loaded instead: swapped
  // items, bools, and Fortran order from two dimensions up. Empty data is loaded too, as is data
  // whose offset is not a multiple of the item size, such as 4-byte items at offset 90, which
  // would be misaligned.
  if (h.swap || h.dtype == DType::bool_ || (h.fortran && h.shape.size() >= 2) || need == 0 ||
      offset % itemsize(h.dtype) != 0)
    return load_npy(path);
  // The mapping runs from the start of the file, header included, and the array begins `offset`
  // bytes into it.
  return Array(h.dtype, h.shape, Buffer::map_file(file.fd(), offset + need), offset);
}

// Reads no data, yet still fails for a file too short to hold what its header promises.
NpyInfo npy_info(const std::string& path) {
  const std::string what = text_repr(path);
  const InputFile file(path, "the npy file");
  size_t offset = 0, need = 0;
  const Header h = file_header(file, what, offset, need);
  return {h.dtype, h.shape};
}

std::string npy_bytes(const Array& a) {
  std::string out = header_bytes(a);
  out.append(static_cast<const char*>(a.raw()), a.nbytes());
  return out;
}

void save_npy(const std::string& path, const Array& a, WriteOptions opts) {
  // Built before the output file is opened, so an element type that .npy cannot express throws
  // without touching `path`. The commit comes last, so a failed write leaves before reaching it.
  const std::string header = header_bytes(a);
  AtomicFile f(path, opts);
  f.write(header);
  f.write(a.raw(), a.nbytes());
  f.commit();
}

}  // namespace vexa

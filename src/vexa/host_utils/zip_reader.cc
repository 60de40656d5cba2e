/*
 * Finds a ZIP archive's end record, loads the central directory into entries_ in the constructor,
 * and then reads or checks single members by their offsets. Both read and verify take sizes,
 * method and CRC from the central directory, and only the start of the data from the local header,
 * through data_offset. ZipReader::read_at holds each range it reads within file_size_, and LeBytes
 * holds each field within its buffer, so a bad offset or length ends in an error naming the file.
 */
#include "vexa/host_utils/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "support/error.h"

namespace vexa {

namespace {

// Signatures as LeBytes reads them: the file's bytes 50 4B 03 04 give 0x04034b50.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
// Sizes of the fixed parts of the records; names, extra fields and comments follow them and are
// counted separately.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;

// Little-endian reads from a byte string, bounds-checked.
class LeBytes {
 public:
  // Only references are kept, so the buffer and the path must outlive this object; a temporary
  // string passed here would dangle.
  LeBytes(const std::string& data, const std::string& path) : d_(data), path_(path) {}
  uint64_t get(size_t pos, size_t n) const {
    // The second test catches a sum that wraps around, which would otherwise pass the first.
    if (pos + n > d_.size() || pos + n < pos) fail("'{}' is not a valid zip archive (truncated record)", path_);
    uint64_t v = 0;
    for (size_t k = n; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(d_[pos + k]);
    return v;
  }
  uint16_t u16(size_t pos) const { return static_cast<uint16_t>(get(pos, 2)); }
  uint32_t u32(size_t pos) const { return static_cast<uint32_t>(get(pos, 4)); }
  uint64_t u64(size_t pos) const { return get(pos, 8); }
  std::string str(size_t pos, size_t n) const {
    if (pos > d_.size() || n > d_.size() - pos) fail("'{}' is not a valid zip archive (truncated record)", path_);
    return d_.substr(pos, n);
  }

 private:
  const std::string& d_;
  const std::string& path_;
};

// A raw deflate stream, ended however its reading ends.
struct Inflater {
  // Negative window bits select raw deflate, the form ZIP members have: no zlib header and no
  // checksum at the end, so the callers must check the CRC themselves.
  explicit Inflater(const std::string& what) {
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) fail("cannot start decompressing {}", what);
  }
  ~Inflater() { inflateEnd(&zs); }
  // A copy would end the same zlib stream twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream zs{};
};

// Decompresses a whole member in one call. The output is allocated at the declared `size` up
// front, and both sizes are cast to uInt, so the caller must have limited them before; read does.
std::string inflate_raw(const std::string& in, uint64_t size, const std::string& what) {
  std::string out(size, '\0');
  Inflater inflater(what);
  z_stream& zs = inflater.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const uint64_t produced = zs.total_out;
  // With Z_FINISH and all input at hand, Z_STREAM_END comes only if the stream ends within the
  // buffer. A longer stream fails by the code, a shorter one by the byte count.
  if (rc != Z_STREAM_END || produced != size) fail("{} is corrupt (bad compressed data)", what);
  return out;
}

// The end record: the last signature in the file's tail that leaves room for the record,
// whatever its comment length says (PyTorch's reader finds it so: a trailing byte or a
// comment length that lies must not hide the archive from this reader). The tail searched
// reaches a little further back than a comment can, as PyTorch's search does.
std::optional<uint64_t> find_end_record(const InputFile& in) {
  const uint64_t size = in.size();
  if (size < kEndSize) return std::nullopt;
  const uint64_t tail_len = std::min<uint64_t>(size, kEndSize + 0xFFFF + 8192);
  const std::string tail = in.read_at(size - tail_len, static_cast<size_t>(tail_len));
  if (tail.size() != tail_len) return std::nullopt;
  // The search runs backwards from the last position with 22 bytes after it. In a file of 100000
  // bytes the tail is 73749 long and starts at 26251; a signature at p = 73727 gives offset 99978.
  for (size_t p = tail.size() - kEndSize + 1; p-- > 0;)
    if (std::memcmp(tail.data() + p, "PK\x05\x06", 4) == 0) return size - tail_len + p;
  return std::nullopt;
}

}  // namespace

bool holds_zip_end_record(const std::string& path) {
  const InputFile in(path, "the archive");
  return find_end_record(in).has_value();
}

ZipReader::ZipReader(const std::string& path, std::string_view what) : path_(path), in_(path, what) {
  // read_at checks against file_size_, so this must be set before the first read below.
  file_size_ = in_.size();
  const std::optional<uint64_t> end_at = find_end_record(in_);
  if (!end_at) fail("'{}' is not a zip archive", path);
  const std::string end = read_at(*end_at, kEndSize);
  const LeBytes t(end, path_);
  uint64_t disk = t.u16(4), cd_disk = t.u16(6), count_here = t.u16(8), count = t.u16(10);
  uint64_t cd_size = t.u32(12), cd_offset = t.u32(16);

  // A ZIP64 end record, where a locator before the end record points at one, holds the
  // values that count (PyTorch writes one into every archive and reads the fields from it
  // whatever the end record says).
  bool zip64 = false;
  if (*end_at >= 20) {
    const std::string loc = read_at(*end_at - 20, 20);
    const LeBytes l(loc, path_);
    const uint64_t end64 = l.u64(8);
    // The locator is the 20 bytes just before the end record. Without its signature, or if the 56
    // bytes it points at do not fit in the file, the end record's own values stay in force.
    if (l.u32(0) == kEnd64LocatorSig && end64 <= file_size_ && file_size_ - end64 >= 56) {
      const std::string rec = read_at(end64, 56);
      const LeBytes r(rec, path_);
      if (r.u32(0) == kEnd64Sig) {
        zip64 = true;
        if (l.u32(16) != 1) fail("'{}' is a multi-volume zip archive, not supported", path);
        disk = r.u32(16);
        cd_disk = r.u32(20);
        count_here = r.u64(24);
        count = r.u64(32);
        cd_size = r.u64(40);
        cd_offset = r.u64(48);
      }
    }
  }
  // All ones in a field means that the real value is in a ZIP64 record, so without one the value
  // cannot be used as it stands.
  if (!zip64 && (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF))
    fail("'{}' is not a valid zip archive (no ZIP64 end record)", path);
  // One volume: numbered 0, or 1 as some writers number it (PyTorch's reader takes both).
  if (disk != cd_disk || disk > 1) fail("'{}' is a multi-volume zip archive, not supported", path);
  if (count_here != count) fail("'{}' is not a valid zip archive (member counts differ)", path);
  if (cd_offset > file_size_ || cd_size > file_size_ - cd_offset)
    fail("'{}' is not a valid zip archive (central directory out of bounds)", path);
  // A directory entry takes at least 46 bytes, so 460 bytes hold at most 10 members. This bounds
  // the loop below before it starts.
  if (count > cd_size / kCentralSize) fail("'{}' is not a valid zip archive (bad member count)", path);

  const std::string cd = read_at(cd_offset, cd_size);
  const LeBytes c(cd, path_);
  size_t p = 0;
  for (uint64_t k = 0; k < count; ++k) {
    if (c.u32(p) != kCentralSig) fail("'{}' is not a valid zip archive (bad central directory)", path);
    ZipEntry entry;
    entry.flags = c.u16(p + 8);
    entry.method = c.u16(p + 10);
    entry.crc = c.u32(p + 16);
    entry.compressed_size = c.u32(p + 20);
    entry.size = c.u32(p + 24);
    const size_t name_len = c.u16(p + 28);
    const size_t extra_len = c.u16(p + 30);
    const size_t comment_len = c.u16(p + 32);
    entry.local_offset = c.u32(p + 42);
    entry.name = c.str(p + kCentralSize, name_len);
    // ZIP64 extra field: the 64-bit values of the fields that hold all ones, in order.
    size_t x = p + kCentralSize + name_len;
    const size_t x_end = x + extra_len;
    c.str(x, extra_len);  // bounds
    // Each extra field is an id and a length of two bytes each, then its data. One that claims to
    // reach past x_end ends the walk without an error.
    while (x + 4 <= x_end) {
      const uint16_t id = c.u16(x);
      const uint16_t len = c.u16(x + 2);
      if (x + 4 + len > x_end) break;
      if (id == 0x0001) {
        size_t f = x + 4;
        auto take = [&](uint64_t& field) {
          if (f + 8 > x + 4 + len) fail("'{}' is not a valid zip archive (bad ZIP64 field)", path_);
          field = c.u64(f);
          f += 8;
        };
        // The order is fixed, and a field that is not all ones takes no space: with size and
        // local_offset all ones, size is bytes 0 to 7 of the data and local_offset bytes 8 to 15.
        if (entry.size == 0xFFFFFFFF) take(entry.size);
        if (entry.compressed_size == 0xFFFFFFFF) take(entry.compressed_size);
        if (entry.local_offset == 0xFFFFFFFF) take(entry.local_offset);
      }
      x += 4 + len;
    }
    p += kCentralSize + name_len + extra_len + comment_len;
    entries_.push_back(std::move(entry));
  }
}

std::string ZipReader::read_at(uint64_t offset, uint64_t n) {
  // Comparing with the difference avoids adding offset and n, a sum that could wrap.
  if (offset > file_size_ || n > file_size_ - offset) fail("'{}' is not a valid zip archive (truncated)", path_);
  std::string buf = in_.read_at(offset, static_cast<size_t>(n));
  if (buf.size() != n) fail("'{}' is not a valid zip archive (truncated)", path_);
  return buf;
}

uint64_t ZipReader::data_offset(const ZipEntry& entry, const std::string& what) {
  if (entry.flags & 0x1) fail("{} is encrypted", what);
  const std::string local = read_at(entry.local_offset, kLocalSize);
  const LeBytes l(local, path_);
  if (l.u32(0) != kLocalSig) fail("{} has no valid local header", what);
  // The name and extra lengths are read from the local header, as its extra field may differ in
  // length from the central one. A header at 100 with lengths 8 and 20 gives 158. The result may
  // lie past the end of the file; the callers' range checks catch that.
  return entry.local_offset + kLocalSize + l.u16(26) + l.u16(28);
}

std::string ZipReader::member_text(const ZipEntry& entry) const {
  return fmt::format("member '{}' (at byte {}) of '{}'", entry.name, entry.local_offset, path_);
}

void ZipReader::verify(const ZipEntry& entry) {
  const std::string what = member_text(entry);
  const uint64_t data_at = data_offset(entry, what);
  if (data_at > file_size_ || entry.compressed_size > file_size_ - data_at)
    fail("{} ends past the end of the file ({} bytes)", what, file_size_);
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t produced = 0;
  // Takes in one piece of output. Testing the total on each piece stops a member that inflates far
  // beyond its declared size within one chunk, instead of at the end of its stream.
  const auto take = [&](const char* p, size_t n) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    produced += n;
    if (produced > entry.size) fail("{} is corrupt (more than its {} bytes)", what, entry.size);
  };
  if (entry.method == 0) {
    if (entry.compressed_size != entry.size) fail("{} is corrupt (stored sizes differ)", what);
    for (uint64_t at = 0; at < entry.size; at += kChunk) {
      const std::string buf = read_at(data_at + at, std::min(kChunk, entry.size - at));
      take(buf.data(), buf.size());
    }
  } else if (entry.method == 8) {
    Inflater inflater(what);
    z_stream& zs = inflater.zs;
    std::string out(kChunk, '\0'), in;
    int rc = Z_OK;
    for (uint64_t at = 0; rc == Z_OK;) {
      // zs.next_in points into `in`, so the buffer is replaced only after zlib has used it up.
      if (zs.avail_in == 0 && at < entry.compressed_size) {
        in = read_at(data_at + at, std::min(kChunk, entry.compressed_size - at));
        at += in.size();
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(in.size());
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      take(out.data(), out.size() - zs.avail_out);
      // Z_BUF_ERROR only says that zlib could make no progress. While compressed bytes remain in
      // the file, the next round supplies them; otherwise the break leaves rc unequal to
      // Z_STREAM_END and the member is refused below.
      if (rc == Z_BUF_ERROR && at >= entry.compressed_size) break;  // the data ends early
      if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    if (rc != Z_STREAM_END) fail("{} is corrupt (bad compressed data)", what);
  } else {
    fail("{} uses compression method {}, not supported", what, entry.method);
  }
  // take has refused a longer output already; this catches a shorter one.
  if (produced != entry.size) fail("{} is corrupt ({} bytes, {} expected)", what, produced, entry.size);
  if (crc != entry.crc) fail("{} is corrupt (bad CRC)", what);
}

std::string ZipReader::read(const ZipEntry& entry, uint64_t max_size) {
  const std::string what = "member '" + entry.name + "' of '" + path_ + "'";
  // Tested before anything is allocated, because the declared size decides how much memory the
  // read takes.
  if (entry.size > max_size) fail("{} is too large ({} bytes)", what, entry.size);
  const uint64_t data_at = data_offset(entry, what);
  std::string data;
  if (entry.method == 0) {
    if (entry.compressed_size != entry.size) fail("{} is corrupt (stored sizes differ)", what);
    data = read_at(data_at, entry.size);
  } else if (entry.method == 8) {
    // zlib counts its buffers in uInt; a larger size would be cut by the casts in inflate_raw.
    if (entry.compressed_size > std::numeric_limits<uInt>::max() || entry.size > std::numeric_limits<uInt>::max())
      fail("{} is too large", what);
    data = inflate_raw(read_at(data_at, entry.compressed_size), entry.size, what);
  } else {
    fail("{} uses compression method {}, not supported", what, entry.method);
  }
  // crc32_z takes a size_t length, so a stored member larger than uInt can count is still checked
  // in one call.
  const uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size());
  if (crc != entry.crc) fail("{} is corrupt (bad CRC)", what);
  return data;
}

}  // namespace vexa

// A minimal ZIP writer for fixtures: stored or deflated members, one central directory, and
// (as PyTorch writes them) a ZIP64 end record with its locator before the end record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

namespace vexa::test {

struct Member {
  std::string name;
  std::string data;
  bool deflate = false;
};

// Appends the low n bytes of v, lowest first, and drops higher ones: 0x04034b50 in 4 bytes becomes
// "PK\x03\x04", the signature the tests search for.
inline void le(std::string& s, uint64_t v, int n) {
  for (int k = 0; k < n; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

inline std::string deflate_raw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a raw deflate stream without zlib's header and checksum, which is
  // the form ZIP stores.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A buffer of deflateBound's size lets the single Z_FINISH call complete; total_out then trims
  // it.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string zip_bytes(const std::vector<Member>& members, bool bad_crc = false, bool zip64_end = false) {
  std::string file, cd;
  for (const auto& m : members) {
    const std::string body = m.deflate ? deflate_raw(m.data) : m.data;
    // The CRC covers the uncompressed data, also for a deflated member.
    uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()));
    // The changed value goes into both headers through common, so they agree with each other but
    // not with the data.
    if (bad_crc) crc ^= 1;
    const uint64_t offset = file.size();
    // These 22 bytes are the same in the local header (30 bytes with its own fields) and the
    // directory entry (46 bytes), each before the name.
    std::string common;
    le(common, m.deflate ? 8 : 0, 2);  // method
    le(common, 0, 4);                  // time, date
    le(common, crc, 4);
    le(common, body.size(), 4);
    le(common, m.data.size(), 4);
    le(common, m.name.size(), 2);
    le(common, 0, 2);  // extra
    le(file, 0x04034b50, 4);
    le(file, 20, 2);
    le(file, 0, 2);
    file += common + m.name + body;
    le(cd, 0x02014b50, 4);
    le(cd, 20, 2);
    le(cd, 20, 2);
    le(cd, 0, 2);
    cd += common;
    le(cd, 0, 2);  // comment
    le(cd, 0, 2);  // disk
    le(cd, 0, 2);
    le(cd, 0, 4);
    le(cd, offset, 4);
    cd += m.name;
  }
  // Taken before the directory is appended, since both end records must point at its first byte.
  const uint64_t cd_offset = file.size();
  file += cd;
  if (zip64_end) {
    const uint64_t end64 = file.size();
    le(file, 0x06064b50, 4);
    // 2 + 2 + 4 + 4 + 4 * 8 = 44.
    le(file, 44, 8);  // the record's size after this field
    le(file, 45, 2);
    le(file, 45, 2);
    le(file, 0, 4);  // disks
    le(file, 0, 4);
    le(file, members.size(), 8);
    le(file, members.size(), 8);
    le(file, cd.size(), 8);
    le(file, cd_offset, 8);
    le(file, 0x07064b50, 4);  // the locator
    le(file, 0, 4);
    le(file, end64, 8);
    le(file, 1, 4);
  }
  le(file, 0x06054b50, 4);
  le(file, 0, 4);
  le(file, members.size(), 2);
  le(file, members.size(), 2);
  le(file, cd.size(), 4);
  le(file, cd_offset, 4);
  le(file, 0, 2);
  return file;
}

}  // namespace vexa::test

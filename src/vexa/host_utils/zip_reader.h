// A small reader of ZIP archives (stored and deflated members, ZIP64 records), enough to
// read single records of model archives without loading the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"

namespace vexa {

struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
};

// Whether the file holds an end record where a zip reader looks for one (its last 72 KiB):
// what makes a file an archive to this reader and to PyTorch's. ValueError when the file
// cannot be read.
bool holds_zip_end_record(const std::string& path);

class ZipReader {
 public:
  // Opens the archive (an InputFile named as `what`) and reads its central directory, found
  // as PyTorch's reader finds it (the last end record, the ZIP64 record wherever one is
  // located); ValueError naming the file when it cannot be read or is no well-formed
  // single-volume archive.
  explicit ZipReader(const std::string& path, std::string_view what = "the archive");

  // The members in central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The size of the archive's file.
  uint64_t file_size() const { return file_size_; }

  // The member's content, decompressed and checked against its CRC; members larger than
  // `max_size` bytes, encrypted members and other compression methods are refused.
  std::string read(const ZipEntry& entry, uint64_t max_size);

  // Reads the member through in pieces (nothing held whole) and checks its size and CRC;
  // ValueError naming the member and the byte its header starts at when it is damaged.
  void verify(const ZipEntry& entry);

 private:
  std::string read_at(uint64_t offset, uint64_t n);
  // Where the member's data starts (its local header checked).
  uint64_t data_offset(const ZipEntry& entry, const std::string& what);
  std::string member_text(const ZipEntry& entry) const;

  std::string path_;
  InputFile in_;
  uint64_t file_size_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace vexa

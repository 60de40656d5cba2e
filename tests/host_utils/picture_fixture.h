// A picture bomb for fixtures: a PNG of a few dozen bytes whose header declares any size. A
// decoder that believes it allocates the whole picture before it finds the rows missing.
#pragma once

#include <cstdint>
#include <string>

#include <zlib.h>

namespace vexa::test {

inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  const auto be32 = [&](uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  be32(static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  be32(static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

// An 8-bit RGB PNG of `width` x `height` with no image data.
inline std::string png_header_only(uint32_t width, uint32_t height) {
  std::string ihdr;
  for (uint32_t v : {width, height})
    for (int k = 3; k >= 0; --k) ihdr.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, no filter, no interlace
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IEND", "");
}

}  // namespace vexa::test

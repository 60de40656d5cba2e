#include "vexa/host_utils/image_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "support/error.h"
#include "support/files.h"

namespace vexa {

namespace {

uint32_t byte_at(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }
uint32_t be16(std::string_view b, size_t at) { return byte_at(b, at) << 8 | byte_at(b, at + 1); }
uint32_t be32(std::string_view b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint32_t le16(std::string_view b, size_t at) { return byte_at(b, at) | byte_at(b, at + 1) << 8; }
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

std::optional<PictureSize> png_size(std::string_view b) {
  if (b.size() < 26 || b.substr(0, 8) != "\x89PNG\r\n\x1a\n" || b.substr(12, 4) != "IHDR") return std::nullopt;
  const uint32_t colour = byte_at(b, 25);
  const int64_t channels = colour == 0 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 3;
  return PictureSize{be32(b, 16), be32(b, 20), channels, byte_at(b, 24) == 16 ? 2 : 1};
}

// The first frame header (SOFn) among the segments before the scan data.
std::optional<PictureSize> jpeg_size(std::string_view b) {
  if (b.size() < 4 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8) return std::nullopt;
  size_t p = 2;
  while (p + 2 <= b.size()) {
    if (byte_at(b, p) != 0xFF) return std::nullopt;
    const uint32_t marker = byte_at(b, p + 1);
    if (marker == 0xFF) {  // a fill byte
      ++p;
      continue;
    }
    p += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // markers without a length
    if (marker == 0xD9 || marker == 0xDA || p + 2 > b.size()) return std::nullopt;
    const size_t length = be16(b, p);
    if (length < 2 || p + length > b.size()) return std::nullopt;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (length < 8) return std::nullopt;
      return PictureSize{be16(b, p + 5), be16(b, p + 3), byte_at(b, p + 7), byte_at(b, p + 2) > 8 ? 2 : 1};
    }
    p += length;
  }
  return std::nullopt;
}

std::optional<PictureSize> bmp_size(std::string_view b) {
  if (b.size() < 26 || b.substr(0, 2) != "BM") return std::nullopt;
  const uint32_t header = le32(b, 14);
  if (header == 12) return PictureSize{le16(b, 18), le16(b, 20), 3, 1};
  if (header < 40 || b.size() < 30) return std::nullopt;
  // The height is negative for rows stored top-down.
  const auto width = static_cast<int32_t>(le32(b, 18)), height = static_cast<int32_t>(le32(b, 22));
  return PictureSize{std::abs(int64_t{width}), std::abs(int64_t{height}), le16(b, 28) == 32 ? 4 : 3, 1};
}

// One of OpenCV's bounds as its imgcodecs reads it from the environment: a count, or a count
// of KB or MB; its default otherwise.
int64_t opencv_bound(const char* name, int64_t fallback) {
  const char* env = std::getenv(name);
  if (!env || !*env) return fallback;
  const std::string_view v(env);
  const size_t digits =
      std::find_if(v.begin(), v.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); }) - v.begin();
  if (digits == 0 || digits > 18) return fallback;
  const int64_t n = std::stoll(std::string(v.substr(0, digits)));
  const std::string_view unit = v.substr(digits);
  const int shift = unit.empty()                                   ? 0
                    : unit == "KB" || unit == "Kb" || unit == "kb" ? 10
                    : unit == "MB" || unit == "Mb" || unit == "mb" ? 20
                                                                   : -1;
  if (shift < 0) return fallback;
  return n > (INT64_MAX >> shift) ? INT64_MAX : n << shift;
}

// How a refusal of the picture at `path` begins.
std::string lead_of(const std::string& path, const PictureLimit& limit) {
  return limit.lead.empty() ? fmt::format("The picture '{}'", path) : limit.lead;
}

std::string bytes_text(double bytes) {
  if (bytes >= 1e9) return fmt::format("{:.1f} GB", bytes / 1e9);
  if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
  return fmt::format("{:.0f} bytes", bytes);
}

// The picture format that bytes beginning with `magic` hold, by the signatures OpenCV's
// decoders look for.
struct Signature {
  std::string_view magic;
  size_t at = 0;  // where the magic stands
  std::string_view format;
};
constexpr Signature kSignatures[] = {
    {"\xFF\xD8\xFF", 0, "JPEG"},
    {"\x89PNG\r\n\x1A\n", 0, "PNG"},
    {"BM", 0, "BMP"},
    {{"II*\0", 4}, 0, "TIFF"},
    {{"MM\0*", 4}, 0, "TIFF"},
    {{"II+\0", 4}, 0, "TIFF"},
    {{"MM\0+", 4}, 0, "TIFF"},
    {"PF", 0, "PFM"},
    {"Pf", 0, "PFM"},
    {"#?RADIANCE", 0, "Radiance HDR"},
    {"#?RGBE", 0, "Radiance HDR"},
    {"P1", 0, "PBM"},
    {"P4", 0, "PBM"},
    {"P2", 0, "PGM"},
    {"P5", 0, "PGM"},
    {"P3", 0, "PPM"},
    {"P6", 0, "PPM"},
    {"P7", 0, "PAM"},
    {"WEBP", 8, "WebP"},
    {{"\0\0\0\x0CjP  ", 8}, 0, "JPEG 2000"},
    {"\xFF\x4F\xFF\x51", 0, "JPEG 2000"},
    {"\x76\x2F\x31\x01", 0, "OpenEXR"},
    {"\x59\xA6\x6A\x95", 0, "Sun raster"},
    {"GIF8", 0, "GIF"},
};

// The format a picture file's extension names ("" for none of JPEG, PNG and BMP).
std::string_view extension_format(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".jpg" || ext == ".jpeg") return "JPEG";
  if (ext == ".png") return "PNG";
  if (ext == ".bmp") return "BMP";
  return "";
}

}  // namespace

std::string_view picture_format(std::string_view bytes) {
  for (const Signature& s : kSignatures)
    if (bytes.size() >= s.at + s.magic.size() && bytes.substr(s.at, s.magic.size()) == s.magic) return s.format;
  return "";
}

std::optional<PictureSize> picture_size(std::string_view bytes) {
  for (auto* read : {png_size, jpeg_size, bmp_size})
    if (std::optional<PictureSize> size = read(bytes)) return size;
  return std::nullopt;
}

int64_t picture_pixel_bound(int64_t height, int64_t width) {
  constexpr int64_t kFloor = int64_t{1} << 26, kMost = int64_t{1} << 54;  // 256 times kMost fits
  if (height <= 0 || width <= 0) return kFloor;
  const int64_t pixels = height > kMost / width ? kMost : std::min(height * width, kMost);
  return std::max(kFloor, pixels * 256);
}

std::string picture_size_refusal(const PictureSize& size, const PictureLimit& limit) {
  const int64_t pixels = size.width > 0 && size.height > INT64_MAX / size.width ? INT64_MAX : size.width * size.height;
  const std::string dims = fmt::format("is {} x {} pixels", size.width, size.height);
  struct Bound {
    const char* name;
    int64_t extent, fallback;
    const char* what;
  };
  for (const Bound& b : {Bound{"CV_IO_MAX_IMAGE_WIDTH", size.width, int64_t{1} << 20, "a width"},
                         Bound{"CV_IO_MAX_IMAGE_HEIGHT", size.height, int64_t{1} << 20, "a height"},
                         Bound{"CV_IO_MAX_IMAGE_PIXELS", pixels, int64_t{1} << 30, "a count of pixels"}})
    if (const int64_t bound = opencv_bound(b.name, b.fallback); b.extent > bound)
      return fmt::format("{}, beyond OpenCV's bound of {} for {} ({}), which refuses it", dims, bound, b.what, b.name);
  if (limit.height <= 0 || limit.width <= 0) return "";
  const int64_t bound = picture_pixel_bound(limit.height, limit.width);
  if (pixels <= bound) return "";
  const double decoded = static_cast<double>(pixels) * static_cast<double>(size.channels * size.sample_bytes);
  return fmt::format(
      "{} ({} decoded), more than an input of {} x {} can use: a picture for it is read up to {} pixels (256 times "
      "the input's, and at least 2^26)",
      dims, bytes_text(decoded), limit.height, limit.width, bound);
}

cv::Mat read_image_file(const std::string& path, int flags, std::string_view what, const PictureLimit& limit) {
  // OpenCV counts the bytes of a buffer in an int.
  const std::string bytes = read_file(path, what, INT32_MAX);
  if (bytes.empty()) return {};  // imdecode asserts on an empty buffer
  // Decoded only as what its extension names: OpenCV picks its decoder by the bytes, and some
  // (PFM, HDR) write the bytes to a temporary file of their own to read them back.
  const std::string_view named = extension_format(path), held = picture_format(bytes);
  if (held != named) {
    if (held.empty()) return {};  // no picture of a format OpenCV reads
    const std::string ext = std::filesystem::path(path).extension().string();
    constexpr std::string_view kOnly = "a picture is read only as the JPEG, PNG or BMP its extension names";
    if (!named.empty())
      fail("{} holds {} data, not the {} its extension '{}' names: {}!", lead_of(path, limit), held, named, ext, kOnly);
    fail("{} holds {} data under {}: {} (.jpg, .jpeg, .png or .bmp)!", lead_of(path, limit), held,
         ext.empty() ? std::string("no extension") : fmt::format("the extension '{}'", ext), kOnly);
  }
  // The header first: OpenCV allocates the whole decoded picture before it reads a row.
  if (const std::optional<PictureSize> size = picture_size(bytes))
    if (const std::string why = picture_size_refusal(*size, limit); !why.empty())
      fail("{} {}!", lead_of(path, limit), why);
  return cv::imdecode(cv::_InputArray(bytes.data(), static_cast<int>(bytes.size())), flags);
}

}  // namespace vexa

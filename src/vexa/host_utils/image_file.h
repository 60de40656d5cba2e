// Pictures from the files a user names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace vexa {

// The size a PNG, JPEG or BMP picture declares in its header, read without decoding it:
// none for bytes of another kind or a header cut short.
struct PictureSize {
  int64_t width = 0, height = 0;
  int64_t channels = 3;      // as stored (a palette counts as its colours: 3)
  int64_t sample_bytes = 1;  // 2 for 16-bit samples
};
std::optional<PictureSize> picture_size(std::string_view bytes);

// The picture format whose signature `bytes` begin with ("JPEG", "PNG", "BMP", "TIFF", "PFM",
// "Radiance HDR", "PPM", ...: those OpenCV decodes), or "" for none.
std::string_view picture_format(std::string_view bytes);

// The input a picture is read for, and how a refusal of its size begins.
struct PictureLimit {
  int64_t height = 0, width = 0;  // the input's; 0: only OpenCV's own bound holds
  std::string lead;               // "<lead> is W x H pixels ..."; empty: "The picture '<path>'"
};

// The most pixels a picture for an input of `height` x `width` is decoded with: 256 times the
// input's pixels, and at least 2^26 (a photo of 64 megapixels), since the picture is resized to
// the input's size anyway.
int64_t picture_pixel_bound(int64_t height, int64_t width);

// Why a picture of `size` is not decoded, as the words after its name ("is 32000 x 32000
// pixels (3.1 GB decoded), more than ..."): beyond OpenCV's own bounds (CV_IO_MAX_IMAGE_PIXELS,
// _WIDTH and _HEIGHT, which refuse it) or beyond what an input of the limit's size can use;
// empty when it may be decoded.
std::string picture_size_refusal(const PictureSize& size, const PictureLimit& limit);

// The picture in `path` as cv::imread(path, flags) decodes it, its bytes read through
// InputFile first (a FIFO would block OpenCV's own open for ever; a device or a folder
// reaches OpenCV never), and decoded only when they hold the format its extension names
// (.jpg and .jpeg JPEG, .png PNG, .bmp BMP). ValueError with InputFile's refusal, naming the
// file as `what`; for bytes of another picture format than the extension names, before any
// decoder runs ("<lead> holds TIFF data, not the PNG its extension '.png' names: ..."); and
// for a picture whose header declares a size picture_size_refusal refuses ("<lead> <why>!");
// an empty Mat for bytes that are no picture OpenCV reads.
cv::Mat read_image_file(const std::string& path, int flags, std::string_view what = "the image",
                        const PictureLimit& limit = {});

}  // namespace vexa

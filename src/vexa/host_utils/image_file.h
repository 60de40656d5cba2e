// Pictures from the files a user names.
#pragma once

#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace vexa {

// The picture in `path` as cv::imread(path, flags) decodes it, its bytes read through
// InputFile first (a FIFO would block OpenCV's own open for ever; a device or a folder
// reaches OpenCV never). ValueError with InputFile's refusal, naming the file as `what`;
// an empty Mat for bytes that are no picture OpenCV reads.
cv::Mat read_image_file(const std::string& path, int flags, std::string_view what = "the image");

}  // namespace vexa

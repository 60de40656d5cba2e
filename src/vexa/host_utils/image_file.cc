#include "vexa/host_utils/image_file.h"

#include <cstdint>

#include <opencv2/imgcodecs.hpp>

#include "support/files.h"

namespace vexa {

cv::Mat read_image_file(const std::string& path, int flags, std::string_view what) {
  // OpenCV counts the bytes of a buffer in an int.
  const std::string bytes = read_file(path, what, INT32_MAX);
  if (bytes.empty()) return {};  // imdecode asserts on an empty buffer
  return cv::imdecode(cv::_InputArray(bytes.data(), static_cast<int>(bytes.size())), flags);
}

}  // namespace vexa

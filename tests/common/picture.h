// A generated picture for calibration data: gradients, a blob and noise, so that
// convolutions see structure. Shared by the tests and the benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <opencv2/core.hpp>

namespace vexa::test {

// An h x w BGR picture of 8-bit values, the same for the same seed.
inline cv::Mat picture(int h, int w, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double fx = 1 + 4 * u(gen), fy = 1 + 4 * u(gen), cx = w * u(gen), cy = h * u(gen);
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double blob = std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (0.1 * w * h));
        const double v = 0.35 + 0.25 * std::sin(fx * x / w * 6.28 + c) * std::cos(fy * y / h * 6.28) + 0.3 * blob +
                         0.1 * (u(gen) - 0.5);
        img.at<cv::Vec3b>(y, x)[c] = static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255);
      }
  return img;
}

}  // namespace vexa::test

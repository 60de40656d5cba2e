// NV12 and NV21 planes of a picture through OpenCV's I420 conversion, as the YUV input block
// takes them.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/array.h"

namespace vexa::test {

struct Planes {
  cv::Mat y, u, v;  // 8-bit: h x w, h/2 x w/2, h/2 x w/2
};

// OpenCV's I420 planes of an 8-bit RGB picture.
inline Planes i420(const cv::Mat& rgb) {
  cv::Mat yuv;
  cv::cvtColor(rgb, yuv, cv::COLOR_RGB2YUV_I420);
  const int h = rgb.rows, w = rgb.cols;
  const uint8_t* u = yuv.ptr<uint8_t>(h);
  const uint8_t* v = u + (h / 2) * (w / 2);
  return {yuv.rowRange(0, h).clone(), cv::Mat(h / 2, w / 2, CV_8U, const_cast<uint8_t*>(u)).clone(),
          cv::Mat(h / 2, w / 2, CV_8U, const_cast<uint8_t*>(v)).clone()};
}

// The chroma plane h/2 x w: U, V pairs (NV12) or V, U pairs (NV21).
inline cv::Mat interleaved(const Planes& p, bool nv21) {
  cv::Mat uv(p.u.rows, p.u.cols * 2, CV_8U);
  for (int r = 0; r < p.u.rows; ++r)
    for (int c = 0; c < p.u.cols; ++c) {
      uv.at<uint8_t>(r, 2 * c + (nv21 ? 1 : 0)) = p.u.at<uint8_t>(r, c);
      uv.at<uint8_t>(r, 2 * c + (nv21 ? 0 : 1)) = p.v.at<uint8_t>(r, c);
    }
  return uv;
}

// OpenCV's RGB of the planes (rounded and clamped), from its NV12 or NV21 layout: the luma
// rows, then the chroma rows.
inline cv::Mat semi_planar_rgb(const Planes& p, bool nv21) {
  cv::Mat semi, rgb;
  cv::vconcat(p.y, interleaved(p, nv21), semi);
  cv::cvtColor(semi, rgb, nv21 ? cv::COLOR_YUV2RGB_NV21 : cv::COLOR_YUV2RGB_NV12);
  return rgb;
}

// An 8-bit plane as float32 [1, 1, rows, cols].
inline Array plane(const cv::Mat& m) {
  Array a(DType::float32, {1, 1, m.rows, m.cols});
  float* p = a.mutable_data<float>();
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) *p++ = m.at<uint8_t>(r, c);
  return a;
}

}  // namespace vexa::test

// Arrays to and from OpenCV's dnn blobs, for the source runs of the load checks.
#pragma once

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "support/array.h"
#include "support/error.h"

namespace vexa {

// A float32 blob of the array's shape and values.
inline cv::Mat to_blob(const Array& a) {
  const Array f = a.astype(DType::float32);
  std::vector<int> sizes;
  for (int64_t d : f.shape()) sizes.push_back(static_cast<int>(d));
  if (sizes.empty()) sizes.push_back(1);
  cv::Mat view(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<void*>(f.raw()));
  return view.clone();
}

// The array of a float32 blob (its values copied).
inline Array from_blob(const cv::Mat& m) {
  cv::Mat f;
  if (m.depth() == CV_32F)
    f = m.isContinuous() ? m : m.clone();
  else
    m.convertTo(f, CV_32F);
  Shape shape;
  for (int i = 0; i < f.dims; ++i) shape.push_back(f.size[i]);
  if (f.channels() > 1) shape.push_back(f.channels());
  Array out(DType::float32, shape);
  std::memcpy(out.mutable_raw(), f.data, out.nbytes());
  return out;
}

}  // namespace vexa

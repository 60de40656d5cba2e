// The layer types the Caffe-to-ONNX converter takes, each with its conversion.
#pragma once

#include <span>
#include <string_view>

#include "vexa/caffe/assembly.h"

namespace vexa::c2o {

struct LayerKind {
  std::string_view type;
  void (*convert)(Assembly& a, caffe::LayerParameter& layer);
  bool by_opencv;  // OpenCV 4.6's Caffe reader runs it
  // Parameters with which OpenCV 4.6 computes another result than Caffe; none: no such.
  bool (*opencv_differs)(const caffe::LayerParameter& layer) = nullptr;
};

// Whether OpenCV 4.6 runs the layer as Caffe does.
bool runs_in_opencv(const LayerKind& kind, const caffe::LayerParameter& layer);

std::span<const LayerKind> layer_kinds();
const LayerKind* find_kind(std::string_view type);

}  // namespace vexa::c2o

// Caffe networks written as prototxt text in the tests, their layer lists at a glance, and
// caffemodels with seeded blobs.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "vexa/caffe/caffe_io.h"

namespace vexa::test {

inline caffe::NetParameter net_of(std::string_view text) { return parse_prototxt(text, "(test)"); }

inline caffe::LayerParameter layer_of(std::string_view text) {
  caffe::LayerParameter l;
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text), &l)) ADD_FAILURE() << "bad layer: " << text;
  return l;
}

// "name:type(bottom,bottom>top)" per layer of the list the passes see, joined by " | ";
// a legacy layer shows its type number.
inline std::string layers_of(caffe::NetParameter& net) {
  std::string out;
  std::visit(
      [&](auto* layers) {
        for (const auto& l : *layers) {
          if (!out.empty()) out += " | ";
          out += l.name() + ":";
          if constexpr (std::is_same_v<std::decay_t<decltype(l)>, caffe::LayerParameter>)
            out += l.type();
          else
            out += std::to_string(static_cast<int>(l.type()));
          out += "(";
          for (int i = 0; i < l.bottom_size(); ++i) out += (i ? "," : "") + l.bottom(i);
          out += ">";
          for (int i = 0; i < l.top_size(); ++i) out += (i ? "," : "") + l.top(i);
          out += ")";
        }
      },
      _get_layers(net));
  return out;
}

// A blob of `shape` with seeded values in [lo, hi).
inline caffe::BlobProto seeded_blob(const std::vector<int64_t>& shape, uint64_t seed, float lo = -1.0f,
                                    float hi = 1.0f) {
  caffe::BlobProto b;
  int64_t n = 1;
  for (int64_t d : shape) {
    b.mutable_shape()->add_dim(d);
    n *= d;
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  for (int64_t i = 0; i < n; ++i) b.add_data(u(rng));
  return b;
}

}  // namespace vexa::test

namespace vexa::test {

// One layer's blobs for a caffemodel: shapes, each with its value range.
struct BlobSpec {
  std::vector<int64_t> shape;
  float lo = -1.0f;
  float hi = 1.0f;
};
struct LayerBlobs {
  std::string layer;
  std::vector<BlobSpec> blobs;
};

// A caffemodel holding the named layers with seeded blobs.
inline caffe::NetParameter weights_of(const std::vector<LayerBlobs>& layers, uint64_t seed = 1) {
  caffe::NetParameter w;
  for (const LayerBlobs& l : layers) {
    caffe::LayerParameter& out = *w.add_layer();
    out.set_name(l.layer);
    for (const BlobSpec& b : l.blobs) *out.add_blobs() = seeded_blob(b.shape, seed++, b.lo, b.hi);
  }
  return w;
}

}  // namespace vexa::test

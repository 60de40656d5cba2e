// uxRoiAlign with 1,000 boxes on a [1, 256, 64, 64] feature map against the evaluator's
// RoiAlign (opset 10) on the same feature map, boxes and batch indices, each a one-node graph
// run through the graph's session, runs alternating. Prints the medians and their ratio,
// whose aim is at most 1.1.
//
// usage: bench_roi_align [--runs N] [--threads T]   (default 20 runs, every core)
#include <cstdio>
#include <random>
#include <string>

#include "bench_args.h"
#include "evaluator/ir/ir_session.h"
#include "session_race.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace {

using vexa::Array;
using vexa::bench::add_attr;
using vexa::bench::one_node_model;

constexpr int64_t kBoxes = 1000, kChannels = 256, kSide = 64, kWindow = 7;
constexpr float kScale = 0.25f;  // box coordinates over [0, 256)

void window_attrs(onnx::NodeProto* n) {
  add_attr(n, "output_height", kWindow);
  add_attr(n, "output_width", kWindow);
  auto* a = n->add_attribute();
  a->set_name("spatial_scale");
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(kScale);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = vexa::bench::parse_bench_args(argc, argv, "bench_roi_align", {.runs = 20});
  if (!args) return 2;
  const int runs = args->runs;
  vexa::op_extensions();
  std::mt19937 rng(7);
  const Array x = vexa::bench::random_array({1, kChannels, kSide, kSide}, rng);
  // Boxes of 8 to 128 units a side anywhere in the frame, all of image 0.
  std::uniform_real_distribution<float> corner(0.0f, 240.0f), side(8.0f, 128.0f);
  Array table = Array::uninitialized(vexa::DType::float32, {kBoxes, 5});
  Array boxes = Array::uninitialized(vexa::DType::float32, {kBoxes, 4});
  Array idx(vexa::DType::int64, {kBoxes});
  float* t = table.mutable_data<float>();
  float* b = boxes.mutable_data<float>();
  for (int64_t r = 0; r < kBoxes; ++r) {
    const float x1 = corner(rng), y1 = corner(rng);
    const float row[5] = {0.0f, x1, y1, x1 + side(rng), y1 + side(rng)};
    for (int k = 0; k < 5; ++k) t[r * 5 + k] = row[k];
    for (int k = 0; k < 4; ++k) b[r * 4 + k] = row[k + 1];
  }

  const std::vector<int64_t> xs = {1, kChannels, kSide, kSide};
  vexa::IRGraph ux_ir(one_node_model("uxRoiAlign", {{"x", xs}, {"rois", {kBoxes, 5}}}, window_attrs));
  onnx::ModelProto ref_model =
      one_node_model("RoiAlign", {{"x", xs}, {"rois", {kBoxes, 4}}, {"batch_indices", {kBoxes}}}, window_attrs, 12);
  ref_model.mutable_graph()->mutable_input(2)->mutable_type()->mutable_tensor_type()->set_elem_type(
      onnx::TensorProto::INT64);
  vexa::IRGraph ref_ir(ref_model);
  const vexa::Session ux_s(ux_ir), ref_s(ref_ir);
  const auto [t_ux, t_ref] =
      vexa::bench::race(ux_s, vexa::SessionFeed{{"x", x}, {"rois", table}}, ref_s,
                        vexa::SessionFeed{{"x", x}, {"rois", boxes}, {"batch_indices", idx}}, runs);
  std::printf("uxRoiAlign %lld boxes on [1, %lld, %lld, %lld]: %.3f ms, RoiAlign: %.3f ms, ratio %.3f (load %s)\n",
              static_cast<long long>(kBoxes), static_cast<long long>(kChannels), static_cast<long long>(kSide),
              static_cast<long long>(kSide), t_ux, t_ref, t_ux / t_ref, vexa::bench::load_average().c_str());
  std::printf("%s\n", vexa::bench::aim_line("uxRoiAlign / RoiAlign", t_ux / t_ref, 1.1).c_str());
  return 0;
}

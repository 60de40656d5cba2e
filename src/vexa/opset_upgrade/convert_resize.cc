// Upsample and the opset-10 Resize to the opset-11 Resize, and the opset-13 Resize form.
#include <cmath>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opset_upgrade/internal.h"
#include "vexa/opset_upgrade/opset_upgrade.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace opset_detail;

namespace {

onnx::AttributeProto string_attr(const std::string& name, const std::string& value) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(value);
  return a;
}

// The value of a constant or of a Constant node's output; none for anything else.
std::optional<Array> const_value(const IRGraph& ir, const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (auto c = ir.get_const(name)) return c;
  return ir.get_constant(name);
}

// Upsample and the opset-10 Resize pick, for "nearest", input index floor(i / s) where an
// axis grows and ceil(i / s) where it shrinks. The opset-11 "half_pixel" form picks the
// same pixels only for whole scales; for constant scales that are not whole the old
// rounding is kept with "asymmetric": "floor" where no axis needs ceil (a shrink by 1/k
// picks whole indices either way), "ceil" where no axis grows. Scales that need both take
// two nodes, the growing axes first ("floor"), then the shrinking ones ("ceil"): nearest
// picks each axis apart, so the two give the old values.
struct OldNearest {
  std::string rounding;
  std::optional<Array> grow, shrink;  // the two nodes' scales, when both roundings are needed
};
std::optional<OldNearest> old_nearest_rounding(const IRGraph& ir, const std::string& scales_name) {
  const auto scales = const_value(ir, scales_name);
  if (!scales) return std::nullopt;
  const std::vector<double> s = scales->to_vector<double>();
  bool whole = true, grows = false, needs_ceil = false;
  for (double v : s) {
    whole = whole && v == std::floor(v) && v >= 1;
    grows = grows || v > 1;
    needs_ceil = needs_ceil || (v < 1 && 1 / v != std::floor(1 / v));
  }
  if (whole) return std::nullopt;
  if (!grows || !needs_ceil) return OldNearest{.rounding = grows ? "floor" : "ceil"};
  std::vector<float> up(s.size()), down(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    up[i] = s[i] > 1 ? static_cast<float>(s[i]) : 1.0f;
    down[i] = s[i] < 1 ? static_cast<float>(s[i]) : 1.0f;
  }
  return OldNearest{.rounding = "ceil", .grow = Array::from_vector(up), .shrink = Array::from_vector(down)};
}

}  // namespace

bool _convert_resize(IRGraph& ir, onnx::NodeProto& node_in, const std::string& node_name, int64_t opset) {
  onnx::NodeProto* node = &node_in;
  bool changed = false;
  if (crosses(ir.opset, opset, 11)) {
    const std::string roi = tensor_name_join(ir, node_name, "_roi");
    ir.set_const(roi, Array(DType::float32, Shape{0}));
    node->mutable_input()->Add("");
    for (int k = node->input_size() - 1; k > 1; --k) node->set_input(k, node->input(k - 1));
    node->set_input(1, roi);
    const std::string mode = ir.get_attr_str(*node, "mode");
    const auto old =
        mode == "nearest" ? old_nearest_rounding(ir, node->input_size() > 2 ? node->input(2) : "") : std::nullopt;
    const auto opset11 = [&](const std::string& name, const std::string& rounding) {
      onnx::NodeProto resized;
      resized.set_op_type("Resize");
      resized.set_name(name);
      *resized.mutable_input() = node->input();
      *resized.mutable_output() = node->output();
      *resized.add_attribute() = string_attr("mode", mode);
      *resized.add_attribute() =
          string_attr("coordinate_transformation_mode", mode == "linear" || old ? "asymmetric" : "half_pixel");
      if (old) *resized.add_attribute() = string_attr("nearest_mode", rounding);
      return resized;
    };
    const int64_t idx = ir.index(*node);
    onnx::NodeProto resized = opset11(node_name, old ? old->rounding : "");
    onnx::NodeProto* grow = nullptr;
    if (old && old->grow) {
      const std::string mid = tensor_name_join(ir, node_name, "_grow");
      const std::string grow_scales = tensor_name_join(ir, mid, "_scales");
      onnx::NodeProto first = opset11(mid, "floor");
      ir.set_const(grow_scales, *old->grow);
      first.set_input(2, grow_scales);
      first.set_output(0, mid);
      const std::string shrink_scales = tensor_name_join(ir, node_name, "_shrink_scales");
      ir.set_const(shrink_scales, *old->shrink);
      resized.set_input(0, mid);
      resized.set_input(2, shrink_scales);
      grow = ir.insert_node(idx, first);
    }
    onnx::NodeProto* stored = ir.insert_node(idx + (grow ? 1 : 0), resized);
    ir.remove_node(*node);
    node = stored;
    changed = true;
  }
  if (crosses(ir.opset, opset, 13)) {
    if (ir.get_attr_str(*node, "coordinate_transformation_mode") == "tf_half_pixel_for_nn")
      fail(logged, "Not support 'tf_half_pixel_for_nn' in 'Resize'(opset-11)!");
    for (int k : {2, 3}) {
      if (node->input_size() <= k) continue;
      const auto v = const_value(ir, node->input(k));
      if (v && v->size() == 0) node->set_input(k, "");
    }
  }
  return changed;
}

}  // namespace vexa

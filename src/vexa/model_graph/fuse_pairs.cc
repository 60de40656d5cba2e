// Operator pairs that the device compiler runs as one fused operation.
#include <algorithm>

#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/quant_vocab/record.h"  // key names only

namespace vexa {

namespace {

using enum NpuTarget;
// Each row of the table below names one of these two lists, so a target added to NpuTarget takes
// part in no fusion until it is listed here.
constexpr NpuTarget kAll[] = {lite, v2, t3, t4, f2, w1, w2};
// Used by the depthwise convolution with Add alone: on lite and v2 that pair finds no row, while a
// plain convolution with Add does.
constexpr NpuTarget kNoLiteV2[] = {t3, t4, f2, w1, w2};

// The first operator is compared with the class that can_fuse works out, not with the raw op type:
// "Conv" here means a convolution of group 1, and "DwConv" a depthwise one. Order within a pair
// counts, as in hardswish_bn, where the activation comes first.
constexpr FusePair kFuseTab[] = {
    {"conv_relu", {"Conv", "Relu"}, kAll},
    {"conv_clip", {"Conv", "Clip"}, kAll},
    {"conv_prelu", {"Conv", "PRelu"}, kAll},
    {"conv_leakyrelu", {"Conv", "LeakyRelu"}, kAll},
    {"conv_add", {"Conv", "Add"}, kAll},
    {"conv_elu", {"Conv", "Elu"}, kAll},
    {"conv_selu", {"Conv", "Selu"}, kAll},
    {"conv_uxswish", {"Conv", "uxSwish"}, kAll},
    {"conv_uxhardswish", {"Conv", "uxHardSwish"}, kAll},
    {"conv_hardswish", {"Conv", "HardSwish"}, kAll},
    {"conv_sigmoid", {"Conv", "Sigmoid"}, kAll},
    {"conv_softplus", {"Conv", "Softplus"}, kAll},
    {"conv_tanh", {"Conv", "Tanh"}, kAll},
    {"conv_uxgelu", {"Conv", "uxGelu"}, kAll},
    {"conv_uxmish", {"Conv", "uxMish"}, kAll},
    {"dwconv_relu", {"DwConv", "Relu"}, kAll},
    {"dwconv_clip", {"DwConv", "Clip"}, kAll},
    {"dwconv_prelu", {"DwConv", "PRelu"}, kAll},
    {"dwconv_add", {"DwConv", "Add"}, kNoLiteV2},
    {"dwconv_elu", {"DwConv", "Elu"}, kAll},
    {"add_relu", {"Add", "Relu"}, kAll},
    {"mul_relu", {"Mul", "Relu"}, kAll},
    {"bn_relu", {"BatchNormalization", "Relu"}, kAll},
    {"hardswish_bn", {"HardSwish", "BatchNormalization"}, kAll},
    {"uxhardswish_bn", {"uxHardSwish", "BatchNormalization"}, kAll},
};

// Dimension `i` of a shape as a size; a missing shape or dimension is an error.
int64_t dim_of(const std::optional<DimList>& shape, size_t i, const onnx::NodeProto& node, const std::string& tensor) {
  // The size is tested before the element is read; a dimension held as a name instead of a number
  // fails like a missing one.
  if (!shape || shape->size() <= i || !std::holds_alternative<int64_t>((*shape)[i]))
    fail("{}('{}'): the shape of '{}' has no dimension {}!", node.op_type(), node.name(), tensor, i);
  return std::get<int64_t>((*shape)[i]);
}

}  // namespace

std::span<const FusePair> compiler_fuse_tab() { return kFuseTab; }

// Three tests in turn: the operator pair, the quantisation record, the placement of both nodes. A
// pair turned down by the first returns before the quantisation table is read, so a missing record
// raises no error for it.
bool IRGraph::can_fuse(const onnx::NodeProto& node, const onnx::NodeProto& node2, bool relu,
                       const QuantTab* quant_tab) const {
  // Convolutions are told apart by their group: plain, depthwise or grouped.
  auto conv_op_type = [&]() -> std::string {
    if (node.op_type() != "Conv") return node.op_type();
    const std::string in = node.input_size() > 0 ? node.input(0) : "";
    const std::string w = node.input_size() > 1 ? node.input(1) : "";
    const std::string out = node.output_size() > 0 ? node.output(0) : "";
    const auto i_shape = get_shape(in);
    const auto w_shape = get_shape(w);
    const auto o_shape = get_shape(out);
    const int64_t group = get_attr_int(node, "group");
    // Decided before any dimension is read, so a plain convolution needs no known shapes; with
    // another group, an unknown channel count raises an error.
    if (group == 1) return "Conv";
    // With group 32, an input of 1x32x56x56, weights of 32x1x3x3 and an output of 1x32x56x56 are
    // depthwise; 64 output channels make the same node a GroupConv.
    if (dim_of(i_shape, 1, node, in) == group && dim_of(o_shape, 1, node, out) == group &&
        dim_of(w_shape, 0, node, w) == group)
      return "DwConv";
    return "GroupConv";
  };
  const std::string op = conv_op_type();
  bool matched = false;
  for (const auto& e : kFuseTab)
    if (e.ops[0] == op && e.ops[1] == node2.op_type() &&
        std::find(e.target.begin(), e.target.end(), npu_target) != e.target.end()) {
      matched = true;
      break;
    }
  if (!matched) {
    const bool ux = node.op_type().rfind("ux", 0) == 0;
    // With `relu` set, Relu or Clip may follow any operator whose type does not start with "ux",
    // whatever the target. This is the one way a GroupConv passes, as the table has no row for it.
    if (!(relu && !ux && (node2.op_type() == "Relu" || node2.op_type() == "Clip"))) return false;
  }
  if (quant_tab && !quant_tab->empty()) {
    // The tensor between the two, wherever `node2` reads it.
    const auto& made = node.output();
    const auto link = std::find_if(node2.input().begin(), node2.input().end(), [&](const std::string& name) {
      return !name.empty() && std::find(made.begin(), made.end(), name) != made.end();
    });
    // When `node2` reads none of the outputs of `node`, its first input is looked up instead.
    const std::string in = link != node2.input().end() ? *link : node2.input_size() > 0 ? node2.input(0) : "";
    auto it = quant_tab->find(in);
    if (it == quant_tab->end()) fail("The quantisation table has no record of '{}'!", in);
    if (it->second.contains(std::string(qkey::fake_convert))) return false;
  }
  if (op_target && !op_target->empty()) {
    // A node is looked up by its first output; one without outputs or without an entry does not
    // prevent the fusion.
    for (const auto* n : {&node, &node2}) {
      if (n->output_size() == 0) continue;
      auto it = op_target->find(n->output(0));
      if (it != op_target->end() && (it->second == "cpu" || it->second == "gpu")) return false;
    }
  }
  return true;
}

}  // namespace vexa

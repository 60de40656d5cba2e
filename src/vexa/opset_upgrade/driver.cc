// The opset conversion driver: one walk over the nodes, each handed to its converter.
#include <span>

#include <onnx/defs/schema.h>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/opset_upgrade/internal.h"
#include "vexa/opset_upgrade/opset_upgrade.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace opset_detail;

namespace {

using Converter = bool (*)(IRGraph&, onnx::NodeProto&, const std::string&, int64_t);

constexpr std::string_view kBn[] = {"BatchNormalization"};
constexpr std::string_view kClip[] = {"Clip"};
constexpr std::string_view kResize[] = {"Upsample", "Resize"};
constexpr std::string_view kPad[] = {"Pad"};
constexpr std::string_view kSlice[] = {"Slice"};
constexpr std::string_view kDropout[] = {"Dropout"};
constexpr std::string_view kTopK[] = {"TopK"};
constexpr std::string_view kSoftmax[] = {"Softmax", "Hardmax", "LogSoftmax"};
constexpr std::string_view kSplit[] = {"Split"};
constexpr std::string_view kSqueeze[] = {"Squeeze", "Unsqueeze"};
constexpr std::string_view kUx[] = {"uxSoftmaxV13", "uxLogSoftmaxV13", "uxHardSwish"};
constexpr std::string_view kScatter[] = {"Scatter"};
constexpr std::string_view kRoiAlign[] = {"RoiAlign"};
constexpr std::string_view kIf[] = {"If"};

// Op types (compared as plain strings, whatever the node's domain) to their converter;
// each op type stands in one row. The softmax converter hands nodes back for insertion.
struct Row {
  std::span<const std::string_view> ops;
  Converter convert = nullptr;
  bool softmax = false;
};
const Row kRows[] = {
    {kBn, _convert_bn},           {kClip, _convert_clip},         {kResize, _convert_resize},
    {kPad, _convert_pad},         {kSlice, _convert_slice},       {kDropout, _convert_dropout},
    {kTopK, _convert_topk},       {kSoftmax, nullptr, true},      {REDUCE_OPS, _convert_reducesum},
    {kSplit, _convert_split},     {kSqueeze, _convert_squeeze},   {kUx, _convert_remove_ux},
    {kScatter, _convert_scatter}, {kRoiAlign, _convert_roialign}, {kIf, _convert_if},
};

// The stem of a node's new constants: its name, else "<op>_<first output>".
std::string node_label(const onnx::NodeProto& node) {
  if (!node.name().empty()) return node.name();
  return node.op_type() + "_" + (node.output_size() > 0 ? node.output(0) : std::string());
}

}  // namespace

int64_t max_onnx_opset() {
  const auto& map = onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
  auto it = map.find(onnx::ONNX_DOMAIN);
  if (it == map.end()) fail("The onnx library registers no default-domain opset!");
  return it->second.second;
}

bool opset_convert(IRGraph& ir, int64_t opset) {
  const int64_t highest = max_onnx_opset();
  if (opset > highest)
    fail(logged, "The target opset {} is above {}, the highest opset that the installed onnx knows!", opset, highest);

  std::vector<onnx::NodeProto> nods_add;
  bool converted = false;
  // A Resize is replaced at its own position, by one node or by two (the walk steps over
  // the second); other nodes are added after the walk.
  for (int k = 0; k < ir.node().size(); ++k) {
    const int count = ir.node().size();
    onnx::NodeProto& node = *ir.node().Mutable(k);
    const std::string node_name = node_label(node);
    for (const Row& row : kRows) {
      if (!in_ops(row.ops, node.op_type())) continue;
      if (row.softmax) {
        auto r = _convert_softmax(ir, node, node_name, opset);
        for (auto& n : r.nodes_add) nods_add.push_back(std::move(n));
        converted = converted || r.changed;
      } else {
        converted = row.convert(ir, node, node_name, opset) || converted;
      }
      k += ir.node().size() - count;
      break;
    }
  }
  if (!nods_add.empty()) ir.insert_nodes(nods_add);

  // The model declares the target opset: its header is edited in place, so that every
  // node handle and table of the graph stays valid; custom-domain imports follow.
  onnx::ModelProto& m = ir.model;
  m.set_ir_version(8);
  // The producer stays: the TensorFlow layout rules of the convert stage read it.
  if (m.producer_name().empty()) m.set_producer_name("qz");
  if (m.opset_import_size() == 0) m.add_opset_import();
  m.mutable_opset_import(0)->set_domain("");
  m.mutable_opset_import(0)->set_version(opset);
  ir.infer_shapes(m);
  ir.opset = opset;
  if (converted) ir.rebuild();
  return converted;
}

namespace opset_detail {

void relink_input(IRGraph& ir, onnx::NodeProto& node, int idx, const std::string& name) {
  if (auto it = ir.operands.find(node.input(idx)); it != ir.operands.end()) it->second.outputs.drop(&node);
  node.set_input(idx, name);
  if (!name.empty()) ir.operands[name].outputs.push_back(&node);
}

void relink_output(IRGraph& ir, onnx::NodeProto& node, int idx, const std::string& name) {
  if (auto it = ir.operands.find(node.output(idx)); it != ir.operands.end() && it->second.input == &node)
    it->second.input = nullptr;
  node.set_output(idx, name);
  if (!name.empty()) ir.operands[name].input = &node;
}

void put_input(onnx::NodeProto& node, int idx, const std::string& name) {
  while (node.input_size() <= idx) node.add_input("");
  node.set_input(idx, name);
}

}  // namespace opset_detail

}  // namespace vexa

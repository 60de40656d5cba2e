#include "vexa/opt_engine/quant_stand_ins.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "support/error.h"

namespace vexa::opt_detail {

namespace {

struct Row {
  std::string_view op;
  std::vector<int64_t> positions;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"AffineGrid", {1}},
      {"And", {}},
      {"BatchNormalization", {1, 2, 3, 4}},
      {"BitShift", {}},
      {"BitwiseAnd", {}},
      {"BitwiseNot", {}},
      {"BitwiseOr", {}},
      {"BitwiseXor", {}},
      {"BlackmanWindow", {}},
      {"CenterCropPad", {1}},
      {"Clip", {1, 2}},
      {"Col2Im", {1, 2}},
      {"Compress", {1}},
      {"ConstantOfShape", {}},
      {"ConvInteger", {}},
      {"CumSum", {1}},
      {"DFT", {1, 2}},
      {"Dropout", {1, 2}},
      {"DequantizeLinear", {}},
      {"Expand", {1}},
      {"Gather", {1}},
      {"GatherElements", {1}},
      {"GatherND", {1}},
      {"GRU", {4}},
      {"GridSample", {1}},
      {"HammingWindow", {}},
      {"HannWindow", {}},
      {"InstanceNormalization", {1, 2}},
      {"If", {}},
      {"ImageDecoder", {}},
      {"LSTM", {4, 7}},
      {"Loop", {}},
      {"MaxRoiPool", {1}},
      {"MaxUnpool", {1, 2}},
      {"MatMulInteger", {}},
      {"MelWeightMatrix", {}},
      {"NegativeLogLikelihoodLoss", {1}},
      {"NonMaxSuppression", {2, 3, 4}},
      {"OneHot", {}},
      {"Pad", {1, 2, 3}},
      {"Pow", {1}},
      {"PRelu", {1}},
      {"QLinearConv", {}},
      {"QLinearMatMul", {}},
      {"QuantizeLinear", {1, 2}},
      {"Range", {}},
      {"RNN", {4}},
      {"Reshape", {1}},
      {"Resize", {1, 2, 3}},
      {"ReduceL1", {1}},
      {"ReduceL2", {1}},
      {"ReduceLogSum", {1}},
      {"ReduceLogSumExp", {1}},
      {"ReduceMax", {1}},
      {"ReduceMean", {1}},
      {"ReduceMin", {1}},
      {"ReduceProd", {1}},
      {"ReduceSum", {1}},
      {"ReduceSumSquare", {1}},
      {"RegexFullMatch", {}},
      {"ReverseSequence", {1}},
      {"RoiAlign", {1, 2}},
      {"STFT", {}},
      {"Scan", {}},
      {"Scatter", {1}},
      {"ScatterElements", {1}},
      {"ScatterND", {1}},
      {"SequenceAt", {}},
      {"SequenceErase", {}},
      {"SequenceInsert", {0, 2}},
      {"SequenceLength", {}},
      {"SequenceMap", {}},
      {"Split", {1}},
      {"SplitToSequence", {1}},
      {"Squeeze", {1}},
      {"SoftmaxCrossEntropyLoss", {1}},
      {"Slice", {1, 2, 3, 4}},
      {"StringNormalizer", {}},
      {"StringSplit", {}},
      {"Tile", {1, 2}},
      {"Trilu", {1}},
      {"TopK", {1}},
      {"Upsample", {1}},
      {"Unsqueeze", {1}},
      {"Where", {0}},
      {"Xor", {}},
      {"Bernoulli", {}},
      {"CastLike", {1}},
      {"uxProposal", {2}},
      {"uxGRU", {4}},
      {"uxLSTM", {4, 7}},
  };
  return r;
}

// The axis of `inp`'s output channels, none when the input has no channel rule.
std::optional<int64_t> channel_axis(const IRGraph& ir, const onnx::NodeProto& node, const std::string& inp,
                                    int64_t ndim) {
  int64_t pos = -1;
  for (int i = 0; i < node.input_size(); ++i)
    if (node.input(i) == inp) {
      pos = i;
      break;
    }
  const std::string& op = node.op_type();
  if (pos == 2 && (op == "Conv" || op == "ConvTranspose" || op == "Gemm") && ndim == 1) return 0;
  if (pos != 1 || ndim < 1) return std::nullopt;
  if (op == "Conv") return 0;
  if (op == "ConvTranspose" && ndim >= 2) return 1;
  if (op == "Gemm" && ndim == 2) {
    const AttrValue t = ir.get_attr(node, "transB");
    return std::holds_alternative<int64_t>(t) && std::get<int64_t>(t) ? 0 : 1;
  }
  if ((op == "MatMul" || op == "uxMatMul") && ndim >= 2) return ndim - 1;
  return std::nullopt;
}

}  // namespace

std::optional<std::span<const int64_t>> input_no_quant(std::string_view op_type) {
  static const std::unordered_map<std::string_view, const Row*> index = [] {
    std::unordered_map<std::string_view, const Row*> m;
    for (const Row& r : rows()) m.emplace(r.op, &r);
    return m;
  }();
  auto it = index.find(op_type);
  if (it == index.end()) return std::nullopt;
  return std::span<const int64_t>(it->second->positions);
}

bool skip_no_quant(const IRGraph& ir, const onnx::NodeProto& node, int64_t i) {
  if (i < 0 || i >= node.input_size())
    fail("Input index {} is out of range for '{}' with {} inputs", i, node.name(), node.input_size());
  const std::string& name = node.input(static_cast<int>(i));
  if (ir.get_dtype(name) != DType::float32) return true;
  const std::optional<DimList> shape = ir.get_shape(name);
  if (shape && shape->empty()) return true;
  if (shape && shape->size() == 1) {
    const auto* d = std::get_if<int64_t>(&shape->front());
    if (d && *d == 0) return true;
  }
  const auto positions = input_no_quant(node.op_type());
  if (!positions) return false;
  return positions->empty() || std::find(positions->begin(), positions->end(), i) != positions->end();
}

std::span<const std::string_view> no_change_node() {
  static constexpr std::string_view kOps[] = {"Dropout",   "MaxPool",      "GlobalMaxPool", "Reshape",
                                              "Flatten",   "Resize",       "Pad",           "Slice",
                                              "ScatterND", "GatherND",     "Transpose",     "Squeeze",
                                              "Unsqueeze", "SpaceToDepth", "DepthToSpace",  "MaxRoiPool",
                                              "Identity",  "Gather",       "Tile",          "uxConvTransposePad",
                                              "Expand"};
  return kOps;
}

ConstRange get_const_min_max(const IRGraph& ir, const onnx::NodeProto& node, const std::string& inp,
                             std::string_view qmethod) {
  ConstRange r;
  const std::optional<Array> value = ir.get_const(inp);
  if (!value || value->size() == 0) {
    r.qmethod = "layer";
    return r;
  }
  const std::vector<double> v = value->to_vector<double>();
  const std::optional<int64_t> axis = qmethod == "channel" ? channel_axis(ir, node, inp, value->ndim()) : std::nullopt;
  if (axis) {
    const int64_t channels = value->dim(*axis);
    int64_t inner = 1;
    for (int64_t d = *axis + 1; d < value->ndim(); ++d) inner *= value->dim(d);
    r.min.assign(static_cast<size_t>(channels), std::numeric_limits<double>::infinity());
    r.max.assign(static_cast<size_t>(channels), -std::numeric_limits<double>::infinity());
    for (size_t k = 0; k < v.size(); ++k) {
      const auto c = static_cast<size_t>((static_cast<int64_t>(k) / inner) % channels);
      r.min[c] = std::min(r.min[c], v[k]);
      r.max[c] = std::max(r.max[c], v[k]);
    }
    r.qmethod = "channel";
    return r;
  }
  r.min = {*std::min_element(v.begin(), v.end())};
  r.max = {*std::max_element(v.begin(), v.end())};
  r.qmethod = "layer";
  return r;
}

}  // namespace vexa::opt_detail

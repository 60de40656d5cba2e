// Unique names and the fixed operator-type lists.
#include <fmt/format.h>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

namespace {

// A node name of the last rebuild, or a tensor name the graph knows.
bool name_taken(const IRGraph& ir, const std::string& name) {
  // Node and tensor names are tested together, so a joined name is new in both roles.
  return ir.nodes.contains(name) || ir.operands.contains(name) || ir.is_const(name) || ir.is_graph_input(name) ||
         ir.is_graph_output(name);
}

}  // namespace

// With "conv" and "_pad" the candidates are "conv_pad", "conv_pad+", "conv_pad++" and so on. The
// graph is not changed and the name is not reserved, so a second call before the name is put to
// use returns the same one.
std::string node_name_join(const IRGraph& ir, std::string_view name, std::string_view post) {
  std::string candidate = std::string(name) + std::string(post);
  while (name_taken(ir, candidate)) candidate += '+';
  return candidate;
}

// Node names are left out on purpose of the test: a name borne only by a node gives false here,
// while name_taken gives true.
bool tensor_name_taken(const IRGraph& ir, std::string_view name) {
  const std::string key(name);
  return ir.operands.contains(key) || ir.is_const(key) || ir.is_graph_input(key) || ir.is_graph_output(key);
}

std::string tensor_name_join(const IRGraph& ir, std::string_view name, std::string_view post, const QuantTab* records) {
  const std::string base = std::string(name) + std::string(post);
  // has_node_name is asked besides name_taken because ir.nodes only reflects the last rebuild.
  // Without records, only the graph's names count.
  const auto taken = [&](const std::string& n) {
    return name_taken(ir, n) || ir.has_node_name(n) || (records && records->contains(n));
  };
  std::string candidate = base;
  // The number is always put on the base, not on the previous candidate: with "x" and "x_1" taken
  // the result is "x_2", not "x_1_2". As with node_name_join, nothing is reserved, so the caller
  // has to register the name before asking for another.
  for (int64_t k = 1; taken(candidate); ++k) candidate = fmt::format("{}_{}", base, k);
  return candidate;
}

// Being listed means that a type is standard, not that it exists at the model's opset: Gelu and
// StringSplit, which came with opset 20, are listed at the default of 19 too, and so is Scatter,
// deprecated since opset 11. The two sorted runs do not form one sorted list ("Xor" is followed by
// "AffineGrid"), so a binary search over the whole would miss entries.
std::vector<std::string> onnx_op_list(int64_t /*opset*/) {
  return {
      // operators
      "Abs", "Acos", "Acosh", "Add", "And", "ArgMax", "ArgMin", "Asin", "Asinh", "Atan", "Atanh", "AveragePool",
      "BatchNormalization", "BitShift", "BitwiseAnd", "BitwiseNot", "BitwiseOr", "BitwiseXor", "Cast", "Ceil", "Col2Im",
      "Compress", "Concat", "ConcatFromSequence", "Constant", "ConstantOfShape", "Conv", "ConvInteger", "ConvTranspose",
      "Cos", "Cosh", "CumSum", "DFT", "DeformConv", "DepthToSpace", "DequantizeLinear", "Det", "Div", "Dropout",
      "Einsum", "Equal", "Erf", "Exp", "Expand", "EyeLike", "Flatten", "Floor", "GRU", "Gather", "GatherElements",
      "GatherND", "Gemm", "GlobalAveragePool", "GlobalLpPool", "GlobalMaxPool", "Greater", "GridSample", "Hardmax",
      "Identity", "If", "ImageDecoder", "InstanceNormalization", "IsInf", "IsNaN", "LRN", "LSTM", "Less", "Log", "Loop",
      "LpNormalization", "LpPool", "MatMul", "MatMulInteger", "Max", "MaxPool", "MaxRoiPool", "MaxUnpool", "Mean",
      "MelWeightMatrix", "Min", "Mod", "Mul", "Multinomial", "Neg", "NonMaxSuppression", "NonZero", "Not", "OneHot",
      "Optional", "OptionalGetElement", "OptionalHasElement", "Or", "Pad", "Pow", "QLinearConv", "QLinearMatMul",
      "QuantizeLinear", "RNN", "RandomNormal", "RandomNormalLike", "RandomUniform", "RandomUniformLike", "Reciprocal",
      "ReduceMax", "ReduceMean", "ReduceMin", "ReduceProd", "ReduceSum", "RegexFullMatch", "Reshape", "Resize",
      "ReverseSequence", "RoiAlign", "Round", "STFT", "Scan", "Scatter", "ScatterElements", "ScatterND", "SequenceAt",
      "SequenceConstruct", "SequenceEmpty", "SequenceErase", "SequenceInsert", "SequenceLength", "Shape", "Sigmoid",
      "Sign", "Sin", "Sinh", "Size", "Slice", "SpaceToDepth", "Split", "SplitToSequence", "Sqrt", "Squeeze",
      "StringConcat", "StringNormalizer", "StringSplit", "Sub", "Sum", "Tan", "Tanh", "TfIdfVectorizer", "Tile", "TopK",
      "Transpose", "Trilu", "Unique", "Unsqueeze", "Where", "Xor",
      // function-defined operators
      "AffineGrid", "Bernoulli", "BlackmanWindow", "CastLike", "Celu", "CenterCropPad", "Clip", "DynamicQuantizeLinear",
      "Elu", "Gelu", "GreaterOrEqual", "GroupNormalization", "HammingWindow", "HannWindow", "HardSigmoid", "HardSwish",
      "LayerNormalization", "LeakyRelu", "LessOrEqual", "LogSoftmax", "MeanVarianceNormalization", "Mish",
      "NegativeLogLikelihoodLoss", "PRelu", "Range", "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp",
      "ReduceSumSquare", "Relu", "Selu", "SequenceMap", "Shrink", "Softmax", "SoftmaxCrossEntropyLoss", "Softplus",
      "Softsign", "ThresholdedRelu"};
}

// These types are in onnx_op_list as well, so code that treats the two groups differently has to
// test this list first.
std::vector<std::string> vexac_no_lower_ops_list() { return {"If", "Loop", "Optional", "Scan", "SequenceMap"}; }

}  // namespace vexa

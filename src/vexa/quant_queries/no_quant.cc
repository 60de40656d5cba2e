/*
 * Decides whether a node input stays unquantised from its element type, its shape and a fixed
 * table keyed by op type. The overload for a graph node checks the index, fetches dtype and shape
 * from the graph and passes them to the overload for plain values, which holds the whole rule.
 * Table lookups go through a hash index built on first use. Compile-time checks guard the table's
 * row count and the uniqueness of its op types.
 */
#include "vexa/quant_queries/no_quant.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <variant>

#include "support/error.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

namespace {

// The table rows hold spans that point at these arrays without copying them, so the arrays need
// static storage. The digits in a name are its positions: k47 is {4, 7}.
constexpr int64_t k0[] = {0};
constexpr int64_t k1[] = {1};
constexpr int64_t k2[] = {2};
constexpr int64_t k4[] = {4};
constexpr int64_t k02[] = {0, 2};
constexpr int64_t k12[] = {1, 2};
constexpr int64_t k47[] = {4, 7};
constexpr int64_t k123[] = {1, 2, 3};
constexpr int64_t k234[] = {2, 3, 4};
constexpr int64_t k1234[] = {1, 2, 3, 4};

// Input positions that are never quantised; an empty list: no input of the op type is.
constexpr NoQuantRow kTab[] = {
    {"AffineGrid", k1},
    {"And", {}},
    {"BatchNormalization", k1234},
    {"BitShift", {}},
    {"BitwiseAnd", {}},
    {"BitwiseNot", {}},
    {"BitwiseOr", {}},
    {"BitwiseXor", {}},
    {"BlackmanWindow", {}},
    {"CenterCropPad", k1},
    {"Clip", k12},
    {"Col2Im", k12},
    {"Compress", k1},
    {"ConstantOfShape", {}},
    {"ConvInteger", {}},
    {"CumSum", k1},
    {"DFT", k12},
    {"Dropout", k12},
    {"DequantizeLinear", {}},
    {"Expand", k1},
    {"Gather", k1},
    {"GatherElements", k1},
    {"GatherND", k1},
    {"GRU", k4},
    {"GridSample", k1},
    {"HammingWindow", {}},
    {"HannWindow", {}},
    {"InstanceNormalization", k12},
    {"If", {}},
    {"ImageDecoder", {}},
    {"LSTM", k47},
    {"Loop", {}},
    {"MaxRoiPool", k1},
    {"MaxUnpool", k12},
    {"MatMulInteger", {}},
    {"MelWeightMatrix", {}},
    {"NegativeLogLikelihoodLoss", k1},
    {"NonMaxSuppression", k234},
    {"OneHot", {}},
    {"Pad", k123},
    {"Pow", k1},
    {"PRelu", k1},
    {"QLinearConv", {}},
    {"QLinearMatMul", {}},
    {"QuantizeLinear", k12},
    {"Range", {}},
    {"RNN", k4},
    {"Reshape", k1},
    {"Resize", k123},
    {"ReduceL1", k1},
    {"ReduceL2", k1},
    {"ReduceLogSum", k1},
    {"ReduceLogSumExp", k1},
    {"ReduceMax", k1},
    {"ReduceMean", k1},
    {"ReduceMin", k1},
    {"ReduceProd", k1},
    {"ReduceSum", k1},
    {"ReduceSumSquare", k1},
    {"RegexFullMatch", {}},
    {"ReverseSequence", k1},
    {"RoiAlign", k12},
    {"STFT", {}},
    {"Scan", {}},
    {"Scatter", k1},
    {"ScatterElements", k1},
    {"ScatterND", k1},
    {"SequenceAt", {}},
    {"SequenceErase", {}},
    {"SequenceInsert", k02},
    {"SequenceLength", {}},
    {"SequenceMap", {}},
    {"Split", k1},
    {"SplitToSequence", k1},
    {"Squeeze", k1},
    {"SoftmaxCrossEntropyLoss", k1},
    {"Slice", k1234},
    {"StringNormalizer", {}},
    {"StringSplit", {}},
    {"Tile", k12},
    {"Trilu", k1},
    {"TopK", k1},
    {"Upsample", k1},
    {"Unsqueeze", k1},
    {"Where", k0},
    {"Xor", {}},
    {"Bernoulli", {}},
    {"CastLike", k1},
    {"uxProposal", k2},
    {"uxGRU", k4},
    {"uxLSTM", k47},
};

// Each op type has one row: the table is checked once, when it is compiled.
consteval bool op_types_unique() {
  // Without this check a repeated op type would go unnoticed: the index built in input_no_quant
  // keeps the first row and drops the second.
  for (size_t i = 0; i < std::size(kTab); ++i)
    for (size_t j = i + 1; j < std::size(kTab); ++j)
      if (kTab[i].op_type == kTab[j].op_type) return false;
  return true;
}
// Adding or removing a row means changing this count as well.
static_assert(std::size(kTab) == 91, "tab_input_no_quant has 91 rows");
static_assert(op_types_unique(), "an op type is listed twice in tab_input_no_quant");

}  // namespace

std::span<const NoQuantRow> tab_input_no_quant() { return kTab; }

std::optional<NoQuantRow> input_no_quant(std::string_view op_type) {
  // Built once, on the first call, with thread-safe initialisation. Keys and pointers refer to
  // static data, so they stay valid for the whole run.
  static const std::unordered_map<std::string_view, const NoQuantRow*> index = [] {
    std::unordered_map<std::string_view, const NoQuantRow*> m;
    for (const NoQuantRow& row : kTab) m.emplace(row.op_type, &row);
    return m;
  }();
  auto it = index.find(op_type);
  // No row and an empty row mean opposite things to skip_no_quant: the first allows quantising
  // every input, the second none.
  if (it == index.end()) return std::nullopt;
  return *it->second;
}

bool skip_no_quant(std::string_view op_type, int64_t i, std::optional<DType> dtype,
                   const std::optional<DimList>& shape) {
  // An empty optional compares unequal to float32, so an unknown dtype ends here too.
  if (dtype != DType::float32) return true;
  // An unknown shape does not cause a skip; the decision then falls to the table.
  if (shape && shape->empty()) return true;
  if (shape && shape->size() == 1) {
    // A dimension that is not held as an integer yields null here and is not taken for zero. Only
    // rank one is tested, so [0, 3] goes on to the table.
    const auto* d = std::get_if<int64_t>(&shape->front());
    if (d && *d == 0) return true;
  }
  const std::optional<NoQuantRow> row = input_no_quant(op_type);
  if (!row) return false;
  // For "Clip", with positions {1, 2}, input 0 gives false and input 1 true; for "And", whose list
  // is empty, any index gives true.
  return row->positions.empty() || std::ranges::find(row->positions, i) != row->positions.end();
}

bool skip_no_quant(const IRGraph& ir, const onnx::NodeProto& node, int64_t i) {
  // Checked before the access below, which needs a valid index; it also ensures that the narrowing
  // to int loses nothing.
  if (i < 0 || i >= node.input_size())
    fail("Input index {} is out of range for '{}' with {} inputs", i, node.name(), node.input_size());
  const std::string& name = node.input(static_cast<int>(i));
  return skip_no_quant(node.op_type(), i, ir.get_dtype(name), ir.get_shape(name));
}

}  // namespace vexa

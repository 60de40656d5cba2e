// Doc-string headings of the annotation text: the formal ONNX names of operator inputs and
// outputs, from the operator schemas of the onnx library with the table's exceptions.
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <onnx/defs/schema.h>

#include "vexa/graph_export/quant_export.h"

namespace vexa {

namespace {

using Names = std::vector<std::string>;

// The position in a list is the operand index of the node, so the order of the names matters.
// Lists may be empty or shorter than the node's operands; get_io_type then makes up a heading from
// the index.
struct IoNames {
  Names inputs, outputs;
};

// The op types that have headings, in table order.
constexpr std::string_view kIoTypes[] = {"Abs",
                                         "Acos",
                                         "Acosh",
                                         "Add",
                                         "And",
                                         "ArgMax",
                                         "ArgMin",
                                         "Asin",
                                         "Asinh",
                                         "Atan",
                                         "Atanh",
                                         "AveragePool",
                                         "BatchNormalization",
                                         "BitShift",
                                         "Cast",
                                         "Ceil",
                                         "Clip",
                                         "Compress",
                                         "ConcatFromSequence",
                                         "Constant",
                                         "ConstantOfShape",
                                         "Conv",
                                         "ConvInteger",
                                         "ConvTranspose",
                                         "Cos",
                                         "Cosh",
                                         "CumSum",
                                         "DepthToSpace",
                                         "DequantizeLinear",
                                         "Det",
                                         "Div",
                                         "Dropout",
                                         "Elu",
                                         "Equal",
                                         "Erf",
                                         "Exp",
                                         "Expand",
                                         "EyeLike",
                                         "Flatten",
                                         "Floor",
                                         "GRU",
                                         "Gather",
                                         "GatherElements",
                                         "GatherND",
                                         "Gemm",
                                         "GlobalAveragePool",
                                         "GlobalLpPool",
                                         "GlobalMaxPool",
                                         "Greater",
                                         "HardSigmoid",
                                         "Hardmax",
                                         "Identity",
                                         "InstanceNormalization",
                                         "IsInf",
                                         "IsNaN",
                                         "LRN",
                                         "LSTM",
                                         "LeakyRelu",
                                         "Less",
                                         "Log",
                                         "Loop",
                                         "LpNormalization",
                                         "LpPool",
                                         "MatMul",
                                         "uxMatMul",
                                         "MatMulInteger",
                                         "MaxPool",
                                         "MaxRoiPool",
                                         "MaxUnpool",
                                         "Mod",
                                         "Mul",
                                         "Multinomial",
                                         "Neg",
                                         "NonMaxSuppression",
                                         "NonZero",
                                         "Not",
                                         "OneHot",
                                         "Optional",
                                         "OptionalGetElement",
                                         "OptionalHasElement",
                                         "Or",
                                         "PRelu",
                                         "Pad",
                                         "Pow",
                                         "QLinearConv",
                                         "QLinearMatMul",
                                         "QuantizeLinear",
                                         "RNN",
                                         "RandomNormal",
                                         "RandomNormalLike",
                                         "RandomUniform",
                                         "RandomUniformLike",
                                         "Reciprocal",
                                         "ReduceL1",
                                         "ReduceL2",
                                         "ReduceLogSum",
                                         "ReduceLogSumExp",
                                         "ReduceMax",
                                         "ReduceMean",
                                         "ReduceMin",
                                         "ReduceProd",
                                         "ReduceSum",
                                         "ReduceSumSquare",
                                         "Relu",
                                         "Reshape",
                                         "Resize",
                                         "ReverseSequence",
                                         "RoiAlign",
                                         "Round",
                                         "ScatterElements",
                                         "ScatterND",
                                         "Selu",
                                         "SequenceAt",
                                         "SequenceEmpty",
                                         "SequenceErase",
                                         "SequenceInsert",
                                         "SequenceLength",
                                         "Shape",
                                         "Shrink",
                                         "Sigmoid",
                                         "Sign",
                                         "Sin",
                                         "Sinh",
                                         "Size",
                                         "Slice",
                                         "Softplus",
                                         "Softsign",
                                         "SpaceToDepth",
                                         "Sqrt",
                                         "Squeeze",
                                         "StringNormalizer",
                                         "Sub",
                                         "Tan",
                                         "Tanh",
                                         "TfIdfVectorizer",
                                         "ThresholdedRelu",
                                         "Tile",
                                         "TopK",
                                         "Transpose",
                                         "Trilu",
                                         "Unique",
                                         "Unsqueeze",
                                         "Where",
                                         "Xor",
                                         "Bernoulli",
                                         "CastLike",
                                         "Celu",
                                         "DynamicQuantizeLinear",
                                         "GreaterOrEqual",
                                         "HardSwish",
                                         "LessOrEqual",
                                         "LogSoftmax",
                                         "MeanVarianceNormalization",
                                         "LayerNormalization",
                                         "uxNorm",
                                         "NegativeLogLikelihoodLoss",
                                         "Range",
                                         "Softmax",
                                         "SoftmaxCrossEntropyLoss"};
// Catches an entry lost or added by accident. Whoever changes the list on purpose has to change
// this number with it. An op type left out of the list still gets headings, but generic ones.
static_assert(std::size(kIoTypes) == 159);

// Entries that differ from the schemas (or whose schema changed its inputs over the
// versions, or that have none); they hold whatever the graph's opset.
struct Exception {
  // A view that does not own its text. The entries are built from string literals, which live as
  // long as the program, so the view can also serve as a key in io_types.
  std::string_view op_type;
  IoNames names;
};
// Built on the first call and kept from then on. io_types lays these entries over the names from
// the schemas, so an entry here replaces both lists of its op type, not just the names that
// differ. A new entry must therefore spell out the inputs and the outputs in full.
const std::vector<Exception>& exceptions() {
  static const std::vector<Exception> table = [] {
    // Optional operands are listed as well, at their fixed positions. For Clip, index 2 is max
    // even when the node leaves its min input empty, because the index counts positions and not
    // the operands in use.
    std::vector<Exception> t = {
        {"uxMatMul", {{"A", "B", "C"}, {"Y"}}},
        {"uxNorm", {{"X", "W", "B"}, {"Y"}}},
        {"QLinearMatMul",
         {{"a", "a_scale", "a_zero_point", "b", "b_scale", "b_zero_point", "y_scale", "y_zero_point", "B"}, {"y"}}},
        {"Softplus", {{"input"}, {"output"}}},
        {"Clip", {{"input", "min", "max"}, {"output"}}},
        {"Dropout", {{"data", "ratio", "training_mode"}, {"output", "mask"}}},
        {"Pad", {{"data", "pads", "constant_value"}, {"output"}}},
        {"Resize", {{"X", "roi", "scales", "sizes"}, {"Y"}}},
        {"Reshape", {{"data", "shape"}, {"reshaped"}}},
        {"Slice", {{"data", "starts", "ends", "axes", "steps"}, {"output"}}},
        {"Tile", {{"input", "repeats"}, {"output"}}},
        {"TopK", {{"X", "K"}, {"Values", "Indices"}}},
        {"Squeeze", {{"data", "axes"}, {"squeezed"}}},
        {"Unsqueeze", {{"data", "axes"}, {"expanded"}}},
        {"Loop", {{"M", "cond", "v_initial"}, {"v_final_and_scan_outputs"}}},
    };
    // The ten reductions share one pair of lists. Axes is named as the second input for all of
    // them, whichever form the newest schema of an op has.
    for (std::string_view op : {"ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMean",
                                "ReduceMin", "ReduceProd", "ReduceSum", "ReduceSumSquare"})
      t.push_back({op, {{"data", "axes"}, {"reduced"}}});
    return t;
  }();
  return table;
}

// BatchNormalization's entries, by opset.
const IoNames kBatchNorm12 = {{"X", "scale", "B", "mean", "var"}, {"Y", "mean", "var", "saved_mean", "saved_var"}};
// Compared with the entry for opset 12, the outputs shrink from five to three. Output 3 is
// therefore headed "saved_mean: " at opset 12, while at opset 15 it lies past the end of the list
// and becomes "Y3: ".
const IoNames kBatchNorm15 = {{"X", "scale", "B", "input_mean", "input_var"}, {"Y", "running_mean", "running_var"}};

// The formal parameter names of the newest default-domain schema the onnx library holds.
IoNames schema_names(std::string_view op_type) {
  IoNames out;
  // INT_MAX is the highest opset version allowed, so the lookup yields the newest schema, and the
  // empty domain is the default ONNX one. The graph's own opset plays no part, which is why op
  // types whose operands changed over the versions need an entry in exceptions().
  const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(std::string(op_type), INT_MAX, "");
  // An op type unknown to the library gives two empty lists and no error. For uxMatMul and uxNorm
  // that is enough, because io_types replaces their entries right after.
  if (!schema) return out;
  // A schema lists a variadic parameter once, however many operands the node passes for it. The
  // operands after the first have no name of their own and get a heading made from their index.
  for (const auto& p : schema->inputs()) out.inputs.push_back(p.GetName());
  for (const auto& p : schema->outputs()) out.outputs.push_back(p.GetName());
  return out;
}

// The plain entries (every key but BatchNormalization), built once.
const std::unordered_map<std::string_view, IoNames>& io_types() {
  // The keys are views of the literals in kIoTypes and exceptions(), so the table copies no op
  // type text and the keys stay valid. Nothing changes the table after it is built, so the
  // pointers that lookup hands out stay valid as well.
  static const std::unordered_map<std::string_view, IoNames> table = [] {
    std::unordered_map<std::string_view, IoNames> t;
    // BatchNormalization is left out because its names depend on the opset, which this table does
    // not know; lookup answers for it before it gets here.
    for (std::string_view op : kIoTypes)
      if (op != "BatchNormalization") t.emplace(op, schema_names(op));
    // Has to follow the loop over the schemas. By then each of these op types already has an
    // entry, which insert_or_assign replaces; in the reverse order emplace would keep the
    // exception and ignore the schema, but an op type added only to exceptions() would work either
    // way.
    for (const Exception& e : exceptions()) t.insert_or_assign(e.op_type, e.names);
    return t;
  }();
  return table;
}

// Gives null when there are no names for the op type, which is no error: the caller falls back to
// generic headings. The result points to static data, so it must not be freed and may be kept.
const IoNames* lookup(std::string_view op_type, int64_t opset) {
  if (op_type == "BatchNormalization") {
    // Only the opsets 12 and 15 have names, and the match is exact. At opset 13 the result is
    // null, so the inputs of a BatchNormalization are headed "X: ", "X1: ", "X2: " and so on. This
    // op type never falls through to the table below.
    if (opset == 12) return &kBatchNorm12;
    if (opset == 15) return &kBatchNorm15;
    return nullptr;
  }
  // The opset has no influence from here on: a Reshape gets the same names at every opset.
  const auto& t = io_types();
  const auto it = t.find(op_type);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace

std::string get_io_type(std::string_view op_type, bool is_input, int64_t idx, int64_t opset) {
  if (const IoNames* names = lookup(op_type, opset)) {
    const Names& list = is_input ? names->inputs : names->outputs;
    // The range test covers negative indexes and operands past the named ones, and both go on to
    // the generic heading. Reshape's input 1 gives "shape: ", while input 3 of a Loop, one past
    // its three names, gives "X3: ".
    if (idx >= 0 && idx < static_cast<int64_t>(list.size())) return fmt::format("{}: ", list[static_cast<size_t>(idx)]);
  }
  // The first operand carries no number, so the inputs of an op type outside the table, such as
  // Concat, read "X: ", "X1: ", "X2: ", and its outputs start with "Y: ". A negative index also
  // yields the form without a number.
  return fmt::format("{}{}: ", is_input ? "X" : "Y", idx > 0 ? std::to_string(idx) : std::string());
}

}  // namespace vexa

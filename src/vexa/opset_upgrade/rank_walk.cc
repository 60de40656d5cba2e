// The rank of a tensor that shape inference leaves unranked, found from the nodes that make
// it: every operator whose output rank follows from its inputs' ranks and its attributes.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/opset_upgrade/internal.h"

namespace vexa::opset_detail {

namespace {

// Op types whose outputs have the rank of their first input: element-wise ones, and those that
// pool, normalise, pad, cut or move their input (a BatchNormalization's first output alone:
// its statistics are vectors).
constexpr std::string_view kElementwise[] = {"Abs",      "Acos",        "Acosh",      "Asin",    "Asinh",
                                             "Atan",     "Atanh",       "BitwiseNot", "Cast",    "CastLike",
                                             "Ceil",     "Celu",        "Clip",       "Cos",     "Cosh",
                                             "Dropout",  "Elu",         "Erf",        "Exp",     "Floor",
                                             "Gelu",     "HardSigmoid", "HardSwish",  "Hardmax", "Identity",
                                             "IsInf",    "IsNaN",       "LeakyRelu",  "Log",     "LogSoftmax",
                                             "Mish",     "Neg",         "Not",        "PRelu",   "Reciprocal",
                                             "Relu",     "Round",       "Selu",       "Shrink",  "Sigmoid",
                                             "Sign",     "Sin",         "Sinh",       "Softmax", "Softplus",
                                             "Softsign", "Sqrt",        "Tan",        "Tanh",    "ThresholdedRelu"};
// Looked up together with kElementwise in made_by. Operators with several outputs, such as Split
// and TopK, give this rank to each of them; BatchNormalization is the exception that made_by
// filters by output name.
constexpr std::string_view kSameRank[] = {"AveragePool",
                                          "BatchNormalization",
                                          "Conv",
                                          "ConvTranspose",
                                          "CumSum",
                                          "DepthToSpace",
                                          "DequantizeLinear",
                                          "GatherElements",
                                          "GlobalAveragePool",
                                          "GlobalLpPool",
                                          "GlobalMaxPool",
                                          "GroupNormalization",
                                          "InstanceNormalization",
                                          "LRN",
                                          "LayerNormalization",
                                          "LpNormalization",
                                          "LpPool",
                                          "MaxPool",
                                          "MeanVarianceNormalization",
                                          "Pad",
                                          "QuantizeLinear",
                                          "Resize",
                                          "ReverseSequence",
                                          "Scatter",
                                          "ScatterElements",
                                          "ScatterND",
                                          "Slice",
                                          "SpaceToDepth",
                                          "Split",
                                          "Tile",
                                          "TopK",
                                          "Transpose",
                                          "Trilu",
                                          "Upsample"};
// Op types that broadcast their inputs: the output has the largest rank among them.
constexpr std::string_view kBroadcast[] = {"Add",        "And",         "BitShift", "BitwiseAnd", "BitwiseOr",
                                           "BitwiseXor", "Div",         "Equal",    "Greater",    "GreaterOrEqual",
                                           "Less",       "LessOrEqual", "Max",      "Mean",       "Min",
                                           "Mod",        "Mul",         "Or",       "Pow",        "Sub",
                                           "Sum",        "Where",       "Xor"};
// Op types whose window attribute gives the rank where the input's is unknown.
constexpr std::string_view kWindowed[] = {"AveragePool", "LpPool", "MaxPool", "Conv", "ConvTranspose"};

// Bounds the walk up the graph.
constexpr int kMostSteps = 256;

// None both for an absent attribute and for one of another type, so a caller that needs the
// operator's default supplies it with value_or.
std::optional<int64_t> int_attr(const IRGraph& ir, const onnx::NodeProto& n, std::string_view name) {
  const AttrValue v = ir.get_attr(n, name, false);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

// An attribute that is present but empty comes back as an empty vector, not as none; callers that
// care test both.
std::optional<std::vector<int64_t>> ints_attr(const IRGraph& ir, const onnx::NodeProto& n, std::string_view name) {
  const AttrValue v = ir.get_attr(n, name, false);
  if (const auto* i = std::get_if<std::vector<int64_t>>(&v)) return *i;
  return std::nullopt;
}

// The number of elements of a 1-D tensor (a shape or axes input): from its value or its shape.
std::optional<int64_t> length_of(const IRGraph& ir, const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A constant of another rank falls through to the shape check below. An empty 1-D constant
  // counts as 0, which is how a Reshape to a scalar gets rank 0.
  if (const std::optional<Array> c = ir.get_const(name); c && c->ndim() == 1) return c->size();
  const std::optional<DimList> len = ir.get_shape(name);
  // A computed shape input still tells the rank if its own extent is known: an int64 tensor of
  // shape [4] holds four entries, whatever their values.
  if (len && len->size() == 1 && (*len)[0].has_value() && (*len)[0].value() >= 0) return (*len)[0].value();
  return std::nullopt;
}

// The distinct axes in `axes` of a tensor of rank `rank`; none where one lies outside it.
std::optional<int64_t> distinct_axes(const std::vector<int64_t>& axes, int64_t rank) {
  // Axes are counted after normalising, so two spellings of one axis count once: {-1, 2} at rank 3
  // both become 2 and give 1, while {3} at rank 3 gives none.
  std::set<int64_t> seen;
  for (int64_t a : axes) {
    const int64_t at = a < 0 ? a + rank : a;
    if (at < 0 || at >= rank) return std::nullopt;
    seen.insert(at);
  }
  return static_cast<int64_t>(seen.size());
}

// A depth-first walk from a tensor to its producers: `of` answers for a tensor, made_by for the
// node behind it, and the two call each other until a constant or a known shape ends the branch.
class RankWalk {
 public:
  explicit RankWalk(const IRGraph& ir) : ir_(ir) {}

  // Sources are tried from the surest to the most costly: an earlier answer, a constant's
  // dimensions, the inferred shape, then the producing node. `depth` counts the producers passed
  // so far.
  std::optional<int64_t> of(const std::string& name, int depth = 0) {
    if (name.empty()) return std::nullopt;
    if (const auto it = seen_.find(name); it != seen_.end()) return it->second;
    // The placeholder must stand before made_by runs: a tensor that is reached again through its
    // own inputs then finds this entry and stops instead of recursing without end.
    seen_.emplace(name, std::nullopt);  // a cycle holds no rank
    std::optional<int64_t> rank;
    if (const onnx::TensorProto* c = ir_.get_const_tensor(name)) {
      rank = c->dims_size();
    } else if (const std::optional<DimList> shape = ir_.get_shape(name); shape && !shape->empty()) {
      // Only a non-empty shape settles the rank here; an empty one is taken as no answer, and the
      // walk goes on to the producer.
      rank = static_cast<int64_t>(shape->size());
    } else if (const std::vector<const onnx::NodeProto*> pre = ir_.pre_nodes(name);
               pre.size() == 1 && depth < kMostSteps) {
      // Needs exactly one producer; a graph input has none and stays unknown. The depth limit
      // keeps a long chain of nodes from exhausting the call stack.
      rank = made_by(*pre[0], name, depth + 1);
    }
    // Looked up anew because the recursion may have added entries and rehashed the map, which
    // invalidates iterators.
    seen_[name] = rank;
    return rank;
  }

 private:
  // The rank of `out`, an output of `n`.
  std::optional<int64_t> made_by(const onnx::NodeProto& n, const std::string& out, int depth) {
    const std::string& op = n.op_type();
    // An input past the end of the list and an optional one left as an empty name both give none.
    // The depth passes unchanged, since `of` adds the step.
    const auto input = [&](int i) { return n.input_size() > i ? of(n.input(i), depth) : std::nullopt; };
    // The input's rank plays no part: a target shape [0, -1] has two entries, so the output has
    // rank 2.
    if (op == "Reshape") return n.input_size() >= 2 ? length_of(ir_, n.input(1)) : std::nullopt;
    if (in_ops(kElementwise, op) || in_ops(kSameRank, op)) {
      if (op == "BatchNormalization" && n.output(0) != out) return std::nullopt;
      if (n.input_size() < 1) return std::nullopt;
      // The cases below are fallbacks for an input whose own rank can't be found.
      if (const std::optional<int64_t> r = input(0)) return r;
      if (in_ops(kWindowed, op)) return windowed(n, depth);
      if (op == "Resize" || op == "Upsample") {
        // Scales and sizes hold one entry per axis, so four scales mean rank 4. Later inputs go
        // first, and the loop reaches down to input 1, where Upsample and the opset-10 Resize keep
        // their scales; empty inputs are passed over.
        for (int i = n.input_size() - 1; i >= 1; --i)
          if (const std::optional<int64_t> len = length_of(ir_, n.input(i)); len && *len > 0) return len;
      }
      return std::nullopt;
    }
    if (in_ops(kBroadcast, op)) {
      if (n.input_size() < 1) return std::nullopt;
      int64_t r = 0;
      for (const std::string& in : n.input()) {
        // One unknown input spoils the answer, as it might have the largest rank. Ranks 4 and 1
        // give 4.
        const std::optional<int64_t> ri = of(in, depth);
        if (!ri) return std::nullopt;
        r = std::max(r, *ri);
      }
      return r;
    }
    if (op == "Concat") {
      // Concat requires equal ranks of its inputs, so the first one found is enough.
      for (const std::string& in : n.input())
        if (const std::optional<int64_t> r = of(in, depth)) return r;
      return std::nullopt;
    }
    if (in_ops(REDUCE_OPS, op) || op == "ArgMax" || op == "ArgMin") return reduced(n, depth);
    if (op == "Unsqueeze" || op == "Squeeze") return squeezed(n, depth);
    // Fixed by the operators themselves: NonZero, for one, gives a matrix of [input rank, number
    // of hits].
    if (op == "Flatten" || op == "Gemm" || op == "NonZero") return 2;
    if (op == "Shape" || op == "Range") return 1;
    if (op == "Size") return 0;
    if (op == "ConstantOfShape") return n.input_size() >= 1 ? length_of(ir_, n.input(0)) : std::nullopt;
    if (op == "OneHot") {
      // The new axis holds the one-hot vector: indices of rank 2 give an output of rank 3.
      const std::optional<int64_t> r = input(0);
      return r ? std::optional<int64_t>(*r + 1) : std::nullopt;
    }
    if (op == "Gather") {
      // The indices' axes replace the gathered one: data of rank 4 with a scalar index gives 4 + 0
      // - 1 = 3, with a 1-D index 4.
      const std::optional<int64_t> r = input(0), q = input(1);
      return r && q && *r >= 1 ? std::optional<int64_t>(*r + *q - 1) : std::nullopt;
    }
    if (op == "Expand") {
      const std::optional<int64_t> r = input(0);
      // Expand broadcasts both ways, so a target shape shorter than the input doesn't lower the
      // rank: rank 4 with two entries stays 4.
      const std::optional<int64_t> len = n.input_size() >= 2 ? length_of(ir_, n.input(1)) : std::nullopt;
      return r && len ? std::optional<int64_t>(std::max(*r, *len)) : std::nullopt;
    }
    if (op == "MatMul") {
      const std::optional<int64_t> a = input(0), b = input(1);
      if (!a || !b || *a < 1 || *b < 1) return std::nullopt;
      // A 1-D operand loses its only axis in the product: two vectors give a scalar, and a vector
      // times a rank-3 tensor gives rank 2. Otherwise the batch axes broadcast and the larger rank
      // holds.
      if (*a == 1 && *b == 1) return 0;
      if (*a == 1) return *b - 1;
      if (*b == 1) return *a - 1;
      return std::max(*a, *b);
    }
    // An operator without a rule gives none rather than a guess, and the caller must cope with an
    // unknown rank.
    return std::nullopt;
  }

  // A pooling or convolution of an input of unknown rank: its window's axes and two.
  std::optional<int64_t> windowed(const onnx::NodeProto& n, int depth) {
    // kernel_shape lists the spatial axes alone; batch and channel make the two more, so a [3, 3]
    // window means rank 4.
    if (const auto kernel = ints_attr(ir_, n, "kernel_shape"); kernel && !kernel->empty())
      return static_cast<int64_t>(kernel->size()) + 2;
    // The weights have as many axes as the input, two for channels and one per spatial axis, so
    // their rank serves when kernel_shape is absent.
    if ((n.op_type() == "Conv" || n.op_type() == "ConvTranspose") && n.input_size() >= 2) return of(n.input(1), depth);
    return std::nullopt;
  }

  std::optional<int64_t> reduced(const onnx::NodeProto& n, int depth) {
    if (n.input_size() < 1) return std::nullopt;
    const std::optional<int64_t> r = of(n.input(0), depth);
    if (!r) return std::nullopt;
    // Reduced axes stay with extent 1 unless keepdims is 0; an absent attribute means 1.
    if (int_attr(ir_, n, "keepdims").value_or(1) != 0) return r;
    // These take a single axis, so exactly one goes, and which one doesn't matter.
    if (n.op_type() == "ArgMax" || n.op_type() == "ArgMin")
      return *r >= 1 ? std::optional<int64_t>(*r - 1) : std::nullopt;
    if (n.input_size() >= 2 && !n.input(1).empty() && !ir_.is_const(n.input(1))) return std::nullopt;  // computed axes
    const std::vector<int64_t> axes = get_reduce_axes(ir_, n).value_or(std::vector<int64_t>{});
    // No axes means reducing over all of them, down to a scalar, unless noop_with_empty_axes turns
    // the node into a pass-through.
    if (axes.empty()) return int_attr(ir_, n, "noop_with_empty_axes").value_or(0) != 0 ? *r : 0;
    // Rank 4 with axes {2, 3} gives 2, and so does {2, -1}.
    const std::optional<int64_t> k = distinct_axes(axes, *r);
    return k ? std::optional<int64_t>(*r - *k) : std::nullopt;
  }

  std::optional<int64_t> squeezed(const onnx::NodeProto& n, int depth) {
    if (n.input_size() < 1) return std::nullopt;
    // The axes are an attribute before opset 13 and an input from it on; both forms are read,
    // since the graph may be of either kind.
    std::optional<std::vector<int64_t>> axes = ints_attr(ir_, n, "axes");
    if (!axes && n.input_size() >= 2 && !n.input(1).empty()) {
      const std::optional<Array> c = ir_.get_const(n.input(1));
      // Axes computed at run time give none, even where their number is known.
      if (!c) return std::nullopt;
      axes = c->to_vector<int64_t>();
    }
    const std::optional<int64_t> r = of(n.input(0), depth);
    if (!r) return std::nullopt;
    if (n.op_type() == "Unsqueeze") {
      if (!axes) return std::nullopt;
      const int64_t out = *r + static_cast<int64_t>(axes->size());
      // Unsqueeze axes name positions in the output, so they are checked against its rank: rank 2
      // with axes {0, 3} gives 4. A repeated axis, such as {0, 0}, makes the counts differ and
      // gives none.
      const std::optional<int64_t> k = distinct_axes(*axes, out);
      return k && *k == static_cast<int64_t>(axes->size()) ? std::optional<int64_t>(out) : std::nullopt;
    }
    if (!axes) return std::nullopt;  // the axes of extent 1 go: they are not known here
    // Squeeze axes refer to the input instead: rank 4 with {0, -1} gives 2.
    const std::optional<int64_t> k = distinct_axes(*axes, *r);
    return k ? std::optional<int64_t>(*r - *k) : std::nullopt;
  }

  // Held by reference: the graph must outlive the walk and stay unchanged during it.
  const IRGraph& ir_;
  // Failures are kept as well as ranks, so a tensor read by many nodes is walked once, even where
  // branches split and join again.
  std::unordered_map<std::string, std::optional<int64_t>> seen_;
};

}  // namespace

// Each call starts with an empty memo. The softmax converter edits the graph between calls, and
// ranks kept from an earlier walk could be out of date.
std::optional<int64_t> known_rank(const IRGraph& ir, const std::string& name) { return RankWalk(ir).of(name); }

}  // namespace vexa::opset_detail

// Node attributes: the table of defaults by opset, reads completed from shapes, writes
// with the change record, comparison of effective attributes.
#include <cmath>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "support/error.h"
#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

using namespace graph_detail;

// ---- the default table ----------------------------------------------------------------

namespace {

using Ints = std::vector<int64_t>;
using Strs = std::vector<std::string>;

AttrValue I(int64_t v) { return v; }
AttrValue F(double v) { return v; }
AttrValue S(const char* v) { return std::string(v); }
// Marks an attribute that is known but has no constant default. get_attr tells this apart from a
// name that isn't listed: it counts as found, and kernel_shape is then completed from the weight
// shape.
const AttrValue NONE{};

// The entry holds for every opset. get_attr picks its search by whether the flat map is set, so
// the version list stays empty here.
AttrDefaults flat(std::string op, AttrMap m) { return {std::move(op), std::move(m), {}}; }
// Each pair is the first opset a map applies to and the map itself. Pairs must be given in
// ascending opset order, because get_attr walks them from the back and takes the first match.
AttrDefaults versioned(std::string op, std::vector<std::pair<int64_t, AttrMap>> v) {
  return {std::move(op), std::nullopt, std::move(v)};
}

// The lists are seeds for one spatial axis, not final values: one dilation, one stride, and a
// begin and end pad. get_attr repeats them once per spatial axis when the rank of the input is
// known.
AttrMap conv_like() {
  return {{"auto_pad", S("NOTSET")}, {"dilations", Ints{1}}, {"group", I(1)},
          {"pads", Ints{0, 0}},      {"strides", Ints{1}},   {"kernel_shape", NONE}};
}

std::vector<AttrDefaults> make_table() {
  // This is 1e-5 rounded to float and widened back to double. read_attr widens a stored FLOAT the
  // same way and attr_equal compares doubles exactly, so a node that stores 1e-5 matches this
  // default.
  const double kEps32 = 9.999999747378752e-6;
  // Shared by the reductions whose attributes change at opset 18, where noop_with_empty_axes comes
  // in. ReduceSum makes the same change at 13 and so has its own entry below.
  const std::vector<std::pair<int64_t, AttrMap>> reduce_attr = {
      {11, {{"axes", Ints{}}, {"keepdims", I(1)}}}, {18, {{"keepdims", I(1)}, {"noop_with_empty_axes", I(0)}}}};
  AttrMap conv_t = conv_like();
  // Inserting at end() - 1 keeps kernel_shape last. Lookups go by name, so the position has no
  // effect on what get_attr returns.
  conv_t.insert(conv_t.end() - 1, {"output_padding", Ints{0}});
  AttrMap pool11 = {{"auto_pad", S("NOTSET")},
                    {"ceil_mode", I(0)},
                    {"count_include_pad", I(0)},
                    {"pads", Ints{0, 0}},
                    {"strides", Ints{1}}};
  // The newer map starts as a copy, so a change to the shared defaults of the older one carries
  // over. Additions for opset 19 must be made after the copy.
  AttrMap pool19 = pool11;
  pool19.push_back({"dilations", Ints{1}});
  AttrMap lp11 = {{"auto_pad", S("NOTSET")}, {"p", I(2)}, {"pads", Ints{0, 0}}, {"strides", Ints{1}}};
  AttrMap lp18 = lp11;
  lp18.push_back({"ceil_mode", I(0)});
  lp18.push_back({"dilations", Ints{1}});
  AttrMap roi10 = {{"mode", S("avg")},
                   {"output_height", I(1)},
                   {"output_width", I(1)},
                   {"sampling_ratio", I(0)},
                   {"spatial_scale", F(1.0)}};
  // Only the opset 16 map gets coordinate_transformation_mode, so for opsets 10 to 15 get_attr
  // finds no such name and returns none.
  AttrMap roi16 = roi10;
  roi16.push_back({"coordinate_transformation_mode", S("half_pixel")});

  // Each op type may appear once; find_def_attr fails on a second entry. Listing an op also
  // changes how a miss ends: an unlisted attribute of a listed op reads as none, while an op
  // absent from the table makes get_attr fail. Below the lowest opset of a versioned entry the
  // result is none too, as for saturate of Cast before 19.
  std::vector<AttrDefaults> t = {
      flat("ArgMax", {{"axis", I(0)}, {"keepdims", I(1)}, {"select_last_index", I(0)}}),
      flat("ArgMin", {{"axis", I(0)}, {"keepdims", I(1)}, {"select_last_index", I(0)}}),
      versioned("AveragePool", {{11, pool11}, {19, pool19}}),
      versioned("BatchNormalization", {{9, {{"epsilon", F(1e-5)}, {"momentum", F(0.9)}}},
                                       {14, {{"epsilon", F(1e-5)}, {"momentum", F(0.9)}, {"training_mode", I(0)}}}}),
      versioned("Cast", {{19, {{"saturate", I(1)}}}}),
      versioned("CastLike", {{19, {{"saturate", I(1)}}}}),
      flat("Celu", {{"alpha", F(1.0)}}),
      flat("ConcatFromSequence", {{"new_axis", I(0)}}),
      flat("ConstantOfShape", {{"value", Array::scalar<float>(0.0f)}}),
      flat("Conv", conv_like()),
      flat("ConvInteger", conv_like()),
      flat("ConvTranspose", conv_t),
      flat("uxConvTransposePad", conv_like()),
      flat("CumSum", {{"exclusive", I(0)}, {"reverse", I(0)}}),
      flat("DeformConv", {{"dilations", Ints{1}}, {"group", I(1)}, {"offset_group", I(1)}}),
      flat("DepthToSpace", {{"mode", S("DCR")}}),
      flat("Elu", {{"alpha", F(1.0)}}),
      flat("uxIRfftn", {{"dim", Ints{}}, {"norm", S("ortho")}}),
      flat("uxLayerNorm", {{"elementwise_affine", I(1)}, {"eps", F(kEps32)}, {"normalized_shape", Ints{}}}),
      flat("uxMeanVarianceNormalization", {{"elementwise_affine", I(0)}, {"eps", F(kEps32)}}),
      flat("uxRMSNorm", {{"eps", F(kEps32)}}),
      flat("uxNorm", {{"eps", F(kEps32)}, {"axes", Ints{1}}}),
      flat("uxRfftn", {{"s", Ints{}}, {"dim", Ints{}}, {"norm", S("ortho")}}),
      flat("EyeLike", {{"k", I(0)}}),
      flat("Flatten", {{"axis", I(1)}}),
      flat("Gather", {{"axis", I(0)}}),
      flat("GatherElements", {{"axis", I(0)}}),
      flat("GatherND", {{"batch_dims", I(0)}}),
      flat("Gemm", {{"alpha", F(1.0)}, {"beta", F(1.0)}, {"transA", I(0)}, {"transB", I(0)}}),
      flat("GlobalLpPool", {{"p", I(2)}}),
      versioned("GRU", {{7, {{"direction", S("forward")}, {"linear_before_reset", I(0)}}},
                        {14, {{"direction", S("forward")}, {"linear_before_reset", I(0)}, {"layout", I(0)}}}}),
      flat("uxGRU", {{"direction", S("forward")}, {"linear_before_reset", I(0)}}),
      flat("uxGlu", {{"axis", I(0)}}),
      flat("uxSDPAttention", {{"scale", F(1.0)}, {"q_matmul", S("")}, {"q_add", S("")}, {"q_softmax", S("")}}),
      versioned("Hardmax", {{11, {{"axis", I(1)}}}, {13, {{"axis", I(-1)}}}}),
      flat("HardSigmoid", {{"alpha", F(0.2)}, {"beta", F(0.5)}}),
      flat("InstanceNormalization", {{"epsilon", F(1e-5)}}),
      flat("IsInf", {{"detect_negative", I(1)}, {"detect_positive", I(1)}}),
      flat("LeakyRelu", {{"alpha", F(0.01)}}),
      versioned("LogSoftmax", {{11, {{"axis", I(1)}}}, {13, {{"axis", I(-1)}}}}),
      flat("LpNormalization", {{"axis", I(-1)}, {"p", I(2)}}),
      versioned("LpPool", {{11, lp11}, {18, lp18}}),
      flat("LRN", {{"alpha", F(1e-4)}, {"beta", F(0.75)}, {"bias", F(1.0)}}),
      versioned("LSTM", {{7, {{"direction", S("forward")}, {"input_forget", I(0)}}},
                         {14, {{"direction", S("forward")}, {"input_forget", I(0)}, {"layout", I(0)}}}}),
      flat("uxLSTM", {{"direction", S("forward")},
                      {"input_forget", I(0)},
                      {"input_layout", S("snc")},
                      {"output_layout", S("sbnc")},
                      {"has_projections", I(0)},
                      {"proj_size", I(0)}}),
      flat("MaxPool", {{"auto_pad", S("NOTSET")},
                       {"ceil_mode", I(0)},
                       {"dilations", Ints{1}},
                       {"pads", Ints{0, 0}},
                       {"storage_order", I(0)},
                       {"strides", Ints{1}}}),
      flat("MaxRoiPool", {{"spatial_scale", F(1.0)}}),
      flat("MaxUnpool", {{"pads", Ints{0, 0}}, {"strides", Ints{1}}}),
      flat("uxMatMul", {{"c_type", S("add")}}),
      flat("MeanVarianceNormalization", {{"axes", Ints{0, 2, 3}}}),
      flat("Mod", {{"fmod", I(0)}}),
      flat("Multinomial", {{"dtype", I(6)}, {"sample_size", I(1)}}),
      flat("NegativeLogLikelihoodLoss", {{"reduction", S("mean")}}),
      flat("NonMaxSuppression", {{"center_point_box", I(0)}}),
      flat("OneHot", {{"axis", I(-1)}}),
      versioned("Pad", {{11, {{"mode", S("constant")}}}, {18, {{"mode", S("constant")}, {"axes", Ints{}}}}}),
      flat("QLinearConv", conv_like()),
      versioned("QuantizeLinear", {{19, {{"saturate", I(1)}}}}),
      flat("RandomNormal", {{"dtype", I(1)}, {"mean", F(0.0)}, {"scale", F(1.0)}}),
      flat("RandomNormalLike", {{"mean", F(0.0)}, {"scale", F(1.0)}}),
      flat("RandomUniform", {{"dtype", I(1)}, {"high", F(1.0)}, {"low", F(0.0)}}),
      flat("RandomUniformLike", {{"high", F(1.0)}, {"low", F(0.0)}}),
      versioned("ReduceL1", reduce_attr),
      versioned("ReduceL2", reduce_attr),
      versioned("ReduceLogSum", reduce_attr),
      versioned("ReduceLogSumExp", reduce_attr),
      versioned("ReduceMax", reduce_attr),
      versioned("ReduceMean", reduce_attr),
      versioned("ReduceMin", reduce_attr),
      versioned("ReduceProd", reduce_attr),
      versioned("ReduceSumSquare", reduce_attr),
      versioned("ReduceSum", {{11, {{"axes", Ints{}}, {"keepdims", I(1)}}},
                              {13, {{"keepdims", I(1)}, {"noop_with_empty_axes", I(0)}}}}),
      versioned("Reshape", {{19, {{"allowzero", I(0)}}}}),
      flat("Upsample", {{"mode", S("nearest")}}),
      flat("Resize", {{"coordinate_transformation_mode", S("half_pixel")},
                      {"cubic_coeff_a", F(-0.75)},
                      {"exclude_outside", I(0)},
                      {"extrapolation_value", I(0)},
                      {"mode", S("nearest")},
                      {"nearest_mode", S("round_prefer_floor")}}),
      flat("ReverseSequence", {{"batch_axis", I(1)}, {"time_axis", I(0)}}),
      versioned("RNN", {{7, {{"activations", Strs{"Tanh", "Tanh"}}, {"direction", S("forward")}}},
                        {14, {{"activations", Strs{"Tanh", "Tanh"}}, {"direction", S("forward")}, {"layout", I(0)}}}}),
      versioned("RoiAlign", {{10, roi10}, {16, roi16}}),
      flat("ScatterElements", {{"axis", I(0)}}),
      flat("ScatterND", {{"reduction", S("none")}}),
      flat("Selu", {{"alpha", F(1.67326)}, {"gamma", F(1.0507)}}),
      versioned("Shape", {{15, {{"start", I(0)}}}}),
      flat("Shrink", {{"bias", F(0.0)}, {"lambd", F(0.5)}}),
      versioned("Softmax", {{11, {{"axis", I(1)}}}, {13, {{"axis", I(-1)}}}}),
      flat("uxSoftmaxV13", {{"axis", I(-1)}}),
      flat("SoftmaxCrossEntropyLoss", {{"reduction", S("mean")}}),
      versioned("Split", {{11, {{"axis", I(0)}, {"split", Ints{}}}}, {13, {{"axis", I(0)}}}, {18, {{"axis", I(0)}}}}),
      flat("SplitToSequence", {{"axis", I(0)}, {"keepdims", I(1)}}),
      flat("StringNormalizer", {{"case_change_action", S("NONE")}, {"is_case_sensitive", I(0)}}),
      flat("uxSwish", {{"beta", F(1.0)}, {"gamma", I(0)}}),
      flat("ThresholdedRelu", {{"alpha", F(1.0)}}),
      flat("TopK", {{"axis", I(-1)}, {"largest", I(1)}, {"sorted", I(1)}}),
      flat("Transpose", {{"perm", Ints{}}}),
      versioned("Trilu", {{14, {{"upper", I(1)}}}}),
      flat("Unique", {{"sorted", I(1)}}),
  };
  // Defaults are handed out as values; the ConstantOfShape array is read-only besides.
  for (auto& e : t)
    if (e.flat)
      for (auto& [k, v] : *e.flat)
        if (auto* a = std::get_if<Array>(&v)) a->set_readonly();
  return t;
}

}  // namespace

// Built on the first call and never changed afterwards. find_def_attr relies on this, since it
// keeps pointers to the entries and views of their op type strings.
const std::vector<AttrDefaults>& def_attr() {
  static const std::vector<AttrDefaults> table = make_table();
  return table;
}

const AttrDefaults* find_def_attr(std::string_view op_type) {
  // The keys are views into the op_type strings of the static table, so the map owns no text. It
  // would dangle if the table were ever rebuilt, or if its entries moved.
  static const std::unordered_map<std::string_view, const AttrDefaults*> index = [] {
    std::unordered_map<std::string_view, const AttrDefaults*> m;
    for (const auto& e : def_attr())
      if (!m.emplace(e.op_type, &e).second) fail("Duplicate attribute defaults for '{}'", e.op_type);
    return m;
  }();
  auto it = index.find(op_type);
  return it == index.end() ? nullptr : it->second;
}

// ---- values ---------------------------------------------------------------------------

namespace {

// The names are picked by variant index, so their order must follow the alternatives of AttrValue.
// A new alternative needs its text at the same position, or messages name the wrong kind and the
// last index reads past the array.
const char* kind_name(const AttrValue& v) {
  static const char* names[] = {"none",
                                "an integer",
                                "a float",
                                "a text",
                                "a list of integers",
                                "a list of floats",
                                "a list of strings",
                                "a tensor",
                                "a graph",
                                "a list of tensors",
                                "a list of graphs",
                                "an array"};
  return names[v.index()];
}

// Reads a lead byte, derives from its top bits how many continuation bytes follow, and checks that
// each of those starts with the bits 10. For the bytes C3 A9, C3 >> 5 is 6, so n is 1, and A9 >> 6
// is 2, so the pair is accepted. A continuation byte in lead position matches no branch and is
// rejected.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 0x6)
      n = 1;
    else if ((c >> 4) == 0xE)
      n = 2;
    else if ((c >> 3) == 0x1E)
      n = 3;
    else
      return false;
    // Catches a sequence cut off by the end of the text before the loop below indexes past it. A
    // lone C3 gives 0 + 1 >= 1 and is rejected.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n + 1;
  }
  return true;
}

// Converts by the declared type alone, without looking at which fields are filled. Numbers and
// texts are copied, but tensors and graphs come back as pointers into the attribute, so such a
// value must not outlive it or be used after the attribute is removed from the node. The node
// serves only the error messages.
AttrValue read_attr(const onnx::NodeProto& node, const onnx::AttributeProto& a) {
  using A = onnx::AttributeProto;
  switch (a.type()) {
    // Floats are widened to double, so a stored 0.1 reads as 0.10000000149011612.
    case A::FLOAT: return static_cast<double>(a.f());
    case A::INT: return static_cast<int64_t>(a.i());
    case A::STRING:
      if (!valid_utf8(a.s()))
        fail("{}('{}'): the attribute '{}' is not valid UTF-8 text!", node.op_type(), node.name(), a.name());
      return a.s();
    case A::TENSOR: return &a.t();
    case A::GRAPH: return &a.g();
    case A::FLOATS: return std::vector<double>(a.floats().begin(), a.floats().end());
    case A::INTS: return std::vector<int64_t>(a.ints().begin(), a.ints().end());
    case A::STRINGS: return std::vector<std::string>(a.strings().begin(), a.strings().end());
    case A::TENSORS: {
      std::vector<const onnx::TensorProto*> v;
      for (const auto& t : a.tensors()) v.push_back(&t);
      return v;
    }
    case A::GRAPHS: {
      std::vector<const onnx::GraphProto*> v;
      for (const auto& g : a.graphs()) v.push_back(&g);
      return v;
    }
    // An attribute whose type was never set reads as none, just like a missing one.
    case A::UNDEFINED: return std::monostate{};
    // Sparse tensors and type protos end up here, as AttrValue is given no form for them.
    default:
      fail("{}('{}'): the attribute '{}' has an unsupported type {}!", node.op_type(), node.name(), a.name(),
           A::AttributeType_Name(a.type()));
  }
}

// Brings integer and float lists to one form, so {1, 2} can be compared with {1.0, 2.0} and an
// integer list can serve where floats are asked for. Lists of other kinds give no value.
std::optional<std::vector<double>> as_numbers(const AttrValue& v) {
  if (const auto* i = std::get_if<std::vector<int64_t>>(&v)) return std::vector<double>(i->begin(), i->end());
  if (const auto* d = std::get_if<std::vector<double>>(&v)) return *d;
  return std::nullopt;
}

// True only for the list alternatives. Texts and arrays are excluded by name although they may
// offer empty() too: an empty text is a real value that set_attr must store, not drop.
bool is_empty_list(const AttrValue& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (requires { x.empty(); } && !std::is_same_v<T, std::string> && !std::is_same_v<T, Array>)
          return x.empty();
        else
          return false;
      },
      v);
}

}  // namespace

// Compares by meaning first and by kind second: numbers and number lists match across integer and
// float, and the other kinds must agree before their contents are compared. Tensors and graphs are
// compared by content, not by address, so their pointers must not be null.
bool attr_equal(const AttrValue& a, const AttrValue& b) {
  using google::protobuf::util::MessageDifferencer;
  const auto num = [](const AttrValue& v) -> std::optional<double> {
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  // This has to come before the index check below, which would report the integer 1 and the float
  // 1.0 as different.
  if (auto x = num(a), y = num(b); x && y) return *x == *y;
  if (auto x = as_numbers(a), y = as_numbers(b); x && y) return *x == *y;
  // An empty list of any kind equals an empty list of another.
  if (is_empty_list(a) && is_empty_list(b)) return true;
  // From here on both values hold the same alternative, which is what lets the std::get calls on b
  // succeed without a check.
  if (a.index() != b.index()) return false;
  // The messages are compared field by field, so names count, and equal numbers stored once in
  // raw_data and once in float_data are different.
  if (const auto* t = std::get_if<const onnx::TensorProto*>(&a))
    return MessageDifferencer::Equals(**t, *std::get<const onnx::TensorProto*>(b));
  if (const auto* g = std::get_if<const onnx::GraphProto*>(&a))
    return MessageDifferencer::Equals(**g, *std::get<const onnx::GraphProto*>(b));
  if (const auto* ts = std::get_if<std::vector<const onnx::TensorProto*>>(&a)) {
    const auto& us = std::get<std::vector<const onnx::TensorProto*>>(b);
    if (ts->size() != us.size()) return false;
    for (size_t i = 0; i < ts->size(); ++i)
      if (!MessageDifferencer::Equals(*(*ts)[i], *us[i])) return false;
    return true;
  }
  if (const auto* gs = std::get_if<std::vector<const onnx::GraphProto*>>(&a)) {
    const auto& hs = std::get<std::vector<const onnx::GraphProto*>>(b);
    if (gs->size() != hs.size()) return false;
    for (size_t i = 0; i < gs->size(); ++i)
      if (!MessageDifferencer::Equals(*(*gs)[i], *hs[i])) return false;
    return true;
  }
  if (const auto* x = std::get_if<Array>(&a)) return x->equals(std::get<Array>(b));
  if (const auto* x = std::get_if<std::string>(&a)) return *x == std::get<std::string>(b);
  if (const auto* x = std::get_if<std::vector<std::string>>(&a)) return *x == std::get<std::vector<std::string>>(b);
  return true;  // both none
}

// Gives other code the plain reading of one stored attribute, without the default table or the
// completions from shapes that get_attr adds.
AttrValue attr_value(const onnx::NodeProto& node, const onnx::AttributeProto& a) { return read_attr(node, a); }

// Text for display, not for parsing back: quotes inside a text aren't escaped, tensors and graphs
// show only their name, and lists of them only their length. Tensor and graph pointers must not be
// null.
std::string attr_repr(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "None";
        else if constexpr (std::is_same_v<T, int64_t>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>)
          return fmt::format("{}", pyfloat(x));
        else if constexpr (std::is_same_v<T, std::string>)
          return "'" + x + "'";
        else if constexpr (std::is_same_v<T, std::vector<int64_t>> || std::is_same_v<T, std::vector<std::string>>)
          return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, std::vector<double>>) {
          // Joined by hand so that each element passes through pyfloat and looks the same as a
          // single float does.
          std::string s = "[";
          for (size_t i = 0; i < x.size(); ++i) s += (i ? ", " : "") + fmt::format("{}", pyfloat(x[i]));
          return s + "]";
        } else if constexpr (std::is_same_v<T, const onnx::TensorProto*>)
          return "<tensor '" + x->name() + "'>";
        else if constexpr (std::is_same_v<T, const onnx::GraphProto*>)
          return "<graph '" + x->name() + "'>";
        else if constexpr (std::is_same_v<T, Array>)
          return fmt::format("{}", x);
        else
          return fmt::format("<{} messages>", x.size());
      },
      v);
}

// ---- reads ----------------------------------------------------------------------------

AttrValue IRGraph::get_attr(const onnx::NodeProto& node, std::string_view name, bool ret_def_attr) const {
  // A stored attribute always wins and is returned as it stands, with no completion from shapes.
  if (const auto* a = find_attr(node, name)) return read_attr(node, *a);
  // Without defaults the table isn't consulted, so this way of asking can't fail for an op type
  // that has no entry.
  if (!ret_def_attr) return std::monostate{};

  const AttrDefaults* entry = find_def_attr(node.op_type());
  if (!entry)
    fail("{}('{}'): no default for the attribute '{}' of the op type '{}'!", node.op_type(), node.name(), name,
         node.op_type());
  AttrValue def;
  // Kept apart from def because a default can be found and still be none, as kernel_shape is in
  // the convolution entries.
  bool found = false;
  if (entry->flat) {
    for (const auto& [k, v] : *entry->flat)
      if (k == name) {
        def = v;
        found = true;
        break;
      }
  } else {
    // Goes from the newest map to the oldest and skips those newer than the graph's opset. For
    // Softmax at opset 12 the map for 13 is skipped and the one for 11 gives axis 1. A name
    // missing from one map is still looked for in the older ones.
    for (auto it = entry->versions.rbegin(); it != entry->versions.rend() && !found; ++it) {
      if (it->first > opset) continue;
      for (const auto& [k, v] : it->second)
        if (k == name) {
          def = v;
          found = true;
          break;
        }
    }
    // A versioned lookup that yields none stops here. In the flat branch a none default goes on,
    // because kernel_shape is filled in further down.
    if (is_none(def)) return std::monostate{};
  }
  if (!found) return std::monostate{};

  // Completions from the node's tensors.
  auto shape_of = [&](int i) -> std::optional<DimList> {
    // An input the node doesn't have is asked for by an empty name, which avoids indexing past the
    // input list.
    return get_shape(node.input_size() > i ? node.input(i) : "");
  };
  if (name == "dilations" || name == "pads" || name == "strides" || name == "output_padding") {
    // Input 0 supplies the rank, and its first two dimensions are taken as non-spatial. For a
    // shape of rank 4 the loop runs twice: strides {1} becomes {1, 1} and pads {0, 0} becomes {0,
    // 0, 0, 0}. With no known shape the seed for one axis is returned unchanged.
    const auto shape = shape_of(0);
    const auto* seed = std::get_if<std::vector<int64_t>>(&def);
    if (shape && !shape->empty() && seed) {
      // Repeating the seed works for pads only while its begin and end are equal, because ONNX
      // lists all begins before all ends. A seed such as {0, 1} would land on the wrong sides.
      std::vector<int64_t> full;
      // Written as k + 2 < size in signed numbers, so a rank below 2 gives an empty list instead
      // of wrapping around.
      for (int64_t k = 0; k + 2 < static_cast<int64_t>(shape->size()); ++k)
        full.insert(full.end(), seed->begin(), seed->end());
      return full;
    }
  } else if (name == "kernel_shape") {
    // The kernel is read from the dimensions of input 1 after the first two: a weight of shape
    // (64, 3, 7, 7) gives {7, 7}. If the shape isn't known, the none default is returned.
    const auto shape = shape_of(1);
    if (shape && !shape->empty()) {
      std::vector<int64_t> kernel;
      for (size_t k = 2; k < shape->size(); ++k) {
        // A dimension is either a number or a symbol, and a kernel size has to be a number, so a
        // symbolic one is an error rather than a gap in the list.
        const auto* d = std::get_if<int64_t>(&(*shape)[k]);
        if (!d)
          fail("{}('{}'): the weight shape {} has a symbolic dimension!", node.op_type(), node.name(),
               dims_str(*shape));
        kernel.push_back(*d);
      }
      return kernel;
    }
  } else if (name == "perm") {
    const auto shape = shape_of(0);
    // Without the rank no order can be given. None is returned instead of the empty list from the
    // table, so the caller can tell the two apart.
    if (!shape) return std::monostate{};
    std::vector<int64_t> perm;
    // The default order reverses the axes, so rank 3 gives {2, 1, 0}. The counter is signed
    // because the loop ends by reaching -1.
    for (int64_t k = static_cast<int64_t>(shape->size()) - 1; k >= 0; --k) perm.push_back(k);
    return perm;
  }
  return def;
}

namespace {
// Separates two causes for the typed getters: none means that neither the node nor the defaults
// supply a value, anything else is a value of the wrong kind.
[[noreturn]] void wrong_kind(const onnx::NodeProto& node, std::string_view name, const AttrValue& v,
                             const char* expected) {
  if (is_none(v)) fail("{}('{}') has no attribute '{}'!", node.op_type(), node.name(), name);
  fail("{}('{}'): the attribute '{}' is {}, expected {}!", node.op_type(), node.name(), name, kind_name(v), expected);
}
}  // namespace

// Defaults count as values here, so this fails only if get_attr does, or if the result is none or
// not an integer. A float isn't converted, even a whole one.
int64_t IRGraph::get_attr_int(const onnx::NodeProto& node, std::string_view name) const {
  const AttrValue v = get_attr(node, name);
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  wrong_kind(node, name, v, "an integer");
}

double IRGraph::get_attr_float(const onnx::NodeProto& node, std::string_view name) const {
  const AttrValue v = get_attr(node, name);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  // Integers are accepted because some defaults for real-valued attributes are stored as such, for
  // example extrapolation_value of Resize.
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  wrong_kind(node, name, v, "a float");
}

std::string IRGraph::get_attr_str(const onnx::NodeProto& node, std::string_view name) const {
  const AttrValue v = get_attr(node, name);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_kind(node, name, v, "a text");
}

std::vector<int64_t> IRGraph::get_attr_ints(const onnx::NodeProto& node, std::string_view name) const {
  const AttrValue v = get_attr(node, name);
  if (const auto* l = std::get_if<std::vector<int64_t>>(&v)) return *l;
  // An empty list of another kind carries no elements that could be wrong, so it passes. None
  // isn't an empty list: perm of a Transpose with an unknown input shape still ends in the error
  // below.
  if (is_empty_list(v)) return {};
  wrong_kind(node, name, v, "a list of integers");
}

std::vector<double> IRGraph::get_attr_floats(const onnx::NodeProto& node, std::string_view name) const {
  const AttrValue v = get_attr(node, name);
  if (auto l = as_numbers(v)) return *l;
  // as_numbers has already handled empty integer and float lists, so this is for empty lists of
  // the remaining kinds.
  if (is_empty_list(v)) return {};
  wrong_kind(node, name, v, "a list of floats");
}

// ---- writes ---------------------------------------------------------------------------

namespace {
// The reverse of read_attr, except that it copies tensors and graphs into the new attribute, so
// the result doesn't depend on the pointers in val. The type is set in each branch because
// read_attr goes by it alone; without it the attribute would read back as none.
onnx::AttributeProto make_attr(const onnx::NodeProto& node, std::string_view name, const AttrValue& val) {
  using A = onnx::AttributeProto;
  A a;
  a.set_name(std::string(name));
  auto bad = [&](const char* what) {
    fail("{}('{}'): {} can't be the attribute '{}'!", node.op_type(), node.name(), what, name);
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          a.set_type(A::INT);
          a.set_i(x);
        } else if constexpr (std::is_same_v<T, double>) {
          a.set_type(A::FLOAT);
          // ONNX stores attributes as float, so precision is lost: 0.5 reads back unchanged, but
          // 0.1 returns as 0.10000000149011612, which attr_equal doesn't take as equal to the
          // double 0.1.
          a.set_f(static_cast<float>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          a.set_type(A::STRING);
          a.set_s(x);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          a.set_type(A::INTS);
          for (auto v : x) a.add_ints(v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          a.set_type(A::FLOATS);
          for (auto v : x) a.add_floats(static_cast<float>(v));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          a.set_type(A::STRINGS);
          for (const auto& v : x) a.add_strings(v);
        } else if constexpr (std::is_same_v<T, const onnx::TensorProto*>) {
          if (!x) bad("a null tensor");
          a.set_type(A::TENSOR);
          *a.mutable_t() = *x;
        } else if constexpr (std::is_same_v<T, const onnx::GraphProto*>) {
          if (!x) bad("a null graph");
          a.set_type(A::GRAPH);
          *a.mutable_g() = *x;
        } else if constexpr (std::is_same_v<T, std::vector<const onnx::TensorProto*>>) {
          a.set_type(A::TENSORS);
          for (const auto* t : x) {
            if (!t) bad("a null tensor");
            *a.add_tensors() = *t;
          }
        } else if constexpr (std::is_same_v<T, std::vector<const onnx::GraphProto*>>) {
          a.set_type(A::GRAPHS);
          for (const auto* g : x) {
            if (!g) bad("a null graph");
            *a.add_graphs() = *g;
          }
        } else if constexpr (std::is_same_v<T, Array>) {
          // An array is stored as a plain number, not as a tensor, so it must be a single value of
          // rank 0. The dtype picks the type: floating dtypes give FLOAT, every other one INT.
          if (x.ndim() != 0) bad("an array of rank above 0");
          if (is_float_dtype(x.dtype())) {
            a.set_type(A::FLOAT);
            a.set_f(x.template at<float>(0));
          } else {
            a.set_type(A::INT);
            a.set_i(x.template at<int64_t>(0));
          }
        } else {
          // set_attr drops none before it calls this function, so this branch guards against other
          // callers.
          bad("none");
        }
      },
      val);
  return a;
}
}  // namespace

// Replaces or adds an attribute. None or an empty list removes it instead, after which get_attr
// answers with the default again. The new attribute goes to the end of the list, so replacing one
// changes the order.
void IRGraph::set_attr(onnx::NodeProto& node, std::string_view name, const AttrValue& val) {
  const bool drop = is_none(val) || is_empty_list(val);
  std::optional<onnx::AttributeProto> built;
  // Must happen before the old attribute is deleted. val may point to a tensor or graph inside
  // that very attribute, as get_attr hands them out, and the copy has to be made while it exists.
  // A value that make_attr refuses also leaves the node untouched this way.
  if (!drop) built = make_attr(node, name, val);
  auto* attrs = node.mutable_attribute();
  for (int i = 0; i < attrs->size(); ++i)
    if (attrs->Get(i).name() == name) {
      attrs->DeleteSubrange(i, 1);
      break;
    }
  if (built) *attrs->Add() = std::move(*built);
}

// Does nothing if the name isn't there. Pointers obtained from get_attr for this attribute are
// invalid afterwards.
void IRGraph::remove_attr(onnx::NodeProto& node, std::string_view name) {
  auto* attrs = node.mutable_attribute();
  for (int i = 0; i < attrs->size(); ++i)
    if (attrs->Get(i).name() == name) {
      attrs->DeleteSubrange(i, 1);
      return;
    }
}

// Compares what the attributes amount to, not how they are written. At opset 13 a Softmax with
// axis -1 equals one without axis; at opset 11 the default is 1, so the two differ.
bool IRGraph::same_attr(const onnx::NodeProto& node_0, const onnx::NodeProto& node_1) const {
  if (node_0.op_type() != node_1.op_type()) return false;
  // Collects each name stored on either node once. Names stored on neither aren't compared, so
  // defaults that both nodes leave out play no part.
  std::vector<std::string> names;
  for (const auto* n : {&node_0, &node_1})
    for (const auto& a : n->attribute())
      if (std::find(names.begin(), names.end(), a.name()) == names.end()) names.push_back(a.name());
  // get_attr fills in the side that lacks the name. For an op type without a table entry this
  // fails instead of returning false, so there both nodes have to carry the same names.
  for (const auto& name : names)
    if (!attr_equal(get_attr(node_0, name), get_attr(node_1, name))) return false;
  return true;
}

}  // namespace vexa

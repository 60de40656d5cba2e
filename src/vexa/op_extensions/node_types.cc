// Output types of one node: ONNX's schemas for standard operators, the registry for custom
// ones, and the reshape mapping for the pseudo type "Reshape_".
#include <cmath>

#include <fmt/format.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "support/error.h"
#include "support/format.h"
#include "support/onnx_node.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/op_extensions/internal.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace op_ext_detail;

namespace {

// The version of the default-domain operator set the model imports; the graph's opset
// when the model names none.
int64_t model_opset(const IRGraph& ir, const onnx::ModelProto& model) {
  for (const auto& imp : model.opset_import())
    if (is_default_domain(imp.domain())) return imp.version();
  return ir.opset;
}

// ONNX's inference of the node alone; the outputs it types.
OutputTypes infer_standard_node(const onnx::OpSchema& schema, const onnx::NodeProto& node, const TypeMap& input_types,
                                const DataMap& in_datas) {
  OutputTypes out;
  // An empty result is no error: the caller then turns to inference over the whole model.
  if (!schema.has_type_and_shape_inference_function()) return out;
  onnx::NodeProto n = node;
  TypeMap types;
  std::unordered_map<std::string, onnx::TypeProto*> by_name;
  // An input used twice, as in Mul(x, x), is entered once. by_name points into `types`, so `types`
  // has to stay alive and unchanged while ctx uses it.
  for (const auto& in : n.input())
    if (auto it = input_types.find(in); it != input_types.end() && !by_name.count(in))
      by_name[in] = &(types[in] = it->second);
  const std::unordered_map<std::string, const onnx::SparseTensorProto*> no_sparse;
  guard_library_inference();
  try {
    schema.Verify(n);
    onnx::shape_inference::InferenceContextImpl ctx(n, by_name, in_datas, no_sparse);
    schema.GetTypeAndShapeInferenceFunction()(ctx);
    for (int i = 0; i < n.output_size(); ++i) {
      const onnx::TypeProto* t = ctx.getOutputType(static_cast<size_t>(i));
      // An output left without a type is not recorded, which makes the result shorter than the
      // output list and so triggers the caller's fallback.
      if (t && t->value_case() != onnx::TypeProto::VALUE_NOT_SET) out.insert_or_assign(n.output(i), *t);
    }
  } catch (const std::exception&) {
    // Drops whatever was inferred; a node that fails Verify or inference is retried through the
    // whole model, where a failure is reported.
    return {};
  }
  return out;
}

// The types that ONNX's inference of the whole model leaves for the node's outputs among
// its value infos.
OutputTypes infer_from_model(const onnx::ModelProto& model, const onnx::NodeProto& node) {
  // InferShapes writes its results into the model it is given, so it works on a copy.
  onnx::ModelProto copy = model;
  guard_library_inference();
  try {
    check_raw_data(copy.graph());
    onnx::shape_inference::InferShapes(copy);
  } catch (const std::exception& e) {
    fail("{}('{}'): ONNX shape inference of the model failed: {}", node.op_type(), node.name(), e.what());
  }
  OutputTypes out;
  for (const auto& vi : copy.graph().value_info())
    for (const auto& name : node.output())
      if (vi.name() == name) out.insert_or_assign(name, vi.type());
  return out;
}

int64_t checked_mul(int64_t a, int64_t b, std::string_view what) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) fail("{}: the size product overflows!", what);
  return r;
}

Shape recorded_shape(const IRGraph& ir, const onnx::NodeProto& node, const std::string& name) {
  const auto dims = ir.get_shape(name);
  if (!dims) fail("The Reshape of '{}': the graph has no shape for '{}'!", node.name(), name);
  return int_dims(*dims, name);
}

// The shape a Reshape_ node gives its output for the input shape of the set being inferred.
ShapeInferResult reshape_shape_infer(IRGraph& ir, const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                                     const std::vector<std::optional<DType>>& in_dtypes) {
  if (node.input_size() < 1 || node.output_size() < 1 || in_shapes.empty())
    fail("The Reshape of '{}' has no data input or no output!", node.name());
  // The recorded shapes describe the Reshape as it was first seen. Comparing the recorded input
  // with the new one tells which axes vary, and the recorded output is then rescaled to match.
  const Shape i_shape_ori = recorded_shape(ir, node, node.input(0));
  const DimList& i_shape = in_shapes[0];
  if (i_shape.size() < i_shape_ori.size())
    fail("The Reshape of '{}': the input shape {} has fewer dimensions than the recorded {}!", node.name(),
         dims_str(i_shape), i_shape_ori);
  std::vector<int64_t> i_axis_change;
  for (size_t a = 0; a < i_shape_ori.size(); ++a)
    if (i_shape[a] != i_shape_ori[a]) i_axis_change.push_back(static_cast<int64_t>(a));

  const Shape o_shape_ori = recorded_shape(ir, node, node.output(0));
  Shape o_shape = o_shape_ori;
  // Only a warning: with no changed axis there are no ratios, and the recorded output shape is
  // returned as it is.
  if (i_axis_change.empty())
    VEXALog::w(fmt::format("The Reshape of '{}' (i_shape_ori {}, i_shape {}) may be can't be dynamic!", node.name(),
                           i_shape_ori, dims_str(i_shape)));
  const auto mapping = get_reshape_mapping(i_shape_ori, o_shape_ori);

  // Each output axis takes the ratios of all the changed input axes that feed it.
  std::map<int64_t, std::pair<int64_t, int64_t>> ratio;  // output axis -> (numerator, denominator)
  for (int64_t a : i_axis_change) {
    auto it = mapping.find(a);
    if (it == mapping.end())
      fail("The Reshape of '{}': the changed axis {} of {} has no place in the output {}!", node.name(), a, i_shape_ori,
           o_shape_ori);
    // When one input axis is split over several output axes, as 6 into [2, 3], a new extent does
    // not tell which of them should grow.
    if (it->second.size() > 1)
      fail(logged,
           "The Reshape of '{}' can't be dynamic! (i_axis {}, i_shape_ori {}, i_shape = {}, "
           "o_shape_ori {})",
           node.name(), a, i_shape_ori, dims_str(i_shape), o_shape_ori);
    const auto& dim = i_shape[static_cast<size_t>(a)];
    const int64_t ori = i_shape_ori[static_cast<size_t>(a)];
    if (!dim.has_value() || ori == 0)
      fail("The Reshape of '{}': the axis {} of {} (recorded {}) can't be rescaled!", node.name(), a, dims_str(i_shape),
           i_shape_ori);
    const int64_t o = it->second[0];
    // The fraction starts at the recorded output size over 1, and each changed axis multiplies
    // into it. Recorded [2, 3, 4] to [6, 4] with new input [4, 6, 4] gives 6 * 4 * 6 = 144 over 2
    // * 3 = 6, so axis 0 becomes 24. Dividing once at the end avoids rounding between axes.
    auto& [num, den] = ratio.try_emplace(o, o_shape_ori[static_cast<size_t>(o)], 1).first->second;
    num = checked_mul(num, dim.value(), node.name());
    den = checked_mul(den, ori, node.name());
  }
  for (const auto& [o, nd] : ratio)
    o_shape[static_cast<size_t>(o)] =
        static_cast<int64_t>(std::trunc(static_cast<double>(nd.first) / static_cast<double>(nd.second)));

  ShapeInferResult r;
  r.shapes.push_back(DimList(o_shape.begin(), o_shape.end()));
  r.dtypes.push_back(in_dtypes.empty() ? std::nullopt : in_dtypes[0]);
  return r;
}

}  // namespace

// Walks both shapes from the left, multiplying extents on the smaller side until the products
// agree; that closes a group, and each input axis in it maps to the group's output axes. For [2,
// 3, 4] to [6, 4], 2 grows to 6 and closes {0, 1} -> {0}, then 4 meets 4 and gives 2 -> {1}.
std::map<int64_t, std::vector<int64_t>> get_reshape_mapping(const Shape& input_shape, const Shape& output_shape) {
  if (input_shape.empty() || output_shape.empty())
    fail("The reshape mapping of {} to {} needs a dimension on both sides!", input_shape, output_shape);
  const auto n_in = static_cast<int64_t>(input_shape.size());
  const auto n_out = static_cast<int64_t>(output_shape.size());
  // Past the end an extent reads as 1, because the index is advanced before the loop tests it.
  auto dim = [](const Shape& s, int64_t i) {
    return i < static_cast<int64_t>(s.size()) ? s[static_cast<size_t>(i)] : 1;
  };
  std::map<int64_t, std::vector<int64_t>> mapping;
  int64_t idx_i = 0, idx_o = 0, first_i = 0, first_o = 0;
  int64_t rem_i = input_shape[0], rem_o = output_shape[0];
  while (idx_i < n_in && idx_o < n_out) {
    if (rem_i == rem_o) {
      std::vector<int64_t> outs;
      // Extents of 1 are left out, so [6] to [1, 6] maps axis 0 to {1} alone; with both listed,
      // reshape_shape_infer would refuse it as a split.
      for (int64_t k = first_o; k <= idx_o; ++k)
        if (output_shape[static_cast<size_t>(k)] != 1) outs.push_back(k);
      // A group made only of ones still needs a target, so that a recorded batch of 1 can change:
      // [1, 5] to [1, 5] maps 0 to {0}.
      if (outs.empty()) outs.push_back(idx_o);
      for (int64_t k = first_i; k <= idx_i; ++k) mapping[k] = outs;
      first_i = ++idx_i;
      first_o = ++idx_o;
      rem_i = dim(input_shape, idx_i);
      rem_o = dim(output_shape, idx_o);
    } else if (rem_i < rem_o) {
      rem_i = checked_mul(rem_i, dim(input_shape, ++idx_i), "reshape mapping");
    } else {
      rem_o = checked_mul(rem_o, dim(output_shape, ++idx_o), "reshape mapping");
    }
  }
  // Input axes after the last closed group have no entry: [4, 1] to [4] maps only axis 0.
  // reshape_shape_infer fails if such an axis changes.
  return mapping;
}

OutputTypes _infer_shape_via_type_proto(IRGraph& ir, const onnx::ModelProto& model, const onnx::NodeProto& node,
                                        const TypeMap& input_types, const DataMap& in_datas) {
  const std::string& op = node.op_type();
  if (!is_custom_op(op)) {
    OutputTypes out;
    if (const auto* schema = onnx::OpSchemaRegistry::Schema(op, static_cast<int>(model_opset(ir, model)), ""))
      out = infer_standard_node(*schema, node, input_types, in_datas);
    // A partial result is replaced as a whole, not merged. The replacement may itself lack outputs
    // that have no value info, so callers cannot count on an entry for each.
    if (out.size() != static_cast<size_t>(node.output_size())) out = infer_from_model(model, node);
    return out;
  }

  std::vector<DimList> in_shapes;
  std::vector<std::optional<DType>> in_dtypes;
  bool rank_unknown = false;  // an input without a shape: the outputs get their element types only
  for (const auto& in : node.input()) {
    // Omitted optional inputs are skipped, so the shape functions see the given inputs closed up:
    // an index counts given inputs, not positions in the node.
    if (in.empty()) continue;
    auto it = input_types.find(in);
    if (it == input_types.end()) fail("{}('{}'): the type of the input '{}' is unknown!", op, node.name(), in);
    rank_unknown |= !it->second.tensor_type().has_shape();
    in_shapes.push_back(_get_shape(it->second));
    in_dtypes.push_back(elem_dtype(it->second));
  }
  const TypingConstants constants(in_datas);
  const ShapeInferResult r = op == "Reshape_" ? reshape_shape_infer(ir, node, in_shapes, in_dtypes)
                                              : extend_shape_infer(ir, node, in_shapes, in_dtypes);
  const auto n_out = static_cast<size_t>(node.output_size());
  // Surplus shapes or types are accepted and ignored; too few would make the loop below read past
  // the end.
  if (r.shapes.size() < n_out || r.dtypes.size() < n_out)
    fail("{}('{}'): the shape function gives {} shapes and {} types for {} outputs!", op, node.name(), r.shapes.size(),
         r.dtypes.size(), n_out);
  OutputTypes out;
  for (size_t i = 0; i < n_out; ++i) {
    onnx::TypeProto t = tensor_type(r.dtypes[i], r.shapes[i]);
    // A cleared shape means unknown rank, whereas a shape with no dimensions would declare a
    // scalar.
    if (rank_unknown) t.mutable_tensor_type()->clear_shape();
    out.insert_or_assign(node.output(static_cast<int>(i)), std::move(t));
  }
  return out;
}

}  // namespace vexa

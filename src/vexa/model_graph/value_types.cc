// What a refusal of a value's type says: the node that makes the value, the type found and
// why the toolkit does not take it.
#include <fmt/format.h>

#include "vexa/model_graph/internal.h"

namespace vexa::graph_detail {

namespace {

// The value's place in the graph: the node that makes it, or what it is.
std::string made_by(const onnx::GraphProto& g, const std::string& name) {
  for (const onnx::NodeProto& n : g.node())
    for (const std::string& o : n.output())
      if (o == name)
        return fmt::format("the output of node '{}' ({}{})", n.name(), n.op_type(),
                           n.domain().empty() ? "" : fmt::format(" of the domain '{}'", n.domain()));
  for (const onnx::ValueInfoProto& v : g.input())
    if (v.name() == name) return "a graph input";
  return "made by no node";
}

// The ONNX name of an element type code; empty for one no ONNX version names.
std::string_view element_type_name(int32_t code) {
  if (onnx::TensorProto_DataType_IsValid(code))
    return onnx::TensorProto_DataType_Name(static_cast<onnx::TensorProto_DataType>(code));
  // The types of ONNX versions after the installed one.
  switch (code) {
    case 17: return "FLOAT8E4M3FN";
    case 18: return "FLOAT8E4M3FNUZ";
    case 19: return "FLOAT8E5M2";
    case 20: return "FLOAT8E5M2FNUZ";
    case 23: return "FLOAT4E2M1";
    default: return "";
  }
}

}  // namespace

std::string value_type_refusal(const onnx::GraphProto& g, const onnx::ValueInfoProto& vi) {
  const onnx::TypeProto& t = vi.type();
  std::string found;
  switch (t.value_case()) {
    case onnx::TypeProto::kMapType: found = "a map type"; break;
    case onnx::TypeProto::kOptionalType: found = "an optional type"; break;
    case onnx::TypeProto::kSparseTensorType: found = "a sparse tensor type"; break;
    case onnx::TypeProto::kOpaqueType: found = "an opaque type"; break;
    case onnx::TypeProto::kTensorType: found = "a tensor type without element type or shape"; break;
    case onnx::TypeProto::kSequenceType: found = "a sequence type without element type"; break;
    default:
      found =
          "no type: ONNX's inference gave it none (the operator of a model-local function or of another domain, or "
          "attributes its inference does not take)";
  }
  return fmt::format(
      "Unknow elem_type for {}! It is {}, and its value info holds {}; the toolkit takes values of tensor and sequence "
      "types only.",
      vi.name(), made_by(g, vi.name()), found);
}

std::string element_type_refusal(const onnx::GraphProto& g, const onnx::ValueInfoProto& vi, int32_t code) {
  const std::string_view name = element_type_name(code);
  return fmt::format(
      "ONNX element type {} has no array element type: the value '{}', {}, is of the element type {}{}, which the "
      "toolkit does not take (it takes the types of ONNX 1.12 and int4, uint4).",
      code, vi.name(), made_by(g, vi.name()), code,
      name.empty() ? " (no ONNX version names it)" : fmt::format(" ({})", name));
}

}  // namespace vexa::graph_detail

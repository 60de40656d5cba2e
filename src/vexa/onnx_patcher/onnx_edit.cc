// The editor's entry: equations parsed and checked for every named tensor, records applied,
// the edited model checked and saved, the dataset re-laid.
#include <onnx/checker.h>
#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include <fmt/format.h>

#include "support/files.h"
#include "vexa/model_graph/guarded_check.h"
#include "vexa/model_graph/model_io.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/onnx_patcher/internal.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::onnx_patcher {

using namespace detail;

namespace {

// The declared shape: per dimension its size when not 0, else its name ("" when unnamed);
// none without shape information.
std::optional<ShapeList> recorded_shape(const onnx::ValueInfoProto& vi) {
  // A tensor without shape information yields none, while a scalar yields an empty list; the
  // caller relies on this difference when it compares ranks.
  if (!vi.type().tensor_type().has_shape()) return std::nullopt;
  ShapeList out;
  // Protobuf reads an unset dim_value as 0, so 0 cannot be told from "no size" here and falls
  // through to the name.
  for (const auto& d : vi.type().tensor_type().shape().dim())
    if (d.dim_value() != 0)
      out.emplace_back(d.dim_value());
    else
      out.emplace_back(d.dim_param());
  return out;
}

// The ONNX checker and strict shape inference with type checks, on a copy (in a child
// process first).
void check_edited(const onnx::ModelProto& model, const std::string& source) {
  // This call stands outside the try, so an error it raises keeps its own text; only failures of
  // the steps below get the "nothing is saved" message.
  guarded_onnx_check_model(model, fmt::format("edited from '{}'", source));
  try {
    check_inference_input(model);
    onnx::checker::check_model(model);
    // InferShapes writes inferred types and shapes into the model it is given. Working on a copy
    // keeps them out of the file that is saved.
    onnx::ModelProto copy = model;
    guard_library_inference();
    // The arguments turn type checks on, set strict mode so that inference errors are thrown
    // instead of swallowed, and leave data propagation off.
    onnx::shape_inference::InferShapes(copy, onnx::OpSchemaRegistry::Instance(),
                                       onnx::ShapeInferenceOptions(true, 1, false));
  } catch (const std::exception& e) {
    fail(logged, "The edited model fails the ONNX checker, nothing is saved: {}", e.what());
  }
}

}  // namespace

int onnx_edit(const std::string& model, const std::string& export_path, const TransformMap& inputs_transform,
              const TransformMap& outputs_transform, const std::optional<std::string>& dataset) {
  const std::source_location where = std::source_location::current();
  set_log_level_and_file_path(true, std::nullopt);
  TransformMap mr_transfrom = inputs_transform;
  // A name present in both maps ends up with the equation from outputs_transform, because the
  // later assignment replaces the earlier one.
  for (const auto& [name, eq] : outputs_transform) mr_transfrom.insert_or_assign(name, eq);
  if (mr_transfrom.empty()) {
    VEXALog::w("No inputs_transform and outputs_transform was assign. Exit without any operation.");
    return -1;
  }

  onnx::ModelProto ir_model = read_onnx_model(model);
  const onnx::GraphProto& graph = ir_model.graph();
  // Graph order matters: entry k of a dataset line is matched with name k of this list.
  std::vector<std::string> src_input_list;
  for (const auto& vi : graph.input()) src_input_list.push_back(vi.name());
  for (const auto& [tensor, eq] : mr_transfrom)
    if (boundary_of(ir_model, tensor) == Boundary::none) fail(logged, "Tensor '{}' not exist in model.", tensor);

  // Inputs first, so that a name that is both keeps the output's shape.
  OrderedMap<std::string, ShapeList> shape_dict;
  // shape_dict stores an empty list both for a scalar and for a tensor without shape information;
  // this map keeps the two apart for the rank check.
  OrderedMap<std::string, bool> has_shape;
  for (const auto* list : {&graph.input(), &graph.output()})
    for (const auto& vi : *list) {
      if (!mr_transfrom.contains(vi.name())) continue;
      const std::optional<ShapeList> s = recorded_shape(vi);
      shape_dict.insert_or_assign(vi.name(), s.value_or(ShapeList{}));
      has_shape.insert_or_assign(vi.name(), s.has_value());
    }

  OrderedMap<std::string, Transform_info_tuple> mr_transfrom_parsed;
  for (const auto& [tensor, transform_equation] : mr_transfrom) {
    ParsedTransform parsed = parse_transform(transform_equation);
    SymbolList& src_symbol = parsed.src_symbol_list;
    SymbolList& target_symbol = parsed.target_symbol_list;
    CharAssign& char_assign = parsed.char_assign_dict;
    // The parsed groups are compared, not the text. A skipped tensor gets no record, so the
    // dataset conversion copies its samples unchanged.
    if (src_symbol == target_symbol) {
      VEXALog::w(fmt::format("No need to transform tensor '{}' with equantion '{}'. Skip this tensor", tensor,
                             transform_equation));
      continue;
    }
    const ShapeList& shape = shape_dict.at(tensor);
    // Four source groups against a recorded rank of 3 raise here. Without a recorded shape the
    // empty list binds nothing below, and sizes come from the assignment list alone.
    if (has_shape.at(tensor) && src_symbol.size() != shape.size())
      fail(logged, "Tensor '{}' has rank {}, but the source side of equation '{}' has {} dimensions.", tensor,
           shape.size(), transform_equation, src_symbol.size());
    // This completes char_assign in place, so it has to run before the checks and parameter
    // calculations that read the sizes.
    check_symbol_with_shape(src_symbol, shape, char_assign);
    const auto& outputs = graph.output();
    const bool allow_multi_unsign =
        std::any_of(outputs.begin(), outputs.end(), [&](const auto& v) { return v.name() == tensor; });
    if (!allow_multi_unsign) {
      check_symbol_dyn_valid(src_symbol, char_assign);
      check_symbol_dyn_valid(target_symbol, char_assign);
    }
    // Both directions are needed: an edited input is turned back to the model's layout inside the
    // graph, while its dataset samples go forward. For "n,c,h,w->n,h,w,c" the forward permutation
    // is 0,2,3,1 and the backward one 0,3,1,2.
    Transfrom_op_params_tuple forward_params =
        get_transfrom_op_params(src_symbol, target_symbol, char_assign, allow_multi_unsign);
    Transfrom_op_params_tuple backward_params =
        get_transfrom_op_params(target_symbol, src_symbol, char_assign, allow_multi_unsign);
    // The symbol lists are moved only now, after their last use. The backward parameters come
    // before the forward ones, and since both have the same type, swapping them would still
    // compile.
    mr_transfrom_parsed.insert_or_assign(
        tensor, Transform_info_tuple{tensor, transform_equation, std::move(src_symbol), std::move(target_symbol),
                                     std::move(char_assign), std::move(backward_params), std::move(forward_params)});
  }

  // Every chain is planned, its names free of the model's and the other chains', before the
  // first record changes anything.
  {
    std::unordered_set<std::string> taken = model_names(ir_model);
    // Names are added after each chain so that the next one avoids them. The plans themselves are
    // dropped; this pass serves to raise while the model is still unchanged.
    for (const auto& [tensor, record] : mr_transfrom_parsed) {
      const ChainPlan chain = plan_chain(ir_model, record, taken);
      taken.insert(chain.names.begin(), chain.names.end());
    }
  }
  for (const auto& [tensor, record] : mr_transfrom_parsed) insert_ops_for_input_output(ir_model, record);

  check_edited(ir_model, model);
  std::string bytes;
  // Serialising into memory first means that a failure here leaves the export path untouched.
  if (!ir_model.SerializeToString(&bytes)) fail(logged, "The edited model cannot be serialised.");
  write_file_atomic(export_path, bytes);
  VEXALog::i(fmt::format("Edited model has been saved to '{}'.", export_path));
  if (!dataset) return 0;

  // shape_dict still holds the shapes from before the edit, which is the layout the existing
  // samples have. The job only points to the two local maps, so it must not outlive this call.
  convert_dataset(DatasetJob{export_path, *dataset, src_input_list, &mr_transfrom_parsed, &shape_dict, where});
  return 0;
}

}  // namespace vexa::onnx_patcher

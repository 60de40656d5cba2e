// The steps every node goes through: shared constants duplicated (the first walk), int32
// index constants widened, unused optional outputs dropped, unnamed nodes named.
#include <algorithm>
#include <limits>

#include <onnx/defs/schema.h>

#include "vexa/opt_engine/correct_internal.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::correct_detail {

namespace {

// Op type -> outputs that may go when nothing reads them.
struct OptionalOutputs {
  std::string_view op_type;
  std::initializer_list<int> ids;
};
constexpr OptionalOutputs tab_output_optional[] = {
    {"BatchNormalization", {1, 2, 3, 4}},
    {"Dropout", {1}},
    {"GRU", {0, 1}},
    {"uxGRU", {0, 1}},
    {"LSTM", {1, 2}},
    {"uxLSTM", {1, 2}},
    {"MaxPool", {1}},
    {"RNN", {0, 1}},
    {"SoftmaxCrossEntropyLoss", {1}},
    {"Unique", {1, 2, 3}},
};

// Recurrent cells and OneHot keep their int32 constants.
constexpr std::string_view kKeepInt32[] = {"LSTM", "GRU", "uxLSTM", "uxGRU", "OneHot"};

bool listed(std::initializer_list<int> ids, int i) {
  for (int x : ids)
    if (x == i) return true;
  return false;
}

// The type string of slot `i` in a schema's inputs or outputs (a variadic last parameter
// takes the rest); none past the list.
const std::string* type_str_of(const std::vector<onnx::OpSchema::FormalParameter>& formal, int i) {
  if (formal.empty()) return nullptr;
  if (static_cast<size_t>(i) < formal.size()) return &formal[static_cast<size_t>(i)].GetTypeStr();
  if (formal.back().GetOption() != onnx::OpSchema::Variadic) return nullptr;
  return &formal.back().GetTypeStr();
}

// Whether input `i` of `node` may become int64: its schema gives it a type of its own, or a
// type variable that admits int64, that binds no output, and whose every other input goes
// along (`goes_along`). An op without a standard schema keeps the plain widening.
template <class GoesAlong>
bool widens_with_its_type(const IRGraph& ir, const onnx::NodeProto& node, int i, GoesAlong goes_along) {
  if (!node.domain().empty() && node.domain() != "ai.onnx") return true;
  const onnx::OpSchema* schema =
      onnx::OpSchemaRegistry::Schema(node.op_type(), static_cast<int>(rules::default_opset(ir)), "");
  if (!schema) return true;
  const std::string* t = type_str_of(schema->inputs(), i);
  if (!t) return true;
  const auto& params = schema->typeConstraintParams();
  const auto var = std::find_if(params.begin(), params.end(), [&](const auto& c) { return c.type_param_str == *t; });
  if (var == params.end()) return true;
  const auto& allowed = var->allowed_type_strs;
  if (std::find(allowed.begin(), allowed.end(), "tensor(int64)") == allowed.end()) return false;
  for (int k = 0; k < node.output_size(); ++k)
    if (const std::string* o = type_str_of(schema->outputs(), k); o && *o == *t && !node.output(k).empty())
      return false;
  for (int j = 0; j < node.input_size(); ++j)
    if (const std::string* o = type_str_of(schema->inputs(), j);
        j != i && o && *o == *t && !node.input(j).empty() && !goes_along(j))
      return false;
  return true;
}

}  // namespace

// Every later reader of a constant gets a copy "<name>_<k>", so that a step that rewrites
// a constant under its own name changes only the node it corrects.
Correction duplicate_shared_consts(const Step& s, ShareCounts& counts) {
  const IRGraph& ir = s.ir;
  const onnx::NodeProto& node = s.node;
  Correction c(ir);
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& inp = node.input(i);
    if (!ir.is_const(inp)) continue;
    int64_t& cnt = counts[inp];
    if (cnt > 0) {
      const std::string name = c.patch.node_name(inp, fmt::format("_{}", cnt));
      c.patch.set_const(name, ir.get_const(inp)->copy());
      c.edit(node).set_input(i, name);
      if (ir.dynamic_diff)
        if (auto it = ir.dynamic_diff->find(inp); it != ir.dynamic_diff->end()) {
          ArraySets sets;
          for (const auto& a : it->second) sets.push_back(a ? std::optional<Array>(a->copy()) : std::nullopt);
          c.patch.set_const_sets(name, std::move(sets));
        }
      if (s.qat_inf && s.qat_inf->contains(inp)) {
        c.patch.duplicate_record(name, inp);
        if (i == 2 && (node.op_type() == "Conv" || node.op_type() == "ConvTranspose" || node.op_type() == "Gemm"))
          VEXALog::w(fmt::format("The bias of {}({}) is an share const in QAT model, this may cause the wrong output!",
                                 node.op_type(), node.name()));
      }
      c.patch.record_share(inp, name);
    }
    ++cnt;
  }
  if (!c.patch.empty()) c.log(node, "duplicate share const");
  return c;
}

// int32 constants at the inputs the quantiser never reads become int64; Slice bounds map
// the int32 limits onto the int64 limits. A constant whose type the operator binds to other
// operands or an output is widened only with every one of those operands, never alone.
Correction widen_int32_consts(const Step& s, std::span<const int64_t> ids) {
  const onnx::NodeProto& node = s.node;
  Correction c(s.ir);
  if (in_ops(kKeepInt32, node.op_type())) return c;
  const auto candidate = [&](int i) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), i) == ids.end()) return false;
    const onnx::TensorProto* t = s.ir.get_const_tensor(node.input(i));
    return t && t->data_type() == onnx::TensorProto::INT32;
  };
  for (int i = 0; i < node.input_size(); ++i) {
    if (!candidate(i) || !widens_with_its_type(s.ir, node, i, candidate)) continue;
    const std::string& inp = node.input(i);
    Array wide = s.ir.get_const(inp)->astype(DType::int64);
    if (node.op_type() == "Slice" && (i == 1 || i == 2))
      for (int64_t& v : wide.mutable_values<int64_t>()) {
        if (v == std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int64_t>::min();
        if (v == std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int64_t>::max();
      }
    c.patch.set_const(inp, std::move(wide));
  }
  if (!c.patch.empty()) c.log(node, "correct int32 const param to int64");
  return c;
}

// From the last output down: an unused optional output at the end of the list goes, one
// before a used output is left empty, so every kept output keeps its position.
Correction drop_optional_outputs(const Step& s) {
  const onnx::NodeProto& node = s.node;
  Correction c(s.ir);
  for (const auto& row : tab_output_optional) {
    if (row.op_type != node.op_type()) continue;
    for (int i = node.output_size() - 1; i >= 0; --i) {
      if (!listed(row.ids, i) || !s.ir.is_invalid(node.output(i))) continue;
      onnx::NodeProto& e = c.edit(node);
      if (i == e.output_size() - 1)
        e.mutable_output()->RemoveLast();
      else
        e.set_output(i, "");
    }
    break;
  }
  return c;
}

// An unnamed node is named "<op>_<first output>" ("<op>_<position>" when it has no output).
Correction name_node(const Step& s) {
  const onnx::NodeProto& node = s.node;
  Correction c(s.ir);
  if (node.name().empty())
    c.edit(node).set_name(node.op_type() + "_" + (node.output_size() > 0 ? node.output(0) : std::to_string(s.i_n)));
  return c;
}

}  // namespace vexa::correct_detail

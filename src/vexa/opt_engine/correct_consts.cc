// The steps every node goes through: shared constants duplicated (the first walk), int32
// index constants widened, unused optional outputs dropped, unnamed nodes named.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "vexa/opt_engine/correct_internal.h"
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

}  // namespace

// Every later reader of a constant gets a copy "<name>_<k>", so that a step that rewrites
// a constant under its own name changes only the node it corrects.
void duplicate_shared_consts(Pass& p) {
  IRGraph& ir = p.ir;
  std::unordered_map<std::string, int64_t> const_share_cnt;
  for (auto& node : ir.node()) {
    bool modified = false;
    for (int i = 0; i < node.input_size(); ++i) {
      const std::string inp = node.input(i);
      if (!ir.is_const(inp)) continue;
      int64_t& cnt = const_share_cnt[inp];
      if (cnt > 0) {
        const std::string name = fresh_name(ir, inp, fmt::format("_{}", cnt));
        const Array value = *ir.get_const(inp);
        ir.set_input(node, i, name);
        ir.set_const(name, value, false);
        if (ir.dynamic_diff)
          if (auto it = ir.dynamic_diff->find(inp); it != ir.dynamic_diff->end()) {
            ArraySets sets;
            for (const auto& a : it->second) sets.push_back(a ? std::optional<Array>(a->copy()) : std::nullopt);
            ir.dynamic_diff->insert_or_assign(name, std::move(sets));
          }
        if (p.copy_qat_record(inp, name) && i == 2 &&
            (node.op_type() == "Conv" || node.op_type() == "ConvTranspose" || node.op_type() == "Gemm"))
          VEXALog::w(fmt::format("The bias of {}({}) is an share const in QAT model, this may cause the wrong output!",
                                 node.op_type(), node.name()));
        ir.const_share_tab[inp].push_back(name);
        modified = true;
      }
      ++cnt;
    }
    if (modified) p.log(node, "duplicate share const");
  }
}

// int32 constants at the inputs the quantiser never reads become int64; Slice bounds map
// the int32 limits onto the int64 limits.
void widen_int32_consts(Pass& p, onnx::NodeProto& node, std::span<const int64_t> ids) {
  if (in_ops(kKeepInt32, node.op_type())) return;
  bool modified = false;
  for (int i = 0; i < node.input_size(); ++i) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), i) == ids.end()) continue;
    const std::string& inp = node.input(i);
    const onnx::TensorProto* t = p.ir.get_const_tensor(inp);
    if (!t || t->data_type() != onnx::TensorProto::INT32) continue;
    Array wide = p.ir.get_const(inp)->astype(DType::int64);
    if (node.op_type() == "Slice" && (i == 1 || i == 2))
      for (int64_t& v : wide.mutable_values<int64_t>()) {
        if (v == std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int64_t>::min();
        if (v == std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int64_t>::max();
      }
    p.ir.set_const(inp, wide);
    modified = true;
  }
  if (modified) p.log(node, "correct int32 const param to int64");
}

// From the last output down: an unused optional output at the end of the list goes, one
// before a used output is left empty, so every kept output keeps its position.
void drop_optional_outputs(Pass& p, onnx::NodeProto& node) {
  for (const auto& row : tab_output_optional) {
    if (row.op_type != node.op_type()) continue;
    for (int i = node.output_size() - 1; i >= 0; --i) {
      if (!listed(row.ids, i) || !p.ir.is_invalid(node.output(i))) continue;
      if (i == node.output_size() - 1)
        node.mutable_output()->RemoveLast();
      else
        node.set_output(i, "");
    }
    return;
  }
}

// An unnamed node is named "<op>_<first output>" ("<op>_<position>" when it has no output).
void name_node(Pass& p, onnx::NodeProto& node) {
  if (!node.name().empty()) return;
  node.set_name(node.op_type() + "_" + (node.output_size() > 0 ? node.output(0) : std::to_string(p.i_n)));
}

}  // namespace vexa::correct_detail

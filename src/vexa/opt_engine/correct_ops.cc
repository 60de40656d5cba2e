// The correction pass: prologue, the two node walks, the chain of op-specific steps and
// the epilogue that prints the change list and saves the check model.
#include "vexa/opt_engine/correct_ops.h"

#include <filesystem>
#include <span>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/correct_internal.h"
#include "vexa/opt_engine/dynamic_check.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

using namespace correct_detail;

namespace {

constexpr std::string_view kReshape[] = {"Reshape"};
constexpr std::string_view kBatchNorm[] = {"BatchNormalization"};
constexpr std::string_view kGemm[] = {"Gemm"};
constexpr std::string_view kAxisOps[] = {"Concat", "Softmax", "uxSoftmaxV13"};
constexpr std::string_view kGather[] = {"Gather"};
constexpr std::string_view kSlice[] = {"Slice"};
constexpr std::string_view kSplit[] = {"Split"};
constexpr std::string_view kPRelu[] = {"PRelu"};
constexpr std::string_view kArg[] = {"ArgMax", "ArgMin"};
constexpr std::string_view kTranspose[] = {"Transpose"};
constexpr std::string_view kEinsum[] = {"Einsum"};
constexpr std::string_view kWindow[] = {"Conv", "ConvTranspose", "AveragePool", "MaxPool"};
constexpr std::string_view kClip[] = {"Clip"};
constexpr std::string_view kInfOps[] = {"Add", "Mul", "Where"};
constexpr std::string_view kCompare[] = {"Greater", "Less", "Equal", "GreaterOrEqual", "LessOrEqual"};

bool always(const IRGraph&) { return true; }
bool static_shapes(const IRGraph& ir) { return !ir.dynamic_shapes.has_value(); }

// One link of the exclusive chain: the first row whose op types (and graph condition)
// take the node runs, and no later row is tried for it.
struct ChainStep {
  std::span<const std::string_view> ops;
  bool (*when)(const IRGraph&);
  void (*run)(Pass&, onnx::NodeProto&);
};

const ChainStep kChain[] = {
    {kReshape, always, correct_reshape},
    {kBatchNorm, always, correct_batch_norm},
    {kGemm, always, correct_gemm_bias},
    {kAxisOps, always, correct_neg_axis},
    {kGather, always, correct_gather},
    // With dynamic shape sets a Slice goes on, and no later row takes it.
    {kSlice, static_shapes, correct_slice},
    {kSplit, always, correct_split},
    {kPRelu, always, correct_prelu},
    {REDUCE_OPS, always, correct_reduce_axes},
    {kArg, always, correct_arg_axis},
    {kTranspose, always, correct_transpose},
    {kEinsum, always, correct_einsum},
    {kWindow, always, correct_window},
    {kClip, always, correct_clip},
    {kInfOps, always, correct_neg_inf},
    {kCompare, always, correct_compare_const},
};

void run_chain(Pass& p, onnx::NodeProto& node) {
  for (const auto& step : kChain)
    if (in_ops(step.ops, node.op_type()) && step.when(p.ir)) {
      step.run(p, node);
      return;
    }
}

}  // namespace

bool correct_ops(IRGraph& ir, QuantTab* qat_inf, const CorrectOpsOptions& options) {
  VEXALog::d("correct_ops ...");
  Pass p{ir, qat_inf, {}, 0};

  if (ir.dynamic_diff) ir.update_dynamic_shapes();

  duplicate_shared_consts(p);

  for (int k = 0; k < ir.node().size(); ++k) {
    onnx::NodeProto& node = *ir.node().Mutable(k);
    p.i_n = k;
    if (const auto row = input_no_quant(node.op_type())) widen_int32_consts(p, node, row->positions);
    drop_optional_outputs(p, node);
    name_node(p, node);
    _dynamic_check(ir, node);
    run_chain(p, node);
  }

  const bool changed = !p.results.empty();
  if (changed && options.result_print) {
    VEXALog::d("correct_ops results:");
    for (const auto& line : p.results) VEXALog::d(fmt::format("    {}", line));
  }
  VEXALog::d("correct_ops done.");
  if (changed && !options.check_disable && (ir.check || ir.verbose)) {
    const std::string path = options.check_dir.empty()
                                 ? std::string("check2_correct_ops.onnx")
                                 : (std::filesystem::path(options.check_dir) / "check2_correct_ops.onnx").string();
    ir.save_onnx(path);
    if (ir.check && options.calc_cosine) options.calc_cosine("correct_ops");
  }
  VEXALog::d("");
  return changed;
}

namespace correct_detail {

bool Pass::copy_qat_record(const std::string& from, const std::string& to) {
  if (!qat_inf) return false;
  auto it = qat_inf->find(from);
  if (it == qat_inf->end()) return false;
  QuantRecord copy;
  for (const auto& [key, value] : it->second) copy.insert_or_assign(key, deep_copy(value));
  qat_inf->insert_or_assign(to, std::move(copy));
  return true;
}

std::optional<DimList> recorded_dims(const IRGraph& ir, std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto dims = ir.get_shape(name);
  // A computed tensor without a recorded shape reads as [].
  if (!dims || (dims->empty() && !ir.is_const(name))) return std::nullopt;
  return dims;
}

std::optional<Shape> known_shape(const IRGraph& ir, std::string_view name) {
  const auto dims = recorded_dims(ir, name);
  if (!dims) return std::nullopt;
  Shape out;
  for (const auto& d : *dims) {
    const auto* v = std::get_if<int64_t>(&d);
    if (!v || *v < 0) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

std::string fresh_name(const IRGraph& ir, std::string_view name, std::string_view post) {
  return node_name_join(ir, name, post);
}

Value deep_copy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::array: return Value(v.as_array().copy());
    case Value::Kind::list: {
      List out;
      for (const auto& x : v.as_list()) out.push_back(deep_copy(x));
      return Value(std::move(out));
    }
    case Value::Kind::tuple: {
      std::vector<Value> out;
      for (const auto& x : v.as_tuple()) out.push_back(deep_copy(x));
      return Value(Tuple(std::move(out)));
    }
    case Value::Kind::map: {
      Map out;
      for (const auto& [k, x] : v.as_map()) out.insert_or_assign(k, deep_copy(x));
      return Value(std::move(out));
    }
    default: return v;
  }
}

}  // namespace correct_detail

}  // namespace vexa

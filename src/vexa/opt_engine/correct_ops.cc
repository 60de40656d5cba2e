// The correction pass: prologue, the two node walks, the chain of op-specific steps and
// the epilogue that prints the change list and saves the check model. Every step returns a
// patch that apply_patch applies, as the rule engine applies a rule's.
#include "vexa/opt_engine/correct_ops.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <span>

#include "vexa/graph_tools/graph_tools.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/opt_engine/correct_internal.h"
#include "vexa/opt_engine/dynamic_check.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/rules/common/helpers.h"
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
  Correction (*run)(const Step&);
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

// One call of the pass: each step's patch reaches the graph through the engine's one path
// before the next step reads it, and its lines join the change list.
struct Pass {
  IRGraph& ir;
  QuantTab* qat_inf;
  std::vector<std::string> results;
  std::vector<std::string>* values_changed;

  void apply(Correction c) {
    if (!c.patch.empty()) apply_patch(ir, c.patch, {.quant_tab = qat_inf, .rule = "correct_ops"});
    results.insert(results.end(), std::make_move_iterator(c.lines.begin()), std::make_move_iterator(c.lines.end()));
    if (values_changed) values_changed->insert(values_changed->end(), c.values_changed.begin(), c.values_changed.end());
  }
};

void run_chain(Pass& p, const Step& s) {
  for (const auto& step : kChain)
    if (in_ops(step.ops, s.node.op_type()) && step.when(p.ir)) {
      p.apply(step.run(s));
      return;
    }
}

}  // namespace

bool correct_ops(IRGraph& ir, QuantTab* qat_inf, const CorrectOpsOptions& options) {
  VEXALog::d("correct_ops ...");
  if (options.values_changed) options.values_changed->clear();
  Pass p{ir, qat_inf, {}, options.values_changed};

  if (ir.dynamic_diff) ir.update_dynamic_shapes();

  // The first walk, over the whole graph before the second begins.
  ShareCounts counts;
  for (int k = 0; k < ir.node().size(); ++k)
    p.apply(duplicate_shared_consts({ir, ir.node().Get(k), k, qat_inf}, counts));

  for (int k = 0; k < ir.node().size(); ++k) {
    const Step s{ir, ir.node().Get(k), k, qat_inf};
    if (const auto row = input_no_quant(s.node.op_type())) p.apply(widen_int32_consts(s, row->positions));
    p.apply(drop_optional_outputs(s));
    p.apply(name_node(s));
    _dynamic_check(ir, s.node);
    run_chain(p, s);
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

std::optional<Shape> known_sizes(const IRGraph& ir, std::string_view name) {
  std::optional<Shape> sizes = rules::recorded_shape(ir, name).sizes();
  if (sizes && std::any_of(sizes->begin(), sizes->end(), [](int64_t d) { return d < 0; })) return std::nullopt;
  return sizes;
}

}  // namespace correct_detail

}  // namespace vexa

// The optimizer object, its base optimisation stage and the stage check.
#include <exception>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <onnx/checker.h>
#include <onnx/version_converter/convert.h>

#include "evaluator/ir/ir_session.h"
#include "support/files.h"
#include "support/format.h"
#include "vexa/graph_tools/graph_tools.h"
#include "vexa/onnx_passes/onnx_passes.h"
#include "vexa/opset_upgrade/opset_upgrade.h"
#include "vexa/opt_engine/correct_ops.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/pruner/pruner.h"
#include "vexa/rule_table/rule_table.h"
#include "vexa/sparsifier/sparsifier.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/trace.h"
#include "vexa/vexa_utils/compare.h"

namespace vexa {

namespace {

// A stage check below this cosine names the output, the stage and the rules fired.
constexpr double kStageCosine = 0.999;

// onnx.helper.strip_doc_string: clears every doc_string of the message and of every
// message inside it.
void strip_doc_string(google::protobuf::Message& msg) {
  const google::protobuf::Descriptor* d = msg.GetDescriptor();
  const google::protobuf::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    if (f->name() == "doc_string" && f->type() == google::protobuf::FieldDescriptor::TYPE_STRING && !f->is_repeated()) {
      r->ClearField(&msg, f);
      continue;
    }
    if (f->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int k = 0; k < r->FieldSize(msg, f); ++k) strip_doc_string(*r->MutableRepeatedMessage(&msg, f, k));
    } else if (r->HasField(msg, f)) {
      // HasField comes first because MutableMessage would create an unset sub-message and so mark
      // it as present.
      strip_doc_string(*r->MutableMessage(&msg, f));
    }
  }
}

}  // namespace

RuleGroups registry_rule_groups() { return {rule_table(), convert_rules(), hardware_rules()}; }

// The three pointers are stored as given, so what they point to must outlive their use here. Null
// is accepted: the cosine check then returns early, and only the sparsifier stage insists on
// inputs_meta.
GraphOptimizer::GraphOptimizer(IRGraph& ir_, Map* inputs_meta_, ArrayMap* inputs_feed_,
                               std::vector<Array>* outputs_truth_)
    : ir(ir_),
      inputs_meta(inputs_meta_),
      inputs_feed(inputs_feed_),
      outputs_truth(outputs_truth_),
      passes(onnx_pass_names()),
      quant_tab(&own_tab_),
      rule_groups(registry_rule_groups()) {}

void GraphOptimizer::save_check_model(std::string_view name) const {
  ir.save_onnx(check_dir.empty() ? std::string(name) : path_join(check_dir, name));
}

void GraphOptimizer::base_optimize(int64_t ir_opset) {
  TraceScope scope;
  if (ir.opset < 9) {
    // The graph keeps its entry opset: the opset conversion below starts from it.
    ir.model = onnx::version_conversion::ConvertVersion(ir.model, 9);
    ir.rebuild();
    // check_model throws on an invalid model and nothing here catches it, so a bad conversion ends
    // the stage.
    if (!ir.has_op_extensions && !ir.initializer_dat) onnx::checker::check_model(ir.model);
  }
  // ir.check is tested last so that the conversion still runs when checking is off; only the
  // comparison is skipped.
  if (ir.opset < ir_opset && opset_convert(ir, ir_opset) && ir.check) {
    _calc_cosine("opset_convert");
    VEXALog::d("");
  }
  VEXALog::d("base_optimize ...");
  strip_doc_string(ir.model);
  // This call stands outside the try block, so an exception from shape inference leaves the stage,
  // unlike one from a pass.
  ir.infer_shapes(ir.model);
  try {
    ir.model = optimize(ir.model, passes);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this handler must stay ahead of the general one,
    // which would otherwise swallow it.
    throw;  // no memory: no pass is left out on that account
  } catch (const std::exception&) {
    // A failing pass leaves the model as shape inference left it.
  }
  // Needed even when a pass failed, since the doc strings and the inferred shapes have already
  // changed ir.model.
  ir.rebuild({.clean_shape = true});
  VEXALog::d("base_optimize done.");
  if (ir.check) {
    // Saving before comparing leaves the model on disk even if the comparison throws.
    save_check_model("check0_base_optimize.onnx");
    _calc_cosine("base_optimize");
  } else if (ir.verbose) {
    save_check_model("check0_base_optimize.onnx");
  }
  VEXALog::d("");
}

bool GraphOptimizer::correct_ops(QuantTab* qat_inf, const CorrectOpsFlags& flags) {
  return vexa::correct_ops(ir, qat_inf,
                           {.result_print = flags.result_print,
                            .check_disable = flags.check_disable,
                            .calc_cosine = [this](std::string_view prefix) { _calc_cosine(prefix); },
                            .check_dir = check_dir,
                            .values_changed = &values_corrected});
}

bool GraphOptimizer::sparsifier(bool do_quantization) {
  TraceScope scope;
  // An empty shape counts as missing, so a scalar is looked up in shapes_rt too. These shapes stay
  // filled in even when the size test below returns early.
  for (auto& [name, op] : ir.operands)
    if (!op.shape || op.shape->empty())
      if (auto it = shapes_rt.find(name); it != shapes_rt.end()) op.shape = to_dims(it->second);
  if (do_quantization) _check_outlier_value(ir);
  // Only quantization takes a model of max_onnx_weight bytes or more past this point. The
  // inputs_meta test comes later, so an oversized model returns false without needing it.
  if (ir.n_bytes >= max_onnx_weight && !do_quantization) return false;
  VEXALog::d("sparsifier ...");
  if (!inputs_meta) fail("The sparsifier stage needs the per-input description inputs_meta!");
  const SparsifierResult r = vexa::sparsifier(ir, *inputs_meta);
  // Folding depends on fold_const alone, not on ret, and precedes the check so that the saved and
  // compared model is the folded one.
  if (r.fold_const) fold_constant(nullptr, true, false);
  VEXALog::d("sparsifier done.");
  if (ir.check && r.ret) {
    save_check_model("check4_sparsifier.onnx");
    _calc_cosine("sparsifier");
  }
  VEXALog::d("");
  return r.ret;
}

bool GraphOptimizer::pruner() {
  VEXALog::d("pruner ...");
  const bool pruned = vexa::pruner(ir);
  VEXALog::d("pruner done.");
  if (ir.check && pruned) {
    save_check_model("check5_pruner.onnx");
    _calc_cosine("pruner");
  }
  VEXALog::d("");
  return pruned;
}

void GraphOptimizer::_calc_cosine(std::string_view prefix) {
  TraceScope scope;
  // Returning here leaves rules_since_check untouched, so its entries carry over to the next check
  // that does run.
  if (!outputs_truth || !inputs_feed) return;
  VEXALog::d(fmt::format("{} check ...", prefix));
  Session sess(ir);
  const std::vector<Array> outs = sess.run(*inputs_feed);
  std::vector<std::string> names;
  for (size_t j = 0; j < outputs_truth->size(); ++j) {
    // Outputs pair with the references by position, not by name. With 2 references and 3 graph
    // outputs the third gets no name and no cosine; with 3 references and 2 outputs this fails.
    if (j >= sess.get_outputs().size())
      fail("The graph has {} outputs, fewer than the {} reference outputs!", sess.get_outputs().size(),
           outputs_truth->size());
    names.push_back(sess.get_outputs()[j].name);
  }
  const std::vector<std::optional<Array>> truth(outputs_truth->begin(), outputs_truth->end());
  const std::vector<std::optional<Array>> got(outs.begin(), outs.end());
  print_check_results(prefix, names, truth, got);
  // Which output moved, in which stage, and the rewrites that may have moved it.
  const std::vector<std::string> fired = std::move(rules_since_check);
  // Emptied on every completed comparison, even one that warns of nothing, so a later warning
  // lists only newer rules.
  rules_since_check.clear();
  for (size_t j = 0; j < outputs_truth->size(); ++j) {
    const Array& want = (*outputs_truth)[j];
    const Array& have = outs[j];
    // The cosine needs two non-empty arrays of equal length, so other pairs get no warning from
    // this loop.
    if (want.size() == 0 || want.size() != have.size()) continue;
    const double cos = cosine_similarity(want.to_vector<float>(), have.to_vector<float>());
    // A cosine of 0.998 goes on to the warning and exactly 0.999 does not. NaN < 0.999 is false,
    // so the negation skips NaN; rewriting the test as cos >= kStageCosine would let it through.
    if (!(cos < kStageCosine)) continue;  // NaN: the comparison above has said so
    VEXALog::w(fmt::format("The {} stage changed the output '{}' (cosine {:.6f}); rules fired since the last check: {}",
                           prefix, names[j], cos, fired.empty() ? std::string("none") : fmt::format("{}", fired)));
  }
}

}  // namespace vexa

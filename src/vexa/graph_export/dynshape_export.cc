// The per-set check models of a dynamic-shape graph and the per-set shape map.
#include "vexa/graph_export/dynshape_export.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "support/files.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/graph_export/model_info.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// A set can be missing in two ways, as a list that ends before index `s` or as an empty entry at
// `s`, and both give the same error. A tensor that the map does not hold at all fails earlier, in
// at(). The reference points into `shapes`, so it lasts only while that list is left alone.
const DimList& set_shape_of(const DynamicShapes& shapes, const std::string& name, int64_t s) {
  const ShapeSets& sets = shapes.at(name);
  if (s >= static_cast<int64_t>(sets.size()) || !sets[static_cast<size_t>(s)])
    fail("The tensor '{}' has no shape for dynamic shape set {}!", name, s);
  return *sets[static_cast<size_t>(s)];
}

// Writes set `s`'s dimensions into one declaration, checking its batch dimension first.
void write_dims(onnx::ValueInfoProto& vi, const DynamicShapes& shapes, int64_t s, int64_t batch) {
  const Shape out_shape = int_dims(set_shape_of(shapes, vi.name(), s), vi.name());
  auto& dims = *vi.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim();
  // Read before the loop below overwrites the dimensions, because the batch check needs the
  // earlier value. Zero means there is nothing to compare: a batch size of 1 or less, a
  // declaration without dimensions, or a first dimension with no fixed value.
  const int64_t real_batch = batch > 1 && !dims.empty() ? dims[0].dim_value() : 0;
  // The loop below writes by index into dimensions that exist and adds none, so a longer shape has
  // to stop here.
  if (out_shape.size() > static_cast<size_t>(dims.size()))
    fail("The shape {} of '{}' in dynamic shape set {} has more dimensions than its declaration ({})!",
         dims_str(to_dims(out_shape)), vi.name(), s, dims.size());
  for (size_t idx = 0; idx < out_shape.size(); ++idx) dims[static_cast<int>(idx)].set_dim_value(out_shape[idx]);
  // Compares the batch size with the value found on entry, not with the one just written. With a
  // batch size of 4, an earlier first dimension of 4, 1 or none passes, and 2 is the error.
  if (batch > 1 && real_batch > 1 && batch != real_batch)
    fail(logged, "origin batch_size = {} which is not equal to vexa_batch_size = {}", real_batch, batch);
}

// The rule keys of the per-set re-optimisation; empty when the graph needs none.
std::vector<std::string> pass_list(const IRGraph& ir) {
  // Two facts about the nodes decide the whole list, so the scan stops as soon as both are known.
  bool has_gavg = false, has_rs_tp = false;
  for (const onnx::NodeProto& n : ir.node()) {
    has_gavg = has_gavg || n.op_type() == "GlobalAveragePool";
    has_rs_tp = has_rs_tp || n.op_type() == "Reshape" || n.op_type() == "Transpose";
    if (has_gavg && has_rs_tp) break;
  }
  std::vector<std::string> passes;
  if (has_gavg && holds_rule(registry_rule_groups(), "convert_global_avgpool_to_conv"))
    passes.emplace_back("convert_global_avgpool_to_conv");
  // Without Reshape or Transpose nodes the reduce tables need not be built. At most one key is in
  // the list here, so there are no duplicates to drop either.
  if (!has_rs_tp) return passes;
  const RuleGroups reduce_rules = rules::module_rules("reduce");
  RuleTable reduce;
  reduce.update(reduce_rules.fuse);
  reduce.update(reduce_rules.convert);
  // A rule is taken when at least one of its ops is Reshape or Transpose, whether or not its other
  // ops occur in the graph.
  for (const RuleRow& row : reduce.rows())
    if (std::any_of(row.ops.begin(), row.ops.end(),
                    [](const auto& op) { return op == "Reshape" || op == "Transpose"; }))
      passes.push_back(row.key);
  // Keys of rules not built yet are left out: the engine refuses a pass list naming a rule
  // that no table holds.
  const RuleGroups registry = registry_rule_groups();
  for (const std::string& key : dynshape_extra_passes())
    if (holds_rule(registry, key)) passes.push_back(key);
  // An extra key may also name a reduce rule picked above. The first occurrence stays and the
  // order is kept, so a, b, a, c becomes a, b, c. The set stores its own copy of a key, which
  // leaves the original free to be moved.
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (std::string& key : passes)
    if (seen.insert(key).second) distinct.push_back(std::move(key));
  return distinct;
}

// Moves the records of `names` (those the table holds) out of `tab` into a table of their
// own, and back: every step of the re-optimisation works on the same record values.
QuantTab take_records(QuantTab& tab, const std::vector<std::string>& names) {
  // Moving leaves the names in `tab` with moved-from records, so nothing may read them there until
  // put_back has run. Names without a record are skipped. The contains test makes repeated names
  // harmless: a second move would replace the good record with the moved-from one.
  QuantTab out;
  for (const std::string& name : names)
    if (!out.contains(name))
      if (auto it = tab.find(name); it != tab.end()) out.insert_or_assign(name, std::move(it->second));
  return out;
}
// Closes the span that take_records opened by writing the records over the moved-from ones under
// the same names. Records added to the small table in between arrive as new entries. `records`
// holds moved-from values afterwards and must not be read again.
void put_back(QuantTab& tab, QuantTab& records) {
  for (auto& [name, rec] : records) tab.insert_or_assign(name, std::move(rec));
}

// Parameters and annotations of the records the set's re-run of the rules created.
void requantize_new_records(IRGraph& ir_, QuantTab& quant_tab_, const QuantTab& engine_tab) {
  // Finds the Conv that a bias belongs to, the bias being the third input. The pointers refer to
  // the graph's own nodes, so no node may be added or removed while the map is in use.
  OrderedMap<std::string, const onnx::NodeProto*> bias_node;
  for (const onnx::NodeProto& n : ir_.node())
    if (n.op_type() == "Conv" && n.input_size() > 2) bias_node.insert_or_assign(n.input(2), &n);

  std::vector<std::string> new_names, with_convs;
  std::vector<std::string> tmp_add;
  for (auto& [name, rec] : quant_tab_) {
    // A name that the engine's table holds is not new and keeps the parameters it has.
    if (engine_tab.contains(name)) continue;
    if (text_is(rec, qkey::dtype, "float16")) set_text(rec, qkey::qmethod, "");
    new_names.push_back(name);
    if (const auto it = bias_node.find(name); it != bias_node.end()) {
      // cal_bias below is handed only the small table, so the records of the Conv's input and
      // output must travel with the bias. For a new bias b of a Conv from x to y, new_names gets b
      // alone, while with_convs gets b, x and y.
      for (const std::string& t : {it->second->input(0), it->second->output(0)}) {
        if (!quant_tab_.contains(t))
          fail("The Conv '{}' of the new bias '{}' has no quantisation record of '{}'!", it->second->name(), name, t);
        tmp_add.push_back(t);
      }
    }
  }
  with_convs = new_names;
  with_convs.insert(with_convs.end(), tmp_add.begin(), tmp_add.end());

  QuantTab quant_tab_new_ = take_records(quant_tab_, with_convs);
  _adjust_npu_dtype(ir_, quant_tab_new_);
  // Only the new names are walked: the Conv neighbours are there to be read, and their scales are
  // not calculated again. A record whose min or max list is empty is passed over, and then
  // cal_bias does not run for it either.
  for (const std::string& name : new_names) {
    QuantRecord& rec = quant_tab_new_.at(name);
    if (is_empty_list(rec, qkey::min, name) || is_empty_list(rec, qkey::max, name)) continue;
    cal_scale_zp(ir_, rec);
    if (const auto it = bias_node.find(name); it != bias_node.end()) cal_bias(ir_, *it->second, quant_tab_new_);
  }
  put_back(quant_tab_, quant_tab_new_);

  // The records had to go back first, because this second selection reads the full table again. It
  // leaves out the Conv neighbours that are not new, so add_quant_to_ir gets no record of a tensor
  // the engine's table already covers.
  QuantTab quant_tab_new = take_records(quant_tab_, new_names);
  add_quant_to_ir(ir_, quant_tab_new, {.rm_dtypecast = false, .adjust_float = false});
  put_back(quant_tab_, quant_tab_new);
}

std::string shapes_text(const std::vector<DimList>& shapes) {
  std::string s = "[";
  for (size_t i = 0; i < shapes.size(); ++i) s += (i ? ", " : "") + dims_str(shapes[i]);
  return s + "]";
}

}  // namespace

// pass_list reads this list only for graphs with Reshape or Transpose nodes, and drops each key
// that the registry has no rule for. A key may therefore stand here before its rule exists. The
// list is built on the first call and lives until the program ends.
const std::vector<std::string>& dynshape_extra_passes() {
  static const std::vector<std::string> keys = {"replace_transpose_by_deconv",
                                                "replace_channel_shuffle_by_conv",
                                                "remove_reshape_after_add",
                                                "remove_reshape_after_mul",
                                                "remove_reshape_after_div",
                                                "remove_reshape_before_add",
                                                "remove_reshape_before_mul",
                                                "swap_transpose_reshape",
                                                "swap_reshape_transpose_v2",
                                                "fuse_uxmatmul_transpose",
                                                "fuse_reshape_uxsoftmaxmask_transpose",
                                                "fuse_reshape_tp_reshape_to_uxWindow"};
  return keys;
}

// Asks the same pass_list that dynamic_set_graph uses, so both give the same answer for a graph.
// The list is worked out anew on each call.
bool dynamic_sets_reoptimised(const IRGraph& ir) { return !pass_list(ir).empty(); }

std::optional<SetGraph> dynamic_set_graph(IRGraph& ir, const QuantTab* quant_tab, int64_t s, bool device_names) {
  if (ir.inputs.empty() || !ir.dynamic_shapes || !ir.dynamic_shapes->contains(ir.inputs[0]))
    fail("The first graph input has no shapes in dynamic_shapes!");
  const DynamicShapes& shapes = *ir.dynamic_shapes;
  std::vector<std::string> io_name = ir.inputs;
  io_name.insert(io_name.end(), ir.outputs.begin(), ir.outputs.end());
  const std::unordered_set<std::string> io(io_name.begin(), io_name.end());
  // Selects how shape operands follow the set: from the recorded constants when there are some,
  // otherwise by rewriting the Reshape targets from the shape map.
  const bool per_set_consts = ir.dynamic_diff && !ir.dynamic_diff->empty();
  const int64_t batch = ir.expand_batch_size;

  auto& g = ir.graph();
  for (auto& vi : *g.mutable_value_info())
    if (shapes.contains(vi.name())) write_dims(vi, shapes, s, batch);
  // Declared inputs and outputs are written only if `ir` also lists them as its own. Intermediate
  // tensors above need just an entry in the shape map.
  for (auto* list : {g.mutable_input(), g.mutable_output()})
    for (auto& vi : *list)
      if (io.count(vi.name()) && shapes.contains(vi.name())) write_dims(vi, shapes, s, batch);

  if (per_set_consts) {
    for (const auto& [name, values] : *ir.dynamic_diff) {
      if (s >= static_cast<int64_t>(values.size()) || !values[static_cast<size_t>(s)])
        fail("The constant '{}' has no value for dynamic shape set {}!", name, s);
      ir.set_const(name, *values[static_cast<size_t>(s)]);
    }
    for (onnx::NodeProto& n : ir.node())
      if (n.op_type() == "uxLSTM" && n.input_size() > 0 && shapes.contains(n.input(0))) {
        // The sequence length is the first dimension of the node's first input in this set: an
        // input of 20, 1, 64 gives a sequence_size of 20.
        const Shape in = int_dims(set_shape_of(shapes, n.input(0), s), n.input(0));
        if (in.empty()) fail("The input '{}' of uxLSTM '{}' has no dimensions in set {}!", n.input(0), n.name(), s);
        ir.set_attr(n, "sequence_size", in[0]);
      }
  } else {
    // Without recorded constants a Reshape would keep the target of another set, so its second
    // input is replaced by the output's full shape in this set. An output of 1, 64, 20 makes the
    // constant 1, 64, 20.
    for (onnx::NodeProto& n : ir.node())
      if (n.op_type() == "Reshape" && n.input_size() > 1 && n.output_size() > 0 && shapes.contains(n.output(0)))
        ir.set_const(n.input(1), Array::from_vector(int_dims(set_shape_of(shapes, n.output(0), s), n.output(0))));
  }

  const std::vector<std::string> passes = pass_list(ir);
  // Tested before the early return, so a missing quantiser is an error even for a graph that needs
  // no rules re-run. `ir` already holds the set's dimensions and constants by then.
  if (!quant_tab) fail("The engine holds no quantiser: the dynamic-shape models can not be written!");
  if (passes.empty()) return std::nullopt;
  // Both the graph and the table are copied, so the rules of one set leave no trace in `ir`, in
  // the engine's table or in the next set.
  SetGraph set{ir.deepcopy({.keep_dynamic = false}), *quant_tab};
  GraphOptimizer graph_opt(*set.ir, nullptr, nullptr, nullptr);
  graph_opt.fuse_ops(set.quant_tab, {.passes = passes, .check_disable = true, .sort_nodes = false});
  if (device_names) _limit_model_names(*set.ir, set.quant_tab);
  // The engine's table serves as the reference here: whatever the set's own table holds beyond it
  // counts as new. Names are shortened before this step, so new records are annotated under their
  // final names.
  requantize_new_records(*set.ir, set.quant_tab, *quant_tab);
  update_fw_inf_to_ir(*set.ir, {{"weights_for_align", set.ir->weights_for_align}});
  return set;
}

void save_dynamic_shape_onnx(DynShapeContext& ctx, IRGraph& ir, bool remove_weight) {
  if (!ctx.dyn_check_onnx_paths) fail("The dynamic-shape export has no list for the paths of its models!");
  if (ir.inputs.empty() || !ir.dynamic_shapes || !ir.dynamic_shapes->contains(ir.inputs[0]))
    fail("The first graph input has no shapes in dynamic_shapes!");
  const auto shape_num = static_cast<int64_t>(ir.dynamic_shapes->at(ir.inputs[0]).size());
  onnx::StringStringEntryProto add_entry;
  add_entry.set_key("remove_weight");
  add_entry.set_value("true");

  for (int64_t s = 0; s < shape_num; ++s) {
    std::optional<SetGraph> set = dynamic_set_graph(ir, ctx.quant_tab, s, /*device_names=*/true);
    // Without a copy, `ir` itself is saved. The next set overwrites its dimensions, so each model
    // has to be written before the loop goes on.
    IRGraph* ir_ = set ? set->ir.get() : &ir;
    // One entry of the key: the configuration's own may be there already, and a graph saved
    // for several sets keeps the entry of the set before (a repeated key makes the model invalid).
    const auto& props = ir_->model.metadata_props();
    const bool marked = std::any_of(props.begin(), props.end(),
                                    [&](const onnx::StringStringEntryProto& e) { return e.key() == add_entry.key(); });
    // With three sets that all save `ir` itself and no such key at first, set 0 is written without
    // the entry, set 1 adds it, and set 2 finds it and adds nothing.
    if (remove_weight && s > 0 && !marked) *ir_->model.add_metadata_props() = add_entry;
    const std::string path = path_join(ctx.out_dir, fmt::format("check_dynshape{}.onnx", s));
    ir_->save_onnx(path);
    ctx.dyn_check_onnx_paths->push_back(path);
  }
}

std::optional<DynamicShapes> get_dynamic_shapes(const IRGraph& ir) {
  VEXALog::d("calc dynamic_shapes ...");
  std::unique_ptr<IRGraph> work = ir.deepcopy();
  std::optional<DynamicShapes> result;
  if (work->dynamic_shapes) {
    result.emplace();
    // Only the inputs' shapes are taken over. Shapes of other tensors in the old map are left
    // behind, since inference supplies them again for each set.
    for (const std::string& name : work->inputs)
      if (const auto it = work->dynamic_shapes->find(name); it != work->dynamic_shapes->end())
        result->insert_or_assign(name, it->second);
  }
  const bool per_set_consts = work->dynamic_diff && !work->dynamic_diff->empty();
  for (int64_t i = 0; i < work->n_dynamic; ++i) {
    std::vector<DimList> in_shapes;
    for (const std::string& name : work->inputs) {
      if (!result->contains(name)) fail("The input '{}' has no shapes in dynamic_shapes!", name);
      const DimList shape = set_shape_of(*result, name, i);
      work->set_shape(name, shape, {.check_size = false, .update_operands = false});
      in_shapes.push_back(shape);
    }
    VEXALog::d(fmt::format("  infer shape for {} ...", shapes_text(in_shapes)));
    if (per_set_consts)
      for (const auto& [name, values] : *work->dynamic_diff) {
        if (i >= static_cast<int64_t>(values.size()) || !values[static_cast<size_t>(i)])
          fail("The constant '{}' has no value for dynamic shape set {}!", name, i);
        work->set_const(name, *values[static_cast<size_t>(i)]);
      }
    auto& g = work->graph();
    // Declarations left from the previous set would mix with the new shapes, so inference starts
    // from a graph that declares only its inputs.
    g.clear_value_info();
    g.clear_output();
    // The rename happens on the working copy, so the caller's graph keeps its Reshape nodes. It
    // takes effect in the first pass; later passes find no Reshape left to rename.
    if (!per_set_consts)
      for (auto& n : *g.mutable_node())
        if (n.op_type() == "Reshape") n.set_op_type("Reshape_");
    work->infer_shapes(work->model, {.dynamic = true});
    // Each pass appends its shapes, so the lists grow in set order. The first pass creates the
    // list of a tensor that has none yet.
    for (const auto* list : {&g.value_info(), &g.output()})
      for (const auto& vi : *list) (*result)[vi.name()].push_back(inf_shape(vi));
  }
  VEXALog::d("calc dynamic_shapes done.");
  VEXALog::d("");
  return result;
}

}  // namespace vexa

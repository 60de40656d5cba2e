/*
 * Runs the graph layer by layer and measures, tensor by tensor, how far the quantised simulation
 * departs from its references: the float run and, when a target is given, the runtime's dumped
 * arrays. Feature maps carry tensors from one layer to the next, and a layer's results enter the
 * error table before tensors past their last use are dropped. A graph with several shape sets is
 * analysed once per set, the call re-entering itself with altered hooks, and the judged output
 * rows are gathered in one table. The report is written last, from the finished table.
 */
#include "vexa/simulator/analysis.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "support/array_math.h"
#include "support/error.h"
#include "support/files.h"
#include "support/interrupt.h"
#include "support/npy.h"
#include "vexa/graph_tools/yuv_preprocess.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/record.h"
#include "vexa/simulator/dump_match.h"
#include "vexa/simulator/simulator.h"
#include "vexa/simulator/snapshot.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/vexa_utils/output_figures.h"

namespace vexa {

namespace {

// An exact text match: an unset variable gives false, and so does "true" when the value asked for
// is "1".
bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == value;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Python's truth of the selection: true, or a non-empty list.
bool selection_on(const DistributeSelection& s) {
  if (const bool* all = std::get_if<bool>(&s)) return *all;
  return !std::get<std::vector<std::string>>(s).empty();
}

// The pointer refers into the table itself, so it holds only as long as that entry stays in place;
// nullptr means the tensor has no record.
const QuantRecord* record_of(const QuantTab& tab, const std::string& name) {
  const auto it = tab.find(name);
  return it == tab.end() ? nullptr : &it->second;
}

// A null record and a missing key both give an empty list, which lets the range test below read
// optional lists without checking the record first.
std::vector<double> reals_of(const QuantRecord* par, std::string_view key) {
  return par && has_key(*par, key) ? get_reals(*par, key) : std::vector<double>{};
}

// The activation range test: an activation whose input and output ranges say that the
// quantised input already carries the activation's effect (a clipping range that equals the
// output's, HardSwish's lower bound -3, a Sigmoid input range narrower than measured), so
// that its producer's row is merged into the activation's. Only the records are read; a
// record or a list the test needs that is missing makes no merge.
bool inaccurate_range(const IRGraph& ir, const onnx::NodeProto& node, const QuantTab& tab) {
  static const std::unordered_set<std::string> kTested{"Relu", "Clip", "HardSwish", "uxHardSwish", "Sigmoid"};
  const std::string& op = node.op_type();
  if (!kTested.count(op) || node.input_size() == 0 || node.output_size() == 0) return false;
  // Without a producer there is no row to merge into the activation's.
  if (ir.pre_nodes(node).empty()) return false;
  const QuantRecord* in = record_of(tab, node.input(0));
  const QuantRecord* out = record_of(tab, node.output(0));
  const std::vector<double> i_min = reals_of(in, qkey::min), i_max = reals_of(in, qkey::max);
  const std::vector<double> o_min = reals_of(out, qkey::min), o_max = reals_of(out, qkey::max);
  const std::string i_dtype = in ? find_text(*in, qkey::dtype).value_or("") : "";
  // The two minimum lists must be present before anything is compared; the Sigmoid case below also
  // reads i_min[0] on the strength of this check. Inputs in the listed float formats are left out
  // of the merge.
  if (i_min.empty() || o_min.empty() || i_dtype == "float16" || i_dtype == "bfloat16" || i_dtype == "tfloat32")
    return false;
  bool inaccurate = false;
  // Whole lists are compared, in length and in exact value. A Relu with input range 0 to 6 and
  // output range 0 to 6 qualifies; with input range -2 to 6 it does not.
  if ((op == "Relu" || op == "Clip") && i_min == o_min && i_max == o_max) inaccurate = true;
  if ((op == "HardSwish" || op == "uxHardSwish") && i_min == std::vector<double>{-3.0} && i_max == o_max)
    inaccurate = true;
  if (op == "Sigmoid") {
    const std::vector<double> i_min_ori = reals_of(in, qkey::ori_min), i_max_ori = reals_of(in, qkey::ori_max);
    // Only the first element of each list counts. With a measured minimum of -9 and a quantised
    // minimum of -6, -9 < -6 holds and the Sigmoid's input has been narrowed; one narrowed side is
    // enough.
    if (!i_min_ori.empty() && !i_max.empty() && !i_max_ori.empty() &&
        (i_min_ori[0] < i_min[0] || i_max[0] < i_max_ori[0]))
      inaccurate = true;
  }
  return inaccurate;
}

// Returns a reference into the map, valid until that entry is erased or replaced. `which` serves
// only the message, naming the map whose tensor is missing.
const Array& entry_of(const FeatureMap& map, const std::string& name, const char* which) {
  const auto it = map.find(name);
  if (it == map.end()) fail("The {} feature map holds no tensor '{}'", which, name);
  return it->second;
}

size_t input_count(const SimulatorInputs& inputs) {
  if (const auto* list = std::get_if<InputList>(&inputs)) return list->size();
  return std::get<InputMap>(inputs).size();
}

}  // namespace

// Picks one of three routes before doing any work of its own: all shape sets through
// analysis_of_sets, a separate simulator for the requested set, or the layer loop below. The test
// for several sets has to come first, since delegating to a single set's simulator would leave the
// other sets out.
ErrDict Simulator::accuracy_analysis(const SimulatorInputs& input_paths, const std::optional<std::string>& target,
                                     std::optional<int64_t> dynamic_idx, const AnalysisHooks* hooks_arg) {
  if (source_alive_ && !source_alive_())
    fail(
        "The graph or the quantisation table of this simulator has been replaced since it was made: please make a "
        "new simulator!");
  const AnalysisHooks hooks = hooks_arg ? *hooks_arg : AnalysisHooks{};
  if (hooks.other_sets && ir.n_dynamic > 1 && ir.dynamic_shapes && !ir.dynamic_shapes->empty())
    return analysis_of_sets(input_paths, target, dynamic_idx, hooks);
  if (Simulator* set = set_simulator(dynamic_idx))
    return set->accuracy_analysis(input_paths, target, std::nullopt, &hooks);
  TensorFileNames own_names;  // one file stem per tensor for every file of the analysis
  // analysis_of_sets passes its own table of names, so that its separate passes and the joint
  // report agree on the file stems; a direct call uses the local one.
  TensorFileNames& names = hooks.names ? *hooks.names : own_names;
  const bool qat = ir.qat;
  const bool has_target = target && !target->empty();
  const bool has_dir = output_dir && !output_dir->empty();
  // The loop dereferences the float session of each layer whenever the graph is not
  // quantisation-aware, so its absence has to stop the analysis here.
  if (!qat && !init_ori_sess)
    fail(
        "The accuracy analysis of a model that is not quantisation-aware needs the float sessions: make the "
        "simulator with init_ori_sess!");

  // The first map holds the float run. The second holds the simulated run, whose error builds up
  // from layer to layer. The third is fed afresh from float values at most inputs, so that its
  // outputs show the error of one layer alone. The fourth is used only with a target. For a
  // quantisation-aware graph the loop does not load inputs into the first and third maps.
  FeatureMap f_feature_map, fake_feature_map, fake_feature_map_f_in, fake_feature_map_rt_in;
  ErrDict err_dict;
  std::vector<std::string> dump_order_list;
  // Each graph output is judged on its own, and part by part where Concats join it from
  // tensors of very different ranges.
  const OutputJudge judge(ir);

  IRLayers layers = ir.create_ir_layers({.log = log, .dynamic_idx = dynamic_idx});
  check_interrupt();
  std::vector<onnx::ModelProto>& ir_layers = layers.ir_layers;

  // The switch is stored through set_simulator_debug and not just in a local, and the copy taken
  // afterwards reads it back; that copy must therefore come after this block.
  if (env_is("DEBUG_SAVE_DISTRIBUTE", "1")) {
    std::puts("DEBUG_SAVE_DISTRIBUTE is seted!");
    std::fflush(stdout);
    SimulatorDebug debug = simulator_debug();
    debug.DEBUG_SAVE_DISTRIBUTE = true;
    set_simulator_debug(std::move(debug));
  }
  const SimulatorDebug debug = simulator_debug();

  std::vector<std::string> rt_float_npys;
  std::optional<std::string> rt_npy_path;
  // The dump folder is listed once, before the loop. With output_dir "out" the path is
  // out/runtime/npy. rt_npy_path is filled in this block alone, so every later use of it has to
  // stay under has_target.
  if (has_target) {
    const std::string rt_dump_path = (std::filesystem::path(output_dir.value_or("")) / "runtime").string();
    rt_npy_path = (std::filesystem::path(rt_dump_path) / "npy").string();
    rt_float_npys = list_dump_npys(*rt_npy_path);
  }

  const size_t n_input = input_count(input_paths);
  const std::unordered_set<std::string> graph_inputs(ir.inputs.begin(), ir.inputs.end());
  const FakeWeightOptions fake_options = weight_options();
  const bool draw_maps = has_dir && (dumping() || selection_on(debug.DEBUG_SAVE_DISTRIBUTE));
  // With an expanded batch the layers are declared for one sample, so the shape check is requested
  // only when expand_batch_size is 1 or less.
  const bool check_shape = ir.expand_batch_size <= 1;
  // Returns a reference either to the stored board name or to the argument itself, so the argument
  // must outlive the use of the result. Passing a temporary would leave it dangling.
  const auto board_name = [&](const std::string& k) -> const std::string& {
    const auto it = options_.board_names.find(k);
    return it == options_.board_names.end() ? k : it->second;
  };

  ProgressBar bar("I AccuracyAnalysing ", static_cast<int64_t>(ir_layers.size()), 100);
  for (size_t i = 0; i < ir_layers.size(); ++i) {
    onnx::ModelProto& layer = ir_layers[i];
    // Must come before the sessions are built, because they are made from this model.
    if (ir.expand_batch_size > 1) declare_one_sample(layer, ir.expand_batch_size);
    // The float session takes the constants before they are fake-quantised, the other one
    // while they are; the scope puts the float values back on every way out.
    std::unique_ptr<Session> f_sess, q_sess;
    if (init_ori_sess && !qat) f_sess = std::make_unique<Session>(ir, layer);
    {
      FakeWeightScope fake(ir, layer, quant_tab, fake_options);
      q_sess = std::make_unique<Session>(ir, layer);
      // The hook runs while the fake-quantised constants are still in place; moved below the
      // scope, it would see the float values again.
      if (hooks.on_layer) hooks.on_layer(i);
    }
    // Both sessions exist by now, so the layer's model is released here and not after the whole
    // loop. Nothing further down may read `layer`.
    layer = onnx::ModelProto();

    // Inputs.
    const std::vector<int64_t> inputs_pass_through(n_input, 0);
    const std::vector<std::string> s_layout(n_input, "nchw");
    const NodeList& nodes = std::as_const(ir).node();
    // Layer i is taken to be node i of the graph, so a layer without a matching node stops the run
    // before the index is used.
    if (static_cast<int>(i) >= nodes.size()) fail("The graph has fewer nodes than layers ({})", ir_layers.size());
    const onnx::NodeProto& node = nodes[static_cast<int>(i)];
    const std::string inp0 = node.input_size() ? node.input(0) : "";
    const std::string out0 = node.output_size() ? node.output(0) : "";
    bool inaccurate = false;
    for (const session::TensorDesc& inp : q_sess->get_inputs()) {
      const bool is_graph_input = graph_inputs.count(inp.name) > 0;
      if (is_graph_input) {
        // A graph input is read again for every layer that consumes it, replacing the earlier
        // entry. The two reads differ only in the last argument: true for the simulated map, false
        // for the float one.
        fake_feature_map.insert_or_assign(inp.name, graph_input(input_paths, inputs_pass_through, s_layout, inp, true));
        if (!qat)
          f_feature_map.insert_or_assign(inp.name, graph_input(input_paths, inputs_pass_through, s_layout, inp, false));
      }
      // Seeded from the simulated value only when the map has no entry yet; one that is already
      // there from an earlier layer is kept.
      if (has_target && !fake_feature_map_rt_in.contains(inp.name))
        fake_feature_map_rt_in.insert_or_assign(inp.name, entry_of(fake_feature_map, inp.name, "simulated"));
      if (qat) continue;
      const QuantRecord* par = record_of(quant_tab, inp.name);
      // A tensor without a record is not quantised, so the single-layer run takes the float value
      // unchanged.
      if (!par) {
        fake_feature_map_f_in.insert_or_assign(inp.name, entry_of(f_feature_map, inp.name, "float"));
        continue;
      }
      // Once true, the flag holds for the node's remaining inputs as well. Skipped inputs keep
      // what the producer's own run left in this map, so the activation is measured together with
      // its producer instead of on a freshly quantised float input. This matches the row merge
      // further down.
      inaccurate = inaccurate || inaccurate_range(ir, node, quant_tab);
      if (inaccurate) continue;
      // The simulated version of a graph input was read just above and is reused, so the float one
      // is not quantised here a second time.
      if (is_graph_input) {
        fake_feature_map_f_in.insert_or_assign(inp.name, entry_of(fake_feature_map, inp.name, "simulated"));
      } else if (listed(debug.DEBUG_SKIP_FAKE, inp.name)) {
        fake_feature_map_f_in.insert_or_assign(inp.name, entry_of(f_feature_map, inp.name, "float"));
      } else {
        // An empty result means the format has no simulation. The run stops, since substituting
        // the float value would hide the tensor's quantisation error.
        std::optional<Array> v = fake_tensor(entry_of(f_feature_map, inp.name, "float"), par);
        if (!v) fail("The quantisation record of '{}' names a format that cannot be simulated", inp.name);
        fake_feature_map_f_in.insert_or_assign(inp.name, std::move(*v));
      }
    }

    // Runs.
    if (!qat) {
      // The runs add this layer's outputs to the maps, where later layers find them as inputs. The
      // float run has to precede the clip below, and all runs have to precede the error measures.
      _infer_by_sess(*f_sess, f_feature_map, false);
      // The pixels a YUV front end makes are 8-bit codes on the device: the float reference
      // takes them in [0, 255] too, or the report would show a loss that is not the model's.
      if (is_yuv_conversion(node) && f_feature_map.contains(out0))
        f_feature_map.insert_or_assign(out0, clip(f_feature_map.at(out0), 0.0, 255.0));
      // One session serves every simulated run; what differs is the map that supplies the inputs,
      // so the same weights are applied to accumulated and to float-derived values.
      _infer_by_sess(*q_sess, fake_feature_map);
      _infer_by_sess(*q_sess, fake_feature_map_f_in);
    } else {
      _infer_by_sess(*q_sess, fake_feature_map);
    }
    if (has_target) _infer_by_sess(*q_sess, fake_feature_map_rt_in);

    // New tensors.
    std::vector<std::string> fresh;
    for (const auto& [k, v] : fake_feature_map)
      if (!err_dict.contains(k)) fresh.push_back(k);
    // The names were gathered beforehand, so the maps can be handed to hooks and measures without
    // an open iteration over them. A tensor that already has a row is not fresh, which keeps a
    // graph input read by layers 0 and 5 from being measured twice.
    for (const std::string& k : fresh) {
      check_interrupt_often();  // a layer's snapshots and measures may take long
      Map rec;
      // Graph inputs appear beside the outputs of their first consumer, so they are labelled apart
      // from that node's type.
      rec.insert_or_assign("op_type", graph_inputs.count(k) ? std::string("Input") : node.op_type());
      // The row has to exist before the measures run: judge_output looks it up with at() and reads
      // its op_type.
      err_dict.insert_or_assign(k, std::move(rec));
      if (has_dir && hooks.snapshots) {
        if (hooks.snapshot_tensor)
          hooks.snapshot_tensor(*output_dir, k, f_feature_map, fake_feature_map, dump_order_list);
        else
          _snapshot_tensor(*output_dir, k, f_feature_map, fake_feature_map, dump_order_list, names);
      }
      if (!qat) _calc_err(k, f_feature_map, fake_feature_map, fake_feature_map_f_in, err_dict);
      if (!qat && ir.is_graph_output(k))
        judge_output(judge, k, dynamic_idx, f_feature_map, fake_feature_map, fake_feature_map_f_in, err_dict);
      if (has_target) {
        if (hooks.calc_err_runtime)
          hooks.calc_err_runtime(k, rt_float_npys, *rt_npy_path, f_feature_map, fake_feature_map,
                                 fake_feature_map_rt_in, err_dict, check_shape);
        else
          _calc_err_runtime(k, rt_float_npys, *rt_npy_path, f_feature_map, fake_feature_map, fake_feature_map_rt_in,
                            err_dict, check_shape, board_name(k));
      }
    }
    // The producer's row takes the activation's measures and is hidden.
    if (inaccurate && !fresh.empty() && err_dict.contains(inp0) && err_dict.contains(out0)) {
      // Both references point into err_dict, so no row should be added to it while they are in
      // use.
      Map& in_rec = err_dict.at(inp0);
      const Map& out_rec = err_dict.at(out0);
      // If a Conv's output x feeds a Relu giving y, x's row receives y's figures. A key missing
      // from y's row leaves x's own value as it was.
      for (const char* key : {"entire", "single"})
        if (const auto it = out_rec.find(key); it != out_rec.end()) in_rec.insert_or_assign(key, it->second);
      in_rec.insert_or_assign("no_show", true);
      in_rec.insert_or_assign("shown_with", out0);  // the report names the row that holds the figures
      const auto in_rt = in_rec.find("runtime");
      const auto out_rt = out_rec.find("runtime");
      // Only the "entire" figure of the runtime part is carried over, and only if both rows have a
      // runtime map; other runtime figures of the producer stay.
      if (in_rt != in_rec.end() && out_rt != out_rec.end() && in_rt->second.is_map() && out_rt->second.is_map())
        if (const auto e = out_rt->second.as_map().find("entire"); e != out_rt->second.as_map().end())
          in_rt->second.as_map().insert_or_assign("entire", e->second);
    }

    // Frees after the last consumer.
    if (i < ir.can_frees.size())
      for (const std::string& name : ir.can_frees[i])
        for (FeatureMap* map : {&f_feature_map, &fake_feature_map, &fake_feature_map_f_in, &fake_feature_map_rt_in})
          map->erase(name);

    // Distribution pictures of what the maps still hold.
    if (draw_maps) {
      // Drawing follows the frees, so a tensor whose last consumer was this layer is no longer
      // included, while one that lives on is handed over again at the next layer.
      for (const auto& [map, sub] : {std::pair{&f_feature_map, "golden_feature_distribute"},
                                     std::pair{&fake_feature_map, "simulator_feature_distribute"}}) {
        // An empty map makes no folder.
        if (map->empty()) continue;
        const std::string folder = *output_dir + "/" + sub;
        make_folders(folder, "the chart folder");
        if (hooks.save_data_distribution)
          hooks.save_data_distribution(folder, *map, debug.DEBUG_SAVE_DISTRIBUTE);
        else
          _save_data_distribution(folder, *map, debug.DEBUG_SAVE_DISTRIBUTE, &names);
      }
    }
    bar.update();
  }
  bar.close();

  // Switched off in the passes started by analysis_of_sets, which writes one report for all sets
  // itself.
  if (hooks.report) _save_analysis_results(err_dict, has_dir ? output_dir : std::nullopt, &names);
  return err_dict;
}

namespace {

// The entries of `from` that judge an output, with "at shape set k" in their names.
void add_set_rows(ErrDict& to, const ErrDict& from, int64_t set) {
  // For set 2, a judged row "out" becomes "out at shape set 2". The copy is marked no_file, which
  // also keeps analysis_of_sets from later stamping it with the index of the given set.
  for (const auto& [name, entry] : from) {
    const auto judged = entry.find("judged");
    if (judged == entry.end() || !judged->second.truthy()) continue;
    Map row = entry;
    row.insert_or_assign("no_file", true);
    row.erase("runtime");
    to.insert_or_assign(fmt::format("{} at shape set {}", name, set), std::move(row));
  }
}

}  // namespace

// Marks the row itself as judged if the output has no parts; otherwise each part gets a judged row
// and the whole output's row stays unmarked. The output must be in the float map and already have
// a row in err_dict, since both are read with at().
void Simulator::judge_output(const OutputJudge& judge, const std::string& name, std::optional<int64_t> set,
                             const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
                             const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict) const {
  Map& row = err_dict.at(name);
  const std::vector<OutputPart> parts = judge.parts(name, f_feature_map.at(name), set);
  if (parts.empty()) {
    row.insert_or_assign("judged", true);
    return;
  }
  // Copied before the loop, because adding part rows to err_dict may invalidate the reference
  // `row`.
  const std::string op = row.at("op_type").as_text();
  for (const OutputPart& p : parts) {
    // Parts 'xy' and 'wh' of an output "boxes" give the rows "boxes (part 'xy')" and "boxes (part
    // 'wh')", each measured at its own positions only.
    const std::string key = fmt::format("{} (part '{}')", name, p.name);
    err_dict.insert_or_assign(key, Map{{"op_type", op}, {"judged", true}, {"no_file", true}});
    _calc_err_at(name, p.positions, key, f_feature_map, fake_feature_map, fake_feature_map_f_in, err_dict);
  }
}

// Returns the same kind of container it was given, list or map, with arrays and .npy files cut to
// the set's sizes. Files of other types and list positions that match no input pass through
// unchanged.
SimulatorInputs Simulator::inputs_in_set(const SimulatorInputs& inputs, int64_t set) const {
  // The graph inputs as the analysis reads them: by position, or by name.
  const auto cut = [&](const InputItem& item, const std::string& name) -> InputItem {
    const Array* given = std::get_if<Array>(&item);
    std::optional<Array> read;
    if (!given) {
      const std::string& path = std::get<std::string>(item);
      std::string ext = path_splitext(path).second;
      // The cast to unsigned char matters: std::tolower is undefined for negative values. Lowering
      // the case lets ".NPY" count as ".npy".
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext != ".npy") return item;
      // `read` owns the loaded array for as long as `given` points at it.
      given = &read.emplace(load_npy(path));
    }
    const std::optional<Shape> shape = set_sizes(ir, name, set);
    // Cutting needs known sizes of the same rank. With sizes 1x3x320x320, a 1x3x640x640 array is
    // cut, whereas a 3x640x640 one is returned whole.
    return shape && given->ndim() == static_cast<int64_t>(shape->size()) ? shape_set_sample(*given, *shape) : *given;
  };
  if (const auto* map = std::get_if<InputMap>(&inputs)) {
    InputMap out;
    for (const auto& [name, item] : *map) out.insert_or_assign(name, cut(item, name));
    return out;
  }
  // A position's input: the one whose description gives it that idx.
  const auto name_at = [&](size_t i) {
    // Position 1 belongs to the input whose idx is 1, wherever that input stands in ir.inputs.
    // Missing or malformed descriptions give an empty name, and the caller then keeps the item as
    // it is.
    const auto attrs = inputs_meta.find("attrs");
    if (attrs == inputs_meta.end() || !attrs->second.is_map()) return std::string();
    for (const std::string& in : ir.inputs) {
      const auto rec = attrs->second.as_map().find(in);
      if (rec == attrs->second.as_map().end() || !rec->second.is_map()) continue;
      const auto idx = rec->second.as_map().find("idx");
      if (idx != rec->second.as_map().end() && idx->second.is_int() && idx->second.as_int() == static_cast<int64_t>(i))
        return in;
    }
    return std::string();
  };
  const InputList& list = std::get<InputList>(inputs);
  InputList out;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string name = name_at(i);
    out.push_back(name.empty() ? list[i] : cut(list[i], name));
  }
  return out;
}

// Runs one full pass on the given set, then a reduced pass for each other set, and merges the
// rows. Clearing other_sets is what stops accuracy_analysis from coming straight back here.
ErrDict Simulator::analysis_of_sets(const SimulatorInputs& input_paths, const std::optional<std::string>& target,
                                    std::optional<int64_t> dynamic_idx, const AnalysisHooks& hooks) {
  TensorFileNames names;
  AnalysisHooks one = hooks;
  one.other_sets = false;
  one.report = false;
  // Points at the local table above, which outlives the nested passes and is used again for the
  // report.
  one.names = &names;
  ErrDict err_dict = accuracy_analysis(input_paths, target, dynamic_idx, &one);
  // Each other set on the inputs cut to its shapes, as its calibration takes the samples: its
  // outputs' rows, no snapshots, no board.
  AnalysisHooks quiet = one;
  // The caller's remaining hooks stay in force, so on_layer is called again for the other sets,
  // with layer numbers starting from 0.
  quiet.snapshots = false;
  // No index counts as set 0, so the loop skips set 0 and does not analyse it twice.
  const int64_t given = dynamic_idx.value_or(0);
  for (int64_t k = 0; k < ir.n_dynamic; ++k) {
    if (k == given) continue;
    check_interrupt();
    const SimulatorInputs cut = inputs_in_set(input_paths, k);
    // Without a target these passes make no comparison with runtime dumps, so only the given set
    // has those figures.
    add_set_rows(err_dict, accuracy_analysis(cut, std::nullopt, k, &quiet), k);
  }
  // The given inputs' own rows of a dynamic model name their set too.
  for (auto& [name, entry] : err_dict)
    if (const auto j = entry.find("judged"); j != entry.end() && j->second.truthy() && !entry.contains("no_file"))
      entry.insert_or_assign("shape_set", given);
  // Comes after all rows have been added and labelled. An empty output_dir is passed on as no
  // directory.
  if (hooks.report)
    _save_analysis_results(err_dict, output_dir && !output_dir->empty() ? output_dir : std::nullopt, &names);
  return err_dict;
}

}  // namespace vexa

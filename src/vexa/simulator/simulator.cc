/*
 * Runs a quantised graph on the host and returns its outputs in their declared types. An inference
 * first looks for a simulator of the asked shape set, then takes or builds a graph run with its
 * plan of inputs and outputs, prepares the inputs, runs the graph and converts what comes out.
 * Descriptions that cannot be read while planning are left out of the plan, so their errors appear
 * only when the value is needed. The cache is checked and changed under lock_, while a running
 * inference holds shared pointers to its run and plan, so releasing the cache does not free them
 * under it.
 */
#include "vexa/simulator/simulator.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"
#include "vexa/graph_export/dynshape_export.h"
#include "vexa/graph_export/quant_export.h"
#include "vexa/host_utils/inputs.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/simulator/distribution.h"
#include "vexa/simulator/float16_escape.h"
#include "vexa/simulator/snapshot.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// Function-local statics are built on first use, so the settings can also be reached while other
// units are still being initialised.
std::mutex& debug_mutex() {
  static std::mutex mu;
  return mu;
}
// Hands out the shared object itself: a caller must hold debug_mutex() for as long as it uses the
// reference.
SimulatorDebug& debug_settings() {
  static SimulatorDebug settings;
  return settings;
}

// The record of tensor `name` under inputs_meta["attrs"].
const Map& attr_record(const Map& inputs_meta, const std::string& name) {
  // The result refers into inputs_meta, so it holds only while that map keeps the record.
  const auto attrs = inputs_meta.find("attrs");
  if (attrs == inputs_meta.end() || !attrs->second.is_map()) fail("inputs_meta has no 'attrs' to describe '{}'", name);
  const auto it = attrs->second.as_map().find(name);
  if (it == attrs->second.as_map().end() || !it->second.is_map())
    fail("inputs_meta['attrs'] has no record of '{}'", name);
  return it->second.as_map();
}

// Only a missing key fails here. A key whose value is none is returned as it is, and the caller
// decides what none means: numbers_field reads it as an empty list, text_field refuses it.
const Value& field(const Map& rec, const std::string& name, const char* key) {
  const auto it = rec.find(key);
  if (it == rec.end()) fail("inputs_meta['attrs']['{}'] has no '{}'", name, key);
  return it->second;
}

std::string text_field(const Map& rec, const std::string& name, const char* key) {
  const Value& v = field(rec, name, key);
  if (!v.is_text()) fail("inputs_meta['attrs']['{}']['{}'] must be a text, not {}", name, key, repr(v));
  return v.as_text();
}

// None gives an empty list and an array is converted element by element to double. In a list or
// tuple the first entry that is not a number fails the whole field, so no partial list is
// returned.
std::vector<double> numbers_field(const Map& rec, const std::string& name, const char* key) {
  const Value& v = field(rec, name, key);
  std::vector<double> out;
  if (v.is_none()) return out;
  if (v.is_array()) return v.as_array().to_vector<double>();
  if (!v.is_list() && !v.is_tuple())
    fail("inputs_meta['attrs']['{}']['{}'] must be a list, not {}", name, key, repr(v));
  for (const Value& x : v.is_list() ? v.as_list() : v.as_tuple()) {
    if (!x.is_number()) fail("inputs_meta['attrs']['{}']['{}'] must hold numbers, not {}", name, key, repr(v));
    out.push_back(x.as_number());
  }
  return out;
}

// This is the input's position in the user's lists (entries, layouts, pass-through flags), which
// need not be its position among the session's inputs.
int64_t input_idx(const Map& inputs_meta, const std::string& name) {
  const Value& v = field(attr_record(inputs_meta, name), name, "idx");
  if (!v.is_int()) fail("inputs_meta['attrs']['{}']['idx'] must be an integer, not {}", name, repr(v));
  return v.as_int();
}

// The extents a layer session declares for an input.
Shape fixed_shape(const session::TensorDesc& d) {
  // A dimension that does not hold an integer fails the whole shape, since an input cannot be laid
  // out to an open extent.
  Shape out;
  for (const auto& x : d.shape) {
    const auto* v = std::get_if<int64_t>(&x);
    if (!v) fail("The layer input '{}' has no fixed shape ({} dimensions)", d.name, d.shape.size());
    out.push_back(*v);
  }
  return out;
}

// Graph output -> the tensor that the device model gives in its place, with that tensor's
// record: the conversion in front of the output is one the device model drops.
OrderedMap<std::string, std::string> device_borders(const IRGraph& ir, const QuantTab& quant_tab) {
  // Outputs without such a conversion get no entry, and callers then use the output's own name.
  // For an output y converted from t, the map holds y -> t.
  OrderedMap<std::string, std::string> out;
  if (quant_tab.empty()) return out;
  for (const BorderCast& c : border_dtype_casts(ir, quant_tab).outputs) out.insert_or_assign(c.border, c.inner);
  return out;
}

// Both ends are checked: with 2 entries, 0 and 1 pass while -1 and 2 fail, and the message names
// the list by `what`.
template <class T>
const T& entry_at(const std::vector<T>& list, int64_t i, const char* what) {
  if (i < 0 || static_cast<size_t>(i) >= list.size())
    fail("The {} has no entry for input {} ({} entries)", what, i, list.size());
  return list[static_cast<size_t>(i)];
}

}  // namespace

// Gives a copy taken under the lock, so the caller reads one consistent state without holding the
// mutex.
SimulatorDebug simulator_debug() {
  std::lock_guard guard(debug_mutex());
  return debug_settings();
}

// Copies taken earlier do not change. A new skip list makes the next sessions_for drop its cache;
// a new DEBUG_SAVE_DISTRIBUTE alone does not, and counts from the next time weight_options is
// read.
void set_simulator_debug(SimulatorDebug debug) {
  std::lock_guard guard(debug_mutex());
  debug_settings() = std::move(debug);
}

// Static, because the engine constructor calls it before the object exists: a null graph must fail
// before a reference is bound to it.
IRGraph& Simulator::engine_graph(IRGraph* ir) {
  if (!ir) fail("The simulator needs a graph: load and build a model first!");
  return *ir;
}

QuantTab& Simulator::engine_table(QuantTab* tab) {
  if (!tab) fail("The simulator needs the quantiser of a built model: build the model first!");
  return *tab;
}

// The node count overrides the option: 2000 nodes turn the progress bars on even with log false,
// 1999 leave the choice to the caller. options_ keeps the options as passed for the simulator of a
// shape set, so later edits of the public fields do not reach that one.
Simulator::Simulator(IRGraph& ir_, Map& inputs_meta_, QuantTab& quant_tab_, const SimulatorOptions& options)
    : inputs_meta(inputs_meta_),
      ir(ir_),
      output_dir(options.out_dir),
      quant_tab(quant_tab_),
      init_ori_sess(options.init_ori_sess),
      log(ir_.node().size() > 1999 ? true : options.log),
      infer_once(options.infer_once),
      dump(options.dump),
      options_(options),
      weight_stems_(std::make_shared<TensorFileNames>()) {}

// Null tells the caller to run this simulator's own graph. A pointer that is returned belongs to
// set_run_ and lasts until another set is asked for.
Simulator* Simulator::set_simulator(std::optional<int64_t> dynamic_idx) {
  if (!dynamic_idx || !ir.dynamic_shapes || ir.dynamic_shapes->empty() || !dynamic_sets_reoptimised(ir)) return nullptr;
  std::lock_guard guard(lock_);
  // The last answer is remembered even when it was null: a matching set_idx_ with an empty
  // set_run_ means that the set was examined and needs no graph of its own.
  if (set_idx_ == dynamic_idx) return set_run_ ? set_run_->sim.get() : nullptr;
  // Both go before the build, so that a build that throws leaves no set marked as answered and the
  // next call tries again.
  set_run_.reset();
  set_idx_.reset();
  // The set is written into a copy: the engine's graph keeps its shape sets.
  const std::unique_ptr<IRGraph> work = ir.deepcopy();
  std::optional<SetGraph> graph = dynamic_set_graph(*work, &quant_tab, *dynamic_idx);
  // A set whose re-run rules changed nothing runs the engine's graph, as before.
  const auto same_nodes = [](const IRGraph& a, const IRGraph& b) {
    // The four-iterator form also compares the lengths, so an added or dropped node counts as a
    // difference. Nodes are compared in order, by name and operator type.
    return std::equal(a.node().begin(), a.node().end(), b.node().begin(), b.node().end(),
                      [](const onnx::NodeProto& x, const onnx::NodeProto& y) {
                        return x.name() == y.name() && x.op_type() == y.op_type();
                      });
  };
  if (graph && (graph->quant_tab.size() != quant_tab.size() || !same_nodes(*graph->ir, *work))) {
    // The SetRun is on the heap before the simulator binds references to its graph and table, so
    // they stay valid when set_run_ takes the pointer over. In SetRun the graph is declared before
    // the simulator, so the simulator is destroyed first.
    auto run = std::make_unique<SetRun>();
    run->graph = std::move(*graph);
    run->sim = std::make_unique<Simulator>(*run->graph.ir, inputs_meta, run->graph.quant_tab, options_);
    set_run_ = std::move(run);
  }
  // Written only once the build has succeeded, as this is what marks the answer as known.
  set_idx_ = dynamic_idx;
  return set_run_ ? set_run_->sim.get() : nullptr;
}

// An explicit false wins over DUMP_Q; the variable is consulted only when the switch is unset, and
// again at each call.
bool Simulator::dumping() const { return dump.value_or(dump_q_requested()); }

FakeWeightOptions Simulator::weight_options() const {
  const SimulatorDebug debug = simulator_debug();
  FakeWeightOptions options{.skip_fake = debug.DEBUG_SKIP_FAKE};
  const auto* names = std::get_if<std::vector<std::string>>(&debug.DEBUG_SAVE_DISTRIBUTE);
  const bool save_all = !names;  // true: every constant
  // An empty output directory names no folder: nothing is drawn.
  if (output_dir && !output_dir->empty() && (dumping() || save_all || !names->empty())) {
    // The callback owns copies of the folder and the names and shares the stems, so it stays
    // usable after the local `debug` that `names` points into is gone.
    options.on_fake = [dir = *output_dir, names = names ? *names : std::vector<std::string>{}, stems = weight_stems_](
                          const std::string& name, const Array& before, const Array& after) {
      // An empty list lets every constant through: with the dump switch on and no names set, all
      // are drawn, while with the list {w1} only w1 is.
      if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) return;
      for (const auto& [sub, data] :
           {std::pair{"golden_weight_distribute", &before}, std::pair{"simulator_weight_distribute", &after}}) {
        const std::string folder = dir + "/" + sub;
        make_folders(folder, "the chart folder");
        _save_data_distribution(folder, *data, name, 50, stems->stem(name));
      }
    };
  }
  return options;
}

OrderedMap<std::string, Array> Simulator::_fake_weight_bias(onnx::ModelProto& model, const QuantTab& tab) {
  return fake_weight_bias(ir, model, tab, weight_options());
}

namespace {

// A list is read by position and a map by name. With a map the position still matters to the
// callers, which use it for the layout and pass-through lists.
const InputItem& entry_of(const SimulatorInputs& inputs, int64_t i, const std::string& inp_name) {
  if (const auto* list = std::get_if<InputList>(&inputs)) return entry_at(*list, i, "inputs list");
  const InputMap& map = std::get<InputMap>(inputs);
  const auto it = map.find(inp_name);
  if (it == map.end()) fail("The inputs have no entry for the graph input '{}'", inp_name);
  return it->second;
}

}  // namespace

// Only gathers what the preparation needs; no user data is read here. Without `fake` the record
// stays null, so the plan is made from the declared type alone.
Simulator::InputPrep Simulator::input_prep(const std::string& inp_name, const Shape& inp_shape, bool fake) const {
  const QuantRecord* par = nullptr;
  if (fake)
    if (const auto it = quant_tab.find(inp_name); it != quant_tab.end()) par = &it->second;
  // Declared outside the branch because `par` may point to it until the function returns. The
  // change to float16 is made on this copy, so the table's record stays float32.
  QuantRecord half;
  if (par && text_is(*par, qkey::dtype, "float32") && enters_as_float16(ir, inp_name)) {
    half = *par;
    set_text(half, qkey::dtype, "float16");
    par = &half;
  }
  const Map& attr = attr_record(inputs_meta, inp_name);
  InputPrep p;
  p.shape = inp_shape;
  p.layout = text_field(attr, inp_name, "layout");
  p.dtype = text_field(attr, inp_name, "dtype");
  p.rgb2bgr = field(attr, inp_name, "rgb2bgr").truthy();
  p.mean = numbers_field(attr, inp_name, "mean");
  p.std = numbers_field(attr, inp_name, "std");
  p.quant = plan_graph_input(par, p.dtype);
  p.name = inp_name;
  if (fake) p.ceiling = input_float_ceiling(ir, quant_tab, inp_name, par);
  return p;
}

// The order of steps matters: mean and std apply to the loaded values, the ceiling is compared
// with the normalised ones, and quantisation comes last, on values already limited to the range.
Array Simulator::prepare_input(const InputItem& entry, const std::string& s_layout, const InputPrep& p,
                               std::string_view input, bool passed_through) const {
  const Value path_array =
      std::holds_alternative<Array>(entry) ? Value(std::get<Array>(entry)) : Value(std::get<std::string>(entry));
  Array img = get_input_img(path_array, s_layout, p.shape, p.layout, p.rgb2bgr, ir.expand_batch_size, input);
  if (!passed_through) {
    img = fed_in_input_type(img, dtype_from_name(p.dtype), input);
    img = preprocess_input(img, p.layout, p.mean, p.std, p.dtype, p.quant.par.get());
  }
  img = as_samples(std::move(img), ir.expand_batch_size);
  // A finite value beyond the float type the input is rounded to is taken as its largest.
  if (p.ceiling)
    if (const std::optional<std::string> note = saturate_float_input(img, *p.ceiling, p.name)) VEXALog::w(*note);
  // Values passed through are normalised already: a record that normalises them itself
  // quantises them without its normalisation.
  if (passed_through && normalised_in_quantisation(p.quant.par.get())) {
    // For example, 255 with mean and std of 127.5 normalises to 1.0. A passed-through array
    // already holds 1.0, and normalising it again would give about -0.99.
    const QuantRecord plain = without_input_normalisation(*p.quant.par);
    return quantize_graph_input(std::move(img), plan_graph_input(&plain, p.dtype), ir, dumping());
  }
  return quantize_graph_input(std::move(img), p.quant, ir, dumping());
}

// Gives no preparation, so the input's description and record are read anew on each call.
InputItem Simulator::_get_inputs(const SimulatorInputs& inputs, const std::vector<int64_t>& inputs_pass_through,
                                 const std::vector<std::string>& s_layout, int64_t i, const std::string& inp_name,
                                 const Shape& inp_shape, bool fake) const {
  return input_entry(inputs, inputs_pass_through, s_layout, i, inp_name, inp_shape, fake, nullptr);
}

InputItem Simulator::input_entry(const SimulatorInputs& inputs, const std::vector<int64_t>& inputs_pass_through,
                                 const std::vector<std::string>& s_layout, int64_t i, const std::string& inp_name,
                                 const Shape& inp_shape, bool fake, const InputPrep* prep) const {
  const InputItem& entry = entry_of(inputs, i, inp_name);
  // A passed-through array is laid out, batched and quantised as any input, not normalised.
  const bool passed_through = entry_at(inputs_pass_through, i, "inputs_pass_through list") != 0;
  // A path that is passed through is returned unread; graph_input turns it into an error, as a
  // session input must be an array.
  if (passed_through && !std::holds_alternative<Array>(entry)) return entry;
  // Owns the preparation when none was given, so that the reference `p` stays valid to the end of
  // the function.
  std::optional<InputPrep> read;
  const InputPrep& p = prep ? *prep : read.emplace(input_prep(inp_name, inp_shape, fake));
  return prepare_input(entry, entry_at(s_layout, i, "data_format list"), p, input_label(inp_name, i), passed_through);
}

Array Simulator::graph_input(const SimulatorInputs& inputs, const std::vector<int64_t>& inputs_pass_through,
                             const std::vector<std::string>& s_layout, const session::TensorDesc& inp, bool fake,
                             const IoPlan* io) const {
  // The plan is used for fake-quantised runs only, since plan_io prepares its inputs with `fake`
  // set; a float run must not pick up a quantising preparation.
  const InputPrep* prep = nullptr;
  if (io && fake)
    for (const auto& [name, p] : io->inputs)
      if (name == inp.name && p) prep = &*p;
  // Where plan_io could not prepare the input, the description is read again from here on and its
  // error now reaches the caller.
  const int64_t idx = prep ? prep->idx : input_idx(inputs_meta, inp.name);
  // Held to the end of the function, so that the whole preparation of the entry runs within this
  // scope.
  const BufferSourceScope storage(input_storage_);
  InputItem v = prep ? input_entry(inputs, inputs_pass_through, s_layout, idx, inp.name, prep->shape, fake, prep)
                     : _get_inputs(inputs, inputs_pass_through, s_layout, idx, inp.name, fixed_shape(inp), fake);
  if (auto* a = std::get_if<Array>(&v)) return std::move(*a);
  fail("The input '{}' is passed through as the path '{}': a passed-through input must be an array!", inp.name,
       std::get<std::string>(v));
}

Simulator::IoPlan Simulator::plan_io(const GraphRun& run) const {
  IoPlan io;
  // A named empty list, so that the reference below has something lasting to bind to when the run
  // has no session.
  const std::vector<session::TensorDesc> none;
  const std::vector<session::TensorDesc>& descs = run.session ? run.session->get_inputs() : none;
  for (const session::TensorDesc& inp : descs) {
    std::optional<InputPrep> prep;
    try {
      prep = input_prep(inp.name, fixed_shape(inp), true);
      // A missing idx drops the whole preparation, because graph_input takes position and shape
      // from it together.
      prep->idx = input_idx(inputs_meta, inp.name);
    } catch (const std::exception&) {
      prep.reset();  // reported by _get_inputs when the input is needed
    }
    io.inputs.emplace_back(inp.name, std::move(prep));
  }
  const OrderedMap<std::string, std::string> borders = device_borders(ir, quant_tab);
  for (const std::string& name : ir.outputs) {
    IoPlan::Output out{name, nullptr, std::nullopt, std::nullopt};
    const auto border = borders.find(name);
    // The record and the place in the run are looked up under `given`, but the declared type and
    // the reported name stay those of the graph output. For an output y converted from t, that
    // means the record of t and the description of y.
    const std::string& given = border == borders.end() ? name : border->second;
    if (const auto rec = quant_tab.find(given); rec != quant_tab.end()) {
      // A copy of the record, so the plan does not depend on the table's own storage.
      out.par = std::make_shared<const QuantRecord>(rec->second);
      try {
        const Map& attr = attr_record(inputs_meta, name);
        out.type.emplace(text_field(attr, name, "dtype"), text_field(attr, name, "layout"));
      } catch (const std::exception&) {
        out.type.reset();  // reported when the output is converted
      }
    }
    if (const auto it = std::find(run.outputs.begin(), run.outputs.end(), given); it != run.outputs.end())
      out.made = static_cast<size_t>(it - run.outputs.begin());
    io.outputs.push_back(std::move(out));
  }
  return io;
}

void Simulator::_infer_by_sess(const Session& sess, FeatureMap& feature_map, bool fake, bool can_dump) const {
  infer_by_sess(ir, sess, feature_map, quant_tab, fake, can_dump, simulator_debug().DEBUG_SKIP_FAKE, dump);
}

// An inference already under way keeps its own shared pointers and finishes on the old run.
void Simulator::release_sessions() {
  std::lock_guard guard(lock_);
  sess_list.clear();
  run_.reset();
  io_.reset();
  cache_complete_ = false;
}

Simulator::Walk Simulator::sessions_for(std::optional<int64_t> dynamic_idx) {
  std::lock_guard guard(lock_);
  const std::vector<std::string> skip = simulator_debug().DEBUG_SKIP_FAKE;
  // The cache is valid for one shape set and one skip list; a change of either drops it.
  if (dynamic_idx != dynamic_idx_last || (run_ && run_->skip_fake != skip)) {
    sess_list.clear();
    run_.reset();
    io_.reset();
    cache_complete_ = false;
  }
  dynamic_idx_last = dynamic_idx;
  if (cache_complete_) return {run_, io_};

  // Built aside: a failed build leaves the cache empty, never part filled.
  sess_list.clear();
  run_.reset();
  io_.reset();
  // The run gives each output as the device model does.
  std::vector<std::string> outputs;
  // The list stays empty when no conversion is dropped. Otherwise it names every graph output in
  // order: with outputs a and b, where b is converted from t, it becomes a, t.
  if (const OrderedMap<std::string, std::string> borders = device_borders(ir, quant_tab); !borders.empty())
    for (const std::string& name : ir.outputs) {
      const auto border = borders.find(name);
      outputs.push_back(border == borders.end() ? name : border->second);
    }
  auto run = std::make_shared<const GraphRun>(build_graph_run(ir, quant_tab,
                                                              {.log = log,
                                                               .dynamic_idx = dynamic_idx,
                                                               .fake = true,
                                                               .fake_weight = weight_options(),
                                                               .progress = log ? "I SessionPreparing " : "",
                                                               .outputs = std::move(outputs)},
                                                              skip));
  // Made after the run, since the plan looks up its inputs and the places of its outputs there. A
  // failure here still leaves the cache unmarked.
  auto io = std::make_shared<const IoPlan>(plan_io(*run));
  // In this mode run_ and io_ stay empty and cache_complete_ stays false, so each call builds
  // again and the caller's Walk is what keeps the run alive.
  if (infer_once) {
    // This call's session only: it goes once the run is done.
    sess_list.assign(1, nullptr);
    return {std::move(run), std::move(io)};
  }
  sess_list.assign(1, run->session);
  run_ = run;
  io_ = io;
  // Set last, when all the cached fields belong together.
  cache_complete_ = true;
  return {std::move(run), std::move(io)};
}

std::vector<Array> Simulator::inference(const SimulatorInputs& inputs, const std::vector<std::string>& data_format,
                                        const std::vector<int64_t>& inputs_pass_through,
                                        std::optional<int64_t> dynamic_idx) {
  // Must come before any use of ir or quant_tab, which are references and may no longer refer to
  // live objects. Only the engine constructor sets this check; a shape set's simulator has none of
  // its own and relies on this one having run first.
  if (source_alive_ && !source_alive_())
    fail(
        "The graph or the quantisation table of this simulator has been replaced since it was made: please call "
        "init_runtime again!");
  // No shape set is passed on, because the set's graph already is that set; the inner call
  // therefore finds no further simulator and runs its own graph.
  if (Simulator* set = set_simulator(dynamic_idx)) return set->inference(inputs, data_format, inputs_pass_through);
  Walk walk = sessions_for(dynamic_idx);
  // The graph's output list may have been edited since the cache was built.
  std::optional<IoPlan> own_io;
  // Names and order are both compared. If the graph's outputs a, b become b, a, a plan for this
  // call alone is made over the same run; the cached plan and the run are left as they are.
  if (!std::equal(walk.io->outputs.begin(), walk.io->outputs.end(), ir.outputs.begin(), ir.outputs.end(),
                  [](const IoPlan::Output& o, const std::string& name) { return o.name == name; }))
    own_io.emplace(plan_io(*walk.run));
  const IoPlan& io = own_io ? *own_io : *walk.io;

  std::vector<Array> values;
  Float16Watch watch;
  {
    // In a block of its own, so that the prepared inputs are let go before the outputs are
    // converted.
    std::vector<Array> feed;
    // The values go to the run without names, so they must be pushed in the order of the session's
    // inputs.
    if (walk.run->session)
      for (const session::TensorDesc& inp : walk.run->session->get_inputs())
        feed.push_back(graph_input(inputs, inputs_pass_through, data_format, inp, true, &io));
    values = run_graph(ir, *walk.run, feed, quant_tab, dumping(), nullptr, &watch);
  }
  if (watch.rounded || watch.not_finite) {
    // Holds pointers into `values`, which must not be resized or moved from until both warnings
    // are done.
    std::vector<std::pair<std::string, const Array*>> made;
    for (const IoPlan::Output& out : io.outputs)
      if (out.made && *out.made < values.size()) made.emplace_back(out.name, &values[*out.made]);
    if (const std::optional<std::string> w = float16_escape_warning(ir, quant_tab, watch, made)) VEXALog::w(*w);
    if (const std::optional<std::string> w = float16_spread_warning(ir, quant_tab, watch, made)) VEXALog::w(*w);
  }
  // Asked even when neither flag is set, and without the output values.
  if (const std::optional<std::string> w = float16_fade_warning(ir, quant_tab, watch)) VEXALog::w(*w);
  std::vector<Array> result;
  for (const IoPlan::Output& out : io.outputs) {
    const std::string& name = out.name;
    // An output that the run does not make can still be a constant of the graph. Such a value is
    // returned without the type conversion and the axis removal below; any other name is an error.
    if (!out.made || *out.made >= values.size()) {
      if (std::find(ir.consts.begin(), ir.consts.end(), name) == ir.consts.end())
        fail(logged, "Invalid output '{}' node!", name);
      result.push_back(*ir.get_const(name, {.ref = false}));
      continue;
    }
    // Not moved out, because two graph outputs can share one place: when both are converted from
    // the same tensor, the second still needs the value.
    Array v = values[*out.made];
    if (out.par) {
      if (out.type) {
        v = quant_tensor(v, *out.par, out.type->first, out.type->second);
      } else {
        // The plan could not read the declared type, so it is read again: a description completed
        // since then is used, and one still incomplete raises its error here.
        const Map& attr = attr_record(inputs_meta, name);
        v = quant_tensor(v, *out.par, text_field(attr, name, "dtype"), text_field(attr, name, "layout"));
      }
    }
    // Drops the axis of length one behind the sample axis: with expand_batch_size 4, a shape of
    // (4, 1, 1000) becomes (4, 1000), while (4, 3, 1000) stays.
    if (ir.expand_batch_size > 1 && v.ndim() >= 2 && v.shape()[1] == 1) {
      Shape s = v.shape();
      s.erase(s.begin() + 1);
      v = v.reshape(s);
    }
    result.push_back(std::move(v));
  }
  return result;
}

}  // namespace vexa

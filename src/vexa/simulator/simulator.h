// The host simulator of a quantised model: the engine's graph run with weights, biases,
// graph inputs and layer outputs passed through fake quantisation with the engine's table,
// so that the host computes what the device computes. Inference runs the whole graph in one
// session whose nodes run as the layer sessions of layer_run.h would (graph_run.h), so that
// its outputs are those of the virtual board's layer walk, bit for bit; the accuracy
// analysis runs layer sessions of its own.
//
// A shape set that the compiler is given as a graph of its own (the per-set re-optimisation
// of dynamic-shape graphs rewrites GlobalAveragePool, Reshape and Transpose nodes) runs that
// graph, as the device does: inference and the analysis of such a set go to a simulator over
// it, made when the set is first asked for.
//
// A simulator borrows the engine's graph, per-input description and quantisation table; it
// owns its cached graph run, which its lock guards while it is checked and rebuilt. The run
// itself goes outside the lock on the caller's thread, over a snapshot of the cache. While a
// cache is built the graph's constants are fake-quantised layer by layer, so no other user
// of the graph may run at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/array.h"
#include "support/ordered_map.h"
#include "support/value.h"
#include "vexa/graph_export/dynshape_export.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/simulator/error_measures.h"
#include "vexa/simulator/graph_run.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

class IRGraph;
class TensorFileNames;
struct AnalysisHooks;
class OutputJudge;

// ---- module settings --------------------------------------------------------------------

// The simulator's debug settings, one per process: tensors that are not fake-quantised
// (empty; nothing fills it), and the tensors whose value distributions are drawn (a list,
// empty at start, or true for all).
struct SimulatorDebug {
  std::vector<std::string> DEBUG_SKIP_FAKE;
  std::variant<std::vector<std::string>, bool> DEBUG_SAVE_DISTRIBUTE = std::vector<std::string>{};
};
SimulatorDebug simulator_debug();
void set_simulator_debug(SimulatorDebug debug);

// ---- inputs -----------------------------------------------------------------------------

// One user input: an array, or the path of a picture or .npy file.
using InputItem = std::variant<Array, std::string>;
using InputList = std::vector<InputItem>;
using InputMap = OrderedMap<std::string, InputItem>;
// By input position, or by graph input name.
using SimulatorInputs = std::variant<InputList, InputMap>;

// ---- the simulator ------------------------------------------------------------------------

struct SimulatorOptions {
  bool init_ori_sess = false;          // the accuracy analysis also builds float sessions
  std::optional<std::string> out_dir;  // where the accuracy analysis writes its files
  bool log = true;                     // progress bars (always on for 2000 nodes or more)
  bool infer_once = false;             // keep no session after the run
  // Whether fake quantisation saves the tensors it converts under dump_q/simulator (none:
  // when DUMP_Q is "1" at the run).
  std::optional<bool> dump;
  // The device model's names of the tensors whose names it shortened (graph name -> device
  // name): the board's dumps name tensors so.
  OrderedMap<std::string, std::string> board_names;
};

class Simulator {
 public:
  // Over a graph, its per-input description and its quantisation table, all borrowed.
  Simulator(IRGraph& ir, Map& inputs_meta, QuantTab& quant_tab, const SimulatorOptions& options = {});

  // Over an engine: its `ir`, `inputs_meta` and `quantizer->quant_tab()`. An engine without a
  // graph or a quantiser is refused. Should the engine replace its graph or quantiser
  // later, inference refuses to run on the ones it no longer holds.
  template <class Base>
  explicit Simulator(Base& base, const SimulatorOptions& options = {})
      : Simulator(engine_graph(base.ir.get()), base.inputs_meta,
                  engine_table(base.quantizer ? &base.quantizer->quant_tab() : nullptr), options) {
    source_alive_ = [&base, ir = base.ir.get(), q = base.quantizer.get()] {
      return base.ir.get() == ir && base.quantizer.get() == q;
    };
  }

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Fields, in the order construction sets them.
  Map& inputs_meta;
  IRGraph& ir;
  std::optional<std::string> output_dir;
  QuantTab& quant_tab;
  bool init_ori_sess = false;
  bool log = true;
  bool infer_once = false;
  std::optional<bool> dump;  // the dump switch (none: DUMP_Q)
  SessionList sess_list;     // the session cache: the one session of the graph run (none when one-shot)
  std::optional<int64_t> dynamic_idx_last;

  // The session cache goes, with the weights in the forms its kernels read; the next run
  // builds it again.
  void release_sessions();

  // The constants of `model` with records fake-quantised where they are held; the result
  // maps each to its value before. With an output directory and the dump switch on (or
  // DEBUG_SAVE_DISTRIBUTE set) the distributions before and after are drawn.
  OrderedMap<std::string, Array> _fake_weight_bias(onnx::ModelProto& model, const QuantTab& quant_tab);

  // The value fed to graph input `inp_name` (position `i`, session shape `inp_shape`): the
  // user's entry loaded, laid out, normalised, in batch form and, with `fake`, quantised
  // with the input's record; a pass-through array the same but for the normalisation (its
  // values are the normalised ones), a pass-through path unchanged.
  InputItem _get_inputs(const SimulatorInputs& inputs, const std::vector<int64_t>& inputs_pass_through,
                        const std::vector<std::string>& s_layout, int64_t i, const std::string& inp_name,
                        const Shape& inp_shape, bool fake) const;

  // One run of a layer session over `feature_map`, its new outputs stored, fake-quantised
  // when `fake` is set.
  void _infer_by_sess(const Session& sess, FeatureMap& feature_map, bool fake = true, bool can_dump = false) const;

  // The outputs of the model for `inputs`, one per graph output in the graph's order: with
  // a quantisation record in the element type declared for the output, else as simulated.
  // An output behind a border conversion that the device model drops (border_dtype_casts) is
  // the converted tensor with its record, as the device gives it.
  // `data_format` and `inputs_pass_through` by input position; `dynamic_idx` the shape set.
  std::vector<Array> inference(const SimulatorInputs& inputs, const std::vector<std::string>& data_format,
                               const std::vector<int64_t>& inputs_pass_through,
                               std::optional<int64_t> dynamic_idx = std::nullopt);

  // The per-layer accuracy analysis over the user's inputs (layout "nchw", no pass-through):
  // the float, chained, single-layer and (with `target`) board-fed values of every tensor
  // compared, the report written into `output_dir`; the record of every tensor's measures.
  // The graph's constants hold their float values afterwards, also after a failure.
  // `hooks` replaces the module's snapshot, board comparison and picture functions.
  // Each graph output's row is "judged": the report's lowest figure is taken among them, where
  // a graph output that Concats join from tensors of very different ranges gives one row per
  // part instead ("<output> (part '<tensor>')"). A model of several shape sets adds, for each
  // other set, its outputs' rows ("... at shape set <k>") measured on the inputs cut to the
  // set's shapes.
  ErrDict accuracy_analysis(const SimulatorInputs& input_paths, const std::optional<std::string>& target = std::nullopt,
                            std::optional<int64_t> dynamic_idx = std::nullopt, const AnalysisHooks* hooks = nullptr);

 private:
  // Marks the row of graph output `name` judged, or adds a judged row per part of it.
  void judge_output(const OutputJudge& judge, const std::string& name, std::optional<int64_t> set,
                    const FeatureMap& f_feature_map, const FeatureMap& fake_feature_map,
                    const FeatureMap& fake_feature_map_f_in, ErrDict& err_dict) const;
  // The analysis of a model of several shape sets: the given inputs' set in full, then the
  // outputs' rows of each other set; one report.
  ErrDict analysis_of_sets(const SimulatorInputs& input_paths, const std::optional<std::string>& target,
                           std::optional<int64_t> dynamic_idx, const AnalysisHooks& hooks);
  // The user's inputs cut to the shapes of shape set `set` (arrays and .npy files; a picture
  // is resized to the set by its reading).
  SimulatorInputs inputs_in_set(const SimulatorInputs& inputs, int64_t set) const;
  std::mutex lock_;  // held while the session cache is checked and rebuilt
  // The dump switch, or DUMP_Q when it is none.
  bool dumping() const;
  static IRGraph& engine_graph(IRGraph* ir);
  static QuantTab& engine_table(QuantTab* tab);
  // The debug skip list and, when pictures are asked for, the callback that draws them.
  FakeWeightOptions weight_options() const;
  // What _get_inputs reads from a graph input's description and record.
  struct InputPrep {
    int64_t idx = 0;
    Shape shape;  // the session's
    std::string layout, dtype;
    std::vector<double> mean, std;
    bool rgb2bgr = false;
    GraphInputPlan quant;
    std::string name;
    std::optional<FloatCeiling> ceiling;  // of a fake-quantised run
  };
  InputPrep input_prep(const std::string& inp_name, const Shape& inp_shape, bool fake) const;
  // A user entry loaded, laid out, normalised (unless `passed_through`), in batch form and
  // quantised by `prep`; the shape errors name it by `input` (input_label).
  Array prepare_input(const InputItem& entry, const std::string& s_layout, const InputPrep& prep,
                      std::string_view input, bool passed_through = false) const;
  // _get_inputs by `prep` when given, else by the preparation read for the input.
  InputItem input_entry(const SimulatorInputs& inputs, const std::vector<int64_t>& inputs_pass_through,
                        const std::vector<std::string>& s_layout, int64_t i, const std::string& inp_name,
                        const Shape& inp_shape, bool fake, const InputPrep* prep) const;
  // What an inference resolves once per session cache: the graph inputs' preparations (none
  // where the description is incomplete: _get_inputs then reports it when the input is
  // needed) and the graph outputs' records and declared types.
  struct IoPlan {
    std::vector<std::pair<std::string, std::optional<InputPrep>>> inputs;  // by the run's inputs
    struct Output {
      std::string name;
      std::shared_ptr<const QuantRecord> par;                   // none: returned as simulated
      std::optional<std::pair<std::string, std::string>> type;  // declared dtype and layout
      std::optional<size_t> made;                               // its place among the run's outputs
    };
    std::vector<Output> outputs;  // in graph output order
  };
  IoPlan plan_io(const GraphRun& run) const;
  // The value of graph input `inp` of a layer session: its entry of `inputs` prepared by
  // _get_inputs (by `io`'s preparation when it has one), which must give an array.
  Array graph_input(const SimulatorInputs& inputs, const std::vector<int64_t>& inputs_pass_through,
                    const std::vector<std::string>& s_layout, const session::TensorDesc& inp, bool fake,
                    const IoPlan* io = nullptr) const;
  // The graph run of this call and its io plan.
  struct Walk {
    std::shared_ptr<const GraphRun> run;
    std::shared_ptr<const IoPlan> io;
  };
  // The cache for `dynamic_idx`, built when it is missing.
  Walk sessions_for(std::optional<int64_t> dynamic_idx);

  // The simulator of shape set `dynamic_idx` over the compiler's graph of that set, when the
  // set has one; none otherwise.
  Simulator* set_simulator(std::optional<int64_t> dynamic_idx);
  // The last set asked for (`set_idx_`) and, when it has a graph of its own, the graph, its
  // table and the simulator over them.
  struct SetRun {
    SetGraph graph;
    std::unique_ptr<Simulator> sim;
  };
  std::optional<int64_t> set_idx_;
  std::unique_ptr<SetRun> set_run_;
  SimulatorOptions options_;

  std::function<bool()> source_alive_;
  bool cache_complete_ = false;
  std::shared_ptr<const GraphRun> run_;  // the cached graph run
  std::shared_ptr<const IoPlan> io_;     // and its io plan
  // The prepared graph inputs' storage, taken again by the next inference.
  std::shared_ptr<RecycledStorage> input_storage_ = std::make_shared<RecycledStorage>();
  // File stems of the weight charts, so that weights of one file-safe name keep apart.
  std::shared_ptr<TensorFileNames> weight_stems_;
};

}  // namespace vexa

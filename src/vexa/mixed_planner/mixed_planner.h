// The automatic mixed-precision proposal: which tensors of a calibrated model (weights and
// activations both int4 or both int8) to run at the next precision (int8, float16) so that
// the quantised outputs stay close to the float ones. The model runs layer by layer, each
// sample in a run of its own (the graph's shapes, often stated for one sample, stay as they
// are). The sensitivity of each layer is found by marking dtypes and conversions in private
// copies of the quantisation table; each candidate is measured on the model its layers build
// (the hybrid application on copies of the graph and table), read back onto the layers.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <onnx/onnx_pb.h>

#include "evaluator/ir/ir_session.h"
#include "support/array.h"
#include "support/ordered_map.h"
#include "support/page_cache.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/vexa_utils/output_figures.h"

namespace vexa {

// The proposed custom_quantize_layers (tensor -> dtype, in proposal order) with the comments
// the hybrid file writer places at column 100: the map's own (the similarity with no layer
// raised) and one per entry (the similarity once its layer is raised); where the proposal's
// float model is the loaded one corrected (HybridProposal::loaded), each names it and gives
// the similarity to the loaded model beside it.
struct ProposalResult {
  Map layers;
  std::optional<std::string> map_comment;
  OrderedMap<std::string, std::string> comments;
};

// One candidate: the layers raised (a prefix of the ranking), the one it adds to the
// previous candidate (none for the first) and, once measured, its output similarity (with
// a loaded model that differs from the proposal's, the similarity to that one too).
struct Candidate {
  std::vector<int64_t> layer_ids;
  std::optional<int64_t> lid_new_add;
  std::optional<double> similarity;
  std::optional<double> loaded_similarity;
  // Where the model's outputs are judged in several figures (outputs, parts of one), the one
  // that gave the similarity (figure_subject).
  std::optional<std::string> worst;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Layer id -> cosine distance of the outputs with that layer lowered, in layer order.
using Sensitivity = OrderedMap<int64_t, double>;
// One tensor's values, one per sample in dataset order, each in the form the layer that made
// it holds it (channels-last after a convolution when the layer sessions hand values on so).
using SampleValues = std::vector<session::HeldValue>;
// Tensor name -> its values, for one pass.
using RunningMap = OrderedMap<std::string, SampleValues>;

// The reader under which a graph output's record holds the conversion the model delivers the
// output through (its fake_convert entry; the readers of the other entries are nodes, which
// all have names).
inline constexpr std::string_view kGraphOutputReader = "";

// The cosine distance 1 - u.v / (|u| |v|) (judged_distance). Vectors of different lengths
// throw ValueError.
double cosine_distance(const std::vector<double>& u, const std::vector<double>& v);
// A similarity as its comment shows it: the shortest text that reads back to the same double,
// with ".0" when integral and in exponent form below 0.0001 (5e-05).
std::string similarity_text(double s);
// The candidate measurement ends after position `p` of `n` candidates (candidate p raises p
// layers) with similarity `s`: `s` above the target 0.999765 (when proposal_target_applies()),
// or at the position rule, p > 10 and p > n / 3. A proposal that ends below the target logs
// one warning naming the cosine it reached, the target and the rule that ended it.
bool proposal_finished(double s, int64_t p, int64_t n);
bool proposal_position_reached(int64_t p, int64_t n);
// Unless GEN_HYBRID_MODEL is exactly "1": then only the position rule ends the measurement.
bool proposal_target_applies();

// A table read as `base` with the records of `diff` in their place: a pass's table that differs
// from the one it starts from in a few records holds only those (diff_tab), not a copy of every
// record. A whole table converts to one with an empty `diff`; `base` must outlive its reads.
struct DiffTab {
  DiffTab() = default;
  DiffTab(const QuantTab& whole) : base(&whole) {}  // implicit: a whole table reads as itself
  const QuantRecord* find(const std::string& name) const;
  bool empty() const { return diff.empty() && (!base || base->empty()); }

  const QuantTab* base = nullptr;
  QuantTab diff;
};
// The records of `full` that differ from `base`'s or that `base` lacks, over `base`; `full`
// itself when it lacks one of `base`'s records. Read through find(), the result is `full`.
DiffTab diff_tab(const QuantTab& base, const QuantTab& full);
// The same record bit for bit: keys in the same order, values of the same kinds and bits
// (== takes 1 for 1.0, 0.0 for -0.0, and a dict's keys in any order). diff_tab compares so.
bool identical_records(const QuantRecord& a, const QuantRecord& b);
// diff_tab(base, work), leaving `work` as `base` again (the records that differ assigned back
// in place): a pass marks a working copy of the table it starts from, then takes its records,
// instead of copying the whole table each time.
DiffTab take_diff(const QuantTab& base, QuantTab& work);

// Makes, in `ir` and `quant_tab` (copies of the proposal's graph and base table), the model
// that the hybrid configuration `hybrid_cfg` builds: its overrides applied, the ranges
// aligned, the parameters computed.
using HybridModelMaker = std::function<void(IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg)>;
// The second hybrid step's making of it, without its refining calibrators' search: the
// configuration applied, the range rules, the parameters.
void step_two_model(IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg, const QuantParam& param);
// The table over `ir`'s tensors (the names of `base`, in its order) by which the proposal's
// layers compute what `built`, a hybrid configuration's model made from `ir` and `base`,
// computes with `built_tab`: each tensor's record as its node's counterpart makes it, and each
// dtype conversion the built model reads a tensor through as a conversion entry of the reader
// (kGraphOutputReader for one in front of a graph output), holding the conversion's record.
// None, with the reason in `why`, when the built model differs from `ir` otherwise than by
// such conversions (one per edge).
std::optional<QuantTab> read_back_model(const IRGraph& ir, const QuantTab& base, const IRGraph& built,
                                        const QuantTab& built_tab, std::string* why = nullptr);

class HybridProposal {
 public:
  // Keeps its own copy of `ir` (the held-apart arrays shared read-only; a graph without a
  // weight store has its matrix operators' weights held apart in the copy, so that layer
  // models and sessions share them instead of carrying their own) and the other three by
  // reference; `hybrid_cfg` must hold "quantize_parameters" and "custom_quantize_layers".
  HybridProposal(const IRGraph& ir, const QuantParam& param, const QuantTab& quant_tab, Map& hybrid_cfg);
  ~HybridProposal();
  HybridProposal(const HybridProposal&) = delete;
  HybridProposal& operator=(const HybridProposal&) = delete;

  // The proposal over the first `dataset_size` samples of the settings' dataset (fewer when
  // the list is shorter), under the bars "I HybridProposal Step 1/4" to "Step 4/4".
  // "custom_quantize_layers" of the configuration is left holding the last working map; the
  // caller replaces it by the result's layers.
  ProposalResult proposal(int64_t dataset_size = 1);

  // ---- layer runs -----------------------------------------------------------------------
  // A session of layer model `m` whose constants with records in `quant_tab` hold their
  // fake-quantised values (converted to the constant's element type where needed). The
  // graph's held-apart constants are restored on every way out, a failed build included.
  // `warned`, when given, receives the warnings logged (to log them again when the session
  // is reused).
  struct BuildWarning {
    std::string text;
    std::source_location loc;
  };
  std::unique_ptr<Session> _gen_sess(onnx::ModelProto& m, const DiffTab& quant_tab, bool forbit_release = false,
                                     std::vector<BuildWarning>* warned = nullptr);
  // Runs `sess` once per sample: graph inputs from the dataset (prepared again only when the
  // input record's normalisation inside the quantisation changes), fake-quantised with
  // `quant_tab`, a conversion entry of the session's first node and symmetric requantisation
  // applied to the feed only; the records of the node's internal tensors handed to its
  // kernels; outputs stored fake-quantised in `inputs_data`, each graph output appended to
  // `outputs_data` as every sample's values flattened one after another (through its
  // conversion at the graph's edge, when its record has one), then `can_free` dropped. An
  // empty table is a float run.
  void _infer_by_sess(const Session& sess, RunningMap& inputs_data, std::vector<Array>& outputs_data,
                      const std::vector<std::string>& can_free, const DiffTab& quant_tab = empty_tab());

  // ---- the measure ------------------------------------------------------------------------
  // The graph outputs in the order a pass gives them (layer by layer, each layer's in order).
  std::vector<std::string> pass_outputs() const;
  // The figures of a pass's outputs against the float reference's (both as the passes give
  // them) in the first shape set: each output, or each part of one that Concats join from
  // tensors of very different ranges (OutputJudge). The proposal's cosine is the worst of them
  // over every shape set.
  std::vector<OutputFigure> figures(const std::vector<Array>& outputs_data_f, const std::vector<Array>& got);
  // The shape sets every pass runs in: the graph's sets of a dynamic model (each with layers,
  // sessions and samples of its own, its samples the dataset's cut to its shapes), else 1.
  // Set once the proposal starts.
  int64_t n_sets() const { return static_cast<int64_t>(sets_.size()) + 1; }

  // ---- the steps ------------------------------------------------------------------------
  Sensitivity _calc_sensitivity(const std::string& higher_bit, const std::vector<Array>& outputs_data_f);
  // Candidates 0..n: the first i ranked layers raised.
  static std::vector<Candidate> _gen_solution(const std::vector<int64_t>& sorted_lids);
  // Per node of `m`, its first output with a record in the table -> `dtype`.
  Map _get_custom_layers(const onnx::ModelProto& m, const std::string& dtype) const;
  std::vector<Candidate> _calc_solution(const Sensitivity& sensitivity, const std::string& higher_bit,
                                        const std::vector<Array>& outputs_data_f);

  static const QuantTab& empty_tab();

  std::unique_ptr<IRGraph> ir;
  const QuantParam& param;
  const QuantTab& quant_tab;
  Map& hybrid_cfg;
  OrderedMap<std::string, std::vector<Array>> input_imgs;
  OrderedMap<std::string, std::optional<QuantRecord>> input_pars;
  std::vector<std::vector<std::string>> input_paths;
  int64_t n_lines = 0;
  std::vector<onnx::ModelProto> ir_layers;
  std::vector<std::vector<std::string>> can_frees;

  // The making of the model a candidate's layers build (none: step_two_model): the
  // candidates are measured on it, so that their similarities are those of that model.
  HybridModelMaker model_maker;

  // The graph as loaded, where the build corrected values of it (the fills that
  // optimization_level=3 makes -10000), none otherwise: it must outlive the proposal. The
  // candidates are measured against the corrected float model, as without it; where the
  // loaded model's outputs on the samples differ from the corrected one's, each figure the
  // proposal writes or logs says so and gives the similarity to the loaded model beside it.
  IRGraph* loaded = nullptr;

  // Layer sessions hand their convolutions' outputs on channels-last, the form the next
  // layer's convolutions read, instead of converting them to plain and back at each edge;
  // a value is made plain where a step depends on its element order (a graph output, a
  // record per channel). The results are the same either way.
  bool held_forms = true;

  // Whole passes over the layers run so far (the float one, the sensitivity passes and the
  // measured candidates), and the sessions built.
  int64_t n_passes = 0;
  int64_t n_sessions = 0;
  // The layers the passes ran (those taken from an earlier pass not counted), and the most
  // layer sessions kept at once.
  int64_t n_layer_runs = 0;
  size_t most_sessions_kept = 0;

 private:
  // What the last pass over the layers went through: the running values before the layers
  // it holds them for (`held`), whether each layer warned, the graph outputs, and the table
  // of the pass.
  struct PassTrace {
    bool valid = false;
    DiffTab tab;
    std::vector<RunningMap> before;
    std::vector<char> held;
    std::vector<size_t> n_outputs_before;
    std::vector<char> warned;
    std::vector<std::vector<std::string>> io;  // each layer session's input and output names
    std::vector<Array> outputs;
  };
  // One pass over `n` layers (layer i through session_of(i), asked for only when the layer
  // runs) with `tab`: the flattened outputs. Layers before `changed_from` run the same
  // sessions as `trace`'s pass; the leading layers whose records in `tab` match that pass and
  // that logged nothing are taken from it instead of being run again (their results are the
  // same, bit for bit), from the last layer before them whose running values the trace holds.
  // `trace` then holds this pass, with the running values before the layers `keep` names and,
  // unless `only_keep` (and no layer of the pass warned), before every ceil(sqrt(n))-th layer:
  // about that many live sets instead of every value of the pass. `tab` is kept in `trace`
  // (its base outliving it); the table of trace's pass before goes once this pass's start is
  // known.
  std::vector<Array> run_pass(const std::function<const Session&(size_t)>& session_of, size_t n, DiffTab tab,
                              PassTrace& trace, size_t changed_from, const std::vector<size_t>& keep = {},
                              bool only_keep = false);
  // The reference to judge passes by: made once for the same reference outputs.
  const OutputReference& reference_of(const std::vector<Array>& outputs_data_f);
  const std::vector<Array>& input_samples(const std::string& name, const QuantRecord* par);
  // The loaded model's outputs on the samples in the order the passes give theirs (output by
  // output, each sample's after another); none where its inputs or outputs are not those of
  // the proposal's graph.
  std::optional<std::vector<Array>> loaded_outputs();
  // The graph inputs' samples go; input_samples prepares them again when asked.
  void drop_input_samples();
  // The records in `tab` of the internal tensors of node `node` (those its q_ attributes name).
  QuantTab internal_records(const std::string& node, const DiffTab& tab) const;

  // The records of layer `i`'s constants in `tab`, in initializer order (none where a constant
  // has none): a layer session built with `tab` depends on nothing else of it.
  using ConstKey = std::vector<std::optional<QuantRecord>>;
  ConstKey const_key(size_t i, const DiffTab& tab) const;
  // The session of layer `i` as _gen_sess builds it from a fresh copy of the layer with `tab`:
  // one kept from an earlier request with the same constant records (its build warnings
  // logged again), or a new one, kept.
  // With `key` (const_key(i, tab), given when known) a kept session's warnings are not
  // logged again.
  const Session& layer_session(size_t i, const DiffTab& tab, const ConstKey* key = nullptr);
  // Drops the kept sessions of layer `i` but the one for `keep` (all without).
  void drop_sessions(size_t i, const ConstKey* keep = nullptr);

  struct KeptSession {
    ConstKey key;
    std::unique_ptr<Session> sess;
    std::vector<BuildWarning> warnings;
  };
  std::vector<std::vector<KeptSession>> kept_;  // per layer

  // Another shape set's own state (set 0's is the members'), swapped into the members while
  // a pass runs in it.
  struct SetState {
    std::vector<onnx::ModelProto> ir_layers;
    std::vector<std::vector<KeptSession>> kept;
    OrderedMap<std::string, std::vector<Array>> input_imgs;
    OrderedMap<std::string, std::optional<QuantRecord>> input_pars;
    std::vector<Array> outputs_f;  // the float reference's outputs in the set
    std::optional<OutputReference> reference;
  };
  std::vector<SetState> sets_;  // sets 1 to n - 1
  int64_t active_set_ = 0;
  // Set `k`'s state in the members for the scope's life (nothing for set 0).
  class InSet {
   public:
    InSet(HybridProposal& p, int64_t k);
    ~InSet();
    InSet(const InSet&) = delete;
    InSet& operator=(const InSet&) = delete;

   private:
    HybridProposal& p_;
    int64_t k_;
  };
  void swap_set(int64_t k);
  // The figures of a pass in set `k` (its float reference `outputs_f` for set 0).
  std::vector<OutputFigure> set_figures(int64_t k, const std::vector<Array>& outputs_f, const std::vector<Array>& got);
  // The shape of graph input `name` in the active set; none in set 0 (the dataset's own).
  std::optional<Shape> active_set_shape(const std::string& name) const;

  // The pages of the large buffers the layer sessions drop (packed weights, fake-quantised
  // constants, values allocated apart), for the ones they make next.
  std::shared_ptr<PageCache> pages_;
  // The layer sessions' values, with a lean cache: a pass's values given back wait for the
  // next pass while they and the values alive stay within one and a quarter times the most
  // bytes the passes held at once (with the cache bounded alone, the cache and the values held
  // reached twice that; a bound of one measured a higher peak: buffers given back to the
  // system are mapped again, beside the heap's).
  std::shared_ptr<session::ActivationArena> arena_;
  // The loaded model's outputs where they differ from the proposal's float reference, judged
  // as the float reference is.
  std::optional<std::vector<Array>> outputs_loaded_;
  std::optional<OutputReference> loaded_reference_;
  // The judging of the graph's outputs, and the last reference made with the outputs it was
  // made of (their storage tells it again).
  std::optional<OutputJudge> judge_;
  std::optional<OutputReference> reference_;
  std::vector<Array> reference_of_;
  // Node name -> the internal tensors its kernel quantises with their records, when it has any.
  std::unordered_map<std::string, std::vector<std::string>> internal_names_;
  size_t last_input_reader_ = 0;  // the last layer that reads a graph input
};

// Marks `quant_tab` in place for the hybrid configuration's "custom_quantize_layers": every
// listed tensor's producer takes the dtype on all its outputs and constant inputs (graph
// inputs when all their readers agree); every edge next to a changed tensor whose two sides
// differ gets a conversion entry (`fake_convert`, keyed by the reading node); then every
// measured record keeps its range (the one the second hybrid step builds with) and has its
// scales cleared; the internal tensors of the nodes on those edges take the dtype in which
// their node reads its first input with a record. Listed names that
// the configuration or the graph refuses, and dtypes the NPU generation lacks, fail with the
// system's messages. Returns the table.
QuantTab& _add_fake_convert(const IRGraph& ir, QuantTab& quant_tab, const Map& hybrid_cfg);
// Sets the conversion entry of `rec` under the reader `reader` to `entry`, making the record's
// fake_convert map when it has none.
void set_conversion_entry(QuantRecord& rec, const std::string& reader, Map entry);
// The internal tensors a node's kernel quantises (those its q_ attributes name), in attribute
// order.
std::vector<std::string> internal_tensors(const onnx::NodeProto& node);
// The names of `quant_tab`'s records that _add_fake_convert reads or changes for the hybrid
// configuration's listed layers: the tensors of each listed tensor's producer (its inputs,
// its outputs, its internal tensors) and the first outputs of their readers (with the inputs
// and internal tensors of readers that have internal tensors). Marked alone, a table of these
// records holds what the whole table marked holds for them; every other record of the whole
// table is as a marking with no layer listed leaves it.
std::vector<std::string> _fake_convert_reach(const IRGraph& ir, const QuantTab& quant_tab, const Map& hybrid_cfg);
// `base` marked for the hybrid configuration's listed layers and its parameters computed, as the
// records that differ from `base`'s: what take_diff gives after _add_fake_convert and
// compute_param on a copy of `base`, with the same warnings, when `base` marked with no layer
// listed computes to `base` again and `base` was computed without a warning. Only the records
// that the marking reaches and their ParamLinks groups (`links`, of `base`) are marked and
// computed.
DiffTab mark_within_reach(const IRGraph& ir, const QuantTab& base, const ParamLinks& links, const Map& hybrid_cfg,
                          const QuantParam& param);
// Makes `dst` what `dst = src` makes it (the same records and fields in the same order, the
// values copied), reusing `dst`'s storage: a record whose keys run as `src`'s record's has its
// values assigned in place (a list into a list keeps its storage), any other is copied whole,
// and a table whose names run otherwise is copied whole. The proposal's tables differ from
// the one they start from in a few records: refilled, they allocate little.
void assign_tab(QuantTab& dst, const QuantTab& src);
void assign_record(QuantRecord& dst, const QuantRecord& src);

// The record `par` as node `name` reads it through its conversion entry: a full copy with the
// entry's fields (its dtype, scale and zero point, and those of a conversion's own record)
// and the name "<name>__<dtype>"; none without an entry.
std::optional<QuantRecord> _get_fake_par(const QuantRecord* par, std::string_view name);

}  // namespace vexa

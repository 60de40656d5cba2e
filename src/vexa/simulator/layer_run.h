// The layer-wise quantised run that the host simulator and the virtual board share: every
// node of the graph becomes a one-node layer model with its own session, built with the
// layer's quantised constants fake-quantised; the layers run in graph order over a
// feature map, each output fake-quantised with its record as it is stored, so that every
// later layer sees what the device computes. Graph inputs come fake-quantised from the
// caller (quantize_graph_input).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <onnx/onnx_pb.h>

#include "evaluator/ir/ir_session.h"
#include "support/array.h"
#include "support/float16_limits.h"
#include "support/ordered_map.h"
#include "vexa/qmath/qmath.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

// Tensor name -> value: the graph inputs and the layer outputs still needed.
using FeatureMap = OrderedMap<std::string, Array>;

// The layer sessions of a graph, in node order; an entry is empty once dropped.
using SessionList = std::vector<std::shared_ptr<Session>>;

// DUMP_Q is exactly "1": fake quantisation saves what it converts.
bool dump_q_requested();

// What a run's float16 roundings met, layer by layer: the first layer output that was finite
// and beyond float16 before its rounding (which made it inf), the first that was already inf
// or NaN there, those that were so after the first rounding to inf (where that inf may have
// gone), the first whose values, not all zero, all lay below kFloat16FewDigits (flushed to
// zero, or held with most of their digits lost), and the first outputs that were all zero (a
// layer whose float16 weights are all zero gives them).
struct Float16Watch {
  struct Escape {
    int64_t position = 0;  // the layer's place in the run
    std::string tensor;
    double reached = 0;  // the largest magnitude before the rounding (finite ones)
  };
  static constexpr size_t kZeroedKept = 64;
  std::optional<Escape> rounded, not_finite, faded;
  std::vector<Escape> zeroed;         // at most kZeroedKept, in run order
  std::vector<Escape> after_rounded;  // inf or NaN after `rounded`: at most kZeroedKept, in run order
  // Notes the extremes one layer output had before its float16 rounding.
  void note(int64_t position, const std::string& tensor, const FloatExtremes& before);
};

struct FakeWeightOptions {
  std::vector<std::string> skip_fake;  // constants left float
  // Called for each replaced constant with its values before and after.
  std::function<void(const std::string& name, const Array& before, const Array& after)> on_fake;
  // Takes the fake-quantised value (in the constant's type) of a constant that the graph's
  // weight store does not hold, whose layer message then holds no data; none: the value is
  // written into the message.
  std::function<void(const std::string& name, Array value)> take_unstored;
};

// The constants of `layer` that have records, replaced by their fake-quantised values
// where their data is held (the graph's weight store or the layer's own messages); the
// result maps each replaced constant to its value before. A fake-quantised value of another
// element type is converted to the constant's type; one that still does not fit is warned
// about and the constant stays as it was. A zero-size constant with a record is warned
// about and left alone.
OrderedMap<std::string, Array> fake_weight_bias(IRGraph& ir, onnx::ModelProto& layer, const QuantTab& quant_tab,
                                                const FakeWeightOptions& options = {});

// Puts the values fake_weight_bias replaced in the graph's weight store back (the
// layer's own messages serve only its session and stay as they are). Never throws.
void restore_weight_bias(IRGraph& ir, const onnx::ModelProto& layer, const OrderedMap<std::string, Array>& arr_bak);

// The scope guard of one layer's session set-up: fake-quantises the layer's constants and
// restores the graph's on every way out of the scope.
class FakeWeightScope {
 public:
  FakeWeightScope(IRGraph& ir, onnx::ModelProto& layer, const QuantTab& quant_tab, const FakeWeightOptions& options);
  ~FakeWeightScope();
  FakeWeightScope(const FakeWeightScope&) = delete;
  FakeWeightScope& operator=(const FakeWeightScope&) = delete;
  const OrderedMap<std::string, Array>& arr_bak() const { return arr_bak_; }

 private:
  IRGraph& ir_;
  const onnx::ModelProto& layer_;
  OrderedMap<std::string, Array> arr_bak_;
};

// One run of a layer session: the inputs from `feature_map` (a symmetric record
// re-quantises its input for the layer it names), one run (one per sample when the graph
// was expanded to a batch), and each output the map does not hold yet stored,
// fake-quantised with its record when `fake` is set and the name is not in `skip_fake`
// (in the output's own storage, unless the session handed out a view of another value).
// With `can_dump`, the dump switch `dump` (none: DUMP_Q) has fake quantisation save them.
void infer_by_sess(const IRGraph& ir, const Session& sess, FeatureMap& feature_map, const QuantTab& quant_tab,
                   bool fake = true, bool can_dump = false, const std::vector<std::string>& skip_fake = {},
                   std::optional<bool> dump = std::nullopt);

// A prepared graph input (normalised, in the input's element type) as the layers take it:
// integer codes of an "int8"/"uint8" input de-quantised with its record, anything else
// fake-quantised with it (in the array's own storage when no other array holds it); without
// a record the array itself. With `can_dump`, the dump switch `dump` (none: DUMP_Q) has fake
// quantisation save it.
Array quantize_graph_input(Array img, const QuantRecord* par, std::string_view dtype, const IRGraph& ir,
                           bool can_dump = true, std::optional<bool> dump = std::nullopt);

// Whether a graph input recorded "float32" enters as float16: no uxDtypeCast converts it, so
// the model's float16 layers read it themselves, as the compiler's input marks it, and each
// of them takes it rounded once at the border.
bool enters_as_float16(const IRGraph& ir, const std::string& input);

// The largest finite value of the float type (float16, bfloat16, tfloat32) that a graph
// input's values are first rounded to, beyond which the rounding would make an infinity.
struct FloatCeiling {
  std::string_view type;
  double largest = 0;
};
// The ceiling of a graph input by the record `par` it enters with (its float16, bfloat16 or
// tfloat32) or, for a float32 input (or one without a record) that only uxDtypeCast nodes
// read, by their outputs' records (the widest of their types); none when the input keeps
// float32 or is quantised.
std::optional<FloatCeiling> input_float_ceiling(const IRGraph& ir, const QuantTab& quant_tab, const std::string& input,
                                                const QuantRecord* par);
// The finite values of a float32 `img` beyond the ceiling taken as the largest value of
// their sign (in its storage when no other array holds it, else in a copy); returns the run's
// note of input `name` when any was, naming how many.
std::optional<std::string> saturate_float_input(Array& img, const FloatCeiling& ceiling, std::string_view name);

// A prepared input of an expanded graph (batch `n` above 1) in the form its layers run it,
// n samples of one: [n, 1, ...]; for a batch of 1 the array itself.
Array as_samples(Array a, int64_t n);

// What quantize_graph_input resolves from an input's record and type, once: kept with cached
// sessions, it holds a copy of the record it was made from.
struct GraphInputPlan {
  std::shared_ptr<const QuantRecord> par;  // none: the array is taken as it is
  std::string dtype;
  std::optional<FakeScalar> scalar;    // one scale and zero point
  std::optional<FoldedScalar> folded;  // the folded normalisation with one scale and zero point
};
GraphInputPlan plan_graph_input(const QuantRecord* par, std::string_view dtype);
// quantize_graph_input by the plan (the same values); `dumping`: fake quantisation saves the
// input (the caller has decided, DUMP_Q is not read).
Array quantize_graph_input(Array img, const GraphInputPlan& plan, const IRGraph& ir, bool dumping);

struct LayerSessionOptions {
  bool log = true;                     // progress of the split
  std::optional<int64_t> dynamic_idx;  // the shape set the layers carry
  bool fake = true;                    // fake-quantise the layers' constants
  FakeWeightOptions fake_weight;       // constants left float, the callback per replaced constant
  std::string progress;                // a progress bar with this description over the layers (empty: none)
  std::vector<std::string> outputs;    // build_graph_run: the tensors the run gives (empty: the graph's outputs)
};

// An expanded graph's layer runs one sample at a time: the layer's inputs and outputs
// declare a leading 1 where the graph's shapes hold the batch `n`.
void declare_one_sample(onnx::ModelProto& layer, int64_t n);

// Storage kept between walks for the arrays made before one (the prepared graph inputs,
// which the walk frees after their last reader): an array of a size made before takes that
// storage back instead of the heap's. At most `keep` blocks wait (the oldest goes first);
// any thread may give back.
// Used through a BufferSourceScope around the preparation.
class RecycledStorage final : public BufferSource {
 public:
  explicit RecycledStorage(size_t keep = 8) : keep_(keep) { free_.reserve(keep); }
  ~RecycledStorage() override;
  RecycledStorage(const RecycledStorage&) = delete;
  RecycledStorage& operator=(const RecycledStorage&) = delete;
  std::byte* take(size_t nbytes, uint64_t& tag) override;
  void give_back(std::byte* data, size_t nbytes, uint64_t tag) noexcept override;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::byte*, size_t>> free_;
  const size_t keep_;
};

// One session per node, in node order, each over its layer model with the layer's
// quantised constants fake-quantised. The graph's constants are as before afterwards, also
// when a layer's session fails to build (the error then reaches the caller and no list is
// returned). Each layer model is dropped once its session exists.
SessionList build_layer_sessions(IRGraph& ir, const QuantTab& quant_tab, const LayerSessionOptions& options = {});

struct LayerPlan;

// The values a layer walk holds after one layer's run, by name or by the layer's output
// position.
class LayerValues {
 public:
  LayerValues(const LayerPlan& plan, const std::vector<std::optional<Array>>& slots, size_t layer)
      : plan_(plan), slots_(slots), layer_(layer) {}
  const Array* find(const std::string& name) const;
  const Array* output(size_t k) const;  // the layer's k-th output
  void each(const std::function<void(const std::string& name, const Array& value)>& f) const;

 private:
  const LayerPlan& plan_;
  const std::vector<std::optional<Array>>& slots_;
  size_t layer_;
};

// What a caller adds to the layer walk.
struct LayerRunHooks {
  // The value of a graph input that session `layer` reads (prepared and quantised).
  std::function<Array(size_t layer, const session::TensorDesc& input)> graph_input;
  // Before and after each layer's run; after_layer sees the layer's outputs among the values
  // held, before anything is freed. Either may throw to end the walk.
  std::function<void(size_t layer)> before_layer;
  std::function<void(size_t layer, const Session& sess, const LayerValues& values)> after_layer;
};

// What the walk over a session list resolves once: per layer the records of its inputs
// (symmetric ones) and outputs, the outputs' fake quantisation parameters and the inputs that
// are graph inputs. Kept with the sessions, it holds the records of the table it was made
// from: a changed table needs a new plan.
struct LayerPlan {
  // Copies of the table's records as the plan met them: editing the table afterwards (even
  // erasing a record) leaves the plan valid.
  using Record = std::shared_ptr<const QuantRecord>;
  struct Output {
    Record par;                        // the record to fake-quantise with (none: stored as it is)
    std::optional<FakeScalar> scalar;  // its one scale and zero point, when it has them
    bool float_kept = false;           // a float32 format: a float32 value stays as it is
    // A Div's integer output: a division by a denominator quantised to 0 gives what the chip
    // gives, saturated (the infinities clip to the range's ends, 0 / 0 is 0), never NaN.
    bool quotient = false;
  };
  struct Layer {
    std::vector<Record> input_records;  // per session input: a symmetric record
    std::vector<Output> outputs;        // per session output
    // The value slots of the session's inputs and outputs, and those freed after its run.
    std::vector<size_t> in_slots, out_slots, frees;
  };
  std::vector<Layer> layers;
  std::vector<std::vector<size_t>> graph_inputs;  // per layer: its inputs that are graph inputs
  // One slot per tensor the walk holds, named.
  std::vector<std::string> slot_names;
  std::unordered_map<std::string, size_t> slot_of;
  bool fake = true;
  std::vector<std::string> skip_fake;
};

struct LayerRunOptions {
  bool fake = true;
  bool can_dump = false;
  // With can_dump: fake quantisation saves the layer outputs (none: when DUMP_Q is "1").
  std::optional<bool> dump;
  bool infer_once = false;  // drop each session from `sessions` after its run
  std::vector<std::string> skip_fake;
  // The plan_layers of these sessions and table (none, or one made for other options: the
  // run makes its own).
  const LayerPlan* plan = nullptr;
  Float16Watch* float16_watch = nullptr;  // told of each float16 output's rounding
};

LayerPlan plan_layers(const IRGraph& ir, const SessionList& sessions, const QuantTab& quant_tab,
                      const LayerRunOptions& options = {});

// Runs the sessions in order over `feature_map`: graph inputs through hooks.graph_input,
// infer_by_sess, hooks.after_layer, then the tensors whose last reader the layer was
// (IRGraph::can_frees) are dropped. The walk holds the values in the plan's slots; those
// still held at the end are in `feature_map` afterwards.
void run_layers(const IRGraph& ir, SessionList& sessions, const QuantTab& quant_tab, FeatureMap& feature_map,
                const LayerRunHooks& hooks, const LayerRunOptions& options = {});

}  // namespace vexa

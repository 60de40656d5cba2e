// The ONNX evaluator: runs an onnx::ModelProto through the kernel registry.
//
// Construction compiles the model once: nodes in topological order (the model's order
// need not be sorted), every name resolved to a value slot (sub-graph reads of enclosing
// values included), every initializer decoded, every operator resolved to a kernel. A run
// binds the feed, executes the nodes needed for the requested outputs and releases each
// intermediate value once its last reader has run. The values of a run take their storage
// from the evaluator's activation arena (arena.h), planned from the runs before: repeated
// runs of one shape make no fresh allocations for them, and results stay the caller's.
//
// Weights held apart: an initializer whose data the model does not hold is asked of the
// weight lookup, which hands out arrays without copying them. The session keeps the
// values it saw at construction; later changes to the lookup's store do not reach it.
//
// Custom operators: nodes the custom-op resolver claims run through the per-run custom
// kernel callback instead of the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>

#include "evaluator/arena.h"
#include "support/array.h"
#include "support/array_math.h"
#include "support/dim.h"
#include "support/ordered_map.h"

namespace vexa::session {

// An input or output as the model declares it.
struct TensorDesc {
  std::string name;
  DimList shape;               // sizes and symbolic names ("" when unnamed); empty without a shape
  bool has_shape = false;      // the model declares a shape (rank known)
  std::optional<DType> dtype;  // none when the model leaves the type open
  std::string type;            // "tensor(float)", "tensor(int64)", ...
};

// "tensor(float)", "tensor(double)", "tensor(int64)", ... for an element type.
std::string tensor_type_text(std::optional<DType> dtype);

using Feed = OrderedMap<std::string, Array>;

// The values of a custom operator node's non-empty inputs, in input order, to its outputs
// (one per node output).
using CustomKernel = std::function<std::vector<Array>(const onnx::NodeProto& node, const std::vector<Array>& inputs)>;

enum class CustomOp {
  none,       // not a custom operator: a standard kernel serves it
  kernel,     // custom, computed through the run's CustomKernel
  no_kernel,  // custom type without a reference kernel
};

// The work under which a node runs on the calling thread alone by default (see
// EvaluatorOptions::caller_work). Measured per node at fifteen threads on a 15-core AVX2
// machine under load (MobileNetV2, RegNetY-400MF, DenseNet-121 and GoogLeNet, a session that
// runs every node on the caller and one that shares them taking turns in one process):
// below 2^17 units 130 of 142 nodes ran faster on the caller (3.2 against 4.4 ms a run in
// all), from 2^17 to 2^18 14 of 43, above that few.
inline constexpr int64_t kCallerWork = int64_t{1} << 17;

struct EvaluatorOptions {
  // Data of initializers the model does not hold (weights held apart); none when unknown.
  std::function<std::optional<Array>(const std::string& name)> weight_lookup;
  // Classifies a node's op type; nullptr: no custom operators.
  std::function<CustomOp(const onnx::NodeProto& node)> custom_op;
  // Keep every intermediate value until the run ends instead of releasing it early.
  bool keep_intermediates = false;
  // Storage of the runs' values, shared with other evaluators that run one after another
  // (the one-node sessions of a layer-wise run); none: the evaluator's own.
  std::shared_ptr<ActivationArena> arena;
  // Called after each entry a run executes (one node, or a fusion group: its head first, then
  // the steps fused after it) with that entry's nodes and its wall time in microseconds, on
  // the thread that runs the model; for per-node profiles. nullptr: nothing is timed.
  std::function<void(std::span<const onnx::NodeProto* const> nodes, double us)> node_timer;
  // A node whose estimated work (node_work.h's units) is below this runs on the calling
  // thread alone instead of sharing its loops with the thread pool; 0: none does.
  int64_t caller_work = kCallerWork;
  // Runs may be observed (run with a ValueObserver): every node of the main graph runs, none
  // fused into another, so that each value a node makes exists and is seen. An element-wise
  // node between convolutions then runs on their channels-last values as they are held.
  bool observable = false;
  // Every node of the main graph runs as in a model of its own node (none fused, none
  // pruned), the same values bit for bit, so that runs may take ValueSteps between the
  // nodes. Between convolutions a value may stay channels-last, also through the
  // element-wise nodes (Relu, Clip, Add, ...) that read it alone in that form.
  bool node_by_node = false;
  // A graph output that no node of the model reads stays in the form its producer makes it
  // (channels-last after a convolution); run_held gives it so, the other runs plain.
  bool held_outputs = false;
};

// A value in the form a run holds it: plain, or channels-last ((N, D..., C), the same
// elements in another order).
struct HeldValue {
  Array value;
  bool channels_last = false;
};

// A value of the main graph as an observed run makes it: the node's position in the model's
// node list, its output's name and the value in the form the run holds it: plain, or
// channels-last ((N, D..., C), the same elements in another order).
//
// `extremes` set: the run took the value's extremes (min_max of its plain form) in the pass
// that made it or in that of its only reader, and did not keep its elements (a Clip wrote over
// them; a chain of element-wise nodes, run as one pass over each block, writes out its last
// value alone); `value` has its dtype, shape and form, not its elements.
struct ObservedValue {
  int node = 0;
  const std::string& name;
  const Array& value;
  bool channels_last = false;
  const Extremes* extremes = nullptr;
};
// Called after each node of the main graph with each of its outputs, in output order,
// before any other node reads them; a float32 value whose only reader is a Clip or a Relu comes
// after it instead, with its extremes, before its own output (also with them). The
// nodes of an element-wise chain show their values with their extremes after its last node,
// each value that members alone read first.
using ValueObserver = std::function<void(const ObservedValue&)>;

// What a run of a node_by_node evaluator does between the nodes of the main graph (nodes
// by their position in the model's node list). Either may be empty.
struct ValueSteps {
  // Each output `k` of a node as it is made, before any node reads it: changed in place or
  // replaced (same shape and form). `channels_last`: the value is held (N, D..., C); a step
  // that needs the plain form returns false and leaves it, and is called again with it.
  std::function<bool(int node, size_t k, Array& value, bool channels_last)> output;
  // When the step on output `k` of a node goes element by element and sees nothing but
  // the values (no saving, no change of type), the same step over a run of its float32
  // values in place (a one-axis view of the value's storage); an empty RunStep: the step
  // leaves such a value as it is. A Clip then applies its bounds and this step in one pass
  // over each block of the value. None: `output` takes the whole value.
  using RunStep = std::function<void(Array& run)>;
  std::function<std::optional<RunStep>(int node, size_t k)> output_run;
  // Whether input `k` of a node is read through `input`, and the value it reads then (from
  // the plain form of the value held, which stays as it is for other readers).
  std::function<bool(int node, size_t k)> input_wanted;
  std::function<Array(int node, size_t k, const Array& value)> input;
};

class Evaluator {
 public:
  // Takes the model (move it in: the session drops the initializer data it decodes).
  explicit Evaluator(onnx::ModelProto model, EvaluatorOptions options = {});
  ~Evaluator();
  Evaluator(Evaluator&&) noexcept;
  Evaluator& operator=(Evaluator&&) noexcept;

  // Graph inputs that are not initializers, in model order.
  const std::vector<TensorDesc>& get_inputs() const { return inputs_; }
  // Graph outputs, in model order.
  const std::vector<TensorDesc>& get_outputs() const { return outputs_; }
  // Name of the first node of the model ("" when it has none).
  const std::string& get_node0_name() const { return node0_name_; }
  // The model's default-domain opset (0 when it imports none).
  int opset() const { return opset_; }

  // Runs the model. `feed` maps input names (and, to replace them for this run, initializer
  // names) to arrays; `output_names` selects outputs (empty: all, in get_outputs() order);
  // `custom` computes the nodes of custom operators. Results come in the requested order.
  std::vector<Array> run(const Feed& feed, const std::vector<std::string>& output_names = {},
                         const CustomKernel& custom = nullptr) const;
  // The same run, each value the main graph's nodes make shown to `observe` (the evaluator
  // must be made `observable`).
  std::vector<Array> run(const Feed& feed, const std::vector<std::string>& output_names, const CustomKernel& custom,
                         const ValueObserver& observe) const;

  // The same run with `steps` between the nodes (the evaluator must be made node_by_node).
  std::vector<Array> run(const Feed& feed, const std::vector<std::string>& output_names, const CustomKernel& custom,
                         const ValueSteps& steps) const;

  // Runs the model on its non-initializer inputs in get_inputs() order; results in
  // get_outputs() order. A model of one node takes a path prepared at construction.
  std::vector<Array> run_inputs(std::span<const Array> inputs, const CustomKernel& custom = nullptr) const;

  // Runs the model on its non-initializer inputs in get_inputs() order, each in either form:
  // one that a node reads whose results would depend on its form (a pooling, a reduction)
  // is made plain first, so that every result is that of the plain inputs. Outputs come in
  // get_outputs() order, each in the form the run made it.
  std::vector<HeldValue> run_held(std::span<const HeldValue> inputs, const CustomKernel& custom = nullptr) const;
  // The same run taking the inputs over: an input whose storage the run then holds alone may
  // be written over by the node that reads it last, and a result that shares its storage
  // goes out without a copy. The results are those of run_held. With `steps` (`output`, and
  // `output_run` when given), each graph output that no node reads takes its step as the node
  // that makes it makes it (by runs in the producing kernel where it can); no other value is
  // stepped, and the results are then in the form the steps left them.
  std::vector<HeldValue> run_held_taking(std::vector<HeldValue> inputs, const CustomKernel& custom = nullptr,
                                         const ValueSteps* steps = nullptr) const;

  // The activation arena's slab and how the last finished run's buffers were served.
  ArenaStats arena_stats() const;

 private:
  std::vector<HeldValue> held_run(std::span<const HeldValue> kept, std::span<HeldValue> taken,
                                  const CustomKernel& custom, const ValueSteps* steps = nullptr) const;
  std::vector<Array> run_with(const Feed& feed, const std::vector<std::string>& output_names,
                              const CustomKernel& custom, const ValueObserver& observe, const ValueSteps* steps) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<TensorDesc> inputs_;
  std::vector<TensorDesc> outputs_;
  std::string node0_name_;
  int opset_ = 0;
};

}  // namespace vexa::session

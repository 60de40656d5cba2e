// Contract between the evaluator and its operator kernels.
//
// A kernel is a plain function over a KernelContext: it reads its inputs and attributes
// and fills `outputs` (one Array per node output; an output the node leaves unnamed may
// stay default-constructed). Kernels live in files grouped by family; each family file
// exposes its table through one function declared below, and the evaluator joins the
// tables into one registry, checked once for duplicate (op_type, since) pairs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "support/error.h"

namespace vexa::session {

class KernelContext;
using KernelFn = void (*)(KernelContext&);

// One registry row: the kernel serves op_type of the default domain from opset `since`
// up to the next row of the same op_type (or opset 17).
struct KernelEntry {
  std::string_view op_type;
  int since;
  KernelFn fn;
  bool channels_last = false;  // takes channels-last inputs (KernelContext::input_cl)
};

// Runs a sub-graph (If branches, Loop and Scan bodies) with the given values bound to its
// formal inputs, in order; outer-scope names resolve to the enclosing values. Returns the
// sub-graph's outputs in order.
using SubgraphRunner =
    std::function<std::vector<Array>(const onnx::GraphProto& graph, const std::vector<Array>& inputs)>;

// State a kernel keeps for its node between runs (prepared weights, compiled primitives),
// held by the evaluator; the kernel locks `mu` while it looks the state up or replaces it.
class NodeState {
 public:
  virtual ~NodeState() = default;
};
struct NodeCache {
  std::mutex mu;
  std::shared_ptr<NodeState> state;
};

// The forms that the readers of one constant (an initializer, or an Identity of one) made of
// it, by tag; each lives while a reader's plan holds it.
class ConstantForms {
 public:
  std::shared_ptr<const void> get(std::string_view tag, const std::function<std::shared_ptr<const void>()>& make);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::weak_ptr<const void>>> made_;
};

// A constant of the model (an initializer) that the evaluator no longer holds plain: the
// node that reads it keeps its own form (weights reordered for a fast kernel) and makes the
// plain array again on demand.
struct HeldConstant {
  Shape shape;
  DType dtype;
  std::function<Array()> restore;
};

// A node the evaluator fused after a kernel's node: it reads the kernel node's output (or
// the previous step's) and the kernel may compute it as part of its own work.
struct FusedStep {
  const onnx::NodeProto* node = nullptr;
  std::vector<const Array*> inputs;     // per node input: the plain form, nullptr when absent or not held so
  std::vector<const Array*> inputs_cl;  // per node input: the channels-last form when held so
  std::vector<bool> last_use;           // per node input: its last reader, read once in the group
};

// Input pointers a KernelContext reads in place (the evaluator's per-node lists): they must
// outlive the context.
struct BorrowedInputs {
  std::span<const Array* const> inputs;
};

class KernelContext {
 public:
  KernelContext(const onnx::NodeProto& node, int opset, std::vector<const Array*> inputs, SubgraphRunner run_subgraph);
  KernelContext(const onnx::NodeProto& node, int opset, BorrowedInputs inputs, SubgraphRunner run_subgraph);
  KernelContext(const KernelContext&) = delete;
  KernelContext& operator=(const KernelContext&) = delete;

  const onnx::NodeProto& node() const { return node_; }
  int opset() const { return opset_; }  // the model's default-domain opset

  // Inputs: absent optional inputs (empty name or beyond the list) are nullptr.
  size_t num_inputs() const { return inputs_.size(); }
  bool has_input(size_t i) const {
    return i < inputs_.size() && (inputs_[i] != nullptr || input_is_cl(i) || (i < held_.size() && held_[i]));
  }
  // The input, or a ValueError naming the node when it is absent.
  const Array& input(size_t i) const;

  // Input i as a writable array that the kernel may overwrite with an output of the same
  // element type and size: given when this node is the last reader of the value and no
  // other value or caller holds its buffer; none otherwise. Writing it changes what input
  // i reads, so a kernel writes element k only after reading element k.
  std::optional<Array> reuse_input(size_t i) const;
  // Set by the evaluator: which inputs this node reads for the last time (read in place: it
  // must outlive the context).
  void set_last_use(const std::vector<bool>& last_use) { last_use_ = &last_use; }

  // Outputs: one slot per node output.
  size_t num_outputs() const { return static_cast<size_t>(node_.output_size()); }
  bool output_wanted(size_t i) const { return i < num_outputs() && !node_.output(static_cast<int>(i)).empty(); }
  std::vector<Array> outputs;

  // Channels-last values (see layout.h), for kernels registered as taking them. An input
  // may be held in either form or both; input() and input_cl() convert on demand. Both
  // lists are read in place: they must outlive the context.
  void set_channels_last(std::span<const Array* const> inputs_cl, const std::vector<bool>& output_prefers_cl);
  bool input_is_cl(size_t i) const { return i < inputs_cl_.size() && inputs_cl_[i] != nullptr; }
  const Array& input_cl(size_t i) const;
  // Input i's channels-last form as a writable array, on the terms of reuse_input.
  std::optional<Array> reuse_input_cl(size_t i) const;
  // Every reader of output i takes channels-last values: a kernel may then store it so.
  bool output_prefers_cl(size_t i) const {
    return output_prefers_cl_ && i < output_prefers_cl_->size() && (*output_prefers_cl_)[i];
  }
  // Output i stored channels-last (instead of outputs[i]).
  void set_output_cl(size_t i, Array cl);
  std::vector<std::optional<Array>> outputs_cl;
  // Forms converted on demand, per input: the evaluator keeps them for later readers.
  const std::vector<std::optional<Array>>& converted() const { return converted_; }
  const std::vector<std::optional<Array>>& converted_cl() const { return converted_cl_; }

  // Input i as a constant of the model (an initializer the feed did not replace): a key that
  // stays the same for the evaluator's lifetime; nullptr for any other value.
  const void* constant_key(size_t i) const { return i < constant_keys_.size() ? constant_keys_[i] : nullptr; }
  // Logical shape and type of input i, read without converting or restoring it.
  Shape input_shape(size_t i) const;
  DType input_dtype(size_t i) const;
  // The kernel keeps its own form of constant input i and makes the plain array again with
  // `restore`: the evaluator may then drop its plain copy (when no other node reads it).
  void hold_constant(size_t i, std::function<Array()> restore);
  // A form of constant input i that every reader of the same constant shares: the one made
  // under `tag` (which names how it is made) by the first reader to ask, while a reader holds
  // it; made for this reader alone without the evaluator's list.
  template <class T, class Make>
  std::shared_ptr<const T> shared_constant_form(size_t i, std::string_view tag, Make&& make) const {
    ConstantForms* forms = i < constant_forms_.size() ? constant_forms_[i] : nullptr;
    if (!forms) return make();
    return std::static_pointer_cast<const T>(
        forms->get(tag, [&]() -> std::shared_ptr<const void> { return make(); }));
  }
  void set_constant_forms(std::span<ConstantForms* const> forms) { constant_forms_ = forms; }
  // Whether constant input i is held by a kernel's own form (input() restores it).
  bool input_held(size_t i) const { return i < inputs_.size() && !inputs_[i] && i < held_.size() && held_[i]; }
  const std::vector<std::pair<size_t, std::function<Array()>>>& held_requests() const { return held_requests_; }
  // Set by the evaluator; read in place: the lists must outlive the context.
  void set_constants(std::span<const void* const> keys, std::span<const HeldConstant* const> held);

  // The node's kept state; nullptr when the evaluator keeps none.
  NodeCache* cache() const { return cache_; }
  void set_cache(NodeCache* cache) { cache_ = cache; }

  // Nodes fused after this one, in order. A kernel that computes them sets fused_done and
  // leaves the last step's output in output 0 (plain or channels-last); otherwise the
  // evaluator runs the steps itself on this node's outputs.
  const std::vector<FusedStep>& fused_steps() const { return fused_steps_; }
  void set_fused_steps(std::vector<FusedStep> steps) { fused_steps_ = std::move(steps); }
  bool fused_done = false;
  // Set by the evaluator: a fused Add alone must give the values of the Add node run after
  // this one, its other operand added to the finished output (bias included); otherwise a
  // kernel may start its sums from that operand.
  void set_exact_add(bool exact) { exact_add_ = exact; }
  bool exact_add() const { return exact_add_; }

  // A step on output 0's float32 values (the last fused step's, when there are any), element
  // by element in place, that a kernel (which computes every fused step) may apply to each run
  // of the output it finishes, while the run is in cache; it sets output_step_done when it
  // applied it to the whole output. None: no step is asked for. Set by the evaluator: the
  // function must outlive the context.
  void set_output_step(const std::function<void(Array&)>* step) { output_step_ = step; }
  // Or a step that reads other values at the same places (a residual operand): called with the
  // kernel's whole channels-last output `y` and the run's place in it. A kernel whose runs are
  // not at their places in that storage (a channel range in a buffer of its own) leaves it
  // undone.
  using PlacedStep = std::function<void(const Array& y, int64_t begin, int64_t n)>;
  void set_placed_output_step(const PlacedStep* step) { placed_step_ = step; }
  bool output_step_placed() const { return placed_step_ != nullptr; }
  bool has_output_step() const { return output_step_ != nullptr || placed_step_ != nullptr; }
  // The step on values [begin, begin + n) of `y` (a one-axis view of its storage).
  void output_step(const Array& y, int64_t begin, int64_t n) const;
  bool output_step_done = false;

  // Attributes with defaults; a present attribute of another type is a ValueError naming
  // the node and the attribute.
  bool has_attr(std::string_view name) const;
  const onnx::AttributeProto* attr(std::string_view name) const;
  int64_t attr_int(std::string_view name, int64_t dflt) const;
  float attr_float(std::string_view name, float dflt) const;
  std::string attr_string(std::string_view name, std::string_view dflt) const;
  std::vector<int64_t> attr_ints(std::string_view name, std::vector<int64_t> dflt = {}) const;
  std::vector<float> attr_floats(std::string_view name, std::vector<float> dflt = {}) const;
  std::vector<std::string> attr_strings(std::string_view name) const;
  std::optional<Array> attr_tensor(std::string_view name) const;
  const onnx::GraphProto* attr_graph(std::string_view name) const;

  std::vector<Array> run_subgraph(const onnx::GraphProto& g, const std::vector<Array>& inputs) const;

  // A ValueError: "<op_type>('<node name>'): <message>".
  template <class... Args>
  [[noreturn]] void fail(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    fail_text(fmt::format(f.str, std::forward<Args>(args)...), f.loc);
  }
  [[noreturn]] void fail_text(const std::string& message,
                              std::source_location loc = std::source_location::current()) const;

 private:
  const onnx::NodeProto& node_;
  int opset_;
  std::vector<const Array*> own_inputs_;  // the inputs when given as a list of its own
  std::span<const Array* const> inputs_;
  SubgraphRunner run_subgraph_;
  const std::vector<bool>* last_use_ = nullptr;
  std::span<const Array* const> inputs_cl_;
  const std::vector<bool>* output_prefers_cl_ = nullptr;
  mutable std::vector<std::optional<Array>> converted_, converted_cl_;
  // The first input slot converted from each value: a value read at several slots (a Concat
  // of one tensor many times) is converted once.
  mutable std::unordered_map<const void*, size_t> converted_at_, converted_cl_at_;
  NodeCache* cache_ = nullptr;
  std::vector<FusedStep> fused_steps_;
  bool exact_add_ = false;
  const std::function<void(Array&)>* output_step_ = nullptr;
  const PlacedStep* placed_step_ = nullptr;
  std::span<const void* const> constant_keys_;
  std::span<ConstantForms* const> constant_forms_;
  std::span<const HeldConstant* const> held_;
  std::vector<std::pair<size_t, std::function<Array()>>> held_requests_;
};

// Family tables (one per kernel file group).
std::span<const KernelEntry> elementwise_kernels();  // unary/binary math, logic, compare, cast, where, ...
std::span<const KernelEntry> nn_kernels();           // conv, pool, matmul, gemm, norms, rnn, ...
std::span<const KernelEntry>
tensor_kernels();  // shape ops, gather/scatter, slice, pad, resize, reduce, control flow, ...
std::span<const KernelEntry> loss_kernels();  // negative log-likelihood, softmax cross-entropy

}  // namespace vexa::session

// The session over the intermediate graph: the evaluator with the graph's weight store
// behind initializers held apart and the operator registry behind the system's own
// operator types.
//
// The graph must outlive the session: runs hand it to the registry's reference kernels.
// A session takes the constant values the graph holds when it is created; later changes
// of the graph's constants do not reach it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "evaluator/session.h"
#include "support/ordered_map.h"
#include "vexa/quant_vocab/quant_tab.h"

namespace vexa {

class IRGraph;

using SessionFeed = OrderedMap<std::string, Array>;
// Internal tensors that custom kernels record during a run, by name.
using SessionInters = OrderedMap<std::string, Array>;

class Session {
 public:
  // Over the graph's own model.
  explicit Session(IRGraph& ir);
  // Over `model` (often a one-layer model of the graph). `forbit_release` keeps every
  // intermediate value until a run ends; `arena` is shared storage for the runs' values
  // (sessions that run one after another), none: the session's own. `held_outputs`: see
  // session::EvaluatorOptions (run_held then gives convolutions' outputs channels-last).
  Session(IRGraph& ir, const onnx::ModelProto& model, bool forbit_release = false,
          std::shared_ptr<session::ActivationArena> arena = nullptr, bool held_outputs = false);
  // Over the graph's own model, its runs observable (run_observed): every node runs, none
  // fused into another.
  static Session observable(IRGraph& ir);
  // Over `model`, each node of it run as in a model of its own node
  // (session::EvaluatorOptions::node_by_node), so that runs take steps between the nodes;
  // the constants `weights` names take those values in place of the graph's.
  // `arena`: storage shared with sessions that run one after another (none: the session's own).
  static Session node_by_node(IRGraph& ir, const onnx::ModelProto& model, OrderedMap<std::string, Array> weights,
                              std::shared_ptr<session::ActivationArena> arena = nullptr);
  // The same over the graph's own model and constants.
  static Session node_by_node(IRGraph& ir, std::shared_ptr<session::ActivationArena> arena = nullptr);

  // Inputs that are not constants, in model order: name, declared shape, "tensor(float)".
  const std::vector<session::TensorDesc>& get_inputs() const { return core_.get_inputs(); }
  // Outputs in model order: the order of run's results.
  const std::vector<session::TensorDesc>& get_outputs() const { return core_.get_outputs(); }
  const std::string& get_node0_name() const { return core_.get_node0_name(); }

  // `feed` maps input names (and constants, replaced for the run) to arrays. Results come
  // in get_outputs() order.
  std::vector<Array> run(const SessionFeed& feed) const;
  // Custom kernels record internal tensors in `inters` and may fake-quantise with `quant_tab`.
  std::vector<Array> run(const SessionFeed& feed, SessionInters& inters, const QuantTab* quant_tab = nullptr) const;
  // Only `outputs` (none: all), in that order.
  std::vector<Array> run(const SessionFeed& feed, const std::optional<std::vector<std::string>>& outputs,
                         const QuantTab* quant_tab) const;
  // The inputs of get_inputs() in that order; every output.
  std::vector<Array> run_inputs(std::span<const Array> inputs, const QuantTab* quant_tab) const;
  // The same with inputs and outputs in the forms the evaluator holds them
  // (session::Evaluator::run_held).
  std::vector<session::HeldValue> run_held(std::span<const session::HeldValue> inputs,
                                           const QuantTab* quant_tab = nullptr) const;
  // The same taking the inputs over (session::Evaluator::run_held_taking), with `steps` on
  // the graph outputs as they are made when given.
  std::vector<session::HeldValue> run_held_taking(std::vector<session::HeldValue> inputs,
                                                  const QuantTab* quant_tab = nullptr,
                                                  const session::ValueSteps* steps = nullptr) const;

  // A run of an observable session: `observe` sees every value a node of the graph makes
  // as it is made (session::ObservedValue) and, with a custom node's first value, the
  // internal tensors its kernel recorded (`internal` set; the node's position, plain values).
  using Observer = std::function<void(const session::ObservedValue& value, bool internal)>;
  std::vector<Array> run_observed(const SessionFeed& feed, const Observer& observe) const;
  // A run of a node_by_node session with `steps` between its nodes; every output, in
  // get_outputs() order. Custom kernels may fake-quantise with `quant_tab`.
  std::vector<Array> run_steps(const SessionFeed& feed, const session::ValueSteps& steps,
                               const QuantTab* quant_tab) const;
  // The same with the internal tensors that custom kernels record put in `inters`: a custom
  // node's are there when the steps see its outputs (and stay until the caller takes them).
  std::vector<Array> run_steps(const SessionFeed& feed, const session::ValueSteps& steps, const QuantTab* quant_tab,
                               SessionInters& inters) const;

 private:
  Session(IRGraph& ir, session::EvaluatorOptions options);
  Session(IRGraph& ir, const onnx::ModelProto& model, session::EvaluatorOptions options);
  IRGraph* ir_;
  session::Evaluator core_;
};

}  // namespace vexa

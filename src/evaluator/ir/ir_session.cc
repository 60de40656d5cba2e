/*
 * Binds an evaluator to an intermediate graph and runs it, with constants looked up in the graph
 * and custom operators computed by extend_infer. Creation goes through graph_options, which turns
 * the graph into evaluator options; sessions over the graph's own model then pass through
 * graph_evaluator, which spares a copy of the weights, while sessions given another model hand it
 * to the evaluator as it is. The run variants differ in how values enter and leave and in what may
 * act between nodes. In each, a callback passes custom nodes to extend_infer together with the
 * graph, a store for internal tensors and, where the caller can give one, a quantisation table.
 */
#include "evaluator/ir/ir_session.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {

namespace {

session::EvaluatorOptions graph_options(IRGraph& ir, bool forbit_release,
                                        std::shared_ptr<session::ActivationArena> arena) {
  session::EvaluatorOptions o;
  // Captures the graph by reference, so the graph must still be there whenever the evaluator calls
  // this.
  o.weight_lookup = [&ir](const std::string& name) { return ir.get_const(name); };
  // Sorts an operator type three ways: unregistered types are left to the evaluator (none),
  // registered ones with an infer function get a custom kernel, and registered ones without it are
  // reported as no_kernel, which keeps them distinct from unknown types.
  o.custom_op = [](const onnx::NodeProto& n) {
    const OpExtension* e = find_op_extension(n.op_type());
    if (!e) return session::CustomOp::none;
    return e->infer ? session::CustomOp::kernel : session::CustomOp::no_kernel;
  };
  o.keep_intermediates = forbit_release;
  o.arena = std::move(arena);
  return o;
}

// An evaluator over the graph's own model. The model goes in without the elements of its
// initializers, which the lookup decodes from the graph's own tensors: otherwise they were
// copied twice, with the model and then decoded (ResNet-18: 45 MB, most of the time of
// making an evaluator).
session::Evaluator graph_evaluator(IRGraph& ir, session::EvaluatorOptions o) {
  google::protobuf::RepeatedPtrField<onnx::TensorProto>& inits = *ir.model.mutable_graph()->mutable_initializer();
  // Points at the graph's own messages, by name. It is shared because the lookup below keeps a
  // reference to it, so clearing it here at the end also empties what the lookup sees.
  auto own = std::make_shared<std::unordered_map<std::string, const onnx::TensorProto*>>();
  // One name can stand for one tensor only in the map, so at the second "w" emplace fails and the
  // whole model is copied, with the options still untouched.
  for (const onnx::TensorProto& t : inits)
    if (!own->emplace(t.name(), &t).second) return session::Evaluator(ir.model, std::move(o));  // a name twice
  // The initializers taken out (the same messages, not copies) while the rest is copied.
  onnx::ModelProto bare;
  {
    std::vector<onnx::TensorProto*> aside(static_cast<size_t>(inits.size()));
    // Takes the messages out by pointer, so the addresses in the map stay valid. Until they are
    // put back the graph's model has no initializers, so nothing else may read it meanwhile.
    inits.UnsafeArenaExtractSubrange(0, inits.size(), aside.data());
    // Puts the initializers back in their old order when the block ends, also when copying the
    // model throws; without it a failed copy would leave the graph without weights.
    struct Back {
      google::protobuf::RepeatedPtrField<onnx::TensorProto>& to;
      std::vector<onnx::TensorProto*>& aside;
      ~Back() {
        for (onnx::TensorProto* t : aside) to.UnsafeArenaAddAllocated(t);
      }
    } back{inits, aside};
    bare = ir.model;
  }
  // Each initializer gets an entry in the same order, so the bare model declares the same
  // constants. A stored tensor of dims 64x3x7x7 goes in as name, type and dims, without its 9408
  // elements. A scalar has no dims, so the zero test is false and it is treated likewise.
  for (const onnx::TensorProto& t : inits) {
    onnx::TensorProto& c = *bare.mutable_graph()->add_initializer();
    // Elements held in the message itself are decoded from the graph's tensor; any other
    // tensor (in an external file, or of no element) goes in as it is.
    if (!holds_data(t) || std::ranges::any_of(t.dims(), [](int64_t d) { return d == 0; })) {
      c = t;
      // The copy is complete, so the map must not answer for this name; a lookup of it goes on to
      // the caller's function.
      own->erase(t.name());
      continue;
    }
    c.set_name(t.name());
    c.set_data_type(t.data_type());
    *c.mutable_dims() = t.dims();
  }
  // The graph's tensors come first, then the lookup the caller set, which is moved into the lambda
  // before the assignment replaces it. A name neither knows gives nullopt.
  o.weight_lookup = [own, inner = std::move(o.weight_lookup)](const std::string& name) -> std::optional<Array> {
    if (const auto it = own->find(name); it != own->end()) return to_array(*it->second);
    return inner ? inner(name) : std::nullopt;
  };
  session::Evaluator e(std::move(bare), std::move(o));
  // Clearing also drops pointers that would dangle once the graph's initializers change.
  own->clear();  // read at construction only
  return e;
}

}  // namespace

Session::Session(IRGraph& ir) : Session(ir, graph_options(ir, false, nullptr)) {}

// The options must already carry the graph's lookup, since graph_evaluator only wraps the one it
// is given.
Session::Session(IRGraph& ir, session::EvaluatorOptions options)
    : ir_(&ir), core_(graph_evaluator(ir, std::move(options))) {}

Session Session::observable(IRGraph& ir) {
  session::EvaluatorOptions o = graph_options(ir, false, nullptr);
  o.observable = true;
  return Session(ir, std::move(o));
}

// Skips graph_evaluator: that one works on the graph's own model, whereas `model` here is const
// and may be another.
Session::Session(IRGraph& ir, const onnx::ModelProto& model, session::EvaluatorOptions options)
    : ir_(&ir), core_(model, std::move(options)) {}

Session Session::node_by_node(IRGraph& ir, const onnx::ModelProto& model, OrderedMap<std::string, Array> weights,
                              std::shared_ptr<session::ActivationArena> arena) {
  session::EvaluatorOptions o = graph_options(ir, false, std::move(arena));
  auto held = std::make_shared<OrderedMap<std::string, Array>>(std::move(weights));
  // Replaces the lookup set by graph_options with one that tries the given weights first: with
  // weights holding only "w", "w" comes from them and "b" from the graph.
  o.weight_lookup = [&ir, held](const std::string& name) -> std::optional<Array> {
    if (const auto it = held->find(name); it != held->end()) return it->second;
    return ir.get_const(name);
  };
  o.node_by_node = true;
  Session sess(ir, model, std::move(o));
  held->clear();  // read at construction only: the session holds what it took
  return sess;
}

Session Session::node_by_node(IRGraph& ir, std::shared_ptr<session::ActivationArena> arena) {
  session::EvaluatorOptions o = graph_options(ir, false, std::move(arena));
  o.node_by_node = true;
  return Session(ir, std::move(o));
}

std::vector<Array> Session::run_steps(const SessionFeed& feed, const session::ValueSteps& steps,
                                      const QuantTab* quant_tab) const {
  SessionInters inters;
  return run_steps(feed, steps, quant_tab, inters);
}

std::vector<Array> Session::run_steps(const SessionFeed& feed, const session::ValueSteps& steps,
                                      const QuantTab* quant_tab, SessionInters& inters) const {
  return core_.run(
      feed, {},
      [&](const onnx::NodeProto& node, const std::vector<Array>& inputs) {
        return extend_infer(*ir_, node, inputs, inters, quant_tab);
      },
      steps);
}

// Shows internal tensors beside ordinary values by buffering them between two callbacks: the
// kernel fills `pending`, and the observer callback empties it. For a custom node with outputs a
// and b and internal tensor t, the observer sees a, then t marked internal, then b.
std::vector<Array> Session::run_observed(const SessionFeed& feed, const Observer& observe) const {
  // A custom node's internal tensors, shown with the node's outputs: the next node whose
  // values are seen is the one whose kernel recorded them.
  std::vector<std::pair<std::string, Array>> pending;
  const session::CustomKernel custom = [&](const onnx::NodeProto& node, const std::vector<Array>& inputs) {
    // A new store for each node, so that only what this kernel recorded goes into `pending`, not
    // tensors of earlier nodes again.
    SessionInters inters;
    std::vector<Array> out = extend_infer(*ir_, node, inputs, inters, nullptr);
    for (auto& [name, value] : inters) pending.emplace_back(name, std::move(value));
    return out;
  };
  return core_.run(feed, {}, custom, [&](const session::ObservedValue& v) {
    observe(v, false);
    for (const auto& [name, value] : pending) observe(session::ObservedValue{v.node, name, value}, true);
    // Without this the same tensors would be shown again with the next value, under another node's
    // position.
    pending.clear();
  });
}

// The options are built in a lambda called at once, since held_outputs has to be set before the
// evaluator is constructed; the other constructors leave it at its default.
Session::Session(IRGraph& ir, const onnx::ModelProto& model, bool forbit_release,
                 std::shared_ptr<session::ActivationArena> arena, bool held_outputs)
    : ir_(&ir), core_(model, [&] {
        session::EvaluatorOptions o = graph_options(ir, forbit_release, std::move(arena));
        o.held_outputs = held_outputs;
        return o;
      }()) {}

std::vector<Array> Session::run(const SessionFeed& feed) const {
  SessionInters inters;
  return run(feed, inters, nullptr);
}

// `inters` belongs to the caller and is not cleared here, so entries from an earlier run are still
// in it when the kernels start.
std::vector<Array> Session::run(const SessionFeed& feed, SessionInters& inters, const QuantTab* quant_tab) const {
  return core_.run(feed, {}, [&](const onnx::NodeProto& node, const std::vector<Array>& inputs) {
    return extend_infer(*ir_, node, inputs, inters, quant_tab);
  });
}

std::vector<Array> Session::run(const SessionFeed& feed, const std::optional<std::vector<std::string>>& outputs,
                                const QuantTab* quant_tab) const {
  SessionInters inters;
  // No list becomes an empty one, which asks for every output; a caller passing an empty list
  // therefore gets all outputs too, not none.
  return core_.run(feed, outputs.value_or(std::vector<std::string>{}),
                   [&](const onnx::NodeProto& node, const std::vector<Array>& inputs) {
                     return extend_infer(*ir_, node, inputs, inters, quant_tab);
                   });
}

std::vector<Array> Session::run_inputs(std::span<const Array> inputs, const QuantTab* quant_tab) const {
  SessionInters inters;
  return core_.run_inputs(inputs, [&](const onnx::NodeProto& node, const std::vector<Array>& args) {
    return extend_infer(*ir_, node, args, inters, quant_tab);
  });
}

std::vector<session::HeldValue> Session::run_held(std::span<const session::HeldValue> inputs,
                                                  const QuantTab* quant_tab) const {
  SessionInters inters;
  return core_.run_held(inputs, [&](const onnx::NodeProto& node, const std::vector<Array>& args) {
    return extend_infer(*ir_, node, args, inters, quant_tab);
  });
}

// `inputs` is taken by value and moved on, so a caller gives up its values only by moving them in;
// otherwise its own copies live through the run. A null `steps` means no steps.
std::vector<session::HeldValue> Session::run_held_taking(std::vector<session::HeldValue> inputs,
                                                         const QuantTab* quant_tab,
                                                         const session::ValueSteps* steps) const {
  SessionInters inters;
  return core_.run_held_taking(
      std::move(inputs),
      [&](const onnx::NodeProto& node, const std::vector<Array>& args) {
        return extend_infer(*ir_, node, args, inters, quant_tab);
      },
      steps);
}

}  // namespace vexa

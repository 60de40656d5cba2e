#include "evaluator/ir/ir_session.h"

#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"

namespace vexa {

namespace {

session::EvaluatorOptions graph_options(IRGraph& ir, bool forbit_release,
                                        std::shared_ptr<session::ActivationArena> arena) {
  session::EvaluatorOptions o;
  o.weight_lookup = [&ir](const std::string& name) { return ir.get_const(name); };
  o.custom_op = [](const onnx::NodeProto& n) {
    const OpExtension* e = find_op_extension(n.op_type());
    if (!e) return session::CustomOp::none;
    return e->infer ? session::CustomOp::kernel : session::CustomOp::no_kernel;
  };
  o.keep_intermediates = forbit_release;
  o.arena = std::move(arena);
  return o;
}

}  // namespace

Session::Session(IRGraph& ir) : Session(ir, ir.model) {}

Session::Session(IRGraph& ir, const onnx::ModelProto& model, bool forbit_release,
                 std::shared_ptr<session::ActivationArena> arena)
    : ir_(&ir), core_(model, graph_options(ir, forbit_release, std::move(arena))) {}

std::vector<Array> Session::run(const SessionFeed& feed) const {
  SessionInters inters;
  return run(feed, inters, nullptr);
}

std::vector<Array> Session::run(const SessionFeed& feed, SessionInters& inters, const QuantTab* quant_tab) const {
  return core_.run(feed, {}, [&](const onnx::NodeProto& node, const std::vector<Array>& inputs) {
    return extend_infer(*ir_, node, inputs, inters, quant_tab);
  });
}

std::vector<Array> Session::run(const SessionFeed& feed, const std::optional<std::vector<std::string>>& outputs,
                                const QuantTab* quant_tab) const {
  SessionInters inters;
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

}  // namespace vexa

// The quantised run of a whole graph in one session: the graph's layer models joined into one
// model whose nodes run one by one as each would in its own layer session, its constants
// with records fake-quantised per layer, and between the nodes the steps of the layer walk:
// each output fake-quantised with its record as it is made, a symmetric record's
// re-quantisation of the input its node reads. The values are those of run_layers, bit for
// bit, without a session and a feature map per layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evaluator/ir/ir_session.h"
#include "support/array.h"
#include "vexa/quant_vocab/quant_tab.h"
#include "vexa/simulator/layer_run.h"

namespace vexa {

class IRGraph;

struct GraphRun {
  std::shared_ptr<Session> session;  // none when the graph has no node
  // Per node of the joined model: the records of its outputs (store form) and of its inputs
  // (symmetric ones, by input position), copies of the table's.
  struct Node {
    std::string name;
    std::vector<std::string> outputs;
    std::vector<LayerPlan::Output> output_plans;
    std::vector<LayerPlan::Record> input_records;
  };
  std::vector<Node> nodes;
  std::vector<std::string> inputs;   // the session's inputs: graph inputs, in its order
  std::vector<std::string> outputs;  // the session's outputs: the graph outputs it makes
  bool fake = true;
  std::vector<std::string> skip_fake;
};

// The joined run of `ir` under `quant_tab` with the options of build_layer_sessions (the
// graph's constants are as before afterwards, also after a failure); its outputs those of
// `options.outputs` that it makes, or the graph's.
GraphRun build_graph_run(IRGraph& ir, const QuantTab& quant_tab, const LayerSessionOptions& options = {},
                         const std::vector<std::string>& skip_fake = {});

// One run over the prepared graph inputs (by run.inputs): the values of run.outputs as
// stored. An expanded graph (batch n) runs one sample at a time, its results put back
// together. `dumping`: fake quantisation saves what it converts. `node_done`, when given, is
// called with each node's position as its first output is made (it may throw to end the run).
// `watch`, when given, is told of each float16 output's rounding (by node position).
std::vector<Array> run_graph(const IRGraph& ir, const GraphRun& run, const std::vector<Array>& inputs,
                             const QuantTab& quant_tab, bool dumping,
                             const std::function<void(int node)>& node_done = nullptr, Float16Watch* watch = nullptr);

}  // namespace vexa

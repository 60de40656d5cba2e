#include "vexa/simulator/graph_run.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "support/error.h"
#include "support/memory_info.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/qmath.h"
#include "vexa/simulator/run_steps.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

using namespace run_detail;

namespace {

// A constant of this many elements and more (16 MiB in float32, the type of its fake copy) is
// a large one.
constexpr int64_t kApartElements = int64_t{1} << 22;

int64_t elements(const onnx::TensorProto& c) {
  int64_t n = 1;
  for (int64_t d : c.dims()) n *= std::max<int64_t>(d, 0);
  return n;
}

}  // namespace

GraphRun build_graph_run(IRGraph& ir, const QuantTab& quant_tab, const LayerSessionOptions& options,
                         const std::vector<std::string>& skip_fake) {
  IRLayers layers = ir.create_ir_layers({.log = options.log, .dynamic_idx = options.dynamic_idx});
  std::optional<ProgressBar> bar;
  if (!options.progress.empty()) bar.emplace(options.progress, static_cast<int64_t>(layers.ir_layers.size()));
  // Per layer, the fake-quantised values its session would take: the graph's constants are
  // replaced for the layer and put back before the next. A constant the layer's message holds
  // is taken out of it, so that the joined model and the session hold no copy of its data.
  std::vector<OrderedMap<std::string, Array>> values(layers.ir_layers.size());
  // In a graph of large constants the copies are mapped apart: each goes back to the system as
  // soon as the kernel that reads it has made its own form of it and lets it go (the heap would
  // keep it until the run's end). Those of smaller graphs take the heap's pages again, which
  // fresh pages would cost their faults.
  const bool large = std::any_of(ir.graph().initializer().begin(), ir.graph().initializer().end(),
                                 [](const onnx::TensorProto& c) { return elements(c) >= kApartElements; });
  // Their pages are fresh ones: the heap's free pages (a build's leftovers) go back first.
  if (large) release_free_memory();
  for (size_t l = 0; l < layers.ir_layers.size(); ++l) {
    onnx::ModelProto& layer = layers.ir_layers[l];
    if (ir.expand_batch_size > 1) declare_one_sample(layer, ir.expand_batch_size);
    if (options.fake) {
      std::optional<LongLivedBuffers> apart;
      if (large) apart.emplace();
      FakeWeightOptions fake_weight = options.fake_weight;
      fake_weight.take_unstored = [&held = values[l]](const std::string& name, Array value) {
        held.insert_or_assign(name, std::move(value));
      };
      const FakeWeightScope fake(ir, layer, quant_tab, fake_weight);
      for (onnx::TensorProto& c : *layer.mutable_graph()->mutable_initializer())
        if (fake.arr_bak().contains(c.name()) && !values[l].contains(c.name()))
          if (std::optional<Array> a = ir.get_array(&c)) {
            values[l].insert_or_assign(c.name(), std::move(*a));
            if (!ir.initializer_dat || !ir.initializer_dat->count(c.name())) drop_data(c);
          }
    }
    if (bar) bar->update();
  }
  // The copies' making freed its working memory on the threads' heaps: it goes back as well.
  if (large) release_free_memory();
  JoinedLayers joined = join_layers(layers.ir_layers, values, options.outputs.empty() ? ir.outputs : options.outputs);
  layers = IRLayers();
  values.clear();

  GraphRun run;
  run.fake = options.fake;
  run.skip_fake = skip_fake;
  const onnx::GraphProto& g = joined.model.graph();
  std::unordered_set<std::string> consts;
  for (const onnx::TensorProto& t : g.initializer()) consts.insert(t.name());
  for (const onnx::NodeProto& n : g.node()) {
    GraphRun::Node node;
    node.name = n.name();
    for (const std::string& o : n.output()) {
      node.outputs.push_back(o);
      node.output_plans.push_back(o.empty() ? LayerPlan::Output{}
                                            : plan_output(ir, quant_tab, o, options.fake, skip_fake));
    }
    for (const std::string& in : n.input())
      node.input_records.push_back(in.empty() || consts.count(in) ? nullptr
                                                                  : input_record(quant_tab, in, options.fake));
    run.nodes.push_back(std::move(node));
  }
  if (g.node_size() == 0) return run;
  run.session = std::make_shared<Session>(Session::node_by_node(ir, joined.model, std::move(joined.weights)));
  for (const session::TensorDesc& d : run.session->get_inputs()) run.inputs.push_back(d.name);
  for (const session::TensorDesc& d : run.session->get_outputs()) run.outputs.push_back(d.name);
  return run;
}

std::vector<Array> run_graph(const IRGraph& ir, const GraphRun& run, const std::vector<Array>& inputs,
                             const QuantTab& quant_tab, bool dumping, const std::function<void(int node)>& node_done,
                             Float16Watch* watch) {
  if (!run.session) return {};
  if (inputs.size() != run.inputs.size())
    fail("The graph run takes {} inputs, {} were given", run.inputs.size(), inputs.size());
  const QuantTab no_records;
  const QuantTab* run_tab = run.fake ? &quant_tab : &no_records;
  const auto node_at = [&](int node) -> const GraphRun::Node& {
    if (node < 0 || static_cast<size_t>(node) >= run.nodes.size()) fail("The graph run has no node {}", node);
    return run.nodes[static_cast<size_t>(node)];
  };
  session::ValueSteps steps;
  int last_done = -1;  // a step asked again on the plain form is no second end of its node
  steps.output = [&](int node, size_t k, Array& value, bool channels_last) {
    if (node_done && k == 0 && node != last_done) node_done(last_done = node);
    const GraphRun::Node& n = node_at(node);
    if (k >= n.output_plans.size() || !n.output_plans[k].par) return true;
    const LayerPlan::Output& o = n.output_plans[k];
    // On the channels-last form only what is element-wise and saves nothing.
    if (channels_last && !(!dumping && (o.scalar || (o.float_kept && value.dtype() == DType::float32)))) return false;
    store_form(value, o, n.outputs[k], ir, dumping, watch, node);
    return true;
  };
  // By runs of values: a float32 value stored as it is, or one scale and zero point.
  steps.output_run = [&](int node, size_t k) -> std::optional<session::ValueSteps::RunStep> {
    const GraphRun::Node& n = node_at(node);
    if (k >= n.output_plans.size() || !n.output_plans[k].par) return session::ValueSteps::RunStep{};
    const LayerPlan::Output& o = n.output_plans[k];
    if (dumping) return std::nullopt;
    if (o.float_kept) return session::ValueSteps::RunStep{};
    if (!o.scalar) return std::nullopt;
    if (o.quotient)
      return [p = *o.scalar](Array& values) {
        zero_undefined_quotients(values.mutable_values<float>());
        fake_scalar_over(values, p);
      };
    return [p = *o.scalar](Array& values) { fake_scalar_over(values, p); };
  };
  bool symmetric_inputs = false;
  for (const GraphRun::Node& n : run.nodes)
    for (const LayerPlan::Record& r : n.input_records) symmetric_inputs = symmetric_inputs || r != nullptr;
  if (symmetric_inputs) {
    steps.input_wanted = [&](int node, size_t k) {
      const GraphRun::Node& n = node_at(node);
      return k < n.input_records.size() && n.input_records[k] != nullptr;
    };
    steps.input = [&](int node, size_t k, const Array& value) {
      const GraphRun::Node& n = node_at(node);
      return simu_symmetric(value, ir, n.input_records[k].get(), [&] { return n.name; });
    };
  }
  auto once = [&](const std::vector<Array>& in) {
    SessionFeed feed;
    for (size_t k = 0; k < in.size(); ++k) feed.insert_or_assign(run.inputs[k], in[k]);
    return run.session->run_steps(feed, steps, run_tab);
  };
  const int64_t n = ir.expand_batch_size;
  if (n <= 1) return once(inputs);
  // One sample at a time, as the layers are declared.
  return sample_by_sample(n, inputs, once, "the graph");
}

}  // namespace vexa

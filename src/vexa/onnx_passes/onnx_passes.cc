/*
 * Turns a list of pass names into a plan and runs it on a copy of the model until nothing changes.
 * Each pass is repeated on a freshly built PassGraph until it reports 0 changes, and the whole
 * plan starts over as long as a round changed something. The names of removed values collect in
 * one set across all runs, and value infos for them are dropped once at the end.
 */
#include "vexa/onnx_passes/onnx_passes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/error.h"
#include "vexa/onnx_passes/passes.h"

namespace vexa {

namespace {

using onnx_passes::PassGraph;

// Reports 0 changes, so optimize() leaves it after a single call.
int nop(PassGraph&) { return 0; }

// `run` returns its number of changes. It has to reach 0 at some point, since optimize() calls it
// again after any other result.
struct PassEntry {
  const char* name;
  int (*run)(PassGraph&);
};

constexpr PassEntry kPasses[] = {
    {"eliminate_deadend", onnx_passes::eliminate_deadend},
    {"eliminate_nop_dropout", onnx_passes::eliminate_nop_dropout},
    {"eliminate_nop_monotone_argmax", onnx_passes::eliminate_nop_monotone_argmax},
    {"eliminate_nop_pad", onnx_passes::eliminate_nop_pad},
    {"eliminate_nop_transpose", onnx_passes::eliminate_nop_transpose},
    {"eliminate_unused_initializer", onnx_passes::eliminate_unused_initializer},
    {"fuse_consecutive_concats", onnx_passes::fuse_consecutive_concats},
    {"fuse_consecutive_log_softmax", onnx_passes::fuse_consecutive_log_softmax},
    {"fuse_consecutive_transposes", onnx_passes::fuse_consecutive_transposes},
    {"fuse_matmul_add_bias_into_gemm", onnx_passes::fuse_matmul_add_bias_into_gemm},
    {"fuse_transpose_into_gemm", onnx_passes::fuse_transpose_into_gemm},
    {"nop", nop},
};

// Every pass removes a node or moves a read one producer up a chain, so a run that
// changes something leaves less to change; the cap on changing runs stops a graph that
// never settles (a cycle of nodes reading each other).
constexpr int kMaxRuns = 10000;

// The result is 0 when the model imports no default domain; passes that depend on the opset then
// leave their nodes alone.
int64_t default_opset(const onnx::ModelProto& model) {
  for (const auto& op : model.opset_import())
    if (is_default_domain(op.domain())) return op.version();
  return 0;
}

// Value infos of values the passes removed, in the graph and its subgraphs.
void drop_stale_value_info(onnx::GraphProto& graph, const std::unordered_set<std::string>& gone) {
  // Names still in use in this graph. A removed value's name can live on, for instance when
  // another node takes over a graph output's name, and its value info has to stay then.
  std::unordered_set<std::string> live;
  for (const auto& v : graph.input()) live.insert(v.name());
  for (const auto& v : graph.output()) live.insert(v.name());
  for (const auto& t : graph.initializer()) live.insert(t.name());
  for (auto& n : *graph.mutable_node()) {
    for (const auto& r : node_reads(n)) live.insert(r);
    for (const auto& o : n.output()) live.insert(o);
    for (auto& a : *n.mutable_attribute()) {
      if (a.has_g()) drop_stale_value_info(*a.mutable_g(), gone);
      for (auto& g : *a.mutable_graphs()) drop_stale_value_info(g, gone);
    }
  }
  auto* vi = graph.mutable_value_info();
  // Both tests are needed: an info whose name no pass removed stays, even if nothing here uses
  // that name.
  vi->erase(std::remove_if(
                vi->begin(), vi->end(),
                [&](const onnx::ValueInfoProto& v) { return gone.contains(v.name()) && !live.contains(v.name()); }),
            vi->end());
}

}  // namespace

const std::vector<std::string>& onnx_pass_names() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& p : kPasses) v.emplace_back(p.name);
    return v;
  }();
  return names;
}

onnx::ModelProto optimize(const onnx::ModelProto& model, const std::vector<std::string>& passes) {
  // Names are resolved before the model is copied; a name given twice runs twice per round.
  std::vector<const PassEntry*> plan;
  for (const auto& name : passes) {
    const PassEntry* found = nullptr;
    for (const auto& p : kPasses)
      if (name == p.name) found = &p;
    if (!found) fail("unknown ONNX optimizer pass \"{}\" (known: {})", name, fmt::join(onnx_pass_names(), ", "));
    plan.push_back(found);
  }
  onnx::ModelProto out = model;
  if (!out.has_graph() || plan.empty()) return out;
  int64_t opset = default_opset(out);
  std::unordered_set<std::string> gone;
  int runs = 0;
  for (bool changed = true; changed;) {
    changed = false;
    for (const PassEntry* p : plan) {
      for (;;) {
        // Built anew for each run, because eliminate_unused_initializer edits the proto behind its
        // view's back.
        PassGraph g(*out.mutable_graph(), opset, nullptr, gone);
        if (p->run(g) == 0) break;
        changed = true;
        if (++runs == kMaxRuns)
          fail("the ONNX optimizer passes did not settle after {} changing runs (is the graph cyclic?)", kMaxRuns);
      }
    }
  }
  // Waits until no PassGraph is left, since a view keeps pointers into the value infos and reads
  // shapes from them.
  drop_stale_value_info(*out.mutable_graph(), gone);
  return out;
}

}  // namespace vexa

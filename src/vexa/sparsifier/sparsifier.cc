// The driver of the weight sparsification: the start record, then at most three walks over
// the node list, each node handed to the range step of its op type.
#include <algorithm>
#include <memory>

#include "vexa/model_graph/ir_graph.h"
#include "vexa/sparsifier/range_math.h"
#include "vexa/sparsifier/sparsifier.h"
#include "vexa/vexa_log/progress.h"

namespace vexa {

namespace {

bool is_pass_through(const std::string& op) {
  return op == "Dropout" || op == "MaxPool" || op == "GlobalMaxPool" || op == "AveragePool" ||
         op == "GlobalAveragePool" || op == "Resize";
}

const onnx::AttributeProto* attr_of(const onnx::NodeProto& node, std::string_view name) {
  for (const auto& a : node.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

// An AveragePool that counts its padding zeros into the mean.
bool averages_pads(const onnx::NodeProto& node) {
  if (node.op_type() != "AveragePool") return false;
  const auto* count = attr_of(node, "count_include_pad");
  if (!count || count->i() == 0) return false;
  if (const auto* a = attr_of(node, "auto_pad"); a && (a->s() == "SAME_UPPER" || a->s() == "SAME_LOWER")) return true;
  const auto* pads = attr_of(node, "pads");
  return pads && std::any_of(pads->ints().begin(), pads->ints().end(), [](int64_t p) { return p != 0; });
}

// Pooling, Resize and Dropout give values within their input's range: the output shares the
// input's pair where a narrowing through either name holds for the other (each is the only
// reader of the one before it, neither a graph output), else it gets a copy. Cubic
// interpolation overshoots and a counted padding zero joins the mean: those widen.
void pass_through(const IRGraph& ir, const onnx::NodeProto& node, Ranges& ranges) {
  if (node.input_size() == 0 || node.output_size() == 0) return;
  const std::string& in = node.input(0);
  const std::string& out = node.output(0);
  const auto it = ranges.find(in);
  if (it == ranges.end()) return;
  const auto* mode = attr_of(node, "mode");
  if (node.op_type() == "Resize" && mode && mode->s() == "cubic") return;
  if (averages_pads(node)) {
    ChannelRange r = deep_copy(it->second);
    for (float& v : r->min.values()) v = np_min(v, 0.0f);
    for (float& v : r->max.values()) v = np_max(v, 0.0f);
    ranges.insert_or_assign(out, std::move(r));
    return;
  }
  const bool share = ir.next_nodes(out).size() == 1 && !ir.is_graph_output(out) && ir.next_nodes(in).size() == 1 &&
                     !ir.is_graph_output(in);
  ranges.insert_or_assign(out, share ? it->second : deep_copy(it->second));
}

void clamp_outputs(const onnx::NodeProto& node, Ranges& ranges) {
  for (const std::string& out : node.output()) {
    const auto it = ranges.find(out);
    if (it == ranges.end()) continue;
    for (float& v : it->second->min.values()) v = np_max(v, -1e10f);
    for (float& v : it->second->max.values()) v = np_min(v, 1e10f);
  }
}

}  // namespace

WalkResult _walk_ranges(IRGraph& ir, Ranges& ranges, RangeSnapshots& ranges_lst) {
  WalkResult w;
  SparsifierResult& r = w.result;
  for (int n_loop = 0;; ++n_loop) {
    w.walks = n_loop + 1;
    const int64_t n_nodes = ir.node().size();
    std::unique_ptr<ProgressBar> bar;
    if ((ir.n_bytes > 0x40000000 || n_nodes > 1000) && ir.verbose && n_loop > 0)
      bar = std::make_unique<ProgressBar>("I    Sparsifier ", n_nodes, 100);
    bool dirty = false;
    for (int64_t k = 0; k < n_nodes; ++k) {
      onnx::NodeProto& n = *ir.node().Mutable(static_cast<int>(k));
      const std::string& op = n.op_type();
      if (op == "Conv") {
        const WeightedFlags f = _range_conv(ir, n, ranges, ranges_lst);
        r.ret |= f.wb_updated;
        dirty |= f.in_updated;
        r.fold_const |= f.w_is_zero;
      }
      if (op == "MatMul" || op == "Gemm") {
        const WeightedFlags f = _range_gemm(ir, n, ranges, ranges_lst);
        r.ret |= f.wb_updated;
        dirty |= f.in_updated;
      } else if (op == "BatchNormalization") {
        dirty |= _range_bn(ir, n, ranges);
      } else if (op == "Relu" || op == "Clip") {
        dirty |= _range_act(ir, n, ranges);
      } else if (is_pass_through(op)) {
        pass_through(ir, n, ranges);
        _range_default(ir, n, ranges);
      } else if (op == "Add") {
        _range_add(ir, n, ranges);
      } else if (op == "Concat") {
        _range_concat(ir, n, ranges);
      } else if (op == "LeakyRelu") {
        _range_leakyrelu(ir, n, ranges);
      } else {
        _range_default(ir, n, ranges);
      }
      if (n_loop > 0) clamp_outputs(n, ranges);
      if (bar) bar->update();
    }
    if (n_loop >= 2 || !dirty) break;
  }
  return w;
}

SparsifierResult sparsifier(IRGraph& ir, const Map& inputs_meta) {
  Ranges ranges = _range_input(ir, inputs_meta);
  RangeSnapshots ranges_lst;
  return _walk_ranges(ir, ranges, ranges_lst).result;
}

}  // namespace vexa

// Weight size, compute and op-type histogram of the whole graph.
#include <fmt/format.h>

#include "support/error.h"
#include "vexa/model_graph/internal.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa {

namespace {

using Counter = int64_t (*)(const IRGraph&, const onnx::NodeProto&, const std::optional<DimList>&,
                            const std::optional<DimList>&);

// Unwraps the optional shape of input `idx`, or of output `idx` when `output` is set. An index
// past the node's list leaves the name in the message empty instead of reading out of range; an
// unknown shape fails instead of counting as zero.
Shape need(const std::optional<DimList>& shape, const onnx::NodeProto& node, int idx, bool output = false) {
  const int n = output ? node.output_size() : node.input_size();
  const std::string name = idx < n ? (output ? node.output(idx) : node.input(idx)) : "";
  if (!shape) fail("{}('{}'): the shape of '{}' is unknown!", node.op_type(), node.name(), name);
  return int_dims(*shape, name);
}

// An empty shape gives 1, so a scalar counts as one element; a zero extent makes the product 0.
int64_t prod(const Shape& s) {
  int64_t p = 1;
  for (int64_t d : s) p *= d;
  return p;
}

// Every output element costs one kernel product over the input channels of its group, plus one for
// a bias. With 4 input channels, group 2, a 3x3 kernel, a bias and a 1x8x4x4 output: 128 * (2 * 9
// + 1) = 2432.
int64_t conv_macs(const IRGraph& ir, const onnx::NodeProto& node, const std::optional<DimList>& i_shape,
                  const std::optional<DimList>& o_shape) {
  const Shape in = need(i_shape, node, 0);
  const Shape out = need(o_shape, node, 0, true);
  if (in.size() < 2)
    fail("{}('{}'): the input shape {} has no channel axis!", node.op_type(), node.name(), shape_str(in));
  const int64_t group = ir.get_attr_int(node, "group");
  // Must come before the division by `group` below.
  if (group <= 0) fail("{}('{}'): the group {} is invalid!", node.op_type(), node.name(), group);
  const int64_t kernel_ops = prod(ir.get_attr_ints(node, "kernel_shape"));
  const int64_t bias_ops = node.input_size() == 3 ? 1 : 0;
  // Floor division of the channels before the kernel product, as the count is defined.
  const int64_t in_per_group = in[1] >= 0 ? in[1] / group : -((-in[1] + group - 1) / group);
  return prod(out) * (in_per_group * kernel_ops + bias_ops);
}

// Gemm: M x K by K x N (after transA / transB), plus one add per output for the bias.
// MatMul and uxMatMul: numpy's matmul, batch dimensions broadcast; a third input of
// uxMatMul counts as a bias.
int64_t gemm_macs(const IRGraph& ir, const onnx::NodeProto& node, const std::optional<DimList>& i_shape,
                  const std::optional<DimList>&) {
  const Shape a = need(i_shape, node, 0);
  // The caller resolves only the first input and first output, so the second operand's shape is
  // looked up here.
  const Shape b = need(ir.get_shape(node.input_size() > 1 ? node.input(1) : ""), node, 1);
  const bool bias = node.input_size() >= 3 && !node.input(2).empty();
  if (node.op_type() == "Gemm") {
    if (a.size() != 2 || b.size() != 2)
      fail("Gemm('{}'): the inputs {} and {} are not matrices!", node.name(), shape_str(a), shape_str(b));
    const bool ta = ir.get_attr_int(node, "transA") != 0;
    const bool tb = ir.get_attr_int(node, "transB") != 0;
    // With transA, a 3x2 `a` gives m = 2 and k = 3; a 3x4 `b` gives n = 4, so 24, or 32 with a
    // bias.
    const int64_t m = ta ? a[1] : a[0], k = ta ? a[0] : a[1], n = tb ? b[0] : b[1];
    return m * k * n + (bias ? m * n : 0);
  }
  if (a.empty() || b.empty())
    fail("{}('{}'): the inputs {} and {} can't be multiplied!", node.op_type(), node.name(), shape_str(a),
         shape_str(b));
  // A 1-D `a` acts as a single row (m = 1) and a 1-D `b` as a single column (n = 1).
  const int64_t m = a.size() >= 2 ? a[a.size() - 2] : 1, k = a.back();
  const int64_t n = b.size() >= 2 ? b.back() : 1;
  // Broadcast batch: per axis from the right the larger extent (a 1 stretches).
  int64_t batch = 1;
  // Ranks below 2 have no batch axes; the test also keeps the unsigned subtraction from wrapping.
  const size_t ra = a.size() >= 2 ? a.size() - 2 : 0, rb = b.size() >= 2 ? b.size() - 2 : 0;
  for (size_t i = 0; i < std::max(ra, rb); ++i) {
    // An axis that one side lacks counts as 1. For 2x1x3x4 by 5x4x6 the batch is 5 * 2 = 10, and
    // the total 10 * 3 * 6 * 4 = 720.
    const int64_t da = i < ra ? a[ra - 1 - i] : 1, db = i < rb ? b[rb - 1 - i] : 1;
    batch *= std::max(da, db);
  }
  return batch * m * n * (k + (bias ? 1 : 0));
}

// One operation per output element, doubled when the node has exactly five inputs.
int64_t bn_macs(const IRGraph&, const onnx::NodeProto& node, const std::optional<DimList>&,
                const std::optional<DimList>& o_shape) {
  const int64_t o = prod(need(o_shape, node, 0, true));
  return node.input_size() == 5 ? 2 * o : o;
}

// Also serves Add: the first input's element count alone decides the result.
int64_t relu_macs(const IRGraph&, const onnx::NodeProto& node, const std::optional<DimList>& i_shape,
                  const std::optional<DimList>&) {
  return prod(need(i_shape, node, 0));
}

// Op types are matched exactly, and a type without an entry adds nothing to the compute total.
constexpr std::pair<std::string_view, Counter> kMacCalculators[] = {
    {"Conv", conv_macs},     {"ConvTranspose", conv_macs},    {"Gemm", gemm_macs}, {"MatMul", gemm_macs},
    {"uxMatMul", gemm_macs}, {"BatchNormalization", bn_macs}, {"Relu", relu_macs}, {"Add", relu_macs},
};

}  // namespace

// The first result takes four bytes per counted element, in units of 1024 * 1024 bytes: 262144
// elements give 1.0. The second takes two operations per multiply-add, in units of 10^12.
std::pair<double, double> IRGraph::calc_params_tflops() const {
  int64_t params = 0;
  for (const auto& t : graph().initializer())
    if (__builtin_add_overflow(params, graph_detail::tensor_size(t), &params))
      fail("The initializers of the model are too large to count (at '{}')!", t.name());
  int64_t macs = 0;
  for (const auto& n : graph().node())
    for (const auto& [op, counter] : kMacCalculators) {
      // Skipping before the shape lookups lets nodes of unlisted types have unknown shapes without
      // failing the count.
      if (n.op_type() != op) continue;
      const auto i_shape = get_shape(n.input_size() > 0 ? n.input(0) : "");
      const auto o_shape = get_shape(n.output_size() > 0 ? n.output(0) : "");
      macs += counter(*this, n, i_shape, o_shape);
      break;
    }
  return {static_cast<double>(params) * 4 / 1024 / 1024, static_cast<double>(macs) * 2 / 1000000000000};
}

// Keys come out sorted by op type; nodes inside sub-graphs are not visited.
std::map<std::string, int64_t> IRGraph::calc_node_freq() const {
  std::map<std::string, int64_t> freq;
  for (const auto& n : graph().node()) ++freq[n.op_type()];
  return freq;
}

}  // namespace vexa

// What the attention fusions share: the target gate, the chain search, the chain patterns,
// the scale and the mask it scales, and the attention node.
#include "vexa/rules/matmul/attention.h"

#include <array>
#include <deque>

#include "support/array_math.h"
#include "support/enum_text.h"

namespace vexa::rules::attention {

namespace {

// Names the nodes of a chain of three to five by their number and whether the second is an
// Add.
Phase<Chain> named(MatchedNodes nodes) {
  Chain c;
  const size_t n = nodes.size();
  if (n < 3 || n > 5)
    return refuse(Cond("count"), "a chain of {} nodes is no attention block, which has three to five", n);
  c.matmul_1 = nodes.front();
  c.softmax = nodes[n - 2];
  c.matmul_2 = nodes.back();
  const bool add_second = nodes[1]->op_type() == "Add";
  if (n == 4) {
    (add_second ? c.add : c.mul) = nodes[1];
    if (add_second) c.add_prev = c.matmul_1;
    c.middle = add_second ? "A" : "S";
  } else if (n == 5) {
    c.add = add_second ? nodes[1] : nodes[2];
    c.mul = add_second ? nodes[2] : nodes[1];
    c.add_prev = add_second ? c.matmul_1 : c.mul;
    c.insert_mul = add_second;
    c.middle = add_second ? "AS" : "SA";
  }
  c.nodes = std::move(nodes);
  return c;
}

Pattern build_pattern(Family family, std::string_view middle, int softmax_at) {
  const bool ux = family == Family::uxmatmul;
  std::vector<Pattern::Node> n;
  if (ux)
    n.push_back({"matmul_1", "uxMatMul", {"k", "q", "mask?"}});
  else
    n.push_back({"matmul_1", "MatMul", {"q", "k"}});
  std::string prev = "matmul_1";
  for (char part : middle) {
    if (part == 'A') {
      n.push_back({"add", "Add", {prev, "mask"}});  // the mask at either input
      prev = "add";
    } else {
      // Mul by the constant at either input; Div by it as the divisor only.
      n.push_back({"scale", "Mul|Div", {prev, Const::scalar().as("scale_in")}});
      prev = "scale";
    }
  }
  n.push_back({"softmax", ux ? "uxSoftmaxV13" : "Softmax|uxSoftmaxV13", {prev}});
  // The block's result keeps its name: it may have readers, but it is no graph output.
  if (!ux)
    n.push_back({"matmul_2", "MatMul", {"softmax", "v"}, Readers::not_output});
  else if (softmax_at == 0)
    n.push_back({"matmul_2", "uxMatMul", {"softmax", "v", "c?"}, Readers::not_output});
  else
    n.push_back({"matmul_2", "uxMatMul", {"v", "softmax", "c?"}, Readers::not_output});
  return Pattern(n);
}

constexpr std::array<std::string_view, 5> kMiddles = {"", "A", "S", "AS", "SA"};

}  // namespace

Phase<Chain> find_chain(const IRGraph& ir, const MatchedNodes& nodes, const TargetCaps& caps, Family family) {
  if (!caps.fuses_attention)
    return refuse(Cond("target"),
                  "the target '{}' has no attention operator, so there is nothing to fuse the block into",
                  enum_text(caps.target));
  if (nodes.size() != 1) return named(nodes);
  const bool ux = family == Family::uxmatmul;
  const char* product = ux ? "uxMatMul" : "MatMul";
  // Each middle op type once (Mul and Div count as one), then the softmax and the product.
  bool add_allowed = true, scale_allowed = true;
  std::deque<std::string_view> final_op = {ux ? "uxSoftmaxV13" : "Softmax", product};
  MatchedNodes group = {nodes[0]};
  const onnx::NodeProto* cur = nodes[0];
  while (!final_op.empty()) {
    const auto next = ir.next_nodes(*cur);
    if (next.size() != 1)
      return refuse(Cond("readers"),
                    "'{}' is read by {} nodes, not one, so the chain to the value product is no single path",
                    cur->name(), next.size());
    cur = next[0];
    group.push_back(cur);
    std::string_view op = cur->op_type();
    if (!ux && op == "uxSoftmaxV13") op = "Softmax";
    if (add_allowed && op == "Add") {
      add_allowed = false;
    } else if (scale_allowed && (op == "Mul" || op == "Div")) {
      scale_allowed = false;
    } else if (op == final_op.front()) {
      add_allowed = scale_allowed = false;
      final_op.pop_front();
    } else {
      return refuse(Cond("chain"),
                    "the chain meets {} '{}' where {} or a middle Add, Mul or Div may stand, so it is no attention "
                    "block",
                    cur->op_type(), cur->name(), final_op.front());
    }
  }
  return named(std::move(group));
}

const Pattern& chain_pattern(Family family, std::string_view middle, int softmax_at) {
  // MatMul chains by middle; uxMatMul chains (no Add) by middle and the softmax's input.
  static const std::array<Pattern, 5> matmul = [] {
    return std::array<Pattern, 5>{
        build_pattern(Family::matmul, kMiddles[0], 0), build_pattern(Family::matmul, kMiddles[1], 0),
        build_pattern(Family::matmul, kMiddles[2], 0), build_pattern(Family::matmul, kMiddles[3], 0),
        build_pattern(Family::matmul, kMiddles[4], 0)};
  }();
  static const std::array<Pattern, 4> ux = {
      build_pattern(Family::uxmatmul, "", 0), build_pattern(Family::uxmatmul, "", 1),
      build_pattern(Family::uxmatmul, "S", 0), build_pattern(Family::uxmatmul, "S", 1)};
  if (family == Family::uxmatmul) {
    if (middle != "" && middle != "S") fail("no uxMatMul attention pattern with an Add ('{}')", middle);
    return ux[(middle.empty() ? 0 : 2) + (softmax_at == 0 ? 0 : 1)];
  }
  for (size_t i = 0; i < kMiddles.size(); ++i)
    if (kMiddles[i] == middle) return matmul[i];
  fail("no MatMul attention pattern for the middle '{}'", middle);
}

std::optional<Scale> scale_of(const Match& m, const Chain& c) {
  if (!c.mul) return std::nullopt;
  Scale s;
  s.node = &m.node("scale");
  s.scale_in = m.value("scale_in");
  s.divides = s.node->op_type() == "Div";
  const double v = m.scalar("scale_in");
  s.value = s.divides ? 1.0 / v : v;
  return s;
}

Array scaled_values(const Array& mask, const Scale& s) {
  return multiply(mask, Array::scalar(s.value).astype(mask.dtype()));
}

std::string scaled_mask(Patch& p, const std::string& mask, const Scale& s) {
  const IRGraph& ir = p.ir();
  std::vector<Input> inputs;
  if (s.divides) {
    // The Div's reciprocal as a constant of the divisor's element type and shape.
    const std::optional<Array> divisor = ir.get_const(s.scale_in);
    const Array reciprocal = divide(filled(divisor->dtype(), divisor->shape(), 1.0), *divisor);
    std::string name = s.scale_in + "_reciprocal";
    const std::optional<Array> held = ir.get_const(name);
    if (!held || !held->equals(reciprocal)) {
      name = p.name_join(s.scale_in, "_reciprocal");
      p.set_const(name, reciprocal);
    }
    inputs = {mask, name};
  } else {
    // The copy of the Mul, the mask in place of the scores.
    for (const std::string& in : s.node->input()) inputs.emplace_back(in == s.scale_in ? in : mask);
  }
  const std::string out = p.name_join(mask, "_mul");
  return p.op("Mul", inputs, {.outputs = out, .name = out});
}

OpResult attention_node(Patch& p, const onnx::NodeProto& matmul_2, std::vector<Input> inputs, double scale,
                        bool writes_result) {
  p.need_op_extensions();
  OpArgs args{.name = p.node_name(matmul_2.name(), "_2sdpa"), .attrs = {{"scale", scale}}};
  if (writes_result)
    args.outputs = matmul_2.output(0);
  else
    args.outputs_ref = matmul_2.output(0);
  return p.op("uxSDPAttention", std::move(inputs), std::move(args));
}

}  // namespace vexa::rules::attention

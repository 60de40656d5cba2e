// Small models for the matmul module's rules and what the tests read back of a rewrite.
#pragma once

#include <string>
#include <vector>

#include "../../common/model_builder.h"
#include "../../common/rule_kit.h"
#include "../../common/rule_runner.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::test {

using test_common::RuleCase;
using test_common::run_rule_cases;

inline RuleGroups matmul_tables() { return rules::matmul_rules(); }
inline RuleGroups convert_only() { return {{}, rules::matmul_rules().convert, {}}; }
inline RuleGroups fuse_only() { return {rules::matmul_rules().fuse, {}, {}}; }

inline Array random_const(const Ints& shape, uint64_t seed) {
  return test_common::seeded_array(DType::float32, Shape(shape.begin(), shape.end()), seed);
}

// An operand: a graph input of that shape, or a constant of seeded values.
inline void operand(ModelBuilder& b, const std::string& name, const Ints& shape, bool constant, uint64_t seed) {
  if (constant)
    b.init(name, random_const(shape, seed));
  else
    b.input(name, shape);
}

// MatMul(x, y) writing the graph output "out".
inline onnx::ModelProto matmul_model(const Ints& xs, const Ints& ys, bool x_const = false, bool y_const = false) {
  ModelBuilder b;
  operand(b, "x", xs, x_const, 1);
  operand(b, "y", ys, y_const, 2);
  b.node("MatMul", {"x", "y"}, {"out"}, "mm").output("out");
  return b.build();
}

// uxMatMul(a, b[, c]) named "ux" writing "y", then the `next` chain (Transpose: its perm,
// Reshape: its target shape, others: no parameter) to the graph output "out"; without a
// chain the uxMatMul writes "out".
struct UxModel {
  Ints a, b;
  bool a_const = false;
  std::optional<Ints> c;
  bool c_const = true;
  std::optional<const char*> c_type;
  std::vector<std::pair<std::string, std::optional<Ints>>> next;
  bool y_is_output = false;
  bool b_const = false;
};
inline onnx::ModelProto ux_model(const UxModel& m) {
  ModelBuilder b;
  operand(b, "a", m.a, m.a_const, 1);
  operand(b, "b", m.b, m.b_const, 2);
  std::vector<std::string> in = {"a", "b"};
  if (m.c) {
    operand(b, "c", *m.c, m.c_const, 3);
    in.push_back("c");
  }
  std::vector<onnx::AttributeProto> attrs;
  if (m.c_type) attrs.push_back(attr("c_type", *m.c_type));
  std::string cur = m.next.empty() ? "out" : "y";
  b.node("uxMatMul", in, {cur}, "ux", attrs);
  if (m.y_is_output) b.output("y");
  for (size_t i = 0; i < m.next.size(); ++i) {
    const std::string out = i + 1 == m.next.size() ? "out" : "t" + std::to_string(i), name = "n" + std::to_string(i);
    const auto& [op, param] = m.next[i];
    if (op == "Transpose") {
      b.node(op, {cur}, {out}, name, {attr("perm", *param)});
    } else if (op == "Reshape") {
      b.init("s" + std::to_string(i), Array::from_vector(*param)).node(op, {cur, "s" + std::to_string(i)}, {out}, name);
    } else {
      b.node(op, {cur}, {out}, name);
    }
    cur = out;
  }
  b.output("out");
  return b.build();
}

// The perms of the Transposes, in node order.
inline std::vector<Ints> transpose_perms(const IRGraph& ir) {
  std::vector<Ints> out;
  for (const auto* n : nodes_of(ir, "Transpose")) out.push_back(ir.get_attr_ints(*n, "perm"));
  return out;
}
inline Shape const_shape(const IRGraph& ir, const std::string& name) {
  const auto c = ir.get_const(name);
  if (!c) throw std::runtime_error("no constant " + name);
  return c->shape();
}
// The op type of the node writing `tensor` ("" for a graph input or constant).
inline std::string writer_op(const IRGraph& ir, const std::string& tensor) {
  const auto w = ir.pre_nodes(tensor);
  return w.empty() ? "" : w[0]->op_type();
}

}  // namespace vexa::test

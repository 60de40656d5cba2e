// What the rule-module tests share besides the runner: the one builder of chain and pair
// graphs, a model's float16 twin, a table-less rule as the one row of a table, order checks
// that read a table, and finding nodes of the rewritten graph.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error_of.h"
#include "model_builder.h"
#include "rule_runner.h"

namespace vexa::test {

// An input of a chain node: the chain's current tensor (`data_in`), a tensor by name, or a
// constant of that name and value.
struct In {
  std::string name;
  std::optional<Array> value;
  bool is_data = false;
};
inline const In data_in{.is_data = true};
inline In tensor(std::string name) { return {.name = std::move(name)}; }
inline In cst(std::string name, Array value) { return {.name = std::move(name), .value = std::move(value)}; }

// A chain of nodes from the graph input x (nodes n0, n1, ...; tensors t0, t1, ...):
//   Chain c({1, 3, 4, 4});                         x of that shape (Dims: fixed, symbolic, none)
//   c.op("Relu");                                  t0 = Relu(x)
//   c.op("Add", {cst("b", bias)});                 t1 = Add(t0, b): the data first, then the rest
//   c.op("Sub", {cst("k", k), data_in});           t2 = Sub(k, t1): `data_in` places the current tensor
//   c.op("Transpose", {}, {attr("perm", Ints{0, 2, 3, 1})}).named("tp");   the node named tp
//   c.side("Relu");                                a second reader of the current tensor, writing a
//                                                  graph output of its own (a fan-out)
//   onnx::ModelProto m = c.build();                the current tensor becomes the graph output y
// A pair is a chain of two nodes (pair()). `b` is the model builder for anything else.
class Chain {
 public:
  explicit Chain(Dims x, Elem elem = kF, int64_t opset = 13) : b(opset) { b.input("x", x, elem); }

  Chain& op(const std::string& op_type, std::vector<In> inputs = {}, std::vector<onnx::AttributeProto> attrs = {},
            int n_outputs = 1) {
    std::vector<std::string> in;
    if (std::none_of(inputs.begin(), inputs.end(), [](const In& i) { return i.is_data; })) in.push_back(cur);
    for (const In& i : inputs) {
      if (i.is_data) {
        in.push_back(cur);
        continue;
      }
      if (i.value) constant(i.name, *i.value);
      in.push_back(i.name);
    }
    return node(op_type, std::move(in), std::move(attrs), n_outputs);
  }
  // A node of the chain reading exactly `inputs` (tensor names); its output becomes the
  // current tensor.
  Chain& node(const std::string& op_type, std::vector<std::string> inputs, std::vector<onnx::AttributeProto> attrs = {},
              int n_outputs = 1) {
    const std::string n = next_name();
    ++n_;
    std::vector<std::string> out = {"t" + n.substr(1)};
    for (int k = 1; k < n_outputs; ++k) out.push_back(out[0] + "_" + std::to_string(k));
    b.node(op_type, std::move(inputs), out, n, std::move(attrs));
    cur = out[0];
    return *this;
  }
  // The name the next node of the chain takes.
  std::string next_name() const { return "n" + std::to_string(n_); }
  // Names the node added last.
  Chain& named(const std::string& name) {
    b.last().set_name(name);
    return *this;
  }
  // A node reading the current tensor that writes the graph output `output` (the chain
  // goes on from the current tensor).
  Chain& side(const std::string& op_type, const std::string& output = "side") {
    b.node(op_type, {cur}, {output}, "side_" + output);
    b.output(output);
    return *this;
  }
  // A constant (once per name).
  Chain& constant(const std::string& name, const Array& value) {
    if (std::find(consts_.begin(), consts_.end(), name) == consts_.end()) {
      b.init(name, value);
      consts_.push_back(name);
    }
    return *this;
  }
  // The current tensor becomes a graph output too (the chain goes on from it).
  Chain& output_here() {
    b.output(cur);
    return *this;
  }
  // The model; the current tensor is the graph output `output` (through an Identity when
  // it is a graph input).
  onnx::ModelProto build(const std::string& output = "y", const Dims& dims = std::nullopt, Elem elem = kF) {
    if (cur == "x") op("Identity");
    auto& nodes = *b.graph().mutable_node();
    for (auto& n : nodes)
      for (auto& o : *n.mutable_output())
        if (o == cur) o = output;
    for (auto& n : nodes)
      for (auto& i : *n.mutable_input())
        if (i == cur) i = output;
    for (auto& o : *b.graph().mutable_output())
      if (o.name() == cur) o.set_name(output);
    cur = output;
    b.output(output, dims, elem);
    return b.build();
  }

  ModelBuilder b;
  std::string cur = "x";

 private:
  int n_ = 0;
  std::vector<std::string> consts_;
};

// x -> first -> second -> y.
struct PairOp {
  std::string op;
  std::vector<In> inputs = {};
  std::vector<onnx::AttributeProto> attrs = {};
};
inline onnx::ModelProto pair(Dims x, const PairOp& first, const PairOp& second, Elem elem = kF) {
  Chain c(std::move(x), elem);
  c.op(first.op, first.inputs, first.attrs).op(second.op, second.inputs, second.attrs);
  return c.build();
}

// The model on float16 data: every float32 graph input, output, value info, initializer
// (rounded), Constant value and Cast target becomes float16, in sub-graphs too. Turns a
// float32 case into the float16 one that checks which element type a rule's constants take.
inline void to_float16(onnx::TensorProto& t) {
  if (t.data_type() != onnx::TensorProto::FLOAT) return;
  t = to_tensor_proto(to_array(t).astype(DType::float16), t.name());
}
inline void to_float16(onnx::GraphProto& g) {
  const auto retype = [](google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& list) {
    for (auto& vi : list)
      if (vi.type().tensor_type().elem_type() == onnx::TensorProto::FLOAT)
        vi.mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT16);
  };
  retype(*g.mutable_input());
  retype(*g.mutable_output());
  retype(*g.mutable_value_info());
  for (auto& t : *g.mutable_initializer()) to_float16(t);
  for (auto& n : *g.mutable_node())
    for (auto& a : *n.mutable_attribute()) {
      if (a.has_t()) to_float16(*a.mutable_t());
      if (a.has_g()) to_float16(*a.mutable_g());
      for (auto& sub : *a.mutable_graphs()) to_float16(sub);
      if (n.op_type() == "Cast" && a.name() == "to" && a.i() == onnx::TensorProto::FLOAT)
        a.set_i(onnx::TensorProto::FLOAT16);
    }
}
inline onnx::ModelProto as_float16(onnx::ModelProto m) {
  to_float16(*m.mutable_graph());
  return m;
}

// `proc` as the only row of a convert table (rules that no table lists), matching the op
// chain `ops`.
inline RuleGroups alone(std::vector<std::string> ops, RuleProc proc, const rules::Pattern* pattern = nullptr) {
  static std::vector<std::unique_ptr<RuleRow[]>> keep;
  keep.emplace_back(
      new RuleRow[1]{{.key = "under_test", .ops = std::move(ops), .proc = std::move(proc), .pattern = pattern}});
  return {{}, RuleTableView(keep.back().get(), 1), {}};
}
inline RuleGroups alone(const char* op, RuleProc proc) { return alone(std::vector<std::string>{op}, std::move(proc)); }

// Calls `proc` on the nodes named `names` of `model` and expects it to stop with the error
// `message`, the graph left as a graph made afresh from the model holds it.
inline void expect_rule_fails(const onnx::ModelProto& model, const RuleProc& proc,
                              const std::vector<std::string>& names, const std::string& message) {
  SCOPED_TRACE(message);
  install_op_extension_hooks();
  IRGraph ir(model);
  QuantTab tab;
  const std::optional<MatchedNodes> nodes = nodes_named(ir, names);
  if (!nodes) return;
  EXPECT_EQ(error_of([&] {
              const RuleResult r = proc(ir, *nodes, rule_context(ir, tab));
              ADD_FAILURE() << (r.fired() ? "fired" : "declined: " + r.reason());
            }),
            message);
  expect_same_graph(ir, IRGraph(model));
}

// The position of `key` in `table`; a failure (and -1) when it is not there.
inline int row_index(RuleTableView table, const std::string& key) {
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].key == key) return static_cast<int>(i);
  ADD_FAILURE() << "no row '" << key << "' in the table";
  return -1;
}
// Row `first` is tried before row `then` (they share a match, so the order decides).
inline void expect_before(RuleTableView table, const std::string& first, const std::string& then) {
  EXPECT_LT(row_index(table, first), row_index(table, then)) << "'" << first << "' must come before '" << then << "'";
}
// The row of `key`; a failure when it is not there.
inline const RuleRow* row_of(RuleTableView table, const std::string& key) {
  for (const RuleRow& r : table)
    if (r.key == key) return &r;
  ADD_FAILURE() << "no row '" << key << "' in the table";
  return nullptr;
}

inline std::vector<const onnx::NodeProto*> nodes_of(const IRGraph& ir, const std::string& op) {
  std::vector<const onnx::NodeProto*> out;
  for (const auto& n : ir.node())
    if (n.op_type() == op) out.push_back(&n);
  return out;
}
// The one node of type `op`; throws when there is none or several.
inline const onnx::NodeProto& only(const IRGraph& ir, const std::string& op) {
  const auto found = nodes_of(ir, op);
  if (found.size() != 1) throw std::runtime_error("not one " + op + " node");
  return *found[0];
}

}  // namespace vexa::test

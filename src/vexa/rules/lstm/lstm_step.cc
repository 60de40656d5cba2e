// One LSTM time step exported unrolled (the gate products, the four activations, the cell
// update) as one ONNX LSTM node of one step, with Reshapes that write the step's outputs.
#include <fmt/ranges.h>
#include <algorithm>
#include <functional>
#include <numeric>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/lstm/lstm_rules.h"

namespace vexa::rules {

namespace {

using Node = onnx::NodeProto;

using PNode = Pattern::Node;

// The gate cell every form shares, found from the step output: the forget gate times the
// previous cell state `c0` plus the input gate times the candidate is the new cell state
// "ct"; the output gate times its Tanh is the new hidden state "h" (with `reshaped`, each
// through a Reshape before it is read on). The activations read the gate pre-activations
// named by `in_i`, `in_f`, `in_c` and `in_o`. The new states may be read by the next step;
// nothing else of the step may be read outside it.
std::vector<PNode> step_nodes(std::vector<PNode> head, const char* in_i, const char* in_f, const char* in_c,
                              const char* in_o, bool reshaped = false) {
  std::vector<PNode> n = std::move(head);
  n.insert(n.end(), {{"sig_i", "Sigmoid", {in_i}},
                     {"sig_f", "Sigmoid", {in_f}},
                     {"tanh_c", "Tanh", {in_c}},
                     {"mul_it", "Mul", {"sig_i", "tanh_c"}},
                     {"mul_ft", "Mul", {"sig_f", "c0"}},
                     {"ct", "Add", {"mul_ft", "mul_it"}, Readers::any}});
  if (reshaped) n.push_back({"rs_ct", "Reshape", {"ct", "_"}});
  n.insert(n.end(), {{"tanh_ct", "Tanh", {reshaped ? "rs_ct" : "ct"}},
                     {"sig_o", "Sigmoid", {in_o}},
                     {"h", "Mul", {"sig_o", "tanh_ct"}, Readers::any}});
  if (reshaped) n.push_back({"rs_h", "Reshape", {"h", "_"}});
  n.push_back({"y", "Unsqueeze", {reshaped ? "rs_h" : "h", "..."}});
  return n;
}

// The Concat and Gemm form: [x, h0] times one weight plus a bias, the gates in the order
// input, cell, forget, output, the forget slice plus a constant bias; optionally with a
// Reshape of each new state before it is read on.
std::vector<PNode> concat_step(bool reshaped) {
  return step_nodes({{"squeeze", "Squeeze", {"x", "..."}},
                     {"concat", "Concat", {"squeeze", "h0"}},
                     {"gemm", "Gemm", {"concat", Const::any().as("w"), Const::any().as("b")}},
                     {"split", "Split", {"gemm", "..."}},
                     {"add_f", "Add", {"split:2", Const::any().as("ft_bias")}}},
                    "split:0", "add_f", "split:1", "split:3", reshaped);
}
const Pattern kConcatStep(concat_step(false)), kConcatStepReshaped(concat_step(true));

// The Gemm and MatMul form, the gates in the order input, forget, cell, output: x times the
// input weight plus h0 times the recurrence weight (a MatMul into the Gemm's third input)
// plus a bias Add; or, for a first step from a zero hidden state, x times the weight plus
// the Gemm's own bias. `x` and `c0` are values, or nodes of `head`.
std::vector<PNode> gemm_step(const char* x, std::vector<PNode> head = {}) {
  head.push_back({"gemm", "Gemm", {x, Const::any().as("w"), Const::any().as("b")}});
  head.push_back({"split", "Split", {"gemm", "..."}});
  return step_nodes(std::move(head), "split:0", "split:1", "split:2", "split:3");
}
std::vector<PNode> gemm_step_recurrent(const char* x, std::vector<PNode> head = {}) {
  head.insert(head.end(), {{"mm", "MatMul", {"h0", Const::any().as("r")}},
                           {"gemm", "Gemm", {x, Const::any().as("w"), "mm"}},
                           {"add_b", "Add", {"gemm", Const::any().as("b")}},
                           {"split", "Split", {"add_b", "..."}}});
  return step_nodes(std::move(head), "split:0", "split:1", "split:2", "split:3");
}
const Pattern kGemmStep(gemm_step("x")), kGemmStepRecurrent(gemm_step_recurrent("x"));

// A row's pattern: the step's nodes, those of the row's op chain first in its order (the
// engine finds them through the pattern's links, in whatever order the node list has them).
Pattern row_pattern(std::vector<PNode> nodes, std::initializer_list<const char*> chain) {
  std::vector<PNode> ordered;
  for (const char* name : chain) {
    const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const PNode& n) { return n.name == name; });
    if (it == nodes.end()) fail("The step has no node '{}' for the row's chain", name);
    ordered.push_back(std::move(*it));
    nodes.erase(it);
  }
  ordered.insert(ordered.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  return Pattern(ordered);
}

// The Squeeze of the step input and a Reshape writing the previous cell state stay in the
// graph: they may have other readers.
const PNode kSqueeze{"squeeze", "Squeeze", {"x_in", "..."}, Readers::any};
PNode cell_reshape(const char* c_in) { return {"c0", "Reshape", {c_in, "_"}, Readers::any}; }

// Where each source gate block goes: the ONNX order is input, output, forget, cell.
constexpr int64_t kFromIcfo[4] = {0, 3, 2, 1};
constexpr int64_t kFromIfco[4] = {0, 3, 1, 2};

// One previous state: a constant or a computed tensor (none for a zero state).
struct State {
  std::string tensor;
  std::optional<Array> value;
};

// What a recognised step hands to the assembly.
struct Step {
  const Match* m = nullptr;
  const int64_t* gate_order = nullptr;
  std::string x;  // the step input, one time step
  int64_t input_size = 0, hidden = 0, batch = 0;
  Array w, r, b;  // [input, 4 hidden], [hidden, 4 hidden], [1, 4 hidden]
  std::optional<Array> ft_bias;
  State h0, c0;
  std::string name;  // the LSTM is named after it
  std::vector<const Node*> remove;
};

// The static shape, when known with a rank.
std::optional<Shape> ranked(const IRGraph& ir, const std::string& name) {
  auto s = known_dims(ir, name);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

int64_t elements(const Shape& shape) {
  return std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
}

// Why the Gemm is no plain product (no transposed operand and unit scales), in the terms of
// the step's weights; none when it is one.
std::optional<std::string> gemm_not_plain(const IRGraph& ir, const Node& gemm) {
  for (const char* t : {"transA", "transB"})
    if (const int64_t v = int_attr(ir, gemm, t).value_or(0); v != 0)
      return fmt::format("'{}' has {} {}, so its weight is not laid out as the gates", gemm.name(), t, v);
  for (const char* s : {"alpha", "beta"})
    if (const double v = attr<double>(ir, gemm, s).value_or(1.0); v != 1.0)
      return fmt::format("'{}' scales by {} {}, which the LSTM has no place for", gemm.name(), s, v);
  return std::nullopt;
}

// The sizes of the step, and the checks that the weights fit them; the reason when not.
std::optional<std::string> size_step(const IRGraph& ir, Step& s) {
  const Match& m = *s.m;
  const auto h_shape = ranked(ir, m.value("h"));
  const auto y_shape = ranked(ir, m.value("y"));
  for (const char* out : {"y", "h", "ct"})
    if (!ranked(ir, m.value(out)))
      return fmt::format("the shape of the step output '{}' is not known, so the hidden and batch sizes are unknown",
                         m.value(out));
  s.hidden = y_shape->back();
  if (s.hidden <= 0 || h_shape->back() != s.hidden)
    return fmt::format("the hidden size is not known: the step output ends in {}, the hidden state in {}", s.hidden,
                       h_shape->back());
  s.batch = elements(*h_shape) / s.hidden;
  // A state of a larger batch broadcasts the step: the LSTM would need an input of that batch.
  const auto x_shape = ranked(ir, s.x);
  if (!x_shape || s.input_size <= 0 || elements(*x_shape) != s.batch * s.input_size)
    return fmt::format(
        "the step input '{}' of shape {} is not of batch {} x input size {}, the batch of the new states, so the "
        "LSTM would not read it",
        s.x, x_shape.value_or(Shape{}), s.batch, s.input_size);
  const int64_t four = 4 * s.hidden;
  // The four gates as four equal slices of the last axis.
  const onnx::NodeProto& split = m.node("split");
  if (split.output_size() != 4)
    return fmt::format("'{}' makes {}, not the four gates, so it is no cut of the gate sum", split.name(),
                       counted(split.output_size(), "slice", "slices"));
  for (const std::string& out : split.output()) {
    const auto g = ranked(ir, out);
    if (!g || g->back() != s.hidden)
      return fmt::format("the gate slice '{}' is not of the hidden size {}, so the gates do not cut evenly", out,
                         s.hidden);
  }
  if (s.w.ndim() != 2 || s.w.shape()[1] % 4 != 0 || s.w.shape()[1] != four || s.w.shape()[0] != s.input_size)
    return fmt::format(
        "the input weight {} is not [input size, 4 hidden] = [{}, {}], so it does not become the LSTM's W", s.w.shape(),
        s.input_size, four);
  if (s.r.ndim() != 2 || s.r.shape() != Shape{s.hidden, four})
    return fmt::format(
        "the recurrence weight {} is not [hidden, 4 hidden] = [{}, {}], so it does not become the LSTM's R",
        s.r.shape(), s.hidden, four);
  if (s.b.shape() != Shape{1, four})
    return fmt::format("the bias {} is not [1, 4 hidden] = [1, {}], so it does not become the LSTM's B", s.b.shape(),
                       four);
  if (s.ft_bias && (s.ft_bias->ndim() > 2 || (s.ft_bias->size() != 1 && s.ft_bias->size() != s.hidden)))
    return fmt::format(
        "the forget bias {} holds {} elements, not 1 or the hidden size {}, so it does not add to the "
        "forget gate",
        s.ft_bias->shape(), s.ft_bias->size(), s.hidden);
  for (const State* st : {&s.h0, &s.c0}) {
    const char* const which = st == &s.h0 ? "hidden" : "cell";
    if (st->value && st->value->size() != s.batch * s.hidden)
      return fmt::format(
          "the constant initial {} state holds {} elements, not batch {} x hidden {}, so it is no "
          "state of the LSTM",
          which, st->value->size(), s.batch, s.hidden);
    if (!st->value && !st->tensor.empty()) {
      const auto sh = ranked(ir, st->tensor);
      if (!sh)
        return fmt::format("the shape of the initial {} state '{}' is unknown, so it is not known to fit the LSTM",
                           which, st->tensor);
      if (elements(*sh) != s.batch * s.hidden)
        return fmt::format(
            "the initial {} state '{}' of shape {} is not of batch {} x hidden {}, so it is no state "
            "of the LSTM",
            which, st->tensor, *sh, s.batch, s.hidden);
    }
  }
  return std::nullopt;
}

// The four equal blocks of the last axis.
std::vector<Array> blocks4(const Array& a) {
  const int64_t n = a.shape().back() / 4, axis = a.ndim() - 1;
  std::vector<Array> out;
  for (int64_t k = 0; k < 4; ++k) out.push_back(slice(a, {k * n}, {(k + 1) * n}, {axis}));
  return out;
}

// The four blocks of the last axis in the ONNX gate order.
Array gates_onnx_order(const Array& a, const int64_t* from) {
  const std::vector<Array> blocks = blocks4(a);
  return concat({blocks[from[0]], blocks[from[1]], blocks[from[2]], blocks[from[3]]}, -1);
}

// The LSTM node of one step and the Reshapes that write the step's outputs.
RuleResult assemble(const IRGraph& ir, Step& s) {
  const Match& m = *s.m;
  Array b = s.b;
  if (s.ft_bias) {
    // The source order holds the forget block third (i, c, f, o) or second (i, f, c, o).
    std::vector<Array> blocks = blocks4(b);
    const size_t f = s.gate_order == kFromIcfo ? 2 : 1;
    blocks[f] = add(blocks[f], s.ft_bias->astype(b.dtype()).reshape({1, -1}));
    b = concat(blocks, -1);
  }
  const auto lead = [](const Array& a) {
    Shape sh = a.shape();
    sh.insert(sh.begin(), 1);
    return a.reshape(sh);
  };
  const Array new_w = lead(transpose(gates_onnx_order(s.w, s.gate_order), {1, 0}));
  const Array new_r = lead(transpose(gates_onnx_order(s.r, s.gate_order), {1, 0}));
  const Array new_b = concat({gates_onnx_order(b, s.gate_order), filled(b.dtype(), {1, 4 * s.hidden}, 0)}, -1);
  const Shape state_shape = {1, s.batch, s.hidden};

  Patch p(ir);
  std::string x = s.x;
  if (ranked(ir, x) != Shape{1, s.batch, s.input_size}) x = p.op("Reshape", {x, Ints{1, s.batch, s.input_size}});
  std::vector<Input> initial;
  for (const State* st : {&s.h0, &s.c0}) {
    if (st->value)
      initial.emplace_back(st->value->astype(b.dtype()).reshape(state_shape));
    else if (st->tensor.empty())
      initial.emplace_back(filled(b.dtype(), state_shape, 0));
    else
      initial.emplace_back(p.op("Reshape", {st->tensor, Ints(state_shape)}));
  }
  const OpResult lstm =
      p.op("LSTM",
           {x, new_w, new_r, new_b, Array::from_vector(std::vector<int32_t>(static_cast<size_t>(s.batch), 1)),
            initial[0], initial[1]},
           {.outputs = Outputs::count(3),
            .name = p.name_join(s.name, "_2lstm"),
            .attrs = {{"direction", "forward"}, {"hidden_size", s.hidden}}});
  // A constant initial state takes the record of the constant it was made of; a zero one that
  // of the new state, the range the state holds between steps (the weights' records come from
  // the engine's carry).
  const onnx::NodeProto& node = p.added().back();
  const State* states[2] = {&s.h0, &s.c0};
  const std::string* next[2] = {&m.value("h"), &m.value("ct")};
  for (int k = 0; k < 2; ++k)
    if (states[k]->value || states[k]->tensor.empty())
      p.copy_record(node.input(5 + k), states[k]->value ? states[k]->tensor : *next[k]);
  const std::string* written[3] = {&m.value("y"), &m.value("h"), &m.value("ct")};
  for (size_t k = 0; k < 3; ++k)
    p.op("Reshape", {lstm.outputs[k], *known_dims(ir, *written[k])}, {.outputs = *written[k]});
  p.remove(s.remove);
  return p;
}

// The last node of `op_type` in the window.
const Node* last_of(const MatchedNodes& nodes, std::string_view op_type) {
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    if ((*it)->op_type() == op_type) return *it;
  return nullptr;
}

State state_of(const IRGraph& ir, const std::string& tensor) { return {tensor, ir.get_const(tensor)}; }

}  // namespace

// The rows' patterns, one per row (rows 1 and 2 share theirs).
const Pattern _pat_replace_lstm_union =
    row_pattern(concat_step(false), {"squeeze", "concat", "gemm", "split", "sig_i", "tanh_c", "mul_it", "add_f",
                                     "sig_f", "mul_ft", "ct", "tanh_ct", "sig_o", "h", "y"});
const Pattern _pat_replace_lstm_union3 =
    row_pattern(concat_step(true), {"squeeze", "concat", "gemm", "split", "sig_i", "tanh_c", "mul_it", "add_f", "sig_f",
                                    "mul_ft", "ct", "rs_ct", "tanh_ct", "sig_o", "h", "rs_h", "y"});
// With the next step's MatMul, which reads the new hidden state and gives the recurrence weight.
const Pattern _pat_replace_lstm_union6 = [] {
  std::vector<PNode> n = gemm_step("squeeze", {kSqueeze});
  n.push_back({"next", "MatMul", {"h", Const::any().as("r")}, Readers::any});
  return row_pattern(std::move(n), {"squeeze", "gemm", "split", "sig_i", "sig_f", "mul_ft", "tanh_c", "mul_it", "ct",
                                    "tanh_ct", "sig_o", "h", "y", "next"});
}();
const Pattern _pat_replace_lstm_union7 =
    row_pattern(gemm_step_recurrent("squeeze", {cell_reshape("c_raw"), kSqueeze}),
                {"mm", "c0", "squeeze", "gemm", "add_b", "split", "sig_i", "sig_f", "mul_ft", "tanh_c", "mul_it", "ct",
                 "tanh_ct", "sig_o", "h", "y"});
const Pattern _pat_replace_lstm_union8 = row_pattern(gemm_step_recurrent("x", {cell_reshape("c_in")}),
                                                     {"mm", "gemm", "add_b", "split", "sig_i", "sig_f", "tanh_c",
                                                      "mul_it", "sig_o", "c0", "mul_ft", "ct", "tanh_ct", "h", "y"});
// The MatMul stands outside the chain.
const Pattern _pat_replace_lstm_union9 = row_pattern(
    gemm_step_recurrent("x"),
    {"gemm", "add_b", "split", "sig_i", "sig_f", "mul_ft", "tanh_c", "mul_it", "ct", "tanh_ct", "sig_o", "h", "y"});

// Squeeze -> Concat(x, h0) -> Gemm -> Split -> gates (i, c, f + bias, o) -> c, h -> Unsqueeze
//   ->  LSTM(one step) -> Reshapes writing the step output, the new hidden and cell states
// The row's pattern finds the step in any node order; the rule matches it again from its
// Unsqueeze, in the form with Reshapes where one writes the Unsqueeze's input.
RuleResult _p_replace_lstm_union(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const Node* unsqueeze = last_of(nodes, "Unsqueeze");
  if (!unsqueeze)
    return decline(Cond("unsqueeze"),
                   "the window holds no Unsqueeze, so there is no step output to start the match from");
  // The form with Reshapes inside has one before the Unsqueeze.
  const auto pre = ir.pre_nodes(*unsqueeze);
  const bool reshaped = !pre.empty() && pre[0]->op_type() == "Reshape";
  const Match m = (reshaped ? kConcatStepReshaped : kConcatStep).match_from(ir, *unsqueeze);
  if (!m) return m.decline();
  if (const auto why = gemm_not_plain(ir, m.node("gemm"))) return decline(Cond("gemm"), *why);
  const auto input_shape = ranked(ir, m.value("squeeze"));
  if (!input_shape)
    return decline(Cond("shape"),
                   "the shape of the step input '{}' is not known, so the weight cannot be cut into W and R",
                   m.value("squeeze"));
  const Array gemm_b = m.array("w");
  if (gemm_b.ndim() != 2)
    return decline(Cond("weight"), "the Gemm weight {} is not 2-D, so it does not cut into W and R", gemm_b.shape());
  if (gemm_b.shape()[0] <= input_shape->back())
    return decline(Cond("weight"), "the Gemm weight {} has no rows past the {} of the step input, so there is no R",
                   gemm_b.shape(), input_shape->back());
  Step s{.m = &m, .gate_order = kFromIcfo, .x = m.value("x"), .input_size = input_shape->back()};
  s.w = slice(gemm_b, {0}, {s.input_size}, {0});
  s.r = slice(gemm_b, {s.input_size}, {gemm_b.shape()[0]}, {0});
  s.b = m.array("b");
  s.ft_bias = m.array("ft_bias");
  s.h0 = state_of(ir, m.value("h0"));
  s.c0 = state_of(ir, m.value("c0"));
  if (s.h0.value && !s.c0.value)
    return decline(Cond("states"),
                   "the hidden state is a constant and the cell state is computed ('{}' and '{}'), so the states are "
                   "neither both initial constants nor both handed on from a step",
                   m.value("h0"), m.value("c0"));
  if (const auto why = size_step(ir, s)) return decline(Cond("sizes"), *why);
  s.name = m.node("concat").name();
  for (const char* n : {"squeeze", "concat", "gemm", "split", "sig_i", "tanh_c", "mul_it", "add_f", "sig_f", "mul_ft",
                        "ct", "tanh_ct", "sig_o", "h", "y"})
    s.remove.push_back(&m.node(n));
  return assemble(ir, s);
}

// Gemm(x, W) [+ MatMul(h0, R) + B] -> Split -> gates (i, f, c, o) -> c, h -> Unsqueeze
//   ->  LSTM(one step) -> Reshapes writing the step output, the new hidden and cell states
// Without a MatMul into the Gemm the step starts from a zero hidden state, and the
// recurrence weight comes from the window's MatMul (the next step's), which stays.
// The row's pattern finds the step in any node order; the rule matches it again from its
// Unsqueeze, in the recurrent form where a MatMul writes the Gemm's input 2.
RuleResult _p_replace_lstm_union2(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  const Node* unsqueeze = last_of(nodes, "Unsqueeze");
  if (!unsqueeze)
    return decline(Cond("unsqueeze"),
                   "the window holds no Unsqueeze, so there is no step output to start the match from");
  // A recurrent step has a MatMul into the Gemm's third input.
  const Node* gemm = last_of(nodes, "Gemm");
  if (!gemm) return decline(Cond("gemm"), "the window holds no Gemm, so there is no input weight of the gates");
  const auto gemm_c = gemm->input_size() > 2 ? ir.pre_nodes(gemm->input(2)) : std::vector<const Node*>{};
  const bool recurrent = !gemm_c.empty() && gemm_c[0]->op_type() == "MatMul";
  const Match m = (recurrent ? kGemmStepRecurrent : kGemmStep).match_from(ir, *unsqueeze);
  if (!m) return m.decline();
  if (const auto why = gemm_not_plain(ir, m.node("gemm"))) return decline(Cond("gemm"), *why);
  const auto input_shape = ranked(ir, m.value("x"));
  if (!input_shape)
    return decline(Cond("shape"), "the shape of the step input '{}' is not known, so the input size is unknown",
                   m.value("x"));
  Step s{.m = &m, .gate_order = kFromIfco, .x = m.value("x"), .input_size = input_shape->back()};
  s.w = m.array("w");
  s.b = m.array("b");
  s.c0 = state_of(ir, m.value("c0"));
  const Node* matmul = recurrent ? &m.node("mm") : last_of(nodes, "MatMul");
  if (!matmul)
    return decline(Cond("matmul"), "the window holds no MatMul, so the recurrence weight of the step is unknown");
  const auto r = matmul->input_size() == 2 ? ir.get_const(matmul->input(1)) : std::nullopt;
  if (!r)
    return decline(Cond("weight"),
                   "the weight of '{}' is computed, so it cannot become the recurrence weight of the LSTM",
                   matmul->name());
  s.r = *r;
  if (recurrent) s.h0 = state_of(ir, m.value("h0"));
  if (const auto why = size_step(ir, s)) return decline(Cond("sizes"), *why);
  s.name = matmul->name();
  for (const char* n :
       {"gemm", "split", "sig_i", "sig_f", "tanh_c", "mul_it", "mul_ft", "ct", "tanh_ct", "sig_o", "h", "y"})
    s.remove.push_back(&m.node(n));
  if (recurrent) {
    s.remove.push_back(&m.node("mm"));
    s.remove.push_back(&m.node("add_b"));
  }
  return assemble(ir, s);
}

// The Concat and Gemm step with Reshapes inside: the recogniser reads the window without
// them; they stay in the graph.
RuleResult _p_replace_lstm_union_with_reshape(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  MatchedNodes process_nodes;
  for (const Node* n : nodes)
    if (n->op_type() != "Reshape") process_nodes.push_back(n);
  return _p_replace_lstm_union(ir, process_nodes, cx);
}

// The Gemm and MatMul step whose MatMul stands outside the window: it is put in front.
RuleResult _p_replace_lstm_union2_without_matmul(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  MatchedNodes proc_nodes;
  for (const Node* n : nodes) {
    if (n->op_type() != "Gemm") continue;
    for (const Node* pre : ir.pre_nodes(*n))
      if (pre->op_type() == "MatMul") {
        proc_nodes.insert(proc_nodes.begin(), pre);
        break;
      }
  }
  proc_nodes.insert(proc_nodes.end(), nodes.begin(), nodes.end());
  return _p_replace_lstm_union2(ir, proc_nodes, cx);
}

}  // namespace vexa::rules

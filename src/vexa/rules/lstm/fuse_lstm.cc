// LSTM fusions: a chain of one-step LSTMs into one sequence LSTM, and a forward LSTM with a
// reversed one into one bidirectional LSTM.
#include <fmt/ranges.h>
#include <algorithm>
#include <numeric>

#include "support/array_math.h"
#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/lstm/lstm_rules.h"
#include "vexa/rules/lstm/recurrent_settings.h"

namespace vexa::rules {

namespace {

using Node = onnx::NodeProto;

// Inputs `i` of two steps hold the same values (two absent inputs count as the same).
bool same_const_input(const IRGraph& ir, const Node& a, const Node& b, int i) {
  const bool in_a = has_input(a, i), in_b = has_input(b, i);
  // An input absent from one step only counts as different; for example, a bias on one side and
  // none on the other ends the chain there.
  if (!in_a || !in_b) return in_a == in_b;
  const auto va = ir.get_const(a.input(i)), vb = ir.get_const(b.input(i));
  // A constant never equals a computed tensor. Two computed inputs count as the same only when
  // both steps read one tensor by name, since their values can't be compared.
  if (!va || !vb) return !va && !vb && a.input(i) == b.input(i);
  return va->equals(*vb);
}

// Wraps once and doesn't check the range: axis -1 of rank 4 gives 3, but -5 gives -1. Callers that
// use the result as an iterator offset therefore test its bounds first.
int64_t norm_axis(int64_t axis, size_t rank) { return axis < 0 ? axis + static_cast<int64_t>(rank) : axis; }

// The step chain ending at `last`, earliest step last; none for a malformed chain. A step
// whose initial states are constants starts the chain; a step is taken while its weights,
// bias and sequence lengths equal those of the step that feeds it. `why` names the step
// that breaks a malformed chain.
std::optional<std::vector<const Node*>> step_chain(const IRGraph& ir, const Node* last, std::string& why) {
  std::vector<const Node*> steps;
  for (const Node* s = last;;) {
    // Leaves `s` out of the result, so each step that is returned has at least seven inputs. The
    // caller relies on this when it reads inputs 5 and 6 by index.
    if (s->input_size() <= 6) return steps;
    if (ir.get_const(s->input(5)) && ir.get_const(s->input(6))) {
      steps.push_back(s);
      return steps;
    }
    // With constant weights, the producers of a step are the Split and then the previous LSTM, so
    // entry 1 is taken as the previous step. That is only a guess at this point: the caller checks
    // later which outputs feed the two states.
    const auto pre = ir.pre_nodes(*s);
    if (pre.size() < 2 || pre[1]->input_size() < 5) {
      why = fmt::format("step '{}' takes its computed states from no LSTM step, so the chain has no start", s->name());
      return std::nullopt;
    }
    const Node* prev = pre[1];
    // Compares W, R, B and the sequence lengths. On a mismatch `s` itself isn't added, so with
    // steps 1 to 4 where 2 differs from 1 the result is {4, 3}. This isn't an error here; the
    // caller's comparison with the Concat's input count decides whether the shorter chain will do.
    for (int i = 1; i <= 4; ++i)
      if (!same_const_input(ir, *s, *prev, i)) return steps;
    steps.push_back(s);
    s = prev;
  }
}

}  // namespace

// Split(x) -> LSTM step per slice (states passed on through Y_h, Y_c) -> Concat(Y...)
//   ->  [ReverseSequence(x)] -> LSTM over the sequence -> Reshape to the Concat's shape
// Matched by hand: each step reads the states of the one before, a chain of any length; a repeated node reads no copy.
RuleResult _p_fuse_lstm_union(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext&) {
  // The match starts from the step that runs last. If the matched LSTM is an earlier step, the
  // checks below on its reader, its slice or the step count turn it down.
  const Node* lstm = nodes[0];
  if (lstm->input_size() <= 4)
    return decline(Cond("lengths"), "'{}' has no sequence lengths, so it is not known to be a step of one",
                   lstm->name());
  const auto seq_l = ir.get_const(lstm->input(4));
  if (!seq_l)
    return decline(Cond("lengths"), "the sequence lengths of '{}' are computed, so it is not known to be a step of one",
                   lstm->name());
  if (!all_equal(*seq_l, 1))
    return decline(Cond("lengths"), "the sequence lengths of '{}' are not all 1, so it is no step of one",
                   lstm->name());
  const auto pre = ir.pre_nodes(*lstm);
  const auto next = ir.next_nodes(*lstm);
  if (pre.empty() || next.empty())
    return decline(Cond("neighbours"), "'{}' has no producer or no reader, so there is no Split and Concat around it",
                   lstm->name());
  // Entry 0 is taken as the producer of X and as the reader of Y; the operator types are checked
  // next, before either node is used as a Split or Concat.
  const Node* split = pre[0];
  const Node* concat = next[0];
  if (split->op_type() != "Split")
    return decline(Cond("split"), "'{}' reads a {}, not a Split that cuts the sequence", lstm->name(),
                   split->op_type());
  if (concat->op_type() != "Concat")
    return decline(Cond("concat"), "'{}' feeds a {}, not a Concat that joins the sequence", lstm->name(),
                   concat->op_type());
  // The Concat's input count serves as the number of time steps from here on. The chain length,
  // the Split's output count and the first dimension of x must all equal it.
  const int n = concat->input_size();
  const auto& outs = split->output();
  const auto at = std::find(outs.begin(), outs.end(), lstm->input(0));
  if (at == outs.end())
    return decline(Cond("slice"), "X '{}' is no output of '{}', so it is no time slice", lstm->input(0), split->name());
  // The last step reads the last slice in a forward chain and slice 0 in a reversed one. A Split
  // with a single output gives index 0 and takes the reversed path, where reversing one time step
  // changes nothing.
  const int index = static_cast<int>(at - outs.begin());
  if (index != split->output_size() - 1 && index != 0)
    return decline(Cond("slice"), "'{}' reads slice {} of {}, neither the first nor the last, so it ends no chain",
                   lstm->name(), index, split->output_size());

  std::string why;
  const auto chain = step_chain(ir, lstm, why);
  if (!chain) return decline(Cond("chain"), why);
  if (static_cast<int>(chain->size()) != n)
    return decline(Cond("steps"), "the chain has {} for a Concat of {}, so the steps are not the whole sequence",
                   counted(chain->size(), "step", "steps"), counted(n, "input", "inputs"));
  // `n` is at least 1 because the Concat reads this LSTM, so after the count check the list has a
  // first element. Its weights, bias and initial states become those of the merged node.
  std::vector<const Node*> steps(chain->rbegin(), chain->rend());  // time order
  const Node* init = steps.front();

  // The merged LSTM equals the chain only when the steps take the slices in order, pass
  // their states on, and the Concat stacks their outputs along time.
  const bool reversed = index == 0;
  if (split->output_size() != n)
    return decline(Cond("steps"), "the Split has {} for {}, so the steps do not take the whole sequence",
                   counted(split->output_size(), "output", "outputs"), counted(n, "step", "steps"));
  const auto x_shape = known_dims(ir, split->input(0));
  const auto y_shape = known_dims(ir, lstm->output(0));
  const auto c_shape = known_dims(ir, concat->output(0));
  if (!x_shape || x_shape->size() != 3)
    return decline(Cond("shape"), "the shape of x '{}' is not known in three dimensions", split->input(0));
  if (!y_shape || y_shape->size() != 4)
    return decline(Cond("shape"), "the shape of Y '{}' is not known in four dimensions", lstm->output(0));
  if (!c_shape)
    return decline(Cond("shape"), "the shape of '{}' is not known, so there is no shape to reshape to",
                   concat->output(0));
  const auto slice_of_one = [&](const std::string& out) {
    const auto d = known_dims(ir, out);
    return d && !d->empty() && (*d)[0] == 1;
  };
  // n outputs alone don't prove an even cut into time steps, so each output must also have length
  // 1 on axis 0. An output of unknown shape fails the test.
  if (norm_axis(ir.get_attr_int(*split, "axis"), 3) != 0 || (*x_shape)[0] != n ||
      !std::all_of(outs.begin(), outs.end(), slice_of_one))
    return decline(Cond("split-cut"),
                   "'{}' does not cut x {} into {} time steps of one along axis 0, so its outputs are no time slices",
                   split->name(), *x_shape, n);
  // The dimensions of Y in front of the joined axis must multiply to 1, so that the joined data
  // lies in memory step after step, as in the sequence Y. For Y [1, 1, 2, 8], axes 0, 1 and 2
  // pass, while axis 3 gives 2 and is declined because it would interleave the batch elements.
  const int64_t c_axis = norm_axis(ir.get_attr_int(*concat, "axis"), 4);
  if (c_axis < 0 || c_axis >= 4 ||
      std::accumulate(y_shape->begin(), y_shape->begin() + c_axis, int64_t{1}, std::multiplies<>()) != 1)
    return decline(Cond("concat-axis"), "'{}' joins axis {} of Y {}, so it does not stack the steps along time",
                   concat->name(), ir.get_attr_int(*concat, "axis"), *y_shape);
  for (int t = 0; t < n; ++t) {
    // `steps` is in time order, so index t names the step, its place in the Concat and, in a
    // forward chain, its slice.
    const Node& s = *steps[t];
    if (const auto why = extra_recurrent_setting(s))
      return decline(Cond("setting"), "{}, which the sequence LSTM would drop", *why);
    if (has_input(s, 7))
      return decline(Cond("peepholes"), "step '{}' has peepholes, which the sequence LSTM would drop", s.name());
    // A direction of "reverse" is let through: over a sequence of length 1 it computes the same as
    // "forward". Two directions would double the weights and outputs, which the merged node
    // doesn't provide for.
    if (ir.get_attr_str(s, "direction") == "bidirectional")
      return decline(Cond("direction"), "step '{}' is bidirectional, which the forward sequence LSTM would drop",
                     s.name());
    // For a reversed chain with n = 3, steps 0, 1, 2 must take slices 2, 1, 0, yet still feed
    // Concat inputs 0, 1, 2. That is the order the merged LSTM produces after x is reversed.
    if (s.input(0) != split->output(reversed ? n - 1 - t : t) || concat->input(t) != s.output(0))
      return decline(Cond("order"), "step '{}' is out of order: it does not take slice {} and feed Concat input {}",
                     s.name(), reversed ? n - 1 - t : t, t);
    // Confirms what `step_chain` only assumed: Y_h goes to initial_h and Y_c to initial_c, not
    // swapped and not from another node. Step 0 is exempt, as its states become the initial states
    // of the merged LSTM.
    if (t > 0 && (s.input(5) != steps[t - 1]->output(1) || s.input(6) != steps[t - 1]->output(2)))
      return decline(Cond("states"),
                     "step '{}' does not start from the states of '{}', so the steps are no one sequence", s.name(),
                     steps[t - 1]->name());
  }
  // Only the Concat's output name is written again by the patch. The steps' own Y, Y_h and Y_c
  // disappear, so no node outside this region may read them.
  std::vector<const Node*> region = steps;
  region.push_back(concat);
  if (!reads_stay_inside(ir, region))
    return decline(Cond("readers"),
                   "an output of a step has readers outside the chain, which the sequence LSTM would not feed");

  Patch p(ir);
  // The Split stays when something besides the steps reads one of its slices.
  if (read_only_by(ir, *split, steps)) p.remove(*split);
  p.remove(*chain);
  p.remove(*concat);

  const int64_t batch = (*x_shape)[1];
  std::string seq = split->input(0);
  // ONNX defaults for ReverseSequence are time axis 0 and batch axis 1, which fit x as [time,
  // batch, input]. Each batch element gets length n, so the whole sequence is turned round.
  if (reversed) seq = p.op("ReverseSequence", {seq, Array::from_vector(Ints(batch, n))});
  // The steps' lengths of 1 can't be reused, as they would stop the merged LSTM after one time
  // step. With batch 2 and n = 3 the new lengths are {3, 3}, in int32 as ONNX requires here.
  const OpResult y = p.op(
      "LSTM",
      {seq, init->input(1), init->input(2), init->input(3), Array::from_vector(std::vector<int32_t>(batch, n)),
       init->input(5), init->input(6)},
      {.name = p.name_join(lstm->name(), "_fuse"),
       .attrs = {{"direction", "forward"}, {"hidden_size", attr_int(*init, "hidden_size").value_or((*y_shape)[3])}}});
  // Takes over the Concat's output name, so its readers need no rewiring. Y arrives as [n, 1,
  // batch, hidden], and the Reshape changes the dimensions but not the element order.
  p.op("Reshape", {y, *c_shape}, {.outputs = concat->output(0)});
  return p;
}

// The forward branch comes first in the Concat because a bidirectional LSTM puts the forward
// direction at index 0. Both branches must start from the same x.
const Pattern _pat_fuse_forward_backward_bilstm = {
    {"r_seq1", "ReverseSequence", {"x", "_"}}, {"b_lstm", "LSTM", {"r_seq1", "..."}},
    {"b_rs", "Reshape", {"b_lstm", "_"}},      {"r_seq2", "ReverseSequence", {"b_rs", "_"}},
    {"f_lstm", "LSTM", {"x", "..."}},          {"f_rs", "Reshape", {"f_lstm", "_"}},
    {"concat", "Concat", {"f_rs", "r_seq2"}}};  // forward, then backward

// ReverseSequence(x) -> LSTM -> Reshape -> ReverseSequence ┐
//                  x -> LSTM -> Reshape ───────────────────┴ Concat
//   ->  LSTM bidirectional (x) -> [Transpose [0, 2, 1, 3] above batch 1] -> Reshape
RuleResult _p_fuse_forward_backward_bilstm(const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
  const Match& m = cx.match();
  const Node &r_seq1 = m.node("r_seq1"), &b_lstm = m.node("b_lstm"), &b_rs = m.node("b_rs");
  const Node &r_seq2 = m.node("r_seq2"), &f_lstm = m.node("f_lstm"), &f_rs = m.node("f_rs");
  const Node& concat = m.node("concat");
  const auto x_shape = known_dims(ir, r_seq1.input(0));
  const auto y_shape = known_dims(ir, f_lstm.output(0));
  const auto rs_shape = known_dims(ir, f_rs.output(0));
  const auto c_shape = known_dims(ir, concat.output(0));
  if (!x_shape || x_shape->size() != 3)
    return decline(Cond("shape"), "the shape of x '{}' is not known in three dimensions", r_seq1.input(0));
  if (!y_shape || y_shape->size() != 4)
    return decline(Cond("shape"), "the shape of Y '{}' is not known in four dimensions", f_lstm.output(0));
  if (!rs_shape || !c_shape)
    return decline(Cond("shape"), "the shape of '{}' or '{}' is not known", f_rs.output(0), concat.output(0));
  // An unknown shape in the backward half differs from the known forward one, so it is declined
  // here too.
  if (known_dims(ir, b_lstm.output(0)) != y_shape || known_dims(ir, b_rs.output(0)) != rs_shape)
    return decline(Cond("pair"),
                   "the backward half's shapes differ from the forward half's {} and {}, so they are no pair", *y_shape,
                   *rs_shape);
  const int64_t seq = (*x_shape)[0], batch = (*x_shape)[1], hidden = (*y_shape)[3];
  // The second reversal takes axis 0 as time and axis 1 as batch.
  if (rs_shape->size() < 2 || (*rs_shape)[0] != seq || (*rs_shape)[1] != batch)
    return decline(Cond("reshape"), "'{}' makes {}, not time {} and batch {} in front, which the second reversal needs",
                   f_rs.name(), *rs_shape, seq, batch);

  for (const Node* r : {&r_seq1, &r_seq2}) {
    // Lengths shorter than the sequence would leave the tail of x unreversed, which differs from a
    // backward pass over the full sequence. Computed lengths can't be checked and are declined.
    const auto lens = ir.get_const(r->input(1));
    if (ir.get_attr_int(*r, "time_axis") != 0 || ir.get_attr_int(*r, "batch_axis") != 1 || !lens ||
        !all_equal(*lens, seq))
      return decline(
          Cond("reversal"),
          "'{}' does not reverse the whole sequence of {} along time axis 0, so the halves are no backward pass",
          r->name(), seq);
  }
  for (const Node* l : {&f_lstm, &b_lstm}) {
    if (const auto why = extra_recurrent_setting(*l))
      return decline(Cond("setting"), "{}, which the bidirectional LSTM would drop", *why);
    if (has_input(*l, 7))
      return decline(Cond("peepholes"), "LSTM '{}' has peepholes, which the bidirectional LSTM would drop", l->name());
    // The backward half must also say "forward": it runs forward over the reversed x, and the two
    // ReverseSequence nodes make it a backward pass.
    if (const std::string dir = ir.get_attr_str(*l, "direction"); dir != "forward")
      return decline(Cond("direction"),
                     "LSTM '{}' runs {}, not forward, so the halves are no forward and backward pair", l->name(), dir);
    if (!find_attr(*l, "hidden_size") || ir.get_attr_int(*l, "hidden_size") != hidden)
      return decline(Cond("hidden"), "LSTM '{}' gives no hidden_size {} of Y, which the bidirectional LSTM needs",
                     l->name(), hidden);
    // Absent lengths mean the full sequence, so they need no check. After this test both halves
    // cover all time steps, which lets the merged node use the forward half's lengths alone.
    if (has_input(*l, 4)) {
      const auto lens = ir.get_const(l->input(4));
      if (!lens || !all_equal(*lens, seq))
        return decline(
            Cond("weights"),
            "LSTM '{}' has sequence lengths short of the sequence of {}, which the bidirectional LSTM would not keep",
            l->name(), seq);
    }
  }
  // Each half's Reshape only drops the direction axis, and the Concat joins blocks of one
  // hidden vector: per time step and batch element, forward then backward.
  const int64_t c_axis = norm_axis(ir.get_attr_int(concat, "axis"), rs_shape->size());
  // The range test on the axis comes before the iterator arithmetic that depends on it. For a
  // Reshape to [10, 2, 64] with hidden 64, axis 2 leaves 64 and passes; axis 1 leaves 2 * 64 = 128
  // and is declined.
  if (!reshape_is_bypass(ir, *y_shape, *rs_shape) || c_axis < 0 || c_axis >= static_cast<int64_t>(rs_shape->size()) ||
      std::accumulate(rs_shape->begin() + c_axis, rs_shape->end(), int64_t{1}, std::multiplies<>()) != hidden)
    return decline(Cond("concat-axis"),
                   "'{}' joins axis {} of {}, so it does not join the halves' hidden vectors of {}", concat.name(),
                   ir.get_attr_int(concat, "axis"), *rs_shape, hidden);

  // W, R and B, then initial_h and initial_c: constants of one shape in both halves, or
  // (B and the states) absent from both.
  std::vector<Input> inputs = {r_seq1.input(0)};
  // ONNX finds LSTM inputs by position, so each pass adds exactly one entry or declines; an absent
  // input still needs its placeholder.
  for (int i : {1, 2, 3, 4, 5, 6}) {
    if (i == 4) {
      inputs.emplace_back(has_input(f_lstm, 4) ? f_lstm.input(4) : std::string());
      continue;
    }
    const bool in_f = has_input(f_lstm, i), in_b = has_input(b_lstm, i);
    // Only B and the initial states may be missing from both halves. W and R are required, and an
    // input present in one half only falls through to the decline below.
    if (!in_f && !in_b && i >= 3) {
      inputs.emplace_back(std::string());
      continue;
    }
    const auto vf = in_f ? ir.get_const(f_lstm.input(i)) : std::nullopt;
    const auto vb = in_b ? ir.get_const(b_lstm.input(i)) : std::nullopt;
    if (!vf || !vb || vf->shape() != vb->shape() || vf->dtype() != vb->dtype() || vf->ndim() == 0 ||
        vf->shape()[0] != 1)
      return decline(Cond("weights"),
                     "input {} of the two LSTMs is not a pair of constants of one shape and type of one direction, so "
                     "they do not stack into the bidirectional weights",
                     i);
    // Axis 0 is the direction axis in all these inputs, so two W of [1, 256, 32] become [2, 256,
    // 32], forward first to match the Concat's order.
    inputs.emplace_back(vexa::concat(std::vector<Array>{*vf, *vb}, 0));
  }

  Patch p(ir);
  p.remove(nodes);
  // Also clears away Splits of x that the empty reader list shows to be unread. There is nothing
  // to look through when x comes from no node.
  const auto pre = ir.pre_nodes(r_seq1);
  if (!pre.empty())
    for (const Node* s : ir.next_nodes(*pre[0]))
      if (s->op_type() == "Split" && read_only_by(ir, *s, {})) p.remove(*s);

  OpResult y = p.op("LSTM", std::move(inputs),
                    {.name = f_lstm.name(), .attrs = {{"direction", "bidirectional"}, {"hidden_size", hidden}}});
  // Y is [S, 2, B, H]; the Concat holds [S, B, 2, H] in row-major order.
  if (batch > 1) y = p.op("Transpose", {y}, {.attrs = {{"perm", Ints{0, 2, 1, 3}}}});
  // With S = 10, B = 3, H = 64, Y [10, 2, 3, 64] is transposed to [10, 3, 2, 64] and reshaped to,
  // say, [10, 3, 128]. For batch 1, swapping an axis of length 1 wouldn't move any element, so the
  // Reshape alone is enough.
  p.op("Reshape", {y, *c_shape}, {.outputs = concat.output(0)});
  return p;
}

}  // namespace vexa::rules

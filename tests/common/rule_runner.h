// The rule-module test runner: a table of cases, each a small model, goes through the rule
// engine with the module's tables, and every case is checked the same way.
//
//   const RuleCase cases[] = {
//       {.name = "two reshapes fuse", .model = two_reshapes({2, 3, 4}), .rows = {"fuse_two_reshape"},
//        .op_counts = {{"Reshape", 1}}},
//       {.name = "a graph output between them", .model = two_reshapes_with_output(), .fires = false,
//        .rows = {"fuse_two_reshape"}, .reason = "graph output"},
//   };
//   run_rule_cases(cases, rules::reduce_rules());
//
// Per case (each under SCOPED_TRACE of its name):
//   - the model becomes an IRGraph (case `options`); every graph input gets seeded data of its
//     element type and shape (a symbolic dimension takes its size from `feed_shapes`, else
//     2), and the evaluator runs the graph before the rewrite; a case with `shape_sets` holds
//     them as a build with dynamic_input does, and each further set runs too, with its own
//     sizes and constants (before and after the rewrite, as every check of the outputs
//     below); `quantised` marks the graph as one its build quantises;
//   - GraphOptimizer::fuse_ops runs the tables (with the case's quantisation table when given);
//   - fires: the rows of `rows` fired (each at least once; other rows may fire too), and
//     exactly `fired`, in order, when listed; a fire case names one of the two, so that an
//     earlier row cannot take the match and hide the rule under test. The op types listed in
//     `op_counts` occur exactly that often; the graph outputs keep their names and order;
//     the evaluator gives the same outputs within the tolerance of their element type
//     (float32 1e-5, float16 and bfloat16 1e-3, integers and bool exactly; `atol`/`rtol` of a
//     case replace the float ones); the rewritten graph is valid (graph_validity.h: the ONNX
//     checker, strict shape inference, recorded value infos equal to the inferred ones, one
//     element type for the inputs an operator binds to one type);
//   - does not fire: no rule fired; each row of `rows` (a must-not-fire case names at least
//     one) matched its op chain somewhere and its rule declined there, with a reason holding
//     `reason` when that is given and with the condition id `declines` when that is given; the whole graph (model:
//     nodes, constants, value infos, inputs and outputs; the weights held apart; the dynamic shape tables; the
//     quantisation records) is the one an engine run with no rules leaves; the evaluator gives exactly the outputs it
//     gave before;
//   - NaN equals NaN only in a case with `nan_equal`;
//   - convergence: a second fuse_ops run over the result fires nothing;
//   - `passes` limits both runs to those rule keys; `check` inspects the rewritten graph;
//     `queries` are what the rules are handed of the layers above them (none by default).
// A failed check prints the reasons rules gave when they declined during the run.
// Near misses: for each row with a pattern that a fire case of the table names, the first
// such case where the pattern matches gives one variant per condition of the pattern (a tie
// cut, a constant computed or off its value, an outside reader or a graph output on an
// intermediate, an attribute changed); the row's rule, called on the same nodes as the
// engine calls it, declines each with that condition's id and leaves the graph alone
// (expect_near_misses).
// expect_rule_declines calls a rule (or a row: its pattern matched first) directly, for a match that the engine's walk
// does not reach or a model that the evaluator cannot run. A decline without a reason (an empty patch or reason) fails
// both: it is an error under VEXA_STRICT_PASSES=1, which the tests set.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "error_model.h"
#include "error_of.h"
#include "evaluator/ir/ir_session.h"
#include "graph_validity.h"
#include "model_builder.h"
#include "run_graph.h"
#include "support/array.h"
#include "vexa/core_helpers/core_helpers.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/opt_engine/opt_support.h"

namespace vexa::test {

struct RuleCase {
  std::string name;
  onnx::ModelProto model;
  bool fires = true;
  // The rows that must fire (each at least once); in a must-not-fire case, the rows whose
  // chain matches and whose rule declines.
  std::vector<std::string> rows;
  // In a must-not-fire case, text that the reason of a decline of each row holds.
  std::string reason;
  // In a must-not-fire case, the condition id a decline of each row gives ("tie:x").
  std::string declines;
  // Exact counts of the listed op types after the run (others unchecked).
  std::map<std::string, int64_t> op_counts;
  // The rule keys expected to fire, in firing order (empty: not checked).
  std::vector<std::string> fired;
  IRGraphOptions options;
  std::optional<QuantTab> quant_tab;
  // Float tolerances replacing the rounding bound (atol + rtol |want| per element).
  std::optional<double> atol, rtol;
  // NaN in the outputs before the rewrite equals NaN after it.
  bool nan_equal = false;
  // Sizes of graph inputs with symbolic dimensions, by input name.
  std::map<std::string, Shape> feed_shapes;
  // Only these rule keys are tried (none: every row of the tables).
  std::optional<std::vector<std::string>> passes;
  // Further checks of the rewritten graph (perms, constants' layout), run when it fired.
  std::function<void(const IRGraph&)> check;
  // The queries of the layers above the rules, in the rules' context.
  RuleQueries queries;
  // Input-shape sets (two or more, largest first; each input's shape by name, the model
  // declaring the first): the graph holds them as a build with dynamic_input does, and the
  // outputs are compared in every set, each set's graph from its own sizes and constants.
  std::vector<std::map<std::string, Shape>> shape_sets;
  // A graph that its build quantises (do_quantization).
  bool quantised = false;
};

// The nodes named `names`, in that order; none (and a failure) when one is missing.
inline std::optional<MatchedNodes> nodes_named(const IRGraph& ir, const std::vector<std::string>& names) {
  MatchedNodes nodes;
  for (const std::string& name : names)
    for (int i = 0; i < ir.node().size(); ++i)
      if (ir.node().Get(i).name() == name) nodes.push_back(&ir.node().Get(i));
  if (nodes.size() == names.size()) return nodes;
  ADD_FAILURE() << "not every node of " << ::testing::PrintToString(names);
  return std::nullopt;
}

// Calls `proc` on the nodes named `names` (pattern order) and applies its patch as the rule
// engine does; true when it fired. For rules that no table lists.
// A row: its pattern matched first, as the engine calls it.
inline bool apply_rule(IRGraph& ir, const RuleRow& row, const std::vector<std::string>& names, QuantTab& tab,
                       RuleQueries queries = {}) {
  const std::optional<MatchedNodes> nodes = nodes_named(ir, names);
  if (!nodes) return false;
  RuleResult r = call_rule_row(row, ir, *nodes, rule_context(ir, tab, queries));
  if (!r.fired()) return false;
  apply_patch(ir, r.patch(), {.quant_tab = &tab, .matched = &*nodes, .rule = "under_test"});
  return true;
}
inline bool apply_rule(IRGraph& ir, const RuleProc& proc, const std::vector<std::string>& names, QuantTab& tab,
                       RuleQueries queries = {}) {
  return apply_rule(ir, RuleRow{.key = "under_test", .ops = {"-"}, .proc = proc}, names, tab, queries);
}

inline std::string declines_text(const GraphOptimizer& opt) {
  std::string s;
  for (const RuleDecline& d : opt.rule_declines)
    s += "  " + d.rule + " at '" + d.node + "'" + (d.condition.empty() ? "" : " [" + d.condition + "]") + ": " +
         d.reason + "\n";
  return s.empty() ? "  (no rule declined)\n" : s;
}

// A must-not-fire case: each of its rows is in the tables, matched and declined, with the
// case's reason when it gives one.
inline void expect_rows_declined(const RuleCase& c, const RuleGroups& tables, const GraphOptimizer& opt) {
  EXPECT_FALSE(c.rows.empty()) << "a must-not-fire case names the rows that decline";
  for (const std::string& row : c.rows) {
    bool listed = false;
    for (RuleTableView t : {tables.fuse, tables.convert, tables.hardware})
      listed = listed || std::any_of(t.begin(), t.end(), [&](const RuleRow& r) { return r.key == row; });
    if (!listed) {
      ADD_FAILURE() << "no row '" << row << "' in the tables";
      continue;
    }
    bool declined = false, with_reason = false, with_condition = false;
    for (const RuleDecline& d : opt.rule_declines) {
      if (d.rule != row) continue;
      declined = true;
      with_reason = with_reason || d.reason.find(c.reason) != std::string::npos;
      with_condition = with_condition || c.declines.empty() || d.condition == c.declines;
    }
    EXPECT_TRUE(declined) << "the row '" << row
                          << "' never declined: its op chain matched nowhere, or the engine refused the match";
    EXPECT_TRUE(!declined || with_reason) << "no decline of '" << row << "' gives the reason '" << c.reason << "'";
    EXPECT_TRUE(!declined || with_condition)
        << "no decline of '" << row << "' gives the condition '" << c.declines << "'";
  }
}

// The case's graph: its shape sets registered (register_shape_sets), and marked quantised
// when the case is.
inline std::unique_ptr<IRGraph> case_graph(const RuleCase& c) {
  auto ir = std::make_unique<IRGraph>(c.model, c.options);
  if (!c.shape_sets.empty()) register_shape_sets(*ir, c.shape_sets);
  if (c.quantised) ir->do_quantization = true;
  return ir;
}

// Shape set `s` of the graph as a graph of its own (shape_set_model).
inline std::unique_ptr<IRGraph> shape_set_graph(const IRGraph& ir, int64_t s) {
  return std::make_unique<IRGraph>(shape_set_model(ir, s), IRGraphOptions{.initializer_dat = ir.initializer_dat});
}

// The two graphs hold the same model, weights held apart and dynamic shape tables; the
// differences are reported.
inline void expect_same_graph(const IRGraph& got, const IRGraph& want) {
  google::protobuf::util::MessageDifferencer diff;
  std::string report;
  diff.ReportDifferencesToString(&report);
  EXPECT_TRUE(diff.Compare(want.model, got.model)) << "the model changed:\n" << report;
  const auto same_arrays = [](const auto& a, const auto& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->shape() == b->shape() && a->dtype() == b->dtype() && !values_differ(*a, *b)));
  };
  if (got.initializer_dat && want.initializer_dat && got.initializer_dat != want.initializer_dat) {
    EXPECT_EQ(got.initializer_dat->size(), want.initializer_dat->size()) << "weights held apart";
    for (const auto& [name, a] : *want.initializer_dat) {
      auto it = got.initializer_dat->find(name);
      EXPECT_TRUE(it != got.initializer_dat->end() && same_arrays(std::optional<Array>(it->second), std::optional(a)))
          << "weight '" << name << "' held apart changed";
    }
  }
  EXPECT_EQ(got.dynamic_shapes.has_value(), want.dynamic_shapes.has_value());
  if (got.dynamic_shapes && want.dynamic_shapes) {
    EXPECT_TRUE(*got.dynamic_shapes == *want.dynamic_shapes);
  }
  EXPECT_EQ(got.dynamic_diff.has_value(), want.dynamic_diff.has_value());
  if (got.dynamic_diff && want.dynamic_diff) {
    EXPECT_EQ(got.dynamic_diff->size(), want.dynamic_diff->size()) << "dynamic constants";
    for (const auto& [name, sets] : *want.dynamic_diff) {
      auto it = got.dynamic_diff->find(name);
      ASSERT_TRUE(it != got.dynamic_diff->end()) << "dynamic constant '" << name << "' gone";
      ASSERT_EQ(it->second.size(), sets.size());
      for (size_t s = 0; s < sets.size(); ++s)
        EXPECT_TRUE(same_arrays(it->second[s], sets[s])) << "dynamic constant '" << name << "' set " << s;
    }
  }
}

struct DeclineCall {
  std::string reason;    // text that the decline's reason holds (empty: any reason)
  std::string declines;  // the condition id the decline gives (empty: any)
  IRGraphOptions options;
  std::optional<QuantTab> quant_tab;
  RuleQueries queries;  // in the rule's context
};

// Calls `proc` on the nodes named `names` (pattern order) of `model` as the engine calls a row
// whose chain matched, and expects a decline: no patch, a reason (holding `call.reason`),
// and the graph and the quantisation records as a graph made afresh from the model holds
// them.
// For matches the engine's walk does not reach and models the evaluator cannot run; a case
// of run_rule_cases checks more.
inline void expect_rule_declines(const onnx::ModelProto& model, const RuleRow& row,
                                 const std::vector<std::string>& names, const DeclineCall& call = {}) {
  install_op_extension_hooks();
  IRGraph ir(model, call.options);
  const std::optional<MatchedNodes> nodes = nodes_named(ir, names);
  if (!nodes) return;
  QuantTab tab = call.quant_tab.value_or(QuantTab{});
  std::optional<RuleResult> result;
  try {
    result.emplace(call_rule_row(row, ir, *nodes, rule_context(ir, tab, call.queries)));
  } catch (const DeclineWithoutReason& e) {
    ADD_FAILURE() << "the rule declined without a reason: " << e.detail();
    return;
  }
  const RuleResult& r = *result;
  EXPECT_FALSE(r.fired()) << "the rule fired on " << ::testing::PrintToString(names);
  EXPECT_NE(r.reason().find(call.reason), std::string::npos)
      << "the reason '" << r.reason() << "' does not hold '" << call.reason << "'";
  if (!call.declines.empty()) {
    EXPECT_EQ(r.condition(), call.declines) << "the reason: " << r.reason();
  }
  expect_same_graph(ir, IRGraph(model, call.options));
  EXPECT_TRUE(tab == call.quant_tab.value_or(QuantTab{})) << "the quantisation records changed";
}

inline void expect_rule_declines(const onnx::ModelProto& model, const RuleProc& proc,
                                 const std::vector<std::string>& names, const DeclineCall& call = {}) {
  expect_rule_declines(model, RuleRow{.key = "under_test", .ops = {"-"}, .proc = proc}, names, call);
}

// A graph's outputs on a feed before a rewrite, and the comparison after it: within the sum of
// the two graphs' rounding bounds (error_model.h), bit for bit where both only move, copy and
// select data; `atol`/`rtol` replace the bounds by that tolerance. For rules called directly
// as for run_rule_cases.
class OutputsBefore {
 public:
  OutputsBefore(IRGraph& ir, const SessionFeed& feed, bool tolerance = false)
      : feed_(feed), names_(ir.outputs), values_(Session(ir).run(feed)) {
    if (!tolerance) bounds_ = rounding_bounds(ir, feed);
  }
  const std::vector<Array>& values() const { return values_; }

  void expect_kept(IRGraph& ir, std::optional<double> atol = std::nullopt, std::optional<double> rtol = std::nullopt,
                   bool nan_equal = false) const {
    const std::vector<Array> after = Session(ir).run(feed_);
    ASSERT_EQ(after.size(), values_.size());
    const bool tolerance = atol || rtol;
    const std::vector<Array> bounds_after = tolerance ? std::vector<Array>{} : rounding_bounds(ir, feed_);
    for (size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE("output " + names_[i] + (tolerance ? " (the case's tolerance)" : " (within the rounding bounds)"));
      if (tolerance)
        expect_outputs_close(after[i], values_[i], atol, rtol, nan_equal);
      else if (bounds_.empty())
        ADD_FAILURE() << "the outputs before were taken for a tolerance, and none is given";
      else
        expect_within_bound(after[i], values_[i], add(bounds_[i], bounds_after[i]), nan_equal);
    }
  }

 private:
  SessionFeed feed_;
  std::vector<std::string> names_;
  std::vector<Array> values_, bounds_;
};

// A variant of a firing case's model that breaks one condition of a row's pattern, or one
// tie, constant or reader of its match that no condition of the pattern covers.
struct NearMiss {
  // The id the row must decline with; empty: no condition covers the change, so the row
  // declines or rewrites the variant keeping its outputs.
  std::string condition;
  std::string what;  // what was changed
  onnx::ModelProto model;
};

// The value info of `name` in `ir` (element type and shape), for a graph input or output
// made of it; none when either is unknown.
inline std::optional<onnx::ValueInfoProto> value_info_of(const IRGraph& ir, const std::string& name,
                                                         const std::string& as) {
  const std::optional<DimList> shape = ir.get_shape(name);
  const std::optional<DType> dtype = ir.get_dtype(name);
  if (!shape || !dtype) return std::nullopt;
  return vinfo(as, *shape, *dtype);
}

// One change of a near miss: at input `input` of the model's node `node` (tie: the input
// reads a tensor of its own; computed: it reads the constant through an Identity; off: a
// constant of all `off`), on the node's attribute (attr), or on its output 0 (an outside
// reader, a graph output). False when it cannot be made (a tensor of unknown type or shape).
inline bool near_miss_change(const IRGraph& ir, onnx::GraphProto& g, int node, rules::Pattern::Condition::Kind kind,
                             int input, double off, const onnx::AttributeProto* attr, std::string& what,
                             const std::string& value = {}) {
  using K = rules::Pattern::Condition::Kind;
  onnx::NodeProto& n = *g.mutable_node(node);
  const std::string name = n.name();
  const std::string t = input >= 0 && input < n.input_size() ? n.input(input) : "";
  const std::string at = "'" + name + "' input " + std::to_string(input);
  switch (kind) {
    case K::tie: {
      const std::string fresh = t + "_near_miss";
      if (const std::optional<Array> value = ir.get_const(t)) {
        *g.add_initializer() = to_tensor_proto(*value, fresh);
      } else {
        const auto vi = value_info_of(ir, t, fresh);
        if (!vi) return false;
        *g.add_input() = *vi;
        // The new input, and the old one when it is a graph input, are read beside the match
        // too, so that a rewrite dropping either keeps the interface and is judged by its values.
        for (const std::string& read : {t, fresh}) {
          if (read == t && !ir.is_graph_input(t)) continue;
          const auto kept = value_info_of(ir, t, read + "_kept");
          if (!kept) return false;
          onnx::NodeProto keep;
          keep.set_op_type("Identity");
          keep.set_name("near_miss_keep_" + read);
          keep.add_input(read);
          keep.add_output(read + "_kept");
          g.mutable_node()->Add(std::move(keep));
          *g.add_output() = *kept;
        }
      }
      n.set_input(input, fresh);
      what = at + " reads '" + fresh + "' for '" + t + "'";
      return true;
    }
    case K::each_input:
    case K::computed: {
      onnx::NodeProto id;
      id.set_op_type("Identity");
      id.set_name("near_miss_identity");
      id.add_input(t);
      id.add_output(t + "_computed");
      n.set_input(input, t + "_computed");
      g.mutable_node()->Add(std::move(id));
      for (int j = g.node_size() - 1; j > node; --j) g.mutable_node()->SwapElements(j, j - 1);  // before its reader
      what = at + (kind == K::computed ? " computed from '" : " read through an Identity from '") + t + "'";
      return true;
    }
    case K::off_value: {
      const std::optional<Array> value = ir.get_const(t);
      if (!value) return false;
      Array v(DType::float64, value->shape());
      for (double& x : v.mutable_values<double>()) x = off;
      *g.add_initializer() = to_tensor_proto(v.astype(value->dtype()), t + "_off");
      n.set_input(input, t + "_off");
      what = at + " of all " + std::to_string(off);
      return true;
    }
    case K::attr: {
      bool set = false;
      for (onnx::AttributeProto& have : *n.mutable_attribute())
        if (have.name() == attr->name()) {
          have = *attr;
          set = true;
        }
      if (!set) *n.add_attribute() = *attr;
      what = "'" + name + "' takes another " + attr->name();
      return true;
    }
    case K::outside_reader: {
      const auto vi = value_info_of(ir, n.output(0), "near_miss_reader");
      if (!vi) return false;
      onnx::NodeProto r;
      r.set_op_type("Identity");
      r.set_name("near_miss_reader");
      r.add_input(n.output(0));
      r.add_output("near_miss_reader");
      g.mutable_node()->Add(std::move(r));
      *g.add_output() = *vi;
      what = "'" + n.output(0) + "' read outside the match";
      return true;
    }
    case K::graph_output: {
      const auto vi = value_info_of(ir, n.output(0), n.output(0));
      if (!vi) return false;
      *g.add_output() = *vi;
      what = "'" + n.output(0) + "' a graph output";
      return true;
    }
    case K::each_reader: {
      if (input < 0 || input >= n.output_size()) return false;
      const std::string out = n.output(input);
      const auto vi = value_info_of(ir, out, "near_miss_reader");
      if (!vi) return false;
      onnx::NodeProto r;
      r.set_op_type("Identity");
      r.set_name("near_miss_reader");
      r.add_input(out);
      r.add_output("near_miss_reader");
      g.mutable_node()->Add(std::move(r));
      *g.add_output() = *vi;
      what = "'" + out + "' read by another node too";
      return true;
    }
    case K::add_sibling: {
      // A copy of the node on the same inputs, its outputs graph outputs.
      onnx::NodeProto sib = n;
      sib.set_name(name + "_near_miss_sibling");
      for (int k = 0; k < sib.output_size(); ++k) {
        if (sib.output(k).empty()) continue;
        const auto vi = value_info_of(ir, n.output(k), n.output(k) + "_near_miss_sibling");
        if (!vi) return false;
        sib.set_output(k, n.output(k) + "_near_miss_sibling");
        *g.add_output() = *vi;
      }
      g.mutable_node()->Add(std::move(sib));
      what = "a sibling beside '" + name + "'";
      return true;
    }
    case K::other_dtype:
    case K::unknown_dim: {
      // The value's type as the graph states it: a graph input, output or value info.
      std::vector<onnx::ValueInfoProto*> infos;
      for (auto* list : {g.mutable_input(), g.mutable_output(), g.mutable_value_info()})
        for (onnx::ValueInfoProto& vi : *list)
          if (vi.name() == value) infos.push_back(&vi);
      if (infos.empty() || ir.is_const(value)) return false;
      for (onnx::ValueInfoProto* vi : infos) {
        onnx::TypeProto::Tensor& tt = *vi->mutable_type()->mutable_tensor_type();
        if (kind == K::other_dtype) {
          tt.set_elem_type(tt.elem_type() == onnx::TensorProto::FLOAT ? onnx::TensorProto::INT32
                                                                      : onnx::TensorProto::FLOAT);
        } else {
          const int rank = tt.shape().dim_size();
          const int axis = input < 0 ? input + rank : input;
          if (axis < 0 || axis >= rank) return false;
          tt.mutable_shape()->mutable_dim(axis)->set_dim_param("near_miss_n");
        }
      }
      what = "'" + value + (kind == K::other_dtype ? "' of another element type" : "' with an unknown dim");
      return true;
    }
  }
  return false;
}

// The near misses of `row`'s pattern on its first match in `model` (nodes in walk order),
// with the names of the matched chain nodes in `names`: one variant per condition of the
// pattern, then one per tie, constant and intermediate of the match that no condition
// covers (a tensor two matched nodes read, a matched node's output another reads, a
// constant; an outside reader or graph output only where the op chain does not refuse it).
// None when the pattern matches nowhere; a change that cannot be made is left out.
inline std::vector<NearMiss> near_misses(const RuleRow& row, const onnx::ModelProto& model,
                                         const IRGraphOptions& options, std::vector<std::string>& names,
                                         size_t alternative = 0) {
  using K = rules::Pattern::Condition::Kind;
  std::vector<NearMiss> out;
  if (!row.pattern && alternative >= row.patterns.size()) return out;
  const rules::Pattern& pat = row.pattern ? *row.pattern : *row.patterns[alternative].pattern;
  IRGraph ir(model, options);
  std::optional<rules::Match> found;
  for (int64_t i = 0; i < ir.node().size() && !found; ++i) {
    const auto chain = match_chain(ir, row, i);
    if (!chain) continue;
    const MatchedNodes nodes(chain->begin(), chain->end());
    // An alternative the engine takes there: the first that matches.
    rules::Match m = row.pattern ? pat.match(ir, nodes) : rules::match_named(ir, nodes, row.patterns);
    if (!m || (!row.pattern && m.alternative() != row.patterns[alternative].name)) continue;
    found = m;
    names.clear();
    for (const onnx::NodeProto* n : nodes) names.push_back(n->name());
  }
  if (!found) return out;
  const rules::Match& m = *found;
  const auto model_node = [&](const onnx::NodeProto& n) {
    for (int k = 0; k < model.graph().node_size(); ++k)
      if (!n.name().empty() && model.graph().node(k).name() == n.name()) return k;
    return -1;
  };
  struct Spot {
    K kind;
    size_t node;  // pattern node
    int input;
    size_t copy = 0;  // of a repeated node
    bool operator==(const Spot&) const = default;
  };
  std::vector<Spot> spots;
  const auto add = [&](const Spot& at, std::string condition, double off, const onnx::AttributeProto* attr,
                       size_t copy = 0, const std::string& value = {}) {
    const std::vector<const onnx::NodeProto*> copies = m.nodes(pat.node_name(at.node));
    if (copy >= copies.size()) return;
    const int k = model_node(*copies[copy]);
    if (k < 0) return;
    NearMiss v{.condition = std::move(condition), .model = model};
    if (!near_miss_change(ir, *v.model.mutable_graph(), k, at.kind, at.input, off, attr, v.what,
                          value.empty() ? value : m.value(value)))
      return;
    out.push_back(std::move(v));
  };
  for (const rules::Pattern::Condition& c : pat.conditions()) {
    const bool on_input = c.kind == K::tie || c.kind == K::computed || c.kind == K::off_value;
    const bool repeated = pat.repeated(c.node);
    const int input = on_input                   ? (repeated ? static_cast<int>(c.slot) : m.input_at(c.node, c.slot))
                      : c.kind == K::each_input  ? static_cast<int>(c.slot)
                      : c.kind == K::each_reader ? static_cast<int>(c.slot)
                      : c.kind == K::unknown_dim ? static_cast<int>(static_cast<int64_t>(c.slot))
                                                 : -1;
    const Spot at{c.kind, c.node, input, c.copy};
    onnx::AttributeProto other;
    if (c.kind == K::attr) {
      const std::vector<const onnx::NodeProto*> copies = m.nodes(pat.node_name(c.node));
      other = pat.attr(c.node, c.attr).other(*copies[std::min(c.copy, copies.size() - 1)]);
    }
    spots.push_back(at);
    add(at, c.id, c.off, &other, c.copy, c.value);
  }
  // What the match shows and no condition covers.
  // Every bound node with its pattern node and copy: a repeated node's copies each.
  struct Bound {
    const onnx::NodeProto* node;
    size_t pattern_node, copy;
  };
  std::vector<Bound> bound_at;
  for (size_t i = 0; i < pat.size(); ++i) {
    const std::vector<const onnx::NodeProto*> copies = m.nodes(pat.node_name(i));
    for (size_t k = 0; k < copies.size(); ++k) bound_at.push_back({copies[k], i, k});
  }
  const std::vector<const onnx::NodeProto*> bound = m.all_nodes();
  const auto is_bound_output = [&](const std::string& t) {
    return std::any_of(bound.begin(), bound.end(), [&](const onnx::NodeProto* n) {
      return std::find(n->output().begin(), n->output().end(), t) != n->output().end();
    });
  };
  std::vector<std::string> seen;
  const size_t chained = row.ops.size();
  for (const Bound& b : bound_at) {
    const onnx::NodeProto& n = *b.node;
    const size_t i = b.pattern_node;
    for (int p = 0; p < n.input_size(); ++p) {
      const std::string& t = n.input(p);
      if (t.empty()) continue;
      const bool shared = is_bound_output(t) || std::find(seen.begin(), seen.end(), t) != seen.end();
      seen.push_back(t);
      for (const K kind : {K::tie, K::computed}) {
        const Spot at{kind, i, p, b.copy};
        if ((kind == K::tie ? !shared : !ir.is_const(t)) || std::find(spots.begin(), spots.end(), at) != spots.end())
          continue;
        spots.push_back(at);
        add(at, "", 0, nullptr, b.copy);
      }
    }
    if (b.copy > 0) continue;
    const bool read_inside = std::any_of(bound.begin(), bound.end(), [&](const onnx::NodeProto* r) {
      return std::find(r->input().begin(), r->input().end(), n.output(0)) != r->input().end();
    });
    if (!read_inside || n.output_size() == 0) continue;
    // Along the chain the walk refuses both before the rule is asked.
    const bool in_chain = i + 1 < chained;
    for (const K kind : {K::outside_reader, K::graph_output}) {
      const Spot at{kind, i, -1};
      if (in_chain && (kind == K::graph_output || row.n_pre_nodes.empty())) continue;
      if (std::find(spots.begin(), spots.end(), at) != spots.end()) continue;
      spots.push_back(at);
      add(at, "", 0, nullptr);
    }
  }
  return out;
}

// A near miss no condition covers: the row declines (or the engine would refuse its patch),
// or it rewrites the variant keeping its outputs in a valid graph.
inline void expect_declined_or_kept(const NearMiss& v, const RuleRow& row, const std::vector<std::string>& names,
                                    const RuleCase& c, uint64_t seed) {
  IRGraph ir(v.model, c.options);
  const SessionFeed feed = seeded_feed(ir, seed, c.feed_shapes);
  const OutputsBefore before(ir, feed, c.atol || c.rtol);
  QuantTab tab;
  const std::optional<MatchedNodes> nodes = nodes_named(ir, names);
  if (!nodes) return;
  RuleResult r = call_rule_row(row, ir, *nodes, rule_context(ir, tab));
  if (!r.fired() || patch_refusal(ir, r.patch())) return;  // declined, or refused as the engine refuses it
  apply_patch(ir, r.patch(), {.quant_tab = &tab, .matched = &*nodes, .rule = row.key});
  ir.rebuild({});  // as the engine does after a walk that fired
  // A fault the variant has after a rebuild of its own is not the rewrite's (a Reshape to a
  // computed shape leaves inference no output shape).
  IRGraph plain(v.model, c.options);
  plain.rebuild({});
  const std::vector<std::string> had = graph_faults(plain);
  for (const std::string& fault : graph_faults(ir))
    if (std::find(had.begin(), had.end(), fault) == had.end()) ADD_FAILURE() << "the rewritten graph: " << fault;
  before.expect_kept(ir, c.atol, c.rtol, c.nan_equal);
}

// The near misses of each row of `tables` with a pattern that a fire case of `cases` names,
// from the first such case where the pattern matches (see the header comment). Gives the
// number of near misses checked.
inline size_t expect_near_misses(std::span<const RuleCase> cases, const RuleGroups& tables, uint64_t seed = 0) {
  size_t checked = 0;
  std::vector<std::string> done;
  for (RuleTableView t : {tables.fuse, tables.convert, tables.hardware})
    for (const RuleRow& row : t) {
      if ((!row.pattern && row.patterns.empty()) || std::find(done.begin(), done.end(), row.key) != done.end())
        continue;
      EXPECT_EQ(error_of([&] { check_rule_row(row); }), "<no error>") << "the row '" << row.key << "'";
      // One pass per alternative, each from the first case on which the row takes it.
      for (size_t alt = 0; alt < std::max<size_t>(1, row.patterns.size()); ++alt)
        for (const RuleCase& c : cases) {
          const auto names_row = [&](const std::vector<std::string>& keys) {
            return std::find(keys.begin(), keys.end(), row.key) != keys.end();
          };
          if (!c.fires || (!names_row(c.rows) && !names_row(c.fired))) continue;
          std::vector<std::string> names;
          const std::vector<NearMiss> variants = near_misses(row, c.model, c.options, names, alt);
          if (names.empty()) continue;
          if (alt + 1 >= row.patterns.size()) done.push_back(row.key);
          size_t pinned = 0;
          for (const NearMiss& v : variants) {
            SCOPED_TRACE("near miss of " + row.key + " from '" + c.name + "': " + v.what +
                         (v.condition.empty() ? std::string(" (no condition)") : " (" + v.condition + ")"));
            if (v.condition.empty()) {
              expect_declined_or_kept(v, row, names, c, seed);
            } else {
              expect_rule_declines(v.model, row, names, {.declines = v.condition, .options = c.options});
              ++pinned;
            }
            ++checked;
          }
          std::cout << "[near misses] " << row.key
                    << (row.patterns.empty() ? std::string() : " (" + row.patterns[alt].name + ")") << ": " << pinned
                    << " declining with their condition, " << variants.size() - pinned << " uncovered, from '" << c.name
                    << "'\n";
          break;
        }
    }
  return checked;
}

// With VEXA_RULE_CORPUS set to a folder, each case's model is written there as
// <test>.<case>.onnx beside a .rows file (the rows it names, one a line, then "feed <input>
// <sizes>" lines and the case's pass list as a "passes <keys>" line): the rule fuzzer's corpus
// (tests/rule_fuzz).
inline void write_case_to_corpus(const RuleCase& c) {
  const char* dir = std::getenv("VEXA_RULE_CORPUS");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!dir || !*dir || !test || c.quant_tab) return;
  std::string stem = std::string(test->test_suite_name()) + "." + test->name() + "." + c.name;
  for (char& ch : stem)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-') ch = '_';
  const std::string base = std::string(dir) + "/" + stem.substr(0, 180);
  std::ofstream(base + ".onnx", std::ios::binary) << c.model.SerializeAsString();
  std::ofstream rows(base + ".rows");
  for (const std::string& r : c.rows) rows << r << "\n";
  for (const std::string& r : c.fired) rows << r << "\n";
  if (c.passes) {
    rows << "passes";
    for (const std::string& k : *c.passes) rows << " " << k;
    rows << "\n";
  }
  for (const auto& [name, shape] : c.feed_shapes) {
    rows << "feed " << name;
    for (int64_t d : shape) rows << " " << d;
    rows << "\n";
  }
}

inline void run_rule_cases(std::span<const RuleCase> cases, const RuleGroups& tables, uint64_t seed = 0) {
  install_op_extension_hooks();
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_case_to_corpus(c);
    const std::unique_ptr<IRGraph> graph = case_graph(c);
    IRGraph& ir = *graph;
    const SessionFeed feed = seeded_feed(ir, seed, c.feed_shapes);
    const std::vector<std::string> outputs = ir.outputs;
    const OutputsBefore before(ir, feed, !c.fires || c.atol || c.rtol);
    // The sets after the first, each on its own graph.
    std::vector<OutputsBefore> before_sets;
    for (size_t s = 1; s < c.shape_sets.size(); ++s) {
      const std::unique_ptr<IRGraph> set = shape_set_graph(ir, static_cast<int64_t>(s));
      before_sets.emplace_back(*set, seeded_feed(*set, seed + s, c.shape_sets[s]), !c.fires || c.atol || c.rtol);
    }
    const auto expect_sets_kept = [&](std::optional<double> atol, std::optional<double> rtol) {
      for (size_t s = 1; s < c.shape_sets.size(); ++s) {
        SCOPED_TRACE("shape set " + std::to_string(s));
        before_sets[s - 1].expect_kept(*shape_set_graph(ir, static_cast<int64_t>(s)), atol, rtol, c.nan_equal);
      }
    };

    QuantTab tab = c.quant_tab.value_or(QuantTab{});
    GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
    opt.rule_groups = tables;
    opt.rule_queries = c.queries;
    opt.fuse_ops(tab, {.passes = c.passes});
    SCOPED_TRACE("decline reasons:\n" + declines_text(opt));

    if (!c.fires) {
      EXPECT_TRUE(opt.rules_fired.empty()) << "fired: " << ::testing::PrintToString(opt.rules_fired);
      expect_rows_declined(c, tables, opt);
      // The same run without rules: what the engine's own upkeep leaves.
      const std::unique_ptr<IRGraph> untouched = case_graph(c);
      QuantTab untouched_tab = c.quant_tab.value_or(QuantTab{});
      GraphOptimizer plain(*untouched, nullptr, nullptr, nullptr);
      plain.rule_groups = {};
      plain.fuse_ops(untouched_tab);  // no tables: no pass list to name their keys
      expect_same_graph(ir, *untouched);
      EXPECT_TRUE(tab == untouched_tab) << "the quantisation records changed";
      before.expect_kept(ir, 0.0, 0.0, c.nan_equal);
      expect_sets_kept(0.0, 0.0);
      continue;
    }
    EXPECT_FALSE(opt.rules_fired.empty()) << "no rule fired";
    EXPECT_FALSE(c.rows.empty() && c.fired.empty()) << "a fire case names the rows that must fire";
    for (const std::string& row : c.rows)
      EXPECT_TRUE(std::find(opt.rules_fired.begin(), opt.rules_fired.end(), row) != opt.rules_fired.end())
          << "the row '" << row << "' did not fire; fired: " << ::testing::PrintToString(opt.rules_fired);
    if (!c.fired.empty()) {
      EXPECT_EQ(opt.rules_fired, c.fired);
    }
    for (const auto& [op, want] : c.op_counts) {
      int64_t n = 0;
      for (const auto& node : ir.node()) n += node.op_type() == op ? 1 : 0;
      EXPECT_EQ(n, want) << "count of " << op;
    }
    EXPECT_EQ(ir.outputs, outputs);
    for (const std::string& fault : graph_faults(ir)) ADD_FAILURE() << "the rewritten graph: " << fault;
    if (c.check) c.check(ir);
    before.expect_kept(ir, c.atol, c.rtol, c.nan_equal);
    expect_sets_kept(c.atol, c.rtol);
    opt.fuse_ops(tab, {.passes = c.passes});
    EXPECT_TRUE(opt.rules_fired.empty()) << "a second run still fires: " << ::testing::PrintToString(opt.rules_fired);
  }
  expect_near_misses(cases, tables, seed);
}

}  // namespace vexa::test

namespace vexa {
namespace test_common = test;
}

#include "oracle.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <set>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "../common/error_model.h"
#include "../common/graph_validity.h"
#include "../common/run_graph.h"
#include "direct_rows.h"
#include "evaluator/ir/ir_session.h"
#include "gen.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/model_graph/shape_inference.h"
#include "vexa/op_extensions/op_extensions.h"
#include "vexa/opt_engine/graph_optimizer.h"
#include "vexa/quant_queries/no_quant.h"
#include "vexa/rule_table/module_tables.h"
#include "vexa/rules/common/conv_layout.h"
#include "vexa/rules/common/helpers.h"
#include "vexa/rules/common/patch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::fuzz {

const char* check_name(Check c) {
  switch (c) {
    case Check::none: return "none";
    case Check::exception: return "exception";
    case Check::invalid_result: return "invalid-result";
    case Check::interface: return "interface";
    case Check::numeric: return "numeric";
    case Check::loop_guard: return "loop-guard";
    case Check::crash: return "crash";
    case Check::timeout: return "timeout";
    case Check::order: return "order";
    case Check::shape_sets: return "shape-sets";
  }
  return "?";
}

std::vector<FuzzRow> all_rows() {
  std::vector<FuzzRow> out;
  for (const rules::RuleModule& m : rules::rule_modules()) {
    const RuleGroups g = m.rules();
    const std::pair<const char*, RuleTableView> tables[] = {
        {"fuse", g.fuse}, {"convert", g.convert}, {"hardware", g.hardware}};
    for (const auto& [name, table] : tables)
      for (const RuleRow& row : table) {
        FuzzRow r{row.key, std::string(m.name) + "/" + name, row, {}};
        if (std::string_view(name) == "fuse") r.groups.fuse = table;
        if (std::string_view(name) == "convert") r.groups.convert = table;
        if (std::string_view(name) == "hardware") r.groups.hardware = table;
        out.push_back(std::move(r));
      }
  }
  for (const DirectRow& d : direct_rows()) {
    FuzzRow r{d.row.key, d.module + "/direct", d.row, {}};
    r.groups.fuse = RuleTableView(&d.row, 1);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

constexpr Approximation kApproximations[] = {
    {"replace_torch_gelu2", 4.8e-4, 0,
     "the tanh approximation of GELU becomes its erf definition: |tanh-GELU(x) - erf-GELU(x)| is at most 4.73e-4 "
     "over every float32 x"},
    {"replace_torch_tanh_gelu", 4.8e-4, 4e-6,
     "the same replacement; the row takes the constants 1 and 0.5 within 1e-6"},
};

}  // namespace

const Approximation* approximation_of(const std::string& row) {
  for (const Approximation& a : kApproximations)
    if (row == a.row) return &a;
  return nullptr;
}

namespace {

// ---- what the walk's patches wrote ----------------------------------------------------

// Seen through the rules' procedures (the tables copied, each procedure wrapped): every
// constant a patch computed, with the bound of its error against the exact value of what it
// stands for, and the values an approximating row rewrote.
struct WalkRecord {
  struct Fold {
    Array value, bound;
  };
  // By constant and shape set (0 without sets): the runs over the sets make a value per set.
  std::map<std::pair<std::string, int64_t>, Fold> folds;
  std::map<std::string, const Approximation*> approximated;
};
WalkRecord* g_walk = nullptr;

bool same_values(const Array& a, const Array& b) {
  return a.dtype() == b.dtype() && a.shape() == b.shape() && a.to_vector<double>() == b.to_vector<double>();
}

// A written constant's bound: its own rounding (u |c|, and half a subnormal's spacing), plus what the error of each
// computed constant the patch read does to it. That is measured to first order: the read constant moved by +-s E (s
// large enough for the move to outlast its rounding), the rule run again, the larger change of the written constant
// divided by s.
void record_patch(const std::string& key, const RuleProc& proc, const IRGraph& ir, const MatchedNodes& nodes,
                  const RuleContext& cx, const rules::Patch& p) {
  WalkRecord& rec = *g_walk;
  const int64_t set = ir.dynamic_idx.value_or(0);
  if (const Approximation* a = approximation_of(key))
    for (const onnx::NodeProto* n : nodes)
      for (const auto& o : n->output()) rec.approximated[o] = a;
  std::map<std::string, std::pair<Array, std::vector<double>>> written;  // name: value, bound
  for (const rules::Patch::ConstWrite& w : p.consts()) {
    if (!is_float_dtype(w.value.dtype())) continue;
    std::vector<double> e = w.value.to_vector<double>();
    for (double& x : e) x = test::rounding_of(x, w.value.dtype());
    written[w.name] = {w.value, std::move(e)};
  }
  if (written.empty()) return;
  std::set<std::string> read;
  for (const onnx::NodeProto* n : nodes)
    for (const auto& in : n->input())
      if (auto it = rec.folds.find({in, set}); it != rec.folds.end())
        if (const std::optional<Array> v = ir.get_const(in); v && same_values(*v, it->second.value)) read.insert(in);
  constexpr double kS = 16;
  for (const std::string& name : read) {
    const Array v = ir.get_const(name)->copy();
    const std::vector<double> x = v.to_vector<double>(), e = rec.folds.at({name, set}).bound.to_vector<double>();
    std::map<std::string, std::vector<double>> moved_by;
    auto& g = const_cast<IRGraph&>(ir);
    // With a set selected a write is the set's recording: what it held comes back after.
    const auto recorded = g.dynamic_diff_set.find(name);
    const std::optional<ArraySets> held =
        recorded == g.dynamic_diff_set.end() ? std::nullopt : std::optional<ArraySets>(recorded->second);
    for (const double sign : {1.0, -1.0}) {
      std::vector<double> y(x.size());
      for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] + sign * kS * e[i];
      g.set_const(name, Array::from_vector(y, v.shape()).astype(v.dtype()), false);
      std::optional<RuleResult> again;
      try {
        again.emplace(proc(ir, nodes, cx));
      } catch (const std::exception&) {
      }
      g.set_const(name, v, false);
      if (g.dynamic_idx) {
        if (held)
          g.dynamic_diff_set.insert_or_assign(name, *held);
        else
          g.dynamic_diff_set.erase(name);
      }
      if (!again || !again->fired()) continue;
      for (const rules::Patch::ConstWrite& w : again->patch().consts()) {
        auto it = written.find(w.name);
        if (it == written.end() || w.value.shape() != it->second.first.shape()) continue;
        const std::vector<double> a = w.value.to_vector<double>(), b = it->second.first.to_vector<double>();
        std::vector<double>& m = moved_by[w.name];
        m.resize(a.size(), 0.0);
        for (size_t i = 0; i < a.size(); ++i) m[i] = std::max(m[i], std::abs(a[i] - b[i]) / kS);
      }
    }
    for (const auto& [w, m] : moved_by)
      for (size_t i = 0; i < m.size(); ++i) written[w].second[i] += m[i];
  }
  for (auto& [name, vb] : written) rec.folds[{name, set}] = {vb.first, Array::from_vector(vb.second, vb.first.shape())};
}

// The tables with each row's procedure recording its patches while a walk is recorded.
RuleTableView recorded(RuleTableView t) {
  static std::map<const RuleRow*, std::vector<RuleRow>> copies;
  if (t.empty()) return t;
  auto [it, fresh] = copies.try_emplace(t.data());
  if (fresh)
    for (const RuleRow& r : t) {
      RuleRow w = r;
      w.proc = [proc = r.proc, key = r.key](const IRGraph& ir, const MatchedNodes& nodes, const RuleContext& cx) {
        RuleResult res = proc(ir, nodes, cx);
        if (g_walk && res.fired()) record_patch(key, proc, ir, nodes, cx, res.patch());
        return res;
      };
      it->second.push_back(std::move(w));
    }
  return RuleTableView(it->second.data(), it->second.size());
}
RuleGroups recorded(const RuleGroups& g) { return {recorded(g.fuse), recorded(g.convert), recorded(g.hardware)}; }

// The compiler library's answers on the layout of a lowered convolution, of which the
// fuzzer draws one from the model's seed (both are valid).
bool layout_transposes(const rules::ConvLayoutShape&) { return true; }
bool layout_as_it_is(const rules::ConvLayoutShape&) { return false; }

// gtest failures raised by the kit's helpers (outside any test) are caught here.
class Captured {
 public:
  Captured() : reporter_(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results_) {}
  std::optional<std::string> first() const {
    if (results_.size() == 0) return std::nullopt;
    return std::string(results_.GetTestPartResult(0).message());
  }

 private:
  ::testing::TestPartResultArray results_;
  ::testing::ScopedFakeTestPartResultReporter reporter_;
};

bool all_finite(const std::vector<Array>& outs) {
  for (const Array& a : outs) {
    if (!is_float_dtype(a.dtype())) continue;
    for (double x : a.to_vector<double>())
      if (!std::isfinite(x)) return false;
  }
  return true;
}

std::string type_text(const onnx::TypeProto& t) {
  std::string s = std::to_string(t.tensor_type().elem_type()) + " [";
  for (const auto& d : t.tensor_type().shape().dim())
    s += (d.has_dim_value() ? std::to_string(d.dim_value()) : d.dim_param().empty() ? "?" : d.dim_param()) + ",";
  return s + "]";
}

bool same_type(const onnx::TypeProto& a, const onnx::TypeProto& b) {
  const auto &x = a.tensor_type(), &y = b.tensor_type();
  if (x.elem_type() != y.elem_type()) return false;
  if (x.has_shape() != y.has_shape()) return !x.has_shape();  // a shape gained is no loss
  if (!x.has_shape()) return true;
  if (x.shape().dim_size() != y.shape().dim_size()) return false;
  for (int k = 0; k < x.shape().dim_size(); ++k) {
    const auto &p = x.shape().dim(k), &q = y.shape().dim(k);
    if (p.has_dim_value() && q.has_dim_value() && p.dim_value() != q.dim_value()) return false;
    if (p.has_dim_value() && !q.has_dim_value()) return false;
  }
  return true;
}

// The graph's interface: every input (that is no initializer) and output of `before` keeps
// its name, element type and shape, the outputs in order.
std::optional<std::string> interface_fault(const onnx::GraphProto& before, const onnx::GraphProto& after) {
  std::set<std::string> inits;
  for (const auto& t : before.initializer()) inits.insert(t.name());
  for (const auto& in : before.input()) {
    if (inits.count(in.name())) continue;
    const auto it =
        std::find_if(after.input().begin(), after.input().end(), [&](const auto& v) { return v.name() == in.name(); });
    if (it == after.input().end()) return "the graph input '" + in.name() + "' is gone";
    if (!same_type(in.type(), it->type()))
      return "the graph input '" + in.name() + "' is " + type_text(it->type()) + ", was " + type_text(in.type());
  }
  if (after.output_size() != before.output_size())
    return "the graph has " + std::to_string(after.output_size()) + " outputs, had " +
           std::to_string(before.output_size());
  for (int k = 0; k < before.output_size(); ++k) {
    const auto &o = before.output(k), &n = after.output(k);
    if (o.name() != n.name())
      return "graph output " + std::to_string(k) + " is '" + n.name() + "', was '" + o.name() + "'";
    if (!same_type(o.type(), n.type()))
      return "the graph output '" + o.name() + "' is " + type_text(n.type()) + ", was " + type_text(o.type());
  }
  return std::nullopt;
}

// The error model's bounds of the graph's outputs, none when it cannot take a node.
std::optional<std::vector<Array>> bounds_of(IRGraph& ir, const SessionFeed& feed,
                                            const std::vector<std::string>& rounded = {},
                                            const std::map<std::string, Array>& carried = {}) {
  Captured cap;
  std::vector<Array> b;
  try {
    b = test::rounding_bounds(ir, feed, nullptr, rounded, carried);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (cap.first()) return std::nullopt;
  return b;
}

// What the ONNX checker lets through and the operators' definitions do not: pads beside an
// auto_pad, a value of negative extent.
std::optional<std::string> spec_fault(const onnx::ModelProto& m) {
  for (const auto& n : m.graph().node()) {
    bool pads = false, auto_pad = false;
    for (const auto& a : n.attribute()) {
      pads = pads || a.name() == "pads";
      auto_pad = auto_pad || (a.name() == "auto_pad" && a.s() != "NOTSET");
    }
    if (pads && auto_pad) return n.op_type() + " '" + n.name() + "' has pads beside auto_pad";
  }
  onnx::ModelProto typed = m;
  if (!onnx_infer_shapes(typed, nullptr, true)) return std::nullopt;
  for (const auto& v : typed.graph().value_info())
    for (const auto& d : v.type().tensor_type().shape().dim())
      if (d.has_dim_value() && d.dim_value() < 0) return "'" + v.name() + "' has a negative extent";
  return std::nullopt;
}

// The bound a rewrite's output is held to, element by element: the original's bound E_b, the
// roundings of the constants the rewrite folded (its bound E_a over that of its arithmetic
// alone, E_r), and E_r only as far as the original's arithmetic there or kRoundings roundings
// of the element's own magnitude (at least the feeds' unit: seeded floats lie in [-1, 1)) go.
// A rewrite whose arithmetic swamps a value (a selection made a sum with a far larger term)
// lies outside its bound, though the error model bounds that arithmetic.
Array own_bound(const Array& before, const Array& after, const Array& arithmetic, const Array& want) {
  constexpr double kRoundings = 16;
  Array b = add(before, after).astype(DType::float64);
  if (!is_float_dtype(want.dtype()) || before.shape() != want.shape() || after.shape() != want.shape() ||
      arithmetic.shape() != want.shape())
    return b;
  const std::vector<double> w = want.to_vector<double>(), e_b = before.to_vector<double>(),
                            e_a = after.to_vector<double>(), e_r = arithmetic.to_vector<double>();
  auto v = b.mutable_values<double>();
  for (size_t i = 0; i < w.size(); ++i) {
    if (!(v[i] < std::numeric_limits<double>::max())) continue;  // no bound
    const double own = kRoundings * test::rounding_of(std::max(std::abs(w[i]), 1.0), want.dtype());
    const double r = std::min(e_r[i], e_a[i]);
    v[i] = e_b[i] + (e_a[i] - r) + std::min(r, std::max(e_b[i], own));
  }
  return b;
}

// A tolerance for outputs the error model cannot bound: relative to the element type.
Array tolerance_bound(const Array& want) {
  const double tol = want.dtype() == DType::float16 ? 4e-3 : 1e-4;
  Array b(DType::float64, want.shape());
  if (!is_float_dtype(want.dtype())) return b;
  const std::vector<double> w = want.to_vector<double>();
  auto v = b.mutable_values<double>();
  for (size_t i = 0; i < w.size(); ++i) v[i] = tol * (1 + std::abs(w[i]));
  return b;
}

// A value of more elements than a worker's memory takes in a few copies (a mutant that gave
// an extent the size of a conv limit to both sides of a square): no model to fuzz with.
std::optional<std::string> too_large(const onnx::GraphProto& g, const std::map<std::string, Shape>& feed_shapes) {
  constexpr int64_t kMaxElements = int64_t{32} << 20;
  const auto check = [&](const std::string& name, const auto& dims) -> std::optional<std::string> {
    int64_t n = 1;
    for (const int64_t d : dims) {
      if (d <= 0) return std::nullopt;
      if (n > kMaxElements / d) return "'" + name + "' holds more than " + std::to_string(kMaxElements) + " elements";
      n *= d;
    }
    return std::nullopt;
  };
  const auto value = [&](const onnx::ValueInfoProto& v) -> std::optional<std::string> {
    if (auto it = feed_shapes.find(v.name()); it != feed_shapes.end()) return check(v.name(), it->second);
    if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return std::nullopt;
    std::vector<int64_t> dims;
    for (const auto& d : v.type().tensor_type().shape().dim()) dims.push_back(d.has_dim_value() ? d.dim_value() : 0);
    return check(v.name(), dims);
  };
  for (const auto& v : g.input())
    if (auto f = value(v)) return f;
  for (const auto& v : g.value_info())
    if (auto f = value(v)) return f;
  for (const auto& v : g.output())
    if (auto f = value(v)) return f;
  for (const auto& t : g.initializer())
    if (auto f = check(t.name(), t.dims())) return f;
  return std::nullopt;
}

// The recorded dimensions of `model` (graph inputs, outputs and value infos) that the
// original contradicts on its feeds: a value's record where the run gives another size.
// Records of ONNX's own inference stand where the operator gives another size (a ConvTranspose
// with SAME padding, a ceil_mode window starting in the padding): a user model carries them,
// and the rules must take them. So a size the record and the run disagree on is a fault only
// where ONNX, inferring from the feeds' sizes, does not record that same size itself.
std::optional<std::string> record_fault(const onnx::ModelProto& model, IRGraph& ir, const SessionFeed& feed,
                                        const std::vector<Array>& outs) {
  std::map<std::string, Shape> ran;
  for (const auto& [name, a] : feed) ran[name] = a.shape();
  for (size_t i = 0; i < outs.size() && i < ir.outputs.size(); ++i) ran[ir.outputs[i]] = outs[i].shape();
  const auto has_known_dim = [](const onnx::ValueInfoProto& v) {
    for (const auto& d : v.type().tensor_type().shape().dim())
      if (d.has_dim_value()) return true;
    return false;
  };
  if (std::any_of(model.graph().value_info().begin(), model.graph().value_info().end(), has_known_dim)) try {
      Session::observable(ir).run_observed(feed, [&](const session::ObservedValue& v, bool internal) {
        if (!internal && !v.channels_last) ran[v.name] = v.value.shape();
      });
    } catch (const std::exception&) {
      // (the plain run gave the outputs: the value infos stay unchecked)
    }
  std::optional<std::map<std::string, onnx::TypeProto>> onnx_own;
  // Whether ONNX, inferring from the feeds' sizes, records the rank of `v` and its size `k`
  // (-1: the rank alone).
  const auto onnx_records = [&](const onnx::ValueInfoProto& v, int k) {
    if (!onnx_own) {
      onnx_own.emplace();
      onnx::ModelProto m = model;
      auto& g = *m.mutable_graph();
      g.clear_value_info();
      for (auto& in : *g.mutable_input())
        if (auto it = feed.find(in.name()); it != feed.end()) {
          auto* s = in.mutable_type()->mutable_tensor_type()->mutable_shape();
          s->clear_dim();
          for (const int64_t d : it->second.shape()) s->add_dim()->set_dim_value(d);
        }
      for (auto& o : *g.mutable_output()) o.mutable_type()->mutable_tensor_type()->clear_shape();
      if (onnx_infer_shapes(m, nullptr, true)) {
        for (const auto& i : m.graph().value_info()) (*onnx_own)[i.name()] = i.type();
        for (const auto& i : m.graph().output()) (*onnx_own)[i.name()] = i.type();
      }
    }
    const auto it = onnx_own->find(v.name());
    const auto& want = v.type().tensor_type().shape();
    if (it == onnx_own->end() || it->second.tensor_type().shape().dim_size() != want.dim_size()) return false;
    if (k < 0) return true;
    const auto& d = it->second.tensor_type().shape().dim(k);
    return d.has_dim_value() && d.dim_value() == want.dim(k).dim_value();
  };
  const auto check = [&](const onnx::ValueInfoProto& v) -> std::optional<std::string> {
    const auto it = ran.find(v.name());
    if (it == ran.end() || !v.type().tensor_type().has_shape()) return std::nullopt;
    const auto& dims = v.type().tensor_type().shape().dim();
    const Shape& got = it->second;
    const bool same_rank = dims.size() == static_cast<int>(got.size());
    bool agree = true;
    for (int k = 0; agree && k < dims.size(); ++k)
      if (dims[k].has_dim_value() && (!same_rank || dims[k].dim_value() != got[static_cast<size_t>(k)]))
        agree = onnx_records(v, k);
    if (agree && (same_rank || onnx_records(v, -1))) return std::nullopt;
    return "'" + v.name() + "' is recorded " + type_text(v.type()) + " where the original gives " + shape_str(got) +
           " on its feeds";
  };
  for (const auto* list : {&model.graph().input(), &model.graph().output(), &model.graph().value_info()})
    for (const auto& v : *list)
      if (auto f = check(v)) return f;
  return std::nullopt;
}

}  // namespace

namespace {

// The conv layout query of a run from `seed`: a layout the compiler asks for, or none.
rules::ConvLayoutQuery layout_query(uint64_t seed) {
  return (seed >> 3) % 2 == 1 ? layout_transposes : layout_as_it_is;
}

// Why the row, which fired on `model`, is bound to the order of its nodes: it does not fire on
// the model with its nodes in the latest-ready order (gen.h), alone in its table either (so no
// other row took its nodes there first); none when it fires there.
std::optional<std::string> order_fault(const onnx::ModelProto& model, const FuzzRow& row, uint64_t seed,
                                       const std::optional<std::vector<std::string>>& passes) {
  const auto fires = [&](const onnx::ModelProto& m, const std::optional<std::vector<std::string>>& only) {
    try {
      Captured cap;
      IRGraph ir(m);
      GraphOptimizer opt(ir, nullptr, nullptr, nullptr);
      opt.rule_groups = row.groups;
      opt.rule_queries.conv_layout = layout_query(seed);
      opt.fuse_ops({.passes = only});
      return std::find(opt.rules_fired.begin(), opt.rules_fired.end(), row.key) != opt.rules_fired.end();
    } catch (const std::exception&) {
      return true;  // the main run's checks say what is wrong with a model that throws
    }
  };
  onnx::ModelProto other = model;
  latest_ready_order(*other.mutable_graph());
  if (fires(other, passes)) return std::nullopt;
  const std::vector<std::string> alone{row.key};
  if (!fires(model, alone) || fires(other, alone)) return std::nullopt;
  return "the row fires on the model and not on the same model with its nodes in another valid order, in which "
         "the readers of each tensor are listed the other way round";
}

}  // namespace

namespace {

// ---- input-shape sets -------------------------------------------------------------------

std::string sizes_text(const std::map<std::string, Shape>& sizes) {
  std::string s;
  for (const auto& [name, shape] : sizes) s += (s.empty() ? "" : ", ") + name + " " + shape_str(shape);
  return s;
}

// The original at a further shape set: its feed, outputs and their bounds.
struct SetBefore {
  SessionFeed feed;
  std::vector<Array> outputs;
  std::optional<std::vector<Array>> bounds;
  bool evaluable = false;
};

// None, with the reason, when the model is no valid one at `sizes` or does not run there.
std::optional<SetBefore> set_before(const onnx::ModelProto& model, const std::map<std::string, Shape>& sizes,
                                    uint64_t seed, std::string* why) {
  const std::optional<onnx::ModelProto> m = model_at(model, sizes);
  if (!m) {
    *why = "ONNX's strict inference refuses the model at these sizes";
    return std::nullopt;
  }
  SetBefore b;
  try {
    Captured cap;
    IRGraph ir(*m);
    if (const std::vector<std::string> faults = test::graph_faults(ir); !faults.empty()) {
      *why = faults.front();
      return std::nullopt;
    }
    b.feed = test::seeded_feed(ir, seed, sizes);
    b.outputs = Session(ir).run(b.feed);
    b.evaluable = all_finite(b.outputs);
    if (b.evaluable) b.bounds = bounds_of(ir, b.feed);
  } catch (const std::exception& e) {
    *why = std::string("the original does not run: ") + e.what();
    return std::nullopt;
  }
  return b;
}

// A value of its own in each set that a quantised graph quantises (a float32 value of more
// than one element at a quantised input, other than a fill of one value in every set): its
// one record would hold set 0's range alone.
std::optional<std::string> quantised_per_set_value(const IRGraph& ir) {
  if (!ir.dynamic_diff) return std::nullopt;
  for (const auto& [name, values] : *ir.dynamic_diff) {
    std::optional<double> fill;
    bool one_fill = true;
    for (const std::optional<Array>& v : values) {
      if (!v || v->size() == 0) continue;
      if (!fill) fill = v->to_vector<double>()[0];
      one_fill = one_fill && rules::all_equal(*v, *fill);
    }
    if (one_fill) continue;
    for (const std::optional<Array>& v : values) {
      if (!v) continue;
      const DimList dims = to_dims(v->shape());
      for (const onnx::NodeProto& n : ir.node())
        for (int i = 0; i < n.input_size(); ++i)
          if (n.input(i) == name && !skip_no_quant(n.op_type(), i, v->dtype(), dims))
            return "'" + name + "' differs between the shape sets, and the " + n.op_type() + " '" + n.name() +
                   "' of a quantised graph quantises it at input " + std::to_string(i) + " with one record";
    }
  }
  return std::nullopt;
}

}  // namespace

Outcome run_oracle(const onnx::ModelProto& model, const std::map<std::string, Shape>& feed_shapes, const FuzzRow& row,
                   bool whole_stage, uint64_t seed, const std::optional<std::vector<std::string>>& passes,
                   const std::vector<std::map<std::string, Shape>>& shape_sets) {
  static const bool hooks = [] {
    install_op_extension_hooks();
    return true;
  }();
  (void)hooks;
  Outcome out;
  std::unique_ptr<IRGraph> ir;
  try {
    ir = std::make_unique<IRGraph>(model);
    const std::vector<std::string> faults = test::graph_faults(*ir);
    if (!faults.empty()) {
      out.valid_model = false;
      out.invalid_why = faults.front();
      return out;
    }
    if (const auto f = spec_fault(model)) {
      out.valid_model = false;
      out.invalid_why = *f;
      return out;
    }
    if (const auto f = too_large(ir->model.graph(), feed_shapes)) {
      out.valid_model = false;
      out.invalid_why = *f;
      return out;
    }
  } catch (const std::exception& e) {
    out.valid_model = false;
    out.invalid_why = e.what();
    return out;
  }
  const onnx::GraphProto graph_before = ir->model.graph();
  // The float constants' values, sorted: a constant of the rewritten graph holding none of
  // these was computed by the rewrite.
  std::set<std::vector<double>> consts_before;
  for (const auto& t : graph_before.initializer())
    if (const std::optional<Array> c = ir->get_const(t.name()); c && is_float_dtype(c->dtype())) {
      std::vector<double> v = c->to_vector<double>();
      std::sort(v.begin(), v.end());
      consts_before.insert(v);
    }

  // Seeded feeds, drawn again while the original gives a value that is not finite.
  SessionFeed feed;
  std::vector<Array> before;
  bool evaluable = false;
  for (int k = 0; k < 4 && !evaluable; ++k) {
    Captured cap;
    feed = test::seeded_feed(*ir, seed * 7919 + static_cast<uint64_t>(k), feed_shapes);
    try {
      before = Session(*ir).run(feed);
      evaluable = all_finite(before);
    } catch (const std::exception& e) {
      // A model the evaluator refuses (a Reshape of another element count, which ONNX's
      // inference lets through) is no valid model to rewrite.
      out.valid_model = false;
      out.invalid_why = std::string("the original does not run: ") + e.what();
      return out;
    }
  }
  if (evaluable)
    if (const auto f = record_fault(model, *ir, feed, before)) {
      out.valid_model = false;
      out.invalid_why = "a record the original contradicts: " + *f;
      return out;
    }
  std::optional<std::vector<Array>> bounds_before;
  if (evaluable) bounds_before = bounds_of(*ir, feed);
  // The original at each further shape set: a model that is no valid one there is none to
  // fuzz with.
  std::vector<SetBefore> sets_before;
  for (size_t k = 1; k < shape_sets.size(); ++k) {
    std::string why;
    std::optional<SetBefore> b = set_before(model, shape_sets[k], seed * 7919 + 101 * k, &why);
    if (!b) {
      out.valid_model = false;
      out.invalid_why = "shape set " + std::to_string(k) + ": " + why;
      return out;
    }
    sets_before.push_back(std::move(*b));
  }
  const bool quantised = !shape_sets.empty() && (seed >> 5) % 2 == 1;
  // The per-set shapes refreshed again fail for a model whose shapes ONNX's inference leaves
  // without sizes in a set, before any rule.
  if (!shape_sets.empty()) try {
      test::register_shape_sets(*ir, shape_sets);
      ir->do_quantization = quantised;
    } catch (const std::exception& e) {
      out.valid_model = false;
      out.invalid_why = std::string("the graph takes no shape sets: ") + e.what();
      return out;
    }

  GraphOptimizer opt(*ir, nullptr, nullptr, nullptr);
  opt.rule_groups = recorded(whole_stage ? registry_rule_groups() : row.groups);
  WalkRecord walk;
  g_walk = &walk;
  struct Unset {
    ~Unset() { g_walk = nullptr; }
  } unset;
  opt.rule_queries.conv_layout = layout_query(seed);
  const int64_t warnings = VEXALog::n_warn();
  try {
    Captured cap;
    opt.fuse_ops({.passes = whole_stage ? std::nullopt : passes});
  } catch (const std::exception& e) {
    out.failed = Check::exception;
    out.detail = e.what();
  }
  for (const RuleDecline& d : opt.rule_declines) {
    if (d.rule == row.key) {
      out.matched = true;
      out.declines.push_back(d.reason);
    }
    if (d.reason.find("loop guard") != std::string::npos && out.failed == Check::none) {
      out.failed = Check::loop_guard;
      out.detail = d.rule + " at '" + d.node + "': " + d.reason;
    }
  }
  out.fired_rules = opt.rules_fired;
  for (const std::string& k : opt.rules_fired) {
    out.any_fired = true;
    if (k == row.key) out.matched = out.fired = true;
  }
  std::string fired_list;
  for (const std::string& k : opt.rules_fired)
    if (fired_list.find(" " + k + ",") == std::string::npos) fired_list += " " + k + ",";
  const auto finish = [&](Check c, const std::string& d) {
    out.failed = c;
    out.detail = d + (fired_list.empty() ? "" : " [fired:" + fired_list.substr(0, fired_list.size() - 1) + "]");
    return out;
  };
  if (out.failed != Check::none) return finish(out.failed, out.detail);
  if (!out.any_fired) return out;
  // Last: a row that fired (in its own table) fires on every valid order of the nodes.
  const auto order_checked = [&]() -> Outcome {
    if (!out.fired || whole_stage) return out;
    if (const auto why = order_fault(model, row, seed, passes)) return finish(Check::order, *why);
    return out;
  };

  const std::vector<std::string> faults = test::graph_faults(*ir);
  if (!faults.empty()) return finish(Check::invalid_result, faults.front());
  if (auto f = interface_fault(graph_before, ir->model.graph())) return finish(Check::interface, *f);
  if (!evaluable) return order_checked();
  // A rewrite that warns of a drift (a level-3 approximation) keeps only the outputs' types
  // and shapes.
  const bool drift = VEXALog::n_warn() > warnings;
  out.numeric_checked = !drift;
  // The rewritten graph `after` on `f` against the original's outputs `want` (shape set `set`'s).
  const auto outside = [&](IRGraph& after_ir, const SessionFeed& f, const std::vector<Array>& want,
                           const std::optional<std::vector<Array>>& bounds_want,
                           int64_t set) -> std::optional<std::pair<Check, std::string>> {
    std::vector<Array> after;
    try {
      Captured cap;
      after = Session(after_ir).run(f);
    } catch (const std::exception& e) {
      return std::pair(Check::exception, std::string("the rewritten graph does not run: ") + e.what());
    }
    // Constants the rewrite computed carry their folds' roundings: those the walk saw made
    // (a constant folded again from one folded before carries both), else one rounding.
    std::vector<std::string> computed;
    std::map<std::string, Array> carried;
    for (const auto& t : after_ir.model.graph().initializer())
      if (const std::optional<Array> c = after_ir.get_const(t.name()); c && is_float_dtype(c->dtype())) {
        if (auto it = walk.folds.find({t.name(), set}); it != walk.folds.end() && same_values(*c, it->second.value)) {
          carried[t.name()] = it->second.bound;
          continue;
        }
        std::vector<double> v = c->to_vector<double>();
        std::sort(v.begin(), v.end());
        if (!consts_before.count(v)) computed.push_back(t.name());
      }
    std::optional<std::vector<Array>> bounds_after = bounds_of(after_ir, f, computed, carried);
    const std::optional<std::vector<Array>> arithmetic_after =
        computed.empty() && carried.empty() ? bounds_after : bounds_of(after_ir, f);
    // The outputs that read what an approximating row rewrote, with its bound.
    std::map<std::string, const Approximation*> approx = walk.approximated;
    for (const auto& n : after_ir.model.graph().node()) {
      const Approximation* a = nullptr;
      for (const auto& in : n.input())
        if (auto it = approx.find(in); it != approx.end()) a = it->second;
      if (a)
        for (const auto& o : n.output()) approx.emplace(o, a);
    }
    for (size_t i = 0; i < want.size() && i < after.size(); ++i) {
      if (after[i].shape() != want[i].shape() || after[i].dtype() != want[i].dtype())
        return std::pair(Check::numeric,
                         "output '" + ir->outputs[i] + "' is " + std::string(dtype_name(after[i].dtype())) + " " +
                             shape_str(after[i].shape()) + ", was " + std::string(dtype_name(want[i].dtype())) + " " +
                             shape_str(want[i].shape()));
      if (drift) continue;
      Array bound = bounds_want && bounds_after && arithmetic_after
                        ? own_bound((*bounds_want)[i], (*bounds_after)[i], (*arithmetic_after)[i], want[i])
                        : tolerance_bound(want[i]);
      // The rules take constants within 1e-8 of 0 or 1 for those values (numpy's isclose):
      // where the bound is not bit equality, an absolute 1e-7 more.
      if (is_float_dtype(bound.dtype()) && bound.dtype() == DType::float64) {
        bound = bound.copy();
        for (double& x : bound.mutable_values<double>())
          if (x > 0) x += 1e-7;
      }
      if (auto it = approx.find(ir->outputs[i]); it != approx.end() && is_float_dtype(want[i].dtype())) {
        bound = bound.astype(DType::float64);
        const std::vector<double> w = want[i].to_vector<double>();
        auto b = bound.mutable_values<double>();
        for (size_t k = 0; k < w.size() && k < b.size(); ++k)
          b[k] += it->second->abs + it->second->rel * std::abs(w[k]);
      }
      if (auto f = test::first_outside_bound(after[i], want[i], bound))
        return std::pair(Check::numeric, "output '" + ir->outputs[i] + "' " + *f);
    }
    return std::nullopt;
  };
  if (const auto f = outside(*ir, feed, before, bounds_before, 0)) return finish(f->first, f->second);
  // Every further set runs the rewritten graph with its own sizes and constants.
  for (size_t k = 0; k < sets_before.size(); ++k) {
    const SetBefore& b = sets_before[k];
    if (!b.evaluable) continue;
    const int64_t set = static_cast<int64_t>(k + 1);
    const std::string which = "shape set " + std::to_string(set) + " (" + sizes_text(shape_sets[k + 1]) + ")";
    std::unique_ptr<IRGraph> after_set;
    try {
      after_set = std::make_unique<IRGraph>(test::shape_set_model(*ir, set));
    } catch (const std::exception& e) {
      return finish(Check::shape_sets, which + ": the rewritten graph takes no model of the set: " + e.what());
    }
    if (const auto f = outside(*after_set, b.feed, b.outputs, b.bounds, set))
      return finish(Check::shape_sets, which + ": " + f->second);
  }
  if (quantised)
    if (const auto f = quantised_per_set_value(*ir)) return finish(Check::shape_sets, *f);
  return order_checked();
}

}  // namespace vexa::fuzz

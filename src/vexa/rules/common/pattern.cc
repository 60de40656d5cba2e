// Rule patterns: construction (names resolved once), the backtracking match over the
// graph's own nodes, and the decline reasons written on demand.
#include "vexa/rules/common/pattern.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "support/error.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/rules/common/helpers.h"

namespace vexa::rules {

// ---- constants ----------------------------------------------------------------------------

Const Const::any() { return {}; }

Const Const::scalar() {
  Const c;
  c.kind_ = Kind::scalar;
  return c;
}

Const Const::scalar(double v, double tol) { return near_value(Kind::scalar_near, v, tol); }

Const Const::all(double v, double tol) { return near_value(Kind::all_near, v, tol); }

Const Const::near_value(Kind kind, double v, double tol) {
  Const c;
  c.kind_ = kind;
  c.v_ = v;
  c.tol_ = tol;
  return c;
}

Const Const::shape(Shape shape) {
  Const c;
  c.kind_ = Kind::shape;
  c.shape_ = std::move(shape);
  return c;
}

Const Const::where(Test test, std::string what) {
  if (!test) fail("Const::where needs a test");
  Const c;
  c.kind_ = Kind::where;
  c.test_ = test;
  c.what_ = std::move(what);
  return c;
}

Const Const::as(std::string name) const& { return Const(*this).as(std::move(name)); }

Const Const::as(std::string name) && {
  name_ = std::move(name);
  return std::move(*this);
}

bool Const::test(const Array& a) const {
  switch (kind_) {
    case Kind::any: return true;
    case Kind::scalar: return a.size() == 1;
    case Kind::scalar_near: return a.size() == 1 && all_near(a, v_, tol_);
    case Kind::all_near: return all_near(a, v_, tol_);
    case Kind::shape: return a.shape() == shape_;
    case Kind::where: return test_(a);
  }
  return false;
}

std::string Const::describe() const {
  switch (kind_) {
    case Kind::any: return "a constant";
    case Kind::scalar: return "a constant of one element";
    case Kind::scalar_near:
      return tol_ == 0 ? fmt::format("the constant {}", v_) : fmt::format("the constant {} (within {})", v_, tol_);
    case Kind::all_near:
      return tol_ == 0 ? fmt::format("a constant of all {}", v_)
                       : fmt::format("a constant of all {} (within {})", v_, tol_);
    case Kind::shape: return fmt::format("a constant of shape [{}]", fmt::join(shape_, ", "));
    case Kind::where: return what_;
  }
  return {};
}

std::optional<double> Const::off_value() const {
  if (kind_ != Kind::scalar_near && kind_ != Kind::all_near) return std::nullopt;
  return v_ + std::max(1.0, std::abs(v_)) + 2 * tol_;
}

// ---- attributes ---------------------------------------------------------------------------

Attr Attr::is(std::string name, std::string value, std::string absent, std::string other) {
  Attr a;
  a.name_ = std::move(name);
  a.s_ = std::move(value);
  a.s_absent_ = std::move(absent);
  a.s_other_ = std::move(other);
  if (a.s_other_ == a.s_) fail("Attr '{}': the other value is the value itself", a.name_);
  return a;
}

Attr Attr::is(std::string name, int64_t value, int64_t absent, int64_t other) {
  Attr a;
  a.name_ = std::move(name);
  a.is_int_ = true;
  a.i_ = value;
  a.i_absent_ = absent;
  a.i_other_ = other;
  if (other == value) fail("Attr '{}': the other value is the value itself", a.name_);
  return a;
}

namespace {

const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, const std::string& name) {
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

}  // namespace

bool Attr::test(const onnx::NodeProto& node) const {
  const onnx::AttributeProto* a = find_attr(node, name_);
  if (is_int_) {
    if (!a) return i_absent_ == i_;
    return a->type() == onnx::AttributeProto::INT && a->i() == i_;
  }
  if (!a) return s_absent_ == s_;
  return a->type() == onnx::AttributeProto::STRING && a->s() == s_;
}

std::string Attr::describe() const { return is_int_ ? fmt::format("{}", i_) : fmt::format("'{}'", s_); }

std::string Attr::describe(const onnx::NodeProto& node) const {
  const onnx::AttributeProto* a = find_attr(node, name_);
  if (!a)
    return is_int_ ? fmt::format("no {} (so {})", name_, i_absent_) : fmt::format("no {} (so '{}')", name_, s_absent_);
  if (is_int_ && a->type() == onnx::AttributeProto::INT) return fmt::format("{} {}", name_, a->i());
  if (!is_int_ && a->type() == onnx::AttributeProto::STRING) return fmt::format("{} '{}'", name_, a->s());
  return fmt::format("a {} of another type", name_);
}

onnx::AttributeProto Attr::other() const {
  onnx::AttributeProto a;
  a.set_name(name_);
  if (is_int_) {
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(i_other_);
  } else {
    a.set_type(onnx::AttributeProto::STRING);
    a.set_s(s_other_);
  }
  return a;
}

// ---- construction -------------------------------------------------------------------------

Pattern::Pattern(const std::vector<Node>& nodes) {
  if (nodes.size() == 0) fail("A pattern needs a node");
  if (nodes.size() > Match::kMaxNodes) fail("A pattern of {} nodes: at most {}", nodes.size(), Match::kMaxNodes);
  for (const Node& n : nodes) {
    if (n.name.empty() || n.ops.empty()) fail("A pattern node needs a name and an op type");
    if (node_index(n.name) >= 0) fail("Pattern node '{}' twice", n.name);
    Spec s;
    s.name = n.name;
    s.ops_text = n.ops;
    for (size_t b = 0;;) {
      const size_t e = n.ops.find('|', b);
      s.ops.push_back(n.ops.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (s.ops.back().empty()) fail("Pattern node '{}': an empty op type in '{}'", n.name, n.ops);
      if (e == std::string::npos) break;
      b = e + 1;
    }
    nodes_.push_back(std::move(s));
  }
  // Names: pattern nodes first, then values in order of appearance.
  auto value_name = [&](const std::string& name) -> int8_t {
    if (node_index(name) >= 0) fail("Pattern value '{}' is also a node's name", name);
    int i = name_index(name);
    if (i < 0) {
      if (names_.size() >= Match::kMaxNames) fail("A pattern of more than {} values", Match::kMaxNames);
      names_.push_back(name);
      i = static_cast<int>(names_.size()) - 1;
    }
    return static_cast<int8_t>(i);
  };
  size_t k = 0;
  for (const Node& n : nodes) {
    Spec& s = nodes_[k++];
    for (size_t j = 0; j < n.inputs.size(); ++j) {
      const In& in = n.inputs[j];
      Slot slot;
      if (in.is_const()) {
        slot.kind = Slot::Kind::constant;
        slot.constant = static_cast<int8_t>(consts_.size());
        consts_.push_back(in.constant());
        if (!in.constant().bound_name().empty()) slot.name = value_name(in.constant().bound_name());
        s.slots.push_back(slot);
        continue;
      }
      std::string spec = in.spec();
      if (spec == "...") {
        if (j + 1 != n.inputs.size()) fail("Pattern node '{}': \"...\" must come last", n.name);
        s.rest = true;
        break;
      }
      if (spec.size() > 1 && spec.back() == '?') {
        slot.optional = true;
        spec.pop_back();
      }
      if (spec.empty()) fail("Pattern node '{}': an empty input name", n.name);
      if (spec == "_") {
        slot.kind = Slot::Kind::any;
      } else {
        std::string node = spec;
        int out = 0;
        if (const size_t colon = spec.find(':'); colon != std::string::npos) {
          node = spec.substr(0, colon);
          out = std::stoi(spec.substr(colon + 1));
          if (node_index(node) < 0) fail("Pattern node '{}': '{}' names no node", n.name, spec);
        }
        if (const int r = node_index(node); r >= 0) {
          if (static_cast<size_t>(r) == k - 1) fail("Pattern node '{}' reads itself", n.name);
          slot.kind = Slot::Kind::node;
          slot.node = static_cast<int8_t>(r);
          slot.out = out;
        } else {
          slot.kind = Slot::Kind::value;
          slot.name = value_name(spec);
        }
      }
      s.slots.push_back(slot);
    }
    s.order = n.order;
    s.attrs = n.attrs;
    if (n.order == Order::either && s.slots.size() < 2)
      fail("Pattern node '{}': Order::either needs two inputs", n.name);
  }
  // Default readers: an intermediate (read by another pattern node) stays inside.
  k = 0;
  for (const Node& n : nodes) {
    Spec& s = nodes_[k];
    if (n.readers != Readers::auto_) {
      s.readers = n.readers;
    } else {
      bool read = false;
      for (const Spec& o : nodes_)
        for (const Slot& sl : o.slots) read |= sl.kind == Slot::Kind::node && static_cast<size_t>(sl.node) == k;
      s.readers = read ? Readers::inside : Readers::any;
    }
    ++k;
  }
}

int Pattern::name_index(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<int>(i);
  return -1;
}

int Pattern::node_index(std::string_view name) const {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].name == name) return static_cast<int>(i);
  return -1;
}

std::string Pattern::slot_id(size_t node, size_t slot) const {
  const Slot& sl = nodes_[node].slots[slot];
  if (sl.kind == Slot::Kind::node)
    return sl.out == 0 ? nodes_[static_cast<size_t>(sl.node)].name
                       : fmt::format("{}:{}", nodes_[static_cast<size_t>(sl.node)].name, sl.out);
  if (sl.name >= 0) return names_[static_cast<size_t>(sl.name)];
  return fmt::format("{}.{}", nodes_[node].name, slot);
}

std::vector<Pattern::Condition> Pattern::conditions() const {
  using K = Condition::Kind;
  std::vector<Condition> out;
  std::vector<bool> seen(names_.size(), false);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Spec& s = nodes_[i];
    for (size_t j = 0; j < s.slots.size(); ++j) {
      const Slot& sl = s.slots[j];
      switch (sl.kind) {
        case Slot::Kind::value:
          // A value's first place binds it; every later one is a tie.
          if (seen[static_cast<size_t>(sl.name)])
            out.push_back({.kind = K::tie, .id = "tie:" + slot_id(i, j), .node = i, .slot = j});
          seen[static_cast<size_t>(sl.name)] = true;
          break;
        case Slot::Kind::node:
          out.push_back({.kind = K::tie, .id = "tie:" + slot_id(i, j), .node = i, .slot = j});
          break;
        case Slot::Kind::constant: {
          const Const& c = consts_[static_cast<size_t>(sl.constant)];
          out.push_back({.kind = K::computed, .id = "const:" + slot_id(i, j), .node = i, .slot = j});
          if (const std::optional<double> off = c.off_value())
            out.push_back({.kind = K::off_value, .id = "const:" + slot_id(i, j), .node = i, .slot = j, .off = *off});
          if (sl.name >= 0) seen[static_cast<size_t>(sl.name)] = true;
          break;
        }
        case Slot::Kind::any:
        case Slot::Kind::rest: break;
      }
    }
    for (size_t a = 0; a < s.attrs.size(); ++a)
      out.push_back(
          {.kind = K::attr, .id = fmt::format("attr:{}.{}", s.name, s.attrs[a].name()), .node = i, .attr = a});
    if (s.readers == Readers::inside || s.readers == Readers::single)
      out.push_back({.kind = K::outside_reader, .id = "readers:" + s.name, .node = i});
    if (s.readers != Readers::any && s.readers != Readers::auto_)
      out.push_back({.kind = K::graph_output, .id = "graph_output:" + s.name, .node = i});
  }
  return out;
}

bool Pattern::accepts(int node, std::string_view op) const {
  for (const std::string& t : nodes_[static_cast<size_t>(node)].ops)
    if (t == op) return true;
  return false;
}

// ---- matching -----------------------------------------------------------------------------

class Matcher {
 public:
  using Failure = Match::Failure;
  using Slot = Pattern::Slot;
  using Spec = Pattern::Spec;

  Matcher(const Pattern& pat, const IRGraph& ir, Match& m) : pat_(pat), ir_(ir), m_(m) {
    m_.pat_ = &pat;
    m_.ir_ = &ir;
    m_.n_nodes_ = pat.nodes_.size();
  }

  bool bind_root(size_t node, const onnx::NodeProto* n) {
    if (!pat_.accepts(static_cast<int>(node), n->op_type()))
      return failed({.kind = Failure::Kind::op_type, .node = static_cast<int8_t>(node), .got_node = n});
    m_.nodes_[node] = n;
    order_[n_order_++] = static_cast<int8_t>(node);
    ++depth_;
    return true;
  }

  bool run() {
    m_.ok_ = step(0);
    if (m_.ok_) m_.fail_ = {};
    return m_.ok_;
  }

  bool failed(Failure f) {
    f.depth = depth_;
    if (f.depth > m_.fail_.depth) m_.fail_ = f;
    return false;
  }

 private:
  // Node order_[k] and every later one.
  bool step(size_t k) {
    if (k == n_order_) return finish();
    const size_t ni = static_cast<size_t>(order_[k]);
    const Spec& s = pat_.nodes_[ni];
    const onnx::NodeProto& n = *m_.nodes_[ni];
    const int n_in = n.input_size();
    if (!s.rest && n_in > static_cast<int>(s.slots.size()))
      return failed({.kind = Failure::Kind::arity, .node = static_cast<int8_t>(ni), .count = n_in});
    for (size_t a = 0; a < s.attrs.size(); ++a) {
      if (!s.attrs[a].test(n))
        return failed({.kind = Failure::Kind::attr,
                       .node = static_cast<int8_t>(ni),
                       .slot = static_cast<int8_t>(a),
                       .got_node = &n});
      ++depth_;
    }
    const int saved_depth = depth_;
    if (slots(k, ni, 0, false)) return true;
    const bool commutes = s.order == Order::either || (s.order == Order::auto_ && s.slots.size() == 2 && !s.rest &&
                                                       in_ops(COMMUTATIVE_OPS, n.op_type()));
    if (!commutes || n_in < 2) return false;
    depth_ = saved_depth;
    return slots(k, ni, 0, true);
  }

  // Slot j of node ni (inputs 0 and 1 exchanged when `swap`), then the rest of the match.
  bool slots(size_t k, size_t ni, size_t j, bool swap) {
    const Spec& s = pat_.nodes_[ni];
    if (j == s.slots.size()) {
      m_.swapped_[ni] = swap;
      return step(k + 1);
    }
    const Slot& sl = s.slots[j];
    const onnx::NodeProto& n = *m_.nodes_[ni];
    const int idx = swap && j < 2 ? 1 - static_cast<int>(j) : static_cast<int>(j);
    const auto at = [&](Failure f) {
      f.node = static_cast<int8_t>(ni);
      f.input = static_cast<int8_t>(idx);
      f.slot = static_cast<int8_t>(j);
      return failed(f);
    };
    const bool present = idx < n.input_size() && !n.input(idx).empty();
    if (!present) {
      if (!sl.optional) return at({.kind = Failure::Kind::absent});
      ++depth_;
      return slots(k, ni, j + 1, swap);
    }
    const std::string& t = n.input(idx);
    const size_t trail = n_trail_, order = n_order_;
    switch (sl.kind) {
      case Slot::Kind::rest:
      case Slot::Kind::any: break;
      case Slot::Kind::value:
        if (!bind_value(sl.name, t))
          return at({.kind = Failure::Kind::tensor, .got = &t, .want = m_.values_[static_cast<size_t>(sl.name)]});
        break;
      case Slot::Kind::constant: {
        if (!ir_.is_const(t)) return at({.kind = Failure::Kind::not_const, .got = &t});
        const std::optional<Array> value = ir_.get_const(t);
        if (!value || !pat_.consts_[static_cast<size_t>(sl.constant)].test(*value))
          return at({.kind = Failure::Kind::const_test, .got = &t});
        if (sl.name >= 0 && !bind_value(sl.name, t))
          return at({.kind = Failure::Kind::tensor, .got = &t, .want = m_.values_[static_cast<size_t>(sl.name)]});
        break;
      }
      case Slot::Kind::node: {
        const size_t r = static_cast<size_t>(sl.node);
        const onnx::NodeProto* bound = m_.nodes_[r];
        if (bound) {
          if (sl.out >= bound->output_size() || bound->output(sl.out) != t)
            return at({.kind = Failure::Kind::producer, .got = &t, .got_node = producer(t)});
          break;
        }
        const onnx::NodeProto* p = producer(t);
        if (!p || sl.out >= p->output_size() || p->output(sl.out) != t ||
            !pat_.accepts(static_cast<int>(r), p->op_type()))
          return at({.kind = Failure::Kind::producer, .got = &t, .got_node = p});
        for (size_t i = 0; i < m_.n_nodes_; ++i)
          if (m_.nodes_[i] == p)
            return at({.kind = Failure::Kind::same_node, .got_node = p, .count = static_cast<int64_t>(i)});
        m_.nodes_[r] = p;
        trail_[n_trail_++] = {true, static_cast<int8_t>(r)};
        order_[n_order_++] = static_cast<int8_t>(r);
        break;
      }
    }
    ++depth_;
    if (slots(k, ni, j + 1, swap)) return true;
    undo(trail, order);
    return false;
  }

  bool bind_value(int8_t name, const std::string& t) {
    const std::string*& v = m_.values_[static_cast<size_t>(name)];
    if (v) return *v == t;
    v = &t;
    trail_[n_trail_++] = {false, name};
    return true;
  }

  void undo(size_t trail, size_t order) {
    while (n_trail_ > trail) {
      const auto [is_node, i] = trail_[--n_trail_];
      if (is_node)
        m_.nodes_[static_cast<size_t>(i)] = nullptr;
      else
        m_.values_[static_cast<size_t>(i)] = nullptr;
    }
    n_order_ = order;
  }

  const onnx::NodeProto* producer(const std::string& t) const {
    const auto it = ir_.operands.find(t);
    return it == ir_.operands.end() ? nullptr : it->second.input;
  }

  bool bound(const onnx::NodeProto* n) const {
    for (size_t i = 0; i < m_.n_nodes_; ++i)
      if (m_.nodes_[i] == n) return true;
    return false;
  }

  // Every node bound; the reader conditions.
  bool finish() {
    for (size_t i = 0; i < m_.n_nodes_; ++i)
      if (!m_.nodes_[i]) return failed({.kind = Failure::Kind::unreached, .node = static_cast<int8_t>(i)});
    for (size_t i = 0; i < m_.n_nodes_; ++i) {
      const onnx::NodeProto& n = *m_.nodes_[i];
      const auto at = [&](Failure f) {
        f.node = static_cast<int8_t>(i);
        return failed(f);
      };
      switch (pat_.nodes_[i].readers) {
        case Readers::auto_:
        case Readers::any: break;
        case Readers::inside:
        case Readers::not_output:
          for (const std::string& out : n.output()) {
            if (out.empty()) continue;
            if (ir_.is_graph_output(out)) return at({.kind = Failure::Kind::graph_output, .got = &out});
            if (pat_.nodes_[i].readers == Readers::not_output) continue;
            const auto it = ir_.operands.find(out);
            if (it == ir_.operands.end()) continue;
            for (const onnx::NodeProto* r : it->second.outputs)
              if (!bound(r)) return at({.kind = Failure::Kind::outside, .got = &out, .got_node = r});
          }
          break;
        case Readers::single: {
          for (const std::string& out : n.output())
            if (!out.empty() && ir_.is_graph_output(out)) return at({.kind = Failure::Kind::graph_output, .got = &out});
          if (!ir_.single_consumer(n)) {
            int64_t count = 0;
            const onnx::NodeProto* last = nullptr;
            for (const std::string& out : n.output()) {
              const auto it = ir_.operands.find(out);
              if (it == ir_.operands.end()) continue;
              for (const onnx::NodeProto* r : it->second.outputs) {
                if (r != last) ++count;
                last = r;
              }
            }
            return at({.kind = Failure::Kind::readers, .count = count});
          }
          break;
        }
      }
    }
    return true;
  }

  const Pattern& pat_;
  const IRGraph& ir_;
  Match& m_;
  int depth_ = 0;
  std::array<int8_t, Match::kMaxNodes> order_{};
  size_t n_order_ = 0;
  struct Bound {
    bool node;
    int8_t index;
  };
  std::array<Bound, Match::kMaxNodes + Match::kMaxNames> trail_{};
  size_t n_trail_ = 0;
};

Match Pattern::match(const IRGraph& ir, std::span<const onnx::NodeProto* const> nodes) const {
  Match m;
  Matcher mt(*this, ir, m);
  if (nodes.size() > nodes_.size()) {
    mt.failed({.kind = Match::Failure::Kind::count, .count = static_cast<int64_t>(nodes.size())});
    return m;
  }
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!mt.bind_root(i, nodes[i])) return m;
  mt.run();
  return m;
}

Match Pattern::match_from(const IRGraph& ir, const onnx::NodeProto& node) const {
  Match m;
  Matcher mt(*this, ir, m);
  if (mt.bind_root(nodes_.size() - 1, &node)) mt.run();
  return m;
}

Match match_any(const IRGraph& ir, const MatchedNodes& nodes, std::initializer_list<const Pattern*> patterns) {
  std::optional<Match> first, fitting;
  for (const Pattern* p : patterns) {
    Match m = p->match(ir, nodes);
    if (m) return m;
    const bool fits = m.fits();
    if (fits && !fitting) fitting = m;
    if (!first) first = m;
  }
  if (fitting) return *fitting;
  if (first) return *first;
  fail("match_any needs a pattern");
}

// ---- the match ----------------------------------------------------------------------------

const onnx::NodeProto& Match::node(std::string_view name) const {
  const int i = pat_->node_index(name);
  if (i < 0) fail("The pattern has no node '{}'", name);
  if (!ok_) fail("Pattern node '{}' read from a failed match", name);
  return *nodes_[static_cast<size_t>(i)];
}

const std::string& Match::value(std::string_view name) const {
  static const std::string empty;
  if (!ok_) fail("Pattern value '{}' read from a failed match", name);
  if (const int i = pat_->node_index(name); i >= 0) return nodes_[static_cast<size_t>(i)]->output(0);
  const int v = pat_->name_index(name);
  if (v < 0) fail("The pattern has no value '{}'", name);
  const std::string* t = values_[static_cast<size_t>(v)];
  return t ? *t : empty;
}

int Match::index(std::string_view node, std::string_view name) const {
  const onnx::NodeProto& n = this->node(node);
  const std::string& t = value(name);
  for (int i = 0; i < n.input_size(); ++i)
    if (!t.empty() && n.input(i) == t) return i;
  fail("Pattern node '{}' does not read '{}'", node, name);
}

bool Match::has(std::string_view name) const { return !value(name).empty(); }

Array Match::array(std::string_view name) const {
  std::optional<Array> a = ir_->get_const(value(name));
  if (!a) fail("Pattern value '{}' is no constant", name);
  return *a;
}

double Match::scalar(std::string_view name) const {
  const Array a = array(name);
  if (a.size() != 1) fail("Pattern value '{}' holds {} elements, not one", name, a.size());
  return a.to_vector<double>()[0];
}

int Match::input_at(size_t node, size_t slot) const {
  if (!ok_) fail("An input position read from a failed match");
  if (node >= n_nodes_) fail("The pattern has no node {}", node);
  return swapped_[node] && slot < 2 ? 1 - static_cast<int>(slot) : static_cast<int>(slot);
}

std::string Match::condition() const {
  if (ok_) return {};
  if (!pat_) return "pattern";
  const Failure& f = fail_;
  const std::string node = f.node < 0 ? std::string() : pat_->nodes_[static_cast<size_t>(f.node)].name;
  const auto slot = [&] { return pat_->slot_id(static_cast<size_t>(f.node), static_cast<size_t>(f.slot)); };
  switch (f.kind) {
    case Failure::Kind::none:
    case Failure::Kind::count: return "count";
    case Failure::Kind::op_type: return "op_type:" + node;
    case Failure::Kind::arity: return "arity:" + node;
    case Failure::Kind::absent: return fmt::format("input:{}.{}", node, f.slot);
    case Failure::Kind::tensor:
    case Failure::Kind::producer:
    case Failure::Kind::same_node: return "tie:" + slot();
    case Failure::Kind::not_const:
    case Failure::Kind::const_test: return "const:" + slot();
    case Failure::Kind::graph_output: return "graph_output:" + node;
    case Failure::Kind::outside:
    case Failure::Kind::readers: return "readers:" + node;
    case Failure::Kind::unreached: return "unreached:" + node;
    case Failure::Kind::attr:
      return fmt::format("attr:{}.{}", node,
                         pat_->nodes_[static_cast<size_t>(f.node)].attrs[static_cast<size_t>(f.slot)].name());
  }
  return "count";
}

std::string Match::reason() const {
  if (ok_) return {};
  if (!pat_) return "no pattern was tried, so no nodes are bound to rewrite";
  const Failure& f = fail_;
  const auto spec = [&](int i) -> const Pattern::Spec& { return pat_->nodes_[static_cast<size_t>(i)]; };
  const auto node_text = [](const onnx::NodeProto* n) { return fmt::format("{} '{}'", n->op_type(), n->name()); };
  const std::string where = f.node < 0    ? std::string()
                            : f.input < 0 ? fmt::format("'{}'", spec(f.node).name)
                                          : fmt::format("'{}' input {}", spec(f.node).name, f.input);
  const auto from = [&](const std::string& t) -> std::string {
    if (f.got_node) return fmt::format(" from {}", node_text(f.got_node));
    if (ir_->is_const(t)) return " (a constant)";
    if (ir_->is_graph_input(t)) return " (a graph input)";
    return {};
  };
  switch (f.kind) {
    case Failure::Kind::none: break;
    case Failure::Kind::count:
      return fmt::format("{} nodes given for a pattern of {}, so they cannot all be bound", f.count,
                         pat_->nodes_.size());
    case Failure::Kind::op_type:
      return fmt::format("{}: expected {}, got {}", where, spec(f.node).ops_text, node_text(f.got_node));
    case Failure::Kind::arity:
      return fmt::format("{}: expected {} inputs, got {}", where, spec(f.node).slots.size(), f.count);
    case Failure::Kind::absent: return fmt::format("{}: expected an input, got none", where);
    case Failure::Kind::producer: {
      const Pattern::Slot& sl = spec(f.node).slots[static_cast<size_t>(f.slot)];
      const std::string want = sl.out == 0 ? fmt::format("'{}' output", spec(sl.node).name)
                                           : fmt::format("'{}' output {}", spec(sl.node).name, sl.out);
      const onnx::NodeProto* b = nodes_[static_cast<size_t>(sl.node)];
      const std::string kind = b ? std::string() : fmt::format(" ({})", spec(sl.node).ops_text);
      return fmt::format("{}: expected {}{}, got '{}'{}", where, want, kind, *f.got, from(*f.got));
    }
    case Failure::Kind::tensor: {
      // Graph names first: the reader, then the node that bound the value (a node found
      // through producers is unbound again when the match gave up on it).
      const onnx::NodeProto* n = nodes_[static_cast<size_t>(f.node)];
      const onnx::NodeProto* first = nullptr;
      for (size_t i = 0; i < n_nodes_ && !first; ++i)
        if (nodes_[i])
          for (const std::string& in : nodes_[i]->input())
            if (in == *f.want) first = nodes_[i];
      const std::string other =
          first ? fmt::format(", but {} reads '{}'", node_text(first), *f.want) : fmt::format(", not '{}'", *f.want);
      const std::string reader = n ? node_text(n) : fmt::format("'{}'", spec(f.node).name);
      return fmt::format("{} reads '{}' at input {}{}: the two must be one tensor", reader, *f.got, f.input, other);
    }
    case Failure::Kind::not_const: {
      const Pattern::Slot& sl = spec(f.node).slots[static_cast<size_t>(f.slot)];
      return fmt::format("{}: expected {}, got computed '{}'", where,
                         pat_->consts_[static_cast<size_t>(sl.constant)].describe(), *f.got);
    }
    case Failure::Kind::const_test: {
      const Pattern::Slot& sl = spec(f.node).slots[static_cast<size_t>(f.slot)];
      const std::optional<Array> a = ir_->get_const(*f.got);
      std::string value;
      if (a && a->size() <= 4)
        value = fmt::format("[{}]", fmt::join(a->to_vector<double>(), ", "));
      else if (a)
        value = fmt::format("of shape [{}]", fmt::join(a->shape(), ", "));
      return fmt::format("{}: expected {}, got '{}' {}", where,
                         pat_->consts_[static_cast<size_t>(sl.constant)].describe(), *f.got, value);
    }
    case Failure::Kind::graph_output: return fmt::format("{}: its output '{}' is a graph output", where, *f.got);
    case Failure::Kind::outside:
      return fmt::format("{}: its output '{}' is read outside the pattern by {}", where, *f.got, node_text(f.got_node));
    case Failure::Kind::readers: return fmt::format("{}: expected one reader, got {}", where, f.count);
    case Failure::Kind::same_node:
      return fmt::format("{}: {} is '{}' already", where, node_text(f.got_node), spec(static_cast<int>(f.count)).name);
    case Failure::Kind::unreached: return fmt::format("{}: not reached through the inputs", where);
    case Failure::Kind::attr: {
      const Attr& a = spec(f.node).attrs[static_cast<size_t>(f.slot)];
      if (!f.got_node) return fmt::format("'{}': expected {} {}", spec(f.node).name, a.name(), a.describe());
      return fmt::format("{} has {}, not {}", node_text(f.got_node), a.describe(*f.got_node), a.describe());
    }
  }
  return "the match stopped before any of its conditions was tested, so no nodes are bound to rewrite";
}

}  // namespace vexa::rules

// Rule patterns: what a rule needs of the matched nodes beyond the row's op chain, stated
// once as data. A pattern lists named nodes with their op types and, for each input, what
// it reads; matching binds the names to the graph's nodes and tensors, or gives the first
// condition that failed as the decline reason.
//
//   // Mul(x, Sigmoid(x))  ->  uxSwish(x); the row: .pattern = &_pat_fuse_swish (rule.h)
//   const Pattern _pat_fuse_swish = {{"s", "Sigmoid", {"x"}}, {"m", "Mul", {"x", "s"}}};
//   RuleResult _p_fuse_swish(const IRGraph& ir, const MatchedNodes&, const RuleContext& cx) {
//     const Match& m = cx.match();  // the engine declined already where it failed, e.g.
//                                   // "'m' input 1: expected 's' output, got 'y'" [tie:s]
//     Patch p(ir);
//     p.op("uxSwish", {m.value("x")}, {.outputs = m.node("m").output()});
//     p.remove(m.nodes());
//     return p;
//   }
//
// Nodes: {name, op types, inputs[, options]}. The op types are one type or alternatives
// ("Div|Mul"). The first nodes of a pattern are the row's matched nodes in row order (one
// pattern node per element of the op chain); further nodes are found through the producers
// of the inputs that name them. match_from binds the last node to a given node and finds
// every other one through producers.
//
// Inputs, one per input position of the node:
//   "x"            a value: bound at its first place, the same tensor everywhere else
//   "s"            the name of a pattern node: that node's output 0 ("s:1" its output 1)
//   "_"            any tensor (present)
//   "b?"           an optional input: left out (absent or "") or bound like "b"
//   "..."          last: any further inputs, unchecked
//   Const::...     a constant meeting a predicate; `.as("c")` binds its name as a value
// A node with more inputs than its pattern lists (and no "...") does not match; fewer are
// left out, which only optional entries accept.
//
// Constants: Const::any(), Const::scalar() (one element), Const::scalar(v, tol) (one
// element within `tol` of v, v taken in the constant's element type, so tol 0 is exact
// equality on float16 data too), Const::all(v, tol) (every element), Const::shape({...}),
// Const::where(test, "what") for any other predicate.
//
// Attributes: Attr::is(name, value, absent, other): the node's attribute `name` is `value`
// (an absent one counts as `absent`); `other` is a value it may validly take instead, which
// the tests' near misses put there.
//   {"s", "ScatterND", {"x", "i", "u"}, {Attr::is("reduction", "none", "none", "add")}}
//
// More attribute predicates: Attr::all(name, v) (an ints attribute every element of which is
// v, absent counting as all v: strides, dilations), Attr::ints(name, {...}) (exactly these
// ints: a perm), Attr::absent_or(name, v) (left out, or v).
//
// Readers, looking down from a node (Down::..., among a node's checks): every reader of its
// outputs is one of these op types (Down::readers_are("Relu|Clip")), exactly n reader nodes
// (Down::readers(n)), exactly n nodes of its op type reading its input 0, itself among them
// (Down::siblings(n)), its output 0 a graph output or not (Down::graph_output(bool)).
//
// Values (Val::..., among a node's checks, on any bound value or node output, computed or
// constant): Val::rank(v, r), Val::rank_at_least(v, r), Val::known_dims(v), Val::same_dim(v,
// axis, w, axis) (a known dim equal to another value's), Val::dtype_float(v), Val::dtype(v,
// t), Val::where(v, test, "what"). They are tested once the nodes are bound.
//
//   {"c", "Conv", {"x", Const::any(), "b?"}, {Attr::is("group", 1, 1, 2), Val::rank("x", 4)}}
//
// Repeated nodes: "*t" as a node's last input: every further input (at least one) is output
// 0 of its own copy of pattern node t (a Concat of k Slices: {"c", "Concat", {"*s"}},
// {"s", "Slice", {"x", ...}}, each copy reading the same x); "s:*" as an input of node t:
// every output of s is read by exactly one node, a copy of t reading it there (each output
// of a Split feeding a Relu). A repeated node's values are ties over all copies; it reads
// no other pattern node. Match::node gives its first copy, Match::nodes(name) all of them
// in input (output) order and Match::count(name) their number.
//
// Order: a two-input node of a commutative ONNX op type (COMMUTATIVE_OPS: Add, Mul, Max,
// Min, ...) matches its inputs in either order; Order::fixed keeps the order given,
// Order::either allows both orders for any op type (a rule that handles the mirror image).
//
// Readers: a node whose output another pattern node reads is an intermediate: none of its
// outputs may be a graph output or be read by a node outside the match (Readers::inside).
// Other nodes (the results) are unconstrained (Readers::any). Either default is replaced
// by the option: Readers::any (a node the rule keeps), Readers::inside, Readers::single
// (exactly one reader node, no graph output), Readers::not_output (no graph output).
//
// A function serving rows of several chains states one pattern per chain and takes the one
// that fits with match_any; patterns sharing most of their nodes are put together by a
// function (Pattern(std::vector<Node>)). Match::index tells at which input a value was
// bound, where commutation may have put it.
//
// Named alternatives: a row may state several patterns by name (RuleRow::patterns); the
// first that matches is taken and Match::alternative names it (match_named). When none
// matches, the one that came furthest declines: a producer of another op type fails an
// alternative early, so a near miss of a later one declines with its own condition.
//
// Conditions have ids, which a failed match gives (Match::condition) beside its reason and a
// test pins: "op_type:<node>", "arity:<node>", "input:<node>.<slot>" (a required input
// absent), "tie:<value>" (a value bound at two places read two tensors; a node's name as the
// value: the input is not that node's output), "const:<value>" (a constant computed or
// failing its predicate; "const:<node>.<slot>" for an unnamed one), "attr:<node>.<name>",
// "graph_output:<node>", "readers:<node>" (a reader outside the match, not one reader, a reader of another type
// or another count), "siblings:<node>", "each:<node>" (an input or output of a repeated
// node's parent that is not a copy), "shape:<value>", "dtype:<value>", "unreached:<node>",
// "count". Pattern::conditions lists the ones a graph can break one at
// a time, for the near misses the tests derive from a row's pattern.
//
// A row states its pattern (RuleRow::pattern): the engine matches it after the op chain,
// declines with the match's reason when it fails and hands the rule the match
// (RuleContext::match).
//
// Matching allocates nothing: bindings are pointers into the graph's own nodes, a constant
// condition reads no more of the constant than it needs (Const::test on the graph), and a
// decline's reason is written only when asked for. A pattern is built once (a row's, or a
// static const); a fault in it (an unknown name, more than kMaxNodes nodes) is an error at
// construction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

#include "support/array.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/rules/common/result.h"

namespace vexa::rules {

// A constant's condition in a pattern.
class Const {
 public:
  using Test = bool (*)(const Array&);

  static Const any();
  // One element; with a value: within `tol` of `v` taken in the constant's element type.
  static Const scalar();
  static Const scalar(double v, double tol);
  // Every element (at least one) within `tol` of `v`.
  static Const all(double v, double tol);
  // Exactly this shape.
  static Const shape(Shape shape);
  // `test` holds; `what` says what it asks for, in the decline ("a per-channel vector").
  static Const where(Test test, std::string what);

  // Binds the constant's tensor name as a value of the match.
  Const as(std::string name) const&;
  Const as(std::string name) &&;

  bool test(const Array& a) const;
  // The same on constant `t` of `ir`, reading only what the condition needs of it: its shape
  // for any, scalar() and shape, one element for scalar(v, tol), every element for all and
  // where. It decides as the test of get_const's value does, errors included.
  bool test(const IRGraph& ir, const std::string& t) const;
  // "a constant equal to 0.5 (within 1e-06)"
  std::string describe() const;
  const std::string& bound_name() const { return name_; }
  // A value the predicate refuses, for a near miss: none for a predicate on no one value.
  std::optional<double> off_value() const;

 private:
  enum class Kind : uint8_t { any, scalar, scalar_near, all_near, shape, where };
  static Const near_value(Kind kind, double v, double tol);
  Kind kind_ = Kind::any;
  double v_ = 0, tol_ = 0;
  Shape shape_;
  Test test_ = nullptr;
  std::string what_;
  std::string name_;
};

// An attribute's condition in a pattern.
class Attr {
 public:
  // A string attribute.
  static Attr is(std::string name, std::string value, std::string absent, std::string other);
  // An integer attribute.
  static Attr is(std::string name, int64_t value, int64_t absent, int64_t other);
  // An ints attribute of which every element is `value`; absent counts as all `value`.
  static Attr all(std::string name, int64_t value);
  // An ints attribute of exactly these values (a perm); absent does not match.
  static Attr ints(std::string name, std::vector<int64_t> values);
  // An integer attribute left out or of `value`.
  static Attr absent_or(std::string name, int64_t value);

  bool test(const onnx::NodeProto& node) const;
  // The value asked for: "'none'", "1".
  std::string describe() const;
  // The node's value as the decline shows it ("'add'", "2", "absent (so 'none')").
  std::string describe(const onnx::NodeProto& node) const;
  const std::string& name() const { return name_; }
  // An attribute of `name` holding the near miss's value.
  onnx::AttributeProto other() const;
  // The same for `node`'s attribute (an ints attribute keeps its length).
  onnx::AttributeProto other(const onnx::NodeProto& node) const;

 private:
  enum class Kind : uint8_t { is, all, ints, absent_or };
  Kind kind_ = Kind::is;
  std::vector<int64_t> ints_;
  std::string name_;
  bool is_int_ = false;
  std::string s_, s_absent_, s_other_;
  int64_t i_ = 0, i_absent_ = 0, i_other_ = 0;
};

// A condition on the readers of a node's outputs (see the header comment).
class Down {
 public:
  enum class Kind : uint8_t { readers_are, readers, siblings, graph_output };
  static Down readers_are(std::string ops);
  static Down readers(int64_t n);
  static Down siblings(int64_t n);
  static Down graph_output(bool is);

  Kind kind() const { return kind_; }
  int64_t n() const { return n_; }
  // The op type is one of the listed ones.
  bool accepts(std::string_view op) const;
  // "Relu or Clip", "2 readers" ...: what it asks for, in plain words.
  std::string describe() const;

 private:
  static Down counting(Kind kind, int64_t n);
  Kind kind_ = Kind::readers;
  int64_t n_ = 0;
  std::string ops_text_;
  std::vector<std::string> ops_;
};

// A shape or element-type condition on a bound value (see the header comment).
class Val {
 public:
  using Test = bool (*)(const IRGraph&, const std::string&);
  enum class Kind : uint8_t { rank, rank_at_least, known_dims, same_dim, dtype_float, dtype, where };
  static Val rank(std::string value, int64_t r);
  static Val rank_at_least(std::string value, int64_t r);
  static Val known_dims(std::string value);
  // Dim `axis` of `value` (negative from the end) is known and equal to dim `other_axis`
  // of `other`.
  static Val same_dim(std::string value, int64_t axis, std::string other, int64_t other_axis);
  static Val dtype_float(std::string value);
  static Val dtype(std::string value, DType t);
  static Val where(std::string value, Test test, std::string what);

  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }
  const std::string& other() const { return other_; }
  int64_t axis() const { return axis_; }
  bool on_dtype() const { return kind_ == Kind::dtype_float || kind_ == Kind::dtype; }
  // `t` (and `other_t`, the other value's tensor, for same_dim) meet it.
  bool test(const IRGraph& ir, const std::string& t, const std::string* other_t) const;
  // "of rank 4 or more", "of a float type": what it asks for.
  std::string describe() const;
  // What `t` has instead ("of rank 3", "of type int32", "of unknown shape").
  std::string describe(const IRGraph& ir, const std::string& t) const;

 private:
  Kind kind_ = Kind::rank;
  std::string value_, other_, what_;
  int64_t r_ = 0, axis_ = 0, other_axis_ = 0;
  DType dtype_ = DType::float32;
  Test test_ = nullptr;
};

// One check of a pattern node: an attribute, reader or value condition.
class Check {
 public:
  Check(Attr a) : attr_(std::move(a)) {}
  Check(Down d) : down_(std::move(d)) {}
  Check(Val v) : val_(std::move(v)) {}
  const std::optional<Attr>& attr() const { return attr_; }
  const std::optional<Down>& down() const { return down_; }
  const std::optional<Val>& val() const { return val_; }

 private:
  std::optional<Attr> attr_;
  std::optional<Down> down_;
  std::optional<Val> val_;
};

// One input entry of a pattern node (see the header comment).
class In {
 public:
  In(const char* spec) : spec_(spec) {}
  In(std::string spec) : spec_(std::move(spec)) {}
  In(Const c) : is_const_(true), const_(std::move(c)) {}

  bool is_const() const { return is_const_; }
  const std::string& spec() const { return spec_; }
  const Const& constant() const { return const_; }

 private:
  std::string spec_;
  bool is_const_ = false;
  Const const_;
};

enum class Readers : uint8_t { auto_, any, inside, single, not_output };
enum class Order : uint8_t { auto_, fixed, either };

class Pattern;

// The result of matching a pattern: the bound nodes and values by name, or why it failed.
// It refers to the pattern and the graph, which must outlive it.
class Match {
 public:
  static constexpr size_t kMaxNodes = 24;
  static constexpr size_t kMaxNames = 48;

  explicit operator bool() const { return ok_; }

  // The node bound to pattern node `name`.
  const onnx::NodeProto& node(std::string_view name) const;
  // The tensor bound to `name`: a value, a constant's `as` name, or a pattern node's output
  // 0; "" for an optional input left out.
  const std::string& value(std::string_view name) const;
  // An optional value is present.
  bool has(std::string_view name) const;
  // The value of the constant bound to `name`.
  Array array(std::string_view name) const;
  // Its one element as a double (a constant of one element).
  double scalar(std::string_view name) const;
  // Its shape, read without its elements.
  Shape const_shape(std::string_view name) const;
  // The input position at which pattern node `node` reads `name` (a value or a node's
  // output): where commutation put it.
  int index(std::string_view node, std::string_view name) const;
  // Every bound node in pattern order (a repeated node's first copy).
  std::span<const onnx::NodeProto* const> nodes() const { return {nodes_.data(), n_nodes_}; }
  // Every copy of repeated pattern node `name` in input (output) order; the one node of
  // another pattern node.
  std::vector<const onnx::NodeProto*> nodes(std::string_view name) const;
  // Their number.
  size_t count(std::string_view name) const;
  // Every bound node with every copy of the repeated ones, in pattern order.
  std::vector<const onnx::NodeProto*> all_nodes() const;
  // The name of the row's alternative that matched (match_named); empty otherwise.
  std::string_view alternative() const { return alt_ ? std::string_view(*alt_) : std::string_view(); }

  // The first condition that failed, for a user ("'m' input 1: expected 's' output, got
  // 'y'"); never empty for a failed match, empty for a match.
  std::string reason() const;
  // Its id ("tie:x", see the header comment); empty for a match.
  std::string condition() const;
  // The decline with that reason and id (a match has none to give: see RuleResult).
  RuleResult decline(std::source_location where = std::source_location::current()) const {
    return RuleResult::declined(condition(), reason(), where);
  }
  // The input position at which the bound node of pattern node `node` has the input the
  // pattern lists at `slot` (commutation may have exchanged inputs 0 and 1).
  int input_at(size_t node, size_t slot) const;

 private:
  friend class Pattern;
  friend class Matcher;
  friend Match match_any(const IRGraph&, const MatchedNodes&, std::initializer_list<const Pattern*>);
  friend Match match_named(const IRGraph&, const MatchedNodes&, std::span<const struct NamedPattern>);

  struct Failure {
    enum class Kind : uint8_t {
      none,
      count,
      op_type,
      arity,
      producer,
      tensor,
      absent,
      not_const,
      const_test,
      graph_output,
      outside,
      readers,
      same_node,
      unreached,
      attr,
      down_ops,
      down_count,
      siblings,
      down_output,
      each,
      val
    };
    Kind kind = Kind::none;
    int8_t node = -1, input = -1, slot = -1;
    const std::string* got = nullptr;           // the tensor found
    const std::string* want = nullptr;          // the tensor the value was bound to
    const onnx::NodeProto* got_node = nullptr;  // the node found
    const onnx::NodeProto* copy = nullptr;      // the node (or copy of a repeated one) it lies on
    int64_t count = 0;
    int depth = -1;  // conditions met before it: the deepest failure is reported
  };

  // The nodes' op types fitted (the failure came later).
  bool fits() const { return ok_ || (fail_.kind != Failure::Kind::op_type && fail_.kind != Failure::Kind::count); }

  // Copy `k` of repeated pattern node `r` (nullptr past the last).
  const onnx::NodeProto* copy(size_t r, size_t k) const;

  const Pattern* pat_ = nullptr;
  const IRGraph* ir_ = nullptr;
  const std::string* alt_ = nullptr;
  bool ok_ = false;
  size_t n_nodes_ = 0;
  std::array<const onnx::NodeProto*, kMaxNodes> nodes_{};
  std::array<const std::string*, kMaxNames> values_{};
  std::array<bool, kMaxNodes> swapped_{};
  Failure fail_;
};

class Pattern {
 public:
  struct Node {
    std::string name;
    std::string ops;
    std::vector<In> inputs;
    Readers readers = Readers::auto_;
    Order order = Order::auto_;

    Node(std::string name, std::string ops, std::vector<In> inputs, Readers readers = Readers::auto_,
         Order order = Order::auto_)
        : name(std::move(name)), ops(std::move(ops)), inputs(std::move(inputs)), readers(readers), order(order) {}
    Node(std::string name, std::string ops, std::vector<In> inputs, Order order)
        : Node(std::move(name), std::move(ops), std::move(inputs), Readers::auto_, order) {}
    Node(std::string name, std::string ops, std::vector<In> inputs, std::vector<Check> checks,
         Readers readers = Readers::auto_, Order order = Order::auto_)
        : Node(std::move(name), std::move(ops), std::move(inputs), readers, order) {
      for (Check& c : checks) {
        if (c.attr()) attrs.push_back(*c.attr());
        if (c.down()) down.push_back(*c.down());
        if (c.val()) vals.push_back(*c.val());
      }
    }
    Node(std::string name, std::string ops, std::vector<In> inputs, std::vector<Check> checks, Order order)
        : Node(std::move(name), std::move(ops), std::move(inputs), std::move(checks), Readers::auto_, order) {}
    std::vector<Attr> attrs;
    std::vector<Down> down;
    std::vector<Val> vals;
  };

  // A condition a graph can break alone (see the header comment), where it lies: pattern
  // node `node`, its input listed at `slot` (tie, constant) or its attribute `attr`.
  struct Condition {
    // add_sibling: a copy of the node beside it on its input; each_input: the parent's
    // input `slot` read through another node; each_reader: output `slot` of the node read
    // outside too; other_dtype, unknown_dim: the value `value` of another element type, of
    // an unknown dim `slot`.
    enum class Kind : uint8_t {
      tie,
      computed,
      off_value,
      attr,
      outside_reader,
      graph_output,
      add_sibling,
      each_input,
      each_reader,
      other_dtype,
      unknown_dim
    };
    Kind kind;
    std::string id;
    size_t node = 0;
    size_t slot = 0;
    size_t attr = 0;
    double off = 0;     // off_value: a value the constant's predicate refuses
    size_t copy = 0;    // the copy of a repeated node it lies on
    std::string value;  // other_dtype, unknown_dim: the pattern's value
  };

  Pattern(std::initializer_list<Node> nodes) : Pattern(std::vector<Node>(nodes)) {}
  // A pattern put together by a function (several rows sharing most of their nodes).
  explicit Pattern(const std::vector<Node>& nodes);

  // The first nodes bound to the row's matched nodes in order, the others through producers.
  Match match(const IRGraph& ir, std::span<const onnx::NodeProto* const> nodes) const;
  Match match(const IRGraph& ir, const MatchedNodes& nodes) const {
    return match(ir, std::span<const onnx::NodeProto* const>(nodes.data(), nodes.size()));
  }
  // The last node bound to `node`, every other one through producers.
  Match match_from(const IRGraph& ir, const onnx::NodeProto& node) const;
  // The nodes of a row's op chain, the pattern's first `n` nodes, found from `first` (pattern
  // node 0) through the links the pattern states among them, whatever the order of the node
  // list: a reader of a found node's output or of a value a found node reads, or the producer
  // of a found node's input. `fits(i, node)` says whether a node may stand at place i of the
  // chain. Gives the first set of nodes on which the whole pattern matches; else the first set
  // found (whose match gives the decline); none when the links reach no set.
  std::optional<std::vector<const onnx::NodeProto*>> find_chain(
      const IRGraph& ir, const onnx::NodeProto& first, size_t n,
      const std::function<bool(size_t, const onnx::NodeProto&)>& fits) const;

  size_t size() const { return nodes_.size(); }
  const std::string& node_name(size_t node) const { return nodes_[node].name; }
  // Pattern node `node` takes the op type `op`.
  bool accepts(size_t node, std::string_view op) const { return accepts(static_cast<int>(node), op); }
  const Attr& attr(size_t node, size_t i) const { return nodes_[node].attrs[i]; }
  // Pattern node `node` is repeated (see the header comment).
  bool repeated(size_t node) const { return nodes_[node].each_node >= 0; }
  // Every condition that a graph matching the pattern can break alone, in pattern order.
  std::vector<Condition> conditions() const;

 private:
  friend class Match;
  friend class Matcher;

  struct Slot {
    enum class Kind : uint8_t { value, node, any, rest, constant, each, source };
    Kind kind = Kind::any;
    bool optional = false;
    int8_t name = -1;  // value or constant's binding: index into names_
    int8_t node = -1;  // Kind::node: the pattern node
    int out = 0;       // Kind::node: its output
    int8_t constant = -1;
  };
  struct Spec {
    std::string name;
    std::vector<std::string> ops;
    std::string ops_text;
    std::vector<Slot> slots;
    bool rest = false;
    Order order = Order::auto_;
    Readers readers = Readers::any;
    std::vector<Attr> attrs;
    std::vector<Down> down;
    std::vector<Val> vals;
    std::vector<std::pair<int8_t, int8_t>> val_names;  // per val: its value's, the other's (-1: none)
    // A repeated node: the parent whose "*" inputs from `each_slot` on are its copies, or
    // (`each_down`) the node each output of which a copy reads at its slot `each_slot`.
    int8_t each_node = -1;
    int8_t each_slot = -1;
    bool each_down = false;
  };

  int name_index(std::string_view name) const;  // -1: none
  int node_index(std::string_view name) const;
  bool accepts(int node, std::string_view op) const;
  // The id of the value or constant at `slot` of node `node` ("x", "s", "n.1").
  std::string slot_id(size_t node, size_t slot) const;

  std::vector<Spec> nodes_;
  std::vector<std::string> names_;  // values and constants' names (node names stay with the nodes)
  std::vector<Const> consts_;
};

// A row's alternative: a pattern under the name Match::alternative gives.
struct NamedPattern {
  std::string name;
  const Pattern* pattern = nullptr;
};

// The match of the first alternative that matches, which it names; when none matches, the
// failure that came furthest (the most conditions met before it; the earlier alternative of
// two as far) among those whose op types fit, else of the first.
Match match_named(const IRGraph& ir, const MatchedNodes& nodes, std::span<const NamedPattern> patterns);

// The match of the first pattern whose op types fit the nodes (for a function that serves
// rows of several chains); when none matches, the failure of the first that fits, else of
// the first.
Match match_any(const IRGraph& ir, const MatchedNodes& nodes, std::initializer_list<const Pattern*> patterns);

}  // namespace vexa::rules

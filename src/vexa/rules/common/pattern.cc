// Rule patterns: construction (names resolved once), the backtracking match over the
// graph's own nodes, and the decline reasons written on demand.
#include "vexa/rules/common/pattern.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "support/error.h"
#include "support/tensor_proto.h"
#include "vexa/model_graph/op_types.h"
#include "vexa/rules/common/helpers.h"

namespace vexa::rules {

// ---- constants ----------------------------------------------------------------------------

Const Const::any() { return {}; }

// Asks for one element whatever the rank: shapes [], [1] and [1, 1] all pass, and the value is
// left open.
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

// The shape must agree in rank and in each dim; there is no broadcasting and no wildcard dim.
Const Const::shape(Shape shape) {
  Const c;
  c.kind_ = Kind::shape;
  c.shape_ = std::move(shape);
  return c;
}

// A missing test is refused when the pattern is built, so Const::test can call test_ without
// looking.
Const Const::where(Test test, std::string what) {
  if (!test) fail("Const::where needs a test");
  Const c;
  c.kind_ = Kind::where;
  c.test_ = test;
  c.what_ = std::move(what);
  return c;
}

// Works on a copy, so a Const shared between patterns keeps its own name. The temporary selects
// the overload below, so this does not call itself.
Const Const::as(std::string name) const& { return Const(*this).as(std::move(name)); }

Const Const::as(std::string name) && {
  name_ = std::move(name);
  return std::move(*this);
}

// The element count is checked before the value for scalar_near, which is what tells it from
// all_near: a tensor [2, 2] fails "the scalar 2" but passes "all 2".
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

namespace {

// Where the value get_const gives of constant `t` comes from, found without reading its
// elements: the weight store's array, or the initializer message itself where its elements
// decode as they stand (raw bytes of a whole-byte element type, or the typed field of a
// float32, float64, int32 or int64 tensor, as many as its dims ask for), with their count.
// Neither (a shape set selected, data in another form or not decodable): the caller reads the
// value through get_const, which decides and fails as it always has.
struct ConstSource {
  const Array* stored = nullptr;
  const onnx::TensorProto* tensor = nullptr;
  // The product of the dims, filled in along with `tensor`: 1 when there are no dims, 0 when one
  // of them is 0.
  int64_t count = 0;
};

ConstSource const_source(const IRGraph& ir, const std::string& t) {
  if (ir.dynamic_idx) return {};
  const onnx::TensorProto* tp = ir.get_const_tensor(t);
  if (!tp) return {};
  // The store is asked before the message's own data and wins over it. The key is the tensor's own
  // name, and the result points into the store, so it lasts only as long as that entry does.
  if (ir.initializer_dat)
    if (const auto it = ir.initializer_dat->find(tp->name()); it != ir.initializer_dat->end())
      return {.stored = &it->second};
  // In both cases the message does not hold the whole of the elements itself.
  if (tp->data_location() == onnx::TensorProto::EXTERNAL || tp->has_segment()) return {};
  DType d;
  // An element type without a DType is no error at this point; the empty result sends the caller
  // to get_const.
  try {
    d = dtype_from_onnx(tp->data_type());
  } catch (const ValueError&) {
    return {};
  }
  // The byte count below presumes whole-byte elements of a fixed size. Strings have no such size,
  // and the 4-bit types put two elements in a byte.
  if (d == DType::string || d == DType::bool_ || d == DType::int4 || d == DType::uint4 || !is_array_dtype(d)) return {};
  int64_t n = 1;
  // Dims [2, 3] give 6, and a product that does not fit in 64 bits gives up rather than wrapping
  // round to a plausible count.
  for (const int64_t dim : tp->dims())
    if (dim < 0 || __builtin_mul_overflow(n, dim, &n)) return {};
  // Keeps n times the item size within 64 bits for elements of up to 8 bytes, so the comparison
  // with the raw size is not made against a wrapped product.
  if (n > std::numeric_limits<int64_t>::max() / 8) return {};
  if (tp->has_raw_data()) {
    // A float32 tensor of dims [2, 3] must hold exactly 24 bytes; with any other size the data is
    // not taken as it stands.
    if (tp->raw_data().size() != static_cast<size_t>(n) * itemsize(d)) return {};
  } else {
    int64_t held = -1;
    // Just the types that have a typed field with one entry per element are read here. The others,
    // when they have no raw data, go to the caller's get_const.
    switch (d) {
      case DType::float32: held = tp->float_data_size(); break;
      case DType::float64: held = tp->double_data_size(); break;
      case DType::int32: held = tp->int32_data_size(); break;
      case DType::int64: held = tp->int64_data_size(); break;
      default: return {};
    }
    if (held != n) return {};
  }
  return {.tensor = tp, .count = n};
}

}  // namespace

// Answers from the message's header where it can: any, scalar and shape need no element, and
// scalar_near decodes the tensor only once it is known to hold one. all_near and where need the
// full value and fall through to get_const. A name without a constant value fails the test.
bool Const::test(const IRGraph& ir, const std::string& t) const {
  const ConstSource src = const_source(ir, t);
  if (src.stored) return test(*src.stored);
  if (src.tensor) switch (kind_) {
      case Kind::any: return true;
      case Kind::scalar: return src.count == 1;
      case Kind::shape:
        return std::equal(src.tensor->dims().begin(), src.tensor->dims().end(), shape_.begin(), shape_.end());
      case Kind::scalar_near: return src.count == 1 && test(to_array(*src.tensor));
      case Kind::all_near:
      case Kind::where: break;
    }
  const std::optional<Array> a = ir.get_const(t);
  return a && test(*a);
}

// Worded to follow "not " in Match::reason, as in "reads 'c' [2] at input 1, not the constant 1".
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

// A value that a tolerance test must turn down, for Pattern::conditions to offer as a way to break
// the match. With v 0.5 and tolerance 0.1 it is 0.5 + 1 + 0.2 = 1.7, well outside 0.4 to 0.6. The
// max keeps the step in proportion for large values: 100 gives 200.
std::optional<double> Const::off_value() const {
  if (kind_ != Kind::scalar_near && kind_ != Kind::all_near) return std::nullopt;
  return v_ + std::max(1.0, std::abs(v_)) + 2 * tol_;
}

// ---- attributes ---------------------------------------------------------------------------

Attr Attr::is(std::string name, std::string value, std::string absent, std::string other) {
  // `absent` is what a node without the attribute counts as having, and `other` is a value to
  // break the match with. It therefore has to differ from the wanted one, and the check reads the
  // members because the parameters have been moved from.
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

// A node without the attribute passes, and so does one with an empty list; a list passes when each
// entry equals the value.
Attr Attr::all(std::string name, int64_t value) {
  Attr a;
  a.kind_ = Kind::all;
  a.name_ = std::move(name);
  a.is_int_ = true;
  a.i_ = value;
  return a;
}

// Unlike Attr::all, this needs the attribute to be there, with the same entries in the same order.
Attr Attr::ints(std::string name, std::vector<int64_t> values) {
  Attr a;
  a.kind_ = Kind::ints;
  a.name_ = std::move(name);
  a.is_int_ = true;
  a.ints_ = std::move(values);
  return a;
}

// For attributes whose absence is as good as the one value, without naming a default as Attr::is
// does.
Attr Attr::absent_or(std::string name, int64_t value) {
  Attr a;
  a.kind_ = Kind::absent_or;
  a.name_ = std::move(name);
  a.is_int_ = true;
  a.i_ = value;
  return a;
}

namespace {

const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, const std::string& name) {
  for (const onnx::AttributeProto& a : node.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

}  // namespace

// The kinds other than `is` are decided inside the switch; `is` leaves it and is compared below as
// an integer or a string. The stored type is checked each time, since protobuf returns 0 or an
// empty text for a field that is not set, which could pass for a real value.
bool Attr::test(const onnx::NodeProto& node) const {
  const onnx::AttributeProto* a = find_attr(node, name_);
  switch (kind_) {
    case Kind::is: break;
    case Kind::all:
      if (!a) return true;
      if (a->type() != onnx::AttributeProto::INTS) return false;
      return std::all_of(a->ints().begin(), a->ints().end(), [&](int64_t v) { return v == i_; });
    case Kind::ints:
      return a && a->type() == onnx::AttributeProto::INTS &&
             std::equal(a->ints().begin(), a->ints().end(), ints_.begin(), ints_.end());
    case Kind::absent_or: return !a || (a->type() == onnx::AttributeProto::INT && a->i() == i_);
  }
  if (is_int_) {
    // With no attribute the node does not matter any more: the answer is whether the assumed
    // default is the wanted value. Wanting 1 with default 1 passes, wanting 1 with default 0
    // fails.
    if (!a) return i_absent_ == i_;
    return a->type() == onnx::AttributeProto::INT && a->i() == i_;
  }
  if (!a) return s_absent_ == s_;
  return a->type() == onnx::AttributeProto::STRING && a->s() == s_;
}

// What the pattern wants. The overload below tells what a given node has, and Match::reason joins
// the two as "has ..., not ...".
std::string Attr::describe() const {
  switch (kind_) {
    case Kind::is: break;
    case Kind::all: return fmt::format("all {}", i_);
    case Kind::ints: return fmt::format("[{}]", fmt::join(ints_, ", "));
    case Kind::absent_or: return fmt::format("{} or none", i_);
  }
  return is_int_ ? fmt::format("{}", i_) : fmt::format("'{}'", s_);
}

std::string Attr::describe(const onnx::NodeProto& node) const {
  const onnx::AttributeProto* a = find_attr(node, name_);
  if (kind_ != Kind::is) {
    if (!a) return fmt::format("no {}", name_);
    if (a->type() == onnx::AttributeProto::INTS) return fmt::format("{} [{}]", name_, fmt::join(a->ints(), ", "));
    if (a->type() == onnx::AttributeProto::INT) return fmt::format("{} {}", name_, a->i());
    return fmt::format("a {} of another type", name_);
  }
  // The default assumed for a missing attribute is spelled out, as in "no axis (so 0)", since that
  // is the value that was compared.
  if (!a)
    return is_int_ ? fmt::format("no {} (so {})", name_, i_absent_) : fmt::format("no {} (so '{}')", name_, s_absent_);
  if (is_int_ && a->type() == onnx::AttributeProto::INT) return fmt::format("{} {}", name_, a->i());
  if (!is_int_ && a->type() == onnx::AttributeProto::STRING) return fmt::format("{} '{}'", name_, a->s());
  return fmt::format("a {} of another type", name_);
}

// Builds an attribute meant to fail test() on this node. For absent_or it is the value plus one.
onnx::AttributeProto Attr::other(const onnx::NodeProto& node) const {
  if (kind_ == Kind::is) return other();
  onnx::AttributeProto a;
  a.set_name(name_);
  if (kind_ == Kind::absent_or) {
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(i_ + 1);
    return a;
  }
  a.set_type(onnx::AttributeProto::INTS);
  std::vector<int64_t> v = kind_ == Kind::ints ? ints_ : std::vector<int64_t>{};
  if (kind_ == Kind::all) {
    const onnx::AttributeProto* have = find_attr(node, name_);
    // Takes the length of the node's own list, or 2 without one, and changes the last entry:
    // wanting all 0 where the node has four entries gives [0, 0, 0, 1].
    v.assign(have && have->ints_size() > 0 ? have->ints_size() : 2, i_);
    v.back() = i_ + 1;
  } else if (v.size() > 1) {
    // A list of several entries is turned by one place, so [0, 2, 3, 1] becomes [2, 3, 1, 0]. The
    // shorter ones below get longer instead: [2] becomes [2, 3] and an empty list becomes [0].
    std::rotate(v.begin(), v.begin() + 1, v.end());
  } else {
    v.push_back(v.empty() ? 0 : v[0] + 1);
  }
  for (int64_t x : v) a.add_ints(x);
  return a;
}

// The two overloads call each other for separate kinds, so neither call comes back: this one
// handles `is` itself and passes the rest on with an empty node, for which Attr::all makes a list
// of two.
onnx::AttributeProto Attr::other() const {
  onnx::AttributeProto a;
  a.set_name(name_);
  if (kind_ != Kind::is) {
    onnx::NodeProto none;
    return other(none);
  }
  if (is_int_) {
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(i_other_);
  } else {
    a.set_type(onnx::AttributeProto::STRING);
    a.set_s(s_other_);
  }
  return a;
}

// ---- readers and values -------------------------------------------------------------------

namespace {

// "Relu|Clip" gives Relu (from 0 up to the bar at 4), then Clip (from 5 to the end). An empty
// text, a bar at either end or two bars in a row produce an empty piece and fail; `where` is there
// for that message.
std::vector<std::string> split_ops(const std::string& ops, const std::string& where) {
  std::vector<std::string> out;
  for (size_t b = 0;;) {
    const size_t e = ops.find('|', b);
    out.push_back(ops.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (out.back().empty()) fail("{}: an empty op type in '{}'", where, ops);
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

// "Relu", "Relu or Clip", "Relu, Clip or Neg".
std::string or_list(const std::vector<std::string>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) out += (i == 0 ? "" : i + 1 == ops.size() ? " or " : ", ") + ops[i];
  return out;
}

}  // namespace

Down Down::readers_are(std::string ops) {
  Down d;
  d.kind_ = Kind::readers_are;
  // The list is split before the text is moved into ops_text_; the other way round there would be
  // nothing left to split.
  d.ops_ = split_ops(ops, "Down::readers_are");
  d.ops_text_ = std::move(ops);
  return d;
}

Down Down::counting(Kind kind, int64_t n) {
  Down d;
  d.kind_ = kind;
  d.n_ = n;
  return d;
}

Down Down::readers(int64_t n) {
  if (n < 0) fail("Down::readers needs a count of 0 or more");
  return counting(Kind::readers, n);
}

// The node is among the readers that down_of counts, so 1 means that no other node of its op type
// reads the same input.
Down Down::siblings(int64_t n) {
  if (n < 1) fail("Down::siblings counts the node itself: 1 or more");
  return counting(Kind::siblings, n);
}

// The flag is kept in n_ as 1 or 0, and down_of compares it with whether output 0 is a graph
// output.
Down Down::graph_output(bool is) { return counting(Kind::graph_output, is ? 1 : 0); }

bool Down::accepts(std::string_view op) const { return std::find(ops_.begin(), ops_.end(), op) != ops_.end(); }

std::string Down::describe() const {
  switch (kind_) {
    case Kind::readers_are: return or_list(ops_);
    case Kind::readers: return n_ == 0 ? "no reader" : n_ == 1 ? "one reader" : counted(n_, "reader", "readers");
    case Kind::siblings: return n_ == 1 ? "it alone" : std::to_string(n_);
    case Kind::graph_output: return n_ ? "a graph output" : "no graph output";
  }
  return {};
}

Val Val::rank(std::string value, int64_t r) {
  Val v;
  v.kind_ = Kind::rank;
  v.value_ = std::move(value);
  v.r_ = r;
  return v;
}

// Built by rank() and then given its own kind, so both kinds keep the bound in r_.
Val Val::rank_at_least(std::string value, int64_t r) {
  Val v = rank(std::move(value), r);
  v.kind_ = Kind::rank_at_least;
  return v;
}

Val Val::known_dims(std::string value) {
  Val v;
  v.kind_ = Kind::known_dims;
  v.value_ = std::move(value);
  return v;
}

// Either axis may be negative, counting from the end of its own tensor, so the two tensors may
// differ in rank.
Val Val::same_dim(std::string value, int64_t axis, std::string other, int64_t other_axis) {
  Val v;
  v.kind_ = Kind::same_dim;
  v.value_ = std::move(value);
  v.other_ = std::move(other);
  v.axis_ = axis;
  v.other_axis_ = other_axis;
  return v;
}

Val Val::dtype_float(std::string value) {
  Val v;
  v.kind_ = Kind::dtype_float;
  v.value_ = std::move(value);
  return v;
}

Val Val::dtype(std::string value, DType t) {
  Val v;
  v.kind_ = Kind::dtype;
  v.value_ = std::move(value);
  v.dtype_ = t;
  return v;
}

Val Val::where(std::string value, Test test, std::string what) {
  if (!test) fail("Val::where needs a test");
  Val v;
  v.kind_ = Kind::where;
  v.value_ = std::move(value);
  v.test_ = test;
  v.what_ = std::move(what);
  return v;
}

namespace {

// Dim `axis` (negative from the end) of `shape`, when known.
std::optional<int64_t> dim_at(const DimList& shape, int64_t axis) {
  // For rank 4, axis -1 becomes 3, while -5 becomes -1 and gives no dim, as does an axis of 4.
  const int64_t r = static_cast<int64_t>(shape.size());
  if (axis < 0) axis += r;
  if (axis < 0 || axis >= r) return std::nullopt;
  return shape[static_cast<size_t>(axis)].as_int();
}

}  // namespace

// Something unknown fails: without a shape or a type in the graph the condition does not hold, so
// a rule is not applied on a guess.
bool Val::test(const IRGraph& ir, const std::string& t, const std::string* other_t) const {
  switch (kind_) {
    case Kind::rank:
    case Kind::rank_at_least: {
      const std::optional<DimList> s = ir.get_shape(t);
      if (!s) return false;
      const int64_t r = static_cast<int64_t>(s->size());
      return kind_ == Kind::rank ? r == r_ : r >= r_;
    }
    case Kind::known_dims: {
      const std::optional<DimList> s = ir.get_shape(t);
      // A tensor of rank 0 passes, having no dim that could be unknown.
      return s && std::all_of(s->begin(), s->end(), [](const Dim& d) { return d.has_value(); });
    }
    case Kind::same_dim: {
      // Without a tensor to compare with the check fails. This differs from a missing first
      // tensor, for which vals_of skips the whole check.
      if (!other_t) return false;
      const std::optional<DimList> a = ir.get_shape(t), b = ir.get_shape(*other_t);
      if (!a || !b) return false;
      const std::optional<int64_t> x = dim_at(*a, axis_), y = dim_at(*b, other_axis_);
      // Both dims must be known: two unknown dims are not taken to be equal.
      return x && y && *x == *y;
    }
    case Kind::dtype_float: {
      const std::optional<DType> d = ir.get_dtype(t);
      return d && is_float_dtype(*d);
    }
    case Kind::dtype: {
      const std::optional<DType> d = ir.get_dtype(t);
      return d && *d == dtype_;
    }
    case Kind::where: return test_(ir, t);
  }
  return false;
}

std::string Val::describe() const {
  switch (kind_) {
    case Kind::rank: return fmt::format("of rank {}", r_);
    case Kind::rank_at_least: return fmt::format("of rank {} or more", r_);
    case Kind::known_dims: return "of known dims";
    case Kind::same_dim: return fmt::format("of a known dim {} equal to dim {} of '{}'", axis_, other_axis_, other_);
    case Kind::dtype_float: return "of a float type";
    case Kind::dtype: return fmt::format("of type {}", dtype_name(dtype_));
    case Kind::where: return what_;
  }
  return {};
}

// What the graph has for the tensor, set against the wording above in the decline reason. A dim
// without a value is shown as "?", so an unknown dim can be told from an unknown shape.
std::string Val::describe(const IRGraph& ir, const std::string& t) const {
  if (on_dtype()) {
    const std::optional<DType> d = ir.get_dtype(t);
    return d ? fmt::format("of type {}", dtype_name(*d)) : "of an unknown type";
  }
  const std::optional<DimList> s = ir.get_shape(t);
  if (!s) return "of an unknown shape";
  std::vector<std::string> dims;
  for (const Dim& d : *s) dims.push_back(d.has_value() ? std::to_string(d.value_or(0)) : "?");
  return fmt::format("of shape [{}]", fmt::join(dims, ", "));
}

// ---- construction -------------------------------------------------------------------------

Pattern::Pattern(const std::vector<Node>& nodes) {
  // Construction goes in passes. Every node is registered first, so that an input can name a node
  // further down the list; then the inputs are turned into slots; then come the rules for repeated
  // nodes, the names of the value checks and the default reader conditions, each needing all slots
  // in place. The upper bounds also keep the indexes within the fixed arrays of the match.
  if (nodes.size() == 0) fail("A pattern needs a node");
  if (nodes.size() > Match::kMaxNodes) fail("A pattern of {} nodes: at most {}", nodes.size(), Match::kMaxNodes);
  for (const Node& n : nodes) {
    if (n.name.empty() || n.ops.empty()) fail("A pattern node needs a name and an op type");
    if (node_index(n.name) >= 0) fail("Pattern node '{}' twice", n.name);
    Spec s;
    s.name = n.name;
    s.ops_text = n.ops;
    s.ops = split_ops(n.ops, fmt::format("Pattern node '{}'", n.name));
    nodes_.push_back(std::move(s));
  }
  // Names: pattern nodes first, then values in order of appearance.
  auto value_name = [&](const std::string& name) -> int8_t {
    if (node_index(name) >= 0) fail("Pattern value '{}' is also a node's name", name);
    // A name seen before gives its old index back. That is how a pattern says that two inputs are
    // one tensor: both slots share an index, and bind_value compares the second with the first.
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
    // k is moved on here already, so for the rest of this body the node being filled has index k -
    // 1. The tests for a node reading itself depend on it.
    Spec& s = nodes_[k++];
    for (size_t j = 0; j < n.inputs.size(); ++j) {
      const In& in = n.inputs[j];
      Slot slot;
      // The constant is copied into consts_ and the slot keeps its index. A bound name makes the
      // slot take part in the ties between values as well.
      if (in.is_const()) {
        slot.kind = Slot::Kind::constant;
        slot.constant = static_cast<int8_t>(consts_.size());
        consts_.push_back(in.constant());
        if (!in.constant().bound_name().empty()) slot.name = value_name(in.constant().bound_name());
        s.slots.push_back(slot);
        continue;
      }
      std::string spec = in.spec();
      // Makes no slot of its own; `rest` lifts the limit on the number of inputs, so further ones
      // are left unchecked.
      if (spec == "...") {
        if (j + 1 != n.inputs.size()) fail("Pattern node '{}': \"...\" must come last", n.name);
        s.rest = true;
        break;
      }
      // "b?" becomes the optional input "b". The length test leaves a lone "?" as an ordinary
      // name.
      if (spec.size() > 1 && spec.back() == '?') {
        slot.optional = true;
        spec.pop_back();
      }
      if (spec.empty()) fail("Pattern node '{}': an empty input name", n.name);
      if (spec == "_") {
        slot.kind = Slot::Kind::any;
      } else if (spec.size() > 1 && spec[0] == '*') {
        // Copies of a repeated node, every input from here on.
        const int r = node_index(spec.substr(1));
        if (r < 0) fail("Pattern node '{}': '{}' names no node", n.name, spec);
        if (j + 1 != n.inputs.size()) fail("Pattern node '{}': \"{}\" must come last", n.name, spec);
        if (nodes_[static_cast<size_t>(r)].each_node >= 0 || static_cast<size_t>(r) == k - 1)
          fail("Pattern node '{}': '{}' is repeated twice", n.name, spec.substr(1));
        // Both sides record the link: this slot names the repeated node, and the repeated node
        // keeps its parent and the first input that belongs to the copies. With {"x", "*q"} input
        // 0 is x and each input from 1 on must come from a q of its own.
        slot.kind = Slot::Kind::each;
        slot.node = static_cast<int8_t>(r);
        nodes_[static_cast<size_t>(r)].each_node = static_cast<int8_t>(k - 1);
        nodes_[static_cast<size_t>(r)].each_slot = static_cast<int8_t>(j);
        s.slots.push_back(slot);
        // The number of copies is open, so the parent accepts more inputs than it has slots.
        s.rest = true;
        break;
      } else if (spec.size() > 2 && spec.ends_with(":*")) {
        // This node is repeated: one copy on each output of the source.
        const int src = node_index(spec.substr(0, spec.size() - 2));
        if (src < 0) fail("Pattern node '{}': '{}' names no node", n.name, spec);
        if (s.each_node >= 0 || static_cast<size_t>(src) == k - 1) fail("Pattern node '{}' is repeated twice", n.name);
        // The opposite direction of "*": here the node being filled is the repeated one, the
        // source is its parent, and each_slot is the input at which a copy reads the source's
        // output.
        slot.kind = Slot::Kind::source;
        slot.node = static_cast<int8_t>(src);
        s.each_node = static_cast<int8_t>(src);
        s.each_slot = static_cast<int8_t>(j);
        s.each_down = true;
      } else {
        // "s:1" means output 1 of node s, and a plain node name means output 0. A name with a
        // colon must belong to a node, whereas a plain name that belongs to none becomes a value.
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
    s.down = n.down;
    s.vals = n.vals;
    // The exchange is between slots 0 and 1, so both must have been written out.
    if (n.order == Order::either && s.slots.size() < 2)
      fail("Pattern node '{}': Order::either needs two inputs", n.name);
  }
  // Repeated nodes read no other pattern node and no other reads them but their parent.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Spec& s = nodes_[i];
    if (s.each_node >= 0) {
      // The first node is bound from the nodes handed in, whereas copies are found from their
      // parent once the others are bound.
      if (i == 0) fail("Pattern node '{}' is repeated, so it cannot be the row's first node", s.name);
      if (nodes_[static_cast<size_t>(s.each_node)].each_node >= 0)
        fail("Pattern node '{}' is repeated on a repeated node", s.name);
      for (const Slot& sl : s.slots)
        if (sl.kind == Slot::Kind::node || sl.kind == Slot::Kind::each)
          fail("Pattern node '{}' is repeated, so it reads no other pattern node", s.name);
    }
    // A slot binds one node, so an ordinary edge to a repeated node would not say which copy it
    // means.
    for (const Slot& sl : s.slots)
      if (sl.kind == Slot::Kind::node && nodes_[static_cast<size_t>(sl.node)].each_node >= 0)
        fail("Pattern node '{}' reads the repeated node '{}' other than through \"*{}\"", s.name,
             nodes_[static_cast<size_t>(sl.node)].name, nodes_[static_cast<size_t>(sl.node)].name);
  }
  // Value checks: their names resolved (a node: -2 - its index; -1: none).
  for (Spec& s : nodes_)
    for (const Val& v : s.vals) {
      // Runs after all slots are resolved, so a check may name a value that a later node binds.
      // One int8_t carries three cases: node 0 becomes -2 and node 1 becomes -3, so neither
      // collides with -1 or with a value index.
      const auto ref = [&](const std::string& name) -> int8_t {
        if (name.empty()) return -1;
        if (const int i = node_index(name); i >= 0) return static_cast<int8_t>(-2 - i);
        const int i = name_index(name);
        if (i < 0) fail("Pattern node '{}': a value check on '{}', which the pattern does not bind", s.name, name);
        return static_cast<int8_t>(i);
      };
      s.val_names.emplace_back(ref(v.value()), ref(v.other()));
    }
  // Default readers: an intermediate (read by another pattern node) stays inside.
  k = 0;
  for (const Node& n : nodes) {
    Spec& s = nodes_[k];
    if (n.readers != Readers::auto_) {
      s.readers = n.readers;
    } else {
      // A `source` slot counts as a read too, so a node whose outputs go to copies is kept inside
      // by default. A node that no other pattern node reads may be read by anyone.
      bool read = false;
      for (const Spec& o : nodes_)
        for (const Slot& sl : o.slots)
          read |= (sl.kind == Slot::Kind::node || sl.kind == Slot::Kind::each || sl.kind == Slot::Kind::source) &&
                  static_cast<size_t>(sl.node) == k;
      s.readers = read ? Readers::inside : Readers::any;
    }
    ++k;
  }
}

// Used while the pattern is built and when a caller asks for a name; the match itself works on
// indexes. The result is -1 for an unknown name.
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

// The text by which conditions() and Match::condition name the same slot, so it has to be made in
// one place. Examples are "r0" for output 0 of a node, "s:1" for another output, "x" for a named
// value, and "add.1" for an unnamed slot 1 of node add.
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
  // Several parts of a node can ask for the same break: readers kept inside together with a
  // Down::readers both lead to an outside reader. The first one is kept.
  const auto add = [&](Condition c) {
    for (const Condition& have : out)
      if (have.kind == c.kind && have.id == c.id && have.node == c.node) return;
    out.push_back(std::move(c));
  };
  // One flag per value name, set at its first place. The order of the walk therefore decides which
  // place binds and which are ties.
  std::vector<bool> seen(names_.size(), false);
  // Repeated nodes bind their values after the others: they come last.
  for (const bool repeated : {false, true})
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Spec& s = nodes_[i];
      if ((s.each_node >= 0) != repeated) continue;
      for (size_t j = 0; j < s.slots.size(); ++j) {
        const Slot& sl = s.slots[j];
        switch (sl.kind) {
          case Slot::Kind::value:
            // A value's first place binds it; every later one is a tie, and so is the
            // place in every copy after the first of a repeated node.
            if (seen[static_cast<size_t>(sl.name)])
              add({.kind = K::tie, .id = "tie:" + slot_id(i, j), .node = i, .slot = j});
            // Copies share the value's binding, so changing it in the second copy breaks the match
            // even where this is the name's first place.
            if (repeated) add({.kind = K::tie, .id = "tie:" + slot_id(i, j), .node = i, .slot = j, .copy = 1});
            seen[static_cast<size_t>(sl.name)] = true;
            break;
          case Slot::Kind::node: add({.kind = K::tie, .id = "tie:" + slot_id(i, j), .node = i, .slot = j}); break;
          case Slot::Kind::constant: {
            const Const& c = consts_[static_cast<size_t>(sl.constant)];
            // A constant slot can be broken by making the input computed, and for the tolerance
            // kinds by a value out of range as well. Both carry one id, since Match::condition
            // reports "const:" for either.
            add({.kind = K::computed, .id = "const:" + slot_id(i, j), .node = i, .slot = j});
            if (const std::optional<double> off = c.off_value())
              add({.kind = K::off_value, .id = "const:" + slot_id(i, j), .node = i, .slot = j, .off = *off});
            if (sl.name >= 0) seen[static_cast<size_t>(sl.name)] = true;
            break;
          }
          case Slot::Kind::each:
            // The id bears the repeated node's name, as Match::condition reports it, while `node`
            // and `slot` point at the parent's input where the change is made.
            add({.kind = K::each_input,
                 .id = "each:" + nodes_[static_cast<size_t>(sl.node)].name,
                 .node = i,
                 .slot = j});
            break;
          case Slot::Kind::source:
            // Here the change is made at the source's output, so `node` is the source, though the
            // id names the repeated node.
            add({.kind = K::each_reader, .id = "each:" + s.name, .node = static_cast<size_t>(sl.node), .slot = 0});
            break;
          case Slot::Kind::any:
          case Slot::Kind::rest: break;
        }
      }
      for (size_t a = 0; a < s.attrs.size(); ++a)
        add({.kind = K::attr, .id = fmt::format("attr:{}.{}", s.name, s.attrs[a].name()), .node = i, .attr = a});
      // A further reader breaks these two kinds; not_output allows it. The graph-output break
      // below applies to all three.
      if (s.readers == Readers::inside || s.readers == Readers::single)
        add({.kind = K::outside_reader, .id = "readers:" + s.name, .node = i});
      if (s.readers != Readers::any && s.readers != Readers::auto_)
        add({.kind = K::graph_output, .id = "graph_output:" + s.name, .node = i});
      for (const Down& d : s.down) switch (d.kind()) {
          case Down::Kind::readers_are:
            if (d.accepts("Identity")) break;  // the kit's outside reader is an Identity
            [[fallthrough]];
          case Down::Kind::readers: add({.kind = K::outside_reader, .id = "readers:" + s.name, .node = i}); break;
          case Down::Kind::siblings: add({.kind = K::add_sibling, .id = "siblings:" + s.name, .node = i}); break;
          case Down::Kind::graph_output:
            // A node that is required to be a graph output is not broken by being made one, so no
            // condition is listed for that case.
            if (!d.n()) add({.kind = K::graph_output, .id = "graph_output:" + s.name, .node = i});
            break;
        }
      // Checks on rank and those with a test of their own add no entry. For same_dim, `slot`
      // carries the axis to make unknown; for known_dims it is 0.
      for (const Val& v : s.vals) {
        if (v.on_dtype())
          add({.kind = K::other_dtype, .id = "dtype:" + v.value(), .node = i, .value = v.value()});
        else if (v.kind() == Val::Kind::known_dims || v.kind() == Val::Kind::same_dim)
          add({.kind = K::unknown_dim,
               .id = "shape:" + v.value(),
               .node = i,
               .slot = static_cast<size_t>(v.kind() == Val::Kind::same_dim ? v.axis() : 0),
               .value = v.value()});
      }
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

  // Fills the caller's Match as it goes. The Match keeps the addresses of pattern and graph for
  // its later readers, so both must outlive it.
  Matcher(const Pattern& pat, const IRGraph& ir, Match& m) : pat_(pat), ir_(ir), m_(m) {
    m_.pat_ = &pat;
    m_.ir_ = &ir;
    m_.n_nodes_ = pat.nodes_.size();
  }

  // Nodes bound here are not put on the trail, so backtracking cannot release them: they are
  // given, not found.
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
    // An abandoned attempt may have left a failure behind, which must not stay with a match that
    // succeeded.
    if (m_.ok_) m_.fail_ = {};
    return m_.ok_;
  }

  // Keeps the failure that got furthest, as the one most useful in a decline; between equal depths
  // the earlier one stays. Returning false lets a caller record and give up in one statement.
  bool failed(Failure f) {
    f.depth = depth_;
    if (f.depth > m_.fail_.depth) m_.fail_ = f;
    return false;
  }

 private:
  // Node order_[k] and every later one.
  bool step(size_t k) {
    // order_ is a work list that grows during the walk: a slot that finds a producer appends it,
    // and its turn comes later. Reaching the end means that each node bound so far has had its
    // inputs checked.
    if (k == n_order_) return finish();
    const size_t ni = static_cast<size_t>(order_[k]);
    const Spec& s = pat_.nodes_[ni];
    const onnx::NodeProto& n = *m_.nodes_[ni];
    const int n_in = n.input_size();
    // Just the surplus is tested here; a missing input is found slot by slot, where it may be
    // optional.
    if (!s.rest && n_in > static_cast<int>(s.slots.size()))
      return failed({.kind = Failure::Kind::arity, .node = static_cast<int8_t>(ni), .copy = &n, .count = n_in});
    for (size_t a = 0; a < s.attrs.size(); ++a) {
      if (!s.attrs[a].test(n))
        return failed({.kind = Failure::Kind::attr,
                       .node = static_cast<int8_t>(ni),
                       .slot = static_cast<int8_t>(a),
                       .got_node = &n});
      ++depth_;
    }
    // The exchanged attempt has to start from the same depth. Otherwise its failures would rank as
    // deeper merely because another attempt ran before it.
    const int saved_depth = depth_;
    if (slots(k, ni, 0, false)) return true;
    // Order::either exchanges inputs for any op. Under auto_ the op must be commutative and the
    // pattern must list exactly two inputs with no open rest.
    const bool commutes = s.order == Order::either || (s.order == Order::auto_ && s.slots.size() == 2 && !s.rest &&
                                                       in_ops(COMMUTATIVE_OPS, n.op_type()));
    if (!commutes || n_in < 2) return false;
    depth_ = saved_depth;
    return slots(k, ni, 0, true);
  }

  // Slot j of node ni (inputs 0 and 1 exchanged when `swap`), then the rest of the match.
  bool slots(size_t k, size_t ni, size_t j, bool swap) {
    const Spec& s = pat_.nodes_[ni];
    // Each call handles one slot and then calls on to all that remains, including later nodes and
    // the final conditions. True therefore means that the whole match holds, and a failure far
    // down comes back here so that this slot's binding can be taken back.
    if (j == s.slots.size()) {
      // Written before going on and overwritten by a second attempt, so a successful match leaves
      // the arrangement that worked, for input_at to read.
      m_.swapped_[ni] = swap;
      return step(k + 1);
    }
    const Slot& sl = s.slots[j];
    const onnx::NodeProto& n = *m_.nodes_[ni];
    // When exchanged, slot 0 looks at input 1 and slot 1 at input 0; slot 2 and later keep their
    // place.
    const int idx = swap && j < 2 ? 1 - static_cast<int>(j) : static_cast<int>(j);
    const auto at = [&](Failure f) {
      f.node = static_cast<int8_t>(ni);
      f.input = static_cast<int8_t>(idx);
      f.slot = static_cast<int8_t>(j);
      f.copy = &n;
      return failed(f);
    };
    // ONNX writes an input left out as an empty name, so being within input_size() is not enough.
    const bool present = idx < n.input_size() && !n.input(idx).empty();
    if (!present) {
      if (!sl.optional) return at({.kind = Failure::Kind::absent});
      // The value stays unbound, and Match::value later gives an empty name for it.
      ++depth_;
      return slots(k, ni, j + 1, swap);
    }
    const std::string& t = n.input(idx);
    // The lengths of both lists before this slot; undo cuts back to them if what follows fails.
    const size_t trail = n_trail_, order = n_order_;
    switch (sl.kind) {
      case Slot::Kind::rest:
      case Slot::Kind::each:  // the copies are bound once every other node is
      case Slot::Kind::source:
      case Slot::Kind::any: break;
      case Slot::Kind::value:
        if (!bind_value(sl.name, t))
          return at({.kind = Failure::Kind::tensor, .got = &t, .want = m_.values_[static_cast<size_t>(sl.name)]});
        break;
      case Slot::Kind::constant: {
        // Tested apart from the value so that the reason can tell a computed input from a constant
        // with the wrong content.
        if (!ir_.is_const(t)) return at({.kind = Failure::Kind::not_const, .got = &t});
        if (!pat_.consts_[static_cast<size_t>(sl.constant)].test(ir_, t))
          return at({.kind = Failure::Kind::const_test, .got = &t});
        if (sl.name >= 0 && !bind_value(sl.name, t))
          return at({.kind = Failure::Kind::tensor, .got = &t, .want = m_.values_[static_cast<size_t>(sl.name)]});
        break;
      }
      case Slot::Kind::node: {
        const size_t r = static_cast<size_t>(sl.node);
        const onnx::NodeProto* bound = m_.nodes_[r];
        if (bound) {
          // Both ends are bound, so the edge itself is what is left to check: the tensor must be
          // the very output asked for, not just some output of that node.
          if (sl.out >= bound->output_size() || bound->output(sl.out) != t)
            return at({.kind = Failure::Kind::producer, .got = &t, .got_node = producer(t)});
          break;
        }
        const onnx::NodeProto* p = producer(t);
        // The search goes upwards through the producer, and the output position is part of the
        // condition: "s:1" does not accept a tensor that s writes as output 0.
        if (!p || sl.out >= p->output_size() || p->output(sl.out) != t ||
            !pat_.accepts(static_cast<int>(r), p->op_type()))
          return at({.kind = Failure::Kind::producer, .got = &t, .got_node = p});
        // One graph node may not fill two places of the pattern. The index of the place it already
        // holds travels in `count` for the message.
        for (size_t i = 0; i < m_.n_nodes_; ++i)
          if (m_.nodes_[i] == p)
            return at({.kind = Failure::Kind::same_node, .got_node = p, .count = static_cast<int64_t>(i)});
        // Binding, trail entry and work-list entry belong together: the trail lets undo release
        // the node, and order_ makes sure its own inputs are checked.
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

  // The first use binds the name to the address of the graph's string, and later uses compare the
  // text. A successful match thus points into the graph, and renaming those inputs would change or
  // spoil what it reports.
  bool bind_value(int8_t name, const std::string& t) {
    const std::string*& v = m_.values_[static_cast<size_t>(name)];
    if (v) return *v == t;
    v = &t;
    trail_[n_trail_++] = {false, name};
    return true;
  }

  // Clears the entries made since the snapshot and shortens the work list, so nodes found in the
  // failed attempt are not visited again.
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

  // A node bound to a pattern node, not counting copies.
  bool bound_plain(const onnx::NodeProto* n) const {
    for (size_t i = 0; i < m_.n_nodes_; ++i)
      if (m_.nodes_[i] == n) return true;
    return false;
  }

  // Of a repeated node nodes_ holds the first copy alone; the others are worked out again through
  // Match::copy. Without this second search a later copy would pass for an outside reader.
  bool bound(const onnx::NodeProto* n) const {
    if (bound_plain(n)) return true;
    for (size_t r = 0; r < m_.n_nodes_; ++r)
      if (pat_.nodes_[r].each_node >= 0 && m_.nodes_[r])
        for (size_t k = 0;; ++k) {
          const onnx::NodeProto* c = m_.copy(r, k);
          if (!c) break;
          if (c == n) return true;
        }
    return false;
  }

  // Every node bound; the reader and value conditions. What it binds is taken back when it
  // fails, for the match to try another way.
  bool finish() {
    // Copies and the values they bind go on the trail as well, so they can be released when a
    // later condition fails.
    const size_t trail = n_trail_, order = n_order_;
    if (finish_bound()) return true;
    undo(trail, order);
    return false;
  }

  bool finish_bound() {
    // The order matters. The copies come first because the reader conditions must know them as
    // part of the match, and no place may be empty by the time the loops below dereference the
    // nodes.
    for (size_t r = 0; r < m_.n_nodes_; ++r)
      if (pat_.nodes_[r].each_node >= 0 && !bind_copies(r)) return false;
    // A pattern node that is neither handed in nor read by another one, directly or through
    // others, ends here.
    for (size_t i = 0; i < m_.n_nodes_; ++i)
      if (!m_.nodes_[i]) return failed({.kind = Failure::Kind::unreached, .node = static_cast<int8_t>(i)});
    for (size_t i = 0; i < m_.n_nodes_; ++i) {
      if (pat_.nodes_[i].each_node < 0) {
        if (!readers_of(i, *m_.nodes_[i]) || !down_of(i)) return false;
        continue;
      }
      for (size_t k = 0;; ++k) {
        const onnx::NodeProto* c = m_.copy(i, k);
        if (!c) break;
        if (!readers_of(i, *c)) return false;
      }
    }
    // Value checks come last because they may name a tensor that any node of the pattern binds,
    // copies included.
    for (size_t i = 0; i < m_.n_nodes_; ++i)
      if (!vals_of(i)) return false;
    return true;
  }

  // The copies of repeated node r, each meeting the node's conditions; the first is bound.
  bool bind_copies(size_t r) {
    const Spec& t = pat_.nodes_[r];
    const onnx::NodeProto& src = *m_.nodes_[static_cast<size_t>(t.each_node)];
    const auto at = [&](Failure f) {
      f.kind = Failure::Kind::each;
      f.node = static_cast<int8_t>(r);
      return failed(f);
    };
    size_t k = 0;
    // Shared by both directions. A copy that does not fit has recorded its own failure already;
    // the first that fits becomes the bound node, and k counts them all.
    const auto take = [&](const onnx::NodeProto& c) {
      if (!copy_fits(r, c)) return false;
      if (k++ == 0) {
        m_.nodes_[r] = &c;
        trail_[n_trail_++] = {true, static_cast<int8_t>(r)};
      }
      ++depth_;
      return true;
    };
    if (!t.each_down) {
      for (int i = t.each_slot; i < src.input_size(); ++i) {
        const std::string& in = src.input(i);
        const onnx::NodeProto* c = in.empty() ? nullptr : producer(in);
        // Each copy its own node: an input read twice is one copy.
        bool again = false;
        // Two inputs reading one tensor would count a single node as two copies, so an input
        // repeated from an earlier place is refused.
        for (int e = t.each_slot; e < i && !again; ++e) again = src.input(e) == in;
        // A copy must feed the parent with its output 0, and it may not be a node the match has
        // bound elsewhere.
        if (!c || !pat_.accepts(static_cast<int>(r), c->op_type()) || c->output(0) != in || bound_plain(c) || again)
          return at({.input = static_cast<int8_t>(i), .got = &in, .got_node = c});
        if (!take(*c)) return false;
      }
    } else {
      for (int o = 0; o < src.output_size(); ++o) {
        const std::string& out = src.output(o);
        if (out.empty()) continue;
        const auto it = ir_.operands.find(out);
        // Counts reading nodes, not reads: a node that stands twice in a row in the list is
        // counted once.
        int64_t count = 0;
        const onnx::NodeProto *c = nullptr, *last = nullptr;
        if (it != ir_.operands.end())
          for (const onnx::NodeProto* rd : it->second.outputs) {
            if (rd != last) ++count;
            c = last = rd;
          }
        // The count is tested first, which guarantees that c is set by the time it is
        // dereferenced. The reader must also take the output at the input where the pattern wrote
        // it.
        if (count != 1 || !pat_.accepts(static_cast<int>(r), c->op_type()) || c->input_size() <= t.each_slot ||
            c->input(t.each_slot) != out || bound_plain(c))
          return at(
              {.input = static_cast<int8_t>(o), .got = &out, .got_node = count == 1 ? c : nullptr, .count = count});
        if (!take(*c)) return false;
      }
    }
    // A repeated node stands for one copy or more, so a parent with nothing to repeat does not
    // match.
    if (k == 0) return at({.count = 0});
    return true;
  }

  // Copy `c` of repeated node r: its arity, attributes and inputs.
  bool copy_fits(size_t r, const onnx::NodeProto& c) {
    // Does for a copy what step and slots do for an ordinary node, but in the written input order,
    // with no exchange. Values bound by one copy bind the next ones too, so a named value must be
    // the same tensor in all copies.
    const Spec& t = pat_.nodes_[r];
    const auto at = [&](Failure f) {
      f.node = static_cast<int8_t>(r);
      f.copy = &c;
      return failed(f);
    };
    if (!t.rest && c.input_size() > static_cast<int>(t.slots.size()))
      return at({.kind = Failure::Kind::arity, .count = c.input_size()});
    for (size_t a = 0; a < t.attrs.size(); ++a)
      if (!t.attrs[a].test(c)) return at({.kind = Failure::Kind::attr, .slot = static_cast<int8_t>(a), .got_node = &c});
    for (size_t j = 0; j < t.slots.size(); ++j) {
      const Slot& sl = t.slots[j];
      const int idx = static_cast<int>(j);
      const bool present = idx < c.input_size() && !c.input(idx).empty();
      if (!present) {
        if (!sl.optional)
          return at({.kind = Failure::Kind::absent, .input = static_cast<int8_t>(idx), .slot = static_cast<int8_t>(j)});
        continue;
      }
      const std::string& in = c.input(idx);
      const auto at_slot = [&](Failure f) {
        f.input = static_cast<int8_t>(idx);
        f.slot = static_cast<int8_t>(j);
        return at(f);
      };
      switch (sl.kind) {
        case Slot::Kind::value:
          if (!bind_value(sl.name, in))
            return at_slot(
                {.kind = Failure::Kind::tensor, .got = &in, .want = m_.values_[static_cast<size_t>(sl.name)]});
          break;
        case Slot::Kind::constant: {
          if (!ir_.is_const(in)) return at_slot({.kind = Failure::Kind::not_const, .got = &in});
          if (!pat_.consts_[static_cast<size_t>(sl.constant)].test(ir_, in))
            return at_slot({.kind = Failure::Kind::const_test, .got = &in});
          if (sl.name >= 0 && !bind_value(sl.name, in))
            return at_slot(
                {.kind = Failure::Kind::tensor, .got = &in, .want = m_.values_[static_cast<size_t>(sl.name)]});
          break;
        }
        // The kinds left are open inputs and the link to the source, which bind_copies has
        // checked. Edges to other pattern nodes were refused at construction.
        default: break;
      }
    }
    return true;
  }

  // The Readers condition of node i on `n` (a copy, for a repeated node).
  bool readers_of(size_t i, const onnx::NodeProto& n) {
    const auto at = [&](Failure f) {
      f.node = static_cast<int8_t>(i);
      f.copy = &n;
      return failed(f);
    };
    // auto_ was replaced by a definite choice when the pattern was built, so it adds no condition
    // here.
    switch (pat_.nodes_[i].readers) {
      case Readers::auto_:
      case Readers::any: break;
      case Readers::inside:
      case Readers::not_output:
        for (const std::string& out : n.output()) {
          if (out.empty()) continue;
          if (ir_.is_graph_output(out)) return at({.kind = Failure::Kind::graph_output, .got = &out});
          // For not_output this is the end of the test on an output; the readers below matter to
          // `inside` alone.
          if (pat_.nodes_[i].readers == Readers::not_output) continue;
          const auto it = ir_.operands.find(out);
          if (it == ir_.operands.end()) continue;
          for (const onnx::NodeProto* r : it->second.outputs)
            if (!bound(r)) return at({.kind = Failure::Kind::outside, .got = &out, .got_node = r});
        }
        break;
      case Readers::single: {
        // Checked separately, since being a graph output is a use that does not show up as a
        // reading node.
        for (const std::string& out : n.output())
          if (!out.empty() && ir_.is_graph_output(out)) return at({.kind = Failure::Kind::graph_output, .got = &out});
        if (!ir_.single_consumer(n)) return at({.kind = Failure::Kind::readers, .count = reader_count(n)});
        break;
      }
    }
    return true;
  }

  // `last` is kept across the outputs as well: a node listed twice in a row, as for Mul(x, x),
  // counts once.
  int64_t reader_count(const onnx::NodeProto& n) const {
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
    return count;
  }

  // The conditions looking down from node i.
  bool down_of(size_t i) {
    const Spec& s = pat_.nodes_[i];
    const onnx::NodeProto& n = *m_.nodes_[i];
    // A condition met adds one to the depth, so a failure at the second condition outranks one at
    // the first when the reason is chosen.
    for (size_t a = 0; a < s.down.size(); ++a) {
      const Down& d = s.down[a];
      const auto at = [&](Failure f) {
        f.node = static_cast<int8_t>(i);
        f.slot = static_cast<int8_t>(a);
        f.copy = &n;
        return failed(f);
      };
      switch (d.kind()) {
        case Down::Kind::readers_are:
          for (const std::string& out : n.output()) {
            const auto it = out.empty() ? ir_.operands.end() : ir_.operands.find(out);
            // An output that nothing reads meets the condition, as there is no reader of a wrong
            // type.
            if (it == ir_.operands.end()) continue;
            for (const onnx::NodeProto* r : it->second.outputs)
              if (!d.accepts(r->op_type())) return at({.kind = Failure::Kind::down_ops, .got = &out, .got_node = r});
          }
          break;
        case Down::Kind::readers:
          if (const int64_t c = reader_count(n); c != d.n()) return at({.kind = Failure::Kind::down_count, .count = c});
          break;
        case Down::Kind::siblings: {
          // Looks up to input 0 and down again to its readers of the same op type, this node among
          // them: three Conv nodes on one tensor make 3. Without such an input the count stays 0,
          // which cannot equal the least allowed count of 1.
          int64_t count = 0;
          if (n.input_size() > 0 && !n.input(0).empty())
            if (const auto it = ir_.operands.find(n.input(0)); it != ir_.operands.end()) {
              const onnx::NodeProto* last = nullptr;
              for (const onnx::NodeProto* r : it->second.outputs) {
                if (r != last && r->op_type() == n.op_type()) ++count;
                last = r;
              }
            }
          if (count != d.n())
            return at(
                {.kind = Failure::Kind::siblings, .got = n.input_size() > 0 ? &n.input(0) : nullptr, .count = count});
          break;
        }
        case Down::Kind::graph_output:
          // Looks at output 0 alone. A node without outputs fails whichever answer is wanted.
          if (n.output_size() == 0 || ir_.is_graph_output(n.output(0)) != (d.n() != 0))
            return at({.kind = Failure::Kind::down_output, .got = n.output_size() > 0 ? &n.output(0) : nullptr});
          break;
      }
      ++depth_;
    }
    return true;
  }

  // The tensor of a value check's name (see Pattern::Spec::val_names); nullptr: an optional
  // value left out.
  const std::string* val_tensor(int8_t ref) const {
    if (ref == -1) return nullptr;
    // Undoes the encoding made at construction: -2 gives node 0 and -3 gives node 1, in each case
    // its output 0.
    if (ref < -1) return &m_.nodes_[static_cast<size_t>(-2 - ref)]->output(0);
    return m_.values_[static_cast<size_t>(ref)];
  }

  bool vals_of(size_t i) {
    const Spec& s = pat_.nodes_[i];
    for (size_t a = 0; a < s.vals.size(); ++a) {
      const std::string* t = val_tensor(s.val_names[a].first);
      // A check on an optional input that the node leaves out does not apply, and so does not fail
      // the match.
      if (!t) continue;
      if (!s.vals[a].test(ir_, *t, val_tensor(s.val_names[a].second)))
        return failed(
            {.kind = Failure::Kind::val, .node = static_cast<int8_t>(i), .slot = static_cast<int8_t>(a), .got = t});
      ++depth_;
    }
    return true;
  }

  const Pattern& pat_;
  const IRGraph& ir_;
  Match& m_;
  // Conditions met so far on the current attempt, which failed() uses to rank failures.
  int depth_ = 0;
  // Pattern node indexes in the order they were bound. A place is appended when it goes from empty
  // to bound, so one entry per pattern node is room enough.
  std::array<int8_t, Match::kMaxNodes> order_{};
  size_t n_order_ = 0;
  struct Bound {
    bool node;
    int8_t index;
  };
  // A place or a value name is entered once, when it is bound, and taken out when released. The
  // two limits together therefore bound its length, and no allocation is needed.
  std::array<Bound, Match::kMaxNodes + Match::kMaxNames> trail_{};
  size_t n_trail_ = 0;
};

Match Pattern::match(const IRGraph& ir, std::span<const onnx::NodeProto* const> nodes) const {
  Match m;
  Matcher mt(*this, ir, m);
  // Too many nodes can never be bound, while too few are allowed: the places left over are looked
  // for through the inputs of those given.
  if (nodes.size() > nodes_.size()) {
    mt.failed({.kind = Match::Failure::Kind::count, .count = static_cast<int64_t>(nodes.size())});
    return m;
  }
  // The nodes are taken by position: node i of the row goes to place i of the pattern, and the
  // first wrong op type ends the attempt.
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!mt.bind_root(i, nodes[i])) return m;
  mt.run();
  return m;
}

// Starts from the pattern's last node alone, so all others must be reached by going up through
// inputs or as copies.
Match Pattern::match_from(const IRGraph& ir, const onnx::NodeProto& node) const {
  Match m;
  Matcher mt(*this, ir, m);
  if (mt.bind_root(nodes_.size() - 1, &node)) mt.run();
  return m;
}

// Finds graph nodes for the first n places, starting from a given node for place 0, with `fits` as
// the caller's own filter. The result is a chain that matches or, failing that, the first complete
// chain that was found, so that the caller can still match it and get a reason. It is empty when
// no chain could be completed.
std::optional<std::vector<const onnx::NodeProto*>> Pattern::find_chain(
    const IRGraph& ir, const onnx::NodeProto& first, size_t n,
    const std::function<bool(size_t, const onnx::NodeProto&)>& fits) const {
  if (n == 0 || n > nodes_.size() || !accepts(0, first.op_type()) || !fits(0, first)) return std::nullopt;
  // The search tries few nodes on a model: most links lead to one node. Its bounds keep a
  // tensor of thousands of readers from making it long.
  int nodes_left = 512, sets_left = 16;
  std::vector<const onnx::NodeProto*> chain(n, nullptr);
  // The tensors that the chosen nodes give to the pattern's value names, used below to find other
  // readers of the same tensor.
  std::vector<const std::string*> values(names_.size(), nullptr);
  std::optional<std::vector<const onnx::NodeProto*>> found;
  const auto operand = [&](const std::string& t) -> const Operand* {
    const auto it = ir.operands.find(t);
    return it == ir.operands.end() ? nullptr : &it->second;
  };
  // Inputs 0 and 1 may be bound either way round (as the match takes them).
  const auto commutes = [&](size_t i, const onnx::NodeProto& node) {
    const Spec& s = nodes_[i];
    return s.order == Order::either ||
           (s.order == Order::auto_ && s.slots.size() == 2 && !s.rest && in_ops(COMMUTATIVE_OPS, node.op_type()));
  };
  const auto bind_values = [&](size_t i, const onnx::NodeProto& node) {
    if (commutes(i, node)) return;  // which input is which is the match's to find
    const Spec& s = nodes_[i];
    for (size_t j = 0; j < s.slots.size() && static_cast<int>(j) < node.input_size(); ++j) {
      const Slot& sl = s.slots[j];
      const bool named = sl.kind == Slot::Kind::value || (sl.kind == Slot::Kind::constant && sl.name >= 0);
      // The first node to bind a name decides it. A later disagreement is not noticed here but
      // turned down by the full match.
      if (named && !values[static_cast<size_t>(sl.name)] && !node.input(static_cast<int>(j)).empty())
        values[static_cast<size_t>(sl.name)] = &node.input(static_cast<int>(j));
    }
  };
  const auto usable = [&](size_t i, const onnx::NodeProto* c) {
    // Tests the op type first and the caller's filter last, so `fits` sees just nodes that could
    // take the place and are not in the chain yet.
    return c && accepts(static_cast<int>(i), c->op_type()) && std::find(chain.begin(), chain.end(), c) == chain.end() &&
           fits(i, *c);
  };
  // The nodes that place i may take, from its links to the nodes found; none without a link.
  const auto candidates = [&](size_t i) -> std::optional<std::vector<const onnx::NodeProto*>> {
    std::vector<const onnx::NodeProto*> out;
    const auto add = [&](const onnx::NodeProto* c) {
      if (usable(i, c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    };
    // A found node reads it: the producer of that input.
    for (size_t j = 0; j < n; ++j) {
      if (!chain[j]) continue;
      const Spec& s = nodes_[j];
      for (size_t k = 0; k < s.slots.size(); ++k) {
        const Slot& sl = s.slots[k];
        if (sl.kind != Slot::Kind::node || static_cast<size_t>(sl.node) != i) continue;
        // Looks at the written input and, in a commuting node, at the other of the first two.
        // Otherwise both entries are k, and `add` drops the repeat.
        for (const size_t at : {k, commutes(j, *chain[j]) && k < 2 ? 1 - k : k}) {
          if (static_cast<int>(at) >= chain[j]->input_size()) continue;
          const std::string& t = chain[j]->input(static_cast<int>(at));
          const Operand* op = operand(t);
          const onnx::NodeProto* p = op ? op->input : nullptr;
          if (p && sl.out < p->output_size() && p->output(sl.out) == t) add(p);
        }
        // One such link is enough, since it leaves no candidates but the producers of that input.
        // An empty list means a dead end, which differs from having no link yet.
        return out;
      }
    }
    // It reads a found node's output or a value: the readers of that tensor, the fewest.
    std::optional<std::vector<const onnx::NodeProto*>> best;
    for (const Slot& sl : nodes_[i].slots) {
      const std::string* t = nullptr;
      if (sl.kind == Slot::Kind::node && static_cast<size_t>(sl.node) < n && chain[static_cast<size_t>(sl.node)]) {
        const onnx::NodeProto& p = *chain[static_cast<size_t>(sl.node)];
        if (sl.out < p.output_size()) t = &p.output(sl.out);
      } else if ((sl.kind == Slot::Kind::value || sl.kind == Slot::Kind::constant) && sl.name >= 0) {
        t = values[static_cast<size_t>(sl.name)];
      }
      const Operand* op = t ? operand(*t) : nullptr;
      if (!op) continue;
      out.clear();
      for (const onnx::NodeProto* r : op->outputs) add(r);
      // Each link is a condition of its own that the node has to meet, so the shortest list of
      // readers already holds any right answer; the match tests the other links.
      if (!best || out.size() < best->size()) best = out;
    }
    return best;
  };
  // True stops the whole search, because a match was found or a bound was reached; false sends the
  // caller on to its next option.
  std::function<bool()> search = [&]() -> bool {
    size_t pick = n;
    std::vector<const onnx::NodeProto*> options;
    bool complete = true;
    for (size_t i = 1; i < n; ++i) {
      if (chain[i]) continue;
      complete = false;
      std::optional<std::vector<const onnx::NodeProto*>> c = candidates(i);
      // The open place with the fewest candidates goes first, which keeps the branching small. An
      // empty list is picked over the others, and then this branch ends at once.
      if (c && (pick == n || c->size() < options.size())) pick = i, options = std::move(*c);
    }
    if (complete) {
      --sets_left;
      if (!found) found = chain;
      // The first complete chain is kept above as the fallback. Each one that does not match uses
      // up one of the sets allowed, and the search ends when none is left.
      if (!match(ir, chain)) return sets_left <= 0;
      found = chain;
      return true;
    }
    for (const onnx::NodeProto* c : options) {
      // Counted over the whole search, not per place; at the bound the result is whatever has been
      // found so far.
      if (--nodes_left < 0) return true;
      // Binding a node may fill several value names, so all are saved and put back together before
      // the next option is tried.
      const std::vector<const std::string*> saved = values;
      chain[pick] = c;
      bind_values(pick, *c);
      if (search()) return true;
      chain[pick] = nullptr;
      values = saved;
    }
    return false;
  };
  chain[0] = &first;
  bind_values(0, first);
  search();
  return found;
}

// Returns the first pattern that matches. When none does, the failure reported is that of the
// first pattern for which fits() holds, or else of the first pattern tried. An empty list is a
// mistake in the calling rule and fails.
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

Match match_named(const IRGraph& ir, const MatchedNodes& nodes, std::span<const NamedPattern> patterns) {
  std::optional<Match> first, furthest;
  for (const NamedPattern& p : patterns) {
    Match m = p.pattern->match(ir, nodes);
    // Set before the result is looked at, so a failed match carries the name of its pattern too.
    // It is an address within the caller's list, which must outlive the match.
    m.alt_ = &p.name;
    if (m) return m;
    // Unlike match_any, this prefers the failure that got deepest among the patterns that fit; at
    // equal depth the earlier pattern stays.
    if (m.fits() && (!furthest || m.fail_.depth > furthest->fail_.depth)) furthest = m;
    if (!first) first = m;
  }
  if (furthest) return *furthest;
  if (first) return *first;
  fail("match_named needs a pattern");
}

// ---- the match ----------------------------------------------------------------------------

const onnx::NodeProto* Match::copy(size_t r, size_t k) const {
  // Copies are not stored but worked out from the graph for each k, and nullptr marks the end. A
  // change to the graph's edges after the match would therefore change the answer.
  const Pattern::Spec& t = pat_->nodes_[r];
  const onnx::NodeProto* src = nodes_[static_cast<size_t>(t.each_node)];
  if (!src) return nullptr;
  const auto producer = [&](const std::string& name) -> const onnx::NodeProto* {
    const auto it = ir_->operands.find(name);
    return it == ir_->operands.end() ? nullptr : it->second.input;
  };
  if (!t.each_down) {
    // With copies starting at input 1, k = 2 is the producer of input 3.
    const size_t i = static_cast<size_t>(t.each_slot) + k;
    return i < static_cast<size_t>(src->input_size()) ? producer(src->input(static_cast<int>(i))) : nullptr;
  }
  for (const std::string& out : src->output()) {
    if (out.empty()) continue;
    // Counts just the outputs that have a name, as bind_copies does, so k numbers the copies and
    // not the output positions: with output 0 left out, k = 0 stands for output 1.
    if (k-- > 0) continue;
    const auto it = ir_->operands.find(out);
    if (it == ir_->operands.end()) return nullptr;
    for (const onnx::NodeProto* r : it->second.outputs)
      if (r->input_size() > t.each_slot && r->input(t.each_slot) == out) return r;
    return nullptr;
  }
  return nullptr;
}

// An ordinary node gives a list of one. For a repeated node the copies come in the order of the
// parent's inputs or outputs, ending at the first k without a copy.
std::vector<const onnx::NodeProto*> Match::nodes(std::string_view name) const {
  const int i = pat_->node_index(name);
  if (i < 0) fail("The pattern has no node '{}'", name);
  if (!ok_) fail("Pattern node '{}' read from a failed match", name);
  if (pat_->nodes_[static_cast<size_t>(i)].each_node < 0) return {nodes_[static_cast<size_t>(i)]};
  std::vector<const onnx::NodeProto*> out;
  for (size_t k = 0;; ++k) {
    const onnx::NodeProto* c = copy(static_cast<size_t>(i), k);
    if (!c) break;
    out.push_back(c);
  }
  return out;
}

size_t Match::count(std::string_view name) const { return nodes(name).size(); }

// In pattern order, with all copies standing at the place of their repeated node.
std::vector<const onnx::NodeProto*> Match::all_nodes() const {
  if (!ok_) fail("The nodes of a failed match");
  std::vector<const onnx::NodeProto*> out;
  for (size_t i = 0; i < n_nodes_; ++i) {
    const std::vector<const onnx::NodeProto*> n = nodes(pat_->nodes_[i].name);
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// For a repeated node this is its first copy; nodes() gives them all.
const onnx::NodeProto& Match::node(std::string_view name) const {
  const int i = pat_->node_index(name);
  if (i < 0) fail("The pattern has no node '{}'", name);
  if (!ok_) fail("Pattern node '{}' read from a failed match", name);
  return *nodes_[static_cast<size_t>(i)];
}

// A node's name stands for its output 0. An optional value that the graph's node left out gives an
// empty name, while a name the pattern does not know is an error.
const std::string& Match::value(std::string_view name) const {
  // Static because the function returns a reference, which has to outlive the call.
  static const std::string empty;
  if (!ok_) fail("Pattern value '{}' read from a failed match", name);
  if (const int i = pat_->node_index(name); i >= 0) return nodes_[static_cast<size_t>(i)]->output(0);
  const int v = pat_->name_index(name);
  if (v < 0) fail("The pattern has no value '{}'", name);
  const std::string* t = values_[static_cast<size_t>(v)];
  return t ? *t : empty;
}

// Gives the lowest input that reads the tensor, so a node reading it twice reports the first
// place. A value left out matches no input and ends in the error.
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

// Reads the shape from the stored array or the message where it can, without decoding the
// elements; the full read at the end is for the forms const_source does not handle.
Shape Match::const_shape(std::string_view name) const {
  const ConstSource src = const_source(*ir_, value(name));
  if (src.stored) return src.stored->shape();
  if (src.tensor) return Shape(src.tensor->dims().begin(), src.tensor->dims().end());
  return array(name).shape();
}

double Match::scalar(std::string_view name) const {
  const Array a = array(name);
  if (a.size() != 1) fail("Pattern value '{}' holds {} elements, not one", name, a.size());
  // The element is converted to double whatever its type, which is exact for integers up to 2^53.
  return a.to_vector<double>()[0];
}

// Turns a slot of the pattern into the input of the graph's node. If the match held with the
// inputs exchanged, slot 0 gives 1 and slot 1 gives 0; later slots are the same in both.
int Match::input_at(size_t node, size_t slot) const {
  if (!ok_) fail("An input position read from a failed match");
  if (node >= n_nodes_) fail("The pattern has no node {}", node);
  return swapped_[node] && slot < 2 ? 1 - static_cast<int>(slot) : static_cast<int>(slot);
}

// A short id of the failed condition in the form that Pattern::conditions() uses, so the two can
// be compared as text. A change of spelling has to be made on both sides.
std::string Match::condition() const {
  if (ok_) return {};
  if (!pat_) return "pattern";
  const Failure& f = fail_;
  const std::string node = f.node < 0 ? std::string() : pat_->nodes_[static_cast<size_t>(f.node)].name;
  // Evaluated on demand, because f.slot is a slot number just for some kinds; for attributes, down
  // conditions and value checks it indexes a different list.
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
    case Failure::Kind::down_ops:
    case Failure::Kind::down_count: return "readers:" + node;
    case Failure::Kind::siblings: return "siblings:" + node;
    case Failure::Kind::down_output: return "graph_output:" + node;
    case Failure::Kind::each: return "each:" + node;
    case Failure::Kind::val: {
      const Val& v = pat_->nodes_[static_cast<size_t>(f.node)].vals[static_cast<size_t>(f.slot)];
      return (v.on_dtype() ? "dtype:" : "shape:") + v.value();
    }
  }
  return "count";
}

// Made on demand from the recorded failure, so a match pays nothing for text that no one reads.
// Graph and pattern are read again here and must be unchanged since the match.
std::string Match::reason() const {
  if (ok_) return {};
  if (!pat_) return "no pattern was tried, so no nodes are bound to rewrite";
  const Failure& f = fail_;
  const auto spec = [&](int i) -> const Pattern::Spec& { return pat_->nodes_[static_cast<size_t>(i)]; };
  const auto node_text = [](const onnx::NodeProto* n) { return fmt::format("{} '{}'", n->op_type(), n->name()); };
  // The graph's node first: the bound node (or copy) where the condition failed.
  const onnx::NodeProto* at_node = f.copy ? f.copy : f.node < 0 ? nullptr : nodes_[static_cast<size_t>(f.node)];
  const std::string who = at_node      ? node_text(at_node)
                          : f.node < 0 ? std::string()
                                       : fmt::format("'{}'", spec(f.node).name);
  const auto from = [&](const std::string& t) -> std::string {
    if (f.got_node) return fmt::format(" from {}", node_text(f.got_node));
    if (ir_->is_const(t)) return " (a constant)";
    if (ir_->is_graph_input(t)) return " (a graph input)";
    return {};
  };
  switch (f.kind) {
    case Failure::Kind::none: break;
    case Failure::Kind::count:
      return fmt::format("{} given for a pattern of {}, so they cannot all be bound", counted(f.count, "node", "nodes"),
                         counted(pat_->nodes_.size(), "node", "nodes"));
    case Failure::Kind::op_type:
      return fmt::format("{} is no {}, which '{}' takes", node_text(f.got_node), or_list(spec(f.node).ops),
                         spec(f.node).name);
    case Failure::Kind::arity:
      return fmt::format("{} has {}, not {}", who, counted(f.count, "input", "inputs"),
                         counted(spec(f.node).slots.size(), "input", "inputs"));
    case Failure::Kind::absent: return fmt::format("{} has no input {}", who, f.input);
    case Failure::Kind::producer: {
      const Pattern::Slot& sl = spec(f.node).slots[static_cast<size_t>(f.slot)];
      const std::string out = sl.out == 0 ? std::string("the output") : fmt::format("output {}", sl.out);
      // The place may be empty here, either because it had not been bound or because it was
      // released again; the op types the pattern allows are named in that case.
      const onnx::NodeProto* b = nodes_[static_cast<size_t>(sl.node)];
      const std::string want =
          b ? fmt::format("{} of {}", out, node_text(b))
            : fmt::format("{} of a {} ('{}')", out, or_list(spec(sl.node).ops), spec(sl.node).name);
      return fmt::format("{} reads '{}' at input {}{}, not {}", who, *f.got, f.input, from(*f.got), want);
    }
    case Failure::Kind::tensor: {
      // Graph names first: the reader, then the node that bound the value (a node found
      // through producers is unbound again when the match gave up on it).
      const onnx::NodeProto* n = f.copy ? f.copy : nodes_[static_cast<size_t>(f.node)];
      const onnx::NodeProto* first = nullptr;
      // Looks for a node still bound that reads the expected tensor, so the message can name both
      // readers. It finds none if that node has been released, and then the tensor's name has to
      // do.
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
      return fmt::format("{} reads the computed '{}' at input {}, not {}", who, *f.got, f.input,
                         pat_->consts_[static_cast<size_t>(sl.constant)].describe());
    }
    case Failure::Kind::const_test: {
      const Pattern::Slot& sl = spec(f.node).slots[static_cast<size_t>(f.slot)];
      const std::optional<Array> a = ir_->get_const(*f.got);
      std::string value;
      // Up to four elements are written out, enough for a scalar or a small list; a larger
      // constant is described by its shape.
      if (a && a->size() <= 4)
        value = fmt::format(" [{}]", fmt::join(a->to_vector<double>(), ", "));
      else if (a)
        value = fmt::format(" of shape [{}]", fmt::join(a->shape(), ", "));
      return fmt::format("{} reads '{}'{} at input {}, not {}", who, *f.got, value, f.input,
                         pat_->consts_[static_cast<size_t>(sl.constant)].describe());
    }
    case Failure::Kind::graph_output: return fmt::format("{}: its output '{}' is a graph output", who, *f.got);
    case Failure::Kind::outside:
      return fmt::format("{} reads '{}' of {} from outside the match", node_text(f.got_node), *f.got, who);
    case Failure::Kind::readers: return fmt::format("{} has {}, not one", who, counted(f.count, "reader", "readers"));
    case Failure::Kind::same_node:
      // `count` holds a pattern place for this kind of failure, not a number of things.
      return fmt::format("{} is '{}' already, so it cannot be '{}' too", node_text(f.got_node),
                         spec(static_cast<int>(f.count)).name,
                         spec(spec(f.node).slots[static_cast<size_t>(f.slot)].node).name);
    case Failure::Kind::unreached: return fmt::format("'{}': not reached through the inputs", spec(f.node).name);
    case Failure::Kind::attr: {
      const Attr& a = spec(f.node).attrs[static_cast<size_t>(f.slot)];
      if (!f.got_node) return fmt::format("'{}': expected {} {}", spec(f.node).name, a.name(), a.describe());
      return fmt::format("{} has {}, not {}", node_text(f.got_node), a.describe(*f.got_node), a.describe());
    }
    case Failure::Kind::down_ops: {
      const Down& d = spec(f.node).down[static_cast<size_t>(f.slot)];
      return fmt::format("{} reads '{}' of {}, which only {} may read", node_text(f.got_node), *f.got, who,
                         d.describe());
    }
    case Failure::Kind::down_count: {
      const Down& d = spec(f.node).down[static_cast<size_t>(f.slot)];
      return fmt::format("{} has {}, not {}", who,
                         f.count == 0 ? std::string("no reader") : counted(f.count, "reader", "readers"), d.describe());
    }
    case Failure::Kind::siblings: {
      const Down& d = spec(f.node).down[static_cast<size_t>(f.slot)];
      const onnx::NodeProto* n = at_node;
      if (!f.got) return fmt::format("{} has no input for siblings to read", node_text(n));
      return fmt::format("'{}' is read by {} {}, {} among them, where {} {} asked for", *f.got, f.count,
                         f.count == 1 ? n->op_type() : n->op_type() + "s", node_text(n), d.n(),
                         d.n() == 1 ? "is" : "are");
    }
    case Failure::Kind::down_output: {
      const onnx::NodeProto* n = at_node;
      if (!f.got) return fmt::format("{} has no output", node_text(n));
      return ir_->is_graph_output(*f.got) ? fmt::format("{}: its output '{}' is a graph output", node_text(n), *f.got)
                                          : fmt::format("{}: its output '{}' is no graph output", node_text(n), *f.got);
    }
    case Failure::Kind::each: {
      const Pattern::Spec& t = spec(f.node);
      const onnx::NodeProto* src = nodes_[static_cast<size_t>(t.each_node)];
      const std::string ops = or_list(t.ops);
      // Tells the two zero counts apart: with no tensor noted the parent had nothing to repeat,
      // and with one noted that output has no reader, which is reported further down.
      if (f.count == 0 && !f.got) return fmt::format("{} has no inputs or outputs for {} copies", node_text(src), ops);
      if (!t.each_down)
        return fmt::format("{} reads '{}' at input {}{}, not from a {} of its own", node_text(src), *f.got, f.input,
                           from(*f.got), ops);
      // A single reader was found but did not qualify, by its op type, by the input it reads at or
      // by being bound already, so the message can name it.
      if (f.count == 1)
        return fmt::format("{} output {} '{}' is read by {}, not by a {}", node_text(src), f.input, *f.got,
                           node_text(f.got_node), ops);
      return fmt::format("{} output {} '{}' is read by {}, not by one {}", node_text(src), f.input, *f.got,
                         f.count == 0 ? std::string("no node") : counted(f.count, "node", "nodes"), ops);
    }
    case Failure::Kind::val: {
      const Val& v = spec(f.node).vals[static_cast<size_t>(f.slot)];
      return fmt::format("'{}' is {}, not {}", *f.got, v.describe(*ir_, *f.got), v.describe());
    }
  }
  // Reached for a match that was never run, or whose failure has no text of its own.
  return "the match stopped before any of its conditions was tested, so no nodes are bound to rewrite";
}

}  // namespace vexa::rules

// Rule support of the form before patches (the node builder writing into the graph and its
// helpers), for the rule modules not yet moved to vexa/rules/common.
//
// Node builder. `Graph g(ir)` is made once per rule firing; each `g.op(...)` appends one
// ONNX node (no domain) to `g.nodes` and returns what the rule feeds to later calls:
//
//   g.op(op_type, {inputs...}, {.outputs = ..., .name = ..., .outputs_ref = ..., .attrs = {...}})
//
// Inputs, in order, each one of:
//   "t" (a tensor name)      read as that tensor; an earlier op's result reads its name
//   ""                       an optional input left out: the position stays empty and
//                            later inputs keep theirs (ONNX's empty input name)
//   nullptr / rules::none    an open input: the node reads a new tensor named by the
//                            builder, and the call returns that name (the rule then makes
//                            some node write it); at most one is expected, the first counts
// (Rules written with Python's None mean one of the last two: a left-out optional input
// where nothing is to write it, an open input where the rule connects it afterwards.)
//   Array                    a new constant with the array's element type and shape
//   {1, 2} / vector<int64_t> a new one-dimensional int64 constant
//   2.5 (a number)           a new float32 scalar constant (integers: use an Array)
// Constants are stored in the graph at once (IRGraph::set_const), under names of their own,
// so they exist when the rule engine inserts the nodes; nothing else reaches the graph.
//
// Outputs, one of:
//   left out / nullptr       one new output, named by the builder
//   .outputs = "y"           the node writes exactly these tensors, names unchanged;
//   .outputs = {"y", "z"}    a none entry ({nullptr, "h"}) gets a new name instead
//   .outputs = node.output() an existing node's outputs, taken over
//   .outputs = Outputs::count(n)   n new outputs
//   .outputs_ref = "r" / {"r1", "r2"}   instead of outputs: one new output per reference
//                            name, named after it and differing from it and from every
//                            existing name
//
// Result (OpResult): `name` is what the rule passes on: the new name of the open input when
// there is one, else the node's first output; `outputs` holds every output in order (the
// sequence the count form returns); it converts to the name implicitly.
//
// `.name` names the node, unchanged; without it the builder names it. `.attrs` is a list of
// (name, value) kept in order; the value's ONNX type follows onnx.helper.make_attribute:
// integer or bool -> INT, float -> FLOAT, text -> STRING, TensorProto -> TENSOR, GraphProto
// -> GRAPH, lists -> INTS, FLOATS (any float among numbers), STRINGS, TENSORS, GRAPHS; an
// Array -> INTS or FLOATS of its elements (as numpy arrays iterate); a none value (nullptr,
// empty optional, Value none, an absent IRGraph attribute value) drops the attribute.
//
// Opset forms. The list parameters that moved from attribute to input are written in the
// form of the graph's opset, whichever way the rule gives them: `axes` of ReduceSum,
// Squeeze and Unsqueeze (input from opset 13), of the other Reduce ops (input from 18),
// `split` of Split (input from 13) and `pads` of Pad (input from 11), all as input 1. An
// input turned into an attribute must be constant (a list, an Array or a graph constant).
//
// Names the builder makes are new among the graph's tensors, constants and node names and
// the builder's record `names_assign`, and depend only on the graph and the calls (so the rule engine's runs
// over dynamic shape sets agree): a node "<anchor>_<op_type>" (anchor: the first reference,
// given output or input tensor name), outputs "<node>_out" / "<node>_out<i>" (with
// references "<ref>_<op_type>_out"), inputs and constants "<node>_in<i>" (i: the input
// position); a taken name gets "_1", "_2", ... appended.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/array.h"
#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"
#include "vexa/qmath/quant_tab.h"
#include "vexa/rule_table/rule.h"

namespace vexa::rules::legacy {

// Python's None where a tensor name or an output name is expected.
struct None {};
inline constexpr None none{};

// What Graph::op returns.
struct OpResult {
  std::string name;
  std::vector<std::string> outputs;
  operator const std::string&() const { return name; }
};

// One positional input of Graph::op.
class Input {
 public:
  enum class Kind { tensor, open, array };

  Input(std::string tensor) : kind_(Kind::tensor), name_(std::move(tensor)) {}
  Input(const char* tensor) : kind_(Kind::tensor), name_(tensor) {}
  Input(std::string_view tensor) : kind_(Kind::tensor), name_(tensor) {}
  Input(const OpResult& r) : kind_(Kind::tensor), name_(r.name) {}
  Input(std::nullptr_t) : kind_(Kind::open) {}
  Input(None) : kind_(Kind::open) {}
  Input(Array constant) : kind_(Kind::array), array_(std::move(constant)) {}
  Input(std::vector<int64_t> ints) : kind_(Kind::array), array_(Array::from_vector(ints)) {}
  Input(std::initializer_list<int64_t> ints) : Input(std::vector<int64_t>(ints)) {}
  Input(double number) : kind_(Kind::array), array_(Array::scalar(static_cast<float>(number))) {}
  // A bare integer is ambiguous between a number and a list: give an Array.
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  Input(I) = delete;

  Kind kind() const { return kind_; }
  const std::string& tensor() const { return name_; }
  const Array& array() const { return array_; }

 private:
  Kind kind_;
  std::string name_;
  Array array_;
};

// A name or none, in a list of output names.
struct OutputName {
  std::optional<std::string> name;
  OutputName(std::string n) : name(std::move(n)) {}
  OutputName(const char* n) : name(std::string(n)) {}
  OutputName(std::nullptr_t) {}
  OutputName(None) {}
};

// The `outputs` keyword of Graph::op.
class Outputs {
 public:
  Outputs() = default;  // one new output
  Outputs(std::nullptr_t) {}
  Outputs(None) {}
  Outputs(std::string name) : names_{OutputName(std::move(name))}, given_(true) {}
  Outputs(const char* name) : Outputs(std::string(name)) {}
  Outputs(std::initializer_list<OutputName> names) : names_(names), given_(true) {}
  Outputs(std::vector<std::string> names) : given_(true) {
    for (auto& n : names) names_.emplace_back(std::move(n));
  }
  Outputs(const google::protobuf::RepeatedPtrField<std::string>& names)
      : Outputs(std::vector<std::string>(names.begin(), names.end())) {}
  static Outputs count(int n);

  bool given() const { return given_; }
  const std::vector<OutputName>& names() const { return names_; }
  int new_count() const { return count_; }

 private:
  std::vector<OutputName> names_;
  bool given_ = false;
  int count_ = 1;
};

// A list of tensor names given as one name, a list, a node's inputs or outputs, or none.
class NameList {
 public:
  NameList() = default;
  NameList(std::nullptr_t) {}
  NameList(None) {}
  NameList(std::string name) : names_{std::move(name)} {}
  NameList(const char* name) : names_{std::string(name)} {}
  NameList(std::initializer_list<std::string> names) : names_(names) {}
  NameList(std::vector<std::string> names) : names_(std::move(names)) {}
  NameList(const google::protobuf::RepeatedPtrField<std::string>& names) : names_(names.begin(), names.end()) {}
  const std::vector<std::string>& names() const { return names_; }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;
};

// An attribute value; see the header comment for the ONNX type each form takes.
class AttrArg {
 public:
  AttrArg(std::nullptr_t) {}
  AttrArg(None) {}
  AttrArg(bool v);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  AttrArg(I v) : AttrArg(static_cast<int64_t>(v), 0) {}
  AttrArg(double v);
  AttrArg(float v) : AttrArg(static_cast<double>(v)) {}
  AttrArg(const char* v) : AttrArg(std::string(v)) {}
  AttrArg(std::string_view v) : AttrArg(std::string(v)) {}
  AttrArg(std::string v);
  AttrArg(const Bytes& v);
  AttrArg(std::initializer_list<int64_t> v) : AttrArg(std::vector<int64_t>(v)) {}
  AttrArg(const std::vector<int64_t>& v);
  AttrArg(const std::vector<int>& v) : AttrArg(std::vector<int64_t>(v.begin(), v.end())) {}
  AttrArg(const std::vector<double>& v);
  AttrArg(const std::vector<float>& v) : AttrArg(std::vector<double>(v.begin(), v.end())) {}
  AttrArg(const std::vector<std::string>& v);
  AttrArg(const onnx::TensorProto& v);
  AttrArg(const onnx::GraphProto& v);
  AttrArg(const std::vector<onnx::TensorProto>& v);
  AttrArg(const std::vector<onnx::GraphProto>& v);
  AttrArg(const Array& v);
  AttrArg(const Value& v);
  // An IRGraph attribute value (get_attr's result); its Array stands for a TENSOR.
  AttrArg(const AttrValue& v);
  template <class T>
  AttrArg(const std::optional<T>& v) {
    if (v) *this = AttrArg(*v);
  }

  // False for a none value: the attribute is left off.
  bool present() const { return present_; }
  // The attribute as built (its name still unset).
  const onnx::AttributeProto& proto() const { return a_; }
  // The attribute under `name`.
  onnx::AttributeProto to_proto(const std::string& name) const;

 private:
  AttrArg(int64_t v, int);  // the integer form behind the template
  bool present_ = false;
  onnx::AttributeProto a_;
};

using Attrs = std::vector<std::pair<std::string, AttrArg>>;

// The keywords of Graph::op, in Python's order.
struct OpArgs {
  Outputs outputs;
  std::string name;  // "": the builder names the node
  NameList outputs_ref;
  Attrs attrs;
};

class Graph {
 public:
  explicit Graph(IRGraph& ir) : ir_(ir) {}

  OpResult op(std::string_view op_type, std::vector<Input> inputs = {}, OpArgs args = {});

  // The nodes made, in call order; rules may edit them and append nodes of their own.
  std::vector<onnx::NodeProto> nodes;
  // Every name the builder made or was given, in order. Made names avoid these as well as
  // the graph's; a caller building in several builders before any node reaches the graph
  // hands one builder's record to the next.
  std::vector<std::string> names_assign;

 private:
  // `base` when it names nothing yet, else base + "_1", "_2", ...; the name is reserved.
  std::string fresh(const std::string& base);
  bool taken(const std::string& name) const;
  void normalise_forms(std::string_view op_type, std::vector<Input>& inputs, Attrs& attrs) const;

  void reserve(const std::string& name);

  IRGraph& ir_;
};

// True when `name` is a tensor, constant or node name of `ir` (a name written for the
// selected dynamic shape set counts; names of other sets do not).
bool name_in_graph(const IRGraph& ir, std::string_view name);

// A name made of `name` and `suffix` that no tensor or node of `ir` bears yet (and, in the
// four-argument form, none of `avoid`): name + suffix, then with "_1", "_2", ... appended.
std::string oper_name_join(const IRGraph& ir, std::string_view name, std::string_view suffix);
std::string oper_name_join(const IRGraph& ir, std::string_view name, std::string_view suffix,
                           const std::vector<std::string>& avoid);
// Without a graph: name + suffix, so different suffixes give different names.
std::string oper_name_join(std::string_view name, std::string_view suffix);

// The axis map of a Reshape between `merged` and `split` (equal element counts): for each
// axis of `merged`, the ascending run of consecutive axes of `split` whose extents multiply
// to it. Every axis of `split` appears exactly once: an extent-1 axis of `split` goes with
// an extent-1 axis of `merged` standing at that place, else with the axis before it (the
// first axis group when it leads); an extent-1 axis of `merged` with no such partner gets
// an empty entry. None when an axis of `merged` would have to be split, when an extent is
// not a positive number, or when either shape is empty.
//   calc_map_fuse([4, 6, 1], [4, 2, 3]) -> [[0], [1, 2], []]
using AxisMap = std::vector<std::vector<int64_t>>;
std::optional<AxisMap> calc_map_fuse(const Shape& merged, const Shape& split);
std::optional<AxisMap> calc_map_fuse(const DimList& merged, const DimList& split);

// Drops, from a Slice's parallel parameter lists, the entries of the axes it does not cut:
// input and output extent equal and a positive step (a negative step reverses the axis, so
// it stays unless the extent is 1). Unknown shapes or extents keep their entries; when
// every entry would go, the first stays, so the lists still describe the Slice. starts,
// ends and steps may be null (steps: all 1). Lists of another length than `axes` are a
// ValueError.
void remove_slice_invalid_param(std::vector<int64_t>* starts, std::vector<int64_t>* ends, std::vector<int64_t>& axes,
                                std::vector<int64_t>* steps, const std::optional<DimList>& i_shape,
                                const std::optional<DimList>& o_shape);

// A bypass Reshape leaves the data as it is: it only inserts or removes axes of extent 1,
// so both shapes list the same other extents in the same order (symbolic extents compare by
// name). Equal shapes are a bypass; shapes with other element counts are not. The graph is
// not consulted.
bool reshape_is_bypass(const IRGraph& ir, const DimList& in_shape, const DimList& out_shape);
bool reshape_is_bypass(const IRGraph& ir, const Shape& in_shape, const Shape& out_shape);

// The recorded shape of `name` when every dimension is a known size; none when the graph
// records no shape or one with a symbolic or unknown dimension.
std::optional<std::vector<int64_t>> known_dims(const IRGraph& ir, std::string_view name);

// Stores `value` for a constant a rewrite changes: under `name` itself when at most one node
// input of the graph reads it and it is no graph output, else under a new name,
// oper_name_join of `base` (`name` when empty) and `suffix`, so that the other readers and
// the graph output keep the old value. Returns the name written; the rewritten node must
// read that name.
std::string own_const(IRGraph& ir, const std::string& name, const Array& value, std::string_view suffix,
                      std::string_view base = {});
// The same for the constant input `idx` of `node`, a node of the graph's list: a new name
// becomes that input (set_input, so recorded) before the value is stored under it.
std::string own_const(IRGraph& ir, onnx::NodeProto& node, int64_t idx, const Array& value, std::string_view suffix,
                      std::string_view base = {});

// Gives `new_name` a deep copy of the record of `old_name` (its `name` field, when it has
// one, naming the new tensor); nothing when the table holds no record of `old_name`.
void copy_par(QuantTab& quant_tab, const std::string& new_name, const std::string& old_name);

// Clears the value range (`min` and `max`, set to empty lists where present) of the record
// of `name`, whose values changed; an empty table, an unknown name or none change nothing.
void clean_min_max(QuantTab& quant_tab, std::optional<std::string_view> name);

}  // namespace vexa::rules::legacy

namespace vexa::rules {
using namespace legacy;
}  // namespace vexa::rules

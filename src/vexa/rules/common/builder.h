// The arguments of the node builder (Patch::op, Graph::op) and the attribute edits of node
// messages a rule rewrites.
//
//   p.op(op_type, {inputs...}, {.outputs = ..., .name = ..., .outputs_ref = ..., .attrs = {...}})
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
// Constants go into the patch under names of their own; nothing reaches the graph before
// the rule engine applies the patch.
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
// input turned into an attribute must be constant (a list, an Array or a constant of the
// graph or the patch).
//
// Names the builder makes are new among the graph's tensors, constants and node names and
// the names the patch holds, and depend only on the graph and the calls (so the rule
// engine's runs over dynamic shape sets agree): a node "<anchor>_<op_type>" (anchor: the
// first reference, given output or input tensor name), outputs "<node>_out" /
// "<node>_out<i>" (with references "<ref>_<op_type>_out"), inputs and constants
// "<node>_in<i>" (i: the input position); a taken name gets "_1", "_2", ... appended.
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

namespace vexa::rules {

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

// Sets attribute `name` of a node message the rule builds or edits (an edit of Patch::edit
// or a new node), typed as above; a none value or an empty list removes it. A replaced
// attribute moves to the end of the list, as IRGraph::set_attr places it.
void set_attr(onnx::NodeProto& node, const std::string& name, const AttrArg& value);
// Removes attribute `name`; nothing when the node has none of that name.
void remove_attr(onnx::NodeProto& node, std::string_view name);
// Sets input `idx` of a node message the rule builds or edits, appending left-out ("")
// inputs before it where the node has fewer (a Conv given its bias, a Clip its minimum).
void set_input(onnx::NodeProto& node, int idx, const std::string& name);

}  // namespace vexa::rules

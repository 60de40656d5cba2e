// ONNX message builders shared by the test suites' model builders.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vexa::test {

// attr(name, value): INT for integers and enums, FLOAT, STRING, INTS for a braced list of
// integers, GRAPH (strings and graphs take templates, so that no braced list reads as one).

template <std::integral I>
onnx::AttributeProto attr(const std::string& name, I v) {
  onnx::AttributeProto a;
  a.set_name(name);
  // The type tag is a field of its own: setting the value does not set it, and a reader picks the
  // value field by the tag.
  a.set_type(onnx::AttributeProto::INT);
  a.set_i(static_cast<int64_t>(v));
  return a;
}
template <std::floating_point F>
onnx::AttributeProto attr(const std::string& name, F v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::FLOAT);
  // ONNX holds FLOAT attributes in single precision, so a double is rounded here: 0.1 is stored as
  // 0.1f.
  a.set_f(static_cast<float>(v));
  return a;
}
// Enums, scoped or not, fail std::integral, so they need this overload; the cast then picks the
// INT one, and TensorProto::FLOAT is stored as 1.
template <class E>
requires std::is_enum_v<E> onnx::AttributeProto attr(const std::string& name, E v) {
  return attr(name, static_cast<int64_t>(v));
}
template <class S>
requires std::same_as<S, std::string> onnx::AttributeProto attr(const std::string& name, const S& v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(v);
  return a;
}
// A literal deduces as a char array, which the std::string template refuses, so it is converted
// here; `v` must not be null.
inline onnx::AttributeProto attr(const std::string& name, const char* v) { return attr(name, std::string(v)); }
inline onnx::AttributeProto attr(const std::string& name, const std::vector<int64_t>& v) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INTS);
  // An empty list adds nothing but keeps the INTS type set above.
  for (int64_t x : v) a.add_ints(x);
  return a;
}
template <class G>
requires std::same_as<G, onnx::GraphProto> onnx::AttributeProto attr(const std::string& name, const G& g) {
  onnx::AttributeProto a;
  a.set_name(name);
  a.set_type(onnx::AttributeProto::GRAPH);
  *a.mutable_g() = g;
  return a;
}

inline onnx::NodeProto make_node(const std::string& op, const std::vector<std::string>& inputs,
                                 const std::vector<std::string>& outputs, const std::string& name = "",
                                 const std::vector<onnx::AttributeProto>& attrs = {}) {
  onnx::NodeProto n;
  n.set_op_type(op);
  n.set_name(name);
  // Position gives an input its meaning, so an empty name stays as a slot: {"x", "", "hi"} leaves
  // input 1 out and keeps "hi" at index 2.
  for (const auto& s : inputs) n.add_input(s);
  for (const auto& s : outputs) n.add_output(s);
  for (const auto& a : attrs) *n.add_attribute() = a;
  return n;
}

}  // namespace vexa::test

namespace vexa {
namespace test_common = test;
}

// What the converters share: attribute values as lists and the shape lookups whose failure
// names what was missing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "vexa/caffe/c2o_object.h"

namespace vexa::c2o {

inline Value ints(const std::vector<int64_t>& v) {
  List l;
  l.reserve(v.size());
  for (int64_t x : v) l.emplace_back(x);
  return Value(std::move(l));
}

// The integers of a list attribute; `key` missing is an error naming it.
inline std::vector<int64_t> ints_of(const AttrMap& dict, std::string_view key) {
  const auto it = dict.find(std::string(key));
  if (it == dict.end()) fail("The attribute map has no '{}'", key);
  std::vector<int64_t> out;
  for (const Value& e : it->second.as_list()) out.push_back(e.as_int());
  return out;
}

// Input `i`'s shape; `what` names the converter in the error.
inline const CaffeShape& shape_at(const ShapeList& input_shape, size_t i, std::string_view what) {
  if (i >= input_shape.size()) fail("{}: needs input shape {}, {} given", what, i, input_shape.size());
  return input_shape[i];
}

// Dimension `i` of `shape`.
inline int64_t dim_at(const CaffeShape& shape, size_t i, std::string_view what) {
  if (i >= shape.size()) fail("{}: the input shape has {} dimensions, dimension {} is read", what, shape.size(), i);
  return shape[i];
}

// An axis counted from the end when negative, checked against `rank`.
inline size_t axis_in(int64_t axis, size_t rank, std::string_view what) {
  const int64_t r = static_cast<int64_t>(rank);
  const int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) fail("{}: axis {} lies outside an input of {} dimensions", what, axis, rank);
  return static_cast<size_t>(a);
}

inline int64_t product(const CaffeShape& s, size_t from = 0, size_t to = SIZE_MAX) {
  int64_t n = 1;
  for (size_t i = from; i < s.size() && i < to; ++i) n *= s[i];
  return n;
}

}  // namespace vexa::c2o

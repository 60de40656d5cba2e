// Conversions between numpy arrays and vexa::Array for the binding. Both directions copy:
// an array handed to Python never aliases memory the engine keeps.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "support/array.h"
#include "support/error.h"

namespace vexa::py {

namespace pyb = pybind11;

// The element type of a numpy dtype; bool, int8..int64, uint8..uint64, float16/32/64; none for
// any other (float128, complex, object, text, ...).
inline std::optional<DType> held_dtype(const pyb::dtype& dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  auto pick = [&](std::initializer_list<std::pair<pyb::ssize_t, DType>> by_size) {
    for (const auto& [s, d] : by_size)
      if (s == size) return d;
    return DType::undefined;
  };
  DType d = DType::undefined;
  if (kind == 'b' && size == 1)
    d = DType::bool_;
  else if (kind == 'i')
    d = pick({{1, DType::int8}, {2, DType::int16}, {4, DType::int32}, {8, DType::int64}});
  else if (kind == 'u')
    d = pick({{1, DType::uint8}, {2, DType::uint16}, {4, DType::uint32}, {8, DType::uint64}});
  else if (kind == 'f')
    d = pick({{2, DType::float16}, {4, DType::float32}, {8, DType::float64}});
  if (d == DType::undefined) return std::nullopt;
  return d;
}

inline DType dtype_of(const pyb::dtype& dt) {
  const std::optional<DType> d = held_dtype(dt);
  if (!d) fail("unsupported numpy dtype {}", dt.attr("name").cast<std::string>());
  return *d;
}

inline pyb::dtype numpy_dtype(DType d) {
  switch (d) {
    case DType::bool_: return pyb::dtype("bool");
    case DType::float16: return pyb::dtype("float16");
    default:
      if (!is_array_dtype(d) || d == DType::bfloat16 || d == DType::int4 || d == DType::uint4)
        fail("an array of element type {} has no numpy form", dtype_name(d));
      return pyb::dtype(std::string(dtype_name(d)));
  }
}

// Anything np.asarray accepts (arrays of any layout and byte order, lists, scalars).
inline Array to_array(pyb::handle obj) {
  pyb::module_ np = pyb::module_::import("numpy");
  pyb::array a = np.attr("asarray")(obj);
  const DType d = dtype_of(a.dtype());
  // Native byte order and C order; no copy when the array is already so.
  a = np.attr("asarray")(a, pyb::arg("dtype") = a.dtype().attr("newbyteorder")("="), pyb::arg("order") = "C");
  Shape shape(a.shape(), a.shape() + a.ndim());
  Array out(d, std::move(shape));
  if (out.nbytes()) std::memcpy(out.mutable_raw(), a.data(), out.nbytes());
  if (d == DType::bool_) {  // numpy may hold bool bytes other than 0 and 1
    auto* p = static_cast<uint8_t*>(out.mutable_raw());
    for (int64_t i = 0; i < out.size(); ++i) p[i] = p[i] != 0;
  }
  return out;
}

// A new numpy array; read-only when the Array is.
inline pyb::array to_numpy(const Array& a) {
  std::vector<pyb::ssize_t> shape(a.shape().begin(), a.shape().end());
  pyb::array out(numpy_dtype(a.dtype()), shape);
  if (a.nbytes()) std::memcpy(out.mutable_data(), a.raw(), a.nbytes());
  if (a.readonly()) out.attr("flags").attr("writeable") = false;
  return out;
}

}  // namespace vexa::py

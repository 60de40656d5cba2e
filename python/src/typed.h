// Python objects passed through to the converters of convert.h as they are, shown in
// signatures (help(), errors, the stub) under the Python type they stand for.
//
//   VEXA_PY_TYPE(FloatLists, "list[list[float]] | None");
//   .def("f", [](VEXA& self, FloatLists mean) { ... mean.obj ... })
#pragma once

#include <pybind11/pybind11.h>

namespace vexa::py {

template <class Name>
struct Typed {
  pybind11::object obj;
};

}  // namespace vexa::py

#define VEXA_PY_TYPE(Ident, text)                                    \
  struct Ident##Name {                                               \
    static constexpr auto name = pybind11::detail::const_name(text); \
  };                                                                 \
  using Ident = ::vexa::py::Typed<Ident##Name>

namespace pybind11::detail {

template <class Name>
struct type_caster<vexa::py::Typed<Name>> {
  PYBIND11_TYPE_CASTER(vexa::py::Typed<Name>, Name::name);
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const vexa::py::Typed<Name>& v, return_value_policy, handle) { return v.obj.inc_ref(); }
};

}  // namespace pybind11::detail

// The compiled core of the `vexa` package: one-line forwards to the C++ library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "support/npy.h"
#include "support/tensor_proto.h"

namespace pyb = pybind11;
using namespace vexa;
using py::to_array;
using py::to_numpy;

namespace vexa {
void init_facade(pyb::module_& m);        // facade.cc
void init_platform(pyb::module_& m);      // platform.cc
void init_onnx_patcher(pyb::module_& m);  // onnx_patcher.cc
void init_plugin_op(pyb::module_& m);     // plugin_op.cc
}  // namespace vexa

PYBIND11_MODULE(_vexa, m) {
  m.doc() = "vexa core";
  m.attr("__version__") = VEXA_VERSION;
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  // Hooks of the support tests.
  m.def("_array_roundtrip", [](pyb::handle a) { return to_numpy(to_array(a)); });
  m.def("_array_dtype", [](pyb::handle a) { return std::string(dtype_name(to_array(a).dtype())); });
  m.def("_npy_save", [](const std::string& path, pyb::handle a) { save_npy(path, to_array(a)); });
  m.def("_npy_load", [](const std::string& path) { return to_numpy(load_npy(path)); });
  m.def("_tensor_to_proto", [](pyb::handle a, const std::string& name, bool typed) {
    return pyb::bytes(
        to_tensor_proto(to_array(a), name, typed ? TensorStorage::typed : TensorStorage::raw).SerializeAsString());
  });
  m.def("_tensor_from_proto", [](const std::string& bytes) {
    onnx::TensorProto t;
    if (!t.ParseFromString(bytes)) fail("not a serialised TensorProto");
    return to_numpy(to_array(t));
  });
  m.def("_fail", [](const std::string& message) { fail("{}", message); });

  init_facade(m);
  init_platform(m);
  init_onnx_patcher(m);
  init_plugin_op(m);
}

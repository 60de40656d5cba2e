// Conversions of the binding: numpy arrays and vexa::Array (both directions copy: an array
// handed to Python never aliases memory the engine keeps), and the texts of str arguments.
#pragma once

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "gil.h"
#include "support/array.h"
#include "support/error.h"

namespace vexa::py {

namespace pyb = pybind11;

// A copy of what `read` takes from the engine of the facade `self`, read under the engine's
// lock with the interpreter's lock released: a running call that holds the engine may need the
// interpreter (a user operator's function) before it lets go.
template <class Facade, class F>
auto read_engine(const Facade& self, std::string_view what, F&& read) {
  const ReleaseGil nogil;
  return self.query(what, std::forward<F>(read));
}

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

// Whether the str `s`, turned back into the bytes os.fsencode gives, is UTF-8 text.
inline bool encoded_as_utf8(pyb::handle s) {
  const pyb::object bytes = pyb::reinterpret_steal<pyb::object>(PyUnicode_EncodeFSDefault(s.ptr()));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  const pyb::object text = pyb::reinterpret_steal<pyb::object>(
      PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), "strict"));
  if (!text) PyErr_Clear();
  return static_cast<bool>(text);
}

// The UTF-8 bytes of the str `s`. A str that holds a lone surrogate (os.fsdecode and
// os.listdir give one for each byte of a file name that is no UTF-8) has none: ValueError
// naming `what` ("the model"), the text and the character.
inline std::string utf8_text(pyb::handle s, std::string_view what) {
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, static_cast<size_t>(n));
  PyErr_Clear();
  const Py_ssize_t len = PyUnicode_GetLength(s.ptr());
  Py_ssize_t at = 0;
  Py_UCS4 c = 0;
  for (; at < len; ++at) {
    c = PyUnicode_ReadChar(s.ptr(), at);
    if (c >= 0xD800 && c <= 0xDFFF) break;
  }
  const pyb::bytes shown =
      pyb::reinterpret_steal<pyb::bytes>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
  if (!shown) throw pyb::error_already_set();
  std::string first(what);
  if (!first.empty()) first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
  // Bytes of UTF-8 that the interpreter's filesystem encoding does not take (ASCII, as under
  // LC_ALL=C without Python's UTF-8 mode) arrive so too: the interpreter is the cause, not the name.
  const std::string encoding = pyb::module_::import("sys").attr("getfilesystemencoding")().cast<std::string>();
  if (encoding != "utf-8" && encoded_as_utf8(s))
    fail(
        "{} '{}' is no UTF-8 text: its character {} is the lone surrogate \\u{:04x}, which stands for a byte that "
        "the interpreter's filesystem encoding '{}' does not decode, though its bytes are UTF-8 text. Python runs "
        "with {} here (as under LC_ALL=C): run it with PYTHONUTF8=1 or in a UTF-8 locale (LC_ALL=C.UTF-8, say)!",
        first, shown.cast<std::string>(), at + 1, static_cast<uint32_t>(c), encoding,
        encoding == "ascii" ? std::string("an ASCII filesystem encoding")
                            : fmt::format("the filesystem encoding '{}'", encoding));
  fail(
      "{} '{}' is no UTF-8 text: its character {} is the lone surrogate \\u{:04x}, which stands for a byte that "
      "is no UTF-8 (as os.fsdecode gives a file name's). The toolkit takes UTF-8 text only: for a path, rename the "
      "file or folder!",
      first, shown.cast<std::string>(), at + 1, static_cast<uint32_t>(c));
}

// The Python type of `obj` by its module and name ("list", "onnx.onnx_ml_pb2.ModelProto").
inline std::string type_text(pyb::handle obj) {
  const pyb::handle type = obj.get_type();
  const std::string name = pyb::str(type.attr("__qualname__")).cast<std::string>();
  const pyb::object module = pyb::getattr(type, "__module__", pyb::none());
  if (!pyb::isinstance<pyb::str>(module) || module.cast<std::string>() == "builtins") return name;
  return module.cast<std::string>() + "." + name;
}

// A path argument `name` of type str: its UTF-8 text. TypeError naming the argument for
// another type.
inline std::string path_text(pyb::handle obj, std::string_view name) {
  if (!pyb::isinstance<pyb::str>(obj))
    throw pyb::type_error(fmt::format("{} must be a str (a path), not {}", name,
                                      pyb::str(obj.get_type().attr("__name__")).cast<std::string>()));
  return utf8_text(obj, fmt::format("the {}", name));
}

// A path argument `name` of type str | None.
inline std::optional<std::string> opt_path_text(pyb::handle obj, std::string_view name) {
  if (obj.is_none()) return std::nullopt;
  return path_text(obj, name);
}

}  // namespace vexa::py

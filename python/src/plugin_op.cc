// User operators written in Python: the adapter the registry calls (it takes the interpreter
// lock, since the engine's workers run with it released), VEXA.reg_plugin_op, and the
// module vexa.api.plugin_op's node type and attribute reader.
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "support/interrupt.h"
#include "support/tensor_proto.h"
#include "typed.h"
#include "vexa/facade/vexa.h"
#include "vexa/op_extensions/plugin_op.h"
#include "vexa/vexa_log/error_catch.h"

namespace pyb = pybind11;

namespace vexa {

void keep_python_stop();  // module.cc

namespace {

// The node a user function receives: a copy of the graph's node, so the script may keep it.
struct PluginNode {
  onnx::NodeProto proto;
};

pyb::list text_list(const google::protobuf::RepeatedPtrField<std::string>& items) {
  pyb::list out;
  for (const std::string& s : items) out.append(pyb::str(s));
  return out;
}

// The node of a PluginNode, or of any object with SerializeToString (an onnx.NodeProto).
onnx::NodeProto node_of(pyb::handle node) {
  if (pyb::isinstance<PluginNode>(node)) return node.cast<const PluginNode&>().proto;
  if (!pyb::hasattr(node, "SerializeToString"))
    fail("get_node_attr needs the node a user operator function was given, not {}!",
         pyb::repr(node).cast<std::string>());
  onnx::NodeProto proto;
  if (!proto.ParseFromString(node.attr("SerializeToString")().cast<std::string>()))
    fail("get_node_attr: {} is no serialised ONNX node!", pyb::repr(node).cast<std::string>());
  return proto;
}

pyb::object python_attr(const AttrValue& v) {
  struct Visit {
    pyb::object operator()(std::monostate) const { return pyb::none(); }
    pyb::object operator()(int64_t x) const { return pyb::int_(x); }
    pyb::object operator()(double x) const { return pyb::float_(x); }
    pyb::object operator()(const std::string& x) const { return pyb::str(x); }
    pyb::object operator()(const std::vector<int64_t>& x) const { return pyb::cast(x); }
    pyb::object operator()(const std::vector<double>& x) const { return pyb::cast(x); }
    pyb::object operator()(const std::vector<std::string>& x) const {
      pyb::list out;
      for (const std::string& s : x) out.append(pyb::bytes(s));
      return out;
    }
    pyb::object operator()(const onnx::TensorProto* t) const { return py::to_numpy(to_array(*t)); }
    pyb::object operator()(const onnx::GraphProto* g) const { return pyb::bytes(g->SerializeAsString()); }
    pyb::object operator()(const std::vector<const onnx::TensorProto*>& x) const {
      pyb::list out;
      for (const auto* t : x) out.append((*this)(t));
      return out;
    }
    pyb::object operator()(const std::vector<const onnx::GraphProto*>& x) const {
      pyb::list out;
      for (const auto* g : x) out.append((*this)(g));
      return out;
    }
    pyb::object operator()(const Array& a) const { return py::to_numpy(a); }
  };
  return std::visit(Visit{}, v);
}

// ---- shapes and element types across the boundary -------------------------------------

pyb::object python_dtype(const std::optional<DType>& d) {
  if (!d) return pyb::none();
  try {
    return py::numpy_dtype(*d);
  } catch (const ValueError&) {  // no numpy form (bfloat16, int4, ...): its name
    return pyb::str(std::string(dtype_name(*d)));
  }
}

std::optional<DType> dtype_from_python(pyb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (pyb::isinstance<pyb::str>(obj)) return dtype_from_name(obj.cast<std::string>());
  return py::dtype_of(pyb::module_::import("numpy").attr("dtype")(obj));
}

pyb::list python_shape(const DimList& shape) {
  pyb::list out;
  for (const Dim& d : shape) {
    if (d.has_value())
      out.append(pyb::int_(d.value()));
    else if (d.is_symbol())
      out.append(pyb::str(d.symbol()));
    else
      out.append(pyb::none());
  }
  return out;
}

DimList shape_from_python(pyb::handle obj) {
  DimList out;
  for (pyb::handle d : obj) {
    if (d.is_none()) {
      out.emplace_back(std::nullopt);
    } else if (pyb::isinstance<pyb::str>(d)) {
      out.emplace_back(d.cast<std::string>());
    } else {
      const pyb::object i = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(d.ptr()));
      if (!i) throw pyb::error_already_set();
      out.emplace_back(i.cast<int64_t>());
    }
  }
  return out;
}

std::string python_error_text(const pyb::error_already_set& e) {
  const std::string type = pyb::str(e.type().attr("__name__")).cast<std::string>();
  const std::string value = pyb::str(e.value()).cast<std::string>();
  return value.empty() ? type : type + ": " + value;
}

// ---- the adapter --------------------------------------------------------------------------

std::vector<std::string> parameter_names(pyb::handle fn) {
  std::vector<std::string> out;
  const pyb::object sig = pyb::module_::import("inspect").attr("signature")(fn);
  for (pyb::handle name : sig.attr("parameters")) out.push_back(name.cast<std::string>());
  return out;
}

// The script's object, with its op type read once; the two functions are looked up on the
// object at every call, so a function replaced later is the one called.
class PyPluginOp final : public PluginOp {
 public:
  PyPluginOp(pyb::object obj, std::string op_type) : obj_(std::move(obj)), op_type_(std::move(op_type)) {}
  ~PyPluginOp() override {
    // The registry outlives the interpreter, or the interpreter is ending on another thread:
    // leave the object be.
    if (!Py_IsInitialized() || !py::take_gil([&] {
          const pyb::gil_scoped_acquire gil;
          obj_ = pyb::object();
        }))
      obj_.release();
  }

  std::string op_type() const override { return op_type_; }

  bool well_formed() const override {
    const py::AcquireGil gil;
    return guarded("reading the functions of the user operator", [&] {
      return pyb::hasattr(obj_, "shape_infer") &&
             parameter_names(obj_.attr("shape_infer")) == std::vector<std::string>{"node", "in_shapes", "in_dtypes"} &&
             pyb::hasattr(obj_, "compute") &&
             parameter_names(obj_.attr("compute")) == std::vector<std::string>{"node", "inputs"};
    });
  }

  ShapeInferResult shape_infer(const onnx::NodeProto& node, const std::vector<DimList>& in_shapes,
                               const std::vector<std::optional<DType>>& in_dtypes) override {
    const py::AcquireGil gil;
    return guarded(what(node, "shape_infer"), [&] {
      pyb::list shapes, dtypes;
      for (const DimList& s : in_shapes) shapes.append(python_shape(s));
      for (const auto& d : in_dtypes) dtypes.append(python_dtype(d));
      const pyb::object r = obj_.attr("shape_infer")(PluginNode{node}, shapes, dtypes);
      const pyb::sequence pair = r.cast<pyb::sequence>();
      if (pair.size() != 2) fail("it returned {} items, not (out_shapes, out_dtypes)", pair.size());
      ShapeInferResult out;
      for (pyb::handle s : pair[0]) out.shapes.push_back(shape_from_python(s));
      for (pyb::handle d : pair[1]) out.dtypes.push_back(dtype_from_python(d));
      return out;
    });
  }

  std::vector<Array> compute(const onnx::NodeProto& node, const std::vector<Array>& inputs) override {
    const py::AcquireGil gil;
    return guarded(what(node, "compute"), [&] {
      pyb::list args;
      for (const Array& a : inputs) args.append(py::to_numpy(a));
      const pyb::object r = obj_.attr("compute")(PluginNode{node}, args);
      std::vector<Array> out;
      for (pyb::handle a : r) out.push_back(py::to_array(a));
      return out;
    });
  }

 private:
  std::string what(const onnx::NodeProto& node, std::string_view fn) const {
    return fmt::format("{}('{}'): the user operator's {}", op_type_, node.name(), fn);
  }

  // Runs f with the lock held; a Python error or a failed conversion becomes a ValueError
  // naming `what` and the Python error. A KeyboardInterrupt (a Ctrl-C while the function
  // ran) stops the call as a Ctrl-C between its steps does, and is raised again as it is.
  template <class F>
  static auto guarded(const std::string& what, F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (pyb::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) {
        e.restore();
        keep_python_stop();
        throw Interrupted{SIGINT};
      }
      fail("{} failed: {}", what, python_error_text(e));
    } catch (const ValueError& e) {
      fail("{} failed: {}", what, e.what());
    } catch (const std::exception& e) {  // pybind11's cast errors
      fail("{} failed: {}", what, e.what());
    }
  }

  pyb::object obj_;
  std::string op_type_;
};

// A class (its own type named "type") becomes an instance made with no arguments; the op
// type is kept when it is a non-empty text (else empty: no usable op type).
std::shared_ptr<PluginOp> python_plugin_op(pyb::object obj) {
  if (pyb::str(obj.get_type().attr("__name__")).cast<std::string>() == "type") obj = obj();
  std::string op_type;
  if (pyb::hasattr(obj, "op_type")) {
    const pyb::object t = obj.attr("op_type");
    if (pyb::isinstance<pyb::str>(t)) op_type = t.cast<std::string>();
  }
  return std::make_shared<PyPluginOp>(std::move(obj), std::move(op_type));
}

VEXA_PY_TYPE(PluginOpArg, "object");
VEXA_PY_TYPE(TypesReturn, "list[str]");

}  // namespace

void init_plugin_op(pyb::module_& m) {
  // A method of the facade class that init_facade made.
  const pyb::object cls = m.attr("VEXA");
  cls.attr("reg_plugin_op") = pyb::cpp_function(
      [](VEXA& self, PluginOpArg plugin_op) {
        std::shared_ptr<PluginOp> op = error_catch([&] { return python_plugin_op(plugin_op.obj); });
        py::ReleaseGil nogil;  // the adapter takes the interpreter's lock where it needs it
        return self.reg_plugin_op(std::move(op));
      },
      pyb::name("reg_plugin_op"), pyb::is_method(cls), pyb::arg("plugin_op"),
      R"(Registers a user operator type for every engine of this process.

Parameters:
    plugin_op: a class (made with no arguments) or an object with
        op_type: the node op type it serves, a non-empty str that is neither an ONNX
            operator nor a registered type (best begun with "cst");
        shape_infer(self, node, in_shapes, in_dtypes) -> (out_shapes, out_dtypes): one
            shape (list of int, str or None) and one dtype (numpy dtype or None) per
            node output;
        compute(self, node, inputs) -> outputs: one numpy.ndarray per node output,
            from the input arrays in the node's input order.
        Node attributes are read with vexa.api.plugin_op.get_node_attr(node, name).

Shape inference and the simulator then run nodes of the type through these functions, and
the device model's description names the type to the compiler; a node keeps its domain
(with the version the model imports). No board runs the type: export_vexa refuses a model
that holds such a node, and a board given the built model refuses it, naming the node.

Returns 0, also when the type is an ONNX operator or registered already (a warning that
says which, nothing changes). Raises ValueError for an object without a usable op_type, shape_infer or compute
(other parameters, an extra one too), for a type this engine registered before, and, later,
for an error raised inside shape_infer or compute; a KeyboardInterrupt raised there (a Ctrl-C)
stops the call that ran them as a Ctrl-C does and is raised as it is.)");

  cls.attr("plugin_op") =
      pyb::module_::import("builtins")
          .attr("property")(pyb::cpp_function(
              [](const VEXA& self) -> TypesReturn {
                return {pyb::cast(py::read_engine(self, "plugin_op", [](const VEXABase& e) { return e.plugin_op; }))};
              },
              pyb::is_method(cls),
              "The op types this engine registered with reg_plugin_op (and the control-flow types a build found), in "
              "order."));

  pyb::module_ sub = m.def_submodule("_plugin_op", "What user operator functions receive");
  // Hook of the tests: the registry's types in order.
  sub.def("_registered_types", [] {
    std::vector<std::string> out;
    for (const auto& [type, entry] : op_extensions()) out.push_back(type);
    return out;
  });
  pyb::class_<PluginNode>(sub, "Node", "A node of the model, as a user operator's functions receive it (a copy).")
      .def_property_readonly("name", [](const PluginNode& n) { return n.proto.name(); })
      .def_property_readonly("op_type", [](const PluginNode& n) { return n.proto.op_type(); })
      .def_property_readonly("domain", [](const PluginNode& n) { return n.proto.domain(); })
      .def_property_readonly("input", [](const PluginNode& n) { return text_list(n.proto.input()); })
      .def_property_readonly("output", [](const PluginNode& n) { return text_list(n.proto.output()); })
      .def(
          "SerializeToString", [](const PluginNode& n) { return pyb::bytes(n.proto.SerializeAsString()); },
          "The node as serialised ONNX NodeProto bytes (onnx.NodeProto.FromString reads them).")
      .def("__repr__",
           [](const PluginNode& n) { return fmt::format("<Node {}('{}')>", n.proto.op_type(), n.proto.name()); });
  sub.def(
      "get_node_attr",
      [](pyb::handle node, const std::string& name) { return python_attr(get_node_attr(node_of(node), name)); },
      pyb::arg("node"), pyb::arg("name"),
      "The value of the node's attribute `name`, None when it has none: STRING as str, STRINGS as a list of "
      "bytes, TENSOR as numpy.ndarray, GRAPH as serialised bytes, numbers and lists as they are.");
}

}  // namespace vexa

// The compiled core of the `vexa` package: one-line forwards to the C++ library.
#include <csignal>
#include <memory>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "gil.h"
#include "support/files.h"
#include "support/interrupt.h"
#include "support/npy.h"
#include "support/tensor_proto.h"
#include "vexa/vexa_log/logger.h"

namespace pyb = pybind11;
using namespace vexa;
using py::to_array;
using py::to_numpy;

namespace {

// The Ctrl-C the interpreter noted while a long call ran (its KeyboardInterrupt, or what the
// user's SIGINT handler raised), kept from the poll that found it until the call has unwound.
PyObject *g_stop_type = nullptr, *g_stop_value = nullptr, *g_stop_trace = nullptr;

}  // namespace

namespace vexa {

void keep_python_stop() {
  Py_XDECREF(g_stop_type);
  Py_XDECREF(g_stop_value);
  Py_XDECREF(g_stop_trace);
  PyErr_Fetch(&g_stop_type, &g_stop_value, &g_stop_trace);
}

}  // namespace vexa

namespace {

// The poll of long stages: Python's pending signals run their handlers here.
bool python_stop_pending() {
  const py::AcquireGil gil;
  const bool raised = PyErr_CheckSignals() != 0;
  if (raised) keep_python_stop();
  return raised;
}

// The hook of _signal_at_log: a sink that reads every record.
class SignalAtLog final : public LogSink {
 public:
  SignalAtLog() : LogSink(level::DEBUG) {}
  void set(std::string text, int signal) {
    const std::lock_guard lock(mu_);
    text_ = std::move(text);
    signal_ = signal;
  }

 protected:
  void write_line(std::string_view line) override {
    int signal = 0;
    {
      const std::lock_guard lock(mu_);
      if (!text_.empty() && line.find(text_) != std::string_view::npos) signal = signal_;
    }
    if (signal) ::raise(signal);
  }

 private:
  std::mutex mu_;
  std::string text_;
  int signal_ = 0;
};

}  // namespace

namespace vexa {
void init_facade(pyb::module_& m);        // facade.cc
void init_platform(pyb::module_& m);      // platform.cc
void init_onnx_patcher(pyb::module_& m);  // onnx_patcher.cc
void init_plugin_op(pyb::module_& m);     // plugin_op.cc
// Keeps the Python error raised (the interpreter's lock held) as the stop that a long call
// unwinds with (vexa::Interrupted): the binding raises it once the call has unwound.
void keep_python_stop();
}  // namespace vexa

PYBIND11_MODULE(_vexa, m) {
  m.doc() = "vexa core";
  m.attr("__version__") = VEXA_VERSION;
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ValueError& e) {
      // Bytes of a message that are no UTF-8 (a name of the model may hold them) arrive as
      // "\xNN": PyErr_SetString would raise an empty error in place of the message.
      const std::string_view text = e.what();
      PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
      if (!message) return;  // the decoder's own error (memory) is raised
      PyErr_SetObject(PyExc_ValueError, message);
      Py_DECREF(message);
    }
  });
  // A long call stopped at a Ctrl-C raises what the interpreter's handler raised.
  pyb::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Interrupted&) {
      if (g_stop_type) {
        PyErr_Restore(g_stop_type, g_stop_value, g_stop_trace);
        g_stop_type = g_stop_value = g_stop_trace = nullptr;
      } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
      }
    }
  });
  set_interrupt_poll(&python_stop_pending);
  py::init_process_end();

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
  // Raises `signal` in the process at step `step` of each set of files written together
  // (FileSet: each file added, the commit, each old file removed, each new one put in place);
  // 0 removes the hook.
  m.def("_signal_at_file_step", [](int step, int signal) {
    if (step <= 0)
      set_file_set_hook(nullptr);
    else
      set_file_set_hook([step, signal](int k) {
        if (k == step) ::raise(signal);
      });
  });

  // Raises `signal` in the process when a record whose line holds `text` is logged, at any
  // level; "" removes the hook.
  m.def("_signal_at_log", [](const std::string& text, int signal) {
    static const std::shared_ptr<SignalAtLog> hook = [] {
      auto h = std::make_shared<SignalAtLog>();
      VEXALog::logger().add_handler(h);
      return h;
    }();
    hook->set(text, signal);
  });

  // Raises `signal` in the process once a file named `name` (the file name alone) is being
  // written through a temporary file beside it; "" removes the hook.
  m.def("_signal_at_staging", [](const std::string& name, int signal) {
    if (name.empty())
      set_atomic_file_hook(nullptr);
    else
      set_atomic_file_hook([name, signal](const std::string& path) {
        if (path_basename(path) == name) ::raise(signal);
      });
  });

  init_facade(m);
  init_platform(m);
  init_onnx_patcher(m);
  init_plugin_op(m);
}

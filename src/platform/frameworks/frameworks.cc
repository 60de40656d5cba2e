/*
 * Supplies the default seams to the TensorFlow, Lite and MXNet frameworks. The probe starts the
 * Python interpreter as a child process and reads its JSON answer into a TfProbe, while the
 * converters and runs end in an error whose text depends on a second child that tries the import.
 * Callers reach them through seams(), a single mutable instance for the whole process. Creating
 * the seams starts no process; that happens when one is called.
 */
#include "platform/frameworks/frameworks.h"

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "support/memory_info.h"
#include "support/process.h"

namespace vexa::frameworks {

namespace {

// Prints one JSON line: the interpreter's minor version and TensorFlow's import outcome.
constexpr std::string_view kProbeScript = R"(import json, sys
r = {"python_minor": sys.version_info[1]}
try:
    import tensorflow
    r["version"] = str(tensorflow.__version__)
except BaseException as e:
    r["error"] = repr(e)
print(json.dumps(r))
)";

constexpr double kProbeTimeout = 600;

// A probe run of the interpreter: no bytecode written, its BLAS threads capped.
ProcessOptions probe_options() {
  ProcessOptions options;
  options.timeout = kProbeTimeout;
  options.env = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  // Follows the assignment to `env`, which would discard entries added earlier.
  cap_child_blas_threads(options.env);
  return options;
}

// Failures are reported in `error` instead of being thrown: a failed run, unreadable output, or an
// import error named by the script.
TfProbe host_probe() {
  TfProbe p;
  const ProcessResult r = run_process({std::string(kPython), "-c", std::string(kProbeScript)}, probe_options());
  if (!r.ok()) {
    p.error = fmt::format("{} could not run (status {}): {}", kPython, r.exit_code, r.err);
    return p;
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(r.out);
    // The script records the minor version before it tries the import, so it is known even when
    // TensorFlow is absent.
    if (j.contains("python_minor")) p.python_minor = j.at("python_minor").get<int>();
    if (j.contains("version")) {
      p.importable = true;
      p.version = j.at("version").get<std::string>();
    } else {
      p.error = j.value("error", "");
    }
  } catch (const nlohmann::json::exception& e) {
    p.error = fmt::format("{} gave no readable answer: {}", kPython, e.what());
  }
  return p;
}

// Imports `module` in the interpreter: none when it imports, else what went wrong.
std::optional<std::string> import_error(std::string_view module) {
  // The script prints only when the import fails and catches BaseException, so even a module that
  // calls sys.exit is reported. The module name travels as an argument and is not pasted into the
  // script.
  constexpr std::string_view script = R"(import importlib, sys
try:
    importlib.import_module(sys.argv[1])
except BaseException as e:
    print(repr(e))
)";
  const ProcessResult r =
      run_process({std::string(kPython), "-c", std::string(script), std::string(module)}, probe_options());
  if (!r.ok()) return fmt::format("{} could not run (status {}): {}", kPython, r.exit_code, r.err);
  // print ends its line with a newline; it is trimmed so that the text fits inside a larger
  // message.
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// `what` needs the Python module `module`: the error names what importing it gave.
[[noreturn]] void missing(std::string_view what, std::string_view module) {
  // Runs the interpreter anew on each call to tell an absent module from one that imports but has
  // no bridge. Both paths end in `fail`, which must not return, as this function is declared
  // noreturn.
  if (const std::optional<std::string> err = import_error(module))
    fail(
        "{} is not available on this host: {} cannot import {} ({}). TensorFlow, its Lite interpreter, their ONNX "
        "converter and MXNet are not installed with the toolkit.",
        what, kPython, module, *err);
  fail("{} is not available: {} imports {}, but this build of the toolkit has no bridge to it.", what, kPython, module);
}

}  // namespace

Seams host_seams() {
  Seams s;
  s.tf_probe = host_probe;
  // The return type is spelled out because the body has no return statement; it would otherwise be
  // deduced as void and not fit the seam.
  s.from_graph_def = [](const GraphDefConvert&) -> onnx::ModelProto {
    missing("The TensorFlow-to-ONNX converter (tf2onnx convert.from_graph_def)", "tf2onnx");
  };
  s.convert_tflite = [](const TfliteConvert&) -> onnx::ModelProto {
    missing("The TensorFlow Lite-to-ONNX converter (tf2onnx convert._convert_common)", "tf2onnx");
  };
  s.open_lite_interpreter = [](const std::string&, bool) -> std::unique_ptr<LiteInterpreter> {
    missing("The TensorFlow Lite interpreter", "tensorflow");
  };
  s.infer_pb = [](const std::string&, const std::vector<std::string>&,
                  const OrderedMap<std::string, Array>&) -> std::vector<Array> { missing("TensorFlow", "tensorflow"); };
  s.mxnet_export_model = [](const std::string&, const std::string&, const std::vector<Shape>&, DType,
                            const std::string&) {
    missing("The MXNet converter (mxnet2onnx export_model)", "mxnet.onnx");
  };
  s.mxnet_run = [](const std::string&, const std::vector<std::string>&, const std::string&, const Array&) -> Array {
    missing("MXNet", "mxnet");
  };
  return s;
}

// Built on first use. ScopedSeams moves the value out and back through this reference, so a
// replacement is seen by all callers and must not overlap with calls on other threads.
Seams& seams() {
  static Seams s = host_seams();
  return s;
}

// An empty `minor` equals neither number and gets the last answer, as 10 does.
std::string tf_highest_for_python_minor(std::optional<int> minor) {
  if (minor == 7) return "2.8.1";
  if (minor == 12) return "2.16.0rc0";
  return "2.14.0";
}

}  // namespace vexa::frameworks

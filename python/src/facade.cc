// The facade VEXA for Python: keyword configuration, numpy arrays in and out, the
// description of the model boundary read back as dicts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "platform/facade/vexa.h"
#include "vexa/import_verifier/load_check.h"

namespace pyb = pybind11;

namespace vexa {

namespace {

// Python values as the engine's loosely typed values. A numpy scalar becomes an array of
// no dimensions: it is neither an int nor a float to the configuration checks.
Value to_value(pyb::handle obj) {
  if (obj.is_none()) return Value();
  if (pyb::isinstance<pyb::bool_>(obj)) return Value(obj.cast<bool>());
  const pyb::module_ np = pyb::module_::import("numpy");
  if (pyb::isinstance(obj, np.attr("ndarray")) || pyb::isinstance(obj, np.attr("generic")))
    return Value(py::to_array(obj));
  if (pyb::isinstance<pyb::int_>(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) fail("The integer {} does not fit in 64 bits!", pyb::str(obj).cast<std::string>());
    return Value(static_cast<int64_t>(v));
  }
  if (pyb::isinstance<pyb::float_>(obj)) return Value(obj.cast<double>());
  if (pyb::isinstance<pyb::str>(obj)) return Value(obj.cast<std::string>());
  if (pyb::isinstance<pyb::bytes>(obj)) return Value(Bytes(obj.cast<std::string>()));
  if (pyb::isinstance<pyb::list>(obj)) {
    List out;
    for (pyb::handle item : obj) out.push_back(to_value(item));
    return out;
  }
  if (pyb::isinstance<pyb::tuple>(obj)) {
    std::vector<Value> out;
    for (pyb::handle item : obj) out.push_back(to_value(item));
    return Tuple(std::move(out));
  }
  if (pyb::isinstance<pyb::dict>(obj)) {
    Map out;
    for (auto [k, v] : obj.cast<pyb::dict>()) {
      if (!pyb::isinstance<pyb::str>(k))
        fail("The key {} of a dict must be a string!", pyb::repr(k).cast<std::string>());
      out.insert_or_assign(k.cast<std::string>(), to_value(v));
    }
    return out;
  }
  fail("Unsupported value {} of type '{}'!", pyb::repr(obj).cast<std::string>(),
       pyb::str(obj.get_type().attr("__name__")).cast<std::string>());
}

pyb::object to_python(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::none: return pyb::none();
    case Value::Kind::bool_: return pyb::bool_(v.as_bool());
    case Value::Kind::int_: return pyb::int_(v.as_int());
    case Value::Kind::float_: return pyb::float_(v.as_float());
    case Value::Kind::text: return pyb::str(v.as_text());
    case Value::Kind::bytes: return pyb::bytes(v.as_bytes().data);
    case Value::Kind::list: {
      pyb::list out;
      for (const Value& x : v.as_list()) out.append(to_python(x));
      return out;
    }
    case Value::Kind::tuple: {
      pyb::list items;
      for (const Value& x : v.as_tuple()) items.append(to_python(x));
      return pyb::tuple(items);
    }
    case Value::Kind::map: {
      pyb::dict out;
      for (const auto& [k, x] : v.as_map()) out[pyb::str(k)] = to_python(x);
      return out;
    }
    case Value::Kind::array: return py::to_numpy(v.as_array());
  }
  return pyb::none();
}

}  // namespace

void init_facade(pyb::module_& m) {
  pyb::class_<VEXA>(m, "VEXA")
      .def(pyb::init([](pyb::handle verbose, std::optional<std::string> log_file) {
             return std::make_unique<VEXA>(to_value(verbose), log_file);
           }),
           pyb::arg("verbose") = false, pyb::arg("log_file") = pyb::none())
      .def("config",
           [](VEXA& self, const pyb::kwargs& keys) {
             Map m;
             for (auto [k, v] : keys) m.insert_or_assign(k.cast<std::string>(), to_value(v));
             pyb::gil_scoped_release nogil;
             return self.config(m);
           })
      .def(
          "load_onnx",
          [](VEXA& self, pyb::handle model, pyb::handle inputs, pyb::handle input_size_list,
             pyb::handle input_initial_val, pyb::handle outputs) {
            const Value a = to_value(model), b = to_value(inputs), c = to_value(input_size_list),
                        d = to_value(input_initial_val), e = to_value(outputs);
            pyb::gil_scoped_release nogil;
            return self.load_onnx(a, b, c, d, e);
          },
          pyb::arg("model"), pyb::arg("inputs") = pyb::none(), pyb::arg("input_size_list") = pyb::none(),
          pyb::arg("input_initial_val") = pyb::none(), pyb::arg("outputs") = pyb::none())
      .def(
          "load_pytorch",
          [](VEXA& self, pyb::handle model, pyb::handle input_size_list) {
            const Value m = to_value(model), sizes = to_value(input_size_list);
            pyb::gil_scoped_release nogil;
            return self.load_pytorch(m, sizes);
          },
          "Load a TorchScript model (a '.pt' or '.torchscript' file saved with torch.jit.trace or torch.jit.save).\n\n"
          "model: the path of the file.\n"
          "input_size_list: one shape per model input, a list of lists of int, e.g. [[1, 3, 224, 224]].\n\n"
          "PyTorch (Debian's python3-torch) runs in a child process of /usr/bin/python3; with verbose='debug' the\n"
          "module is also run in PyTorch to keep reference outputs. Returns 0; -1 when input_size_list is not a\n"
          "list of lists or when PyTorch or the converter cannot handle the module (the reason is logged).",
          pyb::arg("model"), pyb::arg("input_size_list"))
      .def(
          "load_darknet",
          [](VEXA& self, pyb::handle darknet_model, pyb::handle darknet_weight) {
            const Value m = to_value(darknet_model), w = to_value(darknet_weight);
            pyb::gil_scoped_release nogil;
            return self.load_darknet(m, w);
          },
          "Load a Darknet model.\n\n"
          "darknet_model: the path of its configuration, a '.cfg' file.\n"
          "darknet_weight: the path of its weights file.\n\n"
          "With verbose='debug' the network is also run in OpenCV's dnn module to keep reference outputs.\n"
          "Returns 0; a missing file or a configuration the converter cannot read raises ValueError.",
          pyb::arg("darknet_model"), pyb::arg("darknet_weight"))
      .def(
          "load_caffe",
          [](VEXA& self, pyb::handle caffe_model, pyb::handle caffe_blobs, pyb::handle input_name) {
            const Value m = to_value(caffe_model), b = to_value(caffe_blobs), n = to_value(input_name);
            pyb::gil_scoped_release nogil;
            return self.load_caffe(m, b, n);
          },
          "Load a Caffe model.\n\n"
          "caffe_model: the path of its description, a '.prototxt' file.\n"
          "caffe_blobs: the path of its weights, a '.caffemodel' file; None or a missing file: random weights.\n"
          "input_name: the order of the model's inputs, a name or a list of names; None: the order the\n"
          "description declares.\n\n"
          "With verbose='debug' the network is also run in OpenCV's dnn module (with USE_QZ_CAFFE=1 in the Caffe\n"
          "stand-in) to keep reference outputs. Returns 0; a missing file or a description the converter cannot\n"
          "read raises ValueError.",
          pyb::arg("caffe_model"), pyb::arg("caffe_blobs") = pyb::none(), pyb::arg("input_name") = pyb::none())
      .def(
          "export_vexa",
          [](VEXA& self, const std::string& path, pyb::handle inputs, pyb::handle outputs, const pyb::kwargs&) {
            const Value in = to_value(inputs), out = to_value(outputs);
            pyb::gil_scoped_release nogil;
            return self.export_vexa(path, in, out);
          },
          "Export the device model (or an intermediate-graph package for a path ending in 'vexair').", pyb::arg("path"),
          pyb::arg("inputs") = pyb::none(), pyb::arg("outputs") = pyb::none())
      .def(
          "load_vexa",
          [](VEXA& self, const std::string& path, bool load_model_in_npu) {
            pyb::gil_scoped_release nogil;
            return self.load_vexa(path, load_model_in_npu);
          },
          "Load a device model file or an intermediate-graph package ('vexair') into this engine.", pyb::arg("path"),
          pyb::arg("load_model_in_npu") = false)
      .def(
          "get_encrypted_vexa_model",
          [](VEXA& self, const std::string& input_model, const std::string& output_model, pyb::handle crypt_level) {
            const Value level = to_value(crypt_level);
            pyb::gil_scoped_release nogil;
            return self.get_encrypted_vexa_model(input_model, output_model, level);
          },
          "Encrypt a device model file with the packaged encryption tool.", pyb::arg("input_model"),
          pyb::arg("output_model"), pyb::arg("crypt_level"))
      .def(
          "demo_emitter",
          [](VEXA& self, const std::string& output_folder, pyb::handle inputs, pyb::handle overwrite) {
            const Value in = to_value(inputs), ow = to_value(overwrite);
            pyb::gil_scoped_release nogil;
            return self.demo_emitter(output_folder, in, ow);
          },
          "Create a C++ demo project for the exported device model.", pyb::arg("output_folder"),
          pyb::arg("inputs") = pyb::none(), pyb::arg("overwrite") = false)
      .def(
          "build",
          [](VEXA& self, bool do_quantization, std::optional<std::string> dataset,
             std::optional<int64_t> expand_batch_size, bool return_opt_ir) -> pyb::object {
            BuildResult r;
            std::string model;
            {
              pyb::gil_scoped_release nogil;
              r = self.build(do_quantization, dataset, expand_batch_size, return_opt_ir);
              if (r.opt_ir) model = self.base().serialized_model(*r.opt_ir);
            }
            if (r.opt_ir) return pyb::bytes(model);
            return pyb::int_(r.code);
          },
          pyb::arg("do_quantization") = true, pyb::arg("dataset") = pyb::none(),
          pyb::arg("expand_batch_size") = pyb::none(), pyb::arg("return_opt_ir") = false,
          "Optimises, quantises (from the dataset list) and compiles the loaded model; 0 on success, -1 after a "
          "refusal, or with return_opt_ir the optimised ONNX model as bytes.")
      .def(
          "release",
          [](VEXA& self) {
            pyb::gil_scoped_release nogil;
            self.release();
          },
          "Release the board runtime, the temporary files and the model state of this engine.")
      .def(
          "init_runtime",
          [](VEXA& self, std::optional<std::string> target, std::optional<std::string> device_id, bool perf_debug,
             bool eval_mem, bool async_mode, int64_t core_mask, std::optional<std::string> fallback_prior_device,
             bool dump, const std::string& dump_type) {
            pyb::gil_scoped_release nogil;
            return self.init_runtime(target, device_id, perf_debug, eval_mem, async_mode, core_mask,
                                     fallback_prior_device, dump, dump_type);
          },
          "Open the host simulator (target None) or a runtime on the board 'target' for the built device model.",
          pyb::arg("target") = pyb::none(), pyb::arg("device_id") = pyb::none(), pyb::arg("perf_debug") = false,
          pyb::arg("eval_mem") = false, pyb::arg("async_mode") = false, pyb::arg("core_mask") = 0,
          pyb::arg("fallback_prior_device") = pyb::none(), pyb::arg("dump") = false, pyb::arg("dump_type") = "int8")
      .def(
          "inference",
          [](VEXA& self, pyb::handle inputs, pyb::handle data_format, pyb::handle inputs_pass_through,
             bool get_frame_id) -> pyb::object {
            const Value in = to_value(inputs), fmt = to_value(data_format), pass = to_value(inputs_pass_through);
            std::optional<InferenceResult> r;
            {
              pyb::gil_scoped_release nogil;
              r = self.inference(in, fmt, pass, get_frame_id);
            }
            if (!r) return pyb::none();
            pyb::list out;
            for (const Array& a : r->outputs) out.append(py::to_numpy(a));
            if (r->outputs_frame_id) out.append(pyb::int_(*r->outputs_frame_id));
            if (r->run_frame_id) out.append(pyb::int_(*r->run_frame_id));
            return out;
          },
          "Run the model once on the open runtime; the list of outputs (then the two frame ids with get_frame_id).",
          pyb::arg("inputs"), pyb::arg("data_format") = pyb::none(), pyb::arg("inputs_pass_through") = pyb::none(),
          pyb::arg("get_frame_id") = false)
      .def(
          "list_devices",
          [](VEXA& self) {
            DeviceLists d;
            {
              pyb::gil_scoped_release nogil;
              d = self.list_devices();
            }
            return pyb::make_tuple(d.adb, d.ntb);
          },
          "The boards connected to this host: (boards reached with adb, boards on the PCIe/USB link relay).")
      .def(
          "get_sdk_version",
          [](VEXA& self) {
            pyb::gil_scoped_release nogil;
            return self.get_sdk_version();
          },
          "The API and driver versions of the open board runtime.")
      .def(
          "eval_perf",
          [](VEXA& self, bool is_print, bool fix_freq) {
            pyb::gil_scoped_release nogil;
            return self.eval_perf(is_print, fix_freq);
          },
          "Run the model once on the board and return its frequency and performance report.",
          pyb::arg("is_print") = true, pyb::arg("fix_freq") = true)
      .def(
          "eval_memory",
          [](VEXA& self, bool is_print) -> pyb::object {
            std::optional<MemoryRecord> m;
            {
              pyb::gil_scoped_release nogil;
              m = self.eval_memory(is_print);
            }
            if (!m) return pyb::none();
            pyb::dict d;
            d["weight_memory"] = m->weight_memory;
            d["internal_memory"] = m->internal_memory;
            d["other_memory"] = m->other_memory;
            d["total_memory"] = m->total_memory;
            return d;
          },
          "Return the board's memory profile of the model (weight, internal, other and total bytes).",
          pyb::arg("is_print") = true)
      .def(
          "accuracy_analysis",
          [](VEXA& self, pyb::handle inputs, std::optional<std::string> output_dir, std::optional<std::string> target,
             std::optional<std::string> device_id) {
            const Value in = to_value(inputs);
            pyb::gil_scoped_release nogil;
            return self.accuracy_analysis(in, output_dir, target, device_id);
          },
          "Compare the quantised model layer by layer with the float model (and the board with a target); 0 or -1.",
          pyb::arg("inputs"), pyb::arg("output_dir") = pyb::none(), pyb::arg("target") = pyb::none(),
          pyb::arg("device_id") = pyb::none())
      .def_property_readonly("inputs_meta", [](const VEXA& self) { return to_python(Value(self.base().inputs_meta)); })
      // The load check's reference data: the check inputs by name and the source framework's outputs.
      .def_property_readonly("input_feed",
                             [](const VEXA& self) -> pyb::object {
                               const auto& f = self.base().input_feed;
                               return f ? to_python(to_value(*f)) : pyb::object(pyb::none());
                             })
      .def_property_readonly("ori_outputs",
                             [](const VEXA& self) -> pyb::object {
                               const auto& o = self.base().ori_outputs;
                               return o ? to_python(to_value(*o)) : pyb::object(pyb::none());
                             })
      .def_property_readonly("npu_target", [](const VEXA& self) -> pyb::object {
        const auto& t = self.base().npu_target;
        return t ? pyb::object(pyb::str(*t)) : pyb::object(pyb::none());
      });
}

}  // namespace vexa

// The ONNX input/output editor for Python (vexa.utils.onnx_patcher).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.h"
#include "vexa/onnx_patcher/onnx_patcher.h"

namespace pyb = pybind11;

namespace vexa {

namespace {

// A dict of tensor names to equations, in its order.
onnx_patcher::TransformMap transform_map(const pyb::dict& d) {
  onnx_patcher::TransformMap out;
  // str and bytes both cast to std::string, so the keys "x" and b"x" share one entry and the later
  // equation wins. An int, say, throws here, before the edit starts.
  for (const auto& [k, v] : d) out.insert_or_assign(k.cast<std::string>(), v.cast<std::string>());
  return out;
}

}  // namespace

void init_onnx_patcher(pyb::module_& root) {
  pyb::module_ m = root.def_submodule("_onnx_patcher", "ONNX input/output editor");
  m.def(
      "onnx_edit",
      [](const pyb::str& model, const pyb::str& export_path, const pyb::dict& inputs_transform,
         const pyb::dict& outputs_transform, const std::optional<pyb::str>& dataset) {
        const std::string in = py::path_text(model, "model"), out = py::path_text(export_path, "export_path");
        // None becomes nullopt, but the argument has no default, so a caller without a dataset
        // still has to pass None.
        const std::optional<std::string> list =
            dataset ? std::optional(py::path_text(*dataset, "dataset")) : std::nullopt;
        const auto ins = transform_map(inputs_transform), outs = transform_map(outputs_transform);
        // The arguments are C++ values by now, since no Python object may be touched while nogil
        // lives. It also ends on a throw, so the lock is held again when the exception is
        // translated.
        py::ReleaseGil nogil;
        return onnx_patcher::onnx_edit(in, out, ins, outs, list);
      },
      pyb::arg("model"), pyb::arg("export_path"), pyb::arg("inputs_transform"), pyb::arg("outputs_transform"),
      pyb::arg("dataset"), "Edits a model's inputs and outputs by transform equations; 0, or -1 when none is given.");
}

}  // namespace vexa

// The board connection module for Python (vexa.api.vexa_platform): chips, host identity,
// packaged tools and the boards that adb and the link relay reach.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "gil.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace pyb = pybind11;

namespace vexa {

// The two device lists and get_board_info let the interpreter's lock go around the library call;
// the other functions are bound without that, so other Python threads wait while one of them runs.
void init_platform(pyb::module_& root) {
  pyb::module_ m = root.def_submodule("_platform", "board connection");
  m.def("_set_root_dir", &set_root_dir, pyb::arg("root_dir"), "Sets the package root of the packaged tools.");
  m.def("root_dir", &ROOT_DIR, "The package root.");
  m.def(
      "os_platform", [] { return os_platform(); }, "The host system tag (\"Linux_x64\", ...).");
  m.def("platform_machine", &platform_machine, "The host machine name.");
  m.def(
      "support_soc_npu_target",
      [] {
        pyb::dict out;
        // A Python dict keeps insertion order, so filling it in the loop's order is what carries
        // the table's order over.
        for (const auto& [chip, code] : support_soc_npu_target()) out[pyb::str(chip)] = code;
        return out;
      },
      "The supported chips and their NPU generation codes, in table order.");
  m.def(
      "get_soc_from_npu_target",
      [](const std::string& npu_target, bool ret_str) -> pyb::object {
        // The result is a str or a converted container depending on ret_str, so the lambda has to
        // name pyb::object as its return type.
        if (ret_str) return pyb::str(get_soc_from_npu_target_str(npu_target));
        return pyb::cast(get_soc_from_npu_target(npu_target));
      },
      pyb::arg("npu_target"), pyb::arg("ret_str") = false,
      "The chips of an NPU generation (joined by '/' with ret_str).");
  m.def("parse_target_platform", &parse_target_platform, pyb::arg("target_info"),
        "The chip that a board's device-tree compatible text names, or None.");
  // The name is overloaded; the empty overload_cast picks the form without parameters.
  m.def("get_host_os_platform", pyb::overload_cast<>(&get_host_os_platform), "The host system tag.");
  m.def("get_vexa_lib_path", &get_vexa_lib_path, pyb::arg("lib_name"), pyb::arg("npu_target") = pyb::none(),
        "The packaged host library of this host.");
  m.def("get_res_path", &get_res_path, "The folder of packaged resources.");
  m.def("get_adb_path", &get_adb_path, "The adb program to use, or None on hosts without one.");
  m.def("get_nlr_path", &get_nlr_path, "The packaged link relay of this host, or None.");
  m.def("get_vexa_crypt_tool_path", &get_vexa_crypt_tool_path, "The packaged encryption tool of this host, or None.");
  // The guard lives only for the C++ call: arguments are converted before it lets the lock go, and
  // the result becomes a Python object after the lock is taken again.
  m.def("get_adb_devices", &get_adb_devices, pyb::call_guard<py::ReleaseGil>(),
        "The serials of the boards that adb lists.");
  m.def("get_ntb_devices", &get_ntb_devices, pyb::call_guard<py::ReleaseGil>(),
        "The ids of the boards that the PCIe/USB link relay lists.");
  m.def(
      "get_board_info",
      [](const AdbPath& adb_path, const DeviceId& device_id) {
        BoardInfo info;
        {
          // A call_guard would cover the whole lambda, which also builds a dict. The inner block
          // ends nogil first, and info is declared outside it to outlive the block.
          py::ReleaseGil nogil;
          info = get_board_info(adb_path, device_id);
        }
        pyb::dict out;
        // The key is present even without a known chip, with None as its value. The pyb::object
        // wrapper gives both branches of the conditional a common type.
        out["target_platform"] = info.target_platform ? pyb::object(pyb::str(*info.target_platform)) : pyb::none();
        out["os_type"] = info.os_type;
        out["aarch"] = info.aarch;
        return out;
      },
      pyb::arg("adb_path"), pyb::arg("device_id") = pyb::none(),
      "A board's chip, system and width: {'target_platform', 'os_type', 'aarch'}.");
}

}  // namespace vexa

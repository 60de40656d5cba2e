// The package and the host it runs on: the settings (package root, adb, host identity,
// time limits), the chips and their NPU generations, and the packaged host libraries and
// resources below the package root. No board code: the kernel, compiler and runtime
// bridges find their libraries here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ordered_map.h"

namespace vexa {

// ---- settings --------------------------------------------------------------------------

// The host as its operating system reports it.
struct HostIdentity {
  std::string system;  // "Linux", "Windows", "Darwin", ...
  bool is_64bit = true;
  std::string machine;  // "x86_64", "aarch64", "AMD64", "arm64", ...
};

// The one place where the package root, the installed adb, the host and the time limits
// are decided. Production code keeps the defaults (the binding sets the package root at
// import); tests replace them.
struct PlatformSettings {
  std::string root_dir;                        // package root, the folder of "api/lib/" and "3rdparty"
  std::string installed_adb = "/usr/bin/adb";  // preferred over the packaged adb when recent enough
  HostIdentity host;                           // this host unless replaced
  std::string proc_dir = "/proc";              // where the host's process table is read
  double read_timeout = 60;                    // seconds for every adb and relay command but transfers
  double transfer_timeout = 900;               // seconds for adb push and pull
  // The limits of the child that runs ONNX's checks on a model from outside
  // (vexa/model_graph/guarded_check.h): a base and a share per model byte each.
  double onnx_check_timeout = 30;                  // seconds ...
  double onnx_check_timeout_per_mib = 0.1;         // ... and these per MiB of model
  uint64_t onnx_check_memory = uint64_t{2} << 30;  // bytes of address space ...
  double onnx_check_memory_per_byte = 8;           // ... and these per model byte
};

// The identity of the running host (uname and the width of this program).
HostIdentity this_host();
// Defaults: the folder of the shared object holding this code (the Python package's
// module), or the build tree for code linked into an executable; /usr/bin/adb; this host;
// /proc.
PlatformSettings default_platform_settings();

// The settings in force (a snapshot; safe to read from any thread).
std::shared_ptr<const PlatformSettings> platform_settings();
// Replaces them; the package root is made absolute and normalised.
void set_platform_settings(PlatformSettings settings);
// Sets the package root alone (the binding passes its own folder at import).
void set_root_dir(const std::string& root_dir);

// ---- chips and host identity -----------------------------------------------------------

// Chip name -> NPU generation code, in table order.
const OrderedMap<std::string, std::string>& support_soc_npu_target();
// The generation code of a chip of the table (exact, lower-case name); none for any other.
std::optional<std::string> soc_npu_target(std::string_view soc);
// Other names of chips of the table, each with the chip it names ("qz0400s" is a qz0400): a
// user's target and a board's own chip name both go through it.
const OrderedMap<std::string, std::string>& soc_aliases();
// The table's name for `soc` (any letter case): the chip an alias names, else `soc` in lower
// case.
std::string canonical_soc(std::string_view soc);
// Every name a target may take, for the messages that list them: the table's chips in table
// order, each followed by its other names.
std::vector<std::string> chip_names();
// The chips of one generation in table order ...
std::vector<std::string> get_soc_from_npu_target(std::string_view npu_target);
// ... or joined by "/" ("qz0220/qz0230"; empty when none).
std::string get_soc_from_npu_target_str(std::string_view npu_target);
// The chip named by a board's device-tree compatible text: "qy0110b" and "qy0120b" first,
// then the chip of the first alias the text contains, then the first chip of the table the
// text contains; none for none.
std::optional<std::string> parse_target_platform(const std::optional<std::string>& target_info);

// "<system>_x64" ("Darwin" as "macOS") for a 64-bit program, else "x32".
std::string get_host_os_platform(const HostIdentity& host);
std::string get_host_os_platform();

// The module values of the settings in force.
std::string ROOT_DIR();
std::string os_platform();
std::string platform_machine();

// ---- host libraries and resources ------------------------------------------------------

// The packaged host library `lib_name` for this host below ROOT_DIR/api/lib/ (existence not
// checked); `npu_target` takes no part. An unsupported host aborts.
std::string get_vexa_lib_path(std::string_view lib_name, const std::optional<std::string>& npu_target = std::nullopt);
// The folder of the runtime library's dependencies on Windows hosts; none elsewhere.
std::optional<std::string> get_libvexa_api_require_dll_dir();
// A handle of the dynamic-loading library ("libdl.so.2", then "libdl.so"; "libdl.dylib" on
// macOS hosts). A failure throws ValueError with the loader's text.
void* load_libdl();
// Loads the protobuf runtime that the build links (its soname through the library search,
// else the packaged copy); a failure throws ValueError with the loader's text.
void check_lib_exist();
// ROOT_DIR/3rdparty/res.
std::string get_res_path();

// The package root and the components joined with the separator of the host in the settings.
std::string root_join(const std::vector<std::string_view>& parts);

}  // namespace vexa

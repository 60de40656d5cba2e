// Where the packaged native libraries lie: the host's platform names and the package root,
// both read once and replaceable (tests, the Python package).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa {

struct HostPlatform {
  std::string os_platform;       // "Linux_x64", "Windows_x64", "macOS_x64"; "x32" on 32-bit hosts
  std::string platform_machine;  // as the system reports it: "x86_64", "aarch64"
};

// The running host (from uname), unless replaced.
HostPlatform host_platform();
void set_host_platform(std::optional<HostPlatform> host);

// The package root (the folder that holds "api/lib/"): the folder of the shared object that
// holds this code (the Python package's module); for code linked into an executable, the
// build tree this code was built in. Replaceable with set_vexa_root_dir.
std::string vexa_root_dir();
void set_vexa_root_dir(std::optional<std::string> root);

// ROOT_DIR + "api/lib/" + the host's folder and file: "linux-x86_64/{}.so",
// "linux-aarch64/{}.so", "windows_x64/{}.dll", "macos_x64/{}.dylib". Another host aborts
// with "Unsupport on Linux-{}!" or "Unsupport on {}!". The file's existence is not checked.
std::string get_vexa_lib_path(std::string_view lib_name, const std::optional<std::string>& npu_target = std::nullopt);

}  // namespace vexa

// Packaged host libraries and resources below the package root.
#include <dlfcn.h>

#include "support/error.h"
#include "vexa/host_package/host_package.h"
#include "vexa/vexa_log/logger.h"

#ifndef VEXA_PROTOBUF_SONAME
// Builds paths below the package root for the host named in the settings and opens shared
// libraries by name. Every path comes from root_join, which works on one settings snapshot per
// call, and the operating system and machine strings then pick the folder and the file ending.
// Where a library has two candidates, the second is tried only after the first fails to open, and
// a failure of the last one is thrown.
#define VEXA_PROTOBUF_SONAME "libprotobuf.so"
#endif

namespace vexa {

std::string root_join(const std::vector<std::string_view>& parts) {
  const auto settings = platform_settings();
  const char sep = settings->host.system == "Windows" ? '\\' : '/';
  std::string out = settings->root_dir;
  for (std::string_view p : parts) {
    // A separator goes in only where the text so far does not end in one, so the part "api/lib/"
    // keeps its own trailing slash and get_vexa_lib_path can append to it directly.
    if (!out.empty() && out.back() != sep) out += sep;
    out += p;
  }
  return out;
}

namespace {

std::string dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

void* dl_open(const std::string& name) {
  // RTLD_NOW resolves the symbols at once, so a library with an unresolved function fails here and
  // not at a later call.
  void* h = ::dlopen(name.c_str(), RTLD_NOW);
  if (!h) fail("{}", dl_error());
  return h;
}

}  // namespace

std::string get_vexa_lib_path(std::string_view lib_name, const std::optional<std::string>& /*npu_target*/) {
  const std::string os = os_platform(), machine = platform_machine();
  std::string path = root_join({"api/lib/"});
  const std::string name(lib_name);
  if (os == "Linux_x64") {
    if (machine == "x86_64")
      path += "linux-x86_64/" + name + ".so";
    else if (machine == "aarch64")
      path += "linux-aarch64/" + name + ".so";
    else
      fail(logged, "Unsupport on Linux-{}!", machine);
  } else if (os == "Windows_x64") {
    path += "windows_x64/" + name + ".dll";
  } else if (os == "macOS_x64") {
    path += "macos_x64/" + name + ".dylib";
  } else {
    fail(logged, "Unsupport on {}!", os);
  }
  return path;
}

std::optional<std::string> get_libvexa_api_require_dll_dir() {
  if (os_platform() == "Windows_x64") return root_join({"api\\lib\\windows_x64"});
  return std::nullopt;
}

void* load_libdl() {
  if (os_platform() == "macOS_x64") return dl_open("libdl.dylib");
  try {
    return dl_open("libdl.so.2");
  } catch (const ValueError& e) {
    VEXALog::i(e.what());
  }
  return dl_open("libdl.so");
}

void check_lib_exist() {
  const std::string soname = VEXA_PROTOBUF_SONAME;
  if (::dlopen(soname.c_str(), RTLD_NOW)) return;
  // Not found by the library search: the packaged copy, with the same version suffix.
  const std::string prefix = "libprotobuf.so";
  // The define must start with the prefix: "libprotobuf.so.9" adds ".9" to the packaged path,
  // while the default name adds nothing.
  dl_open(get_vexa_lib_path("libprotobuf") + soname.substr(prefix.size()));
}

std::string get_res_path() { return root_join({"3rdparty", "res"}); }

}  // namespace vexa

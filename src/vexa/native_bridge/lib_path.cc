/*
 * Works out where a packaged native library lies from two facts, the host's platform names and the
 * package root. Each fact is detected once, at the first call of its getter, and kept in a
 * function-local static. A replacement set at run time takes precedence over it, and passing an
 * empty optional brings the detected value back. get_vexa_lib_path joins both into a path, without
 * looking at the disk for the library.
 */
#include "vexa/native_bridge/lib_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "support/error.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

namespace {

// `mu` guards both optionals; an empty one means that the detected value applies.
struct Overrides {
  std::mutex mu;
  std::optional<HostPlatform> host;
  std::optional<std::string> root;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

HostPlatform detect_host() {
  struct utsname u {};
  if (uname(&u) != 0) fail("Can not read the host's system name");
  const std::string sys = u.sysname;
  std::string os;
  // The pointer width is tested before the system name, so a 32-bit build on Linux reports "x32"
  // and not "Linux_x64".
  if (sizeof(void*) != 8)
    os = "x32";
  else if (sys == "Linux")
    os = "Linux_x64";
  else if (sys == "Darwin")
    os = "macOS_x64";
  else
    os = sys;
  return {os, u.machine};
}

std::string real_path(const char* p) {
  char buf[PATH_MAX];
  return p && *p && realpath(p, buf) ? std::string(buf) : std::string();
}

// dladdr on this function's own address names the binary that contains it. A module at
// /a/pkg/mod.so gives /a/pkg; if that binary is the running executable itself, or can't be
// resolved, the build tree is used.
std::string detect_root() {
  Dl_info info{};
  std::string self;
  if (dladdr(reinterpret_cast<void*>(&detect_root), &info) != 0) self = real_path(info.dli_fname);
  const std::string exe = real_path("/proc/self/exe");
  if (self.empty() || self == exe) return VEXA_BUILD_ROOT;
  return std::filesystem::path(self).parent_path().string();
}

}  // namespace

HostPlatform host_platform() {
  static const HostPlatform detected = detect_host();
  Overrides& o = overrides();
  // The lock covers the copy into the return value too, so a concurrent set_host_platform can't
  // change the strings while they are read.
  std::lock_guard<std::mutex> lock(o.mu);
  return o.host ? *o.host : detected;
}

void set_host_platform(std::optional<HostPlatform> host) {
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mu);
  o.host = std::move(host);
}

std::string vexa_root_dir() {
  static const std::string detected = detect_root();
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mu);
  return o.root ? *o.root : detected;
}

void set_vexa_root_dir(std::optional<std::string> root) {
  Overrides& o = overrides();
  std::lock_guard<std::mutex> lock(o.mu);
  o.root = std::move(root);
}

std::string get_vexa_lib_path(std::string_view lib_name, const std::optional<std::string>& /*npu_target*/) {
  const HostPlatform host = host_platform();
  std::string path = (std::filesystem::path(vexa_root_dir()) / "api/lib/").string();
  if (host.os_platform == "Linux_x64") {
    if (host.platform_machine == "x86_64")
      path += fmt::format("linux-x86_64/{}.so", lib_name);
    else if (host.platform_machine == "aarch64")
      path += fmt::format("linux-aarch64/{}.so", lib_name);
    else
      VEXALog::e(fmt::format("Unsupport on Linux-{}!", host.platform_machine));
  } else if (host.os_platform == "Windows_x64") {
    // detect_host has no Windows case, so this branch serves a host given through
    // set_host_platform.
    path += fmt::format("windows_x64/{}.dll", lib_name);
  } else if (host.os_platform == "macOS_x64") {
    path += fmt::format("macos_x64/{}.dylib", lib_name);
  } else {
    VEXALog::e(fmt::format("Unsupport on {}!", host.os_platform));
  }
  return path;
}

}  // namespace vexa

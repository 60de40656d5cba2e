// Settings, the chip table and the host identity.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <mutex>

#include "vexa/host_package/host_package.h"

#ifndef VEXA_BUILD_ROOT
// Keeps one immutable settings snapshot behind a mutex, and answers questions about chips and the
// host from that snapshot and two constant tables. Readers copy the shared pointer, so the
// snapshot they hold stays valid while a writer swaps in another. The first access builds the
// defaults, with the package root found from the place this code was loaded from. Chip lookups
// walk the tables in their written order, so that order decides which match comes first.
#define VEXA_BUILD_ROOT ""
#endif

namespace vexa {

namespace {

// Guards the pointer returned by current(), since copying a shared_ptr while another thread
// assigns it is a data race. The settings behind it are const and need no lock.
std::mutex settings_mu;

std::string normal_root(const std::string& root) {
  if (root.empty()) return root;
  // A relative root is bound to the working directory of this moment, so a later change of
  // directory does not move it. The clean-up is textual: "/opt/x/../vexa/" becomes "/opt/vexa",
  // and symbolic links are not followed.
  std::filesystem::path p = std::filesystem::absolute(root).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Call with settings_mu held. The first call runs default_platform_settings under that lock, so
// nothing on that path may call platform_settings, which would lock the same mutex again.
std::shared_ptr<const PlatformSettings>& current() {
  static std::shared_ptr<const PlatformSettings> settings =
      std::make_shared<const PlatformSettings>(default_platform_settings());
  return settings;
}

std::string real_path(const char* p) {
  char buf[PATH_MAX];
  return p && *p && ::realpath(p, buf) ? std::string(buf) : std::string();
}

// The folder of the shared object that holds this code (the Python package's module), or the
// package root of a library in its per-host folder (the board's runtime, the compiler); for
// code linked into an executable, the build tree it was built in.
std::string detect_root() {
  Dl_info info{};
  std::string self;
  if (::dladdr(reinterpret_cast<void*>(&detect_root), &info) != 0) self = real_path(info.dli_fname);
  const std::string exe = real_path("/proc/self/exe");
  // Both paths went through realpath, so a program started by a symbolic link still compares equal
  // to itself.
  if (self.empty() || self == exe) return VEXA_BUILD_ROOT;
  const std::filesystem::path folder = std::filesystem::path(self).parent_path();
  // A library of the per-host folder (<root>/api/lib/<host>/) belongs to the package at <root>.
  const std::filesystem::path lib = folder.parent_path();
  // For "/opt/vexa/api/lib/linux-x86_64/a.so" the folder is "linux-x86_64", its parent is "lib"
  // and the next is "api", so the root is "/opt/vexa". Any other layout takes the library's own
  // folder.
  if (lib.filename() == "lib" && lib.parent_path().filename() == "api") return lib.parent_path().parent_path().string();
  return folder.string();
}

}  // namespace

HostIdentity this_host() {
  utsname u{};
  HostIdentity host;
  if (::uname(&u) == 0) {
    host.system = u.sysname;
    host.machine = u.machine;
  }
  // This is the pointer width of the program, not of the kernel: a 32-bit build on a 64-bit system
  // gives false.
  host.is_64bit = sizeof(void*) == 8;
  return host;
}

PlatformSettings default_platform_settings() {
  PlatformSettings s;
  s.root_dir = normal_root(detect_root());
  s.host = this_host();
  return s;
}

std::shared_ptr<const PlatformSettings> platform_settings() {
  std::lock_guard lock(settings_mu);
  return current();
}

void set_platform_settings(PlatformSettings settings) {
  settings.root_dir = normal_root(settings.root_dir);
  // The new snapshot is complete before the lock is taken, so the lock covers little more than the
  // swap. Callers still holding the old snapshot keep it alive.
  auto next = std::make_shared<const PlatformSettings>(std::move(settings));
  std::lock_guard lock(settings_mu);
  current() = std::move(next);
}

void set_root_dir(const std::string& root_dir) {
  // A snapshot cannot be changed in place, so a copy with the new root replaces it and the other
  // fields carry over.
  PlatformSettings s = *platform_settings();
  s.root_dir = root_dir;
  set_platform_settings(std::move(s));
}

// ---- chips -----------------------------------------------------------------------------

const OrderedMap<std::string, std::string>& support_soc_npu_target() {
  // Names must be lower case: canonical_soc lowers what it is given, and soc_npu_target compares
  // exactly.
  static const OrderedMap<std::string, std::string> table = {
      {"qz0220", "lite"}, {"qz0230", "lite"}, {"qz0400", "v2"},  {"qy0110", "t3"},  {"qy0120", "t3"},
      {"qz0210", "t4"},   {"qz0300", "f2"},   {"qy0110b", "w1"}, {"qy0120b", "w1"}, {"qz0100", "w2"},
  };
  return table;
}

std::optional<std::string> soc_npu_target(std::string_view soc) {
  for (const auto& [name, code] : support_soc_npu_target())
    if (name == soc) return code;
  return std::nullopt;
}

const OrderedMap<std::string, std::string>& soc_aliases() {
  static const OrderedMap<std::string, std::string> table = {{"qz0400s", "qz0400"}};
  return table;
}

std::string canonical_soc(std::string_view soc) {
  std::string name(soc);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which non-ASCII bytes can be.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto it = soc_aliases().find(name); it != soc_aliases().end()) return it->second;
  return name;
}

std::vector<std::string> chip_names() {
  std::vector<std::string> out;
  for (const auto& [name, code] : support_soc_npu_target()) {
    out.push_back(name);
    for (const auto& [alias, chip] : soc_aliases())
      if (chip == name) out.push_back(alias);
  }
  return out;
}

std::vector<std::string> get_soc_from_npu_target(std::string_view npu_target) {
  std::vector<std::string> out;
  for (const auto& [name, code] : support_soc_npu_target())
    if (code == npu_target) out.push_back(name);
  return out;
}

std::string get_soc_from_npu_target_str(std::string_view npu_target) {
  std::string out;
  for (const std::string& name : get_soc_from_npu_target(npu_target)) out += (out.empty() ? "" : "/") + name;
  return out;
}

std::optional<std::string> parse_target_platform(const std::optional<std::string>& target_info) {
  const auto contains = [](std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  };
  if (!target_info) return std::nullopt;
  // The "b" chips hold their base chip's name, which stands earlier in the table.
  for (const char* b_chip : {"qy0110b", "qy0120b"})
    if (contains(*target_info, b_chip)) return b_chip;
  // An alias wins over a table name elsewhere in the text: with both "qz0220" and "qz0400s"
  // present, the result is "qz0400".
  for (const auto& [alias, chip] : soc_aliases())
    if (contains(*target_info, alias)) return chip;
  for (const auto& [name, code] : support_soc_npu_target())
    if (contains(*target_info, name)) return name;
  return std::nullopt;
}

// ---- host identity ---------------------------------------------------------------------

std::string get_host_os_platform(const HostIdentity& host) {
  if (!host.is_64bit) return "x32";
  // The suffix tells only the program's width: an aarch64 Linux host is "Linux_x64" too, and
  // get_vexa_lib_path separates the two by the machine name.
  return (host.system == "Darwin" ? std::string("macOS") : host.system) + "_x64";
}

std::string get_host_os_platform() { return get_host_os_platform(platform_settings()->host); }

std::string ROOT_DIR() { return platform_settings()->root_dir; }
std::string os_platform() { return get_host_os_platform(); }
std::string platform_machine() { return platform_settings()->host.machine; }

}  // namespace vexa

// Packaged host tools below the package root.
#include "support/error.h"
#include "vexa/host_utils/versions.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/internal.h"

namespace vexa {

using platform_detail::root_join;

// ---- packaged tools --------------------------------------------------------------------

namespace {

// Whether the installed adb reports version 1.0.39 or later; any failure counts as no.
bool installed_adb_usable(const std::string& adb) {
  // Covers a program that cannot be started as well as an unreadable answer: an exception ends as
  // false, so get_adb_path falls back to the packaged adb.
  try {
    const ExecResult r = exec_command(std::vector<std::string>{adb, "version"}, platform_settings()->read_timeout);
    if (r.status != 0) return false;
    constexpr std::string_view heading = "Android Debug Bridge version";
    size_t start = 0;
    // Looks for the heading line by line, as adb may print other lines before it. The last line
    // sets start to size + 1, which ends the loop.
    while (start <= r.text.size()) {
      size_t end = r.text.find('\n', start);
      if (end == std::string::npos) end = r.text.size();
      const std::string_view line = std::string_view(r.text).substr(start, end - start);
      if (line.starts_with(heading)) {
        // The text between the first "version" and the next one.
        std::string_view rest = line.substr(line.find("version") + 7);
        rest = rest.substr(0, rest.find("version"));
        // "Android Debug Bridge version 1.0.39" leaves " 1.0.39", which is stripped and compares
        // as equal, so it is accepted. The first heading line decides; later lines are not read.
        return version_compare(strip_space(rest), "1.0.39") >= 0;
      }
      start = end + 1;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace

// The installed adb is run again on each call, as no result is kept here, so a call can take up to
// the read limit. The packaged path is returned without a check that the file exists.
std::optional<std::string> get_adb_path() {
  const auto settings = platform_settings();
  if (!(platform_machine() == "x86_64" && os_platform() == "Linux_x64")) return std::nullopt;
  std::string path = settings->installed_adb;
  if (!installed_adb_usable(path)) path = root_join({"3rdparty", "platform-tools", "adb", "linux-x86_64", "adb"});
  VEXALog::d(fmt::format("adb path: {}", path));
  return path;
}

std::optional<std::string> get_nlr_path() {
  const std::string os = os_platform(), machine = platform_machine();
  // Tested before any system name, so an aarch64 machine gets this relay whatever os_platform()
  // says.
  if (machine == "aarch64") return root_join({"3rdparty", "platform-tools", "nlr", "linux-aarch64", "npu_link_relay"});
  if (machine == "x86_64" && os == "Linux_x64")
    return root_join({"3rdparty", "platform-tools", "nlr", "linux-x86_64", "npu_link_relay"});
  if (machine == "x86_64" && os == "macOS_x64")
    return root_join({"3rdparty", "platform-tools", "nlr", "macOS_x64", "npu_link_relay"});
  // Compared in lower case because Windows spells this machine name "AMD64". The relative path is
  // one string with its own backslashes, not separate parts.
  if (platform_detail::lower(machine) == "amd64")
    return root_join({"3rdparty\\platform-tools\\nlr\\windows-x86_64\\npu_link_relay.exe"});
  return std::nullopt;
}

std::optional<std::string> get_vexa_crypt_tool_path() {
  const std::string os = os_platform(), machine = platform_machine();
  if (os == "Linux_x64" && machine == "aarch64")
    return root_join({"3rdparty", "platform-tools", "vexa_crypt", "linux-aarch64", "vexa_crypt_tool"});
  // Takes every Linux_x64 host that the aarch64 test above let through, so the order of the two
  // matters.
  if (os == "Linux_x64")
    return root_join({"3rdparty", "platform-tools", "vexa_crypt", "linux-x86_64", "vexa_crypt_tool"});
  if (os == "macOS_x64") return root_join({"3rdparty", "platform-tools", "vexa_crypt", "macOS_x64", "vexa_crypt_tool"});
  if (os == "Windows_x64")
    return root_join({"3rdparty", "platform-tools", "vexa_crypt", "windows_x64", "vexa_crypt_tool.exe"});
  // Unlike the two lookups above, an unsupported host is logged here before none is returned.
  VEXALog::e(fmt::format("Do not support platform: {}", os), false);
  return std::nullopt;
}

}  // namespace vexa

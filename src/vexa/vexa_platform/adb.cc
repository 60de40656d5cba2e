// adb commands, device listing, the adb forward link and the link selection.
#include <unistd.h>

#include <cstdio>

#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/internal.h"

namespace vexa {

using namespace platform_detail;

namespace platform_detail {

// Gives run_adb's result, but a program path that cannot be used becomes an ExecResult with a
// shell's status, so callers test only the status. An empty argv makes at(0) throw
// std::out_of_range.
ExecResult run_like_shell(const std::vector<std::string>& argv, AdbLimit limit) {
  // A POSIX shell reports a program it cannot find or run as status 127 or 126.
  const std::string& program = argv.at(0);
  // Only a name with a slash is a path that can be tested here; a bare name such as "adb" goes
  // straight on to run_adb.
  if (program.find('/') != std::string::npos) {
    // Existence is tested before the execute permission because access() with X_OK fails for a
    // missing file too, which would turn a 127 into a 126.
    if (::access(program.c_str(), F_OK) != 0) return {127, program + ": not found"};
    if (::access(program.c_str(), X_OK) != 0) return {126, program + ": Permission denied"};
  }
  return run_adb(argv, limit);
}

}  // namespace platform_detail

// Only the exact text "connect" takes the first branch; other commands are split into words and
// sent to the selected device.
ExecResult exec_adb_command(const AdbPath& adb_path, const DeviceId& device_id, std::string_view cmd, AdbLimit limit) {
  std::vector<std::string> argv;
  if (cmd == "connect") {
    if (!device_id) fail(logged, "adb connect needs the address of the board as device_id!");
    // The id is the address to connect to, not a device to select, so the prefix is built without
    // it and the id is checked separately before it becomes an argument.
    argv = adb_prefix(adb_path, std::nullopt);
    check_device_id(device_id);
    argv.emplace_back("connect");
    argv.push_back(*device_id);
  } else {
    argv = adb_prefix(adb_path, device_id);
    for (std::string& word : split_command(cmd)) argv.push_back(std::move(word));
  }
  return run_adb(argv, limit);
}

// Each argument reaches adb as it stands, so one with blanks stays whole, where exec_adb_command
// would split its text.
ExecResult exec_adb_args(const AdbPath& adb_path, const DeviceId& device_id, const std::vector<std::string>& args,
                         AdbLimit limit) {
  std::vector<std::string> argv = adb_prefix(adb_path, device_id);
  argv.insert(argv.end(), args.begin(), args.end());
  return run_adb(argv, limit);
}

ExecResult exec_adb_shell_command(const AdbPath& adb_path, const DeviceId& device_id, std::string_view cmd,
                                  AdbLimit limit) {
  std::vector<std::string> argv = adb_prefix(adb_path, device_id);
  argv.emplace_back("shell");
  // The whole command stays one argument, so its pipes, redirections and quotes are left for the
  // board's shell to interpret instead of being split on the host.
  argv.emplace_back(cmd);
  return run_like_shell(argv, limit);
}

std::vector<std::string> get_adb_devices() {
  const AdbPath adb = get_adb_path();
  const std::string os = os_platform();
  // These hosts get an empty list before any adb command is run.
  if (os == "Windows_x64" || os == "macOS_x64" || platform_machine() == "aarch64") return {};
  if (!adb) return {};  // no adb on this host
  const ExecResult r = run_like_shell({*adb, "devices"}, AdbLimit::read);
  if (r.status != 0) {
    // A failed listing is logged and looks to the caller like a host with no devices.
    VEXALog::e(fmt::format("Execute adb devices failed, ret code: {}. {}", r.status, r.text), false);
    return {};
  }
  std::vector<std::string> devices;
  const std::vector<std::string> lines = split_lines(r.text);
  // Index 0 is adb's heading line, so the devices start at index 1.
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t tab = lines[i].find('\t');
    // A device line has exactly one tab, as in "ABC123<tab>device", which yields "ABC123". The
    // state after the tab is not examined, and lines with no tab or several are skipped.
    if (tab != std::string::npos && lines[i].find('\t', tab + 1) == std::string::npos)
      devices.push_back(lines[i].substr(0, tab));
  }
  return devices;
}

// ---- adb forward link ------------------------------------------------------------------

ExecResult remove_adb_forward(const AdbPath& adb_path, const DeviceId& device_id) {
  // Only the host end is named, since adb identifies a forward by its local socket; it must match
  // the first address in add_adb_forward.
  return exec_adb_command(adb_path, device_id, "forward --remove localabstract:link_relay");
}

ExecResult add_adb_forward(const AdbPath& adb_path, const DeviceId& device_id) {
  return exec_adb_command(adb_path, device_id, "forward localabstract:link_relay local:link_relay");
}

ExecResult add_adb_connect(const AdbPath& adb_path, const DeviceId& device_id) {
  return exec_adb_command(adb_path, device_id, "connect");
}

bool is_valid_ip(const std::optional<std::string>& ip) {
  if (!ip || ip->empty()) return false;
  int octets = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    int value = 0;
    while (j < ip->size() && (*ip)[j] >= '0' && (*ip)[j] <= '9') value = value * 10 + ((*ip)[j++] - '0');
    if (j == i || j - i > 3 || value > 255) return false;
    ++octets;
    if (j == ip->size()) return octets == 4;
    if ((*ip)[j] != '.' || octets == 4) return false;
    i = j + 1;
  }
}

namespace {

// adb's own reply, unchanged, on the standard error stream.
void echo_to_stderr(const std::string& text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

// Returns 0 on success, -1 when the relay process is running, -3 when the network connect fails
// and -2 when the forward fails. start_nlr_or_adb puts the number in its error line.
int start_adb_forward(const AdbPath& adb_path, const DeviceId& device_id) {
  if (weather_nlr_running()) {
    VEXALog::e(
        "Device will use adb forward to communicate, but npu_link_relay is running. Please kill it manually, or it "
        "will lead to conflict.",
        false);
    return -1;
  }
  // A USB serial is not an IPv4 address and skips the connect. A valid address also proves that
  // device_id has a value, so it can be dereferenced below.
  if (is_valid_ip(device_id)) {
    const ExecResult r = add_adb_connect(adb_path, device_id);
    // The reply decides, not the status. The text also matches adb's "already connected to ...",
    // so connecting twice succeeds.
    if (!contains(r.text, "connected to " + *device_id)) {
      echo_to_stderr(r.text);
      return -3;
    }
  }
  (void)remove_adb_forward(adb_path, device_id);
  // The old forward was removed just before, with its result ignored because there may have been
  // none; only this result counts.
  const ExecResult r = add_adb_forward(adb_path, device_id);
  if (r.status != 0) {
    echo_to_stderr(r.text);
    return -2;
  }
  return 0;
}

// ---- link selection --------------------------------------------------------------------

namespace {

// True when the host needs no link of its own; BoardError when it cannot have the adb link.
bool no_link_needed(const std::string& chip, std::source_location loc) {
  const std::string machine = platform_machine(), os = os_platform();
  // This test comes before the one on the operating system, so an x86_64 host whose target is no
  // NPU chip returns here even on Windows or macOS.
  if (machine == "x86_64" && !soc_npu_target(lower(chip))) return true;
  if (machine == "aarch64") return true;
  if (os == "Windows_x64" || os == "macOS_x64") {
    VEXALog::e(fmt::format("Only support ntb mode on {}. But can not find device with ntb mode.", os), false, loc);
    throw BoardError();
  }
  if (weather_nlr_running()) {
    VEXALog::e(
        "Using device with adb mode to init runtime, but npu_link_relay is running, it may cause conflict. Please "
        "terminate npu_link_relay first.",
        false, loc);
    throw BoardError();
  }
  return false;
}

}  // namespace

int check_and_update_npu_libs(const AdbPath& /*adb_path*/, const BoardInfo& /*board_info*/,
                              const std::string& target_platform, const DeviceId& /*device_id*/) {
  VEXALog::i(fmt::format("Check {} board npu runtime version", target_platform));
  (void)no_link_needed(target_platform, std::source_location::current());
  return 0;
}

int start_nlr_or_adb(const AdbPath& adb_path, const std::string& target_soc, const DeviceId& device_id) {
  VEXALog::i(fmt::format("Starting nlr or adb, target is {}", target_soc));
  if (no_link_needed(target_soc, std::source_location::current())) return 0;
  VEXALog::i("Start adb...");
  // Reached only when a link is needed. A nonzero code ends in BoardError, so the function either
  // returns 0 or throws.
  const int ret = start_adb_forward(adb_path, device_id);
  if (ret == 0) {
    VEXALog::i("Connect to Device success!");
    return 0;
  }
  VEXALog::e("Connect to Device (" + text_or_none(device_id) + ") Failure (" + std::to_string(ret) +
                 "), Please check the USB or network connection!",
             false);
  throw BoardError();
}

}  // namespace vexa

// Board facts, the packaged board runtime, its install locations, its update and the
// on-board server's restart.
#include <algorithm>
#include <filesystem>
#include <source_location>

#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/internal.h"

namespace vexa {

using namespace platform_detail;

namespace {

// The comparison is exact and case-sensitive, so callers pass names already put through lower().
bool one_of(std::string_view chip, std::initializer_list<std::string_view> chips) {
  for (std::string_view c : chips)
    if (c == chip) return true;
  return false;
}

// This list and the one in mini_runtime_chip do not overlap, and a chip in neither is refused by
// both path functions. A new chip must go into one of them, which decides its library name and
// install paths.
bool full_runtime_chip(std::string_view chip) {
  return one_of(chip, {"qz0220", "qz0230", "qz0210", "qz0400", "qz0300"});
}
// The prefix does not decide the family: qz0100 belongs here, although the other qz chips use the
// full runtime.
bool mini_runtime_chip(std::string_view chip) {
  return one_of(chip, {"qy0110", "qy0120", "qy0110b", "qy0120b", "qz0100"});
}

// A board command whose failure ends the read: the error line, then RuntimeError with its text.
std::string board_read(const AdbPath& adb_path, const DeviceId& device_id, std::string_view cmd, std::string_view what,
                       std::source_location loc) {
  const ExecResult r = exec_adb_shell_command(adb_path, device_id, cmd);
  if (r.status != 0) board_failure(fmt::format("Get board {} failed, ret code: {}. {}", what, r.status, r.text), loc);
  return r.text;
}

// A given target must be the board's chip.
void check_target(const std::optional<std::string>& target, const BoardInfo& board, std::source_location loc) {
  // No target given passes. A given one is lowercased before the comparison, so "QZ0400" matches a
  // board that reports "qz0400", but it fails when the board's chip is unknown.
  if (target && (!board.target_platform || lower(*target) != *board.target_platform))
    VEXALog::raise(fmt::format("get target_platform is {}, while required target_platform = {}", lower(*target),
                               text_or_none(board.target_platform)),
                   loc);
}

// The given target, else the board's chip.
std::string effective_target(const std::optional<std::string>& target, const BoardInfo& board,
                             std::source_location loc) {
  // The text is returned in the caller's own case, so code that compares it with chip names must
  // lower it first.
  if (target) return *target;
  if (!board.target_platform) VEXALog::raise("Unsupport target_platform: None!", loc);
  return *board.target_platform;
}

}  // namespace

// Three reads make up the result, and a failure in one of them ends the call, so a partly filled
// BoardInfo is never returned. A chip that is not recognised is no such failure: target_platform
// may stay empty.
BoardInfo get_board_info(const AdbPath& adb_path, const DeviceId& device_id) {
  const auto here = std::source_location::current();
  const std::string target_info = board_read(adb_path, device_id, "cat /proc/device-tree/compatible", "target", here);
  const std::string os_info = board_read(adb_path, device_id, "cat /proc/version", "os type", here);
  // The line break after uname's answer must go, because the text is later compared for equality:
  // "aarch64\n" would otherwise count as 32-bit.
  const std::string aarch(strip_space(board_read(adb_path, device_id, "uname -m", "os aarch", here)));
  BoardInfo info;
  info.target_platform = parse_target_platform(target_info);
  // The virtual board's device tree says what it is ("vexa,<chip>-virtual-board").
  info.virtual_board = contains(target_info, "-virtual-board");
  // The entries are NUL-terminated; the read may end with a line break.
  for (size_t at = 0; at < target_info.size();) {
    // Without a closing NUL, find() gives npos and min() makes that the end of the text. For
    // "vexa,a\0vexa,b\n" (14 bytes) the entries end at 6 and 14, and the line break is stripped
    // from the second.
    const size_t end = std::min(target_info.find('\0', at), target_info.size());
    // An entry that is blank after stripping is dropped, such as a lone line break behind the last
    // NUL.
    if (const std::string_view e = strip_space(std::string_view(target_info).substr(at, end - at)); !e.empty())
      info.compatible.emplace_back(e);
    at = end + 1;
  }
  info.os_type = contains(os_info, "Android") ? "Android" : "Linux";
  // Anything but an exact "aarch64" counts as 32-bit, for example "armv7l".
  info.aarch = aarch == "aarch64" ? "aarch64" : "aarch32";
  VEXALog::i(fmt::format("Get hardware info: target_platform = {}, os = {}, aarch = {}",
                         text_or_none(info.target_platform), info.os_type, info.aarch));
  return info;
}

std::optional<std::string> get_server_version(const AdbPath& adb_path, const BoardInfo& board_info,
                                              const std::optional<std::string>& target_platform,
                                              const DeviceId& device_id) {
  const auto here = std::source_location::current();
  check_target(target_platform, board_info, here);
  const std::string target = effective_target(target_platform, board_info, here);
  // Only the server's path on the board is needed, the second of the pair.
  const std::string server_dst_path = get_board_dst_dir(target, board_info.os_type, board_info.aarch).second;
  const ExecResult r =
      exec_adb_shell_command(adb_path, device_id, fmt::format("strings {} |grep build", server_dst_path));
  // The status is that of grep, the last command of the pipe, so a server file without a "build"
  // line also ends here, with a warning and no version.
  if (r.status != 0) {
    VEXALog::w(fmt::format("get board server version failed, ret code: {}. {}", r.status, r.text), false);
    return std::nullopt;
  }
  const std::vector<std::string> words = split_ws(r.text);
  if (words.empty()) return std::nullopt;
  // Only the first blank-separated word of the matching output is returned.
  return words.front();
}

// ---- packaged sources and install locations ---------------------------------------------

std::pair<std::string, std::string> get_npu_libs_src_path(std::string_view target_platform, std::string_view os_type,
                                                          std::string_view aarch) {
  // Chip names are matched in lower case; os_type and aarch must already be spelled as
  // get_board_info writes them.
  const std::string chip = lower(target_platform);
  std::string rt_so_name = "libvexart.txt";
  bool mini = false;
  if (mini_runtime_chip(chip)) {
    mini = true;
    rt_so_name = "libvexamrt.txt";
  } else if (!full_runtime_chip(chip)) {
    fail(logged, "Unsupport target_platform: {}!", chip);
  }
  if (os_type != "Android" && os_type != "Linux") fail(logged, "Unsupport board system: {}!", os_type);
  std::string_view rt_aarch_tag, server_aarch_tag;
  if (mini) {
    // The small chips have a single build, so aarch is not looked at for them.
    rt_aarch_tag = "armhf-uclibc";
    server_aarch_tag = "armhf-uclibc/usr/bin";
  } else if (aarch == "aarch64") {
    rt_aarch_tag = os_type == "Android" ? "arm64-v8a" : "aarch64";
    server_aarch_tag = os_type == "Android" ? "arm64" : "aarch64/usr/bin";
  } else {
    // A full-runtime chip needs "aarch64" here, so a board reported as "aarch32" is refused,
    // although get_board_dst_dir has a 32-bit Android library path.
    fail(logged, "Unsupport board aarch: {}!", aarch);
  }
  constexpr std::string_view so_path = "3rdparty/platform-tools/runtime";
  // For qz0400 on Linux with aarch64 the parts are the runtime folder, "Linux", "libvexa_api",
  // "aarch64" and "libvexart.txt".
  const std::string rt_path = root_join({so_path, os_type, "libvexa_api", rt_aarch_tag, rt_so_name});
  std::error_code ec;
  // With an error_code, exists() does not throw but returns false when it cannot look at the path,
  // so an unreadable folder is reported as a missing file too.
  if (!std::filesystem::exists(rt_path, ec)) fail(logged, "npu libs path not exist: {}", rt_path);
  const std::string server_path = root_join({so_path, os_type, "vexa_server", server_aarch_tag, "vexa_server.txt"});
  if (!std::filesystem::exists(server_path, ec)) fail(logged, "file not exist: {}", server_path);
  return {rt_path, server_path};
}

// Returns the runtime library's path first and the server's second, the same order as
// get_npu_libs_src_path, so update_npu_libs can pair source with destination. It only builds names
// and does not contact the board.
std::pair<std::string, std::string> get_board_dst_dir(std::string_view target_platform, std::string_view os_type,
                                                      std::string_view aarch) {
  if (os_type != "Android" && os_type != "Linux") fail(logged, "Unsupport board system: {}!", os_type);
  const std::string chip = lower(target_platform);
  if (full_runtime_chip(chip)) {
    if (os_type == "Android")
      return {aarch == "aarch64" ? "/vendor/lib64/libvexart.so" : "/vendor/lib/libvexart.so",
              "/vendor/bin/vexa_server"};
    // On Linux the library path is the same for 32-bit and 64-bit boards; aarch matters only for
    // Android.
    return {"/usr/lib/libvexart.so", "/usr/bin/vexa_server"};
  }
  if (mini_runtime_chip(chip)) return {"/oem/usr/lib/libvexamrt.so", "/oem/usr/bin/vexa_server"};
  fail(logged, "Unsupport target_platform: {}!", chip);
}

// ---- update and restart ----------------------------------------------------------------

void update_npu_libs(const AdbPath& adb_path, const BoardInfo& board_info,
                     const std::optional<std::string>& target_platform, const DeviceId& device_id) {
  const auto here = std::source_location::current();
  check_target(target_platform, board_info, here);
  const std::string target = effective_target(target_platform, board_info, here);
  // Sources and destinations are both settled before the first adb command, so an unsupported chip
  // or a missing package file stops the update with the board unchanged.
  const auto [rt_src_path, server_src_path] = get_npu_libs_src_path(target, board_info.os_type, board_info.aarch);
  const auto [rt_dst_path, server_dst_path] = get_board_dst_dir(target, board_info.os_type, board_info.aarch);
  const std::vector<std::string> adb = adb_prefix(adb_path, device_id);
  // Each call copies the prefix and appends its words, so one command's arguments never run into
  // the next.
  auto with = [&adb](std::initializer_list<std::string> words) {
    std::vector<std::string> argv = adb;
    argv.insert(argv.end(), words);
    return argv;
  };
  // Remounting the system partitions as writable needs root, hence this order. Both results are
  // ignored; if the partitions stay read-only, the push reports it.
  if (board_info.os_type == "Android") {
    (void)run_adb(with({"root"}), AdbLimit::read);
    (void)run_adb(with({"remount"}), AdbLimit::read);
  }
  // Pushes use the transfer limit, not the read limit of the short commands above.
  ExecResult r = run_adb(with({"push", rt_src_path, rt_dst_path}), AdbLimit::transfer);
  // A failed push throws, so neither the server push nor the restart follows it.
  if (r.status != 0) board_failure(fmt::format("update board runtime libs failed, ret code: {}. {}", r.status, r.text));
  r = run_adb(with({"push", server_src_path, server_dst_path}), AdbLimit::transfer);
  if (r.status != 0) board_failure(fmt::format("update board server failed, ret code: {}. {}", r.status, r.text));
  (void)exec_adb_shell_command(adb_path, device_id, "sync");
  // The resolved target is handed on, so the restart uses the same chip even when the caller named
  // none.
  restart_vexa_server(adb_path, board_info, target, device_id);
}

void restart_vexa_server(const AdbPath& adb_path, const BoardInfo& board_info,
                         const std::optional<std::string>& target_platform, const DeviceId& device_id) {
  const auto here = std::source_location::current();
  // Everything that can refuse the board is decided before the server is stopped, so a
  // refusal never leaves the board without its server.
  check_target(target_platform, board_info, here);
  const std::string target = effective_target(target_platform, board_info, here);
  const std::string server_dst_path = get_board_dst_dir(target, board_info.os_type, board_info.aarch).second;
  std::vector<std::string> start = adb_prefix(adb_path, device_id);
  start.emplace_back("shell");
  // The command has no "&", so the adb shell lasts as long as the server does. It is therefore
  // started detached at the end rather than run and waited for.
  start.push_back(fmt::format("nohup {} > /dev/null", server_dst_path));

  // The target may be in the caller's case, so it is lowered first. qz0100 is not in this list and
  // takes killall, although it shares the small runtime.
  const bool kill_form = one_of(lower(target), {"qy0110", "qy0110b", "qy0120", "qy0120b"});
  // The backticks and the awk field are evaluated by the board's shell: the first column of the
  // matching ps lines becomes the argument of kill.
  const ExecResult r = exec_adb_shell_command(
      adb_path, device_id, kill_form ? "kill `ps|grep vexa_server|awk '{print $1}'`" : "killall vexa_server");
  // Stopping fails when no server is running, which is normal on a first start, so this only warns
  // and the start goes ahead.
  if (r.status != 0)
    VEXALog::w(fmt::format("kill server failed while restarting, ret code: {}. warning: {}  Please skip it if "
                           "vexa_server not running on board.",
                           r.status, r.text),
               false);
  (void)exec_adb_shell_command(adb_path, device_id, fmt::format("chmod +x {}", server_dst_path));
  (void)spawn_detached(start);
}

}  // namespace vexa

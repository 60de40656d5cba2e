// The PCIe/USB link relay: its device listing, its process and its start.
#include <chrono>
#include <thread>

#include "support/error.h"
#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/internal.h"

namespace vexa {

using namespace platform_detail;

namespace {

// "<relay> devices": the status, and the ids of the three-field lines of a USB or PCIe board.
std::pair<ExecResult, std::vector<std::string>> relay_devices(const std::optional<std::string>& nlr_path) {
  ExecResult r;
  if (!nlr_path)
    r = {127, "npu_link_relay: not found for this host"};
  else if (os_platform() == "Windows_x64")
    r = run_adb({*nlr_path, "devices"}, AdbLimit::read);
  else
    r = run_like_shell({*nlr_path, "devices"}, AdbLimit::read);
  std::vector<std::string> ids;
  if (r.status != 0) return {r, ids};
  for (const std::string& line : split_lines(r.text)) {
    const std::vector<std::string> f = split_ws(line);
    if (f.size() == 3 && (f[2] == "USB_DEVICE" || f[2] == "PCIE")) ids.push_back(f[0]);
  }
  return {r, ids};
}

std::string listing_failed(const ExecResult& r) {
  return fmt::format("Execute nlr_link_relay devices failed, ret code: {}. {}", r.status, r.text);
}

}  // namespace

std::vector<std::string> get_ntb_devices() {
  auto [r, ids] = relay_devices(get_nlr_path());
  if (r.status != 0) board_failure(listing_failed(r));
  return ids;
}

bool weather_device_use_ntb(const std::optional<std::string>& nlr_path, const DeviceId& device_id) {
  auto [r, ids] = relay_devices(nlr_path);
  if (r.status != 0) {
    VEXALog::e(listing_failed(r), false);
    throw BoardError();
  }
  if (!device_id) {
    if (ids.size() <= 1) return ids.size() == 1;
    VEXALog::e("More than 1 device detected to use ntb. Please specify the device to use with device_id parameter.",
               false);
    throw BoardError();
  }
  for (const std::string& id : ids) {
    if (id == *device_id) {
      VEXALog::i(fmt::format("Device [{}] use ntb.", *device_id));
      return true;
    }
  }
  VEXALog::i(fmt::format("Device [{}] not found in ntb device list.", *device_id));
  return false;
}

// A process in its exit, or a zombie its parent has not yet taken, is gone within a moment; a
// zombie that stays is as the process table shows it.
bool gone_within_a_moment(const std::string& proc, int pid) {
  for (int i = 0; i < 50; ++i) {
    if (!process_status(proc, pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool weather_nlr_running() {
  const std::string proc = platform_settings()->proc_dir;
  for (int pid : process_ids(proc)) {
    const std::optional<std::string> name = process_name(proc, pid);
    if (!name || !contains(*name, "npu_link_relay")) continue;
    // A relay's own device listing, which list_devices runs (perhaps in another process of the
    // host at this moment), holds no link: it ends at once.
    const std::optional<std::vector<std::string>> args = process_arguments(proc, pid);
    if (args && *args == std::vector<std::string>{"devices"}) continue;
    // Nor does a process that ends (such a listing, its command line gone as it exits).
    if (process_command_line_gone(proc, pid) && gone_within_a_moment(proc, pid)) continue;
    const std::optional<std::string> status = process_status(proc, pid);
    if (!status) continue;  // ended meanwhile
    VEXALog::i(fmt::format("npu_link_relay pid: {}, status: {}", pid, *status));
    return true;
  }
  return false;
}

bool whether_device_using_adb_forward(const AdbPath& adb_path) {
  std::vector<std::string> argv = adb_prefix(adb_path, std::nullopt);
  argv.emplace_back("forward");
  argv.emplace_back("--list");
  const ExecResult r = run_adb(argv, AdbLimit::read);
  return r.status == 0 && contains(r.text, "localabstract");
}

int start_nlr(const std::optional<std::string>& nlr_path, const AdbPath& adb_path) {
  const std::string os = os_platform();
  if (os != "Windows_x64" && os != "macOS_x64" && platform_machine() != "aarch64" &&
      whether_device_using_adb_forward(adb_path)) {
    VEXALog::e("Some device(s) are using adb forward, start NLR will fail. Please remove devices which are using adb.",
               false);
    throw BoardError();
  }
  try {
    if (weather_nlr_running()) return 0;
    if (!nlr_path) fail("There is no npu_link_relay for this host!");
    const int pid = spawn_detached({*nlr_path});
    // The relay is a process of this host whatever table the process walk reads.
    const int ret = judge_new_relay([pid] { return process_status("/proc", pid).value_or("dead"); },
                                    [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    if (ret != 0) VEXALog::e("Start npu_link_relay failed.", false);
    return ret;
  } catch (...) {
    VEXALog::e("Start npu_link_relay failed.", false);
    throw;
  }
}

}  // namespace vexa

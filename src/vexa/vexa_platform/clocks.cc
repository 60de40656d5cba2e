// The board's CPU, NPU and DDR clocks: readout and fixing.
#include <algorithm>
#include <charconv>
#include <source_location>

#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_platform/internal.h"

namespace vexa {

using namespace platform_detail;

namespace {

using Chips = std::vector<std::string_view>;

// One table row: several chips that share a value.
template <class V>
struct ChipRow {
  // The views do not own their text, so the names must outlive the table; string literals do.
  Chips chips;
  V value;
};

// Returns the value of the first row that names the chip, or null. The pointer refers into the
// table, so the table must outlive it, as the static tables here do. Names are compared exactly
// and must be lower case.
template <class V>
const V* find_row(const std::vector<ChipRow<V>>& table, std::string_view chip) {
  for (const auto& row : table)
    for (std::string_view c : row.chips)
      if (c == chip) return &row.value;
  return nullptr;
}

// Shared by the tables and by is_qy_chip, so a chip added here gets the qy rows and also the
// special cases in the NPU and DDR functions. qz0100 is not among them.
const Chips kQyChips = {"qy0110", "qy0120", "qy0110b", "qy0120b"};

bool is_qy_chip(std::string_view chip) { return std::find(kQyChips.begin(), kQyChips.end(), chip) != kQyChips.end(); }

// ---- readout -----------------------------------------------------------------------------

const std::string kPolicy0Cur = "/sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq";
const std::string kPolicy4Cur = "/sys/devices/system/cpu/cpufreq/policy4/scaling_cur_freq";
const std::string kPolicy6Cur = "/sys/devices/system/cpu/cpufreq/policy6/scaling_cur_freq";
// Several files for one "cat", 25 blanks apart.
const std::string kGap(25, ' ');

// The rows are built on the first call. A value is the text put after "cat ", so qz0400 names
// three files and gives three frequencies, in the order policy0, policy4, policy6.
const std::vector<ChipRow<std::string>>& cpu_read_table() {
  static const std::vector<ChipRow<std::string>> t = {
      {{"qz0220", "qz0230", "qz0210"}, kPolicy0Cur},
      {{"qz0400"}, kPolicy0Cur + kGap + kPolicy4Cur + kGap + kPolicy6Cur},
      {{"qz0300"}, kPolicy0Cur + kGap + kPolicy4Cur},
      {kQyChips, "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq"},
  };
  return t;
}

// The qy row is more than a path: after "cat " it becomes a pipe, run by the board's shell, that
// takes the fifth column of the matching clock line.
const std::vector<ChipRow<std::string>>& npu_read_table() {
  static const std::vector<ChipRow<std::string>> t = {
      {{"qz0220", "qz0230"}, "/sys/class/devfreq/fde40000.npu/cur_freq"},
      {{"qz0210"}, "/sys/class/devfreq/ff300000.npu/cur_freq"},
      {kQyChips, "/proc/clk/summary | grep aclk_npu_root|awk '{print $5}'"},
      {{"qz0400"}, "/sys/class/devfreq/fdab0000.npu/cur_freq"},
      {{"qz0300"}, "/sys/class/devfreq/27700000.npu/cur_freq"},
  };
  return t;
}

// The qy chips have no row, and get_ddr_freq returns before it would look for one.
const std::vector<ChipRow<std::string>>& ddr_read_table() {
  static const std::vector<ChipRow<std::string>> t = {
      {{"qz0220", "qz0230", "qz0210", "qz0400", "qz0300"}, "/sys/class/devfreq/dmc/cur_freq"},
  };
  return t;
}

// One "cat" of the chip's node; `failure` is the warning of a failed read (none: silent).
FreqList read_freq(const std::vector<ChipRow<std::string>>& table, const AdbPath& adb_path,
                   const std::string& target_platform, const DeviceId& device_id, const char* failure,
                   std::source_location loc) {
  // The table names are lower case, so the caller's spelling is evened out before the search.
  const std::string chip = lower(target_platform);
  const std::string* node = find_row(table, chip);
  // A chip without a row gets its warning even when `failure` is null; the null silences only a
  // failed command.
  if (!node) {
    VEXALog::w(fmt::format("Unsupport target_platform: {}!", chip), true, false, loc);
    return std::nullopt;
  }
  const ExecResult r = exec_adb_shell_command(adb_path, device_id, "cat " + *node);
  if (r.status != 0) {
    // The pattern arrives as a parameter, so fmt cannot check it at compile time and needs
    // fmt::runtime. It must take the status first and the text second.
    if (failure) VEXALog::w(fmt::format(fmt::runtime(failure), r.status, r.text), false);
    return std::nullopt;
  }
  return parse_freq_text(r.text);
}

}  // namespace

// Reads one whole number per line, all or nothing: "1800000\n2256000\n" gives both values in
// order, while a single bad line makes the whole result nullopt.
FreqList parse_freq_text(std::string_view text) {
  std::vector<int64_t> values;
  // Stripping first removes the final line break, which would otherwise leave an empty last piece
  // and spoil the result. Blank text still gives nullopt, since its only piece is empty.
  text = strip_space(text);
  size_t start = 0;
  while (true) {
    // On the last line find() gives npos and min() turns it into the text's length, which is also
    // the loop's end mark below.
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view piece = strip_space(text.substr(start, end - start));
    // std::from_chars does not accept a leading plus sign, so it is taken off here.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The number must fill the whole piece: "12 MHz" stops at the blank, and a value too large for
    // int64_t sets ec, so both are refused.
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    values.push_back(v);
    if (end == text.size()) return values;
    start = end + 1;
  }
}

FreqList get_cpu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id) {
  return read_freq(cpu_read_table(), adb_path, target_platform, device_id, "get cpu freq failed, ret code: {}. {}",
                   std::source_location::current());
}

FreqList get_npu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id) {
  return read_freq(npu_read_table(), adb_path, target_platform, device_id, "get npu freq failed, ret code: {}. {}",
                   std::source_location::current());
}

FreqList get_ddr_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id) {
  // Returns without a warning or a board command; going on would report these chips as
  // unsupported.
  if (is_qy_chip(lower(target_platform))) return std::nullopt;
  // The null pattern keeps a failed read silent, so the caller sees only nullopt.
  return read_freq(ddr_read_table(), adb_path, target_platform, device_id, nullptr, std::source_location::current());
}

// ---- fixing ------------------------------------------------------------------------------

namespace {

const std::string kPolicy0Gov = "/sys/devices/system/cpu/cpufreq/policy0/scaling_governor";
const std::string kPolicy4Gov = "/sys/devices/system/cpu/cpufreq/policy4/scaling_governor";
const std::string kPolicy6Gov = "/sys/devices/system/cpu/cpufreq/policy6/scaling_governor";

// Governor files written "performance", in order.
const std::vector<ChipRow<std::vector<std::string>>>& cpu_set_table() {
  static const std::vector<ChipRow<std::vector<std::string>>> t = {
      {{"qz0220", "qz0230", "qz0210"}, {kPolicy0Gov}},
      {kQyChips, {kPolicy0Gov}},
      {{"qz0400"}, {kPolicy0Gov, kPolicy4Gov, kPolicy6Gov}},
      {{"qz0300"}, {kPolicy0Gov, kPolicy4Gov}},
  };
  return t;
}

// What set_npu_freq needs for one chip: an optional governor file, the file that takes the
// frequency, and the number written to it.
struct NpuSet {
  // Empty for the qy chips, whose clock is set through a clk_rate file with no governor step.
  std::optional<std::string> govern_node;
  std::string freq_set_node;
  int64_t max_freq;
};

// Each row outside kQyChips must have a governor file, because set_npu_freq dereferences it for
// all those chips without a test.
const std::vector<ChipRow<NpuSet>>& npu_set_table() {
  static const std::vector<ChipRow<NpuSet>> t = {
      {{"qz0220", "qz0230"},
       {"/sys/class/devfreq/fde40000.npu/governor", "/sys/class/devfreq/fde40000.npu/userspace/set_freq", 1000000000}},
      {{"qz0400"},
       {"/sys/class/devfreq/fdab0000.npu/governor", "/sys/class/devfreq/fdab0000.npu/userspace/set_freq", 1000000000}},
      {kQyChips, {std::nullopt, "/sys/kernel/debug/clk/aclk_npu_root/clk_rate", 500000000}},
      {{"qz0210"},
       {"/sys/class/devfreq/ff300000.npu/governor", "/sys/class/devfreq/ff300000.npu/userspace/set_freq", 1000000000}},
      {{"qz0300"},
       {"/sys/class/devfreq/27700000.npu/governor", "/sys/class/devfreq/27700000.npu/userspace/set_freq", 1000000000}},
  };
  return t;
}

// Holds only the number to write; the DDR files are the same for the chips listed, so their paths
// stand in set_ddr_freq.
const std::vector<ChipRow<int64_t>>& ddr_set_table() {
  static const std::vector<ChipRow<int64_t>> t = {
      {{"qz0220", "qz0230"}, 1560000000},
      {{"qz0400"}, 2112000000},
      {{"qz0210"}, 1560000000},
      {{"qz0300"}, 2112000000},
  };
  return t;
}

// Runs one write; a failure is the warning `failure` (none: silent).
void write_node(const AdbPath& adb_path, const DeviceId& device_id, const std::string& cmd, const char* failure) {
  // A failure is not passed back, so callers go on with their next write whatever happened to this
  // one.
  const ExecResult r = exec_adb_shell_command(adb_path, device_id, cmd);
  if (r.status != 0 && failure)
    VEXALog::w(fmt::format(fmt::runtime(failure), r.status, r.text) + " Please call the eval_perf again after adb root",
               false);
}

}  // namespace

void set_cpu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id) {
  const std::string chip = lower(target_platform);
  const auto* nodes = find_row(cpu_set_table(), chip);
  // An unsupported chip is only a warning, and nothing is written to the board.
  if (!nodes) {
    VEXALog::w(fmt::format("Unsupport target_platform: {}!", chip));
    return;
  }
  // Each governor file gets its own command, so a failure at policy0 does not keep policy4 and
  // policy6 of a qz0400 from being tried.
  for (const std::string& node : *nodes)
    write_node(adb_path, device_id, fmt::format("echo {} > {}", "performance", node),
               "set cpu freq failed, ret code: {}. {}");
}

void set_npu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id) {
  const std::string chip = lower(target_platform);
  const NpuSet* row = find_row(npu_set_table(), chip);
  if (!row) {
    VEXALog::w(fmt::format("Unsupport target_platform: {}!", chip));
    return;
  }
  // The governor is switched first because the kernel offers userspace/set_freq only while the
  // userspace governor is active. The qy chips skip this step, having no governor file to
  // dereference.
  if (!is_qy_chip(chip))
    write_node(adb_path, device_id, fmt::format("echo userspace > {}", *row->govern_node),
               "set npu governor failed, ret code: {}. {}");
  // For qz0400 this runs "echo 1000000000 > /sys/class/devfreq/fdab0000.npu/userspace/set_freq".
  write_node(adb_path, device_id, fmt::format("echo {} > {}", row->max_freq, row->freq_set_node),
             "set npu freq failed, ret code: {}. {}");
}

void set_ddr_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id) {
  const std::string chip = lower(target_platform);
  // The qy chips are left alone without a warning, as in get_ddr_freq; this must come before the
  // search, which would find no row and warn.
  if (is_qy_chip(chip)) return;
  const int64_t* max_freq = find_row(ddr_set_table(), chip);
  if (!max_freq) {
    VEXALog::w(fmt::format("Unsupport target_platform: {}!", chip));
    return;
  }
  // As for the NPU, the userspace governor must be in place before set_freq is written. Both
  // writes pass a null pattern, so a board that refuses them gives no message.
  write_node(adb_path, device_id, "echo userspace > /sys/class/devfreq/dmc/governor", nullptr);
  write_node(adb_path, device_id, fmt::format("echo {} > /sys/class/devfreq/dmc/userspace/set_freq", *max_freq),
             nullptr);
}

}  // namespace vexa

// The bridge to the development board: the packaged host tools, adb commands, the PCIe/USB
// link relay, the adb forward link, board facts, the on-board runtime and server, and the
// board's CPU, NPU and DDR clocks. The package and host facts it builds on (settings,
// chips and their NPU generations, library paths) are vexa/host_package/host_package.h.
//
// Every host command runs from an argument vector (never through a host shell) with a
// time limit; a board command text goes to the board's shell as one argument of
// "adb shell" and reaches it unchanged.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ordered_map.h"
#include "vexa/host_package/host_package.h"
#include "vexa/host_utils/commands.h"

namespace vexa {

// ---- errors ----------------------------------------------------------------------------

// A board or relay command that failed after its error line was logged (carries no text).
class RuntimeError : public std::runtime_error {
 public:
  explicit RuntimeError(const std::string& msg = "") : std::runtime_error(msg) {}
};

// The link to the board could not be brought up: "Init runtime environment failed!".
class BoardError : public std::runtime_error {
 public:
  explicit BoardError(const std::string& msg = "Init runtime environment failed!") : std::runtime_error(msg) {}
};

// ---- packaged host tools ---------------------------------------------------------------

// On Linux x86-64 hosts: the installed adb when it reports version 1.0.39 or later, else
// the packaged one; none on every other host.
std::optional<std::string> get_adb_path();
// The packaged link relay for this host, or none.
std::optional<std::string> get_nlr_path();
// The packaged encryption tool for this host, or none after an error line.
std::optional<std::string> get_vexa_crypt_tool_path();

// ---- adb commands ----------------------------------------------------------------------

using AdbPath = std::optional<std::string>;
using DeviceId = std::optional<std::string>;  // adb serial or IPv4 address; none: adb's only board

// Which time limit of the settings a command gets.
enum class AdbLimit { read, transfer };

// Refuses (ValueError) a device id that begins with "-" or holds a control character.
void check_device_id(const DeviceId& device_id);

// adb [-s id] <words of cmd> ("connect": adb connect <id>). `cmd` comes from the system's
// own tables; its words are its pieces between single blanks. A command that outlives its
// time limit is killed and comes back as a failed command. No adb path: ValueError.
ExecResult exec_adb_command(const AdbPath& adb_path, const DeviceId& device_id, std::string_view cmd,
                            AdbLimit limit = AdbLimit::read);
// adb [-s id] <args...>, each argument passed as it is (paths with blanks included).
ExecResult exec_adb_args(const AdbPath& adb_path, const DeviceId& device_id, const std::vector<std::string>& args,
                         AdbLimit limit = AdbLimit::read);
// adb [-s id] shell <cmd>, `cmd` one argument that the board's shell interprets.
ExecResult exec_adb_shell_command(const AdbPath& adb_path, const DeviceId& device_id, std::string_view cmd,
                                  AdbLimit limit = AdbLimit::read);
// The serials that "adb devices" lists, in order; empty (after an error line) when the
// listing fails, and on hosts without adb.
std::vector<std::string> get_adb_devices();

// ---- link relay ------------------------------------------------------------------------

// The ids of the boards that the relay lists. A failed listing logs and throws RuntimeError.
std::vector<std::string> get_ntb_devices();
// Whether `device_id` (or, with none, the only board) is reachable through the relay.
bool weather_device_use_ntb(const std::optional<std::string>& nlr_path, const DeviceId& device_id);
// Starts the relay detached unless one runs: 0, or -1 when it ended at once.
int start_nlr(const std::optional<std::string>& nlr_path, const AdbPath& adb_path);
// Whether a process whose name contains "npu_link_relay" runs on the host.
bool weather_nlr_running();
// Whether "adb forward --list" shows a forward of an abstract-namespace socket.
bool whether_device_using_adb_forward(const AdbPath& adb_path);

// ---- adb forward link ------------------------------------------------------------------

ExecResult remove_adb_forward(const AdbPath& adb_path, const DeviceId& device_id);
ExecResult add_adb_forward(const AdbPath& adb_path, const DeviceId& device_id);
ExecResult add_adb_connect(const AdbPath& adb_path, const DeviceId& device_id);
// A dotted IPv4 address of four decimal octets 0 to 255.
bool is_valid_ip(const std::optional<std::string>& ip);
// Connects an IPv4-addressed board, then replaces the forward of "link_relay": 0, -1 (the
// relay runs), -2 (the forward failed) or -3 (the connect failed).
int start_adb_forward(const AdbPath& adb_path, const DeviceId& device_id);

// ---- board facts -----------------------------------------------------------------------

struct BoardInfo {
  std::optional<std::string> target_platform;  // a chip of the table, or none
  std::string os_type;                         // "Android" or "Linux"
  std::string aarch;                           // "aarch64" or "aarch32"
  bool virtual_board = false;                  // the host's virtual board, whose chip a setting names
  std::vector<std::string> compatible;         // the device tree's compatible entries, as read
};

// The runtime bridge's link steps: 0, or BoardError after the reason's error line.
int start_nlr_or_adb(const AdbPath& adb_path, const std::string& target_soc, const DeviceId& device_id);
int check_and_update_npu_libs(const AdbPath& adb_path, const BoardInfo& board_info, const std::string& target_platform,
                              const DeviceId& device_id);

// The board's chip, system and width; a failed read logs and throws RuntimeError.
BoardInfo get_board_info(const AdbPath& adb_path, const DeviceId& device_id);
// The first word of the server program's first "build" line; none after a warning when
// the read fails or finds no such line.
std::optional<std::string> get_server_version(const AdbPath& adb_path, const BoardInfo& board_info,
                                              const std::optional<std::string>& target_platform,
                                              const DeviceId& device_id);

// ---- board runtime ---------------------------------------------------------------------

// The packaged runtime library and server for a chip, system and width (both must exist).
std::pair<std::string, std::string> get_npu_libs_src_path(std::string_view target_platform, std::string_view os_type,
                                                          std::string_view aarch);
// Their install locations on the board.
std::pair<std::string, std::string> get_board_dst_dir(std::string_view target_platform, std::string_view os_type,
                                                      std::string_view aarch);
// Pushes the packaged runtime library and server to the board, then restarts the server.
void update_npu_libs(const AdbPath& adb_path, const BoardInfo& board_info,
                     const std::optional<std::string>& target_platform, const DeviceId& device_id);
// Stops the on-board server and starts it again in the background.
void restart_vexa_server(const AdbPath& adb_path, const BoardInfo& board_info,
                         const std::optional<std::string>& target_platform, const DeviceId& device_id);

// ---- clocks ----------------------------------------------------------------------------

using FreqList = std::optional<std::vector<int64_t>>;

// The board's current frequencies as it prints them, one per line; none when the chip has
// no readout, the read fails or the text is not a list of integers.
FreqList get_cpu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id);
FreqList get_npu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id);
FreqList get_ddr_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id);
// The parse of a frequency readout: one integer per line, none for anything else.
FreqList parse_freq_text(std::string_view text);

// Pin the board's clocks for a repeatable measurement; failures are warnings.
void set_cpu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id);
void set_npu_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id);
void set_ddr_freq(const AdbPath& adb_path, const std::string& target_platform, const DeviceId& device_id);

}  // namespace vexa

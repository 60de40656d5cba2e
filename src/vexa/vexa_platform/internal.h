// Helpers shared by the platform module's sources.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"
#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa::platform_detail {

// ---- text ------------------------------------------------------------------------------

std::string lower(std::string_view s);
// Pieces between runs of white space (none at the ends).
std::vector<std::string> split_ws(std::string_view s);
// Lines as Python's splitlines: "\n", "\r\n" and "\r" end a line; no empty last line.
std::vector<std::string> split_lines(std::string_view s);
bool contains(std::string_view text, std::string_view part);
// The text, or "None" for none (as the messages print absent values).
std::string text_or_none(const std::optional<std::string>& s);

// ---- failures --------------------------------------------------------------------------

// Logs `why` as an error line (from `loc`) and throws RuntimeError with it.
[[noreturn]] void board_failure(const std::string& why, std::source_location loc = std::source_location::current());

// ---- host paths ------------------------------------------------------------------------

using vexa::root_join;

// ---- adb -------------------------------------------------------------------------------

// adb_path, then "-s" and the device id when one is given; the id is checked first.
std::vector<std::string> adb_prefix(const AdbPath& adb_path, const DeviceId& device_id);
double limit_seconds(AdbLimit limit);
// Runs one adb argument vector under the limit.
ExecResult run_adb(const std::vector<std::string>& argv, AdbLimit limit);
// The same, with a program that cannot be found or run reported as a host shell does
// (status 127 or 126 and a message) instead of an error.
ExecResult run_like_shell(const std::vector<std::string>& argv, AdbLimit limit);

// ---- processes -------------------------------------------------------------------------

// Starts argv[0] (a path, or searched on PATH) as the leader of a new session, standard
// streams on the null device, without waiting for it; a thread of this process reaps it
// when it ends, so no zombie stays. Returns its process id; a program that cannot be
// started throws ValueError with the host's reason.
int spawn_detached(const std::vector<std::string>& argv);

// Process facts read from a procfs folder. Status names as the host tools give them:
// "running", "sleeping", "disk-sleep", "stopped", "tracing-stop", "zombie", "dead", "idle", ...
std::vector<int> process_ids(const std::string& proc_dir);
// None when the process is gone.
std::optional<std::string> process_name(const std::string& proc_dir, int pid);
std::optional<std::string> process_status(const std::string& proc_dir, int pid);
// The process's arguments after its program (none when the process is gone; empty when the
// process table gives no command line).
std::optional<std::vector<std::string>> process_arguments(const std::string& proc_dir, int pid);
// True for a process whose command line is gone: one in its exit or a zombie (the table gives
// an empty command line for it).
bool process_command_line_gone(const std::string& proc_dir, int pid);

// Judges a relay just started from its status readings (steps of the relay start): -1 when
// it ended at once, else 0; `read_status` gives a fresh reading each call ("dead" once the
// process is gone); `pause` waits the one second.
int judge_new_relay(const std::function<std::string()>& read_status, const std::function<void()>& pause);

}  // namespace vexa::platform_detail

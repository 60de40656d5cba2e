// Running outside programs (adb, the board proxy) and handing back their status and output.
// Programs are started from an argument vector, never through a shell: every argument
// reaches the program exactly as given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// Status (0 on success, the exit status, or minus the signal that ended the program) and
// text: the program's standard output on success, its error output otherwise. Both
// outputs are decoded as UTF-8, or as GBK when they are not valid UTF-8.
struct ExecResult {
  int status = 0;
  std::string text;
};

// Seconds a command may run before its process group is killed.
inline constexpr double kExecTimeout = 600;

// Runs argv[0] (searched on PATH) with the arguments unchanged. A program that cannot be
// started throws ValueError; one that outlives `timeout` seconds (0: no limit) is killed
// and reported with its status and "<program> timed out after <n> seconds". Output valid in
// neither encoding throws "Execute command decode returncode error".
ExecResult exec_command(const std::vector<std::string>& argv, double timeout = kExecTimeout);

// The arguments of a command text: its pieces between single spaces, empty pieces dropped;
// quotes, backslashes, tabs and shell syntax have no meaning and stay inside the arguments.
std::vector<std::string> split_command(std::string_view cmd);

// The same for a command text, cut by split_command.
ExecResult exec_command(std::string_view cmd, double timeout = kExecTimeout);

// Runs `words` through a remote shell reached by `prefix` (for example adb, "-s", the
// device, "shell"): the words are quoted for a POSIX shell and joined into the one last
// argument, so the remote shell passes each word to its program unchanged.
ExecResult exec_remote_shell(const std::vector<std::string>& prefix, const std::vector<std::string>& words,
                             double timeout = kExecTimeout);

}  // namespace vexa

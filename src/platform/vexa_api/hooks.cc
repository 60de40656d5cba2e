// The test hook (forced results) and the call log of the virtual board.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/vexa_api/board.h"

namespace vexa::vboard {

// Reads the board's settings from environment variables, so a caller can force results or log
// calls. forced and forced_int fetch the force variable on each call and hand its text to the
// variant that takes the text as an argument. The integer form builds on the string lookup, and
// log_call appends to the file its variable names.
HookEnv hook_env() {
  constexpr std::string_view prefix = "VEXA_VIRTUAL_BOARD_", force = "FORCE=", log = "CALL_LOG=";
  HookEnv env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with(prefix)) continue;
    const std::string_view rest = v.substr(prefix.size());
    if (!env.force && rest.starts_with(force)) env.force = *e + prefix.size() + force.size();
    if (!env.call_log && rest.starts_with(log)) env.call_log = *e + prefix.size() + log.size();
  }
  return env;
}

std::optional<std::string> forced(std::string_view entry, std::string_view key) {
  return forced_in(std::getenv("VEXA_VIRTUAL_BOARD_FORCE"), entry, key);
}

// Items read entry:key=value, separated by semicolons. With "a:x=1;b:x=2", entry b and key x give
// "2". The first match wins, and an empty value comes back as an empty string, not as nullopt.
std::optional<std::string> forced_in(const char* spec, std::string_view entry, std::string_view key) {
  if (!spec || !*spec) return std::nullopt;
  const std::string want = std::string(entry) + ":" + std::string(key) + "=";
  std::string_view rest(spec);
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string_view item = rest.substr(0, semi);
    if (item.starts_with(want)) return std::string(item.substr(want.size()));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<int64_t> forced_int(std::string_view entry, std::string_view key) {
  return forced_int_in(std::getenv("VEXA_VIRTUAL_BOARD_FORCE"), entry, key);
}

std::optional<int64_t> forced_int_in(const char* spec, std::string_view entry, std::string_view key) {
  const std::optional<std::string> v = forced_in(spec, entry, key);
  if (!v) return std::nullopt;
  char* end = nullptr;
  const long long n = std::strtoll(v->c_str(), &end, 10);
  // The whole value must be a number: "12" gives 12, while "12x" and an empty value count as not
  // forced.
  if (end == v->c_str() || *end) return std::nullopt;
  return n;
}

void log_call(std::string_view entry, const std::vector<std::string>& details) {
  const char* path = std::getenv("VEXA_VIRTUAL_BOARD_CALL_LOG");
  if (!path || !*path) return;
  std::string line = "vexa_api\t" + std::string(entry);
  for (const std::string& d : details) line += "\t" + d;
  line += "\n";
  // O_APPEND places each write at the file's current end. A log that cannot be opened is skipped
  // silently, so logging does not fail the call.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace vexa::vboard

// A stand-in for adb that speaks for the virtual board (see virtual_board.h): it lists the
// board, keeps its port forwards, copies files in and out of the board's root folder and
// answers the board commands the toolkit sends to the board's shell. Board commands are
// matched against the few forms the toolkit uses; nothing is run through a shell.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "virtual_board.h"

namespace fs = std::filesystem;
using vexa::vboard::VirtualBoard;

namespace {

constexpr std::string_view kVersion =
    "Android Debug Bridge version 1.0.41\nVersion 34.0.5-vexa-virtual-board\nInstalled as {}\n";

struct Output {
  std::string out, err;
  int status = 0;
};

int finish(const Output& o) {
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  return o.status;
}

Output failure(std::string message, int status = 1) { return {"", std::move(message) + "\n", status}; }

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An IPv4 address, with or without ":port".
bool is_address(std::string_view id) {
  const std::string_view host = id.substr(0, id.find(':'));
  int dots = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// ---- the board's files -------------------------------------------------------------------

// The frequency in kHz of host CPU `n` from /proc/cpuinfo, as the cpufreq files give it.
std::optional<std::string> host_cpuinfo_khz(int n) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  int cpu = -1;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    const std::string value = line.substr(colon + 1);
    if (key == "processor") cpu = std::atoi(value.c_str());
    if (key == "cpu MHz" && cpu == n) return std::to_string(std::llround(std::atof(value.c_str()) * 1000)) + "\n";
  }
  return std::nullopt;
}

// The host's own current frequency for a board CPU clock file, where the host shows one.
std::optional<std::string> host_cpu_clock(const std::string& path) {
  int n = -1;
  char tail[64] = {};
  if (std::sscanf(path.c_str(), "/sys/devices/system/cpu/cpufreq/policy%d/%63s", &n, tail) != 2 &&
      std::sscanf(path.c_str(), "/sys/devices/system/cpu/cpu%d/cpufreq/%63s", &n, tail) != 2)
    return std::nullopt;
  if (std::string_view(tail) != "scaling_cur_freq" || n < 0) return std::nullopt;
  if (auto own = read_file(path)) return own;
  return host_cpuinfo_khz(n);
}

std::optional<std::string> board_file(const VirtualBoard& b, const std::string& path) {
  if (path == "/proc/device-tree/compatible")
    return "vexa," + b.chip + "-virtual-board" + std::string(1, '\0') + "vexa," + b.chip + std::string(1, '\0');
  if (path == "/proc/version") {
    if (b.os == "Android")
      return "Linux version 5.10.160-android12-9 (build@vexa) (Android (7284624) clang version 12.0.5) #1 SMP "
             "PREEMPT\n";
    return "Linux version 5.10.160 (build@vexa) (gcc version 12.2.0) #1 SMP PREEMPT\n";
  }
  if (path.starts_with("/sys/devices/system/cpu/")) return host_cpu_clock(path);
  const auto host = vexa::vboard::host_path(b, path);
  if (!host || fs::is_directory(*host)) return std::nullopt;
  return read_file(*host);
}

// ---- the board's shell -------------------------------------------------------------------

// Words of a stage: runs of non-blanks, single quotes grouping.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false, quoted = false;
  for (char c : s) {
    if (quoted) {
      if (c == '\'')
        quoted = false;
      else
        cur += c;
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

// Splits at the given character outside single quotes; none when a character the board's
// shell would give another meaning stands outside quotes.
std::optional<std::vector<std::string>> stages(std::string_view cmd) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : cmd) {
    if (c == '\'') quoted = !quoted;
    if (!quoted && std::string_view(";&<>`$\\\"(){}*?\n").find(c) != std::string_view::npos) return std::nullopt;
    if (!quoted && c == '|')
      out.emplace_back();
    else
      out.back() += c;
  }
  if (quoted) return std::nullopt;
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Output run_stage(const VirtualBoard& b, const std::vector<std::string>& w, const std::string& input) {
  const std::string& prog = w.at(0);
  if (prog == "cat") {
    if (w.size() == 1) return {input, "", 0};
    Output o;
    for (size_t i = 1; i < w.size(); ++i) {
      if (auto text = board_file(b, w[i])) {
        o.out += *text;
      } else {
        o.err += "cat: " + w[i] + ": No such file or directory\n";
        o.status = 1;
      }
    }
    return o;
  }
  if (prog == "grep" && w.size() == 2) {
    Output o{"", "", 1};
    for (const std::string& l : lines_of(input)) {
      if (l.find(w[1]) == std::string::npos) continue;
      o.out += l + "\n";
      o.status = 0;
    }
    return o;
  }
  if (prog == "awk" && w.size() == 2 && w[1].starts_with("{print $") && w[1].ends_with("}")) {
    const int field = std::atoi(w[1].c_str() + 8);
    Output o;
    for (const std::string& l : lines_of(input)) {
      const std::vector<std::string> f = words(l);
      o.out += (field == 0 ? l : field <= static_cast<int>(f.size()) ? f[field - 1] : "") + "\n";
    }
    return o;
  }
  if (prog == "strings" && w.size() == 2) {
    const auto data = board_file(b, w[1]);
    if (!data) return failure("strings: '" + w[1] + "': No such file");
    Output o;
    std::string run;
    for (char c : *data + '\0') {
      if ((c >= 0x20 && c < 0x7f) || c == '\t') {
        run += c;
        continue;
      }
      if (run.size() >= 4) o.out += run + "\n";
      run.clear();
    }
    return o;
  }
  if (prog == "uname") {
    const std::string machine = b.aarch == "aarch64" ? "aarch64" : "armv7l";
    if (w.size() == 2 && w[1] == "-m") return {machine + "\n", "", 0};
    if (w.size() == 1 || (w.size() == 2 && w[1] == "-s")) return {"Linux\n", "", 0};
    if (w.size() == 2 && w[1] == "-a") return {"Linux localhost 5.10.160 #1 SMP PREEMPT " + machine + "\n", "", 0};
  }
  if (prog == "ps" && w.size() == 1)
    return {"USER PID PPID VSZ RSS WCHAN ADDR S NAME\nroot 1 0 0 0 0 0 S init\n", "", 0};
  if ((prog == "sync" || prog == "true") && w.size() == 1) return {};
  if (prog == "killall" && w.size() == 2) return {};  // the server stop succeeds
  if (prog == "echo") {
    std::string text;
    for (size_t i = 1; i < w.size(); ++i) text += (i > 1 ? " " : "") + w[i];
    return {text + "\n", "", 0};
  }
  // The removal of a folder the board made (a run's dump); the board's root itself stays.
  if (prog == "rm" && w.size() == 3 && (w[1] == "-rf" || w[1] == "-r")) {
    const auto host = vexa::vboard::host_path(b, w[2]);
    std::error_code ec;
    if (!host || fs::path(w[2]).relative_path().lexically_normal().empty() ||
        fs::path(w[2]).relative_path().lexically_normal() == ".")
      return failure("rm: " + w[2] + ": Permission denied");
    if (!fs::exists(fs::symlink_status(*host, ec)))
      return w[1] == "-rf" ? Output{} : failure("rm: " + w[2] + ": No such file or directory");
    fs::remove_all(*host, ec);
    if (ec) return failure("rm: " + w[2] + ": " + ec.message());
    return {};
  }
  if (prog == "chmod" && w.size() == 3 && w[1] == "+x") {
    const auto host = vexa::vboard::host_path(b, w[2]);
    std::error_code ec;
    if (!host || !fs::exists(*host, ec)) return failure("chmod: " + w[2] + ": No such file or directory");
    fs::permissions(*host, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) return failure("chmod: " + w[2] + ": " + ec.message());
    return {};
  }
  return failure("sh: " + prog + ": not found", 127);
}

Output shell(const VirtualBoard& b, const std::string& cmd) {
  // The server stop of the mini-runtime chips.
  if (cmd == "kill `ps|grep vexa_server|awk '{print $1}'`") return {};
  const std::vector<std::string> w = words(cmd);
  if (w.size() == 4 && w[0] == "echo" && w[2] == ">")
    return failure("sh: can't create " + w[3] + ": No such file or directory");           // the board has no such clock
  if (w.size() == 4 && w[0] == "nohup" && w[2] == ">" && w[3] == "/dev/null") return {};  // the server start
  if (w.empty()) return failure("adb: the virtual board has no interactive shell");
  const auto parts = stages(cmd);
  if (!parts) return failure("sh: the virtual board does not run: " + cmd, 127);
  Output o;
  std::string err;
  for (const std::string& stage : *parts) {
    const std::vector<std::string> sw = words(stage);
    if (sw.empty()) return failure("sh: syntax error: unexpected \"|\"", 2);
    o = run_stage(b, sw, o.out);
    err += o.err;
  }
  o.err = err;
  return o;
}

// ---- files several adb processes share ---------------------------------------------------

// A file of its own beside `path` ("<path>.vexa-tmp-XXXXXX"), created empty: what a write
// goes to before its rename over `path`, so that two processes never write one file.
fs::path unique_temp_beside(const fs::path& path) {
  std::string name = path.string() + ".vexa-tmp-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("cannot create a file beside " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  return name;
}

// An exclusive lock on the file `path` (created when missing, never removed), held for the
// object's life: the read-modify-write of a shared file under it is one step.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(err));
      }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// ---- the board's folder ------------------------------------------------------------------

// The board keeps its files and its own state (".adb") in its root folder. A root this user
// cannot make or write fails each command that reaches the board, naming the folder and the
// setting that moves it.
std::optional<Output> unusable_root(const VirtualBoard& b) {
  const fs::path own = fs::path(b.root) / ".adb";
  std::error_code ec;
  fs::create_directories(own, ec);
  if (!ec) return std::nullopt;
  return failure("adb: error: the virtual board cannot keep its files in '" + b.root + "' (cannot create '" +
                 own.string() + "': " + ec.message() +
                 "): set VEXA_VIRTUAL_BOARD_ROOT to a folder this user can write");
}

// ---- forwards ----------------------------------------------------------------------------

fs::path forwards_file(const VirtualBoard& b) { return fs::path(b.root) / ".adb" / "forwards"; }

std::vector<std::vector<std::string>> read_forwards(const VirtualBoard& b) {
  std::vector<std::vector<std::string>> out;
  if (auto text = read_file(forwards_file(b)))
    for (const std::string& l : lines_of(*text))
      if (auto f = words(l); f.size() == 3) out.push_back(f);
  return out;
}

// Called under the forwards' lock.
void write_forwards(const VirtualBoard& b, const std::vector<std::vector<std::string>>& fwd) {
  const fs::path p = forwards_file(b);
  const fs::path tmp = unique_temp_beside(p);
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& f : fwd) out << f[0] << ' ' << f[1] << ' ' << f[2] << '\n';
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, p);
}

// Each call reads, changes and writes the forwards under their lock: adb processes of several
// clients at once each see the others' changes.
Output forward(const VirtualBoard& b, const std::string& device, const std::vector<std::string>& a) {
  fs::create_directories(forwards_file(b).parent_path());
  const FileLock lock(forwards_file(b).string() + ".lock");
  auto fwd = read_forwards(b);
  if (a.size() == 1 && a[0] == "--list") {
    Output o;
    for (const auto& f : fwd) o.out += f[0] + " " + f[1] + " " + f[2] + "\n";
    return o;
  }
  if (a.size() == 1 && a[0] == "--remove-all") {
    write_forwards(b, {});
    return {};
  }
  if (a.size() == 2 && a[0] == "--remove") {
    const size_t before = fwd.size();
    std::erase_if(fwd, [&](const auto& f) { return f[1] == a[1]; });
    if (fwd.size() == before) return failure("adb: error: listener '" + a[1] + "' not found");
    write_forwards(b, fwd);
    return {};
  }
  const bool no_rebind = !a.empty() && a[0] == "--no-rebind";
  const size_t first = no_rebind ? 1 : 0;
  if (a.size() != first + 2) return failure("adb: usage: adb forward [--no-rebind] LOCAL REMOTE");
  for (auto& f : fwd) {
    if (f[1] != a[first]) continue;
    if (no_rebind) return failure("adb: error: cannot rebind existing socket");
    f = {device, a[first], a[first + 1]};
    write_forwards(b, fwd);
    return {};
  }
  fwd.push_back({device, a[first], a[first + 1]});
  write_forwards(b, fwd);
  return {};
}

// ---- file transfer -----------------------------------------------------------------------

// Copies through a temporary file of its own next to the target, so a failure leaves no
// partial file and two copies to one target at once each write their own.
void copy_in(const fs::path& from, const fs::path& to) {
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  const fs::path tmp = unique_temp_beside(to);
  try {
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, to);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

Output push(const VirtualBoard& b, const std::vector<std::string>& a) {
  if (a.size() < 2) return failure("adb: usage: adb push LOCAL... REMOTE");
  const std::string& dst = a.back();
  const auto host_dst = vexa::vboard::host_path(b, dst);
  if (!host_dst) return failure("adb: error: remote path '" + dst + "' leaves the virtual board");
  Output o;
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    std::error_code ec;
    if (!fs::is_regular_file(a[i], ec)) return failure("adb: error: cannot stat '" + a[i] + "': No such file");
    fs::path target = *host_dst;
    if (dst.ends_with('/') || fs::is_directory(target) || a.size() > 2) target /= fs::path(a[i]).filename();
    if (!vexa::vboard::host_path(b, (fs::path(dst) / fs::path(a[i]).filename()).string()))
      return failure("adb: error: remote path '" + dst + "' leaves the virtual board");
    copy_in(a[i], target);
    o.out += a[i] + ": 1 file pushed, 0 skipped.\n";
  }
  return o;
}

Output pull(const VirtualBoard& b, const std::vector<std::string>& a) {
  if (a.empty() || a.size() > 2) return failure("adb: usage: adb pull REMOTE [LOCAL]");
  const auto src = vexa::vboard::host_path(b, a[0]);
  if (!src) return failure("adb: error: remote path '" + a[0] + "' leaves the virtual board");
  fs::path target = a.size() == 2 ? fs::path(a[1]) : fs::path(".");
  std::error_code ec;
  if (fs::is_directory(*src, ec)) {
    // A folder arrives under its own name inside an existing local folder, else as LOCAL.
    if (fs::is_directory(target)) target /= fs::path(*src).filename();
    size_t n = 0;
    fs::create_directories(target);
    for (const auto& e : fs::recursive_directory_iterator(*src)) {
      const fs::path to = target / fs::relative(e.path(), *src);
      if (e.is_directory()) {
        fs::create_directories(to);
      } else if (e.is_regular_file()) {
        copy_in(e.path(), to);
        ++n;
      }
    }
    return {a[0] + "/: " + std::to_string(n) + " files pulled, 0 skipped.\n", "", 0};
  }
  if (!fs::is_regular_file(*src))
    return failure("adb: error: failed to stat remote object '" + a[0] + "': No such file or directory");
  if (fs::is_directory(target)) target /= fs::path(a[0]).filename();
  copy_in(*src, target);
  return {a[0] + ": 1 file pulled, 0 skipped.\n", "", 0};
}

// ---- commands ----------------------------------------------------------------------------

Output run(const std::vector<std::string>& args, const char* self) {
  std::optional<std::string> serial;
  size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) {
    if (args[i] == "-s" && i + 1 < args.size()) {
      serial = args[i + 1];
      i += 2;
    } else {
      return failure("adb: unknown option " + args[i]);
    }
  }
  if (i == args.size()) return failure("adb: usage: adb [-s SERIAL] COMMAND...");
  const std::string cmd = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  const VirtualBoard b = vexa::vboard::virtual_board();

  if (cmd == "version") {
    std::string text(kVersion);
    text.replace(text.find("{}"), 2, self);
    return {text, "", 0};
  }
  if (cmd == "devices") return {"List of devices attached\n" + b.serial + "\tdevice\n\n", "", 0};
  if (cmd == "start-server" || cmd == "kill-server") return {};
  if (cmd == "connect" || cmd == "disconnect") {
    if (rest.size() != 1 || !is_address(rest[0])) return failure("adb: usage: adb " + cmd + " HOST[:PORT]");
    const std::string address = rest[0].find(':') == std::string::npos ? rest[0] + ":5555" : rest[0];
    return {(cmd == "connect" ? "connected to " : "disconnected ") + address + "\n", "", 0};
  }
  if (serial && *serial != b.serial && !is_address(*serial)) return failure("adb: device '" + *serial + "' not found");
  const std::string device = serial.value_or(b.serial);
  if (cmd == "forward" || cmd == "push" || cmd == "pull" || cmd == "shell")
    if (auto refused = unusable_root(b)) return *refused;
  if (cmd == "forward") return forward(b, device, rest);
  if (cmd == "root") return {"restarting adbd as root\n", "", 0};
  if (cmd == "unroot") return {"restarting adbd as non root\n", "", 0};
  if (cmd == "remount") return {"remount succeeded\n", "", 0};
  if (cmd == "wait-for-device" || cmd == "reboot") return {};
  if (cmd == "get-state") return {"device\n", "", 0};
  if (cmd == "get-serialno") return {device + "\n", "", 0};
  if (cmd == "push") return push(b, rest);
  if (cmd == "pull") return pull(b, rest);
  if (cmd == "shell") {
    std::string text;  // adb joins the words of the command with blanks
    for (size_t k = 0; k < rest.size(); ++k) text += (k ? " " : "") + rest[k];
    return shell(b, text);
  }
  return failure("adb: unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return finish(run(std::vector<std::string>(argv + 1, argv + argc), argv[0]));
  } catch (const std::exception& e) {
    return finish(failure(std::string("adb: error: ") + e.what()));
  }
}

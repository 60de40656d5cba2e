/*
 * Runs programs from argument vectors and turns their raw output into UTF-8 text. A command text
 * is first cut into a vector, and a remote command is folded into one quoted argument. Both then
 * go through the exec_command that takes a vector, where the exit code decides which stream is
 * decoded.
 */
#include "vexa/host_utils/commands.h"

#include <iconv.h>

#include <cerrno>
#include <optional>

#include "support/error.h"
#include "support/format.h"
#include "support/process.h"
#include "vexa/host_utils/internal.h"

namespace vexa {

namespace {

// Strict GBK -> UTF-8; none when the bytes are not valid GBK.
std::optional<std::string> gbk_to_utf8(const std::string& in) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) fail("GBK text cannot be decoded on this host");
  // A two-byte GBK character takes at most three bytes in UTF-8, so twice the input leaves room to
  // convert in one call.
  std::string out(in.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || src_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

std::string decode(const std::string& bytes) {
  // UTF-8 is tried first because many valid UTF-8 sequences also pass as GBK and would come out as
  // wrong characters.
  if (host_utils_detail::valid_utf8(bytes)) return bytes;
  if (auto text = gbk_to_utf8(bytes)) return *text;
  fail("Execute command decode returncode error");
}

}  // namespace

ExecResult exec_command(const std::vector<std::string>& argv, double timeout) {
  if (argv.empty()) fail("exec_command: no program given");
  ProcessOptions options;
  options.timeout = timeout;
  const ProcessResult r = run_process(argv, options);
  // Checked before the exit code, and the output is left undecoded: text cut off in mid-character
  // cannot turn a timeout into a decoding error.
  if (r.timed_out) return {r.exit_code, fmt::format("{} timed out after {} seconds", argv[0], timeout)};
  if (r.exit_code == 0) return {0, decode(r.out)};
  return {r.exit_code, decode(r.err)};
}

std::vector<std::string> split_command(std::string_view cmd) {
  std::vector<std::string> argv;
  size_t i = 0;
  while (i <= cmd.size()) {
    size_t j = cmd.find(' ', i);
    if (j == std::string_view::npos) j = cmd.size();
    if (j > i) argv.emplace_back(cmd.substr(i, j - i));
    i = j + 1;
  }
  return argv;
}

ExecResult exec_command(std::string_view cmd, double timeout) { return exec_command(split_command(cmd), timeout); }

ExecResult exec_remote_shell(const std::vector<std::string>& prefix, const std::vector<std::string>& words,
                             double timeout) {
  std::vector<std::string> argv = prefix;
  argv.push_back(shell_join(words));
  return exec_command(argv, timeout);
}

}  // namespace vexa

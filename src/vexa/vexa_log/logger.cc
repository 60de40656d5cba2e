/*
 * Turns messages into levelled lines and hands them to the console and log files. Leveled VEXALog
 * calls end in Logger::log_except, which walks a copy of the sink list; each sink's handle()
 * filters by level, formats one line and writes it under the sink's own lock. The logger, console
 * sink and release flag live in one static object built on first use, while the warning counter,
 * colour mode and open-line flag are separate atomics. An aborting error logs its report, which
 * resets the warning counter, and then throws.
 */
#include "vexa/vexa_log/logger.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "support/error.h"
#include "support/files.h"
#include "vexa/vexa_log/dump_file.h"
#include "vexa/vexa_log/trace.h"
#include "vexa/vexa_log/version.h"

#ifndef VEXA_RELEASE_BUILD
// A build that defines nothing counts as a release: no variable dump, no version suffix.
#define VEXA_RELEASE_BUILD 1
#endif
#ifndef VEXA_VERSION
#define VEXA_VERSION "0.0.0"
#endif

namespace vexa {

std::string level_name(int levelno) {
  switch (levelno) {
    case level::ERROR: return fmt::format("{}E{}", kRedStart, kColorReset);
    case level::WARNING: return fmt::format("{}W{}", kYellowStart, kColorReset);
    case level::INFO: return "I";
    case level::DEBUG: return "D";
    case level::CRITICAL: return "CRITICAL";
    case 0: return "NOTSET";
    default: return fmt::format("Level {}", levelno);
  }
}

std::string strip_colour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      // Only a sequence ending in m is dropped: "\x1b[1;31mE" becomes "E", while "\x1b[2K" stays
      // whole.
      if (j < text.size() && text[j] == 'm') {
        // Stops on the m; the loop's own increment steps past it.
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

// -1: terminals only; 0: never; 1: always.
std::atomic<int>& colour_mode() {
  static std::atomic<int> mode{-1};
  return mode;
}

// The line as written to `stream`: colours dropped unless the stream shows them.
std::string for_stream(std::FILE* stream, std::string_view line) {
  if (line.find('\x1b') == std::string_view::npos || colour_for(stream)) return std::string(line);
  return strip_colour(line);
}

std::atomic<bool>& console_line_open() {
  static std::atomic<bool> open{false};
  return open;
}

}  // namespace

std::atomic<uint64_t>& error_reports() {
  static std::atomic<uint64_t> n{0};
  return n;
}

void mark_console_line_open() { console_line_open().store(true); }
uint64_t reported_errors() { return error_reports().load(); }
// Reading and clearing are one atomic step, so when two threads ask at once only one gets true and
// ends the bar's line.
bool take_console_line_open() { return console_line_open().exchange(false); }

bool colour_for(std::FILE* stream) {
  const int mode = colour_mode().load();
  if (mode >= 0) return mode == 1;
  // A null stream, or one without a descriptor, counts as no terminal.
  const int fd = stream ? ::fileno(stream) : -1;
  return fd >= 0 && ::isatty(fd) == 1;
}

void set_colour_override(std::optional<bool> colour) { colour_mode().store(colour ? (*colour ? 1 : 0) : -1); }

void LogSink::handle(int levelno, std::string_view msg) {
  // Tested before any formatting or locking, so a refused record costs almost nothing.
  if (levelno < level()) return;
  std::string line = level_name(levelno);
  line += ' ';
  line += msg;
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  write_line(line);
}

void StreamSink::write_line(std::string_view line) {
  std::string text = for_stream(stream_, line);
  // The stream is tested first: a sink on another stream must not consume the flag. The newline
  // joins the same write as the line.
  if (stream_ == stderr && take_console_line_open()) text.insert(0, 1, '\n');
  // A failed console write has nowhere to be reported.
  (void)std::fwrite(text.data(), 1, text.size(), stream_);
  (void)std::fflush(stream_);
}

FileSink::FileSink(const std::string& path, int level) : LogSink(level), path_(path) {
  // A regular file only: a FIFO nobody reads would block the open or every line. Never
  // through a link: init_dump_file put a file of its own in the place of one.
  const int fd = open_output_file(path, OutputOpen::append_own, "the log file");
  // On success the stream owns the descriptor and the destructor's fclose closes both; on failure
  // it must be closed here.
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    // Saved first, because close() may change errno.
    const int err = errno;
    ::close(fd);
    fail("cannot open log file '{}': {}", path, std::strerror(err));
  }
}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

void FileSink::write_line(std::string_view line) {
  const std::string text = strip_colour(line);
  // Cleared so that an earlier call's leftover value is not given as the reason.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
  // The flush stands first so that it runs even after a short write; buffered data may fail only
  // at this point.
  if ((std::fflush(file_) == 0 && written) || lost_) return;
  // A full device or a size limit: said once on the other sinks (this one holds its lock).
  lost_ = true;
  const std::string why = errno ? std::strerror(errno) : "write error";
  std::clearerr(file_);
  VEXALog::logger().log_except(this, level::WARNING,
                               fmt::format("{}The log file '{}' cannot be written ({}): its lines from here on may be "
                                           "lost{}",
                                           kYellowStart, path_, why, kColorReset));
  // Counted by hand, since log_except bypasses w().
  VEXALog::warn_count().fetch_add(1);
}

void Logger::add_handler(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(sink));
}

size_t Logger::prune_handlers_at_level(int lvl) {
  std::lock_guard<std::mutex> lock(mu_);
  // A lone sink stays whatever its level.
  if (handlers_.size() <= 1) return 0;
  const size_t before = handlers_.size();
  std::erase_if(handlers_, [lvl](const auto& h) { return h->level() == lvl; });
  return before - handlers_.size();
}

std::vector<std::shared_ptr<LogSink>> Logger::handlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The copied pointers keep a sink alive if it is pruned during delivery. No list lock is held
  // while sinks write, so a failing FileSink can log from inside its own write.
  return handlers_;
}

bool Logger::enabled_for(int levelno) const {
  if (levelno < level()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(handlers_.begin(), handlers_.end(), [levelno](const auto& h) { return levelno >= h->level(); });
}

void Logger::log(int levelno, std::string_view msg) { log_except(nullptr, levelno, msg); }

void Logger::log_except(const LogSink* skip, int levelno, std::string_view msg) {
  if (levelno < level()) return;
  for (const auto& h : handlers())
    if (h.get() != skip) h->handle(levelno, msg);
}

void Logger::before_fork() { mu_.lock(); }
void Logger::after_fork_in_parent() { mu_.unlock(); }
void Logger::after_fork_in_child() {
  // Only the forking thread exists in the child, so a lock held by another thread would never be
  // released. The list is read directly because before_fork() already holds its lock, and
  // handlers() would take it again.
  for (const auto& h : handlers_) new (&h->mu_) std::mutex;
  mu_.unlock();
}

namespace {

struct LogState;
LogState& state();

struct LogState {
  Logger logger{"vexaLogger", level::DEBUG};
  // At this threshold warnings stay off the console until the level is lowered.
  std::shared_ptr<StreamSink> h_stdout = std::make_shared<StreamSink>(stderr, level::ERROR);
  std::atomic<bool> release{VEXA_RELEASE_BUILD != 0};
  // pthread_atfork takes plain function pointers, so the handlers reach the logger through
  // state(), declared ahead for that. They are registered once, with the single static object.
  LogState() {
    logger.add_handler(h_stdout);
    ::pthread_atfork([] { state().logger.before_fork(); }, [] { state().logger.after_fork_in_parent(); },
                     [] { state().logger.after_fork_in_child(); });
  }
};

LogState& state() {
  static LogState s;
  return s;
}

std::string caller_prefix(const std::source_location& loc) { return bare_function_name(loc.function_name()) + ": "; }

void error_line(std::string_view caller, std::string_view msg) {
  VEXALog::logger().log(level::ERROR, fmt::format("{}{}: {}{}", kRedStart, caller, msg, kColorReset));
}

}  // namespace

Logger& VEXALog::logger() { return state().logger; }
const std::shared_ptr<StreamSink>& VEXALog::h_stdout() { return state().h_stdout; }
bool VEXALog::release() { return state().release.load(); }
void VEXALog::set_release(bool release) { state().release.store(release); }

std::atomic<int64_t>& VEXALog::warn_count() {
  static std::atomic<int64_t> n{0};
  return n;
}

int64_t VEXALog::n_warn() { return warn_count().load(); }

void VEXALog::p(std::string_view msg) {
  std::string line = for_stream(stdout, msg);
  line += '\n';
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

void VEXALog::i(std::string_view msg) { logger().log(level::INFO, msg); }
void VEXALog::d(std::string_view msg) { logger().log(level::DEBUG, msg); }

void VEXALog::w(std::string_view msg, bool show_func, bool highlight, std::source_location loc) {
  std::string text(highlight ? kRedStart : kYellowStart);
  if (show_func) text += caller_prefix(loc);
  text += msg;
  text += kColorReset;
  logger().log(level::WARNING, text);
  // Counts warnings that no sink accepted too, so a later banner can reveal them.
  warn_count().fetch_add(1);
}

void VEXALog::e(std::string_view msg, bool abort, std::source_location loc) {
  if (abort) raise(msg, loc);
  error_line(bare_function_name(loc.function_name()), msg);
}

// The report goes out before the throw. The false flag tells error_catch_wrapper that the trace is
// still to be written.
void VEXALog::raise(std::string_view msg, std::source_location loc) {
  report(bare_function_name(loc.function_name()), msg);
  mark_error_site(loc, msg);
  throw ReportedError(std::string(msg), false, loc);
}

void VEXALog::report(std::string_view caller, std::string_view msg) {
  error_line(caller, msg);
  // Read before the banner, which is itself a counted warning: after 3 warnings it shows WARN(3),
  // the counter reaches 4, and the store below returns it to 0. With no warnings the banner is
  // only an INFO line.
  const int64_t n = n_warn();
  const std::string banner = fmt::format("===================== WARN({}) =====================", n);
  if (n > 0)
    w(banner, false);
  else
    i(banner);
  warn_count().store(0);
  logger().log(level::ERROR, fmt::format("{}vexa-lumora2 version: {}{}", kRedStart, toolkit_version(), kColorReset));
  // Raised last, when the whole report has been logged.
  error_reports().fetch_add(1);
}

void VEXALog::reset_log_level_and_file_path(int lvl, const std::optional<std::string>& file_path) {
  h_stdout()->set_level(lvl);
  if (!file_path) return;
  logger().add_handler(std::make_shared<FileSink>(*file_path, lvl));
}

VEXALog set_log_level_and_file_path(const Verbose& verbose, const std::optional<std::string>& log_file) {
  enum class Mode { none, verbose, quiet };
  Mode mode;
  // Text other than "debug" leaves levels, files and environment alone; only the pruning below
  // still runs.
  if (const auto* text = std::get_if<std::string>(&verbose))
    mode = *text == "debug" ? Mode::verbose : Mode::none;
  else
    mode = std::get<bool>(verbose) ? Mode::verbose : Mode::quiet;

  if (mode == Mode::verbose) {
    // Must precede the file sink, which opens the same path for appending.
    if (log_file) init_dump_file(*log_file);
    VEXALog::reset_log_level_and_file_path(level::DEBUG, log_file);
    ::setenv("TRANSFER_LOG_LEVEL", "5", 1);
    ::setenv("TF_CPP_MIN_LOG_LEVEL", "0", 1);
  } else if (mode == Mode::quiet) {
    // Quiet mode passes no path, so a given log_file is ignored.
    VEXALog::reset_log_level_and_file_path(level::INFO, std::nullopt);
    ::setenv("TRANSFER_LOG_LEVEL", "2", 1);
    ::setenv("TF_CPP_MIN_LOG_LEVEL", "1", 1);
  }
  // Runs after a new file sink has been added, so that sink counts towards the more-than-one test.
  VEXALog::logger().prune_handlers_at_level(level::CRITICAL);
  return VEXALog{};
}

std::string toolkit_version() {
  std::string v = VEXA_VERSION;
  // Follows the run-time flag: "0.0.0" becomes "0.0.0-source_code" after set_release(false).
  if (!VEXALog::release()) v += "-source_code";
  return v;
}

}  // namespace vexa

// The process logger: levels E, W, I, D on the console and optional log files, plain output,
// the warning counter and the error call that aborts the operation in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"

namespace vexa {

namespace level {
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
}  // namespace level

inline constexpr std::string_view kRedStart = "\x1b[1;31m";
inline constexpr std::string_view kYellowStart = "\x1b[1;33m";
inline constexpr std::string_view kColorReset = "\x1b[0m";

// Name shown for a level: red E, yellow W, I, D; other levels keep their own name
// ("CRITICAL", "NOTSET", "Level 35").
std::string level_name(int levelno);

// The text without its colour sequences (ESC '[' ... 'm').
std::string strip_colour(std::string_view text);

// Whether lines written to `stream` keep their colours: only when it is a terminal, unless
// set_colour_override() decides for every stream (tests). Log files never get colours.
bool colour_for(std::FILE* stream);
// true: colours on every stream; false: on none; nullopt: terminals only (the default).
void set_colour_override(std::optional<bool> colour);

// Standard error's line left open by a progress bar (drawn without its newline). The console
// sink ends it before a line of its own, so that no log line starts on the bar's line;
// take_console_line_open() says whether it was still open and marks it ended.
void mark_console_line_open();
bool take_console_line_open();
// The count of errors reported with their closing banner so far (an aborting error call): a
// progress bar open when it grows has ended with the error and is not drawn again.
uint64_t reported_errors();

// A sink with its own level threshold. Each accepted record is written as one whole line,
// "<level name> <message>\n", under the sink's lock, and flushed at once.
class LogSink {
 public:
  explicit LogSink(int level) : level_(level) {}
  virtual ~LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  int level() const { return level_.load(); }
  void set_level(int level) { level_.store(level); }
  void handle(int levelno, std::string_view msg);

 protected:
  virtual void write_line(std::string_view line) = 0;

 private:
  friend class Logger;
  std::atomic<int> level_;
  std::mutex mu_;
};

// Sink on a C stream; the console sink writes to stderr (file descriptor 2). Colours are
// kept only when the stream is a terminal. On stderr a bar's open line is ended first.
class StreamSink : public LogSink {
 public:
  StreamSink(std::FILE* stream, int level) : LogSink(level), stream_(stream) {}

 protected:
  void write_line(std::string_view line) override;

 private:
  std::FILE* stream_;
};

// Sink appending to a file, opened at construction; an unopenable path throws ValueError.
// Lines are written without colours.
class FileSink : public LogSink {
 public:
  FileSink(const std::string& path, int level);
  ~FileSink() override;
  const std::string& path() const { return path_; }

 protected:
  void write_line(std::string_view line) override;

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  bool lost_ = false;  // a write failed: warned once
};

// A named logger handing each record to its sinks in the order they were added.
// The sink list is replaced under one lock; delivery works on a snapshot of it.
class Logger {
 public:
  Logger(std::string name, int level) : name_(std::move(name)), level_(level) {}
  const std::string& name() const { return name_; }
  int level() const { return level_.load(); }
  void set_level(int level) { level_.store(level); }
  // Records never reach any other logger.
  bool propagate() const { return false; }

  void add_handler(std::shared_ptr<LogSink> sink);
  // With more than one sink, removes every sink whose level is `level`; returns how many.
  size_t prune_handlers_at_level(int level);
  std::vector<std::shared_ptr<LogSink>> handlers() const;
  // Whether a record at `levelno` would reach any sink: callers that build costly messages
  // ask first.
  bool enabled_for(int levelno) const;
  void log(int levelno, std::string_view msg);
  // To every sink but `skip` (the console, for text that belongs in the log files only).
  void log_except(const LogSink* skip, int levelno, std::string_view msg);

  // Kept whole across a fork (pthread_atfork's three handlers): the sink list is held across
  // it, and in the child each sink's lock, which a thread of the parent may have held while
  // it wrote a line, starts free.
  void before_fork();
  void after_fork_in_parent();
  void after_fork_in_child();

 private:
  std::string name_;
  std::atomic<int> level_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<LogSink>> handlers_;
};

// The process logger. Never instantiated for its state: all of it is static, created once
// on first use ("vexaLogger" at DEBUG with the console sink on stderr at ERROR).
// An empty VEXALog object may stand for the component, as set_log_level_and_file_path returns it.
class VEXALog {
 public:
  static Logger& logger();
  static const std::shared_ptr<StreamSink>& h_stdout();
  // Warnings since start-up or since the last aborting e().
  static int64_t n_warn();

  // The shipped build: the variable dump of a failure report does not run, and the version
  // has no "-source_code" suffix. Initialised from the build; settable for tests.
  static bool release();
  static void set_release(bool release);

  // Text and a newline to stdout, flushed; no level, never into a log file. Colours only
  // when stdout is a terminal.
  static void p(std::string_view msg);
  static void i(std::string_view msg);
  static void d(std::string_view msg);
  // Warning in yellow (red with highlight) after the caller's bare name and ": "; counted.
  static void w(std::string_view msg, bool show_func = true, bool highlight = false,
                std::source_location loc = std::source_location::current());
  // Red error line after the caller's bare name and ": ". With abort: raise(msg, loc).
  static void e(std::string_view msg, bool abort = true, std::source_location loc = std::source_location::current());
  // The error that aborts the operation: the red error line, the warning banner, the counter
  // reset, the version line; `loc` becomes the failing line of its frame; then
  // ReportedError(msg). Callers write fail(logged, ...).
  [[noreturn]] static void raise(std::string_view msg, std::source_location loc = std::source_location::current());
  // The report of raise() under the caller name `caller`, without the throw.
  static void report(std::string_view caller, std::string_view msg);

  // Console level := level; with a path, a file sink at the same level is appended.
  static void reset_log_level_and_file_path(int level, const std::optional<std::string>& file_path);

 private:
  friend class FileSink;
  static std::atomic<int64_t>& warn_count();
};

// "debug" or true: verbose; false: quiet; any other text: no change.
using Verbose = std::variant<bool, std::string>;

// Configures console level, log file (emptied, verbose mode only) and the environment
// variables TRANSFER_LOG_LEVEL / TF_CPP_MIN_LOG_LEVEL; then drops sinks at level 50 when the
// logger has more than one. Returns the component.
VEXALog set_log_level_and_file_path(const Verbose& verbose, const std::optional<std::string>& log_file);

// The error of an aborting e(): its report (error line, banner, version) has been logged, so
// the error-catch wrapper does not report it again. `traced`: a wrapper has also written
// its trace to the log files.
class ReportedError : public ValueError {
 public:
  explicit ReportedError(const std::string& msg, bool traced = false,
                         std::source_location where = std::source_location::current())
      : ValueError(msg, where), traced_(traced) {}
  bool traced() const noexcept { return traced_; }

 private:
  bool traced_;
};

// Tag of the error call for the errors the user is shown as the system's own error line.
struct Logged {};
inline constexpr Logged logged{};

// fail(logged, "The '{}' in inputs={} is invalid!", name, inputs): VEXALog::raise of the
// formatted message at the caller's location.
template <class... Args>
[[noreturn]] void fail(Logged, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  VEXALog::raise(fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}

}  // namespace vexa

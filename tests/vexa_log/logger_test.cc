#include "vexa/vexa_log/logger.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "capture.h"
#include "support/error.h"
#include "vexa/vexa_log/progress.h"
#include "vexa/vexa_log/trace.h"
#include "vexa/vexa_log/version.h"

namespace vexa {
namespace {

using test::Capture;
using test::read_file;
using test::reset_logger;
using test::temp_path;

const std::string R = "\x1b[1;31m", Y = "\x1b[1;33m", Z = "\x1b[0m";

// The console captures below are files: their expected bytes are those of a terminal.
const auto* const kColour = ::testing::AddGlobalTestEnvironment(new test::ColourOnEveryStream);

void warn_helper(const std::string& m) { VEXALog::w(m); }
void error_helper(const std::string& m) { VEXALog::e(m, false); }

TEST(Logger, StartsWithConsoleAtErrorOnly) {
  // Checked in a fresh process: the logger state is process-wide.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const Logger& lg = VEXALog::logger();
        const auto hs = lg.handlers();
        const bool ok = lg.name() == "vexaLogger" && lg.level() == level::DEBUG && !lg.propagate() && hs.size() == 1 &&
                        hs[0] == VEXALog::h_stdout() && VEXALog::h_stdout()->level() == level::ERROR &&
                        VEXALog::n_warn() == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Logger, ConsoleLineBytesPerLevel) {
  reset_logger(level::DEBUG);
  struct Case {
    std::function<void()> log;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[] { VEXALog::i("info 100% done"); }, "I info 100% done\n"},
      {[] { VEXALog::d("two\nlines %s %d"); }, "D two\nlines %s %d\n"},
      {[] { warn_helper("careful"); }, "" + Y + "W" + Z + " " + Y + "warn_helper: careful" + Z + "\n"},
      {[] { VEXALog::w("bare", false); }, Y + "W" + Z + " " + Y + "bare" + Z + "\n"},
      {[] { VEXALog::w("hot", false, true); }, Y + "W" + Z + " " + R + "hot" + Z + "\n"},
      {[] { error_helper("broken"); }, R + "E" + Z + " " + R + "error_helper: broken" + Z + "\n"},
      {[] { VEXALog::logger().log(level::CRITICAL, "crit"); }, "CRITICAL crit\n"},
      {[] { VEXALog::logger().log(35, "odd"); }, "Level 35 odd\n"},
      {[] { VEXALog::logger().log(5, "below the logger"); }, ""},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    Capture err(2);
    cases[k].log();
    EXPECT_EQ(err.text(), cases[k].line);
  }
}

TEST(Logger, UnconfiguredConsoleShowsErrorsOnlyButCountsWarnings) {
  reset_logger(level::ERROR);
  const int64_t n0 = VEXALog::n_warn();
  Capture err(2);
  VEXALog::i("i");
  VEXALog::d("d");
  VEXALog::w("w");
  VEXALog::e("bad", false);
  EXPECT_EQ(err.text(), R + "E" + Z + " " + R + "TestBody: bad" + Z + "\n");
  EXPECT_EQ(VEXALog::n_warn(), n0 + 1);
}

TEST(Logger, PlainOutputGoesToStdoutOnly) {
  reset_logger(level::DEBUG);
  const std::string path = temp_path("plain.log");
  set_log_level_and_file_path(true, path);
  Capture out(1), err(2);
  VEXALog::p("plain 50%");
  EXPECT_EQ(out.text(), "plain 50%\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(read_file(path), "");
  reset_logger(level::ERROR);
}

TEST(Logger, VerboseEmptiesFileAndMirrorsConsole) {
  reset_logger(level::ERROR);
  const std::string path = temp_path("verbose.log");
  { std::ofstream(path) << "old content\n"; }
  auto vexaLog = set_log_level_and_file_path("debug", path);
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(VEXALog::h_stdout()->level(), level::DEBUG);
  EXPECT_STREQ(std::getenv("TRANSFER_LOG_LEVEL"), "5");
  EXPECT_STREQ(std::getenv("TF_CPP_MIN_LOG_LEVEL"), "0");
  Capture err(2);
  vexaLog.d("dbg");
  vexaLog.w("warned", false);
  vexaLog.e("err", false);
  const std::string console = err.text();
  EXPECT_EQ(console, "D dbg\n" + Y + "W" + Z + " " + Y + "warned" + Z + "\n" + R + "E" + Z + " " + R + "TestBody: err" +
                         Z + "\n");
  // The same lines, never with colours.
  const std::string plain = "D dbg\nW warned\nE TestBody: err\n";
  EXPECT_EQ(read_file(path), plain);

  // A quiet configuration lowers only the console; the file sink keeps DEBUG.
  set_log_level_and_file_path(false, path);
  EXPECT_EQ(VEXALog::h_stdout()->level(), level::INFO);
  EXPECT_STREQ(std::getenv("TRANSFER_LOG_LEVEL"), "2");
  EXPECT_STREQ(std::getenv("TF_CPP_MIN_LOG_LEVEL"), "1");
  Capture err2(2);
  VEXALog::d("hidden on console");
  EXPECT_EQ(err2.text(), "");
  EXPECT_EQ(read_file(path), plain + "D hidden on console\n");
  reset_logger(level::ERROR);
}

// Without the tests' override, colours reach a terminal only: not a file or pipe, not a
// log file, not plain output into a file.
TEST(Logger, ColoursOnlyOnTerminals) {
  set_colour_override(std::nullopt);
  reset_logger(level::DEBUG);
  const std::string path = temp_path("colour.log");
  set_log_level_and_file_path(true, path);
  {
    Capture err(2), out(1);
    VEXALog::w("to a file", false);
    VEXALog::p(Y + "plain" + Z);
    EXPECT_EQ(err.text(), "W to a file\n");
    EXPECT_EQ(out.text(), "plain\n");
  }
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(slave, 2);
  VEXALog::w("to a terminal", false);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(slave);
  std::string seen(256, '\0');
  const ssize_t n = ::read(master, seen.data(), seen.size());
  ::close(master);
  seen.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(seen.find(Y + "W" + Z + " " + Y + "to a terminal" + Z), std::string::npos) << seen;
  EXPECT_EQ(read_file(path), "W to a file\nW to a terminal\n");
  EXPECT_EQ(strip_colour("a" + R + "b" + Z + "\x1b[xc"), "ab\x1b[xc");
  reset_logger(level::ERROR);
  set_colour_override(true);
}

TEST(Logger, ModeTable) {
  struct Case {
    Verbose verbose;
    int console;           // expected console level afterwards
    bool file_made;        // the log file was created
    const char* transfer;  // TRANSFER_LOG_LEVEL afterwards (nullptr: unset)
  };
  const std::vector<Case> cases = {
      {std::string("info"), level::ERROR, false, nullptr},
      {std::string("DEBUG"), level::ERROR, false, nullptr},
      {std::string(""), level::ERROR, false, nullptr},
      {false, level::INFO, false, "2"},
      {true, level::DEBUG, true, "5"},
      {std::string("debug"), level::DEBUG, true, "5"},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    reset_logger(level::ERROR);
    ::unsetenv("TRANSFER_LOG_LEVEL");
    const std::string path = temp_path("mode" + std::to_string(k) + ".log");
    std::filesystem::remove(path);
    set_log_level_and_file_path(cases[k].verbose, path);
    EXPECT_EQ(VEXALog::h_stdout()->level(), cases[k].console);
    EXPECT_EQ(std::filesystem::exists(path), cases[k].file_made);
    const char* t = std::getenv("TRANSFER_LOG_LEVEL");
    if (cases[k].transfer)
      EXPECT_STREQ(t, cases[k].transfer);
    else
      EXPECT_EQ(t, nullptr);
  }
  reset_logger(level::ERROR);
}

TEST(Logger, TwoConfigurationsOnOneFileWriteTwice) {
  reset_logger(level::ERROR);
  const std::string path = temp_path("twice.log");
  set_log_level_and_file_path(true, path);
  set_log_level_and_file_path(true, path);  // empties it again, adds a second sink
  EXPECT_EQ(VEXALog::logger().handlers().size(), 3u);
  {
    Capture err(2);
    VEXALog::i("x");
  }
  EXPECT_EQ(read_file(path), "I x\nI x\n");
  reset_logger(level::ERROR);
  EXPECT_EQ(VEXALog::logger().handlers().size(), 1u);
}

TEST(Logger, UnopenableLogFileChangesNothingOrOnlyTheConsole) {
  reset_logger(level::ERROR);
  ::setenv("TRANSFER_LOG_LEVEL", "untouched", 1);
  const std::string missing = temp_path("no_such_dir") + "/x.log";
  try {
    set_log_level_and_file_path(true, missing);
    FAIL() << "no error";
  } catch (const ValueError& ex) {
    EXPECT_NE(std::string(ex.what()).find(missing), std::string::npos) << ex.what();
  }
  EXPECT_EQ(VEXALog::h_stdout()->level(), level::ERROR);
  EXPECT_STREQ(std::getenv("TRANSFER_LOG_LEVEL"), "untouched");
  EXPECT_THROW(set_log_level_and_file_path(true, ::testing::TempDir()), ValueError);  // a folder

  // An empty path is a path: it fails after the console level has changed.
  EXPECT_THROW(VEXALog::reset_log_level_and_file_path(level::INFO, std::string()), ValueError);
  EXPECT_EQ(VEXALog::h_stdout()->level(), level::INFO);
  EXPECT_EQ(VEXALog::logger().handlers().size(), 1u);
  VEXALog::reset_log_level_and_file_path(level::WARNING, std::nullopt);
  EXPECT_EQ(VEXALog::h_stdout()->level(), level::WARNING);
  reset_logger(level::ERROR);
}

// A log file must be a regular file: a FIFO that nobody reads would hold the call up for ever.
// A log file that stops taking lines (a full device) is said once on the console.
TEST(Logger, LogFileIsARegularFileAndItsLossIsSaidOnce) {
  reset_logger(level::ERROR);
  const std::string fifo = temp_path("log.fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    set_log_level_and_file_path(true, fifo);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The log file '" + fifo + "' is a FIFO (named pipe), not a file, and is left as it is!");
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  std::filesystem::remove(fifo);
  reset_logger(level::ERROR);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = temp_path("full.log");
  struct Lines : LogSink {
    std::vector<std::string> lines;
    Lines() : LogSink(level::DEBUG) {}
    void write_line(std::string_view line) override { lines.emplace_back(strip_colour(line)); }
  };
  EXPECT_EXIT(
      {
        // Files of this process stop at 100 bytes, as on a device that is full; the console
        // (the death test's capture file) goes to a device, and its lines to `seen`.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        rlimit small{};
        small.rlim_cur = small.rlim_max = 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::signal(SIGXFSZ, SIG_IGN);
        std::filesystem::remove(path);
        set_log_level_and_file_path(true, path);
        auto seen = std::make_shared<Lines>();
        VEXALog::logger().add_handler(seen);
        for (int k = 0; k < 20; ++k) VEXALog::i("a line of the log, " + std::to_string(k));
        const std::string want =
            "W The log file '" + path + "' cannot be written (File too large): its lines from here on may be lost\n";
        const auto warned = std::count(seen->lines.begin(), seen->lines.end(), want);
        std::exit(warned == 1 && VEXALog::n_warn() == 1 && seen->lines.size() == 21 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  reset_logger(level::ERROR);
}

// A link in the log file's place is replaced by the log, as every writer replaces one: what
// it names is neither emptied nor written. A sink opened on a link of its own refuses it.
TEST(Logger, ALogFileLinkIsReplacedAndWhatItNamesStays) {
  reset_logger(level::ERROR);
  const std::string victim = temp_path("victim.txt"), link = temp_path("link.log");
  std::filesystem::remove(link);
  { std::ofstream(victim) << "precious\n"; }
  std::filesystem::create_symlink(victim, link);
  set_log_level_and_file_path(true, link);
  {
    Capture err(2);
    VEXALog::i("a line of the log");
  }
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(link), "I a line of the log\n");
  EXPECT_EQ(read_file(victim), "precious\n");
  reset_logger(level::ERROR);

  std::filesystem::remove(link);
  std::filesystem::create_symlink(victim, link);
  try {
    VEXALog::reset_log_level_and_file_path(level::INFO, link);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The log file '" + link + "' is a symbolic link, and is left as it is!");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(victim), "precious\n");
  std::filesystem::remove(link);
  reset_logger(level::ERROR);
}

TEST(Logger, PruningDropsLevel50SinksOnlyBesideOthers) {
  struct Case {
    std::vector<int> levels;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {{50}, {50}}, {{50, 10}, {10}}, {{20, 50, 50}, {20}}, {{50, 50}, {}}, {{10, 20}, {10, 20}},
  };
  for (const Case& c : cases) {
    Logger lg("t", level::DEBUG);
    for (int l : c.levels) lg.add_handler(std::make_shared<StreamSink>(stderr, l));
    lg.prune_handlers_at_level(level::CRITICAL);
    std::vector<int> kept;
    for (const auto& h : lg.handlers()) kept.push_back(h->level());
    EXPECT_EQ(kept, c.kept);
  }
  // Through the configuration call on the process logger.
  reset_logger(level::ERROR);
  const std::string path = temp_path("prune.log");
  set_log_level_and_file_path(true, path);
  VEXALog::logger().handlers().back()->set_level(level::CRITICAL);
  set_log_level_and_file_path("unchanged", std::nullopt);
  EXPECT_EQ(VEXALog::logger().handlers().size(), 1u);
  reset_logger(level::ERROR);
}

TEST(Logger, AbortingErrorReportsBannerVersionAndThrows) {
  reset_logger(level::DEBUG);
  // Start from a zero count.
  {
    Capture err(2);
    EXPECT_THROW(VEXALog::e("reset"), ValueError);
  }
  struct Case {
    int warnings;
    std::string banner;
  };
  const std::string b3 = "===================== WARN(3) =====================";
  const std::string b0 = "===================== WARN(0) =====================";
  const std::vector<Case> cases = {
      {3, Y + "W" + Z + " " + Y + b3 + Z + "\n"},
      {0, "I " + b0 + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warnings);
    {
      Capture hidden(2);
      for (int k = 0; k < c.warnings; ++k) VEXALog::w("x", false);
    }
    Capture err(2);
    try {
      error_helper("unused");  // non-aborting: no banner, counter kept
      EXPECT_EQ(VEXALog::n_warn(), c.warnings);
      VEXALog::e("it failed");
      ADD_FAILURE() << "e did not throw";
    } catch (const ValueError& ex) {
      EXPECT_STREQ(ex.what(), "it failed");
    }
    EXPECT_EQ(err.text(), R + "E" + Z + " " + R + "error_helper: unused" + Z + "\n" + R + "E" + Z + " " + R +
                              "TestBody: it failed" + Z + "\n" + c.banner + R + "E" + Z + " " + R +
                              "vexa-lumora2 version: " + toolkit_version() + Z + "\n");
    EXPECT_EQ(VEXALog::n_warn(), 0);
  }
  reset_logger(level::ERROR);
}

constexpr uint32_t kLoggedLine = __LINE__ + 1;
[[noreturn]] void logged_helper(int n) { fail(logged, "bad {} of {:.2f}", n, 0.5); }

// The logged form of the error call reports as the aborting e() does, at the caller's line.
TEST(Logger, LoggedFailReportsLikeTheAbortingError) {
  reset_logger(level::DEBUG);
  Capture err(2);
  try {
    logged_helper(3);
    ADD_FAILURE() << "fail did not throw";
  } catch (const ValueError& ex) {
    EXPECT_STREQ(ex.what(), "bad 3 of 0.50");
    EXPECT_EQ(ex.where().line(), kLoggedLine);
  }
  EXPECT_EQ(err.text(), R + "E" + Z + " " + R + "logged_helper: bad 3 of 0.50" + Z + "\n" + "I " +
                            "===================== WARN(0) =====================\n" + R + "E" + Z + " " + R +
                            "vexa-lumora2 version: " + toolkit_version() + Z + "\n");
  reset_logger(level::ERROR);
}

// A line logged while a bar is drawn starts on a line of its own, the bar is drawn again below
// it, and a bar whose line a log line ended adds no empty line when it closes.
TEST(Logger, ALineLoggedUnderAnOpenBarStartsOnALineOfItsOwn) {
  reset_logger(level::DEBUG);
  {
    Capture hidden(2);
    EXPECT_THROW(VEXALog::e("reset"), ValueError);  // the warning count from 0
  }
  Capture err(2);
  std::string first, second, alone;
  {
    ProgressBar bar("I Step", 2, 40);
    first = bar.text();
    VEXALog::w("mid", false);
    bar.update();
    second = bar.text();
    EXPECT_THROW(logged_helper(1), ValueError);
  }
  {
    ProgressBar bar("I Alone", 1, 40);
    alone = bar.text();
  }
  EXPECT_EQ(err.text(), "\r" + first + "\n" + Y + "W" + Z + " " + Y + "mid" + Z + "\n" + "\r" + second + "\n" + R +
                            "E" + Z + " " + R + "logged_helper: bad 1 of 0.50" + Z + "\n" + Y + "W" + Z + " " + Y +
                            "===================== WARN(1) =====================" + Z + "\n" + R + "E" + Z + " " + R +
                            "vexa-lumora2 version: " + toolkit_version() + Z + "\n" + "\r" + alone + "\n");
  reset_logger(level::ERROR);
}

// An error reported while a bar is open (here from another thread, as a sample read ahead
// fails) ends the bar: its later updates draw nothing after the banner; a new bar draws.
TEST(Logger, ABarEndsWithAnErrorsReport) {
  reset_logger(level::DEBUG);
  {
    Capture hidden(2);
    EXPECT_THROW(VEXALog::e("reset"), ValueError);
  }
  Capture err(2);
  std::string first, next;
  {
    ProgressBar bar("I Step", 3, 40);
    first = bar.text();
    std::thread([] { EXPECT_THROW(logged_helper(1), ValueError); }).join();
    bar.update();
    bar.update();
  }
  {
    ProgressBar bar("I Next", 1, 40);
    next = bar.text();
  }
  EXPECT_EQ(err.text(), "\r" + first + "\n" + R + "E" + Z + " " + R + "logged_helper: bad 1 of 0.50" + Z + "\n" + "I" +
                            " ===================== WARN(0) =====================\n" + R + "E" + Z + " " + R +
                            "vexa-lumora2 version: " + toolkit_version() + Z + "\n" + "\r" + next + "\n");
  reset_logger(level::ERROR);
}

TEST(Logger, VersionFollowsTheBuildKind) {
  const bool was = VEXALog::release();
  VEXALog::set_release(true);
  const std::string shipped = toolkit_version();
  EXPECT_EQ(std::count(shipped.begin(), shipped.end(), '.'), 2) << shipped;
  EXPECT_EQ(shipped.find_first_not_of("0123456789."), std::string::npos) << shipped;
  VEXALog::set_release(false);
  EXPECT_EQ(toolkit_version(), shipped + "-source_code");
  VEXALog::set_release(was);
}

TEST(Logger, ThreadsWriteWholeLinesAndCountEveryWarning) {
  reset_logger(level::ERROR);
  const std::string path = temp_path("threads.log");
  std::filesystem::remove(path);
  VEXALog::reset_log_level_and_file_path(level::ERROR, path);  // console and file at ERROR
  VEXALog::logger().handlers().back()->set_level(level::DEBUG);
  const int64_t n0 = VEXALog::n_warn();
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      const std::string msg = "thread " + std::to_string(t) + std::string(200, char('a' + t));
      for (int k = 0; k < kLines; ++k) VEXALog::w(msg, false);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(VEXALog::n_warn(), n0 + kThreads * kLines);
  std::istringstream in(read_file(path));
  std::string line;
  int n = 0;
  std::set<std::string> whole;
  for (int t = 0; t < kThreads; ++t) whole.insert("W thread " + std::to_string(t) + std::string(200, char('a' + t)));
  while (std::getline(in, line)) {
    ++n;
    ASSERT_TRUE(whole.count(line)) << line;
  }
  EXPECT_EQ(n, kThreads * kLines);
  reset_logger(level::ERROR);
}

// A sink whose first line waits until `go`: the thread that writes it holds the sink's lock.
class HeldSink : public LogSink {
 public:
  HeldSink() : LogSink(level::DEBUG) {}
  std::atomic<bool> writing{false}, go{false};

 protected:
  void write_line(std::string_view /*line*/) override {
    if (writing.exchange(true)) return;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// A line that another thread of the parent was writing at the fork holds no lock in the
// child, whose own lines go out.
TEST(Logger, AForkedChildLogsWhileAThreadOfItsParentWroteALine) {
  reset_logger(level::ERROR);
  const auto held = std::make_shared<HeldSink>();
  VEXALog::logger().add_handler(held);
  std::thread writer([] { VEXALog::i("held"); });
  while (!held->writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child that waits for ever ends by the alarm
    VEXALog::i("from the child");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  held->go = true;
  writer.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  held->set_level(level::CRITICAL);
  reset_logger(level::ERROR);
}

TEST(Logger, BareFunctionNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"int main()", "main"},
      {"void ns::K::m() const", "m"},
      {"static int ns::K::s(std::vector<int>)", "s"},
      {"ns::K::K()", "K"},
      {"ns::K::~K()", "~K"},
      {"T ns::K::t(T) [with T = int]", "t"},
      {"std::vector<T> tf(T) [with T = double]", "tf"},
      {"std::map<int, std::vector<int> > ns::f(const std::map<int, int>&)", "f"},
      {"bool ns::K::operator<(const ns::K&) const", "operator<"},
      {"void ns::K::operator()(int)", "operator()"},
      {"ns::K::operator bool() const", "operator bool"},
      // A lambda goes by the function it is written in.
      {"ns::K::m() const::<lambda(int)>", "m"},
      {"ns::K::m() const::<lambda(auto:11)> [with auto:11 = int]", "m"},
      {"int main()::<lambda()>::<lambda()>", "main"},
      {"auto ns::K::run(int)::(anonymous class)::operator()(int) const", "run"},
      {"<lambda()>", "<lambda>"},
      {"int vexa::VEXABase::config_impl(std::shared_ptr<int>)", "config"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bare_function_name(in), out) << in;
}

}  // namespace
}  // namespace vexa

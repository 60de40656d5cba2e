#include "vexa/vexa_log/error_catch.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "capture.h"
#include "opt_engine/rule_walk.h"
#include "support/error.h"
#include "vexa/vexa_log/out_of_memory.h"
#include "vexa/vexa_log/version.h"

namespace vexa {
namespace {

using test::Capture;
using test::reset_logger;

const std::string R = "\x1b[1;31m", Y = "\x1b[1;33m", Z = "\x1b[0m";
unsigned g_e_line = 0, g_inner_scope_line = 0, g_outer_scope_line = 0;

std::string error_line(const std::string& text) { return R + "E" + Z + " " + R + text + Z + "\n"; }
std::string warn_line(const std::string& text) { return Y + "W" + Z + " " + Y + text + Z + "\n"; }
std::string version_line() { return error_line("vexa-lumora2 version: " + toolkit_version()); }
std::string frame_line(const std::string& file, unsigned line, const std::string& fn) {
  return "  File \"" + file + "\", line " + std::to_string(line) + ", in " + fn + "\n";
}

void zero_warnings() {
  Capture err(2);
  try {
    VEXALog::e("reset");
  } catch (const ValueError&) {
  }
}

// A sink beside the console, as a log file is: it receives the traces.
struct TraceSink : LogSink {
  TraceSink() : LogSink(level::DEBUG) {}
  void write_line(std::string_view line) override {
    if (line.starts_with("D Traceback")) traces.emplace_back(line.substr(2));
  }
  std::vector<std::string> traces;
};

// Source builds unless a test says otherwise.
class ErrorCatch : public ::testing::Test {
 protected:
  void SetUp() override {
    was_release_ = VEXALog::release();
    VEXALog::set_release(false);
    reset_logger(level::DEBUG);
    zero_warnings();
    VEXALog::logger().add_handler(sink_);
  }
  void TearDown() override {
    VEXALog::set_release(was_release_);
    clear_op_fuse_log_cache();
    reset_logger(level::ERROR);
  }
  // The traces the wrappers wrote to the log files since the last call.
  std::vector<std::string> traces() { return std::exchange(sink_->traces, {}); }
  std::string last_trace() {
    const std::vector<std::string> t = traces();
    return t.empty() ? std::string() : t.back();
  }
  bool was_release_ = false;
  std::shared_ptr<TraceSink> sink_ = std::make_shared<TraceSink>();
};

// Statements that record __LINE__ share a line with the call they locate.
// clang-format off
int inner_fail(int k) {
  std::vector<int> dims{2, 3};
  g_inner_scope_line = __LINE__; TraceScope scope;
  scope.value("k", k).value("dims", dims).value("self.opt_level", 3).value("k", k);
  if (k > 0) {
    dims.push_back(4);  // shown as it is at the failure
    g_e_line = __LINE__; VEXALog::e("bad node");
  }
  return k;
}

int outer_call(int k) {
  g_outer_scope_line = __LINE__; TraceScope scope;
  scope.value("k", k);
  return inner_fail(k) + 1;
}

TEST_F(ErrorCatch, SuccessReturnsTheResultAndLogsNothing) {
  int x = 5;
  Capture err(2);
  const int64_t n0 = VEXALog::n_warn();
  EXPECT_EQ(error_catch([] { return outer_call(0); }), 1);
  int& ref = error_catch([&]() -> int& { return x; });
  EXPECT_EQ(&ref, &x);
  error_catch([] {});
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(VEXALog::n_warn(), n0);
}

// One report on the console: the error call's line, banner and version line, then the dump
// of the failing frame; the trace goes to the log files only; the caller gets the message.
TEST_F(ErrorCatch, ReportsOnceAndThrowsTheMessage) {
  Capture err(2);
  std::string what;
  const unsigned call_line = __LINE__; try { error_catch([] { return outer_call(1); }); } catch (const ValueError& ex) { what = ex.what(); }
  EXPECT_EQ(what, "bad node");
  const std::string f = __FILE__;
  EXPECT_FALSE(f.starts_with("/") || f.starts_with("..")) << f;  // relative to the repository's top
  const std::string trace = "Traceback (most recent call last):\n" + frame_line(f, call_line, "error_catch_wrapper") +
                            frame_line(f, g_outer_scope_line, "outer_call") +
                            frame_line(f, g_e_line, "inner_fail") + "ValueError: bad node\n";
  EXPECT_EQ(traces(), std::vector<std::string>{trace + "\n"});
  const std::string dump = "show_variable_in_error_line: \nError line: " + f + ":" + std::to_string(g_e_line) +
                           " in inner_fail\nvariables found in locals:\n  k : 1\n  dims : [2, 3, 4]\n"
                           "  msg : bad node\nattrs found in locals:\n  self.opt_level : 3\n";
  EXPECT_EQ(err.text(), error_line("inner_fail: bad node") + "I ===================== WARN(0) =====================\n" +
                            version_line() + warn_line(dump));
  EXPECT_EQ(VEXALog::n_warn(), 1);  // the dump
}

// A failure that no error call reported gets the one report from the wrapper, under the name
// of the function that raised it (a lambda goes by the function it is written in).
TEST_F(ErrorCatch, UnreportedFailuresGetOneReport) {
  struct Case {
    std::function<void()> run;
    std::string what, caller;
  };
  const std::vector<Case> cases = {
      {[] { fail("plain {}", 1); }, "plain 1", "TestBody"},
      {[] { throw std::runtime_error("from the library"); }, "std::runtime_error: from the library", "TestBody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Capture err(2);
    std::string what;
    try {
      error_catch(c.run);
    } catch (const ValueError& ex) {
      what = ex.what();
    }
    EXPECT_EQ(what, c.what);
    const std::string out = err.text();
    const std::string line = error_line(c.caller + ": " + c.what);
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(c.what, out.find(line) + line.size()), std::string::npos) << out;  // said once
    EXPECT_NE(out.find("WARN(1)"), std::string::npos);  // the dump came first
    EXPECT_NE(last_trace().find(c.what), std::string::npos);
  }
}

TEST_F(ErrorCatch, OtherExceptionsEndTheTraceWithTheirTypeAtTheGuardLine) {
  Capture err(2);
  std::string what;
  unsigned scope_line = 0;
  try {
    error_catch([&] {
      std::vector<int> v;
      scope_line = __LINE__; TraceScope scope;
      return v.at(5);
    });
  } catch (const ValueError& ex) {
    what = ex.what();
  }
  EXPECT_TRUE(what.starts_with("std::out_of_range: ")) << what;
  const std::string trace = last_trace();
  EXPECT_NE(trace.find("line " + std::to_string(scope_line) + ", in TestBody\nstd::out_of_range: "),
            std::string::npos)
      << trace;
  const std::string out = err.text();
  EXPECT_NE(out.find("Error line: "), std::string::npos);
  EXPECT_NE(out.find(error_line("TestBody: " + what)), std::string::npos) << out;
}

TEST_F(ErrorCatch, ReleaseBuildHasNoDump) {
  VEXALog::set_release(true);
  Capture err(2);
  EXPECT_THROW(error_catch([] { return outer_call(1); }), ValueError);
  const std::string out = err.text();
  EXPECT_EQ(out.find("Error line"), std::string::npos);
  EXPECT_NE(out.find("WARN(0)"), std::string::npos);  // nothing was counted before the report
  EXPECT_EQ(VEXALog::n_warn(), 0);
}

TEST_F(ErrorCatch, NestedWrappersReportOnceAndPassTheMessage) {
  Capture err(2);
  std::string what;
  try {
    error_catch([] { return error_catch([] { return outer_call(1); }); });
  } catch (const ValueError& ex) {
    what = ex.what();
  }
  EXPECT_EQ(what, "bad node");
  const std::vector<std::string> written = traces();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("in inner_fail\nValueError: bad node\n"), std::string::npos) << written[0];
  const std::string out = err.text();
  const std::string line = "inner_fail: bad node";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.find("bad node", first + line.size()), out.find("msg : bad node") + 6);  // then only in the dump
  EXPECT_EQ(out.find("Error line", out.find("Error line") + 1), std::string::npos);
}

TEST_F(ErrorCatch, RuleLogIsShownWhenTheFailurePassedThroughTheOptimizer) {
  const std::string log = "fuse_two_gather\n  Gather g1";
  const std::string empty;
  struct Case {
    const std::string* log;
    bool through_optimizer;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {&log, true, "catch_error_in_traceback: " + log},
      {&empty, true, "catch_error_in_traceback: "},
      {nullptr, true, std::nullopt},
      {&log, false, std::nullopt},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    Capture err(2);
    EXPECT_THROW(error_catch([&] {
                   if (c.through_optimizer) test::failing_rule_walk(c.log);
                   set_op_fuse_log_cache(*c.log);
                   VEXALog::e("outside the optimizer");
                 }),
                 ValueError);
    const std::string out = err.text();
    const size_t report = out.find("===================== WARN(");
    const size_t rule = out.find(warn_line(c.warning.value_or("catch_error_in_traceback: ")));
    const size_t dump = out.find("show_variable_in_error_line: ");
    ASSERT_NE(report, std::string::npos);
    ASSERT_NE(dump, std::string::npos);
    EXPECT_EQ(traces().size(), 1u);
    if (c.warning) {
      ASSERT_NE(rule, std::string::npos) << out;
      EXPECT_LT(report, rule);
      EXPECT_LT(rule, dump);
      // The rule log and the dump were counted.
      EXPECT_EQ(VEXALog::n_warn(), 2);
    } else {
      EXPECT_EQ(rule, std::string::npos) << out;
    }
    EXPECT_EQ(c.log != nullptr, has_op_fuse_log_cache());  // the report leaves the log as it was
    clear_op_fuse_log_cache();
    zero_warnings();
  }
}

TEST_F(ErrorCatch, ForeignExceptionsPassThroughUntouched) {
  Capture err(2);
  EXPECT_THROW(error_catch([]() -> int { throw 42; }), int);
  EXPECT_EQ(err.text(), "");
}

void handles_a_failure_then_fails_deeper() {
  TraceScope scope;
  try {
    outer_call(1);
  } catch (const ValueError&) {
  }
  inner_fail(2);
}

void handled_beneath() {
  TraceScope scope;
  try {
    outer_call(1);
  } catch (const ValueError&) {
  }
}

void retries_then_fails() {
  TraceScope scope;
  try {
    VEXALog::e("first try");
  } catch (const ValueError&) {
  }
  VEXALog::e("second try");
}

TEST_F(ErrorCatch, DumpShowsTheMessageOfTheErrorThatEscaped) {
  Capture err(2);
  EXPECT_THROW(error_catch(retries_then_fails), ValueError);
  const std::string out = err.text();
  const size_t dump = out.find("show_variable_in_error_line: ");
  ASSERT_NE(dump, std::string::npos) << out;
  const std::string rest = out.substr(dump);
  EXPECT_NE(rest.find("  msg : second try\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("first try"), std::string::npos) << rest;
}

TEST_F(ErrorCatch, HandledFailuresLeaveNoFramesInLaterReports) {
  struct Case {
    std::function<void()> run;
    int outer_frames;  // frames of outer_call expected in the report
  };
  const std::vector<Case> cases = {
      {[] { handles_a_failure_then_fails_deeper(); }, 0},
      {[] { handled_beneath(); throw std::runtime_error("later"); }, 0},
      {[] { outer_call(1); }, 1},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    Capture err(2);
    try {
      error_catch(cases[k].run);
    } catch (const ValueError&) {
    }
    const std::string what = last_trace();
    int n = 0;
    for (size_t p = what.find(", in outer_call\n"); p != std::string::npos; p = what.find(", in outer_call\n", p + 1)) ++n;
    EXPECT_EQ(n, cases[k].outer_frames) << what;
  }
}

// The engine call a wrapper guards goes by the name of the function it is written in.
void build(const std::function<void()>& f) { error_catch(f); }
void inference(const std::function<void()>& f) { error_catch(f); }

// Runs `f` within frames of the step functions `steps` (outermost first).
void within(std::vector<std::string> steps, const std::function<void()>& f) {
  if (steps.empty()) return f();
  const TraceScope frame(steps.front());
  steps.erase(steps.begin());
  within(std::move(steps), f);
}

// An allocation that failed says the step it failed in (as what it does: every build runs the
// optimizer's stages, whatever setting shares their names), what the process held and a way
// out; the report goes under the engine call's name.
TEST_F(ErrorCatch, AnAllocationThatFailsSaysTheStepWhatTheProcessHeldAndAWayOut) {
  const uint64_t gib = uint64_t{1} << 30;
  struct Case {
    const char* name;
    void (*call)(const std::function<void()>&);
    std::vector<std::string> steps;
    std::optional<MemoryNeed> need;
    std::function<void()> fails;
    std::string starts;                  // the message's start
    std::vector<std::string> says, not_says;
  };
  const std::vector<Case> cases = {
      {"the channel-range step of a quantised build",
       build,
       {"sparsifier"},
       MemoryNeed{.work = "a w8a8 build", .weight_bytes = gib, .times = 3, .calibrates = true},
       [] { throw std::bad_alloc(); },
       "Out of memory while working out the value ranges of the graph's channels (a step of every build): an "
       "allocation failed with the process holding ",
       {" MiB at the most)", "A w8a8 build of this model takes about ",
        " in all (3 times its 1024 MiB of weights, with what the process held before it)",
        "free memory for it, or run it on a machine that has it."},
       {"sparsifier", "bad_alloc", "Calibration"}},
      {"calibration holding several samples at once, in a node",
       build,
       {"fuse_ops", "_quantize"},
       MemoryNeed{.work = "a w8a8 build", .weight_bytes = gib / 2, .times = 3, .calibrates = true, .samples_at_once = 4},
       [] { throw OutOfMemory("Node 'conv' (Conv): out of memory"); },
       "Out of memory while calibrating the quantisation over the dataset (Node 'conv' (Conv): out of memory): ",
       {"Calibration held the values of 4 samples at once here: a dataset of fewer samples (lines of the dataset "
        "file), or of smaller batches in its files, takes less.",
        "(3 times its 512 MiB of weights"},
       {}},
      // One sample at a time: fewer samples would fail in the same place.
      {"calibration holding one sample at a time",
       build,
       {"_quantize"},
       MemoryNeed{.work = "a w8a8 build", .weight_bytes = gib / 2, .times = 3, .calibrates = true, .samples_at_once = 1},
       [] { throw std::bad_alloc(); },
       "Out of memory while calibrating the quantisation over the dataset: ",
       {"(3 times its 512 MiB of weights"},
       {"Calibration held", "fewer samples", "calibration samples"}},
      {"the formats of a float build",
       build,
       {"_quantize"},
       MemoryNeed{.work = "a float build", .weight_bytes = gib, .times = 2.5},
       [] { throw std::bad_alloc(); },
       "Out of memory while setting the layers' number formats: ",
       {"A float build of this model takes about ", " (2.5 times"},
       {"Calibration", "calibrat"}},
      // A model of small weights and large values: its multiple of the weights is less than
      // the process held, so it is no figure to free memory for.
      {"a figure below what the process reached",
       build,
       {"_quantize"},
       MemoryNeed{.work = "a float build", .weight_bytes = 1024, .times = 2.5, .weights_held = true},
       [] {
         std::vector<char> held(size_t{16} << 20, 1);  // what the work reached before it failed
         if (held.back() == 1) throw std::bad_alloc();
       },
       "Out of memory while setting the layers' number formats: ",
       {"Free memory, or run it on a machine that has more."},
       {"takes about", "KiB of weights"}},
      {"a call the report knows no work of",
       inference,
       {"run_layer"},
       std::nullopt,
       [] { throw std::bad_alloc(); },
       "Out of memory while running the inference: ",
       {"Free memory, or run it on a machine that has more."},
       {"takes about"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture err(2);
    std::optional<MemoryNeedScope> need;
    if (c.need) need.emplace(*c.need);
    std::string what;
    try {
      c.call([&] { within(c.steps, c.fails); });
    } catch (const ValueError& ex) {
      what = ex.what();
    }
    EXPECT_EQ(what.substr(0, c.starts.size()), c.starts) << what;
    for (const std::string& s : c.says) EXPECT_NE(what.find(s), std::string::npos) << s << "\n" << what;
    for (const std::string& s : c.not_says) EXPECT_EQ(what.find(s), std::string::npos) << s << "\n" << what;
    const std::string caller = c.call == inference ? "inference" : "build";
    EXPECT_NE(err.text().find(error_line(caller + ": " + what)), std::string::npos) << err.text();
  }
}

}  // namespace
}  // namespace vexa
// clang-format on

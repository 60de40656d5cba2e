// ONNX's checks of a model from outside in a child process, and what its report says.
#include "vexa/model_graph/guarded_check.h"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "support/error.h"
#include "support/files.h"
#include "support/process.h"
#include "vexa/host_package/host_package.h"
#include "vexa/model_graph/custom_ops.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_GUARD_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// The macro GCC defines, where the test above is Clang's; both definitions are identical, so
// meeting both is no redefinition error.
#define VEXA_GUARD_ASAN 1
#endif

namespace vexa {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int64_t kMaxTimeoutSec = 2147483;
// Added to the child's own time limit, so that its alarm comes first and its report, with the
// stage and node, can still be read.
constexpr double kGraceSeconds = 5;

// VEXA_ONNX_CHECK_TIMEOUT_SEC, when set.
std::optional<double> timeout_from_environment() {
  const char* v = std::getenv("VEXA_ONNX_CHECK_TIMEOUT_SEC");
  if (!v) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  const long long s = std::strtoll(v, &end, 10);
  // `end == v` catches text without digits, `*end` anything after them: "30s" stops at the 's' and
  // is an error, not 30 seconds.
  if (errno != 0 || end == v || *end || s < 1 || s > kMaxTimeoutSec)
    fail("VEXA_ONNX_CHECK_TIMEOUT_SEC must be a whole number of seconds from 1 to {}, not '{}'", kMaxTimeoutSec, v);
  return static_cast<double>(s);
}

// What the child's report says of the model it stopped on.
struct Report {
  size_t model = 0;
  std::string stage;
  std::vector<std::string> running;  // the nodes entered and not left, outermost first
  std::string last;                  // the node last entered in this stage
  bool memory = false;
  bool timeout = false;
  bool done = false;
};

// Each line is a key, then a tab and a value where there is one. After "stage", "enter A", "enter
// B", "leave", the running list holds A alone and `last` is B, so a stop at that point is blamed
// on A.
Report read_report(std::string_view out) {
  Report r;
  while (!out.empty()) {
    const size_t eol = out.find('\n');
    if (eol == std::string_view::npos) break;  // a line the child did not finish
    const std::string_view line = out.substr(0, eol);
    out.remove_prefix(eol + 1);
    const size_t tab = line.find('\t');
    const std::string_view key = line.substr(0, tab);
    const std::string_view value = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    if (key == "enter") {
      r.running.emplace_back(value);
      r.last = value;
    } else if (key == "leave") {
      // A "leave" without its "enter" is ignored, since pop_back on an empty vector is undefined.
      if (!r.running.empty()) r.running.pop_back();
    } else if (key == "stage" || key == "model") {
      if (key == "model") r.model = static_cast<size_t>(std::strtoull(std::string(value).c_str(), nullptr, 10));
      // A new model has no stage yet, and either line forgets the nodes, so that a message does
      // not name a node of an earlier stage or model.
      r.stage = key == "stage" ? std::string(value) : std::string();
      r.running.clear();
      r.last.clear();
    } else if (key == "memory") {
      r.memory = true;
    } else if (key == "timeout") {
      r.timeout = true;
    } else if (key == "done") {
      r.done = true;
    }
  }
  return r;
}

std::string signal_name(int sig) {
  // Gives the name without its prefix ("SEGV" for SIGSEGV), or null for a number it does not know.
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal";
}

std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

// A file that cannot be examined counts as 0 bytes and just adds nothing to the limits; it raises
// no error here.
uint64_t file_bytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool has_custom_op(const onnx::ModelProto* m) {
  // Without a parsed message the answer is no, which is why PendingOnnxCheck::finish asks again
  // with the message its caller read.
  if (!m) return false;
  for (const auto& n : m->graph().node())
    if (counts_as_custom_op(n.op_type())) return true;
  return false;
}

}  // namespace

OnnxCheckLimits onnx_check_limits(uint64_t bytes) {
  const auto s = platform_settings();
  OnnxCheckLimits l;
  // The environment's value replaces the whole sum, not just the base: unset, a 64 MiB model gets
  // the base time plus 64 times the per-MiB time. The memory limit below does not depend on it.
  l.seconds = timeout_from_environment().value_or(s->onnx_check_timeout +
                                                  s->onnx_check_timeout_per_mib * static_cast<double>(bytes) / kMiB);
  l.memory = s->onnx_check_memory + static_cast<uint64_t>(s->onnx_check_memory_per_byte * static_cast<double>(bytes));
  return l;
}

std::string onnx_check_tool_path() { return root_join({kOnnxCheckTool}); }

namespace {

// guarded_onnx_check; `stop` ends the child early (nothing refused then).
void run_guarded(const std::vector<GuardedModel>& models, const std::atomic<bool>* stop) {
  // Past this point `whats` has at least one entry, which whats.front() and whats.size() - 1 below
  // rely on.
  if (models.empty()) return;
  // Declared outside the loop so that the directory lasts until the child has read its files, and
  // made only when a model has to be written out.
  std::optional<TempDir> dir;
  std::vector<std::string> paths, whats;
  uint64_t bytes = 0;
  bool custom = false;
  for (size_t i = 0; i < models.size(); ++i) {
    const GuardedModel& m = models[i];
    std::string path = m.path;
    if (path.empty()) {
      if (!m.model) fail("A model for ONNX's checks has neither a file nor a message!");
      std::string data;
      if (!m.model->SerializeToString(&data)) fail("Cannot serialise the model {} for ONNX's checks!", m.what);
      if (!dir) dir.emplace("vexa-onnx-check-");
      path = dir->file("model" + std::to_string(i) + ".onnx");
      write_file_atomic(path, data, {.sync = false});
      bytes += data.size();
    } else {
      bytes += file_bytes(path);
    }
    // Must come before `path` is moved from. Both lists keep the order of `models`, since the
    // child reports a model by its index.
    whats.push_back(m.what.empty() ? fmt::format("'{}'", path) : m.what);
    paths.push_back(std::move(path));
    // One custom operator in any of the models turns the option on for the whole run.
    custom = custom || has_custom_op(m.model);
  }

  const OnnxCheckLimits limits = onnx_check_limits(bytes);
  std::vector<std::string> argv = {onnx_check_tool_path(), "--memory-limit", std::to_string(limits.memory),
                                   "--time-limit", fmt::format("{}", limits.seconds)};
  if (custom) argv.emplace_back("--custom");
  argv.insert(argv.end(), paths.begin(), paths.end());
  // The child's own alarm ends it at the limit with its report; this kills it, unreported,
  // when that fails. A Ctrl-C in a long call ends it too.
  ProcessOptions options{.timeout = limits.seconds + kGraceSeconds, .stop = stop, .interruptible = true};
#ifdef VEXA_GUARD_ASAN
  // The sanitiser's shadow memory fills the address space: its own RSS limit stands in. The
  // library is not instrumented: its crashes end the child by their signal, not a report.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended after the caller's own options, as the sanitiser lets a later setting override an
  // earlier one; the colon is added only when there is something to separate.
  options.env.emplace_back(
      "ASAN_OPTIONS",
      fmt::format("{}{}handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:hard_rss_limit_mb={}",
                  asan ? asan : "", asan && *asan ? ":" : "",
                  static_cast<uint64_t>(static_cast<double>(limits.memory) / kMiB)));
#endif

  ProcessResult r;
  try {
    r = run_process(argv, options);
  } catch (const ValueError& e) {
    fail("Can't run ONNX's checks of the model {} in a child process ({}); the installation is incomplete!",
         whats.front(), e.what());
  }
  const Report rep = read_report(r.out);
  // Exit status 0 is not enough: without the "done" line the child ended before completing its
  // work, and the model is refused below. A stopped child says nothing about the model.
  if ((r.ok() && rep.done) || r.stopped) return;

  // The index comes from the child's output, so it is clamped to the list.
  const std::string& what = whats[std::min(rep.model, whats.size() - 1)];
  // The exit status counts only if the child ended by itself. This is a plain error, not an
  // OnnxCheckRefusal, because the model was not judged.
  if (!r.timed_out && r.signal == 0 && r.exit_code == kOnnxCheckUnusable)
    fail("Can't run ONNX's checks of the model {} in a child process: {}", what, first_line(r.err));
  const std::string stage = rep.stage.empty() ? "reading of the model" : rep.stage;
  // Any one sign is enough: the report's line, the exit status, or the sanitiser's own message on
  // stderr.
  const bool memory = rep.memory || (!r.timed_out && r.exit_code == kOnnxCheckOutOfMemory) ||
                      r.err.find("rss limit exhausted") != std::string::npos;
  std::string node;
  if (!rep.running.empty())
    node = fmt::format(", in the node {}", rep.running.back());
  else if (!rep.last.empty())
    node = fmt::format(", after the node {} (the last whose inference it ran)", rep.last);

  const auto refuse = [](const std::string& msg) { throw OnnxCheckRefusal(msg); };
  // Time is tested before memory, and memory before the signal, so a child that reported its limit
  // and then died by a signal is described by the limit.
  if (r.timed_out || rep.timeout || (r.signal == 0 && r.exit_code == kOnnxCheckOutOfTime))
    refuse(fmt::format("The model {} is refused: ONNX's {} did not finish within {:.3g} s on it{}!", what, stage,
                       limits.seconds, node));
  if (memory) {
    // The child keeps within this process's own address-space limit where that is lower.
    std::optional<uint64_t> lower;
#ifndef VEXA_GUARD_ASAN
    // Read only to word the message: a lower limit inherited from this process is the one the
    // child ran into.
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(as.rlim_cur) < limits.memory)
      lower = static_cast<uint64_t>(as.rlim_cur);
#endif
    if (lower)
      refuse(fmt::format(
          "The model {} is refused: ONNX's {} ran out of the memory limit of {:.0f} MiB in force on it{}: this "
          "process's address-space limit (RLIMIT_AS, as `ulimit -v` sets it), which the check keeps, lower than its "
          "own "
          "limit of {:.0f} MiB. Raise the process's limit to check the model!",
          what, stage, static_cast<double>(*lower) / kMiB, node, static_cast<double>(limits.memory) / kMiB));
    refuse(fmt::format("The model {} is refused: ONNX's {} ran out of its memory limit of {:.0f} MiB on it{}!", what,
                       stage, static_cast<double>(limits.memory) / kMiB, node));
  }
  if (r.signal != 0)
    refuse(fmt::format("The model {} is refused: ONNX's {} crashed on it with signal {} ({}){}!", what, stage,
                       signal_name(r.signal), r.signal, node));
  // What remains is an exit with some other status, or with 0 but no "done" line.
  refuse(fmt::format("The model {} is refused: ONNX's {} crashed on it (exit status {}{}){}!", what, stage, r.exit_code,
                     r.err.empty() ? "" : ": " + first_line(r.err), node));
}

}  // namespace

void guarded_onnx_check(const std::vector<GuardedModel>& models) { run_guarded(models, nullptr); }

PendingOnnxCheck::PendingOnnxCheck(std::string path, std::string what)
    : path_(std::move(path)), what_(std::move(what)) {
  // Started in the body, once all members are initialised, because the thread uses them through
  // `this`; that is also why the object can't be copied.
  thread_ = std::thread([this] {
    try {
      run_guarded({{.path = path_, .what = what_}}, &stop_);
    } catch (...) {
      // An exception leaving a thread's function would end the process. It is kept here and read
      // only after join(), so it needs no lock.
      error_ = std::current_exception();
    }
  });
}

PendingOnnxCheck::~PendingOnnxCheck() {
  // Set before the join, which would otherwise wait for the check to run its course. After
  // finish() the thread is no longer joinable and nothing is left to do.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PendingOnnxCheck::finish(const onnx::ModelProto& model) {
  // A custom operator asks for the second form of the graph's inference: the check again,
  // with it.
  if (has_custom_op(&model)) stop_ = true;
  // To be called once: joining a thread a second time throws.
  thread_.join();
  // True here only for a model with a custom operator; whatever the first run found is dropped in
  // favour of the new one.
  if (stop_) return guarded_onnx_check_file(path_, &model, what_);
  if (error_) std::rethrow_exception(error_);
}

void guarded_onnx_check_file(const std::string& path, const onnx::ModelProto* model, std::string_view what) {
  guarded_onnx_check({{.model = model, .path = path, .what = std::string(what)}});
}

void guarded_onnx_check_model(const onnx::ModelProto& model, std::string_view what) {
  // The empty path is what makes run_guarded write the message to a temporary file.
  guarded_onnx_check({{.model = &model, .what = std::string(what)}});
}

}  // namespace vexa

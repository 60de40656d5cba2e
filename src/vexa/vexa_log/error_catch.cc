#include "vexa/vexa_log/error_catch.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <typeinfo>

#include <fmt/format.h>

#include "support/error.h"
#include "vexa/vexa_log/out_of_memory.h"

namespace vexa {

namespace {

struct RuleLog {
  std::mutex mu;
  std::optional<std::string> text;
};

RuleLog& rule_log() {
  static RuleLog r;
  return r;
}

// A frame of the optimizer module: its source lies in the opt_engine folder.
bool is_optimizer_file(std::string_view path) {
  if (path.find("/opt_engine/") != std::string_view::npos || path.starts_with("opt_engine/")) return true;
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.substr(0, base.find('.')) == "opt_engine";
}

std::string exception_type_name(const std::exception& ex) {
  if (typeid(ex) == typeid(ValueError) || typeid(ex) == typeid(ReportedError)) return "ValueError";
  return value_text_detail::type_name(typeid(ex));
}

// The text the caller is given: the system's own errors by their message, others (from the
// standard library) after their type name.
std::string error_message(const std::exception& ex) {
  const std::string type = exception_type_name(ex);
  if (type == "ValueError" || type.starts_with("vexa::")) return ex.what();
  return fmt::format("{}: {}", type, ex.what());
}

}  // namespace

void set_op_fuse_log_cache(std::string text) {
  std::lock_guard<std::mutex> lock(rule_log().mu);
  rule_log().text = std::move(text);
}

void clear_op_fuse_log_cache() {
  std::lock_guard<std::mutex> lock(rule_log().mu);
  rule_log().text.reset();
}

bool has_op_fuse_log_cache() {
  std::lock_guard<std::mutex> lock(rule_log().mu);
  return rule_log().text.has_value();
}

std::string op_fuse_log_cache() {
  std::lock_guard<std::mutex> lock(rule_log().mu);
  return rule_log().text.value_or(std::string());
}

std::string format_trace(const std::vector<TraceFrame>& frames, const std::exception& ex) {
  std::string s = "Traceback (most recent call last):\n";
  for (const TraceFrame& f : frames) s += fmt::format("  File \"{}\", line {}, in {}\n", f.file, f.line, f.function);
  s += exception_type_name(ex);
  if (const std::string_view what = ex.what(); !what.empty()) {
    s += ": ";
    s += what;
  }
  s += "\n";
  return s;
}

int show_variable_in_error_line(const TraceFrame& frame) {
  std::string mesg = fmt::format("\nError line: {}:{} in {}\n", frame.file, frame.line, frame.function);
  std::vector<const std::pair<std::string, std::string>*> names, attrs;
  for (const auto& v : frame.values) (v.first.find('.') == std::string::npos ? names : attrs).push_back(&v);
  if (!names.empty()) {
    mesg += "variables found in locals:\n";
    std::vector<std::string_view> printed;
    for (const auto* v : names) {
      if (std::find(printed.begin(), printed.end(), v->first) != printed.end()) continue;
      printed.push_back(v->first);
      mesg += fmt::format("  {} : {}\n", v->first, v->second);
    }
  }
  if (!attrs.empty()) {
    mesg += "attrs found in locals:\n";
    for (const auto* v : attrs) mesg += fmt::format("  {} : {}\n", v->first, v->second);
  }
  VEXALog::w(mesg);
  return 0;
}

void catch_error_in_traceback(const std::vector<TraceFrame>& frames) {
  for (const TraceFrame& f : frames)
    if (is_optimizer_file(f.file) && has_op_fuse_log_cache()) VEXALog::w(op_fuse_log_cache());
  const TraceFrame* last_vexa_frame = nullptr;
  for (const TraceFrame& f : frames)
    if (f.file.find("vexa") != std::string::npos) last_vexa_frame = &f;
  if (!VEXALog::release() && last_vexa_frame) show_variable_in_error_line(*last_vexa_frame);
}

void error_catch_wrapper(const TraceScope& scope, const std::exception& ex) {
  const auto* reported = dynamic_cast<const ReportedError*>(&ex);
  std::vector<TraceFrame> frames = take_trace(scope);
  // An outer wrapper of a failure that an inner one already handled adds nothing.
  if (reported && reported->traced()) throw ReportedError(ex.what(), true, reported->where());
  catch_error_in_traceback(frames);
  // An allocation that failed says where, with what the process held and a way out.
  const bool out_of_memory = dynamic_cast<const std::bad_alloc*>(&ex) != nullptr;
  const std::string message =
      out_of_memory ? out_of_memory_text(frames, scope.call_name(),
                                         dynamic_cast<const OutOfMemory*>(&ex) ? std::string_view(ex.what()) : "")
                    : error_message(ex);
  // A failure that no e() reported gets its one report here, under the name of the function
  // that raised it, else of the innermost frame (the engine call's own when no frame beneath
  // it was recorded).
  if (!reported) {
    std::string caller = frames.size() > 1 && !out_of_memory ? frames.back().function : scope.call_name();
    if (const auto* value_error = dynamic_cast<const ValueError*>(&ex))
      caller = bare_function_name(value_error->where().function_name());
    VEXALog::report(caller, message);
  }
  // The trace goes to the log files only: the console has shown the message once.
  VEXALog::logger().log_except(VEXALog::h_stdout().get(), level::DEBUG, format_trace(frames, ex));
  if (reported) throw ReportedError(message, true, reported->where());
  throw ReportedError(message, true);
}

}  // namespace vexa

// The wrapper of every public engine call: a failure becomes one report in the log (the
// error line, banner and version line of the error call, once; the optimizer's last rule
// sub-graph; the failing frame's context values in source builds; the trace, in the log
// files only) and a vexa::ValueError whose text is the message.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "vexa/vexa_log/logger.h"
#include "vexa/vexa_log/rule_log.h"
#include "vexa/vexa_log/trace.h"

namespace vexa {

// "Traceback (most recent call last):\n", then per frame, outermost first,
// '  File "<file>", line <n>, in <function>\n', then "<type>: <message>\n".
std::string format_trace(const std::vector<TraceFrame>& frames, const std::exception& ex);

// A warning with the rule-engine log for every optimizer frame while that log is set; then,
// in source builds, the dump of the innermost frame whose file path contains "vexa".
void catch_error_in_traceback(const std::vector<TraceFrame>& frames);

// One warning: the failing location and the frame's context values
// ("variables found in locals:" for plain names, "attrs found in locals:" for dotted ones).
// Returns 0.
int show_variable_in_error_line(const TraceFrame& frame);

// Reports the failure caught by error_catch (unless the error call already did) and throws
// the ValueError of the report: a ReportedError with the failure's message.
[[noreturn]] void error_catch_wrapper(const TraceScope& scope, const std::exception& ex);

// Runs f() and returns its result unchanged. A std::exception escaping it is reported and
// turned into vexa::ValueError(message); anything not derived from std::exception passes
// through untouched.
template <class F>
decltype(auto) error_catch(F&& f, std::source_location loc = std::source_location::current()) {
  TraceScope scope("error_catch_wrapper", loc);
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& ex) {
    error_catch_wrapper(scope, ex);
  }
}

}  // namespace vexa

// Call-context frames: the trace that a failure report shows in place of a traceback.
//
// Code opens a TraceScope at the top of a function (optionally attaching named context
// values). A frame that an exception unwinds is recorded, with its values rendered at that
// moment, in a per-thread trace; the error-catch wrapper takes the frames unwound beneath it.
// VEXALog::e marks its own call as the failing line of the innermost frame of its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vexa/vexa_log/value_text.h"

namespace vexa {

// "void ns::K::run(int) const" -> "run"; "... [with T = int]" dropped; a lambda is named by
// the function it is written in ("ns::K::run(int) const::<lambda()>" -> "run").
std::string bare_function_name(std::string_view function_name);

struct TraceFrame {
  std::string function;  // bare name
  std::string file;
  uint32_t line = 0;
  // Attached context values as _value_to_strings rendered them when the frame unwound
  // (empty in release builds, where nothing reads them).
  std::vector<std::pair<std::string, std::string>> values;
};

class TraceScope {
 public:
  explicit TraceScope(std::source_location loc = std::source_location::current());
  // A frame with an explicit function name (the wrapper's own entry).
  explicit TraceScope(std::string function, std::source_location loc = std::source_location::current());
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // Attaches a context value, rendered only when a failure unwinds this frame. An lvalue is
  // watched by reference, so its value at the failure is shown: it must outlive the guard
  // (declare the guard after it). An rvalue is kept as a copy.
  template <class T>
  TraceScope& value(std::string name, T&& v) {
    if constexpr (std::is_lvalue_reference_v<T>) {
      values_.emplace_back(std::move(name), [&v] { return _value_to_strings(v); });
    } else {
      values_.emplace_back(std::move(name), [c = std::decay_t<T>(std::forward<T>(v))] { return _value_to_strings(c); });
    }
    return *this;
  }

  // Depth in this thread's stack of open frames (0 for the outermost).
  size_t depth() const { return depth_; }
  // The bare name of the function that opened the frame (for the wrapper's own frame, the
  // engine call it wraps).
  std::string call_name() const { return bare_function_name(function_name_); }
  TraceFrame snapshot() const;

 private:
  friend void mark_error_site(std::source_location loc, std::string_view msg);

  std::string explicit_name_;
  const char* function_name_;
  const char* file_;
  uint32_t line_;
  size_t depth_;
  int uncaught_at_open_;
  size_t msg_slot_ = SIZE_MAX;  // the entry of values_ holding the message of the last e()
  std::vector<std::pair<std::string, std::function<std::string()>>> values_;
};

// Called by VEXALog::e before it throws: starts a new trace whose innermost frame is the
// caller's open frame (its line becomes the line of the call, and `msg` is attached), or a
// frame of its own when the caller opened none.
void mark_error_site(std::source_location loc, std::string_view msg);

// The frames a failure unwound beneath `scope`, outermost first, preceded by `scope`'s own
// frame; they are removed from this thread's trace.
std::vector<TraceFrame> take_trace(const TraceScope& scope);

}  // namespace vexa

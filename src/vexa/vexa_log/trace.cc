#include "vexa/vexa_log/trace.h"

#include <cctype>
#include <cstring>
#include <exception>

#include "vexa/vexa_log/logger.h"

namespace vexa {

std::string bare_function_name(std::string_view s) {
  if (const size_t w = s.find(" [with "); w != std::string_view::npos) s = s.substr(0, w);
  // A lambda is named by the function around it: gcc writes "f(int)::<lambda(int)>", clang
  // "auto f(int)::(anonymous class)::operator()(int) const".
  for (const std::string_view mark : {std::string_view("::<lambda"), std::string_view("::(anonymous class)::")})
    if (const size_t at = s.find(mark); at != std::string_view::npos && at > 0) {
      s = s.substr(0, at);
      break;
    }
  if (s.ends_with(">") && s.rfind("<lambda") != std::string_view::npos) return "<lambda>";
  // Cut the parameter list: the parenthesis matching the last ')'.
  size_t close = s.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')')
        ++depth;
      else if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  // "operator<", "operator()", "operator bool" keep their own text.
  for (size_t pos = s.rfind("operator"); pos != std::string_view::npos;
       pos = pos ? s.rfind("operator", pos - 1) : std::string_view::npos) {
    const bool starts = pos == 0 || s[pos - 1] == ':' || s[pos - 1] == ' ';
    const char next = pos + 8 < s.size() ? s[pos + 8] : '\0';
    const bool word_end = !(std::isalnum(static_cast<unsigned char>(next)) || next == '_');
    if (starts && word_end) return std::string(s.substr(pos));
  }
  // The last component after "::" or the return type, outside template brackets.
  int depth = 0;
  size_t start = 0;
  for (size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (c == '>')
      ++depth;
    else if (c == '<' && depth > 0)
      --depth;
    else if (depth == 0 && (c == ' ' || (c == ':' && i > 0 && s[i - 1] == ':'))) {
      start = i + 1;
      break;
    }
  }
  std::string_view name = s.substr(start);
  // The body of a public engine call goes by the call's own name.
  if (name.size() > 5 && name.ends_with("_impl")) name.remove_suffix(5);
  return std::string(name);
}

namespace {

struct Recorded {
  size_t depth;
  TraceFrame frame;
};

// This thread's open frames and the frames of the failure being unwound, innermost first.
struct ThreadTrace {
  std::vector<TraceScope*> open;
  std::vector<Recorded> unwound;

  void discard_deeper_than(size_t depth) {
    while (!unwound.empty() && unwound.front().depth > depth) unwound.erase(unwound.begin());
  }
};

ThreadTrace& thread_trace() {
  thread_local ThreadTrace t;
  return t;
}

}  // namespace

TraceScope::TraceScope(std::source_location loc) : TraceScope(std::string(), loc) {}

TraceScope::TraceScope(std::string function, std::source_location loc)
    : explicit_name_(std::move(function)),
      function_name_(loc.function_name()),
      file_(loc.file_name()),
      line_(loc.line()),
      uncaught_at_open_(std::uncaught_exceptions()) {
  ThreadTrace& t = thread_trace();
  depth_ = t.open.size();
  t.open.push_back(this);
}

TraceScope::~TraceScope() {
  ThreadTrace& t = thread_trace();
  if (!t.open.empty() && t.open.back() == this) t.open.pop_back();
  if (std::uncaught_exceptions() > uncaught_at_open_) {
    try {
      // A failure unwinding from deeper or equal depth than the last record is a new one.
      if (!t.unwound.empty() && t.unwound.back().depth <= depth_) t.unwound.clear();
      t.unwound.push_back({depth_, snapshot()});
    } catch (...) {
      // Recording must never end the process while an exception is in flight.
    }
  } else {
    // Left normally: whatever failed beneath this frame was handled there.
    t.discard_deeper_than(depth_);
  }
}

TraceFrame TraceScope::snapshot() const {
  TraceFrame f;
  f.function = explicit_name_.empty() ? bare_function_name(function_name_) : explicit_name_;
  f.file = file_;
  f.line = line_;
  if (!VEXALog::release()) {
    for (const auto& [name, render] : values_) {
      std::string text;
      try {
        text = render();
      } catch (const std::exception& ex) {
        text = std::string("[no text: ") + ex.what() + "]";
      }
      f.values.emplace_back(name, std::move(text));
    }
  }
  return f;
}

void mark_error_site(std::source_location loc, std::string_view msg) {
  ThreadTrace& t = thread_trace();
  t.unwound.clear();
  TraceScope* inner = t.open.empty() ? nullptr : t.open.back();
  if (inner && inner->explicit_name_.empty() && std::strcmp(inner->function_name_, loc.function_name()) == 0 &&
      std::strcmp(inner->file_, loc.file_name()) == 0) {
    inner->line_ = loc.line();
    auto render = [m = std::string(msg)] { return _value_to_strings(m); };
    // An earlier e() of this frame whose failure was handled leaves its slot to this one.
    if (inner->msg_slot_ < inner->values_.size()) {
      inner->values_[inner->msg_slot_].second = std::move(render);
    } else {
      inner->msg_slot_ = inner->values_.size();
      inner->values_.emplace_back("msg", std::move(render));
    }
    return;
  }
  TraceFrame f;
  f.function = bare_function_name(loc.function_name());
  f.file = loc.file_name();
  f.line = loc.line();
  if (!VEXALog::release()) f.values.emplace_back("msg", _value_to_strings(msg));
  t.unwound.push_back({t.open.size(), std::move(f)});
}

std::vector<TraceFrame> take_trace(const TraceScope& scope) {
  ThreadTrace& t = thread_trace();
  std::vector<TraceFrame> frames{scope.snapshot()};
  for (auto it = t.unwound.rbegin(); it != t.unwound.rend(); ++it)
    if (it->depth > scope.depth()) frames.push_back(it->frame);
  t.discard_deeper_than(scope.depth());
  return frames;
}

}  // namespace vexa

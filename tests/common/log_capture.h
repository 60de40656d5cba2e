// Collects what the process logger emits while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexa/vexa_log/logger.h"

namespace vexa::test {

// The logger and this object share the sink through a shared pointer; the accessors return copies
// of what it has collected so far.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };
  LogCapture() : sink_(std::make_shared<Sink>()) { VEXALog::logger().add_handler(sink_); }
  ~LogCapture() {
    // The sink moves to a level above CRITICAL first, so that pruning at that level takes it out
    // and leaves sinks at the usual levels in place.
    sink_->set_level(level::CRITICAL + 1);
    VEXALog::logger().prune_handlers_at_level(level::CRITICAL + 1);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record as "<letter> <message>" with the colour codes removed.
  std::vector<std::string> lines() const { return sink_->lines; }
  std::vector<std::string> warnings() const { return with_prefix("W "); }
  std::vector<std::string> debugs() const { return with_prefix("D "); }

 private:
  struct Sink : LogSink {
    Sink() : LogSink(level::DEBUG) {}
    void write_line(std::string_view line) override {
      std::string s(line);
      // Searches again after each erase until the code no longer occurs, since one line may hold
      // it several times.
      for (std::string_view code : {kRedStart, kYellowStart, kColorReset})
        for (size_t p; (p = s.find(code)) != std::string::npos;) s.erase(p, code.size());
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    }
    std::vector<std::string> lines;
  };
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    // Matches at position 0 only: "W disk full" gives "disk full", while "I W x" is no warning.
    for (const auto& l : sink_->lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  std::shared_ptr<Sink> sink_;
};

}  // namespace vexa::test

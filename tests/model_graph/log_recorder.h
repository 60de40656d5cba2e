// Records the process logger's lines while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/vexa_log/logger.h"

namespace vexa::test {

class LogRecorder {
 public:
  LogRecorder() : sink_(std::make_shared<Sink>()) { VEXALog::logger().add_handler(sink_); }
  ~LogRecorder() { VEXALog::logger().prune_handlers_at_level(kLevel); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->lines;
  }
  // True when some line contains `text`.
  bool has(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static constexpr int kLevel = 1;  // below DEBUG: every record, and a level no other sink uses
  struct Sink : LogSink {
    Sink() : LogSink(kLevel) {}
    void write_line(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vexa::test

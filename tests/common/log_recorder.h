// Records the process logger's lines while it lives: every record by default, or from a
// given level on (kWarnings: warnings and errors).
#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/vexa_log/logger.h"

namespace vexa::test {

class LogRecorder {
 public:
  // Levels no other sink uses (the recorder's sink is found by its level on removal).
  static constexpr int kEvery = 1;      // below DEBUG: every record
  static constexpr int kWarnings = 29;  // warnings and errors

  explicit LogRecorder(int level = kEvery) : sink_(std::make_shared<Sink>(level)) {
    VEXALog::logger().add_handler(sink_);
  }
  ~LogRecorder() { VEXALog::logger().prune_handlers_at_level(sink_->level()); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // The lines as the logger wrote them.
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
  // The messages: the lines without the level name, the colours and the caller's name.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::string l : lines()) {
      if (!l.empty() && l.back() == '\n') l.pop_back();
      const size_t sp = l.find(' ');  // after the coloured level name
      std::string msg = sp == std::string::npos ? l : l.substr(sp + 1);
      for (std::string_view esc : {kRedStart, kYellowStart, kColorReset})
        for (size_t at; (at = msg.find(esc)) != std::string::npos;) msg.erase(at, esc.size());
      size_t id = 0;  // a leading "<function>: "
      while (id < msg.size() && (std::isalnum(static_cast<unsigned char>(msg[id])) || msg[id] == '_')) ++id;
      if (id > 0 && msg.compare(id, 2, ": ") == 0) msg.erase(0, id + 2);
      out.push_back(std::move(msg));
    }
    return out;
  }

 private:
  struct Sink : LogSink {
    explicit Sink(int level) : LogSink(level) {}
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

namespace vexa {
namespace test_common = test;
}

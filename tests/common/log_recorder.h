// Records the process logger's lines while it lives: every record by default, or from a
// given level on (kWarnings: warnings and errors).
#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lists.h"
#include "vexa/vexa_log/logger.h"

namespace vexa::test {

class LogRecorder {
 public:
  // Levels no sink of the system uses, so that its level-wise pruning of sinks never drops
  // the recorder's.
  static constexpr int kEvery = 1;      // below DEBUG: every record
  static constexpr int kWarnings = 29;  // warnings and errors

  explicit LogRecorder(int level = kEvery) : sink_(std::make_shared<Sink>(level)) {
    VEXALog::logger().add_handler(sink_);
  }
  // The sink moves to a level of its own to be the only one the pruning removes.
  ~LogRecorder() {
    sink_->set_level(kRemoved);
    VEXALog::logger().prune_handlers_at_level(kRemoved);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // Every record as "<level name> <message>" ("E", "W", "I", "D"), without the colours and
  // the final newline.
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
  // The messages: the lines without the level name and the caller's name.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      const size_t sp = l.find(' ');
      std::string msg = sp == std::string::npos ? l : l.substr(sp + 1);
      size_t id = 0;  // a leading "<function>: "
      while (id < msg.size() && (std::isalnum(static_cast<unsigned char>(msg[id])) || msg[id] == '_')) ++id;
      if (id > 0 && msg.compare(id, 2, ": ") == 0) msg.erase(0, id + 2);
      out.push_back(std::move(msg));
    }
    return out;
  }
  // The warning and the debug lines without their level name (the caller's name kept).
  std::vector<std::string> warnings() const { return with_prefix("W "); }
  std::vector<std::string> debugs() const { return with_prefix("D "); }

 private:
  static constexpr int kRemoved = level::CRITICAL + 1;

  struct Sink : LogSink {
    explicit Sink(int level) : LogSink(level) {}
    void write_line(std::string_view line) override {
      std::string s(line);
      for (std::string_view code : {kRedStart, kYellowStart, kColorReset})
        for (size_t at; (at = s.find(code)) != std::string::npos;) s.erase(at, code.size());
      if (!s.empty() && s.back() == '\n') s.pop_back();
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(std::move(s));
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::vector<std::string> with_prefix(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  std::shared_ptr<Sink> sink_;
};

}  // namespace vexa::test

namespace vexa {
namespace test_common = test;
}

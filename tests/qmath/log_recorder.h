// Records the lines of the process logger while it lives: warnings and errors, or every
// line from `level` on.
#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/vexa_log/logger.h"

namespace vexa::qtest {

class LogRecorder {
 public:
  // `level`: a level no other sink uses (the recorder's sink is found by it on removal).
  explicit LogRecorder(int level = kLevel) : sink_(std::make_shared<Sink>(level)) {
    VEXALog::logger().add_handler(sink_);
  }
  ~LogRecorder() { VEXALog::logger().prune_handlers_at_level(sink_->level()); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // The messages, without the level letter and the caller's name.
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->lines;
  }

 private:
  static constexpr int kLevel = 29;  // warnings and errors; a level no other sink uses
  struct Sink : LogSink {
    explicit Sink(int level) : LogSink(level) {}
    void write_line(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      const size_t sp = l.find(' ');  // after the coloured level name
      std::string msg = sp == std::string::npos ? l : l.substr(sp + 1);
      for (std::string_view esc : {kRedStart, kYellowStart, kColorReset})
        for (size_t at; (at = msg.find(esc)) != std::string::npos;) msg.erase(at, esc.size());
      size_t id = 0;  // a leading "<function>: "
      while (id < msg.size() && (std::isalnum(static_cast<unsigned char>(msg[id])) || msg[id] == '_')) ++id;
      if (id > 0 && msg.compare(id, 2, ": ") == 0) msg.erase(0, id + 2);
      lines.push_back(msg);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace vexa::qtest

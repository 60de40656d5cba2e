// Test helpers: capture what a file descriptor receives, and return the process logger to
// a known state between tests (its state is process-wide).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vexa/vexa_log/logger.h"

namespace vexa::test {

// Points fd 1 or 2 at a temporary file until text() is called (or the capture ends).
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(fd);
    ::dup2(::fileno(file_), fd);
  }
  ~Capture() { restore(); }
  std::string text() {
    restore();
    std::rewind(file_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(fd_ == 1 ? stdout : stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::FILE* file_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Drops every file sink (through the level-50 pruning) and sets the console level.
inline void reset_logger(int console_level) {
  VEXALog::h_stdout()->set_level(console_level);
  for (const auto& h : VEXALog::logger().handlers())
    if (h != VEXALog::h_stdout()) h->set_level(level::CRITICAL);
  VEXALog::logger().prune_handlers_at_level(level::CRITICAL);
}

// Console colours on every stream while the tests run, so that captured output shows them.
class ColourOnEveryStream : public ::testing::Environment {
 public:
  void SetUp() override { set_colour_override(true); }
  void TearDown() override { set_colour_override(std::nullopt); }
};

inline std::string temp_path(const std::string& name) {
  return (::testing::TempDir().empty() ? std::string("/tmp/") : ::testing::TempDir()) + name + "_" +
         std::to_string(::getpid());
}

}  // namespace vexa::test

#include "vexa/vexa_log/progress.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "support/interrupt.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

ProgressBar::ProgressBar(std::string desc, int64_t total, int ncols)
    : desc_(std::move(desc)), total_(std::max<int64_t>(total, 1)), ncols_(ncols), errors_(reported_errors()) {
  refresh();
}

std::string ProgressBar::text() const {
  const int64_t shown = std::clamp<int64_t>(n, 0, total_);
  const int64_t pct = shown * 100 / total_;
  const std::string head = fmt::format("{}: {:3d}%|", desc_, pct);
  const std::string tail = fmt::format("| {}/{}", shown, total_);
  const int64_t width = std::max<int64_t>(ncols_ - static_cast<int64_t>(head.size() + tail.size()), 10);
  const int64_t full = shown * width / total_;
  return head + std::string(static_cast<size_t>(full), '#') + std::string(static_cast<size_t>(width - full), ' ') +
         tail;
}

ProgressBar::~ProgressBar() { close(); }

void ProgressBar::refresh() {
  if (reported_errors() != errors_) return;  // ended by an error's report (on another thread too)
  const std::string line = "\r" + text();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  open_ = true;
  mark_console_line_open();
}

void ProgressBar::close() {
  if (!open_) return;
  open_ = false;
  if (!take_console_line_open()) return;  // a log line has ended it
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void ProgressBar::update(int64_t k) {
  n += k;
  refresh();
  // Every step of a long stage is a point where a stop asked for is honoured.
  check_interrupt();
}

void ProgressBar::set_description(std::string desc) {
  desc_ = std::move(desc);
  refresh();
}

}  // namespace vexa

// A text progress bar on standard error, redrawn in place: "<desc>: 41%|####      | 41/100".
// The description begins with the level letter ("I OpFusing 0"); the bar is `ncols` wide.
// A log line written to the console while the bar's line is open ends that line first; the
// bar is drawn again below it at its next redraw, unless it was an error's report (its line,
// the warning banner and the version): the bar ends with the error and is drawn no more.
#pragma once

#include <cstdint>
#include <string>

namespace vexa {

class ProgressBar {
 public:
  ProgressBar(std::string desc, int64_t total, int ncols = 100);
  // Closing ends the bar's line, so that what is written next starts on a line of its own.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Current value; set it, then refresh().
  int64_t n = 0;
  void refresh();
  // Advances by `k` and redraws; then a stop asked for (check_interrupt) is thrown.
  void update(int64_t k = 1);
  // Replaces the description and redraws.
  void set_description(std::string desc);
  // Ends the line; a later refresh() draws the bar again on a new line.
  void close();
  // The line the bar shows now.
  std::string text() const;

 private:
  std::string desc_;
  int64_t total_;
  int ncols_;
  bool open_ = false;
  uint64_t errors_ = 0;  // reported_errors() when the bar began
};

}  // namespace vexa

// The resident set of this process and its high-water mark, read from /proc/self.
#pragma once

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace vexa::bench {

// Resident pages that map files (the libraries' code and data).
inline double rss_file_mb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("RssFile:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
  return 0.0;
}

// Resident pages of anonymous executable mappings: the code that libraries compile at run time
// (oneDNN's kernels), the counterpart of the libraries' code in rss_file_mb().
inline double rss_compiled_code_mb() {
  std::ifstream f("/proc/self/smaps");
  bool counted = false;
  long kb = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]": named mappings ([vdso], files) are left out.
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode, path;
      header >> range >> perms >> offset >> dev >> inode >> path;
      counted = perms.size() >= 3 && perms[2] == 'x' && path.empty();
    } else if (counted && line.rfind("Rss:", 0) == 0) {
      kb += std::stol(line.substr(4));
    }
  }
  return static_cast<double>(kb) / 1024.0;
}

// The page faults this process took that needed no read from disk (pages first touched).
inline long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

inline double rss_mb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The high-water mark of this process image since the last reset_peak() (getrusage's
// maximum would include the RSS of a parent that forked and executed us).
inline double peak_rss_mb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// Starts the high-water mark afresh from the current resident set.
inline void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

}  // namespace vexa::bench

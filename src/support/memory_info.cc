#include "support/memory_info.h"

#include <malloc.h>

#include <atomic>
#include <fstream>
#include <string>

namespace vexa {

namespace {

// The value in kB of the line "<key>: <n> kB" of a /proc file, in bytes.
std::optional<uint64_t> proc_kb(const char* file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      try {
        return static_cast<uint64_t>(std::stoull(line.substr(key.size() + 1))) * 1024;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  return std::nullopt;
}

std::atomic<size_t> g_buffer_limit{0};

}  // namespace

MemoryInfo memory_info() {
  MemoryInfo m;
  m.resident = proc_kb("/proc/self/status", "VmRSS").value_or(0);
  m.peak = proc_kb("/proc/self/status", "VmHWM").value_or(0);
  m.available = proc_kb("/proc/meminfo", "MemAvailable");
  return m;
}

void release_free_memory() {
  // Below this the trim and the faults of the pages taken again cost more than they give.
  constexpr size_t kWorthTrimming = size_t{32} << 20;
  if (mallinfo2().fordblks >= kWorthTrimming) malloc_trim(0);
}

void set_buffer_limit_for_tests(size_t bytes) { g_buffer_limit.store(bytes, std::memory_order_relaxed); }
size_t buffer_limit_for_tests() { return g_buffer_limit.load(std::memory_order_relaxed); }

}  // namespace vexa

#include "support/memory_info.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VEXA_MEMORY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXA_MEMORY_ASAN 1
#endif
#endif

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

// The number a control group's file holds; none for "max", a limit beyond any memory, or a
// file that is not there.
std::optional<uint64_t> group_number(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  try {
    const uint64_t v = std::stoull(text);
    if (v >= (uint64_t{1} << 62)) return std::nullopt;  // the unset limit of the first hierarchy
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The memory limit of the process's control group or of one above it that leaves the least
// room: the unified hierarchy's memory.max and memory.current, else the first hierarchy's
// memory.limit_in_bytes and memory.usage_in_bytes, each under the mount's root for a group
// whose path the mount does not show (a container's own group).
void read_group_limit(MemoryInfo& m) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = line.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    const bool unified = controllers.empty() && line.compare(0, a, "0") == 0;
    bool memory = false;
    std::stringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');) memory = memory || c == "memory";
    if (!unified && !memory) continue;
    const std::string root = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    const char* limit_file = unified ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage_file = unified ? "/memory.current" : "/memory.usage_in_bytes";
    std::vector<std::string> groups;  // the group, then each one above it up to the root
    for (std::string p = path.empty() ? "/" : path;;) {
      groups.push_back(p);
      if (p == "/") break;
      const size_t cut = p.rfind('/');
      p = cut == 0 || cut == std::string::npos ? "/" : p.substr(0, cut);
    }
    for (const std::string& p : groups) {
      const std::string dir = root + (p == "/" ? "" : p);
      const std::optional<uint64_t> limit = group_number(dir + limit_file);
      if (!limit) continue;
      const uint64_t usage = group_number(dir + usage_file).value_or(0);
      const auto room = [](uint64_t l, uint64_t u) { return l > u ? l - u : 0; };
      if (!m.group_limit || room(*limit, usage) < room(*m.group_limit, m.group_usage)) {
        m.group_limit = limit;
        m.group_usage = usage;
        m.group = p;
      }
    }
  }
}

}  // namespace

MemoryInfo memory_info() {
  MemoryInfo m;
  m.resident = proc_kb("/proc/self/status", "VmRSS").value_or(0);
  m.peak = proc_kb("/proc/self/status", "VmHWM").value_or(0);
  m.available = proc_kb("/proc/meminfo", "MemAvailable");
  m.address_space = proc_kb("/proc/self/status", "VmSize").value_or(0);
  m.address_peak = proc_kb("/proc/self/status", "VmPeak").value_or(0);
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) m.address_limit = as.rlim_cur;
  read_group_limit(m);
  return m;
}

uint64_t bound_room(const MemoryInfo& m, MemoryBound b) {
  const auto less = [](uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; };
  switch (b) {
    case MemoryBound::address_space: return m.address_limit ? less(*m.address_limit, m.address_space) : UINT64_MAX;
    case MemoryBound::group: return m.group_limit ? less(*m.group_limit, m.group_usage) : UINT64_MAX;
    case MemoryBound::machine: break;
  }
  return m.available.value_or(UINT64_MAX);
}

MemoryBound reached_bound(const MemoryInfo& m) {
  MemoryBound best = MemoryBound::machine;
  for (const MemoryBound b : {MemoryBound::address_space, MemoryBound::group})
    if (bound_room(m, b) < bound_room(m, best)) best = b;
  return best;
}

void trim_heap() {
#ifndef VEXA_MEMORY_ASAN
  malloc_trim(0);
#endif
}

// Under AddressSanitizer glibc's heap is not the one in use: nothing to release, and its
// statistics read arenas the sanitiser's allocator never set up (a crash at exit).
void release_free_memory() {
#ifndef VEXA_MEMORY_ASAN
  // Below this the trim and the faults of the pages taken again cost more than they give.
  constexpr size_t kWorthTrimming = size_t{32} << 20;
  if (mallinfo2().fordblks >= kWorthTrimming) trim_heap();
#endif
}

void set_buffer_limit_for_tests(size_t bytes) { g_buffer_limit.store(bytes, std::memory_order_relaxed); }
size_t buffer_limit_for_tests() { return g_buffer_limit.load(std::memory_order_relaxed); }

void cap_child_blas_threads(std::vector<std::pair<std::string, std::string>>& env) {
  for (const char* sized : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"})
    if (std::getenv(sized)) return;
  for (const int limit : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit r{};
    if (::getrlimit(limit, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
      env.emplace_back("OPENBLAS_NUM_THREADS", "1");
      return;
    }
  }
}

}  // namespace vexa

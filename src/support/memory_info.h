// What the process and the machine hold of memory, read from /proc; and a test hook that makes
// large array storage fail as an exhausted system would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

struct MemoryInfo {
  uint64_t resident = 0;                  // bytes the process holds now (VmRSS)
  uint64_t peak = 0;                      // the most it has held (VmHWM)
  std::optional<uint64_t> available;      // what the machine can still give (MemAvailable)
  uint64_t address_space = 0;             // bytes of address space the process has mapped (VmSize)
  uint64_t address_peak = 0;              // the most it has mapped (VmPeak)
  std::optional<uint64_t> address_limit;  // its address-space limit in force (RLIMIT_AS), none: unlimited
  // The memory limit of the control group that leaves the process the least room (its own
  // or one above it), with what the group holds; none where no group sets one.
  std::optional<uint64_t> group_limit;
  uint64_t group_usage = 0;
  std::string group;  // that group's path
};

// Zeros (and no `available`, limit or group) where /proc and the system do not tell.
MemoryInfo memory_info();

// Adds to `env`, the environment of a child that loads OpenBLAS (Python with numpy or torch),
// OPENBLAS_NUM_THREADS=1 where the process runs under an address-space or data limit and its
// environment sizes none of the library's threads: OpenBLAS maps a buffer of 128 MiB for each
// thread of its own (one a core), and where the limit leaves no room for one its allocator
// retries for ever.
void cap_child_blas_threads(std::vector<std::pair<std::string, std::string>>& env);

// What ran out when an allocation failed: the limit that leaves the process the least room.
enum class MemoryBound { machine, address_space, group };
MemoryBound reached_bound(const MemoryInfo& m);
// The room that bound left (limit less what it counts), in bytes.
uint64_t bound_room(const MemoryInfo& m, MemoryBound b);

// Gives the pages of the heap's free blocks back to the kernel with malloc_trim. Nothing under
// AddressSanitizer: its allocator is not the C library's, whose unused heap the trim would
// first set up, racing with a trim in another thread.
void trim_heap();

// Gives the pages of the heap's free blocks back to the system: a stage that let large
// temporaries go on the heap leaves no resident memory behind for the next one. A heap with
// less than 32 MiB free is left as it is.
void release_free_memory();

// Array storage of more than `bytes` (0: no limit) refused with std::bad_alloc from here on,
// in every thread: a test's stand-in for a machine without that much memory.
void set_buffer_limit_for_tests(size_t bytes);
size_t buffer_limit_for_tests();

}  // namespace vexa

// What the process and the machine hold of memory, read from /proc; and a test hook that makes
// large array storage fail as an exhausted system would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vexa {

struct MemoryInfo {
  uint64_t resident = 0;              // bytes the process holds now (VmRSS)
  uint64_t peak = 0;                  // the most it has held (VmHWM)
  std::optional<uint64_t> available;  // what the machine can still give (MemAvailable)
};

// Zeros (and no `available`) where /proc does not tell.
MemoryInfo memory_info();

// Gives the pages of the heap's free blocks back to the system: a stage that let large
// temporaries go on the heap leaves no resident memory behind for the next one. A heap with
// less than 32 MiB free is left as it is.
void release_free_memory();

// Array storage of more than `bytes` (0: no limit) refused with std::bad_alloc from here on,
// in every thread: a test's stand-in for a machine without that much memory.
void set_buffer_limit_for_tests(size_t bytes);
size_t buffer_limit_for_tests();

}  // namespace vexa

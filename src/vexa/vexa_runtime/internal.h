// Helpers shared by the runtime object's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {
struct VEXAApiLib;
}

namespace vexa::runtime_detail {

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// The first `len` bytes of a library-filled buffer of `capacity` bytes as text, one
// character per byte: a length of 0 or less gives "", a length beyond the buffer throws
// VEXARuntimeError naming the entry point, a byte of 0x80 or above throws TextDecodeError.
std::string bytes_text(const char* buf, size_t capacity, int64_t len, std::string_view entry, std::string_view what);

// A failing library result as messages report it: the name of `code` (its number when the
// table has none), then ": " and the library's reason when it gives one (vexa_last_error,
// asked right after the failing call on the same thread). With `host_memory` (the virtual
// board, whose memory is this process's), VEXA_ERR_MALLOC_FAIL throws OutOfMemory instead:
// the engine's report of an out-of-memory says the step, the memory and what may be done.
std::string failure(const VEXAApiLib& lib, int64_t code, bool host_memory = false);

}  // namespace vexa::runtime_detail

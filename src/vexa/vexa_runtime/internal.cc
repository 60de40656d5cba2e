/*
 * Turns text and result codes from the runtime library into strings that messages and version
 * parsing can use. Text is checked for length and for plain ASCII before it is returned, and a
 * failing code is joined with the library's own reason. Building that message can itself throw.
 */
#include "vexa/vexa_runtime/internal.h"

#include <cctype>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa::runtime_detail {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string bytes_text(const char* buf, size_t capacity, int64_t len, std::string_view entry, std::string_view what) {
  if (len <= 0) return "";
  // The sign was dealt with above, so the cast keeps the value. The test must precede the copy,
  // which would otherwise read past buf.
  if (static_cast<uint64_t>(len) > capacity)
    throw VEXARuntimeError(
        fmt::format("{} reported {} bytes of {}, more than its {}-byte buffer holds", entry, len, what, capacity));
  std::string out(buf, static_cast<size_t>(len));
  for (size_t i = 0; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) >= 0x80)
      throw TextDecodeError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {} of the {} of {}",
                                        static_cast<unsigned char>(out[i]), i, what, entry));
  return out;
}

std::string failure(const VEXAApiLib& lib, int64_t code, bool host_memory) {
  const std::string text = ret_code_name(code);
  // Read first, before other library calls can replace the reason.
  const std::string reason = last_error_text(lib.vexa_last_error);
  if (host_memory && text == "VEXA_ERR_MALLOC_FAIL")
    throw OutOfMemory(fmt::format("the virtual board's {}{}", text, reason.empty() ? "" : ": " + reason));
  return reason.empty() ? text : text + ": " + reason;
}

}  // namespace vexa::runtime_detail

#include "vexa/vexa_runtime/internal.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vexa/vexa_runtime/vexa_runtime.h"

namespace vexa::runtime_detail {

std::string lower(std::string_view s) {
  std::string out(s);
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

std::string failure(const VEXAApiLib& lib, int64_t code) {
  std::string text = ret_code_name(code);
  if (!lib.vexa_last_error) return text;
  constexpr long kMaxReason = 1 << 16;
  const long n = std::min(lib.vexa_last_error(nullptr, 0), kMaxReason);
  if (n <= 0) return text;
  std::string reason(static_cast<size_t>(n), '\0');
  const long got = lib.vexa_last_error(reason.data(), n);
  reason.resize(static_cast<size_t>(std::clamp(got, 0L, n)));
  return reason.empty() ? text : text + ": " + reason;
}

}  // namespace vexa::runtime_detail

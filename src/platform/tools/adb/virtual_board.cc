#include "virtual_board.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/error.h"

namespace vexa::vboard {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

std::string default_root() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
    return (fs::path(cache) / "vexa" / "virtual_board").string();
  if (const char* home = std::getenv("HOME"); home && *home)
    return (fs::path(home) / ".cache" / "vexa" / "virtual_board").string();
  fail("no folder for the virtual board: set VEXA_VIRTUAL_BOARD_ROOT");
}

bool within(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

}  // namespace

VirtualBoard virtual_board() {
  VirtualBoard b;
  b.chip = env_or("VEXA_VIRTUAL_BOARD_CHIP", b.chip);
  b.os = env_or("VEXA_VIRTUAL_BOARD_OS", b.os);
  b.aarch = env_or("VEXA_VIRTUAL_BOARD_AARCH", b.aarch);
  const std::string root = env_or("VEXA_VIRTUAL_BOARD_ROOT", "");
  b.root = fs::absolute(root.empty() ? default_root() : root).lexically_normal().string();
  while (b.root.size() > 1 && b.root.back() == '/') b.root.pop_back();
  return b;
}

namespace {
constexpr const char* kThreads = "VEXA_VIRTUAL_BOARD_THREADS";
}

std::optional<int64_t> board_threads() {
  const char* v = std::getenv(kThreads);
  if (!v || !*v) return std::nullopt;
  const std::string_view text(v);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

void publish_board_threads(int64_t n) {
  if (n < 1 || board_threads() == n) return;
  ::setenv(kThreads, std::to_string(n).c_str(), 1);
}

std::optional<std::string> host_path(const VirtualBoard& board, std::string_view board_path) {
  const fs::path rel = fs::path(board_path).relative_path().lexically_normal();
  if (!rel.empty() && *rel.begin() == "..") return std::nullopt;
  const fs::path root(board.root);
  const fs::path p = rel.empty() || rel == "." ? root : root / rel;
  // Links inside the board resolve within it or not at all.
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec || !within(real, real_root)) return std::nullopt;
  return p.string();
}

}  // namespace vexa::vboard

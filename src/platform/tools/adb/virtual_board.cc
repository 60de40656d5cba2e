/*
 * Builds the description of the virtual board from environment variables and maps paths on that
 * board to host paths under its root folder. virtual_board stores the root absolute and
 * normalized, and host_path uses it as the base of each path it hands out. host_path checks the
 * path text first, then checks again with symbolic links resolved.
 */
#include "virtual_board.h"

#include <cstdlib>
#include <filesystem>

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

// Compares whole components, so /a/bc is not within /a/b, while a path equal to root is.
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

std::optional<std::string> host_path(const VirtualBoard& board, std::string_view board_path) {
  // The leading slash goes first, so /data/../etc becomes etc, while /../etc keeps its .. and is
  // refused.
  const fs::path rel = fs::path(board_path).relative_path().lexically_normal();
  if (!rel.empty() && *rel.begin() == "..") return std::nullopt;
  const fs::path root(board.root);
  const fs::path p = rel.empty() || rel == "." ? root : root / rel;
  // Links inside the board resolve within it or not at all.
  std::error_code ec;
  // The root is resolved too, since a root reached through a link would otherwise not match the
  // resolved path.
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(p, ec);
  if (ec || !within(real, real_root)) return std::nullopt;
  return p.string();
}

}  // namespace vexa::vboard

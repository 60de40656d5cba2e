// The virtual board that the host-side stand-ins speak for: its facts and its root folder,
// from the environment so that every stand-in program and library sees the same board.
//   VEXA_VIRTUAL_BOARD_CHIP   chip name            (default "qz0400")
//   VEXA_VIRTUAL_BOARD_OS     "Linux" or "Android" (default "Linux")
//   VEXA_VIRTUAL_BOARD_AARCH  "aarch64" or "aarch32" (default "aarch64")
//   VEXA_VIRTUAL_BOARD_ROOT   the board's root folder (default vexa/virtual_board in the folder named
//                             by XDG_CACHE_HOME, else .cache/vexa/virtual_board in HOME)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa::vboard {

struct VirtualBoard {
  std::string serial = "vexa-virtual-board";
  std::string chip = "qz0400";
  std::string os = "Linux";
  std::string aarch = "aarch64";
  std::string root;  // absolute
};

// The board the environment describes; ValueError when no root folder can be named.
VirtualBoard virtual_board();

// The host path of a board path inside the root folder; none when the path would leave
// it (a ".." above "/", or a symbolic link that points outside).
std::optional<std::string> host_path(const VirtualBoard& board, std::string_view board_path);

}  // namespace vexa::vboard

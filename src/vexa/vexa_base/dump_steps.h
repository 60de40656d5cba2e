// The host-side steps of the on-board tensor dump, apart for their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vexa/vexa_platform/vexa_platform.h"

namespace vexa {

// The folder a board path names: its last component, none when that is empty, "." or "..".
std::optional<std::string> dump_folder_name(std::string_view board_path);

// Creates `runtime` (one level) or removes every entry of it whose name does not begin with
// a dot; links are removed, never followed, and a `runtime` that is a link is refused.
void empty_dump_folder(const std::string& runtime);

// Pulls the board folder `board_path` into a fresh folder under `runtime` and moves it to
// `runtime`/npy, which it returns. A board path naming no folder, a failed pull (with adb's
// status and text) or a failed rename is an error; the fresh folder is removed in any case.
std::string pull_dump_folder(const AdbPath& adb, const DeviceId& device, const std::string& board_path,
                             const std::string& runtime);

// Removes the board's dump folder `board_path` once its tensors are pulled (each run with
// dumps leaves one more on the board); a failure is warned about. A path that names no
// folder, is not absolute or holds a quote is left alone, with a warning.
void remove_board_dump(const AdbPath& adb, const DeviceId& device, const std::string& board_path);

// The text copy of every "_float.npy" / "_int64.npy" file of `npy` in `runtime`, as float32,
// in dump order: "<tensor>.txt" for a name of the dump pattern (limit_file_stem of the
// tensor part; "<tensor>_1.txt", ... for a later dump of the same part), else the file's
// name with ".txt" for ".npy". The board names its dumps by the device model's names:
// `user_parts` maps the tensor part of such a name to that of the user's name (file_name of
// each), which the copy takes, as the analysis names its files. No such file: "Can not get
// runtime dump data!".
void save_dump_texts(const std::string& runtime, const std::string& npy,
                     const std::unordered_map<std::string, std::string>& user_parts = {});

}  // namespace vexa

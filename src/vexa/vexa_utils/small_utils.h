// Small utilities: model-related file types, file-safe names, list flattening, dump text
// files and the edit distance behind option-name suggestions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/value.h"
#include "vexa/vexa_log/dump_file.h"  // init_dump_file: creates or empties a dump file

namespace vexa {

enum class VEXAFileType { model = 1, data = 2, quantize = 3, quantize_cfg = 4 };

// ".json", ".data", ".quantize", ".quantization.cfg"; none for any other value.
std::optional<std::string> fetch_vexa_file_extension(VEXAFileType file_type);

// `name` with every "/", ".", ":" and ";" replaced by "_". A result above kFileStemMax bytes
// keeps its longest prefix that ends between characters and leaves room for "_" and 16 hex
// digits of a hash of the whole name: a stem a file name can hold, and long names of one
// prefix stay apart.
inline constexpr size_t kFileStemMax = 200;
std::string file_name(std::string_view name);

// The leaves of `lst` depth-first, left to right; lists and tuples are branches at any
// depth, every other value (text, arrays, maps, None) is a leaf.
List list_flatten(const Value& lst);

// Appends `text` to the file (created when missing) and closes it; ValueError naming the
// path when it cannot be opened or written.
void dump_stdout_str(std::string_view text, const std::string& file_path);

// Levenshtein distance with unit costs over the characters (UTF-8 code points; a byte that
// is not valid UTF-8 counts as one character).
int64_t calculate_edit_distance(std::string_view word1, std::string_view word2);

}  // namespace vexa

// Small utilities: model-related file types, file-safe names, list flattening, dump text
// files and the edit distance behind option-name suggestions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "support/files.h"  // limit_file_stem
#include "support/value.h"
#include "vexa/vexa_log/dump_file.h"  // init_dump_file: creates or empties a dump file

namespace vexa {

enum class VEXAFileType { model = 1, data = 2, quantize = 3, quantize_cfg = 4 };

// ".json", ".data", ".quantize", ".quantization.cfg"; none for any other value.
std::optional<std::string> fetch_vexa_file_extension(VEXAFileType file_type);

// `name` with every "/", ".", ":" and ";" replaced by "_". The board names its dumps so.
std::string file_name(std::string_view name);

// The file-name stem of a tensor for every file the toolkit names after one:
// limit_file_stem(file_name(name)) (support/files.h: at most kMaxFileStem bytes).
std::string tensor_file_stem(std::string_view name);

// The file stems of one set of files. A tensor's stem is tensor_file_stem(name); a later
// tensor whose stem is taken already (a.b after a/b) gets the first free "<stem>_1",
// "<stem>_2", ... so that no two tensors share a file.
class TensorFileNames {
 public:
  // The stem of tensor `name`: the same for every call with the name.
  const std::string& stem(const std::string& name);
  // A stem for a file of its own: `base`, or the first free "<base>_<n>" when it is taken.
  std::string take(const std::string& base);

 private:
  std::unordered_map<std::string, std::string> by_name_;
  std::unordered_set<std::string> taken_;
};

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

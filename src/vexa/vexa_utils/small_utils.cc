/*
 * Turns tensor names into distinct file stems, flattens nested values, appends text to dump files
 * and measures the edit distance between two words. A stem passes through file_name and
 * limit_file_stem, and TensorFileNames then adds a suffix where two names end up alike. That class
 * holds the only state kept between calls, so which of two clashing tensors gets the plain stem
 * depends on which is asked for first. The edit distance decodes both words to code points before
 * comparing them.
 */
#include "vexa/vexa_utils/small_utils.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/files.h"

namespace vexa {

namespace {

// UTF-8 code points; a malformed byte stands for itself.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC3 is 110 followed by five payload bits, so two
    // bytes. A continuation byte in lead position gets 0 and is treated as malformed.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 0x2;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0x110000u + b);  // outside Unicode: never equal to a decoded character
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> fetch_vexa_file_extension(VEXAFileType file_type) {
  switch (file_type) {
    case VEXAFileType::model: return ".json";
    case VEXAFileType::data: return ".data";
    case VEXAFileType::quantize: return ".quantize";
    case VEXAFileType::quantize_cfg: return ".quantization.cfg";
  }
  return std::nullopt;
}

std::string file_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '.' || c == ':' || c == ';') c = '_';
  return out;
}

std::string tensor_file_stem(std::string_view name) { return limit_file_stem(file_name(name)); }

const std::string& TensorFileNames::stem(const std::string& name) {
  if (const auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  return by_name_.emplace(name, take(tensor_file_stem(name))).first->second;
}

std::string TensorFileNames::take(const std::string& base) {
  std::string candidate = base;
  // With "a_b" and "a_b_1" taken, a further "a_b" tries both and settles on "a_b_2".
  for (int64_t n = 1; taken_.contains(candidate); ++n) candidate = base + "_" + std::to_string(n);
  taken_.insert(candidate);
  return candidate;
}

List list_flatten(const Value& lst) {
  List out;
  // Explicit stack of (sequence, next position): deep nesting costs no native stack.
  std::vector<std::pair<const std::vector<Value>*, size_t>> stack;
  auto branch = [](const Value& v) -> const std::vector<Value>* {
    if (v.is_list()) return &v.as_list();
    if (v.is_tuple()) return &v.as_tuple();
    return nullptr;
  };
  if (const auto* top = branch(lst))
    stack.emplace_back(top, 0);
  else
    out.push_back(lst);
  while (!stack.empty()) {
    auto& [seq, pos] = stack.back();
    if (pos == seq->size()) {
      stack.pop_back();
      continue;
    }
    // The position advances before any push, because emplace_back may reallocate the stack and
    // leave seq and pos dangling. The item lives in the caller's value and is unaffected.
    const Value& item = (*seq)[pos++];
    if (const auto* inner = branch(item))
      stack.emplace_back(inner, 0);
    else
      out.push_back(item);
  }
  return out;
}

void dump_stdout_str(std::string_view text, const std::string& file_path) {
  const int fd = open_output_file(file_path, OutputOpen::append);
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    fail("cannot open '{}': {}", file_path, std::strerror(err));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Kept because fclose may change errno; the file is closed before either failure is reported.
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written) fail("cannot write '{}': {}", file_path, std::strerror(saved));
  if (!closed) fail("cannot write '{}': {}", file_path, std::strerror(errno));
}

int64_t calculate_edit_distance(std::string_view word1, std::string_view word2) {
  std::vector<uint32_t> a = code_points(word1);
  std::vector<uint32_t> b = code_points(word2);
  // The distance is symmetric, so the shorter word sets the row length and memory use.
  if (a.size() > b.size()) std::swap(a, b);
  std::vector<int64_t> distances(a.size() + 1);
  for (size_t i = 0; i < distances.size(); ++i) distances[i] = static_cast<int64_t>(i);
  std::vector<int64_t> next(a.size() + 1);
  // Each pass turns the row for i2 characters of b into the row for i2 + 1. For a = "b" and b =
  // "ab" the rows are [0, 1], [1, 1], [2, 1], so the distance is 1.
  for (size_t i2 = 0; i2 < b.size(); ++i2) {
    next[0] = static_cast<int64_t>(i2 + 1);
    for (size_t i1 = 0; i1 < a.size(); ++i1)
      next[i1 + 1] = a[i1] == b[i2] ? distances[i1] : 1 + std::min({distances[i1], distances[i1 + 1], next[i1]});
    std::swap(distances, next);
  }
  return distances.back();
}

}  // namespace vexa

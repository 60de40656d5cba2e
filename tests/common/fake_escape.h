// The escaping of the fake tools' table and call log: one record per line, fields
// separated by tabs, and \\ \t \n \r \0 inside a field.
#pragma once

#include <string>
#include <vector>

namespace vexa::test {

inline std::string escape_field(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
}

// The fields of one record, unescaped.
inline std::vector<std::string> unescape_fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      out.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char n = line[++i];
      out.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n == '0' ? '\0' : n;
    } else {
      out.back() += c;
    }
  }
  return out;
}

}  // namespace vexa::test

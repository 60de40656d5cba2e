// A data-only file of one Value (the load check's data files): nothing in it is executed
// when it is read, and a damaged or crafted file gives an error, never a crash.
//
// Layout, all integers little-endian:
//   "VEXAVAL" 0x01             magic and format version (8 bytes)
//   value                      one tagged value:
//     0 none | 1 bool: u8 | 2 int: i64 | 3 float: f64 bits | 4 text: u64 n, n bytes
//     5 bytes: u64 n, n bytes | 6 list, 7 tuple: u64 n, n values
//     8 map: u64 n, n times (u64 k, k key bytes, value)
//     9 array: u64 k, k bytes of the element type name, u64 rank, rank i64 dims,
//       the elements in C order as the Array holds them
#pragma once

#include <string>

#include "support/value.h"

namespace vexa {

// Written through a temporary file and a rename.
void save_value_file(const std::string& path, const Value& value);
// ValueError naming the path for a file that is missing, damaged or of another format.
Value load_value_file(const std::string& path);

}  // namespace vexa

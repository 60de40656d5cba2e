// numpy's .npy files (formats 1.0, 2.0 and 3.0), data only: object arrays are refused.
#pragma once

#include <string>
#include <string_view>

#include "support/array.h"
#include "support/files.h"

namespace vexa {

// Reads a .npy file: bool, int8..int64, uint8..uint64, float16/32/64 in any byte order;
// Fortran-ordered data comes back in C order. Throws ValueError naming the file on a bad
// magic or header, an unsupported element type and a truncated file.
Array load_npy(const std::string& path);
// The same array, read-only, over the file's pages mapped where its data is as an Array holds
// it (native byte order, C order, no bools, aligned to its elements): its pages are resident
// only as they are read, and leave with the last view. Any other file is read as load_npy does.
Array map_npy(const std::string& path);
// The element type and shape a .npy file holds, from its header alone; the file's errors as
// load_npy gives them (a file too short for its data included).
struct NpyInfo {
  DType dtype;
  Shape shape;
};
NpyInfo npy_info(const std::string& path);
// The same from the bytes of a .npy file; `what` names the source in errors.
Array parse_npy(std::string_view bytes, std::string_view what = "npy data");

// Writes the bytes np.save would write (format 1.0, or 2.0 for a very long header), through
// a temporary file and a rename. bfloat16, int4 and uint4 have no numpy type: ValueError.
void save_npy(const std::string& path, const Array& array, WriteOptions opts = {});
std::string npy_bytes(const Array& array);

}  // namespace vexa

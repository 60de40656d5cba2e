// The list types the tests write values and names in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

using Ints = std::vector<int64_t>;
using Floats = std::vector<float>;
using Doubles = std::vector<double>;       // ranges, scales
using Names = std::vector<std::string>;    // node, tensor and file names
using Strings = std::vector<std::string>;  // other texts: log lines, messages

}  // namespace vexa::test

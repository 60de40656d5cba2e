// JSON text as the model metadata holds it: Python's json.dumps with its defaults (members
// in insertion order, ", " between members and ": " after names, every character outside
// ASCII as a \uXXXX escape, surrogate pairs above U+FFFF).
#pragma once

#include <string>

#include "support/value.h"

namespace vexa {

// None, bools, numbers (floats as Python prints them; Infinity, NaN), texts, lists, tuples
// (as lists) and maps. Bytes, arrays and text that is not valid UTF-8 throw ValueError.
std::string json_dumps(const Value& v);

}  // namespace vexa

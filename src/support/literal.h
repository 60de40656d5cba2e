// Python literals read without evaluating anything (as ast.literal_eval): the printed form
// of dicts, lists, tuples, texts, bytes, numbers, True, False and None.
#pragma once

#include <string_view>

#include "support/value.h"

namespace vexa {

// Parses one literal filling the whole text (blanks around it allowed). Dict keys must be
// texts. Anything else (names, calls, operators other than a sign on a number, nesting
// deeper than 256 levels) throws ValueError naming the position.
Value parse_literal(std::string_view text);

}  // namespace vexa

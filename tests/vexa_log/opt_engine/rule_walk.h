// A stand-in for an optimizer stage: its source lies in an opt_engine folder.
#pragma once

#include <string>

namespace vexa::test {

// Sets the rule log to `log` (none: leaves it cleared) and fails inside a frame of its own.
void failing_rule_walk(const std::string* log);

}  // namespace vexa::test

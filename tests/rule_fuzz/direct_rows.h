// The rules in no table, each with the op chain it is called on.
#pragma once

#include <span>
#include <string>

#include "vexa/rules/common/rule.h"

namespace vexa::fuzz {

struct DirectRow {
  std::string module;
  RuleRow row;
};

std::span<const DirectRow> direct_rows();

}  // namespace vexa::fuzz

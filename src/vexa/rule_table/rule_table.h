// The rule registry: the rule modules' tables merged, in the modules' merge order
// (module_tables.h), into the three tables the rule engine walks, once, on first use, and
// read-only afterwards.
//
//   rule_table()      fuse stage:     every module's fuse table
//   convert_rules()   convert stage:  every module's convert table
//   hardware_rules()  hardware stage: every module's hardware table
//
// A key met again keeps its first position and takes the later row.
#pragma once

#include "vexa/rules/common/rule.h"

namespace vexa {

const RuleTable& rule_table();
const RuleTable& convert_rules();
const RuleTable& hardware_rules();

}  // namespace vexa

// The rule modules as the registry reads them: each module (src/vexa/rules/<module>, library
// vexa_rules_<module>) publishes its three tables through rules::<module>_rules(); the list
// of modules, in merge order, is the one in src/vexa/rule_table/CMakeLists.txt.
#pragma once

#include <span>
#include <string_view>

#include "vexa/rules/common/rule.h"

namespace vexa::rules {

struct RuleModule {
  std::string_view name;
  RuleGroups (*rules)();
};

// Every rule module, in merge order.
std::span<const RuleModule> rule_modules();
// The tables of the module `name`; ValueError naming it when there is no such module.
RuleGroups module_rules(std::string_view name);

}  // namespace vexa::rules

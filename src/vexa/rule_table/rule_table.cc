/*
 * Visits the rule modules in merge order, adds each one's groups to the fuse, convert and hardware
 * tables, and hands out const references to the results; a separate lookup returns a single
 * module's groups, unmerged.
 */
#include "vexa/rule_table/rule_table.h"

#include "support/error.h"
#include "vexa/rule_table/module_tables.h"

namespace vexa {

namespace {

struct Registry {
  RuleTable fuse, convert, hardware;
};

const Registry& registry() {
  // A function-local static is initialised once even if several threads arrive together.
  static const Registry r = [] {
    Registry out;
    for (const rules::RuleModule& m : rules::rule_modules()) {
      const RuleGroups g = m.rules();
      out.fuse.update(g.fuse);
      out.convert.update(g.convert);
      out.hardware.update(g.hardware);
    }
    return out;
  }();
  return r;
}

}  // namespace

const RuleTable& rule_table() { return registry().fuse; }
const RuleTable& convert_rules() { return registry().convert; }
const RuleTable& hardware_rules() { return registry().hardware; }

namespace rules {

RuleGroups module_rules(std::string_view name) {
  for (const RuleModule& m : rule_modules())
    if (m.name == name) return m.rules();
  fail("There is no rule module '{}'!", name);
}

}  // namespace rules

}  // namespace vexa

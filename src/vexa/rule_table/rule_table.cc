#include "vexa/rule_table/rule_table.h"

#include <initializer_list>

#include "vexa/rule_table/module_tables.h"

namespace vexa {

namespace {

struct Registry {
  RuleTable fuse, convert, hardware;
};

RuleTable merged(std::initializer_list<RuleTableView> tables) {
  RuleTable t;
  for (RuleTableView rows : tables) t.update(rows);
  return t;
}

const Registry& registry() {
  using namespace rules;
  // The modules' tables are read in the load order reduce, swap, pointwise, active, conv,
  // matmul, norm, lstm, dims; the merge order below differs from it.
  static const Registry r{
      .fuse = merged({fuse_lstm(), fuse_reduce(), fuse_pointwise(), fuse_active(), fuse_conv(), fuse_matmul(),
                      fuse_norm(), fuse_swap(), fuse_dims()}),
      .convert = merged({cvt_lstm(), cvt_reduce(), cvt_pointwise(), cvt_active(), cvt_conv(), cvt_matmul(), cvt_norm(),
                         cvt_swap(), cvt_dims()}),
      .hardware = merged({hw_matmul(), hw_dims()}),
  };
  return r;
}

}  // namespace

const RuleTable& rule_table() { return registry().fuse; }
const RuleTable& convert_rules() { return registry().convert; }
const RuleTable& hardware_rules() { return registry().hardware; }

}  // namespace vexa

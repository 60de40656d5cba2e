// The tables each rule module publishes, by module in the registry's load order. A rule
// module (src/vexa/rules/<module>, library vexa_rules_<module>) includes this header and
// defines its functions; the registry links every module folder that exists and stands
// empty tables in for the modules that have none yet (empty_tables.cc).
#pragma once

#include "vexa/rule_table/rule.h"

namespace vexa::rules {

RuleTableView fuse_reduce();
RuleTableView cvt_reduce();

RuleTableView fuse_swap();
RuleTableView cvt_swap();

RuleTableView fuse_pointwise();
RuleTableView cvt_pointwise();

RuleTableView fuse_active();
RuleTableView cvt_active();

RuleTableView fuse_conv();
RuleTableView cvt_conv();

RuleTableView fuse_matmul();
RuleTableView cvt_matmul();
RuleTableView hw_matmul();

RuleTableView fuse_norm();
RuleTableView cvt_norm();

RuleTableView fuse_lstm();
RuleTableView cvt_lstm();

RuleTableView fuse_dims();
RuleTableView cvt_dims();
RuleTableView hw_dims();

}  // namespace vexa::rules

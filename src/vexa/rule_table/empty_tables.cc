// Empty tables of the rule modules that have no folder yet (VEXA_RULES_<MODULE> is defined
// for each module folder that exists).
#include "vexa/rule_table/module_tables.h"

namespace vexa::rules {

#ifndef VEXA_RULES_REDUCE
// An empty view makes the registry's merge add no rows for the module. The guards work per module:
// one that defines these functions itself must also have its macro defined, or the linker would
// meet two definitions.
RuleTableView fuse_reduce() { return {}; }
RuleTableView cvt_reduce() { return {}; }
#endif
#ifndef VEXA_RULES_SWAP
RuleTableView fuse_swap() { return {}; }
RuleTableView cvt_swap() { return {}; }
#endif
#ifndef VEXA_RULES_POINTWISE
RuleTableView fuse_pointwise() { return {}; }
RuleTableView cvt_pointwise() { return {}; }
#endif
#ifndef VEXA_RULES_ACTIVE
RuleTableView fuse_active() { return {}; }
RuleTableView cvt_active() { return {}; }
#endif
#ifndef VEXA_RULES_CONV
RuleTableView fuse_conv() { return {}; }
RuleTableView cvt_conv() { return {}; }
#endif
#ifndef VEXA_RULES_MATMUL
RuleTableView fuse_matmul() { return {}; }
RuleTableView cvt_matmul() { return {}; }
// Of the modules here, only this one and dims have a hardware table next to the fuse and convert
// ones, so their guards cover three functions.
RuleTableView hw_matmul() { return {}; }
#endif
#ifndef VEXA_RULES_NORM
RuleTableView fuse_norm() { return {}; }
RuleTableView cvt_norm() { return {}; }
#endif
#ifndef VEXA_RULES_LSTM
RuleTableView fuse_lstm() { return {}; }
RuleTableView cvt_lstm() { return {}; }
#endif
#ifndef VEXA_RULES_DIMS
RuleTableView fuse_dims() { return {}; }
RuleTableView cvt_dims() { return {}; }
RuleTableView hw_dims() { return {}; }
#endif

}  // namespace vexa::rules

/*
 * Fails with a logged ValueError inside an open TraceScope.
 */
#include "rule_walk.h"

#include "vexa/vexa_log/error_catch.h"

namespace vexa::test {

void failing_rule_walk(const std::string* log) {
  TraceScope scope;
  // Null drops any log cached earlier.
  if (log)
    set_op_fuse_log_cache(*log);
  else
    clear_op_fuse_log_cache();
  VEXALog::e("rule failed");
}

}  // namespace vexa::test

// The rule engine's log of the last sub-graph a rule was tried on. The optimizer sets it
// while it walks its rules and clears it when the walk ends normally; a failure report
// shows it when the failure passed through the optimizer. Process-wide.
#pragma once

#include <string>

namespace vexa {

void set_op_fuse_log_cache(std::string text);
void clear_op_fuse_log_cache();
bool has_op_fuse_log_cache();
// The text; empty when not set.
std::string op_fuse_log_cache();

}  // namespace vexa

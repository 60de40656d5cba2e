// The rule engine's log of the last sub-graph a rule was tried on. The optimizer sets it
// while it walks its rules and clears it when the walk ends normally; a failure report
// shows it when the failure passed through the optimizer. Process-wide.
//
// Beside it, the reason a rule gives when it declines: a rule notes it just before it
// returns its empty result (see decline() in vexa/rule_table/rule.h), and the rule engine
// takes it after the call and keeps it with the rule key and the node. Per thread.
#pragma once

#include <optional>
#include <string>

namespace vexa {

void set_op_fuse_log_cache(std::string text);
void clear_op_fuse_log_cache();
bool has_op_fuse_log_cache();
// The text; empty when not set.
std::string op_fuse_log_cache();

// Records why the rule being tried declines (a later note replaces an earlier one).
void note_rule_decline(std::string reason);
// The reason noted since the last take, none when the rule noted nothing; clears it.
std::optional<std::string> take_rule_decline();

}  // namespace vexa

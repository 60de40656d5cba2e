/*
 * Keeps one decline reason per thread: a later note replaces an earlier one, and taking it empties
 * the slot.
 */
#include "vexa/vexa_log/rule_log.h"

#include <utility>

namespace vexa {

namespace {

std::optional<std::string>& decline_slot() {
  thread_local std::optional<std::string> slot;
  return slot;
}

}  // namespace

void note_rule_decline(std::string reason) { decline_slot() = std::move(reason); }

std::optional<std::string> take_rule_decline() {
  std::optional<std::string> out = std::move(decline_slot());
  // Moving from an optional leaves it engaged, so without this the next take would return a
  // leftover string.
  decline_slot().reset();
  return out;
}

}  // namespace vexa

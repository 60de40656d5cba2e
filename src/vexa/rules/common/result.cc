/*
 * Builds the two outcomes of a rule, a held patch or a reason without one. The patch constructor
 * and declined() both ask strict_passes() when their input is empty: a strict run throws with the
 * caller's location, while another run stores a stock reason and goes on. Readers test fired()
 * before they call patch(), which fails on a decline.
 */
#include "vexa/rules/common/result.h"

#include <cstdlib>
#include <string_view>

#include "support/error.h"
#include "vexa/rules/common/patch.h"
#include "vexa/vexa_log/logger.h"

namespace vexa {

bool strict_passes() {
  const char* env = std::getenv("VEXA_STRICT_PASSES");
  // The null test must come first, since a string_view cannot be built from a null pointer. Just
  // the exact text "1" counts, so "true" or "01" does not.
  return !VEXALog::release() || (env && std::string_view(env) == "1");
}

namespace {

// The rule's source file from the tree's src/ on.
std::string_view source_file(const std::source_location& where) {
  const std::string_view f = where.file_name();
  // The last match wins, so "/src/vexa/w/src/vexa/rules/a.cc" gives "src/vexa/rules/a.cc".
  const size_t k = f.rfind("src/vexa/");
  return k == std::string_view::npos ? f : f.substr(k);
}

}  // namespace

DeclineWithoutReason::DeclineWithoutReason(std::string detail, std::source_location where)
    : ValueError(fmt::format("A rule declined without giving a reason: {}!", detail), where),
      detail_(std::move(detail)) {}

RuleResult::RuleResult(rules::Patch&& patch, std::source_location where) {
  if (patch.empty()) {
    if (strict_passes())
      throw DeclineWithoutReason(
          fmt::format("a patch that changes nothing, returned at {}:{}", source_file(where), where.line()), where);
    reason_ = "the patch changes nothing";
    return;
  }
  patch_ = std::make_unique<rules::Patch>(std::move(patch));
}

// These are defaulted here because the header only forward-declares Patch, and unique_ptr needs
// the complete type to delete it.
RuleResult::RuleResult() = default;
RuleResult::RuleResult(RuleResult&&) noexcept = default;
RuleResult& RuleResult::operator=(RuleResult&&) noexcept = default;
RuleResult::~RuleResult() = default;

RuleResult RuleResult::declined(std::string condition, std::string reason, std::source_location where) {
  // Passing `where` on keeps the rule's own line in an error.
  RuleResult r = declined(std::move(reason), where);
  r.condition_ = std::move(condition);
  return r;
}

RuleResult RuleResult::declined(std::string reason, std::source_location where) {
  if (reason.empty()) {
    if (strict_passes())
      throw DeclineWithoutReason(fmt::format("an empty reason, given at {}:{}", source_file(where), where.line()),
                                 where);
    reason = "no reason given";
  }
  RuleResult r;
  r.reason_ = std::move(reason);
  return r;
}

// Emptiness is tested again because the mutable patch() lets a caller change the patch after
// construction.
bool RuleResult::fired() const { return patch_ && !patch_->empty(); }

const rules::Patch& RuleResult::patch() const {
  if (!patch_) fail("A declined rule result has no patch!");
  return *patch_;
}

rules::Patch& RuleResult::patch() {
  if (!patch_) fail("A declined rule result has no patch!");
  return *patch_;
}

}  // namespace vexa

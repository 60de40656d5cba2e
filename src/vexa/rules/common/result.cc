#include "vexa/rules/common/result.h"

#include "support/error.h"
#include "vexa/rules/common/patch.h"

namespace vexa {

RuleResult::RuleResult() = default;
RuleResult::RuleResult(rules::Patch&& patch) : patch_(std::make_unique<rules::Patch>(std::move(patch))) {}
RuleResult::RuleResult(RuleResult&&) noexcept = default;
RuleResult& RuleResult::operator=(RuleResult&&) noexcept = default;
RuleResult::~RuleResult() = default;

RuleResult RuleResult::declined(std::string reason) {
  RuleResult r;
  r.reason_ = std::move(reason);
  return r;
}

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

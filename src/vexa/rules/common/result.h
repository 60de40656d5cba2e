// What a rule returns: the patch it fired with, or a decline with its reason. The rule
// form and its table row (vexa/rules/common/rule.h) sit above and build on this.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "support/error.h"

namespace vexa {

namespace rules {
class Patch;
}

// The matched nodes, one per element of the row's op pattern, in pattern order: the graph's
// own nodes, read-only.
using MatchedNodes = std::vector<const onnx::NodeProto*>;

// What a rule returns: the patch it fired with, or a decline with its reason (and the id of
// the condition that failed, where the rule names it), nothing else:
// there is no result without a reason. A patch that changes nothing and a decline whose
// reason is empty are faults of the rule: an error naming the rule's line where faults are
// looked for (strict_passes: DeclineWithoutReason), else a decline saying what it lacks
// ("the patch changes nothing", "no reason given").
// Names of Reshape and Transpose nodes to mark for moving towards the inputs (swap_up) are
// kept even when the rule declines: they steer the later rows of the walk and change no node.
class RuleResult {
 public:
  RuleResult(rules::Patch&& patch, std::source_location where = std::source_location::current());
  RuleResult(RuleResult&&) noexcept;
  RuleResult& operator=(RuleResult&&) noexcept;
  ~RuleResult();

  static RuleResult declined(std::string reason, std::source_location where = std::source_location::current());
  static RuleResult declined(std::string condition, std::string reason,
                             std::source_location where = std::source_location::current());

  // A patch that changes something.
  bool fired() const;
  const rules::Patch& patch() const;
  rules::Patch& patch();
  // Why the rule declined; never empty for a decline.
  const std::string& reason() const { return reason_; }
  // The id of the condition that failed: a pattern's ("tie:x", "readers:a", "const:c",
  // "attr:s.reduction") or one the rule names ("rank"); empty when the rule names none.
  const std::string& condition() const { return condition_; }

  std::vector<std::string> swap_up;

 private:
  RuleResult();

  std::unique_ptr<rules::Patch> patch_;
  std::string reason_;
  std::string condition_;
};

// Declines, giving why (the rule engine keeps the reason with the rule key and the node, so
// "why did nothing fire here" has an answer). Every decline gives one: see RuleResult.
inline RuleResult decline(std::string reason, std::source_location where = std::source_location::current()) {
  return RuleResult::declined(std::move(reason), where);
}
template <class... Args>
requires(sizeof...(Args) > 0) RuleResult decline(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return RuleResult::declined(fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}

// The id of a rule's own condition, for a decline a test can pin:
//   return decline(Cond("rank"), "the data is of rank {}, not 4", rank);
struct Cond {
  explicit Cond(std::string id) : id(std::move(id)) {}
  std::string id;
};
inline RuleResult decline(Cond c, std::string reason, std::source_location where = std::source_location::current()) {
  return RuleResult::declined(std::move(c.id), std::move(reason), where);
}
template <class... Args>
requires(sizeof...(Args) > 0) RuleResult decline(Cond c, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return RuleResult::declined(std::move(c.id), fmt::format(f.str, std::forward<Args>(args)...), f.loc);
}

// The error of a result without a reason where faults are looked for; `detail` says which
// form and where the rule made it ("a patch that changes nothing, returned at
// src/vexa/rules/conv/pad.cc:88"). The rule engine adds the rule and the node.
class DeclineWithoutReason : public ValueError {
 public:
  DeclineWithoutReason(std::string detail, std::source_location where);
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Whether faults are looked for: VEXA_STRICT_PASSES=1 (the tests set it) or a source build
// (not the shipped one). A fault of a rule or of a pass list is an error there; the shipped
// build goes on.
bool strict_passes();

}  // namespace vexa

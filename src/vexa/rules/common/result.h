// What a rule returns: the patch it fired with, or a decline with its reason. The rule
// form and its table row (vexa/rule_table/rule.h) sit above and build on this.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

namespace vexa {

namespace rules {
class Patch;
}

// The matched nodes, one per element of the row's op pattern, in pattern order: the graph's
// own nodes, read-only.
using MatchedNodes = std::vector<const onnx::NodeProto*>;

// What a rule returns: the patch it fired with, or a decline (a reason, possibly empty).
// Names of Reshape and Transpose nodes to mark for moving towards the inputs (swap_up) are
// kept even when the rule declines: they steer the later rows of the walk and change no node.
class RuleResult {
 public:
  RuleResult();  // declined, no reason
  RuleResult(rules::Patch&& patch);
  RuleResult(RuleResult&&) noexcept;
  RuleResult& operator=(RuleResult&&) noexcept;
  ~RuleResult();

  static RuleResult declined(std::string reason);

  // A patch that changes something.
  bool fired() const;
  const rules::Patch& patch() const;
  rules::Patch& patch();
  const std::string& reason() const { return reason_; }

  std::vector<std::string> swap_up;

 private:
  std::unique_ptr<rules::Patch> patch_;
  std::string reason_;
};

// Declines, giving why (the rule engine keeps the reason with the rule key and the node, so
// "why did nothing fire here" has an answer). Every decline gives one: a result without a
// reason (`return {};`, an empty patch) is an error of the engine where faults are looked
// for (VEXA_STRICT_PASSES=1, source builds).
inline RuleResult decline(std::string reason) { return RuleResult::declined(std::move(reason)); }
template <class... Args>
requires(sizeof...(Args) > 0) RuleResult decline(fmt::format_string<Args...> f, Args&&... args) {
  return decline(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vexa

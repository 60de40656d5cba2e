// What the two attention fusions share: the phase result, the target gate, the chain search
// from the query-key product to the value product, the chain's patterns, and the scale.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "vexa/rules/common/rules_common.h"
#include "vexa/rules/matmul/matmul_rules.h"

namespace vexa::rules::attention {

// Why a phase ends the rule, with the id of the condition that failed.
struct Refusal {
  std::string id;
  std::string why;
};
template <class... Args>
Refusal refuse(Cond c, fmt::format_string<Args...> f, Args&&... args) {
  return {std::move(c.id), fmt::format(f, std::forward<Args>(args)...)};
}

// A phase's values for the next phase, or why the rule declines.
template <class T>
class Phase {
 public:
  Phase(T value) : value_(std::move(value)) {}
  Phase(Refusal r) : id_(std::move(r.id)), why_(std::move(r.why)) {}
  Phase(const Match& failed) : id_(failed.condition()), why_(failed.reason()) {}

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The decline with the phase's reason (a phase with a value has none: see RuleResult).
  RuleResult decline(std::source_location where = std::source_location::current()) const {
    return RuleResult::declined(id_, why_, where);
  }

 private:
  std::optional<T> value_;
  std::string id_;
  std::string why_;
};

// Blocks written with MatMul and Softmax (or uxSoftmaxV13), or with uxMatMul and uxSoftmaxV13.
enum class Family { matmul, uxmatmul };

// The chain from the query-key product to the value product, in data-flow order: the
// product, at most one mask Add and one scale (Mul or Div) in either order, the softmax and
// the value product.
struct Chain {
  MatchedNodes nodes;
  const onnx::NodeProto* matmul_1 = nullptr;
  const onnx::NodeProto* add = nullptr;
  const onnx::NodeProto* mul = nullptr;  // the scale node, a Mul or a Div
  const onnx::NodeProto* softmax = nullptr;
  const onnx::NodeProto* matmul_2 = nullptr;
  const onnx::NodeProto* add_prev = nullptr;  // the chain node the Add reads
  bool insert_mul = false;                    // the Add stands before the scale
  // The middle as 'A' (Add) and 'S' (scale) in chain order: "", "A", "S", "AS" or "SA".
  std::string middle;
};

// The first phase of both rules: the target gate, then, from the one matched node, the chain
// along single readers; a list of three to five nodes is taken as the chain, in order.
Phase<Chain> find_chain(const IRGraph& ir, const MatchedNodes& nodes, const TargetCaps& caps, Family family);

// The pattern that states the chain's edges: which input of each node the chain enters, the
// scale a one-element constant "scale_in" by which the scores are multiplied or divided, the
// softmax read by the value product at input `softmax_at` (uxMatMul chains; the MatMul chain
// reads it at input 0). Values: "q", "k", "v", "mask" (the Add's other input, or the first
// uxMatMul's optional third one), "c" (the value uxMatMul's optional third input).
const Pattern& chain_pattern(Family family, std::string_view middle, int softmax_at = 0);

// The scale the chain applies to the scores: the constant's value, or its reciprocal (in
// double) for a Div.
struct Scale {
  const onnx::NodeProto* node = nullptr;
  std::string scale_in;  // the one-element constant the node reads
  double value = 1.0;    // the factor on the scores
  bool divides = false;
};
std::optional<Scale> scale_of(const Match& m, const Chain& c);

// The mask multiplied by the scale, for a mask the chain adds before it scales. A constant
// mask: its values times the factor, in its own element type. A computed one: the output of a
// new Mul "<mask>_mul" by the scale's constant, laid out as the scale node reads it (a Div's
// reciprocal, "<divisor>_reciprocal" in the divisor's element type, is stored for it).
Array scaled_values(const Array& mask, const Scale& s);
std::string scaled_mask(Patch& p, const std::string& mask, const Scale& s);

// The uxSDPAttention node, named after the value product with "_2sdpa": a new output named
// after the product's, or with `writes_result` the product's output itself.
OpResult attention_node(Patch& p, const onnx::NodeProto& matmul_2, std::vector<Input> inputs, double scale,
                        bool writes_result = false);

}  // namespace vexa::rules::attention

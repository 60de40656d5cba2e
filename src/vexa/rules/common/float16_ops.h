// What the rules ask of the quantisation layer above them about float16: the op types that
// want float16 (where their results reach an output) and those that need it, for a
// graph's settings. Whoever runs the rules hands the query over in the rule context
// (RuleQueries); without it the rules know no lists.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

class IRGraph;

namespace rules {

// (want_fp16, need_fp16) for the graph's QAT flag and NPU generation.
using Float16Ops = std::pair<std::vector<std::string>, std::vector<std::string>>;
using Float16OpsQuery = Float16Ops (*)(const IRGraph& ir);

// The lists `query` gives for `ir`; none without a query.
std::optional<Float16Ops> float16_ops(Float16OpsQuery query, const IRGraph& ir);

}  // namespace rules
}  // namespace vexa

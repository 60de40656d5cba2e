// What the rules ask of the quantisation layer above them about float16: the op types that
// want float16 (where their results reach an output) and those that need it, for a
// graph's settings. The engine installs the query; until then the rules know no lists.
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

// Installs the query (nullptr removes it); safe from any thread.
void set_float16_ops_query(Float16OpsQuery query);
// The lists for `ir`; none while no query is installed.
std::optional<Float16Ops> float16_ops(const IRGraph& ir);

}  // namespace rules
}  // namespace vexa

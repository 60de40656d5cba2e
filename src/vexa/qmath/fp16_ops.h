// The operator types the float16 islands are built around: those that want float16 (only
// where their results reach a model output) and those that need it (wherever their range
// fits), for the graph's QAT flag and NPU generation. Rules read them too.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vexa {

class IRGraph;

// (want_fp16, need_fp16), new lists on every call.
std::pair<std::vector<std::string>, std::vector<std::string>> get_want_need_fp16(const IRGraph& ir);

}  // namespace vexa

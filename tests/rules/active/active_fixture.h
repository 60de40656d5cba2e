// What the softmax, mask and GLU tests share: the graph options of a target and level.
#pragma once

#include <string_view>

#include "vexa/model_graph/ir_graph.h"

namespace vexa::test {

inline IRGraphOptions on(const char* target, int64_t opt_level = 3) {
  IRGraphOptions o;
  o.settings.npu_target = *parse_enum<NpuTarget>(std::string_view(target));
  o.settings.opt_level = opt_level;
  return o;
}

}  // namespace vexa::test

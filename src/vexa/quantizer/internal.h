// Helpers shared by the quantiser's stages.
#pragma once

#include <string_view>

#include "support/value.h"
#include "vexa/model_graph/ir_graph.h"

namespace vexa::quantizer_detail {

// The debug line of a stage that another part of the system provides and this build lacks.
void skipped(std::string_view what);

}  // namespace vexa::quantizer_detail

// Attributes that the user sets on nodes of the system's own operator types.
#pragma once

#include "support/value.h"

namespace vexa {

class IRGraph;

// Applies `attr_dict` (tensor name -> {attribute name -> value}) to the nodes producing
// those tensors, in order. Only the attributes of the supported table may be set, with a
// value of the table's type (booleans are written as integers 0 / 1). The first refusal
// aborts through the error call; attributes written before it stay. Returns `ir`.
IRGraph& setting_op_attr(IRGraph& ir, const Map& attr_dict);

}  // namespace vexa

// The quantisation table: tensor name -> quantisation record (field name -> value),
// both in insertion order.
#pragma once

#include <string>

#include "support/ordered_map.h"
#include "support/value.h"

namespace vexa {

using QuantRecord = OrderedMap<std::string, Value>;
using QuantTab = OrderedMap<std::string, QuantRecord>;

}  // namespace vexa

// Helpers shared by the utilities' tests.
#pragma once

#include "../common/error_of.h"

namespace vexa::test {

using test_common::error_of;

}  // namespace vexa::test

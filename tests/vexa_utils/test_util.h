// Gone: include tests/common/error_of.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/error_of.h"

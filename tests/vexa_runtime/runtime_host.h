// Moved to tests/common/runtime_host.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/runtime_host.h"

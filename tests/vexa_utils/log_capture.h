// Moved to tests/common/log_capture.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/log_capture.h"

// Moved to tests/common/log_recorder.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/log_recorder.h"

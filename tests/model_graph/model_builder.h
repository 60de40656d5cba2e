// Moved to tests/common/model_builder.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/model_builder.h"

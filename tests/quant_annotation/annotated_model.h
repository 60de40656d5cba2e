// Moved to tests/common/annotated_model.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/annotated_model.h"

// Moved to tests/common/rule_kit.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/rule_kit.h"

// Moved to tests/common/fake_host.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/fake_host.h"

// Moved to tests/common/graph_fixtures.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/graph_fixtures.h"

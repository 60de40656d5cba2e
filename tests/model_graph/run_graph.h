// Moved to tests/common/run_graph.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/run_graph.h"

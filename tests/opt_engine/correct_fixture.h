// Moved to tests/common/correct_fixture.h; this forwarder goes once no branch includes it here.
#pragma once

#include "../common/correct_fixture.h"

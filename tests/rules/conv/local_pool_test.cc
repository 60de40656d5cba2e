#include "tiling_fixture.h"

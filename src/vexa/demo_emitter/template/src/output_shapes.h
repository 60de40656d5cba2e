// The shape vexa_app_demo writes each output in, by output position: the shape the toolkit's
// inference gives it (remove_reshape leaves the device model's border Reshapes out, so the
// runtime reports the shape inside them). An entry of no dimensions, and an output past the
// list, keeps the runtime's shape. demo_emitter writes it for the model of the project.
#pragma once

#include <cstdint>

#include "vexa_api.h"

struct VexaOutputShape {
  uint32_t n_dims;
  uint32_t dims[VEXA_MAX_DIMS];
};

const VexaOutputShape kOutputShapes[] = {
    {0, {}},
};

// The number of input-shape sets of the project's model (0 or 1: its inputs have one shape
// each). vexa_app_demo asks the runtime for the set of the input files' shapes only in a
// model of two sets or more; for another it resizes an image to the input's own shape.
// demo_emitter writes it for the model of the project.
#pragma once

constexpr int kModelShapeSets = 0;

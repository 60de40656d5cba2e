// The colour order vexa_app_demo gives the pictures of each model input, by input position:
// true where the model takes blue, green, red (its quant_img_RGB2BGR), false for red, green,
// blue; one entry per input, then one more. demo_emitter writes it for the model of the
// project.
#pragma once

constexpr bool kInputBgr[] = {false};

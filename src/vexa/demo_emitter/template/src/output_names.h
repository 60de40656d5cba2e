// The names vexa_app_demo prints for the model's outputs, by the device model's names: the
// user's names, with the characters that are not printable escaped, where they are not the
// device model's own (a name of 128 bytes or more, which the device model shortens).
// demo_emitter writes them for the model of the project.
#pragma once

struct VexaShownName {
  const char* device;
  const char* shown;
};

const VexaShownName kShownNames[] = {
    {nullptr, nullptr},
};

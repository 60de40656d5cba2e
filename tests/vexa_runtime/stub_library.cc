// A runtime library that lacks one entry point (vexa_get_sdk_version): every other one is
// there and refuses with VEXA_ERR_FAIL.
#include "platform/vexa_api/vexa_api.h"

#define vexa_get_sdk_version vexa_get_sdk_version_left_out
#define VEXA_STUB_DEFINE(name, ret, args) \
  extern "C" __attribute__((visibility("default"))) ret name args { return static_cast<ret>(VEXA_ERR_FAIL); }
VEXA_API_ENTRY_POINTS(VEXA_STUB_DEFINE)

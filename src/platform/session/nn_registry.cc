// Table of the nn kernel family.
#include "platform/session/kernel.h"

namespace vexa::session {

std::span<const KernelEntry> nn_kernels() { return {}; }

}  // namespace vexa::session

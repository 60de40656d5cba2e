// Table of the elementwise kernel family.
#include "platform/session/kernel.h"

namespace vexa::session {

std::span<const KernelEntry> elementwise_kernels() { return {}; }

}  // namespace vexa::session

// Table of the tensor kernel family.
#include "platform/session/kernel.h"

namespace vexa::session {

std::span<const KernelEntry> tensor_kernels() { return {}; }

}  // namespace vexa::session

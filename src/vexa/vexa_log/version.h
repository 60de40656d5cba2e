// The toolkit's version text.
#pragma once

#include <string>

namespace vexa {

// The project version of the build; a source (non-release) build appends "-source_code".
std::string toolkit_version();

}  // namespace vexa

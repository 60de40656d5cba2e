// Base64 text of bytes (standard alphabet, padded), as Python's base64.b64encode.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet and "=" padding, length a multiple of 4; anything
// else throws ValueError.
std::string base64_decode(std::string_view text);

}  // namespace vexa

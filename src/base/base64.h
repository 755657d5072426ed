#pragma once
// Base64 text to bytes.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hub {

// Strict standard base64 (RFC 4648 alphabet, "=" padding required, no white
// space, no stray bits); the decoder's complaint otherwise.
Result<std::vector<unsigned char>> decode_base64_strict(std::string_view text);

}  // namespace hub

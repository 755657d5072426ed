#pragma once
// Scaling icons down to the tile's size.
#include <string>
#include <string_view>

namespace hub {

// Images larger than 128 pixels scaled down (Lanczos-3) and stored as PNG;
// anything else stays byte for byte as it came.
std::string normalize_icon(std::string_view bytes);

}  // namespace hub

#pragma once
// SipHash-1-3 with a zero key: a fast, stable 64-bit hash of bytes.
#include <cstdint>
#include <string_view>

namespace hub {

std::uint64_t siphash13(std::string_view data);

}  // namespace hub

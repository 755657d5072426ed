#pragma once
// Error texts reduced to the one short line the window has room for.
#include <string>
#include <string_view>

namespace hub {

// The first non-blank line of `text`, white space collapsed to single
// spaces; over 120 characters it is cut to 120, trimmed, and ends in "…".
std::string one_line_message(std::string_view text);

}  // namespace hub

#pragma once
// Whether a window can be opened here at all, asked before Qt is started.
#include <optional>
#include <string>

namespace hub {

// Why no window can be opened here (no display for the chosen platform), or nothing.
std::optional<std::string> windowing_unavailable();

}  // namespace hub

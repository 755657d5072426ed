#pragma once
// Whether a window can be opened here at all, asked before Qt is started.
#include "base/result.h"

namespace hub {

// Fails with the reason no window can be opened here (no display for the
// chosen platform).
Result<void> check_windowing();

}  // namespace hub

#pragma once
// The handlers of the window's callbacks.
#include "catalog/hub_context.h"
#include "window/app_state.h"

namespace hub {

// Registers every window callback's handler, in order, on `state`.
void register_handlers(AppState& state, const HubContext& ctx);

}  // namespace hub

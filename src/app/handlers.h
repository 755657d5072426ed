#pragma once
// The handlers of the window's callbacks.
namespace hub {

class AppState;
struct HubContext;

// Registers every window callback's handler, in order, on `state`.
void register_handlers(AppState& state, const HubContext& ctx);

}  // namespace hub

#pragma once
// Start-up from the built window to the running event loop, and shutdown.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/http_client.h"
#include "window/hub_context.h"
#include "platform/instance_guard.h"
#include "platform/settings.h"
#include "window/main_window.h"
#include "runtime/runtime.h"

namespace hub {

// True when any argument (the program path included) is exactly "--background".
bool has_background_flag(int argc, char** argv);

// Why no window can be opened here (no display for the chosen platform), or nothing.
std::optional<std::string> windowing_unavailable();

// Sends Qt's own messages through the program's log pipeline (same filter,
// same destinations), under their category as target.
void install_qt_message_forwarding();

// Registers every window callback's handler, in order, on `state`.
void register_handlers(AppState& state, const HubContext& ctx);

struct RunInputs {
  RuntimeHandle runtime;
  HttpClientHandle client;
  std::shared_ptr<ShowRequestChannel> show_requests;
  bool start_hidden = false;
  // Read once at start-up, before the window exists.
  Settings settings;
};

// Builds the window and the context, starts the tasks, shows the window and
// runs the event loop. Returns the error that ended start-up or the loop.
std::optional<std::string> run_window(RunInputs inputs);

}  // namespace hub

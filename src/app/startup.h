#pragma once
// Start-up from the built window to the running event loop, and shutdown.
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/settings.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

namespace hub {

class ShowRequestChannel;

// True when any argument (the program path included) is exactly "--background".
bool has_background_flag(int argc, char** argv);

struct RunInputs {
  RuntimeHandle runtime;
  HttpClientHandle client;
  std::shared_ptr<ShowRequestChannel> show_requests;
  bool start_hidden = false;
  // Read once at start-up, before the window exists.
  Settings settings;
};

// Builds the window and the context, starts the tasks, shows the window and
// runs the event loop. Fails with the error that ended start-up or the loop.
Result<void> run_window(RunInputs inputs);

}  // namespace hub

#pragma once
// Start-up from the built window to the running event loop.
#include <functional>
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

// The window and everything start-up hung on it (the context, the window
// timer, the close handler, the quit signals' watcher), kept while the event
// loop runs.
class RunningWindow {
 public:
  struct Parts;
  explicit RunningWindow(std::unique_ptr<Parts> parts);
  ~RunningWindow();
  RunningWindow(const RunningWindow&) = delete;
  RunningWindow& operator=(const RunningWindow&) = delete;

  // Hides the window and takes the tray icon away: nothing stays on the
  // screen, frozen, while the shutdown waits.
  void leave_screen();

 private:
  std::unique_ptr<Parts> parts_;
};

// Builds the window and the context, starts the tasks and shows the window;
// the caller runs the event loop. Fails with the error that ended start-up.
Result<std::unique_ptr<RunningWindow>> start_window(RunInputs inputs);

}  // namespace hub

#pragma once
// A real window with its message dispatcher and a context that reports to
// it, for the end-to-end tests of the tasks through the window.
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/hub_context.h"
#include "window/main_window.h"

namespace hub::test {

struct WindowHarness {
  std::unique_ptr<QObject> dispatcher = std::make_unique<QObject>();
  std::shared_ptr<MainWindow> window;
  HubContext ctx;
  // Without a window the context's messages are dropped, as after the window has gone.
  explicit WindowHarness(bool with_window = true);
  ~WindowHarness();
  AppState& state() { return window->state(); }
  // Runs `task` on the runtime while the window thread keeps handling messages.
  bool run(Task<void> task, std::chrono::seconds limit = std::chrono::seconds(90));
  // Handles window messages until `done` holds (or the limit passes).
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
};

}  // namespace hub::test

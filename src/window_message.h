#pragma once
// Window messages: closures that background work posts to the window
// thread. A message runs only on that thread and only while the window
// exists; otherwise it is dropped without a trace.
#include <functional>
#include <memory>
#include <thread>

class QObject;

namespace hub {

class MainWindow;

struct WindowHandle {
  std::thread::id ui_thread;
  std::weak_ptr<MainWindow> window;
};

// From any thread; never waits.
void post_window_message(const WindowHandle& handle, std::function<void(MainWindow&)> apply);

// The event loop's receiver. Installed by start-up on the window thread and
// removed when the event loop has ended; without it messages are dropped.
void install_window_dispatcher(QObject* receiver);
void remove_window_dispatcher();

}  // namespace hub

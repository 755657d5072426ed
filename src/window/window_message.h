#pragma once
// Window messages: closures that background work posts to the window
// thread. A message runs only on that thread and only while the window
// exists; otherwise it is dropped without a trace.
#include <cstdint>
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

// Order hook for coalesced updates (the tile progress coalescer): runs on the
// window thread before every window message, with the message's sequence
// number, so updates taken earlier from next_window_message_sequence() are
// applied before it. Set once on the window thread; empty clears it.
void set_window_message_prelude(std::function<void(MainWindow&, std::uint64_t)> prelude);
// A number in the same order as posted window messages. From any thread.
std::uint64_t next_window_message_sequence();
// Runs `apply` on the window thread without the prelude (for the coalescer's
// own scheduling). Dropped like any window message.
void post_window_message_unordered(const WindowHandle& handle, std::function<void(MainWindow&)> apply);

// The event loop's receiver. Installed by start-up on the window thread and
// removed when the event loop has ended; without it messages are dropped.
void install_window_dispatcher(QObject* receiver);
void remove_window_dispatcher();

}  // namespace hub

#pragma once
// SIGTERM and SIGINT (a logout, Ctrl+C) become a quit of the event loop, so
// the ordered shutdown runs; a second one ends the process at once.
#include <memory>

class QSocketNotifier;

namespace hub {

// Installs the handlers and lets the signals through that the starter held
// back. Call first in main, before any thread starts; a signal from then on
// (or held back before) is kept until the event loop takes it.
void install_quit_signals();

// While it lives, each signal that arrives (or arrived since the handlers
// were installed) quits the application's event loop.
class QuitSignalWatcher {
 public:
  QuitSignalWatcher();
  ~QuitSignalWatcher();
  QuitSignalWatcher(const QuitSignalWatcher&) = delete;
  QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace hub

#include "app/quit_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include "runtime/logging.h"

namespace hub {
namespace {

constexpr int quit_signals[] = {SIGTERM, SIGINT};

// The handler only writes the signal's number into a pipe that the event
// loop watches: nothing else is safe inside a signal handler.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_quit_signal(int sig) {
  const int saved_errno = errno;
  if (g_received.fetch_add(1) == 0) {
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!::write(g_pipe[1], &number, 1);
    errno = saved_errno;
    return;
  }
  // Already quitting: the shutdown is not waited for. The default action
  // ends the process as killed by the signal, once this handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
  }
}

}  // namespace

void install_quit_signals() {
  if (g_pipe[0] >= 0) return;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return;  // the signals keep their default action
  }
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigset_t held;
  sigemptyset(&held);
  for (int sig : quit_signals) {
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&held, sig);
  }
  // The starter holds them back until now (starter/starter.c): one that came
  // meanwhile is taken by the handler as soon as they are let through.
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

QuitSignalWatcher::QuitSignalWatcher() {
  if (g_pipe[0] < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
    unsigned char number = 0;
    while (::read(g_pipe[0], &number, 1) == 1)
      HUB_INFO(log::shell_target, "received {}; quitting", signal_name(number));
    QCoreApplication::quit();
  });
}

QuitSignalWatcher::~QuitSignalWatcher() = default;

}  // namespace hub

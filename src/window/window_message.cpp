/*
 * Queues closures onto the window thread through the installed Qt receiver, numbering each from a
 * counter shared with next_window_message_sequence so coalesced updates can be ordered against
 * posted messages. Posting, installing and numbering all take one mutex; the prelude is read only
 * on the window thread as an ordered message runs.
 */
#include "window/window_message.h"

#include <QMetaObject>
#include <QObject>
#include <mutex>

#include "window/main_window.h"

namespace hub {
namespace {
std::mutex g_mutex;
QObject* g_receiver = nullptr;
std::uint64_t g_sequence = 0;  // under g_mutex
// Window thread only.
std::function<void(MainWindow&, std::uint64_t)> g_prelude;

void post(const WindowHandle& handle, std::function<void(MainWindow&)> apply, bool ordered) {
  std::lock_guard lock(g_mutex);
  if (!g_receiver) return;
  // Taken under the lock that also guards the receiver, so numbers rise in the order messages
  // enter the queue; unordered posts use up a number too.
  const std::uint64_t sequence = ++g_sequence;
  QMetaObject::invokeMethod(
      g_receiver,
      [ui_thread = handle.ui_thread, window = handle.window, apply = std::move(apply), sequence, ordered] {
        if (std::this_thread::get_id() != ui_thread) return;
        auto strong = window.lock();
        if (!strong) return;
        if (ordered && g_prelude) g_prelude(*strong, sequence);
        apply(*strong);
      },
      Qt::QueuedConnection);
}
}  // namespace

void set_window_message_prelude(std::function<void(MainWindow&, std::uint64_t)> prelude) {
  g_prelude = std::move(prelude);
}

std::uint64_t next_window_message_sequence() {
  std::lock_guard lock(g_mutex);
  return ++g_sequence;
}

void post_window_message_unordered(const WindowHandle& handle, std::function<void(MainWindow&)> apply) {
  post(handle, std::move(apply), false);
}

void install_window_dispatcher(QObject* receiver) {
  std::lock_guard lock(g_mutex);
  g_receiver = receiver;
}

void remove_window_dispatcher() {
  std::lock_guard lock(g_mutex);
  g_receiver = nullptr;
}

void post_window_message(const WindowHandle& handle, std::function<void(MainWindow&)> apply) {
  post(handle, std::move(apply), true);
}

}  // namespace hub

/*
 * Queues closures onto the window thread through the installed Qt receiver, holding one mutex
 * while checking and using it so removal cannot happen mid-post.
 */
#include "window_message.h"

#include <QMetaObject>
#include <QObject>

#include <mutex>

#include "main_window.h"

namespace hub {
namespace {
std::mutex g_mutex;
QObject* g_receiver = nullptr;
}  // namespace

void install_window_dispatcher(QObject* receiver) {
  std::lock_guard lock(g_mutex);
  g_receiver = receiver;
}

void remove_window_dispatcher() {
  std::lock_guard lock(g_mutex);
  g_receiver = nullptr;
}

void post_window_message(const WindowHandle& handle, std::function<void(MainWindow&)> apply) {
  std::lock_guard lock(g_mutex);
  if (!g_receiver) return;
  QMetaObject::invokeMethod(
      g_receiver,
      [ui_thread = handle.ui_thread, window = handle.window, apply = std::move(apply)] {
        // A closure that runs on another thread, or after the window is gone, does nothing.
        if (std::this_thread::get_id() != ui_thread) return;
        auto strong = window.lock();
        if (!strong) return;
        apply(*strong);
      },
      Qt::QueuedConnection);
}

}  // namespace hub

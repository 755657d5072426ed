#include "window/background.h"

#include <QGuiApplication>

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "runtime/logging.h"
#include "window/main_window.h"
#include "native_shim.h"

namespace hub {

bool background_mode() {
  const char* v = std::getenv("VANTREL_HUB_BACKGROUND_MODE");
  if (!v) return false;
  const std::string s = ascii_lower(v);
  return s == "1" || s == "true" || s == "on" || s == "yes";
}

void on_close_requested(WindowFlags& flags) {
  if (background_mode()) {
    flags.hidden = true;
    flags.was_active = hub_app_is_active();
    hub_set_dock_icon_visible(false);
  } else {
    QCoreApplication::quit();
  }
}

void show_window(MainWindow& window, UiTimerState& state) {
  state.flags->hidden = false;
  hub_set_dock_icon_visible(true);
  QQuickWindow* w = window.window();
  if (!w) {
    HUB_ERROR(log::shell_target, "showing the window: {}", "no window");
    return;
  }
  if (state.first_show_pending) {
    state.first_show_pending = false;
    w->resize(500, 640);
  }
  w->show();
  w->raise();
  w->requestActivate();
  HUB_DEBUG(log::shell_target, "window shown");
}

void ui_timer_tick(UiTimerState& state) {
  if (std::this_thread::get_id() != state.window.ui_thread) return;
  auto window = state.window.window.lock();
  if (!window) return;
  bool show = state.requests && state.requests->take_all() > 0;
  if (state.flags->hidden) {
    bool active = hub_app_is_active();
    if (active && !state.flags->was_active) show = true;
    state.flags->was_active = active;
  }
  if (show) show_window(*window, state);
}

}  // namespace hub

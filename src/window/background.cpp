#include "window/background.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <string>
#include <thread>

#include "native/native_shim.h"
#include "platform/instance_guard.h"
#include "platform/login_item.h"
#include "runtime/logging.h"
#include "window/main_window.h"

namespace hub {

namespace {

constexpr std::string_view log_target = "VantrelHub::background";

}  // namespace

BackgroundState::BackgroundState() : start_login_item(spawn_start_at_login) {}

BackgroundState& background_state() {
  static BackgroundState state;
  return state;
}

void apply_background_settings(BackgroundState& state, bool background_mode, std::optional<bool> start_at_login) {
  if (background_mode != state.background_mode)
    HUB_INFO(log_target, "background mode {}", background_mode ? "on" : "off");
  state.background_mode = background_mode;
  bool wanted = false;
  if (background_mode) {
    // An item that could not be created is tried again at every call.
    if (!state.menu_bar_item) {
      auto item = create_menu_bar_item();
      // The host the item was made for: the tray's side moves on its own thread.
      state.tray_host_tried = item ? item.value()->host : usable_tray_host(current_tray_host());
      if (item) state.menu_bar_item = std::move(item.value());
      else HUB_ERROR(log_target, "tray icon: {}", item.error());
    }
    wanted = start_at_login.value_or(true);
  } else {
    state.menu_bar_item.reset();
  }
  // The first call always hands a value over, so that an entry left from an
  // earlier run goes when background mode is now off.
  if (state.last_start_at_login != wanted) {
    state.last_start_at_login = wanted;
    if (state.start_login_item) state.start_login_item(wanted);
  }
}

void apply_background_settings(bool background_mode, std::optional<bool> start_at_login) {
  apply_background_settings(background_state(), background_mode, start_at_login);
}

void follow_tray_host(BackgroundState& state) {
  if (!state.background_mode) return;
  const TrayHost host = current_tray_host();
  const TrayHost usable = usable_tray_host(host);
  // Only a tray of the kind this run's icons cannot speak: said once for
  // each such tray, and no icon is made for it.
  if (!usable.present() && host.present() && host != state.tray_host_told) {
    state.tray_host_told = host;
    if (const auto kind = tray_kind())
      HUB_WARN(log_target,
               "tray icon: this run's icon speaks only to {}, the kind of its first tray: the new tray can show "
               "it after Vantrel Hub starts again",
               tray_kind_name(*kind));
  }
  // Gone without a successor: Qt's icon waits for the next one. Each host is
  // tried once, so a failure is logged once.
  if (!usable.present() || usable == state.tray_host_tried) return;
  state.tray_host_tried = usable;
  state.menu_bar_item.reset();
  auto item = create_menu_bar_item();
  if (!item) {
    HUB_ERROR(log_target, "tray icon: {}", item.error());
    return;
  }
  state.tray_host_tried = item.value()->host;
  state.menu_bar_item = std::move(item.value());
  HUB_INFO(log_target, "tray icon: shown in a new tray");
}

void on_close_requested(const BackgroundState& background, WindowFlags& flags) {
  if (background.background_mode) {
    flags.hidden = true;
    flags.was_active = hub_app_is_active() != 0;
    hub_set_dock_icon_visible(0);
  } else {
    QCoreApplication::quit();
  }
}

void show_window(MainWindow& window, UiTimerState& state) {
  state.flags->hidden = false;
  hub_set_dock_icon_visible(1);
  QQuickWindow* w = window.window();
  if (!w) {
    HUB_ERROR(log_target, "showing the window: {}", "no window");
    return;
  }
  if (state.first_show_pending) {
    state.first_show_pending = false;
    w->resize(500, 640);
  }
  w->show();
  if (!w->handle()) {
    HUB_ERROR(log_target, "showing the window: {}", "the window system gave no window");
    return;
  }
  w->requestUpdate();
  HUB_DEBUG(log_target, "window shown at {}x{}", w->width(), w->height());
}

void ui_timer_tick(UiTimerState& state) {
  if (std::this_thread::get_id() != state.window.ui_thread) return;
  auto window = state.window.window.lock();
  if (!window) return;
  bool show = state.requests && state.requests->take_all() > 0;
  if (state.background) follow_tray_host(*state.background);

  // The tray's queues are read only while its item exists; the last
  // of several menu clicks wins.
  if (const MenuBarItem* item = state.background ? state.background->menu_bar_item.get() : nullptr) {
    enum class Pending { None, Open, Quit } pending = Pending::None;
    for (const std::string& id : take_menu_events()) {
      if (id == item->open_item_id) pending = Pending::Open;
      else if (id == item->quit_item_id) pending = Pending::Quit;
    }
    take_status_item_events();
    if (pending == Pending::Quit) {
      QCoreApplication::quit();
      return;
    }
    if (pending == Pending::Open) show = true;
  }

  // Activating the hidden program (it must have been inactive in between)
  // brings the window back.
  if (state.flags->hidden) {
    const bool active = hub_app_is_active() != 0;
    if (active && !state.flags->was_active) {
      state.flags->was_active = true;
      show_window(*window, state);
      return;
    }
    state.flags->was_active = active;
  }
  if (show) show_window(*window, state);
}

}  // namespace hub

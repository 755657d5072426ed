#pragma once
// Background mode with its tray item, the close handler and the 250 ms
// window timer.
#include <functional>
#include <memory>
#include <optional>

#include "window/tray.h"
#include "window/window_message.h"

namespace hub {

class ShowRequestChannel;

// The window thread's record of background mode; created with background
// mode off and no item.
struct BackgroundState {
  bool background_mode = false;
  // Present while background mode is on and the item could be created.
  std::unique_ptr<MenuBarItem> menu_bar_item;
  // The tray host the item was last made for, or tried for (the part of it
  // this run's icons can use).
  TrayHost tray_host_tried;
  // The last tray of the other kind that the log told of.
  TrayHost tray_host_told;
  // The start-at-login value last handed to the login item; unset at start.
  std::optional<bool> last_start_at_login;
  // Hands a wanted start-at-login value to the login item without waiting.
  std::function<void(bool)> start_login_item;

  BackgroundState();
};

// The process's one, for the window thread.
BackgroundState& background_state();

// Switches background mode (logging "background mode on|off" on a change),
// creates or drops the tray item, and starts the login item when the wanted
// start-at-login value changes: `start_at_login`, unset counting as on, while
// background mode is on; off otherwise. Window thread.
void apply_background_settings(BackgroundState& state, bool background_mode, std::optional<bool> start_at_login);
void apply_background_settings(bool background_mode, std::optional<bool> start_at_login);

// With background mode on: makes the tray item once a tray has come, and
// makes it anew for a new tray host (a restarted panel knows nothing of the
// icon the old one held). Window thread; the window timer calls it.
void follow_tray_host(BackgroundState& state);

// Window-thread flags shared by the close handler and the window timer.
struct WindowFlags {
  bool hidden = false;
  bool was_active = true;
};

class MainWindow;

// The close handler: hides the window with background mode on, else quits.
// The window itself always hides.
void on_close_requested(const BackgroundState& background, WindowFlags& flags);

// State of the repeating window timer.
struct UiTimerState {
  std::shared_ptr<ShowRequestChannel> requests;
  WindowHandle window;
  std::shared_ptr<WindowFlags> flags;
  bool first_show_pending = false;
  BackgroundState* background = &background_state();
};

// Follows the tray host, and serves show requests, the tray menu's clicks and
// the application becoming active again while hidden.
void ui_timer_tick(UiTimerState& state);

// Shows the window (and the Dock icon); the first show after a background
// start also sizes it to 500 by 640.
void show_window(MainWindow& window, UiTimerState& state);

}  // namespace hub

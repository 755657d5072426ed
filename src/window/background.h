#pragma once
// Background mode, the close handler and the 250 ms window timer.
#include <memory>

#include "window/window_message.h"

namespace hub {

class ShowRequestChannel;

// The background-mode switch: on when VANTREL_HUB_BACKGROUND_MODE is "1",
// "true", "on" or "yes" (any case); off otherwise.
bool background_mode();

// Window-thread flags shared by the close handler and the window timer.
struct WindowFlags {
  bool hidden = false;
  bool was_active = true;
};

class MainWindow;

// The close handler: hides the window with background mode on, else quits.
void on_close_requested(WindowFlags& flags);

// State of the repeating window timer.
struct UiTimerState {
  std::shared_ptr<ShowRequestChannel> requests;
  WindowHandle window;
  std::shared_ptr<WindowFlags> flags;
  bool first_show_pending = false;
};

void ui_timer_tick(UiTimerState& state);

// Shows the window (and the Dock icon); the first show after a background
// start also sizes it to 500 by 640.
void show_window(MainWindow& window, UiTimerState& state);

}  // namespace hub

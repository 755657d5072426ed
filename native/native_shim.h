#pragma once
// Plain functions between the program and the desktop platform: the
// self-updater, the Dock icon and the application's active state.

// Starts the self-updater when the program runs from an application bundle.
void sparkle_init();
// Asks the self-updater to check for updates now; nothing when it did not start.
void sparkle_check_for_updates();
// Shows or hides the program's Dock icon.
void hub_set_dock_icon_visible(bool visible);
// Whether the program is the active application.
bool hub_app_is_active();
// Whether the Dock icon is currently shown (for tests and logs).
bool hub_dock_icon_visible();

#pragma once
// Plain functions between the program and the desktop platform: the
// self-updater, the Dock icon and the application's active state. C linkage
// and int values only, so the macOS source (Objective-C++) and the Linux
// stand-in give the same symbols.

#ifdef __cplusplus
extern "C" {
#endif

// Starts the self-updater when the program runs from an application bundle.
// Main thread, once, before the task runtime and the window exist.
void sparkle_init(void);
// Asks the self-updater to check for updates now; nothing when it did not start.
void sparkle_check_for_updates(void);
// Non-zero shows the Dock icon and brings the application forward; zero hides
// the icon. From any thread: off the main thread it happens later there.
void hub_set_dock_icon_visible(int visible);
// 1 when the program is the active application, else 0. Main thread.
int hub_app_is_active(void);

#ifdef __cplusplus
}
#endif

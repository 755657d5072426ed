#pragma once
// The menu-bar item's counterpart on this desktop: a tray icon (which speaks
// StatusNotifierItem or XEmbed to the desktop's tray) with its menu "Open
// Vantrel Hub" / "Quit Vantrel Hub". Window thread only; needs a QApplication.
#include <QImage>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

class QMenu;
class QSystemTrayIcon;

namespace hub {

// The tray host the desktop has now: the owner of the XEmbed tray selection
// and the bus name of the StatusNotifierWatcher (with a host registered),
// each empty without one. A restarted panel is a new host.
struct TrayHost {
  std::uint32_t xembed_owner = 0;
  // How many XEmbed trays have come so far: one that comes back under the
  // window id of the one before is new all the same.
  unsigned xembed_arrival = 0;
  std::string watcher;
  // Which connection to the session bus saw the watcher: a bus started again
  // gives its names from the start again.
  unsigned session = 0;
  bool present() const { return xembed_owner != 0 || !watcher.empty(); }
  bool operator==(const TrayHost&) const = default;
};

// What the X server and the session bus have said of the tray host, not Qt:
// Qt decides once per process whether it speaks StatusNotifierItem, at its
// first question, and a program that asks before the panel is up would never
// speak it. Kept from their events, so asking costs no round trip and never
// waits on the bus (its side is followed on a thread of its own, which
// connects again to a session bus that went away: at once, then a second
// after the last try, doubling to eight; a bus that dropped the connection
// soon after taking it waits from the start); only the first call, at the
// program's start, waits a moment for the bus's first answer. Window thread.
TrayHost current_tray_host();

// The two kinds of tray. Qt takes one at the process's first tray icon and
// keeps it: an icon of that process never shows in a tray of the other kind.
enum class TrayKind { XEmbed, StatusNotifierItem };
// The kind of this run's icons; none before the first icon.
std::optional<TrayKind> tray_kind();
// "an XEmbed tray", "a StatusNotifierItem host".
const char* tray_kind_name(TrayKind kind);
// The part of `host` that this run's icons can use: all of it before the
// first icon, then only the trays of its kind.
TrayHost usable_tray_host(const TrayHost& host);

// Dropping it takes the icon out of the tray, its menu with it.
struct MenuBarItem {
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> status_item;
  // What the entries report with each click; unique within the process.
  std::string open_item_id;
  std::string quit_item_id;
  // The host the icon was made for.
  TrayHost host;

  MenuBarItem();
  ~MenuBarItem();
};

// The built-in logo as 64 x 64 8-bit RGBA (16,384 bytes), scaled with
// Lanczos-3; a null image when the logo does not decode.
QImage tray_icon_image();

// Whether the tray's bus thread was left behind, still held by the bus, when
// the application object went: the exit handlers must not run beside it.
bool tray_thread_abandoned();

// Creates the menu and the tray icon for the current host and shows it; the
// error is the platform's reason (no tray on this desktop, no application to
// hold a menu).
Result<std::unique_ptr<MenuBarItem>> create_menu_bar_item();

// The process-wide event queues that the tray fills and the window timer
// drains: the ids of clicked menu entries in order, and clicks on the icon.
std::vector<std::string> take_menu_events();
std::size_t take_status_item_events();

}  // namespace hub

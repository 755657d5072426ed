#pragma once
// Reads and drives tray items over the session bus, as a desktop panel does:
// the StatusNotifierWatcher's list, an item's properties, its menu (the
// com.canonical.dbusmenu layout) and clicks on the menu's entries.
#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace hub::test {

struct TrayPixmap {
  int width = 0;
  int height = 0;
  QByteArray argb;  // ARGB32, network byte order
};

struct TrayMenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
};

// This process's connection to the session bus, made again when its bus went
// away (Qt's own stays disconnected then). Every call below goes through it.
QDBusConnection session_connection();

// The items registered with the watcher; empty without one.
std::vector<std::string> tray_items();

// The item's ToolTip title and IconPixmap; nothing when it does not answer.
std::optional<std::string> tray_tooltip_title(const std::string& item);
std::vector<TrayPixmap> tray_icon_pixmaps(const std::string& item);

// The entries of the item's menu in order.
std::vector<TrayMenuEntry> tray_menu(const std::string& item);

// Clicks the entry `id` of the item's menu; false when the item does not answer.
bool tray_click(const std::string& item, int id);

}  // namespace hub::test

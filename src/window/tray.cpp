#include "window/tray.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <mutex>

#include "updates/icon_scaling.h"

namespace hub {

namespace {

struct TrayEvents {
  std::mutex mutex;
  std::vector<std::string> menu;
  std::size_t status_item = 0;
};

TrayEvents& events() {
  static TrayEvents queues;
  return queues;
}

// Ids are never reused, so a click queued for a removed item cannot be taken
// for an entry of a later one.
std::string next_item_id(const char* what) {
  static unsigned counter = 0;
  return std::string(what) + "-" + std::to_string(++counter);
}

}  // namespace

MenuBarItem::MenuBarItem() = default;

// The icon goes first: it holds the menu.
MenuBarItem::~MenuBarItem() {
  status_item.reset();
  menu.reset();
}

QImage tray_icon_image() {
  QImage logo(QStringLiteral(":/resources/logo-1024.png"));
  if (logo.isNull()) return {};
  QImage rgba = logo.convertToFormat(QImage::Format_RGBA8888);
  if (rgba.size() == QSize(64, 64)) return rgba;
  return scale_rgba_lanczos3(rgba, 64, 64);
}

Result<std::unique_ptr<MenuBarItem>> create_menu_bar_item() {
  // The menu is a widget; a QGuiApplication alone cannot hold one.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    return make_error("the menu needs a widget application");
  auto item = std::make_unique<MenuBarItem>();
  item->menu = std::make_unique<QMenu>();
  item->open_item_id = next_item_id("open");
  item->quit_item_id = next_item_id("quit");
  auto add_entry = [&](const QString& text, const std::string& id) {
    QAction* action = item->menu->addAction(text);
    QObject::connect(action, &QAction::triggered, [id] {
      std::lock_guard lock(events().mutex);
      events().menu.push_back(id);
    });
  };
  add_entry(QStringLiteral("Open Vantrel Hub"), item->open_item_id);
  item->menu->addSeparator();
  add_entry(QStringLiteral("Quit Vantrel Hub"), item->quit_item_id);

  // Qt shows an icon whether or not a tray takes it: ask first.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return make_error("no system tray is available on this desktop");
  item->status_item = std::make_unique<QSystemTrayIcon>();
  // Without a usable image the item goes on without one.
  const QImage image = tray_icon_image();
  if (!image.isNull()) {
    const QPixmap pixmap = QPixmap::fromImage(image);
    if (!pixmap.isNull()) item->status_item->setIcon(QIcon(pixmap));
  }
  item->status_item->setToolTip(QStringLiteral("Vantrel Hub"));
  item->status_item->setContextMenu(item->menu.get());
  QObject::connect(item->status_item.get(), &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason) {
    std::lock_guard lock(events().mutex);
    ++events().status_item;
  });
  item->status_item->show();
  return item;
}

std::vector<std::string> take_menu_events() {
  std::lock_guard lock(events().mutex);
  return std::exchange(events().menu, {});
}

std::size_t take_status_item_events() {
  std::lock_guard lock(events().mutex);
  return std::exchange(events().status_item, 0);
}

}  // namespace hub

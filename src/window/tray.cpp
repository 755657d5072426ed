#include "window/tray.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <mutex>
#include <string_view>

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

const QString watcher_service = QStringLiteral("org.kde.StatusNotifierWatcher");

// Follows the StatusNotifierWatcher's owner from the bus's own signals, so
// the window timer's question costs no call. Lives as long as the application.
class WatcherOwner : public QObject {
 public:
  explicit WatcherOwner(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    auto* watch = new QDBusServiceWatcher(watcher_service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watch, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { take(owner); });
    if (auto* names = bus.interface()) {
      const QDBusReply<QString> owner = names->serviceOwner(watcher_service);
      if (owner.isValid()) take(owner.value());
    }
  }
  const std::string& host() const { return host_; }

 private:
  // Qt speaks StatusNotifierItem only to a watcher with a host registered.
  void take(const QString& owner) {
    host_.clear();
    if (owner.isEmpty()) return;
    auto get = QDBusMessage::createMethodCall(owner, QStringLiteral("/StatusNotifierWatcher"),
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcher_service << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> registered = QDBusConnection::sessionBus().call(get);
    if (registered.isValid() && registered.value().variant().toBool()) host_ = owner.toStdString();
  }
  std::string host_;
};

std::uint32_t xembed_tray_owner() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
  if (!conn) return 0;
  static xcb_atom_t selection = XCB_ATOM_NONE;
  if (selection == XCB_ATOM_NONE) {
    static constexpr std::string_view name = "_NET_SYSTEM_TRAY_S0";
    auto* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, name.size(), name.data()), nullptr);
    if (atom) selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return 0;
  }
  auto* owner = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr);
  const std::uint32_t window = owner ? owner->owner : 0;
  std::free(owner);
  return window;
}

}  // namespace

TrayHost current_tray_host() {
  static QPointer<WatcherOwner> watcher;
  if (!watcher && QCoreApplication::instance()) watcher = new WatcherOwner(QCoreApplication::instance());
  return TrayHost{xembed_tray_owner(), watcher ? watcher->host() : std::string()};
}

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
  item->host = current_tray_host();
  if (!item->host.present()) return make_error("no system tray is available on this desktop");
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

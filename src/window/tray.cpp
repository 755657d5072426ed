#include "window/tray.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/session_bus.h"
#include "runtime/logging.h"
#include "updates/icon_scaling.h"

namespace hub {

namespace {

constexpr std::string_view log_target = "VantrelHub::background";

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
const QString watcher_path = QStringLiteral("/StatusNotifierWatcher");

// How soon a session bus that did not answer is tried again while the window
// timer asks: a second, doubling up to eight after each try that fails.
constexpr std::chrono::seconds first_retry{1};
constexpr std::chrono::seconds last_retry{8};
// How long the first question to a watcher may hold the window thread.
constexpr int first_answer_limit_ms = 3000;

// Keeps the desktop's tray host from events, so the window timer's question
// costs nothing: the XEmbed tray selection's owner from the X server's
// selection notices (and the MANAGER message a tray sends as it takes it),
// the StatusNotifierWatcher's owner and its hosts from the bus's signals.
// The bus connection is the tracker's own, made again under a new name when
// its bus goes away. Window thread; lives as long as the application.
class TrayTracker : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT
 public:
  explicit TrayTracker(QObject* parent) : QObject(parent) {
    watch_xembed();
    connect_bus(true);
  }
  // The filter takes itself out of the event dispatcher.
  ~TrayTracker() override {
    if (bus_) QDBusConnection::disconnectFromBus(bus_->name());
  }

  TrayHost host() {
    // A bus that went away without its own word of it, or one to try again.
    if (bus_ && !bus_->isConnected()) bus_lost();
    if (!bus_ && std::chrono::steady_clock::now() >= next_connect_) connect_bus(false);
    return TrayHost{xembed_owner_, xembed_arrival_, watcher_, watcher_.empty() ? 0 : connection_number_};
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t kind = event->response_type & 0x7f;
    if (xfixes_notify_ != 0 && kind == xfixes_notify_) {
      const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
      if (notify->selection == selection_) take_xembed_owner(notify->owner);
    } else if (kind == XCB_CLIENT_MESSAGE) {
      // A tray's own word as it takes the selection: MANAGER on the root
      // window (which Qt listens to), with the selection and its window.
      const auto* manager = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (manager_ != XCB_ATOM_NONE && manager->type == manager_ && manager->format == 32 &&
          manager->data.data32[1] == selection_)
        take_xembed_owner(manager->data.data32[2]);
    }
    return false;
  }

 private slots:
  void host_changed() { ask_watcher(watcher_owner_); }
  void bus_disconnected() { bus_lost(); }

 private:
  // XEmbed trays own the selection "_NET_SYSTEM_TRAY_S0"; the X server tells
  // of every change of its owner (a tray that comes, goes or is replaced).
  void watch_xembed() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
    if (!conn) return;
    auto intern = [conn](std::string_view name) {
      auto* atom = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, name.size(), name.data()), nullptr);
      const xcb_atom_t value = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
      std::free(atom);
      return value;
    };
    selection_ = intern("_NET_SYSTEM_TRAY_S0");
    manager_ = intern("MANAGER");
    if (selection_ == XCB_ATOM_NONE) return;
    // Qt has set XFixes up on its connection (it follows the clipboard with it).
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
      xfixes_notify_ = (xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY) & 0x7f;
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
      xcb_xfixes_select_selection_input(conn, root, selection_,
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    QCoreApplication::instance()->installNativeEventFilter(this);
    // Asked once, after the notices are on, so no change falls in between.
    auto* owner = xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection_), nullptr);
    if (owner) take_xembed_owner(owner->owner);
    std::free(owner);
  }

  // Each tray that takes the selection is a new host, also one that comes
  // back under the window id of the one before.
  void take_xembed_owner(std::uint32_t owner) {
    if (owner == xembed_owner_) return;
    HUB_DEBUG(log_target, "tray: the XEmbed tray selection's owner is {:#x}", owner);
    xembed_owner_ = owner;
    if (owner != 0) ++xembed_arrival_;
  }

  // Only the program's start waits for the watcher's first answer; a bus
  // found again later is answered when it answers.
  void connect_bus(bool at_start) {
    next_connect_ = std::chrono::steady_clock::now() + retry_;
    retry_ = std::min(retry_ * 2, last_retry);
    const QString name = QString::fromStdString(fresh_bus_connection_name("tray"));
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    // libdbus's own signal when the bus goes away.
    if (!bus.isConnected() || !bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                                           QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"),
                                           this, SLOT(bus_disconnected()))) {
      QDBusConnection::disconnectFromBus(name);
      return;
    }
    bus_.emplace(bus);
    ++connection_number_;
    retry_ = first_retry;
    const QDBusReply<QString> id = bus.call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    bus_id_ = id.isValid() ? id.value().toStdString() : std::string();
    note_session_bus_connected(bus_id_);
    // A watcher tells of a host that registers with it; one that was there
    // first is asked when the watcher is found.
    bus.connect(watcher_service, watcher_path, watcher_service, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(host_changed()));
    bus.connect(watcher_service, watcher_path, watcher_service, QStringLiteral("StatusNotifierHostUnregistered"), this,
                SLOT(host_changed()));
    owners_ = new QDBusServiceWatcher(watcher_service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { ask_watcher(owner); });
    if (auto* names = bus.interface()) {
      const QDBusReply<QString> owner = names->serviceOwner(watcher_service);
      if (owner.isValid()) ask_watcher(owner.value(), at_start);
    }
  }

  void bus_lost() {
    if (!bus_) return;
    note_session_bus_lost(bus_id_);
    delete owners_;
    owners_ = nullptr;
    QDBusConnection::disconnectFromBus(bus_->name());
    bus_.reset();
    watcher_owner_.clear();
    watcher_.clear();
    ++questions_;
    next_connect_ = std::chrono::steady_clock::now();
  }

  // Qt speaks StatusNotifierItem only to a watcher with a host registered.
  // Asked without waiting, but for the first question at the program's
  // start, which wants its answer. The answer to the latest question counts.
  void ask_watcher(const QString& owner, bool wait = false) {
    watcher_owner_ = owner;
    watcher_.clear();
    const unsigned question = ++questions_;
    if (owner.isEmpty() || !bus_) return;
    auto get = QDBusMessage::createMethodCall(owner, watcher_path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("Get"));
    get << watcher_service << QStringLiteral("IsStatusNotifierHostRegistered");
    if (wait) {
      take_answer(owner, QDBusPendingReply<QDBusVariant>(bus_->call(get, QDBus::Block, first_answer_limit_ms)));
      return;
    }
    auto* answer = new QDBusPendingCallWatcher(bus_->asyncCall(get), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this, [this, answer, question, owner] {
      answer->deleteLater();
      if (question == questions_) take_answer(owner, *answer);
    });
  }

  void take_answer(const QString& owner, const QDBusPendingReply<QDBusVariant>& registered) {
    const bool host = !registered.isError() && registered.value().variant().toBool();
    HUB_DEBUG(log_target, "tray: the StatusNotifierWatcher {} has {}{}", owner.toStdString(),
              host ? "a host" : "no host",
              registered.isError() ? " (" + registered.error().message().toStdString() + ")" : std::string());
    if (host) watcher_ = owner.toStdString();
  }

  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  std::uint8_t xfixes_notify_ = 0;  // the selection notice's event type; 0 without XFixes
  std::uint32_t xembed_owner_ = 0;
  unsigned xembed_arrival_ = 0;

  std::optional<QDBusConnection> bus_;
  std::string bus_id_;
  unsigned connection_number_ = 0;
  std::chrono::steady_clock::time_point next_connect_;
  std::chrono::seconds retry_ = first_retry;
  QDBusServiceWatcher* owners_ = nullptr;
  QString watcher_owner_;
  std::string watcher_;  // the watcher's unique name while a host is registered with it
  unsigned questions_ = 0;
};

}  // namespace

TrayHost current_tray_host() {
  static QPointer<TrayTracker> tracker;
  if (!tracker && QCoreApplication::instance()) tracker = new TrayTracker(QCoreApplication::instance());
  return tracker ? tracker->host() : TrayHost{};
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

#include "tray.moc"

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
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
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

// How soon a session bus that did not answer, or dropped the connection
// soon after taking it, is tried again: a second, doubling up to eight after
// each try that fails. A connection that held this long is tried again at
// once when it is lost.
constexpr std::chrono::seconds first_retry{1};
constexpr std::chrono::seconds last_retry{8};
// How long the program's start waits for the bus's first word on the watcher.
constexpr std::chrono::milliseconds first_answer_limit{3000};
// How long the quit waits for the tracker's thread to leave the bus.
constexpr std::chrono::milliseconds tracker_stop_limit{2000};
std::atomic<bool> tracker_abandoned{false};

// The StatusNotifierWatcher as the tray's own connection to the session bus
// sees it: its owner, and whether a host has registered with it. Lives on a
// thread of its own, since connecting to a bus and asking it can block; the
// window thread only reads what it last saw. The connection is made again
// under a new name when its bus goes away.
class WatcherTracker : public QObject {
  Q_OBJECT
 public:
  struct Seen {
    std::string watcher;  // the watcher's unique name while a host is registered with it
    unsigned session = 0;
    // Whether Qt's own session connection is up: Qt asks through it at its
    // first tray icon whether to speak StatusNotifierItem.
    bool qt_session = false;
  };

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The program's start wants the first answer (or that there is none).
  void wait_for_first_answer() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, first_answer_limit, [this] { return first_answered_; });
  }

 public slots:
  void connect_bus() {
    auto opened = SessionBusConnection::open("tray", [this] { bus_lost(); });
    // Qt's own connection, made here rather than by Qt's first tray question
    // on the window thread; one whose bus went away stays down.
    const bool qt_session = opened && QDBusConnection::sessionBus().isConnected();
    if (!opened) {
      HUB_DEBUG(log_target, "tray: no session bus: {}", opened.error());
      retry_->start(retry_delay_);
      retry_delay_ = std::min(retry_delay_ * 2, last_retry);
      publish({}, true, qt_session);
      return;
    }
    link_ = std::move(opened.value());
    connected_at_ = std::chrono::steady_clock::now();
    ++connection_number_;
    QDBusConnection bus(QString::fromStdString(link_->name()));
    // A watcher tells of a host that registers with it; one that was there
    // first is asked when the watcher is found.
    bus.connect(watcher_service, watcher_path, watcher_service, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(host_changed()));
    bus.connect(watcher_service, watcher_path, watcher_service, QStringLiteral("StatusNotifierHostUnregistered"), this,
                SLOT(host_changed()));
    owners_ = new QDBusServiceWatcher(watcher_service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { ask_watcher(owner); });
    QString owner;
    if (auto* names = bus.interface()) {
      const QDBusReply<QString> reply = names->serviceOwner(watcher_service);
      if (reply.isValid()) owner = reply.value();
    }
    {
      std::lock_guard lock(mutex_);
      seen_.qt_session = qt_session;
    }
    // A bus that went away before its signal was hooked.
    if (!bus.isConnected()) return bus_lost();
    if (owner.isEmpty()) publish({}, true, qt_session);
    else ask_watcher(owner);
  }

  void host_changed() { ask_watcher(watcher_owner_); }

  // Leaves the bus; the thread ends after this.
  void stop() {
    retry_->stop();
    delete owners_;
    owners_ = nullptr;
    link_.reset();
    thread()->quit();
  }

 public:
  WatcherTracker() : retry_(new QTimer(this)) {
    retry_->setSingleShot(true);
    connect(retry_, &QTimer::timeout, this, &WatcherTracker::connect_bus);
  }

 private:
  void bus_lost() {
    if (!link_) return;
    link_->note_lost();
    delete owners_;
    owners_ = nullptr;
    link_.reset();
    watcher_owner_.clear();
    ++questions_;
    publish({}, true, false);
    // After a connection that held, the address is tried again at once. A
    // bus that drops connections soon after taking them is tried as one that
    // takes none: a second after the last try, doubling to eight.
    if (std::chrono::steady_clock::now() - connected_at_ >= last_retry) {
      retry_delay_ = first_retry;
      retry_->start(0);
    } else {
      retry_->start(retry_delay_);
      retry_delay_ = std::min(retry_delay_ * 2, last_retry);
    }
  }

  // Qt speaks StatusNotifierItem only to a watcher with a host registered.
  // The answer to the latest question counts.
  void ask_watcher(const QString& owner) {
    watcher_owner_ = owner;
    const unsigned question = ++questions_;
    if (owner.isEmpty() || !link_) {
      publish({}, true, seen().qt_session);
      return;
    }
    publish({}, false, seen().qt_session);
    QDBusConnection bus(QString::fromStdString(link_->name()));
    auto get = QDBusMessage::createMethodCall(owner, watcher_path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("Get"));
    get << watcher_service << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(get), this);
    connect(answer, &QDBusPendingCallWatcher::finished, this, [this, answer, question, owner] {
      answer->deleteLater();
      if (question != questions_) return;
      const QDBusPendingReply<QDBusVariant> registered = *answer;
      const bool host = !registered.isError() && registered.value().variant().toBool();
      HUB_DEBUG(log_target, "tray: the StatusNotifierWatcher {} has {}{}", owner.toStdString(),
                host ? "a host" : "no host",
                registered.isError() ? " (" + registered.error().message().toStdString() + ")" : std::string());
      publish(host ? owner.toStdString() : std::string(), true, seen().qt_session);
    });
  }

  // `answered`: nothing more is on its way about the watcher for now.
  void publish(std::string watcher, bool answered, bool qt_session) {
    {
      std::lock_guard lock(mutex_);
      seen_ = Seen{std::move(watcher), connection_number_, qt_session};
      if (answered) first_answered_ = true;
    }
    cv_.notify_all();
  }

  QTimer* retry_;
  std::chrono::seconds retry_delay_ = first_retry;
  std::unique_ptr<SessionBusConnection> link_;
  std::chrono::steady_clock::time_point connected_at_;
  unsigned connection_number_ = 0;
  QDBusServiceWatcher* owners_ = nullptr;
  QString watcher_owner_;
  unsigned questions_ = 0;

  std::mutex mutex_;
  std::condition_variable cv_;
  Seen seen_;
  bool first_answered_ = false;
};

// Keeps the desktop's tray host from events, so the window timer's question
// costs nothing: the XEmbed tray selection's owner from the X server's
// selection notices (and the MANAGER message a tray sends as it takes it),
// here on the window thread; the StatusNotifierWatcher's from the tracker's
// thread. Lives as long as the application.
class TrayTracker : public QObject, public QAbstractNativeEventFilter {
 public:
  explicit TrayTracker(QObject* parent) : QObject(parent), thread_(new QThread) {
    watch_xembed();
    thread_->setObjectName(QStringLiteral("hub-tray-bus"));
    watcher_->moveToThread(thread_);
    thread_->start();
    QMetaObject::invokeMethod(watcher_, &WatcherTracker::connect_bus, Qt::QueuedConnection);
    watcher_->wait_for_first_answer();
  }
  // The filter takes itself out of the event dispatcher. A tracker thread
  // still held by the bus is left behind rather than waited for.
  ~TrayTracker() override {
    QMetaObject::invokeMethod(watcher_, &WatcherTracker::stop, Qt::QueuedConnection);
    if (!thread_->wait(QDeadlineTimer(tracker_stop_limit.count()))) {
      tracker_abandoned = true;
      return;
    }
    delete watcher_;
    delete thread_;
  }

  TrayHost host() {
    const WatcherTracker::Seen seen = watcher_->seen();
    qt_session_ = seen.qt_session;
    return TrayHost{xembed_owner_, xembed_arrival_, seen.watcher, seen.watcher.empty() ? 0 : seen.session};
  }
  bool qt_session() const { return qt_session_; }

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

  xcb_atom_t selection_ = XCB_ATOM_NONE;
  xcb_atom_t manager_ = XCB_ATOM_NONE;
  std::uint8_t xfixes_notify_ = 0;  // the selection notice's event type; 0 without XFixes
  std::uint32_t xembed_owner_ = 0;
  unsigned xembed_arrival_ = 0;

  QThread* thread_;
  WatcherTracker* watcher_ = new WatcherTracker;
  bool qt_session_ = false;
};

TrayTracker* tray_tracker() {
  static QPointer<TrayTracker> tracker;
  if (!tracker && QCoreApplication::instance()) tracker = new TrayTracker(QCoreApplication::instance());
  return tracker;
}

// The kind Qt took at the process's first tray icon; unset before it.
std::optional<TrayKind> settled_kind;

}  // namespace

TrayHost current_tray_host() {
  TrayTracker* tracker = tray_tracker();
  return tracker ? tracker->host() : TrayHost{};
}

std::optional<TrayKind> tray_kind() { return settled_kind; }

TrayHost usable_tray_host(const TrayHost& host) {
  if (!settled_kind) return host;
  TrayHost usable;
  if (*settled_kind == TrayKind::XEmbed) {
    usable.xembed_owner = host.xembed_owner;
    usable.xembed_arrival = host.xembed_arrival;
  } else {
    usable.watcher = host.watcher;
    usable.session = host.session;
  }
  return usable;
}

const char* tray_kind_name(TrayKind kind) {
  return kind == TrayKind::XEmbed ? "an XEmbed tray" : "a StatusNotifierItem host";
}

MenuBarItem::MenuBarItem() = default;

// The icon goes first: it holds the menu.
MenuBarItem::~MenuBarItem() {
  status_item.reset();
  menu.reset();
}

bool tray_thread_abandoned() { return tracker_abandoned; }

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
  // Qt settles its kind here, at the first icon, for the whole process: it
  // speaks StatusNotifierItem when its session connection finds a host.
  if (!settled_kind) {
    TrayTracker* tracker = tray_tracker();
    const bool sni = !item->host.watcher.empty() && tracker && tracker->qt_session();
    settled_kind = sni ? TrayKind::StatusNotifierItem : TrayKind::XEmbed;
    HUB_DEBUG(log_target, "tray: this run's icon speaks to {}", tray_kind_name(*settled_kind));
  }
  item->host = usable_tray_host(item->host);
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

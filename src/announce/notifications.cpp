#include "announce/notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QObject>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/opener.h"
#include "runtime/logging.h"

namespace hub::announce {
namespace {

constexpr std::string_view log_target = "VantrelHub::announcements";
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString object_path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString connection_name = QStringLiteral("hub-announcements");

enum class Response { None, Clicked, Closed };

std::atomic<int> running_threads{0};

// Receives the service's signals on the watcher thread.
class SignalReceiver : public QObject {
  Q_OBJECT
 public slots:
  void action_invoked(uint id, const QString& action);
  void notification_closed(uint id, uint reason);
};

// The thread that owns the process's bus connection for notifications and
// runs the event loop the service's signals are delivered on.
class Watcher : public QThread {
 public:
  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  bool connected = false;
  std::string error;

 protected:
  void run() override {
    run_guarded("notification watcher", [this] { watch(); });
  }

 private:
  void watch();
};

// Process-wide, never destroyed: detached threads may still wait on it at exit.
struct Registry {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<uint, Response> waiting;  // ids being waited for, with their response so far
  // The service may answer before Notify's reply has reached its thread, so
  // responses to unknown ids are kept while a post is under way (and only
  // then: ids are reused when the service starts again).
  int posts_under_way = 0;
  std::vector<std::pair<uint, Response>> early;
  Watcher* watcher = nullptr;
  bool post_routine_added = false;
  bool closing = false;  // the application object is going away
  QCoreApplication* closed_app = nullptr;

  void respond(uint id, Response r) {
    {
      std::lock_guard lock(mutex);
      if (auto it = waiting.find(id); it != waiting.end()) {
        if (it->second == Response::None) it->second = r;
      } else if (posts_under_way > 0) {
        early.emplace_back(id, r);
      }
    }
    cv.notify_all();
  }

  void begin_post() {
    std::lock_guard lock(mutex);
    ++posts_under_way;
  }

  void end_post_locked() {
    if (--posts_under_way == 0) early.clear();
  }

  void post_failed() {
    std::lock_guard lock(mutex);
    end_post_locked();
  }

  bool is_closing() {
    std::lock_guard lock(mutex);
    return closing;
  }

  // Ends the post of `id` and waits for its response: None when the limit
  // passed or the program ends.
  Response wait_for(uint id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    Response r = Response::None;
    for (const auto& [early_id, early_response] : early)
      if (early_id == id && r == Response::None) r = early_response;
    end_post_locked();
    if (r != Response::None) return r;
    waiting[id] = Response::None;
    cv.wait_for(lock, limit, [&] { return closing || waiting[id] != Response::None; });
    r = waiting[id];
    waiting.erase(id);
    return r;
  }
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void SignalReceiver::action_invoked(uint id, const QString& action) {
  if (action == QLatin1String("default")) registry().respond(id, Response::Clicked);
}

void SignalReceiver::notification_closed(uint id, uint) { registry().respond(id, Response::Closed); }

void Watcher::watch() {
  {
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
    SignalReceiver receiver;
    bool ok = bus.isConnected();
    std::string failure = ok ? "" : bus.lastError().message().toStdString();
    if (ok) {
      ok = bus.connect(service, object_path, interface, QStringLiteral("ActionInvoked"), &receiver,
                       SLOT(action_invoked(uint, QString))) &&
           bus.connect(service, object_path, interface, QStringLiteral("NotificationClosed"), &receiver,
                       SLOT(notification_closed(uint, uint)));
      if (!ok) failure = bus.lastError().message().toStdString();
    }
    if (failure.empty() && !ok) failure = "not connected to the session bus";
    {
      std::lock_guard lock(mutex);
      ready = true;
      connected = ok;
      error = failure;
    }
    ready_cv.notify_all();
    if (ok) exec();
  }
  QDBusConnection::disconnectFromBus(connection_name);
}

// Runs from the application object's destructor: waiting threads end and
// the watcher stops while Qt is still whole.
void stop_watcher() {
  Registry& reg = registry();
  Watcher* watcher = nullptr;
  {
    std::lock_guard lock(reg.mutex);
    reg.closing = true;
    reg.closed_app = QCoreApplication::instance();
    watcher = std::exchange(reg.watcher, nullptr);
    reg.post_routine_added = false;
  }
  reg.cv.notify_all();
  if (watcher) {
    watcher->quit();
    watcher->wait();
    delete watcher;
  }
}

// Starts the watcher when it is not running; the connection or the failure.
std::optional<std::string> ensure_watcher() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return "no application object";
  Registry& reg = registry();
  Watcher* watcher = nullptr;
  {
    std::lock_guard lock(reg.mutex);
    if (reg.closing && reg.closed_app == app) return "the program is ending";
    if (reg.watcher && reg.watcher->isFinished()) {
      // A failed connection: try again with a new watcher.
      delete reg.watcher;
      reg.watcher = nullptr;
    }
    if (!reg.watcher) {
      reg.closing = false;
      reg.watcher = new Watcher;
      reg.watcher->start();
      if (!reg.post_routine_added) {
        qAddPostRoutine(stop_watcher);
        reg.post_routine_added = true;
      }
    }
    watcher = reg.watcher;
  }
  std::unique_lock lock(watcher->mutex);
  watcher->ready_cv.wait(lock, [&] { return watcher->ready; });
  if (!watcher->connected) return watcher->error;
  return std::nullopt;
}

bool reads_body_markup(QDBusConnection& bus) {
  auto call = QDBusMessage::createMethodCall(service, object_path, interface, QStringLiteral("GetCapabilities"));
  QDBusReply<QStringList> caps = bus.call(call);
  // Unknown capabilities: escape, so that markup can never take effect.
  if (!caps.isValid()) return true;
  return caps.value().contains(QStringLiteral("body-markup"));
}

// The program's icon beside the program, as the build puts it there.
QString program_icon() {
  auto exe = executable_file();
  if (!exe) return {};
  std::error_code ec;
  auto icon = exe->parent_path() / "vantrel-hub.png";
  if (!std::filesystem::is_regular_file(icon, ec)) return {};
  return QStringLiteral("file://") + QString::fromStdString(icon.string());
}

// Posts the notification; its id, or the service's error text.
std::variant<uint, std::string> post(QDBusConnection& bus, const std::string& title, const std::string& body,
                                     bool clickable) {
  QString text = QString::fromStdString(body);
  if (reads_body_markup(bus)) text = QString::fromStdString(escape_markup(body));
  QStringList actions;
  if (clickable) actions << QStringLiteral("default") << QString();  // the click on the notification itself
  QVariantMap hints;
  hints.insert(QStringLiteral("suppress-sound"), true);
  auto call = QDBusMessage::createMethodCall(service, object_path, interface, QStringLiteral("Notify"));
  call << QString::fromUtf8(notification_app_name) << uint(0) << program_icon() << QString::fromStdString(title) << text
       << actions << hints << int(-1);
  QDBusReply<uint> reply = bus.call(call);
  if (!reply.isValid()) return reply.error().message().toStdString();
  return reply.value();
}

void close_notification(QDBusConnection& bus, uint id) {
  auto call = QDBusMessage::createMethodCall(service, object_path, interface, QStringLiteral("CloseNotification"));
  call << id;
  bus.call(call, QDBus::NoBlock);
}

}  // namespace

int notification_threads_running() { return running_threads.load(); }

void spawn_notification_thread(const std::string& title, const std::string& body, const std::string& link) {
  // Counts the thread from now until its body is gone, run or dropped unrun.
  struct Running {
    Running() { ++running_threads; }
    ~Running() { --running_threads; }
  };
  auto running = std::make_shared<Running>();
  start_request_thread([title, body, link, running]() mutable {
    notification_thread(std::move(title), std::move(body), std::move(link));
  });
}

void notification_thread(std::string title, std::string body, std::string link) {
  notification_thread_with(std::move(title), std::move(body), std::move(link), notification_wait_limit);
}

void notification_thread_with(std::string title, std::string body, std::string link,
                              std::chrono::milliseconds wait_limit) {
  // Failures while the program shuts down are not the service's.
  if (auto failure = ensure_watcher()) {
    if (!registry().is_closing()) HUB_WARN(log_target, "[announce] notification failed: {}", *failure);
    return;
  }
  QDBusConnection bus(connection_name);
  const bool clickable = is_openable_link(link);
  registry().begin_post();
  auto posted = post(bus, title, body, clickable);
  if (auto* failure = std::get_if<std::string>(&posted)) {
    registry().post_failed();
    if (!registry().is_closing()) HUB_WARN(log_target, "[announce] notification failed: {}", *failure);
    return;
  }
  const uint id = std::get<uint>(posted);
  const Response response = registry().wait_for(id, wait_limit);
  if (response == Response::None) {
    if (!registry().is_closing()) close_notification(bus, id);
    return;
  }
  // Only an absolute http(s) link is opened, as one argument after "--".
  if (response == Response::Clicked && clickable) (void)run_open_command(link);
}

}  // namespace hub::announce

#include "notifications.moc"

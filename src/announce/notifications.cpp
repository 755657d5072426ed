#include "announce/notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusServiceWatcher>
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

// Gone: the service that showed the notification left the bus, so no
// response can come and nothing is left to close.
enum class Response { None, Clicked, Closed, Gone };

std::atomic<int> running_threads{0};

// A notification as the bus knows it: the id is the service's own, and only
// unique within the service (the unique bus name) that gave it; a restarted
// service numbers from 1 again.
struct Posted {
  std::string sender;
  uint id = 0;
  auto operator<=>(const Posted&) const = default;
};

// Receives the service's signals on the watcher thread.
class SignalReceiver : public QObject {
  Q_OBJECT
 public slots:
  void action_invoked(uint id, const QString& action, const QDBusMessage& message);
  void notification_closed(uint id, uint reason, const QDBusMessage& message);
  void owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);
};

struct PostOutcome;

// Takes in one Notify call's answer on the watcher thread, then goes.
class NotifyAnswer : public QObject {
  Q_OBJECT
 public:
  NotifyAnswer(std::shared_ptr<PostOutcome> outcome, QObject* parent) : QObject(parent), outcome_(std::move(outcome)) {}
 public slots:
  void answered(const QDBusMessage& reply);
  void failed(const QDBusError& error, const QDBusMessage& call);

 private:
  std::shared_ptr<PostOutcome> outcome_;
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

// What became of a Notify call: where the notification went, or the
// service's error text. Abandoned when its thread left first.
struct PostOutcome {
  std::optional<std::variant<Posted, std::string>> result;
  bool abandoned = false;
};

// Process-wide, never destroyed: a thread started late may still look at it at exit.
struct Registry {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<Posted, Response> waiting;  // notifications being waited for, with their response so far
  // The service's unique name as last seen on the bus; empty while it is
  // unknown or just starting.
  std::string owner;
  Watcher* watcher = nullptr;
  bool post_routine_added = false;
  bool closing = false;  // the program is ending: threads stop talking to the bus
  QCoreApplication* closed_app = nullptr;
  // The watcher thread's receiver while its event loop may run.
  SignalReceiver* receiver = nullptr;

  void respond(const Posted& posted, Response r) {
    {
      std::lock_guard lock(mutex);
      if (auto it = waiting.find(posted); it != waiting.end() && it->second == Response::None) it->second = r;
    }
    cv.notify_all();
  }

  // A new service (or none) holds the name: what the old one showed can no
  // longer be answered.
  void owner_changed(std::string new_owner) {
    {
      std::lock_guard lock(mutex);
      owner = std::move(new_owner);
      for (auto& [posted, response] : waiting)
        if (posted.sender != owner && response == Response::None) response = Response::Gone;
    }
    cv.notify_all();
  }

  // Notify's answer, taken in on the watcher thread in the order the bus
  // delivered it among the service's signals: the notification is waited
  // for from here on, and a response that came before it was another one's.
  void answered(PostOutcome& outcome, std::variant<Posted, std::string> result) {
    {
      std::lock_guard lock(mutex);
      if (outcome.abandoned) return;
      if (const auto* posted = std::get_if<Posted>(&result))
        waiting[*posted] = !owner.empty() && owner != posted->sender ? Response::Gone : Response::None;
      outcome.result = std::move(result);
    }
    cv.notify_all();
  }

  // Waits for Notify's answer; nothing when the program ends first.
  std::optional<std::variant<Posted, std::string>> answer_of(PostOutcome& outcome) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return closing || outcome.result.has_value(); });
    if (!outcome.result) outcome.abandoned = true;
    return outcome.result;
  }

  bool is_closing() {
    std::lock_guard lock(mutex);
    return closing;
  }

  // Waits for the response to `posted`: None when the limit passed or the
  // program ends.
  Response wait_for(const Posted& posted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return closing || waiting[posted] != Response::None; });
    const Response r = waiting[posted];
    waiting.erase(posted);
    return r;
  }

  // Waits for `pending` to finish, as long as the program does not end:
  // a call to a service that does not answer never holds up the shutdown.
  bool finished_before_closing(const QDBusPendingCall& pending) {
    std::unique_lock lock(mutex);
    // The reply is taken in on the connection's own thread, which does not
    // tell this one: look again every few milliseconds while it is out.
    while (!closing && !pending.isFinished()) cv.wait_for(lock, std::chrono::milliseconds(5));
    return !closing;
  }
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void SignalReceiver::action_invoked(uint id, const QString& action, const QDBusMessage& message) {
  if (action == QLatin1String("default")) registry().respond({message.service().toStdString(), id}, Response::Clicked);
}

void SignalReceiver::notification_closed(uint id, uint, const QDBusMessage& message) {
  registry().respond({message.service().toStdString(), id}, Response::Closed);
}

void SignalReceiver::owner_changed(const QString&, const QString&, const QString& new_owner) {
  registry().owner_changed(new_owner.toStdString());
}

void NotifyAnswer::answered(const QDBusMessage& reply) {
  const QDBusReply<uint> id(reply);
  if (id.isValid()) registry().answered(*outcome_, Posted{reply.service().toStdString(), id.value()});
  else registry().answered(*outcome_, id.error().message().toStdString());
  deleteLater();
}

void NotifyAnswer::failed(const QDBusError& error, const QDBusMessage&) {
  registry().answered(*outcome_, error.message().toStdString());
  deleteLater();
}

void Watcher::watch() {
  {
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection_name);
    SignalReceiver receiver;
    QDBusServiceWatcher owner_watch;
    bool ok = bus.isConnected();
    std::string failure = ok ? "" : bus.lastError().message().toStdString();
    if (ok) {
      ok = bus.connect(service, object_path, interface, QStringLiteral("ActionInvoked"), &receiver,
                       SLOT(action_invoked(uint, QString, QDBusMessage))) &&
           bus.connect(service, object_path, interface, QStringLiteral("NotificationClosed"), &receiver,
                       SLOT(notification_closed(uint, uint, QDBusMessage)));
      if (!ok) failure = bus.lastError().message().toStdString();
    }
    if (ok) {
      owner_watch.setConnection(bus);
      owner_watch.setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
      owner_watch.addWatchedService(service);
      QObject::connect(&owner_watch, &QDBusServiceWatcher::serviceOwnerChanged, &receiver,
                       &SignalReceiver::owner_changed);
      if (auto* names = bus.interface()) {
        const QDBusReply<QString> owner = names->serviceOwner(service);
        if (owner.isValid()) registry().owner_changed(owner.value().toStdString());
      }
    }
    if (failure.empty() && !ok) failure = "not connected to the session bus";
    if (ok) {
      std::lock_guard lock(registry().mutex);
      registry().receiver = &receiver;
    }
    {
      std::lock_guard lock(mutex);
      ready = true;
      connected = ok;
      error = failure;
    }
    ready_cv.notify_all();
    if (ok) exec();
    std::lock_guard lock(registry().mutex);
    if (registry().receiver == &receiver) registry().receiver = nullptr;
  }
  QDBusConnection::disconnectFromBus(connection_name);
}

// Starts the watcher when it is not running; the connection or the failure.
std::optional<std::string> ensure_watcher() {
  Registry& reg = registry();
  Watcher* watcher = nullptr;
  {
    std::lock_guard lock(reg.mutex);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return "no application object";
    if (reg.closing && reg.closed_app == app) return "the program is ending";
    if (reg.watcher && reg.watcher->isFinished()) {
      // A failed connection: try again with a new watcher.
      delete reg.watcher;
      reg.watcher = nullptr;
    }
    if (!reg.watcher) {
      reg.closing = false;
      reg.owner.clear();
      reg.watcher = new Watcher;
      reg.watcher->start();
      if (!reg.post_routine_added) {
        qAddPostRoutine(stop_notification_threads);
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

// The reply to `call`; nothing when the program ends first.
std::optional<QDBusMessage> call_unless_ending(QDBusConnection& bus, const QDBusMessage& message) {
  const QDBusPendingCall pending = bus.asyncCall(message);
  if (!registry().finished_before_closing(pending)) return std::nullopt;
  return pending.reply();
}

// Whether the service reads markup in the body; nothing when the program ends.
std::optional<bool> reads_body_markup(QDBusConnection& bus) {
  auto reply = call_unless_ending(
      bus, QDBusMessage::createMethodCall(service, object_path, interface, QStringLiteral("GetCapabilities")));
  if (!reply) return std::nullopt;
  const QDBusReply<QStringList> caps(*reply);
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

// Sends Notify from the watcher thread with its answer taken in there, so
// that the answer and the service's signals are seen in the bus's order.
// Where the notification went, the error text, or nothing when the program
// ends first.
std::optional<std::variant<Posted, std::string>> notify_and_wait(const QDBusMessage& notify) {
  Registry& reg = registry();
  auto outcome = std::make_shared<PostOutcome>();
  {
    std::lock_guard lock(reg.mutex);
    if (reg.closing || !reg.receiver) return std::nullopt;
    QObject* receiver = reg.receiver;
    QMetaObject::invokeMethod(
        receiver,
        [notify, outcome, receiver] {
          auto* answer = new NotifyAnswer(outcome, receiver);
          QDBusConnection bus(connection_name);
          if (!bus.callWithCallback(notify, answer, SLOT(answered(QDBusMessage)),
                                    SLOT(failed(QDBusError, QDBusMessage)))) {
            registry().answered(*outcome, bus.lastError().message().toStdString());
            delete answer;
          }
        },
        Qt::QueuedConnection);
  }
  return reg.answer_of(*outcome);
}

// Posts the notification: where it went, the service's error text, or
// nothing when the program ends first.
std::optional<std::variant<Posted, std::string>> post(QDBusConnection& bus, const std::string& title,
                                                      const std::string& body, bool clickable) {
  const std::optional<bool> markup = reads_body_markup(bus);
  if (!markup) return std::nullopt;
  const QString text = QString::fromStdString(*markup ? escape_markup(body) : body);
  QStringList actions;
  if (clickable) actions << QStringLiteral("default") << QString();  // the click on the notification itself
  QVariantMap hints;
  hints.insert(QStringLiteral("suppress-sound"), true);
  auto notify = QDBusMessage::createMethodCall(service, object_path, interface, QStringLiteral("Notify"));
  notify << QString::fromUtf8(notification_app_name) << uint(0) << program_icon() << QString::fromStdString(title)
         << text << actions << hints << int(-1);
  return notify_and_wait(notify);
}

// Sent to the service that showed it, never to whoever holds the name now.
void close_notification(QDBusConnection& bus, const Posted& posted) {
  auto close = QDBusMessage::createMethodCall(QString::fromStdString(posted.sender), object_path, interface,
                                              QStringLiteral("CloseNotification"));
  close << posted.id;
  bus.call(close, QDBus::NoBlock);
}

}  // namespace

int notification_threads_running() { return running_threads.load(); }

void spawn_notification_thread(const std::string& title, const std::string& body, const std::string& link) {
  // Counts the thread from now until its body is gone, run or dropped unrun.
  struct Running {
    Running() { ++running_threads; }
    ~Running() {
      {
        std::lock_guard lock(registry().mutex);
        --running_threads;
      }
      registry().cv.notify_all();
    }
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
  auto posted = post(bus, title, body, clickable);
  if (!posted || std::holds_alternative<std::string>(*posted)) {
    if (posted && !registry().is_closing())
      HUB_WARN(log_target, "[announce] notification failed: {}", std::get<std::string>(*posted));
    return;
  }
  const Posted shown = std::get<Posted>(*posted);
  const Response response = registry().wait_for(shown, wait_limit);
  if (response == Response::None) {
    if (!registry().is_closing()) close_notification(bus, shown);
    return;
  }
  // Only an absolute http(s) link is opened, as one argument after "--".
  if (response == Response::Clicked && clickable && !registry().is_closing()) (void)run_open_command(link);
}

void stop_notification_threads() {
  Registry& reg = registry();
  Watcher* watcher = nullptr;
  {
    std::unique_lock lock(reg.mutex);
    reg.closing = true;
    reg.closed_app = QCoreApplication::instance();
    reg.cv.notify_all();
    // Every thread leaves the bus at once; one that opens a link is given a moment.
    reg.cv.wait_for(lock, std::chrono::seconds(5), [] { return running_threads.load() == 0; });
    watcher = std::exchange(reg.watcher, nullptr);
    reg.post_routine_added = false;
  }
  if (watcher) {
    watcher->quit();
    watcher->wait();
    delete watcher;
  }
}

}  // namespace hub::announce

#include "notifications.moc"

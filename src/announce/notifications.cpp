#include "announce/notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/paths.h"
#include "base/result.h"
#include "base/text.h"
#include "platform/opener.h"
#include "platform/session_bus.h"
#include "runtime/logging.h"
#include "runtime/quitting.h"

namespace hub::announce {
namespace {

constexpr std::string_view log_target = "VantrelHub::announcements";
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString object_path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// Gone: the service that showed the notification left the bus, so no
// response can come and nothing is left to close.
enum class Response { None, Clicked, Closed, Gone };

std::atomic<int> running_threads{0};

// A notification as the bus knows it: the id is the service's own, and only
// unique within the service (the unique bus name) that gave it; a restarted
// service numbers from 1 again, and a bus started again gives its names from
// the start again, so the connection it came through counts too.
struct Posted {
  unsigned bus = 0;  // the number of the watcher whose connection it came through
  std::string sender;
  uint id = 0;
  auto operator<=>(const Posted&) const = default;
};

// Receives the service's signals, and the connection's own end, on the
// watcher thread.
class SignalReceiver : public QObject {
  Q_OBJECT
 public:
  explicit SignalReceiver(unsigned bus) : bus_(bus) {}
  unsigned bus() const { return bus_; }
  void set_connection(const SessionBusConnection* link) { link_ = link; }
 public slots:
  void action_invoked(uint id, const QString& action, const QDBusMessage& message);
  void notification_closed(uint id, uint reason, const QDBusMessage& message);
  void owner_changed(const QString& name, const QString& old_owner, const QString& new_owner);
  void disconnected();

 private:
  unsigned bus_;
  const SessionBusConnection* link_ = nullptr;
};

struct PostOutcome;

// Takes in one Notify call's answer on the watcher thread, then goes.
class NotifyAnswer : public QObject {
  Q_OBJECT
 public:
  NotifyAnswer(std::shared_ptr<PostOutcome> outcome, unsigned bus, QObject* parent)
      : QObject(parent), outcome_(std::move(outcome)), bus_(bus) {}
 public slots:
  void answered(const QDBusMessage& reply);
  void failed(const QDBusError& error, const QDBusMessage& call);

 private:
  std::shared_ptr<PostOutcome> outcome_;
  unsigned bus_;
};

// The thread that owns the process's bus connection for notifications and
// runs the event loop the service's signals are delivered on. It ends when
// the connection cannot be made or its bus goes away; the next notification
// starts another under a new connection name.
class Watcher : public QThread {
 public:
  explicit Watcher(unsigned number) : number(number) {}
  const unsigned number;
  QString name;  // the connection's, set before `ready`
  std::mutex mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  bool connected = false;
  std::string error;
  std::string bus_id;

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
  unsigned bus = 0;  // the watcher's bus it was sent on
};

// Process-wide, never destroyed: a thread started late may still look at it at exit.
struct Registry {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<Posted, Response> waiting;  // notifications being waited for, with their response so far
  // The service's unique name as last seen on the current watcher's bus;
  // empty while it is unknown or just starting.
  std::string owner;
  Watcher* watcher = nullptr;
  unsigned watchers_started = 0;  // the current watcher's number
  bool post_routine_added = false;
  bool stopped = false;  // the threads were stopped (or abandoned) once: the quit lets no new one start
  // The watcher thread's receiver while its event loop may run.
  SignalReceiver* receiver = nullptr;
  // Notify calls go out in the order their notifications were spawned (the
  // list's order), whichever thread gets ready first: each takes a turn.
  std::uint64_t turns_given = 0;
  std::uint64_t turn_now = 0;          // the turn whose Notify may go out
  std::set<std::uint64_t> turns_done;  // later turns done before their time

  std::uint64_t take_turn() {
    std::lock_guard lock(mutex);
    return turns_given++;
  }

  // A turn is done once its Notify is sent, or when its thread gives up
  // before that (called with the mutex held).
  void end_turn(std::uint64_t turn) {
    turns_done.insert(turn);
    while (turns_done.erase(turn_now)) ++turn_now;
    cv.notify_all();
  }
  std::unique_ptr<QuitWake> quit_wake;

  void respond(const Posted& posted, Response r) {
    {
      std::lock_guard lock(mutex);
      if (auto it = waiting.find(posted); it != waiting.end() && it->second == Response::None) it->second = r;
    }
    cv.notify_all();
  }

  // A new service (or none) holds the name: what the old one showed can no
  // longer be answered.
  void owner_changed(unsigned bus, std::string new_owner) {
    {
      std::lock_guard lock(mutex);
      if (bus != watchers_started) return;
      owner = std::move(new_owner);
      for (auto& [posted, response] : waiting)
        if ((posted.bus != bus || posted.sender != owner) && response == Response::None) response = Response::Gone;
    }
    cv.notify_all();
  }

  // The watcher's bus went away with every service on it: nothing it showed
  // can be answered, and nothing more is posted through it.
  void connection_lost(unsigned bus) {
    {
      std::lock_guard lock(mutex);
      for (auto& [posted, response] : waiting)
        if (posted.bus == bus && response == Response::None) response = Response::Gone;
      if (receiver && receiver->bus() == bus) receiver = nullptr;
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
      if (const auto* posted = std::get_if<Posted>(&result)) {
        // An answer taken in after its bus was lost is never followed by a
        // response: it is not waited for.
        const bool gone =
            posted->bus != watchers_started || !bus_serves(posted->bus) || (!owner.empty() && owner != posted->sender);
        waiting[*posted] = gone ? Response::Gone : Response::None;
      }
      outcome.result = std::move(result);
    }
    cv.notify_all();
  }

  // Waits for Notify's answer; nothing when the program ends first.
  // A bus lost before the answer came ends the wait with that.
  std::optional<std::variant<Posted, std::string>> answer_of(PostOutcome& outcome) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return quitting() || outcome.result.has_value() || !bus_serves(outcome.bus); });
    if (!outcome.result) {
      outcome.abandoned = true;  // what comes for it later is dropped
      if (!quitting()) return std::variant<Posted, std::string>("the connection to the session bus was lost");
    }
    return outcome.result;
  }

  // Whether the watcher of `bus` still takes in its answers and signals
  // (called with the mutex held).
  bool bus_serves(unsigned bus) const { return receiver && receiver->bus() == bus; }

  // The quit's wake-up: every thread that waits here, or for its watcher,
  // looks at quitting() again.
  void wake_for_quit() {
    std::lock_guard lock(mutex);
    cv.notify_all();
    if (watcher) {
      std::lock_guard ready(watcher->mutex);
      watcher->ready_cv.notify_all();
    }
  }

  // Waits for the response to `posted`: None when the limit passed or the
  // program ends.
  Response wait_for(const Posted& posted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return quitting() || waiting[posted] != Response::None; });
    const Response r = waiting[posted];
    waiting.erase(posted);
    return r;
  }

  // Waits for `pending` to finish, as long as the program does not end:
  // a call to a service that does not answer never holds up the shutdown.
  bool finished_before_quit(const QDBusPendingCall& pending) {
    std::unique_lock lock(mutex);
    // The reply is taken in on the connection's own thread, which does not
    // tell this one: look again every few milliseconds while it is out.
    while (!quitting() && !pending.isFinished()) cv.wait_for(lock, std::chrono::milliseconds(5));
    return !quitting();
  }
};

Registry& registry() {
  static auto* r = [] {
    auto* made = new Registry;
    made->quit_wake = std::make_unique<QuitWake>([made] { made->wake_for_quit(); });
    return made;
  }();
  return *r;
}

// A notification's place in the order of Notify calls; ends when its Notify
// is sent or, at the latest, with the notification.
class Turn {
 public:
  Turn() : number_(registry().take_turn()) {}
  ~Turn() { end(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  std::uint64_t number() const { return number_; }
  void end() {
    std::lock_guard lock(registry().mutex);
    end_locked();
  }
  void end_locked() {
    if (std::exchange(ended_, true)) return;
    registry().end_turn(number_);
  }

 private:
  std::uint64_t number_;
  bool ended_ = false;
};

void SignalReceiver::action_invoked(uint id, const QString& action, const QDBusMessage& message) {
  if (action == QLatin1String("default"))
    registry().respond({bus_, message.service().toStdString(), id}, Response::Clicked);
}

void SignalReceiver::notification_closed(uint id, uint, const QDBusMessage& message) {
  registry().respond({bus_, message.service().toStdString(), id}, Response::Closed);
}

void SignalReceiver::owner_changed(const QString&, const QString&, const QString& new_owner) {
  registry().owner_changed(bus_, new_owner.toStdString());
}

void SignalReceiver::disconnected() {
  if (link_) link_->note_lost();
  registry().connection_lost(bus_);
  QThread::currentThread()->quit();
}

void NotifyAnswer::answered(const QDBusMessage& reply) {
  const QDBusReply<uint> id(reply);
  if (id.isValid()) registry().answered(*outcome_, Posted{bus_, reply.service().toStdString(), id.value()});
  else registry().answered(*outcome_, id.error().message().toStdString());
  deleteLater();
}

void NotifyAnswer::failed(const QDBusError& error, const QDBusMessage&) {
  registry().answered(*outcome_, error.message().toStdString());
  deleteLater();
}

void Watcher::watch() {
  SignalReceiver receiver(number);
  auto opened = SessionBusConnection::open("announcements", [&receiver] { receiver.disconnected(); });
  bool ok = opened.ok();
  std::string failure = ok ? "" : opened.error();
  const std::unique_ptr<SessionBusConnection> link = ok ? std::move(opened.value()) : nullptr;
  receiver.set_connection(link.get());
  QDBusConnection bus(link ? QString::fromStdString(link->name()) : QString());
  QDBusServiceWatcher owner_watch;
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
      if (owner.isValid()) registry().owner_changed(number, owner.value().toStdString());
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
    if (link) {
      name = QString::fromStdString(link->name());
      bus_id = link->bus_id();
    }
  }
  ready_cv.notify_all();
  // A bus that went away before its signal was hooked ends the watcher now.
  if (ok && bus.isConnected()) exec();
  else if (ok) receiver.disconnected();
  std::lock_guard lock(registry().mutex);
  if (registry().receiver == &receiver) registry().receiver = nullptr;
}

// Whether the watcher has made its connection (it may have lost it since).
bool connected_once(Watcher& watcher) {
  std::lock_guard lock(watcher.mutex);
  return watcher.ready && watcher.connected;
}

// The watcher's connection, as notification threads use it.
struct BusUse {
  QString name;
  unsigned bus = 0;
};

// Starts the watcher when it is not running, or runs on a bus that went
// away; its connection, or the failure.
Result<BusUse> ensure_watcher() {
  Registry& reg = registry();
  for (;;) {
    Watcher* watcher = nullptr;
    Watcher* stale = nullptr;
    {
      std::lock_guard lock(reg.mutex);
      QCoreApplication* app = QCoreApplication::instance();
      if (!app) return make_error("no application object");
      if (quitting()) return make_error("the program is ending");
      if (reg.watcher && reg.watcher->isFinished()) {
        // A failed connection, or one whose bus went away: try again with a new watcher.
        delete reg.watcher;
        reg.watcher = nullptr;
      } else if (reg.watcher && connected_once(*reg.watcher) && !QDBusConnection(reg.watcher->name).isConnected()) {
        // Its bus went away, and its thread has not ended (yet): end it here.
        stale = std::exchange(reg.watcher, nullptr);
      }
      if (!reg.watcher && !stale) {
        reg.owner.clear();
        reg.watcher = new Watcher(++reg.watchers_started);
        reg.watcher->start();
        if (!reg.post_routine_added) {
          qAddPostRoutine([] { stop_notification_threads(); });
          reg.post_routine_added = true;
        }
      }
      watcher = reg.watcher;
    }
    if (stale) {
      note_session_bus_lost(stale->bus_id);
      reg.connection_lost(stale->number);
      stale->quit();
      stale->wait();
      delete stale;
      continue;
    }
    // A bus that accepts and never answers holds the watcher's connecting
    // for as long as libdbus waits: the quit does not wait with it.
    std::unique_lock lock(watcher->mutex);
    watcher->ready_cv.wait(lock, [&] { return watcher->ready || quitting(); });
    if (!watcher->ready) return make_error("the program is ending");
    if (!watcher->connected) return make_error(watcher->error);
    return BusUse{watcher->name, watcher->number};
  }
}

// The reply to `call`; nothing when the program ends first.
std::optional<QDBusMessage> call_unless_ending(QDBusConnection& bus, const QDBusMessage& message) {
  const QDBusPendingCall pending = bus.asyncCall(message);
  if (!registry().finished_before_quit(pending)) return std::nullopt;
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
std::optional<std::variant<Posted, std::string>> notify_and_wait(const BusUse& use, const QDBusMessage& notify,
                                                                 Turn& turn) {
  Registry& reg = registry();
  auto outcome = std::make_shared<PostOutcome>();
  outcome->bus = use.bus;
  {
    std::unique_lock lock(reg.mutex);
    // The watcher thread sends what is queued to it in the order queued.
    reg.cv.wait(lock, [&] { return quitting() || reg.turn_now == turn.number(); });
    if (quitting()) return std::nullopt;
    // The bus went away since the thread looked.
    if (!reg.receiver || reg.receiver->bus() != use.bus)
      return std::variant<Posted, std::string>("the connection to the session bus was lost");
    QObject* receiver = reg.receiver;
    QMetaObject::invokeMethod(
        receiver,
        [notify, outcome, receiver, use] {
          auto* answer = new NotifyAnswer(outcome, use.bus, receiver);
          QDBusConnection bus(use.name);
          if (!bus.callWithCallback(notify, answer, SLOT(answered(QDBusMessage)),
                                    SLOT(failed(QDBusError, QDBusMessage)))) {
            registry().answered(*outcome, bus.lastError().message().toStdString());
            delete answer;
          }
        },
        Qt::QueuedConnection);
    turn.end_locked();
  }
  return reg.answer_of(*outcome);
}

// Posts the notification: where it went, the service's error text, or
// nothing when the program ends first.
std::optional<std::variant<Posted, std::string>> post(const BusUse& use, QDBusConnection& bus, const std::string& title,
                                                      const std::string& body, bool clickable, Turn& turn) {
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
  return notify_and_wait(use, notify, turn);
}

// Sent to the service that showed it, never to whoever holds the name now.
void close_notification(QDBusConnection& bus, const Posted& posted) {
  auto close = QDBusMessage::createMethodCall(QString::fromStdString(posted.sender), object_path, interface,
                                              QStringLiteral("CloseNotification"));
  close << posted.id;
  bus.call(close, QDBus::NoBlock);
}

void notify_in_turn(Turn& turn, std::string title, std::string body, std::string link,
                    std::chrono::milliseconds wait_limit);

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
  // Taken here, in the caller's order; a thread dropped unrun ends it.
  auto turn = std::make_shared<Turn>();
  start_request_thread([title, body, link, running, turn]() mutable {
    notify_in_turn(*turn, std::move(title), std::move(body), std::move(link), notification_wait_limit);
  });
}

void notification_thread(std::string title, std::string body, std::string link) {
  notification_thread_with(std::move(title), std::move(body), std::move(link), notification_wait_limit);
}

void notification_thread_with(std::string title, std::string body, std::string link,
                              std::chrono::milliseconds wait_limit) {
  Turn turn;
  notify_in_turn(turn, std::move(title), std::move(body), std::move(link), wait_limit);
}

namespace {

void notify_in_turn(Turn& turn, std::string title, std::string body, std::string link,
                    std::chrono::milliseconds wait_limit) {
  // Failures while the program shuts down are not the service's.
  const Result<BusUse> use = ensure_watcher();
  if (!use) {
    if (!quitting()) HUB_WARN(log_target, "[announce] notification failed: {}", use.error());
    return;
  }
  QDBusConnection bus(use->name);
  const bool clickable = is_openable_link(link);
  auto posted = post(*use, bus, title, body, clickable, turn);
  if (!posted || std::holds_alternative<std::string>(*posted)) {
    if (posted && !quitting())
      HUB_WARN(log_target, "[announce] notification failed: {}", std::get<std::string>(*posted));
    return;
  }
  const Posted shown = std::get<Posted>(*posted);
  const Response response = registry().wait_for(shown, wait_limit);
  if (response == Response::None) {
    if (!quitting()) close_notification(bus, shown);
    return;
  }
  // Only an absolute http(s) link is opened, as one argument after "--".
  if (response == Response::Clicked && clickable && !quitting()) (void)run_open_command(link);
}

}  // namespace

bool stop_notification_threads(std::chrono::milliseconds limit) {
  // The application object's end is the program's, also where nothing
  // began the quit before; the quit wakes every thread.
  begin_quit();
  Registry& reg = registry();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Watcher* watcher = nullptr;
  bool ended = true;
  {
    std::unique_lock lock(reg.mutex);
    // The shutdown stops them, and the application object's end asks again:
    // a thread abandoned the first time is not waited for a second time.
    if (std::exchange(reg.stopped, true)) return true;
    // Every thread leaves the bus at once; one that opens a link is given a moment.
    ended = reg.cv.wait_until(lock, deadline, [] { return running_threads.load() == 0; });
    watcher = std::exchange(reg.watcher, nullptr);
  }
  if (watcher) {
    watcher->quit();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (watcher->wait(QDeadlineTimer(std::max<qint64>(left.count(), 0)))) delete watcher;
    else ended = false;  // held in a bus call (a bus that never answers): abandoned, never deleted
  }
  return ended;
}

}  // namespace hub::announce

#include "notifications.moc"

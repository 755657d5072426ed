#include "platform/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "runtime/logging.h"

namespace hub {

namespace {

constexpr std::string_view log_target = "VantrelHub::session_bus";

struct BusRecord {
  std::mutex mutex;
  std::string current;         // the bus connected to last
  std::set<std::string> lost;  // buses whose loss is logged
};

BusRecord& record() {
  static auto* r = new BusRecord;  // a thread may still report at exit
  return *r;
}

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The unix socket of one address ("unix:path=…" or "unix:abstract=…"); an
// empty path for any other kind.
std::string socket_of(std::string_view address, bool& abstract) {
  if (!address.starts_with("unix:")) return {};
  address.remove_prefix(5);
  while (!address.empty()) {
    const size_t end = std::min(address.find(','), address.size());
    const std::string_view pair = address.substr(0, end);
    for (const std::string_view key : {"path=", "abstract="})
      if (pair.starts_with(key)) {
        abstract = key == "abstract=";
        return std::string(pair.substr(key.size()));  // the daemon writes no escapes into these
      }
    address.remove_prefix(std::min(end + 1, address.size()));
  }
  return {};
}

// A dbus-daemon answers a bare AUTH at once with the mechanisms it takes.
bool socket_answers(const std::string& path, bool abstract, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) return true;  // not ours to judge
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
  // No socket there, or nobody listening: the connection's own attempt
  // fails at once and says why. A full backlog (a bus that stopped taking
  // connections) is a bus that does not answer.
  if (!connected && errno != EINPROGRESS && errno != EAGAIN) {
    ::close(fd);
    return true;
  }
  if (connected || (errno == EINPROGRESS && ready(fd, POLLOUT, deadline))) {
    static constexpr char hello[] = "\0AUTH\r\n";
    if (::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello - 1) &&
        ready(fd, POLLIN, deadline)) {
      char reply[64];
      answered = ::recv(fd, reply, sizeof reply, 0) > 0;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

bool session_bus_answers(std::chrono::milliseconds limit) {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!env || !*env) return true;
  // The first address that names a socket is the one libdbus reaches first.
  std::string_view addresses(env);
  while (!addresses.empty()) {
    const size_t end = std::min(addresses.find(';'), addresses.size());
    bool abstract = false;
    const std::string socket = socket_of(addresses.substr(0, end), abstract);
    if (!socket.empty()) return socket_answers(socket, abstract, limit);
    addresses.remove_prefix(std::min(end + 1, addresses.size()));
  }
  return true;
}

namespace {

// libdbus's own word that the bus went away, on the connecting thread.
class LossWatch : public QObject {
  Q_OBJECT
 public:
  explicit LossWatch(std::function<void()> lost) : lost_(std::move(lost)) {}
 public slots:
  void disconnected() {
    if (auto lost = std::exchange(lost_, nullptr)) lost();
  }

 private:
  std::function<void()> lost_;
};

// A connection name this process has not used before ("hub-<user>-<n>"): a
// connection whose bus went away stays disconnected, and a name keeps its
// connection, so connecting again takes a new name.
std::string fresh_bus_connection_name(std::string_view user) {
  static std::atomic<unsigned> counter{0};
  return "hub-" + std::string(user) + "-" + std::to_string(++counter);
}

void note_session_bus_connected(const std::string& bus_id) {
  BusRecord& r = record();
  std::lock_guard lock(r.mutex);
  if (r.current == bus_id) return;
  const bool again = !r.lost.empty() && !r.lost.contains(bus_id);
  r.current = bus_id;
  if (again) HUB_INFO(log_target, "session bus: connected again");
}

}  // namespace

struct SessionBusConnection::Watch : LossWatch {
  using LossWatch::LossWatch;
};

Result<std::unique_ptr<SessionBusConnection>> SessionBusConnection::open(std::string_view user,
                                                                         std::function<void()> lost) {
  if (!session_bus_answers()) return make_error("the session bus does not answer");
  std::unique_ptr<SessionBusConnection> link(new SessionBusConnection);
  link->name_ = fresh_bus_connection_name(user);
  const QString name = QString::fromStdString(link->name_);
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
  if (!bus.isConnected()) {
    std::string why = bus.lastError().message().toStdString();
    QDBusConnection::disconnectFromBus(name);
    return make_error(why.empty() ? "not connected to the session bus" : why);
  }
  link->watch_ = std::make_unique<Watch>(std::move(lost));
  if (!bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                   QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"), link->watch_.get(),
                   SLOT(disconnected()))) {
    std::string why = bus.lastError().message().toStdString();
    return make_error(why.empty() ? "not connected to the session bus" : why);
  }
  const QDBusReply<QString> id = bus.call(
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
  link->bus_id_ = id.isValid() ? id.value().toStdString() : std::string();
  note_session_bus_connected(link->bus_id_);
  return link;
}

SessionBusConnection::~SessionBusConnection() {
  watch_.reset();
  QDBusConnection::disconnectFromBus(QString::fromStdString(name_));
}

void SessionBusConnection::note_lost() const { note_session_bus_lost(bus_id_); }

void note_session_bus_lost(const std::string& bus_id) {
  BusRecord& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.lost.insert(bus_id).second) return;
  HUB_WARN(log_target, "session bus: the connection was lost; connecting again when the bus answers");
}

}  // namespace hub

#include "session_bus.moc"

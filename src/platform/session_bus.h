#pragma once
// The session bus as its users see it come and go. Each user (the tray, the
// notifications) holds a connection of its own; a bus that goes away is
// logged once however many of them notice, and so is the first connection to
// the bus that follows it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hub {

// How long a bus at the session bus's address has to answer before a user
// connects to it: one that accepts and never answers would hold the
// connection's set-up (and every other user of Qt's D-Bus) for half a minute.
inline constexpr std::chrono::milliseconds bus_answer_limit{2000};

// Whether something at the session bus's address answers the first step of
// its handshake within `limit`. An address this cannot ask (not a unix
// socket, or none) counts as answering: the connection then says.
bool session_bus_answers(std::chrono::milliseconds limit = bus_answer_limit);

// One user's own connection to the session bus, under a fresh name. Made,
// used and dropped on one thread that runs an event loop, never the window
// thread: connecting and asking the bus can block.
class SessionBusConnection {
 public:
  // Asks whether the bus answers, connects, and notes the bus as connected.
  // `lost` runs on this thread, at most once, when the bus goes away.
  static Result<std::unique_ptr<SessionBusConnection>> open(std::string_view user, std::function<void()> lost);
  ~SessionBusConnection();  // leaves the bus
  SessionBusConnection(const SessionBusConnection&) = delete;
  SessionBusConnection& operator=(const SessionBusConnection&) = delete;

  // The name Qt knows the connection by (QDBusConnection(name)).
  const std::string& name() const { return name_; }
  // The bus's own id (org.freedesktop.DBus.GetId): a bus started again at
  // the same address has another one.
  const std::string& bus_id() const { return bus_id_; }
  // Logs the loss of its bus (once for all users of that bus).
  void note_lost() const;

  struct Watch;

 private:
  SessionBusConnection() = default;
  std::string name_;
  std::string bus_id_;
  std::unique_ptr<Watch> watch_;
};

void note_session_bus_lost(const std::string& bus_id);

}  // namespace hub

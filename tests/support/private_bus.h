#pragma once
// A session bus of a test program's own (a dbus-daemon child with no
// activatable services), so that parallel tests never share bus names and no
// desktop service is ever started. It can be ended and started again at the
// same address, as a session bus that crashed and came back.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace hub::test {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // "unix:path=…", without the daemon's guid, so it names the next daemon at
  // that path too; empty when the daemon did not start.
  const std::string& address() const { return address_; }
  // Ends the daemon: every connection to it is lost.
  void stop();
  // Starts a daemon at the same address; false when it did not come up.
  bool start();
  // The same, then stops the daemon (SIGSTOP) as soon as it listens: it
  // takes connections and never answers, until stop() ends it.
  bool start_frozen();

  // Points DBUS_SESSION_BUS_ADDRESS (so this process's and its children's
  // session bus) at this bus, which session_bus() then returns.
  void use_as_session_bus();

 private:
  TempDir dir_;
  std::filesystem::path socket_dir_;  // short enough for a socket's path
  std::string program_;
  pid_t pid_ = -1;
  std::string address_;
};

// A listener at a bus's address (the bus stopped), serving what connects
// on a thread of its own.
class BusListener {
 public:
  BusListener(const BusListener&) = delete;
  BusListener& operator=(const BusListener&) = delete;
  bool listening() const { return listen_fd_ >= 0; }
  // Connections taken so far.
  int connections();

 protected:
  explicit BusListener(const std::string& address);
  ~BusListener();
  // Listens and starts serve() on the thread, from the end of a derived
  // constructor; stop() ends it, from the start of a derived destructor.
  void start();
  void stop();
  virtual void serve() = 0;
  // Takes a waiting connection and counts it; -1 when there is none.
  int accept_one();

  std::string path_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};

 private:
  std::thread thread_;
  std::mutex mutex_;
  int connections_ = 0;
};

// Takes connections and never answers: a bus that came back frozen.
class SilentBus : public BusListener {
 public:
  explicit SilentBus(const std::string& address);
  ~SilentBus();

 private:
  void serve() override;
};

// Passes each connection through to the bus at `to` and drops it `hold`
// after taking it: a bus that answers and then lets every client go.
class DroppingBus : public BusListener {
 public:
  DroppingBus(const std::string& address, const std::string& to, std::chrono::milliseconds hold);
  ~DroppingBus();

 private:
  void serve() override;
  std::string to_;
  std::chrono::milliseconds hold_;
};

// The bus that this test program's main() set up as its session bus.
PrivateBus& session_bus();

}  // namespace hub::test

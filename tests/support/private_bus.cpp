#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace hub::test {

namespace {

// Set by use_as_session_bus() and cleared by that bus's destructor; session_bus() dereferences it
// without checking.
PrivateBus* g_session_bus = nullptr;

// Found once: a test may change PATH before it starts the bus again.
std::string daemon_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // Splits PATH on ':' and returns the first directory holding an executable dbus-daemon. The loop
  // runs until start passes the size, so a last piece with no ':' after it is still tried, and end
  // > start skips empty pieces: for "/a::/b" it tries /a, skips the empty piece, then tries /b.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "dbus-daemon";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  // With no match, or no PATH at all, the usual install location is used; if nothing is there,
  // start() fails because the exec fails.
  return "/usr/bin/dbus-daemon";
}

}  // namespace

PrivateBus::PrivateBus() {
  // A socket's path holds at most 107 bytes: the socket goes into a short
  // folder of its own whatever the temporary folder is.
  char name[] = "/tmp/hub-bus-XXXXXX";
  // mkdtemp replaces the XXXXXX in place; on failure socket_dir_ stays empty, so start() refuses
  // and address_ stays empty.
  if (!::mkdtemp(name)) return;
  socket_dir_ = name;
  program_ = daemon_program();
  const std::string path = (socket_dir_ / "bus").string();
  // The config goes in the TempDir and the socket in the short folder. The policy lets any client
  // own any name and send anywhere.
  write_file(dir_.path() / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" +
                 path +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  // address_ is set only when the first start succeeds, so an empty address() means the daemon
  // never came up here.
  if (start()) address_ = "unix:path=" + path;
}

bool PrivateBus::start() {
  // Refuses while a daemon runs, and when the constructor could not make the socket folder.
  if (pid_ > 0 || socket_dir_.empty()) return false;
  int out[2];
  if (pipe2(out, O_CLOEXEC)) return false;
  const std::string config_arg = "--config-file=" + (dir_.path() / "bus.conf").string();
  // pid_ is assigned before the child check, so a failed fork leaves -1. The read loop then never
  // runs, and stop() does nothing.
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    execl(program_.c_str(), "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
          static_cast<char*>(nullptr));
    // _exit skips the parent's atexit handlers and stream flushes in the child when exec fails.
    _exit(127);
  }
  // The parent must close its copy of the write end, or read would never see end of file after the
  // child exits.
  close(out[1]);
  // The daemon prints its address once it listens.
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  // Reads until a newline arrives, waiting at most 10 s each time. A read of 0, such as after a
  // failed exec exits with 127, or a read error ends the loop early.
  while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // No full line means the daemon did not come up; stop() kills and reaps any child that still
  // runs.
  if (line.find('\n') == std::string::npos) {
    stop();
    return false;
  }
  return true;
}

bool PrivateBus::start_frozen() {
  if (!start()) return false;
  // SIGSTOP comes after the address line, so the socket already listens and the kernel queues
  // connections that nothing ever reads.
  kill(pid_, SIGSTOP);
  return true;
}

void PrivateBus::stop() {
  // pid_ of -1 makes a second stop() a no-op, as the destructor calls it again.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a frozen daemon takes its SIGTERM once it runs
  int status = 0;
  // Reaping before clearing pid_ leaves no zombie, and the old daemon has exited before start()
  // can run again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PrivateBus::use_as_session_bus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  g_session_bus = this;
}

PrivateBus::~PrivateBus() {
  stop();
  // Only the registered bus clears the pointer, so destroying another PrivateBus leaves
  // session_bus() pointing where it did.
  if (g_session_bus == this) g_session_bus = nullptr;
  if (!socket_dir_.empty()) {
    std::error_code ec;
    // The error_code form makes a failed removal silent instead of throwing from a destructor.
    std::filesystem::remove_all(socket_dir_, ec);
  }
}

// Precondition: a PrivateBus that is still alive has called use_as_session_bus().
PrivateBus& session_bus() { return *g_session_bus; }

namespace {

// The socket path of a "unix:path=…" address; empty for another kind.
std::string socket_path(const std::string& address) {
  const std::string prefix = "unix:path=";
  // rfind at position 0 is a prefix test: "unix:path=/tmp/x/bus" gives "/tmp/x/bus", and a "tcp:"
  // address gives "".
  return address.rfind(prefix, 0) == 0 ? address.substr(prefix.size()) : std::string();
}

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length check leaves room for the terminating null that the memcpy of size + 1 copies; an
  // empty path is refused too.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

// A non-unix address leaves path_ empty, so start() opens nothing and listening() stays false.
BusListener::BusListener(const std::string& address) : path_(socket_path(address)) {}

BusListener::~BusListener() { stop(); }

// A socket listening at the path (whatever was there goes), the pipe that
// stops the thread, and the thread.
void BusListener::start() {
  const auto addr = socket_address(path_);
  // Without a usable path nothing is opened. Otherwise the unlink removes any file left at the
  // path, such as a stopped daemon's socket, since bind fails on an existing file.
  if (!addr) return;
  ::unlink(path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // On any failure the socket is closed and listen_fd_ stays -1, so listening() is false and
  // stop() has nothing to undo.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0 ||
      pipe2(stop_fds_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  // listen_fd_ is set before the thread starts because serve() polls it.
  listen_fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

void BusListener::stop() {
  // Returns at once for a listener that never started, and for the base destructor's call after a
  // derived destructor already stopped it.
  if (listen_fd_ < 0) return;
  (void)::write(stop_fds_[1], "x", 1);
  // The byte written to the pipe wakes serve()'s poll, which then returns; joining before closing
  // keeps the thread from polling closed descriptors.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fds_[0]);
  ::close(stop_fds_[1]);
  ::unlink(path_.c_str());
  listen_fd_ = -1;
}

int BusListener::connections() {
  // The count is written on the serving thread and read by the test, so both sides lock.
  std::lock_guard lock(mutex_);
  return connections_;
}

int BusListener::accept_one() {
  // Called only after poll reported the listener readable; a failed accept is not counted.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  std::lock_guard lock(mutex_);
  ++connections_;
  return fd;
}

// start() runs in the derived constructor's body, so the thread's virtual serve() call reaches
// SilentBus's.
SilentBus::SilentBus(const std::string& address) : BusListener(address) { start(); }

// Stopping here joins the thread before SilentBus's part is destroyed.
SilentBus::~SilentBus() { stop(); }

// Reads what clients send, answers nothing, and closes a connection when its
// client does.
void SilentBus::serve() {
  std::vector<int> clients;
  for (;;) {
    // Index 0 is the stop pipe, 1 the listener, and 2 onward the clients in order; the array is
    // rebuilt each pass.
    std::vector<pollfd> fds{{stop_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const int fd : clients) fds.push_back({fd, POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, just retries.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    // Walking backwards lets erase remove clients[i] without shifting entries still to be visited.
    // fds is not changed, so fds[i + 2] keeps matching clients[i].
    for (size_t i = clients.size(); i-- > 0;) {
      if (!fds[i + 2].revents) continue;
      char buf[512];
      // Data is thrown away; a read of 0 (the client closed) or an error closes that connection.
      if (::read(clients[i], buf, sizeof buf) > 0) continue;
      ::close(clients[i]);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // New clients are added after the loop, so they are first polled on the next pass.
    if (fds[1].revents & POLLIN) {
      if (const int fd = accept_one(); fd >= 0) clients.push_back(fd);
    }
  }
  for (const int fd : clients) ::close(fd);
}

DroppingBus::DroppingBus(const std::string& address, const std::string& to, std::chrono::milliseconds hold)
    : BusListener(address), to_(socket_path(to)), hold_(hold) {
  // With no valid target path the listener never starts, which is why serve() can use
  // socket_address(to_) without checking it.
  if (socket_address(to_)) start();
}

DroppingBus::~DroppingBus() { stop(); }

// Copies bytes both ways between each client and its own connection to the
// bus behind, and closes both when either side does or the hold is over.
void DroppingBus::serve() {
  using Clock = std::chrono::steady_clock;
  struct Pair {
    int client, bus;
    Clock::time_point until;
  };
  std::vector<Pair> pairs;
  // drop closes both ends and erases the pair, shifting later pairs down.
  const auto drop = [&](std::size_t i) {
    ::close(pairs[i].client);
    ::close(pairs[i].bus);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds{{stop_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int wait_ms = -1;
    const auto now = Clock::now();
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.bus, POLLIN, 0});
      // The poll timeout is the soonest remaining hold, rounded up so poll does not wake just
      // short of it; an overdue pair gives 0. For holds ending in 1.2 ms and 30 ms, wait_ms is 2.
      // With no pairs it stays -1, and poll waits for an event.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(p.until - now, Clock::duration(0)));
      if (wait_ms < 0 || left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) continue;
    if (fds[0].revents) break;
    for (std::size_t i = pairs.size(); i-- > 0;) {
      // A pair past its hold is dropped whether or not bytes are waiting.
      bool done = Clock::now() >= pairs[i].until;
      for (int side = 0; side < 2 && !done; ++side) {
        // Pair i's client is at fds[2 + 2i] and its bus at fds[3 + 2i].
        if (!fds[2 + 2 * i + side].revents) continue;
        const int from = side == 0 ? pairs[i].client : pairs[i].bus, to = side == 0 ? pairs[i].bus : pairs[i].client;
        char buf[4096];
        const ssize_t n = ::read(from, buf, sizeof buf);
        // A read of 0 or less, or a send that takes fewer bytes than were read, ends the pair.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        done = n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (done) drop(i);
    }
    if (fds[1].revents & POLLIN) {
      const int client = accept_one();
      // A failed accept skips the rest of this pass.
      if (client < 0) continue;
      const auto addr = socket_address(to_);
      const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // If the target cannot be reached, the client is closed at once and sees its connection end;
      // accept_one has already counted it.
      if (bus < 0 || ::connect(bus, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        ::close(client);
        if (bus >= 0) ::close(bus);
        continue;
      }
      // The hold starts when the pair is made, not at the client's first message.
      pairs.push_back({client, bus, Clock::now() + hold_});
    }
  }
  while (!pairs.empty()) drop(pairs.size() - 1);
}

}  // namespace hub::test

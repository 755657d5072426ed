#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hub::test {

namespace {

PrivateBus* g_session_bus = nullptr;

// Found once: a test may change PATH before it starts the bus again.
std::string daemon_program() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "dbus-daemon";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/dbus-daemon";
}

}  // namespace

PrivateBus::PrivateBus() {
  // A socket's path holds at most 107 bytes: the socket goes into a short
  // folder of its own whatever the temporary folder is.
  char name[] = "/tmp/hub-bus-XXXXXX";
  if (!::mkdtemp(name)) return;
  socket_dir_ = name;
  program_ = daemon_program();
  const std::string path = (socket_dir_ / "bus").string();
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
  if (start()) address_ = "unix:path=" + path;
}

bool PrivateBus::start() {
  if (pid_ > 0 || socket_dir_.empty()) return false;
  int out[2];
  if (pipe2(out, O_CLOEXEC)) return false;
  const std::string config_arg = "--config-file=" + (dir_.path() / "bus.conf").string();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    execl(program_.c_str(), "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // The daemon prints its address once it listens.
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.find('\n') == std::string::npos) {
    stop();
    return false;
  }
  return true;
}

void PrivateBus::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PrivateBus::use_as_session_bus() {
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  g_session_bus = this;
}

PrivateBus::~PrivateBus() {
  stop();
  if (g_session_bus == this) g_session_bus = nullptr;
  if (!socket_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(socket_dir_, ec);
  }
}

PrivateBus& session_bus() { return *g_session_bus; }

}  // namespace hub::test

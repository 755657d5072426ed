#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hub::test {

PrivateBus::PrivateBus() {
  const auto config = dir_.path() / "bus.conf";
  // A socket's path holds at most 107 bytes: under a long temporary folder
  // the daemon's socket goes into a short folder of its own.
  std::filesystem::path socket_dir = dir_.path();
  if (socket_dir.string().size() + sizeof "/dbus-0123456789" > sizeof(sockaddr_un{}.sun_path)) {
    char name[] = "/tmp/hub-bus-XXXXXX";
    if (::mkdtemp(name)) short_dir_ = socket_dir = name;
  }
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" +
                 socket_dir.string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  int out[2];
  if (pipe2(out, O_CLOEXEC)) return;
  const std::string config_arg = "--config-file=" + config.string();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  pollfd pfd{out[0], POLLIN, 0};
  while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&pfd, 1, 10000) > 0) {
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!short_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(short_dir_, ec);
  }
}

}  // namespace hub::test

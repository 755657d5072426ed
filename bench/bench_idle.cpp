// The idle program's cost beside the plain Qt Quick window of the
// first-frame benchmark: wake-ups per second (voluntary context switches of
// all its threads: each is a sleep that something ended; the involuntary ones
// count the machine's other load) and CPU over a span after both have settled, with background mode
// off and on (hidden or shown, without a tray, with an XEmbed tray, with a
// StatusNotifierItem host). The program runs with a home folder of its own and
// no reachable servers, so after its first pass it has nothing to do. Reports
// figures only; it passes or fails on nothing.
//   bench_idle [seconds]          (default 30 a case; each settles 10 s first)
// Run it on a display and a session bus of its own, so the tray cases mean
// something:  xvfb-run -a dbus-run-session -- build-test/bin/bench_idle
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Sample {
  std::map<long, long> switches;  // voluntary, by thread
  double cpu_s = 0;               // user and system time of the whole process
};

Sample sample(pid_t pid) {
  Sample s;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:"))
        s.switches[std::stol(task.path().filename().string())] = std::stol(line.substr(line.find(':') + 1));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  s.cpu_s = double(ticks) / double(sysconf(_SC_CLK_TCK));
  return s;
}

// Wake-ups between two samples: of the threads alive at the second, what they
// had more (all of a thread started since). A thread that ended in between
// takes its share with it, so short threads count low, never negative.
long wakeups_between(const Sample& a, const Sample& b) {
  long n = 0;
  for (const auto& [tid, count] : b.switches) {
    const auto before = a.switches.find(tid);
    n += count - (before == a.switches.end() ? 0 : before->second);
  }
  return n;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

struct Case {
  const char* name;
  bool background_mode;
  bool hidden;
  // The tray's programs, started before the program, in order.
  std::vector<std::vector<std::string>> tray;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const bool display = std::getenv("DISPLAY") != nullptr;
  if (!display && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  std::vector<Case> cases = {
      {"background mode off", false, false, {}},
      {"on, hidden, no tray", true, true, {}},
      {"on, shown, no tray", true, false, {}},
  };
  if (display && on_path("trayer"))
    cases.push_back({"on, hidden, XEmbed tray", true, true, {{"trayer", "--edge", "top", "--align", "right"}}});
  if (display && on_path("status-notifier-watcher") && on_path("gtk-sni-tray-standalone"))
    cases.push_back({"on, hidden, SNI host", true, true, {{"status-notifier-watcher"}, {"gtk-sni-tray-standalone"}}});

  const pid_t plain = start({HUB_PLAIN_WINDOW_PATH}, {});
  if (plain <= 0) {
    std::fprintf(stderr, "could not start the plain window\n");
    return 1;
  }
  std::printf("idle over %d s a case%s\n", seconds, display ? "" : " (offscreen: no tray cases)");
  std::printf("  %-28s %11s %9s %15s %12s %14s\n", "Vantrel Hub", "wake-ups/s", "CPU ms/s", "plain window/s",
              "above plain", "x mode off");
  double mode_off = 0;
  for (const Case& c : cases) {
    char home_template[] = "/tmp/bench-idle-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (!home) return 1;
    std::vector<pid_t> tray;
    for (const auto& argv_of : c.tray) {
      tray.push_back(start(argv_of, {}));
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the host registers with the watcher
    }
    std::vector<std::string> args = {HUB_PROGRAM_PATH};
    if (c.hidden) args.push_back("--background");
    const pid_t program =
        start(args, {std::string("HOME=") + home,
                     "XDG_CONFIG_HOME=", "VANTREL_HUB_INSTANCE_PORT=" + std::to_string(41000 + getpid() % 9000),
                     "VANTREL_HUB_SITE_URL=http://127.0.0.1:9",
                     std::string("VANTREL_HUB_BACKGROUND_MODE=") + (c.background_mode ? "on" : "off")});
    if (program <= 0) {
      std::fprintf(stderr, "could not start the program\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));  // start-up, the first catalog run and pass
    const Sample p0 = sample(program), q0 = sample(plain);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Sample p1 = sample(program), q1 = sample(plain);
    stop(program);
    for (auto it = tray.rbegin(); it != tray.rend(); ++it) stop(*it);
    fs::remove_all(home);
    const double wakeups = double(wakeups_between(p0, p1)) / seconds;
    const double plain_wakeups = double(wakeups_between(q0, q1)) / seconds;
    if (!c.background_mode) mode_off = wakeups;
    // The plain window is the floor; an idle one often wakes not at all, and
    // then the difference to it says more than a ratio.
    std::printf("  %-28s %11.2f %9.2f %15.2f %12.2f %14.2f\n", c.name, wakeups,
                (p1.cpu_s - p0.cpu_s) * 1000.0 / seconds, plain_wakeups, wakeups - plain_wakeups,
                mode_off > 0 ? wakeups / mode_off : 0.0);
    std::fflush(stdout);
  }
  stop(plain);
  return 0;
}

// The idle program's cost beside the plain Qt Quick window of the
// first-frame benchmark: wake-ups per second (context switches of all its
// threads) and CPU over a span after both have settled. The program runs with a home folder of its own and no
// reachable servers, so after its first pass it has nothing to do. Reports
// figures only; it passes or fails on nothing.
//   bench_idle [seconds]          (default 60; settles 10 s first)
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Sample {
  long switches = 0;  // voluntary and involuntary, summed over the threads alive
  double cpu_s = 0;   // user and system time of the whole process
};

Sample sample(pid_t pid) {
  Sample s;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        s.switches += std::stol(line.substr(line.find(':') + 1));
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
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  char home_template[] = "/tmp/bench-idle-XXXXXX";
  const char* home = mkdtemp(home_template);
  if (!home) return 1;
  const std::vector<std::string> program_env = {std::string("HOME=") + home, "XDG_CONFIG_HOME=",
                                                "VANTREL_HUB_INSTANCE_PORT=" + std::to_string(41000 + getpid() % 9000),
                                                "VANTREL_HUB_SITE_URL=http://127.0.0.1:9"};
  const pid_t program = start({HUB_PROGRAM_PATH}, program_env);
  const pid_t plain = start({HUB_PLAIN_WINDOW_PATH}, {});
  if (program <= 0 || plain <= 0) {
    std::fprintf(stderr, "could not start the programs\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));  // start-up, the first catalog run and pass
  const Sample p0 = sample(program), q0 = sample(plain);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Sample p1 = sample(program), q1 = sample(plain);
  stop(program);
  stop(plain);
  fs::remove_all(home);

  const double program_wakeups = double(p1.switches - p0.switches) / seconds;
  const double plain_wakeups = double(q1.switches - q0.switches) / seconds;
  const double program_cpu = (p1.cpu_s - p0.cpu_s) * 1000.0 / seconds;
  const double plain_cpu = (q1.cpu_s - q0.cpu_s) * 1000.0 / seconds;
  std::printf("idle over %d s             wake-ups/s   CPU ms/s\n", seconds);
  std::printf("  Vantrel Hub              %10.2f %10.2f\n", program_wakeups, program_cpu);
  std::printf("  plain Qt Quick window    %10.2f %10.2f\n", plain_wakeups, plain_cpu);
  // The plain window is the floor; an idle one often wakes not at all, and then the difference says more.
  std::printf("  above the floor          %10.2f %10.2f\n", program_wakeups - plain_wakeups, program_cpu - plain_cpu);
  if (plain_wakeups > 0 && plain_cpu > 0)
    std::printf("  ratio to the floor       %10.2f %10.2f\n", program_wakeups / plain_wakeups, program_cpu / plain_cpu);
  return 0;
}

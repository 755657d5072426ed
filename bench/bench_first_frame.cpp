// Spawn to the first frame: the program as built (offscreen, the built-in
// tiles in sight) against its floor, a plain Qt Quick window of 500x640 with
// 24 rectangles spawned the same way. Both carry the same probe (LD_PRELOAD),
// which reports the first frame that holds the items. The two alternate, and
// the figure is the median of the pair-by-pair ratios. Reports figures only.
//
// Usage: bench_first_frame [pairs] [program] [floor]; run it inside
// dbus-run-session, as the tests run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds from just before the spawn to the probe's frame, or -1.
double first_frame_ms(const std::string& exe, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extra_env) env.push_back(e);
  env.push_back("HUB_PROBE_FD=3");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end may be descriptor 3 itself: closed before the write end takes its place.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = exe;
  char* argv[] = {a0.data(), nullptr};
  const int64_t started = monotonic_ns();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || out.empty()) return -1;
  return static_cast<double>(std::atoll(out.c_str()) - started) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string program = argc > 2 ? argv[2] : HUB_BIN_DIR "/vantrel-hub";
  const std::string plain = argc > 3 ? argv[3] : HUB_BIN_DIR "/bench_plain_window";
  const std::string probe = "LD_PRELOAD=" HUB_BIN_DIR "/libbench_first_frame_probe.so";

  char home[] = "/tmp/hub-bench-home-XXXXXX";
  if (!mkdtemp(home)) return 1;
  const std::vector<std::string> program_env = {
      probe, "QT_QPA_PLATFORM=offscreen", std::string("HOME=") + home,
      "XDG_CONFIG_HOME=", "VANTREL_HUB_INSTANCE_PORT=" + std::to_string(42000 + getpid() % 20000),
      // Nothing leaves the machine: the catalog request fails at once.
      "all_proxy=http://127.0.0.1:9", "no_proxy=127.0.0.1",
      // The tiles in sight of the 514 px list.
      "HUB_PROBE_ITEM=appTile", "HUB_PROBE_COUNT=5"};
  const std::vector<std::string> plain_env = {probe, "QT_QPA_PLATFORM=offscreen", "HUB_PROBE_ITEM=plainRect",
                                              "HUB_PROBE_COUNT=24"};

  // One of each first, not counted: the files come into the page cache.
  first_frame_ms(program, program_env);
  first_frame_ms(plain, plain_env);
  std::vector<double> a, b, ratios;
  for (int i = 0; i < pairs; ++i) {
    const double p = first_frame_ms(program, program_env);
    const double f = first_frame_ms(plain, plain_env);
    if (p <= 0 || f <= 0) {
      std::fprintf(stderr, "a child showed no frame (program %.1f, plain %.1f)\n", p, f);
      std::filesystem::remove_all(home);
      return 1;
    }
    a.push_back(p);
    b.push_back(f);
    ratios.push_back(p / f);
  }
  std::filesystem::remove_all(home);
  std::printf("spawn to first frame, %d alternating pairs: program %.0f ms, plain window %.0f ms: %.2fx\n", pairs,
              median(a), median(b), median(ratios));
  return 0;
}

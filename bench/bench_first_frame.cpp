// Spawn to the first frame: the program as built (offscreen, then on an Xvfb
// display of its own; the built-in tiles in sight) against its floor, a plain
// Qt Quick window of 500x640 with 24 rectangles spawned the same way. Both carry the same probe (LD_PRELOAD),
// which reports the first frame that holds the items. The two alternate, and
// the figure is the median of the pair-by-pair ratios. A third child in each
// round, the plain window with one text and one image, shows how much of the
// gap any window with words and an icon pays, and is the program's floor in
// the last ratio. The probe also reports the shared libraries mapped and the
// threads running at the frame. Reports figures only.
//
// Usage: bench_first_frame [pairs] [program] [floor]; run it inside
// dbus-run-session, as the tests run.
#include <signal.h>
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

#include "bench_support.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Frame {
  double ms = -1;  // from just before the spawn to the probe's frame
  int libraries = 0;
  int threads = 0;
};

Frame first_frame(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  extra_env.push_back("HUB_PROBE_FD=3");
  const hub::bench::ChildReport child = hub::bench::run_reporting_child(std::move(argv), extra_env, 3);
  Frame f;
  long long ns = 0;
  if (child.text.empty() || std::sscanf(child.text.c_str(), "%lld %d %d", &ns, &f.libraries, &f.threads) < 1) return f;
  f.ms = static_cast<double>(ns - child.started_ns) / 1e6;
  return f;
}

// An Xvfb of the bench's own (-noreset: a start never meets a reset); its
// display name, or empty.
std::string start_xvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

// One platform: the program, the plain window and the plain window with one
// text and one image, alternating; false when a child showed no frame.
bool run(const char* label, int pairs, const std::string& program, const std::string& plain,
         const std::vector<std::string>& platform_env, const std::string& home) {
  const std::string probe = "LD_PRELOAD=" HUB_BIN_DIR "/libbench_first_frame_probe.so";
  std::vector<std::string> program_env = {probe, std::string("HOME=") + home, "XDG_CONFIG_HOME=",
                                          "VANTREL_HUB_INSTANCE_PORT=" + std::to_string(42000 + getpid() % 20000),
                                          // Nothing leaves the machine: the catalog request fails at once.
                                          "all_proxy=http://127.0.0.1:9", "no_proxy=127.0.0.1",
                                          // The tiles in sight of the 514 px list.
                                          "HUB_PROBE_ITEM=appTile", "HUB_PROBE_COUNT=5"};
  std::vector<std::string> plain_env = {probe, "HUB_PROBE_ITEM=plainRect", "HUB_PROBE_COUNT=24"};
  program_env.insert(program_env.end(), platform_env.begin(), platform_env.end());
  plain_env.insert(plain_env.end(), platform_env.begin(), platform_env.end());
  const std::vector<std::string> plain_with_words = {plain, "--text-and-image"};
  // One of each first, not counted: the files come into the page cache.
  first_frame({program}, program_env);
  first_frame({plain}, plain_env);
  first_frame(plain_with_words, plain_env);
  std::vector<double> a, b, c, ratios, words_ratios, over_words;
  Frame last_program, last_words;
  for (int i = 0; i < pairs; ++i) {
    const Frame p = first_frame({program}, program_env);
    const Frame f = first_frame({plain}, plain_env);
    const Frame t = first_frame(plain_with_words, plain_env);
    if (p.ms <= 0 || f.ms <= 0 || t.ms <= 0) {
      std::fprintf(stderr, "%s: a child showed no frame (program %.1f, plain %.1f, plain with text %.1f)\n", label,
                   p.ms, f.ms, t.ms);
      return false;
    }
    a.push_back(p.ms);
    b.push_back(f.ms);
    c.push_back(t.ms);
    ratios.push_back(p.ms / f.ms);
    words_ratios.push_back(t.ms / f.ms);
    over_words.push_back(p.ms / t.ms);
    last_program = p;
    last_words = t;
  }
  std::printf("%s, spawn to first frame, %d alternating rounds: program %.0f ms, plain window %.0f ms: %.2fx\n", label,
              pairs, median(a), median(b), median(ratios));
  std::printf("  the plain window with one text and one image: %.0f ms: %.2fx of the plain window\n", median(c),
              median(words_ratios));
  std::printf("  program against the text-and-image window: %.2fx\n", median(over_words));
  std::printf("  at the first frame: program %d shared libraries, %d threads; text-and-image window %d, %d\n",
              last_program.libraries, last_program.threads, last_words.libraries, last_words.threads);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string program = argc > 2 ? argv[2] : HUB_BIN_DIR "/vantrel-hub";
  const std::string plain = argc > 3 ? argv[3] : HUB_BIN_DIR "/bench_plain_window";

  char home[] = "/tmp/hub-bench-home-XXXXXX";
  if (!mkdtemp(home)) return 1;
  bool ok = run("offscreen", pairs, program, plain, {"QT_QPA_PLATFORM=offscreen"}, home);
  pid_t xvfb = -1;
  const std::string display = start_xvfb(xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start: no figures on an X display\n");
  } else {
    ok = run("Xvfb", pairs, program, plain, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display}, home) && ok;
  }
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  std::filesystem::remove_all(home);
  return ok ? 0 : 1;
}

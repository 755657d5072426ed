// Spawn to the first frame: the program as built (offscreen, the built-in
// tiles in sight) against its floor, a plain Qt Quick window of 500x640 with
// 24 rectangles spawned the same way. Both carry the same probe (LD_PRELOAD),
// which reports the first frame that holds the items. The two alternate, and
// the figure is the median of the pair-by-pair ratios. A third child in each
// round, the plain window with one text and one image, shows how much of the
// gap any window with words and an icon pays. Reports figures only.
//
// Usage: bench_first_frame [pairs] [program] [floor]; run it inside
// dbus-run-session, as the tests run.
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

// Milliseconds from just before the spawn to the probe's frame, or -1.
double first_frame_ms(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  extra_env.push_back("HUB_PROBE_FD=3");
  const hub::bench::ChildReport child = hub::bench::run_reporting_child(std::move(argv), extra_env, 3);
  if (child.text.empty()) return -1;
  return static_cast<double>(std::atoll(child.text.c_str()) - child.started_ns) / 1e6;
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
  const std::vector<std::string> plain_with_words = {plain, "--text-and-image"};
  first_frame_ms({program}, program_env);
  first_frame_ms({plain}, plain_env);
  first_frame_ms(plain_with_words, plain_env);
  std::vector<double> a, b, c, ratios, words_ratios;
  for (int i = 0; i < pairs; ++i) {
    const double p = first_frame_ms({program}, program_env);
    const double f = first_frame_ms({plain}, plain_env);
    const double t = first_frame_ms(plain_with_words, plain_env);
    if (p <= 0 || f <= 0 || t <= 0) {
      std::fprintf(stderr, "a child showed no frame (program %.1f, plain %.1f, plain with text %.1f)\n", p, f, t);
      std::filesystem::remove_all(home);
      return 1;
    }
    a.push_back(p);
    b.push_back(f);
    c.push_back(t);
    ratios.push_back(p / f);
    words_ratios.push_back(t / f);
  }
  std::filesystem::remove_all(home);
  std::printf("spawn to first frame, %d alternating pairs: program %.0f ms, plain window %.0f ms: %.2fx\n", pairs,
              median(a), median(b), median(ratios));
  std::printf("  the plain window with one text and one image: %.0f ms: %.2fx of the plain window\n", median(c),
              median(words_ratios));
  return 0;
}

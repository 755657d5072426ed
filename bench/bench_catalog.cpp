// Catalog benchmarks: the manifest reader's throughput, and the time from
// process start to the first frame that shows the seven built-in tiles.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "catalog/manifest.h"
#include "generated_manifest.h"
#include "window/main_window.h"
#include "window/tiles.h"

namespace {

// Runs parse_manifest once per iteration. On the first failure it skips the benchmark with the
// parser's error and returns before any counter is set. `apps` keeps the record count of the last
// iteration, and the byte and item throughputs multiply it, and the text size, by the iteration
// count.
void parse(benchmark::State& state, const std::string& text) {
  size_t apps = 0;
  for (auto _ : state) {
    auto r = hub::parse_manifest(text);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    apps = r.value().size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * apps));
  state.counters["apps"] = static_cast<double>(apps);
  // kIsRate turns the total apps parsed into apps per second, and kInvert flips that into seconds
  // per app.
  state.counters["time_per_app"] = benchmark::Counter(static_cast<double>(state.iterations() * apps),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParseBuiltinManifest(benchmark::State& state) { parse(state, std::string(hub::builtin_manifest())); }
BENCHMARK(BM_ParseBuiltinManifest);

void BM_ParseManifest5000(benchmark::State& state) {
  // Static, so the 5,000-app text is generated once for all runs of this benchmark and is never
  // timed.
  static const std::string text = hub::bench::generated_manifest(5000);
  parse(state, text);
}
BENCHMARK(BM_ParseManifest5000)->Unit(benchmark::kMillisecond);

// The child: the start-up path up to the first frame (window, built-in
// manifest, tiles, show). Prints the monotonic time of the first frame that
// shows seven tiles and exits.
int first_frame_child(int argc, char** argv) {
  // Set before QGuiApplication is built, because the platform plugin is chosen when the
  // application is constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  auto built = hub::MainWindow::create();
  if (!built) return 2;
  auto window = built.value();
  auto records = hub::parse_manifest(hub::builtin_manifest());
  if (!records) return 3;
  hub::set_tiles(*window, records.value());
  QQuickWindow* w = window->window();
  // Checked after every swapped frame: it counts the children of listColumn's contentItem whose
  // class name starts with "AppTile". _Exit ends the child right after the print, without Qt
  // teardown, so stdout has to be flushed by hand first.
  QObject::connect(w, &QQuickWindow::frameSwapped, w, [w] {
    auto* column = w->findChild<QQuickItem*>(QStringLiteral("listColumn"));
    auto* built = column ? column->property("contentItem").value<QQuickItem*>() : nullptr;
    int tiles = 0;
    if (built)
      for (QQuickItem* c : built->childItems())
        if (QString::fromLatin1(c->metaObject()->className()).startsWith(QLatin1String("AppTile"))) ++tiles;
    // Fewer or more than seven tiles: wait for the next frame.
    if (tiles != 7) return;
    std::printf("%lld\n", static_cast<long long>(hub::bench::monotonic_ns()));
    std::fflush(stdout);
    std::_Exit(0);
  });
  w->show();
  return QGuiApplication::exec();
}

std::string self_path() {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length. A failure
  // gives an empty path.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Process start (just before the spawn) to the child's first frame.
void BM_StartToFirstFrameWithSevenTiles(benchmark::State& state) {
  const std::string exe = self_path();
  for (auto _ : state) {
    const hub::bench::ChildReport child = hub::bench::run_reporting_child({exe, "--first-frame-child"});
    if (!child.ended_well || child.text.empty()) {
      state.SkipWithError("child did not show the tiles");
      return;
    }
    // With UseManualTime, this is the iteration's time: the child's printed monotonic stamp minus
    // the start stamp taken just before the spawn, in seconds.
    state.SetIterationTime(static_cast<double>(std::atoll(child.text.c_str()) - child.started_ns) / 1e9);
  }
}
// A fixed ten iterations, because each one spawns a whole process.
BENCHMARK(BM_StartToFirstFrameWithSevenTiles)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Child mode is checked before benchmark::Initialize, so the flag never reaches the benchmark
  // library's argument parser.
  if (argc > 1 && std::strcmp(argv[1], "--first-frame-child") == 0) return first_frame_child(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

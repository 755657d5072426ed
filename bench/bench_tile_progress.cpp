// Drives 100,000 progress updates a second into one tile for 5 s, from a
// worker thread through window messages, and reports the window's frame
// intervals. Run once posting every update and once through the progress
// coalescer. Reports figures only; it passes or fails on nothing.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "window/main_window.h"
#include "window/progress_coalescer.h"
#include "window/window_message.h"

using namespace hub;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  std::vector<double> intervals_ms;
  long applied = 0;
  long posted = 0;
  double drain_ms = 0;  // from the last post until the last update ran
};

Figures run(bool coalesce, int rate, double seconds) {
  auto built = MainWindow::create();
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    std::exit(1);
  }
  auto window = built.value();
  TileRow row;
  row.app_id = QStringLiteral("bench");
  row.title = QStringLiteral("Bench");
  row.state = 4;
  window->state().tiles()->set_rows({row});
  window->window()->show();

  QObject receiver;
  install_window_dispatcher(&receiver);
  WindowHandle handle{std::this_thread::get_id(), window};

  Figures f;
  std::vector<Clock::time_point> swaps;
  QObject::connect(
      window->window(), &QQuickWindow::frameSwapped, window->window(), [&] { swaps.push_back(Clock::now()); },
      Qt::DirectConnection);
  std::atomic<long> applied{0};
  std::atomic<bool> done{false};
  Clock::time_point last_post, last_apply;

  // Let the first frames settle before measuring.
  QEventLoop settle;
  QTimer::singleShot(500, &settle, &QEventLoop::quit);
  settle.exec();
  swaps.clear();

  const long total = static_cast<long>(rate * seconds);
  std::thread worker([&] {
    auto start = Clock::now();
    for (long i = 0; i < total; ++i) {
      auto due = start + std::chrono::nanoseconds(static_cast<long long>(i * 1e9 / rate));
      while (Clock::now() < due) {}
      float fraction = static_cast<float>(i) / static_cast<float>(total);
      if (coalesce) {
        post_row_progress(handle, {0, "bench"}, fraction, [&](TileRow& r, float v) {
          r.progress = v;
          applied.fetch_add(1, std::memory_order_relaxed);
          last_apply = Clock::now();
        });
      } else {
        post_window_message(handle, [&, fraction](MainWindow& w) {
          w.state().tiles()->update_row({0, "bench"}, [&](TileRow& r) { r.progress = fraction; });
          applied.fetch_add(1, std::memory_order_relaxed);
          last_apply = Clock::now();
        });
      }
    }
    last_post = Clock::now();
    done = true;
  });

  // Run the loop until the worker has finished and its messages are applied.
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done && window->state().tiles()->row(0)->progress == static_cast<float>(total - 1) / total) loop.quit();
  });
  poll.start(5);
  loop.exec();
  worker.join();
  Clock::time_point measured_end = last_apply;
  remove_window_dispatcher();

  for (size_t i = 1; i < swaps.size(); ++i)
    if (swaps[i] <= measured_end)
      f.intervals_ms.push_back(std::chrono::duration<double, std::milli>(swaps[i] - swaps[i - 1]).count());
  f.applied = applied;
  f.posted = total;
  f.drain_ms = std::chrono::duration<double, std::milli>(last_apply - last_post).count();
  return f;
}

void report(const char* name, Figures f) {
  auto& v = f.intervals_ms;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
  long over = std::count_if(v.begin(), v.end(), [](double x) { return x > 20.0; });
  std::printf(
      "%-10s frames %5zu  median %6.2f ms  p99 %7.2f ms  max %8.2f ms  over 20 ms %4ld (%.1f%%)  "
      "applied %ld of %ld (%.4f)  drain after last post %.1f ms\n",
      name, v.size(), pct(0.5), pct(0.99), v.empty() ? 0.0 : v.back(), over, v.empty() ? 0.0 : 100.0 * over / v.size(),
      f.applied, f.posted, f.posted ? double(f.applied) / f.posted : 0.0, f.drain_ms);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const int rate = 100000;
  const double seconds = 5;
  std::printf("platform %s, %d updates/s for %.0f s into one tile\n", qPrintable(QGuiApplication::platformName()), rate,
              seconds);
  report("coalesced", run(true, rate, seconds));
  report("direct", run(false, rate, seconds));
  // Reference: the same window at a gentle rate shows the platform's own
  // frame jitter.
  std::printf("reference at 1,000 updates/s:\n");
  report("coalesced", run(true, 1000, seconds));
  report("direct", run(false, 1000, seconds));
  return 0;
}

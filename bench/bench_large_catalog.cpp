// A catalog replaced by one of 1,000 and of 10,000 applications against the
// floor, the seven built-in ones replaced the same way: from the manifest's
// arrival (read, rows set) to the first frame that shows its tiles, the
// longest frame interval while every application's check result arrives and
// the list is scrolled from top to bottom a page a frame, and the resident
// memory each application adds. Each case runs in a fresh child process;
// rounds alternate the cases. Reports figures only.
#include <unistd.h>

#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/manifest.h"
#include "generated_manifest.h"
#include "window/main_window.h"
#include "window/tiles.h"
#include "window/window_events.h"
#include "window/window_message.h"

using namespace hub;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

QQuickItem* find_item(QQuickItem* root, const QString& name) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) return child;
    if (auto* found = find_item(child, name)) return found;
  }
  return nullptr;
}

bool shows_title(QQuickItem* root, const QString& title) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == QLatin1String("appTile") && child->property("title").toString() == title) return true;
    if (shows_title(child, title)) return true;
  }
  return false;
}

void pump_until(const std::function<bool()>& done, int limit_ms = 600000) {
  const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done() && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

int child(int argc, char** argv, int apps) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  QObject dispatcher;
  install_window_dispatcher(&dispatcher);
  auto built = MainWindow::create();
  if (!built) return 2;
  auto window = built.value();
  auto builtin = parse_manifest(builtin_manifest());
  set_tiles(*window, builtin.value());
  QQuickWindow* w = window->window();
  w->show();
  Clock::time_point last_frame = Clock::now();
  double worst = 0;
  bool measuring = false;
  int frames = 0;
  QObject::connect(w, &QQuickWindow::frameSwapped, w, [&] {
    const auto now = Clock::now();
    if (measuring) worst = std::max(worst, ms_between(last_frame, now));
    last_frame = now;
    ++frames;
  });
  pump_until([&] { return frames >= 3; });
  const std::string text = hub::bench::generated_manifest(apps);
  const long before_kb = resident_kb();

  // Arrival: the body read into records and the rows set, as a catalog run does.
  const auto arrival = Clock::now();
  last_frame = arrival;
  measuring = true;
  auto records = parse_manifest(text);
  if (!records) return 3;
  set_tiles(*window, records.value());
  const int frames_at_arrival = frames;
  w->update();
  pump_until([&] { return frames > frames_at_arrival && shows_title(w->contentItem(), "Vantrel App 0"); });
  const double shown_ms = ms_between(arrival, Clock::now());

  // Every application's check arrives as its own window message.
  const WindowHandle handle{std::this_thread::get_id(), window};
  WindowEvents events(handle);
  for (int i = 0; i < apps; ++i)
    events.on_app_checked(
        FeedResultUpdate{{i, "app-" + std::to_string(i)}, "", "2.0", "", "", std::nullopt, AppStatus::Available});
  // Then the list is scrolled to its end, a page a frame.
  auto* flick = find_item(w->contentItem(), QStringLiteral("listScroll"))->property("contentItem").value<QQuickItem*>();
  const qreal end = flick->property("contentHeight").toReal() - flick->height();
  qreal y = 0;
  int frames_seen = frames;
  pump_until([&] {
    if (frames != frames_seen) {
      frames_seen = frames;
      y = std::min(end, y + flick->height());
      flick->setProperty("contentY", y);
    }
    w->update();
    return y >= end && window->state().tiles()->row(apps - 1)->state == 1;
  });
  const long after_kb = resident_kb();
  std::printf("%.3f %.3f %.3f\n", shown_ms, worst, static_cast<double>(after_kb - before_kb) / apps);
  std::fflush(stdout);
  remove_window_dispatcher();
  std::_Exit(0);
}

struct Figures {
  double shown_ms = 0, worst_frame_ms = 0, kb_per_app = 0;
  bool ok = false;
};

Figures run_child(const char* self, int apps) {
  QProcess p;
  p.start(QString::fromLocal8Bit(self), {QStringLiteral("--child"), QString::number(apps)});
  Figures f;
  if (!p.waitForFinished(900000)) {
    p.kill();
    p.waitForFinished();
    return f;
  }
  const auto out = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char(' '));
  if (out.size() != 3) return f;
  f = {out[0].toDouble(), out[1].toDouble(), out[2].toDouble(), true};
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv, std::atoi(argv[2]));
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> sizes = {7, 1000, 10000};
  if (argc > 2) sizes = {7, std::atoi(argv[2])};
  std::vector<std::vector<Figures>> all(sizes.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < sizes.size(); ++i) {
      Figures f = run_child(argv[0], sizes[i]);
      if (!f.ok) {
        std::fprintf(stderr, "the child for %d applications failed\n", sizes[i]);
        return 1;
      }
      all[i].push_back(f);
    }
  std::printf("catalog replaced, %d alternating rounds, medians; ratios against the %d built-in applications\n", rounds,
              sizes[0]);
  std::vector<double> floor_shown;
  for (const auto& f : all[0]) floor_shown.push_back(f.shown_ms);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<double> shown, worst, kb, ratio;
    for (size_t r = 0; r < all[i].size(); ++r) {
      shown.push_back(all[i][r].shown_ms);
      worst.push_back(all[i][r].worst_frame_ms);
      kb.push_back(all[i][r].kb_per_app);
      ratio.push_back(all[i][r].shown_ms / all[0][r].shown_ms);
    }
    std::printf("%6d applications: arrival to tiles on screen %.1f ms (%.2fx), longest frame %.1f ms, %.1f KB each\n",
                sizes[i], median(shown), median(ratio), median(worst), median(kb));
  }
  return 0;
}

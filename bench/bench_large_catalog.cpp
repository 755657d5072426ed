// A catalog replaced by one of 1,000 and of 10,000 applications against the
// floor, the seven built-in ones replaced the same way: from the manifest's
// arrival (read, rows set) to the first frame that shows its first tile with
// its icon loaded (the catalog task then writes the remaining built-in icon
// files while the window draws on), the longest frame interval while every
// application's check result arrives (with an icon file) and the list is
// scrolled from top to bottom a page a frame, and the resident memory each application adds. Each case runs in a fresh
// child process; rounds alternate the cases. Reports figures only.
#include <unistd.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "catalog/manifest.h"
#include "generated_manifest.h"
#include "runtime/one_shot.h"
#include "updates/builtin_icons.h"
#include "window/main_window.h"
#include "window/tiles.h"
#include "window/window_events.h"
#include "window/window_message.h"

using namespace hub;
using bench::Clock;
using bench::ms_between;

namespace {

QQuickItem* find_item(QQuickItem* root, const QString& name) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) return child;
    if (auto* found = find_item(child, name)) return found;
  }
  return nullptr;
}

// The tile of `title` is there with its icon loaded.
bool shows_title(QQuickItem* root, const QString& title) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == QLatin1String("appTile") && child->property("title").toString() == title) {
      QQuickItem* icon = find_item(child, QStringLiteral("tileIcon"));
      return icon && icon->property("status").toInt() == 1;  // Image.Ready
    }
    if (shows_title(child, title)) return true;
  }
  return false;
}

// Runs an event loop until `done` holds: as in the program, items a view
// lets go of are deleted (processEvents alone would keep them).
void pump_until(const std::function<bool()>& done, int limit_ms = 600000) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
  check.start(1);
  if (!done()) loop.exec();
}

int child(int argc, char** argv, int apps) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A home of its own: the icon cache starts empty, as on a first run.
  char home[] = "/tmp/hub-bench-home-XXXXXX";
  if (!mkdtemp(home)) return 4;
  setenv("HOME", home, 1);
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
  // A window that is asked for a frame every 16 ms, as while the pointer
  // moves: the longest interval shows how long the window thread was away.
  QTimer animate;
  QObject::connect(&animate, &QTimer::timeout, w, [w] { w->update(); });
  animate.start(16);
  pump_until([&] { return frames >= 3; });
  const std::string text = hub::bench::generated_manifest(apps);
  const long before_kb = bench::status_kb("VmRSS:");

  // Arrival: on a thread of its own, as a catalog task does, the body is read
  // into records and handed to the window's events, which post the rows; then
  // the task writes the remaining built-in icon files.
  const WindowHandle handle{std::this_thread::get_id(), window};
  WindowEvents events(handle);
  const auto arrival = Clock::now();
  last_frame = arrival;
  measuring = true;
  const int frames_at_arrival = frames;
  std::atomic<bool> task_done{false};
  std::thread task([&] {
    auto records = parse_manifest(text);
    if (!records) std::_Exit(3);
    std::vector<std::string> ids;
    for (const auto& r : records.value()) ids.push_back(r.id);
    events.on_catalog_replaced(std::move(records.value()), OneShot().sender());
    write_builtin_icons(ids);
    task_done = true;
  });
  pump_until([&] {
    return window->state().tiles()->count() == apps && frames > frames_at_arrival &&
           shows_title(w->contentItem(), window->state().tiles()->row(0)->title);
  });
  const double shown_ms = ms_between(arrival, Clock::now());
  const long shown_kb = bench::status_kb("VmRSS:");
  // The window keeps drawing while the task ends, as the checks start only then.
  pump_until([&] { return task_done.load(); });
  task.join();

  // Every application's check arrives as its own window message, sent from
  // a task thread as the checks do, with an icon file (the built-in one).
  std::thread checks([&] {
    const std::string icons = std::string(home) + "/Library/Caches/VantrelHub/icons/";
    for (int i = 0; i < apps; ++i) {
      const std::string id = "app-" + std::to_string(i);
      events.on_app_checked(
          FeedResultUpdate{{i, id}, "", "2.0", "", "", icons + id + ".bundled.png", AppStatus::Available});
    }
  });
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
  checks.join();
  const long after_kb = bench::status_kb("VmRSS:");
  std::printf("%.3f %.3f %.3f %.3f\n", shown_ms, worst, static_cast<double>(shown_kb - before_kb) / apps,
              static_cast<double>(after_kb - before_kb) / apps);
  std::fflush(stdout);
  remove_window_dispatcher();
  std::filesystem::remove_all(home);
  std::_Exit(0);
}

struct Figures {
  double shown_ms = 0, worst_frame_ms = 0, kb_shown = 0, kb_scrolled = 0;
  bool ok = false;
};

Figures run_child(const char* self, int apps) {
  QProcess p;
  p.start(QString::fromLocal8Bit(self), {QStringLiteral("--child"), QString::number(apps)});
  Figures f;
  // A case that takes longer than this is reported as not finished.
  if (!p.waitForFinished(300000)) {
    p.kill();
    p.waitForFinished();
    return f;
  }
  const auto out = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char(' '));
  if (out.size() != 4) return f;
  f = {out[0].toDouble(), out[1].toDouble(), out[2].toDouble(), out[3].toDouble(), true};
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
      if (!f.ok) std::printf("%d applications: not finished within 300 s\n", sizes[i]);
      all[i].push_back(f);
    }
  std::printf("catalog replaced, %d alternating rounds, medians; ratios against the %d built-in applications\n", rounds,
              sizes[0]);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<double> shown, worst, kb, kb_end, ratio;
    for (size_t r = 0; r < all[i].size(); ++r) {
      if (!all[i][r].ok || !all[0][r].ok) continue;
      shown.push_back(all[i][r].shown_ms);
      worst.push_back(all[i][r].worst_frame_ms);
      kb.push_back(all[i][r].kb_shown);
      kb_end.push_back(all[i][r].kb_scrolled);
      ratio.push_back(all[i][r].shown_ms / all[0][r].shown_ms);
    }
    if (shown.empty()) {
      std::printf("%6d applications: not finished\n", sizes[i]);
      continue;
    }
    std::printf(
        "%6d applications: arrival to tiles on screen %.1f ms (%.2fx), longest frame %.1f ms; resident "
        "memory per application %.1f KB shown, %.1f KB after every check and a scroll to the end\n",
        sizes[i], median(shown), median(ratio), median(worst), median(kb), median(kb_end));
  }
  return 0;
}

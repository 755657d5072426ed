// The release-notes overlay with 100, 10,000 and 100,000 lines: time from the
// lines' arrival to the next frame, resident memory while shown, and frame
// intervals while the body scrolls. Each case runs in a fresh child
// process so that memory figures do not carry over. Beside the overlay as
// built, a reference body that makes one live row per line (a Column with a
// Repeater of the same NoteLine) shows what the lines cost without a lazy
// view. Reports figures only; it passes or fails on nothing.
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "window/main_window.h"
#include "window/window_events.h"

using namespace hub;
using bench::Clock;
using bench::ms_between;

namespace {

// A heading, then paragraphs and bullets of 40 to 220 characters, as a
// converted page gives them (a 10 MB page makes about 55,000 such lines).
std::vector<NoteLine> lines_of(int count) {
  static const char* words[] = {"sync",    "faster", "start", "fixed", "project",  "export", "when",    "the",
                                "plug-in", "window", "now",   "keeps", "settings", "across", "updates", "and"};
  std::vector<NoteLine> out;
  out.reserve(static_cast<size_t>(count));
  unsigned seed = 7;
  for (int i = 0; i < count; ++i) {
    const int kind = i % 25 == 0 ? 0 : (i % 3 == 0 ? 1 : 2);
    seed = seed * 1103515245u + 12345u;
    const size_t target = kind == 0 ? 24 : 40 + (seed >> 16) % 180;
    std::string text = "Line " + std::to_string(i);
    for (size_t w = 0; text.size() < target; ++w) text += std::string(" ") + words[(seed + w * 7) % 16];
    out.push_back(NoteLine{kind, text});
  }
  return out;
}

// Waits for the next frame the window swaps; returns its time (or the time
// it gave up, a lower bound).
Clock::time_point next_frame(QQuickWindow* w, int timeout_ms = 600000) {
  QEventLoop loop;
  Clock::time_point at{};
  auto c = QObject::connect(
      w, &QQuickWindow::frameSwapped, &loop,
      [&] {
        at = Clock::now();
        loop.quit();
      },
      Qt::DirectConnection);
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  w->update();
  loop.exec();
  QObject::disconnect(c);
  return at == Clock::time_point{} ? Clock::now() : at;
}

void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

QQuickItem* find_item(QQuickItem* root, const QString& name) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) return child;
    if (auto* found = find_item(child, name)) return found;
  }
  return nullptr;
}

// The live-row reference: the overlay's body at the 500 x 640 size, every
// line a row of its own, all made at once.
const char* live_rows_qml = R"(
import QtQuick
import QtQuick.Controls.Basic
import VantrelHub.Native
import VantrelHub.Ui
Window {
    width: 500; height: 640; color: "#141414"
    ScrollView {
        id: body
        objectName: "referenceBody"
        x: 24; y: 89; width: 452; height: 511
        padding: 0
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, lines.height + 32)
        Item {
            width: body.contentWidth
            height: body.contentHeight
            Column {
                id: lines
                x: 16; y: 16; width: 420
                spacing: 7
                Repeater {
                    model: AppState.release_notes_lines
                    delegate: NoteLine { width: 420 }
                }
            }
        }
    }
}
)";

struct ScrollFigures {
  size_t frames = 0;
  double median_ms = 0;
  double worst_ms = 0;
};

struct Figures {
  double arrival_to_frame_ms = 0;
  double resident_before_mb = 0;
  double resident_shown_mb = 0;
  int rows_made = 0;
  ScrollFigures steady, jumps;
};

int count_rows(QQuickItem* root) {
  int n = root->objectName() == QLatin1String("noteLine") ? 1 : 0;
  for (QQuickItem* child : root->childItems()) n += count_rows(child);
  return n;
}

// Moves the body every 16 ms for 3 s, as the wheel or a dragged scroll-bar
// thumb would, and collects the intervals between the frames it causes.
// Steady: 120 px a tick, turning at either end. Jumps: a new place anywhere
// in the notes each tick, so every row in sight is new.
ScrollFigures scroll(QQuickWindow* w, QQuickItem* view, bool jumps) {
  auto top = [&] { return view->property("originY").toReal() - view->property("topMargin").toReal(); };
  auto bottom = [&] {
    return view->property("originY").toReal() + view->property("contentHeight").toReal() +
           view->property("bottomMargin").toReal() - view->height();
  };
  view->setProperty("contentY", top());
  next_frame(w);
  pump(200);

  std::vector<Clock::time_point> swaps;
  auto c = QObject::connect(
      w, &QQuickWindow::frameSwapped, w, [&] { swaps.push_back(Clock::now()); }, Qt::DirectConnection);
  QTimer tick;
  qreal step = 120;
  unsigned seed = 11;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qreal y = view->property("contentY").toReal();
    qreal next;
    if (jumps) {
      seed = seed * 1103515245u + 12345u;
      next = top() + (bottom() - top()) * ((seed >> 8) % 10000) / 10000.0;
    } else {
      if ((step > 0 && y + step > bottom()) || (step < 0 && y + step < top())) step = -step;
      next = y + step;
    }
    view->setProperty("contentY", std::clamp(next, top(), std::max(top(), bottom())));
  });
  tick.start(16);
  pump(3000);
  tick.stop();
  QObject::disconnect(c);

  ScrollFigures f;
  std::vector<double> intervals;
  for (size_t i = 1; i < swaps.size(); ++i) intervals.push_back(ms_between(swaps[i - 1], swaps[i]));
  std::sort(intervals.begin(), intervals.end());
  f.frames = swaps.size();
  if (!intervals.empty()) {
    f.worst_ms = intervals.back();
    f.median_ms = intervals[intervals.size() / 2];
  }
  return f;
}

Figures run_case(int count, bool live) {
  auto built = MainWindow::create();
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    std::exit(1);
  }
  auto window = built.value();
  QQuickWindow* w = window->window();
  std::unique_ptr<QQuickWindow> reference;
  if (live) {
    QQmlComponent component(&window->engine());
    component.setData(live_rows_qml, QUrl(QStringLiteral("qrc:/bench/LiveRows.qml")));
    reference.reset(qobject_cast<QQuickWindow*>(component.create()));
    if (!reference) {
      std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
      std::exit(1);
    }
    w = reference.get();
  }
  w->show();
  next_frame(w);
  pump(300);

  // The overlay opens in its loading state, then the lines arrive as the
  // release-notes task posts them. The reference gets them straight into the
  // model (the overlay stays closed).
  ReleaseNotesState shown{"Ferry 2.3.1", lines_of(count), true, false};
  if (!live) {
    apply_release_notes(*window, ReleaseNotesState{"Ferry 2.3.1", {}, true, true});
    next_frame(w);
    pump(300);
  }

  Figures f;
  f.resident_before_mb = static_cast<double>(bench::status_kb("VmRSS:")) / 1024.0;
  const auto arrival = Clock::now();
  if (live) window->state().release_notes_lines()->set_lines(std::move(shown.lines));
  else apply_release_notes(*window, std::move(shown));
  const auto frame = next_frame(w);
  f.arrival_to_frame_ms = ms_between(arrival, frame);
  pump(500);
  f.resident_shown_mb = static_cast<double>(bench::status_kb("VmRSS:")) / 1024.0;
  f.rows_made = count_rows(w->contentItem());

  QQuickItem* view = find_item(w->contentItem(), QStringLiteral("notesLines"));
  if (!view) view = find_item(w->contentItem(), QStringLiteral("referenceBody"));
  if (view && !view->inherits("QQuickFlickable")) view = view->property("contentItem").value<QQuickItem*>();
  if (!view) {
    std::fprintf(stderr, "no notes view\n");
    std::exit(1);
  }
  f.steady = scroll(w, view, false);
  f.jumps = scroll(w, view, true);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // One case in this process: its figures on one line for the parent.
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
    QGuiApplication app(argc, argv);
    const Figures f = run_case(std::atoi(argv[2]), std::strcmp(argv[3], "live") == 0);
    std::printf("%f %f %f %d %zu %f %f %zu %f %f\n", f.arrival_to_frame_ms, f.resident_before_mb, f.resident_shown_mb,
                f.rows_made, f.steady.frames, f.steady.median_ms, f.steady.worst_ms, f.jumps.frames, f.jumps.median_ms,
                f.jumps.worst_ms);
    return 0;
  }
  QCoreApplication app(argc, argv);
  const int runs = 3;
  std::printf("platform %s; each figure the median of %d runs in fresh processes\n",
              qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "default" : qgetenv("QT_QPA_PLATFORM").constData(),
              runs);
  std::printf("overlay: the release-notes overlay as built; live: one live row per line (reference)\n");
  std::fflush(stdout);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::map<std::string, double> first_frame;
  for (const char* variant : {"overlay", "live"}) {
    for (const char* count : {"100", "10000", "100000"}) {
      // The live rows at 100,000 lines take minutes and gigabytes: one run.
      const int n = std::strcmp(variant, "live") == 0 && std::strcmp(count, "100000") == 0 ? 1 : runs;
      std::vector<std::vector<double>> columns(10);
      for (int r = 0; r < n; ++r) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--case"), QString::fromLatin1(count), QString::fromLatin1(variant)});
        child.waitForFinished(-1);
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() != 10) {
          std::fprintf(stderr, "%s %s: the case did not report\n", variant, count);
          return 1;
        }
        for (int i = 0; i < 10; ++i) columns[static_cast<size_t>(i)].push_back(fields[i].toDouble());
      }
      std::vector<double> m;
      for (const auto& c : columns) m.push_back(median(c));
      first_frame[std::string(variant) + count] = m[0];
      std::printf(
          "%-7s %6s lines  arrival to frame %8.1f ms  resident %6.1f MB (showing +%6.1f)  rows made %6.0f  "
          "scrolling steady: %3.0f frames, median %5.1f, worst %6.1f ms; jumps: %3.0f frames, median %5.1f, "
          "worst %6.1f ms\n",
          variant, count, m[0], m[2], m[2] - m[1], m[3], m[4], m[5], m[6], m[7], m[8], m[9]);
      std::fflush(stdout);
    }
  }
  for (const char* count : {"100", "10000", "100000"})
    std::printf(
        "arrival to frame, live / overlay at %6s lines: %7.1f\n", count,
        first_frame[std::string("live") + count] / std::max(0.001, first_frame[std::string("overlay") + count]));
  return 0;
}

// The release-notes overlay with 100, 10,000 and 100,000 lines: time from the
// lines' arrival to the next frame, resident memory while shown, and frame
// intervals while the wheel scrolls the body. Each case runs in a fresh child
// process so that memory figures do not carry over. Beside the overlay as
// built, a reference body that makes one live row per line (a Column with a
// Repeater of the same NoteLine) shows what the lines cost without a lazy
// view. Reports figures only; it passes or fails on nothing.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QWheelEvent>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "window/main_window.h"
#include "window/release_notes.h"

using namespace hub;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A heading, then paragraphs and bullets of 40 to 220 characters, as a
// converted page gives them (a 10 MB page makes about 55,000 such lines).
std::vector<NoteLine> lines_of(int count) {
  static const char* words[] = {"sync",  "faster", "start", "fixed", "project", "export", "when",   "the",
                                "plug-in", "window", "now",  "keeps", "settings", "across", "updates", "and"};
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

// Waits for the next frame the window swaps; returns its time.
Clock::time_point next_frame(QQuickWindow* w, int timeout_ms = 60000) {
  QEventLoop loop;
  Clock::time_point at{};
  auto c = QObject::connect(w, &QQuickWindow::frameSwapped, &loop, [&] {
    at = Clock::now();
    loop.quit();
  }, Qt::DirectConnection);
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  w->update();
  loop.exec();
  QObject::disconnect(c);
  return at;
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
        objectName: "notesBody"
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

struct Figures {
  double arrival_to_frame_ms = 0;
  double resident_before_mb = 0;
  double resident_shown_mb = 0;
  double worst_scroll_frame_ms = 0;
  double median_scroll_frame_ms = 0;
  size_t scroll_frames = 0;
  int rows_made = 0;
};

int count_rows(QQuickItem* root) {
  int n = root->objectName() == QLatin1String("noteLine") ? 1 : 0;
  for (QQuickItem* child : root->childItems()) n += count_rows(child);
  return n;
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

  // The overlay opens in its loading state, then the lines arrive. The
  // reference gets them straight into the model (the overlay stays closed).
  const std::vector<NoteLine> lines = lines_of(count);
  if (!live) {
    apply_release_notes(*window, ReleaseNotesState{"Ferry 2.3.1", {}, {}, {}, true, true});
    next_frame(w);
    pump(300);
  }
  auto deliver = [&] {
    if (!live) {
      apply_release_notes(*window, ReleaseNotesState{"Ferry 2.3.1", lines, {}, {}, true, false});
      return;
    }
    std::vector<ReleaseNoteLine> rows;
    rows.reserve(lines.size());
    for (const auto& l : lines) rows.push_back(ReleaseNoteLine{QString::fromStdString(l.text), l.kind});
    window->state().release_notes_lines()->set_lines(std::move(rows));
  };

  Figures f;
  f.resident_before_mb = resident_mb();
  const auto arrival = Clock::now();
  deliver();
  const auto frame = next_frame(w);
  f.arrival_to_frame_ms = ms_between(arrival, frame);
  pump(500);
  f.resident_shown_mb = resident_mb();
  f.rows_made = count_rows(w->contentItem());

  // Three wheel notches every 16 ms for 3 s over the middle of the body.
  QQuickItem* body = find_item(w->contentItem(), QStringLiteral("notesBody"));
  if (!body) {
    std::fprintf(stderr, "no notes body\n");
    std::exit(1);
  }
  const QPointF at = body->mapToScene(QPointF(body->width() / 2, body->height() / 2));
  std::vector<Clock::time_point> swaps;
  auto c = QObject::connect(w, &QQuickWindow::frameSwapped, w, [&] { swaps.push_back(Clock::now()); },
                            Qt::DirectConnection);
  QTimer wheel;
  QObject::connect(&wheel, &QTimer::timeout, [&] {
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -360), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(w, &e);
  });
  wheel.start(16);
  pump(3000);
  wheel.stop();
  QObject::disconnect(c);

  std::vector<double> intervals;
  for (size_t i = 1; i < swaps.size(); ++i) intervals.push_back(ms_between(swaps[i - 1], swaps[i]));
  std::sort(intervals.begin(), intervals.end());
  f.scroll_frames = swaps.size();
  if (!intervals.empty()) {
    f.worst_scroll_frame_ms = intervals.back();
    f.median_scroll_frame_ms = intervals[intervals.size() / 2];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
    QGuiApplication app(argc, argv);
    const bool live = std::strcmp(argv[3], "live") == 0;
    const Figures f = run_case(std::atoi(argv[2]), live);
    std::printf("%-8s %7s lines  arrival to frame %9.1f ms  resident %7.1f MB (+%7.1f)  rows made %6d  "
                "scrolling: %4zu frames, median %5.1f ms, worst %7.1f ms\n",
                live ? "live" : "overlay", argv[2], f.arrival_to_frame_ms, f.resident_shown_mb,
                f.resident_shown_mb - f.resident_before_mb, f.rows_made, f.scroll_frames,
                f.median_scroll_frame_ms, f.worst_scroll_frame_ms);
    return 0;
  }
  QCoreApplication app(argc, argv);
  std::printf("platform %s; the overlay as built and the live-row reference\n",
              qgetenv("QT_QPA_PLATFORM").isEmpty() ? "default" : qgetenv("QT_QPA_PLATFORM").constData());
  std::fflush(stdout);
  for (const char* variant : {"overlay", "live"}) {
    for (const char* count : {"100", "10000", "100000"}) {
      QProcess child;
      child.setProcessChannelMode(QProcess::ForwardedChannels);
      child.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--case"), QString::fromLatin1(count), QString::fromLatin1(variant)});
      child.waitForFinished(-1);
    }
  }
  return 0;
}

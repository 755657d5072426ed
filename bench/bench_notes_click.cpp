// A click on a tile's "Release notes" to the first frame that shows the
// lines, a 100-line page on a loopback server, against its floor: the same
// page fetched by the same client, converted, and two frames. Rounds
// alternate click and floor; the figure is the median of the per-round
// ratios. Reports figures only.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/handlers.h"
#include "catalog/hub_context.h"
#include "runtime/runtime.h"
#include "test_server.h"
#include "updates/note_lines.h"
#include "window/main_window.h"
#include "window/window_events.h"
#include "window/window_message.h"

using namespace hub;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Upper middle element for an even count; 0 when empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A heading, then `lines - 1` entries with every third a paragraph and the rest list items, so 100
// gives the 100 lines the check after conversion expects.
std::string page_of(int lines) {
  std::string s = "<html><body><h2>Ferry 2.3.1</h2>";
  for (int i = 1; i < lines; ++i) {
    const std::string text = "Line " + std::to_string(i) + " of the notes: the sync is faster and keeps settings.";
    s += i % 3 == 0 ? "<p>" + text + "</p>" : "<li>" + text + "</li>";
  }
  return s + "</body></html>";
}

// Depth-first search by objectName in child order; the root itself is never tested, and the first
// match wins.
QQuickItem* find_item(QQuickItem* root, const QString& name) {
  for (QQuickItem* child : root->childItems()) {
    if (child->objectName() == name) return child;
    if (auto* found = find_item(child, name)) return found;
  }
  return nullptr;
}

// Handles events in 5 ms slices until `done` holds or 60 s pass; on timeout it returns silently,
// so a later figure is then taken from a stalled wait.
void pump_until(const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
  // Offscreen by default; a platform set by the caller is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;

  test::TestServer server;
  const std::string page = page_of(100);
  server.serve("/notes/ferry.html", page, "text/html");
  server.start();
  const std::string link = server.url("/notes/ferry.html");

  QObject dispatcher;
  install_window_dispatcher(&dispatcher);
  auto window = MainWindow::create().value();
  HubContext ctx =
      HubContext::create(std::make_shared<TaskRuntime>(), HttpClient::create(HttpClient::default_settings()).value(),
                         window_events(WindowHandle{std::this_thread::get_id(), window}));
  // The catalog record, the feed entry and the tile row share the id "ferry" and the served link,
  // so the handlers and the tile agree on one application.
  AppRecord ferry;
  ferry.id = "ferry";
  ferry.name = "Ferry";
  ctx.catalog->records.push_back(ferry);
  FeedEntry entry;
  entry.version = "2.3.1";
  entry.release_notes_link = link;
  ctx.feeds->entries["ferry"] = entry;
  register_handlers(window->state(), ctx);
  TileRow row;
  row.app_id = "ferry";
  row.title = "Ferry";
  row.state = 1;
  row.latest_version = "2.3.1";
  row.release_notes_link = QString::fromStdString(link);
  std::vector<TileRow> rows;
  rows.push_back(row);
  window->state().tiles()->set_rows(std::move(rows));

  QQuickWindow* w = window->window();
  w->show();
  int frames = 0;
  // Counts every swapped frame; later waits compare against this running total.
  QObject::connect(
      w, &QQuickWindow::frameSwapped, w, [&] { ++frames; }, Qt::DirectConnection);
  // Each check asks for an update, so frames keep coming until three have been swapped.
  pump_until([&] {
    w->update();
    return frames >= 3;
  });
  // As the program does after its first frame, and a user's click comes later.
  QQmlComponent* overlay_type = window->prepare_release_notes();
  // Waiting out the component's loading keeps it out of the timed clicks.
  pump_until([&] { return !overlay_type->isLoading(); });
  QQuickItem* notes_link = find_item(w->contentItem(), QStringLiteral("releaseNotesText"));
  if (!notes_link) {
    std::fprintf(stderr, "no release-notes link\n");
    return 1;
  }
  // The centre of the link in scene coordinates, reused for every round's click.
  const QPoint at = notes_link->mapToScene(QPointF(notes_link->width() / 2, notes_link->height() / 2)).toPoint();

  // True once the notes list holds at least one noteLine item.
  auto lines_shown = [&] {
    QQuickItem* view = find_item(w->contentItem(), QStringLiteral("notesLines"));
    return view && find_item(view, QStringLiteral("noteLine"));
  };
  std::vector<double> click_ms, floor_ms, ratios;
  for (int r = 0; r < rounds; ++r) {
    // Click to the first frame with lines.
    Clock::time_point shown{};
    // Stamps the first swapped frame at which lines are found; `shown` stays default until then,
    // and the connection is dropped after each round.
    auto c = QObject::connect(
        w, &QQuickWindow::frameSwapped, w,
        [&] {
          if (shown == Clock::time_point{} && lines_shown()) shown = Clock::now();
        },
        Qt::DirectConnection);
    const auto click = Clock::now();
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
    pump_until([&] { return shown != Clock::time_point{}; });
    QObject::disconnect(c);
    const double clicked = ms_between(click, shown);
    // More than two further frames with the dialog gone, so the floor and the next click start
    // from a closed overlay.
    window->state().close_release_notes();
    int before = frames;
    pump_until([&] {
      w->update();
      return frames > before + 2 && !find_item(w->contentItem(), QStringLiteral("releaseNotesDialog"));
    });

    // The floor: fetch, convert, two frames.
    const auto fetch_start = Clock::now();
    // Shared with the coroutine's captured copies; the completion handler ignores exceptions, in
    // which case `done` is never set and the wait ends only at its 60 s limit.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto body = std::make_shared<std::string>();
    asio::co_spawn(
        ctx.runtime->executor(),
        [client = ctx.client, link, body, done]() -> Task<void> {
          // 20 s and 1 << 24 = 16,777,216 bytes; on failure `body` stays empty.
          auto r = co_await fetch_body(client, link, HttpOptions::limited(std::chrono::seconds(20), 1 << 24));
          if (r.ok()) *body = *r;
          *done = true;
        },
        [](std::exception_ptr) {});
    pump_until([&] { return done->load(); });
    auto lines = html_to_note_lines(*body);
    const auto converted = Clock::now();
    before = frames;
    w->update();
    pump_until([&] { return frames > before; });
    const auto one = Clock::now();
    before = frames;
    w->update();
    pump_until([&] { return frames > before; });
    // The first frame's interval counted twice stands for two frames; the second frame is waited
    // for but its time is not used.
    const double floor = ms_between(fetch_start, converted) + 2 * ms_between(converted, one);
    if (lines.size() != 100) std::fprintf(stderr, "%zu lines\n", lines.size());
    click_ms.push_back(clicked);
    floor_ms.push_back(floor);
    ratios.push_back(clicked / floor);
  }
  std::printf(
      "click to lines on screen, 100-line page, %d alternating rounds: %.1f ms, floor (fetch + "
      "conversion + two frames) %.1f ms: %.2fx; the first click %.1f ms (%.2fx)\n",
      rounds, median(click_ms), median(floor_ms), median(ratios), click_ms[0], ratios[0]);
  std::fflush(stdout);
  remove_window_dispatcher();
  // Ends without running destructors for the window, context or server, so stdout is flushed
  // first.
  std::_Exit(0);
}

// "Collect logs" in the real window (offscreen): the registered handler, the
// busy flag, the busy control, the toast and its clearing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <thread>

#include "app/handlers.h"
#include "support_logs_fixtures.h"
#include "wait.h"
#include "window/app_state.h"
#include "window/main_window.h"
#include "window/support_logs.h"
#include "window/window_events.h"
#include "window/window_message.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {

// Each test gets its own main window, an event dispatcher on the test thread, a handle tied to
// this thread, and a context whose events reach the window through that handle.
struct WindowLogs : ::testing::Test {
  LogsHome h;
  QObject dispatcher;
  std::shared_ptr<MainWindow> window;
  WindowHandle handle;
  HubContext ctx;

  void SetUp() override {
    auto built = MainWindow::create();
    ASSERT_TRUE(built.ok()) << built.error();
    window = built.value();
    // The lambdas connected in the tests use the dispatcher as their context object, so they run
    // on this thread while pump_until processes events.
    install_window_dispatcher(&dispatcher);
    handle = WindowHandle{std::this_thread::get_id(), window};
    ctx = HubContext::create(std::make_shared<TaskRuntime>(),
                             HttpClient::create(HttpClient::default_settings()).value(), window_events(handle));
  }
  void TearDown() override {
    // The handlers set up by register_handlers hold the context, so they are dropped first, before
    // the dispatcher is removed and the context reset.
    if (window) window->state().clear_handlers();
    remove_window_dispatcher();
    if (ctx.runtime) ctx.runtime->shutdown();
    // As the program does at its end: tasks that did not finish are abandoned,
    // still holding the runtime, which stays for the rest of the process.
    static auto* retired = new std::vector<RuntimeHandle>;
    // The vector is allocated and never deleted, so a retired runtime is not destroyed even when
    // statics are torn down.
    if (ctx.runtime) retired->push_back(ctx.runtime);
    ctx = HubContext{};
  }

  AppState& state() { return window->state(); }
  QQuickItem* item(const char* name) { return window->window()->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  // wait_for calls the pump between checks, and each pump processes events for up to 20 ms; the
  // result says whether done became true.
  bool pump_until(const std::function<bool()>& done) {
    return wait_for(done, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
  }
  void click(QQuickItem* button) {
    // QTest::mouseClick takes window coordinates, so the button's centre is mapped to the scene
    // first.
    QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(window->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }
};

}  // namespace

TEST_F(WindowLogs, TwoClicksGiveOneCollectionAndTheToastShowsItsResult) {
  // One log file of 10 bytes, which is where "1 files, 10 B" in the saved message comes from.
  write_file(h.support / "VantrelHub" / "logs" / "hub.log.2025-01-31", "hub daily\n");
  // A zip that waits for the test, so the collection is still running when
  // the next clicks arrive.
  const fs::path gate = h.dir.path() / "gate", runs = h.dir.path() / "zip-runs";
  write_file(h.bin / "zip",
             "#!/bin/sh\necho run >> \"$ZIP_RUNS\"\ni=0\n"
             "while [ ! -e \"$ZIP_GATE\" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\n"
             "exec /usr/bin/zip \"$@\"\n");
  fs::permissions(h.bin / "zip", fs::perms(0755));
  h.env.set("ZIP_GATE", gate.string());
  h.env.set("ZIP_RUNS", runs.string());

  register_handlers(state(), ctx);
  std::vector<bool> busy_seen;
  std::vector<std::string> status_seen;
  QObject::connect(&state(), &AppState::collecting_logs_changed, &dispatcher,
                   [&] { busy_seen.push_back(state().collecting_logs()); });
  QObject::connect(&state(), &AppState::logs_status_changed, &dispatcher,
                   [&] { status_seen.push_back(state().logs_status().toStdString()); });
  window->window()->show();
  ASSERT_TRUE(exposed(window->window()));
  QQuickItem* button = item("collectLogsButton");
  ASSERT_NE(button, nullptr);

  // Two clicks in quick succession: only one zip run may follow.
  click(button);
  click(button);
  // The first collection has started its zip and set the busy flag.
  ASSERT_TRUE(pump_until([&] { return read_lines(runs).size() == 1 && state().collecting_logs(); }));
  EXPECT_EQ(state().logs_status(), QStringLiteral("Collecting logs…"));
  EXPECT_EQ(button->property("text").toString(), QStringLiteral("Collecting…"));
  EXPECT_FALSE(button->isEnabled());
  // The callback itself, past the disabled control: the busy flag turns it away.
  state().collect_logs();
  state().collect_logs();
  // Tasks start in the order spawned: once a later one has run, so have these.
  std::atomic<bool> probe{false};
  // The flag's address is a coroutine parameter, not a lambda capture, so it lives in the
  // coroutine frame after the temporary lambda is gone.
  ctx.runtime->spawn([](std::atomic<bool>* p) -> Task<void> {
    p->store(true);
    co_return;
  }(&probe));
  ASSERT_TRUE(pump_until([&] { return probe.load(); }));
  // Opening the gate lets the held zip finish.
  write_file(gate, "");

  ASSERT_TRUE(pump_until([&] { return !state().collecting_logs(); }));
  auto archives = h.desktop_archives();
  ASSERT_EQ(archives.size(), 1u);
  const std::string saved = "Saved " + archives[0].filename().string() + " to the Desktop · 1 files, 10 B";
  EXPECT_EQ(state().logs_status().toStdString(), saved);
  // Still one run: the second click and both direct calls started nothing.
  EXPECT_EQ(read_lines(runs).size(), 1u);
  // The flag turned on and off once each, with no repeated or extra signal.
  EXPECT_EQ(busy_seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(status_seen, (std::vector<std::string>{"Collecting logs…", saved}));
  ASSERT_TRUE(pump_until([&] { return item("toastText") != nullptr; }));
  EXPECT_EQ(item("toastText")->property("text").toString().toStdString(), saved);
  EXPECT_EQ(button->property("text").toString(), QStringLiteral("Collect logs"));
  EXPECT_TRUE(h.revealed(archives[0]));
}

TEST_F(WindowLogs, TheClearLeavesAMessageThatReplacedItsOwn) {
  const WindowHandle& w = handle;
  post_logs_status(w, true, std::string("Collecting logs…"));
  post_logs_status(w, false, std::string("Saved A"));
  post_logs_status(w, true, std::string("Collecting logs…"));  // a new collection meanwhile
  // The clear matches only the exact current text: the status is now "Collecting logs…", not
  // "Saved A", so it stays.
  post_clear_logs_status(w, "Saved A");
  ASSERT_TRUE(pump_until([&] { return state().collecting_logs(); }));
  // One more pass handles the clear, which was posted after the status.
  QCoreApplication::processEvents();
  EXPECT_EQ(state().logs_status(), QStringLiteral("Collecting logs…"));

  post_logs_status(w, false, std::nullopt);  // no message: the text stays
  // Without the ellipsis this does not match exactly, so the text stays.
  post_clear_logs_status(w, "Collecting logs");
  ASSERT_TRUE(pump_until([&] { return !state().collecting_logs(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(state().logs_status(), QStringLiteral("Collecting logs…"));

  // An exact match empties the status, and the toast goes with it.
  post_clear_logs_status(w, "Collecting logs…");
  ASSERT_TRUE(pump_until([&] { return state().logs_status().isEmpty(); }));
  EXPECT_EQ(item("toastText"), nullptr);
}

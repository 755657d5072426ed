// The program on a desktop of its own (Xvfb, a private session bus and, where
// a test wants one, a tray host): background start, the tray item and its
// menu, closing, showing again, quitting, and the login item it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QPixmap>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "desktop_session.h"
#include "feed_dates.h"
#include "guard_client.h"
#include "platform/login_item.h"
#include "private_bus.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server.h"
#include "tray_client.h"
#include "wait.h"
#include "window/tray.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Child programs and trays start slowly on a busy machine (or under the sanitizers).
bool soon(const std::function<bool()>& cond) { return test::eventually(cond); }

// One copy of the program with a home folder of its own.
struct Program {
  test::TempDir home;
  std::uint16_t port = test::free_port();
  std::unique_ptr<test::Process> process;
  std::map<std::string, std::string> extra_env;

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"QT_QPA_PLATFORM", "xcb"},
                                              {"VANTREL_HUB_INSTANCE_PORT", std::to_string(port)},
                                              {"VANTREL_HUB_LOG", "debug"},
                                              {"VANTREL_HUB_BACKGROUND_MODE", ""},
                                              {"XDG_CONFIG_HOME", ""}};
    for (const auto& [name, value] : extra_env) env[name] = value;
    return env;
  }
  fs::path support() const { return home.path() / "Library" / "Application Support" / "VantrelHub"; }
  fs::path agent() const { return home.path() / "Library/LaunchAgents/live.vantrel.hub.plist"; }
  fs::path autostart() const { return home.path() / ".config/autostart/live.vantrel.hub.desktop"; }
  void settings(const std::string& text) const { test::write_file(support() / "settings.conf", text); }
  void start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), test::program_path());
    process = std::make_unique<test::Process>(args, env());
  }
  test::ChildResult second_start() const { return test::run_child({test::program_path()}, env(), 60s); }
  std::string log() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(support() / "logs", ec)) text += test::read_file(e.path());
    return text;
  }
  int count_in_log(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool running() { return !process->wait(0ms).has_value(); }
  // True when the program ended by itself with status 0.
  bool ends_normally() {
    auto status = process->wait(60s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
};

std::optional<test::XWindow> window_of(test::XDisplay& x, Program& p) { return x.main_window(p.process->pid()); }

bool shown_at(test::XDisplay& x, Program& p, int width, int height) {
  return soon([&] {
    auto w = window_of(x, p);
    return w && w->mapped && w->width == width && w->height == height;
  });
}

bool hidden(test::XDisplay& x, Program& p) {
  return soon([&] {
    auto w = window_of(x, p);
    return !w || !w->mapped;
  });
}

// What a tray host gets for a 64 x 64 image: ARGB32 in network byte order.
QByteArray network_argb(const QImage& image) {
  const QImage argb = QPixmap::fromImage(image).toImage().convertToFormat(QImage::Format_ARGB32);
  QByteArray out;
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x) {
      const QRgb p = argb.pixel(x, y);
      out.append(char(qAlpha(p))).append(char(qRed(p))).append(char(qGreen(p))).append(char(qBlue(p)));
    }
  return out;
}

TEST(Desktop, BackgroundStartLivesInTheTray) {
  test::TrayHost host;
  test::XDisplay x;
  ASSERT_TRUE(x.ok());
  Program p;
  p.settings("background_mode = on\n");
  p.start({"--background"});

  std::string item;
  ASSERT_TRUE(soon([&] {
    auto items = test::tray_items();
    if (items.empty()) return false;
    item = items.front();
    return true;
  })) << p.log();
  EXPECT_EQ(test::tray_tooltip_title(item), "Vantrel Hub");
  auto menu = test::tray_menu(item);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Open Vantrel Hub");
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].label, "Quit Vantrel Hub");
  bool icon_found = false;
  for (const auto& pixmap : test::tray_icon_pixmaps(item)) {
    if (pixmap.width != 64 || pixmap.height != 64) continue;
    icon_found = true;
    EXPECT_EQ(pixmap.argb.size(), 16384);
    EXPECT_TRUE(pixmap.argb == network_argb(tray_icon_image())) << "not the scaled logo";
  }
  EXPECT_TRUE(icon_found);

  // No window, and start at login (unset: on) wrote both files.
  EXPECT_TRUE(hidden(x, p));
  ASSERT_TRUE(soon([&] { return fs::exists(p.agent()) && fs::exists(p.autostart()); }));
  const std::string exe = fs::canonical(test::program_path()).string();
  EXPECT_TRUE(soon([&] { return test::read_file(p.agent()) == launch_agent_plist(exe).value(); }));
  EXPECT_EQ(test::read_file(p.autostart()), autostart_entry(exe).value());

  // A second start shows the window, sized for a first show.
  auto second = p.second_start();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(shown_at(x, p, 500, 640)) << p.log();

  // The user resizes and closes it: it hides, the program stays.
  x.resize(window_of(x, p)->id, 640, 720);
  ASSERT_TRUE(shown_at(x, p, 640, 720));
  x.close(window_of(x, p)->id);
  ASSERT_TRUE(hidden(x, p));
  EXPECT_TRUE(p.running());

  // Open brings it back at the size it had.
  ASSERT_TRUE(test::tray_click(item, menu[0].id));
  EXPECT_TRUE(shown_at(x, p, 640, 720)) << p.log();

  // Quit ends the program through the normal shutdown.
  ASSERT_TRUE(test::tray_click(item, menu[2].id));
  EXPECT_TRUE(p.ends_normally());
  EXPECT_TRUE(soon([] { return test::tray_items().empty(); }));
  const std::string log = p.log();
  EXPECT_NE(log.find("INFO VantrelHub::background: background mode on\n"), std::string::npos) << log;
  EXPECT_NE(log.find("start at login: wrote " + p.agent().string()), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

// Without background mode --background does nothing, closing quits, there
// is no tray item and a login item left from an earlier run goes.
TEST(Desktop, BackgroundModeOffClosingQuits) {
  test::TrayHost host;
  test::XDisplay x;
  Program p;
  test::write_file(p.agent(), "left from an earlier run");
  test::write_file(p.autostart(), "left from an earlier run");
  p.start({"--background"});
  ASSERT_TRUE(shown_at(x, p, 500, 640)) << p.log();
  EXPECT_TRUE(soon([&] { return !fs::exists(p.agent()) && !fs::exists(p.autostart()); }));
  EXPECT_TRUE(test::tray_items().empty());
  x.close(window_of(x, p)->id);
  EXPECT_TRUE(p.ends_normally());
  EXPECT_EQ(p.log().find("background mode"), std::string::npos) << p.log();
}

// At login the program often starts before the panel: the icon comes when a
// tray does, and again when the tray host starts anew. (Qt picks its tray
// protocol once per process, so each kind of tray has a program of its own.)
struct LateTray {
  test::XDisplay x;
  Program p;
  LateTray() {
    p.settings("background_mode = on\nstart_at_login = off\n");
    p.start({"--background"});
  }
  int shown_in_new_trays() const { return p.count_in_log("tray icon: shown in a new tray"); }
  // The program is up and found no tray.
  bool started_without_tray() {
    return soon([&] { return p.log().find("tray icon: no system tray is available") != std::string::npos; });
  }
};

TEST(Desktop, StatusNotifierHostThatComesLaterGetsTheIcon) {
  LateTray t;
  ASSERT_TRUE(t.x.ok());
  ASSERT_TRUE(t.started_without_tray()) << t.p.log();
  for (int round = 0; round < 2; ++round) {  // the second host is the first one started again
    test::TrayHost host;
    // The program has made its item for this host, and the host holds that one alone.
    std::string item;
    std::vector<test::TrayMenuEntry> menu;
    ASSERT_TRUE(soon([&] {
      if (t.shown_in_new_trays() != round + 1) return false;
      auto items = test::tray_items();
      if (items.size() != 1) return false;
      item = items.front();
      menu = test::tray_menu(item);
      return menu.size() == 3;
    })) << "round "
        << round << "\n"
        << t.p.log();
    ASSERT_TRUE(test::tray_click(item, menu[0].id));
    ASSERT_TRUE(shown_at(t.x, t.p, 500, 640)) << t.p.log();
    t.x.close(window_of(t.x, t.p)->id);
    ASSERT_TRUE(hidden(t.x, t.p));
  }
  t.p.process->signal(SIGTERM);
  EXPECT_TRUE(t.p.ends_normally());
}

TEST(Desktop, XEmbedTrayThatComesLaterGetsTheIcon) {
  LateTray t;
  ASSERT_TRUE(t.x.ok());
  ASSERT_TRUE(t.started_without_tray()) << t.p.log();
  for (int round = 0; round < 2; ++round) {
    test::Trayer trayer;
    ASSERT_TRUE(trayer.ready);
    EXPECT_TRUE(soon([&] { return t.x.tray_icon_docked(t.p.process->pid()); })) << "round " << round << "\n"
                                                                                << t.p.log();
  }
  EXPECT_TRUE(t.p.running());
  t.p.process->signal(SIGTERM);
  EXPECT_TRUE(t.p.ends_normally());
}

// The one item the watcher holds, with its menu: the program's icon.
bool one_item_with_menu(std::string& item, std::vector<test::TrayMenuEntry>& menu) {
  auto items = test::tray_items();
  if (items.size() != 1) return false;
  item = items.front();
  menu = test::tray_menu(item);
  return menu.size() == 3;
}

// A StatusNotifierItem panel: Debian's watcher and a host that registers with it.
struct SniPanel {
  test::SniWatcher watcher;
  std::unique_ptr<test::SniHost> host;
  SniPanel() {
    if (watcher.ready) host = std::make_unique<test::SniHost>();
  }
  bool ready() const { return host && host->ready; }
};

// The first tray decides the kind of tray the icon speaks to for the whole
// run. A tray of the other kind that comes after it is told of in the log,
// and neither it nor the log shows an icon there.
TEST(Desktop, TrayOfTheOtherKindIsToldOfAndShowsNoIcon) {
  const std::string told = "tray icon: this run's icon speaks only to ";
  for (const bool xembed_first : {true, false}) {
    SCOPED_TRACE(xembed_first ? "trayer first" : "StatusNotifierItem host first");
    LateTray t;
    ASSERT_TRUE(t.x.ok());
    ASSERT_TRUE(t.started_without_tray()) << t.p.log();
    if (xembed_first) {
      test::Trayer trayer;
      ASSERT_TRUE(trayer.ready);
      ASSERT_TRUE(soon([&] { return t.x.tray_icon_docked(t.p.process->pid()); })) << t.p.log();
    } else {
      SniPanel panel;
      ASSERT_TRUE(panel.ready());
      std::string item;
      std::vector<test::TrayMenuEntry> menu;
      ASSERT_TRUE(soon([&] { return one_item_with_menu(item, menu); })) << t.p.log();
    }
    ASSERT_TRUE(soon([&] { return t.shown_in_new_trays() == 1; })) << t.p.log();
    // The first tray has gone; one of the other kind comes.
    std::unique_ptr<test::Trayer> trayer;
    std::unique_ptr<SniPanel> panel;
    if (xembed_first) {
      panel = std::make_unique<SniPanel>();
      ASSERT_TRUE(panel->ready());
    } else {
      trayer = std::make_unique<test::Trayer>();
      ASSERT_TRUE(trayer->ready);
    }
    ASSERT_TRUE(soon([&] { return t.p.count_in_log(told) == 1; })) << t.p.log();
    const std::string kind = xembed_first ? "an XEmbed tray" : "a StatusNotifierItem host";
    EXPECT_EQ(t.p.count_in_log(told + kind + ", the kind of its first tray"), 1) << t.p.log();
    if (xembed_first) EXPECT_TRUE(test::tray_items().empty());
    else EXPECT_FALSE(t.x.tray_icon_docked(t.p.process->pid()));
    EXPECT_EQ(t.shown_in_new_trays(), 1) << t.p.log();
    t.p.process->signal(SIGTERM);
    EXPECT_TRUE(t.p.ends_normally());
  }
}

// Debian's own StatusNotifierItem peers: a panel's host registers with the
// watcher some time after it, and a panel started again starts both again.
// The icon comes once a host is there, not with the watcher.
TEST(Desktop, StatusNotifierHostAfterItsWatcherGetsTheIcon) {
  LateTray t;
  ASSERT_TRUE(t.x.ok());
  ASSERT_TRUE(t.started_without_tray()) << t.p.log();
  // How long after its watcher the host comes, in each round.
  const std::chrono::milliseconds host_after[] = {500ms, 3000ms};
  for (int round = 0; round < 2; ++round) {
    test::SniWatcher watcher;
    ASSERT_TRUE(watcher.ready);
    ASSERT_TRUE(soon([&] { return t.p.count_in_log("has no host") > round; })) << "round " << round << "\n"
                                                                               << t.p.log();
    EXPECT_EQ(t.shown_in_new_trays(), round);
    std::this_thread::sleep_for(host_after[round]);  // the panel's own pace, not a wait for the program
    EXPECT_EQ(t.shown_in_new_trays(), round);        // still none without a host
    test::SniHost host;
    ASSERT_TRUE(host.ready);
    std::string item;
    std::vector<test::TrayMenuEntry> menu;
    ASSERT_TRUE(soon([&] { return t.shown_in_new_trays() == round + 1 && one_item_with_menu(item, menu); }))
        << "round " << round << "\n"
        << t.p.log();
    EXPECT_EQ(test::tray_tooltip_title(item), "Vantrel Hub");
    EXPECT_EQ(menu[0].label, "Open Vantrel Hub");
  }
  t.p.process->signal(SIGTERM);
  EXPECT_TRUE(t.p.ends_normally());
}

TEST(Desktop, NoTrayHostClosingStillHides) {
  ASSERT_TRUE(soon([] {
    return !test::session_connection().interface()->isServiceRegistered(
        QStringLiteral("org.kde.StatusNotifierWatcher"));
  }));
  test::XDisplay x;
  Program p;
  p.settings("background_mode = on\nstart_at_login = off\n");
  p.start();
  ASSERT_TRUE(shown_at(x, p, 500, 640)) << p.log();
  EXPECT_TRUE(soon([&] {
    return p.log().find("ERROR VantrelHub::background: tray icon: no system tray is available on this desktop\n") !=
           std::string::npos;
  })) << p.log();

  x.close(window_of(x, p)->id);
  ASSERT_TRUE(hidden(x, p));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.second_start().exit_code, 0);
  EXPECT_TRUE(shown_at(x, p, 500, 640));

  // Start at login is off: nothing was written.
  EXPECT_FALSE(fs::exists(p.agent()));
  EXPECT_FALSE(fs::exists(p.autostart()));
  p.process->signal(SIGTERM);
  EXPECT_TRUE(p.ends_normally());
}

// An X server with no other client resets when its last client leaves: the
// display check before Qt connects must not leave it alone just then. Each
// start meets the server fresh (the one before it left it with no client).
TEST(Desktop, FreshServerWithNoOtherClientReachesTheWindowEveryStart) {
  test::FreshDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  for (int start = 0; start < 6; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Program p;
    auto env = p.env();
    env["DISPLAY"] = display.name();
    // The catalog request fails at once; its line comes after the first
    // frame, so nothing else connects to the server before the program has.
    env["all_proxy"] = "http://127.0.0.1:9";
    env["no_proxy"] = "127.0.0.1";
    p.process = std::make_unique<test::Process>(std::vector<std::string>{test::program_path()}, env);
    ASSERT_TRUE(soon([&] { return p.log().find("using bundled fallback") != std::string::npos || !p.running(); }));
    ASSERT_TRUE(p.running()) << p.log();
    {
      test::XDisplay x(display.name());
      ASSERT_TRUE(x.ok());
      EXPECT_TRUE(shown_at(x, p, 500, 640)) << p.log();
    }
    p.process->signal(SIGTERM);
    EXPECT_TRUE(p.ends_normally());
  }
}

// Starts the program in the background with no tray, then ends its session
// bus and waits until the program has seen it go.
::testing::AssertionResult started_then_bus_gone(Program& p) {
  p.settings("background_mode = on\nstart_at_login = off\n");
  p.start({"--background"});
  if (!soon([&] { return p.log().find("tray icon: no system tray is available") != std::string::npos; }))
    return ::testing::AssertionFailure() << "the program did not come up\n" << p.log();
  test::session_bus().stop();
  if (!soon([&] { return p.count_in_log("session bus: the connection was lost") > 0; }))
    return ::testing::AssertionFailure() << "the program did not see its bus go\n" << p.log();
  return ::testing::AssertionSuccess();
}

// The session bus goes away and comes back at its address frozen: it takes
// connections and never answers (a dbus-daemon stopped as soon as it
// listens, or a listener that only accepts). The window, a second start's
// "show" and SIGTERM work as ever meanwhile.
TEST(Desktop, SessionBusThatNeverAnswersHoldsUpNothing) {
  for (const bool daemon : {true, false}) {
    SCOPED_TRACE(daemon ? "a stopped dbus-daemon" : "a listener that only accepts");
    test::XDisplay x;
    ASSERT_TRUE(x.ok());
    Program p;
    ASSERT_TRUE(started_then_bus_gone(p));
    std::unique_ptr<test::SilentBus> silent;
    if (daemon) {
      ASSERT_TRUE(test::session_bus().start_frozen());
    } else {
      silent = std::make_unique<test::SilentBus>(test::session_bus().address());
      ASSERT_TRUE(silent->listening());
    }
    // The program's tray tries the address again and finds it silent (with
    // no socket there it had another reason).
    ASSERT_TRUE(soon([&] { return p.count_in_log("the session bus does not answer") > 0; })) << p.log();
    if (silent) { EXPECT_GT(silent->connections(), 0); }
    auto second = p.second_start();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(shown_at(x, p, 500, 640)) << p.log();
    p.process->signal(SIGTERM);
    EXPECT_TRUE(p.ends_normally()) << p.log();
    test::session_bus().stop();
    silent.reset();
    ASSERT_TRUE(test::session_bus().start());
  }
}

// The close a window manager sends (its title bar's close button), round
// after round: with background mode on each one hides the window for good
// and the program stays; "show" brings it back. The pointer rests where the
// window opens, so the window takes the focus and the program is active as
// it is closed, as a click on the title bar leaves it.
TEST(Desktop, EveryCloseInBackgroundModeHides) {
  test::Trayer trayer;
  ASSERT_TRUE(trayer.ready);
  test::XDisplay x;
  ASSERT_TRUE(x.ok());
  x.move_pointer(100, 100);
  Program p;
  p.settings("background_mode = on\nstart_at_login = off\n");
  p.start({"--background"});
  ASSERT_TRUE(soon([&] { return x.tray_icon_docked(p.process->pid()); })) << p.log();
  const auto mapped = [&] {
    auto w = window_of(x, p);
    return w && w->mapped;
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto second = p.second_start();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(soon(mapped)) << p.log();
    x.close(window_of(x, p)->id);
    ASSERT_TRUE(soon([&] { return !mapped(); })) << p.log();
    // Past a few turns of the window timer, which could bring it back.
    EXPECT_TRUE(test::holds_for([&] { return !mapped(); }, 1000)) << p.log();
    ASSERT_TRUE(p.running());
  }
  p.process->signal(SIGTERM);
  EXPECT_TRUE(p.ends_normally());
}

// The session bus goes away and what comes back at its address answers and
// then drops every connection a moment after taking it. The tray's thread
// tries it as a bus that takes none: a second after the last try, doubling
// to eight, not again at once after each loss.
TEST(Desktop, BusThatDropsEveryConnectionIsTriedAtGrowingIntervals) {
  test::XDisplay x;
  ASSERT_TRUE(x.ok());
  Program p;
  ASSERT_TRUE(started_then_bus_gone(p));
  {
    test::PrivateBus behind;
    ASSERT_FALSE(behind.address().empty());
    test::DroppingBus dropping(test::session_bus().address(), behind.address(), 300ms);
    ASSERT_TRUE(dropping.listening());
    // Each try is two connections: the question whether the bus answers, and Qt's.
    ASSERT_TRUE(soon([&] { return dropping.connections() >= 2; })) << p.log();
    const int first = dropping.connections();
    // Tries at once after each loss would make some twenty connections in
    // six seconds; growing intervals make three more tries at most.
    EXPECT_TRUE(test::holds_for([&] { return dropping.connections() - first <= 6; }, 6000))
        << dropping.connections() - first << " connections\n"
        << p.log();
    EXPECT_GT(dropping.connections(), first) << "no second try";
    EXPECT_TRUE(p.running());
    p.process->signal(SIGTERM);
    EXPECT_TRUE(p.ends_normally()) << p.log();
  }
  ASSERT_TRUE(test::session_bus().start());
}

// The session bus goes away and another starts at its address (a bus that
// crashed, started again by the session), and the panel with it. The program
// says so once, though its tray and its notifications each lose their
// connection, and its icon comes back on the new bus. (Last: every later
// test would meet the new bus.)
TEST(Desktop, TrayIconComesBackOnASessionBusStartedAgain) {
  test::XDisplay x;
  ASSERT_TRUE(x.ok());
  // Today's announcement, so that the notifications hold a connection too
  // (there is no notification service: that is a warning of its own).
  test::TestServer site;
  site.serve("/feed/notifications.xml",
             "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>V</title><item><title>Today</title>"
             "<link>https://www.vantrel.example/today</link><guid>today</guid><pubDate>" +
                 test::today_pub_date() + "</pubDate><description>d</description></item></channel></rss>",
             "application/rss+xml");
  site.start();
  Program p;
  p.settings("background_mode = on\nstart_at_login = off\n");
  p.extra_env["VANTREL_HUB_SITE_URL"] = site.url();
  auto watcher = std::make_unique<test::SniWatcher>();
  auto host = std::make_unique<test::SniHost>();
  ASSERT_TRUE(watcher->ready && host->ready);
  p.start({"--background"});
  std::string item;
  std::vector<test::TrayMenuEntry> menu;
  ASSERT_TRUE(soon([&] { return one_item_with_menu(item, menu); })) << p.log();
  ASSERT_TRUE(soon([&] { return p.count_in_log("[announce] notification failed") == 1; })) << p.log();

  test::session_bus().stop();
  host.reset();
  watcher.reset();
  ASSERT_TRUE(soon([&] { return p.count_in_log("session bus: the connection was lost") > 0; })) << p.log();
  ASSERT_TRUE(test::session_bus().start());
  watcher = std::make_unique<test::SniWatcher>();
  host = std::make_unique<test::SniHost>();
  ASSERT_TRUE(watcher->ready && host->ready);
  ASSERT_TRUE(soon([&] { return one_item_with_menu(item, menu); })) << p.log();
  ASSERT_TRUE(test::tray_click(item, menu[0].id));
  EXPECT_TRUE(shown_at(x, p, 500, 640)) << p.log();

  p.process->signal(SIGTERM);
  EXPECT_TRUE(p.ends_normally());
  EXPECT_EQ(p.count_in_log("session bus: the connection was lost"), 1) << p.log();
  EXPECT_EQ(p.count_in_log("session bus: connected again"), 1) << p.log();
  EXPECT_EQ(p.count_in_log("[announce] notification failed"), 1) << p.log();
}

}  // namespace
}  // namespace hub

// Background mode on a desktop of its own: the tray item (a real XEmbed tray,
// trayer), the login-item hand-over, the close handler and the window timer
// with the tray's clicks.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <thread>

#include "desktop_session.h"
#include "log_capture.h"
#include "platform/instance_guard.h"
#include "updates/icon_scaling.h"
#include "wait.h"
#include "window/background.h"
#include "window/main_window.h"
#include "window/tray.h"

namespace hub {
namespace {

using namespace std::chrono_literals;

// Child programs and trays start slowly on a busy machine (or under the sanitizers).
bool soon(const std::function<bool()>& cond) { return test::eventually(cond); }

test::LogCapture& logs() {
  static test::LogCapture capture;
  return capture;
}

// A state whose login-item hand-overs are recorded instead of run.
struct Recorded {
  BackgroundState state;
  std::vector<bool> handed;
  Recorded() {
    state.start_login_item = [this](bool v) { handed.push_back(v); };
    logs().take();
  }
};

// Qt's answer and the program's own: the program learns of a tray from the X
// server's notice, which the event loop takes in a moment after Qt has asked.
bool tray_available(bool wanted) {
  return soon([&] {
    return QSystemTrayIcon::isSystemTrayAvailable() == wanted && (current_tray_host().xembed_owner != 0) == wanted;
  });
}

// Runs `body` inside the application's event loop; true when it quit the loop.
bool quits_the_loop(const std::function<void()>& body) {
  bool quit = true;
  QTimer::singleShot(0, body);
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [&] {
    quit = false;
    QCoreApplication::exit(3);
  });
  fallback.start(2000);
  QCoreApplication::exec();
  return quit;
}

TEST(TrayIcon, ImageIsTheLogoAt64By64) {
  const QImage image = tray_icon_image();
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(64, 64));
  EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(image.sizeInBytes(), 16384);
  const QImage logo(QStringLiteral(":/resources/logo-1024.png"));
  EXPECT_EQ(image, scale_rgba_lanczos3(logo, 64, 64));

  // The filter keeps a flat colour flat and its alpha as it was.
  QImage flat(300, 200, QImage::Format_RGBA8888);
  flat.fill(QColor(10, 200, 30, 128));
  const QImage scaled = scale_rgba_lanczos3(flat, 64, 64);
  ASSERT_EQ(scaled.size(), QSize(64, 64));
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(scaled.pixelColor(x, y), QColor(10, 200, 30, 128)) << x << "," << y;
}

TEST(BackgroundSettings, FirstCallOffHandsOverOffOnce) {
  Recorded r;
  apply_background_settings(r.state, false, std::nullopt);
  EXPECT_TRUE(logs().take().empty());
  EXPECT_FALSE(r.state.menu_bar_item);
  EXPECT_EQ(r.handed, std::vector<bool>{false});
  apply_background_settings(r.state, false, true);
  EXPECT_TRUE(logs().take().empty());
  EXPECT_EQ(r.handed, std::vector<bool>{false});
}

TEST(BackgroundSettings, OnAndOffWithATray) {
  test::Trayer trayer;
  ASSERT_TRUE(trayer.ready);
  ASSERT_TRUE(tray_available(true));
  {
    Recorded r;
    apply_background_settings(r.state, true, std::nullopt);
    EXPECT_EQ(logs().take(), std::vector<std::string>{"INFO background mode on"});
    ASSERT_TRUE(r.state.menu_bar_item);
    EXPECT_EQ(r.handed, std::vector<bool>{true});

    const MenuBarItem& item = *r.state.menu_bar_item;
    EXPECT_EQ(item.status_item->toolTip().toStdString(), "Vantrel Hub");
    EXPECT_FALSE(item.status_item->icon().isNull());
    EXPECT_NE(item.open_item_id, item.quit_item_id);
    const auto actions = item.menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text().toStdString(), "Open Vantrel Hub");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text().toStdString(), "Quit Vantrel Hub");
    EXPECT_TRUE(actions[0]->isEnabled() && actions[2]->isEnabled());
    EXPECT_TRUE(actions[0]->shortcut().isEmpty() && actions[2]->shortcut().isEmpty());
    // The tray took the icon in.
    EXPECT_TRUE(soon([&] { return item.status_item->geometry().isValid(); }));

    // The same values again: nothing at all.
    const MenuBarItem* before = r.state.menu_bar_item.get();
    apply_background_settings(r.state, true, std::nullopt);
    EXPECT_TRUE(logs().take().empty());
    EXPECT_EQ(r.state.menu_bar_item.get(), before);
    EXPECT_EQ(r.handed, std::vector<bool>{true});

    // Start at login switched off while on: only the hand-over.
    apply_background_settings(r.state, true, false);
    EXPECT_TRUE(logs().take().empty());
    EXPECT_EQ(r.state.menu_bar_item.get(), before);
    EXPECT_EQ(r.handed, (std::vector<bool>{true, false}));

    // Off: the item goes; the wanted value is off already.
    apply_background_settings(r.state, false, true);
    EXPECT_EQ(logs().take(), std::vector<std::string>{"INFO background mode off"});
    EXPECT_FALSE(r.state.menu_bar_item);
    EXPECT_EQ(r.handed, (std::vector<bool>{true, false}));
  }
  {
    Recorded r;
    apply_background_settings(r.state, true, false);
    EXPECT_EQ(logs().take(), std::vector<std::string>{"INFO background mode on"});
    EXPECT_TRUE(r.state.menu_bar_item);
    EXPECT_EQ(r.handed, std::vector<bool>{false});
  }
}

TEST(BackgroundSettings, NoTrayLogsAndTheNextCallTriesAgain) {
  ASSERT_TRUE(tray_available(false));
  Recorded r;
  apply_background_settings(r.state, true, std::nullopt);
  EXPECT_EQ(logs().take(), (std::vector<std::string>{"INFO background mode on",
                                                     "ERROR tray icon: no system tray is available on this desktop"}));
  EXPECT_TRUE(r.state.background_mode);
  EXPECT_FALSE(r.state.menu_bar_item);
  EXPECT_EQ(r.handed, std::vector<bool>{true});

  // Background mode stays on: closing hides.
  WindowFlags flags;
  on_close_requested(r.state, flags);
  EXPECT_TRUE(flags.hidden);

  test::Trayer trayer;
  ASSERT_TRUE(trayer.ready);
  ASSERT_TRUE(tray_available(true));
  apply_background_settings(r.state, true, std::nullopt);
  EXPECT_TRUE(logs().take().empty());
  ASSERT_TRUE(r.state.menu_bar_item);
  EXPECT_EQ(r.handed, std::vector<bool>{true});
  EXPECT_TRUE(soon([&] { return r.state.menu_bar_item->status_item->geometry().isValid(); }));
}

TEST(CloseHandler, QuitsWithBackgroundModeOffAndHidesWithItOn) {
  Recorded r;
  WindowFlags flags;
  EXPECT_TRUE(quits_the_loop([&] { on_close_requested(r.state, flags); }));
  EXPECT_FALSE(flags.hidden);

  r.state.background_mode = true;
  flags.was_active = true;
  EXPECT_FALSE(quits_the_loop([&] { on_close_requested(r.state, flags); }));
  EXPECT_TRUE(flags.hidden);
  EXPECT_FALSE(flags.was_active) << "nothing of this test's is the active window";
}

// The timer serves the tray menu's clicks: the last one of a tick wins, a
// quit ends the tick, clicks on the icon change nothing.
TEST(WindowTimer, TrayClicks) {
  test::Trayer trayer;
  ASSERT_TRUE(trayer.ready);
  ASSERT_TRUE(tray_available(true));
  Recorded r;
  apply_background_settings(r.state, true, std::nullopt);
  ASSERT_TRUE(r.state.menu_bar_item);
  const auto actions = r.state.menu_bar_item->menu->actions();
  QAction* open = actions[0];
  QAction* quit = actions[2];

  auto built = MainWindow::create();
  ASSERT_TRUE(built.ok()) << built.error();
  std::shared_ptr<MainWindow> window = built.value();
  QQuickWindow* w = window->window();
  auto flags = std::make_shared<WindowFlags>();
  flags->hidden = true;  // a background start
  UiTimerState timer{nullptr, WindowHandle{std::this_thread::get_id(), window}, flags, true, &r.state};
  w->resize(320, 480);

  // Clicks on the icon itself are taken and dropped.
  emit r.state.menu_bar_item->status_item->activated(QSystemTrayIcon::Trigger);
  ui_timer_tick(timer);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(take_status_item_events(), 0u);

  // Quit, then Open in one tick: Open wins. The first show sizes the window.
  quit->trigger();
  open->trigger();
  EXPECT_FALSE(quits_the_loop([&] { ui_timer_tick(timer); }));
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(flags->hidden);
  EXPECT_EQ(w->size(), QSize(500, 640));

  // Closed to the background and opened again: the size the user left.
  w->resize(600, 700);
  on_close_requested(r.state, *flags);
  w->hide();
  open->trigger();
  ui_timer_tick(timer);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->size(), QSize(600, 700));

  // Open, then Quit: the program quits and shows nothing.
  on_close_requested(r.state, *flags);
  w->hide();
  open->trigger();
  quit->trigger();
  EXPECT_TRUE(quits_the_loop([&] { ui_timer_tick(timer); }));
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(flags->hidden);

  // Without an item the queues are not read.
  r.state.menu_bar_item.reset();
  {
    Recorded other;
    apply_background_settings(other.state, true, std::nullopt);
    ASSERT_TRUE(other.state.menu_bar_item);
    other.state.menu_bar_item->menu->actions()[0]->trigger();
    other.state.menu_bar_item.reset();
    ui_timer_tick(timer);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(take_menu_events().size(), 1u);
  }
}

// A window shown again comes to the front and takes the focus, also from
// another window that had it meanwhile.
TEST(WindowTimer, ShownWindowComesForward) {
  auto built = MainWindow::create();
  ASSERT_TRUE(built.ok()) << built.error();
  std::shared_ptr<MainWindow> window = built.value();
  QQuickWindow* w = window->window();
  auto flags = std::make_shared<WindowFlags>();
  flags->hidden = true;
  auto requests = std::make_shared<ShowRequestChannel>();
  UiTimerState timer{requests, WindowHandle{std::this_thread::get_id(), window}, flags, true, nullptr};

  // Another program's window stands here as a dialog, which bringing the
  // program forward leaves alone.
  QWindow other;
  other.setFlags(Qt::Dialog);
  other.resize(200, 200);
  other.show();
  other.requestActivate();
  ASSERT_TRUE(soon([&] { return QGuiApplication::focusWindow() == &other; }));

  requests->send();
  ui_timer_tick(timer);
  ASSERT_TRUE(w->isVisible());
  EXPECT_TRUE(soon([&] { return QGuiApplication::focusWindow() == w; }));

  // Shown already: a second start's "show" brings it forward again.
  other.requestActivate();
  ASSERT_TRUE(soon([&] { return QGuiApplication::focusWindow() == &other; }));
  requests->send();
  ui_timer_tick(timer);
  EXPECT_TRUE(soon([&] { return QGuiApplication::focusWindow() == w; }));
}

}  // namespace
}  // namespace hub

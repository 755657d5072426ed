// The window timer drains the show-request channel: many requests, one show.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <thread>

#include "platform/instance_guard.h"
#include "window/background.h"
#include "window/main_window.h"

namespace hub {
namespace {

// Three ticks with nothing, one send, then two sends give exactly one show. The first request
// waits through a tick on another thread and is taken together with the two later ones. After the
// show, a further tick finds the channel empty. Only a new request after a hide shows the window
// again.
TEST(ShowRequests, SeveralRequestsGiveOneShow) {
  auto built = MainWindow::create();
  ASSERT_TRUE(built.ok()) << built.error();
  std::shared_ptr<MainWindow> window = built.value();
  QQuickWindow* w = window->window();
  ASSERT_FALSE(w->isVisible());
  int shows = 0;
  // Only changes to visible are counted, so a hide never lowers the count and the final 2 means
  // two shows.
  QObject::connect(w, &QWindow::visibleChanged, [&](bool visible) { shows += visible ? 1 : 0; });

  auto requests = std::make_shared<ShowRequestChannel>();
  auto flags = std::make_shared<WindowFlags>();
  flags->hidden = true;  // a background start
  UiTimerState state{requests, WindowHandle{std::this_thread::get_id(), window}, flags, true};

  ui_timer_tick(state);
  EXPECT_EQ(shows, 0);

  // Off the window thread nothing happens and the requests wait.
  requests->send();
  std::thread([&] { ui_timer_tick(state); }).join();
  EXPECT_EQ(shows, 0);

  requests->send();
  requests->send();
  ui_timer_tick(state);
  EXPECT_EQ(shows, 1);
  EXPECT_FALSE(flags->hidden);
  // The 500×640 size is applied on this first show, while `first_show_pending` was still set.
  EXPECT_EQ(w->size(), QSize(500, 640));
  EXPECT_FALSE(state.first_show_pending);

  ui_timer_tick(state);
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(requests->take_all(), 0);

  w->hide();
  requests->send();
  ui_timer_tick(state);
  EXPECT_EQ(shows, 2);
}

TEST(ShowRequests, NoChannelChangesNothing) {
  auto built = MainWindow::create();
  ASSERT_TRUE(built.ok()) << built.error();
  std::shared_ptr<MainWindow> window = built.value();
  auto flags = std::make_shared<WindowFlags>();
  // With no channel there is nothing to drain, and the window must stay hidden.
  UiTimerState state{nullptr, WindowHandle{std::this_thread::get_id(), window}, flags, false};
  ui_timer_tick(state);
  EXPECT_FALSE(window->window()->isVisible());
}

}  // namespace
}  // namespace hub

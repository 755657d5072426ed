// A catalog of 10,000 applications through the real window: the window keeps
// drawing while the list arrives, a SIGTERM still ends the event loop, only
// the tiles in sight are built and the scroll range covers every row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <string>

#include "app/quit_signals.h"
#include "updates/catalog_loader.h"
#include "catalog_fixture.h"
#include "quick_items.h"
#include "runtime/runtime.h"
#include "saved_env.h"
#include "test_server.h"
#include "wait.h"
#include "window_harness.h"

using namespace hub;
using namespace hub::test;

namespace {

constexpr int apps = 10000;

// Plug-ins only: each gets its tile's state from the manifest, with no feed
// to fetch, so the run's work on the window is the list itself.
std::string plugin_manifest(const std::string& base) {
  std::string s = "<manifest version=\"1\">\n";
  for (int i = 0; i < apps; ++i) {
    const std::string id = "plugin-" + std::to_string(i);
    s += "<app id=\"" + id + "\" name=\"Plugin " + std::to_string(i) + "\"><description>Plug-in number " +
         std::to_string(i) + "</description><download platform=\"any\" url=\"" + base + "/dl/" + id +
         ".zip\"/></app>\n";
  }
  return s + "</manifest>\n";
}

}  // namespace

TEST(LargeCatalog, WindowAnswersTermEndsTheLoopAndOnlyTilesInSightAreBuilt) {
  install_quit_signals();
  NoOutsideNetwork no_network;
  TempHome home;
  TestServer server;
  server.serve("/appcast/manifest.xml", plugin_manifest(server.url()), "application/xml");
  server.start();
  WindowHarness h;
  ASSERT_TRUE(h.window);
  QQuickWindow* w = h.window->window();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));

  // From the rows' arrival on: frames drawn, then a SIGTERM to this process.
  int frames_with_rows = 0;
  size_t built_tiles = 0;
  bool signalled = false, gave_up = false;
  QObject::connect(w, &QQuickWindow::frameSwapped, w, [&] {
    if (h.state().tiles()->count() == apps) ++frames_with_rows;
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (h.state().tiles()->count() != apps) return;
    w->update();
    if (frames_with_rows < 3 || signalled) return;
    built_tiles = all_named(w, "appTile").size();
    signalled = true;
    ::kill(::getpid(), SIGTERM);
  });
  poll.start(20);
  QTimer::singleShot(120000, [&] {
    gave_up = true;
    QGuiApplication::quit();
  });

  h.ctx.runtime->spawn(load_catalog_from(h.ctx, server.url()));
  {
    QuitSignalWatcher quit_signals;
    QGuiApplication::exec();
  }
  poll.stop();
  EXPECT_FALSE(gave_up);
  ASSERT_TRUE(signalled) << "frames with the rows: " << frames_with_rows;
  // 514 px in sight and as much again on either side: at most 16 tiles.
  EXPECT_GT(built_tiles, 0u);
  EXPECT_LE(built_tiles, 16u);

  // Every row is in the scroll range; the last tile shows at its place.
  auto* content = named(w, "listContent");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->height(), apps * 106 - 10 + 32);
  auto* flick = named(w, "listScroll")->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flick, nullptr);
  flick->setProperty("contentY", content->height() - flick->height());
  QQuickItem* last = nullptr;
  EXPECT_TRUE(eventually([&] {
    for (QQuickItem* t : all_named(w, "appTile"))
      if (t->property("title").toString() == QStringLiteral("Plugin 9999")) last = t;
    return last != nullptr;
  }));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->mapToItem(content, QPointF(0, 0)).y(), 16 + (apps - 1) * 106.0);
  EXPECT_LE(all_named(w, "appTile").size(), 16u);
}

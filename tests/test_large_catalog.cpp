// A catalog of 10,000 applications through the real window: the window keeps
// drawing while the list arrives, a SIGTERM still ends the event loop, only
// the tiles in sight are built and the scroll range covers every row. Tiles
// out of sight get the same icons, and leave the same icon files, as the
// first screen's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/quit_signals.h"
#include "catalog_fixture.h"
#include "quick_items.h"
#include "runtime/runtime.h"
#include "saved_env.h"
#include "test_server.h"
#include "updates/catalog_loader.h"
#include "updates/icon_cache.h"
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

namespace {

QString file_url(const std::filesystem::path& p) {
  return QUrl::fromLocalFile(QString::fromStdString(p.string())).toString();
}

}  // namespace

// 200 applications with an icon URL each: most fetch an image, two fetch a page
// that is no image (one of them finds a built-in icon file that is no image
// either). Only the first screen's rows come with their icon; the others must
// end as if they had.
TEST(LargeCatalog, RowsOutOfSightGetTheFirstScreensIconsAndFiles) {
  constexpr int count = 200, page_only = 150, nothing_loads = 170;
  NoOutsideNetwork no_network;
  TempHome home;
  std::string manifest = "<manifest version=\"1\">\n";
  TestServer server;
  server.server().Get("/appcast/manifest.xml", [&manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/xml");
  });
  server.serve("/icons/good.png", png_image(64, 64), "image/png");
  server.serve("/icons/page.html", "<html>not an image</html>", "text/html");
  server.start();
  const auto icon_src = [&](int i) {
    return server.url() + (i == page_only || i == nothing_loads ? "/icons/page.html" : "/icons/good.png");
  };
  for (int i = 0; i < count; ++i)
    manifest += "<app id=\"app-" + std::to_string(i) + "\" name=\"App " + std::to_string(i) + "\"><icon src=\"" +
                icon_src(i) + "\"/></app>\n";
  manifest += "</manifest>\n";
  const auto icons = home.path() / "Library/Caches/VantrelHub/icons";
  std::filesystem::create_directories(icons);
  std::ofstream(icons / ("app-" + std::to_string(nothing_loads) + ".bundled.png")) << "not an image";

  WindowHarness h;
  ASSERT_TRUE(h.window);
  QQuickWindow* w = h.window->window();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  ASSERT_TRUE(h.run(load_catalog_from(h.ctx, server.url())));
  ASSERT_EQ(h.state().tiles()->count(), count);

  const auto expected_icon = [&](int i) {
    const std::string id = "app-" + std::to_string(i);
    if (i == nothing_loads) return QString();
    if (i == page_only) return file_url(icons / (id + ".bundled.png"));
    return file_url(icon_cache_file(icons, id, icon_src(i)));
  };
  // Every built-in icon file was written, also for the rows never shown.
  for (int i = 0; i < count; ++i)
    EXPECT_TRUE(std::filesystem::exists(icons / ("app-" + std::to_string(i) + ".bundled.png"))) << i;

  // Scrolled into sight, each tile shows its icon.
  auto* content = named(w, "listContent");
  auto* flick = named(w, "listScroll")->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(content, nullptr);
  ASSERT_NE(flick, nullptr);
  for (int i : {0, 40, page_only, nothing_loads, count - 1}) {
    flick->setProperty("contentY", std::min(16.0 + i * 106, content->height() - flick->height()));
    const QString title = QStringLiteral("App %1").arg(i);
    QQuickItem* tile = nullptr;
    EXPECT_TRUE(eventually([&] {
      for (QQuickItem* t : all_named(w, "appTile"))
        if (t->property("title").toString() == title) tile = t;
      return tile != nullptr;
    })) << i;
    if (!tile) continue;
    EXPECT_EQ(tile->property("icon").toString().toStdString(), expected_icon(i).toStdString()) << i;
    QQuickItem* image = named(tile, "tileIcon");
    ASSERT_NE(image, nullptr);
    // Image.Ready, or Image.Null for no icon.
    EXPECT_EQ(image->property("status").toInt(), i == nothing_loads ? 0 : 1) << i;
  }
  // And every row reads as the tile would show it.
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(h.state().tiles()->row(i)->icon.toStdString(), expected_icon(i).toStdString()) << i;
}

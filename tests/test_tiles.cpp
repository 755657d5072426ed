// Tile rows from records, their in-place updates, and the list in the real window.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <atomic>

#include "app/qt_messages.h"
#include "catalog/manifest.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "wait.h"
#include "window/main_window.h"
#include "window/tiles.h"
#include "window/window_events.h"
#include "window/window_message.h"

using namespace hub;
using hub::test::eventually;

namespace {

AppRecord record(const std::string& id, const std::string& name) {
  AppRecord r;
  r.id = id;
  r.name = name;
  r.bundle_name = name + ".app";
  return r;
}

std::vector<AppRecord> builtin_records() {
  auto r = parse_manifest(builtin_manifest());
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<AppRecord>{};
}

std::shared_ptr<MainWindow> make_window() {
  auto built = MainWindow::create();
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
  return built.ok() ? built.value() : nullptr;
}

}  // namespace

TEST(TileRows, Titles) {
  struct {
    const char* name;
    const char* title;
  } cases[] = {
      {"Vantrel Ferry", "Ferry"},
      {"Vantrel  Ferry", " Ferry"},
      {"Vantrel ", "Vantrel "},
      {"Vantrel    ", "Vantrel    "},
      {"Vantrel", "Vantrel"},
      {"vantrel Ferry", "vantrel Ferry"},
      {"Ferry", "Ferry"},
      {"VantrelFerry", "VantrelFerry"},
      {"Vantrel \u3000", "Vantrel \u3000"},
      {"Vantrel Lens Pro ", "Lens Pro "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tile_title(c.name), QString::fromUtf8(c.title)) << c.name;
}

TEST(TileRows, DownloadChoiceAndStartState) {
  struct Case {
    const char* what;
    std::optional<std::string> feed, mac, any;
    const char* download;
    TileState state;
  } cases[] = {
      {"plug-in with a macOS download", std::nullopt, "m", "a", "m", TileState::DownloadOnly},
      {"plug-in with an any-platform download", std::nullopt, std::nullopt, "a", "a", TileState::DownloadOnly},
      {"feed and download", "f", "m", std::nullopt, "m", TileState::Checking},
      {"neither", std::nullopt, std::nullopt, std::nullopt, "", TileState::Checking},
      {"empty macOS download wins over any", std::nullopt, "", "a", "", TileState::Checking},
      {"feed only", "f", std::nullopt, std::nullopt, "", TileState::Checking},
  };
  for (const auto& c : cases) {
    AppRecord r = record("x", "Vantrel X");
    r.feed_url = c.feed;
    r.download_url = c.mac;
    r.any_download_url = c.any;
    r.windows_download_url = "w";
    r.description = "d";
    r.homepage = "h";
    TileRow row = make_tile_row(r);
    EXPECT_EQ(row.download_url, QString::fromUtf8(c.download)) << c.what;
    EXPECT_EQ(row.state, static_cast<int>(c.state)) << c.what;
    EXPECT_EQ(row.app_id, "x");
    EXPECT_EQ(row.title, "X");
    EXPECT_EQ(row.description, "d");
    EXPECT_EQ(row.homepage, "h");
    EXPECT_TRUE(row.message.isEmpty() && row.installed_version.isEmpty() && row.latest_version.isEmpty() &&
                row.release_notes_link.isEmpty());
    EXPECT_EQ(row.progress, 0);
    EXPECT_FALSE(row.icon.isEmpty()) << "built-in icon";
  }
}

// An icon file must load, and what it holds decides, not its name: the
// readers its first bytes name, the plug-ins for the rest, and nothing for
// bytes no reader decodes or a file that is not there.
TEST(TileRows, IconFilesLoadByWhatTheyHold) {
  test::TempDir dir;
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::blue);
  const auto encoded = [&img](const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(img.save(&buffer, format)) << format;
    return bytes;
  };
  const QByteArray png = encoded("PNG");
  // Qt writes no GIF: a 1x1 one.
  const QByteArray gif =
      QByteArray::fromHex("47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");
  const QByteArray svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8"/></svg>)";
  // WebP's first bytes, then none of its image.
  const char riff[] = "RIFF\x10\0\0\0WEBP but no image";
  const struct {
    const char* name;
    QByteArray bytes;
    bool loads;
  } cases[] = {
      {"jpeg.png", encoded("JPEG"), true},
      {"gif.png", gif, true},
      {"bmp.png", encoded("BMP"), true},
      {"webp.png", encoded("WEBP"), true},
      {"png.jpg", png, true},
      {"svg.png", svg, true},
      {"cut.png", png.left(png.size() / 2), false},
      {"png-then-junk.png", png.left(16) + QByteArray(64, 'x'), false},
      {"bm-text.png", "BM but no bitmap", false},
      {"riff-text.png", QByteArray(riff, sizeof riff - 1), false},
      {"empty.png", "", false},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    test::write_file(path, c.bytes.toStdString());
    const QString url = loadable_icon_url(path.string());
    if (c.loads) EXPECT_EQ(url, QUrl::fromLocalFile(QString::fromStdString(path.string())).toString()) << c.name;
    else EXPECT_TRUE(url.isEmpty()) << c.name;
  }
  EXPECT_TRUE(loadable_icon_url((dir.path() / "missing.png").string()).isEmpty());
  EXPECT_EQ(loadable_icon_url("qrc:/resources/generic-app.png"), "qrc:/resources/generic-app.png");
  EXPECT_TRUE(loadable_icon_url("").isEmpty());
}

TEST(TileRows, InPlaceUpdates) {
  auto window = make_window();
  ASSERT_TRUE(window);
  auto records = builtin_records();
  set_tiles(*window, records);
  TileListModel* tiles = window->state().tiles();
  ASSERT_EQ(tiles->count(), 7);
  QSignalSpy changed(tiles, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(tiles, &QAbstractItemModel::modelReset);

  test::TempDir dir;
  const auto png = dir.path() / "ferry.png";
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::blue);
  ASSERT_TRUE(img.save(QString::fromStdString(png.string()), "PNG"));
  const auto junk = dir.path() / "junk.png";
  test::write_file(junk, "<html>");

  FeedResultUpdate u{{0, "ferry"}, "1.0", "1.1", "", "https://notes", png.string(), AppStatus::UpdateAvailable};
  apply_feed_result(*window, u);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 0);
  const TileRow* row = tiles->row(0);
  EXPECT_EQ(row->installed_version, "1.0");
  EXPECT_EQ(row->latest_version, "1.1");
  EXPECT_EQ(row->release_notes_link, "https://notes");
  EXPECT_EQ(row->state, 3);
  EXPECT_TRUE(row->icon.endsWith("ferry.png"));
  EXPECT_EQ(row->title, "Ferry");

  // The same result again changes nothing and announces nothing.
  apply_feed_result(*window, u);
  EXPECT_EQ(changed.count(), 1);

  // An icon file that does not load keeps the icon; the rest applies.
  u.icon_file = junk.string();
  u.status = AppStatus::Installed;
  apply_feed_result(*window, u);
  ASSERT_EQ(changed.count(), 2);
  EXPECT_TRUE(tiles->row(0)->icon.endsWith("ferry.png"));
  EXPECT_EQ(tiles->row(0)->state, 2);

  // A stale position, or a row now held by another application, is refused.
  FeedResultUpdate stale{{9, "ferry"}, "", "", "x", "", std::nullopt, AppStatus::Unavailable};
  apply_feed_result(*window, stale);
  stale.tile.position = 1;  // "depot"
  apply_feed_result(*window, stale);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(tiles->row(1)->state, 0);

  // The plug-in update sets the download and state 8, and clears progress.
  DownloadOnlyUpdate d{{6, "qrv-hx"}, "https://dl/qrv-hx.zip", std::nullopt};
  apply_download_only_tile(*window, d);
  ASSERT_EQ(changed.count(), 3);
  EXPECT_EQ(changed[2][0].value<QModelIndex>().row(), 6);
  EXPECT_EQ(tiles->row(6)->download_url, "https://dl/qrv-hx.zip");
  EXPECT_EQ(tiles->row(6)->state, 8);
  d.tile.app_id = "qrv-ov";
  apply_download_only_tile(*window, d);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(reset.count(), 0);

  // A new catalog replaces every row; the old position now belongs to another app.
  std::vector<AppRecord> shrunk = {records[2], records[1], records[0]};
  set_tiles(*window, shrunk);
  EXPECT_EQ(reset.count(), 1);
  ASSERT_EQ(tiles->count(), 3);
  u.tile.position = 0;  // now "lens-pro"
  apply_feed_result(*window, u);
  u.tile.position = 5;  // beyond the three rows
  apply_feed_result(*window, u);
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(tiles->row(0)->app_id, "lens-pro");
  EXPECT_EQ(tiles->row(2)->state, 0);

  set_tiles(*window, {});
  EXPECT_EQ(tiles->count(), 0);
}

TEST(TileRows, PostedUpdatesNeedTheWindow) {
  QObject dispatcher;
  install_window_dispatcher(&dispatcher);
  auto window = make_window();
  ASSERT_TRUE(window);
  set_tiles(*window, builtin_records());
  WindowHandle handle{std::this_thread::get_id(), window};

  WindowEvents events(handle);
  events.on_app_checked(FeedResultUpdate{{1, "depot"}, "", "2.0", "", "", std::nullopt, AppStatus::Available});
  QCoreApplication::processEvents();
  EXPECT_EQ(window->state().tiles()->row(1)->state, 1);

  // Posted from another thread id's handle: not run here.
  WindowHandle other{std::thread::id(), window};
  WindowEvents(other).on_app_checked(
      FeedResultUpdate{{1, "depot"}, "", "", "", "", std::nullopt, AppStatus::Unavailable});
  QCoreApplication::processEvents();
  EXPECT_EQ(window->state().tiles()->row(1)->state, 1);

  // After the window is gone the message is dropped.
  events.on_download_only(DownloadOnlyUpdate{{5, "qrv-ov"}, "x", std::nullopt});
  window.reset();
  QCoreApplication::processEvents();
  remove_window_dispatcher();
  events.on_download_only(DownloadOnlyUpdate{{5, "qrv-ov"}, "x", std::nullopt});
}

namespace {

// The tiles the list column has built, top to bottom. Those beyond the
// viewport are built between frames and placed when complete.
std::vector<QQuickItem*> tile_items(QQuickWindow* w) {
  auto* column = w->findChild<QQuickItem*>(QStringLiteral("listColumn"));
  auto* tiles = column ? column->property("contentItem").value<QQuickItem*>() : nullptr;
  if (!tiles) return {};
  std::vector<QQuickItem*> out;
  for (QQuickItem* child : tiles->childItems())
    if (QString::fromLatin1(child->metaObject()->className()).startsWith(QLatin1String("AppTile")))
      out.push_back(child);
  std::stable_sort(out.begin(), out.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
  return out;
}

QQuickItem* named(QQuickWindow* w, const char* name) { return w->findChild<QQuickItem*>(QString::fromLatin1(name)); }

// A scroll bar's handle: the one rectangle it draws.
QQuickItem* handle_of(QQuickItem* bar) {
  for (QQuickItem* child : bar->childItems())
    if (child->inherits("QQuickRectangle")) return child;
  return nullptr;
}

QQuickItem* viewport_of(QQuickWindow* w) {
  return named(w, "listScroll")->property("contentItem").value<QQuickItem*>();
}

// A window of 500x640 with `rows`, its vertical bar shown and laid out.
std::shared_ptr<MainWindow> window_with(const std::vector<AppRecord>& rows) {
  auto window = make_window();
  if (!window) return nullptr;
  QQuickWindow* w = window->window();
  set_tiles(*window, rows);
  w->show();
  if (!hub::test::exposed(w)) return nullptr;
  auto* bar = named(w, "listVerticalBar");
  if (!eventually([&] { return bar->isVisible() && handle_of(bar) && hub::test::laid_out(w); })) return nullptr;
  return window;
}

std::vector<AppRecord> numbered_records(int count) {
  std::vector<AppRecord> out;
  for (int i = 0; i < count; ++i) out.push_back(record("app-" + std::to_string(i), "App " + std::to_string(i)));
  return out;
}

// Asks the window for a frame and waits until it has been drawn.
bool frame_drawn(QQuickWindow* w) {
  bool drawn = false;
  auto counting = QObject::connect(w, &QQuickWindow::afterAnimating, w, [&] { drawn = true; });
  w->update();
  const bool ok = eventually([&] { return drawn; });
  QObject::disconnect(counting);
  return ok;
}

}  // namespace

TEST(AppListWindow, SevenBuiltInTilesInOrder) {
  auto window = make_window();
  ASSERT_TRUE(window);
  QQuickWindow* w = window->window();
  set_tiles(*window, builtin_records());
  w->show();
  ASSERT_TRUE(hub::test::exposed(w));
  // Seven tiles, each in a place of its own.
  ASSERT_TRUE(eventually([&] {
    auto built = tile_items(w);
    for (size_t i = 1; i < built.size(); ++i)
      if (built[i]->y() == built[i - 1]->y()) return false;
    return built.size() == 7u;
  }));

  auto tiles = tile_items(w);
  const char* titles[] = {"Ferry", "Depot", "Lens Pro", "Lens Lite", "Splice", "QRV Overlay", "QRV Hex Inspector"};
  auto* content = named(w, "listContent");
  ASSERT_NE(content, nullptr);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const QPointF at = tiles[i]->mapToItem(content, QPointF(0, 0));
    EXPECT_EQ(at.x(), 16) << i;
    EXPECT_EQ(at.y(), 16 + 106.0 * i) << i;
    EXPECT_EQ(tiles[i]->width(), w->width() - 32) << i;
    EXPECT_EQ(tiles[i]->height(), 96) << i;
    EXPECT_EQ(tiles[i]->property("title").toString(), QString::fromUtf8(titles[i])) << i;
  }
  // 7 tiles need 764 px; the 514 px list area scrolls.
  EXPECT_EQ(content->height(), 7 * 106 + 22);
  auto* vbar = named(w, "listVerticalBar");
  auto* hbar = named(w, "listHorizontalBar");
  ASSERT_TRUE(vbar && hbar);
  EXPECT_TRUE(vbar->isVisible());
  EXPECT_FALSE(hbar->isVisible());
  EXPECT_EQ(vbar->width(), 14);
  EXPECT_FALSE(named(w, "emptyStatePlace")->isVisible());

  // A drag over the tiles does not pan; the wheel scrolls.
  auto* scroll = named(w, "listScroll");
  ASSERT_NE(scroll, nullptr);
  auto* flick = scroll->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flick, nullptr);
  const QPoint start = tiles[2]->mapToScene(QPointF(40, 40)).toPoint();
  QTest::mousePress(w, Qt::LeftButton, {}, start);
  for (int dy = 10; dy <= 200; dy += 10) QTest::mouseMove(w, start - QPoint(0, dy), 5);
  QTest::mouseRelease(w, Qt::LeftButton, {}, start - QPoint(0, 200));
  // A pan follows the moves at once; a flick after the release would have
  // moved the content by the second frame.
  ASSERT_TRUE(frame_drawn(w));
  ASSERT_TRUE(frame_drawn(w));
  EXPECT_EQ(flick->property("contentY").toReal(), 0);

  QWheelEvent wheel(QPointF(start), QPointF(w->mapToGlobal(start)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(w, &wheel);
  EXPECT_TRUE(eventually([&] { return flick->property("contentY").toReal() > 0; }));

  // Tall enough for every tile: no scroll bar, the content fills the area.
  w->resize(500, 900);
  EXPECT_TRUE(eventually([&] { return !vbar->isVisible(); }));
  EXPECT_EQ(content->height(), named(w, "listArea")->height());
}

TEST(AppListWindow, ThreeRowsAndEmpty) {
  auto window = make_window();
  ASSERT_TRUE(window);
  QQuickWindow* w = window->window();
  auto records = builtin_records();
  set_tiles(*window, {records[0], records[1], records[2]});
  w->show();
  ASSERT_TRUE(hub::test::exposed(w));
  ASSERT_TRUE(eventually([&] { return tile_items(w).size() == 3u; }));

  auto tiles = tile_items(w);
  auto* content = named(w, "listContent");
  const qreal ys[] = {16, 122, 228};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tiles[i]->mapToItem(content, QPointF(0, 0)).y(), ys[i]);
  EXPECT_EQ(content->height(), 514);
  EXPECT_FALSE(named(w, "listVerticalBar")->isVisible());

  // A row change keeps the tile instance.
  QPointer<QQuickItem> second = tiles[1];
  window->state().tiles()->update_row({1, "depot"}, [](TileRow& r) { r.progress = 0.5f; });
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // a replaced tile would go here
  ASSERT_TRUE(second);
  EXPECT_EQ(tile_items(w)[1], second.data());

  // No rows: no tile, and the empty state's place covers the column.
  set_tiles(*window, {});
  EXPECT_TRUE(eventually([&] { return tile_items(w).empty(); }));
  auto* empty = named(w, "emptyStatePlace");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->x(), 16);
  EXPECT_EQ(empty->y(), 16);
  EXPECT_EQ(empty->width(), w->width() - 32);
  EXPECT_EQ(empty->height(), named(w, "listArea")->height() - 32);
}

// The list's scroll bars look and act as the standard Basic-style bars: a
// 10 px handle inside 2 px of padding, its length the share of the content
// in sight, darker while pressed; a drag moves the viewport by the share the
// handle moves, a press on the track puts the handle's middle there.
TEST(AppListWindow, ScrollBarHandleDragAndTrack) {
  auto window = window_with(builtin_records());
  ASSERT_TRUE(window);
  QQuickWindow* w = window->window();
  auto* bar = named(w, "listVerticalBar");
  auto* flick = viewport_of(w);
  QQuickItem* handle = handle_of(bar);
  ASSERT_TRUE(flick && handle);
  // 514 of 764 px in sight, on a track of 510.
  const qreal track = 510, content = 764;
  EXPECT_EQ(handle->x(), 2);
  EXPECT_EQ(handle->y(), 2);
  EXPECT_EQ(handle->width(), 10);
  EXPECT_DOUBLE_EQ(handle->height(), track * 514 / content);
  EXPECT_EQ(handle->property("radius").toReal(), 5);
  EXPECT_EQ(handle->opacity(), 0.75);
  EXPECT_EQ(handle->property("color").value<QColor>(), QColor(0xbd, 0xbd, 0xbd));

  // Scrolling the viewport moves the handle.
  flick->setProperty("contentY", 125);
  EXPECT_TRUE(eventually([&] { return qFuzzyCompare(handle->y(), 2 + track * 125 / content); })) << handle->y();

  struct Case {
    const char* what;
    qreal from;   // the viewport's offset before
    int press;    // along the bar
    int move_to;  // 0: released where pressed
    qreal offset;
  } cases[] = {
      {"the handle dragged by 50 px", 0, 30, 80, 75},  // 50 / 510 of 764
      {"the handle dragged past the end", 0, 30, 560, 250},
      {"the handle dragged back past the start", 250, 200, 20, 0},
      {"the handle pressed and released", 100, 100, 0, 100},
      {"the track pressed below the handle", 0, 480, 0, 250},
      {"the track pressed above the handle", 250, 40, 0, 0},
  };
  for (const auto& c : cases) {
    flick->setProperty("contentY", c.from);
    ASSERT_TRUE(hub::test::laid_out(w));
    const QPoint at = bar->mapToScene(QPointF(7, c.press)).toPoint();
    QTest::mousePress(w, Qt::LeftButton, {}, at);
    EXPECT_EQ(handle->property("color").value<QColor>(), QColor(0x35, 0x36, 0x37)) << c.what;
    const QPoint to = c.move_to ? bar->mapToScene(QPointF(7, c.move_to)).toPoint() : at;
    if (c.move_to) QTest::mouseMove(w, to, 5);
    QTest::mouseRelease(w, Qt::LeftButton, {}, to);
    EXPECT_EQ(flick->property("contentY").toReal(), c.offset) << c.what;
    EXPECT_EQ(handle->property("color").value<QColor>(), QColor(0xbd, 0xbd, 0xbd)) << c.what;
    EXPECT_EQ(flick->property("contentX").toReal(), 0) << c.what;
  }

  // A drag that starts on a tile's button does not pan either.
  flick->setProperty("contentY", 100);
  ASSERT_TRUE(hub::test::laid_out(w));
  QQuickItem* button = nullptr;
  for (QQuickItem* tile : tile_items(w))
    for (QQuickItem* item : tile->findChildren<QQuickItem*>())
      if (!button && item->inherits("QQuickMouseArea") && item->isVisible() && item->width() > 0) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        if (centre.y() > 100 && centre.y() < 560) button = item;
      }
  ASSERT_NE(button, nullptr);
  const QPoint start = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
  QTest::mousePress(w, Qt::LeftButton, {}, start);
  for (int dy = 10; dy <= 200; dy += 10) QTest::mouseMove(w, start - QPoint(0, dy), 5);
  EXPECT_EQ(flick->property("contentY").toReal(), 100);
  QTest::mouseRelease(w, Qt::LeftButton, {}, start - QPoint(0, 200));
  ASSERT_TRUE(frame_drawn(w));
  ASSERT_TRUE(frame_drawn(w));
  EXPECT_EQ(flick->property("contentY").toReal(), 100);
}

// A long list: the handle keeps a length of the bar's thickness and the
// track maps onto the whole range; a press on the track puts the handle's
// middle under the pointer.
TEST(AppListWindow, ScrollBarMinimumHandleAndLongTrack) {
  struct Case {
    int rows;
    qreal handle_length;
  } cases[] = {
      {100, 510.0 * 514 / (100 * 106 - 10 + 32)},  // the share in sight
      {2000, 510.0 * 14 / 514},                    // the minimum: 14 px of a 514 px bar
  };
  for (const auto& c : cases) {
    auto window = window_with(numbered_records(c.rows));
    ASSERT_TRUE(window) << c.rows;
    QQuickWindow* w = window->window();
    auto* bar = named(w, "listVerticalBar");
    auto* flick = viewport_of(w);
    QQuickItem* handle = handle_of(bar);
    EXPECT_DOUBLE_EQ(handle->height(), c.handle_length) << c.rows;

    const qreal content = c.rows * 106 - 10 + 32;
    const qreal size = 514 / content, minimum = 14.0 / 514;
    // Along the track, the handle's stretch to its minimum length undone.
    const auto share = [&](qreal along) { return size < minimum ? along * (1 - size) / (1 - minimum) : along; };
    const QPoint at = bar->mapToScene(QPointF(7, 300)).toPoint();
    QTest::mousePress(w, Qt::LeftButton, {}, at);
    QTest::mouseRelease(w, Qt::LeftButton, {}, at);
    const qreal half = std::max(size, share(minimum)) / 2;
    EXPECT_NEAR(flick->property("contentY").toReal(), (share(298.0 / 510) - half) * content, 0.5) << c.rows;
    // The handle's middle is under the press.
    ASSERT_TRUE(hub::test::laid_out(w));
    EXPECT_NEAR(handle->y() + handle->height() / 2, 300, 1) << c.rows;
  }
}

// A list area narrower than its content shows both bars, each 14 px shorter.
TEST(AppListWindow, BothScrollBars) {
  auto window = window_with(builtin_records());
  ASSERT_TRUE(window);
  QQuickWindow* w = window->window();
  named(w, "listArea")->setWidth(24);  // the content keeps 32 for the padding
  auto* vbar = named(w, "listVerticalBar");
  auto* hbar = named(w, "listHorizontalBar");
  ASSERT_TRUE(eventually([&] { return hbar->isVisible() && hub::test::laid_out(w); }));
  EXPECT_EQ(vbar->mapRectToScene(QRectF(0, 0, vbar->width(), vbar->height())), QRectF(10, 73, 14, 500));
  EXPECT_EQ(hbar->mapRectToScene(QRectF(0, 0, hbar->width(), hbar->height())), QRectF(0, 573, 10, 14));
  // 24 of 32 in sight, but the handle is never shorter than the bar is thick: it fills the track.
  QQuickItem* handle = handle_of(hbar);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(QRectF(handle->x(), handle->y(), handle->width(), handle->height()), QRectF(2, 2, 6, 10));
  // The horizontal bar moves the viewport sideways.
  const QPoint at = hbar->mapToScene(QPointF(3, 7)).toPoint();
  QTest::mousePress(w, Qt::LeftButton, {}, at);
  QTest::mouseMove(w, at + QPoint(2, 0), 5);
  QTest::mouseRelease(w, Qt::LeftButton, {}, at + QPoint(2, 0));
  auto* flick = viewport_of(w);
  EXPECT_EQ(flick->property("contentX").toReal(), 8);
  EXPECT_EQ(flick->property("contentY").toReal(), 0);
}

// Holds the engine's building in the background until it is run by hand, so
// that rows can be replaced while some are still being built.
class HeldIncubation : public QQmlIncubationController {
 public:
  int incubating = 0;

 protected:
  void incubatingObjectCountChanged(int count) override { incubating = count; }
};

namespace {

// The tiles' titles in the order assistive technology reads them.
void read_titles(QAccessibleInterface* iface, const QStringList& titles, std::vector<std::string>& out) {
  for (int i = 0; i < iface->childCount(); ++i) {
    QAccessibleInterface* child = iface->child(i);
    if (!child) continue;
    if (const QString name = child->text(QAccessible::Name); titles.contains(name)) out.push_back(name.toStdString());
    read_titles(child, titles, out);
  }
}
std::vector<std::string> read_titles(QQuickWindow* w, const QStringList& titles) {
  std::vector<std::string> out;
  read_titles(QAccessible::queryAccessibleInterface(w), titles, out);
  return out;
}

// The titles of the tiles built, as the screen shows them, top to bottom.
std::vector<std::string> shown_titles(QQuickWindow* w) {
  std::vector<std::string> out;
  for (QQuickItem* tile : tile_items(w)) out.push_back(tile->property("title").toString().toStdString());
  return out;
}

}  // namespace

// A screen reader reads the tiles in the order the screen shows them: after
// scrolling down a long list and back up, and after a shorter catalog comes
// while the list is scrolled to its top or far down.
TEST(AppListWindow, AccessibleOrderFollowsTheScreen) {
  const auto records = numbered_records(2000);
  QStringList titles{QStringLiteral("Alpha"), QStringLiteral("Beta")};
  for (const auto& r : records) titles.push_back(QString::fromStdString(r.name));
  const std::vector<std::string> two{"Alpha", "Beta"};
  for (qreal shorter_at : {0.0, 40000.0}) {
    auto window = window_with(records);
    ASSERT_TRUE(window);
    QQuickWindow* w = window->window();
    auto* flick = viewport_of(w);
    auto scroll_to = [&](qreal y) {
      flick->setProperty("contentY", y);
      return eventually([&] { return hub::test::laid_out(w) && !tile_items(w).empty(); });
    };
    for (qreal y : {300.0, 1500.0, 40000.0, 1500.0, 600.0, 300.0, 100.0, 0.0}) ASSERT_TRUE(scroll_to(y)) << y;
    ASSERT_TRUE(eventually([&] { return shown_titles(w).size() >= 5 && shown_titles(w).front() == "App 0"; }));
    EXPECT_EQ(read_titles(w, titles), shown_titles(w));

    ASSERT_TRUE(scroll_to(shorter_at));
    set_tiles(*window, {record("alpha", "Alpha"), record("beta", "Beta")});
    ASSERT_TRUE(eventually([&] { return tile_items(w).size() == 2u && hub::test::laid_out(w); })) << shorter_at;
    EXPECT_EQ(shown_titles(w), two) << shorter_at;
    EXPECT_EQ(read_titles(w, titles), two) << shorter_at;
  }
}

// A shorter catalog replaces the tiles while the rows of the buffer beyond
// the screen are still being built: no warning reaches the log.
TEST(AppListWindow, ShorterCatalogWhileRowsBeyondTheScreenAreBuilt) {
  hub::test::LogCapture log;
  install_qt_message_forwarding();
  HeldIncubation held;  // outlives the window's engine
  auto window = make_window();
  ASSERT_TRUE(window);
  QQuickWindow* w = window->window();
  qmlEngine(w)->setIncubationController(&held);
  w->show();
  ASSERT_TRUE(hub::test::exposed(w));
  for (int shorter : {4, 5, 1, 0}) {
    set_tiles(*window, builtin_records());
    // The five rows on the screen are built at once, the next in the background.
    ASSERT_TRUE(eventually([&] { return held.incubating > 0 && tile_items(w).size() == 5u; })) << shorter;
    set_tiles(*window, numbered_records(shorter));
    ASSERT_TRUE(eventually([&] { return tile_items(w).size() == size_t(shorter) && hub::test::laid_out(w); }))
        << shorter;
    std::atomic<bool> go{true};
    held.incubateWhile(&go);
    EXPECT_EQ(log.take(), std::vector<std::string>{}) << shorter;
  }
  qInstallMessageHandler(nullptr);
}

// The real window offscreen: tiles of every state, the bars, the tooltip.
#include <gtest/gtest.h>

#include <QAnimationDriver>
#include <QColor>
#include <QEasingCurve>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "quick_items.h"
#include "wait.h"
#include "window/main_window.h"

using namespace hub;
using hub::test::all_named;
using hub::test::eventually;
using hub::test::laid_out;
using hub::test::named;
using hub::test::text_of;

namespace {

// Visible controls of a tile's stack, top to bottom: label text and geometry.
struct Control {
  QString text;
  qreal y, width, height;
};
std::vector<Control> stack_controls(QQuickItem* tile) {
  std::vector<Control> out;
  auto* stack = named(tile, "controlsStack");
  if (!stack) return out;
  auto children = stack->childItems();
  std::sort(children.begin(), children.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  for (QQuickItem* loader : children) {
    if (!loader->isVisible()) continue;
    auto* item = loader->property("item").value<QQuickItem*>();
    if (!item) continue;
    out.push_back({text_of(named(item, "label")), stack->y() + loader->y(), loader->width(), loader->height()});
  }
  return out;
}

// The button of a tile's stack whose label reads `text`.
QQuickItem* stack_button(QQuickItem* tile, const QString& text) {
  auto* stack = named(tile, "controlsStack");
  if (!stack) return nullptr;
  for (QQuickItem* loader : stack->childItems()) {
    auto* item = loader->property("item").value<QQuickItem*>();
    if (item && loader->isVisible() && text_of(named(item, "label")) == text) return item;
  }
  return nullptr;
}
QString colour_of(QQuickItem* item) {
  return item ? item->property("color").value<QColor>().name(QColor::HexArgb) : QStringLiteral("<none>");
}

// The interval of the tile's tooltip timer.
int tooltip_delay_ms(QQuickItem* tile) {
  for (QObject* child : tile->children())
    if (QByteArray(child->metaObject()->className()) == "QQmlTimer") return child->property("interval").toInt();
  return -1;
}

std::vector<QQuickItem*> tiles(QQuickWindow* w) {
  auto out = all_named(w, "appTile");
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  return out;
}

TileRow row(int state, QString id) {
  TileRow r;
  r.app_id = id;
  r.title = QStringLiteral("App ") + id;
  r.state = state;
  r.icon = QStringLiteral("qrc:/resources/generic-app.png");
  return r;
}

class TileWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = MainWindow::create();
    ASSERT_TRUE(built.ok()) << built.error();
    window_ = built.value();
    w()->show();
    ASSERT_TRUE(hub::test::exposed(w()));
  }
  QQuickWindow* w() { return window_->window(); }
  AppState& state() { return window_->state(); }
  // The tile of row `position`, scrolled into sight: the list builds its
  // tiles as they come into view.
  QQuickItem* tile_in_sight(int position) {
    auto* flick = named(w(), "listScroll")->property("contentItem").value<QQuickItem*>();
    const qreal end = flick->property("contentHeight").toReal() - flick->height();
    flick->setProperty("contentY", std::clamp<qreal>(position * 106.0, 0, std::max<qreal>(0, end)));
    const QString id = state().tiles()->row(position)->app_id;
    QQuickItem* found = nullptr;
    eventually([&] {
      for (QQuickItem* t : tiles(w()))
        if (t->property("app_id").toString() == id) found = t;
      return found != nullptr && settled();
    });
    return found;
  }
  // The window laid out after a change of rows, state or size; animated
  // values are waited for by the checks that read them.
  bool settled() { return laid_out(w()); }
  // The window took the size asked for with resize() and laid out.
  bool resized(int width, int height) {
    return eventually([&] { return w()->contentItem()->size() == QSizeF(width, height); }) && settled();
  }

  std::shared_ptr<MainWindow> window_;
};

struct StateCase {
  int state;
  float progress;
  const char* installed;
  const char* latest;
  const char* message;
  bool notes_link;
  const char* status;
  std::vector<const char*> stack;
  bool notes_shown;
  bool bar_shown;
};

TEST_F(TileWindow, StatusLineAndControlsPerState) {
  const std::vector<StateCase> cases = {
      {0, 0, "", "", "", true, "Checking for updates…", {""}, true, false},
      {1, 0, "", "2.0", "", true, "Latest 2.0", {"Install"}, true, false},
      {1, 0, "", "", "", false, "Available", {"Install"}, false, false},
      {2, 0, "1.0", "2.0", "", true, "Installed 1.0 · Up to date", {"Launch"}, true, false},
      {2, 0, "", "2.0", "", false, "Installed · Latest 2.0", {"Launch"}, false, false},
      {2, 0, "", "", "", false, "Installed", {"Launch"}, false, false},
      {3, 0, "1.0", "2.0", "", true, "Installed 1.0 → 2.0", {"Update", "Launch"}, true, false},
      {3, 0, "", "2.0", "", false, "Installed  → 2.0", {"Update", "Launch"}, false, false},
      {4, 0.125f, "", "", "", true, "Downloading… 13%", {"13%"}, false, true},
      {4, 0.015f, "", "", "", false, "Downloading… 1%", {"1%"}, false, true},
      {4, 0.999f, "", "", "", false, "Downloading… 100%", {"100%"}, false, true},
      {5, 0.3f, "", "", "", true, "Installing…", {""}, false, true},
      {6, 0, "", "", "", true, "Not available", {"Unavailable"}, true, false},
      {6, 0, "", "", "<b>not for this Mac</b>", false, "<b>not for this Mac</b>", {"Unavailable"}, false, false},
      {7, 0, "", "", "", false, "Something went wrong", {"Retry"}, false, false},
      {7, 0, "", "", "disk full", true, "disk full", {"Retry"}, true, false},
      {8, 0, "", "", "", false, "Plugin · get the latest build", {"Download"}, false, false},
      {8, 0, "", "", "try later", false, "try later", {"Download"}, false, false},
      {9, 0, "", "", "ignored", true, "Saved to your Downloads folder", {"Show", "Download again"}, true, false},
      {10, 0, "", "", "", true, "", {}, true, false},
      {-1, 0, "", "", "", false, "", {}, false, false},
  };
  std::vector<TileRow> rows;
  for (size_t i = 0; i < cases.size(); ++i) {
    TileRow r = row(cases[i].state, QString::number(i));
    r.progress = cases[i].progress;
    r.installed_version = QString::fromUtf8(cases[i].installed);
    r.latest_version = QString::fromUtf8(cases[i].latest);
    r.message = QString::fromUtf8(cases[i].message);
    if (cases[i].notes_link) r.release_notes_link = QStringLiteral("https://example.invalid/notes");
    if (i % 2 == 0) r.homepage = QStringLiteral("https://example.invalid/home");
    rows.push_back(r);
  }
  state().tiles()->set_rows(rows);
  ASSERT_TRUE(settled());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    QQuickItem* t = tile_in_sight(static_cast<int>(i));
    ASSERT_NE(t, nullptr) << i;
    std::string what = "row " + std::to_string(i) + " state " + std::to_string(c.state);
    EXPECT_EQ(text_of(named(t, "statusLine")).toStdString(), c.status) << what;
    auto controls = stack_controls(t);
    ASSERT_EQ(controls.size(), c.stack.size()) << what;
    for (size_t k = 0; k < controls.size(); ++k) {
      EXPECT_EQ(controls[k].text.toStdString(), c.stack[k]) << what;
      if (controls[k].height == 30) { EXPECT_GE(controls[k].width, 96) << what; }
    }
    // One button at y 19 of the stack, two at 1 and 37 (the stack starts at 14).
    if (controls.size() == 1 && controls[0].height == 30) { EXPECT_EQ(controls[0].y, 19) << what; }
    if (controls.size() == 2) {
      EXPECT_EQ(controls[0].y, 1) << what;
      EXPECT_EQ(controls[1].y, 37) << what;
      EXPECT_EQ(controls[0].width, controls[1].width) << what;
    }
    EXPECT_EQ(named(t, "releaseNotesSlot")->isVisible(), c.notes_shown) << what;
    EXPECT_EQ(named(t, "progressSlot")->isVisible(), c.bar_shown) << what;
  }
  // For a look by eye: HUB_TEST_SCREENSHOT_DIR keeps the frames.
  if (const char* dir = std::getenv("HUB_TEST_SCREENSHOT_DIR")) {
    auto* viewport = named(w(), "listScroll")->property("contentItem").value<QObject*>();
    for (int page = 0; page < 5; ++page) {
      viewport->setProperty("contentY", page * 500);
      ASSERT_TRUE(settled());
      w()->grabWindow().save(QString::fromUtf8(dir) + QStringLiteral("/tiles-%1.png").arg(page));
    }
  }
}

TEST_F(TileWindow, ProgressFillAndLinks) {
  TileRow r = row(4, QStringLiteral("a"));
  r.progress = 0.375f;
  r.homepage = QStringLiteral("https://example.invalid/a");
  state().tiles()->set_rows({r});
  ASSERT_TRUE(settled());
  auto t = tiles(w()).at(0);
  auto* fill = named(t, "progressFill");
  ASSERT_NE(fill, nullptr);
  auto* track = named(t, "progressTrack");
  // The fill's width is animated.
  EXPECT_TRUE(eventually([&] { return fill->width() == 0.375 * track->width(); }))
      << fill->width() << " of " << track->width();
  EXPECT_EQ(stack_controls(t).at(0).text, QStringLiteral("38%"));
  EXPECT_TRUE(named(t, "linkSlot")->isVisible());
  // The link icon follows the title 7 px after it.
  auto* title = named(t, "titleText");
  EXPECT_EQ(named(t, "linkSlot")->x(), title->width() + 7);

  // Installing: full-width fill, empty percent label.
  state().tiles()->update_row({0, "a"}, [](TileRow& x) { x.state = 5; });
  ASSERT_TRUE(settled());
  EXPECT_TRUE(eventually([&] { return fill->width() == track->width(); })) << fill->width() << " of " << track->width();
  EXPECT_EQ(stack_controls(t).at(0).text, QString());

  std::vector<std::string> opened, launched;
  state().set_open_link_handler([&](const std::string& s) { opened.push_back(s); });
  state().set_launch_app_handler([&](const std::string& s) { launched.push_back(s); });
  state().tiles()->update_row({0, "a"}, [](TileRow& x) { x.state = 2; });
  ASSERT_TRUE(settled());
  auto* link = named(t, "linkSlot");
  QPointF link_centre = link->mapToScene(QPointF(10, 10));
  QTest::mouseClick(w(), Qt::LeftButton, {}, link_centre.toPoint());
  auto launch = named(t, "controlsStack")->childItems();
  QQuickItem* launch_item = nullptr;
  for (auto* l : launch)
    if (l->isVisible()) launch_item = l;
  ASSERT_NE(launch_item, nullptr);
  QTest::mouseClick(w(), Qt::LeftButton, {}, launch_item->mapToScene(QPointF(10, 10)).toPoint());
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/a"});
  EXPECT_EQ(launched, std::vector<std::string>{"a"});
}

// Whatever a name holds, the title is one line, cut with an ellipsis, with
// the link icon beside it.
TEST_F(TileWindow, TitleIsOneLine) {
  // Text breaks a line at some of these even without wrapping: each shows as a space.
  const struct {
    QString name;
    const char* shown;
  } cases[] = {
      {QStringLiteral("Two Lines"), "Two Lines"},         {QStringLiteral("Two\nLines"), "Two Lines"},
      {QStringLiteral("Two\r\nLines"), "Two Lines"},      {QStringLiteral("Two\rLines"), "Two Lines"},
      {QStringLiteral("Two\vLines"), "Two Lines"},        {QStringLiteral("Two\fLines"), "Two Lines"},
      {QString::fromUtf8("Two\u0085Lines"), "Two Lines"}, {QString::fromUtf8("Two\u2028Lines"), "Two Lines"},
      {QString::fromUtf8("Two\u2029Lines"), "Two Lines"}, {QStringLiteral("\nTwo\n\nLines\n"), " Two  Lines "},
  };
  std::vector<TileRow> rows;
  for (const auto& c : cases) {
    TileRow r = row(2, QString::number(rows.size()));
    r.title = c.name;
    r.homepage = QStringLiteral("https://example.invalid/");
    rows.push_back(r);
  }
  state().tiles()->set_rows(rows);
  ASSERT_TRUE(settled());
  qreal one_line = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string name = cases[i].name.toUtf8().toHex().toStdString();
    QQuickItem* t = tile_in_sight(int(i));
    ASSERT_NE(t, nullptr) << name;
    auto* title = named(t, "titleText");
    EXPECT_EQ(text_of(title), QString::fromUtf8(cases[i].shown)) << name;
    EXPECT_EQ(title->property("lineCount").toInt(), 1) << name;
    if (i == 0) one_line = title->height();
    EXPECT_EQ(title->height(), one_line) << name;
    EXPECT_EQ(named(t, "linkSlot")->x(), title->width() + 7) << name;
  }
  // Too long for the tile: cut with an ellipsis, on one line.
  TileRow long_name = row(2, QStringLiteral("long"));
  long_name.title = QStringLiteral("A name much longer than the tile\nhas room for, on two lines");
  state().tiles()->set_rows({long_name});
  ASSERT_TRUE(settled());
  auto* title = named(tile_in_sight(0), "titleText");
  EXPECT_EQ(title->property("lineCount").toInt(), 1);
  EXPECT_EQ(title->height(), one_line);
  EXPECT_TRUE(title->property("truncated").toBool());
}

TEST_F(TileWindow, DescriptionTooltipFollowsHover) {
  TileRow a = row(1, QStringLiteral("a"));
  a.description = QStringLiteral("First <i>app</i>");
  TileRow b = row(2, QStringLiteral("b"));
  b.description = QStringLiteral("Second app");
  TileRow c = row(2, QStringLiteral("c"));  // no description
  state().tiles()->set_rows({a, b, c});
  ASSERT_TRUE(settled());
  auto all = tiles(w());
  ASSERT_EQ(all.size(), 3u);
  auto centre = [](QQuickItem* t) { return t->mapToScene(QPointF(100, 48)).toPoint(); };
  auto hovered = [](QQuickItem* t) { return colour_of(t) == "#ff262626"; };
  QTest::mouseMove(w(), centre(all[0]));
  EXPECT_EQ(state().tooltip_text(), QString());  // not before the delay
  ASSERT_TRUE(eventually([&] { return state().tooltip_text() == a.description; }))
      << state().tooltip_text().toStdString();
  EXPECT_EQ(state().tooltip_x(), centre(all[0]).x());
  EXPECT_EQ(state().tooltip_y(), centre(all[0]).y());
  auto* tip = named(w(), "tooltipText");
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(text_of(tip), a.description);  // shown as plain text

  // Over the tile's own button the tile stays hovered: the tooltip stays.
  // Once the button looks hovered the move has been handled, and a leave of
  // the tile would have cleared the text.
  QTest::mouseMove(w(), all[0]->mapToScene(QPointF(all[0]->width() - 40, 48)).toPoint());
  QQuickItem* install = stack_button(all[0], QStringLiteral("Install"));
  ASSERT_TRUE(eventually([&] { return colour_of(install) == "#ffffd234"; })) << colour_of(install).toStdString();
  EXPECT_EQ(state().tooltip_text(), a.description);

  // To B: A's leave clears it, B's timer sets B's text.
  QTest::mouseMove(w(), centre(all[1]));
  EXPECT_TRUE(eventually([&] { return state().tooltip_text().isEmpty(); })) << state().tooltip_text().toStdString();
  ASSERT_TRUE(eventually([&] { return state().tooltip_text() == b.description; }))
      << state().tooltip_text().toStdString();

  // A tile without a description neither shows nor clears another's text:
  // not on entering, nor when its tooltip delay has passed (a timer started
  // once it is hovered, as long as that delay, fires after the tile's would).
  state().set_tooltip_text(QStringLiteral("kept"));
  QTest::mouseMove(w(), centre(all[2]));
  ASSERT_TRUE(eventually([&] { return hovered(all[2]); })) << colour_of(all[2]).toStdString();
  QTimer delay;
  delay.setSingleShot(true);
  delay.start(tooltip_delay_ms(all[2]));
  ASSERT_TRUE(eventually([&] { return !delay.isActive(); }));
  EXPECT_EQ(state().tooltip_text(), QStringLiteral("kept"));
  state().set_tooltip_text(QString());
}

// Buttons that appear under a resting pointer ("Show" and "Download again"
// after a plug-in download) look hovered exactly while the pointer is over
// them, from the start and after it moves away. At some of these spots the
// new "Show" is under the pointer only while the stack is being laid out.
TEST_F(TileWindow, ButtonsCreatedUnderARestingPointerFollowIt) {
  struct Look {
    const char* text;
    const char* rest;
    const char* hovered;
  } looks[] = {{"Show", "#ffe6b72d", "#ffffd234"}, {"Download again", "#00000000", "#ff2a2a2a"}};
  // Spots on "Download" (97 x 30), where the pointer rests after the click.
  const QPointF spots[] = {{6, 4}, {48, 15}, {91, 4}, {91, 15}, {91, 26}, {6, 26}};
  for (QPointF spot : spots) {
    std::string where = "resting at " + std::to_string(int(spot.x())) + "," + std::to_string(int(spot.y()));
    state().tiles()->set_rows({row(8, QStringLiteral("p"))});
    ASSERT_TRUE(laid_out(w()));
    QQuickItem* t = tiles(w()).at(0);
    QQuickItem* download = stack_button(t, QStringLiteral("Download"));
    ASSERT_NE(download, nullptr);
    const QPoint rest = download->mapToScene(spot).toPoint();
    QTest::mouseMove(w(), rest);
    ASSERT_TRUE(eventually([&] { return colour_of(download) == "#ffffd234"; })) << where;

    // The download runs and ends while the pointer rests.
    state().tiles()->update_row({0, "p"}, [](TileRow& r) { r.state = 4; });
    ASSERT_TRUE(laid_out(w()));
    state().tiles()->update_row({0, "p"}, [](TileRow& r) { r.state = 9; });
    ASSERT_TRUE(laid_out(w()));
    for (const Look& look : looks) {
      QQuickItem* b = stack_button(t, QString::fromUtf8(look.text));
      ASSERT_NE(b, nullptr) << look.text;
      const char* want = b->contains(b->mapFromScene(QPointF(rest))) ? look.hovered : look.rest;
      EXPECT_TRUE(eventually([&] { return colour_of(b) == want; }))
          << where << ": " << look.text << " is " << colour_of(b).toStdString() << ", not " << want;
    }

    // Off the buttons, still over the tile: both at rest.
    QTest::mouseMove(w(), t->mapToScene(QPointF(100, 48)).toPoint());
    for (const Look& look : looks) {
      QQuickItem* b = stack_button(t, QString::fromUtf8(look.text));
      EXPECT_TRUE(eventually([&] { return colour_of(b) == look.rest; }))
          << where << ": " << look.text << " is " << colour_of(b).toStdString() << ", not " << look.rest;
    }
  }
}

TEST_F(TileWindow, TooltipGeometry) {
  struct Case {
    QSize window;
    float x, y;
    QString text;
    qreal box_x, box_y_or_nan, box_w;
  };
  state().set_tooltip_text(QStringLiteral("A short description"));
  struct G {
    int W, H;
    float ax, ay;
    qreal x;  // expected box x
    qreal w;  // expected box width
  } cases[] = {
      {500, 640, 100, 100, 114, 280},
      {500, 640, 450, 100, 212, 280},
      {500, 640, -20, 100, 8, 280},
      {460, 420, 0, 0, 14, 280},
  };
  for (const auto& c : cases) {
    w()->resize(c.W, c.H);
    state().set_tooltip_x(c.ax);
    state().set_tooltip_y(c.ay);
    ASSERT_TRUE(resized(c.W, c.H));
    auto* tip = named(w(), "tooltip");
    ASSERT_NE(tip, nullptr);
    auto* text = named(tip, "tooltipText");
    EXPECT_EQ(tip->width(), c.w);
    EXPECT_EQ(text->width(), c.w - 20);
    EXPECT_EQ(tip->x(), c.x) << c.ax;
    EXPECT_EQ(tip->height(), text->height() + 16);
    EXPECT_EQ(tip->y(), std::max(8.0, std::min(c.ay + 18.0, c.H - tip->height() - 8)));
  }
  if (const char* dir = std::getenv("HUB_TEST_SCREENSHOT_DIR")) {
    state().set_tooltip_text(
        QStringLiteral("A companion for the maker's plug-ins: it keeps them current and "
                       "shows what changed in each release."));
    state().set_logs_status(
        QStringLiteral("Saved VantrelHub-Logs-2026-12-15 to your Desktop, a rather long line "
                       "that does not fit in one row"));
    ASSERT_TRUE(settled());
    w()->grabWindow().save(QString::fromUtf8(dir) + QStringLiteral("/tooltip.png"));
    state().set_logs_status(QString());
    state().set_tooltip_text(QStringLiteral("A short description"));
  }
  // Near the bottom edge the box keeps 8 px above it.
  w()->resize(500, 640);
  state().set_tooltip_y(630);
  ASSERT_TRUE(resized(500, 640));
  auto* tip = named(w(), "tooltip");
  EXPECT_EQ(tip->y() + tip->height(), 632);
  // Too tall for the window: pinned at y 8.
  state().set_tooltip_text(QString(2000, QLatin1Char('w')) + QStringLiteral(" end"));
  ASSERT_TRUE(settled());
  tip = named(w(), "tooltip");
  EXPECT_EQ(tip->y(), 8);
  EXPECT_GT(tip->height(), 640);
  state().set_tooltip_text(QString());
  EXPECT_TRUE(eventually([&] { return named(w(), "tooltip") == nullptr; }));
}

TEST_F(TileWindow, FramePixels) {
  TileRow r = row(1, QStringLiteral("a"));
  state().tiles()->set_rows({r});
  ASSERT_TRUE(settled());
  QImage frame = w()->grabWindow();
  ASSERT_FALSE(frame.isNull());
  frame = frame.scaled(w()->size());  // logical pixels
  auto at = [&](int x, int y) { return frame.pixelColor(x, y).name(); };
  EXPECT_EQ(at(250, 72), "#3c3c3c");   // upper divider
  EXPECT_EQ(at(250, 587), "#3c3c3c");  // lower divider
  EXPECT_EQ(at(250, 40), "#141414");   // header
  EXPECT_EQ(at(250, 620), "#141414");  // footer between its buttons
  // The tile at (16, 89), 468 x 96: fill inside the border.
  EXPECT_EQ(at(100, 89 + 90), "#1f1f1f");
  EXPECT_EQ(at(16, 89 + 50), "#3c3c3c");  // its left border
  // "Install" at the stack's right end, 30 high at y 89 + 14 + 19.
  EXPECT_EQ(at(484 - 14 - 3, 89 + 14 + 19 + 3), "#e6b72d");
}

TEST_F(TileWindow, EmptyStateWithoutRows) {
  state().tiles()->set_rows({});
  ASSERT_TRUE(settled());
  auto* text = named(w(), "emptyText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->isVisible());
  EXPECT_EQ(text_of(text), QStringLiteral("No apps found."));
  // Centred at the top of the list column.
  QPointF top_left = text->mapToScene(QPointF(0, 0));
  EXPECT_EQ(top_left.y(), 73 + 16);
  EXPECT_EQ(top_left.x() + text->width() / 2, 250);
  state().tiles()->set_rows({row(1, QStringLiteral("a"))});
  EXPECT_TRUE(eventually([&] { return named(w(), "emptyText") == nullptr; }));
}

TEST_F(TileWindow, BarsFollowAppState) {
  auto* version = named(w(), "versionText");
  EXPECT_EQ(text_of(version), QStringLiteral("vdev"));
  state().set_hub_version(QStringLiteral("4.1.2"));
  EXPECT_EQ(text_of(version), QStringLiteral("v4.1.2"));

  auto* logs = named(w(), "collectLogsButton");
  EXPECT_EQ(text_of(named(logs, "label")), QStringLiteral("Collect logs"));
  const qreal idle_width = logs->width();
  EXPECT_EQ(idle_width, std::ceil(named(logs, "label")->implicitWidth()) + 24);
  int collects = 0, reloads = 0;
  std::vector<std::string> links;
  state().set_collect_logs_handler([&] { ++collects; });
  state().set_reload_catalog_handler([&] { ++reloads; });
  state().set_open_link_handler([&](const std::string& s) { links.push_back(s); });
  auto click = [&](QQuickItem* item) {
    QTest::mouseClick(w(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  };
  click(logs);
  EXPECT_EQ(collects, 1);
  state().set_collecting_logs(true);
  EXPECT_EQ(text_of(named(logs, "label")), QStringLiteral("Collecting…"));
  click(logs);
  EXPECT_EQ(collects, 1);
  state().set_collecting_logs(false);

  auto* update = named(w(), "hubUpdateButton");
  EXPECT_EQ(update->x() + update->width(), 500 - 16);
  EXPECT_EQ(logs->x() + logs->width(), update->x() - 12);

  auto* refresh = named(w(), "refreshButton");
  auto* header = named(w(), "headerBar");
  for (int i = 0; i < 3; ++i) click(refresh);
  EXPECT_EQ(reloads, 3);
  EXPECT_EQ(header->property("refresh_angle").toDouble(), 1080);
  // The icon turns to it in an animation.
  auto* icon = named(w(), "refreshIcon");
  EXPECT_TRUE(eventually([&] { return icon->rotation() == 1080; })) << icon->rotation();

  click(named(w(), "chatButton"));
  click(named(w(), "helpButton"));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].rfind("https://", 0), 0u);
  EXPECT_NE(links[0], links[1]);
}

// Animation time advanced by hand: the angle a turn shows depends on the
// time its animation has run, whatever the frames drawn meanwhile.
class SteppedClock : public QAnimationDriver {
 public:
  void step(int ms) {
    now_ += ms;
    advance();
  }
  qint64 elapsed() const override { return now_ - started_; }

 protected:
  void start() override {
    started_ = now_;
    QAnimationDriver::start();
  }

 private:
  qint64 now_ = 0;
  qint64 started_ = 0;
};

// Every turn of the refresh icon, the first included, is one full turn over
// 600 ms of its animation, eased in and out.
TEST_F(TileWindow, EveryRefreshTurnLastsSixHundredMilliseconds) {
  SteppedClock clock;
  clock.install();
  auto* refresh = named(w(), "refreshButton");
  auto* icon = named(w(), "refreshIcon");
  ASSERT_TRUE(refresh && icon);
  QEasingCurve ease(QEasingCurve::BezierSpline);
  ease.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  for (int turn = 0; turn < 3; ++turn) {
    const double from = 360.0 * turn;
    QTest::mouseClick(w(), Qt::LeftButton, {}, refresh->mapToScene(QPointF(18, 18)).toPoint());
    // Frames without animation time leave the icon where it was.
    for (int frame = 0; frame < 3; ++frame) {
      w()->update();
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(icon->rotation(), from) << turn;
    int t = 0;
    for (int ms : {150, 300, 450, 599, 600}) {
      clock.step(ms - t);
      t = ms;
      EXPECT_NEAR(icon->rotation(), from + 360.0 * ease.valueForProgress(ms / 600.0), 0.01) << turn << " at " << ms;
    }
    EXPECT_EQ(icon->rotation(), from + 360) << turn;
    clock.step(100);
  }
  clock.uninstall();
}

// The render loop whose animations follow the clock, unless one is asked for.
TEST(RenderLoop, BasicUnlessSetOtherwise) {
  const QByteArray before = qgetenv("QSG_RENDER_LOOP");
  qunsetenv("QSG_RENDER_LOOP");
  choose_render_loop();
  EXPECT_EQ(qgetenv("QSG_RENDER_LOOP"), "basic");
  qputenv("QSG_RENDER_LOOP", "threaded");
  choose_render_loop();
  EXPECT_EQ(qgetenv("QSG_RENDER_LOOP"), "threaded");
  if (before.isNull()) qunsetenv("QSG_RENDER_LOOP");
  else qputenv("QSG_RENDER_LOOP", before);
}

}  // namespace

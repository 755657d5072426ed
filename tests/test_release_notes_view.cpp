// The release-notes overlay in the real window offscreen: its geometry, the
// note lines, the click rules, scrolling, accessibility, and a page fetched
// from a loopback server through the tile's link.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/handlers.h"
#include "catalog_fixture.h"
#include "quick_items.h"
#include "runtime/runtime.h"
#include "saved_env.h"
#include "updates/catalog_loader.h"
#include "wait.h"
#include "window/main_window.h"
#include "window/window_events.h"
#include "window_harness.h"

using namespace hub;
using namespace hub::test;

namespace {

// Rows in sight, top to bottom.
std::vector<QQuickItem*> rows(QQuickWindow* w) {
  auto out = all_named(w, "noteLine");
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) {
    return a->mapToScene({0, 0}).y() < b->mapToScene({0, 0}).y();
  });
  return out;
}

// A wheel turn over `at`. Flickable reads the wheel's speed from event times,
// so the turn is stamped after the test's last mouse event.
void wheel(QQuickWindow* w, QPoint at, int delta) {
  QWheelEvent e(QPointF(at), QPointF(w->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QTest::lastMouseTimestamp += 50;
  e.setTimestamp(static_cast<quint64>(QTest::lastMouseTimestamp));
  QCoreApplication::sendEvent(w, &e);
}

NoteLine line(int kind, std::string text) { return NoteLine{kind, std::move(text)}; }

std::vector<NoteLine> paragraphs(int n) {
  std::vector<NoteLine> out;
  for (int i = 0; i < n; ++i) out.push_back(line(1, "Paragraph " + std::to_string(i)));
  return out;
}

QPoint centre_of(QQuickItem* item) {
  return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

class NotesWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = MainWindow::create();
    ASSERT_TRUE(built.ok()) << built.error();
    window_ = built.value();
    state().set_close_release_notes_handler([this] { ++closes_; });
    w()->show();
    ASSERT_TRUE(hub::test::exposed(w()));
  }
  QQuickWindow* w() { return window_->window(); }
  AppState& state() { return window_->state(); }

  void show(bool loading, std::vector<NoteLine> lines, std::string title = "Ferry 2.3.1") {
    apply_release_notes(*window_, ReleaseNotesState{std::move(title), std::move(lines), true, loading});
  }
  void close() { apply_release_notes(*window_, ReleaseNotesState{"", {}, false, false}); }

  // Resizes and waits until the overlay has followed.
  void resize(int width, int height) {
    w()->resize(width, height);
    ASSERT_TRUE(eventually([&] {
      auto* d = named(w(), "releaseNotesDialog");
      return w()->width() == width && w()->height() == height && (!d || (d->width() == width && d->height() == height));
    }));
  }
  // The frame in logical pixels.
  QImage frame() {
    QImage f = w()->grabWindow();
    return f.scaled(w()->size());
  }
  // The flickable of the body (the lines' view while they are shown).
  QQuickItem* view() { return named(w(), "notesLines"); }
  // The view's top, margin included (its origin moves as rows are measured).
  bool at_top(QQuickItem* v) { return v->property("atYBeginning").toBool(); }

  std::shared_ptr<MainWindow> window_;
  int closes_ = 0;
};

TEST_F(NotesWindow, ExistsOnlyWhileOpenOverTheWholeWindow) {
  EXPECT_EQ(named(w(), "releaseNotesDialog"), nullptr);
  // Loading and title do not create it on their own.
  state().set_release_notes_loading(true);
  state().set_release_notes_title(QStringLiteral("x"));
  EXPECT_EQ(named(w(), "releaseNotesDialog"), nullptr);

  show(true, {});
  QQuickItem* first = named(w(), "releaseNotesDialog");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->mapToScene({0, 0}), QPointF(0, 0));
  EXPECT_EQ(first->size(), QSizeF(500, 640));
  // The last child of the window: above the tiles, the toast and the tooltip.
  EXPECT_EQ(w()->contentItem()->childItems().last()->objectName(), QStringLiteral("releaseNotesPlace"));

  close();
  EXPECT_EQ(named(w(), "releaseNotesDialog"), nullptr);
  show(false, paragraphs(1));
  ASSERT_NE(named(w(), "releaseNotesDialog"), nullptr);
}

TEST_F(NotesWindow, PanelGeometryFollowsTheWindow) {
  struct Case {
    int W, H;
    qreal x, y, pw, ph;
  } cases[] = {
      {500, 640, 24, 40, 452, 560},
      {1200, 900, 370, 170, 460, 560},  // wider than the main window allows: the panel stops at 460 x 560
      {460, 420, 24, 36, 412, 348},     // the main window's minimum size
  };
  w()->setMaximumWidth(1200);
  show(true, {});
  for (const auto& c : cases) {
    resize(c.W, c.H);
    const std::string what = std::to_string(c.W) + " x " + std::to_string(c.H);
    auto* dialog = named(w(), "releaseNotesDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(named(dialog, "notesBackdrop")->size(), QSizeF(c.W, c.H)) << what;
    auto* panel = named(w(), "notesPanel");
    EXPECT_EQ(panel->mapToScene({0, 0}), QPointF(c.x, c.y)) << what;
    EXPECT_EQ(panel->size(), QSizeF(c.pw, c.ph)) << what;
    EXPECT_EQ(panel->property("radius").toReal(), 12) << what;

    auto* title = named(panel, "notesTitle");
    EXPECT_EQ(title->x(), 16) << what;
    EXPECT_EQ(title->width(), c.pw - 56) << what;
    EXPECT_EQ(title->y(), (48 - title->height()) / 2) << what;
    EXPECT_EQ(title->height(), std::ceil(title->implicitHeight())) << what;

    auto* close = named(panel, "notesCloseButton");
    EXPECT_EQ(close->mapToItem(panel, {0, 0}), QPointF(c.pw - 40, 8)) << what;
    EXPECT_EQ(close->size(), QSizeF(32, 32)) << what;
    auto* glyph = named(close, "notesCloseGlyph");
    EXPECT_EQ(text_of(glyph), QStringLiteral("×"));
    EXPECT_EQ(glyph->x(), (32 - glyph->implicitWidth()) / 2) << what;
    EXPECT_EQ(glyph->y(), (32 - glyph->implicitHeight()) / 2) << what;

    auto* divider = named(panel, "notesDivider");
    EXPECT_EQ(divider->mapToItem(panel, {0, 0}), QPointF(0, 48)) << what;
    EXPECT_EQ(divider->size(), QSizeF(c.pw, 1)) << what;

    auto* body = named(panel, "notesBody");
    EXPECT_EQ(body->mapToItem(panel, {0, 0}), QPointF(0, 49)) << what;
    EXPECT_EQ(body->size(), QSizeF(c.pw, c.ph - 49)) << what;

    auto* loading = named(body, "notesLoadingText");
    ASSERT_NE(loading, nullptr) << what;
    EXPECT_EQ(loading->mapToItem(body, {0, 0}), QPointF(16, 16)) << what;
    EXPECT_EQ(loading->width(), c.pw - 32) << what;
    EXPECT_FALSE(named(body, "notesVerticalBar")->isVisible()) << what;
    EXPECT_FALSE(named(body, "notesHorizontalBar")->isVisible()) << what;
  }
}

TEST_F(NotesWindow, LoadingShowsOnlyItsTextThenTheLines) {
  const std::vector<NoteLine> lines = {line(0, "What's new"), line(1, "A paragraph"), line(2, "Faster start"),
                                       line(2, "Fixed & improved sync"), line(5, "Kind five")};
  show(true, lines);
  auto* loading = named(w(), "notesLoadingText");
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(text_of(loading), QStringLiteral("Loading release notes…"));
  EXPECT_EQ(loading->property("color").value<QColor>(), QColor("#9696A0"));
  EXPECT_EQ(loading->property("font").value<QFont>().pixelSize(), 13);
  EXPECT_EQ(loading->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_TRUE(rows(w()).empty());
  EXPECT_EQ(view(), nullptr);

  state().set_release_notes_loading(false);
  ASSERT_TRUE(eventually([&] { return rows(w()).size() == lines.size(); }));
  EXPECT_EQ(named(w(), "notesLoadingText"), nullptr);

  auto* body = named(w(), "notesBody");
  auto found = rows(w());
  qreal expected_y = 16;
  for (size_t i = 0; i < found.size(); ++i) {
    QQuickItem* row = found[i];
    const std::string what = "row " + std::to_string(i);
    const int kind = lines[i].kind;
    auto* text = named(row, "noteText");
    EXPECT_EQ(text_of(text).toStdString(), lines[i].text) << what;
    EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText) << what;
    EXPECT_EQ(text->property("color").value<QColor>(), QColor("#F0F0F0")) << what;
    const QFont font = text->property("font").value<QFont>();
    EXPECT_EQ(font.pixelSize(), kind == 0 ? 15 : 13) << what;
    EXPECT_EQ(font.weight(), kind == 0 ? 800 : 400) << what;
    EXPECT_EQ(row->mapToItem(body, {0, 0}), QPointF(16, expected_y)) << what;
    EXPECT_EQ(row->width(), 420) << what;
    EXPECT_EQ(row->height(), std::ceil(text->implicitHeight())) << what;
    EXPECT_EQ(text->x(), kind == 2 ? 13 : 0) << what;
    EXPECT_EQ(text->width(), kind == 2 ? 407 : 420) << what;
    auto* bullet = named(row, "noteBullet");
    if (kind == 2) {
      ASSERT_NE(bullet, nullptr) << what;
      EXPECT_EQ(bullet->mapToItem(row, {0, 0}), QPointF(0, 0)) << what;
      EXPECT_EQ(text_of(bullet), QStringLiteral("•")) << what;
      EXPECT_EQ(bullet->property("color").value<QColor>(), QColor("#E6B72D")) << what;
      EXPECT_EQ(bullet->property("font").value<QFont>().pixelSize(), 13) << what;
      EXPECT_EQ(bullet->width(), std::ceil(bullet->implicitWidth())) << what;
    } else {
      EXPECT_EQ(bullet, nullptr) << what;
    }
    expected_y += row->height() + 7;
  }
  // Short notes fit: no scroll bar.
  EXPECT_FALSE(named(w(), "notesVerticalBar")->isVisible());

  // Back to loading: the lines go, the loading text comes back.
  state().set_release_notes_loading(true);
  EXPECT_TRUE(rows(w()).empty());
  EXPECT_NE(named(w(), "notesLoadingText"), nullptr);
}

TEST_F(NotesWindow, EmptyListLeavesAnEmptyBody) {
  show(false, {});
  ASSERT_NE(named(w(), "notesLinesPlace"), nullptr);
  EXPECT_TRUE(rows(w()).empty());
  EXPECT_EQ(named(w(), "notesLoadingText"), nullptr);
  EXPECT_FALSE(named(w(), "notesVerticalBar")->isVisible());
  EXPECT_FALSE(named(w(), "notesHorizontalBar")->isVisible());
}

TEST_F(NotesWindow, ClickRules) {
  show(false, {line(1, "One short line")});
  ASSERT_TRUE(eventually([&] { return rows(w()).size() == 1u; }));
  auto* panel = named(w(), "notesPanel");
  auto in_panel = [&](qreal x, qreal y) { return panel->mapToScene(QPointF(x, y)).toPoint(); };
  struct Case {
    const char* what;
    QPoint at;
    int closes;
  } cases[] = {
      {"panel corner inside the border", in_panel(3, 300), 0},
      {"title", centre_of(named(w(), "notesTitle")), 0},
      {"title bar between title and close", in_panel(452 - 44, 4), 0},
      {"divider", in_panel(200, 48), 0},
      {"a line", centre_of(rows(w())[0]), 0},
      {"empty body", in_panel(200, 500), 0},
      {"backdrop above the panel", QPoint(250, 20), 1},
      {"backdrop left of the panel", QPoint(10, 300), 1},
      {"backdrop below the panel", QPoint(250, 620), 1},
      {"close button", centre_of(named(w(), "notesCloseButton")), 1},
      {"close button corner", named(w(), "notesCloseButton")->mapToScene({1, 1}).toPoint(), 1},
  };
  for (const auto& c : cases) {
    const int before = closes_;
    QTest::mouseClick(w(), Qt::LeftButton, {}, c.at);
    EXPECT_EQ(closes_ - before, c.closes) << c.what;
  }
  // Two clicks before the program answers: two calls.
  const int before = closes_;
  QTest::mouseClick(w(), Qt::LeftButton, {}, centre_of(named(w(), "notesCloseButton")));
  QTest::mouseClick(w(), Qt::LeftButton, {}, centre_of(named(w(), "notesCloseButton")));
  EXPECT_EQ(closes_ - before, 2);
  // The overlay changes nothing itself: it stays until the program closes it.
  EXPECT_TRUE(state().release_notes_open());
  EXPECT_NE(named(w(), "releaseNotesDialog"), nullptr);

  // Keys do nothing.
  const int keys_before = closes_;
  for (auto key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space, Qt::Key_Down, Qt::Key_PageDown}) {
    QTest::keyClick(w(), key);
  }
  EXPECT_EQ(closes_, keys_before);
  EXPECT_TRUE(state().release_notes_open());
  EXPECT_NE(named(w(), "releaseNotesDialog"), nullptr);
  EXPECT_TRUE(at_top(view()));
}

TEST_F(NotesWindow, CloseButtonHoverAndFramePixels) {
  TileRow r;
  r.app_id = QStringLiteral("a");
  r.title = QStringLiteral("App");
  r.state = 1;
  state().tiles()->set_rows({r});
  ASSERT_TRUE(eventually([&] { return named(w(), "appTile") != nullptr; }));
  const QImage beneath = frame();
  show(false, {line(1, "Body")});
  auto* button = named(w(), "notesCloseButton");
  auto* area = named(button, "notesCloseArea");
  ASSERT_TRUE(button && area);
  EXPECT_EQ(area->property("cursorShape").toInt(), Qt::PointingHandCursor);
  EXPECT_EQ(named(w(), "notesBackdropArea")->property("cursorShape").toInt(), Qt::ArrowCursor);
  EXPECT_EQ(named(w(), "notesPanelArea")->property("cursorShape").toInt(), Qt::ArrowCursor);

  // Away from the button: transparent, the panel shows through.
  QTest::mouseMove(w(), QPoint(250, 300));
  ASSERT_TRUE(eventually([&] { return button->property("color").value<QColor>().alpha() == 0; }));
  const QPoint beside_glyph = button->mapToScene({4, 16}).toPoint();
  QImage f = frame();
  auto at = [&](QPoint p) { return f.pixelColor(p).name(); };
  // Black at alpha 0xCC over what was there: a fifth of each channel.
  auto dimmed = [&](QPoint p) {
    const QColor c = f.pixelColor(p), under = beneath.pixelColor(p);
    auto fifth = [](int v) { return v * (255 - 0xCC) / 255.0; };
    return std::abs(c.red() - fifth(under.red())) <= 1 && std::abs(c.green() - fifth(under.green())) <= 1 &&
           std::abs(c.blue() - fifth(under.blue())) <= 1;
  };
  EXPECT_EQ(at(beside_glyph), "#1f1f1f");
  EXPECT_EQ(at(QPoint(300, 45)), "#1f1f1f");   // title bar
  EXPECT_EQ(at(QPoint(250, 88)), "#3c3c3c");   // divider at y 48 of the panel
  EXPECT_EQ(at(QPoint(24, 300)), "#3c3c3c");   // the panel's left border
  EXPECT_EQ(at(QPoint(475, 300)), "#3c3c3c");  // its right border
  EXPECT_EQ(at(QPoint(250, 599)), "#3c3c3c");  // its bottom border
  EXPECT_EQ(at(QPoint(250, 500)), "#1f1f1f");  // the empty body
  // The backdrop over the header, the logo, a tile's edge, the footer, and
  // at the panel's rounded corners.
  for (QPoint p : {QPoint(250, 20), QPoint(30, 30), QPoint(17, 130), QPoint(250, 625), QPoint(24, 40), QPoint(475, 40),
                   QPoint(24, 599), QPoint(475, 599), QPoint(0, 0), QPoint(499, 639)})
    EXPECT_TRUE(dimmed(p)) << p.x() << "," << p.y() << ": " << at(p).toStdString() << " over "
                           << beneath.pixelColor(p).name().toStdString();
  EXPECT_EQ(at(QPoint(250, 20)), "#040404");  // #141414 at a fifth

  QTest::mouseMove(w(), centre_of(button));
  ASSERT_TRUE(eventually([&] { return button->property("color").value<QColor>() == QColor("#262626"); }));
  f = frame();
  EXPECT_EQ(at(beside_glyph), "#262626");
  EXPECT_EQ(at(button->mapToScene({16, -3}).toPoint()), "#1f1f1f");  // only the button

  QTest::mouseMove(w(), QPoint(250, 300));
  ASSERT_TRUE(eventually([&] { return button->property("color").value<QColor>().alpha() == 0; }));
  f = frame();
  EXPECT_EQ(at(beside_glyph), "#1f1f1f");
}

TEST_F(NotesWindow, LongTitleIsElidedBesideTheCloseButton) {
  show(true, {}, std::string(300, 'W'));
  auto* title = named(w(), "notesTitle");
  auto* button = named(w(), "notesCloseButton");
  EXPECT_TRUE(title->property("truncated").toBool());
  EXPECT_EQ(title->property("elide").toInt(), Qt::ElideRight);
  EXPECT_EQ(title->width(), 396);
  EXPECT_EQ(button->x(), 412);
  // An empty title leaves only the close button.
  show(true, {}, "");
  EXPECT_EQ(text_of(title), QString());
  EXPECT_TRUE(button->isVisible());
}

// A name's line breaks show as spaces in the title, as in the tile.
TEST_F(NotesWindow, TitleIsOneLine) {
  show(true, {}, "Two\r\nLines\n1.5");
  auto* title = named(w(), "notesTitle");
  EXPECT_EQ(text_of(title), QStringLiteral("Two Lines 1.5"));
  EXPECT_EQ(title->property("lineCount").toInt(), 1);
}

// Ink: anything that is not the panel's fill.
bool ink(const QImage& f, int x, int y) {
  const QColor c = f.pixelColor(x, y);
  return std::abs(c.red() - 0x1f) + std::abs(c.green() - 0x1f) + std::abs(c.blue() - 0x1f) > 30;
}

TEST_F(NotesWindow, WrappedBulletHangsItsLinesAtThirteen) {
  std::string text;
  for (int i = 0; text.size() < 150; ++i) text += (i ? " " : "") + std::string("word") + std::to_string(i);
  show(false, {line(2, text)});
  ASSERT_TRUE(eventually([&] { return rows(w()).size() == 1u; }));
  QQuickItem* row = rows(w())[0];
  auto* label = named(row, "noteText");
  const int lines = label->property("lineCount").toInt();
  ASSERT_GE(lines, 3);
  EXPECT_EQ(row->height(), std::ceil(label->implicitHeight()));
  const QPoint origin = row->mapToScene({0, 0}).toPoint();
  const qreal line_height = label->implicitHeight() / lines;
  QImage f = frame();
  for (int k = 0; k < lines; ++k) {
    const int top = origin.y() + static_cast<int>(std::ceil(k * line_height));
    const int bottom = origin.y() + static_cast<int>(std::floor((k + 1) * line_height)) - 1;
    int leftmost = 10000, bullet_ink = 0;
    for (int y = top; y <= bottom; ++y)
      for (int x = origin.x(); x < origin.x() + 420; ++x) {
        if (!ink(f, x, y)) continue;
        if (x < origin.x() + 13) {
          ++bullet_ink;
          // Amber, give or take the edge blending.
          EXPECT_NEAR(f.pixelColor(x, y).hue(), QColor("#E6B72D").hue(), 3) << "line " << k << " at " << x;
        } else {
          leftmost = std::min(leftmost, x);
        }
      }
    // The text starts right at 13 on every line; only the first line has the bullet.
    EXPECT_GE(leftmost, origin.x() + 13) << "line " << k;
    EXPECT_LE(leftmost, origin.x() + 15) << "line " << k;
    if (k == 0) EXPECT_GT(bullet_ink, 0);
    else EXPECT_EQ(bullet_ink, 0) << "line " << k;
  }
}

TEST_F(NotesWindow, ScrollingWheelNotDragAndTopOnEveryOpening) {
  show(false, paragraphs(200));
  ASSERT_TRUE(eventually([&] { return view() && !rows(w()).empty(); }));
  auto* vbar = named(w(), "notesVerticalBar");
  auto* hbar = named(w(), "notesHorizontalBar");
  auto* body = named(w(), "notesBody");
  ASSERT_TRUE(eventually([&] { return vbar->isVisible(); }));
  EXPECT_FALSE(hbar->isVisible());
  EXPECT_EQ(vbar->width(), 14);
  EXPECT_EQ(vbar->mapToItem(body, {0, 0}), QPointF(body->width() - 14, 0));
  EXPECT_EQ(vbar->height(), body->height());
  // Only the rows in sight (and a few beyond) exist.
  EXPECT_LT(rows(w()).size(), 60u);
  EXPECT_TRUE(at_top(view()));
  EXPECT_EQ(rows(w())[0]->mapToItem(body, {0, 0}).y(), 16);
  // For a look by eye: HUB_TEST_SCREENSHOT_DIR keeps the frame.
  if (const char* dir = std::getenv("HUB_TEST_SCREENSHOT_DIR")) {
    std::vector<NoteLine> look = {line(0, "What's new in 2.3.1"), line(1, std::string(70, 'x') + " a long word"),
                                  line(2,
                                       "A bullet whose text is long enough to wrap over more than one line of "
                                       "the panel, so that its second line hangs beside the amber dot"),
                                  line(2, "Fixed & improved sync"), line(7, "Kind seven reads as a paragraph")};
    for (auto& l : paragraphs(30)) look.push_back(l);
    show(false, look);
    ASSERT_TRUE(laid_out(w()));
    frame().save(QString::fromUtf8(dir) + QStringLiteral("/release-notes.png"));
    show(true, {});
    ASSERT_TRUE(laid_out(w()));
    frame().save(QString::fromUtf8(dir) + QStringLiteral("/release-notes-loading.png"));
    show(false, paragraphs(200));
    ASSERT_TRUE(eventually([&] { return view() && !rows(w()).empty(); }));
  }

  // A drag does not pan.
  const QPoint start = body->mapToScene(QPointF(200, 300)).toPoint();
  QTest::mousePress(w(), Qt::LeftButton, {}, start);
  for (int dy = 10; dy <= 200; dy += 10) QTest::mouseMove(w(), start - QPoint(0, dy), 5);
  QTest::mouseRelease(w(), Qt::LeftButton, {}, start - QPoint(0, 200));
  ASSERT_TRUE(laid_out(w()));
  EXPECT_TRUE(at_top(view()));
  EXPECT_EQ(closes_, 0);

  // The wheel scrolls.
  wheel(w(), start, -120);
  ASSERT_TRUE(eventually([&] { return !at_top(view()); }));

  // At the end (moved there as a dragged thumb would: the view re-measures
  // on the way), the last row has 16 below it.
  ASSERT_TRUE(eventually([&] {
    QQuickItem* v = view();
    const qreal end = v->property("originY").toReal() + v->property("contentHeight").toReal() +
                      v->property("bottomMargin").toReal() - v->height();
    if (v->property("atYEnd").toBool() && v->property("contentY").toReal() == end) return true;
    v->setProperty("contentY", end);
    return false;
  }));
  auto* last = rows(w()).back();
  EXPECT_EQ(text_of(named(last, "noteText")), QStringLiteral("Paragraph 199"));
  EXPECT_EQ(last->mapToItem(body, {0, last->height()}).y(), body->height() - 16);

  // Reopening starts at the top, also through the loading state.
  close();
  show(false, paragraphs(200));
  ASSERT_TRUE(eventually([&] { return view() && !rows(w()).empty(); }));
  EXPECT_TRUE(at_top(view()));
  view()->setProperty("contentY", 400);
  close();
  show(true, {});
  state().set_release_notes_loading(false);
  ASSERT_TRUE(eventually([&] { return view() != nullptr; }));
  EXPECT_TRUE(at_top(view()));

  // A shorter list that fits: the bar goes.
  show(false, paragraphs(2));
  ASSERT_TRUE(eventually([&] { return rows(w()).size() == 2u; }));
  EXPECT_TRUE(eventually([&] { return !named(w(), "notesVerticalBar")->isVisible(); }));
}

// Every exposed element under `iface`: role and name.
void exposed(QAccessibleInterface* iface, std::vector<std::pair<QAccessible::Role, QString>>& out) {
  for (int i = 0; i < iface->childCount(); ++i) {
    QAccessibleInterface* child = iface->child(i);
    if (!child) continue;
    out.emplace_back(child->role(), child->text(QAccessible::Name));
    exposed(child, out);
  }
}

TEST_F(NotesWindow, AccessibleTextsOnly) {
  using Pairs = std::vector<std::pair<QAccessible::Role, QString>>;
  auto whole_window = [&] {
    Pairs out;
    exposed(QAccessible::queryAccessibleInterface(w()), out);
    return out;
  };
  // The overlay is the window's last child: what it exposes follows the rest.
  const Pairs without = whole_window();
  ASSERT_FALSE(without.empty());
  auto names_under_dialog = [&] {
    Pairs all = whole_window();
    if (all.size() < without.size() || !std::equal(without.begin(), without.end(), all.begin())) return Pairs{};
    return Pairs(all.begin() + static_cast<long>(without.size()), all.end());
  };
  show(true, {}, "Ferry 2.3.1");
  const auto text = QAccessible::StaticText;
  EXPECT_EQ(names_under_dialog(), (Pairs{{text, QStringLiteral("Ferry 2.3.1")},
                                         {text, QStringLiteral("×")},
                                         {text, QStringLiteral("Loading release notes…")}}));
  show(false, {line(0, "New"), line(2, "Faster")}, "Ferry 2.3.1");
  ASSERT_TRUE(eventually([&] { return rows(w()).size() == 2u; }));
  EXPECT_EQ(names_under_dialog(), (Pairs{{text, QStringLiteral("Ferry 2.3.1")},
                                         {text, QStringLiteral("×")},
                                         {text, QStringLiteral("New")},
                                         {text, QStringLiteral("•")},
                                         {text, QStringLiteral("Faster")}}));
  // Nothing takes keyboard focus.
  QTest::mouseClick(w(), Qt::LeftButton, {}, centre_of(named(w(), "notesTitle")));
  QQuickItem* focused = w()->activeFocusItem();
  EXPECT_TRUE(!focused || focused == w()->contentItem()) << (focused ? focused->metaObject()->className() : "");
}

// The whole road: a tile's "Release notes" link, the handlers, a page from a
// loopback server, the overlay, and the close button.
TEST(NotesFromServer, MarkupShowsLiterallyAndNothingIsFetched) {
  NoOutsideNetwork no_network;
  TempHome home;
  FixtureServer fixtures;
  WindowHarness h;
  ASSERT_TRUE(h.window);
  register_handlers(h.state(), h.ctx);
  // A real image where the markup points, so a fetch would succeed.
  fixtures.set("/x.png", png_image(8, 8));
  fixtures.set("/notes/fresh.html",
               "<h2>Markup</h2><p>&lt;img src=&quot;@BASE@/x.png&quot;&gt; &lt;b&gt;bold&lt;/b&gt; &amp;amp;</p>"
               "<li>&lt;a href=&quot;@BASE@/x.png&quot;&gt;link&lt;/a&gt;</li>");
  ASSERT_TRUE(h.run(load_catalog_from(h.ctx, fixtures.base())));
  QQuickWindow* w = h.window->window();
  w->show();
  ASSERT_TRUE(hub::test::exposed(w));

  QQuickItem* link = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (QQuickItem* tile : all_named(w, "appTile"))
      if (tile->property("app_id").toString() == QStringLiteral("fresh")) link = named(tile, "releaseNotesText");
    return link != nullptr;
  }));
  QTest::mouseClick(w, Qt::LeftButton, {}, centre_of(link));
  ASSERT_TRUE(h.pump_until([&] { return rows(w).size() == 3u; }));
  EXPECT_EQ(text_of(named(w, "notesTitle")), QStringLiteral("Fresh 1.5"));
  const std::string base = fixtures.base();
  const std::string expected[] = {"Markup", "<img src=\"" + base + "/x.png\"> <b>bold</b> &amp;",
                                  "<a href=\"" + base + "/x.png\">link</a>"};
  auto found = rows(w);
  for (size_t i = 0; i < found.size(); ++i) {
    auto* text = named(found[i], "noteText");
    EXPECT_EQ(text_of(text).toStdString(), expected[i]) << i;
    EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText) << i;
  }
  // Drawn as text: as wide as its characters, not one image and a bold word.
  EXPECT_GT(named(found[1], "noteText")->property("contentWidth").toReal(), 200);
  EXPECT_EQ(fixtures.hits_of("/notes/fresh.html"), 1);
  // Give an image load every chance to start before looking at the log.
  for (int i = 0; i < 10; ++i) {
    w->update();
    QTest::qWait(50);
  }
  EXPECT_EQ(fixtures.hits_of("/x.png"), 0);

  // The close button closes it through the program's handler.
  QTest::mouseClick(w, Qt::LeftButton, {}, centre_of(named(w, "notesCloseButton")));
  ASSERT_TRUE(h.pump_until([&] { return named(w, "releaseNotesDialog") == nullptr; }));
  EXPECT_FALSE(h.state().release_notes_open());

  // And the backdrop does too.
  QTest::mouseClick(w, Qt::LeftButton, {}, centre_of(link));
  ASSERT_TRUE(h.pump_until([&] { return rows(w).size() == 3u; }));
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(10, 10));
  ASSERT_TRUE(h.pump_until([&] { return named(w, "releaseNotesDialog") == nullptr; }));
  EXPECT_EQ(fixtures.hits_of("/notes/fresh.html"), 2);
}

}  // namespace

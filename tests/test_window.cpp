/*
 * Tests the window built by MainWindow::create: its title, size limits, colour and the vertical
 * stack of named QML items, then how the list area takes up resizes and the support-log toast. It
 * also tests AppState on its own for defaults, handler callbacks and change signals. Items are
 * found by objectName, and geometry is read only after the wait.h helpers report the window
 * exposed and laid out.
 */
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "wait.h"
#include "window/main_window.h"

using namespace hub;
using hub::test::eventually;
using hub::test::laid_out;

namespace {
// findChild searches the whole tree by objectName and returns nullptr when nothing matches, which
// callers assert against.
QQuickItem* item(QQuickWindow* w, const char* name) { return w->findChild<QQuickItem*>(QString::fromLatin1(name)); }
}  // namespace

TEST(Window, TitleSizeLimitsAndColumn) {
  auto built = MainWindow::create();
  ASSERT_TRUE(built.ok()) << built.error();
  auto window = built.value();
  QQuickWindow* w = window->window();
  EXPECT_EQ(w->title(), QStringLiteral("Vantrel Hub"));
  EXPECT_EQ(w->minimumSize(), QSize(460, 420));
  EXPECT_EQ(w->maximumWidth(), 620);
  EXPECT_EQ(w->size(), QSize(500, 640));
  EXPECT_EQ(w->color(), QColor("#141414"));
  w->show();
  ASSERT_TRUE(hub::test::exposed(w));

  // The rows tile the window with no gaps: each y is the previous y plus its height, 0+72=73-1,
  // 73+514=587, 587+1=588, and 588+52=640, the full window height.
  struct Row {
    const char* name;
    qreal y, height;
  } rows[] = {{"headerBar", 0, 72},
              {"upperDivider", 72, 1},
              {"listArea", 73, 514},
              {"lowerDivider", 587, 1},
              {"footerBar", 588, 52}};
  for (const auto& r : rows) {
    auto* it = item(w, r.name);
    ASSERT_NE(it, nullptr) << r.name;
    EXPECT_EQ(it->y(), r.y) << r.name;
    EXPECT_EQ(it->height(), r.height) << r.name;
    EXPECT_EQ(it->width(), 500) << r.name;
  }

  // At the minimum size the list area keeps 420 - 126.
  w->resize(460, 420);
  // Resizing is asynchronous, so the test waits until the content item reports the new size before
  // it checks layout.
  ASSERT_TRUE(eventually([&] { return w->contentItem()->size() == QSizeF(460, 420); }));
  ASSERT_TRUE(laid_out(w));
  // 126 is the fixed rows: 72+1+1+52. The footer then sits at 73+294+1=368.
  EXPECT_EQ(item(w, "listArea")->height(), 294);
  EXPECT_EQ(item(w, "footerBar")->y(), 368);

  // The support-log row takes its height from the list area only.
  w->resize(500, 640);
  window->state().set_logs_status(QStringLiteral("Saved logs"));
  ASSERT_TRUE(eventually([&] { return w->contentItem()->size() == QSizeF(500, 640); }));
  ASSERT_TRUE(laid_out(w));
  auto* toast = item(w, "toastPlace");
  ASSERT_NE(toast, nullptr);
  // The toast shares the list area's 514 pixels instead of adding to them, so the footer keeps its
  // y of 588.
  EXPECT_EQ(item(w, "listArea")->height() + toast->height(), 514);
  EXPECT_EQ(item(w, "footerBar")->y(), 588);
  // An empty status removes the toast, and the list area gets its full height back.
  window->state().set_logs_status(QString());
  ASSERT_TRUE(laid_out(w));
  EXPECT_EQ(item(w, "listArea")->height(), 514);
}

TEST(Window, AppStateDefaultsAndCallbacks) {
  AppState s;
  EXPECT_EQ(s.hub_version(), QStringLiteral("dev"));
  EXPECT_FALSE(s.collecting_logs());
  EXPECT_FALSE(s.release_notes_open());
  EXPECT_EQ(s.tiles()->count(), 0);

  // Without a handler a callback does nothing; with one it gets the text.
  s.install_app(QStringLiteral("ferry"));
  std::string got;
  s.set_install_app_handler([&](const std::string& id) { got = id; });
  s.install_app(QStringLiteral("ferry"));
  EXPECT_EQ(got, "ferry");

  // Writing an equal value wakes nothing.
  int changes = 0;
  QObject::connect(&s, &AppState::logs_status_changed, [&] { ++changes; });
  s.set_logs_status(QStringLiteral("a"));
  s.set_logs_status(QStringLiteral("a"));
  s.set_logs_status(QString());
  // Only two of the three writes change the value ("a", then empty), so the repeated "a" adds no
  // signal.
  EXPECT_EQ(changes, 2);
}

// The tray's menu needs a widget application; the window must look the same
// under one as under the plain GUI application.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include "process.h"
#include "temp_dir.h"

namespace hub {
namespace {

using namespace std::chrono_literals;

TEST(WindowLook, TheSameUnderAWidgetApplication) {
  test::TempDir dir;
  QImage frames[2];
  const char* kinds[] = {"gui", "widgets"};
  for (int i = 0; i < 2; ++i) {
    const std::string file = (dir.path() / (std::string(kinds[i]) + ".png")).string();
    auto r = test::run_child({HUB_WINDOW_LOOK_HELPER, kinds[i], file},
                             {{"HOME", dir.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}}, 60s);
    ASSERT_EQ(r.exit_code, 0) << kinds[i] << ": " << r.err;
    frames[i] = QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(frames[i].isNull());
  }
  ASSERT_EQ(frames[0].size(), QSize(500, 640));
  ASSERT_EQ(frames[1].size(), frames[0].size());
  int differing = 0;
  for (int y = 0; y < frames[0].height(); ++y)
    for (int x = 0; x < frames[0].width(); ++x) differing += frames[0].pixel(x, y) != frames[1].pixel(x, y);
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace hub

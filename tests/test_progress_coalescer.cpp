#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <thread>

#include "window/main_window.h"
#include "window/progress_coalescer.h"
#include "window/window_message.h"

using namespace hub;

namespace {

class Coalescer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = MainWindow::create();
    ASSERT_TRUE(built.ok()) << built.error();
    window_ = built.value();
    TileRow row;
    row.app_id = QStringLiteral("a");
    row.state = 4;
    window_->state().tiles()->set_rows({row});
    install_window_dispatcher(&receiver_);
    handle_ = WindowHandle{std::this_thread::get_id(), window_};
  }
  void TearDown() override { remove_window_dispatcher(); }
  const TileRow& row() { return *window_->state().tiles()->row(0); }

  QObject receiver_;
  std::shared_ptr<MainWindow> window_;
  WindowHandle handle_;
};

TEST_F(Coalescer, NewestProgressWinsAndLaterMessagesKeepTheirOrder) {
  std::atomic<int> applied{0};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    for (int i = 1; i <= 20000; ++i)
      post_row_progress(handle_, {0, "a"}, i / 20000.0f, [&](TileRow& r, float v) {
        r.progress = v;
        ++applied;
      });
    // Posted after the last progress: it must see that progress applied first
    // and must not be undone by it.
    post_window_message(handle_, [&](MainWindow& w) {
      w.state().tiles()->update_row({0, "a"}, [](TileRow& r) {
        EXPECT_EQ(r.progress, 1.0f);
        r.state = 2;
        r.progress = 0;
      });
      finished = true;
    });
  });
  QTRY_VERIFY_WITH_TIMEOUT(finished.load(), 10000);
  worker.join();
  QTest::qWait(50);  // any flush still scheduled finds nothing left
  EXPECT_EQ(row().state, 2);
  EXPECT_EQ(row().progress, 0.0f);
  EXPECT_GE(applied.load(), 1);
  EXPECT_LT(applied.load(), 20000);
}

TEST_F(Coalescer, ProgressAloneIsApplied) {
  post_row_progress(handle_, {0, "a"}, 0.25f, [](TileRow& r, float v) { r.progress = v; });
  post_row_progress(handle_, {0, "a"}, 0.5f, [](TileRow& r, float v) { r.progress = v; });
  QTRY_COMPARE_WITH_TIMEOUT(row().progress, 0.5f, 5000);
  // Another application's id at that position: dropped.
  post_row_progress(handle_, {0, "other"}, 0.9f, [](TileRow& r, float v) { r.progress = v; });
  QTest::qWait(50);
  EXPECT_EQ(row().progress, 0.5f);
}

TEST_F(Coalescer, DroppedScheduleDoesNotStopLaterProgress) {
  remove_window_dispatcher();
  post_row_progress(handle_, {0, "a"}, 0.3f, [](TileRow& r, float v) { r.progress = v; });
  QTest::qWait(30);
  install_window_dispatcher(&receiver_);
  post_row_progress(handle_, {0, "a"}, 0.7f, [](TileRow& r, float v) { r.progress = v; });
  QTRY_COMPARE_WITH_TIMEOUT(row().progress, 0.7f, 5000);
}

}  // namespace

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <memory>
#include <thread>

#include "wait.h"
#include "window/main_window.h"
#include "window/progress_coalescer.h"
#include "window/window_message.h"

using namespace hub;
using hub::test::eventually;

namespace {

class Coalescer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = MainWindow::create();
    ASSERT_TRUE(built.ok()) << built.error();
    window_ = built.value();
    TileRow a, b;
    a.app_id = QStringLiteral("a");
    a.state = 4;
    b.app_id = QStringLiteral("b");
    b.state = 4;
    window_->state().tiles()->set_rows({a, b});
    install_window_dispatcher(&receiver_);
    handle_ = WindowHandle{std::this_thread::get_id(), window_};
  }
  void TearDown() override { remove_window_dispatcher(); }
  const TileRow& row() { return *window_->state().tiles()->row(0); }

  // Waits until every flush of row progress scheduled so far has run: a
  // fraction posted now for the other row is applied by the flush already
  // scheduled, or by a new one, together with whatever is still pending.
  bool flushes_done() {
    auto applied = std::make_shared<bool>(false);
    post_row_progress(handle_, {1, "b"}, 1.0f, [applied](TileRow& r, float v) {
      r.progress = v;
      *applied = true;
    });
    return eventually([&] { return *applied; });
  }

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
  const bool done = eventually([&] { return finished.load(); });
  worker.join();
  ASSERT_TRUE(done);
  // A flush still scheduled would find nothing left of row "a".
  ASSERT_TRUE(flushes_done());
  EXPECT_EQ(row().state, 2);
  EXPECT_EQ(row().progress, 0.0f);
  EXPECT_GE(applied.load(), 1);
  EXPECT_LT(applied.load(), 20000);
}

TEST_F(Coalescer, ProgressAloneIsApplied) {
  post_row_progress(handle_, {0, "a"}, 0.25f, [](TileRow& r, float v) { r.progress = v; });
  post_row_progress(handle_, {0, "a"}, 0.5f, [](TileRow& r, float v) { r.progress = v; });
  ASSERT_TRUE(eventually([&] { return row().progress == 0.5f; })) << row().progress;
  // Another application's id at that position: dropped.
  post_row_progress(handle_, {0, "other"}, 0.9f, [](TileRow& r, float v) { r.progress = v; });
  ASSERT_TRUE(flushes_done());
  EXPECT_EQ(row().progress, 0.5f);
}

TEST_F(Coalescer, DroppedScheduleDoesNotStopLaterProgress) {
  remove_window_dispatcher();
  post_row_progress(handle_, {0, "a"}, 0.3f, [](TileRow& r, float v) { r.progress = v; });  // dropped at once
  install_window_dispatcher(&receiver_);
  post_row_progress(handle_, {0, "a"}, 0.7f, [](TileRow& r, float v) { r.progress = v; });
  EXPECT_TRUE(eventually([&] { return row().progress == 0.7f; })) << row().progress;
}

}  // namespace

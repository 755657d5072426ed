// Install and plug-in download through the real window's tile list: what the
// tile rows show, in order, and their in-place updates.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <chrono>
#include <thread>

#include "install_env.h"
#include "installer/callbacks.h"
#include "installer/install_task.h"
#include "installer/running_set.h"
#include "window/main_window.h"
#include "window/tile_model.h"
#include "window/tiles.h"
#include "window/window_events.h"
#include "window/window_message.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {

// One snapshot of row 0 per change the model reports, so tests can check the order of states and
// not only the final one.
struct Seen {
  int state;
  float progress;
  std::string message;
};

// Each test gets a real window on this thread and a context whose install events reach that window
// through the dispatcher. The tile list is seeded with two rows: row 0, "example", Available, and
// row 1, "plug", DownloadOnly.
class WindowFlow : public InstallEnv {
 protected:
  std::shared_ptr<MainWindow> window;
  QObject dispatcher;
  std::vector<Seen> seen;  // every change of row 0, in order

  void SetUp() override {
    InstallEnv::SetUp();
    if (IsSkipped()) return;
    auto built = MainWindow::create();
    ASSERT_TRUE(built.ok()) << built.error();
    window = built.value();
    // The dispatcher is installed before the context is made, and TearDown removes it before the
    // environment goes.
    install_window_dispatcher(&dispatcher);
    make_context(window_events(WindowHandle{std::this_thread::get_id(), window}));

    TileRow r0, r1;
    r0.app_id = "example";
    r0.state = static_cast<int>(TileState::Available);
    r1.app_id = "plug";
    r1.state = static_cast<int>(TileState::DownloadOnly);
    tiles().set_rows({r0, r1});
    // The row is read back when the signal arrives, so each entry is what row 0 held at that
    // moment. Using the dispatcher as the connection's context ends the connection when the
    // fixture is destroyed.
    QObject::connect(&tiles(), &QAbstractItemModel::dataChanged, &dispatcher, [this](const QModelIndex& i) {
      if (i.row() != 0) return;
      const TileRow* row = tiles().row(0);
      seen.push_back({row->state, row->progress, row->message.toStdString()});
    });
  }

  void TearDown() override {
    remove_window_dispatcher();
    InstallEnv::TearDown();
  }

  // This dereferences the window, so it is valid only while the window is alive.
  TileListModel& tiles() { return *window->state().tiles(); }
  const TileRow& row(int i) { return *tiles().row(i); }

  // Handles window messages until `done` holds (or 60 s pass).
  void pump_until(const std::function<bool()>& done) {
    // The 60 s cap stops a stuck flow from hanging the run; the assertions that follow then report
    // the state it reached.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // This handles messages for at most 20 ms per pass, and the short sleep keeps the loop from
      // spinning.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(2ms);
    }
    // A last pass delivers messages posted just as `done` became true.
    QCoreApplication::processEvents();
  }
};

}  // namespace

TEST_F(WindowFlow, InstallShowsDownloadingInstallingInstalled) {
  std::string v1 = zip_of_bundle("1.0");
  server.serve("/rel/Example.zip", v1);
  server.start();
  set_release("/rel/Example.zip", key.sign(v1));
  on_install_app(ctx, "example");
  // Waiting for the running set to clear as well as for Installed means the second install below
  // cannot find the first still registered.
  pump_until([this] { return !running_installs().contains("example") && row(0).state == int(TileState::Installed); });
  EXPECT_EQ(row(0).state, int(TileState::Installed)) << row(0).message.toStdString();
  EXPECT_EQ(row(0).installed_version, QStringLiteral("1.0"));
  EXPECT_EQ(row(0).progress, 0.0f);
  EXPECT_TRUE(row(0).message.isEmpty());
  // Downloading (0) first, Installing at 1, then Installed.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().state, int(TileState::Downloading));
  EXPECT_EQ(seen.front().progress, 0.0f);
  EXPECT_EQ(seen[seen.size() - 2].state, int(TileState::Installing));
  EXPECT_EQ(seen.back().state, int(TileState::Installed));

  // A refused release: Failed with the reason, the last progress kept.
  set_release("/rel/Example.zip", std::nullopt);
  on_install_app(ctx, "example");
  pump_until([this] { return !running_installs().contains("example") && row(0).state == int(TileState::Failed); });
  EXPECT_EQ(row(0).state, int(TileState::Failed));
  EXPECT_EQ(row(0).message, QStringLiteral("no signature in appcast; refusing to install"));
  EXPECT_EQ(row(0).progress, 1.0f);
}

TEST_F(WindowFlow, PlugInDownloadShowsDownloadedOrDownloadAgain) {
  server.serve("/mac/Plug.zip", "plug-in bytes");
  server.start();
  set_plug_in_url("/mac/Plug.zip");
  on_download_app(ctx, "plug");
  // This is row 1, so `seen`, which only records row 0, stays untouched here.
  pump_until([this] { return row(1).state == int(TileState::Downloaded); });
  EXPECT_EQ(row(1).state, int(TileState::Downloaded)) << row(1).message.toStdString();
  EXPECT_EQ(row(1).progress, 0.0f);

  // A 404 offers Download again, with the reason and no progress.
  set_plug_in_url("/mac/Missing.zip");
  on_download_app(ctx, "plug");
  pump_until([this] { return row(1).state == int(TileState::DownloadOnly); });
  EXPECT_EQ(row(1).state, int(TileState::DownloadOnly));
  // rfind from position 0 checks only that the message starts with this text.
  EXPECT_EQ(row(1).message.toStdString().rfind("download failed: HTTP status client error (404 Not Found)", 0), 0u);
  EXPECT_EQ(row(1).progress, 0.0f);
}

TEST_F(WindowFlow, UpdatesAddressTheRowByPositionAndId) {
  // A replaced catalog moves the application elsewhere: the stale position
  // must not land on another application's tile.
  apply_install_failed(*window, {1, "example"}, "x");
  EXPECT_EQ(row(1).message, QString());
  // At 0.999 the row is still Downloading; only full progress switches it to Installing, as the
  // next two lines check.
  tiles().update_row({0, "example"}, [](TileRow& r) { set_install_progress(r, 0.999f); });
  EXPECT_EQ(row(0).state, int(TileState::Downloading));
  tiles().update_row({0, "example"}, [](TileRow& r) { set_install_progress(r, 1.0f); });
  EXPECT_EQ(row(0).state, int(TileState::Installing));
  apply_install_failed(*window, {0, "example"}, "boom");
  EXPECT_EQ(row(0).progress, 1.0f);
  apply_download_failed(*window, {0, "example"}, "boom");
  EXPECT_EQ(row(0).progress, 0.0f);
  EXPECT_EQ(row(0).state, int(TileState::DownloadOnly));
  // An empty version string leaves installed_version empty while the state still becomes
  // Installed.
  apply_install_done(*window, {0, "example"}, "");
  EXPECT_EQ(row(0).installed_version, QString());
  EXPECT_EQ(row(0).state, int(TileState::Installed));
  // Only two rows exist, so position 5 matches none and changes nothing.
  apply_install_failed(*window, {5, "example"}, no_release_info_text);  // out of range: nothing
  // After the window is gone, posted updates do nothing.
  std::weak_ptr<MainWindow> weak = window;
  // Dropping the fixture's pointer is expected to free the window, so the late event must find no
  // window to update.
  window.reset();
  ctx.events.get<InstallEvents>()->on_install_failed({0, "example"}, "late");
  QCoreApplication::processEvents();
  EXPECT_TRUE(weak.expired());
}

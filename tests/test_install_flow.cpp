// Install, update and plug-in download end to end: the real window's tile
// list, the task runtime, a local HTTP server, the stand-in tools, and
// signed fixture archives and disk images.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "catalog/lookup.h"
#include "catalog/installed_apps.h"
#include "installer/install_task.h"
#include "installer_fixtures.h"
#include "saved_env.h"
#include "window/main_window.h"
#include "installer/staging.h"
#include "test_server.h"
#include "installer/install_events.h"
#include "window/tile_model.h"
#include "window/tiles.h"
#include "window/window_events.h"
#include "window/window_message.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {


struct Seen {
  int state;
  float progress;
  std::string message;
};

class Flow : public ::testing::Test {
 protected:
  SavedEnv env;
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path tmp = dir.path() / "tmp";
  fs::path apps = dir.path() / "Applications";
  fs::path fixtures = dir.path() / "fixtures";
  fs::path tool_log = dir.path() / "tools.log";
  fs::path open_log = dir.path() / "open.log";
  SigningKey key;
  TestServer server;
  std::shared_ptr<MainWindow> window;
  QObject dispatcher;
  HubContext ctx;
  std::vector<Seen> seen;  // every change of row 0, in order

  void SetUp() override {
#ifndef HUB_TEST_OVERRIDES
    GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
    for (const auto& d : {home, tmp, apps, fixtures, dir.path() / "bin"}) fs::create_directories(d);
    env.set("HOME", home.string());
    env.set("TMPDIR", tmp.string());
    env.set("VANTREL_HUB_APPLICATIONS_DIR", apps.string());
    env.set("VANTREL_HUB_RELEASE_PUBLIC_KEY", key.public_key());
    env.set("VANTREL_HUB_TOOLS_DIR", tool("").string());
    env.set("VANTREL_HUB_TOOL_LOG", tool_log.string());
    env.set("VANTREL_HUB_OPEN_LOG", open_log.string());
    // Nothing reaches this machine's desktop: a file manager that does nothing.
    write_file(dir.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms(0755));
    const char* path = std::getenv("PATH");
    env.set("PATH", (dir.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));

    auto built = MainWindow::create();
    ASSERT_TRUE(built.ok()) << built.error();
    window = built.value();
    install_window_dispatcher(&dispatcher);

    ctx = HubContext::create(std::make_shared<TaskRuntime>(),
                             HttpClient::create(HttpClient::default_settings()).value(),
                             window_events(WindowHandle{std::this_thread::get_id(), window}));

    AppRecord example;
    example.id = "example";
    example.name = "Example";
    example.bundle_name = "Example.app";
    AppRecord plug;
    plug.id = "plug";
    plug.name = "Plug";
    plug.bundle_name = "Plug.app";
    ctx.catalog->records = {example, plug};

    TileRow r0, r1;
    r0.app_id = "example";
    r0.state = static_cast<int>(TileState::Available);
    r1.app_id = "plug";
    r1.state = static_cast<int>(TileState::DownloadOnly);
    tiles().set_rows({r0, r1});
    QObject::connect(&tiles(), &QAbstractItemModel::dataChanged, &dispatcher, [this](const QModelIndex& i) {
      if (i.row() != 0) return;
      const TileRow* row = tiles().row(0);
      seen.push_back({row->state, row->progress, row->message.toStdString()});
    });
  }

  void TearDown() override {
    remove_window_dispatcher();
    if (ctx.runtime) ctx.runtime->shutdown();
    ctx = HubContext{};  // the client's idle connections close before the server stops
    server.stop();
  }

  TileListModel& tiles() { return *window->state().tiles(); }
  const TileRow& row(int i) { return *tiles().row(i); }

  void set_release(const std::string& path, std::optional<std::string> signature,
                   std::optional<std::string> type = std::nullopt) {
    FeedEntry e;
    e.version = "9.9";
    e.url = server.url(path);
    e.ed_signature = std::move(signature);
    e.type = std::move(type);
    std::lock_guard lock(ctx.feeds->mutex);
    ctx.feeds->entries["example"] = e;
  }

  // Waits until the row leaves the busy states (or 60 s pass).
  void wait_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(2ms);
    }
    QCoreApplication::processEvents();
  }
  // Presses Install on a tile put back to Available, and waits for the end.
  void install() {
    tiles().update_row({0, "example"}, [](TileRow& r) {
      r.state = int(TileState::Available);
      r.message.clear();
      r.progress = 0;
    });
    seen.clear();
    on_install_app(ctx, "example");
    wait_until([this] {
      int s = row(0).state;
      return !install_running("example") && (s == int(TileState::Installed) || s == int(TileState::Failed));
    });
  }

  std::string zip_of_bundle(const std::string& version, bool binary = false, const std::string& name = "Example.app") {
    fs::path src = fixtures / ("src-" + version);
    fs::remove_all(src);
    fs::path bundle = make_bundle(src, name, version, binary);
    fs::path zip = fixtures / ("Example-" + version + ".zip");
    fs::remove(zip);
    zip_folder(bundle, zip);
    return read_file(zip);
  }

  std::vector<std::string> staging_entries() { return tree_listing(tmp / "VantrelHub"); }
  std::vector<std::string> tool_lines() { return read_lines(tool_log); }
};

}  // namespace

TEST_F(Flow, FreshInstallThenUpdate) {
  std::string v1 = zip_of_bundle("1.0");
  std::string v2 = zip_of_bundle("2.0", true);
  std::string* current = &v1;
  server.server().Get("/rel/Example.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(*current, "application/zip");
  });
  server.start();
  set_release("/rel/Example.zip", key.sign(v1));
  fs::remove(tool_log);
  install();
  EXPECT_EQ(row(0).state, int(TileState::Installed)) << row(0).message.toStdString();
  EXPECT_EQ(row(0).installed_version, QStringLiteral("1.0"));
  EXPECT_EQ(row(0).progress, 0.0f);
  EXPECT_TRUE(row(0).message.isEmpty());
  EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0");
  EXPECT_TRUE(fs::is_symlink(apps / "Example.app" / "Contents" / "current"));
  EXPECT_TRUE(staging_entries().empty());
  // Downloading (0) first, Installing at 1, then Installed.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().state, int(TileState::Downloading));
  EXPECT_EQ(seen.front().progress, 0.0f);
  EXPECT_EQ(seen[seen.size() - 2].state, int(TileState::Installing));
  EXPECT_EQ(seen.back().state, int(TileState::Installed));
  // The tools ran with the command lines of macOS.
  auto lines = tool_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ditto\t-x\t-k\t" + (tmp / "VantrelHub" / "Example.zip").string() + "\t" +
                               (tmp / "VantrelHub" / "zip-").string(),
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("ditto\t" + (tmp / "VantrelHub" / "zip-").string(), 0), 0u) << lines[1];

  current = &v2;
  set_release("/rel/Example.zip", key.sign(v2));
  install();
  EXPECT_EQ(row(0).state, int(TileState::Installed)) << row(0).message.toStdString();
  EXPECT_EQ(row(0).installed_version, QStringLiteral("2.0"));
  EXPECT_EQ(tree_listing(apps), tree_listing(fixtures / "src-2.0"));
  EXPECT_TRUE(staging_entries().empty());
}

TEST_F(Flow, RefusedReleasesChangeNothing) {
  std::string good = zip_of_bundle("1.0");
  std::string tampered = good;
  tampered[tampered.size() / 2] ^= 0x20;
  SigningKey other;
  std::string sig = key.sign(good);
  server.serve("/rel/Example.zip", good);
  server.serve("/bad/Example.zip", tampered);
  server.start();
  make_bundle(apps, "Example.app", "0.5");
  auto before = tree_listing(apps);
  struct Case {
    const char* label;
    std::string path;
    std::optional<std::string> signature;
    std::string message;
  } cases[] = {
      {"tampered", "/bad/Example.zip", sig, "signature verification failed; download may be tampered"},
      {"other key", "/rel/Example.zip", other.sign(good), "signature verification failed; download may be tampered"},
      {"missing", "/rel/Example.zip", std::nullopt, "no signature in appcast; refusing to install"},
      {"malformed", "/rel/Example.zip", "%%%not-base64", "signature verification failed; download may be tampered"},
      {"short", "/rel/Example.zip", sig.substr(0, 40) + "==", "signature verification failed; download may be tampered"},
  };
  for (const auto& c : cases) {
    fs::remove(tool_log);
    set_release(c.path, c.signature);
    install();
    EXPECT_EQ(row(0).state, int(TileState::Failed)) << c.label;
    EXPECT_EQ(row(0).message.toStdString(), c.message) << c.label;
    EXPECT_EQ(tree_listing(apps), before) << c.label;
    EXPECT_FALSE(fs::exists(tool_log)) << c.label << ": something was unpacked";
    // The download itself stays in the staging folder.
    EXPECT_EQ(staging_entries(), std::vector<std::string>{"Example.zip"}) << c.label;
    // Installing was reached before the refusal.
    bool installing = false;
    for (auto& s : seen) installing |= s.state == int(TileState::Installing);
    EXPECT_TRUE(installing) << c.label;
  }
}

TEST_F(Flow, DiskImagesByTypeAndByExtension) {
  fs::path content = fixtures / "volume";
  make_bundle(content, "Example.app", "3.0");
  fs::create_directories(content / "Extras");
  fs::path iso = fixtures / "image.iso";
  iso_of(content, iso);
  std::string image = read_file(iso);
  fs::remove(tool_log);
  server.serve("/rel/Example.dmg", image);
  server.serve("/typed/Example.zip", image);
  server.start();
  struct Case {
    std::string path;
    std::optional<std::string> type;
  } cases[] = {{"/rel/Example.dmg", std::nullopt}, {"/typed/Example.zip", "application/x-apple-diskimage"}};
  for (const auto& c : cases) {
    fs::remove_all(apps / "Example.app");
    fs::remove(tool_log);
    set_release(c.path, key.sign(image), c.type);
    install();
    EXPECT_EQ(row(0).state, int(TileState::Installed)) << c.path << ": " << row(0).message.toStdString();
    EXPECT_EQ(row(0).installed_version, QStringLiteral("3.0")) << c.path;
    EXPECT_TRUE(staging_entries().empty()) << c.path;
    auto lines = tool_lines();
    ASSERT_EQ(lines.size(), 3u) << c.path;
    std::string file = (tmp / "VantrelHub" / fs::path(c.path).filename()).string();
    EXPECT_EQ(lines[0].rfind("hdiutil\tattach\t-nobrowse\t-noverify\t-plist\t-mountpoint\t" +
                                 (tmp / "VantrelHub" / "mnt-").string(),
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].rfind('\t') + 1), file);
    EXPECT_EQ(lines[2].rfind("hdiutil\tdetach\t/dev/disk", 0), 0u) << lines[2];
    EXPECT_EQ(lines[2].find("s1"), std::string::npos) << lines[2];
  }
}

TEST_F(Flow, ArchivesThatHoldNoInstallableBundle) {
  fs::path nested = fixtures / "nested";
  make_bundle(nested / "Folder", "Example.app", "1.0");
  zip_folder(nested / "Folder", fixtures / "nested.zip");
  write_raw_zip(fixtures / "linked.zip", {{"Example.app", "", home.string()}});
  write_raw_zip(fixtures / "escape.zip", {{"Example.app/", "", "", true}, {"../../escaped", "x"}});
  write_raw_zip(fixtures / "absolute.zip", {{(home / "absolute").string(), "x"}});
  std::map<std::string, std::string> bodies = {
      {"/a/Example.zip", read_file(fixtures / "nested.zip")},  {"/b/Example.ZIP", read_file(fixtures / "linked.zip")},
      {"/c/Example.zip", read_file(fixtures / "escape.zip")},  {"/d/Example.zip", read_file(fixtures / "absolute.zip")},
      {"/e/Example.tar.gz", "not installable"},
  };
  for (const auto& [path, body] : bodies) server.serve(path, body);
  server.start();
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {"/a/Example.zip", "no .app found in archive"},
      {"/b/Example.ZIP", "no .app found in archive"},
      {"/c/Example.zip", "unzip failed: ditto: "},
      {"/d/Example.zip", "unzip failed: ditto: "},
      {"/e/Example.tar.gz", "unsupported installer type for Example"},
  };
  for (const auto& c : cases) {
    set_release(c.path, key.sign(bodies[c.path]));
    install();
    EXPECT_EQ(row(0).state, int(TileState::Failed)) << c.path;
    EXPECT_EQ(row(0).message.toStdString().rfind(c.prefix, 0), 0u) << c.path << ": " << row(0).message.toStdString();
    EXPECT_TRUE(fs::is_empty(apps)) << c.path;
    EXPECT_TRUE(tree_listing(home).empty()) << c.path;
    EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.path;
    // Only the download itself is left in staging.
    EXPECT_EQ(staging_entries().size(), 1u) << c.path;
    fs::remove_all(tmp / "VantrelHub");
  }
}

TEST_F(Flow, TransferFailuresAndMissingRelease) {
  server.server().Get("/cut/Example.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(500000, "application/zip", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write(std::string(2000, 'z').data(), 2000);
      return false;
    });
  });
  server.start();
  install();  // no feed entry yet
  EXPECT_EQ(row(0).state, int(TileState::Failed));
  EXPECT_EQ(row(0).message, QStringLiteral("no release information"));

  set_release("/none/Example.zip", "c2ln");
  install();
  EXPECT_EQ(row(0).message.toStdString(), "download failed: HTTP status client error (404 Not Found) for url (" +
                                              server.url("/none/Example.zip") + ")");
  EXPECT_TRUE(staging_entries().empty());

  set_release("/cut/Example.zip", "c2ln");
  install();
  EXPECT_EQ(row(0).message.toStdString().rfind("download interrupted: error decoding response body: ", 0), 0u)
      << row(0).message.toStdString();
  EXPECT_GT(row(0).progress, 0.0f);  // a failed install keeps the last progress
  EXPECT_TRUE(fs::is_empty(apps));
}

TEST_F(Flow, OneInstallPerApplicationAtATime) {
  std::string body = zip_of_bundle("1.0");
  std::atomic<int> requests{0};
  std::atomic<bool> release{false};
  server.server().Get("/slow/Example.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content(body, "application/zip");
  });
  server.start();
  set_release("/slow/Example.zip", key.sign(body));
  on_install_app(ctx, "example");
  wait_until([&] { return requests.load() == 1; });
  on_install_app(ctx, "example");
  on_install_app(ctx, "example");
  std::this_thread::sleep_for(200ms);
  release = true;
  wait_until([this] { return !install_running("example") && row(0).state == int(TileState::Installed); });
  EXPECT_EQ(row(0).state, int(TileState::Installed)) << row(0).message.toStdString();
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(Flow, PlugInDownloadRevealAndLaunch) {
  {
    std::lock_guard lock(ctx.catalog->mutex);
    ctx.catalog->records[1].any_download_url = server.url("/any/Plug.pkg");
  }
  server.serve("/mac/Plug.zip", "plug-in bytes");
  server.start();
  {
    std::lock_guard lock(ctx.catalog->mutex);
    ctx.catalog->records[1].download_url = server.url("/mac/Plug.zip");
  }
  on_download_app(ctx, "plug");
  wait_until([this] { return row(1).state == int(TileState::Downloaded); });
  EXPECT_EQ(row(1).state, int(TileState::Downloaded)) << row(1).message.toStdString();
  fs::path saved = home / "Downloads" / "Plug.zip";
  EXPECT_EQ(read_file(saved), "plug-in bytes");
  std::string reveal = "open\t-R\t" + saved.string() + "\n";
  wait_until([&] { return read_file(open_log) == reveal; });
  EXPECT_EQ(read_file(open_log), reveal);

  // "Show" reveals the same place, even after the file is gone.
  fs::remove(saved);
  on_reveal_download(ctx, "plug");
  wait_until([&] { return read_file(open_log) == reveal + reveal; });
  EXPECT_EQ(read_file(open_log), reveal + reveal);

  // A 404 leaves no file and offers Download again.
  {
    std::lock_guard lock(ctx.catalog->mutex);
    ctx.catalog->records[1].download_url = server.url("/mac/Missing.zip");
  }
  on_download_app(ctx, "plug");
  wait_until([this] { return row(1).state == int(TileState::DownloadOnly); });
  EXPECT_EQ(row(1).message.toStdString().rfind("download failed: HTTP status client error (404 Not Found)", 0), 0u);
  EXPECT_EQ(row(1).progress, 0.0f);
  EXPECT_FALSE(fs::exists(home / "Downloads" / "Missing.zip"));

  // Launch does nothing for an application that is not installed, and opens
  // the installed bundle otherwise.
  fs::remove(open_log);
  on_launch_app(ctx, "example");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(open_log));
  make_bundle(apps, "Example.app", "1.0");
  on_launch_app(ctx, "example");
  wait_until([&] { return fs::exists(open_log) && !read_file(open_log).empty(); });
  EXPECT_EQ(read_file(open_log), "open\t--\t" + (apps / "Example.app").string() + "\n");
}

TEST_F(Flow, UpdatesAddressTheRowByPositionAndId) {
  // A replaced catalog moves the application elsewhere: the stale position
  // must not land on another application's tile.
  apply_install_failed(*window, {1, "example"}, "x");
  EXPECT_EQ(row(1).message, QString());
  tiles().update_row({0, "example"}, [](TileRow& r) { set_install_progress(r, 0.999f); });
  EXPECT_EQ(row(0).state, int(TileState::Downloading));
  tiles().update_row({0, "example"}, [](TileRow& r) { set_install_progress(r, 1.0f); });
  EXPECT_EQ(row(0).state, int(TileState::Installing));
  apply_install_failed(*window, {0, "example"}, "boom");
  EXPECT_EQ(row(0).progress, 1.0f);
  apply_download_failed(*window, {0, "example"}, "boom");
  EXPECT_EQ(row(0).progress, 0.0f);
  EXPECT_EQ(row(0).state, int(TileState::DownloadOnly));
  apply_install_done(*window, {0, "example"}, "");
  EXPECT_EQ(row(0).installed_version, QString());
  EXPECT_EQ(row(0).state, int(TileState::Installed));
  apply_install_failed(*window, {5, "example"}, no_release_info_text);  // out of range: nothing
  // After the window is gone, posted updates do nothing.
  std::weak_ptr<MainWindow> weak = window;
  window.reset();
  ctx.events.install->on_install_failed({0, "example"}, "late");
  QCoreApplication::processEvents();
  EXPECT_TRUE(weak.expired());
}

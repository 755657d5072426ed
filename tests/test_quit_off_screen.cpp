// A quit that waits while an install tidies up shows nothing on the screen
// meanwhile: the window and the tray icon leave it first. interrupt_helper
// stands for the program, with its window and tray icon, on a desktop of its
// own; its install holds in the disk image's detach until the test lets it go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "catalog/installed_apps.h"
#include "desktop_session.h"
#include "installer_fixtures.h"
#include "process.h"
#include "test_server.h"
#include "tray_client.h"
#include "wait.h"
#include "wait_until.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {

std::string helper_path() { return (fs::path(program_path()).parent_path() / "interrupt_helper").string(); }

// The tray the icon sits in: an XEmbed tray (trayer) or a StatusNotifierItem host.
enum class Tray { XEmbed, StatusNotifier };

class QuitOffScreen : public ::testing::TestWithParam<Tray> {};

TEST_P(QuitOffScreen, NoWindowNorTrayIconWhileAnInstallTidiesUp) {
#ifndef HUB_TEST_OVERRIDES
  GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
  const bool xembed = GetParam() == Tray::XEmbed;
  TempDir dir;
  const fs::path home = dir.path() / "home", tmp = dir.path() / "tmp", apps = dir.path() / "Applications",
                 tools = dir.path() / "tools", fifo = dir.path() / "hold.fifo", hold_log = dir.path() / "hold.log",
                 helper_log = dir.path() / "helper.log";
  for (const auto& d : {home, tmp, apps, tools}) fs::create_directories(d);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // hdiutil holds before it detaches the image, once the bundle is in place.
  write_file(tools / "hdiutil",
             "#!/bin/sh\n"
             "if [ \"$1\" = detach ]; then echo $$ >> \"$HOLD_LOG\"; read x < \"$HOLD_FIFO\"; fi\n"
             "exec \"" +
                 tool("hdiutil").string() + "\" \"$@\"\n");
  fs::permissions(tools / "hdiutil", fs::perms(0755));
  fs::create_symlink(tool("ditto"), tools / "ditto");

  SigningKey key;
  make_bundle(apps, "Example.app", "1.0");
  make_bundle(dir.path() / "src", "Example.app", "2.0");
  const fs::path image = dir.path() / "Example-2.0.dmg";
  iso_of(dir.path() / "src", image);
  const std::string body = read_file(image);
  TestServer server;
  server.server().Get("/Example-2.0.dmg", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  server.start();

  std::optional<Trayer> trayer;
  std::optional<TrayHost> host;
  if (xembed) {
    trayer.emplace();
    ASSERT_TRUE(trayer->ready) << "trayer did not come up";
  } else {
    host.emplace();
  }
  XDisplay x;
  ASSERT_TRUE(x.ok());
  Process helper(
      {helper_path(), "install", server.url("/Example-2.0.dmg"), key.sign(body), "application/x-apple-diskimage"},
      {{"HOME", home.string()},
       {"TMPDIR", tmp.string()},
       {"XDG_CONFIG_HOME", ""},
       {"VANTREL_HUB_APPLICATIONS_DIR", apps.string()},
       {"VANTREL_HUB_RELEASE_PUBLIC_KEY", key.public_key()},
       {"VANTREL_HUB_TOOLS_DIR", tools.string()},
       {"HOLD_FIFO", fifo.string()},
       {"HOLD_LOG", hold_log.string()},
       {"HELPER_LOG", helper_log.string()},
       {"VANTREL_HUB_LOG", "debug"},
       {"HELPER_WINDOW", "1"},
       // The catalog and the announcements are the build's: their requests fail at once.
       {"all_proxy", "http://127.0.0.1:9"},
       {"no_proxy", "127.0.0.1"}});
  ASSERT_TRUE(helper.started());
  const pid_t pid = helper.pid();
  const auto window_mapped = [&] {
    auto w = x.main_window(pid);
    return w && w->mapped;
  };
  const auto tray_icon_shown = [&] { return xembed ? x.tray_icon_docked(pid) : !tray_items().empty(); };
  ASSERT_TRUE(eventually([&] { return window_mapped() && tray_icon_shown(); }))
      << "window " << (window_mapped() ? "shown" : "not shown") << ", tray icon "
      << (tray_icon_shown() ? "shown" : "not shown") << (helper.wait(0ms) ? ", the helper has ended" : "") << "\n"
      << read_file(helper_log);
  ASSERT_TRUE(eventually([&] { return !read_lines(hold_log).empty(); })) << "the install never reached its detach";
  const pid_t detach = std::stoi(read_lines(hold_log).front());
  // Whether the detach still holds (a zombie has ended): the quit has not
  // given up on the tidy-up yet.
  const auto tidying_up = [&] {
    std::ifstream stat("/proc/" + std::to_string(detach) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
  };

  helper.signal(SIGTERM);
  // The quit waits for the detach, which holds: meanwhile nothing is on the screen.
  EXPECT_TRUE(eventually([&] { return !window_mapped() && !tray_icon_shown(); }));
  EXPECT_TRUE(tidying_up()) << "off the screen only once the tidy-up was given up";

  int fd = -1;
  ASSERT_TRUE(wait_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s));
  (void)!::write(fd, "\n", 1);
  ::close(fd);
  const auto status = helper.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(bundle_version(apps / "Example.app"), "2.0");
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Trays, QuitOffScreen, ::testing::Values(Tray::XEmbed, Tray::StatusNotifier),
                         [](const auto& info) { return info.param == Tray::XEmbed ? "xembed" : "status_notifier"; });

}  // namespace

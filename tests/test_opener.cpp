/*
 * Tests link opening, bundle launching and folder reveal against a tools directory beside the test
 * program. That directory's "open" logs each call as tab-separated arguments to
 * VANTREL_HUB_OPEN_LOG. PATH holds only a bin directory whose xdg-open appends each argument, one
 * per line, to FAKE_XDG_LOG. A log that does not exist therefore means nothing reached that tool.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "log_capture.h"
#include "platform/opener.h"
#include "process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace fs = std::filesystem;
using hub::test::read_file;
using hub::test::write_file;

namespace {

fs::path tools() { return fs::path(hub::test::program_path()).parent_path() / "macos-tools"; }

void make_executable(const fs::path& p, const std::string& body) {
  write_file(p, body);
  // owner_all replaces the file's permission bits, so the script is readable, writable and
  // runnable by its owner only.
  fs::permissions(p, fs::perms::owner_all);
}

// It also requires a non-zero size, so a file that has been created but not yet written does not
// count. The error_code overloads return false rather than throw if the file is not there yet.
bool wait_for_file(const fs::path& p) {
  return hub::test::wait_until([&] {
    std::error_code ec;
    return fs::exists(p, ec) && fs::file_size(p, ec) > 0;
  });
}

// The real stand-in "open", with a fake xdg-open (and no D-Bus tools) on PATH
// so nothing reaches this machine's desktop.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    make_executable(bin() / "xdg-open",
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_XDG_LOG\"; done\n");
    setenv("VANTREL_HUB_TOOLS_DIR", tools().c_str(), 1);
    setenv("VANTREL_HUB_OPEN_LOG", open_log().c_str(), 1);
    setenv("FAKE_XDG_LOG", xdg_log().c_str(), 1);
    // getenv may return null, so PATH is saved as empty in that case. It must be read before the
    // next line overwrites it, because TearDown restores this value.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // With PATH set to bin alone, no other xdg-open or desktop tool can be found.
    setenv("PATH", bin().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path open_log() const { return dir_.path() / "open.log"; }
  fs::path xdg_log() const { return dir_.path() / "xdg.log"; }

  // A new fixture per test gives each test fresh logs and a fresh bin.
  hub::test::TempDir dir_;
  std::string old_path_;
};

TEST_F(Opener, OnlyWebLinksAreOpenable) {
  // Scheme case does not matter. Spaces and shell characters are accepted, since the link reaches
  // the tools as one argument. A leading dash, an empty host, a newline or any scheme other than
  // http and https is refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.vantrel.example/help", true},
      {"HTTP://Example.com", true},
      {"http://127.0.0.1:8080/a b?\"$(x)\"", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"-https://x", false},
      {"https:///etc/passwd", false},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"vantrel://x", false},
      {"https://x\n--help", false},
      {"", false},
  };
  for (auto [link, ok] : cases) EXPECT_EQ(hub::is_openable_link(link), ok) << link;
}

TEST_F(Opener, FileUrlNeverReachesTheOpener) {
  hub::open_link_thread("file:///etc/passwd");
  hub::open_link_thread("/usr/share/applications/x.desktop");
  EXPECT_FALSE(fs::exists(open_log()));
  EXPECT_FALSE(fs::exists(xdg_log()));
}

// A link is opened without the white space around it; any other refused link
// leaves one warning with the reason, and nothing reaches the opener.
TEST_F(Opener, RefusedLinksAreLoggedOnceAndSpacesAroundAreDropped) {
  struct Case {
    const char* link;
    const char* opened;  // empty: refused
    const char* reason;
  } cases[] = {
      {"  http://site.example/a  ", "http://site.example/a", ""},
      {"\thttps://site.example/b\u00a0\n", "https://site.example/b", ""},
      {"javascript:alert(1)", "", "not an http or https link"},
      {"file:///etc/passwd", "", "not an http or https link"},
      {"-n x", "", "not an http or https link"},
      {"ftp://site.example/c", "", "not an http or https link"},
      {"https:///etc/passwd", "", "no host"},
      {"https://site.example/\n--help", "", "a control character in it"},
      {"  ", "", "empty link"},
  };
  hub::test::LogCapture log;
  for (const auto& c : cases) {
    // Removing the log before each case keeps a line from an earlier case from matching this one.
    fs::remove(open_log());
    // Through the window's handler (a thread of its own) and straight.
    for (int straight = 0; straight < 2; ++straight) {
      // The first pass calls on_open_link and the second calls open_link_thread; each case must
      // behave the same both ways.
      if (straight) hub::open_link_thread(c.link);
      else hub::on_open_link(c.link);
      if (*c.opened) {
        // An accepted link reaches open as "--" then the link, with the surrounding white space
        // trimmed.
        const std::string line = std::string("open\t--\t") + c.opened + "\n";
        // The code polls because the open may land only after the call returns.
        EXPECT_TRUE(hub::test::wait_until([&] { return fs::exists(open_log()) && read_file(open_log()) == line; }))
            << c.link;
        fs::remove(open_log());
        EXPECT_EQ(log.take(), std::vector<std::string>{}) << c.link;
      } else {
        // The warning quotes the link as given, untrimmed, with the reason in parentheses.
        EXPECT_EQ(log.take(),
                  std::vector<std::string>{std::string("WARN link not opened (") + c.reason + "): \"" + c.link + "\""})
            << c.link;
        EXPECT_FALSE(fs::exists(open_log())) << c.link;
      }
    }
  }
}

TEST_F(Opener, LinkReachesTheBrowserAsOneArgument) {
  const std::string link = "https://127.0.0.1/a b;'$(touch x)'";
  hub::open_link_thread(link);
  // The logs are read without waiting, so this test relies on open_link_thread having finished the
  // launch when it returns. One line in the xdg log shows the quotes, semicolon and $() arrived as
  // a single argument.
  EXPECT_EQ(read_file(open_log()), "open\t--\t" + link + "\n");
  EXPECT_EQ(read_file(xdg_log()), link + "\n");
}

TEST_F(Opener, LaunchRunsTheBundleExecutable) {
  fs::path bundle = dir_.path() / "My App.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  // Info.plist names "run me" as CFBundleExecutable. The marker it writes, while the helper beside
  // it only exits 1, shows the named file was the one started.
  write_file(bundle / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleExecutable</key><string>run me</string></dict></plist>\n");
  fs::path marker = dir_.path() / "launched";
  make_executable(bundle / "Contents" / "MacOS" / "run me", "#!/bin/sh\necho yes > '" + marker.string() + "'\n");
  make_executable(bundle / "Contents" / "MacOS" / "helper", "#!/bin/sh\nexit 1\n");
  auto result = hub::run_open_command(bundle.string());
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(wait_for_file(marker));
}

TEST_F(Opener, MissingBundleFailsWithTheCommandLine) {
  auto result = hub::run_open_command("/nonexistent/Gone.app");
  ASSERT_FALSE(result.ok());
  // The error quotes each argument of the launcher's command line and gives its exit status.
  EXPECT_EQ(result.error(), "Launcher \"/usr/bin/open\" \"--\" \"/nonexistent/Gone.app\" failed with exit status: 1");
}

TEST_F(Opener, RevealShowsTheFolder) {
  fs::path file = dir_.path() / "plug in.zip";
  write_file(file, "x");
  // open receives -R and the file, while xdg-open receives the folder that contains it.
  hub::reveal_in_finder(file);
  ASSERT_TRUE(wait_for_file(xdg_log()));
  EXPECT_EQ(read_file(xdg_log()), dir_.path().string() + "\n");
  EXPECT_EQ(read_file(open_log()), "open\t-R\t" + file.string() + "\n");
}

TEST_F(Opener, StandInRefusesEverythingElse) {
  // The tools' open is run directly, and each argument list, including none at all, must exit with
  // 1.
  const std::vector<std::vector<std::string>> cases = {
      {"--", "file:///etc/passwd"}, {"--", "/etc/passwd"}, {"--", "x.desktop"}, {"-a", "Finder"}, {"--", "-R"}, {},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{(tools() / "open").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = hub::test::run_child(argv, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << (args.empty() ? "" : args.back());
  }
  // Refused calls must also never reach xdg-open.
  EXPECT_FALSE(fs::exists(xdg_log()));
}

}  // namespace

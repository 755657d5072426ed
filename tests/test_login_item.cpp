// Start at login: the launch agent's exact bytes, the autostart entry, and
// what writing and removing them does to the folders they live in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/plist_util.h"
#include "log_capture.h"
#include "platform/login_item.h"
#include "process.h"
#include "saved_env.h"
#include "temp_dir.h"
#include "wait.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

test::LogCapture& logs() {
  static test::LogCapture capture;
  return capture;
}

const std::string kPlain = "/Applications/Vantrel Hub.app/Contents/MacOS/Vantrel Hub";

// The entry's Exec value back as arguments: the string rule first, then the
// quoting rule, as desktop-entry readers do.
std::vector<std::string> exec_arguments(const std::string& entry) {
  // Matching "\nExec=" accepts the key only at the start of a line. 6 is the length of that
  // marker, and the value runs to the next newline.
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  const std::string value = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string unescaped;
  // First pass, the string rule: \n, \t, \r and \s become their characters, and any other escaped
  // character is kept as it is, so "\\" becomes one backslash.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string current;
  bool quoted = false, any = false;
  // Second pass, the quoting rule. Inside quotes a backslash takes the next character literally. A
  // quote toggles quoting and marks an argument as present, so "" yields an empty argument. "%%"
  // becomes "%", and an unquoted space ends an argument. For example, "\"/a b\" --background"
  // gives {"/a b", "--background"}.
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      current += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      current += '%';
      ++i;
    } else if (c == ' ' && !quoted) {
      if (any || !current.empty()) args.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
    }
  }
  if (any || !current.empty()) args.push_back(current);
  return args;
}

// Runs `body` on a thread without the powers that let root write anywhere,
// so that folder permissions hold for it as for any user.
template <typename F>
void as_plain_user(F body) {
  // On Linux capabilities belong to each thread, so dropping them on a fresh thread leaves the
  // test's own thread unchanged; join keeps the by-reference capture of body valid.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 spreads the bits over two data structs: cap / 32 picks the struct and cap % 32 the
    // bit.
    __user_cap_data_struct data[2]{};
    // If capget fails, body still runs with the thread's full powers.
    if (syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
      syscall(SYS_capset, &header, data);
    }
    body();
  }).join();
}

struct Home {
  test::TempDir dir;
  test::SavedEnv env;
  Home() {
    env.set("HOME", dir.path().string());
    // An empty XDG_CONFIG_HOME sends the autostart entry to HOME/.config, and take() drops lines
    // left by earlier tests.
    env.set("XDG_CONFIG_HOME", "");
    logs().take();
  }
  fs::path agent() const { return dir.path() / "Library/LaunchAgents/live.vantrel.hub.plist"; }
  fs::path autostart() const { return dir.path() / ".config/autostart/live.vantrel.hub.desktop"; }
};

TEST(LaunchAgent, ExactBytes) {
  // The exact bytes include tab indentation and no newline after the closing plist tag.
  auto plist = launch_agent_plist(kPlain);
  ASSERT_TRUE(plist.ok()) << plist.error();
  EXPECT_EQ(
      plist.value(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>live.vantrel.hub</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Applications/Vantrel Hub.app/Contents/MacOS/Vantrel Hub</string>\n"
      "\t\t<string>--background</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>LimitLoadToSessionType</key>\n"
      "\t<string>Aqua</string>\n"
      "</dict>\n"
      "</plist>");
}

TEST(LaunchAgent, EscapedPathReadsBackTheSame) {
  // XML-special characters, text that already looks escaped, non-ASCII bytes, and CR, LF and tab
  // must all read back unchanged through a plist parser.
  const std::string paths[] = {"/opt/R&D <new>/bin/hub", "/tmp/a&amp;b/\"q\" 'x' \xC3\xA9/hub", "/x/\r\n\tend"};
  for (const auto& path : paths) {
    auto plist = launch_agent_plist(path);
    ASSERT_TRUE(plist.ok()) << path;
    auto root = parse_plist(plist.value());
    ASSERT_TRUE(root) << plist.value();
    plist_t args = plist_dict_get_item(root.get(), "ProgramArguments");
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(plist_array_get_size(args), 2u);
    uint64_t len = 0;
    const char* first = plist_get_string_ptr(plist_array_get_item(args, 0), &len);
    EXPECT_EQ(std::string(first, len), path);
    const char* second = plist_get_string_ptr(plist_array_get_item(args, 1), &len);
    EXPECT_EQ(std::string(second, len), "--background");
    EXPECT_EQ(plist_dict_string(root.get(), "Label"), "live.vantrel.hub");
  }
  // '&', '<' and '>' are written as entities.
  EXPECT_NE(launch_agent_plist("/opt/R&D <new>/hub").value().find("<string>/opt/R&amp;D &lt;new&gt;/hub</string>"),
            std::string::npos);
  // A control byte such as 0x01 cannot appear in XML 1.0, so the path is refused.
  EXPECT_FALSE(launch_agent_plist("/bad\x01/hub").ok());
}

TEST(AutostartEntry, ContentAndQuoting) {
  auto entry = autostart_entry(kPlain);
  ASSERT_TRUE(entry.ok());
  // The path holds spaces, so it is quoted in Exec.
  EXPECT_EQ(entry.value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vantrel Hub\n"
            "Exec=\"/Applications/Vantrel Hub.app/Contents/MacOS/Vantrel Hub\" --background\n");
  // Quotes, backquotes, '$', backslash, '%' and a newline must each survive both unescaping passes
  // as exactly the path and --background.
  const std::string paths[] = {"/opt/R&D <new>/bin/hub", "/a \"b\" `c` $HOME \\d %f 100%/hub", "/x/\n\tend/hub"};
  for (const auto& path : paths) {
    auto e = autostart_entry(path);
    ASSERT_TRUE(e.ok()) << path;
    EXPECT_EQ(exec_arguments(e.value()), (std::vector<std::string>{path, "--background"})) << e.value();
    // One line per key: nothing in the path starts a line of its own.
    EXPECT_EQ(std::count(e.value().begin(), e.value().end(), '\n'), 4) << e.value();
  }
  // An ESC byte in the path is refused.
  EXPECT_FALSE(autostart_entry("/bad\x1b[31m/hub").ok());
}

TEST(LoginItem, WritesOnceRewritesChangesAndRemoves) {
  Home home;
  apply_start_at_login_for(true, kPlain);
  // One line per file, agent first, then autostart.
  EXPECT_EQ(logs().take(), (std::vector<std::string>{"INFO start at login: wrote " + home.agent().string(),
                                                     "INFO start at login: wrote " + home.autostart().string()}));
  EXPECT_EQ(test::read_file(home.agent()), launch_agent_plist(kPlain).value());
  EXPECT_EQ(test::read_file(home.autostart()), autostart_entry(kPlain).value());

  // Compared before written: the same content is left alone, silently.
  const auto stamp = fs::last_write_time(home.agent());
  apply_start_at_login_for(true, kPlain);
  EXPECT_TRUE(logs().take().empty());
  EXPECT_EQ(fs::last_write_time(home.agent()), stamp);

  // Edited by hand, or written by a copy at another path: replaced.
  test::write_file(home.agent(), "edited");
  apply_start_at_login_for(true, kPlain);
  EXPECT_EQ(logs().take(), (std::vector<std::string>{"INFO start at login: wrote " + home.agent().string()}));
  // A new path changes both files, so there are two lines.
  apply_start_at_login_for(true, "/elsewhere/hub");
  EXPECT_EQ(logs().take().size(), 2u);
  EXPECT_EQ(test::read_file(home.autostart()), autostart_entry("/elsewhere/hub").value());

  // Removing logs nothing, and removing again when nothing is there is silent too.
  apply_start_at_login_for(false, kPlain);
  EXPECT_TRUE(logs().take().empty());
  EXPECT_FALSE(fs::exists(home.agent()));
  EXPECT_FALSE(fs::exists(home.autostart()));
  apply_start_at_login_for(false, kPlain);
  EXPECT_TRUE(logs().take().empty());
  // The folders stay; only the two files come and go.
  EXPECT_TRUE(fs::is_directory(home.agent().parent_path()));
}

// What stands where a file goes is read only when it is a small regular
// file: a pipe would hold the login-item thread (and every later request) for
// good, a device would never end. Anything else is replaced.
TEST(LoginItem, WhatStandsInPlaceOfTheFilesIsReplacedWithoutWaiting) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a longer file", [](const fs::path& p) { test::write_file(p, autostart_entry(kPlain).value() + "#"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    for (const auto& p : {home.agent(), home.autostart()}) {
      fs::create_directories(p.parent_path());
      c.make(p);
    }
    // The thread is detached, so it shares ownership of the promise and can still set it if it
    // outlives this loop pass.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done] {
      apply_start_at_login_for(true, kPlain);
      done->set_value();
    }).detach();
    const bool ended = finished.wait_for(60s) == std::future_status::ready;
    // A reader stuck opening a FIFO is released when a writer opens it; the non-blocking open
    // fails harmlessly when no reader waits. Closing then gives that reader end-of-file.
    if (!ended)
      for (const auto& p : {home.agent(), home.autostart()})
        if (int writer = ::open(p.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
    ASSERT_TRUE(ended) << "still writing after a minute";
    EXPECT_EQ(logs().take(), (std::vector<std::string>{"INFO start at login: wrote " + home.agent().string(),
                                                       "INFO start at login: wrote " + home.autostart().string()}));
    // Even the file longer by one '#' ends replaced by the exact content.
    EXPECT_EQ(test::read_file(home.agent()), launch_agent_plist(kPlain).value());
    EXPECT_EQ(test::read_file(home.autostart()), autostart_entry(kPlain).value());
  }
}

TEST(LoginItem, AutostartFollowsAnAbsoluteXdgConfigHome) {
  Home home;
  // An absolute XDG_CONFIG_HOME is followed; a relative one is ignored and the entry goes back
  // under HOME/.config.
  home.env.set("XDG_CONFIG_HOME", (home.dir.path() / "cfg").string());
  apply_start_at_login_for(true, kPlain);
  EXPECT_TRUE(fs::exists(home.dir.path() / "cfg/autostart/live.vantrel.hub.desktop"));
  home.env.set("XDG_CONFIG_HOME", "relative/cfg");
  apply_start_at_login_for(true, kPlain);
  EXPECT_TRUE(fs::exists(home.autostart()));
}

TEST(LoginItem, AFolderThatIsAFileFailsOnlyItsOwnFile) {
  for (const bool agents_blocked : {true, false}) {
    SCOPED_TRACE(agents_blocked ? "LaunchAgents is a file" : "autostart is a file");
    Home home;
    // The parent folder of one file is made a regular file, so only that file can fail.
    const fs::path blocked = (agents_blocked ? home.agent() : home.autostart()).parent_path();
    const fs::path other = agents_blocked ? home.autostart() : home.agent();
    fs::create_directories(blocked.parent_path());
    test::write_file(blocked, "not a folder");
    apply_start_at_login_for(true, kPlain);
    auto lines = logs().take();
    ASSERT_EQ(lines.size(), 2u);
    const auto& error = lines[agents_blocked ? 0 : 1];
    // The error line is the prefix, the blocked folder, ": " and the reason; lines keep
    // agent-then-autostart order.
    EXPECT_EQ(error.rfind("ERROR start at login: " + blocked.string() + ": ", 0), 0u) << error;
    EXPECT_EQ(lines[agents_blocked ? 1 : 0], "INFO start at login: wrote " + other.string());
    EXPECT_EQ(test::read_file(blocked), "not a folder");

    // Removing: the file that could not be written is nothing to remove.
    apply_start_at_login_for(false, kPlain);
    EXPECT_TRUE(logs().take().empty());
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(test::read_file(blocked), "not a folder");
  }
}

// The folders are read-only and the call runs without root's override powers, so both writes fail
// with EACCES.
TEST(LoginItem, ReadOnlyFoldersAreLeftAsTheyAre) {
  Home home;
  fs::create_directories(home.agent().parent_path());
  fs::create_directories(home.autostart().parent_path());
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  fs::permissions(home.agent().parent_path(), read_only);
  fs::permissions(home.autostart().parent_path(), read_only);
  as_plain_user([] { apply_start_at_login_for(true, kPlain); });
  auto lines = logs().take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR start at login: " + home.agent().string() + ": Permission denied");
  EXPECT_EQ(lines[1], "ERROR start at login: " + home.autostart().string() + ": Permission denied");
  // The agent folder stays empty, with nothing half-written left in it.
  EXPECT_TRUE(fs::is_empty(home.agent().parent_path()));

  // Files there that cannot be removed stay, with one line each.
  fs::permissions(home.agent().parent_path(), fs::perms::owner_all);
  fs::permissions(home.autostart().parent_path(), fs::perms::owner_all);
  apply_start_at_login_for(true, kPlain);
  logs().take();
  fs::permissions(home.agent().parent_path(), read_only);
  fs::permissions(home.autostart().parent_path(), read_only);
  as_plain_user([] { apply_start_at_login_for(false, kPlain); });
  lines = logs().take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR start at login: " + home.agent().string() + ": Permission denied");
  // Only the agent line is checked exactly, but both files must remain.
  EXPECT_TRUE(fs::exists(home.agent()));
  EXPECT_TRUE(fs::exists(home.autostart()));
  // Full permissions again so the temp folder can be deleted.
  fs::permissions(home.agent().parent_path(), fs::perms::owner_all);
  fs::permissions(home.autostart().parent_path(), fs::perms::owner_all);
}

// Requests switched on and off quickly run on threads with nothing ordering
// them; the files end as the later request says.
TEST(LoginItem, TheLaterOfQuickRequestsWins) {
  Home home;
  for (int round = 0; round < 20; ++round) {
    // The later request alternates between rounds, so each round checks the opposite end state to
    // the last.
    const bool last = round % 2 == 0;
    spawn_start_at_login(!last);
    spawn_start_at_login(last);
    ASSERT_TRUE(test::eventually([] { return start_at_login_threads_running() == 0; }));
    EXPECT_EQ(fs::exists(home.agent()), last) << round;
    EXPECT_EQ(fs::exists(home.autostart()), last) << round;
  }
  // The running program's own path goes into the files.
  spawn_start_at_login(true);
  ASSERT_TRUE(test::eventually([] { return start_at_login_threads_running() == 0; }));
  // /proc/self/exe resolves to this test binary's path.
  EXPECT_EQ(test::read_file(home.agent()), launch_agent_plist(fs::read_symlink("/proc/self/exe").string()).value());
}

// No HOME and no account record: both directions say so and touch nothing.
TEST(LoginItem, NoHomeDirectory) {
  // setpriv switches to uid 54321, which needs root; that uid is taken to have no account record,
  // so no home directory can be found.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  for (const char* mode : {"on", "off"}) {
    const std::string line = "ERROR VantrelHub::login_item: start at login: no home directory\n";
    // The child stops early once the error line appears, or after 60 s. The instance port, derived
    // from the pid, lies in 40000..59999 so that parallel runs rarely clash.
    auto r = test::run_child(
        {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", test::program_path()},
        {{"HOME", ""},
         {"XDG_CONFIG_HOME", ""},
         {"QT_QPA_PLATFORM", "offscreen"},
         {"VANTREL_HUB_BACKGROUND_MODE", mode},
         {"NO_COLOR", "1"},
         {"VANTREL_HUB_INSTANCE_PORT", std::to_string(40000 + getpid() % 20000)}},
        60s, [&](const test::ChildResult& so_far) { return so_far.out.find(line) != std::string::npos; });
    EXPECT_NE(r.out.find(line), std::string::npos) << mode << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace hub

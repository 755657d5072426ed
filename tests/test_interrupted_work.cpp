// Installs and collections of logs cut short by a signal, at each of their
// steps, over real child processes and a real bundle: SIGTERM quits and lets
// the work remove what it made; kill -9 leaves it for the next start, which
// removes it. Either way the applications folder holds one visible copy,
// the old or the new, and nothing hidden; the staging folder is empty; and
// no child of the program runs on. interrupt_helper stands for the program;
// the next start is the program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "catalog/installed_apps.h"
#include "guard_client.h"
#include "installer_fixtures.h"
#include "process.h"
#include "saved_env.h"
#include "test_server.h"
#include "wait_until.h"

using namespace hub;
using namespace hub::test;
using namespace std::chrono_literals;

namespace {

// The stand-ins of ditto and hdiutil, and zip, behind a wrapper that logs
// each start ("<pid> <tool> <args>") and, at the step named by HOLD_AT, says
// "held <pid>" and waits on HOLD_FIFO: before the real tool runs, or after
// it when HOLD_WHEN is "after". The wrapper is the program's child itself
// (the real tool is exec'd, or has ended when it waits).
void write_wrapper(const fs::path& at, const std::string& tool, const fs::path& real) {
  std::string step = "step=\"" + tool + " $1\"\n";
  if (tool == "ditto") step += "case \"$1\" in -*) ;; *) step=\"ditto copy\" ;; esac\n";
  if (tool == "zip") step = "step=zip\n";
  write_file(at / tool,
             "#!/bin/sh\n"
             "echo \"$$ " +
                 tool + " $*\" >> \"$HOLD_LOG\"\n" + step +
                 "if [ \"$step\" = \"$HOLD_AT\" ]; then\n"
                 "  if [ \"$HOLD_WHEN\" = after ]; then\n"
                 "    \"" +
                 real.string() +
                 "\" \"$@\"; rc=$?\n"
                 "    echo \"held $$\" >> \"$HOLD_LOG\"; read x < \"$HOLD_FIFO\"; exit $rc\n"
                 "  fi\n"
                 "  echo \"held $$\" >> \"$HOLD_LOG\"; read x < \"$HOLD_FIFO\"\n"
                 "fi\n"
                 "exec \"" +
                 real.string() + "\" \"$@\"\n");
  fs::permissions(at / tool, fs::perms(0755));
}

std::string helper_path() { return (fs::path(program_path()).parent_path() / "interrupt_helper").string(); }

// Whether `pid` runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

struct Step {
  std::string name;
  std::string hold_at;          // HOLD_AT
  std::string hold_when;        // HOLD_WHEN
  bool disk_image = true;       // else a zip archive
  bool collect = false;         // a collection of logs, not an install
  bool released_after = false;  // let go after the SIGTERM: a step that ends by itself
};

class Interrupted : public ::testing::TestWithParam<std::tuple<Step, int>> {
 protected:
  static inline SigningKey key;
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path tmp = dir.path() / "tmp";
  fs::path apps = dir.path() / "Applications";
  fs::path tools = dir.path() / "tools";
  fs::path bin = dir.path() / "bin";
  fs::path desktop = home / "Desktop";
  fs::path fifo = dir.path() / "hold.fifo";
  fs::path hold_log = dir.path() / "hold.log";
  TestServer server;
  std::atomic<bool> let_go{false};
  std::map<std::string, std::string> env;

  void SetUp() override {
#ifndef HUB_TEST_OVERRIDES
    GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
    for (const auto& d : {home, tmp, apps, tools, bin, desktop}) fs::create_directories(d);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_wrapper(tools, "ditto", tool("ditto"));
    write_wrapper(tools, "hdiutil", tool("hdiutil"));
    write_wrapper(bin, "zip", "/usr/bin/zip");
    for (const char* idle : {"xdg-open", "gdbus"}) {
      write_file(bin / idle, "#!/bin/sh\nexit 0\n");
      fs::permissions(bin / idle, fs::perms(0755));
    }
    const char* path = std::getenv("PATH");
    env = {{"HOME", home.string()},
           {"TMPDIR", tmp.string()},
           {"VANTREL_HUB_APPLICATIONS_DIR", apps.string()},
           {"VANTREL_HUB_RELEASE_PUBLIC_KEY", key.public_key()},
           {"VANTREL_HUB_TOOLS_DIR", tools.string()},
           {"VANTREL_HUB_TOOL_LOG", ""},
           {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
           {"HOLD_FIFO", fifo.string()},
           {"HOLD_LOG", hold_log.string()},
           {"XDG_CONFIG_HOME", ""}};
    // The installed copy, and the logs a collection takes.
    make_bundle(apps, "Example.app", "1.0");
    const fs::path logs = home / "Library" / "Application Support" / "Example";
    for (int i = 0; i < 3; ++i) write_file(logs / ("app" + std::to_string(i) + ".log"), std::string(20000, 'l'));
  }

  void TearDown() override {
    let_go = true;
    server.stop();
  }

  // Serves a signed release of version 2.0 at /Example-2.0.<ext>; with
  // `stall`, the first half comes at once and the rest only once let go.
  std::pair<std::string, std::string> serve_release(bool disk_image, bool stall) {
    const fs::path src = dir.path() / "src";
    make_bundle(src, "Example.app", "2.0");
    const fs::path file = dir.path() / (disk_image ? "Example-2.0.dmg" : "Example-2.0.zip");
    if (disk_image) iso_of(src, file);
    else zip_folder(src / "Example.app", file);
    auto body = std::make_shared<std::string>(read_file(file));
    const std::string route = "/" + file.filename().string();
    server.server().Get(route, [this, body, stall](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body->size(), "application/octet-stream",
                               [this, body, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const size_t half = body->size() / 2;
                                 if (stall && offset >= half) {
                                   for (int i = 0; i < 30000 && !let_go && sink.is_writable(); ++i)
                                     std::this_thread::sleep_for(1ms);
                                   if (!let_go) return false;
                                 }
                                 size_t n = std::min(length, stall && offset < half ? half - offset : length);
                                 sink.write(body->data() + offset, n);
                                 return true;
                               });
    });
    server.start();
    return {server.url(route), key.sign(*body)};
  }

  std::vector<std::string> hold_lines() { return read_lines(hold_log); }
  bool held() {
    for (const auto& l : hold_lines())
      if (l.rfind("held ", 0) == 0) return true;
    return false;
  }
  // The pids the wrappers logged: every child that did the program's work.
  std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& l : hold_lines())
      if (l.rfind("held ", 0) != 0) out.push_back(std::stoi(l.substr(0, l.find(' '))));
    return out;
  }
  void release() {
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s));
    (void)!::write(fd, "\n", 1);
    ::close(fd);
  }

  std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // How many downloads named `name` have bytes in, each in a run's own folder.
  int partial_downloads(const std::string& name) {
    int found = 0;
    for (const auto& entry : listing(tmp / "VantrelHub")) {
      std::error_code ec;
      if (entry.rfind("dl-", 0) == 0 && fs::file_size(tmp / "VantrelHub" / entry / name, ec) > 0 && !ec) ++found;
    }
    return found;
  }

  // One visible copy, whole, the old or the new; nothing hidden; the staging
  // folder empty; no archive but a complete one; no child left running.
  void expect_nothing_left(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(listing(apps), std::vector<std::string>{"Example.app"});
    auto version = bundle_version(apps / "Example.app");
    EXPECT_TRUE(version == "1.0" || version == "2.0") << version.value_or("none");
    EXPECT_EQ(tree_listing(apps / "Example.app"), tree_listing(dir.path() / "src" / "Example.app"));
    EXPECT_EQ(listing(tmp / "VantrelHub"), std::vector<std::string>{});
    for (const auto& name : listing(desktop)) ADD_FAILURE() << "on the Desktop: " << name;
    for (pid_t pid : children()) EXPECT_FALSE(running(pid)) << "child " << pid << " runs on";
  }

  // The program's next start, until it has removed what the run left.
  void next_start() {
    std::map<std::string, std::string> program_env = env;
    program_env["QT_QPA_PLATFORM"] = "offscreen";
    const std::uint16_t port = free_port();
    program_env["VANTREL_HUB_INSTANCE_PORT"] = std::to_string(port);
    program_env["HOLD_AT"] = "";
    Process program({program_path()}, program_env);
    ASSERT_TRUE(program.started());
    // Its event loop runs (it answers a second start), so its start-up is done.
    EXPECT_TRUE(wait_until([&] { return exchange(port, "show\n") == "ok\n"; }));
    EXPECT_TRUE(wait_until([&] {
      auto left = listing(apps);
      return left == std::vector<std::string>{"Example.app"} && listing(tmp / "VantrelHub").empty();
    }));
    program.signal(SIGTERM);
    auto status = program.wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
};

TEST_P(Interrupted, LeavesOneCopyAndNothingElse) {
  const auto& [step, sig] = GetParam();
  // The copy step of a collection has no tool: the helper holds in its copy.
  env["HOLD_AT"] = step.hold_at;
  env["HOLD_WHEN"] = step.hold_when;
  std::vector<std::string> argv{helper_path()};
  if (step.collect) {
    make_bundle(dir.path() / "src", "Example.app", "1.0");
    argv.push_back("collect");
  } else {
    auto [url, signature] = serve_release(step.disk_image, step.name == "download");
    argv.insert(argv.end(), {"install", url, signature});
    if (step.disk_image) argv.push_back("application/x-apple-diskimage");
  }
  if (step.name == "download") {
    const std::string partial = step.disk_image ? "Example-2.0.dmg" : "Example-2.0.zip";
    Process helper(argv, env);
    ASSERT_TRUE(wait_until([&] { return partial_downloads(partial) == 1; }));
    helper.signal(sig);
    auto status = helper.wait(60s);
    ASSERT_TRUE(status.has_value());
    if (sig == SIGTERM) { EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status; }
    let_go = true;
    // The old copy stays as it was.
    EXPECT_EQ(bundle_version(apps / "Example.app"), "1.0");
  } else {
    Process helper(argv, env);
    ASSERT_TRUE(wait_until([&] { return held(); })) << "never reached " << step.name;
    helper.signal(sig);
    if (sig == SIGTERM && step.released_after) release();
    auto status = helper.wait(60s);
    ASSERT_TRUE(status.has_value());
    if (sig == SIGTERM) { EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status; }
  }
  // The copy that stays is the one the bundle's version names.
  if (auto version = bundle_version(apps / "Example.app"); version && !step.collect) {
    fs::remove_all(dir.path() / "src");
    make_bundle(dir.path() / "src", "Example.app", *version);
  }
  if (sig == SIGTERM) {
    expect_nothing_left("after the quit");
  } else {
    EXPECT_TRUE(wait_until([&] {
      for (pid_t pid : children())
        if (running(pid)) return false;
      return true;
    })) << "a child outlived the program";
  }
  next_start();
  expect_nothing_left("after the next start");
}

// Two copies with homes and applications folders of their own share one
// temporary folder and update the same release at once: neither touches the
// other's download, and both install it.
TEST_F(Interrupted, TwoCopiesSharingTheStagingFolderUpdateTogether) {
  auto [url, signature] = serve_release(false, true);
  std::vector<std::future<ChildResult>> runs;
  std::vector<fs::path> folders;
  for (const char* copy : {"first", "second"}) {
    const fs::path own = dir.path() / copy;
    folders.push_back(own / "Applications");
    make_bundle(own / "Applications", "Example.app", "1.0");
    std::map<std::string, std::string> copy_env = env;
    copy_env["HOME"] = (own / "home").string();
    copy_env["VANTREL_HUB_APPLICATIONS_DIR"] = (own / "Applications").string();
    copy_env["HOLD_AT"] = "";
    runs.push_back(std::async(std::launch::async, [this, copy_env, url, signature] {
      return run_child({helper_path(), "install", url, signature}, copy_env, 120s);
    }));
    // The second starts while the first one's download is under way.
    ASSERT_TRUE(wait_until([&] { return partial_downloads("Example-2.0.zip") == static_cast<int>(runs.size()); }));
  }
  let_go = true;
  for (size_t i = 0; i < runs.size(); ++i) {
    ChildResult r = runs[i].get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
    EXPECT_EQ(bundle_version(folders[i] / "Example.app"), "2.0") << i;
  }
  EXPECT_EQ(listing(tmp / "VantrelHub"), std::vector<std::string>{});
}

// What a killed run was writing under a temporary name (a plug-in download,
// a support archive) is gone after the next start; the user's own files stay.
TEST_F(Interrupted, PartialFilesOfADeadRunGoAtTheNextStart) {
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string pid = std::to_string(dead);
  const fs::path downloads = home / "Downloads";
  const std::vector<fs::path> partials{downloads / (".Plugin.zip.hub-part-" + pid),
                                       desktop / (".VantrelHub-Logs-2026-01-02-030405.zip.hub-part-" + pid)};
  for (const auto& p : partials) write_large_file(p, 4096);
  write_file(downloads / "Plugin.zip", "the user's");
  write_file(downloads / ".notes.hub-part-x", "not ours");
  std::map<std::string, std::string> program_env = env;
  program_env["QT_QPA_PLATFORM"] = "offscreen";
  const std::uint16_t port = free_port();
  program_env["VANTREL_HUB_INSTANCE_PORT"] = std::to_string(port);
  Process program({program_path()}, program_env);
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(wait_until([&] { return exchange(port, "show\n") == "ok\n"; }));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& p : partials)
      if (fs::exists(p)) return false;
    return true;
  }));
  program.signal(SIGTERM);
  auto status = program.wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(read_file(downloads / "Plugin.zip"), "the user's");
  EXPECT_TRUE(fs::exists(downloads / ".notes.hub-part-x"));
}

// Children doing the program's work end with it, even when it is killed;
// what `open` starts (an application, the browser) outlives it.
TEST(ChildProcesses, ToolsDieWithTheProgramAndWhatOpenStartsDoesNot) {
  TempDir dir;
  const fs::path log = dir.path() / "children";
  Process helper({helper_path(), "children"}, {{"HOLD_LOG", log.string()}});
  ASSERT_TRUE(wait_until([&] { return read_lines(log).size() == 2; }));
  const auto lines = read_lines(log);
  const pid_t owned = std::stoi(lines[0]), detached = std::stoi(lines[1]);
  ASSERT_EQ(lines[0], std::to_string(owned) + " owned");
  ASSERT_EQ(lines[1], std::to_string(detached) + " detached");
  helper.signal(SIGKILL);
  ASSERT_TRUE(helper.wait(30s).has_value());
  EXPECT_TRUE(wait_until([&] { return !running(owned); })) << "the tool outlived the program";
  EXPECT_TRUE(running(detached));
  ::kill(detached, SIGKILL);
}

const Step steps[] = {
    {"download", "", "", true, false, false},
    {"attach", "hdiutil attach", "after", true, false, false},
    {"extract", "ditto -x", "after", false, false, false},
    {"copy", "ditto copy", "after", true, false, false},
    {"swap", "swap", "", true, false, true},
    {"detach", "hdiutil detach", "before", true, false, true},
    {"collection_copy", "copy", "", true, true, true},
    {"collection_zip", "zip", "before", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Steps, Interrupted,
                         ::testing::Combine(::testing::ValuesIn(steps), ::testing::Values(SIGTERM, SIGKILL)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == SIGTERM ? "_SIGTERM" : "_SIGKILL");
                         });

}  // namespace

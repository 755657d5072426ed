// What reaches a crash-report receiver on 127.0.0.1 from real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "crash/crash_report.h"
#include "guard_client.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server.h"

namespace hub {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* key = "0123456789abcdef0123456789abcdef";

struct Envelope {
  std::string auth;
  std::string content_type;
  json header;
  json item_header;
  json event;
};

class Receiver {
 public:
  Receiver() {
    server_.server().Post("/api/42/envelope/", [this](const httplib::Request& req, httplib::Response& res) {
      Envelope e;
      e.auth = req.get_header_value("X-Sentry-Auth");
      e.content_type = req.get_header_value("Content-Type");
      std::istringstream in(req.body);
      std::string line;
      if (std::getline(in, line)) e.header = json::parse(line, nullptr, false);
      if (std::getline(in, line)) e.item_header = json::parse(line, nullptr, false);
      if (std::getline(in, line)) e.event = json::parse(line, nullptr, false);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(e));
      }
      res.set_content("{}", "application/json");
    });
    server_.start();
  }
  std::string dsn() const {
    return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(server_.port()) + "/42";
  }
  std::vector<Envelope> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  test::TestServer server_;
  std::mutex mutex_;
  std::vector<Envelope> received_;
};

test::ChildResult run_helper(const std::vector<std::string>& args, const fs::path& home,
                             std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {HUB_CRASH_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  env["HOME"] = home.string();
  return test::run_child(argv, env, std::chrono::seconds(30));
}

TEST(CrashReport, ProjectAddress) {
  auto d = crash::parse_dsn("https://0123456789abcdef0123456789abcdef@ingest.example.net/4711");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->envelope_url(), "https://ingest.example.net/api/4711/envelope/");
  EXPECT_EQ(crash::parse_dsn("http://abc@127.0.0.1:8080/1")->envelope_url(), "http://127.0.0.1:8080/api/1/envelope/");
  for (const char* bad : {"", "ingest.example.net/1", "ftp://ab@h/1", "https://h/1", "https://xyz@h/1", "https://ab@h/",
                          "https://ab@h/1/2", "https://ab@h/a"})
    EXPECT_FALSE(crash::parse_dsn(bad)) << bad;
}

TEST(CrashReport, WarningsBecomeEventsWithTheirBreadcrumbs) {
  struct Case {
    const char* filter;
    int info_lines;
    std::optional<std::string> environment;  // nullopt: unset
    size_t breadcrumbs;
    std::string first_breadcrumb;
    std::string expected_environment;
  } cases[] = {
      {"info", 1, std::nullopt, 1, "step 0", "production"},
      {"warn", 3, std::nullopt, 0, "", "production"},
      {"info", 150, std::string("staging"), 100, "step 50", "staging"},
      {"info", 1, std::string("bad\xff"), 1, "step 0", "production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + std::to_string(c.info_lines));
    Receiver receiver;
    test::TempDir home;
    std::map<std::string, std::string> env;
    env["SENTRY_ENVIRONMENT"] = c.environment.value_or("");
    auto r = run_helper({receiver.dsn(), "log", c.filter, std::to_string(c.info_lines)}, home.path(), env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto got = receiver.received();
    ASSERT_EQ(got.size(), 1u);
    const auto& e = got[0];
    EXPECT_NE(e.auth.find("sentry_key=" + std::string(key)), std::string::npos) << e.auth;
    EXPECT_NE(e.auth.find("sentry_version=7"), std::string::npos) << e.auth;
    EXPECT_EQ(e.content_type, "application/x-sentry-envelope");
    EXPECT_EQ(e.item_header.value("type", ""), "event");
    const json& ev = e.event;
    EXPECT_EQ(e.header.value("event_id", ""), ev.value("event_id", "-"));
    EXPECT_EQ(ev.value("level", ""), "warning");
    EXPECT_EQ(ev["logentry"].value("formatted", ""), "feed looked odd");
    EXPECT_EQ(ev.value("logger", ""), "VantrelHub::manifest");
    EXPECT_EQ(ev["extra"].value("app", ""), "demo");
    EXPECT_EQ(ev.value("release", ""), "4.1.2");
    EXPECT_EQ(ev.value("environment", ""), c.expected_environment);
    EXPECT_FALSE(ev["contexts"]["os"].value("name", "").empty());
    EXPECT_FALSE(ev["contexts"]["device"].value("arch", "").empty());
    EXPECT_FALSE(ev["debug_meta"]["images"].empty());
    EXPECT_FALSE(ev.contains("exception"));
    if (c.breadcrumbs == 0) {
      EXPECT_FALSE(ev.contains("breadcrumbs"));
    } else {
      const auto& values = ev["breadcrumbs"]["values"];
      ASSERT_EQ(values.size(), c.breadcrumbs);
      EXPECT_EQ(values[0].value("message", ""), c.first_breadcrumb);
      EXPECT_EQ(values[0].value("category", ""), "VantrelHub::catalog");
    }
  }
}

TEST(CrashReport, UnreachableServiceDropsEventsQuietly) {
  test::TempDir home;
  std::string dsn = "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(test::free_port()) + "/42";
  auto r = run_helper({dsn, "log", "info", "2"}, home.path());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

// Pending reports are files this program wrote: a link there is never
// followed (it could hand any of the user's files to the service), and a pipe
// or a device there never holds the start.
TEST(CrashReport, PendingReportsThatAreNoFilesAreDroppedUnsent) {
  Receiver receiver;
  test::TempDir home;
  const fs::path crashes = home.path() / "Library/Application Support/VantrelHub/crashes";
  fs::create_directories(crashes);
  const fs::path secret = home.path() / "secret";
  test::write_file(secret, "{}\n{\"type\":\"event\"}\n{\"message\":\"a secret\"}\n");
  fs::create_symlink(secret, crashes / "crash-1.envelope");
  ASSERT_EQ(::mkfifo((crashes / "crash-2.envelope").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", crashes / "crash-3.crash");
  auto next = run_helper({receiver.dsn(), "send"}, home.path());
  EXPECT_FALSE(next.timed_out);
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_TRUE(receiver.received().empty());
  EXPECT_TRUE(fs::is_empty(crashes));
  EXPECT_TRUE(fs::exists(secret));
}

bool has_frame(const json& event, const std::string& function) {
  for (const auto& f : event["exception"]["values"][0]["stacktrace"]["frames"])
    if (f.value("function", "").find(function) != std::string::npos) return true;
  return false;
}

TEST(CrashReport, FatalErrorsArriveWithTheirStackTrace) {
  struct Case {
    const char* mode;
    std::string type;
    std::string function;
    std::string stderr_text;  // the normal crash output
    size_t sent_at_once;      // an exception is sent before the process ends
  } cases[] = {
      {"null", "SIGSEGV", "helper_dereference_null", "", 0},
      {"abort", "SIGABRT", "helper_abort", "", 0},
      {"throw", "std::runtime_error", "helper_throw", "terminate called after throwing", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Receiver receiver;
    test::TempDir home;
    auto crashed = run_helper({receiver.dsn(), c.mode}, home.path());
    EXPECT_FALSE(crashed.timed_out);
    EXPECT_EQ(crashed.exit_code, -1);  // ended by its signal
    EXPECT_NE(crashed.err.find(c.stderr_text), std::string::npos) << crashed.err;
    EXPECT_EQ(receiver.received().size(), c.sent_at_once);
    // A signal's report waits on disk for the next start.
    auto next = run_helper({receiver.dsn(), "send"}, home.path());
    EXPECT_EQ(next.exit_code, 0);
    auto got = receiver.received();
    ASSERT_EQ(got.size(), 1u);
    const json& ev = got[0].event;
    EXPECT_EQ(ev.value("level", ""), "fatal");
    EXPECT_EQ(ev.value("release", ""), "4.1.2");
    ASSERT_TRUE(ev.contains("exception"));
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex.value("type", ""), c.type);
    EXPECT_EQ(ex["mechanism"].value("handled", true), false);
    EXPECT_TRUE(has_frame(ev, c.function)) << ex["stacktrace"].dump(1);
    EXPECT_FALSE(ev["debug_meta"]["images"].empty());
    if (c.type == "std::runtime_error") { EXPECT_EQ(ex.value("value", ""), "helper gave up"); }
    fs::path crashes = home.path() / "Library/Application Support/VantrelHub/crashes";
    EXPECT_TRUE(fs::is_empty(crashes));
  }
}

}  // namespace
}  // namespace hub

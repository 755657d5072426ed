// What reaches a crash-report receiver on 127.0.0.1 from real processes, read
// by our own receiver and by the service's client library's envelope parser.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "crash/client.h"
#include "crash/crash_report.h"
#include "crash/envelope.h"
#include "crash/images.h"
#include "guard_client.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server.h"
#include "wait_until.h"

namespace hub {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* key = "0123456789abcdef0123456789abcdef";

struct Envelope {
  std::string auth;
  std::string content_type;
  std::string body;
  std::chrono::system_clock::time_point arrived;
  // Our own reading: the first three lines.
  json header;
  json item_header;
  json event;
};

struct Reply {
  int status = 200;
  std::map<std::string, std::string> headers;
  bool stall = false;  // answers only when the receiver goes away
};

class Receiver {
 public:
  // `reply` answers the n-th envelope (from 0); by default 200.
  explicit Receiver(std::function<Reply(size_t)> reply = {}) : reply_(std::move(reply)) {
    server_.server().Post("/api/42/envelope/", [this](const httplib::Request& req, httplib::Response& res) {
      Envelope e;
      e.auth = req.get_header_value("X-Sentry-Auth");
      e.content_type = req.get_header_value("Content-Type");
      e.body = req.body;
      e.arrived = std::chrono::system_clock::now();
      std::istringstream in(req.body);
      std::string line;
      if (std::getline(in, line)) e.header = json::parse(line, nullptr, false);
      if (std::getline(in, line)) e.item_header = json::parse(line, nullptr, false);
      if (std::getline(in, line)) e.event = json::parse(line, nullptr, false);
      size_t index;
      {
        std::lock_guard lock(mutex_);
        index = received_.size();
        received_.push_back(std::move(e));
      }
      Reply r = reply_ ? reply_(index) : Reply{};
      if (r.stall) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return closing_; });
      }
      res.status = r.status;
      for (const auto& [name, value] : r.headers) res.set_header(name, value);
      res.set_content("{}", "application/json");
    });
    server_.start();
  }
  ~Receiver() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    released_.notify_all();
  }
  std::string dsn() const {
    return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(server_.port()) + "/42";
  }
  std::vector<Envelope> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::function<Reply(size_t)> reply_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool closing_ = false;
  std::vector<Envelope> received_;
  test::TestServer server_;  // last: stops before the rest goes
};

std::string unreachable_dsn() {
  return "http://" + std::string(key) + "@127.0.0.1:" + std::to_string(test::free_port()) + "/42";
}

test::ChildResult run_helper(const std::vector<std::string>& args, const fs::path& home,
                             std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {HUB_CRASH_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  env["HOME"] = home.string();
  return test::run_child(argv, env, std::chrono::seconds(60));
}

fs::path crash_folder(const fs::path& home) { return home / "Library/Application Support/VantrelHub/crashes"; }

// The reports waiting in the crash folder (beside them may lie the counts of
// dropped events).
std::vector<fs::path> saved_reports(const fs::path& home) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(crash_folder(home), ec))
    if (e.path().filename().string().rfind("crash-", 0) == 0) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Our own walk of an envelope by its item headers' lengths: each payload
// ends where its length says, followed by a line feed or the end.
std::vector<std::pair<json, json>> items_by_length(const std::string& body) {
  std::vector<std::pair<json, json>> items;
  size_t at = body.find('\n');
  EXPECT_NE(at, std::string::npos);
  while (at != std::string::npos && at + 1 < body.size()) {
    size_t line_end = body.find('\n', at + 1);
    json header = json::parse(body.substr(at + 1, line_end - at - 1), nullptr, false);
    EXPECT_TRUE(header.is_object() && header.contains("length")) << header.dump();
    if (!header.is_object() || !header.contains("length") || line_end == std::string::npos) break;
    size_t length = header["length"].get<size_t>();
    EXPECT_LE(line_end + 1 + length, body.size());
    json payload = json::parse(body.substr(line_end + 1, length), nullptr, false);
    EXPECT_TRUE(payload.is_object()) << header.dump();
    at = line_end + 1 + length;
    if (at < body.size()) { EXPECT_EQ(body[at], '\n'); }
    items.emplace_back(std::move(header), std::move(payload));
  }
  return items;
}

// Every envelope as the service's own client library reads it, which must be
// what our own walk by lengths finds; the envelope's event id is its event's.
json parsed_by_service_library(const std::vector<Envelope>& envelopes) {
  test::TempDir dir;
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(HUB_SOURCE_DIR) + "/tests/support/parse_envelopes.py"};
  for (size_t i = 0; i < envelopes.size(); ++i) {
    auto file = dir.path() / ("envelope-" + std::to_string(i));
    test::write_file(file, envelopes[i].body);
    argv.push_back(file.string());
  }
  auto r = test::run_child(argv, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  json parsed = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << r.out;
  if (!parsed.is_array()) return json::array();
  EXPECT_EQ(parsed.size(), envelopes.size());
  for (size_t n = 0; n < parsed.size() && n < envelopes.size(); ++n) {
    const auto& envelope = parsed[n];
    auto own = items_by_length(envelopes[n].body);
    EXPECT_FALSE(envelope["items"].empty());
    EXPECT_EQ(envelope["items"].size(), own.size());
    for (size_t i = 0; i < envelope["items"].size() && i < own.size(); ++i) {
      const auto& item = envelope["items"][i];
      EXPECT_EQ(item["type"], own[i].first["type"]);
      EXPECT_EQ(item["headers"]["length"], own[i].first["length"]);
      EXPECT_EQ(item["json"], own[i].second);
      if (item["type"] == "event") { EXPECT_EQ(envelope["headers"]["event_id"], item["json"]["event_id"]); }
    }
    EXPECT_TRUE(envelope["headers"].contains("sent_at"));
  }
  return parsed;
}

// Of the service library's reading: the payloads of the items of `type`.
std::vector<json> items_of(const json& parsed, const std::string& type) {
  std::vector<json> out;
  for (const auto& envelope : parsed)
    for (const auto& item : envelope["items"])
      if (item["type"] == type) out.push_back(item["json"]);
  return out;
}

// Of the service library's reading: the events dropped before they were
// sent, added up by reason over every client report.
std::map<std::string, std::uint64_t> discarded_by_reason(const json& parsed) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& report : items_of(parsed, "client_report")) {
    EXPECT_TRUE(report.contains("timestamp"));
    for (const auto& d : report["discarded_events"]) {
      EXPECT_EQ(d.value("category", ""), "error");
      counts[d.value("reason", "")] += d.value("quantity", std::uint64_t{0});
    }
  }
  return counts;
}

std::uint64_t number(const json& hex_text) { return std::stoull(hex_text.get<std::string>(), nullptr, 16); }

// The service's debug id of a build id: its first 16 bytes as a
// little-endian GUID.
std::string expected_debug_id(std::string code_id) {
  code_id.resize(32, '0');
  auto byte = [&](int i) { return code_id.substr(2 * i, 2); };
  return byte(3) + byte(2) + byte(1) + byte(0) + "-" + byte(5) + byte(4) + "-" + byte(7) + byte(6) + "-" +
         code_id.substr(16, 4) + "-" + code_id.substr(20, 12);
}

bool starts_as_elf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string_view(magic, 4) ==
                                  "\x7f"
                                  "ELF";
}

// Every image an ELF object on disk with its ids, none overlapping another,
// and every frame inside one of them.
void expect_symbolicable(const json& event) {
  auto images = event["debug_meta"]["images"];
  ASSERT_FALSE(images.empty());
  std::sort(images.begin(), images.end(),
            [](const json& a, const json& b) { return number(a["image_addr"]) < number(b["image_addr"]); });
  for (size_t i = 0; i < images.size(); ++i) {
    const json& im = images[i];
    SCOPED_TRACE(im.dump());
    EXPECT_EQ(im.value("type", ""), "elf");
    std::string code_id = im.value("code_id", "");
    EXPECT_GE(code_id.size(), 16u);
    EXPECT_EQ(im.value("debug_id", ""), expected_debug_id(code_id));
    // The kernel's vDSO is an ELF object with no file.
    const std::string file = im.value("code_file", "");
    if (file != "linux-vdso.so.1") { EXPECT_TRUE(starts_as_elf(file)); }
    if (i + 1 < images.size()) {
      EXPECT_LE(number(im["image_addr"]) + im["image_size"].get<std::uint64_t>(), number(images[i + 1]["image_addr"]));
    }
  }
  const auto& frames = event["exception"]["values"][0]["stacktrace"]["frames"];
  EXPECT_FALSE(frames.empty());
  for (const auto& f : frames) {
    auto addr = number(f["instruction_addr"]);
    bool inside = std::any_of(images.begin(), images.end(), [&](const json& im) {
      return addr >= number(im["image_addr"]) &&
             addr < number(im["image_addr"]) + im["image_size"].get<std::uint64_t>();
    });
    EXPECT_TRUE(inside) << f.dump();
  }
}

std::map<std::string, std::string> code_ids_by_file(const json& event) {
  std::map<std::string, std::string> ids;
  for (const auto& im : event["debug_meta"]["images"]) ids[im.value("code_file", "")] = im.value("code_id", "");
  return ids;
}

// The images of an event the helper sends while it lives, by file: what a
// crash report's images must match. Empty when the helper sent none.
std::map<std::string, std::string> living_code_ids() {
  test::TempDir home;
  Receiver living;
  EXPECT_EQ(run_helper({living.dsn(), "log", "info", "0"}, home.path()).exit_code, 0);
  const auto received = living.received();
  EXPECT_EQ(received.size(), 1u);
  if (received.size() != 1) return {};
  return code_ids_by_file(received[0].event);
}

// The time in an RFC 3339 text with milliseconds and "Z".
std::chrono::system_clock::time_point utc_time(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  EXPECT_FALSE(in.fail()) << text;
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  int millis = 0;
  if (text.size() > 20 && text[19] == '.') millis = std::stoi(text.substr(20, 3));
  return t + std::chrono::milliseconds(millis);
}

TEST(CrashReport, ProjectAddress) {
  auto d = crash::parse_dsn("https://0123456789abcdef0123456789abcdef@ingest.example.net/4711");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->envelope_url(), "https://ingest.example.net/api/4711/envelope/");
  EXPECT_EQ(crash::parse_dsn(std::string("http://") + key + "@127.0.0.1:8080/1")->envelope_url(),
            "http://127.0.0.1:8080/api/1/envelope/");
  for (const char* bad : {"", "ingest.example.net/1", "ftp://ab@h/1", "https://h/1", "https://xyz@h/1", "https://ab@h/",
                          "https://ab@h/1/2", "https://ab@h/a", "https://0123456789abcdef@h/1"})
    EXPECT_FALSE(crash::parse_dsn(bad)) << bad;
}

// The build's address is checked at configure time by the same rules the
// client applies: what configure lets through, the client uses.
TEST(CrashReport, ConfigureRefusesAddressesTheClientWouldIgnore) {
  const std::string k = key;
  struct Case {
    std::string dsn;
    const char* complaint;  // nullptr: accepted
  } cases[] = {
      {"https://" + k + "@ingest.test/42", nullptr},
      {"https://" + k + "@o1.ingest.example.net:8443/42", nullptr},
      {"https://" + k + "@[::1]:443/42", nullptr},
      {"https://" + k + "@ingest_test/42", "the host \"ingest_test\""},
      {"https://" + k + "@x@ingest.test/42", "more than one @"},
      {"https://0123456789abcdef@ingest.test/42", "32 hexadecimal digits"},
      {"https://" + k + "0@ingest.test/42", "32 hexadecimal digits"},
      {"https://0123456789abcdef0123456789abcdeg@ingest.test/42", "32 hexadecimal digits"},
      {"https://" + k + "@ingest.test/api/42", "numeric project id"},
      {"https://" + k + "@ingest.test/", "numeric project id"},
      {"https://" + k + "@ingest.test:0/42", "the port"},
      {"https://" + k + "@ingest.test:/42", "the port"},
      {"https://" + k + "@-ingest.test/42", "the host"},
      {"https://" + k + "@ingest..test/42", "the host"},
      {"https://ingest.test/42", "no public key"},
      {"http://" + k + "@ingest.test/42", "https://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto r = test::run_child({HUB_CMAKE_COMMAND, "-DHUB_CRASH_REPORT_DSN=" + c.dsn, "-P",
                              std::string(HUB_SOURCE_DIR) + "/cmake/crash_report_dsn.cmake"},
                             {}, std::chrono::seconds(60));
    if (!c.complaint) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(crash::parse_dsn(c.dsn));
    } else {
      EXPECT_NE(r.exit_code, 0);
      // cmake folds long messages over lines
      std::string err = r.err;
      std::replace(err.begin(), err.end(), '\n', ' ');
      std::string folded;
      for (char ch : err)
        if (ch != ' ' || folded.empty() || folded.back() != ' ') folded += ch;
      EXPECT_NE(folded.find(c.complaint), std::string::npos) << r.err;
      if (c.dsn.rfind("http://", 0) != 0) { EXPECT_FALSE(crash::parse_dsn(c.dsn)); }
    }
  }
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
    auto parsed = parsed_by_service_library(got);
    ASSERT_EQ(items_of(parsed, "event").size(), 1u);
    const auto& e = got[0];
    EXPECT_NE(e.auth.find("sentry_key=" + std::string(key)), std::string::npos) << e.auth;
    EXPECT_NE(e.auth.find("sentry_version=7"), std::string::npos) << e.auth;
    EXPECT_EQ(e.content_type, "application/x-sentry-envelope");
    EXPECT_EQ(e.item_header.value("type", ""), "event");
    const json ev = items_of(parsed, "event")[0];
    EXPECT_EQ(e.event, ev);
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
  auto r = run_helper({unreachable_dsn(), "log", "info", "2"}, home.path());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

TEST(CrashReport, WithoutLibcurlNothingIsSentAndTheProgramEnds) {
  Receiver receiver;
  test::TempDir home;
  auto r = run_helper({receiver.dsn(), "log", "info", "2"}, home.path(),
                      {{"VANTREL_HUB_CURL_LIBRARY", (home.path() / "libcurl.so.4").string()}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(receiver.received().empty());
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
  // Named as written now, so that no age rule removes them unread.
  const std::string now = std::to_string(std::time(nullptr));
  fs::create_symlink(secret, crashes / ("crash-" + now + "-1.envelope"));
  ASSERT_EQ(::mkfifo((crashes / ("crash-" + now + "-2.envelope")).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", crashes / ("crash-" + now + "-3.crash"));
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

std::string build_id_by_readelf(const std::string& file) {
  auto r = test::run_child({"readelf", "-n", file}, {}, std::chrono::seconds(60));
  auto at = r.out.find("Build ID: ");
  if (at == std::string::npos) return "";
  auto id = r.out.substr(at + 10);
  return id.substr(0, id.find_first_of(" \n"));
}

TEST(CrashReport, FatalErrorsArriveWithTheirStackTrace) {
  struct Case {
    const char* mode;
    std::string type;
    std::string value;
    std::string function;
    std::string stderr_text;  // the normal crash output
    size_t sent_at_once;      // an exception is sent before the process ends
  } cases[] = {
      {"null", "SIGSEGV", "Segmentation fault at address 0x0", "helper_dereference_null", "", 0},
      // Sent signals (si_code <= 0) carry no fault address.
      {"abort", "SIGABRT", "Aborted", "helper_abort", "", 0},
      {"raise_segv", "SIGSEGV", "Segmentation fault", "helper_raise_segv", "", 0},
      {"throw", "std::runtime_error", "helper gave up", "helper_throw", "terminate called after throwing", 1},
  };
  // The same images as an event sent while the helper lives.
  auto living_ids = living_code_ids();
  ASSERT_FALSE(living_ids.empty());
  ASSERT_EQ(living_ids[HUB_CRASH_HELPER], build_id_by_readelf(HUB_CRASH_HELPER));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Receiver receiver;
    test::TempDir home;
    auto crashed = run_helper({receiver.dsn(), c.mode}, home.path());
    auto crashed_at = std::chrono::system_clock::now();
    EXPECT_FALSE(crashed.timed_out);
    EXPECT_EQ(crashed.exit_code, -1);  // ended by its signal
    EXPECT_NE(crashed.err.find(c.stderr_text), std::string::npos) << crashed.err;
    EXPECT_EQ(receiver.received().size(), c.sent_at_once);
    // A signal's report waits on disk for the next start.
    auto next = run_helper({receiver.dsn(), "send"}, home.path());
    EXPECT_EQ(next.exit_code, 0);
    auto got = receiver.received();
    ASSERT_EQ(got.size(), 1u);
    auto parsed = parsed_by_service_library(got);
    ASSERT_EQ(items_of(parsed, "event").size(), 1u);
    const json ev = items_of(parsed, "event")[0];
    EXPECT_EQ(ev.value("level", ""), "fatal");
    EXPECT_EQ(ev.value("release", ""), "4.1.2");
    ASSERT_TRUE(ev.contains("exception"));
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex.value("type", ""), c.type);
    EXPECT_EQ(ex.value("value", ""), c.value);
    EXPECT_EQ(ex["mechanism"].value("handled", true), false);
    EXPECT_TRUE(has_frame(ev, c.function)) << ex["stacktrace"].dump(1);
    expect_symbolicable(ev);
    for (const auto& [file, id] : code_ids_by_file(ev))
      if (living_ids.count(file)) { EXPECT_EQ(id, living_ids[file]) << file; }
    EXPECT_EQ(code_ids_by_file(ev)[HUB_CRASH_HELPER], living_ids[HUB_CRASH_HELPER]);
    if (c.sent_at_once == 0) {
      EXPECT_GE(utc_time(parsed[0]["headers"]["sent_at"]), std::chrono::floor<std::chrono::milliseconds>(crashed_at));
    }
    EXPECT_TRUE(fs::is_empty(crash_folder(home.path())));
  }
}

// A library loaded just before the crash is listed too, with its ids, and the
// frame that faulted lies inside it.
TEST(CrashReport, LibraryLoadedJustBeforeTheCrashIsListed) {
  Receiver receiver;
  test::TempDir home;
  auto crashed = run_helper({receiver.dsn(), "plugin", HUB_CRASH_PLUGIN}, home.path());
  EXPECT_EQ(crashed.exit_code, -1) << crashed.err;
  EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
  auto parsed = parsed_by_service_library(receiver.received());
  auto events = items_of(parsed, "event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(has_frame(events[0], "crash_plugin_fault"));
  EXPECT_EQ(code_ids_by_file(events[0])[HUB_CRASH_PLUGIN], build_id_by_readelf(HUB_CRASH_PLUGIN));
  expect_symbolicable(events[0]);
}

// <resolv.h>, which the test server brings in, names a macro p_type.
#undef p_type

// An ELF file of this machine's class: one loaded segment from its start,
// then note segments of the given bytes and alignments.
std::string elf_with_note_segments(const std::vector<std::pair<std::string, std::uint64_t>>& notes) {
  ElfW(Ehdr) eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(ElfW(Phdr));
  eh.e_phnum = static_cast<ElfW(Half)>(notes.size() + 1);
  std::vector<ElfW(Phdr)> phdrs(notes.size() + 1);
  std::string data;
  std::uint64_t at = sizeof eh + phdrs.size() * sizeof(ElfW(Phdr));
  for (size_t i = 0; i < notes.size(); ++i) {
    const std::uint64_t gap = (notes[i].second - at % notes[i].second) % notes[i].second;
    data.append(gap, '\0');
    at += gap;
    auto& ph = phdrs[i + 1];
    ph.p_type = PT_NOTE;
    ph.p_flags = PF_R;
    ph.p_offset = ph.p_vaddr = at;
    ph.p_filesz = ph.p_memsz = notes[i].first.size();
    ph.p_align = notes[i].second;
    data += notes[i].first;
    at += notes[i].first.size();
  }
  auto& load = phdrs[0];
  load.p_type = PT_LOAD;
  load.p_flags = PF_R;
  load.p_filesz = load.p_memsz = at;
  load.p_align = 4096;
  std::string file(reinterpret_cast<const char*>(&eh), sizeof eh);
  file.append(reinterpret_cast<const char*>(phdrs.data()), phdrs.size() * sizeof(ElfW(Phdr)));
  return file + data;
}

// One ELF note: its header as the sizes say (which need not be the truth),
// then the name and the description, each ending on a multiple of `align`
// from the note's start.
std::string elf_note(std::uint32_t namesz, std::uint32_t descsz, std::uint32_t type, const std::string& name,
                     const std::string& desc, size_t align = 4) {
  const ElfW(Nhdr) n{namesz, descsz, type};
  std::string note(reinterpret_cast<const char*>(&n), sizeof n);
  auto pad = [&] { note.append((align - note.size() % align) % align, '\0'); };
  note += name;
  pad();
  note += desc;
  pad();
  return note;
}

// A library on disk whose notes are empty, short or lying gives no build
// id, and nothing else goes wrong (a note is read only within its segment
// and its sizes); a sound build id note is found behind them.
TEST(CrashReport, ImageNotesThatAreEmptyOrShortGiveNoBuildId) {
  const std::string id("\x01\x23\x45\x67\x89\xab\xcd\xef\x10\x32\x54\x76\x98\xba\xdc\xfe\x00\x11\x22\x33", 20);
  const std::string build_id = elf_note(4, 20, NT_GNU_BUILD_ID, std::string("GNU\0", 4), id);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> notes;
    std::string code_id;  // empty: none
  } cases[] = {
      {"an empty note segment", {{"", 4}}, ""},
      {"a segment shorter than a note header", {{std::string(8, '\0'), 4}}, ""},
      {"a name past the segment", {{elf_note(4000, 0, NT_GNU_BUILD_ID, std::string("GNU\0", 4), ""), 4}}, ""},
      {"a description past the segment",
       {{elf_note(4, 0xffffffffu, NT_GNU_BUILD_ID, std::string("GNU\0", 4), id), 4}},
       ""},
      {"a build id cut short", {{build_id.substr(0, build_id.size() - 4), 4}}, ""},
      {"a build id", {{build_id, 4}}, "0123456789abcdef1032547698badcfe00112233"},
      {"an empty segment, then a build id", {{"", 4}, {build_id, 4}}, "0123456789abcdef1032547698badcfe00112233"},
      {"a note padded to eight bytes, then a build id",
       {{elf_note(5, 4, 1, std::string("Xyz1\0", 5), "abcd", 8) +
             elf_note(4, 20, NT_GNU_BUILD_ID, std::string("GNU\0", 4), id, 8),
         8}},
       "0123456789abcdef1032547698badcfe00112233"},
  };
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path() / ("lib" + std::to_string(n++) + ".so");
    std::ofstream(file, std::ios::binary) << elf_with_note_segments(c.notes);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    std::ostringstream maps;
    maps << std::hex << "7f0000000000-7f0000001000 r--p 00000000 " << major(st.st_dev) << ":" << minor(st.st_dev)
         << std::dec << " " << st.st_ino << "    " << file.string() << "\n";
    const json images = crash::images_missing_from(maps.str(), json::array());
    ASSERT_EQ(images.size(), 1u) << images.dump();
    EXPECT_EQ(images[0].value("code_file", ""), file.string());
    EXPECT_EQ(images[0].value("image_addr", ""), "0x7f0000000000");
    EXPECT_EQ(images[0].value("code_id", ""), c.code_id);
    EXPECT_EQ(images[0].contains("debug_id"), !c.code_id.empty());
  }
}

// One crash is one event: its id is fixed when the report is written, its
// sent_at is the time of each try, and it stays on disk until the service
// has taken it or refused it.
TEST(CrashReport, SavedReportsStayUntilTakenWithOneIdAndFreshSentAt) {
  for (const char* mode : {"null", "throw"}) {
    SCOPED_TRACE(mode);
    test::TempDir home;
    // Each try with the time its run started.
    std::vector<Envelope> tries;
    std::vector<std::chrono::system_clock::time_point> run_started;
    // A run of the helper against a receiver answering `reply`; the report
    // is still on disk afterwards unless `taken`.
    auto run = [&](const std::string& what, std::optional<Reply> reply, bool taken = false) {
      SCOPED_TRACE(what);
      std::optional<Receiver> receiver;
      if (reply) receiver.emplace([r = *reply](size_t) { return r; });
      auto started = std::chrono::system_clock::now();
      auto begun = std::chrono::steady_clock::now();
      auto r = run_helper({receiver ? receiver->dsn() : unreachable_dsn(), what}, home.path());
      EXPECT_EQ(r.exit_code, what == "send" ? 0 : -1);
      // The shutdown limit (2 s) holds against a receiver that never answers.
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
      EXPECT_EQ(saved_reports(home.path()).size(), taken ? 0u : 1u);
      if (receiver)
        for (const auto& e : receiver->received()) {
          tries.push_back(e);
          run_started.push_back(started);
        }
    };
    // An uncaught exception is sent at once: that try stalls.
    run(mode, Reply{200, {}, true});
    run("send", Reply{200, {}, true});
    run("send", Reply{500, {}, false});
    run("send", std::nullopt);  // unreachable
    run("send", Reply{200, {}, false}, true);
    EXPECT_GE(tries.size(), 4u);

    auto parsed = parsed_by_service_library(tries);
    ASSERT_EQ(parsed.size(), tries.size());
    const std::string id = parsed[0]["headers"].value("event_id", "");
    EXPECT_EQ(id.size(), 32u);
    for (size_t i = 0; i < parsed.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parsed[i]["headers"].value("event_id", ""), id);
      EXPECT_EQ(items_of(json::array({parsed[i]}), "event")[0].value("event_id", ""), id);
      EXPECT_GE(utc_time(parsed[i]["headers"]["sent_at"]),
                std::chrono::floor<std::chrono::milliseconds>(run_started[i]));
    }

    // A refusal (4xx other than 429) ends a report too (and is counted).
    ASSERT_EQ(run_helper({unreachable_dsn(), mode}, home.path()).exit_code, -1);
    ASSERT_EQ(saved_reports(home.path()).size(), 1u);
    Receiver refusing([](size_t) { return Reply{413, {}, false}; });
    EXPECT_EQ(run_helper({refusing.dsn(), "send"}, home.path()).exit_code, 0);
    ASSERT_FALSE(refusing.received().empty());
    EXPECT_EQ(refusing.received()[0].item_header.value("type", ""), "event");
    EXPECT_TRUE(saved_reports(home.path()).empty());
  }
}

TEST(CrashReport, ReportsPastTheServicesKeepingAreDropped) {
  test::TempDir home;
  ASSERT_EQ(run_helper({unreachable_dsn(), "null"}, home.path()).exit_code, -1);
  ASSERT_EQ(run_helper({unreachable_dsn(), "throw"}, home.path()).exit_code, -1);
  auto saved = saved_reports(home.path());
  ASSERT_EQ(saved.size(), 2u);
  // The same reports written 31 days ago, one of each kind, beside a fresh one.
  const auto old = std::to_string(std::time(nullptr) - 31 * 86400);
  for (const auto& f : saved)
    fs::rename(f, crash_folder(home.path()) / ("crash-" + old + "-1" + f.extension().string()));
  ASSERT_EQ(run_helper({unreachable_dsn(), "null"}, home.path()).exit_code, -1);
  ASSERT_EQ(saved_reports(home.path()).size(), 1u);  // that start dropped the old ones
  Receiver receiver;
  EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
  EXPECT_EQ(receiver.received().size(), 1u);
  EXPECT_TRUE(saved_reports(home.path()).empty());
}

TEST(CrashReport, RateLimitsHoldBackEverything) {
  struct Case {
    const char* name;
    Reply reply;
    size_t received;  // of three saved reports and one warning
    size_t left_on_disk;
  } cases[] = {
      {"429 Retry-After", {429, {{"Retry-After", "60"}}}, 1, 3},
      {"429 bare", {429, {}}, 1, 3},
      {"429 X-Sentry-Rate-Limits", {429, {{"X-Sentry-Rate-Limits", "60:error;default:key"}}}, 1, 3},
      // Waits that do not fit a clock, or none at all, still hold back.
      {"429 huge Retry-After", {429, {{"Retry-After", "10000000000"}}}, 1, 3},
      {"429 Retry-After 0", {429, {{"Retry-After", "0"}}}, 1, 3},
      {"429 huge X-Sentry-Rate-Limits", {429, {{"X-Sentry-Rate-Limits", "10000000000:error:key"}}}, 1, 3},
      {"200 with a limit for all", {200, {{"X-Sentry-Rate-Limits", "60::organization"}}}, 1, 2},
      {"200 with a limit for others", {200, {{"X-Sentry-Rate-Limits", "60:transaction:key"}}}, 4, 0},
      // Every event goes out; the saved reports wait for the next start.
      {"429 with a limit for others", {429, {{"X-Sentry-Rate-Limits", "20:transaction:organization"}}}, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run_helper({unreachable_dsn(), "null"}, home.path()).exit_code, -1);
    ASSERT_EQ(saved_reports(home.path()).size(), 3u);
    Receiver receiver([&](size_t) { return c.reply; });
    auto r = run_helper({receiver.dsn(), "log", "info", "0"}, home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(receiver.received().size(), c.received);
    EXPECT_EQ(saved_reports(home.path()).size(), c.left_on_disk);
    parsed_by_service_library(receiver.received());
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT" for `t`.
std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t time = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&time, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(CrashReport, RateLimitHeaders) {
  using crash::event_rate_limit;
  using S = std::chrono::seconds;
  using O = std::optional<std::string>;
  // 16 December 2026, 10:00:00 UTC (a Wednesday), and a little.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 16) + std::chrono::hours(10) + 250ms;
  const S day = std::chrono::hours(24);
  struct Case {
    long status;
    O retry_after;
    O limits;
    std::optional<S> wait;
  } cases[] = {
      {200, {}, {}, {}},
      {500, O("60"), {}, {}},
      {429, {}, {}, S(60)},
      {429, O("7"), {}, S(7)},
      {429, O("7"), O("30:error:key"), S(30)},
      // The rate-limit header, when there is one, alone decides: one for
      // other categories holds back no event, whatever the status says.
      {429, O("7"), O("30:transaction:key"), {}},
      {429, {}, O("20:transaction:organization"), {}},
      {429, {}, O("30:security;attachment;session:key"), {}},
      {429, {}, O("garbage"), {}},
      {429, {}, O("30:error;transaction:key"), S(30)},
      {429, {}, O("30:default:organization"), S(30)},
      {429, O("7"), O("30:transaction:key, 40::organization"), S(40)},
      // An empty one is none.
      {429, O("7"), O(""), S(7)},
      {200, {}, O("30:transaction:key, 90::organization:quota"), S(90)},
      {200, {}, O("30:default;error:key, 10:error:project"), S(30)},
      {200, {}, O("30:transaction;session:key"), {}},
      {200, {}, O("garbage"), {}},
      // Waits too long for a clock are a day; none at all (0, negative) the
      // default; a fraction of a second is a second.
      {429, O("10000000000"), {}, day},
      {429, O("123456789012345678901234567890"), {}, day},
      {429, O("86401"), {}, day},
      {429, O("0"), {}, S(60)},
      {429, O("-5"), {}, S(60)},
      {429, O("0.2"), {}, S(1)},
      {429, O("soon"), {}, S(60)},
      {200, {}, O("10000000000:error:key"), day},
      {429, O("7"), O("0:error:key"), S(60)},
      {200, {}, O("-1::organization"), S(60)},
      // An HTTP date, in each of its three forms, from the present.
      {429, O("Wed, 16 Dec 2026 10:05:00 GMT"), {}, S(300)},
      {429, O("Wednesday, 16-Dec-26 10:05:00 GMT"), {}, S(300)},
      {429, O("Wed Dec 16 10:05:00 2026"), {}, S(300)},
      {429, O("Sat, 19 Dec 2026 10:00:00 GMT"), {}, day},
      {429, O("Wed, 21 Oct 2026 07:28:00 GMT"), {}, S(60)},
      {429, O("Wed, 16 Dec 2026 25:05:00 GMT"), {}, S(60)},
      {429, O("Wed, 31 Nov 2026 10:05:00 GMT"), {}, S(60)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(event_rate_limit(c.status, c.retry_after, c.limits, now), c.wait)
        << c.status << " " << c.retry_after.value_or("-") << " " << c.limits.value_or("-");
  EXPECT_EQ(http_date(now + S(300)), "Wed, 16 Dec 2026 10:05:00 GMT");
}

// Runs a client's sending thread; stops it and waits for it at the end.
struct Sender {
  explicit Sender(std::shared_ptr<crash::Client> c) : client(std::move(c)), thread([c = client] { c->run(); }) {}
  ~Sender() {
    client->stop();
    thread.join();
  }
  std::shared_ptr<crash::Client> client;
  std::thread thread;
};

// The client's clock, moved by the test: what the client waits for is seen
// without waiting for it.
class ManualClock : public crash::Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard lock(mutex_);
    return wall_start_ + (now_ - start_);
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point) override {
    {
      std::lock_guard own(mutex_);
      ++waits_;
      client_mutex_ = lock.mutex();
      client_wake_ = &cv;
    }
    waited_.notify_all();
    cv.wait(lock);  // until advance_to() or the client's own wake-up
  }
  std::chrono::steady_clock::time_point start() const { return start_; }
  // Moves the clock to `t` and wakes the client; the client's count of waits
  // before it can have seen the new time.
  std::uint64_t advance_to(std::chrono::steady_clock::time_point t) {
    std::mutex* client_mutex;
    std::condition_variable* wake;
    {
      std::lock_guard lock(mutex_);
      now_ = t;
      client_mutex = client_mutex_;
      wake = client_wake_;
    }
    // With the client's lock the client is in its wait, not about to enter it.
    std::lock_guard client(*client_mutex);
    const std::uint64_t seen = waits();
    wake->notify_all();
    return seen;
  }
  std::uint64_t waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // True once the client has waited more than `seen` times.
  bool waited_after(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    return waited_.wait_for(lock, 60s, [&] { return waits_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable waited_;
  const std::chrono::steady_clock::time_point start_{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now_ = start_;
  const std::chrono::system_clock::time_point wall_start_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::uint64_t waits_ = 0;
  std::mutex* client_mutex_ = nullptr;
  std::condition_variable* client_wake_ = nullptr;
};

// What the service answers decides when the next envelope goes out: for each
// answer, the time from a post to the next, on the client's clock, with
// nothing sent a second before it. Two saved reports wait; each stays on disk
// until the service takes it.
TEST(CrashReport, EachAnswerSetsTheNextSendTime) {
  using S = std::chrono::seconds;
  const auto always = [](Reply r) { return [r](size_t, ManualClock&) { return r; }; };
  const auto retry_after = [](std::string v) { return Reply{429, {{"Retry-After", std::move(v)}}}; };
  const S day = std::chrono::hours(24);
  struct Case {
    const char* name;
    std::function<Reply(size_t, ManualClock&)> reply;
    std::vector<S> gaps;  // from each post to the next
    bool stalls = false;
  } cases[] = {
      {"429 Retry-After seconds", always(retry_after("7")), {S(7), S(7)}},
      {"429 huge Retry-After", always(retry_after("10000000000")), {day, day}},
      {"429 Retry-After 0", always(retry_after("0")), {S(60), S(60)}},
      {"429 negative Retry-After", always(retry_after("-30")), {S(60)}},
      {"429 Retry-After as a date",
       [](size_t, ManualClock& clock) {
         return Reply{429, {{"Retry-After", http_date(clock.wall_now() + S(300))}}};
       },
       {S(300), S(300)}},
      {"429 bare", always(Reply{429, {}}), {S(60)}},
      {"429 huge X-Sentry-Rate-Limits", always(Reply{429, {{"X-Sentry-Rate-Limits", "10000000000:error:key"}}}), {day}},
      // Taken, and the next report waits for the limit the answer names.
      {"200 with a rate limit", always(Reply{200, {{"X-Sentry-Rate-Limits", "120::organization"}}}), {S(120)}},
      {"500", always(Reply{500, {}}), {S(1), S(2), S(4), S(8), S(16), S(32), S(64), S(128), S(256), S(300), S(300)}},
      // A report taken ends the back-off: the next goes at once, and its
      // failure starts again from a second.
      {"reset by a success",
       [](size_t n, ManualClock&) {
         return Reply{n == 2 ? 200 : 500, {}};
       },
       {S(1), S(2), S(0), S(1), S(2)}},
      {"stall", always(Reply{200, {}, true}), {S(1)}, true},
  };
  std::vector<Envelope> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // Each post's time, and the client's count of waits when it arrived.
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> posted_at;
    std::vector<std::uint64_t> waits_at;
    int taken = 0;
    Receiver receiver([&](size_t n) {
      Reply r = c.reply(n, clock);
      std::lock_guard lock(m);
      posted_at.push_back(clock.now());
      waits_at.push_back(clock.waits());
      if (r.status == 200 && !r.stall) ++taken;
      return r;
    });
    test::TempDir dir;
    crash::Client::Settings settings;
    settings.dsn = *crash::parse_dsn(receiver.dsn());
    settings.release = "4.1.2";
    settings.auth_header = "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=" + std::string(key);
    settings.clock = std::shared_ptr<crash::Clock>(&clock, [](crash::Clock*) {});
    // Short only where the answer stalls: a busy machine may be slow to answer.
    settings.request_timeout = c.stalls ? 1000ms : 30000ms;
    auto client = std::make_shared<crash::Client>(std::move(settings));
    fs::create_directories(crash_folder(dir.path()));
    for (int i = 0; i < 2; ++i) {
      auto file = crash_folder(dir.path()) / ("crash-" + std::to_string(i) + ".envelope");
      std::string body = crash::envelope_of({{"event_id", crash::new_event_id()}, {"message", "saved"}});
      test::write_file(file, body);
      client->enqueue({std::nullopt, body, file});
    }
    Sender sender(client);
    auto posts = [&] {
      std::lock_guard lock(m);
      return posted_at.size();
    };
    // The post `n` and the client's wait after it.
    auto settled_after = [&](size_t n) {
      if (!test::wait_until([&] { return posts() > n; })) return false;
      std::uint64_t seen;
      {
        std::lock_guard lock(m);
        seen = waits_at[n];
      }
      return clock.waited_after(seen);
    };
    for (size_t n = 0; n < c.gaps.size(); ++n) {
      SCOPED_TRACE(n);
      if (c.gaps[n] == S(0)) {
        ASSERT_TRUE(test::wait_until([&] { return posts() > n + 1; }));
        std::lock_guard lock(m);
        EXPECT_EQ(posted_at[n + 1], posted_at[n]);
        continue;
      }
      ASSERT_TRUE(settled_after(n));
      EXPECT_EQ(posts(), n + 1);
      std::chrono::steady_clock::time_point next, last;
      next = client->next_send_time();
      {
        std::lock_guard lock(m);
        last = posted_at[n];
      }
      EXPECT_EQ(std::chrono::duration_cast<S>(next - last), c.gaps[n]);
      // Nothing a second short of it, however the client wakes meanwhile.
      ASSERT_TRUE(clock.waited_after(clock.advance_to(last + c.gaps[n] - S(1))));
      EXPECT_EQ(posts(), n + 1);
      EXPECT_EQ(saved_reports(dir.path()).size() + taken, 2u);
      clock.advance_to(last + c.gaps[n]);
    }
    ASSERT_TRUE(settled_after(c.gaps.size()));
    EXPECT_EQ(posts(), c.gaps.size() + 1);
    for (auto& e : receiver.received()) all.push_back(std::move(e));
  }
  parsed_by_service_library(all);
}

TEST(CrashReport, EventsDroppedFromAFullQueueAreReported) {
  Receiver receiver;
  test::TempDir home;
  constexpr int burst = 1000;
  auto r = run_helper({receiver.dsn(), "burst", std::to_string(burst)}, home.path());
  EXPECT_EQ(r.exit_code, 0);
  auto parsed = parsed_by_service_library(receiver.received());
  std::uint64_t dropped = 0;
  for (const auto& report : items_of(parsed, "client_report")) {
    EXPECT_TRUE(report.contains("timestamp"));
    for (const auto& d : report["discarded_events"]) {
      EXPECT_EQ(d.value("reason", ""), "queue_overflow");
      EXPECT_EQ(d.value("category", ""), "error");
      dropped += d.value("quantity", std::uint64_t{0});
    }
  }
  auto events = items_of(parsed, "event").size();
  EXPECT_LT(events, static_cast<size_t>(burst));  // the burst overflowed the queue
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(events + dropped, static_cast<std::uint64_t>(burst));
}

// A 429 whose rate-limit header names only other categories holds back no
// event: each one that follows is sent.
TEST(CrashReport, ALimitForOtherCategoriesHoldsBackNoEvent) {
  Receiver receiver([](size_t) { return Reply{429, {{"X-Sentry-Rate-Limits", "20:transaction:organization"}}}; });
  test::TempDir home;
  constexpr int errors = 30;
  EXPECT_EQ(run_helper({receiver.dsn(), "burst", std::to_string(errors)}, home.path()).exit_code, 0);
  auto parsed = parsed_by_service_library(receiver.received());
  EXPECT_EQ(items_of(parsed, "event").size(), static_cast<size_t>(errors));
}

// Two threads that fail at the same moment leave one whole report: the second
// waits while the first writes, and the process ends with the first's signal.
TEST(CrashReport, ThreadsFailingTogetherLeaveOneWholeReport) {
  const auto living_ids = living_code_ids();
  ASSERT_FALSE(living_ids.empty());
  struct Case {
    const char* first;
    const char* second;
    int runs;
  } cases[] = {{"null", "null", 20}, {"null", "throw", 3}, {"abort", "null", 3}};
  Receiver receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    int whole = 0;
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(run);
      test::TempDir home;
      const size_t before = receiver.received().size();
      auto crashed = run_helper({receiver.dsn(), "together", c.first, c.second}, home.path());
      EXPECT_FALSE(crashed.timed_out);
      EXPECT_EQ(crashed.exit_code, -1);  // ended by a signal
      EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
      EXPECT_TRUE(saved_reports(home.path()).empty());
      auto got = receiver.received();
      ASSERT_EQ(got.size(), before + 1);
      const json& ev = got.back().event;
      const json& ex = ev["exception"]["values"][0];
      const std::string type = ex.value("type", "");
      EXPECT_TRUE(type == "SIGSEGV" || type == "SIGABRT" || type == "std::runtime_error") << type;
      EXPECT_TRUE(has_frame(ev, "helper_")) << ex["stacktrace"].dump(1);
      expect_symbolicable(ev);
      auto ids = code_ids_by_file(ev);
      bool every_image = true;
      for (const auto& [file, id] : living_ids) {
        every_image &= ids.count(file) && ids[file] == id;
        EXPECT_EQ(ids[file], id) << file;
      }
      if (every_image && has_frame(ev, "helper_")) ++whole;
    }
    EXPECT_EQ(whole, c.runs);
  }
  parsed_by_service_library(receiver.received());
}

// A signal's report on disk, read by the test: its "key=value" lines.
std::map<std::string, std::string> report_values(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::istringstream in(test::read_file(file));
  std::string line;
  while (std::getline(in, line) && line != "frames")
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

// A stack overflow on any thread, the program's own or one a library made
// with a plain pthread_create, alone or while another thread fails too,
// leaves one whole report, and the process ends with the signal it names.
TEST(CrashReport, StackOverflowsOnAnyThreadLeaveOneWholeReport) {
  const auto living_ids = living_code_ids();
  ASSERT_FALSE(living_ids.empty());
  struct Case {
    std::vector<std::string> threads;  // how each is made, and how it fails
    const char* function;              // a frame every report has
  } cases[] = {
      {{"worker", "overflow"}, "helper_overflow"},
      {{"foreign", "overflow"}, "helper_overflow"},
      {{"worker", "overflow", "worker", "null"}, "helper_"},
      {{"foreign", "overflow", "worker", "abort"}, "helper_"},
      {{"worker", "overflow", "foreign", "overflow"}, "helper_overflow"},
  };
  constexpr int runs = 20;  // the newest 20 saved reports are all kept
  for (const auto& c : cases) {
    std::string name;
    for (const auto& word : c.threads) name += word + " ";
    SCOPED_TRACE(name);
    // Each run in a home of its own (a start reads what waits there); then
    // one start sends all the reports.
    test::TempDir home;
    fs::create_directories(crash_folder(home.path()));
    std::vector<std::string> argv = {HUB_CRASH_HELPER, unreachable_dsn(), "on_threads"};
    argv.insert(argv.end(), c.threads.begin(), c.threads.end());
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(run);
      test::TempDir run_home;
      test::Process crashed(argv, {{"HOME", run_home.path().string()}});
      ASSERT_TRUE(crashed.started());
      auto status = crashed.wait(60s);
      ASSERT_TRUE(status);
      ASSERT_TRUE(WIFSIGNALED(*status));
      // One report, naming the signal the process ended with.
      const auto reports = saved_reports(run_home.path());
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].extension(), ".crash");
      EXPECT_EQ(report_values(reports[0])["signal"], std::to_string(WTERMSIG(*status)));
      fs::rename(reports[0], crash_folder(home.path()) / reports[0].filename());
    }
    Receiver receiver;
    EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
    auto parsed = parsed_by_service_library(receiver.received());
    const auto events = items_of(parsed, "event");
    EXPECT_EQ(events.size(), static_cast<size_t>(runs));
    int whole = 0;
    for (const auto& ev : events) {
      const std::string type = ev["exception"]["values"][0].value("type", "");
      EXPECT_TRUE(type == "SIGSEGV" || type == "SIGABRT") << type;
      EXPECT_TRUE(has_frame(ev, c.function)) << ev["exception"]["values"][0]["stacktrace"].dump(1);
      expect_symbolicable(ev);
      auto ids = code_ids_by_file(ev);
      bool every_image = true;
      for (const auto& [file, id] : living_ids) every_image &= ids.count(file) && ids[file] == id;
      EXPECT_TRUE(every_image);
      if (every_image && has_frame(ev, c.function)) ++whole;
    }
    EXPECT_EQ(whole, runs);
    EXPECT_TRUE(saved_reports(home.path()).empty());
  }
}

// Where the pc points at no code the unwinder faults: the report is written
// all the same, from the signal's own context: the pc, and after a call
// through a bad pointer the caller, and from there the rest of the stack.
TEST(CrashReport, JumpsWhereNoCodeIsAreReportedWithTheFaultingFrame) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
    std::string innermost;  // the pc
    const char* caller;     // a frame the report must have, or none
  } cases[] = {
      {{"null_call"}, "Segmentation fault at address 0x0", "0x0", "helper_call_null"},
      {{"on_threads", "foreign", "null_call"}, "Segmentation fault at address 0x0", "0x0", "helper_call_null"},
      {{"bad_jump"}, "Segmentation fault at address 0x10000", "0x10000", nullptr},
      {{"on_threads", "worker", "bad_jump"}, "Segmentation fault at address 0x10000", "0x10000", nullptr},
  };
  Receiver receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    test::TempDir home;
    std::vector<std::string> args = {receiver.dsn()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const size_t before = receiver.received().size();
    auto crashed = run_helper(args, home.path());
    EXPECT_FALSE(crashed.timed_out);
    EXPECT_EQ(crashed.exit_code, -1);
    EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
    auto got = receiver.received();
    ASSERT_EQ(got.size(), before + 1);
    const json& ev = got.back().event;
    const json& ex = ev["exception"]["values"][0];
    EXPECT_EQ(ex.value("type", ""), "SIGSEGV");
    EXPECT_EQ(ex.value("value", ""), c.value);
    const auto& frames = ex["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().value("instruction_addr", ""), c.innermost);  // innermost last
    if (c.caller) {
      EXPECT_TRUE(has_frame(ev, c.caller)) << ex["stacktrace"].dump(1);
      // The caller's callers too: the stack was unwound from the caller.
      EXPECT_GT(frames.size(), 2u) << ex["stacktrace"].dump(1);
    }
    EXPECT_FALSE(ev["debug_meta"]["images"].empty());
  }
  parsed_by_service_library(receiver.received());
}

// A saved envelope whose fields have the wrong types reads as none instead of throwing at the next start.
TEST(CrashReport, SavedEnvelopesOfWrongShapeReadAsNone) {
  const std::string big(crash::max_item_size + 10, 'x');
  const auto envelope = [](const std::string& item, const std::string& payload) {
    return "{}\n" + item + "\n" + payload + "\n";
  };
  const std::string long_event = R"({"_meta": 5, "message": ")" + big + R"("})";
  const std::string cases[] = {
      envelope(R"({"type": 5, "length": )" + std::to_string(big.size()) + "}", big),
      envelope(R"({"type": "event", "length": )" + std::to_string(long_event.size()) + "}", long_event),
  };
  for (const auto& c : cases) {
    std::optional<std::string> fitted;
    EXPECT_NO_THROW(fitted = crash::fitted_envelope(c)) << c.substr(0, 60);
    EXPECT_FALSE(fitted) << c.substr(0, 60);
  }
}

// A saved report that cannot go out as it stands goes out fitted to the
// service's limits, or is counted as dropped: none disappears unseen.
TEST(CrashReport, SavedReportsTooLargeOrEmptyAreSentFittedOrCounted) {
  // A real signal's report, to build the cases from.
  test::TempDir source;
  ASSERT_EQ(run_helper({unreachable_dsn(), "null"}, source.path()).exit_code, -1);
  ASSERT_EQ(saved_reports(source.path()).size(), 1u);
  const std::string report = test::read_file(saved_reports(source.path())[0]);
  const auto frames_at = report.find("\nframes\n") + 8;
  const auto images_at = report.find("\nimages\n") + 1;
  ASSERT_LT(frames_at, images_at);
  // Its innermost frame, under a name of 300 KB (longer than a line the
  // reader keeps whole, so it keeps the line's start and end), 100 times
  // over: 30 MB, past the size an envelope of ours can have.
  const std::string first_frame = report.substr(frames_at, report.find('\n', frames_at) - frames_at);
  const std::string address = first_frame.substr(first_frame.rfind('['));
  const std::string module = first_frame.substr(0, first_frame.find('('));
  const std::string long_name = "_Z" + std::string(300'000, 'n');
  std::string frames;
  for (int i = 0; i < 100; ++i) frames += module + "(" + long_name + "+0x1)" + address + "\n";
  const std::string long_report = report.substr(0, frames_at) + frames + report.substr(images_at);
  ASSERT_GT(long_report.size(), 30'000'000u);
  // An event of 2 MB saved whole, by a program that did not fit it.
  const std::string event_id = crash::new_event_id();
  const std::string big_event =
      json({{"event_id", event_id}, {"level", "fatal"}, {"message", std::string(2'000'000, 'm')}}).dump();
  const std::string big_envelope = json({{"event_id", event_id}}).dump() + "\n" +
                                   json({{"type", "event"}, {"length", big_event.size()}}).dump() + "\n" + big_event +
                                   "\n";

  using Counts = std::map<std::string, std::uint64_t>;
  struct Case {
    const char* name;
    const char* extension;
    std::string text;
    size_t events;
    Counts counts;
  } cases[] = {
      {"a signal's report of 30 MB", ".crash", long_report, 1, {}},
      {"an envelope with an event of 2 MB", ".envelope", big_envelope, 1, {}},
      {"an empty envelope", ".envelope", "", 0, {{"internal_sdk_error", 1}}},
      {"an empty signal's report", ".crash", "", 0, {{"internal_sdk_error", 1}}},
      {"an envelope of 17 MB",
       ".envelope",
       big_envelope + std::string(17'000'000, '\n'),
       0,
       {{"internal_sdk_error", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    fs::create_directories(crash_folder(home.path()));
    test::write_file(crash_folder(home.path()) / ("crash-" + std::to_string(std::time(nullptr)) + "-1" + c.extension),
                     c.text);
    Receiver receiver;
    EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
    EXPECT_TRUE(saved_reports(home.path()).empty());
    auto got = receiver.received();
    for (const auto& e : got)
      for (const auto& [header, payload] : items_by_length(e.body))
        EXPECT_LT(header["length"].get<std::size_t>(), crash::max_item_size) << header.dump();
    auto parsed = parsed_by_service_library(got);
    const auto events = items_of(parsed, "event");
    ASSERT_EQ(events.size(), c.events);
    EXPECT_EQ(discarded_by_reason(parsed), c.counts);
    if (c.events == 0) continue;
    const json& ev = events[0];
    EXPECT_TRUE(ev.contains("_meta"));
    if (std::string(c.extension) == ".crash") {
      const auto& fs = ev["exception"]["values"][0]["stacktrace"]["frames"];
      EXPECT_EQ(fs.size(), 100u);
      for (const auto& f : fs) {
        const std::string function = f.value("function", "");
        EXPECT_EQ(function.substr(0, 10), long_name.substr(0, 10));
        EXPECT_EQ(function.substr(function.size() - 3), "...");
        // The line's end, with the frame's address, is kept.
        EXPECT_EQ("[" + f.value("instruction_addr", "") + "]", address);
      }
    } else {
      EXPECT_EQ(ev.value("event_id", ""), event_id);
      EXPECT_EQ(ev["_meta"]["message"][""].value("len", 0), 2000000);
    }
  }
}

// No item the client writes is over the service's limit: the oldest
// breadcrumbs go first, then long texts are cut, and the event says so.
TEST(CrashReport, OversizedEventsAreCutToTheItemLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {"a warning of 2 MB", {"big_warning", "2000000"}, 0},
      {"100 breadcrumbs of 20 KiB, then an uncaught exception", {"big_crumbs", "100", "20480"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    test::TempDir home;
    std::vector<std::string> args = {receiver.dsn()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_helper(args, home.path()).exit_code, c.exit_code);
    // What the shutdown limit cut short goes at the next start.
    EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
    auto got = receiver.received();
    ASSERT_FALSE(got.empty());
    for (const auto& e : got)
      for (const auto& [header, payload] : items_by_length(e.body))
        EXPECT_LT(header["length"].get<std::size_t>(), crash::max_item_size) << header.dump();
    auto parsed = parsed_by_service_library(got);
    auto events = items_of(parsed, "event");
    ASSERT_FALSE(events.empty());
    const json& ev = events.back();
    for (const auto& e : events) EXPECT_EQ(e.value("event_id", ""), ev.value("event_id", ""));
    if (c.args[0] == "big_warning") {
      const std::string message = ev["logentry"].value("formatted", "");
      EXPECT_GT(message.size(), 900'000u);
      EXPECT_EQ(message.find_first_not_of('w'), message.size() - 3);
      EXPECT_EQ(message.substr(message.size() - 3), "...");
      EXPECT_EQ(ev["_meta"]["logentry"]["formatted"][""].value("len", 0), 2000000);
    } else {
      const auto& crumbs = ev["breadcrumbs"]["values"];
      ASSERT_FALSE(crumbs.empty());
      EXPECT_LT(crumbs.size(), 100u);
      // The newest kept, whole.
      EXPECT_EQ(crumbs.back().value("message", "").substr(0, 3), "99 ");
      EXPECT_EQ(crumbs[0].value("message", ""), std::to_string(100 - crumbs.size()) + " " + std::string(20480, 'b'));
      EXPECT_EQ(ev["_meta"]["breadcrumbs"]["values"][""].value("len", 0), 100);
      EXPECT_EQ(ev["exception"]["values"][0].value("value", ""), "helper gave up");
      EXPECT_TRUE(has_frame(ev, "helper_throw"));
    }
  }
}

TEST(CrashReport, EventsFitTheItemLimit) {
  const std::string big(1'500'000, 'x');
  std::string quoted;  // JSON writes each of these characters in more bytes
  while (quoted.size() < 1'200'000) quoted += "\"\xc3\xa9\n\x01";
  json crumbs = json::array();
  for (int i = 0; i < 100; ++i) crumbs.push_back({{"message", std::string(20000, 'c')}});
  json fields = json::object();
  for (int i = 0; i < 5000; ++i) fields["field " + std::to_string(i)] = std::string(300, 'f');
  struct Case {
    const char* name;
    json event;
  } cases[] = {
      {"one long text", {{"logentry", {{"formatted", big}}}, {"breadcrumbs", {{"values", crumbs}}}}},
      {"escapes and characters of two bytes", {{"logentry", {{"formatted", quoted}}}}},
      {"two long texts", {{"logentry", {{"formatted", big}}}, {"extra", {{"detail", big}}}}},
      // Every field kept, each cut.
      {"many fields", {{"logentry", {{"formatted", "many"}}}, {"extra", fields}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    crash::fit_event(c.event);
    const std::string out = c.event.dump(-1, ' ', false, json::error_handler_t::strict);
    EXPECT_LE(out.size(), crash::max_item_size);
    EXPECT_GT(out.size(), crash::max_item_size * 9 / 10);  // cut no more than needed
    EXPECT_TRUE(c.event.contains("_meta"));
    EXPECT_TRUE(c.event.contains("logentry"));
    EXPECT_TRUE(json::parse(out, nullptr, false).is_object());
    if (c.event.contains("extra")) {
      EXPECT_EQ(c.event["extra"].size(), std::string(c.name) == "many fields" ? 5000u : 1u);
    }
  }
  json small = {{"logentry", {{"formatted", "small"}}}};
  crash::fit_event(small);
  EXPECT_EQ(small, json({{"logentry", {{"formatted", "small"}}}}));
}

// Every event dropped before the service took it is counted by its reason;
// counts that could not be delivered wait beside the reports for the next
// start, which sends them (alone, when no report goes out).
TEST(CrashReport, DroppedEventsAreCountedByReason) {
  using Counts = std::map<std::string, std::uint64_t>;
  // A run against `reply`, then one against a receiver that takes
  // everything: what that second run's client reports count.
  struct Case {
    const char* name;
    int saved;  // reports from crashes before the first run
    std::function<Reply(size_t)> reply;
    std::vector<std::string> first_run;
    Counts expected;  // exactly; with `total`, the sum of these reasons
    std::uint64_t total;
  } cases[] = {
      {"logged while a rate limit holds",
       1,
       [](size_t n) {
         return n == 0 ? Reply{429, {{"Retry-After", "60"}}} : Reply{};
       },
       {"log", "info", "0"},
       {{"ratelimit_backoff", 1}},
       0},
      {"a saved report refused as too large",
       1,
       [](size_t) {
         return Reply{413, {}};
       },
       {"send"},
       {{"send_error", 1}},
       0},
      {"a failing service",
       0,
       [](size_t) {
         return Reply{500, {}};
       },
       {"errors", "150"},
       {{"queue_overflow", 0}, {"network_error", 0}},
       150},
      {"a service that never answers: abandoned at the shutdown limit",
       0,
       [](size_t) {
         return Reply{200, {}, true};
       },
       {"errors", "50"},
       {{"network_error", 50}},
       0},
  };
  std::vector<Envelope> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    for (int i = 0; i < c.saved; ++i) ASSERT_EQ(run_helper({unreachable_dsn(), "null"}, home.path()).exit_code, -1);
    std::optional<test::ChildResult> first;
    {
      Receiver receiver(c.reply);
      std::vector<std::string> args = {receiver.dsn()};
      args.insert(args.end(), c.first_run.begin(), c.first_run.end());
      first = run_helper(args, home.path());
      EXPECT_EQ(first->exit_code, 0);
      for (auto& e : receiver.received()) all.push_back(std::move(e));
    }
    EXPECT_TRUE(fs::exists(crash_folder(home.path()) / "discarded.json"));
    if (c.first_run[0] == "send") {
      // The lost report is told once, not silently.
      const std::string line = "crash report refused by the service (HTTP 413), dropped: crash-";
      auto at = first->out.find(line);
      EXPECT_NE(at, std::string::npos) << first->out;
      EXPECT_EQ(first->out.find(line, at + 1), std::string::npos) << first->out;
      EXPECT_TRUE(saved_reports(home.path()).empty());
    }
    Receiver taking;
    EXPECT_EQ(run_helper({taking.dsn(), "send"}, home.path()).exit_code, 0);
    auto counts = discarded_by_reason(parsed_by_service_library(taking.received()));
    if (c.total == 0) {
      EXPECT_EQ(counts, c.expected);
    } else {
      std::uint64_t sum = 0;
      for (const auto& [reason, n] : counts) {
        EXPECT_TRUE(c.expected.count(reason)) << reason;
        sum += n;
      }
      EXPECT_EQ(sum, c.total);
    }
    EXPECT_FALSE(fs::exists(crash_folder(home.path()) / "discarded.json"));
    EXPECT_TRUE(saved_reports(home.path()).empty());
    for (auto& e : taking.received()) all.push_back(std::move(e));
  }
  parsed_by_service_library(all);
}

// The counts file is read by a parser that does not recurse: one nested as
// deep as its size allows reads as no counts, and the start goes on.
TEST(CrashReport, CountsNestedDeepReadAsNone) {
  test::TempDir home;
  fs::create_directories(crash_folder(home.path()));
  test::write_file(crash_folder(home.path()) / "discarded.json", std::string(60'000, '['));
  Receiver receiver;
  EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
  EXPECT_TRUE(receiver.received().empty());
}

// Of 21 reports waiting, the newest 20 are sent and the oldest is counted.
TEST(CrashReport, TheNewestTwentySavedReportsAreKept) {
  test::TempDir home;
  ASSERT_EQ(run_helper({unreachable_dsn(), "null"}, home.path()).exit_code, -1);
  auto saved = saved_reports(home.path());
  ASSERT_EQ(saved.size(), 1u);
  std::string text = test::read_file(saved[0]);
  fs::remove(saved[0]);
  const auto time_line = text.find("\ntime=");
  ASSERT_NE(time_line, std::string::npos);
  const auto now = std::time(nullptr);
  for (int i = 0; i < 21; ++i) {
    const std::string written = std::to_string(now - 100 + i);
    std::string copy = text;
    copy.replace(time_line + 6, copy.find('\n', time_line + 1) - time_line - 6, written);
    test::write_file(crash_folder(home.path()) / ("crash-" + written + "-" + std::to_string(i) + ".crash"), copy);
  }
  Receiver receiver;
  EXPECT_EQ(run_helper({receiver.dsn(), "send"}, home.path()).exit_code, 0);
  auto parsed = parsed_by_service_library(receiver.received());
  auto events = items_of(parsed, "event");
  ASSERT_EQ(events.size(), 20u);
  std::set<std::int64_t> times;
  for (const auto& ev : events) times.insert(static_cast<std::int64_t>(ev.value("timestamp", 0.0)));
  EXPECT_EQ(*times.begin(), now - 99);
  EXPECT_EQ(*times.rbegin(), now - 80);
  EXPECT_EQ(discarded_by_reason(parsed), (std::map<std::string, std::uint64_t>{{"cache_overflow", 1}}));
  EXPECT_TRUE(saved_reports(home.path()).empty());
}

// The program itself: a SIGSEGV leaves a report that its next start sends.
TEST(CrashReport, ProgramSegfaultIsSymbolicableAtTheNextStart) {
#ifndef HUB_TEST_OVERRIDES
  GTEST_SKIP() << "needs a build with HUB_TEST_OVERRIDES (scripts/test)";
#endif
  Receiver receiver;
  test::TempDir home;
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"XDG_CONFIG_HOME", ""},
                                            {"QT_QPA_PLATFORM", "offscreen"},
                                            {"VANTREL_HUB_INSTANCE_PORT", std::to_string(test::free_port())},
                                            {"VANTREL_HUB_CRASH_REPORT_DSN", receiver.dsn()}};
  auto fatal_events = [&] {
    std::vector<json> fatal;
    for (const auto& e : receiver.received())
      if (e.event.value("level", "") == "fatal") fatal.push_back(e.event);
    return fatal;
  };
  {
    test::Process first({test::program_path()}, env);
    ASSERT_TRUE(first.started());
    // Running: the catalog endpoint (a reserved name) cannot be reached, and
    // that warning has reached the receiver.
    ASSERT_TRUE(test::wait_until([&] { return !receiver.received().empty(); }));
    first.signal(SIGSEGV);
    auto status = first.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV);
  }
  ASSERT_EQ(saved_reports(home.path()).size(), 1u);
  EXPECT_TRUE(fatal_events().empty());
  test::Process next({test::program_path()}, env);
  ASSERT_TRUE(test::wait_until([&] { return !fatal_events().empty() && saved_reports(home.path()).empty(); }));
  next.signal(SIGTERM);
  (void)next.wait(60s);
  auto got = receiver.received();
  auto parsed = parsed_by_service_library(got);
  std::vector<json> crashes;
  for (const auto& ev : items_of(parsed, "event"))
    if (ev.value("level", "") == "fatal") crashes.push_back(ev);
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_EQ(crashes[0]["exception"]["values"][0].value("type", ""), "SIGSEGV");
  EXPECT_EQ(crashes[0]["exception"]["values"][0].value("value", ""), "Segmentation fault");  // sent by kill
  expect_symbolicable(crashes[0]);
}

}  // namespace
}  // namespace hub

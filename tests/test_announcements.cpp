/*
 * Tests the announcement check end to end. A local HTTP server serves an RSS feed that each test
 * composes, and the check runs as a coroutine on a task runtime. A fake notification service on
 * the test session bus records each posted notification and lets the test click, dismiss or close
 * it. The state file under a temporary HOME holds the seen item keys and whether the baseline pass
 * is done, and tests compare it with state_json. PATH holds only a temporary bin folder whose fake
 * xdg-open logs its arguments, so openings land in two log files instead of on the desktop.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "announce/announcements.h"
#include "announce/notifications.h"
#include "base/text.h"
#include "fake_notifications.h"
#include "feed_dates.h"
#include "private_bus.h"
#include "process.h"
#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "saved_env.h"
#include "temp_dir.h"
#include "test_server.h"
#include "wait_until.h"

namespace fs = std::filesystem;
using namespace hub;
using namespace hub::announce;
using namespace std::chrono_literals;
using test::FakeNotifications;
using test::PostedNotification;

namespace {

// A date long past.
const std::string long_ago = "Mon, 06 Jan 2020 10:00:00 +0000";

// One RSS item. feed_of escapes every field into markup except date, which goes into pubDate as
// given.
struct FeedItem {
  std::string guid, title, link, date, description;
};

// Builds an RSS 2.0 document whose channel is titled "Vantrel", with one item element per entry in
// order. An empty list gives a channel with no items.
std::string feed_of(const std::vector<FeedItem>& items) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
      "<channel><title>Vantrel</title><link>https://www.vantrel.example/</link>"
      "<atom:link href=\"https://www.vantrel.example/feed/notifications.xml\" rel=\"self\"/>\n";
  for (const auto& i : items)
    out += "<item><title>" + escape_markup(i.title) + "</title><link>" + escape_markup(i.link) +
           "</link><guid isPermaLink=\"false\">" + escape_markup(i.guid) + "</guid><pubDate>" + i.date +
           "</pubDate><description>" + escape_markup(i.description) + "</description></item>\n";
  return out + "</channel></rss>\n";
}

// Makes count items numbered from `from`, each with key "news-N", title "News N", link
// ".../news/N" and body "Body N". For example, numbered(10, 1, d) gives the single item news-10.
std::vector<FeedItem> numbered(int from, int count, const std::string& date) {
  std::vector<FeedItem> items;
  for (int i = from; i < from + count; ++i) {
    const auto n = std::to_string(i);
    items.push_back({"news-" + n, "News " + n, "https://www.vantrel.example/news/" + n, date, "Body " + n});
  }
  return items;
}

// Serves the announcement feed with the body, status and delay a test sets.
struct FeedServer {
  test::TestServer server;
  std::mutex mutex;
  // Wakes a handler that is sleeping through its delay when the server is destroyed, so stop() is
  // not held up by a 17 s delay.
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::string body;
  int status = 200;
  std::chrono::seconds delay{0};

  FeedServer() {
    // wait_for releases the mutex while it sleeps, so set() can run meanwhile. The status and body
    // are read under the lock after the wait, so an answer carries the values as they stand at the
    // end of the delay.
    server.server().Get(std::string(feed_path), [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      stopping_cv.wait_for(lock, delay, [this] { return stopping; });
      res.status = status;
      res.set_content(body, "application/rss+xml");
    });
    server.start();
  }
  // Sets stopping under the lock before notifying, so a handler that is about to wait sees the
  // flag and returns instead of missing the wakeup.
  ~FeedServer() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    stopping_cv.notify_all();
    server.stop();
  }
  // Replaces body, status and delay together. The defaults mean each call clears an error status
  // or delay left by an earlier one.
  void set(std::string b, int st = 200, std::chrono::seconds d = 0s) {
    std::lock_guard lock(mutex);
    body = std::move(b);
    status = st;
    delay = d;
  }
};

// While alive, captures every log event at info or above into the sink; the destructor installs
// logging again with an empty callback.
struct LogLines {
  struct Sink {
    std::mutex mutex;
    std::vector<std::pair<log::Level, std::string>> lines;
  };
  // The callback holds its own copy of this pointer, so the sink stays valid for as long as the
  // installed callback exists.
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  LogLines() {
    log::init_with(
        log::Filter::info(), std::nullopt,
        [sink = sink](const log::Event& e) {
          std::lock_guard lock(sink->mutex);
          sink->lines.emplace_back(e.level, std::string(e.message));
        },
        false);
  }
  ~LogLines() { log::init_with(log::Filter::info(), std::nullopt, {}, false); }
  // Returns a copy taken under the lock, so the caller can read it while logging goes on.
  std::vector<std::pair<log::Level, std::string>> lines() {
    std::lock_guard lock(sink->mutex);
    return sink->lines;
  }
};

// Sorted, so comparisons ignore the order in which concurrent notification threads posted.
std::vector<std::string> summaries(const std::vector<PostedNotification>& posted) {
  std::vector<std::string> out;
  for (const auto& p : posted) out.push_back(p.summary.toStdString());
  std::sort(out.begin(), out.end());
  return out;
}

class Announcements : public ::testing::Test {
 protected:
  // HOME points at a fresh temp folder so the state file lands there. PATH holds only bin, so the
  // fake xdg-open is the only one found.
  void SetUp() override {
    set_home(home_.path());
    fs::create_directories(bin());
    // The script appends each of its arguments on a line of its own to FAKE_XDG_LOG, which shows
    // whether a link arrived as a single argument.
    test::write_file(bin() / "xdg-open",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$FAKE_XDG_LOG\"; done\n");
    // owner_all makes the script executable.
    fs::permissions(bin() / "xdg-open", fs::perms::owner_all);
    // The real stand-in "open", with a fake xdg-open so nothing reaches this machine's desktop.
    env_.set("VANTREL_HUB_TOOLS_DIR", (fs::path(test::program_path()).parent_path() / "macos-tools").string());
    env_.set("VANTREL_HUB_OPEN_LOG", open_log().string());
    env_.set("FAKE_XDG_LOG", xdg_log().string());
    env_.set("PATH", bin().string());
  }

  void TearDown() override {
    // Every notification still waiting is dismissed, so its thread ends.
    if (fake_)
      for (const auto& p : fake_->posted()) fake_->dismiss(p.id);
    // Fails the test if any notification thread outlives the dismissals.
    EXPECT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  }

  void set_home(const fs::path& home) { env_.set("HOME", home.string()); }
  // Reads HOME each time, so after set_home the path follows the new home.
  fs::path state_file() const {
    return fs::path(std::getenv("HOME")) / "Library/Application Support/VantrelHub/announcements.json";
  }
  fs::path bin() const { return files_.path() / "bin"; }
  fs::path open_log() const { return files_.path() / "open.log"; }
  fs::path xdg_log() const { return files_.path() / "xdg.log"; }
  // An empty string means nothing has been opened yet.
  std::string read_open_log() const { return fs::exists(open_log()) ? test::read_file(open_log()) : ""; }
  std::vector<PostedNotification> posted() const { return fake_->posted(); }

  // Spawns one check on the runtime's executor and blocks until its completion handler runs,
  // whether the check ended normally or with an exception. The test fails if that takes more than
  // 60 s.
  void run_check() {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::co_spawn(runtime_->executor(), check_announcements_at(client_, feed_.server.url()),
                   [&done](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  }

  // A state file whose baseline pass is done, so every unseen item is new.
  void baseline_done() {
    // An empty seen set with baseline_done true.
    save_state(State{{}, true});
    ASSERT_TRUE(fs::exists(state_file()));
  }

  // Members are destroyed in reverse order: fake_ first, then the client, the runtime and the feed
  // server, then the environment is restored, and the temp folders go last.
  test::TempDir home_, files_;
  test::SavedEnv env_;
  FeedServer feed_;
  std::shared_ptr<TaskRuntime> runtime_ = std::make_shared<TaskRuntime>();
  HttpClientHandle client_ = HttpClient::create(HttpClient::default_settings()).value();
  // Stays null in tests that want no notification service on the bus; TearDown dismisses only when
  // it is set.
  std::unique_ptr<FakeNotifications> fake_;
};

// On the first run only the items dated today (3 and 7) are notified, yet all ten keys are
// recorded as seen.
TEST_F(Announcements, FirstRunIsABaselineThenEveryNewItemIsNotified) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  auto items = numbered(0, 10, long_ago);
  items[3].date = items[7].date = test::today_pub_date();
  feed_.set(feed_of(items));
  run_check();
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 2; }));
  EXPECT_EQ(summaries(posted()), (std::vector<std::string>{"News 3", "News 7"}));
  // Exactly two threads run, each waiting for the user, so no further post is pending.
  EXPECT_EQ(notification_threads_running(), 2);  // no more on the way: both wait for the user

  State recorded;
  for (const auto& i : items) recorded.seen.insert(i.guid);
  recorded.baseline_done = true;
  EXPECT_EQ(test::read_file(state_file()), state_json(recorded));

  const auto first = posted()[0];  // a copy: posted() returns a new list
  EXPECT_EQ(first.app_name, "Vantrel Hub");
  // A replaces_id of 0 asks for a new notification rather than an update.
  EXPECT_EQ(first.replaces_id, 0u);
  EXPECT_TRUE(first.app_icon.startsWith("file://") && first.app_icon.endsWith("/vantrel-hub.png"))
      << first.app_icon.toStdString();
  // substr(5) drops "News ", so the title "News 3" must come with the body "Body 3".
  EXPECT_EQ(first.body.toStdString(), "Body " + first.summary.toStdString().substr(5));
  EXPECT_EQ(first.actions, (QStringList{"default", ""}));
  EXPECT_EQ(first.hints.value("suppress-sound"), QVariant(true));
  EXPECT_EQ(first.expire_timeout, -1);

  // One new item, published long ago: notified, since the baseline is done.
  items.push_back(numbered(10, 1, long_ago)[0]);
  feed_.set(feed_of(items));
  run_check();
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 3; }));
  EXPECT_EQ(posted()[2].summary, "News 10");
  recorded.seen.insert("news-10");
  EXPECT_EQ(test::read_file(state_file()), state_json(recorded));

  // Unchanged feed: nothing posted, the file written again with the same keys.
  std::string compact = "{\"baseline_done\":true,\"seen\":[";
  for (const auto& key : recorded.seen) compact += "\"" + key + "\",";
  // Turns the trailing comma into the closing bracket; this relies on recorded having at least one
  // key (here eleven).
  compact.back() = ']';
  test::write_file(state_file(), compact + "}");
  ASSERT_EQ(load_state(), recorded);
  run_check();
  // Still three, since none of the earlier notifications was dismissed.
  EXPECT_EQ(notification_threads_running(), 3);
  EXPECT_EQ(posted().size(), 3u);
  EXPECT_EQ(test::read_file(state_file()), state_json(recorded));
}

// Three new items are notified one by one and the rest fold into a "Vantrel" summary: 5 gives "2
// more new announcements", 4 gives the singular form, and 3 gives no summary.
TEST_F(Announcements, AfterThreeItemsOneSummary) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  const struct Case {
    int new_items;
    std::optional<std::string> summary_body;
  } cases[] = {{5, "2 more new announcements"}, {4, "1 more new announcement"}, {3, std::nullopt}};
  size_t before = 0;
  for (const auto& c : cases) {
    // A fresh home per case gives a state with the baseline done and nothing seen.
    test::TempDir home;
    set_home(home.path());
    baseline_done();
    auto items = numbered(0, c.new_items, long_ago);
    feed_.set(feed_of(items));
    run_check();
    // For example, 5 new items expect 3 + 1 = 4 posts and 4 threads.
    const size_t expected = 3 + (c.summary_body ? 1 : 0);
    ASSERT_TRUE(test::wait_until([&] { return posted().size() == before + expected; })) << c.new_items;
    ASSERT_EQ(notification_threads_running(), static_cast<int>(expected)) << c.new_items;
    const auto all = posted();
    // fake_ keeps every post across cases, so only those after `before` belong to this case.
    std::vector<PostedNotification> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    before = all.size();
    std::vector<std::string> want{"News 0", "News 1", "News 2"};
    if (c.summary_body) want.push_back("Vantrel");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(summaries(mine), want) << c.new_items;
    for (const auto& p : mine) {
      if (p.summary == "Vantrel") { EXPECT_EQ(p.body.toStdString(), *c.summary_body); }
      // Dismissing each post ends its thread before the next case counts threads.
      fake_->dismiss(p.id);
    }
    ASSERT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  }
}

// The notifications are posted in the list's order, the summary last, each
// pass alike (their threads run side by side).
TEST_F(Announcements, NewItemsReachTheServiceInListOrder) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  const std::vector<std::string> want{"News 0", "News 1", "News 2", "Vantrel"};
  size_t before = 0;
  // Twenty passes give the side-by-side threads many chances to post out of order.
  for (int run = 0; run < 20; ++run) {
    test::TempDir home;
    set_home(home.path());
    baseline_done();
    feed_.set(feed_of(numbered(0, 5, long_ago)));
    run_check();
    ASSERT_TRUE(test::wait_until([&] { return posted().size() == before + want.size(); })) << "run " << run;
    const auto all = posted();
    std::vector<std::string> order;
    for (auto p = all.begin() + static_cast<std::ptrdiff_t>(before); p != all.end(); ++p) {
      order.push_back(p->summary.toStdString());
      fake_->dismiss(p->id);
    }
    before = all.size();
    EXPECT_EQ(order, want) << "run " << run;
    ASSERT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  }
}

// The clicked link holds a space, quotes and a $(...) sequence; the logs must show it passed as
// one argument and opened once.
TEST_F(Announcements, ClickOpensExactlyTheLinkAndNothingElseOpens) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  baseline_done();
  const std::string web = "https://www.vantrel.example/a b?x=1&y='$(touch z)'";
  feed_.set(feed_of({{"a", "Clicked", web, long_ago, ""},
                     {"b", "Dismissed", "https://www.vantrel.example/b", long_ago, ""},
                     {"c", "File link", "file:///etc/passwd", long_ago, ""}}));
  run_check();
  // A second check whose only item has the link "-x".
  feed_.set(feed_of({{"d", "Option", "-x", long_ago, ""}}));
  run_check();
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 4; }));
  std::map<std::string, PostedNotification> by_title;
  for (const auto& p : posted()) by_title[p.summary.toStdString()] = p;
  // A link that is not an absolute web address offers no click at all.
  EXPECT_TRUE(by_title["File link"].actions.isEmpty());
  EXPECT_TRUE(by_title["Option"].actions.isEmpty());

  fake_->click(by_title["Clicked"].id);
  // The click ends the "Clicked" thread, so three remain.
  ASSERT_TRUE(test::wait_until([&] { return notification_threads_running() == 3; }));
  // The open tool logs its arguments separated by tabs, with "--" before the link, so the link
  // cannot be read as an option.
  EXPECT_EQ(read_open_log(), "open\t--\t" + web + "\n");
  EXPECT_EQ(test::read_file(xdg_log()), web + "\n");

  // Dismissing, and clicking the two notifications that have no actions, must open nothing more.
  fake_->dismiss(by_title["Dismissed"].id);
  fake_->click(by_title["File link"].id);
  fake_->click(by_title["Option"].id);
  ASSERT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  EXPECT_EQ(read_open_log(), "open\t--\t" + web + "\n");
}

// Four new items give three notifications and a summary. Clicking the summary opens the address
// the check was given, not the channel's link element.
TEST_F(Announcements, SummaryClickOpensTheSiteAddress) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  baseline_done();
  feed_.set(feed_of(numbered(0, 4, long_ago)));
  run_check();
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 4; }));
  for (const auto& p : posted())
    if (p.summary == "Vantrel") fake_->click(p.id);
  ASSERT_TRUE(test::wait_until([&] { return !read_open_log().empty(); }));
  EXPECT_EQ(read_open_log(), "open\t--\t" + feed_.server.url() + "\n");
}

// In every case the check posts nothing, logs nothing and leaves the state file byte for byte as
// it was.
TEST_F(Announcements, FeedsThatDoNotReadEndTheCheckSilently) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  const std::string readable = feed_of({{"x", "Today", "https://www.vantrel.example/x", test::today_pub_date(), "d"}});
  std::string too_large = readable;
  // A comment of announcement_body_limit spaces before <rss pushes the body past the limit while
  // the feed stays otherwise readable.
  too_large.insert(too_large.find("<rss"), "<!--" + std::string(announcement_body_limit, ' ') + "-->\n");
  const struct Case {
    std::string name;
    std::string body;
    int status = 200;
    std::chrono::seconds delay{0};
  } cases[] = {
      {"404", readable, 404},
      {"503", readable, 503},
      {"html page", "<!DOCTYPE html><html><body><p>Our news</p></body></html>"},
      {"byte-order mark without <rss", "\xEF\xBB\xBF<?xml version=\"1.0\"?><feed><entry><id>x</id></entry></feed>"},
      {"atom document",
       "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>x</id><title>t</title>"
       "<updated>" +
           test::today_pub_date() + "</updated></entry></feed>"},
      {"empty channel", feed_of({})},
      {"unreadable item",
       readable.substr(0, readable.find("<item>")) + "<item><title>a</title><title>b</title></item></channel></rss>"},
      {"larger than the limit", too_large},
      {"no answer within 15 s", readable, 200, 17s},
  };
  for (const auto& c : cases) {
    // A LogLines per case, so each case checks only its own lines.
    LogLines logs;
    fs::create_directories(state_file().parent_path());
    // Sentinel content; finding it unchanged afterwards shows the check never wrote the state.
    test::write_file(state_file(), "kept as it is");
    feed_.set(c.body, c.status, c.delay);
    run_check();
    EXPECT_EQ(notification_threads_running(), 0) << c.name;
    EXPECT_TRUE(posted().empty()) << c.name;
    EXPECT_EQ(test::read_file(state_file()), "kept as it is") << c.name;
    EXPECT_TRUE(logs.lines().empty()) << c.name;
  }
  // The same feed, readable and answered: notified.
  feed_.set(readable);
  run_check();
  EXPECT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
}

// Whatever stands at the state file's place, the check neither waits nor
// reads without end nor logs: the state is the default one (a baseline pass),
// and the check ends, so a quit never waits for it.
TEST_F(Announcements, StateThatIsNoFileIsTheDefaultWithoutALogLine) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  const struct Case {
    const char* what;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link loop", [](const fs::path& p) { fs::create_symlink(p, p); }},
      {"a 2 GB sparse file",
       [](const fs::path& p) {
         test::write_file(p, "");
         fs::resize_file(p, std::uintmax_t{2} << 30);
       }},
  };
  std::size_t notified = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A home of its own: the program remembers states it could not save.
    set_home(files_.path() / ("home-" + std::to_string(notified)));
    fs::create_directories(state_file().parent_path());
    c.make(state_file());
    // A key unique to each case, e.g. "today-a folder", so no earlier run's memory covers it.
    const std::string key = std::string("today-") + c.what;
    feed_.set(feed_of({{key, "Today", "https://www.vantrel.example/x", test::today_pub_date(), "d"},
                       {"old", "Old", "https://www.vantrel.example/o", long_ago, "d"}}));
    LogLines logs;
    // The promise lives in a shared_ptr held by the handler, so a check that ends after the wait
    // timed out still has a promise to set.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(runtime_->executor(), check_announcements_at(client_, feed_.server.url()),
                   [done](std::exception_ptr) { done->set_value(); });
    const bool ended = finished.wait_for(60s) == std::future_status::ready;
    if (!ended)  // lets a reader stuck on the pipe go, so the runtime can stop
      if (int writer = ::open(state_file().c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
    ASSERT_TRUE(ended) << "the check still runs after a minute";
    // A baseline pass: only today's item is notified.
    ASSERT_TRUE(test::wait_until([&] { return posted().size() == notified + 1; }));
    EXPECT_EQ(posted().back().summary.toStdString(), "Today");
    ++notified;
    // Every captured line must rank above Warn.
    for (const auto& [level, line] : logs.lines()) EXPECT_GT(level, log::Level::Warn) << line;
    // The state is compared only where the check left a regular file there; it must hold both keys
    // with the baseline done.
    if (fs::is_regular_file(state_file())) {
      EXPECT_EQ(parse_state(test::read_file(state_file())), (State{{key, "old"}, true}));
    }
  }
}

// With no fake service created, the post fails; exactly one Warn line names the notifications
// service.
TEST_F(Announcements, NoServiceOnTheBusLogsOneWarning) {
  LogLines logs;
  feed_.set(feed_of({{"x", "Today", "https://www.vantrel.example/x", test::today_pub_date(), "d"}}));
  run_check();
  ASSERT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::Level::Warn);
  EXPECT_TRUE(lines[0].second.starts_with("[announce] notification failed: ")) << lines[0].second;
  EXPECT_NE(lines[0].second.find("org.freedesktop.Notifications"), std::string::npos) << lines[0].second;
  // The item is recorded all the same.
  EXPECT_EQ(parse_state(test::read_file(state_file())), (State{{"x"}, true}));
}

// HOME is a regular file, so the state folder cannot be made. The second check still posts
// nothing, because the seen keys are kept in memory.
TEST_F(Announcements, StateThatCannotBeSavedDoesNotNotifyAgain) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  test::write_file(files_.path() / "not-a-folder", "x");
  set_home(files_.path() / "not-a-folder");
  feed_.set(feed_of({{"x", "Today", "https://www.vantrel.example/x", test::today_pub_date(), "d"}}));
  run_check();
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
  run_check();
  // The first notification is still waiting; no second thread started.
  EXPECT_EQ(notification_threads_running(), 1);
  EXPECT_EQ(posted().size(), 1u);
}

// Without body-markup the text goes out unchanged. With it the text is escaped, so no tag, image
// or link is acted on. An empty body stays empty.
TEST_F(Announcements, BodyShowsExactlyTheFeedText) {
  const std::string text = "<b>bold</b> & <img src=\"http://127.0.0.1:9/i.png\"/> <a href=\"http://x\">x</a>";
  const struct Case {
    QStringList capabilities;
    std::string body, posted_body;
  } cases[] = {
      {{"body", "actions"}, text, text},
      {{"body", "body-markup", "body-hyperlinks", "body-images"}, text, escape_markup(text)},
      {{"body", "body-markup"}, "", ""},
  };
  for (const auto& c : cases) {
    // The old service is destroyed before the new one is made, so the bus name is free to claim.
    fake_.reset();  // one service at a time owns the name
    fake_ = std::make_unique<FakeNotifications>(c.capabilities);
    ASSERT_TRUE(fake_->serving());
    // The title's spaces must reach the service unchanged.
    spawn_notification_thread(" Title ", c.body, "");
    ASSERT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
    EXPECT_EQ(posted()[0].summary, " Title ");
    EXPECT_EQ(posted()[0].body.toStdString(), c.posted_body);
    EXPECT_TRUE(posted()[0].actions.isEmpty());  // an empty link: nothing to click
    fake_->dismiss(posted()[0].id);
    ASSERT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  }
}

TEST_F(Announcements, UnansweredNotificationIsClosedAfterTheWaitLimit) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  // A 200 ms wait limit; the call blocks until the limit ends the wait.
  notification_thread_with("T", "B", "https://www.vantrel.example/", 200ms);  // returns: the wait is bounded
  ASSERT_EQ(posted().size(), 1u);
  const uint id = posted()[0].id;
  // The only close from the caller names this notification, and nothing is opened.
  EXPECT_TRUE(test::wait_until([&] { return fake_->closed_by_caller() == std::vector<uint>{id}; }));
  EXPECT_EQ(read_open_log(), "");
}

}  // namespace

namespace {

// A restarted service numbers its notifications from 1 again. Ours waited
// on the service that went: the wait ends with it, and a click on the new
// service's notification of the same id (another program's) opens nothing.
TEST_F(Announcements, RestartedServiceEndsTheWaitsAndItsClicksAreNotOurs) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  spawn_notification_thread("Ours", "b", "https://www.vantrel.example/ours");
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
  const uint id = posted()[0].id;

  // Destroying the service ends the wait of the "Ours" thread.
  fake_.reset();
  // The new service numbers from 1 again, so the same id now names a notification that is not
  // ours.
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  EXPECT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  // This click must open nothing.
  fake_->click(id);

  // A notification of ours on the new service still opens its link; the
  // click before it has been delivered by then.
  spawn_notification_thread("Next", "b", "https://www.vantrel.example/next");
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
  fake_->click(posted()[0].id);
  // Once "/next" is in the log, the earlier click has been handled too, so the check on "/ours"
  // below is settled.
  ASSERT_TRUE(test::wait_until([&] { return read_open_log().find("/next") != std::string::npos; }));
  EXPECT_EQ(read_open_log().find("/ours"), std::string::npos) << read_open_log();
  EXPECT_TRUE(fake_->closed_by_caller().empty());
}

}  // namespace

namespace {

// Whose a response is follows the bus's order: what the service said about a
// number before it gave that number to us was about another notification.
TEST_F(Announcements, ResponseBeforeTheAnswerIsAnotherNotifications) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  // The fake sends a close for the next id before it answers with that id; by bus order, that
  // close belongs to another notification.
  fake_->close_before_next_answer();
  spawn_notification_thread("First", "b", "https://www.vantrel.example/first");
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
  // The click must still open the link, showing the earlier close was not taken for ours.
  fake_->click(posted()[0].id);
  ASSERT_TRUE(test::wait_until([&] { return read_open_log().find("/first") != std::string::npos; }));
}

}  // namespace

namespace {

// The session bus goes away and another starts at its address (a bus that
// crashed, started again by the session): the loss is logged once, what
// waited on the old bus ends, a notification while nothing answers there
// fails as one without a service does, and the next one after the bus is
// back is shown. The new service numbers from 1 again: a click opens only
// the new notification's link.
TEST_F(Announcements, SessionBusStartedAgainAtItsAddress) {
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  spawn_notification_thread("Before", "b", "https://www.vantrel.example/before");
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
  const uint before_id = posted()[0].id;
  // Capture starts after "Before" was posted, so only lines about the bus loss and later are
  // counted.
  LogLines logs;

  // Stopping the bus must end the "Before" thread's wait.
  test::session_bus().stop();
  ASSERT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));
  // The service's bus connection is gone; a new service is made after the restart.
  fake_.reset();
  // With no bus answering, this post fails and its thread ends.
  spawn_notification_thread("Between", "b", "https://www.vantrel.example/between");
  ASSERT_TRUE(test::wait_until([] { return notification_threads_running() == 0; }));

  ASSERT_TRUE(test::session_bus().start());
  fake_ = std::make_unique<FakeNotifications>();
  ASSERT_TRUE(fake_->serving());
  spawn_notification_thread("After", "b", "https://www.vantrel.example/after");
  ASSERT_TRUE(test::wait_until([&] { return posted().size() == 1; }));
  EXPECT_EQ(posted()[0].summary, "After");
  // The restarted service hands out the same id as before the loss.
  EXPECT_EQ(posted()[0].id, before_id);
  fake_->click(posted()[0].id);
  ASSERT_TRUE(test::wait_until([&] { return read_open_log().find("/after") != std::string::npos; }));
  EXPECT_EQ(read_open_log().find("/before"), std::string::npos) << read_open_log();

  // Lines are sorted into three kinds; any other line fails the test.
  int lost = 0, failed = 0, again = 0;
  for (const auto& [level, text] : logs.lines()) {
    if (level == log::Level::Warn && text.starts_with("session bus: the connection was lost")) ++lost;
    else if (level == log::Level::Warn && text.starts_with("[announce] notification failed: ")) ++failed;
    else if (level == log::Level::Info && text == "session bus: connected again") ++again;
    else ADD_FAILURE() << text;
  }
  EXPECT_EQ(lost, 1);
  // "Between" fails; "Before" too when the bus went before its answer came in.
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 2);
  EXPECT_EQ(again, 1);
}

}  // namespace

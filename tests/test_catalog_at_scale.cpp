// A catalog run whose checks need more than the process may hold at once:
// every feed is named by a host of its own, so each check begins with a name
// lookup (a thread and a descriptor pair of libcurl's resolver, a socket of
// the system's), answered by a name server of the test's own after a delay.
// The run is made by feed_checks_helper, which stands for the program under a
// limit of 64 descriptors; every check must still end with its real answer.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "dns_responder.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server.h"

using namespace hub::test;
using namespace std::chrono_literals;

namespace {

std::string feed(const std::string& version) {
  return "<?xml version=\"1.0\"?>\n<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
         "<channel><item><enclosure url=\"http://example.invalid/App.zip\" sparkle:version=\"" +
         version + "\"/></item></channel></rss>\n";
}

}  // namespace

TEST(CatalogAtScale, EveryCheckEndsWithItsRealAnswerUnderALowDescriptorLimit) {
  constexpr int apps = 200;
  DnsResponder dns("feeds.test", 20ms);
  ASSERT_TRUE(dns.ok()) << dns.error();
  TempDir dir;
  dns.write_resolv_conf(dir.path() / "resolv.conf");
  std::filesystem::create_directories(dir.path() / "home");

  // Of every ten applications, one's feed host does not exist and one's feed
  // is gone (404); the others publish a version of their own.
  enum class Kind { Published, Gone, NoHost };
  const auto kind_of = [](int i) { return i % 10 == 7 ? Kind::NoHost : i % 10 == 3 ? Kind::Gone : Kind::Published; };
  TestServer server;
  // One request a connection: each feed has a host of its own, so no
  // connection would be used again, and an idle one would hold a server thread.
  server.server().set_keep_alive_max_count(1);
  std::string manifest;
  server.server().Get("/appcast/manifest.xml", [&manifest](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/xml");
  });
  for (int i = 0; i < apps; ++i)
    if (kind_of(i) == Kind::Published)
      server.serve("/feeds/" + std::to_string(i) + ".xml", feed("2." + std::to_string(i)));
  server.start();
  const std::string at = ".feeds.test:" + std::to_string(server.port());
  manifest = "<manifest version=\"1\">\n";
  for (int i = 0; i < apps; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = (kind_of(i) == Kind::NoHost ? "missing-" : "feed-") + n;
    manifest += "<app id=\"app-" + n + "\" name=\"App " + n + "\"><feed platform=\"macos\" url=\"http://" + host + at +
                "/feeds/" + n + ".xml\"/></app>\n";
  }
  manifest += "</manifest>\n";

  const auto r =
      run_child({HUB_FEED_CHECKS_HELPER, (dir.path() / "resolv.conf").string(), "http://catalog" + at, "64", "64"},
                {{"HOME", (dir.path() / "home").string()}}, 240s);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::map<std::string, std::vector<std::string>> checked;
  std::vector<std::string> warnings;
  std::vector<std::string> figures;
  std::stringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    if (line.empty()) continue;
    std::vector<std::string> parts;
    for (std::string_view part : hub::split(line, '\t')) parts.emplace_back(part);
    if (parts[0] == "checked" && parts.size() >= 4) checked[parts[1]] = parts;
    else if (parts[0] == "warn" && parts.size() == 2) warnings.push_back(parts[1]);
    else if (parts[0] == "figures") figures = parts;
  }
  ASSERT_EQ(figures.size(), 5u) << r.out;
  EXPECT_EQ(figures[4], "64");  // the hard limit is the limit
  ASSERT_EQ(checked.size(), static_cast<size_t>(apps)) << r.out;

  // Each failing feed leaves one warning, and it gives the real reason.
  std::map<std::string, std::string> reason_of;
  for (const auto& w : warnings) {
    const auto id_end = w.find(" unavailable: ");
    ASSERT_NE(id_end, std::string::npos) << w;
    reason_of[w.substr(std::string("update feed of ").size(), id_end - std::string("update feed of ").size())] =
        w.substr(id_end + std::string(" unavailable: ").size());
  }
  for (int i = 0; i < apps; ++i) {
    const std::string id = "app-" + std::to_string(i);
    const auto& c = checked[id];
    ASSERT_GE(c.size(), 4u) << id;
    const std::string message = c.size() > 4 ? c[4] : "";
    switch (kind_of(i)) {
      case Kind::Published:
        EXPECT_EQ(c[2], "0") << id;  // Available
        EXPECT_EQ(c[3], "2." + std::to_string(i)) << id;
        EXPECT_EQ(reason_of.count(id), 0u) << id << ": " << reason_of[id];
        break;
      case Kind::Gone:
        EXPECT_EQ(c[2], "3") << id;  // Unavailable
        EXPECT_EQ(message, "No release published yet") << id;
        EXPECT_EQ(reason_of[id].rfind("HTTP status client error (404 Not Found)", 0), 0u)
            << id << ": " << reason_of[id];
        break;
      case Kind::NoHost:
        EXPECT_EQ(c[2], "3") << id;
        EXPECT_EQ(message, "No release published yet") << id;
        EXPECT_NE(reason_of[id].find("Could not resolve host: missing-" + std::to_string(i) + ".feeds.test"),
                  std::string::npos)
            << id << ": " << reason_of[id];
        break;
    }
  }
  EXPECT_EQ(warnings.size(), static_cast<size_t>(apps / 10 * 2));
  // Every lookup reached the test's own name server.
  EXPECT_GE(dns.queries(), apps + 1);
}

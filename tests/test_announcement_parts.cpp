/*
 * Tests each part of the announcement check on its own, from reading the RSS document and its
 * dates through item keys and the seen-items state to that state's JSON file and markup escaping.
 * Most tests are tables of input and expected result, looped over so that a failure names its
 * case. The file tests point HOME at a temporary folder through SavedEnv, which puts the variable
 * back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "announce/announcement_feed.h"
#include "announce/announcement_state.h"
#include "announce/announcements.h"
#include "announce/dates.h"
#include "announce/notifications.h"
#include "base/text.h"
#include "saved_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace hub::announce;
using namespace std::chrono;

namespace {

// Wraps channel content in a minimal RSS 2.0 document with an XML declaration, so each case writes
// only what differs inside the channel.
std::string rss(const std::string& channel_content) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\">\n<channel>" + channel_content +
         "</channel>\n</rss>\n";
}

// Builds an Item with only the fields the key and date tests look at; an absent guid stays unset,
// while an empty string sets an empty Guid.
Item titled(std::string title, std::string link = {}, std::optional<std::string> guid = {},
            std::optional<std::string> date = {}) {
  Item item;
  item.title = std::move(title);
  item.link = std::move(link);
  if (guid) item.guid = Guid{*guid};
  item.pub_date = std::move(date);
  return item;
}

}  // namespace

TEST(AnnouncementFeed, TypicalRssDocument) {
  // The channel's own title, link and description are read past; the first item fills every field,
  // while the other two lack most of them.
  auto r = read_announcement_feed(
      rss("<title>Vantrel news</title><link>https://www.vantrel.example/</link><description>All of it</description>"
          "<item><title>One</title><link>https://e.example/1</link><guid isPermaLink=\"true\">g1</guid>"
          "<pubDate>Tue, 10 Jun 2025 08:00:00 +0000</pubDate><description>First &amp; best</description></item>"
          "<item><title>Two</title></item><item><guid>g3</guid></item>"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->channel.item.size(), 3u);
  const Item& one = r->channel.item[0];
  EXPECT_EQ(one.title, "One");
  EXPECT_EQ(one.link, "https://e.example/1");
  // The isPermaLink attribute does not change the guid's value.
  EXPECT_EQ(one.guid, Guid{"g1"});
  EXPECT_EQ(one.pub_date, std::optional<std::string>("Tue, 10 Jun 2025 08:00:00 +0000"));
  EXPECT_EQ(one.description, "First & best");
  EXPECT_EQ(r->channel.item[1], titled("Two"));
  // An item with only a guid equals titled("", "", "g3"): a missing title or link reads as an
  // empty string, not as an error.
  EXPECT_EQ(r->channel.item[2], titled("", "", "g3"));
}

TEST(AnnouncementFeed, ReadingRules) {
  struct Case {
    std::string name;
    std::string doc;
    bool readable;
    size_t items = 0;
  } cases[] = {
      {"guid only", rss("<item><guid isPermaLink=\"false\">abc</guid></item>"), true, 1},
      {"empty guid", rss("<item><guid/></item><item><guid isPermaLink=\"true\"></guid></item>"), true, 2},
      {"prefixed link at channel level", rss("<atom:link href=\"x\" xmlns:atom=\"a\"/><item/>"), true, 1},
      {"prefixed and plain link in an item",
       rss("<item><link>a</link><atom:link xmlns:atom=\"a\">b</atom:link></item>"), false},
      {"prefixed and plain title", rss("<item><title>a</title><dc:title>b</dc:title></item>"), false},
      {"two runs of items", rss("<item/><item/><title>x</title><item/>"), false},
      {"channel fields after the run", rss("<item/><item/><title>x</title>"), true, 2},
      {"atom document",
       "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>x</title></entry></feed>",
       false},
      {"items inside a wrapper", rss("<wrapper><item/><item/></wrapper>"), true, 0},
      {"empty channel", rss("<title>t</title>"), true, 0},
      {"two titles", rss("<item><title>a</title><title>b</title></item>"), false},
      {"two guids", rss("<item><guid>a</guid><guid>b</guid></item>"), false},
      {"two dates", rss("<item><pubDate>a</pubDate><pubDate>b</pubDate></item>"), false},
      {"two descriptions", rss("<item><description/><description/></item>"), false},
      {"two channels", "<rss><channel/><channel/></rss>", false},
      {"no channel", "<rss><item/></rss>", false},
      {"channel as text", "<rss><channel>text</channel></rss>", false},
      {"item as text", rss("<item>text</item>"), false},
      {"markup inside a title", rss("<item><title>a <b>bold</b></title></item>"), false},
      {"one bad item spoils all", rss("<item/><item><link>a</link><link>b</link></item><item/>"), false},
      {"any root name", "<news><channel><item/></channel></news>", true, 1},
      {"white space ahead of the declaration", " \n\t" + rss("<item/>"), true, 1},
      {"byte-order mark", "\xEF\xBB\xBF" + rss("<item/>"), true, 1},
      {"unknown entity", rss("<item><title>&nbsp;</title></item>"), false},
      {"declared entity",
       "<!DOCTYPE rss [<!ENTITY e \"x\">]><rss><channel><item><title>&e;</title></item></channel></rss>", false},
      {"not well-formed", "<rss><channel></rss></channel>", false},
      {"not xml", "<html><body>Hello</body>", false},
  };
  // Items count only as direct children of the channel and unknown elements are skipped, which is
  // why the wrapper case reads with zero items.
  for (const auto& c : cases) {
    auto r = read_announcement_feed(c.doc);
    EXPECT_EQ(r.ok(), c.readable) << c.name;
    // The count is compared only when the document reads; a rejected case checks nothing more.
    if (r.ok() && c.readable) { EXPECT_EQ(r->channel.item.size(), c.items) << c.name; }
  }
}

TEST(AnnouncementFeed, FieldValues) {
  auto r = read_announcement_feed(rss(
      "<item xmlns:a=\"urn:a\"><a:title>Prefixed</a:title><PubDate>ignored</PubDate><extra><title>no</title></extra>"
      "<link> https://e.example/x </link><description><![CDATA[<p>Hi</p>]]> &lt;b&gt; &#233;</description></item>"
      "<item><guid>  </guid><pubDate/></item>"));
  ASSERT_TRUE(r.ok()) << r.error();
  const Item& a = r->channel.item[0];
  // A prefixed title counts as the title, while PubDate with a capital letter and a title inside
  // an unknown element are ignored.
  EXPECT_EQ(a.title, "Prefixed");
  EXPECT_FALSE(a.pub_date);
  EXPECT_FALSE(a.guid);
  // Link text is trimmed of surrounding spaces.
  EXPECT_EQ(a.link, "https://e.example/x");
  // CDATA is kept verbatim, while entities and the numeric character reference outside it are
  // decoded, the latter into UTF-8 bytes.
  EXPECT_EQ(a.description, "<p>Hi</p> <b> \xC3\xA9");
  const Item& b = r->channel.item[1];
  // A guid of only spaces becomes an empty Guid rather than absent, and an empty pubDate is an
  // empty string rather than nullopt.
  EXPECT_EQ(b.guid, Guid{""});
  EXPECT_EQ(b.pub_date, std::optional<std::string>(""));
}

TEST(AnnouncementCheck, ItemKeys) {
  // The key is the guid trimmed of white space, non-ASCII spacing included; when that is empty,
  // the trimmed link; when both are empty, the trimmed title, a bar and the date exactly as
  // written, or nothing after the bar when the date is absent.
  const std::pair<Item, std::string> cases[] = {
      {titled("t", "https://e.example/l", "g-1"), "g-1"},
      {titled("t", "https://e.example/l", "\xC2\xA0g-2\xE2\x80\x83"), "g-2"},
      {titled("t", " https://e.example/l\xC2\xA0", " \t "), "https://e.example/l"},
      {titled(" word ", "", std::nullopt, std::nullopt), "word|"},
      {titled("t", "  ", "", " Mon, 9 Jun "), "t| Mon, 9 Jun "},
  };
  for (const auto& [item, key] : cases) EXPECT_EQ(item_key(item), key) << key;
}

// Local time two hours ahead of UTC, on 10 June 2025 at noon UTC.
class PublishedToday : public ::testing::Test {
 protected:
  // In POSIX form UTC-2 puts local time two hours ahead of UTC; tzset() makes the C library read
  // the new value.
  void SetUp() override {
    env_.set("TZ", "UTC-2");
    tzset();
  }
  // Without this, later tests would keep the two-hour zone that tzset() left in the C library.
  struct TzReset {
    ~TzReset() { tzset(); }
  } reset_;  // runs after env_ has put TZ back
  hub::test::SavedEnv env_;
  // Noon UTC is 14:00 local, so the local day runs from 22:00 UTC on the evening before to 22:00
  // UTC on this day.
  system_clock::time_point now_ = sys_days{2025y / June / 10} + 12h;
};

TEST_F(PublishedToday, DateForms) {
  // Each date is judged by the local day it falls on: 21:59:59 UTC on the evening before is still
  // the previous day, 22:00 is already today. GMT, UT and EST are understood, an RFC 3339 date
  // needs an explicit offset, and an unreadable or absent date never counts as today.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"Mon, 09 Jun 2025 23:30:00 -0500", true},  // 10 June 06:30 local
      {"Mon, 9 Jun 2025 21:59:59 +0000", false},  // 9 June 23:59:59 local
      {"Mon, 9 Jun 2025 22:00:00 GMT", true},
      {"  Tue, 10 Jun 2025 12:00:00 EST  ", true},
      {"10 Jun 25 01:00 UT", true},  // no weekday, two-digit year, no seconds
      {"tue, 10 jun 2025 08 : 00:00 +0000", true},
      {"Tue, 10 Jun 2025 08:00: 00 +0000", false},
      {"Monday, 09 Jun 2025 23:30:00 -0500", true},  // weekday in full: the text after ", "
      {"Fri, 10 Jun 2025 08:00:00 +0000", true},     // weekday does not match: the text after ", "
      {"Wed, 11 Jun 2025 00:30:00 +0200", false},
      {"Tue, 10 Jun 2025 08:00:00 +0000 (Coordinated Universal Time)", true},
      {"Tue, 10 Jun 2025 08:00:00 +0060", false},
      {"Tue, 10 Jun 2025 08:00:00 XYZ", false},
      {"Tue, 10 Jun 2025 24:00:00 +0000", false},
      {"31 Jun 2025 10:00:00 +0000", false},
      {"2025-06-10T06:30:00+02:00", true},
      {"2025-06-09T22:00:00.5Z", true},
      {"2025-06-09T21:59:59Z", false},
      {"2025-06-10T06:30:00", false},
      {"Mon, 09 Jun 67561 23:30:00 +0000", false},  // no wrap round to 2025
      {"2025-06-11T08:00:00+24:00", false},         // no offset of a day
      {"Tue,\u00a010 Jun 2025 08:00:00 +0000", false},
      {"10/06/2025", false},
      {"Today, sometime", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [date, today] : cases) {
    // Only the date matters here; the title merely fills the item.
    Item item = titled("t", "", std::nullopt, date);
    EXPECT_EQ(published_on_day_of(item, now_), today) << date.value_or("(absent)");
  }
}

// Parts out of range make a date unknown; only the spacing RFC 2822 names
// (spaces, tabs, a folded line) parts its words.
TEST(AnnouncementDates, RangesAndSpacing) {
  // Gives the UTC instant of a calendar day plus whole hours, for the expected values.
  const auto at = [](year_month_day d, int h) { return sys_seconds{sys_days{d}} + hours{h}; };
  const sys_seconds june_10 = at(2025y / June / 10, 10);
  // Every text goes to both parsers, and in each case at most one of them accepts it.
  struct Case {
    std::string text;
    std::optional<sys_seconds> rfc2822, rfc3339;
  } cases[] = {
      {"Tue, 10 Jun 2025 10:00:00 +0000", june_10, std::nullopt},
      {"Mon, 09 Jun 67561 23:30:00 +0000", std::nullopt, std::nullopt},  // not 2025
      {"10 Jun 32767 10:00:00 +0000", at(year{32767} / June / 10, 10), std::nullopt},
      {"10 Jun 32768 10:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun 100000000 10:00:00 +0000", std::nullopt, std::nullopt},
      {"1 Jan 1900 00:00:00 +0000", at(1900y / January / 1, 0), std::nullopt},
      {"31 Dec 1899 23:59:59 +0000", std::nullopt, std::nullopt},
      {"10 Jun 0025 10:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun 25 10:00:00 +0000", june_10, std::nullopt},
      {"10 Jun 125 10:00:00 +0000", june_10, std::nullopt},
      {"10\tJun \t2025\t10:00:00\t+0000", june_10, std::nullopt},
      {"10 Jun 2025\r\n 10:00:00 +0000", june_10, std::nullopt},
      {"10 Jun 2025\r\n10:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun 2025\n 10:00:00 +0000", std::nullopt, std::nullopt},
      {"10\u00a0Jun 2025 10:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun\u30002025 10:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun 2025\v10:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun 2025\f10:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun 2025\u008510:00:00 +0000", std::nullopt, std::nullopt},
      {"10 Jun 2025 10:00:00\u2003+0000", std::nullopt, std::nullopt},
      {"2025-06-10T10:00:00+00:00", std::nullopt, june_10},
      {"2025-06-10T12:00:00+02:00", std::nullopt, june_10},
      {"2025-06-11T09:59:00+23:59", std::nullopt, june_10},
      {"2025-06-11T10:00:00+24:00", std::nullopt, std::nullopt},
      {"2025-06-09T11:00:00-99:00", std::nullopt, std::nullopt},
      {"2025-06-10T10:00:00-00:60", std::nullopt, std::nullopt},
  };
  // Worked offset: 09:59 on the next day minus 23 h 59 min is 10:00 on the day of june_10, while
  // +24:00 and minute 60 are out of range. Years 25 and 125 read as 25 + 2000 and 125 + 1900, the
  // year of june_10, whereas 0025 is refused; four-digit years run from 1900 to 32767. A line
  // break followed by a space is a folded line and counts as spacing; a bare line break, a
  // vertical tab, a form feed and non-ASCII spaces do not.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc2822(c.text), c.rfc2822) << c.text;
    EXPECT_EQ(parse_rfc3339(c.text), c.rfc3339) << c.text;
  }
}

TEST(AnnouncementCheck, RecognisesFeedBodies) {
  // A body starting, after any white space, with a lowercase XML declaration is taken as a feed,
  // and so is one holding <rss even inside HTML; a byte-order mark in front, an uppercase
  // declaration or tag, an HTML page and an empty body are not.
  const std::pair<std::string, bool> cases[] = {
      {"<?xml version=\"1.0\"?><x/>", true},
      {" \n\xE2\x80\x83\xC2\xA0<?xml version=\"1.0\"?>", true},
      {"<html><rss></html>", true},
      {"<!DOCTYPE html><html><body>Nothing here</body></html>", false},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?><feed/>", false},
      {"<?XML version=\"1.0\"?><feed/>", false},
      {"<RSS>", false},
      {"", false},
  };
  for (const auto& [body, ok] : cases) EXPECT_EQ(looks_like_feed(body), ok) << body;
}

TEST(AnnouncementCheck, SiteAddressHasNoPath) {
  // Keeps scheme, host and port and drops the path, query and fragment, with no trailing slash.
  EXPECT_EQ(site_address("https://www.vantrel.example"), "https://www.vantrel.example");
  EXPECT_EQ(site_address("https://www.vantrel.example/en/?q#f"), "https://www.vantrel.example");
  EXPECT_EQ(site_address("http://127.0.0.1:8765/"), "http://127.0.0.1:8765");
}

TEST(AnnouncementCheck, BaselineRecordsEveryKeyAndRepeatsAreNeverNew) {
  State state;
  // The current local time in RFC 2822 form, so item a is published today whenever the test runs.
  const auto today = [] {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &local);
    return std::string(buf);
  }();
  // Items a and b share a guid and so one key; c is years old and d's date cannot be read.
  std::vector<Item> items{titled("a", "", "same", today), titled("b", "", "same", today),
                          titled("c", "", "old", "Mon, 06 Jan 2020 10:00:00 +0000"),
                          titled("d", "", "slashes", "10/06/2025")};
  // Before the baseline is done every key is recorded, but only an item published today is
  // returned, and only the first of two sharing a key.
  auto fresh = record_items(state, items);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].title, "a");
  EXPECT_EQ(state.seen, (std::set<std::string>{"same", "old", "slashes"}));
  state.baseline_done = true;
  // After the baseline a new key is returned even though its date cannot be read, while keys
  // already seen stay quiet.
  items.push_back(titled("e", "", "new", "10/06/2025"));
  fresh = record_items(state, items);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].title, "e");
}

TEST(AnnouncementState, ReadingTable) {
  using Seen = std::set<std::string>;
  // A text that is not accepted as a whole gives this default State, never a partly read one.
  const State none;
  // Accepted forms are a strict JSON object whose seen is an array of strings, merged by the set,
  // and whose baseline_done is a boolean, or a one- or two-element array giving the same values by
  // position. Unknown keys are skipped when their values are well-formed, even with repeated keys
  // inside them or nested 100000 levels deep. Repeated top-level keys, a byte-order mark, invalid
  // UTF-8, lone surrogates, raw control characters, comments, trailing commas and anything after
  // the value reject the text.
  struct Case {
    std::string name;
    // Texts holding NUL are built with an explicit length: the 23-character object plus the NUL
    // makes 24; a NUL anywhere rejects the text.
    std::string text;
    State want;
  } cases[] = {
      {"empty object", "{}", none},
      {"empty text", "", none},
      {"both keys", "{\"seen\": [\"a\", \"b\", \"a\"], \"baseline_done\": true}", {Seen{"a", "b"}, true}},
      {"any order, JSON white space", "\r\n\t{ \"baseline_done\" : false ,\"seen\":[\"x\"] }\n ", {Seen{"x"}, false}},
      {"missing key takes its default", "{\"baseline_done\": true}", {Seen{}, true}},
      {"escaped key name", "{\"se\\u0065n\": [\"q\\\"\\n\"]}", {Seen{"q\"\n"}, false}},
      {"extra keys of any value",
       "{\"v\": {\"seen\": 1, \"x\": [null, {}]}, \"seen\": [\"k\"], \"n\": -1.5e3}",
       {Seen{"k"}, false}},
      {"baseline as a string", "{\"seen\": [\"k\"], \"baseline_done\": \"true\"}", none},
      {"baseline null", "{\"baseline_done\": null}", none},
      {"seen null", "{\"seen\": null, \"baseline_done\": true}", none},
      {"seen with a number", "{\"seen\": [\"a\", 1], \"baseline_done\": true}", none},
      {"seen with an array", "{\"seen\": [[\"a\"]], \"baseline_done\": true}", none},
      {"seen as a string", "{\"seen\": \"a\", \"baseline_done\": true}", none},
      {"seen twice", "{\"seen\": [\"a\"], \"seen\": [\"b\"], \"baseline_done\": true}", none},
      {"baseline twice", "{\"baseline_done\": true, \"baseline_done\": true}", none},
      {"other key twice", "{\"x\": 1, \"seen\": [\"a\"], \"x\": 2}", none},
      {"second object after", "{\"seen\": [\"a\"], \"baseline_done\": true} {}", none},
      {"trailing comma", "{\"seen\": [\"a\"],}", none},
      {"array by position", "[[\"a\", \"b\"], true]", {Seen{"a", "b"}, true}},
      {"array with one element", "[[\"a\"]]", {Seen{"a"}, false}},
      {"empty array", "[]", none},
      {"array with a third element", "[[\"a\"], true, 1]", none},
      {"array with a bad second element", "[[\"a\"], \"true\"]", none},
      {"top-level string", "\"seen\"", none},
      {"top-level number", "1", none},
      {"top-level true", "true", none},
      {"top-level null", "null", none},
      {"byte-order mark", "\xEF\xBB\xBF{\"seen\": [\"a\"], \"baseline_done\": true}", none},
      {"not UTF-8", "{\"seen\": [\"\xFF\"], \"baseline_done\": true}", none},
      {"form feed is not white space", "\f{\"baseline_done\": true}", none},
      {"comment", "{\"baseline_done\": true /* no */}", none},
      {"NUL and junk after the object", std::string("{\"baseline_done\": true}\0junk", 28), none},
      {"NUL after the object", std::string("{\"baseline_done\": true}\0", 24), none},
      {"NUL as white space", std::string("{\0\"baseline_done\": true}", 24), none},
      {"a skipped number too large for a double", "{\"x\": 1e999, \"seen\": [\"k\"]}", {Seen{"k"}, false}},
      {"skipped numbers of every form",
       "{\"x\": [-0, 0.5e-3, 1E+2, -12.25, 7], \"baseline_done\": true}",
       {Seen{}, true}},
      {"a skipped number with a leading zero", "{\"x\": 01, \"baseline_done\": true}", none},
      {"a skipped number ending in a point", "{\"x\": 1., \"baseline_done\": true}", none},
      {"a skipped bare word", "{\"x\": nul, \"baseline_done\": true}", none},
      {"a skipped object missing a colon", "{\"x\": {\"a\" 1}, \"baseline_done\": true}", none},
      {"a skipped trailing comma", "{\"x\": [1,], \"baseline_done\": true}", none},
      {"a skipped object with a repeated key",
       "{\"x\": {\"a\": 1, \"a\": 2}, \"baseline_done\": true}",
       {Seen{}, true}},
      {"deeply nested skipped value",
       "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"baseline_done\": true}",
       {Seen{}, true}},
      {"unclosed skipped value", "{\"x\": [[{\"a\": [1]}], \"baseline_done\": true}", none},
      {"escapes in keys", "{\"seen\": [\"\\ud83d\\ude00\\u00e9\\/\\b\"]}", {Seen{"\U0001F600\u00e9/\b"}, false}},
      {"a lone surrogate", "{\"seen\": [\"\\ud83d\"]}", none},
      {"a raw control character in a string", "{\"seen\": [\"a\tb\"]}", none},
  };
  // The case name is printed on failure, since many cases share the same expected State.
  for (const auto& c : cases) EXPECT_EQ(parse_state(c.text), c.want) << c.name;
}

TEST(AnnouncementState, WrittenBytes) {
  // The writer's exact layout: two-space indent, one seen string per line, an empty set as [] on
  // one line, and strings in the set's sorted order.
  EXPECT_EQ(state_json(State{{"k"}, true}), "{\n  \"seen\": [\n    \"k\"\n  ],\n  \"baseline_done\": true\n}");
  EXPECT_EQ(state_json(State{}), "{\n  \"seen\": [],\n  \"baseline_done\": false\n}");
  EXPECT_EQ(state_json(State{{"a", "b"}, false}),
            "{\n  \"seen\": [\n    \"a\",\n    \"b\"\n  ],\n  \"baseline_done\": false\n}");
  const State odd{{"q\"uote\nline\\back\x01\t\xC3\xA9/\x7F"}, true};
  EXPECT_EQ(state_json(odd),
            "{\n  \"seen\": [\n    \"q\\\"uote\\nline\\\\back\\u0001\\t\xC3\xA9/\x7F\"\n  ],\n"
            "  \"baseline_done\": true\n}");
  // Reading what was written gives the same state back, so every escape the writer uses is one the
  // reader accepts.
  EXPECT_EQ(parse_state(state_json(odd)), odd);
}

TEST(AnnouncementState, FileUnderApplicationSupport) {
  hub::test::TempDir home;
  hub::test::SavedEnv env;
  env.set("HOME", home.path().string());
  // By the time the path is asked for below, the folder already exists.
  EXPECT_EQ(load_state(), State{});  // no file, no folder yet
  const fs::path folder = home.path() / "Library" / "Application Support" / "VantrelHub";
  auto path = announcements_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, folder / "announcements.json");
  EXPECT_TRUE(fs::is_directory(folder));

  // Content that does not parse is treated like a missing file.
  hub::test::write_file(*path, "not json");
  EXPECT_EQ(load_state(), State{});
  save_state(State{{"k"}, true});
  EXPECT_EQ(hub::test::read_file(*path), "{\n  \"seen\": [\n    \"k\"\n  ],\n  \"baseline_done\": true\n}");
  EXPECT_EQ(load_state(), (State{{"k"}, true}));
  // Written beside the old file and renamed: nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  fs::remove_all(home.path() / "Library");
  save_state(State{{"again"}, true});  // the folders are made again
  EXPECT_EQ(load_state(), (State{{"again"}, true}));
}

TEST(AnnouncementState, NoFolderMeansDefaultsAndNoWrite) {
  hub::test::TempDir dir;
  hub::test::write_file(dir.path() / "file", "x");
  hub::test::SavedEnv env;
  // HOME pointing at a regular file makes the folder impossible to create, so the path fails,
  // saving writes nothing and loading falls back to the defaults.
  env.set("HOME", (dir.path() / "file").string());
  EXPECT_FALSE(announcements_path().ok());
  save_state(State{{"k"}, true});
  EXPECT_EQ(load_state(), State{});
}

TEST(AnnouncementNotifications, MarkupEscape) {
  // Only <, > and & are escaped; double quotes stay as they are.
  EXPECT_EQ(hub::escape_markup("a <b>x</b> & <img src=\"http://e/i.png\"/> \"q\""),
            "a &lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=\"http://e/i.png\"/&gt; \"q\"");
}

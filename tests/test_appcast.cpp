/*
 * Tests the feed reader's result: ok() with error() text on failure, otherwise an optional
 * FeedEntry that is empty when the feed has no usable entry. The helper builds well-formed feeds,
 * and the tables pair each document with the expected failure, empty or entry outcome. The last
 * test repeats reads of documents that declare entities and bounds how much the heap grows.
 */
#include <gtest/gtest.h>

#include "catalog/appcast.h"
#include "heap_use.h"

using hub::FeedEntry;

namespace {

// The declaration starts the string with nothing ahead of it, the root declares the sparkle
// prefix, and extra_channel is placed after the channel title but before the items.
std::string feed(const std::string& items, const std::string& extra_channel = "") {
  return "<?xml version=\"1.0\"?>\n<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
         "<channel><title>t</title>" +
         extra_channel + items + "</channel></rss>";
}

}  // namespace

// Only the first item is read: the second, 2.4.0, has no effect. The notes link comes out without
// its surrounding spaces, and the empty installerArguments attribute yields an empty string rather
// than no value.
TEST(Appcast, ReadsFirstItem) {
  auto r =
      hub::read_update_feed(feed("<item><title>x</title><sparkle:version>2.4.1</sparkle:version>"
                                 "<sparkle:releaseNotesLink> https://e.example/notes </sparkle:releaseNotesLink>"
                                 "<enclosure url=\"https://e.example/a.zip\" sparkle:edSignature=\"c2ln\" "
                                 "sparkle:installerArguments=\"\" type=\"application/zip\" length=\"5\"/></item>"
                                 "<item><sparkle:version>2.4.0</sparkle:version><enclosure url=\"u\"/></item>"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  // Field order as given here: version, enclosure url, edSignature, installerArguments, type,
  // release notes link.
  FeedEntry want{"2.4.1", "https://e.example/a.zip", "c2ln", "", "application/zip", "https://e.example/notes"};
  EXPECT_EQ(**r, want);
}

// Some rules the rows pin down: a version element beats the enclosure's version attribute, even
// when the element is empty. Element names match only with the same case, so Version falls back to
// the attribute. If the first item has no version at all, the result is empty even when a later
// item has one. Later items are still checked, and a non-item element between items fails the
// read.
TEST(Appcast, Table) {
  struct Case {
    std::string name;
    std::string doc;
    // Fail expects no result, None expects a successful read with an empty optional, and Entry
    // expects a result whose version is compared.
    enum { Fail, None, Entry } outcome;
    std::string version;
  } cases[] = {
      {"enclosure version", feed("<item><enclosure url=\"u\" sparkle:version=\"3.1\"/></item>"), Case::Entry, "3.1"},
      {"unprefixed", feed("<item><version> 1.0 </version><enclosure url=\"u\" version=\"9\"/></item>"), Case::Entry,
       "1.0"},
      {"empty version element", feed("<item><version/><enclosure url=\"u\" version=\"9\"/></item>"), Case::Entry, ""},
      {"no version anywhere",
       feed("<item><enclosure url=\"u\"/></item><item><version>2</version><enclosure url=\"u\"/></item>"), Case::None,
       ""},
      {"no items", feed(""), Case::None, ""},
      {"third lacks enclosure",
       feed("<item><version>1</version><enclosure url=\"u\"/></item><item><enclosure "
            "url=\"u\"/></item><item><version>3</version></item>"),
       Case::Fail, ""},
      {"interrupted items",
       feed("<item><version>1</version><enclosure url=\"u\"/></item><link>x</link><item><version>2</version><enclosure "
            "url=\"u\"/></item>"),
       Case::Fail, ""},
      {"items after other elements", feed("<item><version>1</version><enclosure url=\"u\"/></item>", "<link>l</link>"),
       Case::Entry, "1"},
      {"no channel", "<rss><foo/></rss>", Case::Fail, ""},
      {"two channels", "<rss><channel/><channel/></rss>", Case::Fail, ""},
      {"channel as text", "<rss><channel>text</channel></rss>", Case::Fail, ""},
      {"missing url", feed("<item><version>1</version><enclosure version=\"1\"/></item>"), Case::Fail, ""},
      {"two versions", feed("<item><version>1</version><version>2</version><enclosure url=\"u\"/></item>"), Case::Fail,
       ""},
      {"two enclosures", feed("<item><version>1</version><enclosure url=\"u\"/><enclosure url=\"v\"/></item>"),
       Case::Fail, ""},
      {"two links",
       feed("<item><version>1</version><releaseNotesLink>a</releaseNotesLink><releaseNotesLink>b</"
            "releaseNotesLink><enclosure url=\"u\"/></item>"),
       Case::Fail, ""},
      {"case differs", feed("<item><Version>1</Version><enclosure url=\"u\" version=\"2\"/></item>"), Case::Entry, "2"},
      {"not xml", "this is not xml", Case::Fail, ""},
      {"mismatched tags", "<rss><channel></rss></channel>", Case::Fail, ""},
      {"unknown entity", feed("<item><version>&copy;</version><enclosure url=\"u\"/></item>"), Case::Fail, ""},
      {"declared entity",
       "<!DOCTYPE rss [<!ENTITY v \"1\">]><rss><channel><item><version>&v;</version><enclosure "
       "url=\"u\"/></item></channel></rss>",
       Case::Fail, ""},
      {"predefined entities and cdata",
       feed("<item><version>&lt;1&#46;0&gt;<![CDATA[&x]]></version><enclosure url=\"a&amp;b\"/></item>"), Case::Entry,
       "<1.0>&x"},
      {"any root name", "<feed><channel><item><version>5</version><enclosure url=\"u\"/></item></channel></feed>",
       Case::Entry, "5"},
      {"undeclared prefix",
       "<rss><channel><item><sparkle:version>6</sparkle:version><enclosure url=\"u\"/></item></channel></rss>",
       Case::Entry, "6"},
      // Only the announcement feed tolerates it.
      {"white space ahead of the declaration",
       " \n\t" + feed("<item><version>7</version><enclosure url=\"u\"/></item>"), Case::Fail, ""},
      {"declared encoding of text already decoded",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><version>\xC3\xA9</version><enclosure "
       "url=\"u\"/></item></channel></rss>",
       Case::Entry, "\xC3\xA9"},
      {"text ahead of the declaration", "x" + feed("<item><version>1</version><enclosure url=\"u\"/></item>"),
       Case::Fail, ""},
  };
  for (const auto& c : cases) {
    auto r = hub::read_update_feed(c.doc);
    switch (c.outcome) {
      // Only the failure itself is checked, not its message.
      case Case::Fail: EXPECT_FALSE(r.ok()) << c.name; break;
      case Case::None:
        // ASSERT returns from the whole test, so a wrongly failing row stops the remaining rows.
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_FALSE(r->has_value()) << c.name;
        break;
      case Case::Entry:
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        ASSERT_TRUE(r->has_value()) << c.name;
        EXPECT_EQ((*r)->version, c.version) << c.name;
    }
  }
}

// The only item lacks an enclosure, and the error text must name that element.
TEST(Appcast, FailureNamesTheField) {
  auto r = hub::read_update_feed(feed("<item><version>1</version></item>"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("enclosure"), std::string::npos) << r.error();
}

// Attributes missing from the enclosure leave edSignature, installerArguments and type without a
// value. An empty releaseNotesLink element instead gives an engaged empty string.
TEST(Appcast, OptionalFieldsAbsentOrEmpty) {
  auto r = hub::read_update_feed(feed("<item><version>1</version><releaseNotesLink/><enclosure url=\"u\"/></item>"));
  ASSERT_TRUE(r.ok() && r->has_value());
  const FeedEntry& e = **r;
  EXPECT_FALSE(e.ed_signature);
  EXPECT_FALSE(e.installer_arguments);
  EXPECT_FALSE(e.type);
  EXPECT_EQ(e.release_notes_link, std::optional<std::string>(""));
}

// A feed that declares entities is refused, and reading it again and again
// leaves nothing behind.
TEST(Appcast, DeclarationsLeaveNothingBehind) {
  // One hundred declarations make a large internal subset, so anything the reader keeps from it
  // would be easy to measure.
  std::string entities;
  for (int i = 0; i < 100; ++i) entities += "<!ENTITY e" + std::to_string(i) + " \"value\">";
  const std::string item = "<item><version>1</version><enclosure url=\"u\"/></item>";
  // The three documents declare entities without using them, use one of them, and stop right after
  // an unclosed channel.
  const std::string docs[] = {
      "<!DOCTYPE rss [" + entities + "]>" + feed(item),
      "<!DOCTYPE rss [" + entities + "]>" + feed("<item><version>&e1;</version><enclosure url=\"u\"/></item>"),
      "<!DOCTYPE rss [" + entities + "]><rss><channel>",
  };
  for (const auto& d : docs) {
    // Every read of these documents must fail. The heap growth measured by heap_growth, called
    // here with 50, must stay under 64 KiB.
    const auto growth = hub::test::heap_growth(50, [&] { EXPECT_FALSE(hub::read_update_feed(d).ok()); });
    // The last 40 characters of the document tell the three cases apart in the failure message.
    EXPECT_LT(growth, 64 * 1024) << d.substr(d.size() - 40);
  }
}

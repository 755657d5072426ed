// The manifest reader: which documents read, which fail, what memory a
// reading takes, and the records; and the encodings all three XML readers take.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "announce/announcement_feed.h"
#include "base/text.h"
#include "base/xml_doc.h"
#include "catalog/appcast.h"
#include "catalog/manifest.h"
#include "config/build_config.h"
#include "heap_use.h"

namespace hub {
namespace {

// Wraps a body in a `manifest` root with version="1`, so most rows list only their apps; for
// example, doc(A) gives `<manifest version="1"><app id="a" name="A"/></manifest>`.
std::string doc(const std::string& body) { return "<manifest version=\"1\">" + body + "</manifest>"; }
// The smallest app that reads: an id and a name attribute and no children. The table refuses an
// app that lacks either one.
const std::string A = R"(<app id="a" name="A"/>)";

// One table row: the label printed on failure, the document, whether it must read, and the record
// count. The count is checked only for rows that read, so rejected rows leave it at 0.
struct Case {
  const char* what;
  std::string text;
  bool ok;
  size_t count = 0;
};

class ReaderTable : public testing::TestWithParam<Case> {};

TEST_P(ReaderTable, ReadsOrFails) {
  const Case& c = GetParam();
  auto r = parse_manifest(c.text);
  // ASSERT stops here on a wrong outcome, so the branch below never reads value() of a failed
  // result or error() of a good one. The message shows the error text, or "read" when a refused
  // row read.
  ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? std::string("read") : r.error());
  if (c.ok) EXPECT_EQ(r.value().size(), c.count) << c.what;
  else EXPECT_FALSE(r.error().empty());
}

// The rows show the rules. Apps form one unbroken run: text or an unknown element may come before
// the first app or after the last, but not between apps. An app's feeds form one run, and
// downloads may come before or after it. Description, website and icon may each appear once. Only
// predefined entities and character references expand. A UTF-8 body that declares UTF-16 still
// reads.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderTable,
    testing::Values(
        // accepted
        Case{"root without app", doc(""), true, 0}, Case{"other root name, no version", "<catalog/>", true, 0},
        Case{"declaration, comment, PI and doctype",
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- c -->"
             "<?pi x?><!DOCTYPE manifest>" +
                 doc(A),
             true, 1},
        Case{"empty app with id and name", doc(A), true, 1}, Case{"byte-order mark", "\xEF\xBB\xBF" + doc(A), true, 1},
        Case{"declared encoding is not used", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc(A), true, 1},
        Case{"prefixed app and attributes", R"(<m:manifest xmlns:m="urn:x"><m:app m:id="a" x:name="A"/></m:manifest>)",
             true, 1},
        Case{"comment between apps", doc(A + "<!-- between -->" + A), true, 2},
        Case{"white space between apps", doc(A + "\n  \t" + A), true, 2},
        Case{"text before the first app", doc("hello" + A), true, 1},
        Case{"text after an unknown element ends nothing", doc(A + "<other/>"), true, 1},
        Case{"feed feed download download",
             doc(R"(<app id="a" name="A"><feed platform="macos" url="1"/><feed platform="win" url="2"/>)"
                 R"(<download platform="mac" url="3"/><download platform="any" url="4"/></app>)"),
             true, 1},
        Case{"downloads before feeds",
             doc(R"(<app id="a" name="A"><download platform="any" url="4"/>)"
                 R"(<feed platform="macos" url="1"/></app>)"),
             true, 1},
        Case{"empty feed url", doc(R"(<app id="a" name="A"><feed platform="macos" url=""/></app>)"), true, 1},
        Case{"unknown platform word", doc(R"(<app id="a" name="A"><feed platform="beos" url="x"/></app>)"), true, 1},
        Case{"id child element is ignored beside the attribute",
             doc(R"(<app id="a" name="A"><id>b</id><homepage>x</homepage></app>)"), true, 1},
        Case{"unknown child skipped with its contents",
             doc(R"(<app id="a" name="A"><extra><feed/><description/>text</extra></app>)"), true, 1},
        Case{"text inside feed ignored", doc(R"(<app id="a" name="A"><feed platform="macos" url="x">t</feed></app>)"),
             true, 1},
        Case{"predefined entities and char refs", doc(R"(<app id="a&amp;b" name="&lt;&#x41;&#65;&gt;"/>)"), true, 1},
        Case{"duplicate ids", doc(A + A), true, 2},
        Case{"comments, PIs and white space after the root", doc(A) + "\n<!-- c -->\n<?pi x?>\n", true, 1},
        Case{"CDATA in description", doc(R"(<app id="a" name="A"><description><![CDATA[<b>]]></description></app>)"),
             true, 1},
        Case{"xmlns attribute never names a field", doc(R"(<app id="a" name="A" xmlns="urn:y" xmlns:id="z"/>)"), true,
             1},
        // rejected
        Case{"empty document", "", false}, Case{"only text", "just words", false},
        Case{"only a comment", "<!-- nothing -->", false},
        Case{"unclosed element", "<manifest><app id=\"a\" name=\"A\">", false},
        Case{"mismatched end tag", "<manifest></manifast>", false},
        Case{"broken attribute syntax", doc("<app id=a name=\"A\"/>"), false},
        Case{"same attribute twice", doc(R"(<app id="a" id="b" name="A"/>)"), false},
        Case{"same attribute under two prefixes", doc(R"(<app x:id="a" y:id="b" name="A"/>)"), false},
        Case{"app without id", doc(A + R"(<app name="B"/>)"), false},
        Case{"app without name", doc(R"(<app id="a"/>)"), false},
        Case{"id only as a child element", doc(R"(<app name="A"><id>a</id></app>)"), false},
        Case{"feed without platform", doc(R"(<app id="a" name="A"><feed url="x"/></app>)"), false},
        Case{"feed without url", doc(R"(<app id="a" name="A"><feed platform="macos"/></app>)"), false},
        Case{"download without url", doc(R"(<app id="a" name="A"><download platform="any"/></app>)"), false},
        Case{"feed download feed",
             doc(R"(<app id="a" name="A"><feed platform="macos" url="1"/>)"
                 R"(<download platform="any" url="2"/><feed platform="win" url="3"/></app>)"),
             false},
        Case{"apps interrupted by another element", doc(A + "<other/>" + A), false},
        Case{"app run under another prefix", doc(A + R"(<x:app id="b" name="B"/>)"), false},
        Case{"word between apps", doc(A + " word " + A), false},
        Case{"word after the last app", doc(A + "tail"), false},
        Case{"word after a feed", doc(R"(<app id="a" name="A"><feed platform="macos" url="1"/>x</app>)"), false},
        Case{"two descriptions",
             doc(R"(<app id="a" name="A"><description>x</description>)"
                 R"(<description>y</description></app>)"),
             false},
        Case{"two websites", doc(R"(<app id="a" name="A"><website>x</website><website>y</website></app>)"), false},
        Case{"two icons", doc(R"(<app id="a" name="A"><icon src="x"/><icon src="y"/></app>)"), false},
        Case{"nbsp entity", doc(R"(<app id="a" name="A"><description>a&nbsp;b</description></app>)"), false},
        Case{"undefined entity in an attribute", doc(R"(<app id="a" name="&nbsp;"/>)"), false},
        Case{"entity declared in the doctype",
             "<!DOCTYPE manifest [<!ENTITY x \"y\">]>" + doc(R"(<app id="a" name="&x;"/>)"), false},
        Case{"external entity",
             "<!DOCTYPE manifest [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                 doc(R"(<app id="a" name="A"><description>&x;</description></app>)"),
             false},
        Case{"entity with an external subset",
             "<!DOCTYPE manifest SYSTEM \"http://127.0.0.1:9/x.dtd\">" +
                 doc(R"(<app id="a" name="A"><description>&x;</description></app>)"),
             false},
        Case{"element inside a description", doc(R"(<app id="a" name="A"><description>a <b>b</b></description></app>)"),
             false},
        Case{"invalid UTF-8", doc("<app id=\"a\" name=\"\xff\"/>"), false},
        Case{"a second root after the root", doc(A) + "<second/>", false},
        Case{"garbage after the root", doc(A) + "junk &nbsp; <", false}));

// Declarations in a document type make libxml2 build a document of its own;
// reading such a manifest again and again must not make the heap grow.
TEST(ManifestReader, DeclarationsLeaveNothingBehind) {
  // 100 general entities (e0 to e99, each expanding to "value i") and 100 element and
  // attribute-list declarations fill the internal subset of each document below.
  std::string entities, elements;
  for (int i = 0; i < 100; ++i) {
    entities += "<!ENTITY e" + std::to_string(i) + " \"value " + std::to_string(i) + "\">";
    elements += "<!ELEMENT x" + std::to_string(i) + " ANY><!ATTLIST x" + std::to_string(i) + " a CDATA #IMPLIED>";
  }
  // Shadows the table's Case and has no count, because only the outcome and the heap growth are
  // checked here.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"entities, one referenced", "<!DOCTYPE manifest [" + entities + "]>" + doc(R"(<app id="a" name="&e1;"/>)"),
       false},
      {"entities, none referenced", "<!DOCTYPE manifest [" + entities + "]>" + doc(A), true},
      {"elements and attribute lists", "<!DOCTYPE manifest [" + elements + "]>" + doc(A), true},
      {"malformed after the declarations", "<!DOCTYPE manifest [" + entities + "]><manifest><app", false},
  };
  // Each document goes through the reader under test::heap_growth with 50. The figure it returns
  // must stay under 64 * 1024 = 65,536. The outcome is checked on every run, so the refused cases
  // measure the failure paths too.
  for (const auto& c : cases) {
    const auto growth = test::heap_growth(50, [&] {
      auto r = parse_manifest(c.text);
      EXPECT_EQ(r.ok(), c.ok) << c.what;
    });
    EXPECT_LT(growth, 64 * 1024) << c.what;
  }
}

// A field of /proc/self/status in kB ("VmHWM:" is the peak resident size).
long status_kb(const std::string& field) {
  // Scans the status file line by line and takes the first line that starts with `field`.
  // std::stol skips the tab and spaces and stops at " kB", so "VmRSS:\t  1234 kB" gives 1234. It
  // returns -1 when no line matches.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}

// How far a forked child's peak resident size rises while it reads `text`,
// in kB; -1 when it does not read as `apps` records. Free heap memory goes
// back to the system first, so that what the reader takes shows, wherever
// it lands.
long peak_rise_kb_reading(const std::string& text, size_t apps) {
  // The pipe carries the child's single long result back to the parent.
  int out[2];
  if (pipe(out) != 0) return -1;
  // The trim, the peak reset and the reading happen in a forked copy, so each measurement starts
  // from the parent's state and leaves the test process's peak mark untouched.
  const pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    // Resident size right after the reset: subtracting it from the peak after the reading leaves
    // only what the reading added.
    const long before = status_kb("VmRSS:");
    const auto r = parse_manifest(text);
    // The rise counts only when the reading succeeded with exactly `apps` records; anything else
    // sends -1.
    const long rise = r.ok() && r.value().size() == apps ? status_kb("VmHWM:") - before : -1;
    (void)!write(out[1], &rise, sizeof rise);
    // _exit ends the copy without running atexit handlers or static destructors of the forked test
    // process.
    _exit(0);
  }
  close(out[1]);
  long rise = -1;
  // If fork failed, or the child exited before writing a whole long, the result stays -1.
  if (child < 0 || read(out[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  close(out[0]);
  // The child is reaped only if it was created.
  if (child > 0) waitpid(child, nullptr, 0);
  return rise;
}

// Memory follows the records read: "<app" in a comment costs no record, and
// real records past what was reserved up front all arrive.
TEST(ManifestReader, MemoryFollowsTheRecordsRead) {
  // tags grows four bytes at a time until it reaches 2 << 20 = 2,097,152 bytes, that is 524,288
  // "<app".
  std::string tags;
  while (tags.size() < (2u << 20)) tags += "<app";  // 2 MiB: half a million "<app"
  // A baseline of the same length made of spaces, so the two comments differ only in whether they
  // hold "<app".
  const std::string plain(tags.size(), ' ');
  // Each document ends with one real app after the comment, so both readings must give exactly one
  // record.
  const long plain_rise = peak_rise_kb_reading(doc("<!--" + plain + "-->" + A), 1);
  const long tags_rise = peak_rise_kb_reading(doc("<!--" + tags + "-->" + A), 1);
  // A negative rise means the child failed to read one record or the measurement failed, so the
  // comparison below would mean nothing.
  ASSERT_GE(plain_rise, 0);
  ASSERT_GE(tags_rise, 0);
  // The same bytes without "<app" set the mark; a record each would be 230 MB.
  EXPECT_LT(tags_rise, plain_rise + 1024) << "without \"<app\": " << plain_rise << " kB";

  // Small records: more of them than their bytes reserve.
  std::string many;
  // 3000 apps with ids "0" to "2999", each with a website child. The checks below confirm that
  // every record arrives, in document order, and that the website text lands in homepage.
  for (int i = 0; i < 3000; ++i) many += "<app id=\"" + std::to_string(i) + "\" name=\"n\"><website>w</website></app>";
  auto r = parse_manifest(doc(many));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value().size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    EXPECT_EQ(r.value()[i].id, std::to_string(i));
    EXPECT_EQ(r.value()[i].homepage, "w");
  }
}

// The three XML readers take a body as the UTF-8 text it was handed over as
// (the fetch decodes it so): UTF-16 or UCS-4 bytes, whatever their first
// bytes or declaration say, hold NULs or replaced bytes there and are
// refused; a UTF-8 body declaring another encoding reads as UTF-8.
TEST(XmlReaders, ReadBodiesAsUtf8Only) {
  // A reader under test: its name, an ASCII document with an XML declaration, and a predicate that
  // is true only when the document reads to its one expected result.
  struct Reader {
    const char* name;
    std::string document;  // ASCII, with an XML declaration
    std::function<bool(const std::string&)> reads;
  } readers[] = {
      {"manifest", "<?xml version=\"1.0\"?>" + doc(A),
       [](const std::string& t) {
         auto r = parse_manifest(t);
         return r.ok() && r.value().size() == 1;
       }},
      {"update feed",
       "<?xml version=\"1.0\"?><rss><channel><item><version>1.0</version><enclosure url=\"u\"/></item></channel></rss>",
       [](const std::string& t) {
         // The update feed reads when the result holds an item, here the one with a version and an
         // enclosure.
         auto r = read_update_feed(t);
         return r.ok() && r.value().has_value();
       }},
      {"announcement feed", "<?xml version=\"1.0\"?><rss><channel><item><title>t</title></item></channel></rss>",
       [](const std::string& t) {
         auto r = announce::read_announcement_feed(t);
         // The announcement channel must yield its single item.
         return r.ok() && r.value().channel.item.size() == 1;
       }},
  };
  // Turns each byte into `width` bytes: the byte goes at the low end for little-endian or the high
  // end for big-endian, and the rest are NUL. So 'a' with width 2 gives "a\0" little-endian and
  // "\0a" big-endian, and with width 4 little-endian gives "a\0\0\0".
  auto wide = [](const std::string& s, size_t width, bool big_endian) {
    std::string out;
    for (char c : s) {
      std::string unit(width, '\0');
      unit[big_endian ? width - 1 : 0] = c;
      out += unit;
    }
    return out;
  };
  auto declaring = [](std::string s, const std::string& encoding) {
    // Inserts the encoding attribute just before the first "?>" (a replace of length 0). `<?xml
    // version="1.0"?>` becomes `<?xml version="1.0" encoding="UTF-16"?>`. Every reader document
    // has a declaration for this to find.
    return s.replace(s.find("?>"), 0, " encoding=\"" + encoding + "\"");
  };
  // Keeps what follows the first "?>", so the body starts at the root element.
  auto without_declaration = [](const std::string& s) { return s.substr(s.find("?>") + 2); };
  // Only the first three rows are UTF-8 bytes and must read; the seven widened rows must be
  // refused by all three readers.
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> body;
    bool reads;
  } cases[] = {
      {"UTF-8", [](const std::string& s) { return s; }, true},
      {"UTF-8 with a byte-order mark", [](const std::string& s) { return "\xEF\xBB\xBF" + s; }, true},
      {"UTF-8 declaring UTF-16", [&](const std::string& s) { return declaring(s, "UTF-16"); }, true},
      {"UTF-16LE declaring UTF-16", [&](const std::string& s) { return wide(declaring(s, "UTF-16"), 2, false); },
       false},
      {"UTF-16LE", [&](const std::string& s) { return wide(s, 2, false); }, false},
      {"UTF-16BE declaring UTF-16", [&](const std::string& s) { return wide(declaring(s, "UTF-16"), 2, true); }, false},
      {"UTF-16LE without a declaration", [&](const std::string& s) { return wide(without_declaration(s), 2, false); },
       false},
      {"UTF-16LE with a byte-order mark", [&](const std::string& s) { return "\xFF\xFE" + wide(s, 2, false); }, false},
      {"UTF-16BE with a byte-order mark, declaring UTF-16",
       [&](const std::string& s) { return "\xFE\xFF" + wide(declaring(s, "UTF-16"), 2, true); }, false},
      {"UCS-4LE", [&](const std::string& s) { return wide(without_declaration(s), 4, false); }, false},
  };
  for (const auto& reader : readers) {
    for (const auto& c : cases) {
      // Each of the 3 readers meets each of the 10 bodies, giving 30 pairs, each checked twice
      // below.
      const std::string body = c.body(reader.document);
      // As the fetch hands it over, and as the bytes stand.
      EXPECT_EQ(reader.reads(utf8_lossy(body)), c.reads) << reader.name << ", " << c.what;
      // The raw widened bytes still hold their NULs here, and the outcome must match the
      // utf8_lossy one.
      EXPECT_EQ(reader.reads(body), c.reads) << reader.name << ", " << c.what << " (bytes as they stand)";
    }
  }
}

// Returns the single record, or a default AppRecord when the reading failed or gave another count.
// The field checks that follow then fail instead of indexing out of range.
AppRecord only(const Result<std::vector<AppRecord>>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() && r.value().size() == 1 ? r.value()[0] : AppRecord{};
}

// An id with a built-in bundle name gets that name ("lenspro", "ferry"); any other id gets name +
// ".app". "Ferry" falls into the second group, so the id lookup is case-sensitive.
TEST(ManifestRecords, IdNameAndBundleName) {
  auto r = parse_manifest(doc(R"(<app id="lenspro" name="X"/><app id="Ferry" name="Big Ferry"/>)"
                              R"(<app id="ferry" name="F"/>)"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0].bundle_name, "Vantrel Lens Pro.app");
  EXPECT_EQ(r.value()[1].bundle_name, "Big Ferry.app");
  EXPECT_EQ(r.value()[2].bundle_name, "Vantrel Ferry.app");
  // The id and name are kept as written, capitals included.
  EXPECT_EQ(r.value()[1].id, "Ferry");
  EXPECT_EQ(r.value()[1].name, "Big Ferry");
}

// Prefixes on the root, the app and its attributes are ignored, even the undeclared `x`.
// References decode: &amp; gives "&", &lt; gives "<", and &#x2026; gives U+2026.
TEST(ManifestRecords, PrefixedNamesAndReferences) {
  auto r =
      only(parse_manifest(R"(<m:manifest xmlns:m="urn:x"><m:app m:id="a&amp;b" x:name="&lt;&#x2026;"/></m:manifest>)"));
  EXPECT_EQ(r.id, "a&b");
  EXPECT_EQ(r.name, "<\u2026");
}

// Traced rules: the element wins over the attribute; an empty element gives no description even
// with an attribute. A blank element gives none for "zz" but the built-in text for "ferry". White
// space runs, U+00A0 included, collapse to one space and the ends are trimmed, in attributes too.
// An app with no description gets its id's built-in text, and "lenslite" finds "lens-lite".
TEST(ManifestRecords, Descriptions) {
  struct {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"(<app id="zz" name="A" description="attr"/>)", "attr"},
      {R"(<app id="zz" name="A" description="attr"><description>elem</description></app>)", "elem"},
      {R"(<app id="zz" name="A" description="attr"><description></description></app>)", std::nullopt},
      {R"(<app id="ferry" name="A" description="attr"><description>  </description></app>)",
       builtin_description("ferry")},
      {"<app id=\"zz\" name=\"A\"><description>\n    one\n\t   two\u00a0three\n  </description></app>",
       "one two three"},
      {R"(<app id="zz" name="A"><description>  &#x20;  </description></app>)", std::nullopt},
      {"<app id=\"zz\" name=\"A\"><description>one two  three\n\t four\tfive \n</description></app>",
       "one two three four five"},
      {R"(<app id="zz" name="A" description=" attr  two "/>)", "attr two"},
      {R"(<app id="qrv-hx" name="A"/>)", builtin_description("qrv-hx")},
      {R"(<app id="lenslite" name="A"/>)", builtin_description("lens-lite")},
      {R"(<app id="zz" name="A"><description>a&amp;b &#x2026;</description></app>)", "a&b \u2026"},
      {R"(<app id="zz" name="A"><description> <![CDATA[ <x> ]]> </description></app>)", "<x>"},
  };
  for (const auto& c : cases) {
    auto r = only(parse_manifest(doc(c.body)));
    EXPECT_EQ(r.description, c.want) << c.body;
  }
  // The built-in descriptions are looked up case-sensitively: "spindle" has one, "Ferry" has none.
  EXPECT_TRUE(builtin_description("spindle").has_value());
  EXPECT_FALSE(builtin_description("Ferry").has_value());
}

// The src attribute fills icon_src, and the element's text fills icon_data with all white space
// removed; both may be set together. An empty `<icon/>` sets neither, src="" stays present but
// empty, and an `icon` attribute on the app is not read.
TEST(ManifestRecords, Icons) {
  auto a = only(parse_manifest(doc(R"(<app id="a" name="A"><icon src="http://x/i.png" type="image/png"/></app>)")));
  EXPECT_EQ(a.icon_src, "http://x/i.png");
  EXPECT_FALSE(a.icon_data);
  auto b = only(parse_manifest(doc("<app id=\"a\" name=\"A\"><icon>\n\tiVBO Rw0K\n  GgoA\tAAA=\n</icon></app>")));
  EXPECT_FALSE(b.icon_src);
  EXPECT_EQ(b.icon_data, "iVBORw0KGgoAAAA=");
  auto c = only(parse_manifest(doc(R"(<app id="a" name="A"><icon src="s">QUJD</icon></app>)")));
  EXPECT_EQ(c.icon_src, "s");
  EXPECT_EQ(c.icon_data, "QUJD");
  auto d = only(parse_manifest(doc(R"(<app id="a" name="A"><icon/></app>)")));
  EXPECT_FALSE(d.icon_src);
  EXPECT_FALSE(d.icon_data);
  auto e = only(parse_manifest(doc(R"(<app id="a" name="A"><icon src=""/></app>)")));
  EXPECT_EQ(e.icon_src, "");
  auto f = only(parse_manifest(doc(R"(<app id="a" name="A" icon="x"/>)")));
  EXPECT_FALSE(f.icon_src);
}

// The homepage attribute is kept untrimmed, but a blank one gives no homepage and the website
// child is not used in its place. A website child is trimmed and used only without the attribute.
// A `website` attribute is not read.
TEST(ManifestRecords, Homepage) {
  auto a = only(parse_manifest(doc(R"(<app id="a" name="A" homepage="   "><website>http://w</website></app>)")));
  EXPECT_FALSE(a.homepage);
  auto b = only(parse_manifest(doc(R"(<app id="a" name="A" homepage=" http://h "/>)")));
  EXPECT_EQ(b.homepage, " http://h ");
  auto c = only(parse_manifest(doc(R"(<app id="a" name="A"><website>  http://w  </website></app>)")));
  EXPECT_EQ(c.homepage, "http://w");
  auto d = only(parse_manifest(doc(R"(<app id="a" name="A" website="http://w"/>)")));
  EXPECT_FALSE(d.homepage);
  auto e = only(parse_manifest(doc(R"(<app id="a" name="A" homepage="http://h"><website>http://w</website></app>)")));
  EXPECT_EQ(e.homepage, "http://h");
}

// Platform words match case-insensitively and only whole: a surrounding space or a hyphen matches
// nothing, and so does a non-ASCII letter. The accented word is split into two literals so that
// "c" is not read as part of the \xa1 hex escape.
TEST(ManifestRecords, PlatformWords) {
  struct {
    const char* word;
    bool mac, win, any;
  } words[] = {
      {"macos", true, false, false},
      {"MacOS", true, false, false},
      {"DARWIN", true, false, false},
      {"mac", true, false, false},
      {"osx", true, false, false},
      {" macos", false, false, false},
      {"mac-os", false, false, false},
      {"macos ", false, false, false},
      {"windows", false, true, false},
      {"Win64", false, true, false},
      {"win", false, true, false},
      {"any", false, false, true},
      {"ALL", false, false, true},
      {"cross", false, false, true},
      {"Universal", false, false, true},
      {"", false, false, false},
      {"linux", false, false, false},
      {"m\xc3\xa1"
       "c",
       false, false, false},
  };
  for (const auto& w : words) {
    EXPECT_EQ(is_macos_platform(w.word), w.mac) << w.word;
    EXPECT_EQ(is_windows_platform(w.word), w.win) << w.word;
    EXPECT_EQ(is_any_platform(w.word), w.any) << w.word;
  }
}

// The first macOS feed wins ("1", not "MAC"'s "2"). A Windows word fills only the Windows field,
// and "any" feeds leave feed_url alone, so row d's feed_url comes from the empty osx url, which is
// kept as present. The first macOS download also wins, untrimmed.
TEST(ManifestRecords, FeedsAndDownloads) {
  auto a = only(parse_manifest(doc(R"(<app id="a" name="A"><feed platform="macos" url="1"/>)"
                                   R"(<feed platform="MAC" url="2"/></app>)")));
  EXPECT_EQ(a.feed_url, "1");
  EXPECT_FALSE(a.windows_feed_url);
  auto b = only(parse_manifest(doc(R"(<app id="a" name="A"><feed platform="Windows" url="w"/></app>)")));
  EXPECT_FALSE(b.feed_url);
  EXPECT_EQ(b.windows_feed_url, "w");
  auto c = only(parse_manifest(doc(R"(<app id="a" name="A"><download platform="windows" url="w"/>)"
                                   R"(<download platform="any" url="y"/></app>)")));
  EXPECT_FALSE(c.download_url);
  EXPECT_EQ(c.windows_download_url, "w");
  EXPECT_EQ(c.any_download_url, "y");
  auto d = only(parse_manifest(doc(R"(<app id="a" name="A"><feed platform="any" url="y"/>)"
                                   R"(<feed platform="osx" url=""/></app>)")));
  EXPECT_EQ(d.feed_url, "");
  auto e = only(parse_manifest(doc(R"(<app id="a" name="A"><download platform="osx" url=" u "/>)"
                                   R"(<download platform="darwin" url="v"/></app>)")));
  EXPECT_EQ(e.download_url, " u ");
}

// The copy keeps an empty icon_src present and an unset icon_data absent, and compares equal field
// by field.
TEST(ManifestRecords, CopyKeepsAbsentAndEmpty) {
  auto a = only(parse_manifest(doc(R"(<app id="a" name="A"><icon src=""/></app>)")));
  AppRecord c = copy_app_record(a);
  EXPECT_EQ(c, a);
  EXPECT_EQ(c.icon_src, "");
  EXPECT_FALSE(c.icon_data);
}

// The bundle name is built as the reader builds it: the built-in name for the id, or else name +
// ".app". A "/" in the name is refused. "ferry" stays safe whatever its name, and "zz" named ".."
// gives "...app", which is accepted. An empty bundle name and the bare ".." are refused.
TEST(ManifestRecords, SafeBundleName) {
  struct {
    const char* id;
    const char* name;
    bool safe;
  } cases[] = {
      {"ferry", "../../x", true},  // the built-in name wins
      {"zz", "Some App", true},   {"zz", "../../etc/x", false},
      {"zz", "a/b", false},       {"zz", "..", true},  // "...app" is an ordinary name
  };
  for (const auto& c : cases) {
    AppRecord r;
    r.id = c.id;
    r.name = c.name;
    r.bundle_name = builtin_bundle_name(r.id).value_or(r.name + ".app");
    EXPECT_EQ(safe_bundle_name(r), c.safe) << c.name;
  }
  AppRecord empty;
  EXPECT_FALSE(safe_bundle_name(empty));
  AppRecord dots;
  dots.bundle_name = "..";
  EXPECT_FALSE(safe_bundle_name(dots));
}

// The built-in text starts with a UTF-8 declaration, holds no "@HUB_", and reads to seven apps in
// a fixed order. The first five have macOS and Windows feeds under the catalog endpoint's
// /appcast/, no homepage, and a fixed bundle-name prefix. The last two have no feeds but a
// homepage. All seven have a site icon src, a description and a safe bundle name.
TEST(BuiltinManifest, HasTheFixedStructure) {
  const std::string text(builtin_manifest());
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  EXPECT_EQ(text.find("@HUB_"), std::string::npos);
  auto r = parse_manifest(text);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& apps = r.value();
  ASSERT_EQ(apps.size(), 7u);
  const char* ids[] = {"ferry", "depot", "lens-pro", "lens-lite", "splice", "qrv-ov", "qrv-hx"};
  const std::string endpoint = config::catalog_endpoint, site = config::site_url;
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(apps[i].id, ids[i]);
    ASSERT_TRUE(apps[i].icon_src);
    EXPECT_TRUE(apps[i].icon_src->starts_with(site + "/")) << *apps[i].icon_src;
    EXPECT_FALSE(apps[i].icon_data);
    ASSERT_TRUE(apps[i].description) << ids[i];
    if (i < 5) {
      ASSERT_TRUE(apps[i].feed_url && apps[i].windows_feed_url);
      EXPECT_TRUE(apps[i].feed_url->starts_with(endpoint + "/appcast/"));
      EXPECT_TRUE(apps[i].windows_feed_url->starts_with(endpoint + "/appcast/"));
      EXPECT_FALSE(apps[i].homepage);
      EXPECT_TRUE(apps[i].bundle_name.starts_with("Vantrel "));
    } else {
      EXPECT_FALSE(apps[i].feed_url);
      EXPECT_FALSE(apps[i].windows_feed_url);
      ASSERT_TRUE(apps[i].homepage);
    }
    EXPECT_TRUE(safe_bundle_name(apps[i]));
  }
  // The sixth app downloads per platform (macOS and Windows), while the seventh has only an "any"
  // download, a .zip.
  EXPECT_TRUE(apps[5].download_url && apps[5].windows_download_url && !apps[5].any_download_url);
  EXPECT_TRUE(!apps[6].download_url && !apps[6].windows_download_url && apps[6].any_download_url);
  EXPECT_TRUE(apps[6].any_download_url->ends_with(".zip"));
}

// The XML readers keep libxml2's own bound on nesting: a document nested
// 300,000 levels deep is refused, not walked until the stack runs out.
TEST(XmlReaders, DocumentsNestedTooDeepAreRefused) {
  // Builds 300,000 opening tags and then as many closing tags inside a `manifest` root, so the
  // document is well formed and fails only on depth.
  const auto nested = [](const std::string& open, const std::string& close) {
    std::string text = "<?xml version=\"1.0\"?><manifest>";
    for (int i = 0; i < 300'000; ++i) text += open;
    for (int i = 0; i < 300'000; ++i) text += close;
    return text + "</manifest>";
  };
  // The plain tree reader must fail with libxml2's "Excessive depth" message.
  const auto tree = xml::read_document(nested("<a>", "</a>"));
  ASSERT_FALSE(tree.ok());
  EXPECT_NE(tree.error().find("Excessive depth"), std::string::npos) << tree.error();
  // Nesting apps inside apps is refused by the manifest reader as well.
  EXPECT_FALSE(parse_manifest(nested("<app id=\"a\" name=\"A\">", "</app>")).ok());
}

}  // namespace
}  // namespace hub

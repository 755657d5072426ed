// The document rules the three XML readers share, one table of bodies with
// the answer each reader gives: attribute floods, what may stand around the
// root, declarations that nobody references, names with a colon, NUL bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "announce/announcement_feed.h"
#include "base/xml_doc.h"
#include "catalog/appcast.h"
#include "catalog/manifest.h"

namespace hub {
namespace {

struct Reader {
  const char* name;
  // A small document that reads: `prolog` before the root, `attrs` on the
  // element a record reads, `inside` in the element a record's text field
  // reads, `epilog` after the root.
  std::function<std::string(const std::string& prolog, const std::string& attrs, const std::string& inside,
                            const std::string& epilog)>
      document;
  std::function<bool(const std::string&)> reads;
};

const Reader readers[] = {
    {"manifest",
     [](const std::string& prolog, const std::string& attrs, const std::string& inside, const std::string& epilog) {
       return prolog + "<manifest version=\"1\"><app id=\"a\" name=\"A\"" + attrs + "><description>d" + inside +
              "</description></app></manifest>" + epilog;
     },
     [](const std::string& t) {
       auto r = parse_manifest(t);
       return r.ok() && r.value().size() == 1;
     }},
    {"update feed",
     [](const std::string& prolog, const std::string& attrs, const std::string& inside, const std::string& epilog) {
       return prolog + "<rss><channel><item><version>1" + inside + "</version><enclosure url=\"u\"" + attrs +
              "/></item></channel></rss>" + epilog;
     },
     [](const std::string& t) {
       auto r = read_update_feed(t);
       return r.ok() && r.value().has_value();
     }},
    {"announcement feed",
     [](const std::string& prolog, const std::string& attrs, const std::string& inside, const std::string& epilog) {
       return prolog + "<rss><channel><item" + attrs + "><title>t" + inside + "</title></item></channel></rss>" +
              epilog;
     },
     [](const std::string& t) {
       auto r = announce::read_announcement_feed(t);
       return r.ok() && r.value().channel.item.size() == 1;
     }},
};

std::string attributes(size_t count) {
  std::string s;
  for (size_t i = 0; i < count; ++i) s += " a" + std::to_string(i) + "=\"\"";
  return s;
}

std::string attribute_defaults(size_t count) {
  std::string s = "<!DOCTYPE r [<!ATTLIST x";
  for (size_t i = 0; i < count; ++i) s += " d" + std::to_string(i) + " CDATA \"v\"";
  return s + ">]>";
}

const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct Case {
  const char* what;
  std::string prolog, attrs, inside, epilog;
  // The manifest, the update feed and the announcement feed.
  bool manifest, update_feed, announcement_feed;
};

TEST(ReaderRules, EachReaderAnswersEachBodyAsItsPartSays) {
  const Case cases[] = {
      {"as it stands", "", "", "", "", true, true, true},
      {"a declaration", decl, "", "", "", true, true, true},
      // More attributes on one element than any record needs: refused before
      // libxml2 meets them, whose check of each against the rest would take minutes.
      {"10,000 attributes on one element", "", attributes(10000), "", "", false, false, false},
      {"100,000 attributes on one element", "", attributes(100000), "", "", false, false, false},
      {"as many attributes as a reader takes", "", attributes(xml::max_attributes - 2), "", "", true, true, true},
      {"an attribute value with '=' and '>' in it", "", " x=\"a=b>c\" y='=='", "", "", true, true, true},
      {"more attribute defaults declared than a reader takes", attribute_defaults(xml::max_attributes + 1), "", "", "",
       false, false, false},
      {"a few attribute defaults declared", attribute_defaults(3), "", "", "", true, true, true},
      // Exactly one root, and nothing but comments, PIs and white space after it.
      {"two roots", "", "", "", "<second/>", false, false, false},
      {"text after the root", "", "", "", "junk", false, false, false},
      {"a reference after the root", "", "", "", "&amp;", false, false, false},
      {"comments, a PI and white space after the root", "", "", "", "\n<!-- c -->\n<?pi x?>\n", true, true, true},
      {"an unclosed tag after the root", "", "", "", "<", false, false, false},
      // Only the announcement feed tolerates white space ahead of the declaration.
      {"white space before the declaration", "\n  " + decl, "", "", "", false, false, true},
      {"white space before the root", "\n  ", "", "", "", true, true, true},
      // Declarations carry nothing; references to entities other than the
      // five predefined ones are refused, declared or not.
      {"an unused entity declaration", "<!DOCTYPE r [<!ENTITY e \"x\">]>", "", "", "", true, true, true},
      {"a declared entity referenced", "<!DOCTYPE r [<!ENTITY e \"x\">]>", "", "&e;", "", false, false, false},
      {"an undeclared entity referenced", "", "", "&nbsp;", "", false, false, false},
      {"a declared entity referenced in an attribute", "<!DOCTYPE r [<!ENTITY e \"x\">]>", " x=\"&e;\"", "", "", false,
       false, false},
      // Parameter entities are not read: a reference to one names nothing there.
      {"an unused parameter entity declaration", "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e 'x'>\">]>", "", "", "", true,
       true, true},
      {"a parameter entity referenced", "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]>", "", "", "", false,
       false, false},
      {"billion laughs",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>",
       "", "&d;", "", false, false, false},
      // A name with a colon is XML 1.0, only not namespace-well-formed.
      {"a namespaced processing instruction before the root", "<?a:b x?>", "", "", "", true, true, true},
      {"a namespaced processing instruction after the root", "", "", "", "<?a:b x?>", true, true, true},
      // libxml2 takes a NUL byte for the end of the text.
      {"a NUL byte after the root", "", "", "", std::string("\0<second/>junk", 13), false, false, false},
      {"a NUL byte in a text", "", "", std::string("\0", 1), "", false, false, false},
      {"a NUL byte at the very end", "", "", "", std::string("\0", 1), false, false, false},
  };
  for (const Case& c : cases) {
    const bool want[] = {c.manifest, c.update_feed, c.announcement_feed};
    for (size_t i = 0; i < std::size(readers); ++i) {
      const std::string text = readers[i].document(c.prolog, c.attrs, c.inside, c.epilog);
      EXPECT_EQ(readers[i].reads(text), want[i]) << readers[i].name << ": " << c.what;
    }
  }
}

// A document type that declares a default for an attribute a record needs
// does not supply it: the attribute is still missing.
TEST(ReaderRules, DeclaredAttributeDefaultsSupplyNothing) {
  auto manifest =
      parse_manifest("<!DOCTYPE manifest [<!ATTLIST app id CDATA \"x\">]><manifest><app name=\"A\"/></manifest>");
  EXPECT_FALSE(manifest.ok());
  auto feed = read_update_feed(
      "<!DOCTYPE rss [<!ATTLIST enclosure url CDATA \"x\">]>"
      "<rss><channel><item><version>1</version><enclosure/></item></channel></rss>");
  EXPECT_FALSE(feed.ok());
}

}  // namespace
}  // namespace hub

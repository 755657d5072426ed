#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/plist_util.h"
#include "catalog/installed_apps.h"
#include "catalog_fixture.h"
#include "config/build_config.h"

using namespace hub;
using namespace hub::test;
namespace fs = std::filesystem;

namespace {
AppRecord with_bundle(const std::string& bundle) {
  AppRecord r;
  r.id = "x";
  r.name = "X";
  r.bundle_name = bundle;
  return r;
}

// A binary property list holding one dictionary {key: value}, `value` being a
// string object as written (marker byte and contents). Made by hand: the
// library's writer cannot store a text that holds U+0000.
std::string binary_plist(const std::string& key, const std::string& value) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  offsets.push_back(out.size());
  out += "\xD1\x01\x02";  // dictionary of one entry: key object 1, value object 2
  offsets.push_back(out.size());
  out += '\x5F';  // ASCII text, length as an integer object
  out += '\x10';
  out += static_cast<char>(key.size());
  out += key;
  offsets.push_back(out.size());
  out += value;
  const size_t table = out.size();
  for (size_t o : offsets) out += static_cast<char>(o);
  std::string trailer(32, '\0');
  trailer[6] = 1;   // offset size
  trailer[7] = 1;   // object reference size
  trailer[15] = 3;  // object count; the top object is 0
  trailer[31] = static_cast<char>(table);
  return out + trailer;
}

// UTF-16 big-endian text object of `units`.
std::string utf16_object(std::u16string_view units) {
  std::string out(1, static_cast<char>(0x60 | units.size()));
  for (char16_t u : units) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  }
  return out;
}

std::string xml_plist(const std::string& value_text) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         value_text + "</string>\n</dict>\n</plist>\n";
}
}  // namespace

TEST(InstalledApps, SearchOrderAndVersions) {
  // The system folder is a build setting; tests never touch the real one.
  ASSERT_FALSE(fs::exists(fs::path(config::applications_dir) / "Example Tool.app"));
  TempHome home;
  install_bundle(home.path(), "Example Tool.app", "1.2");
  install_bundle(home.path(), "ExampleTool.app", "9.9");
  EXPECT_EQ(find_installed_app(with_bundle("Example Tool.app")), home.path() / "Applications/Example Tool.app");
  EXPECT_EQ(installed_version(with_bundle("Example Tool.app")), std::optional<std::string>("1.2"));
  // Without the spaced copy, the name without spaces is found.
  fs::remove_all(home.path() / "Applications/Example Tool.app");
  EXPECT_EQ(installed_version(with_bundle("Example Tool.app")), std::optional<std::string>("9.9"));

  struct Case {
    const char* bundle;
    std::optional<std::string> version;
    bool binary, as_number;
    std::optional<std::string> expected;
  } cases[] = {
      {"Binary.app", "3.0", true, false, "3.0"},
      {"Spaces.app", "  2.0 ", false, false, "  2.0 "},
      {"Empty.app", "", false, false, ""},
      {"Number.app", "4", false, true, std::nullopt},
      {"Missing.app", std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    install_bundle(home.path(), c.bundle, c.version, c.binary, c.as_number);
    EXPECT_EQ(installed_version(with_bundle(c.bundle)), c.expected) << c.bundle;
  }

  // Not a property list; a broken link; a link to a bundle.
  install_bundle(home.path(), "Garbage.app", "1");
  write_file(home.path() / "Applications/Garbage.app/Contents/Info.plist", "not a plist");
  EXPECT_FALSE(installed_version(with_bundle("Garbage.app")));
  EXPECT_TRUE(find_installed_app(with_bundle("Garbage.app")));
  fs::create_symlink(home.path() / "nowhere", home.path() / "Applications/Broken.app");
  EXPECT_FALSE(find_installed_app(with_bundle("Broken.app")));
  fs::create_symlink(home.path() / "Applications/Binary.app", home.path() / "Applications/Linked.app");
  EXPECT_EQ(installed_version(with_bundle("Linked.app")), std::optional<std::string>("3.0"));

  // Names that are not one plain file name find nothing.
  fs::create_directories(home.path() / "outside.app");
  for (const char* bad : {"", ".", "..", "../outside.app", "Applications/Binary.app", "/tmp"})
    EXPECT_FALSE(find_installed_app(with_bundle(bad))) << bad;
}

// A text holding U+0000 is no version: it reads as none instead of stopping
// the program inside the property-list library.
TEST(InstalledApps, VersionHoldingNulIsNone) {
  TempHome home;
  const std::string key = "CFBundleShortVersionString";
  using namespace std::string_literals;
  struct Case {
    const char* bundle;
    std::string info_plist;
    std::optional<std::string> expected;
  } cases[] = {
      // The hand-made forms read as they should without a NUL.
      {"Utf16.app", binary_plist(key, utf16_object(u"1.\u00e92"s)),
       "1.\xc3\xa9"
       "2"},
      {"Ascii.app",
       binary_plist(key,
                    "\x55"
                    "1.2.3"),
       "1.2.3"},
      {"XmlRef.app", xml_plist("&#0;"), std::nullopt},
      {"XmlByte.app",
       xml_plist("1.\0"
                 "2"s),
       std::nullopt},
      {"Utf16Nul.app", binary_plist(key, utf16_object(u"1\u00002"s)), std::nullopt},
      {"Utf16OnlyNul.app", binary_plist(key, utf16_object(u"\u0000"s)), std::nullopt},
  };
  for (const auto& c : cases) {
    install_bundle(home.path(), c.bundle, "0");
    write_file(home.path() / "Applications" / c.bundle / "Contents/Info.plist", c.info_plist);
    EXPECT_EQ(installed_version(with_bundle(c.bundle)), c.expected) << c.bundle;
  }
}

// A binary property list of the given objects (marker byte and contents,
// references of one byte), object 0 on top.
std::string binary_plist_of(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const size_t table = out.size();
  for (size_t o : offsets) out += {static_cast<char>(o >> 8), static_cast<char>(o & 0xFF)};
  std::string trailer(32, '\0');
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // object reference size
  trailer[15] = static_cast<char>(objects.size());
  trailer[30] = static_cast<char>(table >> 8);
  trailer[31] = static_cast<char>(table & 0xFF);
  return out + trailer;
}

// {CFBundleShortVersionString: "1.0", x: <objects from 4 on>}.
std::string version_and(std::vector<std::string> rest) {
  std::vector<std::string> objects = {std::string("\xD2\x01\x02\x03\x04", 5),
                                      "\x5F\x10\x1A"
                                      "CFBundleShortVersionString",
                                      "\x51x",
                                      "\x53"
                                      "1.0"};
  objects.insert(objects.end(), rest.begin(), rest.end());
  return binary_plist_of(objects);
}

// libplist parses nesting by recursion with no limit: a list nested deeper
// than the program reads is refused before it gets there (a worker's stack
// would not hold 300,000 levels), in both forms, and says so in the log; one
// just within the limit reads as any other. A binary list can also refer to
// one container from many places, and libplist copies it for each: 20 arrays
// that each hold the next one twice are a few hundred bytes that stand for a
// million values (and 40 for a trillion). Such a list is refused unread too,
// while one that refers to one text from many places reads as any other.
TEST(InstalledApps, ListsNestedTooDeepOrTooLargeOnceCopiedAreRefusedUnread) {
  TempHome home;
  LogCapture logs;
  const std::size_t limit = max_plist_depth;
  std::string arrays;
  for (std::size_t i = 0; i < 2 * limit; ++i) arrays += "<array>";
  std::vector<std::string> chain;
  for (char next = 5; next < 25; ++next) chain.push_back({'\xA2', next, next});
  chain.push_back("\x51y");
  const std::string many_references = std::string("\xAF\x10\xC8", 3) + std::string(200, '\x05');
  struct Case {
    const char* bundle;
    std::string info_plist;
    std::optional<std::string> expected;
    bool too_large = false;  // refused for its size once copied, not its depth
  } cases[] = {
      // The binary form counts the top dictionary and each array.
      {"BinaryAtTheLimit.app", deep_binary_plist(limit - 1), "1.0"},
      {"BinaryPastTheLimit.app", deep_binary_plist(limit), std::nullopt},
      {"BinaryDeep.app", deep_binary_plist(300'000), std::nullopt},
      // Arrays that hold one another in a ring nest for ever.
      {"BinaryLoop.app", deep_binary_plist(3, true), std::nullopt},
      // The XML form counts every element: <plist>, <dict>, each <array>.
      {"XmlAtTheLimit.app", deep_xml_plist(limit - 2), "1.0"},
      {"XmlPastTheLimit.app", deep_xml_plist(limit - 1), std::nullopt},
      {"XmlDeep.app", deep_xml_plist(300'000), std::nullopt},
      // A quote left open in a start tag hides no later tag from the count.
      {"XmlOpenQuote.app", "<?xml version=\"1.0\"?><plist version=\"1.0><dict>" + arrays, std::nullopt},
      // What looks like tags inside a comment or a CDATA section is none.
      {"XmlQuoted.app",
       "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict><!--" +
           arrays + "--><key>CFBundleShortVersionString</key><string><![CDATA[" + arrays +
           "]]></string></dict></plist>",
       arrays},
      {"SharedArrays.app", version_and(chain), std::nullopt, true},
      {"SharedText.app", version_and({many_references, "\x51y"}), "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    install_bundle(home.path(), c.bundle, "0");
    write_file(home.path() / "Applications" / c.bundle / "Contents/Info.plist", c.info_plist);
    EXPECT_EQ(installed_version(with_bundle(c.bundle)), c.expected);
    const auto lines = logs.take();
    if (c.expected) {
      EXPECT_TRUE(lines.empty()) << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      const std::string why =
          c.too_large ? "more than " + std::to_string(c.info_plist.size()) + " values once its shared parts are copied"
                      : "nested deeper than 128 levels";
      EXPECT_EQ(lines[0].message,
                (home.path() / "Applications" / c.bundle).string() + "/Contents/Info.plist not read: " + why);
    }
  }
}

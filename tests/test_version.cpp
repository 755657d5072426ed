/*
 * Checks the version helpers against tables of cases: how leniently parse_version accepts text and
 * the normal form to_string gives back, how compare_versions orders pairs in both directions, and
 * what is_update_available decides for two raw strings. Each row is one case, and every failure
 * message carries the input text so the failing row is named.
 */
#include <gtest/gtest.h>

#include "base/version.h"

using hub::compare_versions;
using hub::parse_version;

// The rows set the parsing rules: surrounding whitespace, including Unicode spaces, and any run of
// leading v or V are dropped; missing parts become 0 and a fourth numeric part is dropped; leading
// zeros, empty parts, other trailing text and a number above the largest 64-bit unsigned value
// fail.
TEST(Version, ParsesLeniently) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: does not parse
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"  v1.2.3 ", "1.2.3"},
      {"V1.2.3", "1.2.3"},
      {"vV2", "2.0.0"},
      {"V10.4", "10.4.0"},
      {"1", "1.0.0"},
      {"1.2", "1.2.0"},
      {"1.2.3.4", "1.2.3"},
      {"2.0-beta.1", "2.0.0-beta.1"},
      {"1.2.3.4-rc1+77", "1.2.3-rc1+77"},
      {"1.2+5", "1.2.0+5"},
      {"1-2.3", "1.0.0-2.3"},
      {"01.2", nullptr},
      {"1..2", nullptr},
      {"", nullptr},
      {"beta", nullptr},
      {"1.2 (45)", nullptr},
      {"v 1.2", nullptr},
      {"18446744073709551616", nullptr},
      {"18446744073709551615", "18446744073709551615.0.0"},
      {"\u00a01.2\u3000", "1.2.0"},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    if (!c.expected) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      // ASSERT ends the test here, so *v below is never read from an empty optional.
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(hub::to_string(*v), c.expected) << c.text;
    }
  }
}

// A pre-release sorts below its release, and numeric identifiers compare as numbers (9 < 10). A
// longer pre-release with an equal prefix sorts higher. Build metadata also takes part: no build
// sorts below a build, and a numeric build sorts below an alphanumeric one.
TEST(Version, Orders) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"1.2.3-beta", "1.2.3"},
      {"1.2.3-alpha.9", "1.2.3-alpha.10"},
      {"1.2.3-alpha", "1.2.3-alpha.1"},
      {"1.2.3+4", "1.2.3+5"},
      {"1.2.3", "1.2.3+4"},
      {"1.4.0", "1.5"},
      {"1.2.3-1", "1.2.3-a"},
      {"1.2.3+5", "1.2.3+05"},
      {"1.2.3+9", "1.2.3+x"},
      {"1.9.9", "2.0.0-rc.1"},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.lower), b = parse_version(c.higher);
    ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
    // Checking both argument orders catches a comparator that gives the same sign however its
    // arguments are swapped.
    EXPECT_TRUE(compare_versions(*a, *b) < 0) << c.lower << " < " << c.higher;
    EXPECT_TRUE(compare_versions(*b, *a) > 0) << c.higher << " > " << c.lower;
  }
  // Both normalise to 2.0.0, so the prefix and the missing patch number make no difference.
  EXPECT_TRUE(compare_versions(*parse_version("v2.0.0"), *parse_version("2.0")) == 0);
}

// An update is reported only when latest is above installed, so a pre-release of the same version
// does not count. Texts that do not parse, such as "build 7", still get a decision, and an empty
// latest against "1.0" expects true.
TEST(Version, UpdateDecision) {
  struct Case {
    const char* installed;
    const char* latest;
    bool update;
  } cases[] = {
      {"1.4.0", "1.5", true},           {"2.0", "v2.0.0", false},
      {"1.2.3", "1.2.3-beta", false},   {"build 7", "build 8", true},
      {"build 7", "  build 7 ", false}, {"3.0", "2.9", false},
      {"1.2.3+4", "1.2.3+5", true},     {"1.0", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hub::is_update_available(c.installed, c.latest), c.update) << c.installed << " / " << c.latest;
}

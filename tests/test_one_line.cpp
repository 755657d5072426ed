/*
 * Checks by table that hub::one_line_message keeps only the first non-blank line, collapses its
 * white space runs to single spaces and cuts it past 120 characters with an ellipsis. It also
 * checks the shared text helpers: collapse_spaces, and ASCII-only case folding and comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/one_line.h"
#include "base/text.h"

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(OneLineMessage, Table) {
  const std::string ell = "\u2026";
  // The "space at 120" case uses a119: 119 letters then a space make 120 characters. The space
  // left at the cut is dropped before the ellipsis, so the expected text is a119 plus the
  // ellipsis.
  const std::string a119 = repeat("a", 119);
  // For "collapse before counting", 60 "a " pairs plus two spaces is 122 characters. Collapsing
  // and trimming leaves 119, so nothing is cut.
  const Case cases[] = {
      {"empty", "", ""},
      {"only blank lines", "\n  \t\n\r\n   ", ""},
      {"first non-blank, collapsed", "\n   \n  Download failed:   connection reset\nCaused by: x",
       "Download failed: connection reset"},
      {"crlf ends the line", "first\r\nsecond", "first"},
      {"lone cr is white space", "a\rb", "a b"},
      {"trailing line feed", "done\n", "done"},
      {"tab and no-break space", "a\tb\u00A0c", "a b c"},
      {"ideographic spaces are blank", "\u3000\u3000\nnext", "next"},
      {"exactly 120", repeat("a", 120), repeat("a", 120)},
      {"121 cut", repeat("a", 121), repeat("a", 120) + ell},
      {"space at 120", a119 + " bcdef", a119 + ell},
      {"multibyte counted as characters", repeat("\u00E9", 130), repeat("\u00E9", 120) + ell},
      {"120 multibyte unchanged", repeat("\u00E9", 120), repeat("\u00E9", 120)},
      {"collapse before counting", repeat("a ", 60) + "  ", repeat("a ", 59) + "a"},
  };
  // Streaming c.name labels a failing row, since one test runs every case.
  for (const auto& c : cases) EXPECT_EQ(hub::one_line_message(c.input), c.expected) << c.name;
}

// The shared text rules the readers and the window build on.
TEST(TextRules, CollapseSpaces) {
  const Case cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\n\u3000", ""},
      {"runs become one space", "  a \t\r\n b\u00A0\u2028c  ", "a b c"},
      {"inner text untouched", "caf\u00E9 na\u00EFve", "caf\u00E9 na\u00EFve"},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::collapse_spaces(c.input), c.expected) << c.name;
}

TEST(TextRules, AsciiCaseFolding) {
  // Only A to Z fold; the accented capital passes through unchanged.
  EXPECT_EQ(hub::ascii_lower("HTTPS://Host/PATH \u00C9"), "https://host/path \u00C9");
  EXPECT_TRUE(hub::ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(hub::ascii_iequals("macos", "macos "));
  EXPECT_FALSE(hub::ascii_iequals("\u00C9", "\u00E9"));  // only ASCII letters fold
  EXPECT_TRUE(hub::ascii_istarts_with("HTTP://x", "http://"));
  EXPECT_FALSE(hub::ascii_istarts_with("http:", "http://"));
}

}  // namespace

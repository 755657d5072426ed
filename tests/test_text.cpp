// Making text valid UTF-8: one U+FFFD per maximal invalid sequence, the same
// in every reader that repairs text.
#include <gtest/gtest.h>

#include <string>

#include "base/one_line.h"
#include "base/text.h"
#include "updates/note_lines.h"

namespace hub {
namespace {

// Each replacement adds these three bytes.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each case is checked three ways: repair, a round trip through UTF-32, and validity, which holds
// exactly when repair changes nothing.
TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSequence) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"valid text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a cut three-byte character",
       "\xE2\x82"
       "A",
       R + "A"},
      {"a cut four-byte character",
       "\xF0\x9F\x98"
       "A",
       R + "A"},
      {"a cut character at the end", "A\xF0\x9F", "A" + R},
      {"two cut characters", "\xE2\x82\xE2\x82", R + R},
      {"a lone continuation byte",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"continuation bytes each", "\x80\x80", R + R},
      {"a byte never used",
       "\xFF"
       "A",
       R + "A"},
      {"C0 and C1 never start a character", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"a surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 and above", "\xF5\x80", R + R},
      {"the last scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a lead byte then a valid character",
       "\xE2"
       "\xC3\xA9",
       R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(std::string_view(c.bytes)), c.want) << c.what;
    // Decoding to UTF-32 and encoding back must give the same replacements as utf8_lossy.
    EXPECT_EQ(u32_to_utf8(utf8_to_u32(c.bytes)), c.want) << c.what;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.want) << c.what;
  }
}

// The readers that repair text all follow the one rule.
TEST(Utf8Lossy, EveryRepairedTextFollowsIt) {
  // The literal is split so that "A" is not read as part of the hex escape.
  const std::string cut =
      "\xE2\x82"
      "A";
  EXPECT_EQ(utf8_lossy(std::string(cut)), R + "A");
  EXPECT_EQ(one_line_message("failed: " + cut), "failed: " + R + "A");
  // Trimming happens around the repaired text and leaves the replacement in place.
  EXPECT_EQ(trim_unicode(" " + cut + " "), R + "A");
  // The two spaces become one, and the cut character is still repaired.
  EXPECT_EQ(collapse_spaces(std::string_view(cut + "  b")), R + "A b");
  const auto lines = html_to_note_lines("<p>" + cut + "</p>");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, R + "A");
  char32_t c = 0;
  // At offset 0 the maximal invalid sequence is the two bytes E2 82, so 2 bytes are consumed and c
  // becomes U+FFFD.
  EXPECT_EQ(utf8_decode_lossy(cut, 0, c), 2u);
  EXPECT_EQ(c, U'\uFFFD');
}

}  // namespace
}  // namespace hub

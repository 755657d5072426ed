/*
 * Tests for html_to_note_lines, which turns an HTML fragment into lines of heading, paragraph or
 * bullet text, decoding some entities and collapsing white space. Each case compares the whole
 * resulting line list.
 */
#include <gtest/gtest.h>

#include "updates/note_lines.h"

using hub::NoteLine;
// Short names for the line kinds the tables expect: an h1 or h2 gives H, li gives B, and plain
// text or p gives P.
constexpr int H = 0, P = 1, B = 2;

// Only a small set of lowercase named entities decode, along with decimal references up to 1114111
// that are not surrogates and have at most seven digits. Hex references stay as written, and
// "&#+65;" still gives "A". A tag ends at the first ">", which is why "a < b and c > d" keeps only
// "a d".
TEST(NoteLines, SamplePages) {
  struct Case {
    std::string page;
    std::vector<NoteLine> lines;
  } cases[] = {
      {"<h2>What's new</h2><ul><li>Faster start</li><li>Fixed &amp; improved sync</li></ul><p>Thanks!</p>",
       {{H, "What's new"}, {B, "Faster start"}, {B, "Fixed & improved sync"}, {P, "Thanks!"}}},
      {"Hello\n\n   world", {{P, "Hello world"}}},
      {"<H1 class=t>Title<br>Sub</H1>", {{H, "Title"}, {H, "Sub"}}},
      {"<li><p>Item</p></li>", {{P, "Item"}}},
      {"<li>One<li>Two</ul>", {{B, "One"}, {B, "Two"}}},
      {"<li>a</ li>b", {{B, "ab"}}},
      {"<li>a<p/>b", {{B, "a"}, {P, "b"}}},
      {"a < b and c > d", {{P, "a d"}}},
      {"Fish & Chips", {{P, "Fish & Chips"}}},
      {"AT&T<br>x", {{P, "AT&T<br>x"}}},
      {"&#65;&#+65;", {{P, "AA"}}},
      {"&#x41; &#-65; &AMP; &copy; &#; &;", {{P, "&#x41; &#-65; &AMP; &copy; &#; &;"}}},
      {"&#1114111;", {{P, "\U0010FFFF"}}},
      {"&#1114112; &#55296;", {{P, "&#1114112; &#55296;"}}},
      {"&#12345678;", {{P, "&#12345678;"}}},
      {"&#1234567;", {{P, "&#1234567;"}}},
      {"&nbsp;&nbsp;x", {{P, "x"}}},
      {"&lt;b&gt; &quot;q&quot; &apos;&#39; &mdash;&#8212;&ndash;&#8211;&hellip;&#8230;",
       {{P, "<b> \"q\" '' \u2014\u2014\u2013\u2013\u2026\u2026"}}},
      {"<style>p{color:red}</style>Body", {{P, "p{color:red}Body"}}},
      {"<!-- a > b -->Text", {{P, "b -->Text"}}},
      {"<!-- comment -->Text", {{P, "Text"}}},
      {"", {}},
      {"<p></p><br><div>  \n </div>", {}},
      {"x<p unterminated", {{P, "x"}}},
      {"a&b c", {{P, "a&b c"}}},
      {"&amp &lt;", {{P, "&amp <"}}},
      {"x &", {{P, "x &"}}},
      {"&a&amp;", {{P, "&a&amp;"}}},  // the second "&" is collected into the name
  };
  for (const auto& c : cases) EXPECT_EQ(hub::html_to_note_lines(c.page), c.lines) << c.page;
}

TEST(NoteLines, ZeroCodeAndInvalidBytes) {
  // &#0; gives a real NUL byte, so the expected string needs an explicit length of 3. A stray \xff
  // byte becomes U+FFFD; the literal is split so that "b" is not read into the hex escape.
  EXPECT_EQ(hub::html_to_note_lines("a&#0;b"), (std::vector<NoteLine>{{P, std::string("a\0b", 3)}}));
  EXPECT_EQ(hub::html_to_note_lines("a\xff"
                                    "b"),
            (std::vector<NoteLine>{{P, "a\uFFFDb"}}));
}

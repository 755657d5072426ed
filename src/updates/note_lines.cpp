/*
 * Turns a release-notes HTML page into typed lines in one pass. Text and decoded entities gather
 * in a UTF-32 buffer. At each tag, handle_tag decides whether push_note_line flushes the buffer
 * and which kind comes next. A flushed line takes the kind current at the flush, so text carries
 * the kind set by the tag before it. Unknown tags such as <a> or <span> are dropped without
 * breaking the line.
 */
#include "updates/note_lines.h"

#include "base/text.h"

namespace hub {

namespace {

constexpr auto heading = static_cast<std::int32_t>(NoteLineKind::Heading);
constexpr auto paragraph = static_cast<std::int32_t>(NoteLineKind::Paragraph);
constexpr auto bullet = static_cast<std::int32_t>(NoteLineKind::Bullet);

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The tag's effect on the current kind; `flush` tells whether it breaks the line.
void handle_tag(std::u32string_view content, std::vector<NoteLine>& lines, std::u32string& buffer, std::int32_t& kind) {
  // Trimming first makes "< /li >" read as a closing li. The name is the run of ASCII letters and
  // digits after any slashes, so attributes and a trailing "/" in "br/" do not change it. A
  // comment's "!--" gives an empty name, which matches nothing.
  size_t b = 0, e = content.size();
  while (b < e && is_unicode_space(content[b])) ++b;
  while (e > b && is_unicode_space(content[e - 1])) --e;
  content = content.substr(b, e - b);
  const bool closing = !content.empty() && content[0] == U'/';
  size_t i = 0;
  while (i < content.size() && content[i] == U'/') ++i;
  std::string name;
  while (i < content.size() && is_ascii_alnum(content[i])) {
    name.push_back(ascii_lower(static_cast<char>(content[i++])));
  }
  // Block tags break the line whether they open or close, and leave paragraph as the kind. In
  // "<h2>Fixes</h2><ul><li>Crash</li></ul>", "Fixes" is flushed at </h2> as a heading and "Crash"
  // at </li> as a bullet; the empty flushes add nothing.
  if (name == "p" || name == "div" || name == "ul" || name == "ol" || name == "tr") {
    push_note_line(lines, buffer, kind);
    kind = paragraph;
  } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    push_note_line(lines, buffer, kind);
    kind = closing ? paragraph : heading;
  } else if (name == "li") {
    push_note_line(lines, buffer, kind);
    kind = closing ? paragraph : bullet;
  } else if (name == "br") {
    // A line break flushes but keeps the kind, so every line of one list item stays a bullet.
    push_note_line(lines, buffer, kind);
  }
}

// Appends the decoded entity, or the entity as written when it is unknown.
void decode_entity(std::u32string_view name, std::u32string& buffer) {
  auto is = [&](std::u32string_view s) { return name == s; };
  if (is(U"lt")) buffer += U'<';
  else if (is(U"gt")) buffer += U'>';
  else if (is(U"amp")) buffer += U'&';
  else if (is(U"quot")) buffer += U'"';
  else if (is(U"apos") || is(U"#39")) buffer += U'\'';
  else if (is(U"nbsp")) buffer += U' ';
  else if (is(U"mdash")) buffer += U'\u2014';
  else if (is(U"ndash")) buffer += U'\u2013';
  else if (is(U"hellip")) buffer += U'\u2026';
  else {
    // Numeric references are decimal only, with an optional "+". "#x41" holds a non-digit and is
    // written back as "&#x41;". A surrogate or a value past U+10FFFF is also written back.
    if (name.size() >= 2 && name[0] == U'#') {
      size_t i = 1;
      if (name[i] == U'+') ++i;
      if (i < name.size()) {
        bool digits = true;
        std::uint64_t code = 0;
        for (size_t j = i; j < name.size(); ++j) {
          if (name[j] < U'0' || name[j] > U'9') {
            digits = false;
            break;
          }
          code = code * 10 + (name[j] - U'0');  // at most 8 digits: no overflow
        }
        if (digits && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
          buffer += static_cast<char32_t>(code);
          return;
        }
      }
    }
    buffer += U'&';
    buffer += name;
    buffer += U';';
  }
}

}  // namespace

void push_note_line(std::vector<NoteLine>& lines, std::u32string& buffer, std::int32_t kind) {
  const std::u32string out = collapse_spaces(buffer);
  if (!out.empty()) lines.push_back(NoteLine{kind, u32_to_utf8(out)});
  buffer.clear();
}

std::vector<NoteLine> html_to_note_lines(std::string_view page) {
  // Works on the UTF-8 bytes directly: "<", ">", "&" and ";" are ASCII and
  // never occur inside a multi-byte sequence, so the page is never copied.
  const size_t n = page.size();
  std::vector<NoteLine> lines;
  std::u32string buffer;
  std::int32_t kind = paragraph;
  size_t i = 0;
  while (i < n) {
    const char c = page[i];
    if (c == '<') {
      // An unclosed "<" takes the rest of the page as tag content, and reading ends there.
      const size_t end = page.find('>', i + 1);
      const size_t stop = end == std::string_view::npos ? n : end;
      const std::u32string content = utf8_to_u32(page.substr(i + 1, stop - (i + 1)));
      handle_tag(content, lines, buffer, kind);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if (c == '&') {
      // A name ends at ";", at white space, or once 8 bytes are gathered. Without a ";" the text
      // is kept as written, and reading resumes at the character that stopped it. In "AT&T rocks",
      // "T" is gathered, the space stops it, "&T" goes to the buffer and the space is then read as
      // text.
      size_t j = i + 1;
      size_t collected_bytes = 0;  // the limit counts UTF-8 bytes of the decoded text
      bool decoded = false;
      std::u32string name;
      while (j < n) {
        char32_t cp;
        const size_t len = utf8_decode_lossy(page, j, cp);
        if (cp == U';') {
          decode_entity(name, buffer);
          decoded = true;
          j += len;
          break;
        }
        if (is_unicode_space(cp) || collected_bytes >= 8) break;
        collected_bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        name += cp;
        j += len;
      }
      if (!decoded) {  // "&" and what was collected, as written
        buffer += U'&';
        buffer += name;
      }
      i = j;
    } else {
      char32_t cp;
      i += utf8_decode_lossy(page, i, cp);
      buffer += cp;
    }
  }
  // Text after the last tag becomes a line of the kind current at that point.
  push_note_line(lines, buffer, kind);
  return lines;
}

}  // namespace hub

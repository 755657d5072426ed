#pragma once
// Small UTF-8 helpers shared by the readers, the log filter and commands.
#include <string>
#include <string_view>
#include <vector>

namespace hub {

bool is_valid_utf8(std::string_view s);
// Decodes leniently: each maximal invalid sequence (a cut character counts
// as one) becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);
// The same, keeping the text itself (no copy) when it is valid already.
std::string utf8_lossy(std::string&& s);
// Decodes `s` (valid or not, invalid sequences read as U+FFFD as utf8_lossy
// has them) to code points.
std::u32string utf8_to_u32(std::string_view s);
// Decodes the character at s[i] (i < size) as utf8_to_u32 does: sets `out`
// (U+FFFD for an invalid sequence) and returns the bytes consumed (at
// least 1).
size_t utf8_decode_lossy(std::string_view s, size_t i, char32_t& out);
std::string u32_to_utf8(std::u32string_view s);
// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends.
std::string trim_unicode(std::string_view s);
// Trims only space, tab, CR and LF at both ends: the white space of XML and
// of line-based wire formats.
std::string_view trim_ascii_space(std::string_view s);
// "&", "<" and ">" written as entities, all else (quotes too) as it is: text
// placed between tags.
std::string escape_markup(std::string_view s);
// Every run of Unicode white space becomes one space; none is left at
// either end.
std::u32string collapse_spaces(std::u32string_view s);
std::string collapse_spaces(std::string_view s);
// `s` with every ASCII space removed ("Lens Pro.app" -> "LensPro.app").
std::string without_spaces(std::string_view s);

// ASCII case folding: only A to Z change, every other byte (UTF-8 included)
// stays as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
// Equality and prefix, ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// The pieces between each `sep` (an empty text gives one empty piece).
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace hub

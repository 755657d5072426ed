/*
 * Decodes and re-encodes UTF-8 through one strict decoder, decode_one, which both validation and
 * lossy decoding call, so they agree on where an invalid sequence ends. On top of it sit trimming,
 * space collapsing, markup escaping, ASCII case folding and splitting. The Unicode-aware ones
 * round-trip through UTF-32, so invalid input comes back with U+FFFD in place of each bad
 * sequence.
 */
#include "base/text.h"

#include <utility>

namespace hub {
namespace {

// Decodes one scalar value at s[i] and returns its length. An invalid
// sequence sets `valid` false and returns the length of its maximal subpart:
// the longest start of a well-formed sequence, at least the one byte, so a
// cut character becomes one U+FFFD (as browsers and the Unicode standard do).
size_t decode_one(std::string_view s, size_t i, char32_t& out, bool& valid) {
  // Reads each byte as unsigned so the comparisons against 0x80 and above hold where char is
  // signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  valid = false;
  if (c < 0x80) {
    out = c;
    valid = true;
    return 1;
  }
  size_t n;
  char32_t cp;
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 80..C1 (continuations and overlong two-byte leads) and F5..FF reach the final else
  // and count as one invalid byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    // For example, E0 80 would start an overlong form and ED A0 would start U+D800, so both fail
    // at the second byte.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else return 1;
  for (size_t k = 1; k < n; ++k) {
    // Returns the bytes read so far as the maximal subpart. For E2 82 41 this stops at k = 2, so
    // E2 82 become one U+FFFD and 41 decodes on its own next. A sequence cut off by the end of the
    // text ends the same way.
    if (i + k >= s.size() || b(i + k) < lo || b(i + k) > hi) return k;
    cp = (cp << 6) | (b(i + k) & 0x3F);
    // Only the second byte has a narrowed range; every later continuation byte takes the full
    // 80..BF.
    lo = 0x80;
    hi = 0xBF;
  }
  out = cp;
  valid = true;
  return n;
}

// The byte count follows the value's size, and anything at or above 0x10000 takes four bytes; no
// range check is made here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    bool valid;
    i += decode_one(s, i, cp, valid);
    if (!valid) return false;
  }
  return true;
}

size_t utf8_decode_lossy(std::string_view s, size_t i, char32_t& out) {
  bool valid;
  const size_t n = decode_one(s, i, out, valid);
  if (!valid) out = U'\uFFFD';
  return n;
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  // A text cannot hold more code points than bytes, so this reserve is an upper bound.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += utf8_decode_lossy(s, i, cp);
    out += cp;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

std::string utf8_lossy(std::string_view s) {
  // Valid input comes back byte for byte; only invalid input takes the decode and re-encode path.
  if (is_valid_utf8(s)) return std::string(s);
  return u32_to_utf8(utf8_to_u32(s));
}

std::string utf8_lossy(std::string&& s) {
  // Moves the caller's buffer out, so valid text costs no copy.
  if (is_valid_utf8(s)) return std::move(s);
  return u32_to_utf8(utf8_to_u32(s));
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode(std::string_view s) {
  auto u = utf8_to_u32(s);
  // Trims on code points, so multi-byte spaces such as U+3000 or U+00A0 are caught too.
  size_t a = 0, b = u.size();
  while (a < b && is_unicode_space(u[a])) ++a;
  while (b > a && is_unicode_space(u[b - 1])) --b;
  return u32_to_utf8(std::u32string_view(u).substr(a, b - a));
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  const size_t b = s.find_first_not_of(space);
  // Empty or all-space input gives an empty view. Any other result views `s`, which must outlive
  // it.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

std::string escape_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::u32string collapse_spaces(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (char32_t c : s) {
    if (is_unicode_space(c)) {
      // A pending space is only set once something has been written, so leading space is dropped.
      // A space is only pushed before a following character, so trailing space never appears: "  a
      // \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::string collapse_spaces(std::string_view s) { return u32_to_utf8(collapse_spaces(utf8_to_u32(s))); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Lengths are compared first, so texts of different byte lengths are never equal, even when only
  // case differs.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Only the byte 0x20 is dropped; tabs and line breaks stay.
std::string without_spaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// The pieces view `s`: "a,,b" gives "a", "", "b", and a trailing separator gives a trailing empty
// piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace hub

/*
 * Picks the first line of a text that holds a visible character and collapses its white space. It
 * works in code points, so the cut at 120 characters never splits a UTF-8 sequence, and a cut line
 * gains a trailing ellipsis.
 */
#include "base/one_line.h"

#include "base/text.h"

namespace hub {

namespace {
constexpr size_t max_chars = 120;
}

std::string one_line_message(std::string_view text) {
  std::u32string all = utf8_to_u32(text);
  std::u32string_view rest(all);
  std::u32string_view chosen;
  bool found = false;
  while (!rest.empty() && !found) {
    size_t nl = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, nl);
    // Without a further newline, the whole remainder is the last line.
    rest = nl == std::u32string_view::npos ? std::u32string_view{} : rest.substr(nl + 1);
    // Only a CR that ends a CR LF pair is part of the line break.
    if (nl != std::u32string_view::npos && !line.empty() && line.back() == U'\r') line.remove_suffix(1);
    for (char32_t c : line) {
      if (!is_unicode_space(c)) {
        found = true;
        break;
      }
    }
    if (found) chosen = line;
  }
  if (!found) return {};

  std::u32string collapsed = collapse_spaces(chosen);
  if (collapsed.size() <= max_chars) return u32_to_utf8(collapsed);
  // The cut can leave a space at the end, which is trimmed so the "…" follows a word.
  collapsed.resize(max_chars);
  while (!collapsed.empty() && is_unicode_space(collapsed.back())) collapsed.pop_back();
  collapsed.push_back(U'\u2026');
  return u32_to_utf8(collapsed);
}

}  // namespace hub

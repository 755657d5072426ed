#pragma once
// Release-notes pages (HTML) turned into headings, paragraphs and bullets.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

enum class NoteLineKind : std::int32_t { Heading = 0, Paragraph = 1, Bullet = 2 };

struct NoteLine {
  std::int32_t kind = static_cast<std::int32_t>(NoteLineKind::Paragraph);
  std::string text;
  bool operator==(const NoteLine&) const = default;
};

// Collapses white space in `buffer`, appends a line of `kind` when anything
// is left, and empties the buffer.
void push_note_line(std::vector<NoteLine>& lines, std::u32string& buffer, std::int32_t kind);

// One forward pass: a dozen tags break lines, a dozen entities are decoded,
// everything else is running text.
std::vector<NoteLine> html_to_note_lines(std::string_view page);

}  // namespace hub

/*
 * Decodes standard base64 four symbols at a time into three bytes. It refuses any input whose
 * length, symbols, padding or leftover bits a strict reading does not allow.
 */
#include "base/base64.h"

#include <fmt/format.h>

namespace hub {

namespace {

// Maps a symbol to its 6-bit value: 'A' to 'Z' give 0 to 25, 'a' to 'z' give 26 to 51, digits give
// 52 to 61, '+' gives 62 and '/' gives 63. Any other character, '=' included, gives -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::vector<unsigned char>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return make_error(fmt::format("invalid input length {}", text.size()));
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' is taken only in the third or fourth place of the final group, where it stands for
      // zero bits.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, a later symbol that is not '=' is an error, so "ab=c" fails.
      if (pad > 0 || (v[k] = base64_value(c)) < 0)
        return make_error(fmt::format("invalid symbol {:?} at offset {}", c, i + k));
    }
    if (pad == 1 && text[i + 2] == '=') return make_error(fmt::format("invalid padding at offset {}", i + 2));
    // Packs four 6-bit values into 24 bits. For example, "TWFu" gives 19, 22, 5 and 46, which pack
    // to 0x4D616E, the bytes "Man".
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<unsigned char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n));
    // The bits of the last real symbol that fall past the output bytes must be zero. One pad
    // leaves 2 spare bits in v[2]; two pads leave 4 spare bits in v[1].
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF)))
      return make_error(fmt::format("invalid last symbol {:?} at offset {}", text[i + 3 - pad], i + 3 - pad));
  }
  return out;
}

}  // namespace hub

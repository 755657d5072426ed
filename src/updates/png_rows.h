#pragma once
// A PNG image read row by row with libpng, so that a large one is never held
// whole.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace hub {

// How the rows come: 1 (grey), 3 (RGB) or 4 (RGBA) samples a pixel, 8 or 16
// bits a sample (16-bit ones in the machine's byte order). Palettes and
// fewer bits come expanded to 8 bits, transparency as alpha, and grey with
// alpha as RGBA, the layouts Qt decodes such images into.
struct PngLayout {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  bool wide = false;
  bool interlaced = false;  // its rows come only after the whole image
};

// True when the bytes begin with the PNG signature.
bool is_png(std::string_view bytes);

class PngRows {
 public:
  // Reads the header; `bytes` must outlive the reader.
  explicit PngRows(std::string_view bytes);
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  // None when the header does not read as a PNG's.
  const std::optional<PngLayout>& layout() const { return layout_; }

  using RowSink = void (*)(void* context, const unsigned char* row);
  // Hands every row of a non-interlaced image to `sink` in turn, top to
  // bottom; false when the data fails on the way (rows already handed stay).
  bool read_rows(RowSink sink, void* context);

 private:
  struct Source {
    std::string_view bytes;
    std::size_t read = 0;
  };
  bool read_header();

  Source source_;
  void* png_ = nullptr;
  void* info_ = nullptr;
  std::optional<PngLayout> layout_;
  std::vector<unsigned char> row_;
};

}  // namespace hub

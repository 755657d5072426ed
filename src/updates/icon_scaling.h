#pragma once
// Scaling icons down to the tile's size.
#include <QImage>
#include <string>
#include <string_view>

namespace hub {

// Images larger than 128 pixels scaled down (Lanczos-3) and stored as PNG;
// anything else stays byte for byte as it came. A PNG is scaled while it is
// read; other formats are decoded whole, one image at a time.
std::string normalize_icon(std::string_view bytes);

// `image` as 8-bit RGBA scaled to exactly `width` by `height` with the same
// separable Lanczos-3 filter; a null image when it cannot be converted.
QImage scale_rgba_lanczos3(const QImage& image, int width, int height);

}  // namespace hub

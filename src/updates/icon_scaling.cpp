#include "updates/icon_scaling.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "updates/lanczos.h"
#include "updates/png_rows.h"

namespace hub {

namespace {

constexpr int icon_size = 128;
// Rows are scaled as they are read, so memory does not grow with the image's
// height; time does, and the filter's weights grow with its sides. Beyond
// these (16384 by 16384 pixels, 65535 a side) an image is no icon, and fails
// like one that does not decode.
constexpr std::uint64_t max_pixels = std::uint64_t(1) << 28;
constexpr int max_side = 65535;

// Images that are decoded whole (every format but a plain PNG) take their
// turn: Qt's readers hold one at most 128 MB, and so does the program, also
// while many icons come at once.
std::mutex whole_decode;

// The layouts a decoded image is kept in: grey or colour, with or without
// alpha, 8 or 16 bits a sample.
struct Layout {
  QImage::Format format;
  std::size_t channels;
  bool wide;  // 16-bit samples
  // Samples from one pixel to the next: RGBX64 pads its three to four.
  std::size_t stride() const { return format == QImage::Format_RGBX64 ? 4 : channels; }
};

Layout layout_for(const QImage& img) {
  switch (img.format()) {
    case QImage::Format_Grayscale8: return {QImage::Format_Grayscale8, 1, false};
    case QImage::Format_Grayscale16: return {QImage::Format_Grayscale16, 1, true};
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
      return img.hasAlphaChannel() ? Layout{QImage::Format_RGBA64, 4, true} : Layout{QImage::Format_RGBX64, 3, true};
    default:
      return img.hasAlphaChannel() ? Layout{QImage::Format_RGBA8888, 4, false}
                                   : Layout{QImage::Format_RGB888, 3, false};
  }
}

Layout layout_for(const PngLayout& png) {
  switch (png.channels) {
    case 1: return png.wide ? Layout{QImage::Format_Grayscale16, 1, true} : Layout{QImage::Format_Grayscale8, 1, false};
    case 3: return png.wide ? Layout{QImage::Format_RGBX64, 3, true} : Layout{QImage::Format_RGB888, 3, false};
    default: return png.wide ? Layout{QImage::Format_RGBA64, 4, true} : Layout{QImage::Format_RGBA8888, 4, false};
  }
}

// The output size: one side 128, the aspect ratio kept.
QSize icon_size_for(QSize in) {
  const double ratio = std::min(double(icon_size) / in.width(), double(icon_size) / in.height());
  return {int(std::max(1.0, std::round(in.width() * ratio))), int(std::max(1.0, std::round(in.height() * ratio)))};
}

bool fits(QSize size) { return std::max(size.width(), size.height()) <= icon_size; }

bool too_large(QSize size) {
  return std::max(size.width(), size.height()) > max_side ||
         std::uint64_t(size.width()) * std::uint64_t(size.height()) > max_pixels;
}

QImage to_image(const LanczosScaler& scaled, const Layout& l) {
  QImage img(int(scaled.out_width()), int(scaled.out_height()), l.format);
  if (img.isNull()) return img;
  const double max = l.wide ? 65535.0 : 255.0;
  const std::size_t stride = l.stride();
  for (std::size_t y = 0; y < scaled.out_height(); ++y) {
    uchar* line = img.scanLine(int(y));
    for (std::size_t x = 0; x < scaled.out_width(); ++x) {
      for (std::size_t c = 0; c < l.channels; ++c) {
        const double v = std::clamp(std::round(scaled.sample(x, y, c)), 0.0, max);
        if (l.wide) reinterpret_cast<quint16*>(line)[x * stride + c] = quint16(v);
        else line[x * stride + c] = uchar(v);
      }
      if (stride > l.channels) reinterpret_cast<quint16*>(line)[x * stride + 3] = 0xffff;
    }
  }
  return img;
}

std::optional<std::string> encode_png(const QImage& img) {
  if (img.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, "PNG") || png.isEmpty()) return std::nullopt;
  return std::string(png.constData(), std::size_t(png.size()));
}

// Feeds a decoded image to the scaler one row at a time, each row converted
// to the layout on its own: no second copy of the whole image.
bool add_rows(LanczosScaler& scaler, const QImage& img, const Layout& l) {
  const QList<QRgb> colours = img.colorTable();
  for (int y = 0; y < img.height(); ++y) {
    QImage line(img.constScanLine(y), img.width(), 1, img.bytesPerLine(), img.format());
    if (!colours.isEmpty()) line.setColorTable(colours);
    const QImage row = line.convertToFormat(l.format);
    if (row.isNull()) return false;
    if (l.wide) scaler.add_row(reinterpret_cast<const std::uint16_t*>(row.constScanLine(0)), l.stride());
    else scaler.add_row(row.constScanLine(0), l.stride());
  }
  return true;
}

// A null image when a row cannot be converted.
QImage scaled(const QImage& img, const Layout& l, QSize to) {
  LanczosScaler scaler(std::size_t(img.width()), std::size_t(img.height()), l.channels, std::size_t(to.width()),
                       std::size_t(to.height()));
  if (!add_rows(scaler, img, l)) return {};
  return to_image(scaler, l);
}

// A PNG without interlacing, scaled while it is read.
std::optional<std::string> streamed_png(PngRows& png) {
  const PngLayout& in = *png.layout();
  if (too_large(QSize(int(in.width), int(in.height)))) return std::nullopt;
  const Layout layout = layout_for(in);
  const QSize to = icon_size_for(QSize(int(in.width), int(in.height)));
  LanczosScaler scaler(in.width, in.height, in.channels, std::size_t(to.width()), std::size_t(to.height()));
  struct Context {
    LanczosScaler* scaler;
    bool wide;
    std::size_t channels;
  } context{&scaler, in.wide, in.channels};
  const bool read = png.read_rows(
      [](void* p, const unsigned char* row) {
        const auto& c = *static_cast<Context*>(p);
        if (c.wide) c.scaler->add_row(reinterpret_cast<const std::uint16_t*>(row), c.channels);
        else c.scaler->add_row(row, c.channels);
      },
      &context);
  if (!read) return std::nullopt;
  return encode_png(to_image(scaler, layout));
}

// Any other image Qt reads, decoded whole (one at a time) and then scaled.
std::optional<std::string> decoded_whole(std::string_view bytes) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  // A small one is kept as it came: no need to decode it.
  if (const QSize size = reader.size(); size.isValid() && (fits(size) || too_large(size))) return std::nullopt;
  const std::lock_guard turn(whole_decode);
  const QImage img = reader.read();
  if (img.isNull() || fits(img.size()) || too_large(img.size())) return std::nullopt;
  return encode_png(scaled(img, layout_for(img), icon_size_for(img.size())));
}

}  // namespace

std::string normalize_icon(std::string_view bytes) {
  std::optional<std::string> out;
  if (is_png(bytes)) {
    PngRows png(bytes);
    if (!png.layout() || fits(QSize(int(png.layout()->width), int(png.layout()->height)))) return std::string(bytes);
    out = png.layout()->interlaced ? decoded_whole(bytes) : streamed_png(png);
  } else {
    out = decoded_whole(bytes);
  }
  return out ? std::move(*out) : std::string(bytes);
}

QImage scale_rgba_lanczos3(const QImage& image, int width, int height) {
  if (image.isNull() || width <= 0 || height <= 0) return {};
  return scaled(image, Layout{QImage::Format_RGBA8888, 4, false}, QSize(width, height));
}

}  // namespace hub

#include "updates/icon_scaling.h"

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace hub {

namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * M_PI;
  return std::sin(a) / a;
}
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

struct Weights {
  size_t left;
  std::vector<double> w;
};

// Per output index, the contributing input range and normalised weights.
std::vector<Weights> make_weights(size_t in, size_t out) {
  std::vector<Weights> all(out);
  const double ratio = double(in) / double(out);
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  for (size_t o = 0; o < out; ++o) {
    const double centre = (double(o) + 0.5) * ratio;
    long left = long(std::floor(centre - support));
    long right = long(std::ceil(centre + support));
    left = std::clamp(left, 0L, long(in) - 1);
    right = std::clamp(right, left + 1, long(in));
    Weights ws{size_t(left), {}};
    double sum = 0;
    for (long i = left; i < right; ++i) {
      double w = lanczos3((double(i) + 0.5 - centre) / scale);
      ws.w.push_back(w);
      sum += w;
    }
    if (sum != 0)
      for (double& w : ws.w) w /= sum;
    all[o] = std::move(ws);
  }
  return all;
}

// A channel-interleaved image of doubles.
struct Plane {
  size_t width = 0, height = 0, channels = 0;
  std::vector<double> px;
  double& at(size_t x, size_t y, size_t c) { return px[(y * width + x) * channels + c]; }
  double at(size_t x, size_t y, size_t c) const { return px[(y * width + x) * channels + c]; }
};

Plane resample(const Plane& src, size_t w, size_t h) {
  // Vertical pass first, then horizontal: two 1-D passes of the separable filter.
  auto wy = make_weights(src.height, h);
  Plane mid{src.width, h, src.channels, std::vector<double>(src.width * h * src.channels)};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < src.width; ++x)
      for (size_t c = 0; c < src.channels; ++c) {
        double acc = 0;
        for (size_t k = 0; k < wy[y].w.size(); ++k) acc += wy[y].w[k] * src.at(x, wy[y].left + k, c);
        mid.at(x, y, c) = acc;
      }
  auto wx = make_weights(src.width, w);
  Plane out{w, h, src.channels, std::vector<double>(w * h * src.channels)};
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (size_t c = 0; c < src.channels; ++c) {
        double acc = 0;
        for (size_t k = 0; k < wx[x].w.size(); ++k) acc += wx[x].w[k] * mid.at(wx[x].left + k, y, c);
        out.at(x, y, c) = acc;
      }
  return out;
}

// The layouts a decoded image is kept in: grey or colour, with or without
// alpha, 8 or 16 bits a sample.
struct Layout {
  QImage::Format format;
  size_t channels;
  bool wide;  // 16-bit samples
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

Plane to_plane(const QImage& img, const Layout& l) {
  Plane p{size_t(img.width()), size_t(img.height()), l.channels, {}};
  p.px.resize(p.width * p.height * p.channels);
  for (size_t y = 0; y < p.height; ++y) {
    const uchar* line = img.constScanLine(int(y));
    for (size_t x = 0; x < p.width; ++x)
      for (size_t c = 0; c < l.channels; ++c) {
        if (l.wide) {
          // RGBX64 keeps four samples a pixel; the fourth is padding.
          const size_t stride = l.format == QImage::Format_RGBX64 ? 4 : l.channels;
          p.at(x, y, c) = reinterpret_cast<const quint16*>(line)[x * stride + c];
        } else {
          p.at(x, y, c) = line[x * l.channels + c];
        }
      }
  }
  return p;
}

QImage from_plane(const Plane& p, const Layout& l) {
  QImage img(int(p.width), int(p.height), l.format);
  if (img.isNull()) return img;
  const double max = l.wide ? 65535.0 : 255.0;
  for (size_t y = 0; y < p.height; ++y) {
    uchar* line = img.scanLine(int(y));
    for (size_t x = 0; x < p.width; ++x)
      for (size_t c = 0; c < l.channels; ++c) {
        const double v = std::clamp(std::round(p.at(x, y, c)), 0.0, max);
        if (l.wide) {
          const size_t stride = l.format == QImage::Format_RGBX64 ? 4 : l.channels;
          auto* s = reinterpret_cast<quint16*>(line);
          s[x * stride + c] = quint16(v);
          if (stride == 4 && l.channels == 3) s[x * stride + 3] = 0xffff;
        } else {
          line[x * l.channels + c] = uchar(v);
        }
      }
  }
  return img;
}

}  // namespace

std::string normalize_icon(std::string_view bytes) {
  QImage img = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
  if (img.isNull()) return std::string(bytes);
  const int w = img.width(), h = img.height();
  if (std::max(w, h) <= 128) return std::string(bytes);
  const double ratio = std::min(128.0 / w, 128.0 / h);
  const size_t nw = size_t(std::max(1.0, std::round(w * ratio)));
  const size_t nh = size_t(std::max(1.0, std::round(h * ratio)));
  const Layout layout = layout_for(img);
  QImage src = img.convertToFormat(layout.format);
  if (src.isNull()) return std::string(bytes);
  QImage out = from_plane(resample(to_plane(src, layout), nw, nh), layout);
  if (out.isNull()) return std::string(bytes);
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  if (!out.save(&buf, "PNG") || png.isEmpty()) return std::string(bytes);
  return std::string(png.constData(), size_t(png.size()));
}

QImage scale_rgba_lanczos3(const QImage& image, int width, int height) {
  if (image.isNull() || width <= 0 || height <= 0) return {};
  const Layout layout{QImage::Format_RGBA8888, 4, false};
  QImage src = image.convertToFormat(layout.format);
  if (src.isNull()) return {};
  return from_plane(resample(to_plane(src, layout), size_t(width), size_t(height)), layout);
}

}  // namespace hub

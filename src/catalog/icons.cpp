/*
 * Fills the icon cache and scales icons. fetch_icon tries the inline base64 data, then the icon
 * URL, then the built-in image. Each source maps to a file named from the id and icon_cache_key of
 * the source text, so an existing file is reused without decoding or downloading. Fetched bytes go
 * through normalize_icon, which decodes with Qt, resamples in doubles with a separable Lanczos-3
 * filter and saves PNG. Writes run on the runtime's blocking pool.
 */
#include "catalog/icons.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "catalog/builtin_apps.h"

namespace hub {

namespace fs = std::filesystem;

namespace {

// ---- SipHash-1-3 -----------------------------------------------------------

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Each full 8-byte block is read little-endian, xored into v3, given one round and xored into v0.
// The last word holds the 0 to 7 tail bytes low and the length modulo 256 in its top byte. For
// example, a 9-byte input gives one block, then a last word with byte 8 lowest and 9 on top.
// Finalisation xors 0xff into v2 and runs three rounds.
std::uint64_t siphash13(const std::string& data) {
  SipState s;  // both key words zero: the initial constants stand as they are
  const size_t n = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(p[i + k]) << (8 * k);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = std::uint64_t(n & 0xff) << 56;
  for (int k = 0; i + k < n; ++k) last |= std::uint64_t(p[i + k]) << (8 * k);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---- Lanczos-3 resampling --------------------------------------------------

double sinc(double x) {
  // Here sin(a)/a would be 0/0, so the limit 1 is returned instead.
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
  // When shrinking, the kernel is widened by the ratio. For example, 512 inputs to 128 outputs
  // give ratio 4 and support 12. Output 0 is centred at 2.0, its range floor(-10) to ceil(14)
  // clamps to inputs 0 to 13, and each input is weighted by lanczos3((i + 0.5 - 2) / 4). When
  // enlarging, scale stays 1.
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
    // The weights are normalised to sum to 1 so flat areas keep their value where clamping cut the
    // kernel. A zero sum is left unscaled.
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
  // The intermediate plane has the source width but the output height.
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

// Maps every format onto one of six layouts. 16-bit grey and colour keep 16 bits and all else
// becomes 8-bit. Alpha is kept only when present, so premultiplied input is converted to straight
// RGBA64 before sampling.
Layout layout_for(const QImage& img) {
  switch (img.format()) {
    case QImage::Format_Grayscale8: return {QImage::Format_Grayscale8, 1, false};
    case QImage::Format_Grayscale16: return {QImage::Format_Grayscale16, 1, true};
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
      return img.hasAlphaChannel() ? Layout{QImage::Format_RGBA64, 4, true}
                                   : Layout{QImage::Format_RGBX64, 3, true};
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
  // Negative Lanczos lobes can overshoot, so each sample is rounded and clamped to 0..255 or
  // 0..65535.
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

// This follows links, and any error reads as absent, so the icon is fetched and written again.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

std::optional<std::string> decode_base64(const std::string& text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // The decoder stops quietly at a bad character: the whole text must be used.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

Task<bool> write_icon(RuntimeHandle runtime, fs::path path, std::string bytes) {
  // The job is a named variable: GCC 12 destroys lambda temporaries inside a
  // co_await expression twice.
  auto job = [path = std::move(path), bytes = std::move(bytes)] { return write_file_atomically(path, bytes).ok(); };
  bool written = co_await run_blocking(*runtime, std::move(job));
  co_return written;
}

// For example, id "ferry" with key H gives dir/ferry-H.png. A changed source text gives a new
// file, and the old file stays.
fs::path icon_path(const fs::path& dir, const std::string& id, const std::string& source) {
  return dir / (id + "-" + icon_cache_key(source) + ".png");
}

}  // namespace

// The key covers the text plus one 0xFF byte. %016llx zero-pads to 16 digits, which with the
// terminator fill hex exactly.
std::string icon_cache_key(std::string_view text) {
  std::string data(text);
  data.push_back('\xff');
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(data)));
  return hex;
}

std::optional<fs::path> icon_cache_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path dir = *home / "Library" / "Caches" / "VantrelHub" / "icons";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::string normalize_icon(std::string_view bytes) {
  QImage img = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
  // An image Qt cannot decode, or one within 128 on both sides, comes back as the original bytes.
  if (img.isNull()) return std::string(bytes);
  const int w = img.width(), h = img.height();
  if (std::max(w, h) <= 128) return std::string(bytes);
  // For example, 512 by 256 gives ratio 0.25 and an output of 128 by 64. A 1000 by 3 image gives
  // 128 by round(0.384) = 0, which is raised to 1.
  const double ratio = std::min(128.0 / w, 128.0 / h);
  const size_t nw = size_t(std::max(1.0, std::round(w * ratio)));
  const size_t nh = size_t(std::max(1.0, std::round(h * ratio)));
  const Layout layout = layout_for(img);
  QImage src = img.convertToFormat(layout.format);
  // Any failed conversion, allocation or encoding returns the original bytes, so non-empty input
  // never yields an empty result.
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

QString builtin_icon_resource(const std::string& id) {
  const BuiltinApp* app = builtin_app(id);
  if (!app || app->icon_resource.empty()) return ":/resources/icons/placeholder.png";
  return QString::fromUtf8(app->icon_resource.data(), qsizetype(app->icon_resource.size()));
}

std::optional<fs::path> builtin_icon(const std::string& app_id) {
  // An id that is not one plain file name never names a file.
  if (!is_plain_component(app_id)) return std::nullopt;
  auto dir = icon_cache_dir();
  if (!dir) return std::nullopt;
  fs::path path = *dir / (app_id + ".bundled.png");
  // An existing file is returned unchecked, so a changed resource is not picked up while it
  // remains.
  if (entry_exists(path)) return path;
  QFile res(builtin_icon_resource(app_id));
  if (!res.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray data = res.readAll();
  if (!write_file_atomically(path, std::string_view(data.constData(), size_t(data.size())))) return std::nullopt;
  return path;
}

std::string builtin_icon_url(const std::string& app_id) {
  // For example, such an id gives "qrc" joined to ":/resources/icons/placeholder.png", which forms
  // a "qrc:" URL.
  if (!is_plain_component(app_id)) return "qrc" + builtin_icon_resource(app_id).toStdString();
  auto path = builtin_icon(app_id);
  if (!path) return {};
  return QUrl::fromLocalFile(QString::fromStdString(path->string())).toString().toStdString();
}

Task<std::optional<fs::path>> fetch_icon(RuntimeHandle runtime, HttpClientHandle client, AppRecord record) {
  auto dir = icon_cache_dir();
  if (!dir) co_return std::nullopt;
  // The id is joined into file names: one that is not a plain name gets no
  // file, and the tile keeps the built-in image it was given.
  if (!is_plain_component(record.id)) co_return std::nullopt;

  // The key hashes the base64 text itself. Undecodable or empty data, or a failed write, moves on
  // to the URL.
  if (record.icon_data) {
    fs::path path = icon_path(*dir, record.id, *record.icon_data);
    if (entry_exists(path)) co_return path;
    auto decoded = decode_base64(*record.icon_data);
    if (decoded && !decoded->empty()) {
      auto write = write_icon(runtime, path, normalize_icon(*decoded));
      if (co_await std::move(write)) co_return path;
    }
  }

  if (record.icon_src) {
    fs::path path = icon_path(*dir, record.id, *record.icon_src);
    if (entry_exists(path)) co_return path;
    HttpOptions options;
    // No overall limit for icons, but a server that stops sending is given up.
    options.stall_timeout = std::chrono::seconds(60);
    options.max_body = icon_body_limit;
    // Awaited tasks are named first: GCC 12 mishandles temporaries (copied
    // handles, strings) that live inside a co_await expression.
    auto request = client->get(*record.icon_src, std::move(options));
    auto response = co_await std::move(request);
    // Only a response outside 400–599 with a body is stored. Any failure falls back to the
    // built-in icon.
    if (response.ok() && !(response->status >= 400 && response->status <= 599) && !response->body.empty()) {
      auto write = write_icon(runtime, path, normalize_icon(response->body));
      if (co_await std::move(write)) co_return path;
    }
  }

  co_return builtin_icon(record.id);
}

}  // namespace hub

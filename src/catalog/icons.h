#pragma once
// The icon cache: every tile icon as a file of at most 128 by 128 pixels in
// ~/Library/Caches/VantrelHub/icons, named after the application and a hash
// of the icon's source text, so a file once written serves every later run.
#include <QImage>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/http_client.h"
#include "catalog/manifest.h"
#include "runtime/runtime.h"

namespace hub {

// 16 lower-case hex digits: SipHash-1-3 (zero key) of the text's bytes and 0xFF.
std::string icon_cache_key(std::string_view text);

// The cache folder, created with its parents; nothing without a home folder.
std::optional<std::filesystem::path> icon_cache_dir();

// Images larger than 128 pixels scaled down (Lanczos-3) and stored as PNG;
// anything else stays byte for byte as it came.
std::string normalize_icon(std::string_view bytes);

// `image` as 8-bit RGBA scaled to exactly `width` by `height` with the same
// separable Lanczos-3 filter; a null image when it cannot be converted.
QImage scale_rgba_lanczos3(const QImage& image, int width, int height);

// The built-in image of an application id (exact match), else the placeholder.
QString builtin_icon_resource(const std::string& app_id);

// "{id}.bundled.png" in the cache folder, written when missing.
std::optional<std::filesystem::path> builtin_icon(const std::string& app_id);

// The tile's first icon: the built-in icon file as a "file:" URL; for an id
// that cannot name a file, the built-in image straight from the resources
// ("qrc:"); empty when there is none.
std::string builtin_icon_url(const std::string& app_id);

// Inline data first, then the icon URL, then the built-in icon. No errors,
// no log lines: nothing returned means the tile keeps its icon.
Task<std::optional<std::filesystem::path>> fetch_icon(RuntimeHandle runtime, HttpClientHandle client,
                                                      AppRecord record);

}  // namespace hub

/*
 * Names the icon cache's files: a hashed key of the icon's source text goes into each file name,
 * and the folder is made on demand before any path in it is returned.
 */
#include "updates/icon_cache.h"

#include <cstdio>
#include <system_error>

#include "base/paths.h"
#include "base/siphash.h"

namespace hub {

namespace fs = std::filesystem;

std::string icon_cache_key(std::string_view text) {
  std::string data(text);
  data.push_back('\xff');
  // 16 hex digits plus the terminator; "%016llx" zero-pads, so a hash of 0x1a gives
  // "000000000000001a".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(data)));
  return hex;
}

std::optional<fs::path> icon_cache_dir() {
  auto caches = caches_dir();
  if (!caches) return std::nullopt;
  fs::path dir = *caches / "icons";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

fs::path icon_cache_file(const fs::path& dir, const std::string& app_id, std::string_view source) {
  return dir / (app_id + "-" + icon_cache_key(source) + ".png");
}

bool icon_cached(const fs::path& p) {
  std::error_code ec;
  // A status that cannot be read counts as nothing there, so the icon is written again.
  return fs::exists(fs::status(p, ec));
}

}  // namespace hub

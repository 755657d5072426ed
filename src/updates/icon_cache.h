#pragma once
// The icon cache: every tile icon as a file of at most 128 by 128 pixels in
// ~/Library/Caches/VantrelHub/icons, named after the application and a hash
// of the icon's source text, so a file once written serves every later run.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

// 16 lower-case hex digits: SipHash-1-3 (zero key) of the text's bytes and 0xFF.
std::string icon_cache_key(std::string_view text);

// The cache folder, created with its parents; nothing without a home folder.
std::optional<std::filesystem::path> icon_cache_dir();

// "{id}-{key of source}.png" in `dir`.
std::filesystem::path icon_cache_file(const std::filesystem::path& dir, const std::string& app_id,
                                      std::string_view source);

// True when something (a file, a folder, a link to one) is at `path`.
bool icon_cached(const std::filesystem::path& path);

}  // namespace hub

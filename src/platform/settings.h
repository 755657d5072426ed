#pragma once
// The user's settings file: background mode and start at login, read once at
// start-up. One "name = value" a line; "#" starts a comment line.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace hub {

struct Settings {
  bool background_mode = false;
  // Unset: never chosen (counts as on while background mode is on).
  std::optional<bool> start_at_login;
};

inline constexpr const char* background_mode_env_var = "VANTREL_HUB_BACKGROUND_MODE";
// Larger files are not settings a person wrote: they are refused unread.
inline constexpr std::size_t settings_file_limit = 64 * 1024;

// "settings.conf" in ~/Library/Application Support/VantrelHub.
std::optional<std::filesystem::path> settings_path();

// The settings a file's text gives; the error says which line is wrong.
Result<Settings> parse_settings(std::string_view text);

// A missing file or one that cannot be read as a file (a folder, no
// permission) gives the defaults silently; a malformed one logs one warning
// naming the file and gives the defaults.
Settings read_settings_file(const std::filesystem::path& path);

// The settings file, then the background-mode variable when it is set and not
// empty ("1", "true", "on", "yes" in any case turn background mode on, any
// other value off).
Settings load_settings();

}  // namespace hub

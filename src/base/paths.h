#pragma once
// Where the program keeps and looks for files.
#include <filesystem>
#include <optional>
#include <string_view>

namespace hub {

// The user's home folder: $HOME when set and not empty, else the user database.
std::optional<std::filesystem::path> home_dir();

// ~/Library/Application Support/VantrelHub
std::optional<std::filesystem::path> app_support_dir();
// ~/Library/Application Support/VantrelHub/logs
std::optional<std::filesystem::path> logs_dir();
// ~/Library/Caches/VantrelHub
std::optional<std::filesystem::path> caches_dir();

// True when `name` is exactly one ordinary path component: not empty, not "."
// or "..", and free of "/" and NUL. Names that come from outside (catalog
// ids, bundle names) must pass this before they are joined into a path.
bool is_plain_component(std::string_view name);

// The running program's own file (/proc/self/exe); nothing when it cannot
// be read.
std::optional<std::filesystem::path> executable_file();

}  // namespace hub

#pragma once
// The icons built into the program, one per known application id.
#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hub {

// The built-in image of an application id (exact match), else the placeholder.
QString builtin_icon_resource(const std::string& app_id);

// "{id}.bundled.png" in the cache folder, written when missing.
std::optional<std::filesystem::path> builtin_icon(const std::string& app_id);

// builtin_icon of every id, in order.
void write_builtin_icons(const std::vector<std::string>& app_ids);

// The tile's first icon: the built-in icon file as a "file:" URL; for an id
// that cannot name a file, the built-in image straight from the resources
// ("qrc:"); empty when there is none.
std::string builtin_icon_url(const std::string& app_id);

}  // namespace hub

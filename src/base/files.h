#pragma once
// Writing files so that a crash mid-write never leaves a truncated file.
#include <filesystem>
#include <string_view>

namespace hub {

// Writes `data` to a temporary file in the same folder (".<name>.hub-new-<pid>-<n>",
// created with 0666 before the file-creation mask) and renames it over `path`.
// False on any failure; the temporary file is then removed and `path` keeps
// its old content.
bool write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace hub

#pragma once
// Writing files so that a crash mid-write never leaves a truncated file, and
// removing them.
#include <filesystem>
#include <string_view>

namespace hub {

// Writes `data` to a temporary file in the same folder (".<name>.hub-new-<pid>-<n>",
// created with 0666 before the file-creation mask) and renames it over `path`.
// False on any failure; the temporary file is then removed and `path` keeps
// its old content.
bool write_file_atomically(const std::filesystem::path& path, std::string_view data);

// Removes `path` and everything under it (a link itself, not what it points
// to). Failures are ignored: whatever could not be removed stays.
void remove_tree(const std::filesystem::path& path);

// True when anything is at `path`; a link counts as itself, not followed.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace hub

#pragma once
// Writing files safely.
#include <filesystem>
#include <string_view>

namespace hub {

// Writes `data` under a temporary name beside `path` and renames it into
// place, so a crash mid-write never leaves a truncated file that later runs
// would trust. False when anything failed (nothing is left behind).
bool write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace hub

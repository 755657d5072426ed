#pragma once
// Writing whole files so that readers never see a part of one.
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace hub {

// Writes `data` under a temporary name beside `path` (".{name}.hub-new-{pid}-{n}",
// permission bits 0666 before the file-creation mask) and renames it into
// place, so a crash mid-write never leaves a truncated file that a later
// reader would trust. The error is the system's text for the failing step.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace hub

#pragma once
// The staging folder in the system's temporary folder: downloads, extraction
// folders, mount points and support-log runs live there.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "runtime/task.h"

namespace hub {

// The system's temporary folder: $TMPDIR when set, else "/tmp".
std::filesystem::path system_temp_dir();

// "<temp>/VantrelHub". Creates it (private to the user) and ignores any
// error, so the path comes back whether or not the folder exists.
std::filesystem::path staging_dir();

// The staging folder after making sure it is a real folder (not a link),
// owned by this user and closed to everyone else; the reason otherwise.
// Everything written into the folder goes through this check,
// because a shared temporary folder lets other users plant names.
Result<std::filesystem::path> checked_staging_dir();

// staging_dir() joined with "<prefix>-<pid>-<nanoseconds>-<counter>".
std::filesystem::path unique_temp_path(const std::string& prefix);

// Removes "mnt-"/"zip-" entries of the staging folder that are empty folders
// last modified more than an hour ago, and support-log copies
// ("VantrelHub-Logs-…" folders) of that age with all they hold. Never fails.
Task<void> clean_stale_staging(TaskRuntime& rt);
// The same, blocking, with the clock as a parameter (for tests).
void clean_stale_staging_blocking(const std::filesystem::path& folder, std::filesystem::file_time_type now);

}  // namespace hub

#pragma once
// The support archive: recent logs of the installed applications and of the
// program, with "summary.txt", as one zip archive on the Desktop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "catalog/manifest.h"
#include "runtime/task.h"
#include "support_logs/log_tree.h"

namespace hub {

struct ArchiveResult {
  std::filesystem::path path;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// `time` in the local time zone, formatted with strftime's `pattern`.
std::string local_time_text(std::chrono::system_clock::time_point time, const char* pattern);

// "VantrelHub-Logs-%Y-%m-%d-%H%M%S" of `time` (local time).
std::string archive_name(std::chrono::system_clock::time_point time);

// The log folders of the installed applications of `apps` (built-in folder
// names, the name without spaces, the name) and last the program's own, each
// taken once and only when it is a folder; none without a home folder. An
// application name that is not one plain path component gives none.
std::vector<LogSource> log_sources(const std::vector<AppRecord>& apps,
                                   const std::optional<std::filesystem::path>& home);

// "summary.txt": the summary, the contents paragraph, the sorted file lines,
// the count of files left out for age and the notes.
std::string summary_file_text(const std::string& summary, const LogTally& tally);

// Removes the half archives that collections which no longer run left
// beside the archive's place (their copies in the staging folder go with the
// staging folder's leftovers). Run at start and before each collection;
// never fails.
Task<void> remove_collection_leftovers(TaskRuntime& rt);

// Collects the logs of `apps` into "<Desktop>/VantrelHub-Logs-….zip" with
// `summary` heading "summary.txt", by way of a fresh folder inside the
// staging folder ("logs-<pid>-…/VantrelHub-Logs-…") that is removed again in
// every case. The leftovers of collections cut short go first. Once the
// program's quit begins no further step starts, and an archive it cut short
// is removed; one already made stays.
Task<Result<ArchiveResult>> zip_logs(TaskRuntime& rt, std::vector<AppRecord> apps, std::string summary);

}  // namespace hub

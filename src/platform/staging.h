#pragma once
// The staging folder in the system's temporary folder: downloads, extraction
// folders, mount points and support-log runs live there. Each running copy of
// the program holds a mark on it, so that what a run left behind can be told
// from what a live run uses.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "runtime/task.h"

namespace hub {

// The system's temporary folder: $TMPDIR when set, else "/tmp".
std::filesystem::path system_temp_dir();

// "<temp>/VantrelHub". Creates it (private to the user) and ignores any
// error, so the path comes back whether or not the folder exists. From the
// first call on, this process holds its mark on the folder.
std::filesystem::path staging_dir();

// The staging folder after making sure it is a real folder (not a link),
// owned by this user and closed to everyone else; the reason otherwise.
// Everything written into the folder goes through this check,
// because a shared temporary folder lets other users plant names.
Result<std::filesystem::path> checked_staging_dir();

// staging_dir() joined with "<prefix>-<pid>-<nanoseconds>-<counter>".
std::filesystem::path unique_temp_path(const std::string& prefix);

// The process id in a name made by unique_temp_path ("zip-", "mnt-",
// "logs-" or "dl-" and the decimal id); none for any other name.
std::optional<pid_t> staging_owner(const std::string& name);

// Whether what process `pid` made may still be in use: it is this process,
// it holds its mark on the staging folder, or it runs as this program (a copy
// with a staging folder elsewhere). Unknown counts as in use.
bool run_alive(pid_t pid);

// Whether another running copy holds its mark on the staging folder (unknown
// counts as yes).
bool other_copy_uses_staging();

// Marks a staging entry as this process's, in use, for as long as it lives:
// the removal of leftovers passes it by. Taken before the entry is made and
// released after it is removed.
class StagingClaim {
 public:
  explicit StagingClaim(std::filesystem::path path);
  ~StagingClaim();
  StagingClaim(const StagingClaim&) = delete;
  StagingClaim& operator=(const StagingClaim&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The temporary name a file is written under beside `destination` until it
// is whole: ".{name}.hub-part-{pid}", named after this process.
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Removes from `folder` the partial files (partial_path) of runs that no
// longer live (run_alive), as a kill leaves them. Links are never followed.
// Blocking; never fails; each removal is logged.
void remove_dead_partials_blocking(const std::filesystem::path& folder);

// Removes what runs that no longer live left in the staging folder `folder`:
// an entry named after a process (unique_temp_path) when that process's run
// is not alive, or is an earlier process of this one's id; any other entry
// (an old support-log copy) when no other copy uses the folder, each asked at
// the moment the entry would go. A link is removed as a link, never followed.
// Entries this process claims stay. A mount point is detached first (hdiutil
// detach, then forced), and one still mounted (on another device) stays.
// Never fails; each removal is logged.
void remove_staging_leftovers_blocking(const std::filesystem::path& folder);
// The same for staging_dir(), on the blocking pool.
Task<void> remove_staging_leftovers(TaskRuntime& rt);

}  // namespace hub

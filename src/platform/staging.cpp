#include "platform/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/system_tools.h"
#include "runtime/logging.h"
#include "runtime/processes.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::staging";

// This process's mark: a read lock on the byte at its pid of the staging
// folder itself (an open-file-description lock, so no other descriptor of
// the process can drop it). The kernel lets go of it when the process ends,
// however it ends; another copy asks for a conflicting lock to see it.
struct Mark {
  std::mutex mutex;
  fs::path folder;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

Mark& mark() {
  static auto* m = new Mark;  // never destroyed: the mark lasts until the process ends
  return *m;
}

// Holds the mark on `folder` (again, when the folder was made anew); the
// descriptor that holds it, or -1.
int hold_mark(Mark& m, const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return -1;
  if (m.fd >= 0 && m.folder == folder && m.dev == st.st_dev && m.ino == st.st_ino) return m.fd;
  if (m.fd >= 0) ::close(m.fd);
  m.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  m.folder = folder;
  if (m.fd < 0) return -1;
  struct stat held;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = ::getpid();
  lock.l_len = 1;
  if (::fstat(m.fd, &held) != 0 || held.st_ino != st.st_ino || ::fcntl(m.fd, F_OFD_SETLK, &lock) != 0) {
    ::close(m.fd);
    m.fd = -1;
    return -1;
  }
  m.dev = held.st_dev;
  m.ino = held.st_ino;
  return m.fd;
}

// Whether another process holds a mark in [start, start + length) (length 0:
// to the end); unknown counts as yes.
bool marked_by_another(off_t start, off_t length) {
  fs::path folder = staging_dir();
  Mark& m = mark();
  std::lock_guard lock(m.mutex);
  int fd = hold_mark(m, folder);
  if (fd < 0) return true;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  // The process's own mark is on this descriptor and never conflicts.
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
  return probe.l_type != F_UNLCK;
}

// The program file's name of `pid`, without the " (deleted)" of a program
// replaced while it runs; none when it cannot be read.
std::optional<std::string> program_name_of(const std::string& proc_entry, bool& unreadable) {
  char buf[4096];
  ssize_t n = ::readlink(proc_entry.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    unreadable = errno == EACCES || errno == EPERM;
    return std::nullopt;
  }
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return fs::path(target).filename().string();
}

// Whether `pid` runs as this program (the same program file name). Another
// user's process, whose program cannot be read, counts as running.
bool runs_as_this_program(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  bool unreadable = false;
  auto theirs = program_name_of(fmt::format("/proc/{}/exe", pid), unreadable);
  if (!theirs) return unreadable;
  // Our own name is read once: it does not change while we run.
  static const std::optional<std::string> ours = [] {
    bool self_unreadable = false;
    return program_name_of("/proc/self/exe", self_unreadable);
  }();
  return !ours || *ours == *theirs;
}

std::mutex claims_mutex;
std::multiset<fs::path>& claims() {
  static auto* set = new std::multiset<fs::path>;
  return *set;
}

bool claimed(const fs::path& path) {
  std::lock_guard lock(claims_mutex);
  return claims().count(path) != 0;
}

// A mount point left attached by a run that ended: detached as the install
// would have, so that only an empty folder remains.
void detach_leftover(const fs::path& mount) {
  // Only a real folder was a mount point: a link is never followed.
  struct stat st;
  if (::lstat(mount.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  if (fs::is_empty(mount, ec) || ec) return;
  const std::string hdiutil = system_tool("hdiutil");
  for (const auto& args : detach_runs(mount.string())) {
    auto run = run_process_blocking(hdiutil, args, {}, ChildKind::Cleanup);
    if (run.ok() && run->success()) return;
  }
}
}  // namespace

fs::path system_temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return "/tmp";
}

fs::path staging_dir() {
  fs::path dir = system_temp_dir() / "VantrelHub";
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
  Mark& m = mark();
  std::lock_guard lock(m.mutex);
  hold_mark(m, dir);
  return dir;
}

Result<fs::path> checked_staging_dir() {
  fs::path dir = staging_dir();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return make_error(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return make_error(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::getuid()) return make_error(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return make_error(fmt::format("{} cannot be made private: {}", dir.string(), std::strerror(errno)));
  return dir;
}

fs::path unique_temp_path(const std::string& prefix) {
  static std::atomic<unsigned long long> counter{0};
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) nanos = 0;
  unsigned long long n = counter.fetch_add(1);
  return staging_dir() / fmt::format("{}-{}-{}-{}", prefix, ::getpid(), nanos, n);
}

std::optional<pid_t> staging_owner(const std::string& name) {
  for (std::string_view prefix : {"zip-", "mnt-", "logs-", "dl-"}) {
    if (!name.starts_with(prefix)) continue;
    const char* begin = name.data() + prefix.size();
    const char* end = name.data() + name.size();
    pid_t pid = 0;
    auto [stop, err] = std::from_chars(begin, end, pid);
    if (err != std::errc() || stop == begin || pid <= 0 || (stop != end && *stop != '-')) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

bool run_alive(pid_t pid) {
  if (pid == ::getpid()) return true;
  if (pid <= 0) return false;
  return marked_by_another(pid, 1) || runs_as_this_program(pid);
}

bool other_copy_uses_staging() { return marked_by_another(0, 0); }

StagingClaim::StagingClaim(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(claims_mutex);
  claims().insert(path_);
}

StagingClaim::~StagingClaim() {
  std::lock_guard lock(claims_mutex);
  if (auto it = claims().find(path_); it != claims().end()) claims().erase(it);
}

void remove_staging_leftovers_blocking(const fs::path& folder) {
  struct stat home;
  if (::lstat(folder.c_str(), &home) != 0 || !S_ISDIR(home.st_mode) || home.st_uid != ::getuid()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Asked for each entry, and again just before it goes: a copy that
    // started while the pass ran has its entries kept.
    auto in_use = [&] {
      if (claimed(path)) return true;
      // This process's id on an entry it does not claim: an earlier process
      // had the same id.
      if (auto owner = staging_owner(name)) return *owner != ::getpid() && run_alive(*owner);
      return other_copy_uses_staging();
    };
    if (in_use()) continue;
    if (name.starts_with("mnt-")) detach_leftover(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A folder on another device is a volume still mounted there: its
    // content is not ours to delete.
    if (S_ISDIR(st.st_mode) && st.st_dev != home.st_dev) continue;
    if (in_use()) continue;
    remove_tree(path);
    HUB_INFO(log_target, "removed {} left by an interrupted run", utf8_lossy(path.string()));
  }
}

fs::path partial_path(const fs::path& destination) {
  return destination.parent_path() / fmt::format(".{}.hub-part-{}", destination.filename().string(), ::getpid());
}

void remove_dead_partials_blocking(const fs::path& folder) {
  constexpr std::string_view marker = ".hub-part-";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const auto at = name.rfind(marker);
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 2) continue;
    const std::string_view digits = std::string_view(name).substr(at + marker.size());
    pid_t pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // A living run's partials (this one's too) are being written.
    if (run_alive(pid)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || st.st_uid != ::getuid())
      continue;
    if (::unlink(path.c_str()) == 0)
      HUB_INFO(log_target, "removed {} left by an interrupted run", utf8_lossy(path.string()));
  }
}

Task<void> remove_staging_leftovers(TaskRuntime& rt) {
  auto job = [] { remove_staging_leftovers_blocking(staging_dir()); };
  co_await run_blocking(rt, std::move(job));
}

}  // namespace hub

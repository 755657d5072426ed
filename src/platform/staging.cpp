#include "platform/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace hub {

fs::path system_temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return tmp;
  return "/tmp";
}

fs::path staging_dir() {
  fs::path dir = system_temp_dir() / "VantrelHub";
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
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

void clean_stale_staging_blocking(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = utf8_lossy(it->path().filename().string());
    // A support-log copy left by a collection that was cut short goes whole;
    // of the installer's entries only empty folders go.
    const bool log_copy = name.rfind("VantrelHub-Logs-", 0) == 0;
    if (!log_copy && (name.size() <= 3 || (name.rfind("mnt-", 0) != 0 && name.rfind("zip-", 0) != 0))) continue;
    std::error_code e;
    auto status = fs::symlink_status(it->path(), e);  // a link is never taken for the folder it names
    if (e) continue;
    if (status.type() != fs::file_type::directory) continue;
    auto mtime = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (!(now - mtime > std::chrono::seconds(3600))) continue;
    if (log_copy) remove_tree(it->path());
    // rmdir removes only an empty folder: one with content stays.
    else ::rmdir(it->path().c_str());
  }
}

Task<void> clean_stale_staging(TaskRuntime& rt) {
  auto job = [] { clean_stale_staging_blocking(staging_dir(), fs::file_time_type::clock::now()); };
  co_await run_blocking(rt, std::move(job));
}

}  // namespace hub

/*
 * Tells the hidden names of replacements still in progress apart from the leftovers of
 * replacements that stopped. SwapMark adds a destination to a process-wide set for the span of a
 * swap. restore_interrupted_bundle and tidy_applications_folder read that set under the same
 * mutex, and for other processes they ask run_alive whether the pid in the hidden name still runs.
 * A hidden entry is renamed back or removed only when its owner is gone, or when the owner is this
 * process and the destination is unmarked.
 */
#include "installer/bundle_swaps.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "platform/staging.h"
#include "runtime/logging.h"

namespace fs = std::filesystem;

namespace hub {

namespace {
constexpr std::string_view log_target = "VantrelHub::installer";

// The destinations this process is between the two renames of. Restoring
// holds the same lock while it looks and renames, so it never meets half a
// swap.
std::mutex swap_mutex;
// Read and changed only while swap_mutex is held.
std::set<fs::path> swapping;

// Whether the hidden copy of process `digits` may still be in use by it.
bool owner_running(const std::string& digits) {
  pid_t pid = 0;
  // The whole text must parse as a positive pid. Trailing characters, zero, or a number too large
  // for pid_t all count as not running, so that copy is treated as a leftover.
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  if (pid == ::getpid()) return false;  // this process's own swaps are marked instead
  return run_alive(pid);
}

// A hidden name of a replacement: ".{name}.hub-new-{pid}" or ".{name}.hub-old-{pid}".
struct HiddenName {
  std::string bundle;
  bool old = false;
  std::string digits;
};

// The new marker is tried before the old one, and the last occurrence is used. For example,
// ".My.app.hub-old-42" gives bundle "My.app", old true and digits "42".
std::optional<HiddenName> parse_hidden(const std::string& entry) {
  for (bool old : {false, true}) {
    const std::string_view marker = old ? ".hub-old-" : ".hub-new-";
    auto at = entry.rfind(marker);
    if (at == std::string::npos || at < 2 || entry[0] != '.') continue;
    std::string digits = entry.substr(at + marker.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    return HiddenName{entry.substr(1, at - 1), old, digits};
  }
  return std::nullopt;
}
}  // namespace

fs::path hidden_old_copy(const fs::path& applications, const std::string& name, int pid) {
  return applications / fmt::format(".{}.hub-old-{}", utf8_lossy(name), pid);
}

SwapMark::SwapMark(fs::path destination) : destination_(std::move(destination)) {
  std::lock_guard lock(swap_mutex);
  swapping.insert(destination_);
}

SwapMark::~SwapMark() {
  std::lock_guard lock(swap_mutex);
  swapping.erase(destination_);
}

bool restore_interrupted_bundle(const fs::path& apps, const std::string& name) {
  fs::path destination = apps / name;
  // This unlocked check lets the common case, where the bundle is present, skip locking and
  // listing. The repeat under the lock catches a swap that completed in between.
  if (exists_no_follow(destination)) return false;
  std::lock_guard lock(swap_mutex);
  if (swapping.count(destination) != 0 || exists_no_follow(destination)) return false;
  std::string prefix = fmt::format(".{}.hub-old-", utf8_lossy(name));
  std::error_code ec;
  for (fs::directory_iterator it(apps, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
    std::string digits = entry.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || owner_running(digits)) continue;
    // The first hidden copy whose owner is gone is restored. When several exist, the directory
    // listing order decides which one.
    if (::rename(it->path().c_str(), destination.c_str()) == 0) {
      HUB_WARN(log_target, "restored {} left hidden by an interrupted install", destination.string());
      return true;
    }
  }
  return false;
}

void tidy_applications_folder(const fs::path& apps) {
  std::vector<std::pair<fs::path, HiddenName>> found;
  std::error_code ec;
  for (fs::directory_iterator it(apps, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto hidden = parse_hidden(it->path().filename().string())) found.emplace_back(it->path(), *hidden);
  for (const auto& [path, hidden] : found) {
    const fs::path destination = apps / hidden.bundle;
    // The lock is held for each entry's decision and action, so a swap that marks this destination
    // meanwhile cannot have its hidden name removed.
    std::lock_guard lock(swap_mutex);
    const bool ours = hidden.digits == std::to_string(::getpid());
    if (ours ? swapping.count(destination) != 0 : owner_running(hidden.digits)) continue;
    if (!exists_no_follow(path)) continue;
    // An old copy goes back only when nothing is at its name. With two old copies of one bundle,
    // the first is restored and the second is then removed.
    if (hidden.old && !exists_no_follow(destination)) {
      if (::rename(path.c_str(), destination.c_str()) == 0)
        HUB_WARN(log_target, "restored {} left hidden by an interrupted install", destination.string());
      continue;
    }
    remove_tree(path);
    HUB_INFO(log_target, "removed {} left by an interrupted install", utf8_lossy(path.string()));
  }
}

}  // namespace hub

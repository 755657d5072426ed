/*
 * Keeps a mutex-guarded set of ids: claim adds an id and reports whether it was new, release drops
 * it.
 */
#include "installer/running_set.h"

namespace hub {

bool RunningSet::claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  // insert's second is false for a duplicate, so claiming an id already held fails.
  return ids_.insert(id).second;
}

void RunningSet::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

bool RunningSet::contains(const std::string& id) {
  std::lock_guard lock(mutex_);
  return ids_.count(id) != 0;
}

RunningSet& running_installs() {
  static RunningSet set;
  return set;
}

RunningSet& running_downloads() {
  static RunningSet set;
  return set;
}

}  // namespace hub

#pragma once
// One run per application at a time: a second Install or Retry while the
// first still runs would share its file names and fight over the bundle.
#include <mutex>
#include <set>
#include <string>

namespace hub {

class RunningSet {
 public:
  // True when `id` was not running and now is.
  bool claim(const std::string& id);
  void release(const std::string& id);
  bool contains(const std::string& id);

 private:
  std::mutex mutex_;
  std::set<std::string> ids_;
};

// The installs (and updates) and the plug-in downloads that run.
RunningSet& running_installs();
RunningSet& running_downloads();

// Releases its claim when the run ends, however it ends.
struct RunningClaim {
  RunningSet& set;
  std::string id;
  ~RunningClaim() { set.release(id); }
};

}  // namespace hub

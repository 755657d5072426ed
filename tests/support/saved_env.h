#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hub::test {

// Sets environment variables for one test and puts the old values back.
struct SavedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~SavedEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
};

// Routes every request except those to 127.0.0.1 to a closed port, so the
// built-in catalog's real addresses are never contacted.
struct NoOutsideNetwork {
  SavedEnv env;
  NoOutsideNetwork() {
    env.set("all_proxy", "http://127.0.0.1:9");
    env.set("no_proxy", "127.0.0.1");
  }
};

}  // namespace hub::test

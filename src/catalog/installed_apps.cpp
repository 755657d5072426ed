/*
 * Finds an application's bundle in the applications folder or ~/Applications and reads its short
 * version string from the bundle's Info.plist. A bundle that is not found and one whose list
 * cannot be read both come back as no version, so callers cannot tell the two apart.
 */
#include "catalog/installed_apps.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/paths.h"
#include "base/plist_util.h"
#include "base/text.h"
#include "config/build_config.h"
#include "runtime/logging.h"

namespace fs = std::filesystem;

namespace hub {

fs::path applications_dir() {
#ifdef HUB_TEST_OVERRIDES
  // In test builds a non-empty environment value replaces the configured folder, and an empty one
  // is ignored.
  if (const char* dir = std::getenv("VANTREL_HUB_APPLICATIONS_DIR"); dir && *dir) return dir;
#endif
  return config::applications_dir;
}

std::optional<fs::path> find_installed_app(const AppRecord& record) {
  if (record.bundle_name.empty()) return std::nullopt;
  std::vector<std::string> names{record.bundle_name};
  // The without_spaces form is tried only when it differs, and only after the name as given.
  if (std::string joined = without_spaces(record.bundle_name); joined != record.bundle_name) names.push_back(joined);

  const fs::path apps = applications_dir();
  std::vector<fs::path> folders{apps};
  if (auto home = home_dir()) folders.push_back(*home / "Applications");

  // Each name is tried in every folder before the next name. stat follows links and accepts any
  // entry, whether a file or a folder.
  for (const auto& name : names) {
    if (!is_plain_component(name)) continue;  // nothing outside the two folders is looked at
    for (const auto& folder : folders) {
      fs::path candidate = folder / name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> bundle_version(const fs::path& bundle) {
  auto version = read_bundle_info_string(bundle, "CFBundleShortVersionString");
  if (version) return std::move(version.value());
  // Read as no version, as any unreadable list is; the log says why.
  HUB_WARN("VantrelHub::installed_apps", "{}/Contents/Info.plist not read: {}", utf8_lossy(bundle.string()),
           version.error());
  return std::nullopt;
}

std::optional<std::string> installed_version(const AppRecord& record) {
  auto path = find_installed_app(record);
  if (!path) return std::nullopt;
  return bundle_version(*path);
}

}  // namespace hub
